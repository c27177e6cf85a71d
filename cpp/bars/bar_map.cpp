// BarMap: the bars of the engine's universe at the map's time, looked up by
// order-book id or symbol. The map keeps, per resolved order-book id, the
// bars its data proxy returned until the engine moves it on with update_dt;
// its key set is always the engine's current universe, asked afresh.
#include "bars/bar.hpp"
#include "support/property.hpp"

#include <optional>

namespace vesmira::bars {

namespace {

// Marks the exception as the user's with the engine's patch_user_exc and
// raises what that returns.
[[noreturn]] void raise_user_error(PyObject *type, py::handle text) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(text);
    raise_exception(global("patch_user_exc")(exc));
}

// Each item of the engine's universe in order, made into what a generator
// yields; the universe is fetched when the first item is asked for.
template <class Item>
py::object over_universe(py::object self, const char *qualname, Item item) {
    return lazy_generator(
        [self = std::move(self), item = std::move(item)]() -> NextItem {
            py::object ids = py::iter(environment().attr("get_universe")());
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

// A failed fetch is logged and reported to the user as a missing key, chained
// to the fetch error.
py::object get_bar(py::handle self, py::handle key, py::handle order_book_id) {
    try {
        return self.attr("_data_proxy").attr("get_bar")(order_book_id, self.attr("_dt"), self.attr("_frequency"));
    } catch (py::error_already_set &err) {
        if (!err.matches(PyExc_Exception)) throw;
        return while_handling(err, [&]() -> py::object {
            global("system_log").attr("exception")(err.value());
            py::object text = global("_")("id_or_symbols {} does not exist").attr("format")(key);
            raise_user_error(PyExc_KeyError, text);
        });
    }
}

// The bar of an instrument whose id the cache does not hold: fetched from the
// data proxy and kept, or a bar without data (never kept) when there is none.
py::object fetch(py::handle self, py::handle key, py::handle instrument, py::handle order_book_id) {
    py::object bar = get_bar(self, key, order_book_id);
    if (bar.is_none()) return global("BarObject")(instrument, global("NANDict"), self.attr("_dt"));
    py::object cache = self.attr("_cache");
    cache[order_book_id] = bar;
    return bar;
}

py::object get_item(py::handle self, py::handle key) {
    if (!py::isinstance(key, global("six").attr("string_types")))
        raise_user_error(PyExc_ValueError, py::str("invalid key {} (use order_book_id please)").format(key));
    py::object instrument = self.attr("_data_proxy").attr("instruments")(key);
    if (instrument.is_none())
        raise_user_error(PyExc_ValueError, py::str("invalid order book id or symbol: {}").format(key));
    py::object order_book_id = instrument.attr("order_book_id");
    try {
        return subscript(self.attr("_cache"), order_book_id);
    } catch (py::error_already_set &err) {
        if (!err.matches(PyExc_KeyError)) throw;
        return while_handling(err, [&] { return fetch(self, key, instrument, order_book_id); });
    }
}

py::str map_repr(py::handle self) {
    constexpr py::ssize_t kShown = 10;
    py::list ids(self.attr("keys")());
    py::ssize_t count = static_cast<py::ssize_t>(ids.size());
    py::object shown = count > kShown ? py::object(ids[py::slice(0, kShown, 1)]) : py::object(ids);
    py::str text = py::str(", ").attr("join")(shown);
    if (count > kShown) text = text + py::str(" ...");
    return py::str("{}({})").format(self.attr("__class__").attr("__name__"), text);
}

}  // namespace

py::object make_bar_map(py::module_ &m) {
    py::object cls = make_class(m, "BarMap", py::make_tuple(py::module_::import("builtins").attr("object")), py::dict());
    def_init(
        cls,
        [](py::object self, py::object data_proxy, py::object frequency) {
            py::setattr(self, "_dt", py::none());
            py::setattr(self, "_data_proxy", data_proxy);
            py::setattr(self, "_frequency", frequency);
            py::setattr(self, "_cache", py::dict());
        },
        py::arg("data_proxy"), py::arg("frequency"));
    def_method(
        cls, "update_dt",
        [](py::object self, py::object dt) {
            py::setattr(self, "_dt", dt);
            // Emptied in place: the cache stays the same dict.
            self.attr("_cache").attr("clear")();
        },
        py::arg("dt"));
    def_method(cls, "items", [](py::object self) {
        return over_universe(self, "BarMap.items", [](py::handle map, py::object id) -> py::object {
            py::object bar = map.attr("__getitem__")(id);
            return py::make_tuple(id, bar);
        });
    });
    def_method(cls, "keys", [](py::object self) {
        return over_universe(self, "BarMap.keys", [](py::handle, py::object id) { return id; });
    });
    def_method(cls, "values", [](py::object self) {
        return over_universe(self, "BarMap.values",
                             [](py::handle map, py::object id) -> py::object { return map.attr("__getitem__")(id); });
    });
    def_method(
        cls, "__contains__",
        [](py::object, py::object o) { return contains(environment().attr("get_universe")(), o); }, py::arg("o"));
    def_method(cls, "__len__", [](py::object) {
        py::object universe = environment().attr("get_universe")();
        Py_ssize_t length = PyObject_Length(universe.ptr());
        if (length < 0) throw py::error_already_set();
        return py::int_(length);
    });
    def_method(
        cls, "__getitem__", [](py::object self, py::object key) { return get_item(self, key); }, py::arg("key"));
    def_property(cls, "dt", [](py::handle self) -> py::object { return self.attr("_dt"); });
    def_method(cls, "__repr__", [](py::object self) { return map_repr(self); });
    return cls;
}

}  // namespace vesmira::bars
