// A method that a Python decorator wraps before it goes on its class
// (retry_on_result, copy_val): the decorator's wrapper is a plain function
// that binds to the instance and hands it on as the first argument, so what
// it wraps must be an unbound function that takes the instance explicitly,
// and must carry the names that functools.wraps copies.
#pragma once

#include "support/python_glue.hpp"

namespace vesmira {

// A built-in function named "<cls>.<def->ml_name>" (__qualname__) in cls's
// module, not bound to any instance: called as fn(instance, *args), its C
// function receives cls as its self and the whole argument tuple, the
// instance first. Give the PyMethodDef static storage; a doc of the form
// "name(self, ...)\n--\n\n<docstring>" gives it a signature and keeps
// <docstring> as its __doc__.
inline py::object class_function(py::handle cls, PyMethodDef *def) {
    py::object fn = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(def, cls.ptr(), py::getattr(cls, "__module__").ptr()));
    if (!fn) throw py::error_already_set();
    return fn;
}

}  // namespace vesmira
