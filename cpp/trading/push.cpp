// Order pushes of the stock account: register_push subscribes the account
// on the shared broker client and registers a handler that turns each
// pushed order of this account into a record for the caller's callback.
#include "support/c_function.hpp"
#include "trading/desk.hpp"

namespace vesmira::desk {

namespace {

// The type of the handler's __self__, a tuple (the account client, the
// callback). Its qualified name gives the handler the name of a function
// defined inside register_push. Made once by the module body and kept for
// the life of the process, as the module is.
PyObject *handler_cells_type = nullptr;

// The broker client hands every push to every handler it holds, whatever
// account registered it. A push names its account by "fund_token" or
// "AccountID", in the message or in its params; a push that names another
// account is not this handler's.
bool names_another_account(py::handle owner, py::handle mapping) {
    if (!py::hasattr(mapping, name<"get">())) return false;
    py::object token = get<"fund_token">(mapping);
    if (!token.is_none() && !equals(token, call_method(owner, name<"_get_account_token">()))) return true;
    py::object account = get<"AccountID">(mapping);
    return !account.is_none() && !equals(account, owner.attr(name<"account_id">()));
}

// _handler(m, d): m is not read; d["params"] is the pushed order.
PyObject *push_handler(PyObject *cells, PyObject *args, PyObject *kwargs) {
    return c_function_body([&]() -> py::object {
        static const char *keywords[] = {"m", "d", nullptr};
        PyObject *m = nullptr, *d = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_handler", const_cast<char **>(keywords), &m, &d))
            throw py::error_already_set();
        auto owner = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(cells, 0));
        auto orderpush = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(cells, 1));
        py::object item = at<"params">(d);
        if (names_another_account(owner, d) || names_another_account(owner, item)) return py::none();
        py::object record = call_method(owner, name<"_trans_order">(), item);
        if (!truthy(orderpush)) return orderpush;
        return call(orderpush, record);
    });
}

PyMethodDef push_handler_def = {"_handler", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(push_handler)),
                                METH_VARARGS | METH_KEYWORDS, "_handler(m, d)\n--\n\n"};

py::object make_handler(py::handle self, py::handle orderpush) {
    py::object cells = py::reinterpret_borrow<py::object>(handler_cells_type)(py::make_tuple(self, orderpush));
    PyObject *handler = PyCFunction_NewEx(&push_handler_def, cells.ptr(), desk_module().attr("__name__").ptr());
    if (!handler) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(handler);
}

void register_push(py::object self, py::object orderpush) {
    py::dict params;
    params["action"] = "subscribe";
    params["Subkey"] = "entrustret";
    params["fund_token"] = self.attr("_get_account_token")();
    py::dict request;
    request["ReqType"] = 1601;
    request["params"] = params;

    py::object reply = self.attr("_trader_rpc").attr("call_rpc_json")(request);
    py::object error = get<"error">(reply);
    if (truthy(error)) {
        py::str id(get<"id">(reply));
        py::object message = get<"message">(error);
        py::str reason(truthy(message) ? message : py::str("参数输入有误"));
        raise_exception(desk_module().attr("TradeException")(py::str("委托推送注册失败(") + id + py::str("): ") + reason));
    }
    self.attr("_trader_rpc").attr("register_callback")(make_handler(self, orderpush));
}

}  // namespace

void bind_push(py::object cls) {
    py::module_ m = desk_module();
    py::object cells_type = make_class(m, "<locals>", py::make_tuple(py::module_::import("builtins").attr("tuple")),
                                       py::dict());
    py::setattr(cells_type, "__qualname__", py::str("TradeAPI.register_push.<locals>"));
    handler_cells_type = cells_type.release().ptr();

    def_method(
        cls, "_trans_order", [](py::object self, py::object item) { return pushed_order_record(self, item); },
        py::arg("item"));
    def_method(cls, "register_push", register_push, py::arg("orderpush") = py::none());
}

}  // namespace vesmira::desk
