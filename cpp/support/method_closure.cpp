/*
 * Builds a Python callable whose calls run a plain C++ function over a tuple of held objects.
 * method_closure() creates the heap type on first use, allocates an instance, hands it the cells
 * and stores its names in the instance's __dict__. The type's slots do the rest: reading the
 * closure through an instance binds it, calling it passes cells, arguments and keywords to the
 * body, and the collector can visit and clear what it holds.
 */
#include "support/method_closure.hpp"

#include <pybind11/gil_safe_call_once.h>
#include <structmember.h>

#include <cstddef>
#include <string>

#include "support/c_function.hpp"

namespace vesmira {

namespace {

// tp_alloc zero-fills this struct and no constructor runs, so its members stay plain pointers; the
// two PyObject pointers are owned references, and dict stays null until a first attribute is set.
struct Closure {
    PyObject_HEAD
    ClosureBody body;
    PyObject *cells;
    PyObject *dict;
};

Closure *as_closure(PyObject *self) { return reinterpret_cast<Closure *>(self); }

int closure_traverse(PyObject *self, visitproc visit, void *arg) {
    // An instance of a heap type owns a reference to its type, so the type is visited along with
    // the members.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_closure(self)->cells);
    Py_VISIT(as_closure(self)->dict);
    return 0;
}

int closure_clear(PyObject *self) {
    Py_CLEAR(as_closure(self)->cells);
    Py_CLEAR(as_closure(self)->dict);
    return 0;
}

void closure_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    // Untracked first, so that a collection set off by the releases below cannot visit a
    // half-cleared object.
    PyObject_GC_UnTrack(self);
    closure_clear(self);
    type->tp_free(self);
    // Gives back the reference tp_alloc took on the type; it comes last because tp_free is still
    // read from the type.
    Py_DECREF(type);
}

PyObject *closure_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return c_function_body([&]() -> py::object {
        Closure *closure = as_closure(self);
        // Cleared by the collector while something still called it.
        if (!closure->cells) throw py::type_error("the closure has been cleared");
        // A reference of its own keeps the cells alive for the whole call, even if closure_clear
        // runs meanwhile.
        auto cells = py::reinterpret_borrow<py::tuple>(closure->cells);
        py::dict own_kwargs;
        // kwargs is null for a call without keywords; the body then gets an empty dict.
        if (kwargs && PyDict_Update(own_kwargs.ptr(), kwargs) < 0) throw py::error_already_set();
        return closure->body(cells, py::reinterpret_borrow<py::tuple>(args), std::move(own_kwargs));
    });
}

// As a function's __get__: the closure itself through the class, a bound
// method through an instance.
PyObject *closure_get(PyObject *self, PyObject *instance, PyObject *) {
    if (instance == nullptr || instance == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, instance);
}

PyGetSetDef closure_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Tells the type where each instance keeps its __dict__; without it the name assignments in
// method_closure would fail.
PyMemberDef closure_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(Closure, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot closure_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(closure_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(closure_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(closure_clear)},
    {Py_tp_call, reinterpret_cast<void *>(closure_call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(closure_get)},
    {Py_tp_getset, closure_getset},
    {Py_tp_members, closure_members},
    {0, nullptr},
};

PyType_Spec closure_spec = {
    "vesmira.method_closure",
    sizeof(Closure),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    closure_slots,
};

}  // namespace

py::object method_closure(ClosureBody body, py::tuple cells, py::handle module, const char *qualname) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    py::object &type = storage
                           .call_once_and_store_result([] {
                               PyObject *made = PyType_FromSpec(&closure_spec);
                               if (!made) throw py::error_already_set();
                               return py::reinterpret_steal<py::object>(made);
                           })
                           .get_stored();
    auto *type_object = reinterpret_cast<PyTypeObject *>(type.ptr());
    PyObject *made = type_object->tp_alloc(type_object, 0);
    if (!made) throw py::error_already_set();
    Closure *closure = as_closure(made);
    closure->body = body;
    // The closure takes over the caller's reference, which closure_clear later drops.
    closure->cells = cells.release().ptr();
    auto result = py::reinterpret_steal<py::object>(made);
    std::string name = qualname;
    result.attr("__module__") = module.attr("__name__");
    // "Meter.run" gives "run"; without a dot, rfind returns npos, npos + 1 wraps to 0 and the
    // whole name is kept.
    result.attr("__name__") = py::str(name.substr(name.rfind('.') + 1));
    result.attr("__qualname__") = py::str(name);
    return result;
}

}  // namespace vesmira
