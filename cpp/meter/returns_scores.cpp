// The stock and futures scores: fixed weighted sums of other measures.
#include <array>

#include "meter/returns.hpp"

namespace vesmira::meter::returns {

namespace {

// Calls each named measure with the value list alone, so no cache is read or
// filled and every term is computed afresh. Stops at the first failure with
// "<name> error"; otherwise hands back the values as doubles.
template <std::size_t N>
py::object with_terms(py::handle self, py::handle value_list, const std::array<const char *, N> &measures,
                      double (*score)(const std::array<double, N> &)) {
    std::array<py::object, N> values;
    for (std::size_t i = 0; i < N; ++i) {
        SubResult term = unpack_result(self.attr(measures[i])(value_list));
        if (term.failed()) return fail((std::string(measures[i]) + " error").c_str());
        values[i] = term.value;
    }
    std::array<double, N> terms;
    for (std::size_t i = 0; i < N; ++i) terms[i] = as_double(values[i]);
    return ok(py::float_(score(terms)));
}

}  // namespace

void bind_scores(py::handle cls) {
    def_measure(meter_module(), cls, "calculateFuturesScore", "futures_score",
                "\n        计算期货综合评分:期货评分标准0.4夏普比率0.4年化收益率0.2最大回撤\n        ",
                [](py::object self, py::object value_list, const MeasureCache &) {
                    return with_terms<3>(
                        self, value_list, {"calculateSharpeRatio", "calculateAnnualizedReturns", "calculateMaxDrawdown"},
                        [](const std::array<double, 3> &t) { return kernels::futures_score(t[0], t[1], t[2]); });
                });

    def_measure(meter_module(), cls, "calculateStockScore", "stock_score",
                "\n        计算股票综合评分:股票评分标准0.3夏普比率0.3超额收益率0.15年化波动率0.25最大回撤\n        ",
                [](py::object self, py::object value_list, const MeasureCache &) {
                    return with_terms<5>(
                        self, value_list,
                        {"calculateSharpeRatio", "calculateYield", "calculateBenchYield", "calculateVolatility",
                         "calculateMaxDrawdown"},
                        [](const std::array<double, 5> &t) {
                            return kernels::stock_score(t[0], t[1], t[2], t[3], t[4]);
                        });
                });
}

}  // namespace vesmira::meter::returns
