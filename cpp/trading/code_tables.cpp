// The code tables of the stock account client: SideMixin and the order-side
// enumeration SIDE, the market tables MARKET and the price-type labels
// PRICETYPE. Every operation is a class method that reads its table through
// the class it is called on, so a subclass with its own tables is served
// from them.
#include "trading/desk.hpp"

namespace vesmira::desk {

namespace {

struct Code {
    const char *name;
    int value;
};

constexpr Code kSides[] = {
    {"BUY", 0},          {"SALE", 1},          {"PURCHASE", 4},       {"REDEEM", 5},
    {"FINANCE_BUY", 6},  {"STOCK_SALE", 7},    {"SALE_REPAY", 8},     {"BUY_REPAY", 9},
    {"DIRECT_REPAY", 10}, {"STOCK_REPAY", 11}, {"STOCK_REPAY_TRANSFER", 14}, {"STOCK_LEFT_TRANSFER", 15},
    {"IPO", 16},
};

template <class Value>
struct Pattern {
    const char *pattern;
    Value value;
};

// Suffixed symbol to market number, tried in this order.
constexpr Pattern<int> kConvert[] = {
    {R"re(^(.+)\.SZ$)re", 1}, {R"re(^(.+)\.SH$)re", 2}, {R"re(^(1.+)\.OF$)re", 1},
    {R"re(^(5.+)\.OF$)re", 2}, {R"re(^(.+)\.BJ$)re", 3},
};

// Bare security code to market suffix, tried in this order.
constexpr Pattern<const char *> kRevert[] = {
    {R"re(^(00|12|30|15|16|17|18)\d+$)re", "SZ"},
    {R"re(^(11|60|688|689|5)\d+$)re", "SH"},
    {R"re(^(4|8|9)\d+$)re", "BJ"},
};

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

// cls.<name> = classmethod(fn(cls, <argument>))
template <class Func>
void def_class_method(py::handle cls, const char *name, const char *argument, Func &&fn) {
    py::cpp_function function(std::forward<Func>(fn), py::name(name), py::arg("cls"), py::arg(argument));
    py::setattr(cls, name, builtin("classmethod")(function));
}

// The value of the first pattern of `table` that re.match finds at the start
// of `symbol`, or None.
py::object first_match(py::handle table, py::handle symbol) {
    py::object match = desk_module().attr("re").attr("match");
    for (py::handle entry : table.attr("items")()) {
        auto [pattern, value] = unpack_pair(entry);
        if (truthy(match(pattern, symbol))) return value;
    }
    return py::none();
}

py::tuple object_base() { return py::make_tuple(builtin("object")); }

}  // namespace

void bind_code_tables(py::module_ &m) {
    py::object mixin = make_class(m, "SideMixin", object_base(), py::dict());
    // The member's name, or the code itself when no member has that value.
    def_class_method(mixin, "revert", "num", [](py::object cls, py::object num) -> py::object {
        try {
            return cls(num).attr("name");
        } catch (py::error_already_set &err) {
            if (!err.matches(PyExc_ValueError)) throw;
            return num;
        }
    });
    m.attr("SideMixin") = mixin;

    py::list sides;
    for (const Code &side : kSides) sides.append(py::make_tuple(side.name, side.value));
    m.attr("SIDE") = m.attr("Enum")("SIDE", sides, py::arg("module") = m.attr("__name__"),
                                    py::arg("qualname") = "SIDE", py::arg("type") = mixin);

    py::dict convert, revert;
    for (const auto &entry : kConvert) convert[entry.pattern] = entry.value;
    for (const auto &entry : kRevert) revert[entry.pattern] = entry.value;
    py::dict market_ns;
    market_ns["re_convert"] = convert;
    market_ns["re_revert"] = revert;
    py::object market = make_class(m, "MARKET", object_base(), market_ns);
    def_class_method(market, "convert", "symbol",
                     [](py::object cls, py::object symbol) { return first_match(cls.attr("re_convert"), symbol); });
    def_class_method(market, "revert", "symbol",
                     [](py::object cls, py::object symbol) { return first_match(cls.attr("re_revert"), symbol); });
    m.attr("MARKET") = market;

    py::dict labels;
    labels[py::int_(0)] = "限价单";
    labels[py::int_(3)] = "市价单";
    py::dict price_ns;
    price_ns["price_revert"] = labels;
    py::object price_type = make_class(m, "PRICETYPE", object_base(), price_ns);
    def_class_method(price_type, "revert", "num",
                     [](py::object cls, py::object num) { return cls.attr("price_revert").attr("get")(num); });
    m.attr("PRICETYPE") = price_type;
}

}  // namespace vesmira::desk
