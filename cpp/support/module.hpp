// The entry point of every extension module. Unlike PYBIND11_MODULE, an
// exception raised while the module body runs reaches the importer as it
// is (a failed import of a dependency stays a ModuleNotFoundError, say)
// instead of being replaced by ImportError("initialization failed").
#pragma once

#include <exception>

#include "support/python_glue.hpp"

#define VESMIRA_MODULE(name, variable)                                                   \
    PYBIND11_MODULE_PYINIT(name)                                                         \
    static void PYBIND11_CONCAT(vesmira_module_body_, name)(::pybind11::module_ &);      \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                           \
        try {                                                                            \
            ::pybind11::detail::ensure_internals();                                      \
            auto m = ::pybind11::reinterpret_borrow<::pybind11::module_>(pm);            \
            PYBIND11_CONCAT(vesmira_module_body_, name)(m);                              \
            return 0;                                                                    \
        } catch (...) {                                                                  \
            ::vesmira::current_as_python_error(std::current_exception()).restore();      \
            return -1;                                                                   \
        }                                                                                \
    }                                                                                    \
    void PYBIND11_CONCAT(vesmira_module_body_, name)(::pybind11::module_ & variable)
