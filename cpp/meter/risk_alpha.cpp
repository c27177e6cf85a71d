// The risk-free rate, alpha, and alpha over the benchmark's up and down days.
#include "meter/risk_common.hpp"
#include "meter/risk_kernels.hpp"
#include "meter/series_io.hpp"

namespace vesmira::meter {

namespace {

// (first, second) as a new tuple.
py::object pair_of(py::handle first, py::handle second) {
    PyObject *pair = PyTuple_Pack(2, first.ptr(), second.ptr());
    if (!pair) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(pair);
}

py::object risk_free_rate(py::object self, py::object /*start_date*/, py::object /*end_date*/) {
    return guarded({meter_module(), "getRiskFreeRate"},
                   [&]() -> py::object { return ok(self.attr("risk_free_rate")); });
}

py::object alpha(py::object self, py::object value_list, py::object market_value_list, py::object measure_dict) {
    return guarded({meter_module(), "calculateAlpha"}, [&]() -> py::object {
        if (market_value_list.is_none()) market_value_list = self.attr("market_price_list");
        MeasureCache cache(std::move(measure_dict));
        if (cache.has("alpha")) return ok(cache.get("alpha"));
        SubResult realized_return =
            call_measure(self, "calculateAnnualizedReturns", value_list, cache.mapping());
        if (realized_return.failed()) {
            return warned_failure(self, "calculateAnnualizedReturns error");
        }
        SubResult market_return = call_measure(self, "calculateAnnualizedReturns", market_value_list);
        if (market_return.failed()) {
            return warned_failure(self, "calculateAnnualizedReturns error");
        }
        SubResult beta = call_measure(self, "calculateBeta", value_list, cache.mapping());
        if (beta.failed()) return fail("calculateBeta error");
        // realized - (rf + (market - rf) * beta), grouped so and on the
        // operands' own number kinds.
        py::object rf = self.attr("risk_free_rate");
        py::object alpha = realized_return.value - (rf + (market_return.value - rf) * beta.value);
        cache.put("alpha", alpha);
        return ok(alpha);
    });
}

py::object dual_alpha(py::object self, py::object value_list, py::object measure_dict) {
    return guarded({meter_module(), "calculateDualAlpha"}, [&]() -> py::object {
        MeasureCache cache(std::move(measure_dict));
        if (cache.has("alpha+") && cache.has("alpha-"))
            return ok(py::make_tuple(cache.get("alpha+"), cache.get("alpha-")));

        // The points from the second on, with the benchmark's return of each
        // date. `held` keeps every date and value alive: a point that is an
        // exact pair holds its own, any other point's are held one by one.
        Py_ssize_t n = length_of(value_list);
        std::vector<py::object> held;
        std::vector<PyObject *> pairs, dates, values;  // pairs[i]: the exact pair, or nullptr
        std::vector<double> benchmark;
        if (n > 1) {
            py::object ratio_by_date = self.attr("market_ratio_dict");
            for (Py_ssize_t i = 1; i < n; ++i) {
                py::object point = item_at(value_list, i);
                PyObject *date = nullptr, *value = nullptr;
                if (PyTuple_CheckExact(point.ptr()) && PyTuple_GET_SIZE(point.ptr()) == 2) {
                    date = PyTuple_GET_ITEM(point.ptr(), 0);
                    value = PyTuple_GET_ITEM(point.ptr(), 1);
                    pairs.push_back(point.ptr());
                    held.push_back(std::move(point));
                } else {
                    auto [d, v] = unpack_pair(point);
                    date = d.ptr();
                    value = v.ptr();
                    pairs.push_back(nullptr);
                    held.push_back(std::move(d));
                    held.push_back(std::move(v));
                }
                // Filed by date below, so an unhashable date fails here, first.
                if (!PyUnicode_CheckExact(date) && PyObject_Hash(date) == -1) throw py::error_already_set();
                benchmark.push_back(number_at(ratio_by_date, date));
                dates.push_back(date);
                values.push_back(value);
            }
        }
        // Each date's value is its last point's. Dates in strictly ascending
        // order repeat none and are already sorted: each point keeps its own
        // value and each side stays in the order of its points.
        bool ascending = strictly_ascending_texts(dates.data(), static_cast<Py_ssize_t>(dates.size()));
        py::dict value_of_date;
        if (!ascending)
            for (std::size_t i = 0; i < dates.size(); ++i) value_of_date[py::handle(dates[i])] = py::handle(values[i]);
        kernels::MeanSplit split = kernels::split_at_mean(benchmark);

        // Each side is handed to alpha as a short strategy list and a list of
        // benchmark closes over the side's dates in date order, as if the days
        // were consecutive.
        py::object sorted = py::module_::import("builtins").attr("sorted");
        const std::vector<std::size_t> *sides[2] = {&split.above, &split.at_or_below};
        const char *failure[2] = {"calculateAlpha plus error", "calculateAlpha minus error"};
        py::object side_alpha[2];
        for (int s = 0; s < 2; ++s) {
            py::list strategy, market;
            if (!sides[s]->empty()) {
                py::object price_by_date = self.attr("market_price_dict");
                if (ascending) {
                    for (std::size_t i : *sides[s]) {
                        // A point that is an exact pair holds just these two
                        // objects, and a tuple cannot change: it is handed on
                        // rather than copied.
                        append(strategy, pairs[i] ? py::reinterpret_borrow<py::object>(pairs[i])
                                                  : pair_of(dates[i], values[i]));
                        append(market, pair_of(dates[i], subscript(price_by_date, dates[i])));
                    }
                } else {
                    py::list side_dates;
                    for (std::size_t i : *sides[s]) side_dates.append(py::handle(dates[i]));
                    for (py::handle date : sorted(side_dates)) {
                        append(strategy, pair_of(date, value_of_date[date]));
                        append(market, pair_of(date, subscript(price_by_date, date)));
                    }
                }
            }
            SubResult alpha = call_measure(self, "calculateAlpha", py::arg("value_list") = strategy,
                                           py::arg("market_value_list") = market);
            if (alpha.failed()) {
                warn(self, failure[s]);
                return fail(py::none());
            }
            side_alpha[s] = alpha.value;
        }
        cache.put("alpha+", side_alpha[0]);
        cache.put("alpha-", side_alpha[1]);
        return ok(py::make_tuple(side_alpha[0], side_alpha[1]));
    });
}

}  // namespace

void bind_alpha_measures(py::object cls) {
    def_method(cls, "getRiskFreeRate", risk_free_rate, py::arg("start_date"), py::arg("end_date"),
               py::doc("\n        根据start_date, end_date, 取每天的国债利率均值\n"
                       "        start_date: 格式yyyyMMdd\n"
                       "        end_date: 格式yyyyMMdd\n"
                       "        返回： True, 利率均值| False, 出错信息\n        "));
    def_method(cls, "calculateAlpha", alpha, py::arg("value_list"),
               py::arg("market_value_list") = py::none(), py::arg("measure_dict") = py::none(),
               py::doc("\n        计算alpha: 策略年化收益率 - 策略无风险收益 - beta*(基准年化收益率-策略无风险收益)\n        "));
    def_method(cls, "calculateDualAlpha", dual_alpha, py::arg("value_list"),
               py::arg("measure_dict") = py::none(), py::doc("\n        正确返回True, (alpha+, alpha-)\n        错误返回False, None\n        "));
}

}  // namespace vesmira::meter
