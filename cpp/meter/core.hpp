// The core of the PerformanceMeter class, one file per concern. bind_core
// (meter.hpp) calls each of these while the module body builds the class.
#pragma once

#include "meter/meter.hpp"

namespace vesmira::meter {

using namespace pybind11::literals;

// Constructor, measure table and its operations, container initialisers (core.cpp).
void bind_table(py::module_ &m, py::object cls);
// load, raw_load, index selection, price and calendar sources, accessors (loading.cpp).
void bind_loading(py::module_ &m, py::object cls);
// Backtest record input, date text, alignment with the current index (alignment.cpp).
void bind_alignment(py::object cls);
// Daily returns and changes, excess returns and curve, trading-day count (series.cpp).
void bind_series(py::object cls);
// batchMeasure (batch.cpp).
void bind_batch(py::module_ &m, py::object cls);
// simulateBenchMark (simulation.cpp).
void bind_simulation(py::object cls);
// Display names and descriptions of the measures (names.cpp).
void bind_names(py::object cls);

// Method docstrings carry a line break and eight spaces on each side.
inline std::string method_doc(const char *text) { return std::string("\n        ") + text + "\n        "; }

}  // namespace vesmira::meter
