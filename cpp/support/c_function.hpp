// Functions made straight from a PyMethodDef, for the places where a
// function's qualified name is part of the interface. A py::cpp_function
// carries a capsule as its __self__, so its __qualname__ reads
// "PyCapsule.<name>"; a built-in function whose __self__ is a module reads
// "<name>", and one whose __self__ is a class reads "<class>.<name>".
//
// The PyMethodDef is referenced, not copied: give it static storage. A doc of
// the form "name(sig)\n--\n\n" gives the function a signature for inspect
// and leaves its __doc__ None.
#pragma once

#include "support/python_glue.hpp"

#include <exception>

namespace vesmira {

// module.<def->ml_name> = a built-in function whose __self__ is the module.
inline void def_module_function(py::module_ &m, PyMethodDef *def) {
    py::object fn = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(def, m.ptr(), m.attr("__name__").ptr()));
    if (!fn) throw py::error_already_set();
    m.attr(def->ml_name) = fn;
}

// cls.<def->ml_name> = staticmethod(a built-in function whose __self__ is
// cls), as a static method written in a class body: its __qualname__ is
// "<cls>.<name>" and the C function receives cls as its self.
inline void def_static_function(py::handle cls, PyMethodDef *def) {
    py::object fn = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(def, cls.ptr(), py::getattr(cls, "__module__").ptr()));
    if (!fn) throw py::error_already_set();
    py::object method = py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr()));
    if (!method) throw py::error_already_set();
    py::setattr(cls, def->ml_name, method);
}

// cls.<attr_name> = a method descriptor, as a method written in a class body:
// its __qualname__ is "<cls>.<def->ml_name>" and the C function receives the
// instance as its self. attr_name may differ from the name (a mangled private
// method keeps its own name under "_<Class>__<name>").
inline void def_method_function(py::handle cls, const char *attr_name, PyMethodDef *def) {
    py::object descr = py::reinterpret_steal<py::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), def));
    if (!descr) throw py::error_already_set();
    py::setattr(cls, attr_name, descr);
}

// Runs the body of a C-level function: its result, or nullptr with the
// Python error set, so no C++ exception leaves through the C API.
template <class Body>
PyObject *c_function_body(Body &&body) noexcept {
    try {
        py::object result = body();
        return result.release().ptr();
    } catch (...) {
        current_as_python_error(std::current_exception()).restore();
        return nullptr;
    }
}

}  // namespace vesmira
