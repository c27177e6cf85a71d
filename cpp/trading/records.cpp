// The records of the stock account client, built from the broker's rows.
// Values are passed on as the broker sent them, except the symbol, the side,
// the price type, the date-time and the position's profit figures.
#include "trading/desk.hpp"
#include "trading/record_time.hpp"

namespace vesmira::desk {

namespace {

py::object name_dict(py::dict fields) { return desk_module().attr("NameDict")(fields); }

// The bare code followed by "." and the market that MARKET.revert gives, or
// the bare code alone when it gives none.
py::object stock_symbol(py::handle self, py::handle code) {
    py::object market = self.attr("MARKET").attr("revert")(code);
    py::object suffix = truthy(market) ? py::object(percent_format(".%s", market)) : py::str("");
    return py::str("{}{}").format(code, suffix);
}

py::object side_name(py::handle self, py::handle code) { return self.attr("SIDE").attr("revert")(code); }

py::object when(py::handle date, py::handle time) {
    return trading::record_time(desk_module().attr("pd").attr("Timestamp"), date, time);
}

py::object round4(py::handle value) { return py::module_::import("builtins").attr("round")(value, 4); }

// The order record in both of its forms: polled by secondary_orders, or
// pushed to register_push's callback.
enum class OrderForm { Polled, Pushed };

py::object order_record(py::handle self, py::handle item, OrderForm form) {
    bool polled = form == OrderForm::Polled;
    py::dict r;
    r["symbol"] = stock_symbol(self, at(item, "SecurityID"));
    r["name"] = at(item, "SecurityName");
    r["secondary_order_id"] = at(item, "OrderID");
    r["amount"] = at(item, "OrderQty");
    r["side"] = side_name(self, at(item, "Side"));
    r["price"] = at(item, "OrderPrice");
    r["price_type"] = at(item, polled ? "OrderTypeMsg" : "OrderType");
    py::object date = polled ? get(item, "OrderDate", py::str("")) : at(item, "OrderDate");
    r["datetime"] = when(date, at(item, polled ? "OrderTime" : "OrderEntryTime"));
    r["status"] = get(item, "OrderStatusMsg");
    r["trade_amount"] = at(item, "TradeVolume");
    r["trade_price"] = at(item, "AvgPx");
    return name_dict(r);
}

}  // namespace

namespace {

bool compare(py::handle a, py::handle b, int op) {
    PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!result) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(result));
}

}  // namespace

bool equal(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
bool differ(py::handle a, py::handle b) { return compare(a, b, Py_NE); }

py::object portfolio_record(py::handle result) {
    // Only the first row counts.
    py::object row = at(result, "Array")[py::int_(0)];
    py::dict r;
    r["available_cash"] = at(row, "AvailableValue");
    r["market_value"] = at(row, "MarketValue");
    r["total_value"] = at(row, "TotalAssets");
    r["frozen_cash"] = at(row, "FrozenValue");
    return name_dict(r);
}

py::dict position_records(py::handle self, py::handle result) {
    py::dict positions;
    for (py::handle row : get(result, "Array", py::list())) {
        py::object code = at(row, "SecurityID");
        py::object symbol = stock_symbol(self, code);
        py::dict r;
        r["symbol"] = symbol;
        r["name"] = at(row, "SecurityName");
        py::object amount = at(row, "ActualAmt");
        r["amount"] = amount;
        r["frozen_amount"] = at(row, "FrozenQty");
        r["available_amount"] = at(row, "AvailableStockBalance");
        r["market_value"] = at(row, "MarketValue");
        py::object cost = at(row, "CostPrice");
        r["cost_basis"] = cost;
        py::object price = at(row, "MarketPrice");
        r["last_price"] = price;
        py::object net = get(row, "NetMoney");
        r["pnl"] = round4(truthy(net) ? net : (price - cost) * amount);
        r["profit_rate"] = truthy(cost) ? round4((price - cost) / cost) : py::none();
        // A later row of the same symbol replaces the earlier one in its place.
        positions[symbol] = name_dict(r);
    }
    return positions;
}

py::object fill_record(py::handle self, py::handle item) {
    py::dict r;
    r["symbol"] = stock_symbol(self, at(item, "SecurityID"));
    r["name"] = at(item, "SecurityName");
    r["secondary_order_id"] = at(item, "OrderID");
    r["amount"] = at(item, "TradeVolume");
    r["side"] = side_name(self, at(item, "Side"));
    r["trade_price"] = at(item, "AvgPx");
    r["datetime"] = when(get(item, "SettleDate", py::str("")), at(item, "TransactTime"));
    r["commission"] = at(item, "Commission");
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
    r["symbol"] = stock_symbol(self, at(item, "security"));
    r["order_id"] = at(item, "instructionid");
    r["secondary_order_id"] = at(item, "orderid");
    r["amount"] = at(item, "qty");
    r["side"] = side_name(self, at(item, "side"));
    r["price"] = at(item, "price");
    r["price_type"] = self.attr("PRICETYPE").attr("revert")(at(item, "pricetype"));
    r["datetime"] = when(at(item, "date"), at(item, "time"));
    r["status"] = get(item, "statusmsg");
    r["cancel_amount"] = at(item, "qtycancel");
    r["trade_amount"] = at(item, "qtytrade");
    r["trade_price"] = at(item, "avgpx");
    r["message"] = get(item, "msg");
    return name_dict(r);
}

}  // namespace vesmira::desk
