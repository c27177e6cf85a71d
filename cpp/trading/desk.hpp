// Shared declarations of the account_desk module: the stock account client
// TradeAPI, its code tables, its query rate limiter and its record builders.
#pragma once

#include "support/hot_path.hpp"
#include "support/python_glue.hpp"
#include "trading/mapping.hpp"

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

using trading::at;
using trading::get;
using trading::put;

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
