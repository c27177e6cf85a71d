// Module body of vesmira.mod.stock.bar: the engine and package names the bar
// members use, the field tables NAMES and NANDict, BarObject and BarMap.
#include "bars/bar.hpp"
#include "support/module.hpp"

namespace py = pybind11;
using namespace vesmira;

namespace {

constexpr const char *kNames[] = {
    "open",     "close",         "low",           "high",           "settle",        "high_limit",
    "low_limit", "volume",       "turnover",      "discount_rate",  "acc_net_value", "unit_net_value",
    "open_interest", "basis_spread", "prev_settle", "datetime",
};

}  // namespace

VESMIRA_MODULE(bar, m) {
    py::options options;
    options.disable_function_signatures();
    bars::remember_module(m);

    import_module_as(m, "six", "six");
    import_module_as(m, "np", "numpy");
    import_module_as(m, "pd", "pandas");
    import_name(m, "ExecutionContext", "zvquant.execution_context");
    import_name(m, "Environment", "zvquant.environment");
    import_name(m, "RUN_TYPE", "zvquant.const");
    import_name_as(m, "_", "gettext", "vesmira.mod.stock.utils.i18n");
    import_name(m, "system_log", "zvquant.utils.logger");
    import_name(m, "patch_user_exc", "zvquant.utils.exception");
    import_name(m, "EXECUTION_PHASE", "zvquant.const");
    import_name(m, "BAR_STATUS", "zvquant.const");
    for (const char *set : {"INST_TYPE_IN_FUTURE_ACCOUNT", "INST_TYPE_IN_STOCK_ACCOUNT", "INST_TYPE_IN_OPTION_ACCOUNT"})
        import_name(m, set, "vesmira.mod.stock.model");

    py::list names;
    for (const char *name : kNames) names.append(name);
    m.attr("NAMES") = names;
    // One NaN object for every field; the row of every bar without data.
    py::dict nan_row;
    py::object nan = m.attr("np").attr("nan");
    for (const char *name : kNames) nan_row[name] = nan;
    m.attr("NANDict") = nan_row;

    m.attr("BarObject") = bars::make_bar_object(m);
    m.attr("BarMap") = bars::make_bar_map(m);
}
