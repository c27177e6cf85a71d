// Python forms for C++ bodies: `try: ... except Exception as err: ...`, the
// call `fn(*args)` with an iterable of arguments, and an attribute that may
// be missing, as hasattr sees it.
#pragma once

#include "support/python_glue.hpp"

#include <exception>
#include <optional>

namespace vesmira {

// Runs body(). When it raises an exception of the Exception family (a C++
// exception counts, converted as the interpreter would see it), runs
// handler(err) with err being handled (see while_handling), so anything the
// handler raises carries err as its __context__; the handler's result is
// the result. KeyboardInterrupt, SystemExit and other BaseException
// subclasses pass through untouched.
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

// fn(*args): args is any iterable; one that is not iterable raises the
// interpreter's TypeError ("<fn>() argument after * must be an iterable,
// not <type>").
py::object call_unpacked(py::handle fn, py::handle args);

// obj.<name>, or nullopt when it is missing (AttributeError, as hasattr
// tells); any other error of the lookup is raised.
std::optional<py::object> optional_attr(py::handle obj, const char *name);

}  // namespace vesmira
