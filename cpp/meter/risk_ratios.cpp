// Reward-to-risk ratios (Sharpe, Calmar, Sortino) and the measures of the
// daily excess over the benchmark matched by date (tracking error,
// information ratio, downside risk).
#include <optional>

#include "meter/risk_common.hpp"
#include "meter/risk_kernels.hpp"
#include "meter/series_io.hpp"

namespace vesmira::meter {

namespace {

// The ratios divide on the operands' own number kinds: a host float zero
// raises ZeroDivisionError, a numpy zero gives an infinity or NaN.

py::object sharpe_ratio(py::object self, py::object value_list, MeasureCache &) {
    // Both parts are recomputed without the cache.
    SubResult volatility = call_measure(self, "calculateVolatility", value_list);
    if (volatility.failed()) return fail("calculateVolatility error");
    SubResult annual = call_measure(self, "calculateAnnualizedReturns", value_list);
    if (annual.failed()) {
        return warned_failure(self, "calculateAnnualizedReturns error");
    }
    py::object difference = annual.value - self.attr("risk_free_rate");
    return ok(difference * py::float_(1.0) / volatility.value);
}

py::object calmar_ratio(py::object self, py::object value_list, MeasureCache &cache) {
    SubResult annual =
        call_measure(self, "calculateAnnualizedReturns", value_list, py::arg("measure_dict") = cache.mapping());
    if (annual.failed()) {
        return warned_failure(self, "calculateAnnualizedReturns error");
    }
    SubResult drawdown =
        call_measure(self, "calculateMaxDrawdown", value_list, py::arg("measure_dict") = cache.mapping());
    if (drawdown.failed()) {
        return warned_failure(self, "calculateMaxDrawdown error");
    }
    return ok(annual.value * py::float_(1.0) / drawdown.value);
}

// The daily excess returns matched by date, once the day count between the
// first and the last date has succeeded (its value enters no formula).
// An empty optional stands for a failed count.
std::optional<std::vector<double>> counted_excess_returns(py::handle self, py::handle value_list) {
    BenchmarkSteps steps = steps_against_benchmark(self, value_list);
    py::object start_date = item_at(item_at(value_list, 0), 0);
    py::object end_date = item_at(item_at(value_list, -1), 0);
    SubResult days = call_measure(self, "countCalendarDays", start_date, end_date);
    if (!truthy(days.flag)) return std::nullopt;
    return *kernels::excess_returns(steps.strategy, steps.benchmark);  // equal lengths
}

py::object tracking_error(py::object self, py::object value_list, MeasureCache &) {
    std::optional<std::vector<double>> excess = counted_excess_returns(self, value_list);
    if (!excess) return fail("no trading days");
    return ok(float64(kernels::tracking_error(*excess)));
}

py::object information_ratio(py::object self, py::object value_list, MeasureCache &) {
    std::optional<std::vector<double>> excess = counted_excess_returns(self, value_list);
    if (!excess) return fail("no trading days");
    return ok(float64(kernels::information_ratio(*excess)));
}

py::object downside_risk(py::object self, py::object value_list, MeasureCache &) {
    BenchmarkSteps steps = steps_against_benchmark(self, value_list);
    if (steps.strategy.empty()) {
        // The mean square over no day at all.
        PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
        throw py::error_already_set();
    }
    return ok(py::float_(kernels::downside_risk(steps.strategy, steps.benchmark)));
}

py::object sortino(py::object self, py::object value_list, MeasureCache &cache) {
    SubResult annual = call_measure(self, "calculateAnnualizedReturns", value_list, cache.mapping());
    if (annual.failed()) return fail("getAnnualYield error");
    py::object start_date = item_at(item_at(value_list, 0), 0);
    py::object end_date = item_at(item_at(value_list, -1), 0);
    SubResult rate = call_measure(self, "getRiskFreeRate", start_date, end_date);
    // A failed rate is only warned here: the downside risk is still obtained
    // (and cached), and its failure takes precedence.
    if (rate.failed()) warn(self, "getRiskFreeRate error");
    SubResult downside = call_measure(self, "calculateDownsideRisk", value_list, cache.mapping());
    if (downside.failed()) return fail("getdownside_risk error");
    // Without a rate no ratio can be formed: report the rate's own failure.
    if (rate.failed()) return fail(rate.value);
    return ok((annual.value - rate.value) / downside.value);
}

}  // namespace

void bind_ratio_measures(py::object cls) {
    def_measure(meter_module(), cls, "calculateSharpeRatio", "sharpe_ratio", nullptr, sharpe_ratio);
    def_measure(meter_module(), cls, "calculateCalmarRatio", "calmar_ratio", nullptr, calmar_ratio);
    def_measure(meter_module(), cls, "calculateTrackingError", "tracking_error",
                "\n        计算跟踪误差 =\n"
                "        跟踪误差是指组合收益率与基准收益率(大盘指数收益率)之间的差异的收益率标准差。\n        ",
                tracking_error);
    def_measure(meter_module(), cls, "calculateInformationRatio", "information_ratio",
                "\n        计算信息比率 =\n"
                "        (策略每日收益 - 基准每日收益)的年化均值 / (策略每日收益 - 基准每日收益)的年化标准差\n        ",
                information_ratio);
    def_measure(meter_module(), cls, "calculateDownsideRisk", "downside_risk",
                "\n        计算策略收益下行波动率 =\n"
                "        策略收益下行波动率。和普通收益波动率相比,下行标准差区分了好的和坏的波动。\n        ",
                downside_risk);
    def_measure(meter_module(), cls, "calculateSortino", "sortino",
                "\n        计算索提诺比率 = (策略年化收益率 - 无风险利率)/策略下行波动率\n        ", sortino);
}

}  // namespace vesmira::meter
