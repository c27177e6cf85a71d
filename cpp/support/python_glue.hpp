// The Python-facing mechanics that every module shares: building classes and
// methods, binding imported names, applying Python decorators, turning
// exceptions into traceback text, and the (flag, value) result convention
// with its per-run cache.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesmira {

namespace py = pybind11;

// ---------------------------------------------------------------- imports

// module.<as_name> = import <module_name>
void import_module_as(py::module_ &m, const char *as_name, const char *module_name);
// module.<name> = from <module_name> import <name> (a submodule too)
void import_name(py::module_ &m, const char *name, const char *module_name);
// module.<name> = from .<sibling> import <name>, relative to m's package
void import_sibling_name(py::module_ &m, const char *name, const char *sibling);
// module.<as_name> = from <module_name> import <name> as <as_name>
void import_name_as(py::module_ &m, const char *as_name, const char *name, const char *module_name);

// Applies Python decorators to fn, listed outermost first as they would be
// written above a `def`.
py::object decorate(py::object fn, std::initializer_list<py::object> outermost_first);

// -------------------------------------------------------- classes, methods

// type(name, bases, namespace), with __module__ set to m's dotted name.
py::object make_class(py::module_ &m, const char *name, py::tuple bases, py::dict ns);

// Puts a C++ function on a class made by make_class as an ordinary method.
// `self` is implicit: give py::arg annotations for the other parameters only.
// The name "__init__" must not be given here (pybind11 reserves it for its
// own constructor protocol); use def_init.
template <class Func, class... Extra>
void def_method(py::handle cls, const char *name, Func &&f, Extra &&...extra) {
    py::cpp_function fn(std::forward<Func>(f), py::name(name), py::is_method(cls),
                        std::forward<Extra>(extra)...);
    py::setattr(cls, name, fn);
}

template <class Func, class... Extra>
void def_init(py::handle cls, Func &&f, Extra &&...extra) {
    py::cpp_function fn(std::forward<Func>(f), py::name("_init"), py::is_method(cls),
                        std::forward<Extra>(extra)...);
    py::setattr(cls, "__init__", fn);
}

// The function that def_method put on cls under name, kept by a caller that
// wants to recognise it later.
py::object defined_function(py::handle cls, const char *name);

// True when `bound` (what instance.<name> gave) is `function` bound to an
// instance: the method as defined, not one that a subclass or the instance
// put in its place.
bool is_bound_method_of(py::handle bound, py::handle function);

// The interpreter's truth test; raises what __bool__ or __len__ raises.
bool truthy(py::handle value);

// ------------------------------------------------------- Python operators

// `item in container`, with the interpreter's fallbacks and errors.
bool contains(py::handle container, py::handle item);

// `a <op> b` with op one of Py_LT ... Py_GE: the comparison's own result
// (a numpy boolean, say).
py::object compare(py::handle a, py::handle b, int op);

// `if a == b:`: the interpreter's == (no identity shortcut, so a NaN object
// is not equal to itself) and then its truth test.
bool equals(py::handle a, py::handle b);
// `if a != b:`, likewise (the interpreter's !=, not the negation of ==).
bool differs(py::handle a, py::handle b);

// `mapping[key]`: an exact dict is read directly (a missing key raises
// KeyError(key) as dict does), anything else through the interpreter.
py::object subscript(py::handle mapping, py::handle key);

// Raises KeyError(key) as a dict does for a missing key.
[[noreturn]] void raise_key_error(py::handle key);
// Sets KeyError(key) as the Python error without throwing, for a caller that
// takes it up as a py::error_already_set of its own.
void set_key_error(py::handle key);

// `seq.append(item)`: directly on a list, through the method otherwise.
void append(py::handle seq, py::handle item);

// `first, second = pair`: exactly two items, else the interpreter's ValueError
// (TypeError for something that is not iterable).
std::pair<py::object, py::object> unpack_pair(py::handle pair);

// The (key, value) items of a dict as they stand, in its order, each held by
// a new reference. A walk over them may run any Python code (a key's __eq__
// or __hash__, a call that reaches the dict): that code can change the dict
// and free what it held, but never what the walk holds.
std::vector<std::pair<py::object, py::object>> dict_items(const py::dict &dict);

// `format % arg` with the interpreter's % operator (a tuple arg is unpacked,
// as in Python).
py::str percent_format(const char *format, py::handle arg);

// ------------------------------------------------------------- generators

// The next item of a lazy C++ iteration, or nullopt once it is exhausted.
using NextItem = std::function<std::optional<py::object>()>;

// A real generator object (types.GeneratorType) named `qualname` (its
// __name__ is the part after the last dot). `start` runs when the first item
// is asked for, not before, and gives the function that yields the items;
// the iteration's C++ state is dropped with the generator.
py::object lazy_generator(std::function<NextItem()> start, const char *qualname);

// ------------------------------------------------------------- exceptions

// Exceptions a catch-all must let through so long runs stay interruptible.
bool is_interrupt(const py::error_already_set &err);

// Converts the C++ exception in flight (pybind11's builtin exceptions,
// std::exception, anything else) into a Python error object; a Python error
// is returned as it is.
py::error_already_set current_as_python_error(std::exception_ptr ep);

// While a Handling object lives, `err` is the exception being handled, as
// inside a Python `except` block: sys.exc_info() and traceback.format_exc()
// in called code see it, and an exception raised meanwhile (by Python code,
// or by raise_exception) gets it as its __context__.
class Handling {
  public:
    explicit Handling(const py::error_already_set &err);
    ~Handling();
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

  private:
    PyObject *saved_type_ = nullptr, *saved_value_ = nullptr, *saved_trace_ = nullptr;
};

// Runs a handler body with `err` being handled. Whatever the body throws,
// C++ exceptions included, leaves as a Python error chained to `err`, as
// an exception raised in an `except` block is.
template <class Body>
auto while_handling(const py::error_already_set &err, Body &&body) -> decltype(body()) {
    Handling scope(err);
    try {
        return body();
    } catch (py::error_already_set &) {
        throw;
    } catch (...) {
        // Converted while `err` is still handled, so the new error is chained.
        throw current_as_python_error(std::current_exception());
    }
}

// `try: body() except Exception as err: handler(err)`. When body() raises an
// exception of the Exception family (a C++ exception counts, converted as
// the interpreter would see it), runs handler(err) with err being handled
// (see while_handling), so anything the handler raises carries err as its
// __context__; the handler's result is the result. KeyboardInterrupt,
// SystemExit and other BaseException subclasses pass through untouched.
template <class Body, class Handler>
auto try_except(Body &&body, Handler &&handler) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        py::error_already_set err = current_as_python_error(std::current_exception());
        if (!err.matches(PyExc_Exception)) throw err;
        return while_handling(err, [&]() -> decltype(body()) { return handler(err); });
    }
}

// `try: callable(*args, **kwargs) except Exception as err: handler(err)`,
// as try_except, for a call expected to fail often (an attempt at one format
// before another): its error is taken from the interpreter as it stands,
// with no C++ exception thrown on the way.
template <class Handler>
py::object call_except(py::handle callable, py::handle args, py::handle kwargs, Handler &&handler) {
    PyObject *result = PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr());
    if (result) return py::reinterpret_steal<py::object>(result);
    py::error_already_set err;  // takes up the error the call left
    if (!err.matches(PyExc_Exception)) throw err;
    return while_handling(err, [&]() -> py::object { return handler(err); });
}

// `raise exc`: an exception instance, or a class to instantiate without
// arguments. Inside a Handling scope the handled exception becomes its
// __context__.
[[noreturn]] void raise_exception(py::handle exc);

// The traceback text of `err` as traceback.format_exc() gives it in the
// handler of a Python function named `function` defined in `module`: a frame
// of that function leads the traceback, so the text opens with
// "Traceback (most recent call last):" even for an error raised in C++,
// which carries no frame of its own.
std::string traceback_text_in(const py::error_already_set &err, py::handle module, const char *function);

// Raises ZeroDivisionError as Python's float division does.
[[noreturn]] void raise_zero_division();

// Python's float division: a / b, ZeroDivisionError("float division by zero") when b == 0.
inline double py_div(double a, double b) {
    if (b == 0.0) raise_zero_division();
    return a / b;
}

// ------------------------------------------------------ (flag, value) results

inline py::tuple ok(py::handle value) { return py::make_tuple(true, value); }
inline py::tuple fail(py::handle message) { return py::make_tuple(false, message); }
inline py::tuple fail(const char *message) { return py::make_tuple(false, py::str(message)); }

// A result failed only when its flag is the False object itself; None, 0 or
// any other flag counts as success.
inline bool is_failure(py::handle result) {
    return py::reinterpret_borrow<py::object>(result)[py::int_(0)].ptr() == Py_False;
}

// The value half of a result.
inline py::object value_of(py::handle result) {
    return py::reinterpret_borrow<py::object>(result)[py::int_(1)];
}

enum class OnError { Traceback, None };

// The Python function whose handler a guard is: its module and its name. Its
// frame leads the traceback text of what the guard catches (traceback_text_in).
struct GuardSite {
    py::handle module;
    const char *function;
};

// Runs a measure body under a handler that catches every exception except
// interrupts and returns (False, traceback text) or (False, None).
template <class Body>
py::object guarded(const GuardSite &site, Body &&body, OnError on_error = OnError::Traceback) {
    try {
        return body();
    } catch (...) {
        py::error_already_set err = current_as_python_error(std::current_exception());
        if (is_interrupt(err)) throw err;
        if (on_error == OnError::None) return fail(py::none());
        return fail(py::str(traceback_text_in(err, site.module, site.function)));
    }
}

// Like guarded, but first hands the traceback text to `report` (a logger's
// warn, say); an exception raised by `report` reaches the caller.
template <class Body, class Report>
py::object guarded_reporting(const GuardSite &site, Body &&body, Report &&report) {
    try {
        return body();
    } catch (...) {
        py::error_already_set err = current_as_python_error(std::current_exception());
        if (is_interrupt(err)) throw err;
        py::str text(traceback_text_in(err, site.module, site.function));
        report(text);
        return fail(text);
    }
}

// The cache of one batch run (any mapping with `in`, item read and item
// assignment), or None for no caching.
class MeasureCache {
  public:
    explicit MeasureCache(py::object mapping) : mapping_(std::move(mapping)) {}
    bool active() const { return !mapping_.is_none(); }
    bool has(const char *key) const;
    py::object get(const char *key) const { return mapping_[key]; }
    void put(const char *key, py::handle value) const {
        if (active()) mapping_[key] = value;
    }
    const py::object &mapping() const { return mapping_; }

  private:
    py::object mapping_;
};

}  // namespace vesmira
