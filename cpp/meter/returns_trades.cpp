// The path of the total value: maximum drawdown, number of intervals, winning
// and losing intervals, and the money won over the money lost.
#include "meter/returns.hpp"

namespace vesmira::meter::returns {

namespace {

// The day-to-day changes of value, shared through the cache as "DetaList".
SubResult daily_changes(py::handle self, py::handle value_list, const MeasureCache &cache) {
    return unpack_result(self.attr("getShouyiList")(value_list, py::arg("ratio") = false,
                                                     py::arg("measure_dict") = cache.mapping()));
}

}  // namespace

void bind_trade_counts(py::handle cls) {
    def_measure(meter_module(), cls, "calculateMaxDrawdown", "max_drawdown",
                "\n        计算最大回撤率:value_list=[(date, value), (date, value)]\n        ",
                [](py::object, py::object value_list, const MeasureCache &) {
                    std::vector<double> values = values_of(value_list);
                    if (values.empty()) throw py::index_error("list index out of range");
                    std::optional<double> drawdown = kernels::max_drawdown(values);
                    if (!drawdown) raise_zero_division();
                    return ok(float64(*drawdown));
                });

    def_measure(meter_module(), cls, "calculateTradeTimes", "trade_times", "\n        计算交易次数\n        ",
                [](py::object, py::object value_list, const MeasureCache &) {
                    return ok(py::int_(static_cast<Py_ssize_t>(py::len(value_list)) - 1));
                });

    // The flag of the change series is not looked at: a failed series is
    // counted over as it is and fails the count with the interpreter's error.
    def_measure(meter_module(), cls, "calculateWinTimes", "win_times", "\n        计算盈利次数\n        ",
                [](py::object self, py::object value_list, const MeasureCache &cache) {
                    std::vector<double> changes = as_doubles(daily_changes(self, value_list, cache).value);
                    return ok(py::int_(kernels::count_gains(changes)));
                });

    def_measure(meter_module(), cls, "calculateLossTimes", "loss_times", "\n        计算亏损次数\n        ",
                [](py::object self, py::object value_list, const MeasureCache &cache) {
                    std::vector<double> changes = as_doubles(daily_changes(self, value_list, cache).value);
                    return ok(py::int_(kernels::count_losses(changes)));
                });

    def_measure(meter_module(), cls, "calculateAssetWinLossRatio", "win_loss_ratio",
                "\n        计算资产盈亏比: averageLossRatio = all_win_money *1./(all_lose_money + 0.001)\n        ",
                [](py::object self, py::object value_list, const MeasureCache &cache) -> py::object {
                    SubResult changes = daily_changes(self, value_list, cache);
                    if (changes.failed()) {
                        return warned_failure(self, "getShouyiList error");
                    }
                    return ok(py::float_(kernels::money_win_loss_ratio(as_doubles(changes.value))));
                });
}

}  // namespace vesmira::meter::returns
