// BarObject: its constructor and fields, the members that only read the row
// or the instrument, and the class itself with its members in class-body
// order.
#include "bars/bar.hpp"
#include "support/property.hpp"

#include <utility>

namespace vesmira::bars {

namespace {

// The bar module, held for the life of the process as pybind11 holds it.
PyObject *bar_module = nullptr;

// The fields a new bar starts with, in their order in __dict__; the caches
// and the unused limit fields start at None.
constexpr const char *kUnsetFields[] = {
    "_prev_close", "_prev_settlement", "_basis_spread", "_limit_up", "_limit_down",
    "_BarObject__internal_limit_up", "_BarObject__internal_limit_down",
};

void init(py::handle self, py::handle instrument, py::handle data, py::handle dt) {
    py::setattr(self, "_dt", dt);
    // An empty row, or any other false one, is still the bar's row.
    py::setattr(self, "_data", data.is_none() ? global("NANDict") : py::reinterpret_borrow<py::object>(data));
    for (const char *field : kUnsetFields) py::setattr(self, field, py::none());
    py::setattr(self, "_instrument", instrument);
}

// A property handing out the row's value under `key` as the row holds it.
template <const char *Key>
py::object row_field(py::handle self) {
    return row_value(self, Key);
}

constexpr char kOpen[] = "open", kClose[] = "close", kLow[] = "low", kHigh[] = "high", kVolume[] = "volume",
               kTurnover[] = "turnover", kDiscountRate[] = "discount_rate", kAccNetValue[] = "acc_net_value",
               kUnitNetValue[] = "unit_net_value", kSettle[] = "settle", kOpenInterest[] = "open_interest";

py::object is_trading(py::handle self) {
    // The comparison's own result: a numpy boolean for a numpy volume.
    return compare(row_value(self, "volume"), py::int_(0), Py_GT);
}

py::object avg_price(py::handle self) {
    if (equals(self.attr("volume"), py::int_(0))) return py::int_(0);
    py::object turnover = to_float(self.attr("turnover"));
    py::object volume = self.attr("volume");
    return true_divide(turnover, volume);
}

// Instance fields only: properties and class attributes are not items.
py::object get_item(py::handle self, py::handle key) { return subscript(self.attr("__dict__"), key); }

// Documentation texts: each line behind a line break and eight spaces, the
// whole closed by a line break and eight spaces.
#define DOC_LINE(text) "\n        " text
#define DOC_END "\n        "

}  // namespace

void remember_module(const py::module_ &m) { bar_module = m.inc_ref().ptr(); }

py::object global(const char *name) { return py::reinterpret_borrow<py::object>(bar_module).attr(name); }

py::object environment() { return global("Environment").attr("get_instance")(); }

bool run_frequency_is(py::handle env, const char *text) {
    return equals(env.attr("config").attr("base").attr("frequency"), py::str(text));
}

bool enum_type_in(py::handle instrument, const char *set_name) {
    py::object enum_type = instrument.attr("enum_type");
    return contains(global(set_name), enum_type);
}

py::object row_value(py::handle self, const char *key) { return subscript(self.attr("_data"), py::str(key)); }

py::object make_bar_object(py::module_ &m) {
    py::object cls = make_class(m, "BarObject", py::make_tuple(py::module_::import("builtins").attr("object")),
                                py::dict());
    def_init(
        cls, [](py::object self, py::object instrument, py::object data, py::object dt) { init(self, instrument, data, dt); },
        py::arg("instrument"), py::arg("data"), py::arg("dt") = py::none());

    def_property(cls, "daily_bar", daily_bar, DOC_LINE(":return:") DOC_END);
    def_property(cls, "open", row_field<kOpen>, DOC_LINE("[float] 当日开盘价") DOC_END);
    def_property(cls, "close", row_field<kClose>);
    def_property(cls, "low", row_field<kLow>, DOC_LINE("[float] 截止到当前的最低价") DOC_END);
    def_property(cls, "high", row_field<kHigh>, DOC_LINE("[float] 截止到当前的最高价") DOC_END);
    def_property(cls, "high_limit", high_limit);
    def_property(cls, "low_limit", low_limit);
    def_property(cls, "prev_close", prev_close);
    def_property(cls, "_bar_status", bar_status,
                 DOC_LINE("WARNING: 获取 bar_status 比较耗费性能，而且是lazy_compute，因此不要多次调用！！！！") DOC_END);
    def_property(cls, "last", last,
                 DOC_LINE("[float] 当前最新价 日级当前最新价为当前open，分钟级当前最新价为close") DOC_END);
    def_property(cls, "volume", row_field<kVolume>, DOC_LINE("[float] 截止到当前的成交量") DOC_END);
    def_property(cls, "turnover", row_field<kTurnover>, DOC_LINE("[float] 截止到当前的成交额") DOC_END);
    def_property(cls, "discount_rate", row_field<kDiscountRate>);
    def_property(cls, "acc_net_value", row_field<kAccNetValue>);
    def_property(cls, "unit_net_value", row_field<kUnitNetValue>);
    py::setattr(cls, "INDEX_MAP", index_map());
    def_property(cls, "basis_spread", basis_spread);
    def_property(cls, "settle", row_field<kSettle>, DOC_LINE("[float] 结算价（期货专用）") DOC_END);
    def_property(cls, "prev_settle", prev_settle, DOC_LINE("[float] 昨日结算价（期货专用）") DOC_END);
    def_property(cls, "open_interest", row_field<kOpenInterest>,
                 DOC_LINE("[float] 截止到当前的持仓量（期货专用）") DOC_END);
    def_property(cls, "datetime", bar_datetime);
    def_property(cls, "instrument", [](py::handle self) -> py::object { return self.attr("_instrument"); });
    def_property(
        cls, "symbol", [](py::handle self) -> py::object { return self.attr("_instrument").attr("order_book_id"); },
        DOC_LINE("[str] 交易标的代码") DOC_END);
    def_property(
        cls, "symbol_alias", [](py::handle self) -> py::object { return self.attr("_instrument").attr("symbol"); },
        DOC_LINE("[str] 合约简称") DOC_END);
    def_property(cls, "is_trading", is_trading);
    def_property(cls, "avg_price", avg_price, DOC_LINE("[float] 成交均价") DOC_LINE(":return:") DOC_END);
    def_property(cls, "is_st", is_st);
    def_property(cls, "is_paused", is_paused);

    def_method(
        cls, "mavg", [](py::object self, py::object intervals, py::object frequency) {
            return mavg(self, intervals, std::move(frequency));
        },
        py::arg("intervals"), py::arg("frequency") = "1d");
    def_method(
        cls, "vwap", [](py::object self, py::object intervals, py::object frequency) {
            return vwap(self, intervals, std::move(frequency));
        },
        py::arg("intervals"), py::arg("frequency") = "1d");
    def_method(cls, "__repr__", [](py::object self) { return bar_repr(self); });
    def_method(cls, "__getitem__", [](py::object self, py::object key) { return get_item(self, key); }, py::arg("key"));
    return cls;
}

}  // namespace vesmira::bars
