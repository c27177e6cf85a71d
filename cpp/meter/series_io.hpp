// Conversions between the meter's Python series and contiguous doubles, done
// once per call so the kernels run without touching Python.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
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

// A numpy float64 scalar, the kind numpy's statistics hand back: divided by
// zero it gives an infinity or NaN where a Python float raises.
py::object float64(double value);

// A new Python list of floats.
py::list to_float_list(std::span<const double> values);

// ------------------------------------------------------------ date texts
// Compared without running Python code.

// Eight bytes as one number that compares as the bytes do, first byte first.
inline std::uint64_t big_endian(const void *data) {
    std::uint64_t v;
    std::memcpy(&v, data, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// The order of two exact strs as str comparison gives it: by code point,
// then by length. ASCII texts compare their bytes, eight-character ones
// (every date text) as two numbers.
inline int compare_texts(PyObject *a, PyObject *b) {
    if (PyUnicode_IS_COMPACT_ASCII(a) && PyUnicode_IS_COMPACT_ASCII(b)) {
        Py_ssize_t la = PyUnicode_GET_LENGTH(a), lb = PyUnicode_GET_LENGTH(b);
        if (la == 8 && lb == 8) {
            std::uint64_t va = big_endian(PyUnicode_DATA(a)), vb = big_endian(PyUnicode_DATA(b));
            return va == vb ? 0 : (va < vb ? -1 : 1);
        }
        int c = std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(std::min(la, lb)));
        if (c != 0) return c;
        return la < lb ? -1 : (la > lb ? 1 : 0);
    }
    return PyUnicode_Compare(a, b);  // cannot fail on two strs
}

// a < b for two exact strs.
inline bool text_before(PyObject *a, PyObject *b) { return compare_texts(a, b) < 0; }

// An exact str of eight ASCII characters (every date text) as one number
// that orders as the text does; 0 for any other str (no date text gives 0).
inline std::uint64_t date_number(PyObject *text) {
    if (!PyUnicode_IS_COMPACT_ASCII(text) || PyUnicode_GET_LENGTH(text) != 8) return 0;
    return big_endian(PyUnicode_DATA(text));
}

// a == b for two exact strs (false when either is something else).
inline bool same_text(PyObject *a, PyObject *b) {
    if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return false;
    if (a == b) return true;
    if (PyUnicode_IS_COMPACT_ASCII(a) && PyUnicode_IS_COMPACT_ASCII(b)) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(a);
        if (length != PyUnicode_GET_LENGTH(b)) return false;
        if (length == 8) {
            std::uint64_t va, vb;
            std::memcpy(&va, PyUnicode_DATA(a), 8);
            std::memcpy(&vb, PyUnicode_DATA(b), 8);
            return va == vb;
        }
        return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(length)) == 0;
    }
    return PyUnicode_Compare(a, b) == 0;
}

// True when every one of texts[0..n) is an exact str and each sorts after
// the one before, so no text repeats and sorting them keeps their order.
inline bool strictly_ascending_texts(PyObject *const *texts, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyUnicode_CheckExact(texts[i])) return false;
        if (i > 0 && !text_before(texts[i - 1], texts[i])) return false;
    }
    return true;
}
bool strictly_ascending_texts(const std::vector<py::object> &texts);

// The entries of an exact dict visited in the dict's order, for dates asked
// for in that same order (the benchmark's maps are filled in date order, and
// value lists run in date order): each date is looked for from the entry
// after the one last found on, so every entry is read at most once, in the
// order it is stored in. No Python code runs. An entry is taken when its key
// is an exact str with the date's text: a dict holds at most one such key,
// so the value is the one mapping[date] gives.
class DictWalk {
  public:
    explicit DictWalk(py::handle dict) : dict_(dict) {}
    // The value filed under an exact str date when its entry lies after the
    // last one found (borrowed from the dict), else nullptr.
    PyObject *next_value(PyObject *date) {
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(dict_.ptr(), &position_, &key, &value)) {
            if (key == date || same_text(key, date)) {
                last_key_ = key;
                return value;
            }
        }
        return nullptr;
    }
    // The key of the entry last found (borrowed from the dict).
    PyObject *last_key() const { return last_key_; }

  private:
    py::handle dict_;
    Py_ssize_t position_ = 0;
    PyObject *last_key_ = nullptr;
};

}  // namespace vesmira::meter
