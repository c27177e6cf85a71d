// The PerformanceMeter class is one Python class whose methods are defined in
// several files, one per concern; each adds its methods to the class object
// while the module body builds it.
#pragma once

#include <optional>
#include <vector>

#include "support/measure.hpp"

namespace vesmira::meter {

// The PerformanceMeter module, where the class and its methods are defined:
// their handlers format what they catch as raised in its functions.
py::handle meter_module();

// Constructor, measure table, loading, value input, series, batch run, names.
void bind_core(py::module_ &m, py::object cls);
// Yields, drawdown, trade counts, win rates, Kelly, top-percent share, scores.
void bind_return_measures(py::object cls);
// Beta, alpha, volatility, Sharpe, Sortino, Treynor, Calmar, tracking error.
void bind_risk_measures(py::object cls);

// The daily relative returns of self.getShouyiList(value_list), called
// without a cache, as doubles; nullopt when it fails. When the name finds the
// method as defined here, the returns are computed without making the list.
std::optional<std::vector<double>> uncached_daily_returns(py::handle self, py::handle value_list);

// countCalendarDays as the class defines it: (True, count) or (False, message).
py::object count_calendar_days(py::handle self, py::handle start_date, py::handle end_date);

// self.logger.warn(text), looked up at call time so a replaced logger is used.
inline void warn(py::handle self, const char *text) { self.attr("logger").attr("warn")(text); }

// The measures' usual failure: warn with a text and return (False, text).
inline py::object warned_failure(py::handle self, const char *text) {
    warn(self, text);
    return fail(text);
}

}  // namespace vesmira::meter
