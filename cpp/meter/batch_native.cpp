// The native pass of batchMeasure (batch_native.hpp). Each measure below
// mirrors the method of the class that computes it: the same cache tests and
// stores, the same sub-measures in the same order (so keys enter the cache
// in the same order), the same calendar counts, and the same arithmetic, step
// by step, on doubles. Where the method would fail, warn or raise, or an
// input is not of the plain kind read here, the pass stops (Fallback) and
// the general loop measures the index from the start; until then the pass
// has done nothing that loop would not do itself.
#include "meter/batch_native.hpp"

#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "meter/kernels.hpp"
#include "meter/measure_table.hpp"
#include "meter/return_kernels.hpp"
#include "meter/returns.hpp"
#include "meter/risk_kernels.hpp"
#include "meter/series_io.hpp"

namespace vesmira::meter {

namespace {

// Positions of the keys in the measure table.
enum Key : std::size_t {
    kStandard, kWinRate, kBenchmarkWinRate, kAnnualYield, kMaxDrawdown, kAlpha, kWinLossRatio, kBeta,
    kSharpeRatio, kInformationRatio, kVolatility, kBenchmarkVolatility, kMaxVolatility, kTradeTimes,
    kWinTimes, kLossTimes, kAverageLossYield, kAverageWinYield, kAverageWinLossRatio, kTop5WinRatio,
    kBetaPlus, kBetaMinus, kAlphaPlus, kAlphaMinus, kTreynorRatio, kKellyScore, kCalmarRatio,
    kBenchmarkAnnualYield, kBenchmarkYield, kYield, kTrackingError, kDownsideRisk, kSortino,
    kAverageYield, kAverageExtraYield, kExceedAnnualYield, kStockScore, kFuturesScore,
};

constexpr bool names(Key key, std::string_view text) { return kMeasureTable[key].key == text; }
static_assert(names(kStandard, "standard") && names(kWinRate, "win_rate") &&
              names(kBenchmarkWinRate, "benchmark_win_rate") && names(kAnnualYield, "annual_yield") &&
              names(kMaxDrawdown, "max_drawdown") && names(kAlpha, "alpha") && names(kWinLossRatio, "win_loss_ratio") &&
              names(kBeta, "beta") && names(kSharpeRatio, "sharpe_ratio") &&
              names(kInformationRatio, "information_ratio") && names(kVolatility, "volatility") &&
              names(kBenchmarkVolatility, "benchmark_volatility") && names(kMaxVolatility, "max_volatility") &&
              names(kTradeTimes, "trade_times") && names(kWinTimes, "win_times") && names(kLossTimes, "loss_times") &&
              names(kAverageLossYield, "average_loss_yield") && names(kAverageWinYield, "average_win_yield") &&
              names(kAverageWinLossRatio, "average_win_loss_ratio") && names(kTop5WinRatio, "top5Win_ratio") &&
              names(kBetaPlus, "beta+") && names(kBetaMinus, "beta-") && names(kAlphaPlus, "alpha+") &&
              names(kAlphaMinus, "alpha-") && names(kTreynorRatio, "treynor_ratio") &&
              names(kKellyScore, "kelly_score") && names(kCalmarRatio, "calmar_ratio") &&
              names(kBenchmarkAnnualYield, "benchmark_annual_yield") && names(kBenchmarkYield, "benchmark_yield") &&
              names(kYield, "yield") && names(kTrackingError, "tracking_error") &&
              names(kDownsideRisk, "downside_risk") && names(kSortino, "sortino") &&
              names(kAverageYield, "average_yield") && names(kAverageExtraYield, "average_extra_yield") &&
              names(kExceedAnnualYield, "exceed_annual_yield") && names(kStockScore, "stock_score") &&
              names(kFuturesScore, "futures_score") && kFuturesScore + 1 == kMeasureCount);

// The fields the pass reads, straight from the instance's dict.
enum Field : std::size_t {
    kRatioByDate, kPriceByDate, kPriceList, kRatioList, kRiskFreeRate, kMeasureFunction, kDateList, kNoIndex,
    kDayCounts, kDayCount,
};
constexpr const char *kFieldNames[] = {"market_ratio_dict", "market_price_dict", "market_price_list",
                                       "market_ratio_list", "risk_free_rate",    "measure_function",
                                       "date_list",         "calculate_no_index", "_calendar_day_counts",
                                       "calendarDays"};

// Methods the batch and its measures call by name besides those of the table.
constexpr const char *kHelperMethods[] = {"getMeasureFunction",    "modValueList",      "getShouyiList",
                                          "getDeltaShouyiList",    "getBenchMarkRatioList", "countCalendarDays",
                                          "getRiskFreeRate",       "_PerformanceMeter__calculateBetaMeta"};

// Cache keys of the series that the measures of a batch store and read back.
constexpr const char *kSeriesKeys[] = {"RatioList", "DetaList", "DeltaShouyiList"};

PyObject *interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return s;
}

// What the class defines, noted once and held for the life of the process,
// as the class holds the same objects.
struct OwnMethods {
    // Each method called by name: its interned name and the class's own entry.
    std::vector<std::pair<PyObject *, PyObject *>> by_name;
    // Per table key: its interned text, and the function that its entry of
    // measure_function is bound from.
    std::array<PyObject *, kMeasureCount> key_text{};
    std::array<PyObject *, kMeasureCount> table_function{};
    std::array<PyObject *, std::size(kFieldNames)> field_name{};
    std::array<PyObject *, std::size(kSeriesKeys)> series_key{};
    PyObject *position_of_key = nullptr;  // dict: key text -> position in the table
    // The calendar methods a meter class comes with, each with the dict of
    // its module and the getAllTradeDays that module imported.
    struct Calendar {
        PyObject *method, *module_dict, *function;
    };
    std::vector<Calendar> calendars;
    PyObject *calendar_method_name = nullptr, *calendar_function_name = nullptr;
    // The module's dict, and the copy module and deepcopy it imported.
    PyObject *module_dict = nullptr, *copy_module = nullptr, *deepcopy = nullptr;
    PyObject *copy_name = nullptr, *deepcopy_name = nullptr;
};

OwnMethods *own = nullptr;

// ------------------------------------------------------------ stopping

// Thrown where the general loop must measure the index.
struct Fallback {};

// Thrown where the value list's dates are not the index's own, place by
// place: modValueList must align them.
struct NotAligned {};

[[noreturn]] void fall_back() { throw Fallback{}; }

// A finite exact float, read without running Python code.
double finite_float(PyObject *o) {
    if (!o || !PyFloat_CheckExact(o)) fall_back();
    double x = PyFloat_AS_DOUBLE(o);
    if (!std::isfinite(x)) fall_back();
    return x;
}

// ------------------------------------------------ the interpreter's arithmetic

// a / b on floats: ZeroDivisionError for a zero b, which fails the measure.
double float_div(double a, double b) {
    if (b == 0.0) fall_back();
    return a / b;
}

// numpy's float64 operations compute as the interpreter's floats do, and
// report through np.seterr (a warning by default, or an error) a NaN made
// from numbers, an infinity made from finite numbers (overflow, division by
// zero) and a result too small for a normal double (underflow). The pass
// leaves any such operation to the general loop, whether the operand there
// is numpy's (a beta, a drawdown) or a caller's float.
double numpy_result(double a, double b, double r) {
    if (std::isnan(r) && !std::isnan(a) && !std::isnan(b)) fall_back();
    if (std::isinf(r) && std::isfinite(a) && std::isfinite(b)) fall_back();
    if (r != 0.0 && std::fabs(r) < DBL_MIN) fall_back();
    return r;
}

double numpy_add(double a, double b) { return numpy_result(a, b, a + b); }
double numpy_sub(double a, double b) { return numpy_result(a, b, a - b); }

double numpy_mul(double a, double b) {
    double r = a * b;
    if (r == 0.0 && a != 0.0 && b != 0.0 && std::isfinite(a) && std::isfinite(b)) fall_back();  // underflow
    return numpy_result(a, b, r);
}

double numpy_div(double a, double b) {
    if (b == 0.0) fall_back();  // a float divisor raises, numpy's warns
    double r = a / b;
    if (r == 0.0 && a != 0.0 && std::isfinite(a) && std::isfinite(b)) fall_back();  // underflow
    return numpy_result(a, b, r);
}

// The annual rate of a growth over a count of trading days, or a stop where
// the interpreter's power raises.
double annual_rate(double growth, double days) {
    try {
        return returns::annualize(growth, days);
    } catch (py::error_already_set &) {
        fall_back();
    }
}

// A number that a caller may leave in the cache for the pass to use: any
// float but a signalling NaN, which numpy's operations would report.
bool usable_cached_value(PyObject *value) {
    if (!PyFloat_CheckExact(value)) return false;
    double x = PyFloat_AS_DOUBLE(value);
    return !std::isnan(x) || (std::bit_cast<std::uint64_t>(x) & (std::uint64_t{1} << 51)) != 0;
}

// ---------------------------------------------------------------- the cache

// The index's cache as the general loop would fill it: the values of the
// measure keys, in the order the keys entered it. Series keys are not
// tracked: each series is computed once here, and a cached one reads the same.
class NativeCache {
  public:
    bool has(std::size_t key) const { return present_[key]; }
    double get(std::size_t key) const { return value_[key]; }
    // A key stored again keeps its place, as in a dict.
    void put(std::size_t key, double value) {
        if (!present_[key]) {
            present_[key] = true;
            order_.push_back(key);
        }
        value_[key] = value;
    }
    const std::vector<std::size_t> &order() const { return order_; }

  private:
    std::array<double, kMeasureCount> value_{};
    std::array<bool, kMeasureCount> present_{};
    std::vector<std::size_t> order_;
};

// The position of a table key given as an exact str, or nullopt.
std::optional<std::size_t> position_of(PyObject *text) {
    if (!PyUnicode_CheckExact(text)) return std::nullopt;
    PyObject *position = PyDict_GetItemWithError(own->position_of_key, text);
    if (!position) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;
    }
    return PyLong_AsSize_t(position);
}

// The caller's values (the index's copy of them) as the pass's cache: each
// measure key's value must be a usable float; a series the measures would
// read back stops the pass; other keys are never read and stay out.
void fill_from_caller(py::handle cache, NativeCache &native) {
    if (!PyDict_CheckExact(cache.ptr())) fall_back();
    Py_ssize_t at = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(cache.ptr(), &at, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) fall_back();  // its __eq__ could run in a lookup
        if (std::optional<std::size_t> position = position_of(key)) {
            if (!usable_cached_value(value)) fall_back();
            native.put(*position, PyFloat_AS_DOUBLE(value));
            continue;
        }
        for (PyObject *series : own->series_key)
            if (PyUnicode_Compare(key, series) == 0) fall_back();
    }
}

// ------------------------------------------------------------ the measures

struct ListEnds {
    Py_ssize_t length = 0;
    py::object first_date, last_date;  // held: a calendar count may run Python code
    double first = 0.0, last = 0.0;
};

// The dates of the first and last points of one side of the up/down split.
struct SideEnds {
    py::object first_date, last_date;
};

}  // namespace

class IndexPass {
  public:
    // Reads the points (the value list, as aligned with the index), the
    // benchmark's return and close filed under the date of each point from
    // the second on, and the returns of market_ratio_list, in one pass that
    // runs no Python code: no point can be taken away while it is read.
    // Later, only a calendar count may run Python code; what the pass needs
    // of the points by then is read or held.
    //
    // Given the index's dates (date_list), the points' dates must be those,
    // place by place, or NotAligned is thrown: what modValueList tests
    // before it hands the value list back unchanged. Their objects are then
    // the ones looked for in the maps, which the load filed under them.
    IndexPass(py::handle self, py::handle fields, py::handle points, PyObject *index_dates)
        : self_(self), fields_(fields) {
        PyObject *ratio_by_date = field(kRatioByDate), *price_by_date = field(kPriceByDate);
        PyObject *ratio_list = field(kRatioList);
        if (!PyList_CheckExact(points.ptr()) || !PyDict_CheckExact(ratio_by_date) ||
            !PyDict_CheckExact(price_by_date) || !PyList_CheckExact(ratio_list))
            fall_back();
        n_ = static_cast<std::size_t>(PyList_GET_SIZE(points.ptr()));
        if (index_dates && static_cast<std::size_t>(PyList_GET_SIZE(index_dates)) != n_) throw NotAligned{};
        if (n_ < 2) fall_back();
        DictWalk ratio_of(ratio_by_date), close_of(price_by_date);
        values_.resize(n_);
        step_benchmark_.resize(n_ - 1);
        step_closes_.resize(n_ - 1);
        // The date of point i: its own, or the index's of the same text.
        auto date_of = [&](std::size_t i) {
            return index_dates ? PyList_GET_ITEM(index_dates, static_cast<Py_ssize_t>(i))
                               : PyTuple_GET_ITEM(PyList_GET_ITEM(points.ptr(), static_cast<Py_ssize_t>(i)), 0);
        };
        // market_ratio_list holds the very floats filed for the steps, in
        // their order (as the load files them): its returns are theirs.
        listed_are_filed_ = static_cast<std::size_t>(PyList_GET_SIZE(ratio_list)) == n_ - 1;
        // Dates are compared as numbers where they are eight ASCII characters.
        PyObject *previous = nullptr;
        std::uint64_t previous_number = 0;
        for (std::size_t i = 0; i < n_; ++i) {
            PyObject *point = PyList_GET_ITEM(points.ptr(), static_cast<Py_ssize_t>(i));
            if (!PyTuple_CheckExact(point) || PyTuple_GET_SIZE(point) != 2) fall_back();
            PyObject *date = PyTuple_GET_ITEM(point, 0);
            if (!PyUnicode_CheckExact(date)) fall_back();
            std::uint64_t number = date_number(date);
            if (index_dates) {
                PyObject *index_date = PyList_GET_ITEM(index_dates, static_cast<Py_ssize_t>(i));
                bool same = number && PyUnicode_CheckExact(index_date) ? number == date_number(index_date)
                                                                       : same_text(date, index_date);
                if (!same) throw NotAligned{};
                date = index_date;
            }
            values_[i] = finite_float(PyTuple_GET_ITEM(point, 1));
            if (values_[i] == 0.0) fall_back();  // a divisor of the returns and yields
            // Ascending dates repeat none: each step keeps its own return,
            // and the up/down sides keep the order of their points.
            if (previous && !(number && previous_number ? previous_number < number : text_before(previous, date)))
                fall_back();
            previous = date;
            previous_number = number;
            if (i == 0) continue;
            PyObject *ratio = ratio_of.next_value(date);
            step_benchmark_[i - 1] = finite_float(ratio);
            // The close is looked for by the key that filed the return, the
            // same text: the closes' map most likely holds that very object,
            // found then without reading its text.
            step_closes_[i - 1] = finite_float(close_of.next_value(ratio_of.last_key()));
            if (listed_are_filed_) {
                PyObject *item = PyList_GET_ITEM(ratio_list, static_cast<Py_ssize_t>(i - 1));
                listed_are_filed_ = PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2 && PyTuple_GET_ITEM(item, 1) == ratio;
            }
        }
        if (!listed_are_filed_) {
            listed_ratios_.resize(static_cast<std::size_t>(PyList_GET_SIZE(ratio_list)));
            for (std::size_t j = 0; j < listed_ratios_.size(); ++j) {
                PyObject *item = PyList_GET_ITEM(ratio_list, static_cast<Py_ssize_t>(j));
                if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) fall_back();
                listed_ratios_[j] = finite_float(PyTuple_GET_ITEM(item, 1));
            }
        }
        first_date_ = py::reinterpret_borrow<py::object>(date_of(0));
        last_date_ = py::reinterpret_borrow<py::object>(date_of(n_ - 1));
        benchmark_ = kernels::centred(step_benchmark_);
        split_ = kernels::split_at_mean(benchmark_);
        // Step i ends at point i + 1.
        auto ends = [&](const std::vector<std::size_t> &steps) {
            SideEnds side;
            if (!steps.empty()) {
                side.first_date = py::reinterpret_borrow<py::object>(date_of(steps.front() + 1));
                side.last_date = py::reinterpret_borrow<py::object>(date_of(steps.back() + 1));
            }
            return side;
        };
        above_ = ends(split_.above);
        at_or_below_ = ends(split_.at_or_below);
    }

    // The index's cache as the general loop starts it.
    void take_caller_values(py::handle cache) { fill_from_caller(cache, cache_); }
    const NativeCache &cache() const { return cache_; }

    // The table's method for the key, as the batch loop calls it.
    void measure(std::size_t key) {
        switch (key) {
            case kStandard: standard(); break;
            case kWinRate: win_rate(); break;
            case kBenchmarkWinRate: benchmark_win_rate(); break;
            case kAnnualYield: annual_yield(); break;
            case kMaxDrawdown: max_drawdown(); break;
            case kAlpha: alpha(); break;
            case kWinLossRatio: win_loss_ratio(); break;
            case kBeta: beta(); break;
            case kSharpeRatio: sharpe_ratio(); break;
            case kInformationRatio: information_ratio(); break;
            case kVolatility: volatility(); break;
            case kBenchmarkVolatility: benchmark_volatility(); break;
            case kMaxVolatility: max_volatility(); break;
            case kTradeTimes: trade_times(); break;
            case kWinTimes: win_times(); break;
            case kLossTimes: loss_times(); break;
            case kAverageLossYield: average_loss_yield(); break;
            case kAverageWinYield: average_win_yield(); break;
            case kAverageWinLossRatio: average_win_loss_ratio(); break;
            case kTop5WinRatio: top5_win_ratio(); break;
            case kBetaPlus: case kBetaMinus: dual_beta(); break;
            case kAlphaPlus: case kAlphaMinus: dual_alpha(); break;
            case kTreynorRatio: treynor_ratio(); break;
            case kKellyScore: kelly_score(); break;
            case kCalmarRatio: calmar_ratio(); break;
            case kBenchmarkAnnualYield: benchmark_annual_yield(); break;
            case kBenchmarkYield: benchmark_yield(); break;
            case kYield: yield(); break;
            case kTrackingError: tracking_error(); break;
            case kDownsideRisk: downside_risk(); break;
            case kSortino: sortino(); break;
            case kAverageYield: average_yield(); break;
            case kAverageExtraYield: average_extra_yield(); break;
            case kExceedAnnualYield: exceed_annual_yield(); break;
            case kStockScore: stock_score(); break;
            case kFuturesScore: futures_score(); break;
        }
    }

  private:
    // The measure protocol: a cached value is returned as it is; a computed
    // one is stored after whatever its sub-measures stored.
    template <class Compute>
    double cached(std::size_t key, Compute compute) {
        if (cache_.has(key)) return cache_.get(key);
        double value = compute();
        cache_.put(key, value);
        return value;
    }

    // What a kernel gives once, given again: every kernel here is a pure
    // function of what the pass read, so a measure that the class computes
    // afresh gets the same bits from the first computation.
    template <class T, class Compute>
    static const T &once(std::optional<T> &slot, Compute compute) {
        if (!slot) slot = compute();
        return *slot;
    }

    // ---------------------------------------------------------- inputs

    // The returns of market_ratio_list (getBenchMarkRatioList).
    const std::vector<double> &listed_ratios() const { return listed_are_filed_ ? step_benchmark_ : listed_ratios_; }

    // A field as reading the attribute gives it (the instance's dict entry:
    // plain_fields ruled out class attributes that could answer instead).
    PyObject *field(Field f) {
        PyObject *value = PyDict_GetItemWithError(fields_.ptr(), own->field_name[f]);
        if (!value) {
            if (PyErr_Occurred()) throw py::error_already_set();
            fall_back();  // the general loop meets the AttributeError
        }
        return value;
    }

    double risk_free_rate() {
        return once(risk_free_rate_, [&] { return finite_float(field(kRiskFreeRate)); });
    }

    // market_price_list's length, and the dates and closes at its ends.
    const ListEnds &price_ends() {
        return once(price_ends_, [&] {
            PyObject *list = field(kPriceList);
            if (!PyList_CheckExact(list) || PyList_GET_SIZE(list) == 0) fall_back();
            ListEnds ends;
            ends.length = PyList_GET_SIZE(list);
            auto end = [&](Py_ssize_t i, py::object &date, double &close) {
                PyObject *item = PyList_GET_ITEM(list, i);
                if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) fall_back();
                date = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item, 0));
                if (!PyUnicode_CheckExact(date.ptr())) fall_back();
                close = finite_float(PyTuple_GET_ITEM(item, 1));
            };
            end(0, ends.first_date, ends.first);
            end(ends.length - 1, ends.last_date, ends.last);
            return ends;
        });
    }

    // --------------------------------------------------------- series

    // getShouyiList: the daily relative returns ("RatioList"), which are also
    // the strategy's side of every step against the benchmark.
    const std::vector<double> &returns() { return once(returns_, [&] { return kernels::daily_returns(values_); }); }

    // getShouyiList(ratio=False): the daily changes ("DetaList").
    const std::vector<double> &changes() { return once(changes_, [&] { return kernels::daily_changes(values_); }); }

    // getDeltaShouyiList: the returns less market_ratio_list's, place by
    // place ("DeltaShouyiList"); lengths numpy cannot broadcast raise.
    const std::vector<double> &excess() {
        return once(excess_, [&] {
            const std::vector<double> &own_returns = returns();
            std::optional<std::vector<double>> excess = kernels::excess_returns(own_returns, listed_ratios());
            if (!excess) fall_back();
            return std::move(*excess);
        });
    }

    // The returns less the benchmark's of the same date, step by step.
    const std::vector<double> &excess_by_date() {
        return once(excess_by_date_, [&] { return *kernels::excess_returns(returns(), step_benchmark_); });
    }

    // The series with their means, for the statistics about them.
    const kernels::Centred &centred_returns() {
        return once(centred_returns_, [&] { return kernels::centred(returns()); });
    }
    const kernels::Centred &centred_excess() {
        return once(centred_excess_, [&] { return kernels::centred(excess()); });
    }
    const kernels::Centred &centred_excess_by_date() {
        return once(centred_excess_by_date_, [&] { return kernels::centred(excess_by_date()); });
    }

    const std::vector<double> &gains() { return once(gains_, [&] { return kernels::gains_of(returns()); }); }
    const std::vector<double> &losses() { return once(losses_, [&] { return kernels::losses_of(returns()); }); }

    double return_volatility() {
        return once(return_volatility_, [&] { return kernels::annualised_volatility(centred_returns()); });
    }

    double drawdown() {
        return once(drawdown_, [&] {
            std::optional<double> drawdown = kernels::max_drawdown(values_);
            if (!drawdown) fall_back();
            return *drawdown;
        });
    }

    // ------------------------------------------------------- calendar

    // countCalendarDays(start, end), the class's own, called where the
    // general loop calls it: its memo and its calls of get_all_trade_days
    // come out the same. A failed count fails the measure.
    double trading_days(const py::object &start, const py::object &end) {
        py::object count = remembered_count(start, end);
        if (!count) {
            SubResult days = unpack_result(count_calendar_days(self_, start, end));
            if (days.failed()) fall_back();
            count = std::move(days.value);
        }
        if (!PyLong_CheckExact(count.ptr())) fall_back();
        double days = PyLong_AsDouble(count.ptr());
        if (days == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return days;
    }

    // What countCalendarDays does for a period it remembers, done here: the
    // count filed in the meter's exact dict of counts becomes calendarDays
    // (the instance's dict entry, as setting the attribute makes it:
    // plain_fields ruled out anything else) and is the answer. A null
    // object for a period not remembered so.
    py::object remembered_count(const py::object &start, const py::object &end) {
        PyObject *counts = PyDict_GetItemWithError(fields_.ptr(), own->field_name[kDayCounts]);
        if (!counts || !PyDict_CheckExact(counts)) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::object();
        }
        py::object held = py::reinterpret_borrow<py::object>(counts);
        py::object period = py::reinterpret_steal<py::object>(PyTuple_Pack(2, start.ptr(), end.ptr()));
        if (!period) throw py::error_already_set();
        PyObject *count = PyDict_GetItemWithError(counts, period.ptr());
        if (!count) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::object();
        }
        py::object answer = py::reinterpret_borrow<py::object>(count);
        if (PyDict_SetItem(fields_.ptr(), own->field_name[kDayCount], answer.ptr()) < 0) throw py::error_already_set();
        return answer;
    }

    // calculateAnnualizedReturns without a cache, for a list of `length`
    // points from (first_date, first) to (last_date, last).
    double annual_return(std::size_t length, double first, double last, const py::object &first_date,
                         const py::object &last_date) {
        if (length < 2) return 0.0;
        if (first == 0.0) fall_back();
        double period = kernels::period_yield(first, last);
        double days = trading_days(first_date, last_date);
        return annual_rate(1 + period, days);
    }

    double own_annual_return() { return annual_return(n_, values_.front(), values_.back(), first_date_, last_date_); }

    // ---------------------------------------------- return statistics

    double yield() {
        return cached(kYield, [&] { return kernels::period_yield(values_.front(), values_.back()); });
    }

    // calculateBenchYield: over market_price_list, whatever list it is handed.
    double benchmark_yield_value() {
        const ListEnds &prices = price_ends();
        if (prices.first == 0.0) fall_back();
        double yield = kernels::period_yield(prices.first, prices.last);
        return prices.length < 2 ? 0.0 : yield;
    }

    double benchmark_yield() { return cached(kBenchmarkYield, [&] { return benchmark_yield_value(); }); }

    double annual_yield() {
        return cached(kAnnualYield, [&] {
            double period = yield();
            double days = trading_days(first_date_, last_date_);
            return annual_rate(1 + period, days);
        });
    }

    double benchmark_annual_yield() {
        return cached(kBenchmarkAnnualYield, [&] {
            const ListEnds &prices = price_ends();
            if (prices.length < 2) return 0.0;
            double period = benchmark_yield();
            double days = trading_days(prices.first_date, prices.last_date);
            return annual_rate(1 + period, days);
        });
    }

    double exceed_annual_yield() {
        return cached(kExceedAnnualYield, [&] {
            double period = yield();
            double benchmark = benchmark_yield();
            double days = trading_days(first_date_, last_date_);
            return annual_rate((1 + period) - benchmark, days);
        });
    }

    double max_drawdown() { return cached(kMaxDrawdown, [&] { return drawdown(); }); }

    double trade_times() { return cached(kTradeTimes, [&] { return static_cast<double>(n_ - 1); }); }

    double win_times() {
        return cached(kWinTimes, [&] { return static_cast<double>(kernels::count_gains(changes())); });
    }

    double loss_times() {
        return cached(kLossTimes, [&] { return static_cast<double>(kernels::count_losses(changes())); });
    }

    double win_loss_ratio() {
        return cached(kWinLossRatio, [&] { return kernels::money_win_loss_ratio(changes()); });
    }

    double win_rate() { return cached(kWinRate, [&] { return kernels::win_rate(returns()); }); }

    double average_win_yield() { return cached(kAverageWinYield, [&] { return kernels::mean(gains()); }); }

    double average_loss_yield() { return cached(kAverageLossYield, [&] { return kernels::mean(losses()); }); }

    double average_win_loss_ratio() {
        return cached(kAverageWinLossRatio, [&] {
            double win = average_win_yield();
            double loss = average_loss_yield();
            return kernels::yield_win_loss_ratio(win, loss);
        });
    }

    double kelly_score() {
        return cached(kKellyScore, [&] {
            double p = win_rate();
            double b = average_win_loss_ratio();
            if (b == 0.0) fall_back();  // no Kelly fraction: the measure fails
            return kernels::kelly_score(p, b);
        });
    }

    double average_yield() { return cached(kAverageYield, [&] { return centred_returns().mean; }); }

    double average_extra_yield() { return cached(kAverageExtraYield, [&] { return centred_excess().mean; }); }

    double benchmark_win_rate() {
        return cached(kBenchmarkWinRate, [&] {
            if (excess().empty()) fall_back();
            return kernels::beat_rate(excess());
        });
    }

    // calculateTopPercentIncomeRatio at its default percent, 0.05.
    double top5_win_ratio() {
        return cached(kTop5WinRatio, [&] {
            std::vector<double> ranked = kernels::ranked(gains(), true);
            double side_total = kernels::sum(ranked);
            if (ranked.empty() || side_total == 0) fall_back();
            // int(n * abs(0.05)), at most n - 1: the interpreter's float
            // product of the count, truncated.
            std::size_t n = ranked.size();
            std::size_t max_id = static_cast<std::size_t>(static_cast<double>(n) * 0.05);
            if (max_id > n - 1) max_id = n - 1;
            return kernels::top_group_share(ranked, max_id + 1, side_total);
        });
    }

    double stock_score() {
        return cached(kStockScore, [&] {
            // Every term afresh, without the cache.
            double sharpe = sharpe_value();
            double period = kernels::period_yield(values_.front(), values_.back());
            double benchmark = benchmark_yield_value();
            return kernels::stock_score(sharpe, period, benchmark, return_volatility(), drawdown());
        });
    }

    double futures_score() {
        return cached(kFuturesScore, [&] {
            double sharpe = sharpe_value();
            double annual = own_annual_return();
            return kernels::futures_score(sharpe, annual, drawdown());
        });
    }

    // ----------------------------------------------------- risk measures

    double standard() { return cached(kStandard, [&] { return kernels::stdev(centred_excess(), 0); }); }

    double volatility() { return cached(kVolatility, [&] { return return_volatility(); }); }

    double benchmark_volatility() {
        return cached(kBenchmarkVolatility, [&] { return kernels::annualised_volatility(listed_ratios()); });
    }

    double max_volatility() { return cached(kMaxVolatility, [&] { return kernels::spread_over_low(values_); }); }

    double beta() { return cached(kBeta, [&] { return kernels::beta(benchmark_, centred_returns()); }); }

    // realized - (rf + (market - rf) * beta), grouped so; numpy's operations
    // once beta is numpy's.
    double alpha_of(double realized, double market, double beta) {
        double rf = risk_free_rate();
        return numpy_sub(realized, numpy_add(rf, numpy_mul(market - rf, beta)));
    }

    double alpha() {
        return cached(kAlpha, [&] {
            double realized = annual_yield();
            const ListEnds &prices = price_ends();
            double market = annual_return(static_cast<std::size_t>(prices.length), prices.first, prices.last,
                                          prices.first_date, prices.last_date);
            return alpha_of(realized, market, beta());
        });
    }

    // calculateSharpeRatio's value: volatility and annual yield afresh.
    double sharpe_value() {
        double vol = return_volatility();
        double annual = own_annual_return();
        return float_div((annual - risk_free_rate()) * 1.0, vol);
    }

    double sharpe_ratio() { return cached(kSharpeRatio, [&] { return sharpe_value(); }); }

    // The count between the first and last dates guards these two.
    double information_ratio() {
        return cached(kInformationRatio, [&] {
            trading_days(first_date_, last_date_);
            return kernels::information_ratio(centred_excess_by_date());
        });
    }

    double tracking_error() {
        return cached(kTrackingError, [&] {
            trading_days(first_date_, last_date_);
            return kernels::tracking_error(centred_excess_by_date());
        });
    }

    double downside_risk() {
        return cached(kDownsideRisk, [&] { return kernels::downside_risk(returns(), step_benchmark_); });
    }

    double treynor_ratio() {
        return cached(kTreynorRatio, [&] {
            double realized = annual_yield();
            double b = beta();
            return numpy_div((realized - risk_free_rate()) * 1.0, b);
        });
    }

    double calmar_ratio() {
        return cached(kCalmarRatio, [&] {
            double annual = annual_yield();
            double max_drawdown_value = max_drawdown();
            return numpy_div(annual * 1.0, max_drawdown_value);
        });
    }

    double sortino() {
        return cached(kSortino, [&] {
            double annual = annual_yield();
            double rate = risk_free_rate();
            double downside = downside_risk();
            return float_div(annual - rate, downside);
        });
    }

    // ------------------------------------------- up- and down-market days

    void dual_beta() {
        if (cache_.has(kBetaPlus) && cache_.has(kBetaMinus)) return;
        double plus = side_beta(split_.above), minus = side_beta(split_.at_or_below);
        cache_.put(kBetaPlus, plus);
        cache_.put(kBetaMinus, minus);
    }

    // Beta over the steps of one side, as they are.
    double side_beta(const std::vector<std::size_t> &steps) {
        return kernels::beta(kernels::gather(step_benchmark_, steps), kernels::gather(returns(), steps));
    }

    // calculateAlpha of one side: its points (step i ends at point i + 1)
    // against the closes of their dates, as if the days were consecutive.
    double side_alpha(const std::vector<std::size_t> &steps, const SideEnds &ends) {
        std::size_t m = steps.size();
        double realized = 0.0, market = 0.0;
        if (m >= 2) {
            realized = annual_return(m, values_[steps.front() + 1], values_[steps.back() + 1], ends.first_date,
                                     ends.last_date);
            market = annual_return(m, step_closes_[steps.front()], step_closes_[steps.back()], ends.first_date,
                                   ends.last_date);
        }
        // The side's own steps, from one of its points to the next.
        std::vector<double> benchmark, strategy;
        if (m >= 2) {
            benchmark.reserve(m - 1);
            strategy.reserve(m - 1);
        }
        for (std::size_t j = 1; j < m; ++j) {
            strategy.push_back(kernels::daily_return(values_[steps[j - 1] + 1], values_[steps[j] + 1]));
            benchmark.push_back(step_benchmark_[steps[j]]);
        }
        return alpha_of(realized, market, kernels::beta(benchmark, strategy));
    }

    void dual_alpha() {
        if (cache_.has(kAlphaPlus) && cache_.has(kAlphaMinus)) return;
        double plus = side_alpha(split_.above, above_);
        double minus = side_alpha(split_.at_or_below, at_or_below_);
        cache_.put(kAlphaPlus, plus);
        cache_.put(kAlphaMinus, minus);
    }

    py::handle self_, fields_;
    NativeCache cache_;
    std::size_t n_ = 0;
    // The points' values, the benchmark's returns and closes by the steps'
    // dates, and the returns of market_ratio_list unless they are the steps'.
    std::vector<double> values_, step_benchmark_, step_closes_, listed_ratios_;
    bool listed_are_filed_ = false;
    py::object first_date_, last_date_;
    kernels::Centred benchmark_;  // the steps' benchmark returns
    kernels::MeanSplit split_;
    SideEnds above_, at_or_below_;

    std::optional<double> risk_free_rate_, return_volatility_, drawdown_;
    std::optional<kernels::Centred> centred_returns_, centred_excess_, centred_excess_by_date_;
    std::optional<std::vector<double>> returns_, changes_, excess_, excess_by_date_, gains_, losses_;
    std::optional<ListEnds> price_ends_;
};

namespace {

// ---------------------------------------------------------- eligibility

// The module global `name` is still `expected`: nothing put another in its place.
bool global_is(PyObject *module_dict, PyObject *name, PyObject *expected) {
    PyObject *value = PyDict_GetItemWithError(module_dict, name);
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value == expected;
}

// The day counts read trading days that a meter came with: its class's
// get_all_trade_days is that of the meter or of its stock variant, the
// instance binds none, and the module whose getAllTradeDays that method calls
// still holds the one it imported. Another calendar may run a caller's code
// in the middle of the pass, after it has read its inputs.
bool calendar_is_own(PyTypeObject *type, PyObject *fields) {
    PyObject *method = _PyType_Lookup(type, own->calendar_method_name);
    if (PyDict_GetItemWithError(fields, own->calendar_method_name)) return false;
    if (PyErr_Occurred()) throw py::error_already_set();
    for (const OwnMethods::Calendar &calendar : own->calendars)
        if (method == calendar.method)
            return global_is(calendar.module_dict, own->calendar_function_name, calendar.function);
    return false;
}

// Whether copy.deepcopy copies `value` without calling anything but its own
// code: numbers, texts and None, in exact lists and dicts nested a few
// levels deep at most.
bool plain_data(PyObject *value, int depth) {
    if (value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
        PyUnicode_CheckExact(value))
        return true;
    if (depth == 0) return false;
    if (PyList_CheckExact(value)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i)
            if (!plain_data(PyList_GET_ITEM(value, i), depth - 1)) return false;
        return true;
    }
    if (PyDict_CheckExact(value)) {
        Py_ssize_t at = 0;
        PyObject *key = nullptr, *item = nullptr;
        while (PyDict_Next(value, &at, &key, &item))
            if (!plain_data(key, depth - 1) || !plain_data(item, depth - 1)) return false;
        return true;
    }
    return false;
}

// The instance's dict, when the meter reads and sets its attributes the
// usual way and every method called by name is the class's own: no class of
// the meter's puts another in its place, the instance binds none of those
// names, no class makes a data descriptor of a field the pass reads or sets
// (that could run code), and the calendar is one a meter came with. nullopt
// otherwise.
std::optional<py::object> plain_fields(py::handle self) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_setattro != PyObject_GenericSetAttr)
        return std::nullopt;
    PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) throw py::error_already_set();
    py::object fields = py::reinterpret_steal<py::object>(dict);
    if (!PyDict_CheckExact(dict)) return std::nullopt;
    for (const auto &[name, entry] : own->by_name) {
        if (_PyType_Lookup(type, name) != entry) return std::nullopt;
        if (PyDict_GetItemWithError(dict, name)) return std::nullopt;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    for (PyObject *name : own->field_name) {
        PyObject *attribute = _PyType_Lookup(type, name);
        if (attribute && Py_TYPE(attribute)->tp_descr_set) return std::nullopt;
    }
    if (!calendar_is_own(type, dict)) return std::nullopt;
    return fields;
}

// The table positions of an exact list or tuple of table keys given as exact strs.
std::optional<std::vector<std::size_t>> key_positions(py::handle names) {
    PyObject *o = names.ptr();
    if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) return std::nullopt;
    std::vector<std::size_t> keys;
    keys.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(o)));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
        std::optional<std::size_t> position = position_of(PySequence_Fast_ITEMS(o)[i]);
        if (!position) return std::nullopt;
        keys.push_back(*position);
    }
    return keys;
}

// Each selected key's entry of measure_function (an exact dict) is the
// class's method for it, bound to this meter.
bool table_is_own(py::handle self, PyObject *functions, const std::vector<std::size_t> &keys) {
    if (!functions || !PyDict_CheckExact(functions)) return false;
    for (std::size_t key : keys) {
        PyObject *bound = PyDict_GetItemWithError(functions, own->key_text[key]);
        if (!bound && PyErr_Occurred()) throw py::error_already_set();
        if (!bound || !PyMethod_Check(bound) || PyMethod_GET_FUNCTION(bound) != own->table_function[key] ||
            PyMethod_GET_SELF(bound) != self.ptr())
            return false;
    }
    return true;
}

// Runs a step of the native pass: Fallback, and any error but an interrupt
// (which goes on as in the general loop), give `refused`.
template <class Step, class Result>
Result attempt(Step step, Result refused) {
    try {
        return step();
    } catch (Fallback &) {
        return refused;
    } catch (py::error_already_set &err) {
        if (is_interrupt(err)) throw;
        return refused;
    }
}

}  // namespace

std::unique_ptr<NativeIndex> NativeIndex::open(py::handle self, py::handle selected, py::handle black_list) {
    return attempt(
        [&]() -> std::unique_ptr<NativeIndex> {
            std::optional<py::object> fields = plain_fields(self);
            if (!fields) return nullptr;
            std::optional<std::vector<std::size_t>> keys = key_positions(selected);
            std::optional<std::vector<std::size_t>> black = key_positions(black_list);
            if (!keys || !black) return nullptr;
            PyObject *functions = PyDict_GetItemWithError(fields->ptr(), own->field_name[kMeasureFunction]);
            if (!functions && PyErr_Occurred()) throw py::error_already_set();
            if (!table_is_own(self, functions, *keys)) return nullptr;
            std::vector<bool> listed(kMeasureCount);
            for (std::size_t key : *black) listed[key] = true;
            return std::unique_ptr<NativeIndex>(new NativeIndex(self, std::move(*fields), std::move(*keys), std::move(listed)));
        },
        std::unique_ptr<NativeIndex>());
}

NativeIndex::NativeIndex(py::handle self, py::object fields, std::vector<std::size_t> keys, std::vector<bool> black)
    : self_(self), fields_(std::move(fields)), keys_(std::move(keys)), black_(std::move(black)) {}

NativeIndex::~NativeIndex() = default;

NativeIndex::Read NativeIndex::read(py::handle points, PyObject *index_dates) {
    return attempt(
        [&] {
            try {
                pass_ = std::make_unique<IndexPass>(self_, fields_, points, index_dates);
                return Read::Done;
            } catch (NotAligned &) {
                return Read::NotAligned;
            }
        },
        Read::Refused);
}

// modValueList hands the value list back as it is when the meter measures
// without an index, or when the list's dates are the index's own, place by
// place (an exact list of points whose dates are exact strs, against an
// exact list of strictly ascending exact strs, as long).
NativeIndex::Read NativeIndex::read_unaligned(py::handle value_list) {
    PyObject *no_index = PyDict_GetItemWithError(fields_.ptr(), own->field_name[kNoIndex]);
    if (no_index == Py_True) return read(value_list, nullptr);
    PyObject *index_dates = PyDict_GetItemWithError(fields_.ptr(), own->field_name[kDateList]);
    if (no_index != Py_False || !index_dates || !PyList_CheckExact(index_dates)) {
        PyErr_Clear();  // the general loop meets what went wrong
        return Read::Refused;
    }
    return read(value_list, index_dates);
}

NativeIndex::Read NativeIndex::read_aligned(py::handle aligned) { return read(aligned, nullptr); }

bool NativeIndex::still_own() const {
    return attempt([&] { return plain_fields(self_).has_value(); }, false);
}

bool NativeIndex::copies_plainly(py::handle measure_dict) {
    constexpr int kPlainDepth = 16;
    return attempt(
        [&] {
            if (!global_is(own->module_dict, own->copy_name, own->copy_module)) return false;
            PyObject *copy_functions = PyModule_GetDict(own->copy_module);
            return global_is(copy_functions, own->deepcopy_name, own->deepcopy) &&
                   plain_data(measure_dict.ptr(), kPlainDepth);
        },
        false);
}

std::optional<py::dict> NativeIndex::report(py::handle cache) {
    return attempt(
        [&]() -> std::optional<py::dict> {
            pass_->take_caller_values(cache);
            for (std::size_t key : keys_)
                if (!black_[key] && !pass_->cache().has(key)) pass_->measure(key);

            std::vector<bool> reported(kMeasureCount);
            for (std::size_t key : keys_) reported[key] = true;
            py::dict report;
            for (std::size_t key : pass_->cache().order()) {
                if (!reported[key]) continue;
                std::optional<double> value = kernels::round4(pass_->cache().get(key));
                report[py::handle(own->key_text[key])] = value ? py::object(py::float_(*value)) : py::object(py::none());
            }
            return report;
        },
        std::optional<py::dict>());
}

void remember_own_calendar(py::handle method, py::handle module) {
    PyObject *module_dict = PyModule_GetDict(module.ptr());
    if (!module_dict) throw py::error_already_set();
    PyObject *function = PyDict_GetItemWithError(module_dict, own->calendar_function_name);
    if (!function) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "getAllTradeDays");
        throw py::error_already_set();
    }
    own->calendars.push_back({method.inc_ref().ptr(), py::handle(module_dict).inc_ref().ptr(),
                              py::handle(function).inc_ref().ptr()});
}

void remember_own_methods(py::module_ &m, py::handle cls) {
    auto *methods = new OwnMethods();
    py::object class_dict = cls.attr("__dict__");
    auto note = [&](const char *name) {
        PyObject *text = interned(name);
        for (const auto &[known, entry] : methods->by_name)
            if (known == text) {
                Py_DECREF(text);
                return;
            }
        methods->by_name.emplace_back(text, py::object(class_dict[py::handle(text)]).release().ptr());
    };
    for (const MeasureEntry &entry : kMeasureTable) note(entry.method);
    for (const char *name : kHelperMethods) note(name);

    methods->position_of_key = PyDict_New();
    if (!methods->position_of_key) throw py::error_already_set();
    for (std::size_t i = 0; i < kMeasureCount; ++i) {
        methods->key_text[i] = interned(kMeasureTable[i].key);
        methods->table_function[i] = defined_function(cls, kMeasureTable[i].method).release().ptr();
        py::object position = py::int_(i);
        if (PyDict_SetItem(methods->position_of_key, methods->key_text[i], position.ptr()) < 0)
            throw py::error_already_set();
    }
    for (std::size_t i = 0; i < std::size(kFieldNames); ++i) methods->field_name[i] = interned(kFieldNames[i]);
    for (std::size_t i = 0; i < std::size(kSeriesKeys); ++i) methods->series_key[i] = interned(kSeriesKeys[i]);
    methods->calendar_method_name = interned("get_all_trade_days");
    methods->calendar_function_name = interned("getAllTradeDays");
    methods->module_dict = py::handle(m.attr("__dict__")).inc_ref().ptr();
    methods->copy_name = interned("copy");
    methods->deepcopy_name = interned("deepcopy");
    methods->copy_module = py::object(m.attr("copy")).release().ptr();
    methods->deepcopy = py::object(m.attr("copy").attr("deepcopy")).release().ptr();
    own = methods;
    remember_own_calendar(class_dict["get_all_trade_days"], m);
}

}  // namespace vesmira::meter
