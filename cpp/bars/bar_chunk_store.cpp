// Module body of vesmira.mod.korvane.data.bar_chunk_store: BarChunkStore reads
// one bar type's stored rows per instrument from the column store (zvbcolz),
// whole, by field, or the row of a time found by get_divider_fdx.
//
// The methods reach each other, `bz` and `fields` through the instance, and
// the column store module and get_divider_fdx through this module's
// namespace at each call, so subclasses and rebound globals take effect.
#include <optional>

#include "support/module.hpp"

namespace py = pybind11;
using namespace vesmira;

namespace {

// `[:, key]`: every row, with the columns `key` selects.
py::tuple all_rows(py::handle key) {
    py::object everything = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    if (!everything) throw py::error_already_set();
    return py::make_tuple(everything, key);
}

// `0 > value`, asked in that order (the value's reflected comparison decides
// only when int cannot).
bool zero_greater_than(py::handle value) {
    int greater = PyObject_RichCompareBool(py::int_(0).ptr(), value.ptr(), Py_GT);
    if (greater < 0) throw py::error_already_set();
    return greater == 1;
}

// The stored row at the position get_divider_fdx finds for dt, or nullopt
// when there is none. Any error of the search or of the selection (of the
// Exception family; interrupts and exits pass) means no row.
std::optional<py::object> row_for(const py::module_ &m, const py::object &rows, const py::object &dt) {
    return try_except(
        [&]() -> std::optional<py::object> {
            py::object position = m.attr("get_divider_fdx")(rows, dt);
            // A negative position is a time before the first stored bar: there
            // is no bar yet, and handing out the first one would show a later bar.
            if (zero_greater_than(position)) return std::nullopt;
            return subscript(rows, position);
        },
        [](const py::error_already_set &) -> std::optional<py::object> { return std::nullopt; });
}

// dict(zip(fields, row)): names and values paired in order, up to the shorter.
py::dict bar_row(py::handle fields, py::handle row) {
    py::iterator names = py::iter(fields);
    py::iterator values = py::iter(row);
    py::dict result;
    while (true) {
        py::object name = py::reinterpret_steal<py::object>(PyIter_Next(names.ptr()));
        if (!name) break;
        py::object value = py::reinterpret_steal<py::object>(PyIter_Next(values.ptr()));
        if (!value) break;
        if (PyDict_SetItem(result.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return result;
}

void bind_store(const py::module_ &m, py::handle cls) {
    def_init(
        cls,
        [m](py::object self, py::object bar_type) {
            self.attr("bz") = m.attr("zvbcolz").attr("ZvBcolz")(bar_type);
            self.attr("fields") = self.attr("bz").attr("fields");
        },
        py::arg("bar_type"));

    def_method(
        cls, "_get_bars_base",
        [](py::object self, py::object order_book_id) { return self.attr("bz").attr("attach")(order_book_id, "r"); },
        py::arg("order_book_id"));

    def_method(
        cls, "slice_fields",
        [](py::object self, py::object pd_value, py::object fields) {
            py::list positions;
            for (py::handle name : fields) positions.append(self.attr("fields").attr("index")(name));
            return subscript(pd_value, all_rows(positions));
        },
        py::arg("pd_value"), py::arg("fields"));

    // Further keywords are accepted and ignored: get_bar passes its dt.
    def_method(
        cls, "get_bars",
        [](py::object self, py::object order_book_id, py::object fields, const py::kwargs &) {
            py::object rows = self.attr("_get_bars_base")(order_book_id);
            if (truthy(fields)) return self.attr("slice_fields")(rows, fields);
            return rows;
        },
        py::arg("order_book_id"), py::arg("fields") = py::none());

    def_method(
        cls, "get_bar",
        [m](py::object self, py::object order_book_id, py::object dt) {
            py::object rows = self.attr("get_bars")(order_book_id, py::arg("dt") = dt);
            std::optional<py::object> row = row_for(m, rows, dt);
            return bar_row(self.attr("fields"), row ? *row : py::list());
        },
        py::arg("order_book_id"), py::arg("dt"));

    def_method(
        cls, "get_date_range",
        [](py::object self, py::object order_book_id) {
            py::object rows = self.attr("get_bars")(order_book_id);
            py::object first = subscript(rows, py::make_tuple(0, 0));
            py::object last = subscript(rows, py::make_tuple(-1, 0));
            return py::make_tuple(first, last);
        },
        py::arg("order_book_id"));
}

}  // namespace

VESMIRA_MODULE(bar_chunk_store, m) {
    py::options options;
    options.disable_function_signatures();

    import_name(m, "zvbcolz", "vesmira.mod.korvane.utils");
    import_name(m, "get_divider_fdx", "vesmira.mod.korvane.data._calendar_bisect");

    py::dict ns;
    ns["__doc__"] = "\n    行情数据通用读取方式，缓存方式为bcolz\n    ";
    py::object cls = make_class(m, "BarChunkStore", py::make_tuple(py::module_::import("builtins").attr("object")), ns);
    bind_store(m, cls);
    m.attr("BarChunkStore") = cls;
}
