// Module body of vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter.
#include "meter/batch_native.hpp"
#include "meter/meter.hpp"
#include "support/module.hpp"

namespace py = pybind11;
using namespace vesmira;

namespace vesmira::meter {

namespace {

// Builds the Python module: imports the names its methods use, creates the class, lets each binder
// add its methods, then publishes the class. The module pointer kept here is set before any binder
// runs and is what meter_module hands out, as a borrowed handle.
PyObject *performance_meter_module = nullptr;

}  // namespace

py::handle meter_module() { return performance_meter_module; }

}  // namespace vesmira::meter

VESMIRA_MODULE(PerformanceMeter, m) {
    py::options options;
    options.disable_function_signatures();
    // The extra reference is held by the static pointer, so the borrowed handles stay valid.
    meter::performance_meter_module = m.inc_ref().ptr();

    // Methods look these names up on the module when called, as loading does with pd and np.
    import_module_as(m, "traceback", "traceback");
    import_module_as(m, "np", "numpy");
    import_module_as(m, "pd", "pandas");
    import_module_as(m, "math", "math");
    import_module_as(m, "copy", "copy");
    import_name(m, "system_log", "zvquant.utils.logger");
    import_sibling_name(m, "getAllTradeDays", "trade_calendar");
    import_name(m, "get_price", "vesmira.mod.korvane.research.research_api");

    py::dict ns;
    ns["__doc__"] = "\n    各类指标计算类\n    ";
    py::object cls = make_class(m, "PerformanceMeter", py::make_tuple(py::module_::import("builtins").attr("object")), ns);
    meter::bind_core(m, cls);
    meter::bind_return_measures(cls);
    meter::bind_risk_measures(cls);
    meter::remember_own_methods(m, cls);
    m.attr("PerformanceMeter") = cls;
    m.attr("__test__") = py::dict();
}
