// The measure protocol shared by every measure method of the performance
// meter: shape (self, value_list, measure_dict=None), one catch-all handler
// around the whole body, a cache read first and a cache store on success.
#pragma once

#include "support/python_glue.hpp"

namespace vesmira {

// The body gets (self, value_list, cache) and returns ok(value) or fail(msg);
// on success the value is stored in the cache under `key`.
template <class Body>
py::object run_measure(const GuardSite &site, const char *key, py::handle self, py::handle value_list,
                       py::object measure_dict, Body &&body, OnError on_error = OnError::Traceback) {
    return guarded(
        site,
        [&]() -> py::object {
            MeasureCache cache(std::move(measure_dict));
            if (cache.has(key)) return ok(cache.get(key));
            py::object result = body(py::reinterpret_borrow<py::object>(self),
                                     py::reinterpret_borrow<py::object>(value_list), cache);
            if (!is_failure(result)) cache.put(key, value_of(result));
            return result;
        },
        on_error);
}

// A sub-measure's MeasureResult taken apart as `flag, value = result` does:
// anything but an iterable of exactly two items raises the interpreter's
// TypeError or ValueError.
struct SubResult {
    py::object flag;
    py::object value;
    bool failed() const { return flag.ptr() == Py_False; }
};

inline SubResult unpack_result(py::handle result) {
    auto [flag, value] = unpack_pair(result);
    return {std::move(flag), std::move(value)};
}

// Defines name(self, value_list, measure_dict=None) on cls, a class of
// `module`, following the measure protocol under `key`.
template <class Body>
void def_measure(py::handle module, py::handle cls, const char *name, const char *key, const char *doc, Body body,
                 OnError on_error = OnError::Traceback) {
    def_method(
        cls, name,
        [site = GuardSite{module, name}, key, body, on_error](py::object self, py::object value_list,
                                                              py::object measure_dict) {
            return run_measure(site, key, self, value_list, std::move(measure_dict), body, on_error);
        },
        py::arg("value_list"), py::arg("measure_dict") = py::none(), py::doc(doc));
}

}  // namespace vesmira
