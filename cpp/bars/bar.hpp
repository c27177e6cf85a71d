// The bar module: BarObject gives strategy code one instrument's bar at the
// engine's current time, BarMap hands bars out by order-book id. Both are
// ordinary Python classes (subclassable) whose members are C functions;
// the members are defined in several files, one per concern, and put on the
// classes in class-body order by bar_object.cpp and bar_map.cpp.
#pragma once

#include "support/c_function.hpp"
#include "support/hot_path.hpp"

#include <optional>

namespace vesmira::bars {

// ------------------------------------------------------ module namespace

// Remembers the module whose namespace the members read.
void remember_module(const py::module_ &m);

// A global of the module, read at each use as a Python function reads its
// globals (the module's namespace, then the builtins), so rebinding one (a
// test's stand-in, say) takes effect at once.
py::object global(py::handle name);

template <Literal Text>
py::object global() {
    return global(name<Text>());
}

// Environment.get_instance(), fetched anew at each use.
py::object environment();

// env.config.base.frequency == text
bool run_frequency_is(py::handle env, py::handle text);

// instrument.enum_type in <set_name> (one of the INST_TYPE_IN_* sets).
bool enum_type_in(py::handle instrument, py::handle set_name);

// self.<field>
inline py::object field(py::handle self, py::handle field_name) { return py::getattr(self, field_name); }

// self._data[key]: the row's own lookup error for a missing key.
py::object row_value(py::handle self, py::handle key);

// self._data[key] as a lookup that may miss: the value (null when the row
// lacks the field), and the row's missing-field error (KeyError or
// ValueError, or a subclass), taken up without throwing when `keep_error`,
// else dropped (and for an exact dict never made). Other errors are raised.
struct RowLookup {
    py::object value;
    std::optional<py::error_already_set> missing;
};
RowLookup look_up_row(py::handle self, py::handle key, bool keep_error = true);

// int(value), float(value), a / b, a // b and a - b as the interpreter
// computes them.
py::object to_int(py::handle value);
py::object to_float(py::handle value);
py::object true_divide(py::handle a, py::handle b);
py::object floor_divide(py::handle a, py::handle b);
py::object subtract(py::handle a, py::handle b);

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
py::object mavg(py::handle self, py::handle intervals, py::handle frequency);
py::object vwap(py::handle self, py::handle intervals, py::handle frequency);

// The text form.
py::object bar_repr(py::handle self);

// ---------------------------------------------------------------- classes

py::object make_bar_object(py::module_ &m);
py::object make_bar_map(py::module_ &m);

}  // namespace vesmira::bars
