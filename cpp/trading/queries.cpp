// The account queries of TradeAPI (cash, positions, fills, broker orders,
// instructions), all of one shape: the request is built first (fetching the
// account token, whose failure reaches the caller as it is), then one call
// of the broker client runs under a handler that logs the outcome and turns
// every failure into a TradeException carrying the query's prefix and the
// traceback text.
#include <string>

#include "support/c_function.hpp"
#include "trading/desk.hpp"

namespace vesmira::desk {

namespace {

struct QueryRow {
    const char *name;          // the query's name, the frame of its traceback text
    const char *tag;           // log records "<tag>_success" and "<tag>_fail"
    const char *final_format;  // the TradeException text, "%s" the traceback text
};

constexpr QueryRow kPortfolio{"portfolio", "portfolio", "账号资金查询失败: %s"};
constexpr QueryRow kPositions{"positions", "positions", "账号持仓查询失败: %s"};
constexpr QueryRow kTradeLogs{"get_tradelogs", "tradelogs", "账号成交查询失败: %s"};
constexpr QueryRow kOrders{"secondary_orders", "orders", "账号委托查询失败: %s"};
constexpr QueryRow kInstructions{"get_orders", "get_orders", "委托查询失败: %s"};

// The account token is never shown in the clear: a log record carries a copy
// of the request's params with the token masked, a failure text the token's
// text masked.
constexpr const char *kTokenMask = "******";

py::object account_token(py::handle self) { return call_method(self, name<"_get_account_token">()); }

py::dict request_of(int req_type, py::handle method, const py::dict &params) {
    py::dict request;
    put<"ReqType">(request, py::int_(req_type));
    put<"method">(request, method);
    put<"params">(request, params);
    return request;
}

// The four broker queries send a function number and the account token.
py::dict broker_request(py::handle self, int req_type, int fun_id) {
    py::dict params;
    put<"FunID">(params, py::int_(fun_id));
    put<"fund_token">(params, account_token(self));
    return request_of(req_type, name<"stockzkr">(), params);
}

// What a query's records and failure texts may show of its request, taken
// just before the request is sent, while it is still the query's own dict:
// its top-level entries in order, with a copy of its params in which the
// token is masked, and the token itself, to mask its text in failure texts.
// The broker client may change the request as it sends it (replace or drop
// entries, copy the token about, add keys): none of that reaches a record.
struct SentRequest {
    py::dict fields;
    py::object token;  // None when the request carries no token
};

SentRequest as_sent(const py::dict &request) {
    // The request and its params are exact dicts of the query's own texts:
    // copying and reading them runs no Python code.
    auto fields = py::reinterpret_steal<py::dict>(PyDict_Copy(request.ptr()));
    if (!fields) throw py::error_already_set();
    auto params = py::reinterpret_steal<py::dict>(PyDict_Copy(at<"params">(request).ptr()));
    if (!params) throw py::error_already_set();
    PyObject *token = PyDict_GetItemWithError(params.ptr(), name<"fund_token">().ptr());
    if (!token && PyErr_Occurred()) throw py::error_already_set();
    SentRequest sent{fields, token ? py::reinterpret_borrow<py::object>(token) : py::none()};
    if (token) put<"fund_token">(params, py::str(kTokenMask));
    put<"params">(fields, params);
    return sent;
}

// A failure text with the token's text masked: a broker's message may quote
// the request it refused.
py::str masked(const py::str &text, py::handle token) {
    if (!PyUnicode_Check(token.ptr()) || PyUnicode_GET_LENGTH(token.ptr()) == 0) return text;
    PyObject *replaced = PyUnicode_Replace(text.ptr(), token.ptr(), py::str(kTokenMask).ptr(), -1);
    if (!replaced) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(replaced);
}

void write_record(const QueryRow &row, bool success, const SentRequest &sent) {
    py::dict fields;
    put<"status">(fields, success ? name<"success">() : name<"fail">());
    // A request key named status would take that first entry's value.
    if (PyDict_Update(fields.ptr(), sent.fields.ptr()) < 0) throw py::error_already_set();
    std::string text = std::string(row.tag) + (success ? "_success" : "_fail");
    desk_module().attr("system_log").attr(success ? "info" : "error")(text, py::arg("extra") = fields);
}

py::object trade_exception(py::handle text) { return desk_module().attr("TradeException")(text); }

// "<prefix><id>): <broker message or 参数输入有误>", the refusal of a broker query.
py::str broker_refusal(const char *prefix, py::handle reply) {
    py::str id(get<"id">(reply));
    py::object message = get<"message">(get<"error">(reply, py::dict()));
    py::str reason(truthy(message) ? message : py::str("参数输入有误"));
    return py::str(py::str(prefix) + id + py::str("): ") + reason);
}

// Runs the guarded part of a query: `build` turns the reply's result into
// the query's records; `refusal` gives the failure text for a reply without
// a result. Only exceptions derived from Exception are caught.
template <class Build, class Refusal>
py::object run_query(py::handle self, const QueryRow &row, const py::dict &request, Build &&build,
                     Refusal &&refusal) {
    SentRequest sent = as_sent(request);
    return try_except(
        [&]() -> py::object {
            py::object reply = call_method(self.attr(name<"_trader_rpc">()), name<"call_rpc_json">(), request);
            if (!truthy(get<"result">(reply))) raise_exception(trade_exception(masked(refusal(reply), sent.token)));
            // Logged before any record is built.
            write_record(row, true, sent);
            return build(at<"result">(reply));
        },
        [&](const py::error_already_set &err) -> py::object {
            write_record(row, false, sent);
            py::str text(traceback_text_in(err, desk_module(), row.name));
            raise_exception(trade_exception(masked(percent_format(row.final_format, text), sent.token)));
        });
}

template <class Build>
py::object run_broker_query(py::handle self, const QueryRow &row, const char *prefix, const py::dict &request,
                            Build &&build) {
    return run_query(self, row, request, std::forward<Build>(build),
                     [prefix](py::handle reply) { return broker_refusal(prefix, reply); });
}

// A list of one record per item of result["Array"], in reply order.
template <class Record>
py::list item_records(py::handle self, py::handle result, Record &&record) {
    py::list records;
    for (py::handle item : get<"Array">(result, py::list())) append(records, record(self, item));
    return records;
}

py::object portfolio(py::object self) {
    py::dict request = broker_request(self, 1201, 500016);
    return run_broker_query(self, kPortfolio, "账号资金查询失败(", request, portfolio_record);
}

py::object positions(py::object self) {
    py::dict request = broker_request(self, 1202, 500015);
    return run_broker_query(self, kPositions, "账号持仓查询失败(", request,
                            [&](py::handle result) { return position_records(self, result); });
}

py::object get_tradelogs(py::object self) {
    py::dict request = broker_request(self, 1203, 500014);
    return run_broker_query(self, kTradeLogs, "账号成交查询失败(", request,
                            [&](py::handle result) { return item_records(self, result, fill_record); });
}

PyObject *secondary_orders(PyObject *self_ptr, PyObject *) {
    return c_function_body([&] {
        auto self = py::reinterpret_borrow<py::object>(self_ptr);
        py::dict request = broker_request(self, 1204, 500013);
        return run_broker_query(self, kOrders, "账号委托查询失败(", request, [&](py::handle result) {
            return item_records(self, result, polled_order_record);
        });
    });
}

PyMethodDef secondary_orders_def = {"secondary_orders", secondary_orders, METH_NOARGS,
                                    "secondary_orders($self, /)\n--\n\n"};

// The instruction service may list instructions of other accounts; only
// those that carry this account's token are kept.
py::object get_orders(py::object self, py::object order_id, py::object start_time, py::object end_time) {
    py::dict params;
    put<"action">(params, name<"query">());
    put<"instructionid">(params, order_id);
    put<"fund_token">(params, account_token(self));
    put<"type">(params, py::int_(1));
    // Both ends or neither: one end alone is never sent.
    py::dict dates;
    if (truthy(start_time) && truthy(end_time)) {
        py::object timestamp = desk_module().attr("pd").attr("Timestamp");
        dates["startdate"] = timestamp(start_time).attr("strftime")("%Y-%m-%d %H:%M:%S");
        dates["enddate"] = timestamp(end_time).attr("strftime")("%Y-%m-%d %H:%M:%S");
    }
    params.attr("update")(dates);
    py::dict request = request_of(151553, name<"new_instmanage">(), params);

    auto build = [&](py::handle result) {
        py::list records;
        for (py::handle item : get<"orders">(result, py::list())) {
            py::object item_token = at<"fund_token">(item);
            if (differs(item_token, account_token(self))) continue;
            append(records, call_method(self, name<"_trans_inst">(), item));
        }
        return records;
    };
    auto refusal = [](py::handle reply) {
        py::object message = get<"msg">(reply);
        return percent_format("委托查询失败: %s", truthy(message) ? message : py::str("参数输入有误"));
    };
    return run_query(self, kInstructions, request, build, refusal);
}

py::object property_of(py::object cls, const char *name, py::object (*getter)(py::object)) {
    py::cpp_function fget(getter, py::name(name), py::is_method(cls));
    return py::module_::import("builtins").attr("property")(fget);
}

}  // namespace

void bind_queries(py::object cls) {
    py::setattr(cls, "portfolio", property_of(cls, "portfolio", portfolio));
    py::setattr(cls, "positions", property_of(cls, "positions", positions));
    def_method(cls, "get_tradelogs", get_tradelogs);
    // The limiter surrounds the whole query: a refused call sends and logs nothing.
    py::object limited = desk_module().attr("rate_limit")(
        py::arg("calls") = 1, py::arg("period") = 3, py::arg("raise_message") = "该查询函数使用最小间隔为3秒，请稍后重试。");
    def_method_function(cls, "secondary_orders", &secondary_orders_def);
    py::setattr(cls, "secondary_orders", limited(cls.attr("__dict__")["secondary_orders"]));
    def_method(
        cls, "_trans_inst", [](py::object self, py::object item) { return instruction_record(self, item); },
        py::arg("item"));
    def_method(cls, "get_orders", get_orders, py::arg("order_id") = py::none(), py::arg("start_time") = py::none(),
               py::arg("end_time") = py::none());
}

}  // namespace vesmira::desk
