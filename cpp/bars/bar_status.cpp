// BarObject's day bar, price limits, ST and paused flags and bar status.
// Nothing here is kept: every read asks the row and the engine again.
#include "bars/bar.hpp"

#include <utility>

namespace vesmira::bars {

namespace {

// The row's limit, or the day bar's when the row does not hold it; a limit
// of 0 means none is known.
py::object limit(py::handle self, py::handle key) {
    RowLookup found = look_up_row(self, key);
    py::object value = found.missing ? while_handling(*found.missing, [&] {
        py::object day_row = field(field(self, name<"daily_bar">()), name<"_data">());
        return call_method(day_row, name<"get">(), key, py::int_(0));
    })
                                     : std::move(found.value);
    if (truthy(compare(value, py::int_(0), Py_NE))) return value;
    return field(global<"np">(), name<"nan">());
}

// int(row.get(key, 0)) == 1
py::object row_flag(py::handle self, py::handle key) {
    py::object value = call_method(field(self, name<"_data">()), name<"get">(), key, py::int_(0));
    return compare(to_int(value), py::int_(1), Py_EQ);
}

py::object status(const char *member) { return py::getattr(global<"BAR_STATUS">(), member); }

}  // namespace

py::object daily_bar(py::handle self) {
    py::object env = environment();
    if (run_frequency_is(env, name<"1d">())) return py::reinterpret_borrow<py::object>(self);
    py::object data_proxy = field(env, name<"data_proxy">());
    py::object symbol = field(self, name<"symbol">());
    py::object now = field(environment(), name<"calendar_dt">());
    return call_method(data_proxy, name<"get_bar">(), symbol, now, name<"1d">());
}

py::object high_limit(py::handle self) { return limit(self, name<"high_limit">()); }

py::object low_limit(py::handle self) { return limit(self, name<"low_limit">()); }

py::object bar_status(py::handle self) {
    if (truthy(field(self, name<"is_st">()))) return status("ERROR");
    if (truthy(call_method(global<"np">(), name<"isnan">(), field(self, name<"high_limit">())))) return status("ERROR");
    py::object close = field(self, name<"close">());
    if (truthy(compare(close, field(self, name<"high_limit">()), Py_GE))) return status("LIMIT_UP");
    close = field(self, name<"close">());
    if (truthy(compare(close, field(self, name<"low_limit">()), Py_LE))) return status("LIMIT_DOWN");
    return status("NORMAL");
}

py::object is_st(py::handle self) {
    py::object env = environment();
    py::object instrument = field(self, name<"_instrument">());
    if (enum_type_in(instrument, name<"INST_TYPE_IN_FUTURE_ACCOUNT">())) return py::bool_(false);
    if (!run_frequency_is(env, name<"1m">())) return row_flag(self, name<"is_st">());
    // A minute row's trade_date is YYYYMMDDhhmmss; the data source keeps ST days.
    py::object trade_date = row_value(self, name<"trade_date">());
    py::object day = to_int(floor_divide(trade_date, py::int_(1000000)));
    py::object source = field(field(env, name<"data_proxy">()), name<"_data_source">());
    py::object answer = call_method(source, name<"is_st">(), field(instrument, name<"order_book_id">()), day);
    return compare(answer, py::int_(1), Py_EQ);
}

py::object is_paused(py::handle self) {
    if (enum_type_in(field(self, name<"_instrument">()), name<"INST_TYPE_IN_FUTURE_ACCOUNT">()))
        return py::bool_(false);
    return row_flag(self, name<"is_paused">());
}

}  // namespace vesmira::bars
