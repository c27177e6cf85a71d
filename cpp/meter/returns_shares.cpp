// How concentrated the gains or losses are: the share of the best (or worst)
// daily returns in their side's total, and the largest single income or loss
// of a backtest record over its total.
#include "meter/returns.hpp"

namespace vesmira::meter::returns {

namespace {

// abs(x) as the interpreter computes it.
py::object absolute(py::handle x) {
    PyObject *r = PyNumber_Absolute(x.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The side of the daily returns is chosen by the sign of percent, and so is
// the cache key: the loss side must not answer for the gain side.
py::object top_percent_income_ratio(py::object self, py::object value_list, py::object percent,
                                    py::object measure_dict) {
    return guarded({meter_module(), "calculateTopPercentIncomeRatio"}, [&]() -> py::object {
        MeasureCache cache(std::move(measure_dict));
        bool gains = percent > py::int_(0);
        const char *key = gains ? "top5Win_ratio" : "Low5WinRatio";
        if (cache.has(key)) return ok(cache.get(key));

        SubResult returns =
            unpack_result(self.attr("getShouyiList")(value_list, py::arg("measure_dict") = cache.mapping()));
        if (returns.failed()) {
            return warned_failure(self, "getShouyiList error");
        }
        std::vector<double> ranked = kernels::ranked_side(as_doubles(returns.value), gains);
        double side_total = kernels::sum(ranked);
        if (ranked.empty() || side_total == 0) return fail("No Trade list");

        // The group holds int(n * abs(percent)) + 1 entries, at most n: the
        // interpreter's truncation, so n = 20 at 5 % sums two entries.
        Py_ssize_t n = static_cast<Py_ssize_t>(ranked.size());
        py::object max_id = py::int_(py::int_(n) * absolute(percent));
        if (max_id > py::int_(n - 1)) max_id = py::int_(n - 1);
        std::size_t group_size = max_id.cast<std::size_t>() + 1;

        py::float_ share(kernels::top_group_share(ranked, group_size, side_total));
        cache.put(key, share);
        return ok(share);
    });
}

// maxIncome * 100.0 / (averageProfitYield * profitTimes), or the same over the
// loss keys; a zero total and any error alike give (False, None).
py::object income_ratio(const char *method, py::handle backtest_json, const char *income_key,
                        const char *average_key, const char *times_key) {
    return guarded(
        {meter_module(), method},
        [&]() -> py::object {
            py::object income = backtest_json[income_key];
            py::object average = backtest_json[average_key];
            py::object times = backtest_json[times_key];
            py::object total = average * times;
            if (total.equal(py::int_(0))) return fail(py::none());
            return ok(income * py::float_(100.0) / total);
        },
        OnError::None);
}

}  // namespace

void bind_top_shares(py::handle cls) {
    def_method(cls, "calculateTopPercentIncomeRatio", top_percent_income_ratio,
               py::arg("value_list"), py::arg("percent") = 0.05, py::arg("measure_dict") = py::none(),
               py::doc("\n        计算收益最高（最低）的percent比例的总, 已乘过100"
                       "\n        percent > 0 计算收益最高的，percent < 0 计算亏损的，也就是收益最低的\n        "));

    def_method(
        cls, "maxIncomeRatio",
        [](py::object, py::object backtest_json) {
            return income_ratio("maxIncomeRatio", backtest_json, "maxIncome", "averageProfitYield", "profitTimes");
        },
        py::arg("backtest_json"),
        py::doc("\n        计算最大一次收益的占总收益的比率， 表达系统的收益不是由少数情况决定\n        "));

    def_method(
        cls, "minIncomeRatio",
        [](py::object, py::object backtest_json) {
            return income_ratio("minIncomeRatio", backtest_json, "minIncome", "averageLoseYield", "lossesTimes");
        },
        py::arg("backtest_json"),
        py::doc("\n        计算最大一次亏损的占总亏损的比率， 表达系统的亏损是由少数情况决定\n        "));
}

}  // namespace vesmira::meter::returns
