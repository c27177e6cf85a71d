// simulateBenchMark: each loaded index as a portfolio bought on its first
// trading date and held through its daily returns, with commissions.
#include "meter/core.hpp"
#include "meter/kernels.hpp"
#include "meter/series_io.hpp"

namespace vesmira::meter {

namespace {

// `a * (1 - fraction)` with the interpreter's arithmetic on the arguments as
// given (the caller may pass ints).
py::object after_commission(py::handle amount, py::handle fraction) {
    // Python's own operators keep the caller's number types and raise their usual errors. With the
    // defaults, 100000.0 * (1 - 0.001) gives about 99900.0.
    PyObject *kept = PyNumber_Subtract(py::int_(1).ptr(), fraction.ptr());
    if (!kept) throw py::error_already_set();
    py::object keep = py::reinterpret_steal<py::object>(kept);
    PyObject *product = PyNumber_Multiply(amount.ptr(), keep.ptr());
    if (!product) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(product);
}

// Takes no index code: date_list and market_ratio_list on the object must already belong to the
// wanted index. The result is left in market_value_list.
void simulate_current_index(py::handle self, py::handle capital, py::handle buy_commission,
                            py::handle sell_commission) {
    // Each index needs a new list, because the caller files this very object under the index code;
    // clearing and refilling one list would change the entries filed before.
    py::list points;
    self.attr("market_value_list") = points;
    // The first point holds the capital before the buy commission.
    points.append(py::make_tuple(self.attr("date_list")[py::int_(0)], capital));
    py::object invested = after_commission(capital, buy_commission);

    std::vector<py::object> dates;
    std::vector<py::object> returns;
    for (py::handle pair : items_of(self.attr("market_ratio_list"))) {
        auto [date, ratio] = unpack_pair(pair);
        dates.push_back(std::move(date));
        returns.push_back(std::move(ratio));
    }
    // Without returns the list keeps its first point alone, and the buy commission shows in no
    // point.
    if (!returns.empty()) {
        std::vector<double> values = kernels::compound(as_double(invested), as_doubles(returns), returns.size());
        for (std::size_t k = 0; k < values.size(); ++k) points.append(py::make_tuple(dates[k], values[k]));
    }
    // The first point was appended above, so the list is never empty and this cannot wrap below
    // zero.
    std::size_t last = points.size() - 1;
    auto [date, value] = unpack_pair(points[last]);
    // Tuples cannot be changed, so the last point is replaced. A closing value of 99900.0 with a
    // commission of 0.001 becomes about 99800.1.
    points[last] = py::make_tuple(date, after_commission(value, sell_commission));
}

}  // namespace

// Python callers pass the capital under the keyword cache.
void bind_simulation(py::object cls) {
    def_method(
        cls, "simulateBenchMark",
        [](py::object self, py::object capital, py::object buy_commission, py::object sell_commission) {
            return guarded({meter_module(), "simulateBenchMark"}, [&]() -> py::object {
                py::dict simulated;
                // The dict is set on the object first and filled in place, so after an error
                // midway it still holds the indexes already done.
                self.attr("market_value_list_dict") = simulated;
                for (py::handle code : self.attr("index_code_list")) {
                    // This has to run before each simulation, which reads the index's lists from
                    // the object. An index that is not ready is logged and gets no entry, and the
                    // call still succeeds.
                    if (!truthy(self.attr("checkAndPreIndexOk")(code))) {
                        self.attr("logger").attr("info")(percent_format("prepare index not ok,code:%s", code));
                        continue;
                    }
                    simulate_current_index(self, capital, buy_commission, sell_commission);
                    simulated[code] = self.attr("market_value_list");
                }
                return ok(simulated);
            });
        },
        py::arg("cache") = 100000.0, py::arg("buy_commission") = 0.001,
        py::arg("sell_commission") = 0.001);
}

}  // namespace vesmira::meter
