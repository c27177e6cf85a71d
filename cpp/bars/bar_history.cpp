// BarObject's moving average and volume-weighted price over the engine's
// history of the bar's instrument. Nothing is kept between calls.
#include "bars/bar.hpp"

namespace vesmira::bars {

namespace {

// "day" and "minute" name the frequencies "1d" and "1m"; anything else is
// passed on as given.
py::handle frequency_name(py::handle frequency) {
    if (equals(frequency, name<"day">())) return name<"1d">();
    if (equals(frequency, name<"minute">())) return name<"1m">();
    return frequency;
}

// The history of `fields` up to the current time, or up to the previous
// trading day when a minute run asks for days or before trading begins.
py::object history(py::handle self, py::handle intervals, py::handle given_frequency, py::handle fields) {
    py::handle frequency = frequency_name(given_frequency);
    py::object env = environment();
    py::object end = field(env, name<"calendar_dt">());
    bool previous_day = run_frequency_is(env, name<"1m">()) && equals(frequency, name<"1d">());
    if (!previous_day) {
        py::object phase = call_method(global<"ExecutionContext">(), name<"phase">());
        previous_day = equals(phase, field(global<"EXECUTION_PHASE">(), name<"BEFORE_TRADING">()));
    }
    if (previous_day) {
        py::object today = call_method(field(env, name<"calendar_dt">()), name<"date">());
        end = call_method(field(env, name<"data_proxy">()), name<"get_previous_trading_date">(), today);
    }
    py::object order_book_id = field(field(self, name<"_instrument">()), name<"order_book_id">());
    return call_method(field(env, name<"data_proxy">()), name<"fast_history">(), order_book_id, intervals, frequency,
                       fields, end);
}

}  // namespace

py::object mavg(py::handle self, py::handle intervals, py::handle frequency) {
    return call_method(history(self, intervals, frequency, name<"close">()), name<"mean">());
}

py::object vwap(py::handle self, py::handle intervals, py::handle frequency) {
    py::list fields;
    fields.append(name<"close">());
    fields.append(name<"volume">());
    py::object bars = history(self, intervals, frequency, fields);
    py::object total = call_method(subscript(bars, name<"volume">()), name<"sum">());
    if (equals(total, py::int_(0))) return py::int_(0);
    py::object weighted = call_method(global<"np">(), name<"dot">(), subscript(bars, name<"close">()),
                                      subscript(bars, name<"volume">()));
    return true_divide(weighted, total);
}

}  // namespace vesmira::bars
