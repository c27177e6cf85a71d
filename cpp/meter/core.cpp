// Constructor, measure table and the table operations of PerformanceMeter.
#include "meter/core.hpp"
#include "meter/measure_table.hpp"

#include <cstring>
#include <iterator>

namespace vesmira::meter {

namespace {

// measure_function keeps an order of its own, which callers see when they iterate it.
constexpr const char *kFunctionOrder[] = {
    "standard", "alpha", "alpha+", "alpha-", "beta", "beta+", "beta-", "volatility", "benchmark_volatility",
    "max_volatility", "treynor_ratio", "kelly_score", "information_ratio", "sharpe_ratio", "annual_yield",
    "benchmark_yield", "yield", "win_rate", "benchmark_win_rate", "average_loss_yield", "average_win_yield",
    "average_win_loss_ratio", "win_times", "loss_times", "trade_times", "max_drawdown", "win_loss_ratio",
    "calmar_ratio", "top5Win_ratio", "benchmark_annual_yield", "tracking_error", "downside_risk", "sortino",
    "average_yield", "average_extra_yield", "exceed_annual_yield", "stock_score", "futures_score",
};
// Only the number of entries is compared here. The spelling of each key still has to match its
// entry in kMeasureTable, so a measure added there needs its key added to this order too.
static_assert(std::size(kFunctionOrder) == kMeasureCount);

// Walks the table and compares text, because equal string literals in two arrays need not share an
// address. A key the table lacks gives nullptr, which measure_functions would pass straight to
// attr, so each key in kFunctionOrder must have an entry.
const char *method_of(const char *key) {
    for (const MeasureEntry &entry : kMeasureTable)
        if (std::strcmp(entry.key, key) == 0) return entry.method;
    return nullptr;
}

// Builds a new list on each call, in table order rather than kFunctionOrder, so one meter can edit
// its measure_list without changing another's.
py::list measure_keys() {
    py::list keys;
    for (const MeasureEntry &entry : kMeasureTable) keys.append(entry.key);
    return keys;
}

// Methods are looked up on the instance, so a subclass's overrides are bound.
py::dict measure_functions(py::handle self) {
    py::dict functions;
    // The lookup happens once, during construction: a method replaced on the instance later leaves
    // the old bound method in this dict. Each bound method also refers back to self, so the meter
    // sits in a reference cycle that Python's cycle collector has to free.
    for (const char *key : kFunctionOrder) functions[key] = self.attr(method_of(key));
    return functions;
}

}  // namespace

void bind_table(py::module_ &m, py::object cls) {
    def_init(
        cls,
        [m](py::object self) {
            self.attr("index_code_list") = py::list();
            // Called by name, so a subclass's override runs here, at a point where this
            // constructor has set only index_code_list; fq, logger and the measure fields come
            // later.
            self.attr("init_oneIndexData")();
            self.attr("init_allIndexData")();
            // Read from the module at construction, so rebinding get_price there affects only
            // meters made afterwards.
            self.attr("hq_api") = m.attr("get_price");
            self.attr("logger") = m.attr("system_log");
            self.attr("fq") = "post";
            self.attr("default_index") = "000300.SH";
            self.attr("calculate_no_index") = false;
            self.attr("calendarDays") = py::none();
            self.attr("risk_free_rate") = 0.0325;
            self.attr("measure_list") = measure_keys();
            self.attr("measure_function") = measure_functions(self);
        });

    def_method(
        cls, "getAllMeaureList", [](py::object self) -> py::object { return self.attr("measure_list"); },
        py::doc(method_doc("现在支持的指标").c_str()));

    def_method(
        cls, "getMeasureFunction",
        [](py::object self, py::object measure) -> py::object {
            py::object functions = self.attr("measure_function");
            if (contains(functions, measure)) return functions[measure];
            return py::none();
        },
        py::arg("measure"), py::doc(method_doc("返回指标对应的函数名称").c_str()));

    // The two empty-list defaults are made once, here, and shared by every call.
    def_method(
        cls, "getWhiteMeasureList",
        [](py::object self, py::object white_list, py::object black_list) {
            py::object measures = self.attr("getAllMeaureList")();
            // A non-empty white list replaces the meter's measures outright: its order and
            // duplicates survive, and names are not checked against the table. White list beta,
            // alpha, beta with black list alpha gives beta, beta.
            if (py::len(white_list) > 0) measures = white_list;
            py::list selected;
            for (py::handle name : measures)
                if (!contains(black_list, name)) selected.append(name);
            return selected;
        },
        py::arg("white_list") = py::list(), py::arg("black_list") = py::list(),
        py::doc(method_doc("获取需要计算的指标列表，顺序很重要").c_str()));

    def_method(
        cls, "getPercentKeyList",
        [](py::object self) -> py::object {
            py::list keys;
            for (const char *key : {"win_rate", "benchmark_win_rate", "annual_yield", "max_drawdown", "alpha"})
                keys.append(key);
            // Each call stores a new list, dropping edits made to an earlier one.
            self.attr("percent_key_list") = keys;
            return self.attr("percent_key_list");
        },
        py::doc("返回需要转换为百分比的字段名称"));

    def_method(cls, "clearMeasure", [](py::object) {});

    def_method(
        cls, "init_oneIndexData",
        [](py::object self) {
            // New containers are assigned instead of clearing the old ones, so code still holding
            // an earlier list or dict keeps its contents.
            self.attr("market_ratio_dict") = py::dict();
            self.attr("market_price_dict") = py::dict();
            self.attr("market_price_list") = py::list();
            self.attr("market_value_list") = py::list();
            self.attr("market_ratio_list") = py::list();
            self.attr("date_list") = py::list();
        });

    def_method(
        cls, "init_allIndexData",
        [](py::object self) {
            for (const char *field : {"market_ratio_dict_dict", "market_price_dict_dict", "market_price_list_dict",
                                      "market_value_list_dict", "market_ratio_list_dict", "date_list_dict"})
                self.attr(field) = py::dict();
        });
}

void bind_core(py::module_ &m, py::object cls) {
    // Can run before the other binders because the constructor looks methods up only when a meter
    // is created.
    bind_table(m, cls);
    bind_loading(m, cls);
    bind_alignment(cls);
    bind_series(cls);
    bind_batch(m, cls);
    bind_simulation(cls);
    bind_names(cls);
}

}  // namespace vesmira::meter
