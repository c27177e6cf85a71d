// What the files of the return and trade statistics share: one binder per
// group of measures, and the few calls every group makes on the meter.
#pragma once

#include "meter/meter.hpp"
#include "meter/return_kernels.hpp"
#include "meter/series_io.hpp"

namespace vesmira::meter::returns {

void bind_yields(py::handle cls);       // period and annualised yields
void bind_trade_counts(py::handle cls);  // drawdown, trade/win/loss counts, money win/loss ratio
void bind_daily_stats(py::handle cls);   // win rates, average yields, Kelly, excess-return statistics
void bind_top_shares(py::handle cls);    // top-percent share, income ratios of a backtest record
void bind_scores(py::handle cls);        // stock and futures scores

// (growth) ** (250.0 / days) - 1 with the interpreter's float power errors
// (ZeroDivisionError, OverflowError), except that a negative growth under a
// fractional exponent gives NaN (a complex number would be stored and no
// caller could use it).
double annualize(double growth, double days);

}  // namespace vesmira::meter::returns
