// Python forms for C++ bodies: the call `fn(*args)` with an iterable of
// arguments, and an attribute that may be missing, as hasattr sees it.
#pragma once

#include "support/python_glue.hpp"

#include <optional>

namespace vesmira {

// fn(*args): args is any iterable; one that is not iterable raises the
// interpreter's TypeError ("<fn>() argument after * must be an iterable,
// not <type>").
py::object call_unpacked(py::handle fn, py::handle args);

// obj.<name>, or nullopt when it is missing (AttributeError, as hasattr
// tells); any other error of the lookup is raised.
std::optional<py::object> optional_attr(py::handle obj, const char *name);

}  // namespace vesmira
