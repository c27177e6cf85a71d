// What the meter's risk measures share: reading a value list step by step
// against the selected benchmark, numpy scalars, sub-measure calls and
// warnings. The measures themselves live in risk_*.cpp, one file per family.
#pragma once

#include <optional>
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
    // Known that the points' dates are exact strs in strictly ascending
    // order (false says only that it is not known).
    bool dates_ascend = false;
};

// Raises as the step-by-step arithmetic would: a point that is not a pair, a
// zero previous value (ZeroDivisionError), a date the map lacks (KeyError).
// The dates are kept only when asked for, and not even then when the steps
// say the dates ascend (dates_ascend).
enum class KeepDates { No, Yes };
BenchmarkSteps steps_against_benchmark(py::handle self, py::handle value_list, KeepDates keep = KeepDates::No);

// While one of these lives (batchMeasure holds one while it measures an
// index), the steps of a value list that is an exact list of exact (str,
// float) tuples, against an exact dict of exact floats, are kept once
// computed, and the measures that need them again take them as kept. They
// are taken only after checking, at that call, that the map is the same
// object, the list holds the same point objects (tuples of
// immutable objects: the same dates and values), and every step's entry of
// the map is where it was with the same key and value objects. A value list
// whose points are some of the kept points, in order (an up/down side), is
// served by them too: only the entries of its steps' dates are checked, and
// its own returns are computed from its points. Everything
// kept is held, so no object can be replaced by another at the same address,
// and released when the last of these ends.
class StepsKeptWhileBatching {
  public:
    StepsKeptWhileBatching();
    ~StepsKeptWhileBatching();
    StepsKeptWhileBatching(const StepsKeptWhileBatching &) = delete;
    StepsKeptWhileBatching &operator=(const StepsKeptWhileBatching &) = delete;
};

// The steps of value_list (of n points, as the caller counted them) against
// ratio_by_date served by kept steps as above (without their dates), or nullopt.
std::optional<BenchmarkSteps> kept_steps(py::handle value_list, Py_ssize_t n, py::handle ratio_by_date);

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
