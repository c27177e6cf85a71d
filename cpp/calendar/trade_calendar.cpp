// vesmira.mod.korvane.modules.pzcelery_utils.trade_calendar: trading days per
// market, cached per call form, and the trading-day arithmetic over them.
//
// Every function looks the module's globals up when it runs (the source
// table, the cached getters, `datetime`), so a caller or a test that rebinds
// one of them is seen at once.
#include <algorithm>

#include "support/module.hpp"

namespace py = pybind11;
using namespace vesmira;

namespace {

// These names, together with None, are the keys of Market_Calendar_API. A market that is not in
// the table ends in the dict's KeyError.
const char *const kMarkets[] = {"A", "STOCK", "FUTURES", "STKFUS", "METAL", "FUND"};

// A false moment (None, 0, "") means now, read through the module's `datetime`.
py::object moment_or_now(const py::module_ &m, py::object moment) {
    if (truthy(moment)) return moment;
    return m.attr("datetime").attr("datetime").attr("now")();
}

// Drops the time of day. The fixed-width YYYYMMDD text sorts in date order, which the list
// functions below rely on.
py::object day_text(py::handle moment) { return moment.attr("strftime")("%Y%m%d"); }

bool contains(const py::list &days, py::handle text) {
    int found = PySequence_Contains(days.ptr(), text.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// list.index raises ValueError for an absent text, so callers append a missing date before asking
// for its position.
Py_ssize_t position(const py::list &days, py::handle text) {
    return days.attr("index")(text).cast<Py_ssize_t>();
}

py::list sorted_copy(const py::list &days) {
    PyObject *copy = PySequence_List(days.ptr());
    if (!copy || PyList_Sort(copy) < 0) {
        // The copy is null when PySequence_List itself failed, hence the X form.
        Py_XDECREF(copy);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::list>(copy);
}

py::list slice(const py::list &days, Py_ssize_t lo, Py_ssize_t hi) {
    // Negative bounds become 0. PyList_GetSlice cuts a hi past the end down to the length and
    // gives an empty list when hi does not exceed lo.
    PyObject *part = PyList_GetSlice(days.ptr(), std::max<Py_ssize_t>(lo, 0), std::max<Py_ssize_t>(hi, 0));
    if (!part) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(part);
}

py::list trade_day_list(const py::module_ &m, py::handle market) {
    // Converting to py::list keeps the same object when the getter returned a list, so callers
    // that append change that very object. Only the copy made by copy_val keeps those extra dates
    // out of the cache.
    return m.attr("getAllTradeDays")(market);
}

// The trading-day index of one market from the source table, uncached.
py::object raw_trade_days(const py::module_ &m, py::handle market) {
    return m.attr("Market_Calendar_API")[market]();
}

}  // namespace

VESMIRA_MODULE(trade_calendar, m) {
    py::options options;
    // Must precede the definitions below: it keeps pybind11 from putting its generated signatures
    // in front of their docstrings.
    options.disable_function_signatures();

    import_module_as(m, "datetime", "datetime");
    import_name(m, "lru_cache", "cachetools.func");
    import_name(m, "copy_val", "vesmira.mod.korvane.utils.wrap_utils");
    import_name(m, "get_all_trade_days", "vesmira.mod.korvane.research.research_api");

    // The table holds the function object found at load time. Rebinding get_all_trade_days later
    // does not reach it, while replacing a table entry does, once the cached results are gone.
    py::dict table;
    table[py::none()] = m.attr("get_all_trade_days");
    for (const char *market : kMarkets) table[market] = m.attr("get_all_trade_days");
    m.attr("Market_Calendar_API") = table;

    // copy_val over lru_cache(len(Market_Calendar_API)): each call form is its
    // own cache entry, and every caller gets a copy of the cached result.
    auto cached = [&m, &table](py::cpp_function fn) {
        // The size is fixed here at 7: six names and None. Calls such as f(), f("A") and
        // f(market="A") take separate entries, so one market can fill several.
        py::object lru = m.attr("lru_cache")(py::len(table));
        return decorate(fn, {m.attr("copy_val"), lru});
    };

    m.attr("getRawTradeDays") = cached(py::cpp_function(
        [m](py::object market) { return raw_trade_days(m, market); }, py::name("getRawTradeDays"), py::scope(m),
        py::arg("market") = "A", py::doc("获取所有交易日,DatetimeIndex\n    ")));

    m.def(
        "prev_trade_day",
        [m](py::object myTime, py::object market) -> py::object {
            myTime = moment_or_now(m, myTime);
            py::object date_index = m.attr("getRawTradeDays")(market);
            // The left side counts the entries strictly before myTime, so i - 1 is the latest of
            // them. The whole moment is compared, not just its date. With no earlier entry the
            // clamp returns the first day instead of letting -1 pick the last.
            auto i = date_index.attr("searchsorted")(myTime).cast<Py_ssize_t>();
            return date_index[py::int_(std::max<Py_ssize_t>(i - 1, 0))];
        },
        py::arg("myTime") = py::none(), py::arg("market") = "A", py::doc("获取今天(或myTime)的前一个交易日期\n    "));

    m.def(
        "next_trade_day",
        [m](py::object myTime, py::object market) -> py::object {
            myTime = moment_or_now(m, myTime);
            py::object date_index = m.attr("getRawTradeDays")(market);
            // The right side also counts an entry equal to myTime, so position i holds the first
            // entry strictly later.
            auto i = date_index.attr("searchsorted")(myTime, py::arg("side") = "right").cast<Py_ssize_t>();
            // Past the last trading day the index raises IndexError.
            return date_index[py::int_(i)];
        },
        py::arg("myTime") = py::none(), py::arg("market") = "A", py::doc("获取今天(或myTime)的下一个交易日期\n    "));

    m.attr("getAllTradeDays") = cached(py::cpp_function(
        [m](py::object market) {
            // Reads the source table directly, so this text list and getRawTradeDays are cached
            // independently of each other.
            py::object days = raw_trade_days(m, market).attr("strftime")("%Y%m%d");
            return py::list(days);
        },
        py::name("getAllTradeDays"), py::scope(m), py::arg("market") = "A", py::doc("获取所有交易日,str形式\n    ")));

    m.def(
        "judgeTradeDay",
        [m](py::object myTime, py::object market) {
            py::object text = day_text(moment_or_now(m, myTime));
            return contains(trade_day_list(m, market), text);
        },
        py::arg("myTime") = py::none(), py::arg("market") = "A", py::doc("判断今天或者传入的日期是否为交易日\n    "));

    m.def(
        "isMarketOpen",
        [m](py::object myTime, py::object market) {
            // Resolved once, so that the day test and the clock test below see the same moment.
            myTime = moment_or_now(m, myTime);
            py::object trade_day = m.attr("judgeTradeDay")(myTime, market);
            if (!truthy(trade_day)) return false;
            py::object hhmm = myTime.attr("strftime")("%H%M");
            // Hour and minute compare as one number: 09:29 gives 929 and is false, 09:30 gives 930
            // and is true. There is no closing time, so the rest of a trading day stays true,
            // whatever the market.
            return py::int_(hhmm).cast<long>() >= 930;
        },
        py::arg("myTime") = py::none(), py::arg("market") = "A", py::doc("判断当前时间是否在开盘之后\n    "));

    m.def(
        "getLastTradeDay",
        [m](py::object myTime, py::object market) -> py::object {
            py::object text = day_text(moment_or_now(m, myTime));
            py::list sortDays = trade_day_list(m, market);
            // A date that is no trading day is put in to find its place. With days 20240102 and
            // 20240104, asking for 20240103 sorts it to position 1 and returns 20240102.
            if (!contains(sortDays, text)) sortDays.append(text);
            sortDays = sorted_copy(sortDays);
            Py_ssize_t at = position(sortDays, text);
            // At position 0 no trading day precedes the date: say so rather
            // than wrap round to the last day of the list.
            if (at == 0) throw py::index_error("no trading day before " + py::str(text).cast<std::string>());
            return sortDays[py::int_(at - 1)];
        },
        py::arg("myTime") = py::none(), py::arg("market") = "A", py::doc("获取今天(或myTime)的前一个交易日期\n    "));

    m.def(
        "getDateRange",
        [m](py::object startTime, py::object endTime, py::object market) {
            py::list sortDays = trade_day_list(m, market);
            startTime = day_text(startTime);
            // The range includes both ends when they are trading days. The offsets leave out an
            // end that was only inserted: with days 0102, 0103, 0105 and the range 0101 to 0104,
            // the sorted list has 0101 at 0 and 0104 at 3, and the slice from 1 to 3 gives 0102
            // and 0103.
            Py_ssize_t soff = 0;
            if (!contains(sortDays, startTime)) {
                sortDays.append(startTime);
                soff += 1;
            }
            endTime = day_text(endTime);
            Py_ssize_t eoff = 1;
            // When both ends are the same non-trading day, the start is already inserted and eoff
            // stays 1; the slice then begins and ends at one position and is empty.
            if (!contains(sortDays, endTime)) {
                sortDays.append(endTime);
                eoff -= 1;
            }
            sortDays = sorted_copy(sortDays);
            return slice(sortDays, position(sortDays, startTime) + soff, position(sortDays, endTime) + eoff);
        },
        py::arg("startTime"), py::arg("endTime"), py::arg("market") = "A",
        py::doc("获取开始和结束时间中的所有时间点\n    "));

    m.def(
        "getDateCount",
        [m](py::object startTime, py::object count, py::object market) {
            py::list sortDays = trade_day_list(m, market);
            startTime = day_text(startTime);
            // Accepts whatever offers __index__, numpy integers included, and rejects floats and
            // strings, which int() would truncate or parse.
            if (!PyIndex_Check(count.ptr()))
                throw py::type_error("count must be an integer, not " +
                                     py::str(py::type::of(count).attr("__name__")).cast<std::string>());
            Py_ssize_t n = py::int_(count).cast<Py_ssize_t>();
            // A positive count runs forward from startTime, a negative one backward up to it, and
            // a trading-day start is counted itself. With days 0102, 0103, 0105 and start 0103, a
            // count of 2 gives 0103 and 0105, and -2 gives 0102 and 0103.
            Py_ssize_t offset = n < 0 ? 1 : 0;
            if (!contains(sortDays, startTime)) {
                sortDays.append(startTime);
                // Leaves the inserted date out of the result: forward begins one past it, backward
                // stops just before it. From 0104 in the same days, 2 gives only 0105 and -2 gives
                // 0102 and 0103.
                offset += n == 0 ? 0 : (n < 0 ? -1 : 1);
            }
            sortDays = sorted_copy(sortDays);
            Py_ssize_t ix = position(sortDays, startTime) + offset;
            // A count of 0 gives an empty list, and a count reaching past either end of the
            // calendar gives fewer days without an error.
            if (n >= 0) return slice(sortDays, ix, ix + n);
            return slice(sortDays, std::max<Py_ssize_t>(ix + n, 0), ix);
        },
        py::arg("startTime"), py::arg("count"), py::arg("market") = "A",
        py::doc("获取开始和结束时间中的所有时间点\n    "));
}
