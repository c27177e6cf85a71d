// Plain numerics of the return and trade statistics: drawdown, win and loss
// counts and sums, win rates, the Kelly score, top-group shares and
// annualisation. No Python here; the measures convert each series once and
// call these.
//
// A gain is a value > 0; everything else that compares (a value <= 0, flat
// included) is a loss. NaN is neither, since both comparisons are false.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include "meter/kernels.hpp"

namespace vesmira::kernels {

inline constexpr double kTradingDaysPerYear = 250.0;

inline bool is_gain(double x) { return x > 0; }
inline bool is_loss(double x) { return x <= 0; }

inline std::size_t count_gains(Series x) { return static_cast<std::size_t>(std::count_if(x.begin(), x.end(), is_gain)); }
inline std::size_t count_losses(Series x) { return static_cast<std::size_t>(std::count_if(x.begin(), x.end(), is_loss)); }

// The values that pass a test, in order. Each value is written and the end
// moves on only past those that pass: no branch on the data, where the signs
// of daily returns would mispredict about every other one. The values are
// counted first, so only the room they take (and one more) is used.
template <class Test>
std::vector<double> selected(Series x, Test test) {
    std::size_t passing = static_cast<std::size_t>(std::count_if(x.begin(), x.end(), test));
    std::vector<double> out(passing + 1);
    std::size_t kept = 0;
    for (double v : x) {
        out[kept] = v;
        kept += test(v) ? 1 : 0;
    }
    out.pop_back();
    return out;
}

inline std::vector<double> gains_of(Series x) {
    return selected(x, [](double v) { return is_gain(v); });
}
inline std::vector<double> losses_of(Series x) {
    return selected(x, [](double v) { return is_loss(v); });
}

// Largest fall from the running peak as a fraction of that peak (0.25 is a
// 25 % fall). A point that sets a new peak has drawdown 0. NaN anywhere makes
// the result NaN. nullopt when the running peak is 0 at some point (the
// fraction has no meaning there). Needs at least one value.
inline std::optional<double> max_drawdown(Series values) {
    double peak = values.front();
    double worst = -std::numeric_limits<double>::infinity();
    bool saw_nan = false;
    for (double v : values) {
        if (v > peak) peak = v;
        if (peak == 0.0) return std::nullopt;
        double drawdown = 1 - v * 1.0 / peak;
        if (std::isnan(drawdown)) saw_nan = true;
        else worst = std::max(worst, drawdown);
    }
    return saw_nan ? kNaN : worst;
}

// Money gained on winning intervals over money lost on flat or losing ones.
// The 0.001 (in value units) is always added, so a loss-free series stays finite.
inline double money_win_loss_ratio(Series changes) {
    double gained = sum(gains_of(changes));
    double lost = std::fabs(sum(losses_of(changes)));
    return gained * 1.0 / (lost + 0.001);
}

// Share of winning days; the 0.001 keeps an all-winning series below 1.
inline double win_rate(Series returns) {
    return static_cast<double>(count_gains(returns)) * 1.0 / (static_cast<double>(returns.size()) + 0.001);
}

// Share of days strictly above the benchmark, without any offset. Needs at
// least one day.
inline double beat_rate(Series excess) {
    return static_cast<double>(count_gains(excess)) / static_cast<double>(excess.size());
}

// Average win over the size of the average loss; the millionth keeps a zero
// average loss finite.
inline double yield_win_loss_ratio(double average_win, double average_loss) {
    return average_win * 1.0 / (std::fabs(average_loss) + 0.000001);
}

// Kelly fraction: win rate less loss rate over the win/loss ratio.
inline double kelly_score(double win_rate, double win_loss_ratio) {
    return win_rate - (1 - win_rate) * 1.0 / win_loss_ratio;
}

// Sorts numbers that are not NaN in ascending order. Long series are first
// ordered by the top three bytes of their bit patterns, turned into unsigned
// numbers of the same order (-0.0 just before 0.0), through a radix sort that
// takes no branch on the data, where a comparison sort of daily returns
// mispredicts about every other comparison. The numbers that share those
// bytes (the sign, exponent and first mantissa bits: numbers within a few
// parts in ten thousand) then stand together, and each such run is sorted on
// the whole pattern. Equal numbers have equal patterns, so the result is the
// one a comparison sort gives, up to the order of -0.0 and 0.0.
inline void sort_ascending(std::vector<double> &x) {
    constexpr std::size_t kRadixFrom = 256, kInsertionUpTo = 16;
    constexpr int kRadixBytes = 3, kLowBits = 64 - 8 * kRadixBytes;
    if (x.size() < kRadixFrom) {
        std::sort(x.begin(), x.end());
        return;
    }
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    std::vector<std::uint64_t> keys(x.size()), spare(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        std::uint64_t bits = std::bit_cast<std::uint64_t>(x[i]);
        keys[i] = (bits & kSign) ? ~bits : bits | kSign;
    }
    // A pass of a byte each, less significant first; a pass whose byte is the
    // same in every key would keep the order and is skipped.
    for (int shift = kLowBits; shift < 64; shift += 8) {
        std::size_t count[257] = {};
        for (std::uint64_t k : keys) ++count[((k >> shift) & 0xFF) + 1];
        if (std::find(count + 1, count + 257, keys.size()) != count + 257) continue;
        for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
        for (std::uint64_t k : keys) spare[count[(k >> shift) & 0xFF]++] = k;
        keys.swap(spare);
    }
    for (std::size_t first = 0, end = 0; first < keys.size(); first = end) {
        std::uint64_t top = keys[first] >> kLowBits;
        for (end = first + 1; end < keys.size() && keys[end] >> kLowBits == top;) ++end;
        if (end - first > kInsertionUpTo) {
            std::sort(keys.begin() + static_cast<std::ptrdiff_t>(first), keys.begin() + static_cast<std::ptrdiff_t>(end));
            continue;
        }
        for (std::size_t i = first + 1; i < end; ++i) {
            std::uint64_t k = keys[i];
            std::size_t j = i;
            for (; j > first && k < keys[j - 1]; --j) keys[j] = keys[j - 1];
            keys[j] = k;
        }
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
        std::uint64_t k = keys[i];
        x[i] = std::bit_cast<double>((k & kSign) ? k & ~kSign : ~k);
    }
}

// One side of the daily returns ranked for a top-group share: gains
// largest first, or losses (flat included) deepest first.
inline std::vector<double> ranked(std::vector<double> side, bool gains) {
    sort_ascending(side);
    if (gains) std::reverse(side.begin(), side.end());
    return side;
}

inline std::vector<double> ranked_side(Series returns, bool gains) {
    return ranked(gains ? gains_of(returns) : losses_of(returns), gains);
}

// Left-to-right sum, as a plain running total adds.
inline double running_sum(Series x) {
    double s = 0.0;
    for (double v : x) s += v;
    return s;
}

// Percent of the side's total that its first group_size entries make up.
inline double top_group_share(Series ranked, std::size_t group_size, double side_total) {
    return running_sum(ranked.first(std::min(group_size, ranked.size()))) * 100.0 / side_total;
}

// The yield from a first to a last value: (last - first) / first. The
// caller rules out a zero first value.
inline double period_yield(double first, double last) { return (last - first) / first; }

// growth ** exponent - 1. A negative growth under a fractional exponent has
// no real annual rate and gives NaN.
inline double annualized(double growth, double exponent) { return std::pow(growth, exponent) - 1; }

// Composite scores, summed left to right. Every term enters with a plus
// sign, drawdown and volatility included.
inline double futures_score(double sharpe, double annual_yield, double max_drawdown) {
    return sharpe * 0.4 + annual_yield * 0.4 + max_drawdown * 0.2;
}

inline double stock_score(double sharpe, double period_yield, double bench_yield, double volatility,
                          double max_drawdown) {
    return sharpe * 0.3 + (period_yield - bench_yield) * 0.3 + volatility * 0.15 + max_drawdown * 0.25;
}

}  // namespace vesmira::kernels
