// The records of the stock account client, built from the broker's rows.
// Values are passed on as the broker sent them, except the symbol, the side,
// the price type, the date-time and the position's profit figures. A record
// is built for every row of a reply, so names are interned and read once.
#include "trading/desk.hpp"
#include "trading/record_time.hpp"

namespace vesmira::desk {

namespace {

py::object name_dict(const py::dict &fields) { return call(global<"NameDict">(), fields); }

// The bare code followed by "." and the market that MARKET.revert gives, or
// the bare code alone when it gives none.
py::object stock_symbol(py::handle self, py::handle code) {
    py::object market = call_method(self.attr(name<"MARKET">()), name<"revert">(), code);
    py::object suffix = py::reinterpret_borrow<py::object>(name<"">());
    if (truthy(market)) {
        suffix = py::reinterpret_steal<py::object>(PyNumber_Remainder(name<".%s">().ptr(), market.ptr()));
        if (!suffix) throw py::error_already_set();
    }
    return call_method(name<"{}{}">(), name<"format">(), code, suffix);
}

py::object side_name(py::handle self, py::handle code) {
    return call_method(self.attr(name<"SIDE">()), name<"revert">(), code);
}

py::object when(py::handle date, py::handle time) {
    return trading::record_time(global<"pd">().attr(name<"Timestamp">()), date, time);
}

// The interpreter's round(value, 4).
py::object round4(py::handle value) {
    PyObject *round = PyDict_GetItemWithError(PyEval_GetBuiltins(), name<"round">().ptr());
    if (!round) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'round' is not defined");
        throw py::error_already_set();
    }
    return call(round, value, py::int_(4));
}

// The order record in both of its forms: polled by secondary_orders, or
// pushed to register_push's callback.
enum class OrderForm { Polled, Pushed };

py::object order_record(py::handle self, py::handle item, OrderForm form) {
    bool polled = form == OrderForm::Polled;
    py::dict r;
    put<"symbol">(r, stock_symbol(self, at<"SecurityID">(item)));
    put<"name">(r, at<"SecurityName">(item));
    put<"secondary_order_id">(r, at<"OrderID">(item));
    put<"amount">(r, at<"OrderQty">(item));
    put<"side">(r, side_name(self, at<"Side">(item)));
    put<"price">(r, at<"OrderPrice">(item));
    put<"price_type">(r, polled ? at<"OrderTypeMsg">(item) : at<"OrderType">(item));
    py::object date = polled ? get<"OrderDate">(item, name<"">()) : at<"OrderDate">(item);
    put<"datetime">(r, when(date, polled ? at<"OrderTime">(item) : at<"OrderEntryTime">(item)));
    put<"status">(r, get<"OrderStatusMsg">(item));
    put<"trade_amount">(r, at<"TradeVolume">(item));
    put<"trade_price">(r, at<"AvgPx">(item));
    return name_dict(r);
}

}  // namespace

py::object portfolio_record(py::handle result) {
    // Only the first row counts.
    py::object row = subscript(at<"Array">(result), py::int_(0));
    py::dict r;
    put<"available_cash">(r, at<"AvailableValue">(row));
    put<"market_value">(r, at<"MarketValue">(row));
    put<"total_value">(r, at<"TotalAssets">(row));
    put<"frozen_cash">(r, at<"FrozenValue">(row));
    return name_dict(r);
}

py::dict position_records(py::handle self, py::handle result) {
    py::dict positions;
    for (py::handle row : get<"Array">(result, py::list())) {
        py::object symbol = stock_symbol(self, at<"SecurityID">(row));
        py::dict r;
        put<"symbol">(r, symbol);
        put<"name">(r, at<"SecurityName">(row));
        py::object amount = at<"ActualAmt">(row);
        put<"amount">(r, amount);
        put<"frozen_amount">(r, at<"FrozenQty">(row));
        put<"available_amount">(r, at<"AvailableStockBalance">(row));
        put<"market_value">(r, at<"MarketValue">(row));
        py::object cost = at<"CostPrice">(row);
        put<"cost_basis">(r, cost);
        py::object price = at<"MarketPrice">(row);
        put<"last_price">(r, price);
        py::object net = get<"NetMoney">(row);
        put<"pnl">(r, round4(truthy(net) ? net : (price - cost) * amount));
        put<"profit_rate">(r, truthy(cost) ? round4((price - cost) / cost) : py::none());
        // A later row of the same symbol replaces the earlier one in its place.
        positions[symbol] = name_dict(r);
    }
    return positions;
}

py::object fill_record(py::handle self, py::handle item) {
    py::dict r;
    put<"symbol">(r, stock_symbol(self, at<"SecurityID">(item)));
    put<"name">(r, at<"SecurityName">(item));
    put<"secondary_order_id">(r, at<"OrderID">(item));
    put<"amount">(r, at<"TradeVolume">(item));
    put<"side">(r, side_name(self, at<"Side">(item)));
    put<"trade_price">(r, at<"AvgPx">(item));
    put<"datetime">(r, when(get<"SettleDate">(item, name<"">()), at<"TransactTime">(item)));
    put<"commission">(r, at<"Commission">(item));
    return name_dict(r);
}

py::object polled_order_record(py::handle self, py::handle item) {
    return order_record(self, item, OrderForm::Polled);
}

py::object pushed_order_record(py::handle self, py::handle item) {
    return order_record(self, item, OrderForm::Pushed);
}

py::object instruction_record(py::handle self, py::handle item) {
    py::dict r;
    put<"symbol">(r, stock_symbol(self, at<"security">(item)));
    put<"order_id">(r, at<"instructionid">(item));
    put<"secondary_order_id">(r, at<"orderid">(item));
    put<"amount">(r, at<"qty">(item));
    put<"side">(r, side_name(self, at<"side">(item)));
    put<"price">(r, at<"price">(item));
    put<"price_type">(r, call_method(self.attr(name<"PRICETYPE">()), name<"revert">(), at<"pricetype">(item)));
    put<"datetime">(r, when(at<"date">(item), at<"time">(item)));
    put<"status">(r, get<"statusmsg">(item));
    put<"cancel_amount">(r, at<"qtycancel">(item));
    put<"trade_amount">(r, at<"qtytrade">(item));
    put<"trade_price">(r, at<"avgpx">(item));
    put<"message">(r, get<"msg">(item));
    return name_dict(r);
}

}  // namespace vesmira::desk
