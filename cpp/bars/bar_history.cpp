// BarObject's moving average and volume-weighted price over the engine's
// history of the bar's instrument. Nothing is kept between calls.
#include "bars/bar.hpp"

#include <utility>

namespace vesmira::bars {

namespace {

// "day" and "minute" name the frequencies "1d" and "1m"; anything else is
// passed on as given.
py::object frequency_name(py::object frequency) {
    if (equals(frequency, py::str("day"))) return py::str("1d");
    if (equals(frequency, py::str("minute"))) return py::str("1m");
    return frequency;
}

// The history of `fields` up to the current time, or up to the previous
// trading day when a minute run asks for days or before trading begins.
py::object history(py::handle self, py::handle intervals, py::object frequency, py::handle fields) {
    frequency = frequency_name(std::move(frequency));
    py::object env = environment();
    py::object end = env.attr("calendar_dt");
    bool previous_day = run_frequency_is(env, "1m") && equals(frequency, py::str("1d"));
    if (!previous_day) {
        py::object phase = global("ExecutionContext").attr("phase")();
        previous_day = equals(phase, global("EXECUTION_PHASE").attr("BEFORE_TRADING"));
    }
    if (previous_day)
        end = env.attr("data_proxy").attr("get_previous_trading_date")(env.attr("calendar_dt").attr("date")());
    py::object order_book_id = self.attr("_instrument").attr("order_book_id");
    return env.attr("data_proxy").attr("fast_history")(order_book_id, intervals, frequency, fields, end);
}

}  // namespace

py::object mavg(py::handle self, py::handle intervals, py::object frequency) {
    return history(self, intervals, std::move(frequency), py::str("close")).attr("mean")();
}

py::object vwap(py::handle self, py::handle intervals, py::object frequency) {
    py::list fields;
    fields.append("close");
    fields.append("volume");
    py::object bars = history(self, intervals, std::move(frequency), fields);
    py::object total = subscript(bars, py::str("volume")).attr("sum")();
    if (equals(total, py::int_(0))) return py::int_(0);
    py::object weighted = global("np").attr("dot")(subscript(bars, py::str("close")), subscript(bars, py::str("volume")));
    return true_divide(weighted, total);
}

}  // namespace vesmira::bars
