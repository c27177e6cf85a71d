// BarObject's day bar, price limits, ST and paused flags and bar status.
// Nothing here is kept: every read asks the row and the engine again.
#include "bars/bar.hpp"

namespace vesmira::bars {

namespace {

// The row's limit, or the day bar's when the row does not hold it; a limit
// of 0 means none is known.
py::object limit(py::handle self, const char *key) {
    py::object value;
    try {
        value = row_value(self, key);
    } catch (py::error_already_set &err) {
        if (!is_missing_field(err)) throw;
        value = while_handling(err, [&]() -> py::object {
            return self.attr("daily_bar").attr("_data").attr("get")(key, 0);
        });
    }
    if (truthy(compare(value, py::int_(0), Py_NE))) return value;
    return global("np").attr("nan");
}

// int(value) == 1, as the comparison gives it (a numpy boolean for a numpy
// value).
py::object flag_is_one(py::handle value) { return compare(to_int(value), py::int_(1), Py_EQ); }

py::object row_flag(py::handle self, const char *key) {
    return self.attr("_data").attr("get")(key, 0);
}

}  // namespace

py::object daily_bar(py::handle self) {
    py::object env = environment();
    if (run_frequency_is(env, "1d")) return py::reinterpret_borrow<py::object>(self);
    py::object get_bar = env.attr("data_proxy").attr("get_bar");
    py::object symbol = self.attr("symbol");
    return get_bar(symbol, environment().attr("calendar_dt"), "1d");
}

py::object high_limit(py::handle self) { return limit(self, "high_limit"); }

py::object low_limit(py::handle self) { return limit(self, "low_limit"); }

py::object bar_status(py::handle self) {
    const char *status = [&] {
        if (truthy(self.attr("is_st"))) return "ERROR";
        if (truthy(global("np").attr("isnan")(self.attr("high_limit")))) return "ERROR";
        if (truthy(compare(self.attr("close"), self.attr("high_limit"), Py_GE))) return "LIMIT_UP";
        if (truthy(compare(self.attr("close"), self.attr("low_limit"), Py_LE))) return "LIMIT_DOWN";
        return "NORMAL";
    }();
    return global("BAR_STATUS").attr(status);
}

py::object is_st(py::handle self) {
    py::object env = environment();
    py::object instrument = self.attr("_instrument");
    if (enum_type_in(instrument, "INST_TYPE_IN_FUTURE_ACCOUNT")) return py::bool_(false);
    if (!run_frequency_is(env, "1m")) return flag_is_one(row_flag(self, "is_st"));
    // A minute row's trade_date is YYYYMMDDhhmmss; the data source keeps ST days.
    PyObject *quotient = PyNumber_FloorDivide(row_value(self, "trade_date").ptr(), py::int_(1000000).ptr());
    if (!quotient) throw py::error_already_set();
    py::object day = to_int(py::reinterpret_steal<py::object>(quotient));
    py::object answer = env.attr("data_proxy").attr("_data_source").attr("is_st")(instrument.attr("order_book_id"), day);
    return compare(answer, py::int_(1), Py_EQ);
}

py::object is_paused(py::handle self) {
    if (enum_type_in(self.attr("_instrument"), "INST_TYPE_IN_FUTURE_ACCOUNT")) return py::bool_(false);
    return flag_is_one(row_flag(self, "is_paused"));
}

}  // namespace vesmira::bars
