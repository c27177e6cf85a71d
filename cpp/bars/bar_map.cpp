// BarMap: the bars of the engine's universe at the map's time, looked up by
// order-book id or symbol. The map keeps, per resolved order-book id, the
// bars its data proxy returned until the engine moves it on with update_dt;
// its key set is always the engine's current universe, asked afresh.
#include "bars/bar.hpp"

#include <optional>
#include <string_view>

namespace vesmira::bars {

namespace {

// Marks the exception as the user's with the engine's patch_user_exc and
// raises what that returns.
[[noreturn]] void raise_user_error(PyObject *type, py::handle text) {
    py::object exc = call(type, text);
    raise_exception(call(global<"patch_user_exc">(), exc));
}

py::object universe() { return call_method(environment(), name<"get_universe">()); }

// Each item of the engine's universe in order, made into what a generator
// yields; the universe is fetched when the first item is asked for.
template <class Item>
py::object over_universe(py::handle self, const char *qualname, Item item) {
    return lazy_generator(
        [self = py::reinterpret_borrow<py::object>(self), item]() -> NextItem {
            py::object ids = py::iter(universe());
            return [self, ids, item]() -> std::optional<py::object> {
                PyObject *next = PyIter_Next(ids.ptr());
                if (!next) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    return std::nullopt;
                }
                return item(self, py::reinterpret_steal<py::object>(next));
            };
        },
        qualname);
}

// A bar through the map's own __getitem__, as a subclass may have it.
py::object looked_up(py::handle self, py::handle key) { return call_method(self, name<"__getitem__">(), key); }

// A failed fetch is logged and reported to the user as a missing key, chained
// to the fetch error.
py::object get_bar(py::handle self, py::handle key, py::handle order_book_id) {
    return try_except(
        [&] {
            py::object data_proxy = field(self, name<"_data_proxy">());
            return call_method(data_proxy, name<"get_bar">(), order_book_id, field(self, name<"_dt">()),
                               field(self, name<"_frequency">()));
        },
        [&](const py::error_already_set &err) -> py::object {
            call_method(global<"system_log">(), name<"exception">(), err.value());
            py::object text = call_method(call(global<"_">(), name<"id_or_symbols {} does not exist">()),
                                          name<"format">(), key);
            raise_user_error(PyExc_KeyError, text);
        });
}

// The bar of an instrument whose id the cache does not hold: fetched from the
// data proxy and kept, or a bar without data (never kept) when there is none.
py::object fetch(py::handle self, py::handle key, py::handle instrument, py::handle order_book_id) {
    py::object bar = get_bar(self, key, order_book_id);
    if (bar.is_none()) return call(global<"BarObject">(), instrument, global<"NANDict">(), field(self, name<"_dt">()));
    if (PyObject_SetItem(field(self, name<"_cache">()).ptr(), order_book_id.ptr(), bar.ptr()) < 0)
        throw py::error_already_set();
    return bar;
}

py::object get_item(py::handle self, py::handle key) {
    if (!py::isinstance(key, field(global<"six">(), name<"string_types">())))
        raise_user_error(PyExc_ValueError, call_method(name<"invalid key {} (use order_book_id please)">(),
                                                       name<"format">(), key));
    py::object instrument = call_method(field(self, name<"_data_proxy">()), name<"instruments">(), key);
    if (instrument.is_none())
        raise_user_error(PyExc_ValueError,
                         call_method(name<"invalid order book id or symbol: {}">(), name<"format">(), key));
    py::object order_book_id = field(instrument, name<"order_book_id">());
    py::object cache = field(self, name<"_cache">());
    if (PyDict_CheckExact(cache.ptr())) {
        PyObject *bar = PyDict_GetItemWithError(cache.ptr(), order_book_id.ptr());
        if (bar) return py::reinterpret_borrow<py::object>(bar);
        if (!PyErr_Occurred()) set_key_error(order_book_id);
    } else {
        PyObject *bar = PyObject_GetItem(cache.ptr(), order_book_id.ptr());
        if (bar) return py::reinterpret_steal<py::object>(bar);
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    // The cache's KeyError is being handled while the bar is fetched.
    py::error_already_set miss;
    return while_handling(miss, [&] { return fetch(self, key, instrument, order_book_id); });
}

py::object map_repr(py::handle self) {
    constexpr py::ssize_t kShown = 10;
    py::list ids(call_method(self, name<"keys">()));
    py::ssize_t count = static_cast<py::ssize_t>(ids.size());
    py::object shown = count > kShown ? py::object(ids[py::slice(0, kShown, 1)]) : py::object(ids);
    py::str text = py::str(", ").attr("join")(shown);
    if (count > kShown) text = text + py::str(" ...");
    return py::str("{}({})").format(field(field(self, name<"__class__">()), name<"__name__">()), text);
}

// ------------------------------------------------------------ definitions

PyObject *init(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const char *const names[] = {"data_proxy", "frequency"};
    PyObject *given[2];
    if (!fastcall_arguments("BarMap.__init__", args, nargs, kwnames, names, 2, given)) return nullptr;
    return c_function_body([&]() -> py::object {
        py::setattr(self, name<"_dt">(), py::none());
        py::setattr(self, name<"_data_proxy">(), given[0]);
        py::setattr(self, name<"_frequency">(), given[1]);
        py::setattr(self, name<"_cache">(), py::dict());
        return py::none();
    });
}

// A method of one required argument, by position or by name.
template <auto Body, Literal Function, Literal Argument>
PyObject *one_argument(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const char *const names[] = {Argument.text};
    PyObject *argument[1];
    if (!fastcall_arguments(Function.text, args, nargs, kwnames, names, 1, argument)) return nullptr;
    return c_function_body([&]() -> py::object { return Body(self, argument[0]); });
}

py::object update_dt(py::handle self, py::handle dt) {
    py::setattr(self, name<"_dt">(), dt);
    // Emptied in place: the cache stays the same dict.
    call_method(field(self, name<"_cache">()), name<"clear">());
    return py::none();
}

py::object contains_key(py::handle, py::handle o) { return py::bool_(contains(universe(), o)); }

py::object length(py::handle) {
    Py_ssize_t size = PyObject_Length(universe().ptr());
    if (size < 0) throw py::error_already_set();
    return py::int_(size);
}

py::object items(py::handle self) {
    return over_universe(self, "BarMap.items", [](py::handle map, py::object id) -> py::object {
        py::object bar = looked_up(map, id);
        return py::make_tuple(id, bar);
    });
}

py::object keys(py::handle self) {
    return over_universe(self, "BarMap.keys", [](py::handle, py::object id) { return id; });
}

py::object values(py::handle self) {
    return over_universe(self, "BarMap.values", [](py::handle map, py::object id) { return looked_up(map, id); });
}

py::object dt(py::handle self) { return field(self, name<"_dt">()); }

PyMethodDef noargs(const char *method_name, PyCFunction fn, const char *signature) {
    return {method_name, fn, METH_NOARGS, signature};
}

// The members in class-body order; dt is the one property.
PyMethodDef members[] = {
    fastcall_method("__init__", init, "__init__($self, /, data_proxy, frequency)\n--\n\n"),
    fastcall_method("update_dt", one_argument<update_dt, "BarMap.update_dt", "dt">, "update_dt($self, /, dt)\n--\n\n"),
    noargs("items", noargs_function<items>, "items($self, /)\n--\n\n"),
    noargs("keys", noargs_function<keys>, "keys($self, /)\n--\n\n"),
    noargs("values", noargs_function<values>, "values($self, /)\n--\n\n"),
    fastcall_method("__contains__", one_argument<contains_key, "BarMap.__contains__", "o">, "__contains__($self, /, o)\n--\n\n"),
    noargs("__len__", noargs_function<length>, "__len__($self, /)\n--\n\n"),
    fastcall_method("__getitem__", one_argument<get_item, "BarMap.__getitem__", "key">, "__getitem__($self, /, key)\n--\n\n"),
    noargs("dt", noargs_function<dt>, nullptr),
    noargs("__repr__", noargs_function<map_repr>, "__repr__($self, /)\n--\n\n"),
};

}  // namespace

py::object make_bar_map(py::module_ &m) {
    py::object cls = make_class(m, "BarMap", py::make_tuple(py::module_::import("builtins").attr("object")), py::dict());
    for (PyMethodDef &def : members) {
        if (std::string_view(def.ml_name) == "dt")
            def_property_function(cls, &def);
        else
            def_method_function(cls, def.ml_name, &def);
    }
    return cls;
}

}  // namespace vesmira::bars
