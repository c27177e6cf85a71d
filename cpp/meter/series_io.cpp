#include "meter/series_io.hpp"

namespace vesmira::meter {

namespace {

double to_double(PyObject *item) {
    if (PyFloat_CheckExact(item)) return PyFloat_AS_DOUBLE(item);
    double v = PyFloat_AsDouble(item);
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// A tuple of the sequence's items, held while they are read: reading runs
// the items' own code (__float__, __getitem__), which may change the
// caller's list under a pointer into it.
py::object fast_sequence(py::handle seq) {
    PyObject *fast = PySequence_Tuple(seq.ptr());
    if (!fast) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(fast);
}

// The items of a sequence where Python code cannot take them away: an exact
// tuple as it is, anything else copied into a new list of our own.
py::object stable_items(py::handle seq) {
    if (PyList_CheckExact(seq.ptr())) {
        PyObject *copy = PyList_GetSlice(seq.ptr(), 0, PY_SSIZE_T_MAX);
        if (!copy) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(copy);
    }
    return fast_sequence(seq);
}

// Hands the items of a sequence, in order, to plain(item) while it takes
// them (it reads what it can without running Python code), and from the
// first item it refuses on to general(item), over stable items: Python code
// that general runs (a __float__, a __getitem__) cannot pull an item from
// under the loop.
template <class Plain, class General>
void read_items(py::handle seq, Plain &&plain, General &&general) {
    Py_ssize_t done = 0;
    PyObject *o = seq.ptr();
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        PyObject **items = PySequence_Fast_ITEMS(o);
        while (done < n && plain(items[done])) ++done;
        if (done == n) return;
    }
    py::object stable = stable_items(seq);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(stable.ptr());
    PyObject **items = PySequence_Fast_ITEMS(stable.ptr());
    for (Py_ssize_t i = done; i < n; ++i) general(items[i]);
}

// The length of an exact list or tuple, to reserve for; 0 for anything else,
// whose length is not asked (that could run Python code of its own).
std::size_t expected_length(py::handle seq) {
    PyObject *o = seq.ptr();
    if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) return 0;
    return static_cast<std::size_t>(PySequence_Fast_GET_SIZE(o));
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

// item[index] of an exact tuple when it is an exact float, else nullptr.
PyObject *plain_float_at(PyObject *item, Py_ssize_t index) {
    if (!PyTuple_CheckExact(item) || index >= PyTuple_GET_SIZE(item)) return nullptr;
    PyObject *v = PyTuple_GET_ITEM(item, index);
    return PyFloat_CheckExact(v) ? v : nullptr;
}

}  // namespace

std::vector<double> column_as_doubles(py::handle pairs, Py_ssize_t index) {
    std::vector<double> out;
    out.reserve(expected_length(pairs));
    read_items(
        pairs,
        [&](PyObject *item) {
            PyObject *v = plain_float_at(item, index);
            if (v) out.push_back(PyFloat_AS_DOUBLE(v));
            return v != nullptr;
        },
        [&](PyObject *item) { out.push_back(to_double(element(item, index).ptr())); });
    return out;
}

std::optional<std::vector<double>> plain_pair_values(py::handle value_list) {
    PyObject *o = value_list.ptr();
    if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) return std::nullopt;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    PyObject **items = PySequence_Fast_ITEMS(o);
    std::vector<double> out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        bool pair = PyTuple_CheckExact(items[i]) && PyTuple_GET_SIZE(items[i]) == 2;
        PyObject *v = pair ? plain_float_at(items[i], 1) : nullptr;
        if (!v) return std::nullopt;
        out[static_cast<std::size_t>(i)] = PyFloat_AS_DOUBLE(v);
    }
    return out;
}

std::vector<py::object> dates_of(py::handle value_list) {
    std::vector<py::object> out;
    out.reserve(expected_length(value_list));
    read_items(
        value_list,
        [&](PyObject *item) {
            if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) < 1) return false;
            out.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item, 0)));
            return true;
        },
        [&](PyObject *item) { out.push_back(element(item, 0)); });
    return out;
}

std::vector<double> as_doubles(py::handle numbers) {
    std::vector<double> out;
    out.reserve(expected_length(numbers));
    read_items(
        numbers,
        [&](PyObject *item) {
            if (!PyFloat_CheckExact(item)) return false;
            out.push_back(PyFloat_AS_DOUBLE(item));
            return true;
        },
        [&](PyObject *item) { out.push_back(to_double(item)); });
    return out;
}

// Only references are taken while the items are read: no Python code runs.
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

double number_at(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value && PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
        if (value) return to_double(py::reinterpret_borrow<py::object>(value).ptr());  // held while __float__ runs
        if (PyErr_Occurred()) throw py::error_already_set();
        raise_key_error(key);
    }
    return to_double(subscript(mapping, key).ptr());
}

std::vector<double> as_doubles(const std::vector<py::object> &numbers) {
    std::vector<double> out;
    out.reserve(numbers.size());
    for (const py::object &number : numbers) out.push_back(to_double(number.ptr()));
    return out;
}

py::object float64(double value) {
    // numpy's float64 type, kept for the life of the process (it is never
    // released, so no reference outlives the interpreter's teardown).
    static PyObject *type = py::object(py::module_::import("numpy").attr("float64")).release().ptr();
    return py::reinterpret_borrow<py::object>(type)(value);
}

py::list to_float_list(std::span<const double> values) {
    py::list out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject *f = PyFloat_FromDouble(values[i]);
        if (!f) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), f);
    }
    return out;
}

bool strictly_ascending_texts(const std::vector<py::object> &texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!PyUnicode_CheckExact(texts[i].ptr())) return false;
        if (i > 0 && !text_before(texts[i - 1].ptr(), texts[i].ptr())) return false;
    }
    return true;
}

}  // namespace vesmira::meter
