// The code tables of the stock account client: SideMixin and the order-side
// enumeration SIDE, the market tables MARKET and the price-type labels
// PRICETYPE. Every operation is a class method that reads its table through
// the class it is called on, so a subclass with its own tables is served
// from them.
#include "support/c_function.hpp"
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

// The one argument of a class method `op(cls, <keyword>)`, by position or by
// keyword.
py::handle only_argument(PyObject *args, PyObject *kwargs, const char *format, const char *keyword) {
    const char *keywords[] = {keyword, nullptr};
    PyObject *argument = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(keywords), &argument))
        throw py::error_already_set();
    return argument;
}

// The value of the first pattern of `table` that re.match finds at the start
// of `symbol`, or None.
py::object first_match(py::handle table, py::handle symbol) {
    py::object match = global<"re">().attr(name<"match">());
    for (py::handle entry : call_method(table, name<"items">())) {
        auto [pattern, value] = unpack_pair(entry);
        if (truthy(call(match, pattern, symbol))) return value;
    }
    return py::none();
}

// SideMixin.revert(num): the member's name, or the code itself when no
// member has that value.
PyObject *side_revert(PyObject *cls, PyObject *args, PyObject *kwargs) {
    return c_function_body([&]() -> py::object {
        py::handle num = only_argument(args, kwargs, "O:revert", "num");
        try {
            return call(cls, num).attr(name<"name">());
        } catch (py::error_already_set &err) {
            if (!err.matches(PyExc_ValueError)) throw;
            return py::reinterpret_borrow<py::object>(num);
        }
    });
}

PyObject *market_convert(PyObject *cls, PyObject *args, PyObject *kwargs) {
    return c_function_body([&] {
        py::handle symbol = only_argument(args, kwargs, "O:convert", "symbol");
        return first_match(py::handle(cls).attr(name<"re_convert">()), symbol);
    });
}

PyObject *market_revert(PyObject *cls, PyObject *args, PyObject *kwargs) {
    return c_function_body([&] {
        py::handle symbol = only_argument(args, kwargs, "O:revert", "symbol");
        return first_match(py::handle(cls).attr(name<"re_revert">()), symbol);
    });
}

PyObject *price_type_revert(PyObject *cls, PyObject *args, PyObject *kwargs) {
    return c_function_body([&] {
        py::handle num = only_argument(args, kwargs, "O:revert", "num");
        return call_method(py::handle(cls).attr(name<"price_revert">()), name<"get">(), num);
    });
}

using ClassFunction = PyObject *(*)(PyObject *, PyObject *, PyObject *);

PyMethodDef class_method(const char *name, ClassFunction fn, const char *signature) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_VARARGS | METH_KEYWORDS,
            signature};
}

PyMethodDef side_revert_def = class_method("revert", side_revert, "revert($cls, /, num)\n--\n\n");
PyMethodDef market_convert_def = class_method("convert", market_convert, "convert($cls, /, symbol)\n--\n\n");
PyMethodDef market_revert_def = class_method("revert", market_revert, "revert($cls, /, symbol)\n--\n\n");
PyMethodDef price_type_revert_def = class_method("revert", price_type_revert, "revert($cls, /, num)\n--\n\n");

// cls.<def->ml_name> = a class method, as one written in the class body: it
// receives the class it is called on, a subclass included.
void def_class_method(py::handle cls, PyMethodDef *def) {
    PyObject *method = PyDescr_NewClassMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), def);
    if (!method) throw py::error_already_set();
    py::setattr(cls, def->ml_name, py::reinterpret_steal<py::object>(method));
}

py::tuple object_base() { return py::make_tuple(builtin("object")); }

}  // namespace

void bind_code_tables(py::module_ &m) {
    py::object mixin = make_class(m, "SideMixin", object_base(), py::dict());
    def_class_method(mixin, &side_revert_def);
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
    def_class_method(market, &market_convert_def);
    def_class_method(market, &market_revert_def);
    m.attr("MARKET") = market;

    py::dict labels;
    labels[py::int_(0)] = "限价单";
    labels[py::int_(3)] = "市价单";
    py::dict price_ns;
    price_ns["price_revert"] = labels;
    py::object price_type = make_class(m, "PRICETYPE", object_base(), price_ns);
    def_class_method(price_type, &price_type_revert_def);
    m.attr("PRICETYPE") = price_type;
}

}  // namespace vesmira::desk
