// Read-only properties on a class made by make_class, as `@property` with a
// getter only writes them: assigning to one raises the interpreter's
// AttributeError.
#pragma once

#include "support/python_glue.hpp"

#include <utility>

namespace vesmira {

// cls.<name> = property(getter) with getter(self) -> object. The property's
// __doc__ is `doc` exactly, or None when doc is null.
template <class Getter>
void def_property(py::handle cls, const char *name, Getter &&getter, const char *doc = nullptr) {
    // property() takes the getter's __doc__ for its own: without signatures
    // the getter's is exactly `doc`, or None.
    py::options options;
    options.disable_function_signatures();
    py::cpp_function fget = doc ? py::cpp_function(std::forward<Getter>(getter), py::name(name), py::doc(doc))
                                : py::cpp_function(std::forward<Getter>(getter), py::name(name));
    py::object property = py::module_::import("builtins").attr("property");
    py::setattr(cls, name, property(fget));
}

}  // namespace vesmira
