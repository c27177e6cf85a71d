// The queries of FuturesDesk (cash, positions, fills, orders, transfers)
// and the cancellation, all in one frame: the request parameters are built
// first, then the gateway call runs under a handler that logs the outcome
// and turns every failure into one TradeException carrying the query's
// prefix and the traceback text. A query asks for one reply, or for a
// stream of one row per response, in which a failed response reporting an
// empty result ("结果为空") is skipped.
#include "support/c_function.hpp"
#include "support/python_forms.hpp"
#include "trading/futures.hpp"
#include "trading/record_time.hpp"

namespace vesmira::futures {

namespace {

struct Query {
    const char *function;  // the member, the frame of the traceback text
    const char *method;    // the gateway method
    const char *success;   // the log texts
    const char *fail;
    const char *format;  // the TradeException text, "%s" the reason
};

constexpr Query kPortfolio{"portfolio", "query_asset", "portfolio_success", "portfolio_fail",
                           "账号资金查询失败: %s"};
constexpr Query kPositions{"positions", "query_position", "positions_success", "positions_fail",
                           "账号持仓查询失败: %s"};
constexpr Query kTradeLogs{"get_tradelogs", "query_trade", "tradelogs_success", "tradelogs_fail",
                           "账号成交查询失败: %s"};
constexpr Query kOrders{"get_orders", "query_order", "orders_success", "orders_fail", "账号委托查询失败: %s"};
constexpr Query kTransfers{"get_transfers", "query_transfer_serial", "transfers_success", "transfers_fail",
                           "银证转账查询失败: %s"};
constexpr Query kCancel{"cancel_order", "cancel_order", "cancel_success", "cancel_fail", "撤单失败: %s"};

py::object trade_exception(py::handle text) { return call(global<"TradeException">(), text); }

// A reply that failed: the query's text with the gateway's message, or
// 参数输入有误 when it gives none.
[[noreturn]] void refuse(const Query &query, py::handle message) {
    raise_exception(trade_exception(percent_format(query.format, truthy(message) ? message : py::str("参数输入有误"))));
}

template <class Body>
py::object query_frame(const Query &query, const py::dict &params, Body &&body) {
    return try_except(std::forward<Body>(body), [&](const py::error_already_set &err) -> py::object {
        log_status(false, query.fail, params);
        py::str text(traceback_text_in(err, futures_module(), query.function));
        raise_exception(trade_exception(percent_format(query.format, text)));
    });
}

// One reply; `answer` builds the result of a successful one and writes the
// success record where its query writes it.
template <class Answer>
py::object one_reply(py::handle self, const Query &query, const py::dict &params, Answer &&answer) {
    return query_frame(query, params, [&]() -> py::object {
        py::object response = call_method(gateway(self), name<"call_rpc">(), py::str(query.method), params);
        py::object reply = gateway_return(self, response);
        if (truthy(get<"success">(reply))) return answer(reply);
        refuse(query, get<"msg">(reply));
    });
}

// A stream: every row of a successful response goes to `fold`, and the
// accumulator is the result once the stream ends.
template <class Fold>
py::object streamed(py::handle self, const Query &query, const py::dict &params, py::object accumulator,
                    Fold &&fold) {
    return query_frame(query, params, [&]() -> py::object {
        py::object responses =
            gateway(self).attr(name<"call_rpc">())(py::str(query.method), params, py::arg("stream") = true);
        for (py::handle response : responses) {
            py::object reply = gateway_return(self, response);
            if (truthy(get<"success">(reply))) {
                fold(accumulator, at<"result">(reply));
                continue;
            }
            py::object message = get<"msg">(reply);
            if (contains(message, name<"结果为空">())) continue;
            refuse(query, message);
        }
        log_status(true, query.success, params);
        return accumulator;
    });
}

// ---------------------------------------------------------------- records

py::object name_dict(const py::dict &fields) { return call(global<"NameDict">(), fields); }

py::object upper_symbol(py::handle row) { return call_method(at<"instrument_id">(row), name<"upper">()); }

py::object side_name(py::handle self, py::handle direction) {
    return call_method(self.attr(name<"SIDE">()), name<"revert">(), direction);
}

template <Literal Date, Literal Time>
py::object when(py::handle row) {
    py::object date = get<Date>(row, name<"">());
    py::object time = at<Time>(row);
    return trading::record_time(global<"pd">().attr(name<"Timestamp">()), date, time);
}

py::object portfolio_record(py::handle row) {
    py::dict r;
    put<"available_cash">(r, at<"available">(row));
    put<"margin">(r, at<"curr_margin">(row));
    put<"market_value">(r, at<"market_value">(row));
    py::object available = at<"available">(row);
    py::object margin = at<"curr_margin">(row);
    put<"total_value">(r, checked(PyNumber_Add(available.ptr(), margin.ptr())));
    put<"transaction_cost">(r, at<"commission">(row));
    put<"frozen_cash">(r, at<"frozen_cash">(row));
    put<"pnl">(r, at<"position_profit">(row));
    put<"realized_pnl">(r, get<"close_profit">(row));
    return name_dict(r);
}

// record[key] = record.get(key, 0) + row[field]
void add_to(py::handle record, py::handle key, py::handle row, py::handle field) {
    py::object current = call_method(record, name<"get">(), key, py::int_(0));
    py::object value = subscript(row, field);
    py::object sum = checked(PyNumber_Add(current.ptr(), value.ptr()));
    if (PyObject_SetItem(record.ptr(), key.ptr(), sum.ptr()) < 0) throw py::error_already_set();
}

struct DirectionSum {
    py::handle long_key, short_key, field;
};

// Every position row of a symbol adds into its one record: the totals, then
// the six sums of the row's direction (long when "posi_direction" is 2).
void fold_position(const py::dict &positions, py::handle row) {
    const DirectionSum sums[] = {
        {name<"long_amount">(), name<"short_amount">(), name<"position">()},
        {name<"long_today_amount">(), name<"short_today_amount">(), name<"today_position">()},
        {name<"long_margin">(), name<"short_margin">(), name<"use_margin">()},
        {name<"long_frozen_margin">(), name<"short_frozen_margin">(), name<"frozen_margin">()},
        {name<"long_avg_price">(), name<"short_avg_price">(), name<"average_position_cost">()},
        {name<"long_pnl">(), name<"short_pnl">(), name<"position_profit">()},
    };
    py::object symbol = upper_symbol(row);
    PyObject *held = PyDict_GetItemWithError(positions.ptr(), symbol.ptr());
    if (!held && PyErr_Occurred()) throw py::error_already_set();
    py::object record = held ? py::reinterpret_borrow<py::object>(held) : name_dict(py::dict());
    if (PyObject_SetItem(record.ptr(), name<"symbol">().ptr(), symbol.ptr()) < 0) throw py::error_already_set();
    add_to(record, name<"amount">(), row, name<"position">());
    add_to(record, name<"open_amount">(), row, name<"open_volume">());
    add_to(record, name<"close_amount">(), row, name<"close_volume">());
    bool long_side = equals(at<"posi_direction">(row), py::int_(2));
    for (const DirectionSum &sum : sums) add_to(record, long_side ? sum.long_key : sum.short_key, row, sum.field);
    if (PyDict_SetItem(positions.ptr(), symbol.ptr(), record.ptr()) < 0) throw py::error_already_set();
}

py::object fill_record(py::handle self, py::handle row) {
    py::dict r;
    put<"symbol">(r, upper_symbol(row));
    put<"secondary_order_id">(r, at<"order_no">(row));
    put<"amount">(r, at<"volume">(row));
    put<"offset_flag">(r, at<"offset_flag">(row));
    put<"side">(r, side_name(self, at<"direction">(row)));
    put<"trade_price">(r, at<"price">(row));
    put<"datetime">(r, when<"trade_date", "trade_time">(row));
    put<"commission">(r, at<"commission">(row));
    return name_dict(r);
}

py::object order_record(py::handle self, py::handle row) {
    py::dict r;
    put<"symbol">(r, upper_symbol(row));
    put<"secondary_order_id">(r, at<"order_no">(row));
    put<"amount">(r, at<"volume_total_original">(row));
    put<"side">(r, side_name(self, at<"direction">(row)));
    put<"price">(r, at<"limit_price">(row));
    put<"price_type">(r, get<"order_price_type">(row));
    put<"datetime">(r, when<"insert_date", "insert_time">(row));
    put<"status">(r, at<"order_status">(row));
    put<"trade_amount">(r, at<"volume_traded">(row));
    put<"message">(r, get<"message">(row));
    return name_dict(r);
}

py::object transfer_record(py::handle row) {
    py::dict r;
    put<"transfer_id">(r, at<"future_serial">(row));
    put<"transfer_type">(r, at<"trade_direction">(row));
    put<"transfer_status">(r, at<"results">(row));
    put<"cash">(r, at<"trade_amount">(row));
    put<"bank_name">(r, at<"bank_name">(row));
    put<"currency">(r, at<"currency_id">(row));
    put<"total_cash">(r, get<"trade_amount">(row));
    put<"datetime">(r, when<"trade_date", "trade_time">(row));
    return name_dict(r);
}

// ---------------------------------------------------------------- queries

py::object portfolio(py::handle self) {
    py::dict params;
    return one_reply(self, kPortfolio, params, [&](py::handle reply) {
        // Logged before the asset row is read.
        log_status(true, kPortfolio.success, params);
        return portfolio_record(at<"result">(reply));
    });
}

py::object positions(py::handle self) {
    py::dict params;
    return streamed(self, kPositions, params, py::dict(), [](py::handle positions, py::handle row) {
        fold_position(py::reinterpret_borrow<py::dict>(positions), row);
    });
}

py::object get_tradelogs(py::object self) {
    py::dict params;
    return streamed(self, kTradeLogs, params, py::list(),
                    [&](py::handle fills, py::handle row) { append(fills, fill_record(self, row)); });
}

py::object secondary_orders(py::object self) { return call_method(self, name<"get_orders">()); }

// Every order is fetched: the order number is never sent, a truthy one
// keeps only the rows whose "order_no" is not != to it.
py::object get_orders(py::object self, py::object order_id) {
    py::dict params;
    return streamed(self, kOrders, params, py::list(), [&](py::handle orders, py::handle row) {
        if (truthy(order_id) && differs(at<"order_no">(row), order_id)) return;
        append(orders, order_record(self, row));
    });
}

// The dates are sent only when both are given, as YYYYMMDD texts; one that
// pandas cannot read fails before anything is sent.
py::object get_transfers(py::object self, py::object start_date, py::object end_date) {
    py::dict params;
    if (truthy(start_date) && truthy(end_date)) {
        py::object timestamp = global<"pd">().attr(name<"Timestamp">());
        put<"start_date">(params, call_method(call(timestamp, start_date), name<"strftime">(), name<"%Y%m%d">()));
        put<"end_date">(params, call_method(call(timestamp, end_date), name<"strftime">(), name<"%Y%m%d">()));
    }
    return streamed(self, kTransfers, params, py::list(),
                    [](py::handle transfers, py::handle row) { append(transfers, transfer_record(row)); });
}

// The cancelled order is named by the number the gateway reports, or by the
// caller's when the gateway gives none.
py::object cancel_order(py::object self, py::object order_id) {
    py::dict params;
    put<"order_no">(params, order_id);
    return one_reply(self, kCancel, params, [&](py::handle reply) {
        py::object reported = get<"order_no">(at<"order">(at<"result">(reply)));
        py::object number = truthy(reported) ? reported : order_id;
        py::object now = global<"datetime">().attr(name<"datetime">()).attr(name<"now">())();
        py::object line = py::str("Order {} 撤单成功, 撤单时间 {}").format(number, now);
        global<"user_log">().attr(name<"info">())(line);
        log_status(true, kCancel.success, params);
        py::dict r;
        put<"order_id">(r, number);
        return name_dict(r);
    });
}

PyMethodDef portfolio_def = {"portfolio", noargs_function<portfolio>, METH_NOARGS, nullptr};
PyMethodDef positions_def = {"positions", noargs_function<positions>, METH_NOARGS, nullptr};

}  // namespace

void bind_queries(py::handle cls) {
    def_property_function(cls, &portfolio_def);
    def_property_function(cls, &positions_def);
    def_method(cls, "get_tradelogs", get_tradelogs);
    def_method(cls, "secondary_orders", secondary_orders);
    def_method(cls, "get_transfers", get_transfers, py::arg("start_date") = py::none(),
               py::arg("end_date") = py::none());
    def_method(cls, "get_orders", get_orders, py::arg("order_id") = py::none());
    def_method(cls, "cancel_order", cancel_order, py::arg("order_id"));
}

}  // namespace vesmira::futures
