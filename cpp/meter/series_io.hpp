// Conversions between the meter's Python series and contiguous doubles, done
// once per call so the kernels run without touching Python.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "support/python_glue.hpp"

namespace vesmira::meter {

// Element [index] of every item of a sequence of pairs, as doubles
// ([1] of a DateValueList gives its values). Raises the interpreter's
// errors for a non-sequence, a short item or a value that is not a number.
std::vector<double> column_as_doubles(py::handle pairs, Py_ssize_t index);
inline std::vector<double> values_of(py::handle value_list) { return column_as_doubles(value_list, 1); }

// The values of a list or tuple of points that are all exact (date, float)
// tuples, read without running any Python code; nullopt for anything else,
// which the caller reads through the general conversions.
std::optional<std::vector<double>> plain_pair_values(py::handle value_list);

// Element [0] of every item (the dates of a DateValueList), as new references.
std::vector<py::object> dates_of(py::handle value_list);

// A flat sequence of numbers (a DailyReturnList, say) as doubles.
std::vector<double> as_doubles(py::handle numbers);

// The items of a sequence, as new references.
std::vector<py::object> items_of(py::handle seq);

// The value of every pair, each unpacked as `date, value = pair` (exactly two
// items, else the interpreter's ValueError); the dates are not read.
std::vector<py::object> unpacked_values(py::handle value_list);

// A number as a double, by the interpreter's float conversion of numbers
// (a text is refused, as arithmetic on it would be).
double as_double(py::handle number);
std::vector<double> as_doubles(const std::vector<py::object> &numbers);

// float(mapping[key]) as as_double gives it, reading an exact float from an
// exact dict without taking a reference.
double number_at(py::handle mapping, py::handle key);

// mapping[date] for a run of dates, the answers subscript and number_at
// give, found faster when the dates come in about the order of the dict's
// entries (the benchmark's maps are filled in date order, and value lists run
// in date order). The entries from the one after the last found on are tried
// before hashing: an entry is taken when its key is an exact str with the
// text of an exact str date. A dict holds at most one such key, and the key
// and value are read together at the time of the lookup, so the answer is
// the one mapping[date] gives then, whatever Python code did to the dict
// between two lookups. Other mappings, dates or keys are looked up as usual.
// The entries read ahead are capped at about twice the dict's size, so dates
// out of order cost at most that much beyond their usual lookups.
//
// A caller that knows how many dates of the map lie between the last date it
// asked for and this one (`skip`) has the entry that far ahead tried first.
class InOrderLookup {
  public:
    explicit InOrderLookup(py::handle mapping);
    py::object operator[](py::handle date) { return item(date, 0); }
    py::object item(py::handle date, Py_ssize_t skip);
    double number(py::handle date);

    // The entry in which the last lookup found its date by walking: its
    // position (as PyDict_Next counts), key and value (borrowed); position
    // -1 when the last lookup went the usual way.
    struct Entry {
        Py_ssize_t position = -1;
        PyObject *key = nullptr;
        PyObject *value = nullptr;
    };
    const Entry &last_entry() const { return last_; }

  private:
    // The value of the entry found ahead (borrowed), or nullptr.
    PyObject *walk_to(py::handle date, Py_ssize_t skip);

    Entry last_;
    py::object mapping_;
    Py_ssize_t next_ = 0;         // PyDict_Next position of the entry to try first
    Py_ssize_t read_budget_ = 0;  // entries the walk may still read; 0 for a mapping not walked
};

// A numpy float64 scalar, the kind numpy's statistics hand back: divided by
// zero it gives an infinity or NaN where a Python float raises.
py::object float64(double value);

// A new Python list of floats.
py::list to_float_list(std::span<const double> values);

// Date texts compared without running Python code: true when every one of
// texts[0..n) is an exact str and each sorts after the one before, so no text
// repeats and sorting them keeps their order.
bool strictly_ascending_texts(PyObject *const *texts, Py_ssize_t n);
bool strictly_ascending_texts(const std::vector<py::object> &texts);

// a == b for two exact strs (false when either is something else).
bool same_text(PyObject *a, PyObject *b);

}  // namespace vesmira::meter
