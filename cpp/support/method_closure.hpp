// A callable run by C++ that takes the place of a Python function written in
// a class body: read through an instance it binds as a method (through the
// class it is itself), and it has a __dict__, so functools.wraps can give it
// the __name__, __qualname__, __doc__ and __wrapped__ of the function it
// stands for. A py::cpp_function can do neither.
//
// Its body is a plain C++ function over the Python objects the closure
// holds (its cells), which the garbage collector sees, so a cycle through a
// closure is collected.
#pragma once

#include "support/python_glue.hpp"

namespace vesmira {

// Gets the closure's cells, the positional arguments, and the keyword
// arguments in a dict of its own (as **kwargs is).
using ClosureBody = py::object (*)(const py::tuple &cells, const py::tuple &args, py::dict kwargs);

// A closure defined in `module` under the qualified name `qualname` (its
// __name__ is the part after the last dot), as a function written there.
py::object method_closure(ClosureBody body, py::tuple cells, py::handle module, const char *qualname);

}  // namespace vesmira
