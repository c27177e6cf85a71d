/*
 * Calls a Python callable with an unpacked iterable and reads attributes that may be absent.
 * call_unpacked checks its argument before converting it, so only a non-iterable gets the
 * call-specific message, worded by function_text through optional_attr; errors raised during
 * iteration pass through unchanged.
 */
#include "support/python_forms.hpp"

namespace vesmira {

namespace {

// How the interpreter names a callable in its call errors: "module.qualname()",
// "qualname()" for a built-in, or str(fn) without a qualified name.
py::str function_text(py::handle fn) {
    std::optional<py::object> qualname = optional_attr(fn, "__qualname__");
    if (!qualname) return py::str(fn);
    std::optional<py::object> module = optional_attr(fn, "__module__");
    if (module && !module->is_none() && differs(*module, py::str("builtins")))
        return py::str("{}.{}()").format(*module, *qualname);
    return py::str("{}()").format(*qualname);
}

}  // namespace

std::optional<py::object> optional_attr(py::handle obj, const char *name) {
    PyObject *value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
}

py::object call_unpacked(py::handle fn, py::handle args) {
    // PySequence_Check also admits objects that have only __getitem__, which Python can iterate
    // too. For fn f in module m and args 5, the message reads "m.f() argument after * must be an
    // iterable, not int".
    if (Py_TYPE(args.ptr())->tp_iter == nullptr && !PySequence_Check(args.ptr())) {
        py::str text = function_text(fn);
        PyErr_Format(PyExc_TypeError, "%U argument after * must be an iterable, not %.200s", text.ptr(),
                     Py_TYPE(args.ptr())->tp_name);
        throw py::error_already_set();
    }
    PyObject *tuple = PySequence_Tuple(args.ptr());
    if (!tuple) throw py::error_already_set();
    py::object positional = py::reinterpret_steal<py::object>(tuple);
    PyObject *result = PyObject_Call(fn.ptr(), positional.ptr(), nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace vesmira
