// BarObject's time, last price and reference prices. The previous close,
// previous settlement and basis spread come from the row when it holds them,
// else from the engine, whose answer the bar keeps (None is not kept: the
// next read asks again).
#include "bars/bar.hpp"
#include "bars/compact_datetime.hpp"

namespace vesmira::bars {

namespace {

// The number a row time holds when it is a whole number: a built-in or numpy
// integer, or a float (built-in or numpy) without a fraction.
std::optional<std::int64_t> whole_number_of(py::handle value) {
    py::object np = global("np");
    if (PyLong_Check(value.ptr()) || py::isinstance(value, np.attr("integer"))) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(to_int(value).ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) return std::nullopt;
        return n;
    }
    if (PyFloat_Check(value.ptr()) || py::isinstance(value, np.attr("floating"))) {
        double x = PyFloat_AsDouble(value.ptr());
        if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return whole_number(x);
    }
    return std::nullopt;
}

// pandas.Timestamp of a row time. A compact number (YYYYMMDD or
// YYYYMMDDhhmmss) is read by its digits: handed to pandas as it is, it would
// count nanoseconds since 1970.
py::object timestamp(py::handle value) {
    py::object Timestamp = global("pd").attr("Timestamp");
    std::optional<std::int64_t> number = whole_number_of(value);
    std::optional<DateTimeParts> parts = number ? split_compact_datetime(*number) : std::nullopt;
    if (!parts) return Timestamp(value);
    return Timestamp(py::arg("year") = parts->year, py::arg("month") = parts->month, py::arg("day") = parts->day,
                     py::arg("hour") = parts->hour, py::arg("minute") = parts->minute,
                     py::arg("second") = parts->second);
}

bool not_equal(py::handle a, py::handle b) { return truthy(compare(a, b, Py_NE)); }

// The row's value under `key`; when the row lacks it, the value kept in the
// field `cache`, asked of the engine with `fetch` while none is kept.
template <class Fetch>
py::object reference_price(py::handle self, const char *key, const char *cache, Fetch &&fetch) {
    try {
        return row_value(self, key);
    } catch (py::error_already_set &err) {
        if (!is_missing_field(err)) throw;
    }
    if (self.attr(cache).is_none()) py::setattr(self, cache, fetch());
    return self.attr(cache);
}

// The product codes of the stock-index futures, in the order they are tested.
constexpr const char *kIndexProducts[] = {"IH", "IC", "IF"};

py::object compute_basis_spread(py::handle self) {
    py::object product = self.attr("_instrument").attr("underlying_symbol");
    for (const char *code : kIndexProducts) {
        if (!equals(product, py::str(code))) continue;
        py::object index_id = subscript(self.attr("INDEX_MAP"), product);
        py::object close = self.attr("close");
        py::object index_bar = environment().attr("data_proxy").attr("get_bar")(index_id, py::none(), "1m");
        PyObject *spread = PyNumber_Subtract(close.ptr(), index_bar.attr("close").ptr());
        if (!spread) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(spread);
    }
    return global("np").attr("nan");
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
    py::object dt = self.attr("_dt");
    if (!dt.is_none()) return dt;
    // Option rows carry the day of a daily bar under "date".
    const char *key = "trade_date";
    if (enum_type_in(self.attr("_instrument"), "INST_TYPE_IN_OPTION_ACCOUNT") &&
        run_frequency_is(environment(), "1d"))
        key = "date";
    return timestamp(row_value(self, key)).attr("to_pydatetime")();
}

py::object last(py::handle self) {
    if (enum_type_in(self.attr("_instrument"), "INST_TYPE_IN_OPTION_ACCOUNT")) return self.attr("open");
    return self.attr(run_frequency_is(environment(), "1d") ? "open" : "close");
}

py::object prev_close(py::handle self) {
    return reference_price(self, "prev_close", "_prev_close", [&] {
        py::object env = environment();
        py::object trading_dt = env.attr("calendar_dt");
        py::object data_proxy = environment().attr("data_proxy");
        py::object order_book_id = self.attr("_instrument").attr("order_book_id");
        return data_proxy.attr("get_prev_close")(order_book_id, trading_dt, env.attr("config").attr("base").attr("frequency"));
    });
}

py::object prev_settle(py::handle self) {
    return reference_price(self, "prev_settle", "_prev_settlement", [&] {
        py::object trading_dt = environment().attr("calendar_dt");
        py::object data_proxy = environment().attr("data_proxy");
        py::object order_book_id = self.attr("_instrument").attr("order_book_id");
        return data_proxy.attr("get_prev_settlement")(order_book_id, trading_dt);
    });
}

py::object basis_spread(py::handle self) {
    try {
        return row_value(self, "basis_spread");
    } catch (py::error_already_set &err) {
        if (!is_missing_field(err)) throw;
        // Only futures in paper trading compute the spread; otherwise the
        // row's own error stands.
        bool computed = while_handling(err, [&] {
            if (not_equal(self.attr("_instrument").attr("type"), py::str("futures"))) return false;
            py::object run_type = environment().attr("config").attr("base").attr("run_type");
            return !not_equal(run_type, global("RUN_TYPE").attr("PAPER_TRADING"));
        });
        if (!computed) throw;
    }
    if (self.attr("_basis_spread").is_none()) py::setattr(self, "_basis_spread", compute_basis_spread(self));
    return self.attr("_basis_spread");
}

}  // namespace vesmira::bars
