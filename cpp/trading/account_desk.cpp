// Module body of vesmira.mod.tradeapi.api.account_desk: the read-only client
// TradeAPI of one stock brokerage account, the holder TraderRPC of the one
// broker client of the process, the code tables and the query rate limiter.
//
// TradeAPI is an ordinary class: its members reach the fields, the tables
// and each other through the object, so subclasses (the futures desk among
// them, which skips this constructor) change what the inherited members use.
#include "support/c_function.hpp"
#include "support/module.hpp"
#include "trading/desk.hpp"

namespace py = pybind11;
using namespace vesmira;
using namespace vesmira::desk;

namespace {

PyObject *account_desk_module = nullptr;

// TraderRPC.__new__(cls): the process's one LorvexClient, made on the first
// call. It is not a TraderRPC, so no initialiser runs on it.
PyObject *trader_rpc_new(PyObject *, PyObject *cls_ptr) {
    return c_function_body([&] {
        auto cls = py::reinterpret_borrow<py::object>(cls_ptr);
        if (cls.attr("_instance").is_none()) py::setattr(cls, "_instance", desk_module().attr("LorvexClient")());
        return py::object(cls.attr("_instance"));
    });
}

PyMethodDef trader_rpc_new_def = {"__new__", trader_rpc_new, METH_O, "__new__(cls)\n--\n\n"};

// Drops the object's reference to the shared client, which stays alive.
PyObject *trade_api_del(PyObject *self, PyObject *) {
    if (PyObject_DelAttrString(self, "_trader_rpc") < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    }
    Py_RETURN_NONE;
}

PyMethodDef trade_api_del_def = {"__del__", trade_api_del, METH_NOARGS, "__del__($self, /)\n--\n\n"};

// The account's fund_token, cached after the first fetch; a true `force`
// fetches it again. Nothing is logged or wrapped: the queries call this while
// they build their request, so its errors reach their callers as raised.
py::object get_account_token(py::object self, py::object force) {
    if (!truthy(force)) {
        py::object token = self.attr("_account_token");
        if (!token.is_none()) return token;
    }
    py::dict params;
    params["action"] = "getOnlineAccount";
    py::dict request;
    request["ReqType"] = 594177;
    request["params"] = params;
    py::object reply = self.attr("_trader_rpc").attr("call_rpc_json")(request);
    for (py::handle entry : get<"Accounts">(get<"result">(reply, py::dict()), py::list())) {
        // The first entry of this account and trade type wins.
        if (equals(at<"AccountID">(entry), self.attr("account_id")) &&
            equals(at<"TradeType">(entry), self.attr("_trade_type"))) {
            self.attr("_account_token") = at<"fund_token">(entry);
            return self.attr("_account_token");
        }
    }
    py::object id = get<"id">(reply);
    py::object message = get<"message">(get<"error">(reply, py::dict()));
    py::str text = py::str("获取账户({})：失败({}).").format(id, truthy(message) ? message : py::str("该账户不存在!"));
    raise_exception(desk_module().attr("TradeException")(text));
}

py::object make_trader_rpc(py::module_ &m) {
    py::dict ns;
    ns["_instance"] = py::none();
    py::object cls = make_class(m, "TraderRPC", py::make_tuple(py::module_::import("builtins").attr("object")), ns);
    def_static_function(cls, &trader_rpc_new_def);
    return cls;
}

py::object make_trade_api(py::module_ &m) {
    py::dict ns;
    ns["SIDE"] = m.attr("SIDE");
    ns["MARKET"] = m.attr("MARKET");
    ns["PRICETYPE"] = m.attr("PRICETYPE");
    py::object cls = make_class(m, "TradeAPI", py::make_tuple(py::module_::import("builtins").attr("object")), ns);

    def_init(
        cls,
        [](py::object self, py::object account_id) {
            self.attr("account_id") = account_id;
            self.attr("_trader_rpc") = desk_module().attr("TraderRPC")();
            self.attr("timeout") = 6;
            self.attr("_trade_type") = "0";
            self.attr("_account_token") = py::none();
        },
        py::arg("account_id"));
    def_method(cls, "_get_account_token", get_account_token, py::arg("force") = false);
    def_method_function(cls, "__del__", &trade_api_del_def);
    bind_queries(cls);
    bind_push(cls);
    return cls;
}

// The four lines of the demo entry, for an account number taken from
// VESMIRA_STOCK_ACCOUNT, by default the simulated broker's demo account.
void run_demo(py::module_ &m) {
    py::object account = py::module_::import("os").attr("environ").attr("get")(
        "VESMIRA_STOCK_ACCOUNT", py::module_::import("vesmira.mod.tradeapi.sdk.client_lx").attr("DEMO_ACCOUNT"));
    py::object trade_api = m.attr("TradeAPI")(account);
    m.attr("trade_api") = trade_api;
    py::print("账号信息:", trade_api.attr("portfolio"));
    py::print("持仓信息:", trade_api.attr("positions"));
    py::print("成交信息:", trade_api.attr("get_tradelogs")());
    py::print("委托信息:", trade_api.attr("secondary_orders")());
}

}  // namespace

namespace vesmira::desk {

py::module_ desk_module() { return py::reinterpret_borrow<py::module_>(account_desk_module); }

}  // namespace vesmira::desk

VESMIRA_MODULE(account_desk, m) {
    py::options options;
    options.disable_function_signatures();
    account_desk_module = m.inc_ref().ptr();

    import_module_as(m, "re", "re");
    import_module_as(m, "traceback", "traceback");
    import_module_as(m, "pd", "pandas");
    import_name(m, "Enum", "enum");
    import_name(m, "system_log", "vesmira.utils.logger");
    import_name(m, "TradeException", "vesmira.utils.exception");
    import_name(m, "NameDict", "vesmira.mod.tradeapi.sdk.utils");
    import_name(m, "LorvexClient", "vesmira.mod.tradeapi.sdk.client_lx");
    import_name(m, "limits", "vesmira.mod.korvane.utils.ratelimit");
    import_name(m, "wraps", "vesmira.mod.korvane.utils.ratelimit");
    import_name(m, "sleep_and_retry", "vesmira.mod.korvane.utils.ratelimit");

    bind_code_tables(m);
    m.attr("TraderRPC") = make_trader_rpc(m);
    bind_rate_limit(m);
    m.attr("TradeAPI") = make_trade_api(m);
    py::list all;
    all.append("TradeAPI");
    m.attr("__all__") = all;

    // A compiled module is never the main program; examples/stock_account_demo.py
    // runs the same demo.
    if (py::str(m.attr("__name__")).equal(py::str("__main__"))) run_demo(m);
}
