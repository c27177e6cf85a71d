// Python operations for code on a hot path, each as fast as the interpreter's
// own: names made once (interned) instead of a new str per use, and calls
// without an argument tuple or a bound-method object.
#pragma once

#include "support/python_glue.hpp"

#include <algorithm>
#include <cstddef>

namespace vesmira {

// A string literal as a template argument: name<"_data">().
template <std::size_t N>
struct Literal {
    char text[N];
    constexpr Literal(const char (&literal)[N]) { std::copy_n(literal, N, text); }
};

// The interned str of a literal, made on first use and kept for the life of
// the process (as the interpreter keeps the names in compiled code).
template <Literal Text>
py::handle name() {
    static PyObject *interned = [] {
        PyObject *made = PyUnicode_InternFromString(Text.text);
        if (!made) throw py::error_already_set();
        return made;
    }();
    return interned;
}

// fn(args...)
template <class... Args>
py::object call(py::handle fn, const Args &...args) {
    PyObject *result = PyObject_CallFunctionObjArgs(fn.ptr(), py::handle(args).ptr()..., nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// obj.<method>(args...), looked up as the interpreter's method call does.
template <class... Args>
py::object call_method(py::handle obj, py::handle method, const Args &...args) {
    PyObject *result = PyObject_CallMethodObjArgs(obj.ptr(), method.ptr(), py::handle(args).ptr()..., nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace vesmira
