// The measure table: the 38 measure keys in evaluation order, each with the
// name of the method that computes it. The constructor binds the methods by
// these names; the native batch pass knows the keys by their positions here.
#pragma once

#include <cstddef>
#include <iterator>

namespace vesmira::meter {

// Fixes the order in which the measures are evaluated and pairs each key with a method name held
// as plain text. The constructor resolves the names to methods, while the batch pass refers to a
// row by its index, so inserting or moving a row shifts the meaning of every later position. A key
// is unique, but a method may serve two keys.
struct MeasureEntry {
    const char *key;
    const char *method;
};

// Two pairs of rows share a method: beta+ and beta- at positions 20 and 21, alpha+ and alpha- at
// 22 and 23, counted from 0. The 38 keys thus name 36 different methods, and a method name alone
// does not identify a row.
inline constexpr MeasureEntry kMeasureTable[] = {
    {"standard", "calculateStandard"},
    {"win_rate", "calculateWinRate"},
    {"benchmark_win_rate", "calculateBenchmarkWinRate"},
    {"annual_yield", "calculateAnnualizedReturns"},
    {"max_drawdown", "calculateMaxDrawdown"},
    {"alpha", "calculateAlpha"},
    {"win_loss_ratio", "calculateAssetWinLossRatio"},
    {"beta", "calculateBeta"},
    {"sharpe_ratio", "calculateSharpeRatio"},
    {"information_ratio", "calculateInformationRatio"},
    {"volatility", "calculateVolatility"},
    {"benchmark_volatility", "calculateBenchmarkVolatility"},
    {"max_volatility", "calculateMaxVolatility"},
    {"trade_times", "calculateTradeTimes"},
    {"win_times", "calculateWinTimes"},
    {"loss_times", "calculateLossTimes"},
    {"average_loss_yield", "calculateAverageLossYield"},
    {"average_win_yield", "calculateAverageWinYield"},
    {"average_win_loss_ratio", "calculateAverageWinLossRatio"},
    {"top5Win_ratio", "calculateTopPercentIncomeRatio"},
    {"beta+", "calculateDualBeta"},
    {"beta-", "calculateDualBeta"},
    {"alpha+", "calculateDualAlpha"},
    {"alpha-", "calculateDualAlpha"},
    {"treynor_ratio", "calculateTreynorRatio"},
    {"kelly_score", "calculateKellyScore"},
    {"calmar_ratio", "calculateCalmarRatio"},
    {"benchmark_annual_yield", "calculateBenchAnnuaReturns"},
    {"benchmark_yield", "calculateBenchYield"},
    {"yield", "calculateYield"},
    {"tracking_error", "calculateTrackingError"},
    {"downside_risk", "calculateDownsideRisk"},
    {"sortino", "calculateSortino"},
    {"average_yield", "calculateAverageYield"},
    {"average_extra_yield", "calculateAverage_Extra_Yield"},
    {"exceed_annual_yield", "calcExceedAnnualYield"},
    {"stock_score", "calculateStockScore"},
    {"futures_score", "calculateFuturesScore"},
};

inline constexpr std::size_t kMeasureCount = std::size(kMeasureTable);
// Stops the build when a row is added or dropped without revisiting this number. A swap of two
// rows keeps the count and passes unnoticed.
static_assert(kMeasureCount == 38);

}  // namespace vesmira::meter
