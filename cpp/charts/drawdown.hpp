// Drawdown statistics of a result chart over contiguous doubles: the peak and
// trough of the maximum drawdown, and the longest stretch of rows that set no
// new high. Each pass is linear and gives the positions that numpy's
// whole-array steps give (running maximum, ratio, arg-maximum, unique counts).
// No Python here.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

namespace vesmira::drawdown {

using Series = std::span<const double>;

// First and last position of a part of a series.
struct Stretch {
    std::size_t first;
    std::size_t last;
};

// numpy.argmax: the first NaN when there is one, else the first largest
// value; nullopt for an empty series.
inline std::optional<std::size_t> argmax(Series x) {
    if (x.empty()) return std::nullopt;
    std::size_t best = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i] > x[best]) best = i;
        else if (std::isnan(x[i])) return i;
    }
    return best;
}

// True when some value lies below the running maximum before it.
inline bool falls(Series xs) {
    double high = xs[0];
    for (double x : xs) {
        if (x < high) return true;
        if (x > high) high = x;
        else if (std::isnan(x)) return false;  // the running maximum stays NaN, which nothing lies below
    }
    return false;
}

// The maximum drawdown of a non-empty series: its trough is the first
// position of the largest ratio running maximum / value (a ratio that is NaN,
// from 0/0 or a NaN value, counts as the largest, as in numpy.argmax; x/0 is
// infinite), its peak the first highest value before the trough. When the
// largest ratio stands at position 0 the trough moves to the last position;
// when, moreover, no value ever fell below its running maximum there was no
// drawdown at all, and the peak is that last position too (peak and trough on
// one point).
inline Stretch max_drawdown(Series xs) {
    double high = xs[0];
    double worst = high / high;
    std::size_t trough = 0;
    if (!std::isnan(worst)) {
        for (std::size_t i = 1; i < xs.size(); ++i) {
            double x = xs[i];
            // The running maximum as numpy.maximum takes it: a NaN value
            // makes it NaN, and the ratio with it, which ends the search.
            high = high >= x ? high : x;
            double ratio = high / x;
            if (ratio > worst) {
                worst = ratio;
                trough = i;
            } else if (std::isnan(ratio)) {
                trough = i;
                break;
            }
        }
    }
    if (trough == 0) {
        trough = xs.size() - 1;
        if (!falls(xs)) return {trough, trough};
    }
    std::size_t peak = trough > 0 ? *argmax(xs.first(trough)) : 0;
    return {peak, trough};
}

// The longest run of equal running-maximum values of a non-empty series (the
// earliest of equally long runs): the rows from a new high to the last row
// before the next one. The running maximum never decreases, so its runs are
// what numpy.unique counts, in the same order. From the first NaN on the
// running maximum is NaN, one last run; nullopt when that run is the longest,
// since no position equals a NaN.
inline std::optional<Stretch> longest_stretch_without_new_high(Series xs) {
    std::size_t n = xs.size();
    Stretch longest{0, 0};
    auto take = [&](Stretch run) {
        if (run.last - run.first > longest.last - longest.first) longest = run;
    };
    double high = xs[0];
    if (std::isnan(high)) return std::nullopt;  // all of it is one NaN run
    std::size_t run_first = 0;
    for (std::size_t i = 1; i < n; ++i) {
        double x = xs[i];
        if (x > high) {
            take({run_first, i - 1});
            run_first = i;
            high = x;
        } else if (std::isnan(x)) {
            take({run_first, i - 1});
            if (n - 1 - i > longest.last - longest.first) return std::nullopt;
            return longest;
        }
    }
    take({run_first, n - 1});
    return longest;
}

}  // namespace vesmira::drawdown
