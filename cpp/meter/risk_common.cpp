#include "meter/risk_common.hpp"

#include "meter/risk_kernels.hpp"
#include "meter/series_io.hpp"

namespace vesmira::meter {

Py_ssize_t length_of(py::handle seq) {
    Py_ssize_t n = PyObject_Length(seq.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

py::object item_at(py::handle seq, Py_ssize_t i) {
    PyObject *o = seq.ptr();
    if (PyList_CheckExact(o) && i >= 0 && i < PyList_GET_SIZE(o))
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, i));
    PyObject *item = PySequence_Check(o) ? PySequence_GetItem(o, i) : PyObject_GetItem(o, py::int_(i).ptr());
    if (!item) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

namespace {

// value_list[i] when the value list is an exact list and that point an exact
// (date, float) tuple, read in place (borrowed); nullptr for anything else.
PyObject *plain_point(py::handle value_list, Py_ssize_t i) {
    PyObject *list = value_list.ptr();
    if (!PyList_CheckExact(list) || i >= PyList_GET_SIZE(list)) return nullptr;
    PyObject *point = PyList_GET_ITEM(list, i);
    bool plain = PyTuple_CheckExact(point) && PyTuple_GET_SIZE(point) == 2 && PyFloat_CheckExact(PyTuple_GET_ITEM(point, 1));
    return plain ? point : nullptr;
}

// `date, value = value_list[i]` with float(value). The date of a plain point
// is borrowed from it (no Python code runs before it is used); any other
// point is unpacked as the interpreter does, and its date held in `held`.
double point_at(py::handle value_list, Py_ssize_t i, PyObject *&date, py::object &held) {
    if (PyObject *point = plain_point(value_list, i)) {
        date = PyTuple_GET_ITEM(point, 0);
        return PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(point, 1));
    }
    auto [d, value] = unpack_pair(item_at(value_list, i));
    held = std::move(d);
    date = held.ptr();
    return as_double(value);
}

}  // namespace

BenchmarkSteps steps_against_benchmark(py::handle self, py::handle value_list, KeepDates keep_dates) {
    BenchmarkSteps steps;
    Py_ssize_t n = length_of(value_list);
    if (n < 2) return steps;
    py::object ratio_by_date = self.attr("market_ratio_dict");
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(n));
    if (keep_dates == KeepDates::Yes) steps.dates.reserve(static_cast<std::size_t>(n - 1));
    steps.benchmark.reserve(static_cast<std::size_t>(n - 1));
    PyObject *date = nullptr;
    py::object held;
    values.push_back(point_at(value_list, 0, date, held));
    for (Py_ssize_t i = 1; i < n; ++i) {
        double v = point_at(value_list, i, date, held);
        // The step's return divides by the earlier value, as a host float would.
        if (values.back() == 0.0) raise_zero_division();
        values.push_back(v);
        // Held through the lookup, which may run Python code (a key's __eq__).
        py::object step_date = py::reinterpret_borrow<py::object>(date);
        steps.benchmark.push_back(number_at(ratio_by_date, step_date));
        if (keep_dates == KeepDates::Yes) steps.dates.push_back(std::move(step_date));
    }
    steps.strategy = kernels::daily_returns(values);
    return steps;
}

}  // namespace vesmira::meter
