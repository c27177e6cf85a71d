// Module body of vesmira.mod.korvane.research.normal_query.query_text: a
// fundamentals query written as Python expressions over table objects and
// turned into query text instead of being evaluated.
//
// A table object (StrModel) gives a column reference (StrModelAttr) for every
// attribute it does not have itself; comparing a column reference, or calling
// one of its condition methods, gives the condition as text; StrQuery joins
// fields and conditions into the whole query text.
#include "support/c_function.hpp"
#include "support/module.hpp"

#include <iterator>

namespace py = pybind11;
using namespace vesmira;

namespace {

// This module, whose globals (numbers, Iterable, StrModelAttr) the methods
// read at each call, as a Python function reads its globals; held for the
// life of the process, as pybind11 holds the module.
PyObject *query_module = nullptr;
// The class's own _encode, to tell it from one a subclass or an instance
// puts in its place.
PyObject *own_encode = nullptr;

// Attribute names read at every call, interned once.
struct Names {
    PyObject *encode, *name, *key, *numbers, *number, *iterable, *column_class;
};
Names names;

PyObject *interned(const char *text) {
    PyObject *name = PyUnicode_InternFromString(text);
    if (!name) throw py::error_already_set();
    return name;
}

py::object attribute(py::handle obj, PyObject *name) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), name);
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

py::object global(PyObject *name) { return attribute(query_module, name); }

bool is_instance(py::handle value, py::handle cls) {
    int found = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::str str_of(py::handle value) {
    PyObject *text = PyObject_Str(value.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

py::str joined(const char *separator, py::handle items) {
    PyObject *text = PyUnicode_Join(py::str(separator).ptr(), items.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// One level of encoding done here rather than through a Python call of
// _encode: the interpreter's recursion check still counts it, so a list
// that holds itself, or nesting deeper than the recursion limit, ends in
// RecursionError rather than in a stack overflow.
class RecursionGuard {
  public:
    RecursionGuard() {
        if (Py_EnterRecursiveCall("")) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// ------------------------------------------------------------ encoding

// The text between single quotes, with a backslash written before each
// backslash and each single quote; every other character copied as it is.
py::str quoted_literal(const py::str &text) {
    PyObject *source = text.ptr();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(source);
    const int kind = PyUnicode_KIND(source);
    const void *data = PyUnicode_DATA(source);
    auto escaped = [](Py_UCS4 c) { return c == '\\' || c == '\''; };

    Py_ssize_t escapes = 0;
    for (Py_ssize_t i = 0; i < length; ++i) escapes += escaped(PyUnicode_READ(kind, data, i));
    if (length > (PY_SSIZE_T_MAX - 2) / 2) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }

    auto result = py::reinterpret_steal<py::str>(
        PyUnicode_New(length + escapes + 2, PyUnicode_MAX_CHAR_VALUE(source)));
    if (!result) throw py::error_already_set();
    const int out_kind = PyUnicode_KIND(result.ptr());
    void *out = PyUnicode_DATA(result.ptr());
    Py_ssize_t at = 0;
    PyUnicode_WRITE(out_kind, out, at++, '\'');
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (escaped(c)) PyUnicode_WRITE(out_kind, out, at++, '\\');
        PyUnicode_WRITE(out_kind, out, at++, c);
    }
    PyUnicode_WRITE(out_kind, out, at, '\'');
    return result;
}

// A text at the top level is quoted; inside an iterable it stays plain, and
// the list's own text form quotes it.
py::object text_value(py::handle text, py::handle top) {
    bool quoted = truthy(top);
    py::str plain = str_of(text);
    if (quoted) return quoted_literal(plain);
    return std::move(plain);
}

py::object encode_value(py::handle self, py::handle value, py::handle top);

// self._encode(value) (top left to its default when `top` is null) or
// self._encode(value, top), looked up on the instance at every call so that
// an override is used throughout. While it is the class's own method it
// runs here, without a Python call.
py::object encode_through(py::handle self, py::handle value, PyObject *top) {
    py::object method = attribute(self, names.encode);
    if (is_bound_method_of(method, own_encode)) {
        RecursionGuard guard;
        // The method may be bound to another column reference than self.
        py::handle bound_self = PyMethod_GET_SELF(method.ptr());
        if (top) return encode_value(bound_self, value, top);
        return encode_value(bound_self, value, py::int_(1));
    }
    PyObject *result = top ? PyObject_CallFunctionObjArgs(method.ptr(), value.ptr(), top, nullptr)
                           : PyObject_CallOneArg(method.ptr(), value.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// A new list of self._encode(item, 0) for each item, iterating once.
py::list encoded_items(py::handle self, py::handle iterable) {
    auto iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(iterable.ptr()));
    if (!iterator) throw py::error_already_set();
    py::int_ inner(0);
    py::list items;
    while (PyObject *next = PyIter_Next(iterator.ptr())) {
        auto item = py::reinterpret_steal<py::object>(next);
        py::object encoded = encode_through(self, item, inner.ptr());
        if (PyList_Append(items.ptr(), encoded.ptr()) < 0) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

// The rules of _encode, first match decides: text; None, True, False; a
// number; an iterable; anything else by its text form.
py::object encode_value(py::handle self, py::handle value, py::handle top) {
    PyObject *o = value.ptr();
    if (PyUnicode_Check(o)) return text_value(value, top);
    if (o == Py_None || o == Py_True || o == Py_False) return py::reinterpret_borrow<py::object>(value);
    if (is_instance(value, attribute(global(names.numbers), names.number)))
        return py::reinterpret_borrow<py::object>(value);
    if (is_instance(value, global(names.iterable))) return encoded_items(self, value);
    return text_value(str_of(value), top);
}

// ------------------------------------------------------------ classes

struct Condition {
    const char *method;
    const char *format;
};

// Each fills its format with the table name, the column name and the encoded value.
constexpr Condition kConditions[] = {
    {"__eq__", "{}.{}=={}"},   {"__ne__", "{}.{}!={}"},   {"__lt__", "{}.{}<{}"},
    {"__gt__", "{}.{}>{}"},    {"__le__", "{}.{}<={}"},   {"__ge__", "{}.{}>={}"},
    {"in_", "{}.{}.in_({})"},  {"is_", "{}.{}.is_({})"},  {"any_", "{}.{}.any_({})"},
    {"all_", "{}.{}.all_({})"},
};

void bind_column(py::object cls) {
    def_init(
        cls,
        [](py::object self, py::object name, py::object key) {
            self.attr("name") = name;
            self.attr("key") = key;
        },
        py::arg("name"), py::arg("key"));

    def_method(
        cls, "_encode", [](py::object self, py::object o, py::object top) { return encode_value(self, o, top); },
        py::arg("o"), py::arg("top") = 1);
    own_encode = defined_function(cls, "_encode").release().ptr();

    def_method(cls, "__str__", [](py::object self) {
        py::object name = attribute(self, names.name);
        py::object key = attribute(self, names.key);
        return py::str("{}.{}").format(name, key);
    });

    for (const Condition &condition : kConditions) {
        def_method(
            cls, condition.method,
            [format = py::str(condition.format)](py::object self, py::object obj) {
                py::object name = attribute(self, names.name);
                py::object key = attribute(self, names.key);
                py::object encoded = encode_through(self, obj, nullptr);
                return format.format(name, key, encoded);
            },
            py::arg("obj"));
    }
}

// table.<key> for every name that ordinary lookup misses, underscored ones
// too: a new column reference. A table that has lost its `name` comes back
// here for it until the recursion limit stops it, so this method keeps to a
// plain C function, whose frames stay small (pybind11's dispatch frames can
// overflow the C stack before the limit is reached).
PyObject *model_getattr(PyObject *self, PyObject *args, PyObject *kwargs) {
    return c_function_body([&] {
        static const char *keywords[] = {"key", nullptr};
        PyObject *key = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:__getattr__", const_cast<char **>(keywords), &key))
            throw py::error_already_set();
        py::object column_class = global(names.column_class);
        py::object name = attribute(self, names.name);
        return column_class(name, py::handle(key));
    });
}

PyMethodDef model_getattr_def = {
    "__getattr__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(model_getattr)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

void bind_model(py::object cls) {
    def_init(cls, [](py::object self, py::object name) { self.attr("name") = name; }, py::arg("name"));
    def_method(cls, "__str__", [](py::object self) { return attribute(self, names.name); });
    def_method_function(cls, "__getattr__", &model_getattr_def);
}

void bind_query(py::object cls) {
    def_init(cls, [](py::object self, py::args args) {
        self.attr("fields") = args;
        self.attr("filters") = py::list();
        self.attr("_limit") = py::none();
        self.attr("_offset") = py::none();
    });

    def_method(cls, "filter", [](py::object self, py::args args) {
        self.attr("filters").attr("extend")(args);
        return self;
    });

    def_method(
        cls, "limit",
        [](py::object self, py::object limit) {
            self.attr("_limit") = limit;
            return self;
        },
        py::arg("limit"));

    // The parameter is named `limit` here too: callers write offset(limit=20).
    def_method(
        cls, "offset",
        [](py::object self, py::object limit) {
            self.attr("_offset") = limit;
            return self;
        },
        py::arg("limit"));

    def_method(cls, "__str__", [](py::object self) {
        py::list fields;
        for (py::handle field : self.attr("fields")) fields.append(str_of(field));
        py::str field_list = joined(", ", fields);
        // Conditions are texts already; anything else fails the join.
        py::object filters = self.attr("filters");
        py::str conditions = joined(", ", filters);
        py::object limit = self.attr("_limit");
        py::str limit_part = limit.is_none() ? py::str("") : percent_format(".limit(%s)", limit);
        py::object offset = self.attr("_offset");
        py::str offset_part = offset.is_none() ? py::str("") : percent_format(".offset(%s)", offset);
        return py::str("query({}).filter({}){}{}").format(field_list, conditions, limit_part, offset_part);
    });
}

constexpr const char *kTables[] = {
    "bonus",     "valuation",   "balance",   "cashflow",  "income",        "profit_report", "profit_forecast",
    "operating", "debtrepay",   "profit",    "growth",    "cashflow_sq",   "income_sq",     "profit_sq",
    "growth_sq", "asharevalue", "ashareoperate", "asharedebt", "ashareprofit",
};
static_assert(std::size(kTables) == 19);

}  // namespace

VESMIRA_MODULE(query_text, m) {
    py::options options;
    options.disable_function_signatures();
    query_module = m.inc_ref().ptr();
    names = {interned("_encode"), interned("name"),     interned("key"),         interned("numbers"),
             interned("Number"),  interned("Iterable"), interned("StrModelAttr")};

    import_module_as(m, "numbers", "numbers");
    import_name(m, "Iterable", "collections.abc");

    py::tuple object_base = py::make_tuple(py::module_::import("builtins").attr("object"));
    // A class that defines __eq__ in its body gets __hash__ = None; the
    // methods go on after type() has run, so the namespace says it.
    py::dict column_namespace;
    column_namespace["__hash__"] = py::none();
    py::object column = make_class(m, "StrModelAttr", object_base, column_namespace);
    bind_column(column);
    m.attr("StrModelAttr") = column;

    py::object model = make_class(m, "StrModel", object_base, py::dict());
    bind_model(model);
    m.attr("StrModel") = model;

    py::object query = make_class(m, "StrQuery", object_base, py::dict());
    bind_query(query);
    m.attr("StrQuery") = query;

    py::list all;
    for (const char *table : kTables) {
        m.attr(table) = m.attr("StrModel")(table);
        all.append(table);
    }
    m.attr("__all__") = all;
}
