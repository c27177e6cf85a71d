// The series the measures derive from a value list: daily returns and
// changes, excess returns over the current index, the excess value curve,
// and the trading-day count used to annualise.
#include <string>

#include "meter/core.hpp"
#include "meter/kernels.hpp"
#include "meter/series_io.hpp"

namespace vesmira::meter {

namespace {

// Used where getDeltaValueList checks a size itself: reading a C++ vector past its end raises
// nothing, so the IndexError that Python list indexing would give has to be set by hand.
[[noreturn]] void raise_index_error() {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    throw py::error_already_set();
}

// getShouyiList as bind_series defined it.
PyObject *own_daily_returns_method = nullptr;

// Fewer than two points give an empty result before any item is read, so a malformed single point
// raises no error here. Callers must therefore take an empty vector as a valid answer and not as a
// failure.
std::vector<double> daily_return_values(py::handle value_list) {
    if (py::len(value_list) < 2) return {};
    std::optional<std::vector<double>> plain = plain_pair_values(value_list);
    // The general path serves what plain_pair_values refuses, such as int values or points held as
    // lists. It accepts only pairs of exactly two items and may run Python code to convert the
    // values.
    std::vector<double> values = plain ? std::move(*plain) : as_doubles(unpacked_values(value_list));
    // This check has to come before the kernel: dividing C++ doubles by zero gives an infinity or
    // NaN silently, where the same division of Python floats raises ZeroDivisionError.
    if (kernels::first_zero_divisor(values)) raise_zero_division();
    return kernels::daily_returns(values);
}

py::list daily_returns_of(py::handle value_list) { return to_float_list(daily_return_values(value_list)); }

// Changes keep the values' own arithmetic: integers give integers.
py::list daily_changes_of(py::handle value_list) {
    if (py::len(value_list) < 2) return py::list();
    if (std::optional<std::vector<double>> plain = plain_pair_values(value_list))
        return to_float_list(kernels::daily_changes(*plain));
    // Reached when some point is not an exact (date, float) tuple. The values stay Python objects
    // here, because turning them into doubles now would lose their own type before the subtraction
    // below.
    std::vector<py::object> values = unpacked_values(value_list);
    bool all_floats = true;
    // PyFloat_Check also accepts subclasses of float, numpy's float64 among them, so such values
    // go through the kernel and come back as plain floats. A single int in the list sends all the
    // values to the object loop.
    for (const py::object &value : values) all_floats = all_floats && PyFloat_Check(value.ptr());
    if (all_floats) return to_float_list(kernels::daily_changes(as_doubles(values)));
    py::list changes;
    for (std::size_t i = 1; i < values.size(); ++i) {
        // Each change is later minus earlier, so the ints 3, 5, 4 give the ints 2 and -1.
        // PyNumber_Subtract returns a new reference, which the steal below takes over; borrowing
        // it would leak one object per change.
        PyObject *change = PyNumber_Subtract(values[i].ptr(), values[i - 1].ptr());
        if (!change) throw py::error_already_set();
        changes.append(py::reinterpret_steal<py::object>(change));
    }
    return changes;
}

}  // namespace

// Gives the returns as doubles without filing them in a measure cache. nullopt means that the
// computation failed, while an empty vector means that the list had fewer than two points.
std::optional<std::vector<double>> uncached_daily_returns(py::handle self, py::handle value_list) {
    py::object method = self.attr("getShouyiList");
    // When getShouyiList on this object is not the method bind_series installed, for example
    // because a subclass overrides it, that method has to be called, or its results would be
    // ignored. Only the installed one may be replaced by the direct computation below.
    if (!is_bound_method_of(method, own_daily_returns_method)) {
        SubResult returns = unpack_result(method(value_list, "measure_dict"_a = py::none()));
        if (returns.failed()) return std::nullopt;
        return as_doubles(returns.value);
    }
    // The list the method would build goes to no cache and is dropped once
    // read: its doubles are taken directly, and a failure, whose text would
    // be dropped too, is not formatted.
    std::vector<double> returns;
    // The doubles leave through the captured vector; ok(None) is just the success mark that
    // is_failure tests afterwards.
    py::object done = guarded(
        {meter_module(), "getShouyiList"},
        [&]() -> py::object {
            returns = daily_return_values(value_list);
            return ok(py::none());
        },
        OnError::None);
    if (is_failure(done)) return std::nullopt;
    return returns;
}

// Gives the distance between the two dates in the sorted day list, so one of the two end days is
// not counted: positions 1 and 4 give 3. The result is also left on the object as calendarDays.
py::object count_calendar_days(py::handle self, py::handle start_date, py::handle end_date) {
    return guarded({meter_module(), "countCalendarDays"}, [&]() -> py::object {
        // Counts are remembered per pair of dates, so a meter reused for
        // another period counts that period's days.
        // The names, interned once and held for the life of the process.
        static PyObject *const counts_name = PyUnicode_InternFromString("_calendar_day_counts");
        static PyObject *const count_name = PyUnicode_InternFromString("calendarDays");
        py::object counts = py::getattr(self, counts_name, py::none());
        py::tuple period = py::make_tuple(start_date, end_date);
        if (!counts.is_none() && contains(counts, period)) {
            // A remembered count must still be written to calendarDays, which may hold the count
            // of another period asked for in between.
            py::setattr(self, count_name, counts[period]);
            return ok(counts[period]);
        }
        py::object trade_days = self.attr("get_all_trade_days")();
        // A date that is not a trading day is added so that the index search below can find it.
        // With a start on Saturday and an end on Tuesday, the days Saturday, Monday, Tuesday give
        // 2 - 0 = 2.
        if (!contains(trade_days, start_date)) append(trade_days, start_date);
        if (!contains(trade_days, end_date)) append(trade_days, end_date);
        // Sorting works on a new list, so the order of the sequence get_all_trade_days returned is
        // left alone.
        PyObject *sorted_days = PySequence_List(trade_days.ptr());
        if (!sorted_days) throw py::error_already_set();
        py::object days = py::reinterpret_steal<py::object>(sorted_days);
        if (PyList_Sort(days.ptr()) < 0) throw py::error_already_set();
        Py_ssize_t first = PySequence_Index(days.ptr(), start_date.ptr());
        // PySequence_Index returns -1 with a Python error set. The second search is skipped after
        // a failed first one, so that no Python code runs with an error pending, and the one check
        // below covers both.
        Py_ssize_t last = first < 0 ? -1 : PySequence_Index(days.ptr(), end_date.ptr());
        if (last < 0) throw py::error_already_set();
        // Equal or reversed dates give 0, which is reported as a failure. Nothing is remembered
        // then, and calendarDays keeps its earlier value.
        Py_ssize_t count = last > first ? last - first : 0;
        if (count == 0) return fail("no trading days");
        if (counts.is_none()) {
            counts = py::dict();
            py::setattr(self, counts_name, counts);
        }
        counts[period] = count;
        py::setattr(self, count_name, py::int_(count));
        return ok(py::int_(count));
    });
}

void bind_series(py::object cls) {
    def_method(
        cls, "getShouyiList",
        [](py::object, py::object value_list, py::object ratio, py::object measure_dict) {
            return guarded({meter_module(), "getShouyiList"}, [&]() -> py::object {
                // The cache keys say nothing about value_list, and a hit returns before the list
                // is looked at. One measure_dict must therefore serve one value list only.
                MeasureCache cache(std::move(measure_dict));
                // Only the booleans themselves pick a cache key; any other ratio
                // gives relative returns, uncached.
                bool relative = ratio.ptr() == Py_True, changes = ratio.ptr() == Py_False;
                if (relative && cache.has("RatioList")) return ok(cache.get("RatioList"));
                if (changes && cache.has("DetaList")) return ok(cache.get("DetaList"));
                // An int 0 is not the object False, so ratio = 0 takes the relative branch here.
                py::list series = changes ? daily_changes_of(value_list) : daily_returns_of(value_list);
                if (relative) cache.put("RatioList", series);
                if (changes) cache.put("DetaList", series);
                return ok(series);
            });
        },
        py::arg("value_list"), py::arg("ratio") = true, py::arg("measure_dict") = py::none(),
        py::doc(method_doc("计算前后天的收益, value_list:[(date, value)]\n"
                           "        ratio = True: 表示计算收益率\n"
                           "        ratio = False: 表示计算收益额")
                    .c_str()));
    // Held for the life of the process, as the class holds it.
    own_daily_returns_method = defined_function(cls, "getShouyiList").release().ptr();

    def_method(
        cls, "getDeltaShouyiList",
        [](py::object self, py::object value_list, py::object measure_dict) {
            return guarded({meter_module(), "getDeltaShouyiList"}, [&]() -> py::object {
                MeasureCache cache(measure_dict);
                // The key names neither the value list nor the index, so a measure_dict must not
                // be carried over to another list or another current index.
                if (cache.has("DeltaShouyiList")) return ok(cache.get("DeltaShouyiList"));
                // The call goes through the object, so an override takes part, and it passes the
                // same measure_dict on, which lets the daily returns be reused by other measures.
                py::object shouyi = self.attr("getShouyiList")(value_list, "measure_dict"_a = measure_dict);
                auto [flag, returns] = unpack_pair(shouyi);
                if (flag.ptr() == Py_False) return fail("getShouyiList error");
                std::vector<double> bench = column_as_doubles(self.attr("getBenchMarkRatioList")(), 1);
                std::vector<double> strategy = as_doubles(returns);
                auto excess = kernels::excess_returns(strategy, bench);
                // An empty result means the two lengths do not fit. The text follows numpy's
                // broadcasting error: 3 strategy returns against 5 index returns end it with "(3,)
                // (5,) ".
                if (!excess) {
                    std::string shapes = "operands could not be broadcast together with shapes (" +
                                         std::to_string(strategy.size()) + ",) (" + std::to_string(bench.size()) +
                                         ",) ";
                    throw py::value_error(shapes);
                }
                // The caller gets a list of its own, holding the same floats.
                py::list filed = to_float_list(*excess);
                cache.put("DeltaShouyiList", filed);
                PyObject *own = PyList_GetSlice(filed.ptr(), 0, PY_SSIZE_T_MAX);
                if (!own) throw py::error_already_set();
                return ok(py::reinterpret_steal<py::object>(own));
            });
        },
        py::arg("value_list"), py::arg("measure_dict") = py::none(),
        py::doc(method_doc("计算 每日(策略收益率-基准收益率)").c_str()));

    def_method(
        cls, "getDeltaValueList",
        [](py::object self, py::object value_list, py::object measure_dict) {
            return guarded({meter_module(), "getDeltaValueList"}, [&]() -> py::object {
                MeasureCache cache(measure_dict);
                if (cache.has("DeltaValueList")) return ok(cache.get("DeltaValueList"));
                py::object delta = self.attr("getDeltaShouyiList")(value_list, "measure_dict"_a = measure_dict);
                auto [flag, excess] = unpack_pair(delta);
                if (flag.ptr() == Py_False) return fail("get getDeltaShouyiList error");
                std::vector<py::object> pairs = items_of(value_list);
                // The curve starts from the first point, so an empty list is an error even when
                // the excess returns were computed without one.
                if (pairs.empty()) raise_index_error();
                py::list curve;
                curve.append(pairs[0]);
                // A single point needs no rate: the curve is then that point alone, and the excess
                // returns are not read.
                if (pairs.size() >= 2) {
                    std::vector<py::object> rates = items_of(excess);
                    // n points need n - 1 rates, one for each step. With 4 points, 3 rates are
                    // used, and money[0] belongs to the date of pairs[1].
                    if (rates.size() < pairs.size() - 1) raise_index_error();
                    rates.resize(pairs.size() - 1);  // extra excess returns are not read
                    double start = as_double(pairs[0][py::int_(1)]);
                    std::vector<double> money = kernels::compound(start, as_doubles(rates), rates.size());
                    for (std::size_t j = 0; j < money.size(); ++j)
                        curve.append(py::make_tuple(pairs[j + 1][py::int_(0)], money[j]));
                }
                cache.put("DeltaValueList", curve);
                return ok(curve);
            });
        },
        py::arg("value_list"), py::arg("measure_dict") = py::none(),
        py::doc(method_doc("计算 每日扣去大盘的资产曲线").c_str()));

    def_method(cls, "countCalendarDays", count_calendar_days, py::arg("start_date"), py::arg("end_date"),
               py::doc("计算开始和计算之间内的交易天数\n        "));
}

}  // namespace vesmira::meter
