// BarObject's time, last price and reference prices. The previous close,
// previous settlement and basis spread come from the row when it holds them,
// else from the engine, whose answer the bar keeps (None is not kept: the
// next read asks again).
#include "bars/bar.hpp"
#include "bars/compact_datetime.hpp"

#include <datetime.h>

#include <utility>

namespace vesmira::bars {

namespace {

// The number a row time holds when it is a whole number: a built-in or numpy
// integer, or a float (built-in or numpy) without a fraction.
std::optional<std::int64_t> whole_number_of(py::handle value) {
    py::object np = global<"np">();
    if (PyLong_Check(value.ptr()) || py::isinstance(value, field(np, name<"integer">()))) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(to_int(value).ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) return std::nullopt;
        return n;
    }
    if (PyFloat_Check(value.ptr()) || py::isinstance(value, field(np, name<"floating">()))) {
        double x = PyFloat_AsDouble(value.ptr());
        if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return whole_number(x);
    }
    return std::nullopt;
}

// The datetime.datetime of a row time. A compact number (YYYYMMDD or
// YYYYMMDDhhmmss) is read by its digits: handed to pandas as it is, it would
// count nanoseconds since 1970. Anything else is pandas.Timestamp's to read.
py::object row_time(py::handle value) {
    std::optional<std::int64_t> number = whole_number_of(value);
    if (std::optional<DateTimeParts> parts = number ? split_compact_datetime(*number) : std::nullopt) {
        if (!PyDateTimeAPI) {
            PyDateTime_IMPORT;
            if (!PyDateTimeAPI) throw py::error_already_set();
        }
        // Fields that form no date (month 13, hour 25) raise ValueError.
        PyObject *time = PyDateTime_FromDateAndTime(static_cast<int>(parts->year), static_cast<int>(parts->month),
                                                    static_cast<int>(parts->day), static_cast<int>(parts->hour),
                                                    static_cast<int>(parts->minute), static_cast<int>(parts->second), 0);
        if (!time) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(time);
    }
    py::object timestamp = call(field(global<"pd">(), name<"Timestamp">()), value);
    return call_method(timestamp, name<"to_pydatetime">());
}

bool not_equal(py::handle a, py::handle b) { return truthy(compare(a, b, Py_NE)); }

// The row's value under `key`; when the row lacks it, the value kept in the
// field `cache`, asked of the engine with `fetch` while none is kept.
template <class Fetch>
py::object reference_price(py::handle self, py::handle key, py::handle cache, Fetch &&fetch) {
    RowLookup found = look_up_row(self, key, false);
    if (found.value) return std::move(found.value);
    if (field(self, cache).is_none()) py::setattr(self, cache, fetch());
    return field(self, cache);
}

// The futures close minus the close of the index minute bar for the
// stock-index futures (product codes tested in this order), NaN for others.
py::object compute_basis_spread(py::handle self) {
    py::object product = field(field(self, name<"_instrument">()), name<"underlying_symbol">());
    for (py::handle code : {name<"IH">(), name<"IC">(), name<"IF">()}) {
        if (!equals(product, code)) continue;
        py::object index_id = subscript(field(self, name<"INDEX_MAP">()), product);
        py::object close = field(self, name<"close">());
        py::object data_proxy = field(environment(), name<"data_proxy">());
        py::object index_bar = call_method(data_proxy, name<"get_bar">(), index_id, py::none(), name<"1m">());
        return subtract(close, field(index_bar, name<"close">()));
    }
    return field(global<"np">(), name<"nan">());
}

}  // namespace

py::dict index_map() {
    py::dict map;
    map["IF"] = "000300.XSHG";
    map["IH"] = "000016.XSHG";
    map["IC"] = "000905.XSHG";
    return map;
}

py::object bar_datetime(py::handle self) {
    py::object dt = field(self, name<"_dt">());
    if (!dt.is_none()) return dt;
    // Option rows carry the day of a daily bar under "date".
    py::handle key = name<"trade_date">();
    if (enum_type_in(field(self, name<"_instrument">()), name<"INST_TYPE_IN_OPTION_ACCOUNT">()) &&
        run_frequency_is(environment(), name<"1d">()))
        key = name<"date">();
    return row_time(row_value(self, key));
}

py::object last(py::handle self) {
    if (enum_type_in(field(self, name<"_instrument">()), name<"INST_TYPE_IN_OPTION_ACCOUNT">()))
        return field(self, name<"open">());
    return field(self, run_frequency_is(environment(), name<"1d">()) ? name<"open">() : name<"close">());
}

py::object prev_close(py::handle self) {
    return reference_price(self, name<"prev_close">(), name<"_prev_close">(), [&] {
        py::object env = environment();
        py::object trading_dt = field(env, name<"calendar_dt">());
        py::object data_proxy = field(environment(), name<"data_proxy">());
        py::object order_book_id = field(field(self, name<"_instrument">()), name<"order_book_id">());
        py::object frequency = field(field(field(env, name<"config">()), name<"base">()), name<"frequency">());
        return call_method(data_proxy, name<"get_prev_close">(), order_book_id, trading_dt, frequency);
    });
}

py::object prev_settle(py::handle self) {
    return reference_price(self, name<"prev_settle">(), name<"_prev_settlement">(), [&] {
        py::object trading_dt = field(environment(), name<"calendar_dt">());
        py::object data_proxy = field(environment(), name<"data_proxy">());
        py::object order_book_id = field(field(self, name<"_instrument">()), name<"order_book_id">());
        return call_method(data_proxy, name<"get_prev_settlement">(), order_book_id, trading_dt);
    });
}

py::object basis_spread(py::handle self) {
    RowLookup found = look_up_row(self, name<"basis_spread">());
    if (!found.missing) return std::move(found.value);
    // Only futures in paper trading compute the spread; otherwise the row's
    // own error stands.
    bool computed = while_handling(*found.missing, [&] {
        if (not_equal(field(field(self, name<"_instrument">()), name<"type">()), name<"futures">())) return false;
        py::object base = field(field(environment(), name<"config">()), name<"base">());
        return !not_equal(field(base, name<"run_type">()), field(global<"RUN_TYPE">(), name<"PAPER_TRADING">()));
    });
    if (!computed) throw *found.missing;
    if (field(self, name<"_basis_spread">()).is_none())
        py::setattr(self, name<"_basis_spread">(), compute_basis_spread(self));
    return field(self, name<"_basis_spread">());
}

}  // namespace vesmira::bars
