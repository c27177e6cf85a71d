// batchMeasure: every selected measure once per loaded benchmark index, each
// index with its own cache, reported to four decimals.
#include <optional>

#include "meter/batch_native.hpp"
#include "meter/core.hpp"
#include "meter/kernels.hpp"

namespace vesmira::meter {

namespace {

// A plain number (a float, numpy's float64, an int or a bool that fits in
// 64 bits) as a double; nullopt for anything the interpreter must look at.
std::optional<double> plain_number(PyObject *value) {
    if (PyFloat_Check(value)) return PyFloat_AS_DOUBLE(value);
    if (PyLong_Check(value)) {
        int overflow = 0;
        long long integer = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow == 0 && !(integer == -1 && PyErr_Occurred())) return static_cast<double>(integer);
        PyErr_Clear();
    }
    return std::nullopt;
}

// float("%.4f" % v), or None for NaN, an infinity, or a value that numpy's
// tests or the formatting refuse (that last case is warned).
py::object reported_value(const py::module_ &m, py::handle self, py::handle key, py::handle value) {
    if (std::optional<double> number = plain_number(value.ptr())) {
        std::optional<double> rounded = kernels::round4(*number);
        return rounded ? py::object(py::float_(*rounded)) : py::object(py::none());
    }
    return try_except(
        [&]() -> py::object {
            py::object np = m.attr("np");
            if (truthy(np.attr("isnan")(value)) || truthy(np.attr("isinf")(value))) return py::none();
            return py::float_(percent_format("%.4f", value));
        },
        [&](const py::error_already_set &err) -> py::object {
            py::str text = py::str("convert measure {} fail-warn: {}.").format(key, err.value());
            self.attr("logger").attr("warn")(text);
            return py::none();
        });
}

// Indexes measured by the native pass and by the general loop, for tests.
std::size_t native_indexes = 0, general_indexes = 0;

py::dict evaluate_index(const py::module_ &m, py::handle self, py::handle value_list, py::handle selected,
                        py::handle black_list, py::handle measure_dict) {
    std::unique_ptr<NativeIndex> native = NativeIndex::open(self, selected, black_list);
    NativeIndex::Read read = native ? native->read_unaligned(value_list) : NativeIndex::Read::Refused;
    py::object aligned = py::reinterpret_borrow<py::object>(value_list);
    if (read != NativeIndex::Read::Done) {
        aligned = self.attr("modValueList")(value_list);
        // Aligning runs methods of the meter's (filterItemList), which may
        // have put others in place of its own.
        if (read == NativeIndex::Read::NotAligned && native->still_own()) read = native->read_aligned(aligned);
    }
    // Each index starts from its own copy of the caller's values. A copy
    // that may run code of the caller's (a value's __deepcopy__, say) leaves
    // the index to the general loop: the pass has read its inputs already,
    // and would not see what that code changes in them.
    bool copied_plainly = measure_dict.is_none() ||
                          (read == NativeIndex::Read::Done && NativeIndex::copies_plainly(measure_dict));
    py::object cache =
        measure_dict.is_none() ? py::object(py::dict()) : m.attr("copy").attr("deepcopy")(measure_dict);
    if (read == NativeIndex::Read::Done && copied_plainly) {
        if (std::optional<py::dict> report = native->report(cache)) {
            ++native_indexes;
            return std::move(*report);
        }
    }
    ++general_indexes;
    for (py::handle key : selected) {
        // A key already cached was supplied by the caller or stored by an
        // earlier measure on its way; that value is the one reported.
        if (contains(black_list, key) || contains(cache, key)) continue;
        py::object function = self.attr("getMeasureFunction")(key);
        if (function.is_none()) {
            self.attr("logger").attr("warn")(percent_format("unknown function for measure:%s", key));
            continue;
        }
        auto [flag, value] = unpack_pair(function(aligned, "measure_dict"_a = cache));
        if (flag.ptr() == Py_False)
            self.attr("logger").attr("warn")(percent_format("calculate measure %s fail-warn", key));
    }
    py::dict reported;
    for (py::handle item : cache.attr("items")()) {
        auto [key, value] = unpack_pair(item);
        if (contains(selected, key)) reported[key] = reported_value(m, self, key, value);
    }
    return reported;
}

}  // namespace

void bind_batch(py::module_ &m, py::object cls) {
    // The two empty-list defaults are made once, here, and shared by every call.
    def_method(
        cls, "batchMeasure",
        [m](py::object self, py::object value_list, py::object white_list, py::object black_list,
            py::object measure_dict) {
            return guarded({meter_module(), "batchMeasure"}, [&]() -> py::object {
                py::object selected =
                    self.attr("getWhiteMeasureList")("white_list"_a = white_list, "black_list"_a = black_list);
                py::dict result;
                for (py::handle code : self.attr("index_code_list")) {
                    if (!truthy(self.attr("checkAndPreIndexOk")(code))) {
                        self.attr("logger").attr("warn")(percent_format("prepare index not ok,code:%s", code));
                        continue;
                    }
                    py::dict reported = evaluate_index(m, self, value_list, selected, black_list, measure_dict);
                    result[code] = reported;
                    result[py::none()] = reported;
                }
                return ok(result);
            });
        },
        py::arg("value_list"), py::arg("white_list") = py::list(),
        py::arg("black_list") = py::list(), py::arg("measure_dict") = py::none());

    // Under a name that keeps out of the module's own names.
    m.def("__batch_path_counts__", [] {
        py::dict counts;
        counts["native"] = native_indexes;
        counts["general"] = general_indexes;
        return counts;
    });
    // For the stock variant, whose calendar method the native pass takes
    // for one a meter came with.
    m.def("__own_calendar__", [](py::handle method, py::handle module) { remember_own_calendar(method, module); });
}

}  // namespace vesmira::meter
