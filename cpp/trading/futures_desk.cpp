// Module body of vesmira.mod.tradeapi.api.futures_desk: the futures order
// sides SIDE and FuturesDesk, the client of one futures account.
//
// FuturesDesk derives from the stock client TradeAPI but never runs its
// constructor: a desk owns a gateway client of its own instead of the stock
// client's shared broker client, and drops it when TradeAPI's finaliser
// deletes `_trader_rpc`. Members reach the fields, the tables and each other
// through the object, so subclasses change what they use.
#include "support/module.hpp"
#include "support/python_forms.hpp"
#include "trading/futures.hpp"

namespace py = pybind11;
using namespace vesmira;
using namespace vesmira::futures;

namespace {

PyObject *futures_desk_module = nullptr;

struct Side {
    const char *name;
    int value;
};

// The gateway's "direction" values.
constexpr Side kSides[] = {{"BUY", 1}, {"SALE", 2}, {"PURCHASE", 4}, {"REDEEM", 5}};

// str(value)
py::object text_of(py::handle value) {
    PyObject *text = PyObject_Str(value.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

// The password is kept only for _connect_rpc, which hands it to the gateway
// client; nothing else reads it.
void init(py::object self, py::object broker_id, py::object account_id, py::object password, py::object encoding,
          py::object ignore_order_exception, py::object order_policy) {
    self.attr("broker_id") = text_of(broker_id);
    self.attr("account_id") = text_of(account_id);
    self.attr("password") = text_of(password);
    self.attr("encoding") = encoding;
    self.attr("user_id") = global<"get_user_id">()();
    self.attr("order_policy") = order_policy;
    self.attr("ignore_order_exception") = ignore_order_exception;
    call_method(self, name<"_connect_rpc">());
}

// The order exception policy: an OrderException becomes one user-log error
// line when the desk ignores order exceptions; anything else is raised.
py::object handle_exception(py::object self, py::object e) {
    if (truthy(self.attr("ignore_order_exception"))) {
        int is_order_exception = PyObject_IsInstance(e.ptr(), global<"OrderException">().ptr());
        if (is_order_exception < 0) throw py::error_already_set();
        if (is_order_exception) {
            global<"user_log">().attr("error")(text_of(e));
            return py::none();
        }
    }
    raise_exception(e);
}

void connect_rpc(py::object self) {
    py::object client_class = global<"GatewayClient">();
    py::object broker_id = self.attr("broker_id");
    py::object account_id = self.attr("account_id");
    py::object password = self.attr("password");
    self.attr("_trader_rpc") = client_class(broker_id, account_id, password);
}

py::object make_side(py::module_ &m) {
    py::list members;
    for (const Side &side : kSides) members.append(py::make_tuple(side.name, side.value));
    return m.attr("Enum")("SIDE", members, py::arg("module") = m.attr("__name__"), py::arg("qualname") = "SIDE",
                          py::arg("type") = m.attr("SideMixin"));
}

py::object make_futures_desk(py::module_ &m) {
    py::dict ns;
    ns["SIDE"] = m.attr("SIDE");
    py::object cls = make_class(m, "FuturesDesk", py::make_tuple(m.attr("TradeAPI")), ns);
    def_init(cls, init, py::arg("broker_id"), py::arg("account_id"), py::arg("password"),
             py::arg("encoding") = "utf-8", py::arg("ignore_order_exception") = false,
             py::arg("order_policy") = py::none());
    def_method(cls, "_handle_exception", handle_exception, py::arg("e"));
    def_method(cls, "_connect_rpc", connect_rpc);
    bind_order_entry(cls);
    bind_queries(cls);
    return cls;
}

}  // namespace

namespace vesmira::futures {

py::module_ futures_module() { return py::reinterpret_borrow<py::module_>(futures_desk_module); }

py::object gateway_return(py::handle self, py::handle response) {
    return call_unpacked(gateway(self).attr(name<"make_return">()), response);
}

void log_status(bool success, const char *text, const py::dict &params, const char *key, py::handle value) {
    py::dict extra;
    put<"status">(extra, success ? name<"success">() : name<"fail">());
    if (key) extra[key] = value;
    if (PyDict_Update(extra.ptr(), params.ptr()) < 0) throw py::error_already_set();
    py::object log = global<"system_log">();
    py::object write = success ? log.attr(name<"info">()) : log.attr(name<"error">());
    write(text, py::arg("extra") = extra);
}

}  // namespace vesmira::futures

VESMIRA_MODULE(futures_desk, m) {
    py::options options;
    options.disable_function_signatures();
    futures_desk_module = m.inc_ref().ptr();

    import_module_as(m, "datetime", "datetime");
    import_module_as(m, "traceback", "traceback");
    import_module_as(m, "np", "numpy");
    import_module_as(m, "pd", "pandas");
    import_name(m, "Enum", "enum");
    import_name(m, "user_log", "vesmira.utils.logger");
    import_name(m, "system_log", "vesmira.utils.logger");
    import_name(m, "get_user_id", "vesmira.mod.korvane.utils.paths");
    import_name(m, "TradeException", "vesmira.utils.exception");
    import_name(m, "OrderException", "vesmira.utils.exception");
    import_name(m, "get_security_info", "vesmira.mod.korvane.research.research_api");
    import_name(m, "TradeAPI", "vesmira.mod.tradeapi.api.account_desk");
    import_name(m, "SideMixin", "vesmira.mod.tradeapi.api.account_desk");
    import_name(m, "NameDict", "vesmira.mod.tradeapi.sdk.utils");
    import_name(m, "GatewayClient", "vesmira.mod.tradeapi.sdk.client_gwx");

    m.attr("SIDE") = make_side(m);
    m.attr("FuturesDesk") = make_futures_desk(m);
    py::list all;
    all.append("FuturesDesk");
    m.attr("__all__") = all;
}
