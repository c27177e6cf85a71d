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

// numpy.maximum: a NaN on either side wins, so a running maximum carries a
// NaN forward from where it meets one.
inline double nan_maximum(double a, double b) { return a >= b || std::isnan(a) ? a : b; }

// numpy.argmax: the first NaN when there is one, else the first largest
// value; nullopt for an empty series.
inline std::optional<std::size_t> argmax(Series x) {
    if (x.empty()) return std::nullopt;
    std::size_t best = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::isnan(x[i])) return i;
        if (x[i] > x[best]) best = i;
    }
    return best;
}

// The maximum drawdown of a non-empty series: its trough is the first
// position of the largest ratio running maximum / value (a ratio that is NaN,
// from 0/0 or a NaN value, counts as the largest; x/0 is infinite), its peak
// the first highest value before the trough. When the largest ratio stands at
// position 0 the trough moves to the last position; when, moreover, no value
// ever fell below its running maximum there was no drawdown at all, and the
// peak is that last position too (peak and trough on one point).
inline Stretch max_drawdown(Series xs) {
    double high = xs[0];
    std::size_t trough = 0;
    double worst = high / xs[0];
    bool nan_seen = std::isnan(worst);
    bool fell = false;
    for (std::size_t i = 1; i < xs.size(); ++i) {
        high = nan_maximum(high, xs[i]);
        fell = fell || xs[i] < high;
        if (nan_seen) continue;
        double ratio = high / xs[i];
        if (std::isnan(ratio)) {
            nan_seen = true;
            trough = i;
        } else if (ratio > worst) {
            worst = ratio;
            trough = i;
        }
    }
    if (trough == 0) {
        trough = xs.size() - 1;
        if (!fell) return {trough, trough};
    }
    std::size_t peak = trough > 0 ? *argmax(xs.first(trough)) : 0;
    return {peak, trough};
}

// The longest run of equal running-maximum values of a non-empty series (the
// earliest of equally long runs): the rows from a new high to the last row
// before the next one. The running maximum never decreases, so its runs are
// what numpy.unique counts, in the same order. Once the running maximum is
// NaN it stays NaN, one last run; nullopt when that run is the longest, since
// no position equals a NaN.
inline std::optional<Stretch> longest_stretch_without_new_high(Series xs) {
    double high = xs[0];
    Stretch run{0, 0}, longest{0, 0};
    bool longest_is_nan = std::isnan(high);
    auto close_run = [&](std::size_t last) {
        run.last = last;
        if (run.last - run.first > longest.last - longest.first) {
            longest = run;
            longest_is_nan = std::isnan(high);
        }
    };
    for (std::size_t i = 1; i < xs.size(); ++i) {
        double next = nan_maximum(high, xs[i]);
        bool same = next == high || (std::isnan(next) && std::isnan(high));
        if (!same) {
            close_run(i - 1);
            run.first = i;
        }
        high = next;
    }
    close_run(xs.size() - 1);
    if (longest_is_nan) return std::nullopt;
    return longest;
}

}  // namespace vesmira::drawdown
