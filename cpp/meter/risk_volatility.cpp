// Spreads of the strategy and the benchmark: annualised volatilities (sample
// form), the maximum volatility, and the standard (population form) of the
// daily excess returns.
#include "meter/risk_common.hpp"
#include "meter/risk_kernels.hpp"
#include "meter/series_io.hpp"

namespace vesmira::meter {

namespace {

// Returns come straight from the value list when no cache is active; otherwise they come from
// getShouyiList, which is handed the cache's mapping. Both routes fail with the same text.
py::object volatility(py::object self, py::object value_list, MeasureCache &cache) {
    if (!cache.active()) {
        std::optional<std::vector<double>> returns = uncached_daily_returns(self, value_list);
        if (!returns) return fail("getShouyiList error");
        return ok(py::float_(kernels::annualised_volatility(*returns)));
    }
    SubResult returns =
        call_measure(self, "getShouyiList", value_list, py::arg("measure_dict") = cache.mapping());
    if (returns.failed()) return fail("getShouyiList error");
    // A single return has no sample spread and yields 0.0. The result is a host float, so
    // calculateSharpeRatio raises on that zero if its numerator is a host float too.
    return ok(py::float_(kernels::annualised_volatility(as_doubles(returns.value))));
}

// The value list is ignored: the spread covers the whole of market_ratio_list, whatever dates the
// strategy spans.
py::object benchmark_volatility(py::object self, py::object, MeasureCache &) {
    std::vector<double> returns = column_as_doubles(self.attr("market_ratio_list"), 1);
    return ok(py::float_(kernels::annualised_volatility(returns)));
}

py::object max_volatility(py::object, py::object value_list, MeasureCache &) {
    std::vector<double> values = column_as_doubles(value_list, 1);
    // The kernel reads x[0] unconditionally, so an empty series must stop here.
    if (values.empty()) throw py::value_error("zero-size array to reduction operation maximum which has no identity");
    // Order in time plays no part: values 10, 8, 12 give (12 - 8) / 8 = 0.5.
    return ok(float64(kernels::spread_over_low(values)));
}

py::object standard(py::object self, py::object value_list, MeasureCache &cache) {
    SubResult excess =
        call_measure(self, "getDeltaShouyiList", value_list, py::arg("measure_dict") = cache.mapping());
    if (excess.failed()) return fail("get getDeltaShouyiList error");
    // Divisor n and no annualising, unlike calculateTrackingError: excesses 0.01 and 0.03 give
    // 0.01.
    return ok(float64(kernels::stdev(as_doubles(excess.value), 0)));
}

}  // namespace

void bind_volatility_measures(py::object cls) {
    // calculateSharpeRatio looks this method up by its name string, so a rename must be made there
    // too.
    def_measure(meter_module(), cls, "calculateVolatility", "volatility", nullptr, volatility);
    def_measure(meter_module(), cls, "calculateBenchmarkVolatility", "benchmark_volatility", nullptr,
                benchmark_volatility);
    def_measure(meter_module(), cls, "calculateMaxVolatility", "max_volatility", nullptr, max_volatility);
    def_measure(meter_module(), cls, "calculateStandard", "standard", nullptr, standard);
}

}  // namespace vesmira::meter
