// What the meter's risk measures share: reading a value list step by step
// against the selected benchmark, numpy scalars, sub-measure calls and
// warnings. The measures themselves live in risk_*.cpp, one file per family.
#pragma once

#include <utility>
#include <vector>

#include "meter/meter.hpp"

namespace vesmira::meter {

// Beta kernel, beta, Treynor ratio, up- and down-market beta.
void bind_beta_measures(py::object cls);
// Risk-free rate, alpha, up- and down-market alpha.
void bind_alpha_measures(py::object cls);
// Volatility, benchmark volatility, maximum volatility, standard.
void bind_volatility_measures(py::object cls);
// Sharpe, Calmar, tracking error, information ratio, downside risk, Sortino.
void bind_ratio_measures(py::object cls);

// Each step between consecutive points of a value list: the date of its later
// point, the strategy's return over it, (value - previous) * 1.0 / previous,
// and the benchmark's daily return filed under that date in the meter's
// market_ratio_dict. A value list of fewer than two points has no steps, and
// then nothing is read, not even the map.
struct BenchmarkSteps {
    std::vector<py::object> dates;
    std::vector<double> strategy;
    std::vector<double> benchmark;
};

// Raises as the step-by-step arithmetic would: a point that is not a pair, a
// zero previous value (ZeroDivisionError), a date the map lacks (KeyError).
// The dates are kept only when asked for.
enum class KeepDates { No, Yes };
BenchmarkSteps steps_against_benchmark(py::handle self, py::handle value_list, KeepDates keep = KeepDates::No);

// len(seq) and seq[i] (negative i counts from the end).
Py_ssize_t length_of(py::handle seq);
py::object item_at(py::handle seq, Py_ssize_t i);

// flag, value = self.<name>(args...): the sub-measure is looked up on the
// instance so that a subclass's override is the one called.
template <class... Args>
SubResult call_measure(py::handle self, const char *name, Args &&...args) {
    return unpack_result(self.attr(name)(std::forward<Args>(args)...));
}

}  // namespace vesmira::meter
