#include "meter/meter.hpp"

namespace vesmira::meter {

void bind_risk_measures(py::object cls) {
    for (const char *name :
         {"_PerformanceMeter__calculateBetaMeta", "calculateBeta", "calculateTreynorRatio", "calculateDualBeta",
          "getRiskFreeRate", "calculateAlpha", "calculateDualAlpha", "calculateVolatility",
          "calculateBenchmarkVolatility", "calculateMaxVolatility", "calculateStandard", "calculateSharpeRatio",
          "calculateCalmarRatio", "calculateTrackingError", "calculateInformationRatio", "calculateDownsideRisk",
          "calculateSortino"})
        def_placeholder_measure(cls, name);
}

}  // namespace vesmira::meter
