#include "meter/series_io.hpp"

#include <algorithm>
#include <cstring>

namespace vesmira::meter {

namespace {

double to_double(PyObject *item) {
    if (PyFloat_CheckExact(item)) return PyFloat_AS_DOUBLE(item);
    double v = PyFloat_AsDouble(item);
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

py::object fast_sequence(py::handle seq) {
    PyObject *fast = PySequence_Fast(seq.ptr(), "expected a sequence");
    if (!fast) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(fast);
}

// item[index] as a new reference, with the fast path for tuples and lists.
py::object element(PyObject *item, Py_ssize_t index) {
    if (PyTuple_CheckExact(item) && index < PyTuple_GET_SIZE(item))
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item, index));
    if (PyList_CheckExact(item) && index < PyList_GET_SIZE(item))
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(item, index));
    PyObject *got = PySequence_GetItem(item, index);
    if (!got) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(got);
}

// The order of two exact strs as str comparison gives it: by code point,
// then by length. ASCII texts (every date text) compare their bytes.
int compare_texts(PyObject *a, PyObject *b) {
    if (PyUnicode_IS_COMPACT_ASCII(a) && PyUnicode_IS_COMPACT_ASCII(b)) {
        Py_ssize_t la = PyUnicode_GET_LENGTH(a), lb = PyUnicode_GET_LENGTH(b);
        int c = std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(std::min(la, lb)));
        if (c != 0) return c;
        return la < lb ? -1 : (la > lb ? 1 : 0);
    }
    return PyUnicode_Compare(a, b);  // cannot fail on two strs
}

}  // namespace

bool strictly_ascending_texts(PyObject *const *texts, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyUnicode_CheckExact(texts[i])) return false;
        if (i > 0 && compare_texts(texts[i - 1], texts[i]) >= 0) return false;
    }
    return true;
}

bool same_text(PyObject *a, PyObject *b) {
    if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return false;
    return a == b || compare_texts(a, b) == 0;
}

std::vector<double> column_as_doubles(py::handle pairs, Py_ssize_t index) {
    py::object fast = fast_sequence(pairs);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject **items = PySequence_Fast_ITEMS(fast.ptr());
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_double(element(items[i], index).ptr()));
    return out;
}

std::vector<py::object> dates_of(py::handle value_list) {
    py::object fast = fast_sequence(value_list);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject **items = PySequence_Fast_ITEMS(fast.ptr());
    std::vector<py::object> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(element(items[i], 0));
    return out;
}

std::vector<double> as_doubles(py::handle numbers) {
    py::object fast = fast_sequence(numbers);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject **items = PySequence_Fast_ITEMS(fast.ptr());
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_double(items[i]));
    return out;
}

std::vector<py::object> items_of(py::handle seq) {
    py::object fast = fast_sequence(seq);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject **items = PySequence_Fast_ITEMS(fast.ptr());
    std::vector<py::object> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(py::reinterpret_borrow<py::object>(items[i]));
    return out;
}

std::vector<py::object> unpacked_values(py::handle value_list) {
    std::vector<py::object> values = items_of(value_list);
    for (py::object &pair : values) pair = unpack_pair(pair).second;
    return values;
}

double as_double(py::handle number) { return to_double(number.ptr()); }

std::vector<double> as_doubles(const std::vector<py::object> &numbers) {
    std::vector<double> out;
    out.reserve(numbers.size());
    for (const py::object &number : numbers) out.push_back(to_double(number.ptr()));
    return out;
}

py::object float64(double value) { return py::module_::import("numpy").attr("float64")(value); }

py::list to_float_list(std::span<const double> values) {
    py::list out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject *f = PyFloat_FromDouble(values[i]);
        if (!f) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), f);
    }
    return out;
}

}  // namespace vesmira::meter
