/*
 * Gives C++ code the behaviour of Python statements and operators: imports, class creation,
 * comparison, subscripting, unpacking, raising, generators and argument binding. Most functions
 * wrap a C API call and turn its null or -1 result into a thrown py::error_already_set, so callers
 * need no checks of their own. Two leave the error set in the interpreter instead: set_key_error,
 * and fastcall_arguments, which returns false. In the other direction, current_as_python_error
 * turns a caught C++ exception into a Python one at the border with the interpreter. Everything
 * here needs the GIL.
 */
#include "support/python_glue.hpp"
#include "support/c_function.hpp"

#include <pybind11/eval.h>

#include <stdexcept>

namespace vesmira {

void import_module_as(py::module_ &m, const char *as_name, const char *module_name) {
    m.attr(as_name) = py::module_::import(module_name);
}

namespace {

// `from <module> import <name>`: a missing name is an ImportError, as the
// interpreter's own statement reports it.
py::object from_import(const py::module_ &module, const char *name) {
    PyObject *value = PyObject_GetAttrString(module.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    std::string module_name = py::str(module.attr("__name__")).cast<std::string>();
    std::string message = "cannot import name '" + std::string(name) + "' from '" + module_name + "'";
    // Sets the error with its name attribute filled in, so a handler can read which module the
    // import failed on.
    PyErr_SetImportError(py::str(message).ptr(), py::str(module_name).ptr(), nullptr);
    throw py::error_already_set();
}

}  // namespace

void import_name_as(py::module_ &m, const char *as_name, const char *name, const char *module_name) {
    // Imported with `name` in the from-list, as the statement does: a
    // submodule not loaded yet is loaded and bound on its package.
    py::tuple fromlist = py::make_tuple(name);
    // Level 0 makes the import absolute. The non-empty from-list also makes the call return the
    // last module of a dotted path: for "a.b" it is a.b, where an empty one would give a.
    PyObject *module = PyImport_ImportModuleLevel(module_name, nullptr, nullptr, fromlist.ptr(), 0);
    if (!module) throw py::error_already_set();
    m.attr(as_name) = from_import(py::reinterpret_steal<py::module_>(module), name);
}

void import_name(py::module_ &m, const char *name, const char *module_name) {
    import_name_as(m, name, name, module_name);
}

void import_sibling_name(py::module_ &m, const char *name, const char *sibling) {
    py::str own = m.attr("__name__");
    // For a module named "pkg.sub.mod", rpartition leaves "pkg.sub", and the sibling "util" is
    // then imported as ".util" relative to it, that is pkg.sub.util.
    py::object package = own.attr("rpartition")(".")[py::int_(0)];
    py::object importlib = py::module_::import("importlib");
    py::module_ mod = importlib.attr("import_module")(py::str(".") + py::str(sibling), package);
    m.attr(name) = from_import(mod, name);
}

// With {a, b} the result is a(b(fn)), as for @a written above @b; an empty list returns fn
// unchanged.
py::object decorate(py::object fn, std::initializer_list<py::object> outermost_first) {
    // A decorator written nearest the function applies first.
    for (auto it = std::rbegin(outermost_first); it != std::rend(outermost_first); ++it)
        fn = (*it)(fn);
    return fn;
}

// Both names are written into the caller's own dict, replacing entries already there. Without
// __module__, type() would take the module from the globals of whatever Python frame is running,
// not from m.
py::object make_class(py::module_ &m, const char *name, py::tuple bases, py::dict ns) {
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    return type(name, bases, ns);
}

// Looks in the class's own __dict__, so an inherited method is not found and raises KeyError. The
// function returned is the very object that a method bound from this entry holds, which is what
// is_bound_method_of compares by identity.
py::object defined_function(py::handle cls, const char *name) {
    // pybind11 wraps a method in an instancemethod on the class.
    py::object entry = cls.attr("__dict__")[name];
    if (!PyInstanceMethod_Check(entry.ptr())) throw std::logic_error("not a method made by def_method");
    return py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(entry.ptr()));
}

bool is_bound_method_of(py::handle bound, py::handle function) {
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == function.ptr();
}

// Can run Python code (__bool__ or __len__), and an error raised there is thrown rather than read
// as true.
bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool contains(py::handle container, py::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// Returns an object, not a bool, because a rich comparison may return anything, such as an array
// for NumPy operands.
py::object compare(py::handle a, py::handle b, int op) {
    PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Tests the truth of the == result with no identity shortcut, so a NaN does not equal itself, even
// as the same object.
bool equals(py::handle a, py::handle b) { return truthy(compare(a, b, Py_EQ)); }

bool differs(py::handle a, py::handle b) { return truthy(compare(a, b, Py_NE)); }

py::object subscript(py::handle mapping, py::handle key) {
    // Exact dicts only: a subclass may define __missing__ or __getitem__, which PyObject_GetItem
    // honours and a direct lookup would skip.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value) return py::reinterpret_borrow<py::object>(value);
        // Null without an error set means the key is absent; null with one set means that hashing
        // or comparing failed, for instance with a TypeError for a list used as key.
        if (!PyErr_Occurred()) raise_key_error(key);
        throw py::error_already_set();
    }
    PyObject *value = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

void raise_key_error(py::handle key) {
    set_key_error(key);
    throw py::error_already_set();
}

// Leaves the error set without throwing. If the tuple cannot be made, the MemoryError from
// PyTuple_Pack stands in its place.
void set_key_error(py::handle key) {
    // The key goes in a tuple of its own, so a tuple key is not taken for the
    // exception's arguments.
    PyObject *args = PyTuple_Pack(1, key.ptr());
    if (args) {
        PyErr_SetObject(PyExc_KeyError, args);
        Py_DECREF(args);
    }
}

void append(py::handle seq, py::handle item) {
    // The C call would bypass an append overridden in a list subclass, so anything but an exact
    // list goes through its own method.
    if (PyList_CheckExact(seq.ptr())) {
        if (PyList_Append(seq.ptr(), item.ptr()) < 0) throw py::error_already_set();
        return;
    }
    seq.attr("append")(item);
}

std::pair<py::object, py::object> unpack_pair(py::handle pair) {
    // A tuple of another length falls through to the iteration below, which words the error for
    // it.
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2)
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 1))};
    PyObject *it = PyObject_GetIter(pair.ptr());
    if (!it) {
        // Only a TypeError is reworded for unpacking; other errors from __iter__ go through as
        // raised.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(pair.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *next = PyIter_Next(iter.ptr());
        if (!next) {
            // PyIter_Next returns null both at the end and on failure, so the error indicator
            // tells them apart. A one-item iterable stops here with i at 1: "expected 2, got 1".
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(next);
    }
    // A third item has to be requested to learn that there are exactly two, so a longer iterator
    // has lost three items when the error is raised.
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(items[0]), std::move(items[1])};
}

// Returns a snapshot that owns its keys and values, so a caller may run Python code that alters
// the dict while looping over the result.
std::vector<std::pair<py::object, py::object>> dict_items(const py::dict &dict) {
    std::vector<std::pair<py::object, py::object>> items;
    items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict.ptr())));
    // PyDict_Next runs no Python code, so nothing changes the dict before
    // each item is held.
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(dict.ptr(), &position, &key, &value))
        items.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
    return items;
}

// Follows the % operator of str: a tuple is spread over the placeholders, so "%d/%d" with (3, 4)
// gives "3/4", and a single placeholder given a two-item tuple raises TypeError.
py::str percent_format(const char *format, py::handle arg) {
    PyObject *text = PyNumber_Remainder(py::str(format).ptr(), arg.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

namespace {

// The interpreter's formatting of an exception and its own traceback: a
// traceback only when the error carries frames.
std::string traceback_text(const py::error_already_set &err) {
    py::object format_exception = py::module_::import("traceback").attr("format_exception");
    py::object trace = err.trace() ? err.trace() : py::none();
    py::list lines = format_exception(err.type(), err.value(), trace);
    return py::str("").attr("join")(lines).cast<std::string>();
}

}  // namespace

// Subclasses match too, as they would in an except clause.
bool is_interrupt(const py::error_already_set &err) {
    return err.matches(PyExc_KeyboardInterrupt) || err.matches(PyExc_SystemExit);
}

// The order of the handlers matters: the first three types all derive from std::exception, and
// behind its handler they would end up as RuntimeError. A py::type_error thrown by a body thus
// stays a TypeError, while a std::logic_error becomes a RuntimeError with its text.
py::error_already_set current_as_python_error(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (py::error_already_set &err) {
        return err;
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    // Takes the error just set out of the interpreter, so the indicator is clear on return until
    // the caller restores it.
    return py::error_already_set();
}

// While this object lives, sys.exc_info() reports err, as inside an except block. The previous
// state is held as owned references until the destructor hands them back, so nested objects must
// end in reverse order.
Handling::Handling(const py::error_already_set &err) {
    PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_trace_);
    py::object trace = err.trace() ? err.trace() : py::none();
    // PyErr_SetExcInfo steals its arguments.
    PyErr_SetExcInfo(err.type().inc_ref().ptr(), err.value().inc_ref().ptr(), trace.inc_ref().ptr());
}

Handling::~Handling() { PyErr_SetExcInfo(saved_type_, saved_value_, saved_trace_); }

// Follows the raise statement: an instance is raised as it is, a class is raised without
// arguments, and anything else becomes a TypeError.
void raise_exception(py::handle exc) {
    if (PyExceptionInstance_Check(exc.ptr())) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    } else if (PyExceptionClass_Check(exc.ptr())) {
        PyErr_SetNone(exc.ptr());
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    throw py::error_already_set();
}

std::string traceback_text_in(const py::error_already_set &err, py::handle module, const char *function) {
    py::str filename = py::getattr(module, "__file__", module.attr("__name__"));
    // An empty code object is enough here, since the traceback only needs the file name, the
    // function name and a line, given as 1.
    py::object code = py::reinterpret_steal<py::object>(
        reinterpret_cast<PyObject *>(PyCode_NewEmpty(filename.cast<std::string>().c_str(), function, 1)));
    if (!code) throw py::error_already_set();
    py::dict globals;
    globals["__name__"] = module.attr("__name__");
    py::object frame = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code.ptr()), globals.ptr(), nullptr)));
    if (!frame) throw py::error_already_set();

    // The frame goes in front of the error's own traceback, as the frame of
    // the function whose handler formats it.
    py::object trace = err.trace() ? err.trace() : py::none();
    // PyTraceBack_Here works on the error currently set, so err is put back for a moment, extended
    // by the frame and fetched again. PyErr_Restore steals its arguments, hence the added
    // references, and expects null, not None, for a missing traceback.
    PyErr_Restore(err.type().inc_ref().ptr(), err.value().inc_ref().ptr(),
                  trace.is_none() ? nullptr : trace.inc_ref().ptr());
    int failed = PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.ptr()));
    PyObject *type, *value, *tb;
    // Fetched even when adding the frame failed, so that no error stays set while the formatting
    // below runs Python code.
    PyErr_Fetch(&type, &value, &tb);
    py::object type_ = py::reinterpret_steal<py::object>(type), value_ = py::reinterpret_steal<py::object>(value),
               tb_ = py::reinterpret_steal<py::object>(tb);
    if (failed) return traceback_text(err);
    py::object format_exception = py::module_::import("traceback").attr("format_exception");
    py::list lines = format_exception(type_, value_, tb_ ? tb_ : py::none());
    return py::str("").attr("join")(lines).cast<std::string>();
}

namespace {

// Generators come only from Python code: this one is compiled once per
// module and drives a C++ iteration.
constexpr const char *kLazyGeneratorSource = R"(
def lazy(start, done):
    next_item = start()
    while True:
        item = next_item()
        if item is done:
            return
        yield item
)";

// A C++ callable behind a built-in function of no arguments, which the
// generator's Python code calls once per item: a plain C function whose
// self is a capsule owning the callable, far cheaper to make and to call
// than a py::cpp_function.
using Step = std::function<py::object()>;
// PyCapsule_GetPointer returns the pointer only if the name matches the one given at creation, so
// all three uses share this constant.
constexpr const char *kStepCapsule = "vesmira.lazy_step";

void drop_step(PyObject *capsule) { delete static_cast<Step *>(PyCapsule_GetPointer(capsule, kStepCapsule)); }

// Called from C, so no C++ exception may leave it: each is turned into a Python error and reported
// by returning null. On success, release() gives the caller the new reference it expects.
PyObject *run_step(PyObject *capsule, PyObject *) noexcept {
    try {
        return (*static_cast<Step *>(PyCapsule_GetPointer(capsule, kStepCapsule)))().release().ptr();
    } catch (...) {
        current_as_python_error(std::current_exception()).restore();
        return nullptr;
    }
}

// The built-in functions keep a pointer to this definition, so it must have static storage.
PyMethodDef step_def = {"lazy_step", run_step, METH_NOARGS, nullptr};

// Ownership moves in steps: the Step is deleted by hand only if the capsule cannot be made, and
// from then on the capsule deletes it. The function takes its own reference to the capsule, so
// after return the Step lives as long as the function.
py::object step_function(Step step) {
    auto *held = new Step(std::move(step));
    PyObject *capsule = PyCapsule_New(held, kStepCapsule, drop_step);
    if (!capsule) {
        delete held;
        throw py::error_already_set();
    }
    py::object owner = py::reinterpret_steal<py::object>(capsule);
    PyObject *function = PyCFunction_New(&step_def, capsule);
    if (!function) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(function);
}

}  // namespace

// Nothing of start runs until the first item is requested, because a generator's body does not
// execute when it is created.
py::object lazy_generator(std::function<NextItem()> start, const char *qualname) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    py::object &lazy = storage
                           .call_once_and_store_result([] {
                               py::dict scope;
                               scope["__builtins__"] = py::module_::import("builtins");
                               py::exec(kLazyGeneratorSource, scope);
                               return py::object(scope["lazy"]);
                           })
                           .get_stored();
    // A fresh marker per generator, so no item can be mistaken for the end.
    PyObject *marker = PyObject_CallObject(reinterpret_cast<PyObject *>(&PyBaseObject_Type), nullptr);
    if (!marker) throw py::error_already_set();
    py::object done = py::reinterpret_steal<py::object>(marker);
    // Two levels of steps match the Python source: start_step() calls start and returns the
    // function that becomes next_item. For the items 7 and 8, next_item() returns 7, then 8, then
    // the marker, at which the generator returns.
    py::object start_step = step_function([start = std::move(start), done]() -> py::object {
        NextItem next = start();
        return step_function([next = std::move(next), done]() -> py::object {
            std::optional<py::object> item = next();
            return item ? std::move(*item) : done;
        });
    });
    py::object generator = lazy(start_step, done);
    std::string name = qualname;
    py::setattr(generator, "__qualname__", py::str(name));
    py::setattr(generator, "__name__", py::str(name.substr(name.rfind('.') + 1)));
    return generator;
}

// args has the vectorcall layout without the instance: nargs positional values, then one value per
// name in kwnames. On success out holds borrowed references in the order of names, with null for
// an optional argument not given; it needs room for count entries.
bool fastcall_arguments(const char *function, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                        const char *const *names, Py_ssize_t count, Py_ssize_t required, PyObject **out) {
    // The instance is not in args but Python counts it, hence the + 1. With count 2, required 1
    // and nargs 3 the text is "takes from 2 to 3 positional arguments but 4 were given".
    if (nargs > count) {
        if (required == count)
            PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd were given", function,
                         count + 1, count == 0 ? "" : "s", nargs + 1);
        else
            PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd were given",
                         function, required + 1, count + 1, nargs + 1);
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = 0;
        while (i < count && PyUnicode_CompareWithASCIIString(keyword, names[i]) != 0) ++i;
        if (i == count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, keyword);
            return false;
        }
        // The slot is already filled when the same argument came by position, as in f(1, a=2) with
        // a as the first name.
        if (out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, names[i]);
            return false;
        }
        // For f(x, b=5) with names a and b, args is {x, 5} and nargs is 1, so keyword 0 takes
        // args[1] into out[1].
        out[i] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < required; ++i)
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", function, names[i]);
            return false;
        }
    return true;
}

// Dividing doubles by zero in C++ commonly gives inf or nan instead of an error, so code that
// wants Python's exception tests the divisor and calls this.
void raise_zero_division() {
    PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
    throw py::error_already_set();
}

// An inactive cache answers false without touching the mapping, so run_measure goes on to compute
// the value. An error raised by the lookup is thrown, not taken for a miss.
bool MeasureCache::has(const char *key) const { return active() && contains(mapping_, py::str(key)); }

}  // namespace vesmira
