// Plain numerics of the meter's risk measures over contiguous doubles. No
// Python here: the binding code converts each series once and calls these.
// A year has 250 trading days throughout.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "meter/kernels.hpp"

namespace vesmira::kernels {

inline constexpr double kTradingDays = 250.0;
// sqrt(250), the factor that annualises a daily spread.
inline constexpr double kSqrtTradingDays = 15.811388300841896;

// The values at the given positions, in that order.
inline std::vector<double> gather(Series x, const std::vector<std::size_t> &positions) {
    std::vector<double> out;
    out.reserve(positions.size());
    for (std::size_t p : positions) out.push_back(x[p]);
    return out;
}

// Least-squares slope of the strategy's returns on the benchmark's (equal
// lengths): sample covariance over the benchmark's sample variance. Fewer than
// two pairs give NaN; a flat benchmark gives NaN or an infinity, never an error.
inline double beta(Series benchmark, Series strategy) {
    double cov = covariance(benchmark, strategy, 1);
    double var = variance(benchmark, 1);
    return cov * 1.0 / var;
}

// Positions above the series' mean and at or below it; a NaN (or a NaN mean)
// belongs to neither side.
struct MeanSplit {
    double mean;
    std::vector<std::size_t> above;
    std::vector<std::size_t> at_or_below;
};

inline MeanSplit split_at_mean(Series x) {
    MeanSplit split{kernels::mean(x), {}, {}};
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i] > split.mean)
            split.above.push_back(i);
        else if (x[i] <= split.mean)
            split.at_or_below.push_back(i);
    }
    return split;
}

// Annualised sample spread (divisor n - 1) of daily returns; 0.0 for fewer than two.
inline double annualised_volatility(Series returns) {
    if (returns.size() < 2) return 0.0;
    return std::sqrt(variance(returns, 1)) * kSqrtTradingDays;
}

// numpy's max and min: a NaN anywhere makes them NaN. Requires a non-empty series.
inline double nan_max(Series x) {
    double m = x[0];
    for (double v : x) {
        if (std::isnan(v)) return v;
        if (v > m) m = v;
    }
    return m;
}

inline double nan_min(Series x) {
    double m = x[0];
    for (double v : x) {
        if (std::isnan(v)) return v;
        if (v < m) m = v;
    }
    return m;
}

// (max - min) / min of a non-empty series: its spread relative to its low.
inline double spread_over_low(Series x) {
    double low = nan_min(x);
    return (nan_max(x) - low) / low;
}

// Annualised population spread (divisor n) of daily excess returns; NaN when empty.
inline double tracking_error(Series excess) { return stdev(excess, 0) * kSqrtTradingDays; }

// Annualised mean over annualised population spread of daily excess returns:
// an infinity for a zero spread, NaN when the mean is zero too or the series empty.
inline double information_ratio(Series excess) {
    double annual_mean = mean(excess) * kTradingDays;
    double annual_spread = stdev(excess, 0) * kSqrtTradingDays;
    return annual_mean * 1.0 / annual_spread;
}

// Annualised root-mean-square shortfall of the strategy below the benchmark,
// day by day over all days (a day without shortfall counts as zero).
// Requires at least one day.
inline double downside_risk(Series strategy, Series benchmark) {
    double shortfall = 0.0;
    for (std::size_t i = 0; i < strategy.size(); ++i) {
        if (strategy[i] < benchmark[i]) {
            double d = strategy[i] - benchmark[i];
            shortfall += d * d;
        }
    }
    return std::sqrt(kTradingDays * shortfall / static_cast<double>(strategy.size()));
}

}  // namespace vesmira::kernels
