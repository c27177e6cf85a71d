// Period yields of the strategy and the benchmark, and their annualisation
// over trading days.
#include <cmath>

#include "meter/returns.hpp"

namespace vesmira::meter::returns {

namespace {

// The annualising measures hand their sub-measures a cache even when the
// caller gave none, so the period yield is shared within the call.
py::object cache_for_sub_calls(const MeasureCache &cache) {
    // The new dict lives only as long as the calling measure holds it, so a caller who gave no
    // cache gets nothing back through it.
    return cache.active() ? cache.mapping() : py::dict();
}

// PyErr_SetObject takes its own references, so temporaries may be passed as args. A tuple is
// spread over the exception's constructor, so (34, "...") becomes two arguments, while a str
// becomes the single message. The error must be set before the throw, because error_already_set
// picks up the pending one.
[[noreturn]] void raise_python(PyObject *type, py::handle args) {
    PyErr_SetObject(type, args.ptr());
    throw py::error_already_set();
}

}  // namespace

// For example, growth 1.10 over 125 days has the exponent 250 / 125 = 2 and gives 1.10 ** 2 - 1 =
// 0.21.
double annualize(double growth, double days) {
    double exponent = py_div(kernels::kTradingDaysPerYear, days);
    // This test has to come before the one for overflow: the C++ power of zero to a negative
    // exponent is infinite, and would otherwise be reported as an OverflowError. The exponent is
    // negative when days is.
    if (growth == 0.0 && exponent < 0)
        raise_python(PyExc_ZeroDivisionError, py::str("0.0 cannot be raised to a negative power"));
    double a = kernels::annualized(growth, exponent);
    // Only an infinity made from finite inputs is an overflow, such as growth 20 over one day, 20
    // ** 250. An infinite growth passes through, and so does NaN.
    if (std::isinf(a) && std::isfinite(growth) && std::isfinite(exponent))
        raise_python(PyExc_OverflowError, py::make_tuple(34, "Numerical result out of range"));
    return a;
}

namespace {

// The value list's yield from its first to its last value, as floats.
py::object strategy_yield(py::handle value_list) {
    // Indexing goes through Python, so -1 means the last entry and an empty list raises IndexError
    // here.
    double last = py::float_(value_list[py::int_(-1)][py::int_(1)]);
    double first = py::float_(value_list[py::int_(0)][py::int_(1)]);
    // Tested before the length, so a single entry with value 0 raises instead of yielding 0.0.
    if (first == 0.0) raise_zero_division();
    double y = kernels::period_yield(first, last);
    if (py::len(value_list) < 2) return py::float_(0.0);
    return py::float_(y);
}

// The benchmark's yield over its closes: the first close is used as stored,
// so the result has the type the interpreter's arithmetic gives.
py::object benchmark_yield(py::handle prices) {
    // A zero first close behaves as its own type does: a Python float raises ZeroDivisionError, a
    // NumPy float gives inf or nan. Closes of 4000 and 4200 give 200 / 4000 = 0.05.
    py::object first = prices[py::int_(0)][py::int_(1)];
    py::object last = py::float_(prices[py::int_(-1)][py::int_(1)]);
    py::object b = (last - first) / first;
    // Comes after the arithmetic, so a lone entry that cannot be computed with still raises.
    if (py::len(prices) < 2) return py::float_(0.0);
    return b;
}

// The trading-day count from the first to the last date of a dated list.
py::object count_trading_days(py::handle self, py::handle dated) {
    // Returns the flag and value pair still packed; the callers unpack it and choose their own
    // error. The list must not be empty.
    return self.attr("countCalendarDays")(dated[py::int_(0)][py::int_(0)], dated[py::int_(-1)][py::int_(0)]);
}

}  // namespace

void bind_yields(py::handle cls) {
    def_measure(meter_module(), cls, "calculateYield", "yield",
                "\n        计算策略收益率value_list = [(date, value), (date, value)]\n        ",
                [](py::object, py::object value_list, const MeasureCache &) {
                    return ok(strategy_yield(value_list));
                });

    def_measure(meter_module(), cls, "calculateBenchYield", "benchmark_yield",
                "\n        计算基准收益率self.market_price_list = [(date, value), (date, value)],默认沪深300\n        ",
                [](py::object self, py::object, const MeasureCache &) {
                    // The value list is ignored: the closes are read from the object, whatever
                    // list the caller passes.
                    return ok(benchmark_yield(self.attr("market_price_list")));
                });

    def_measure(meter_module(), cls, "calculateAnnualizedReturns", "annual_yield",
                "\n        计算年化收益率value_list = [(date, value), (date, value)]\n        ",
                [](py::object self, py::object value_list, const MeasureCache &cache) -> py::object {
                    // With fewer than two entries there is no period, so the answer is 0.0 before
                    // any other measure is called or an empty list is indexed.
                    if (py::len(value_list) < 2) return ok(py::float_(0.0));
                    py::object sub_cache = cache_for_sub_calls(cache);
                    SubResult y = unpack_result(
                        self.attr("calculateYield")(value_list, py::arg("measure_dict") = sub_cache));
                    if (y.failed()) {
                        return warned_failure(self, "getcalculateYield error");
                    }
                    SubResult n = unpack_result(count_trading_days(self, value_list));
                    if (n.failed()) {
                        return warned_failure(self, "getTradeDays error");
                    }
                    // A yield is turned into a growth factor first: 0.1 becomes 1.1, and a total
                    // loss of -1 becomes 0.
                    double growth = 1 + as_double(y.value);
                    return ok(py::float_(annualize(growth, as_double(n.value))));
                });

    def_measure(meter_module(), cls, "calculateBenchAnnuaReturns", "benchmark_annual_yield",
                "\n        计算基准年化收益率self.market_price_list = [(date, value), (date, value)],默认沪深300\n        ",
                [](py::object self, py::object, const MeasureCache &cache) -> py::object {
                    py::object prices = self.attr("market_price_list");
                    if (py::len(prices) < 2) return ok(py::float_(0.0));
                    py::object sub_cache = cache_for_sub_calls(cache);
                    // Passing prices only fills the parameter, since the measure bound above reads
                    // market_price_list itself. The day count below does use this list.
                    SubResult b = unpack_result(
                        self.attr("calculateBenchYield")(prices, py::arg("measure_dict") = sub_cache));
                    if (b.failed()) {
                        return warned_failure(self, "getBenchYield error");
                    }
                    SubResult n = unpack_result(count_trading_days(self, prices));
                    if (n.failed()) {
                        return warned_failure(self, "getTradeDays error");
                    }
                    double growth = 1 + as_double(b.value);
                    return ok(py::float_(annualize(growth, as_double(n.value))));
                });

    def_measure(meter_module(), cls, "calcExceedAnnualYield", "exceed_annual_yield",
                "\n        计算超额收益率value_list = [(date, value), (date, value)]\n        ",
                [](py::object self, py::object value_list, const MeasureCache &cache) -> py::object {
                    // The sub-measure failures in this measure are returned without a warning,
                    // unlike in the two annualised yields above.
                    if (py::len(value_list) < 2) return ok(py::float_(0.0));
                    py::object sub_cache = cache_for_sub_calls(cache);
                    SubResult y = unpack_result(
                        self.attr("calculateYield")(value_list, py::arg("measure_dict") = sub_cache));
                    if (y.failed()) return fail("getcalculateYield error");
                    SubResult b = unpack_result(
                        self.attr("calculateBenchYield")(value_list, py::arg("measure_dict") = sub_cache));
                    if (b.failed()) return fail("getBenchYield error");
                    // The days come from the strategy's dates alone, so the benchmark's closes
                    // should cover the same period for the difference to make sense.
                    SubResult n = unpack_result(count_trading_days(self, value_list));
                    if (n.failed()) return fail("getTradeDays error");
                    double period = 1 + as_double(y.value);
                    // The period yields are subtracted first and the difference is annualised.
                    // With 0.15 against 0.05 over 125 days, growth is 1.10 and the result 0.21,
                    // whereas subtracting two annualised yields would give 0.22. A benchmark ahead
                    // by more than 1 makes growth negative, which gives NaN under a fractional
                    // exponent.
                    double growth = period - as_double(b.value);
                    return ok(py::float_(annualize(growth, as_double(n.value))));
                });
}

}  // namespace vesmira::meter::returns
