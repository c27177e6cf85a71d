#include "meter/meter.hpp"

namespace vesmira::meter {

void bind_return_measures(py::object cls) {
    for (const char *name :
         {"calculateYield", "calculateBenchYield", "calculateAnnualizedReturns", "calculateBenchAnnuaReturns",
          "calcExceedAnnualYield", "calculateMaxDrawdown", "calculateTradeTimes", "calculateWinTimes",
          "calculateLossTimes", "calculateAssetWinLossRatio", "calculateAverageWinYield",
          "calculateAverageLossYield", "calculateAverageWinLossRatio", "calculateWinRate",
          "calculateAverageYield", "calculateKellyScore", "calculateAverage_Extra_Yield",
          "calculateBenchmarkWinRate", "calculateTopPercentIncomeRatio", "maxIncomeRatio", "minIncomeRatio",
          "calculateStockScore", "calculateFuturesScore"})
        def_placeholder_measure(cls, name);
}

}  // namespace vesmira::meter
