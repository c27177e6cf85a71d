// Shared declarations of the futures_desk module: FuturesDesk, the client of
// one futures account through a gateway client of its own.
#pragma once

#include "support/hot_path.hpp"
#include "support/python_glue.hpp"
#include "trading/mapping.hpp"

namespace vesmira::futures {

using trading::at;
using trading::get;
using trading::put;

// The module, whose globals (loggers, exceptions, the gateway client class,
// the research lookup, pandas, numpy) every call reads when it runs, so a
// caller that rebinds one is seen. Set once by the module body.
py::module_ futures_module();

// module.<Name>, read at the moment of use.
template <Literal Name>
py::object global() {
    return futures_module().attr(name<Name>());
}

// The new reference a C API call returned, or its error raised.
inline py::object checked(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// The desk's gateway client, read from the desk at each use.
inline py::object gateway(py::handle self) { return self.attr(name<"_trader_rpc">()); }

// self._trader_rpc.make_return(*response): the reply as the desk reads it.
py::object gateway_return(py::handle self, py::handle response);

// A StatusLogTag record: system_log.info(text, extra=...) on success,
// system_log.error on failure. The extra fields are "status", then `key`
// with `value` when a key is given, then the request parameters in their
// order (one of the same name replaces an earlier entry).
void log_status(bool success, const char *text, const py::dict &params, const char *key = nullptr,
                py::handle value = py::handle());

// Class body steps, binding the members in the order of the class body.
void bind_order_entry(py::handle cls);
void bind_queries(py::handle cls);

}  // namespace vesmira::futures
