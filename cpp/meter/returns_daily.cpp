// Statistics of the daily returns (win rate, average yields, their ratio, the
// Kelly score) and of the daily returns in excess of the benchmark's.
#include "meter/returns.hpp"

namespace vesmira::meter::returns {

namespace {

// The daily relative returns, shared through the cache as "RatioList".
SubResult daily_returns(py::handle self, py::handle value_list, const MeasureCache &cache) {
    // The series is asked for by its Python name, so an override in a subclass takes effect. The
    // ratio argument is left at its default here, while the trade counts pass ratio=false to get
    // money changes from the same method.
    return unpack_result(self.attr("getShouyiList")(value_list, py::arg("measure_dict") = cache.mapping()));
}

// A mean over one selection of the daily returns; warns when the series fails.
template <class Select>
py::object mean_of_returns(py::handle self, py::handle value_list, const MeasureCache &cache, Select select) {
    // The flag is tested before as_doubles, because a failed result need not hold a list of
    // numbers.
    SubResult returns = daily_returns(self, value_list, cache);
    if (returns.failed()) {
        return warned_failure(self, "getShouyiList error");
    }
    // select narrows the series first, so the mean is divided by the size of the chosen side and
    // not by the number of days. A side with no days is not a failure here: kernels::mean gets an
    // empty vector.
    return ok(py::float_(kernels::mean(select(as_doubles(returns.value)))));
}

// The measures build on each other through Python lookups made at call time, so the order of
// registration does not matter but the names do. Kelly asks for the win rate and the win/loss
// ratio, the ratio asks for the two average yields, and these ask for the daily series. Renaming
// one means changing the strings in its callers too.
void bind_return_stats(py::handle cls) {
    def_measure(meter_module(), cls, "calculateAverageWinYield", "average_win_yield",
                "\n        计算平均盈利率: all_win_rate *1.0 / (win_times + 0.001)\n        ",
                [](py::object self, py::object value_list, const MeasureCache &cache) {
                    return mean_of_returns(self, value_list, cache,
                                           [](const std::vector<double> &r) { return kernels::gains_of(r); });
                });

    // Differs from the win yield only in the selection, so both report a failed series in the same
    // way.
    def_measure(meter_module(), cls, "calculateAverageLossYield", "average_loss_yield",
                "\n        计算平均亏损率: all_lose_rate *1.0 / (lose_times + 0.001)\n        ",
                [](py::object self, py::object value_list, const MeasureCache &cache) {
                    return mean_of_returns(self, value_list, cache,
                                           [](const std::vector<double> &r) { return kernels::losses_of(r); });
                });

    def_measure(meter_module(), cls, "calculateAverageWinLossRatio", "average_win_loss_ratio",
                "\n        计算平均盈亏率比: AvgWinLossRatio = avg_win_yield *1./(avg_lose_yield + 0.000001)\n        ",
                [](py::object self, py::object value_list, const MeasureCache &cache) -> py::object {
                    // The cache goes in by position, so the called measure must keep it as its
                    // second parameter. A failed win yield returns at once and the loss yield is
                    // then not asked for.
                    SubResult win = unpack_result(self.attr("calculateAverageWinYield")(value_list, cache.mapping()));
                    if (win.failed()) {
                        return warned_failure(self, "calculateAverageWinYield error");
                    }
                    SubResult loss =
                        unpack_result(self.attr("calculateAverageLossYield")(value_list, cache.mapping()));
                    if (loss.failed()) {
                        return warned_failure(self, "calculateAverageLossYield error");
                    }
                    // Both flags have been checked by now, so as_double sees only values of
                    // successful measures.
                    return ok(py::float_(
                        kernels::yield_win_loss_ratio(as_double(win.value), as_double(loss.value))));
                });

    def_measure(meter_module(), cls, "calculateWinRate", "win_rate",
                "\n        计算胜率value_list = [(date, value), (date, value)]\n        ",
                [](py::object self, py::object value_list, const MeasureCache &cache) -> py::object {
                    SubResult returns = daily_returns(self, value_list, cache);
                    // This failure goes back through the result alone, without the warning that
                    // the average win and loss yields give.
                    if (returns.failed()) return fail("getShouyiList error");
                    std::vector<double> r = as_doubles(returns.value);
                    // A rate over no days has no denominator, so an empty series becomes a failure
                    // with its own message before the kernel is called.
                    if (r.empty()) return fail("no shouyi list");
                    return ok(py::float_(kernels::win_rate(r)));
                });

    def_measure(meter_module(), cls, "calculateAverageYield", "average_yield", "\n        计算平均收益率\n        ",
                [](py::object self, py::object value_list, const MeasureCache &cache) -> py::object {
                    SubResult returns = daily_returns(self, value_list, cache);
                    if (returns.failed()) return fail("getShouyiList error");
                    // Unlike the win rate, an empty series is not turned into a failure here; it
                    // goes on to kernels::mean as it is.
                    return ok(py::float_(kernels::mean(as_doubles(returns.value))));
                });

    def_measure(meter_module(), cls, "calculateKellyScore", "kelly_score",
                "\n        计算keylly公式的得分，f = (bp - q) / b ="
                "\n        b = 平均获利 / 平均损失， p = 胜率，q = 败率"
                "\n        f = 胜率 - (败率/盈亏比)\n        ",
                [](py::object self, py::object value_list, const MeasureCache &cache) -> py::object {
                    // The win rate comes first, so an empty daily series already stops here. The
                    // caller then sees "calculateWinRate error", since the inner message "no
                    // shouyi list" is replaced and not passed on.
                    SubResult p = unpack_result(
                        self.attr("calculateWinRate")(value_list, py::arg("measure_dict") = cache.mapping()));
                    if (p.failed()) {
                        return warned_failure(self, "calculateWinRate error");
                    }
                    SubResult b = unpack_result(self.attr("calculateAverageWinLossRatio")(
                        value_list, py::arg("measure_dict") = cache.mapping()));
                    if (b.failed()) {
                        return warned_failure(self, "calculateAverageWinLossRatio error");
                    }
                    // A zero ratio has no Kelly fraction; NaN is not equal to 0 and goes on.
                    if (b.value.equal(py::int_(0))) return fail(py::none());
                    // The ratio is the divisor in the docstring's formula and cannot be zero at
                    // this point. With a win rate of 0.6 and a ratio of 2 the formula gives 0.6 -
                    // 0.4 / 2 = 0.4.
                    return ok(py::float_(kernels::kelly_score(as_double(p.value), as_double(b.value))));
                });
}

// Statistics of the daily excess returns, which the measures share through
// the cache as "DeltaShouyiList".
void bind_excess_stats(py::handle cls) {
    def_measure(meter_module(), cls, "calculateAverage_Extra_Yield", "average_extra_yield",
                "\n        计算收益率相对于基准的超额收益率的均值\n        ",
                [](py::object self, py::object value_list, const MeasureCache &cache) -> py::object {
                    // The excess series also comes from a method of the object, and the cache is
                    // handed on so that the benchmark win rate can reuse it.
                    SubResult excess = unpack_result(
                        self.attr("getDeltaShouyiList")(value_list, py::arg("measure_dict") = cache.mapping()));
                    if (excess.failed()) return fail("get getDeltaShouyiList error");
                    // An excess series without entries is passed to kernels::mean unchecked, in
                    // contrast to the benchmark win rate below.
                    return ok(py::float_(kernels::mean(as_doubles(excess.value))));
                });

    def_measure(meter_module(), cls, "calculateBenchmarkWinRate", "benchmark_win_rate",
                "\n        计算每日收益相对于基准收益的胜率"
                "\n        :param value_list: 每日"
                "\n        :param measure_dict: 各指标值"
                "\n        :return: (flag, win_rate)\n        ",
                [](py::object self, py::object value_list, const MeasureCache &cache) -> py::object {
                    SubResult excess = unpack_result(self.attr("getDeltaShouyiList")(value_list, cache.mapping()));
                    if (excess.failed()) return fail("getDeltaShouyiList error");
                    // The length is taken from the Python object, so an empty series is refused
                    // before it is converted to doubles.
                    if (py::len(excess.value) == 0) return fail("no delta shouyi list");
                    return ok(py::float_(kernels::beat_rate(as_doubles(excess.value))));
                });
}

}  // namespace

// The one entry point of this group; the two helpers touch different measures and could run in
// either order.
void bind_daily_stats(py::handle cls) {
    bind_return_stats(cls);
    bind_excess_stats(cls);
}

}  // namespace vesmira::meter::returns
