// Benchmark loading: index codes, closes of trading days, daily returns, the
// per-index filing of the series and the selection of the current index.
#include <optional>

#include "meter/core.hpp"
#include "meter/kernels.hpp"
#include "meter/series_io.hpp"

namespace vesmira::meter {

namespace {

// The codes a load works on: the default index for a falsy argument, a list
// as it stands (not copied: later changes to it show), anything else as the
// only code.
void select_index_codes(py::handle self, py::object index_code) {
    if (!truthy(index_code)) index_code = self.attr("default_index");
    py::list single;
    single.append(index_code);
    self.attr("index_code_list") = single;
    if (PyList_Check(index_code.ptr())) self.attr("index_code_list") = index_code;
}

// A period that reaches today is loaded unadjusted (fq None). The mode the
// meter had is kept aside and restored for the next historical load, so one
// live load does not leave later backtests on unadjusted prices.
void apply_adjustment_rule(const py::module_ &m, py::handle self, py::handle end_date_str) {
    py::object timestamp = m.attr("pd").attr("Timestamp");
    py::object end_day = timestamp(end_date_str).attr("date")();
    py::object today = timestamp.attr("now")().attr("date")();
    int reaches_today = PyObject_RichCompareBool(end_day.ptr(), today.ptr(), Py_GE);
    if (reaches_today < 0) throw py::error_already_set();
    if (reaches_today) {
        py::object mode = self.attr("fq");
        if (!mode.is_none()) self.attr("_history_fq") = mode;
        self.attr("fq") = py::none();
    } else if (self.attr("fq").is_none() && py::hasattr(self, "_history_fq")) {
        self.attr("fq") = self.attr("_history_fq");
        py::delattr(self, "_history_fq");
    }
}

// The dates of a close series formatted "%Y%m%d", or nullopt when the series
// is not a plain pandas series of numbers on a naive DatetimeIndex. For such a
// series the texts come straight from the index's tick counts, the texts that
// strftime of each timestamp would give, without making the timestamps.
std::optional<py::list> naive_day_texts(const py::module_ &m, py::handle closes) {
    py::object pd = m.attr("pd");
    // Exact types only: a subclass may answer tolist() or asi8 its own way.
    if (!py::type::of(closes).is(pd.attr("Series"))) return std::nullopt;
    py::object index = closes.attr("index");
    if (!py::type::of(index).is(pd.attr("DatetimeIndex")) || !index.attr("tz").is_none() ||
        truthy(index.attr("hasnans")) || !py::isinstance(closes.attr("dtype"), m.attr("np").attr("dtype")))
        return std::nullopt;
    std::string unit = py::str(py::getattr(index, "unit", py::str("ns")));
    std::int64_t ticks_per_day = 86400;
    if (unit == "ms") ticks_per_day *= 1000;
    else if (unit == "us") ticks_per_day *= 1000000;
    else if (unit == "ns") ticks_per_day *= 1000000000;
    else if (unit != "s") return std::nullopt;

    py::list ticks = index.attr("asi8").attr("tolist")();
    py::list texts(py::len(ticks));
    char text[8];
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(ticks)); ++i) {
        std::int64_t days = kernels::floor_div(py::cast<std::int64_t>(ticks[i]), ticks_per_day);
        if (!kernels::day_text(days, text)) return std::nullopt;
        PyList_SET_ITEM(texts.ptr(), i, py::str(text, 8).release().ptr());
    }
    return texts;
}

// Fills the current containers (just made empty) with one index's closes of
// trading days and their daily returns.
void fill_current_series(const py::module_ &m, py::handle self, py::handle closes, py::handle trade_days) {
    // One hash set per call: each close's date is tested against it.
    PyObject *trading_set = PySet_New(trade_days.ptr());
    if (!trading_set) throw py::error_already_set();
    py::object trading = py::reinterpret_steal<py::object>(trading_set);

    py::object date_list = self.attr("date_list");
    py::object price_dict = self.attr("market_price_dict");
    py::object price_list = self.attr("market_price_list");
    auto keep = [&](py::handle date, py::handle close) {
        if (!contains(trading, date)) return;
        append(date_list, date);
        price_dict[date] = close;
        append(price_list, py::make_tuple(date, close));
    };
    if (std::optional<py::list> dates = naive_day_texts(m, closes)) {
        // tolist() hands out the values as items() does, as Python scalars.
        py::list values = closes.attr("tolist")();
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(values)); ++i)
            keep(PyList_GET_ITEM(dates->ptr(), i), PyList_GET_ITEM(values.ptr(), i));
    } else {
        for (py::handle item : closes.attr("items")()) {
            auto [when, close] = unpack_pair(item);
            keep(when.attr("strftime")("%Y%m%d"), close);
        }
    }

    // Each return is taken against the previous kept date, through the
    // closes as filed (a date met twice has its last close).
    std::vector<py::object> dates = items_of(date_list);
    if (dates.size() < 2) return;
    std::vector<double> prices;
    prices.reserve(dates.size());
    for (const py::object &date : dates) prices.push_back(as_double(price_dict[date]));
    std::optional<std::size_t> zero = kernels::first_zero_divisor(prices);
    std::size_t usable = zero ? *zero + 1 : prices.size();
    std::vector<double> ratios = kernels::daily_returns(std::span<const double>(prices).first(usable));
    py::object ratio_dict = self.attr("market_ratio_dict");
    py::object ratio_list = self.attr("market_ratio_list");
    for (std::size_t i = 0; i < ratios.size(); ++i) {
        py::float_ ratio(ratios[i]);
        ratio_dict[dates[i + 1]] = ratio;
        append(ratio_list, py::make_tuple(dates[i + 1], ratio));
    }
    if (zero) raise_zero_division();
}

}  // namespace

void bind_loading(py::module_ &m, py::object cls) {
    def_method(
        cls, "load",
        [m](py::object self, py::object start_date_str, py::object end_date_str, py::object index_code) {
            return guarded_reporting(
                {meter_module(), "load"},
                [&]() -> py::object {
                    select_index_codes(self, index_code);
                    self.attr("init_allIndexData")();
                    // A load is aligned again even after a raw_load.
                    self.attr("calculate_no_index") = false;
                    apply_adjustment_rule(m, self, end_date_str);
                    for (py::handle code : self.attr("index_code_list")) {
                        py::object closes = self.attr("get_index_price")(code, "start_date"_a = start_date_str,
                                                                         "end_date"_a = end_date_str);
                        if (py::len(closes) == 0 || contains(closes, py::str("error_msg")))
                            return fail(percent_format("getTargetIndexDateData wrong code:%s", code));
                        py::object trade_days = self.attr("get_all_trade_days")();
                        self.attr("init_oneIndexData")();
                        fill_current_series(m, self, closes, trade_days);
                        self.attr("init_codeIndexData")(code);
                    }
                    auto [flag, rate] = unpack_pair(self.attr("getRiskFreeRate")(start_date_str, end_date_str));
                    if (flag.ptr() == Py_False)
                        self.attr("logger").attr("warn")("getRiskFreeRate error");
                    else
                        self.attr("risk_free_rate") = rate;
                    return ok(py::str("load ok"));
                },
                [&](const py::str &text) { self.attr("logger").attr("warn")(text); });
        },
        py::arg("start_date_str"), py::arg("end_date_str"), py::arg("index_code") = py::none());

    def_method(
        cls, "raw_load",
        [](py::object self, py::object index_code) {
            return guarded_reporting(
                {meter_module(), "raw_load"},
                [&]() -> py::object {
                    select_index_codes(self, index_code);
                    self.attr("init_allIndexData")();
                    // Every code is filed with the current containers as they stand.
                    for (py::handle code : self.attr("index_code_list")) self.attr("init_codeIndexData")(code);
                    self.attr("calculate_no_index") = true;
                    return ok(py::str("load ok"));
                },
                [&](const py::str &text) { self.attr("logger").attr("warn")(text); });
        },
        py::arg("index_code") = py::none());

    def_method(
        cls, "get_index_price",
        [m](py::object self, py::object symbol, py::object start_date, py::object end_date) -> py::object {
            py::list fields;
            fields.append("close");
            py::object frame = self.attr("hq_api")(symbol, "start_date"_a = start_date, "end_date"_a = end_date,
                                                   "fields"_a = fields, "fq"_a = self.attr("fq"));
            if (truthy(frame.attr("empty"))) return m.attr("pd").attr("Series")();
            return frame[py::str("close")];
        },
        py::arg("symbol"), py::arg("start_date"), py::arg("end_date"));

    def_method(
        cls, "get_all_trade_days", [m](py::object) { return m.attr("getAllTradeDays")(); });

    def_method(
        cls, "init_codeIndexData",
        [](py::object self, py::object index_code) {
            self.attr("market_price_dict_dict")[index_code] = self.attr("market_price_dict");
            self.attr("market_ratio_dict_dict")[index_code] = self.attr("market_ratio_dict");
            self.attr("market_price_list_dict")[index_code] = self.attr("market_price_list");
            self.attr("market_ratio_list_dict")[index_code] = self.attr("market_ratio_list");
            self.attr("date_list_dict")[index_code] = self.attr("date_list");
        },
        py::arg("index_code"));

    def_method(
        cls, "checkAndPreIndexOk",
        [](py::object self, py::object index_code) {
            static const char *const kFiled[][2] = {
                {"market_price_dict_dict", "market_price_dict"}, {"market_ratio_dict_dict", "market_ratio_dict"},
                {"market_price_list_dict", "market_price_list"}, {"market_ratio_list_dict", "market_ratio_list"},
                {"date_list_dict", "date_list"}};
            for (const char *map : {"date_list_dict", "market_price_dict_dict", "market_ratio_dict_dict",
                                    "market_price_list_dict", "market_ratio_list_dict"})
                if (!contains(self.attr(map), index_code)) return false;
            for (const auto &[map, field] : kFiled) self.attr(field) = self.attr(map)[index_code];
            return true;
        },
        py::arg("index_code"));

    for (const auto &[accessor, field] : {std::pair{"getBenchMarkRatioList", "market_ratio_list"},
                                          std::pair{"getBenchMarkPriceList", "market_price_list"},
                                          std::pair{"getBenchMarkValueList", "market_value_list"},
                                          std::pair{"getAllBenchMarkValueList", "market_value_list_dict"}}) {
        const char *name = field;
        def_method(cls, accessor, [name](py::object self) -> py::object { return self.attr(name); });
    }
}

}  // namespace vesmira::meter
