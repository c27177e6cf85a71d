// BarObject: its constructor and fields, the members that only read the row
// or the instrument, and the class itself with its members in class-body
// order. Also the module-namespace and row helpers every member uses.
#include "bars/bar.hpp"

namespace vesmira::bars {

namespace {

// The bar module's namespace, held for the life of the process as pybind11
// holds the module.
PyObject *module_namespace = nullptr;

// ---------------------------------------------------------- constructor

void set_field(py::handle self, py::handle field_name, py::handle value) {
    // The handles are only lent to the attribute store. A Python error from it, such as one raised
    // by a subclass's `__setattr__`, leaves as a C++ exception, so the constructor stops at the
    // first field that fails.
    if (PyObject_SetAttr(self.ptr(), field_name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

PyObject *init(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const char *const names[] = {"instrument", "data", "dt"};
    PyObject *given[3];
    // The 2 makes `instrument` and `data` required. `dt` may be left out, in which case its slot
    // is null and must not be used as an object before it is replaced by None.
    if (!fastcall_arguments("BarObject.__init__", args, nargs, kwnames, names, 2, given)) return nullptr;
    auto [instrument, data, dt] = given;
    return c_function_body([&]() -> py::object {
        set_field(self, name<"_dt">(), dt ? dt : Py_None);
        // Only None stands for no data: an empty row, or any other false
        // one, is still the bar's row.
        set_field(self, name<"_data">(), data == Py_None ? global<"NANDict">() : py::handle(data));
        // The caches, and the limit fields that nothing reads.
        for (py::handle unset : {name<"_prev_close">(), name<"_prev_settlement">(), name<"_basis_spread">(),
                                 name<"_limit_up">(), name<"_limit_down">(), name<"_BarObject__internal_limit_up">(),
                                 name<"_BarObject__internal_limit_down">()})
            set_field(self, unset, Py_None);
        set_field(self, name<"_instrument">(), instrument);
        return py::none();
    });
}

// ---------------------------------------------------------------- members

// A property handing out the row's value under `Key` as the row holds it.
template <Literal Key>
py::object row_field(py::handle self) {
    // The row is read through `_data` at each access and nothing is copied to the bar, so a
    // changed or replaced row shows at once. A field the row lacks raises here; no NaN is put in
    // its place.
    return row_value(self, name<Key>());
}

py::object instrument(py::handle self) { return field(self, name<"_instrument">()); }

// Calls the C++ getter, which reads `_instrument` directly, so a subclass that overrides the
// `instrument` property does not change this result. The names cross over: the bar's `symbol` is
// the instrument's `order_book_id`, and the bar's `symbol_alias` is the instrument's `symbol`.
py::object symbol(py::handle self) { return field(instrument(self), name<"order_book_id">()); }

py::object symbol_alias(py::handle self) { return field(instrument(self), name<"symbol">()); }

// The row's own volume, compared with 0: a numpy boolean for a numpy volume.
py::object is_trading(py::handle self) { return compare(row_value(self, name<"volume">()), py::int_(0), Py_GT); }

// Volume and turnover come through the bar's own properties, so subclass overrides count, whereas
// is_trading reads the row itself. A turnover of 1050 over a volume of 100 gives 10.5.
py::object avg_price(py::handle self) {
    // Avoids dividing by zero and returns the integer 0 for a bar with no trades. NaN does not
    // equal 0, so a bar on the NANDict row passes this test and its average price comes out as
    // NaN.
    if (equals(field(self, name<"volume">()), py::int_(0))) return py::int_(0);
    py::object turnover = to_float(field(self, name<"turnover">()));
    return true_divide(turnover, field(self, name<"volume">()));
}

// Declared ahead because the members table takes the addresses of both functions, while the
// history_method template they call is defined after the table.
PyObject *mavg_function(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *vwap_function(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// Instance fields only: properties and class attributes are not items.
PyObject *get_item(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const char *const names[] = {"key"};
    PyObject *key[1];
    if (!fastcall_arguments("BarObject.__getitem__", args, nargs, kwnames, names, 1, key)) return nullptr;
    // After construction `bar["_dt"]` gives the bar's time, while `bar["close"]` raises KeyError,
    // since the constructor stores no field of that name and the property is not consulted.
    return c_function_body([&] { return subscript(field(self, name<"__dict__">()), key[0]); });
}

// ------------------------------------------------------------ definitions

template <auto Getter>
PyMethodDef getter(const char *property_name, const char *doc = nullptr) {
    // The definition holds bare pointers to the name and the text, so both must outlive the class;
    // string literals do. Without a text the pointer stays null.
    return {property_name, noargs_function<Getter>, METH_NOARGS, doc};
}

// Documentation texts: each line behind a line break and eight spaces, the
// whole closed by a line break and eight spaces.
#define DOC_LINE(text) "\n        " text
#define DOC_END "\n        "

// Says how make_bar_object puts an entry on the class. IndexMap stands for the INDEX_MAP
// attribute, a plain value with no C function; it is in the table only to keep its place in the
// order.
enum class Kind { Method, Property, IndexMap };

struct Member {
    Kind kind;
    // Empty for the IndexMap entry, so look at `kind` before using it.
    PyMethodDef def;
};

// The members in class-body order.
Member members[] = {
    {Kind::Method, fastcall_method("__init__", init, "__init__($self, /, instrument, data, dt=None)\n--\n\n")},
    {Kind::Property, getter<daily_bar>("daily_bar", DOC_LINE(":return:") DOC_END)},
    {Kind::Property, getter<row_field<"open">>("open", DOC_LINE("[float] 当日开盘价") DOC_END)},
    {Kind::Property, getter<row_field<"close">>("close")},
    {Kind::Property, getter<row_field<"low">>("low", DOC_LINE("[float] 截止到当前的最低价") DOC_END)},
    {Kind::Property, getter<row_field<"high">>("high", DOC_LINE("[float] 截止到当前的最高价") DOC_END)},
    {Kind::Property, getter<high_limit>("high_limit")},
    {Kind::Property, getter<low_limit>("low_limit")},
    {Kind::Property, getter<prev_close>("prev_close")},
    {Kind::Property,
     getter<bar_status>("_bar_status",
                        DOC_LINE("WARNING: 获取 bar_status 比较耗费性能，而且是lazy_compute，因此不要多次调用！！！！") DOC_END)},
    {Kind::Property,
     getter<last>("last", DOC_LINE("[float] 当前最新价 日级当前最新价为当前open，分钟级当前最新价为close") DOC_END)},
    {Kind::Property, getter<row_field<"volume">>("volume", DOC_LINE("[float] 截止到当前的成交量") DOC_END)},
    {Kind::Property, getter<row_field<"turnover">>("turnover", DOC_LINE("[float] 截止到当前的成交额") DOC_END)},
    {Kind::Property, getter<row_field<"discount_rate">>("discount_rate")},
    {Kind::Property, getter<row_field<"acc_net_value">>("acc_net_value")},
    {Kind::Property, getter<row_field<"unit_net_value">>("unit_net_value")},
    {Kind::IndexMap, {}},
    {Kind::Property, getter<basis_spread>("basis_spread")},
    {Kind::Property, getter<row_field<"settle">>("settle", DOC_LINE("[float] 结算价（期货专用）") DOC_END)},
    {Kind::Property, getter<prev_settle>("prev_settle", DOC_LINE("[float] 昨日结算价（期货专用）") DOC_END)},
    {Kind::Property,
     getter<row_field<"open_interest">>("open_interest", DOC_LINE("[float] 截止到当前的持仓量（期货专用）") DOC_END)},
    {Kind::Property, getter<bar_datetime>("datetime")},
    {Kind::Property, getter<instrument>("instrument")},
    {Kind::Property, getter<symbol>("symbol", DOC_LINE("[str] 交易标的代码") DOC_END)},
    {Kind::Property, getter<symbol_alias>("symbol_alias", DOC_LINE("[str] 合约简称") DOC_END)},
    {Kind::Property, getter<is_trading>("is_trading")},
    {Kind::Property, getter<avg_price>("avg_price", DOC_LINE("[float] 成交均价") DOC_LINE(":return:") DOC_END)},
    {Kind::Property, getter<is_st>("is_st")},
    {Kind::Property, getter<is_paused>("is_paused")},
    {Kind::Method, fastcall_method("mavg", mavg_function, "mavg($self, /, intervals, frequency='1d')\n--\n\n")},
    {Kind::Method, fastcall_method("vwap", vwap_function, "vwap($self, /, intervals, frequency='1d')\n--\n\n")},
    {Kind::Method, {"__repr__", noargs_function<bar_repr>, METH_NOARGS, "__repr__($self, /)\n--\n\n"}},
    {Kind::Method, fastcall_method("__getitem__", get_item, "__getitem__($self, /, key)\n--\n\n")},
};

// mavg(intervals, frequency="1d") and vwap alike.
template <auto Body>
PyObject *history_method(const char *function, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) {
    static const char *const names[] = {"intervals", "frequency"};
    PyObject *given[2];
    // Only `intervals` is required. An omitted `frequency` leaves a null slot, which the next line
    // turns into "1d"; the signature texts in the members table merely state that default, so
    // change them together.
    if (!fastcall_arguments(function, args, nargs, kwnames, names, 1, given)) return nullptr;
    return c_function_body([&] { return Body(self, given[0], given[1] ? given[1] : name<"1d">().ptr()); });
}

PyObject *mavg_function(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return history_method<mavg>("BarObject.mavg", self, args, nargs, kwnames);
}

PyObject *vwap_function(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return history_method<vwap>("BarObject.vwap", self, args, nargs, kwnames);
}

}  // namespace

// ------------------------------------------------------- shared helpers

void remember_module(const py::module_ &m) { module_namespace = py::object(m.attr("__dict__")).release().ptr(); }

// Needs remember_module to have run, as the module body does before anything else. Both dict
// lookups return borrowed references, hence the new reference taken for the caller. The builtins
// are tried only after a clean miss: an error raised by the first lookup is passed on, not hidden
// by a second one or replaced by NameError.
py::object global(py::handle global_name) {
    PyObject *value = PyDict_GetItemWithError(module_namespace, global_name.ptr());
    if (!value && !PyErr_Occurred()) value = PyDict_GetItemWithError(PyEval_GetBuiltins(), global_name.ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", global_name.ptr());
    throw py::error_already_set();
}

py::object environment() { return call_method(global<"Environment">(), name<"get_instance">()); }

bool run_frequency_is(py::handle env, py::handle text) {
    py::object config = field(field(env, name<"config">()), name<"base">());
    return equals(field(config, name<"frequency">()), text);
}

bool enum_type_in(py::handle instrument, py::handle set_name) {
    // Read before the set is looked up, so an instrument without `enum_type` raises its own
    // attribute error first, whatever the set's name.
    py::object enum_type = field(instrument, name<"enum_type">());
    return contains(global(set_name), enum_type);
}

py::object row_value(py::handle self, py::handle key) { return subscript(field(self, name<"_data">()), key); }

RowLookup look_up_row(py::handle self, py::handle key, bool keep_error) {
    py::object row = field(self, name<"_data">());
    // Only an exact dict may take the direct lookup. A dict subclass can define `__getitem__` or
    // `__missing__`, which PyDict_GetItemWithError would bypass, so it goes through
    // PyObject_GetItem like other row types.
    if (PyDict_CheckExact(row.ptr())) {
        PyObject *value = PyDict_GetItemWithError(row.ptr(), key.ptr());
        if (value) return {py::reinterpret_borrow<py::object>(value), std::nullopt};
        // A null value without an error is a plain miss. It either returns at once or gets a
        // KeyError, so that the code below treats it like a miss from other rows. If hashing or
        // comparing the key raised, that error is already set and goes the same way.
        if (!PyErr_Occurred()) {
            if (!keep_error) return {};
            set_key_error(key);
        }
    } else {
        PyObject *value = PyObject_GetItem(row.ptr(), key.ptr());
        if (value) return {py::reinterpret_steal<py::object>(value), std::nullopt};
    }
    // An error is always set here, as PyErr_ExceptionMatches requires, because found values and
    // dropped dict misses have returned. Subclasses match too; an IndexError from the row, for
    // instance, is thrown and not taken as a missing field.
    if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_ValueError))
        throw py::error_already_set();
    if (!keep_error) {
        // The indicator must be empty before returning normally, or a later Python C API call
        // would run with a stale error set.
        PyErr_Clear();
        return {};
    }
    // Constructing error_already_set takes the pending error and clears the indicator, so the
    // caller gets a null value together with an error it can raise later or discard.
    return {py::object(), py::error_already_set()};
}

namespace {

// Takes over the new reference a PyNumber call returns, or throws the error behind a null result.
// Use it only for calls that return a new reference; a borrowed one would be released once too
// often.
py::object number_result(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace

// Truncates toward zero, so -2.7 gives -2, and a NaN raises ValueError.
py::object to_int(py::handle value) { return number_result(PyNumber_Long(value.ptr())); }
py::object to_float(py::handle value) { return number_result(PyNumber_Float(value.ptr())); }
py::object true_divide(py::handle a, py::handle b) { return number_result(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
// Rounds down, not toward zero as C++ integer division does: -7 and 2 give -4.
py::object floor_divide(py::handle a, py::handle b) { return number_result(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
py::object subtract(py::handle a, py::handle b) { return number_result(PyNumber_Subtract(a.ptr(), b.ptr())); }

py::object make_bar_object(py::module_ &m) {
    py::object cls = make_class(m, "BarObject", py::make_tuple(py::module_::import("builtins").attr("object")),
                                py::dict());
    // By reference, because CPython function objects keep a pointer to their PyMethodDef. The
    // definitions must stay in the static table; a loop copy would leave the class pointing at
    // dead storage.
    for (Member &member : members) {
        switch (member.kind) {
            case Kind::Method: def_method_function(cls, member.def.ml_name, &member.def); break;
            case Kind::Property: def_property_function(cls, &member.def); break;
            // index_map() runs once, while the class is built, so instances share the one dict
            // through the class.
            case Kind::IndexMap: py::setattr(cls, "INDEX_MAP", index_map()); break;
        }
    }
    return cls;
}

}  // namespace vesmira::bars
