// Module body of vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeterZV:
// the performance meter with benchmark closes from the stock research API and
// the "STOCK" market's trading days.
#include "support/module.hpp"

namespace py = pybind11;
using namespace vesmira;

VESMIRA_MODULE(PerformanceMeterZV, m) {
    py::options options;
    options.disable_function_signatures();

    import_module_as(m, "pd", "pandas");
    import_sibling_name(m, "PerformanceMeter", "PerformanceMeter");
    import_sibling_name(m, "getAllTradeDays", "trade_calendar");
    import_name(m, "get_price_stock", "vesmira.mod.stock.research_api");

    py::dict ns;
    ns["__doc__"] = "\n    初始化\n    ";
    py::object cls = make_class(m, "PerformanceMeterSTOCK", py::make_tuple(m.attr("PerformanceMeter")), ns);
    // The class lives as long as the module; the methods hold it to find the
    // next constructor in the instance's method resolution order.
    def_init(cls, [m, cls](py::object self) {
        py::module_::import("builtins").attr("super")(cls, self).attr("__init__")();
        self.attr("hq_api") = m.attr("get_price_stock");
        self.attr("fq") = "pre";
    });

    def_method(
        cls, "get_index_price",
        [m](py::object self, py::object symbol, py::object start_date, py::object end_date) -> py::object {
            py::list codes;
            codes.append(symbol);
            py::list fields;
            fields.append("close");
            py::object frames = self.attr("hq_api")(codes, py::arg("start_date") = start_date,
                                                    py::arg("end_date") = end_date, py::arg("fields") = fields,
                                                    py::arg("fq") = self.attr("fq"));
            py::object frame = frames[symbol];
            if (truthy(frame.attr("empty"))) return m.attr("pd").attr("Series")();
            return frame["close"];
        },
        py::arg("symbol"), py::arg("start_date"), py::arg("end_date"));

    def_method(
        cls, "get_all_trade_days", [m](py::object) { return m.attr("getAllTradeDays")("STOCK"); });
    // The base class's batch measures this variant natively too: its
    // calendar runs no code of a caller's.
    py::object base = m.attr("PerformanceMeter");
    py::module_::import(py::str(base.attr("__module__")).cast<std::string>().c_str())
        .attr("__own_calendar__")(cls.attr("__dict__")["get_all_trade_days"], m);

    m.attr("PerformanceMeterSTOCK") = cls;
}
