// Shared declarations of the account_desk module: the stock account client
// TradeAPI, its code tables, its query rate limiter and its record builders.
#pragma once

#include "support/hot_path.hpp"
#include "support/python_glue.hpp"

namespace vesmira::desk {

// The module, whose globals (loggers, exception, record type, pandas, the
// limiter's functions) every call reads when it runs, so a caller that
// rebinds one is seen. Set once by the module body; modules stay for the
// life of the process.
py::module_ desk_module();

// module.<Name>, read at the moment of use.
template <Literal Name>
py::object global() {
    return desk_module().attr(name<Name>());
}

// mapping[Key]
template <Literal Key>
py::object at(py::handle mapping) {
    return subscript(mapping, name<Key>());
}

// mapping.get(Key) and mapping.get(Key, fallback)
template <Literal Key>
py::object get(py::handle mapping) {
    return call_method(mapping, name<"get">(), name<Key>());
}
template <Literal Key>
py::object get(py::handle mapping, py::handle fallback) {
    return call_method(mapping, name<"get">(), name<Key>(), fallback);
}

// record[Key] = value, on a dict being built.
template <Literal Key>
void put(const py::dict &record, py::handle value) {
    if (PyDict_SetItem(record.ptr(), name<Key>().ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Module body steps, each binding its names on the module or the class.
void bind_code_tables(py::module_ &m);
void bind_rate_limit(py::module_ &m);
void bind_queries(py::object cls);
void bind_push(py::object cls);

// The records, built through the object's tables (self.SIDE, self.MARKET,
// self.PRICETYPE) so that a subclass's tables are used.
py::object portfolio_record(py::handle result);
py::dict position_records(py::handle self, py::handle result);
py::object fill_record(py::handle self, py::handle item);
py::object polled_order_record(py::handle self, py::handle item);
py::object pushed_order_record(py::handle self, py::handle item);
py::object instruction_record(py::handle self, py::handle item);

}  // namespace vesmira::desk
