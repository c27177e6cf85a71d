// Plain numerics of the performance meter over contiguous doubles. No Python
// here: the binding code converts each series once and calls these.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

namespace vesmira::kernels {

using Series = std::span<const double>;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Pairwise summation, as numpy sums: error grows with log n, not n.
inline double sum(Series x) {
    if (x.size() <= 8) {
        double s = 0.0;
        for (double v : x) s += v;
        return s;
    }
    std::size_t half = x.size() / 2;
    return sum(x.first(half)) + sum(x.subspan(half));
}

// numpy.mean: NaN for an empty series.
inline double mean(Series x) { return x.empty() ? kNaN : sum(x) / static_cast<double>(x.size()); }

// Sum of (x - m)^2, pairwise.
inline double sum_sq_dev(Series x, double m) {
    if (x.size() <= 8) {
        double s = 0.0;
        for (double v : x) s += (v - m) * (v - m);
        return s;
    }
    std::size_t half = x.size() / 2;
    return sum_sq_dev(x.first(half), m) + sum_sq_dev(x.subspan(half), m);
}

// numpy.var(x, ddof=ddof): NaN when no degree of freedom is left.
inline double variance(Series x, int ddof = 0) {
    double dof = static_cast<double>(x.size()) - ddof;
    if (x.empty() || dof <= 0) return kNaN;
    return sum_sq_dev(x, mean(x)) / dof;
}

// numpy.std(x, ddof=ddof).
inline double stdev(Series x, int ddof = 0) { return std::sqrt(variance(x, ddof)); }

// Sum of (x - mx)(y - my) over the common length, pairwise.
inline double sum_co_dev(Series x, Series y, double mx, double my) {
    if (x.size() <= 8) {
        double s = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) s += (x[i] - mx) * (y[i] - my);
        return s;
    }
    std::size_t half = x.size() / 2;
    return sum_co_dev(x.first(half), y.first(half), mx, my) +
           sum_co_dev(x.subspan(half), y.subspan(half), mx, my);
}

// numpy.cov(x, y, ddof=ddof)[0][1] for equal lengths: NaN when no degree of freedom is left.
inline double covariance(Series x, Series y, int ddof = 1) {
    double dof = static_cast<double>(x.size()) - ddof;
    if (x.empty() || x.size() != y.size() || dof <= 0) return kNaN;
    return sum_co_dev(x, y, mean(x), mean(y)) / dof;
}

}  // namespace vesmira::kernels
