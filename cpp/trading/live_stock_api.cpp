// Module body of vesmira.mod.realtime.live_stock_api: the engine API
// sync_trade_api, which has the engine's trade proxy bring the live
// portfolio's cash and positions into line with the bound broker account.
// Engine services are read from the module's globals at each call.
#include "support/c_function.hpp"
#include "support/module.hpp"

namespace py = pybind11;
using namespace vesmira;

namespace {

py::module_ as_module(PyObject *module) { return py::reinterpret_borrow<py::module_>(module); }

// export_as_api(func): lists func.__name__ in __all__, then wraps func with
// the engine's API decorator.
PyObject *export_as_api(PyObject *module, PyObject *func) {
    return c_function_body([&] {
        py::module_ m = as_module(module);
        append(m.attr("__all__"), py::handle(func).attr("__name__"));
        return m.attr("decorate_api_exc")(py::handle(func));
    });
}

void report_failure(const py::module_ &m, py::handle reason) {
    m.attr("user_system_log").attr("warn")("同步资金和持仓失败,请检查绑定trade_api是否正常.");
    m.attr("system_log").attr("warn")(py::str("同步资金和持仓失败,失败原因: {}").format(reason));
}

PyObject *sync_trade_api(PyObject *module, PyObject *) {
    return c_function_body([&]() -> py::object {
        py::module_ m = as_module(module);
        py::object env = m.attr("Environment").attr("get_instance")();
        if (env.attr("_trade_proxy").attr("trade_api").is_none()) {
            m.attr("user_system_log").attr("warn")("暂未绑定trade_api接口, 同步不生效.");
            return py::bool_(false);
        }
        if (!truthy(env.attr("_trade_proxy").attr("signal_mode"))) {
            m.attr("user_system_log").attr("warn")("非signal_mode时, 同步不生效.");
            return py::bool_(false);
        }
        return try_except(
            [&] {
                py::object sync = env.attr("_trade_proxy").attr("sync_to_portfolio");
                py::object synced = sync(env.attr("portfolio"));
                // Installing nothing would leave the strategy without a portfolio.
                if (synced.is_none()) {
                    report_failure(m, py::str("未返回同步后的portfolio"));
                    return py::bool_(false);
                }
                env.attr("portfolio") = synced;
                return py::bool_(true);
            },
            [&](const py::error_already_set &err) {
                report_failure(m, err.value());
                return py::bool_(false);
            });
    });
}

PyMethodDef export_as_api_def = {"export_as_api", export_as_api, METH_O, "export_as_api(func)\n--\n\n"};
PyMethodDef sync_trade_api_def = {"sync_trade_api", sync_trade_api, METH_NOARGS, "sync_trade_api()\n--\n\n"};

}  // namespace

VESMIRA_MODULE(live_stock_api, m) {
    import_name(m, "decorate_api_exc", "zvquant.api.api_base");
    import_name(m, "Environment", "zvquant.environment");
    import_name(m, "user_system_log", "zvquant.utils.logger");
    import_name(m, "system_log", "zvquant.utils.logger");
    m.attr("__all__") = py::list();
    def_module_function(m, &export_as_api_def);
    def_module_function(m, &sync_trade_api_def);
    m.attr("sync_trade_api") = m.attr("export_as_api")(m.attr("sync_trade_api"));
}
