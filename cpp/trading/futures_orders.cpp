// Order entry of FuturesDesk: `order` and its four open/close shortcuts.
//
// An order passes the desk's order policy, the price check and the amount
// check, becomes the gateway's insert_order parameters (handed back as they
// are in a dry run), and is sent under a handler that turns every failure of
// the sending step into an OrderException for the desk's exception policy.
// Failures before the sending step reach the caller as they are raised.
#include "support/python_forms.hpp"
#include "trading/futures.hpp"

namespace vesmira::futures {

namespace {

py::object handle_exception(py::handle self, py::handle e) { return call_method(self, name<"_handle_exception">(), e); }

py::object order_exception(py::handle text) { return call(global<"OrderException">(), text); }

// "Symbol <symbol> 委托失败: <reason>", the text of an order that failed at
// the gateway or while being sent.
py::object order_failure(py::handle symbol, py::handle reason) {
    return py::str("Symbol {} 委托失败: {}").format(symbol, reason);
}

// -inf <= price < inf: NaN and +inf fail, -inf passes.
bool price_in_range(py::handle price) {
    py::object inf = global<"np">().attr(name<"inf">());
    py::object lowest = checked(PyNumber_Negative(inf.ptr()));
    return truthy(compare(lowest, price, Py_LE)) && truthy(compare(price, inf, Py_LT));
}

// The contract as the gateway writes it, found by the upper-case symbol;
// the symbol as given when the lookup names none.
py::object instrument_id(py::handle symbol) {
    py::object lookup = global<"get_security_info">();
    py::object info = call(lookup, call_method(symbol, name<"upper">()));
    std::optional<py::object> symbol_hq = optional_attr(info, "symbol_hq");
    if (symbol_hq && truthy(*symbol_hq)) return *symbol_hq;
    return py::reinterpret_borrow<py::object>(symbol);
}

// The insert_order parameters, every value computed before the caller's
// extras replace some of them in place or follow them.
py::dict insert_order_params(py::handle symbol, py::handle amount, py::handle price, bool priced,
                             const py::dict &extras) {
    py::dict params;
    if (priced) put<"limit_price">(params, checked(PyNumber_Float(price.ptr())));
    put<"direction">(params, py::int_(truthy(compare(amount, py::int_(0), Py_LT)) ? 2 : 1));
    put<"order_price_type">(params, py::int_(priced ? 1 : 4));
    py::object volume = checked(PyNumber_Absolute(amount.ptr()));
    put<"volume_total_original">(params, checked(PyNumber_Long(volume.ptr())));
    put<"instrument_id">(params, instrument_id(symbol));
    put<"comb_offset_flag">(params, name<"0">());
    put<"comb_hedge_flag">(params, name<"0">());
    if (PyDict_Update(params.ptr(), extras.ptr()) < 0) throw py::error_already_set();
    return params;
}

// Runs one log call of an accepted order. The order stands at the gateway
// whatever becomes of its log lines, so a failing one must not turn it into
// a failed order, which a caller would place again: its error goes to
// sys.unraisablehook, as an error that cannot be raised does.
template <class Write>
void log_accepted(py::handle self, Write &&write) {
    try_except([&] { write(); },
               [&](const py::error_already_set &err) {
                   py::error_already_set unraised = err;
                   unraised.discard_as_unraisable(py::reinterpret_borrow<py::object>(self));
               });
}

py::object send(py::handle self, py::handle symbol, const py::dict &params) {
    py::object refusal;  // the OrderException of an order the gateway refused
    return try_except(
        [&]() -> py::object {
            py::object response = call_method(gateway(self), name<"call_rpc">(), name<"insert_order">(), params);
            py::object reply = gateway_return(self, response);
            if (truthy(get<"success">(reply))) {
                py::object order_no = get<"order_no">(at<"order">(at<"result">(reply)));
                log_accepted(self, [&] {
                    py::object now = global<"datetime">().attr(name<"datetime">()).attr(name<"now">())();
                    py::object line = py::str("Symbol {} 已委托, 委托时间 {}, 委托编号 {}").format(symbol, now, order_no);
                    global<"user_log">().attr(name<"info">())(line);
                });
                log_accepted(self, [&] { log_status(true, "order_success", params, "order_id", order_no); });
                return order_no;
            }
            py::object message = get<"msg">(reply);
            refusal = order_exception(order_failure(symbol, truthy(message) ? message : py::str("参数输入有误")));
            return handle_exception(self, refusal);
        },
        [&](const py::error_already_set &err) -> py::object {
            py::str reason(traceback_text_in(err, futures_module(), "order"));
            log_status(false, "order_fail", params, "reason", reason);
            if (refusal && err.value().is(refusal)) return handle_exception(self, refusal);
            return handle_exception(self, order_exception(order_failure(symbol, err.value())));
        });
}

py::object order(py::object self, py::object symbol, py::object amount, py::object price,
                 py::kwargs order_params) {
    py::object policy = self.attr(name<"order_policy">());
    if (truthy(policy)) {
        py::object varied = call(policy, symbol, amount, price);
        if (truthy(varied)) {
            amount = call_method(varied, name<"get_vary_amount">());
            price = call_method(varied, name<"get_vary_price">());
        }
    }
    bool priced = truthy(price);
    if (priced && !price_in_range(price))
        return handle_exception(self, order_exception(py::str("委托失败: 价格输入格式错误 {}").format(price)));
    if (equals(amount, py::int_(0)))
        return global<"user_log">().attr(name<"warn">())(py::str("Symbol {} 委托失败: 委托数量不能为0").format(symbol));

    // The extras are the call's own: taking "dry_run" out leaves the caller's dict alone.
    auto extras = py::reinterpret_steal<py::dict>(PyDict_Copy(order_params.ptr()));
    if (!extras) throw py::error_already_set();
    py::object dry_run = extras.attr("pop")("dry_run", false);
    py::dict params = insert_order_params(symbol, amount, price, priced, extras);
    if (truthy(dry_run)) return params;
    return send(self, symbol, params);
}

// self.order(symbol, amount, price, direction=..., comb_offset_flag=..., **extras),
// the caller's extras replacing the shortcut's two.
py::object shortcut(py::handle self, py::handle symbol, py::handle amount, py::handle price, int direction,
                    py::handle offset_flag, const py::kwargs &extras) {
    py::dict keywords;
    put<"direction">(keywords, py::int_(direction));
    put<"comb_offset_flag">(keywords, offset_flag);
    if (PyDict_Update(keywords.ptr(), extras.ptr()) < 0) throw py::error_already_set();
    py::object order_method = self.attr(name<"order">());
    py::tuple args = py::make_tuple(symbol, amount, price);
    return checked(PyObject_Call(order_method.ptr(), args.ptr(), keywords.ptr()));
}

py::handle close_flag(py::handle close_today) { return truthy(close_today) ? name<"3">() : name<"1">(); }

}  // namespace

void bind_order_entry(py::handle cls) {
    def_method(cls, "order", order, py::arg("symbol"), py::arg("amount"), py::arg("price") = py::none());
    def_method(
        cls, "buy_open",
        [](py::object self, py::object symbol, py::object amount, py::object price, py::kwargs extras) {
            return shortcut(self, symbol, amount, price, 1, name<"0">(), extras);
        },
        py::arg("symbol"), py::arg("amount"), py::arg("price") = py::none());
    def_method(
        cls, "sell_close",
        [](py::object self, py::object symbol, py::object amount, py::object price, py::object close_today,
           py::kwargs extras) { return shortcut(self, symbol, amount, price, 2, close_flag(close_today), extras); },
        py::arg("symbol"), py::arg("amount"), py::arg("price") = py::none(), py::arg("close_today") = false);
    def_method(
        cls, "sell_open",
        [](py::object self, py::object symbol, py::object amount, py::object price, py::kwargs extras) {
            return shortcut(self, symbol, amount, price, 2, name<"0">(), extras);
        },
        py::arg("symbol"), py::arg("amount"), py::arg("price") = py::none());
    def_method(
        cls, "buy_close",
        [](py::object self, py::object symbol, py::object amount, py::object price, py::object close_today,
           py::kwargs extras) { return shortcut(self, symbol, amount, price, 1, close_flag(close_today), extras); },
        py::arg("symbol"), py::arg("amount"), py::arg("price") = py::none(), py::arg("close_today") = false);
}

}  // namespace vesmira::futures
