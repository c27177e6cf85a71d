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

// A built-in function whose __self__ is cls: its __qualname__ is
// "<cls>.<def->ml_name>", it belongs to cls's module, and its C function
// receives cls as its self. Not bound to any instance: put on the class as
// it is, it stays a plain function, so a method that a Python decorator
// wraps first (retry_on_result, copy_val) is made this way, called as
// fn(instance, *args) with the instance first in the argument tuple.
inline py::object class_function(py::handle cls, PyMethodDef *def) {
    py::object fn = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(def, cls.ptr(), py::getattr(cls, "__module__").ptr()));
    if (!fn) throw py::error_already_set();
    return fn;
}

// cls.<def->ml_name> = staticmethod(class_function(cls, def)), as a static
// method written in a class body.
inline void def_static_function(py::handle cls, PyMethodDef *def) {
    py::object fn = class_function(cls, def);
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

// cls.<def->ml_name> = property(<a method descriptor of def>), as a property
// with a getter only written in a class body; def is METH_NOARGS. The
// property's __doc__ is def->ml_doc exactly, or None when it is null.
inline void def_property_function(py::handle cls, PyMethodDef *def) {
    py::object getter = py::reinterpret_steal<py::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), def));
    if (!getter) throw py::error_already_set();
    py::object property = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyProperty_Type));
    py::setattr(cls, def->ml_name, property(getter));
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

using FastcallFunction = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

// The definition of a METH_FASTCALL | METH_KEYWORDS function.
inline PyMethodDef fastcall_method(const char *name, FastcallFunction fn, const char *doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS, doc};
}

// The arguments of a METH_FASTCALL | METH_KEYWORDS function, taken as a
// Python `def f(self, a, b=...)` takes them, by position or by name: out[i]
// is the argument named names[i], or nullptr for an optional one not given
// (the first `required` names are required). On a wrong call, returns false
// with the interpreter's TypeError set, its text naming `function`.
bool fastcall_arguments(const char *function, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                        const char *const *names, Py_ssize_t count, Py_ssize_t required, PyObject **out);

template <Py_ssize_t N>
bool fastcall_arguments(const char *function, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                        const char *const (&names)[N], Py_ssize_t required, PyObject *(&out)[N]) {
    return fastcall_arguments(function, args, nargs, kwnames, names, N, required, out);
}

// A METH_NOARGS C function (a property's getter, say) that runs body(self).
template <auto Body>
PyObject *noargs_function(PyObject *self, PyObject *) noexcept {
    return c_function_body([&]() -> py::object { return Body(py::handle(self)); });
}

}  // namespace vesmira
