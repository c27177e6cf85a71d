// Module body of vesmira.mod.stock.utils.const: the field lists of each kind
// of market data, the products that close today's positions separately, and
// the position effects.
#include <initializer_list>

#include "support/module.hpp"

namespace py = pybind11;
using namespace vesmira;

namespace {

struct NamedList {
    const char *name;
    std::initializer_list<const char *> items;
};

// In the order the module binds them. Each name gets a list of its own, even
// where two share their contents, so changing one leaves the other alone.
const NamedList kLists[] = {
    {"FUTURES_INDEX_SYMBOL", {}},
    {"FUTURES_DAILY_FIELDS",
     {"trade_date", "open", "high", "low", "close", "high_limit", "low_limit", "volume", "turnover", "change",
      "change1", "quote_rate", "open_interest", "avg_price", "settle", "prev_settle", "pos_change", "amp_rate",
      "prev_close", "main_contract", "buy_margin", "sell_margin", "flat_fee", "float_fee", "float_today",
      "d1_buy_margin", "d1_sell_margin", "d2_buy_margin", "d2_sell_margin", "d3_buy_margin", "d3_sell_margin"}},
    {"FUTURES_MINUTE_FIELDS",
     {"trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size", "in_size", "deal_cnt",
      "open_interest"}},
    {"STOCK_DAILY_FIELDS",
     {"trade_date", "open", "high", "low", "close", "volume", "is_paused", "high_limit", "low_limit", "quote_rate",
      "turnover_rate", "amp_rate", "factor", "avg_price", "prev_close", "turnover", "is_st"}},
    {"STOCK_MINUTE_FIELDS",
     {"trade_date", "open", "high", "low", "close", "volume", "turnover", "turnover_rate", "factor", "is_paused"}},
    {"STOCK_TICK_FIELDS",
     {"trade_date", "latest", "volume", "turnover", "quote_rate", "amp_rate", "prev_close", "high_limit",
      "low_limit", "is_paused", "factor", "turnover_rate"}},
    {"FUND_DAILY_FIELDS",
     {"trade_date", "open", "high", "low", "close", "volume", "is_paused", "high_limit", "low_limit", "quote_rate",
      "turnover_rate", "amp_rate", "factor", "avg_price", "prev_close", "turnover"}},
    {"FUND_MINUTE_FIELDS",
     {"trade_date", "open", "high", "low", "close", "volume", "turnover", "turnover_rate", "factor", "is_paused"}},
    {"FUND_TICK_FIELDS",
     {"trade_date", "latest", "volume", "turnover", "quote_rate", "amp_rate", "prev_close", "high_limit",
      "low_limit", "is_paused", "factor", "turnover_rate"}},
    // "IC" and "IH" are listed twice, as they always were.
    {"CLOSE_TODAY_CODE", {"IF", "IC", "IH", "T", "TF", "TS", "IC", "IH"}},
    {"REPO_DAILY_FIELDS",
     {"trade_date", "open", "high", "low", "close", "volume", "quote_rate", "factor", "prev_close", "turnover"}},
    {"REPO_MINUTE_FIELDS",
     {"trade_date", "open", "high", "low", "close", "volume", "quote_rate", "factor", "prev_close", "turnover"}},
    {"OPTION_DAILY_FIELDS",
     {"date", "prev_settle", "open", "high", "low", "close", "settle", "prev_close", "change", "change1",
      "quote_rate", "volume", "turnover", "delta", "implied_volatility", "exercise_amount"}},
    {"OPTION_MINUTE_FIELDS",
     {"trade_date", "prev_close", "open", "high", "low", "close", "avg_price", "quote_rate", "quote", "volume",
      "volume_num", "turnover"}},
};

constexpr const char *kPositionEffects[] = {"OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY"};

}  // namespace

VESMIRA_MODULE(const, m) {
    import_name(m, "CustomEnum", "zvquant.const");

    for (const NamedList &list : kLists) {
        py::list items;
        for (const char *item : list.items) items.append(item);
        m.attr(list.name) = items;
    }

    // The enumeration's functional form makes the same class as a class
    // statement here would: base CustomEnum, no docstring, members in order,
    // each valued with its own name.
    py::list members;
    for (const char *name : kPositionEffects) members.append(py::make_tuple(name, name));
    m.attr("POSITION_EFFECT") = m.attr("CustomEnum")("POSITION_EFFECT", members, py::arg("module") = m.attr("__name__"),
                                                     py::arg("qualname") = "POSITION_EFFECT");
}
