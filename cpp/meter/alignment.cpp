// The strategy's value series: reading it from a backtest record, and
// aligning it with the dates of the current benchmark index.
#include <string>

#include "meter/core.hpp"
#include "meter/series_io.hpp"

namespace vesmira::meter {

namespace {

// "date;value" items joined by ","; empty pieces are skipped. The value is
// read from its UTF-8 bytes, so only ASCII digits and spaces are accepted.
py::list parse_income_text(py::handle text) {
    py::list values;
    py::str empty("");
    for (py::handle item : text.attr("split")(",")) {
        int is_empty = PyObject_RichCompareBool(item.ptr(), empty.ptr(), Py_EQ);
        if (is_empty < 0) throw py::error_already_set();
        if (is_empty) continue;
        auto [date, value_text] = unpack_pair(item.attr("split")(";"));
        py::object utf8 = value_text.attr("encode")("utf-8");
        PyObject *value = PyFloat_FromString(utf8.ptr());
        if (!value) throw py::error_already_set();
        values.append(py::make_tuple(date, py::reinterpret_steal<py::object>(value)));
    }
    return values;
}

py::object sorted_list(py::handle items) {
    PyObject *list = PySequence_List(items.ptr());
    if (!list) throw py::error_already_set();
    py::object sorted = py::reinterpret_steal<py::object>(list);
    if (PyList_Sort(sorted.ptr()) < 0) throw py::error_already_set();
    return sorted;
}

py::object set_of(py::handle items) {
    PyObject *set = PySet_New(items.ptr());
    if (!set) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(set);
}

// True when the value list's dates are the index's own, place by place, and
// the index holds each date once (its texts strictly ascending). The two date
// sets are then equal and as large as both lists, which is what the set test
// of modValueList looks for; this finds it without building the sets.
// Anything less plain (other containers, points that are not tuples, dates
// that are not strs) answers false and is left to the set test.
bool dates_match_index(py::handle value_list, py::handle index_dates) {
    PyObject *points = value_list.ptr(), *dates = index_dates.ptr();
    if (!PyList_CheckExact(points) || !PyList_CheckExact(dates)) return false;
    Py_ssize_t n = PyList_GET_SIZE(points);
    if (PyList_GET_SIZE(dates) != n) return false;
    PyObject **index_items = PySequence_Fast_ITEMS(dates);
    if (!strictly_ascending_texts(index_items, n)) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *point = PyList_GET_ITEM(points, i);
        if (!PyTuple_CheckExact(point) || PyTuple_GET_SIZE(point) < 1) return false;
        if (!same_text(PyTuple_GET_ITEM(point, 0), index_items[i])) return false;
    }
    return true;
}

}  // namespace

void bind_alignment(py::object cls) {
    def_method(
        cls, "getValueListFromBackTestJson",
        [](py::object, py::object backtest_json) {
            return guarded({meter_module(), "getValueListFromBackTestJson"}, [&]() -> py::object {
                return ok(parse_income_text(backtest_json[py::str("everydayIncomeStr")]));
            });
        },
        py::arg("backtest_json"),
        py::doc(method_doc("获取回测结果的everydayIncomeStr字段的[(date, value),()]").c_str()));

    def_method(
        cls, "norm2standar",
        [](py::object, py::object date_str) {
            py::object day = date_str.attr("split")(",")[py::int_(0)];
            auto piece = [&](Py_ssize_t from, Py_ssize_t to) -> py::object { return day[py::slice(from, to, 1)]; };
            return piece(0, 4) + py::str("-") + piece(4, 6) + py::str("-") + piece(6, 8) + py::str(" 00:00:00");
        },
        py::arg("date_str"), py::doc(method_doc("将date_str:yyyyMMdd转为 yyyy-MM-dd 00:00:00").c_str()));

    def_method(
        cls, "modValueList",
        [](py::object self, py::object value_list) -> py::object {
            if (truthy(self.attr("calculate_no_index"))) return value_list;
            if (dates_match_index(value_list, self.attr("date_list"))) return value_list;
            py::list target_dates;
            for (py::object &date : dates_of(value_list)) target_dates.append(date);
            py::object index_dates = self.attr("date_list");
            PyObject *both = PyNumber_And(set_of(target_dates).ptr(), set_of(index_dates).ptr());
            if (!both) throw py::error_already_set();
            py::object common = py::reinterpret_steal<py::object>(both);
            std::size_t n_common = py::len(common);
            // Already aligned: every date on both sides, each once.
            if (n_common == py::len(value_list) && n_common == py::len(self.attr("date_list"))) return value_list;
            py::object filter = self.attr("filterItemList");
            self.attr("market_price_list") = filter(self.attr("market_price_list"), common);
            self.attr("market_ratio_list") = filter(self.attr("market_ratio_list"), common);
            py::object aligned = filter(value_list, common);
            self.attr("date_list") = sorted_list(common);
            return aligned;
        },
        py::arg("value_list"),
        py::doc(method_doc("删除与指数不一样的日期, 如果无指数数据直接返回").c_str()));

    def_method(
        cls, "filterItemList",
        [](py::object, py::object value_list, py::object white_dates) {
            py::list kept;
            for (py::handle pair : value_list) {
                auto [date, value] = unpack_pair(pair);
                if (contains(white_dates, date)) kept.append(py::make_tuple(date, value));
            }
            return kept;
        },
        py::arg("value_list"), py::arg("white_dates"));
}

}  // namespace vesmira::meter
