#include "meter/risk_common.hpp"

#include <algorithm>

#include "meter/risk_kernels.hpp"
#include "meter/series_io.hpp"

namespace vesmira::meter {

Py_ssize_t length_of(py::handle seq) {
    Py_ssize_t n = PyObject_Length(seq.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

py::object item_at(py::handle seq, Py_ssize_t i) {
    PyObject *o = seq.ptr();
    if (PyList_CheckExact(o) && i >= 0 && i < PyList_GET_SIZE(o))
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, i));
    PyObject *item = PySequence_Check(o) ? PySequence_GetItem(o, i) : PyObject_GetItem(o, py::int_(i).ptr());
    if (!item) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

namespace {

// value_list[i] when the value list is an exact list and that point an exact
// (date, float) tuple, read in place (borrowed); nullptr for anything else.
PyObject *plain_point(py::handle value_list, Py_ssize_t i) {
    PyObject *list = value_list.ptr();
    if (!PyList_CheckExact(list) || i >= PyList_GET_SIZE(list)) return nullptr;
    PyObject *point = PyList_GET_ITEM(list, i);
    bool plain = PyTuple_CheckExact(point) && PyTuple_GET_SIZE(point) == 2 && PyFloat_CheckExact(PyTuple_GET_ITEM(point, 1));
    return plain ? point : nullptr;
}

// `date, value = value_list[i]` with float(value). The date of a plain point
// is borrowed from it (no Python code runs before it is used); any other
// point is unpacked as the interpreter does, and its date held in `held`.
double point_at(py::handle value_list, Py_ssize_t i, PyObject *&date, py::object &held) {
    if (PyObject *point = plain_point(value_list, i)) {
        date = PyTuple_GET_ITEM(point, 0);
        return PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(point, 1));
    }
    auto [d, value] = unpack_pair(item_at(value_list, i));
    held = std::move(d);
    date = held.ptr();
    return as_double(value);
}

// The steps of one value list against one map, with what they came from.
struct KeptSteps {
    py::object points;         // a tuple of the list's points as they were read, held
    py::object ratio_by_date;  // the map, held, so no other can take its address
    std::vector<Py_ssize_t> positions;     // the map entry of each step's date
    std::vector<py::object> keys, ratios;  // and that entry's key and value, held
    std::vector<double> values, strategy, benchmark;  // values: of the points
    bool dates_ascend = false;  // the points' dates, and so those of any of them in order

    // The entries read for the steps ending at these points are still in the
    // map, at their places, with their keys and values. PyDict_Next gives the
    // first live entry from a place on: the entry itself only when it is there.
    bool entries_hold(py::handle map, const std::vector<Py_ssize_t> &at) const {
        for (std::size_t i = 1; i < at.size(); ++i) {
            std::size_t step = static_cast<std::size_t>(at[i] - 1);
            Py_ssize_t place = positions[step];
            PyObject *key = nullptr, *ratio = nullptr;
            if (!PyDict_Next(map.ptr(), &place, &key, &ratio) || place != positions[step] + 1 ||
                key != keys[step].ptr() || ratio != ratios[step].ptr())
                return false;
        }
        return true;
    }
};

// What is kept while batches run, the latest first. Made once and never
// destroyed: it is emptied when the last batch ends, so no Python object is
// released after the interpreter's teardown.
struct StepsKeeper {
    static constexpr std::size_t kKept = 4;
    int batches = 0;
    std::vector<KeptSteps> kept;
};

StepsKeeper &keeper() {
    static StepsKeeper *k = new StepsKeeper();
    return *k;
}

// The steps of a value list served by kept steps: its points, in order, are
// points the kept steps read (the same objects, so the same dates and
// values), and the map still holds the entries read for their dates. The
// strategy's returns are taken afresh from the points; nullopt when no kept
// steps serve, or a zero value would have to divide.
std::optional<BenchmarkSteps> steps_from_kept(py::handle value_list, Py_ssize_t n, py::handle ratio_by_date,
                                              KeepDates keep_dates) {
    StepsKeeper &k = keeper();
    // A list no longer as long as its caller counted is left to the reading path.
    if (k.batches == 0 || !PyList_CheckExact(value_list.ptr()) || PyList_GET_SIZE(value_list.ptr()) != n || n < 2)
        return std::nullopt;
    PyObject **points = PySequence_Fast_ITEMS(value_list.ptr());
    std::vector<Py_ssize_t> at(static_cast<std::size_t>(n));
    for (const KeptSteps &kept : k.kept) {
        if (kept.ratio_by_date.ptr() != ratio_by_date.ptr()) continue;
        PyObject **kept_points = PySequence_Fast_ITEMS(kept.points.ptr());
        Py_ssize_t m = PyTuple_GET_SIZE(kept.points.ptr()), j = 0;
        bool shared = true;
        for (Py_ssize_t i = 0; i < n && shared; ++i) {
            // Each point after the first matches a kept point after the
            // first, which ends a kept step.
            while (j < m && kept_points[j] != points[i]) ++j;
            shared = j < m;
            if (shared) at[static_cast<std::size_t>(i)] = j++;
        }
        if (!shared || !kept.entries_hold(ratio_by_date, at)) continue;

        // A step between two points that follow each other in the kept list
        // is a kept step, return and all; any other is computed here.
        auto value = [&](Py_ssize_t i) { return kept.values[static_cast<std::size_t>(at[static_cast<std::size_t>(i)])]; };
        BenchmarkSteps steps;
        steps.strategy.reserve(static_cast<std::size_t>(n - 1));
        steps.benchmark.reserve(static_cast<std::size_t>(n - 1));
        for (Py_ssize_t i = 1; i < n; ++i) {
            std::size_t step = static_cast<std::size_t>(at[static_cast<std::size_t>(i)] - 1);
            if (at[static_cast<std::size_t>(i - 1)] == at[static_cast<std::size_t>(i)] - 1) {
                steps.strategy.push_back(kept.strategy[step]);
            } else {
                double previous = value(i - 1);
                if (previous == 0.0) return std::nullopt;  // raised by the reading path
                steps.strategy.push_back(kernels::daily_return(previous, value(i)));
            }
            steps.benchmark.push_back(kept.benchmark[step]);
        }
        // Dates known to ascend are all a caller asks them for.
        steps.dates_ascend = kept.dates_ascend;
        if (keep_dates == KeepDates::Yes && !steps.dates_ascend) {
            steps.dates.reserve(static_cast<std::size_t>(n - 1));
            for (Py_ssize_t i = 1; i < n; ++i)
                steps.dates.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(points[i], 0)));
        }
        return steps;
    }
    return std::nullopt;
}

// The first items of a tuple of exact pairs, as strictly_ascending_texts sees them.
bool dates_ascend(py::handle points) {
    Py_ssize_t n = PyTuple_GET_SIZE(points.ptr());
    std::vector<PyObject *> dates(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) dates[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(PyTuple_GET_ITEM(points.ptr(), i), 0);
    return strictly_ascending_texts(dates.data(), n);
}

void keep(KeptSteps steps) {
    StepsKeeper &k = keeper();
    if (k.kept.size() == StepsKeeper::kKept) k.kept.pop_back();
    k.kept.insert(k.kept.begin(), std::move(steps));
}

}  // namespace

StepsKeptWhileBatching::StepsKeptWhileBatching() { ++keeper().batches; }

StepsKeptWhileBatching::~StepsKeptWhileBatching() {
    StepsKeeper &k = keeper();
    if (--k.batches == 0) k.kept.clear();
}

std::optional<BenchmarkSteps> kept_steps(py::handle value_list, Py_ssize_t n, py::handle ratio_by_date) {
    return steps_from_kept(value_list, n, ratio_by_date, KeepDates::No);
}

BenchmarkSteps steps_against_benchmark(py::handle self, py::handle value_list, KeepDates keep_dates) {
    BenchmarkSteps steps;
    Py_ssize_t n = length_of(value_list);
    if (n < 2) return steps;
    py::object ratio_by_date = self.attr("market_ratio_dict");
    if (std::optional<BenchmarkSteps> kept = steps_from_kept(value_list, n, ratio_by_date, keep_dates))
        return std::move(*kept);

    InOrderLookup benchmark_of(ratio_by_date);
    // Kept for the batch when every point and every entry read is plain.
    KeptSteps record;
    bool keepable = keeper().batches > 0 && PyList_CheckExact(value_list.ptr()) && PyDict_CheckExact(ratio_by_date.ptr());
    if (keepable) {
        record.positions.reserve(static_cast<std::size_t>(n - 1));
        record.keys.reserve(static_cast<std::size_t>(n - 1));
        record.ratios.reserve(static_cast<std::size_t>(n - 1));
    }
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(n));
    if (keep_dates == KeepDates::Yes) steps.dates.reserve(static_cast<std::size_t>(n - 1));
    steps.benchmark.reserve(static_cast<std::size_t>(n - 1));
    PyObject *date = nullptr;
    py::object held;
    keepable = keepable && plain_point(value_list, 0);
    values.push_back(point_at(value_list, 0, date, held));
    for (Py_ssize_t i = 1; i < n; ++i) {
        if (keepable) {
            PyObject *point = plain_point(value_list, i);
            keepable = point && PyUnicode_CheckExact(PyTuple_GET_ITEM(point, 0));
        }
        double v = point_at(value_list, i, date, held);
        // The step's return divides by the earlier value, as a host float would.
        if (values.back() == 0.0) raise_zero_division();
        values.push_back(v);
        if (keep_dates == KeepDates::Yes) steps.dates.push_back(py::reinterpret_borrow<py::object>(date));
        steps.benchmark.push_back(benchmark_of.number(date));
        if (keepable) {
            const InOrderLookup::Entry &entry = benchmark_of.last_entry();
            keepable = entry.position >= 0 && PyFloat_CheckExact(entry.value);
            if (keepable) {
                record.positions.push_back(entry.position);
                record.keys.push_back(py::reinterpret_borrow<py::object>(entry.key));
                record.ratios.push_back(py::reinterpret_borrow<py::object>(entry.value));
            }
        }
    }
    steps.strategy = kernels::daily_returns(values);
    // Every read was plain, so no Python code ran since the first: the list
    // and the map are as they were read (the list as long as it was when
    // counted, too: reading the map's attribute may have run code).
    if (keepable && PyList_GET_SIZE(value_list.ptr()) == n) {
        PyObject *points = PyList_AsTuple(value_list.ptr());
        if (!points) throw py::error_already_set();
        record.points = py::reinterpret_steal<py::object>(points);
        record.ratio_by_date = ratio_by_date;
        record.values = values;
        record.strategy = steps.strategy;
        record.benchmark = steps.benchmark;
        record.dates_ascend = dates_ascend(record.points);
        keep(std::move(record));
    }
    return steps;
}

}  // namespace vesmira::meter
