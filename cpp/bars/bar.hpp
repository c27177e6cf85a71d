// The bar module: BarObject gives strategy code one instrument's bar at the
// engine's current time, BarMap hands bars out by order-book id. Both are
// ordinary Python classes (subclassable); their members are defined in
// several files, one per concern, and put on the classes in class-body order
// by bar_object.cpp and bar_map.cpp.
#pragma once

#include "support/python_glue.hpp"

namespace vesmira::bars {

// ------------------------------------------------------ module namespace

// Remembers the module whose namespace the members read.
void remember_module(const py::module_ &m);

// A name of the module's namespace, read at each use as a Python function
// reads its globals, so rebinding one (a test's stand-in, say) takes effect
// at once.
py::object global(const char *name);

// Environment.get_instance(), fetched anew at each use.
py::object environment();

// env.config.base.frequency == text
bool run_frequency_is(py::handle env, const char *text);

// instrument.enum_type in <set_name> (one of the INST_TYPE_IN_* sets).
bool enum_type_in(py::handle instrument, const char *set_name);

// self._data[key]: the row's own lookup error for a missing key.
py::object row_value(py::handle self, const char *key);

// int(value) and float(value): always the exact built-in type, as the
// interpreter's conversions give it.
inline py::object to_int(py::handle value) {
    PyObject *result = PyNumber_Long(value.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

inline py::object to_float(py::handle value) {
    PyObject *result = PyNumber_Float(value.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// a / b with the interpreter's true division.
inline py::object true_divide(py::handle a, py::handle b) {
    PyObject *result = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// The exception is a KeyError or ValueError (or a subclass of either): what
// a row raises for a field it does not hold.
inline bool is_missing_field(const py::error_already_set &err) {
    return err.matches(PyExc_KeyError) || err.matches(PyExc_ValueError);
}

// ------------------------------------------------------- BarObject members

// Limits, day bar and status flags.
py::object daily_bar(py::handle self);
py::object high_limit(py::handle self);
py::object low_limit(py::handle self);
py::object bar_status(py::handle self);
py::object is_st(py::handle self);
py::object is_paused(py::handle self);

// Time and reference prices.
py::object bar_datetime(py::handle self);
py::object last(py::handle self);
py::object prev_close(py::handle self);
py::object prev_settle(py::handle self);
py::object basis_spread(py::handle self);
py::dict index_map();

// Moving average and volume-weighted price over the engine's history.
py::object mavg(py::handle self, py::handle intervals, py::object frequency);
py::object vwap(py::handle self, py::handle intervals, py::object frequency);

// The text form.
py::str bar_repr(py::handle self);

// ---------------------------------------------------------------- classes

py::object make_bar_object(py::module_ &m);
py::object make_bar_map(py::module_ &m);

}  // namespace vesmira::bars
