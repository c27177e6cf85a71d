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
    std::vector<double> out(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) out[i] = x[positions[i]];
    return out;
}

// Least-squares slope of the strategy's returns on the benchmark's (equal
// lengths): sample covariance over the benchmark's sample variance. Fewer than
// two pairs give NaN; a flat benchmark gives NaN or an infinity, never an error.
inline double beta(const Centred &benchmark, const Centred &strategy) {
    std::size_t n = benchmark.x.size();
    if (n < 2 || n != strategy.x.size()) return kNaN;
    // covariance(benchmark, strategy, 1) * 1.0 / variance(benchmark, 1).
    double dof = static_cast<double>(n) - 1;
    double cov = sum_co_dev(benchmark.x, strategy.x, benchmark.mean, strategy.mean) / dof;
    return cov * 1.0 / variance(benchmark, 1);
}
inline double beta(Series benchmark, Series strategy) { return beta(centred(benchmark), centred(strategy)); }

// Positions above the series' mean and at or below it; a NaN (or a NaN mean)
// belongs to neither side.
struct MeanSplit {
    double mean;
    std::vector<std::size_t> above;
    std::vector<std::size_t> at_or_below;
};

inline MeanSplit split_at_mean(const Centred &c) {
    Series x = c.x;
    double m = c.mean;
    // Each position is written to both sides and kept by the side it belongs
    // to: no branch on the data, which falls either way at random. The sides
    // are counted first, so each takes its own room (and one more).
    std::size_t n_above = 0, n_below = 0;
    for (double v : x) {
        n_above += v > m ? 1 : 0;
        n_below += v <= m ? 1 : 0;
    }
    std::vector<std::size_t> above(n_above + 1), at_or_below(n_below + 1);
    n_above = n_below = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        above[n_above] = i;
        at_or_below[n_below] = i;
        n_above += x[i] > m ? 1 : 0;
        n_below += x[i] <= m ? 1 : 0;
    }
    above.pop_back();
    at_or_below.pop_back();
    return MeanSplit{m, std::move(above), std::move(at_or_below)};
}
inline MeanSplit split_at_mean(Series x) { return split_at_mean(centred(x)); }

// Annualised sample spread (divisor n - 1) of daily returns; 0.0 for fewer than two.
inline double annualised_volatility(const Centred &returns) {
    if (returns.x.size() < 2) return 0.0;
    return std::sqrt(variance(returns, 1)) * kSqrtTradingDays;
}
inline double annualised_volatility(Series returns) { return annualised_volatility(centred(returns)); }

// (max - min) / min of a non-empty series, numpy's max and min: a NaN
// anywhere makes them NaN (the first NaN met), and of equal values the first
// met stands (so the sign of a zero is that of the first zero).
inline double spread_over_low(Series x) {
    double low = x[0], high = x[0];
    for (double v : x) {
        if (std::isnan(v)) return (v - v) / v;
        low = v < low ? v : low;
        high = v > high ? v : high;
    }
    return (high - low) / low;
}

// Annualised population spread (divisor n) of daily excess returns; NaN when empty.
inline double tracking_error(const Centred &excess) { return stdev(excess, 0) * kSqrtTradingDays; }
inline double tracking_error(Series excess) { return tracking_error(centred(excess)); }

// Annualised mean over annualised population spread of daily excess returns:
// an infinity for a zero spread, NaN when the mean is zero too or the series empty.
inline double information_ratio(const Centred &excess) {
    double annual_mean = excess.mean * kTradingDays;
    double annual_spread = stdev(excess, 0) * kSqrtTradingDays;
    return annual_mean * 1.0 / annual_spread;
}
inline double information_ratio(Series excess) { return information_ratio(centred(excess)); }

// Annualised root-mean-square shortfall of the strategy below the benchmark,
// day by day over all days (a day without shortfall counts as zero).
// Requires at least one day.
inline double downside_risk(Series strategy, Series benchmark) {
    double shortfall = 0.0;
    for (std::size_t i = 0; i < strategy.size(); ++i) {
        // A day without shortfall adds 0.0, which changes no sum: no branch
        // on the data, which falls either way at random.
        double d = strategy[i] - benchmark[i];
        shortfall += strategy[i] < benchmark[i] ? d * d : 0.0;
    }
    return std::sqrt(kTradingDays * shortfall / static_cast<double>(strategy.size()));
}

}  // namespace vesmira::kernels
