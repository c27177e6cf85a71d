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

// numpy's pairwise summation of term(0) ... term(n - 1), step for step: eight
// running sums over blocks of up to 128 terms, halves (cut at a multiple of
// eight) above that. Bit-equal sums matter where a result is compared with a
// mean that numpy would compute.
template <class Term>
double pairwise_sum(std::size_t first, std::size_t n, const Term &term) {
    if (n < 8) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += term(first + i);
        return s;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = term(first + j);
        std::size_t i = 8;
        for (; i < n - n % 8; i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += term(first + i + j);
        double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) s += term(first + i);
        return s;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    return pairwise_sum(first, half, term) + pairwise_sum(first + half, n - half, term);
}

inline double sum(Series x) {
    return pairwise_sum(0, x.size(), [x](std::size_t i) { return x[i]; });
}

// numpy.mean: NaN for an empty series.
inline double mean(Series x) { return x.empty() ? kNaN : sum(x) / static_cast<double>(x.size()); }

// Sum of (x - m)^2, as numpy.var sums it.
inline double sum_sq_dev(Series x, double m) {
    return pairwise_sum(0, x.size(), [x, m](std::size_t i) {
        double d = x[i] - m;
        return d * d;
    });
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
    return pairwise_sum(0, x.size(), [x, y, mx, my](std::size_t i) { return (x[i] - mx) * (y[i] - my); });
}

// numpy.cov(x, y, ddof=ddof)[0][1] for equal lengths: NaN when no degree of freedom is left.
inline double covariance(Series x, Series y, int ddof = 1) {
    double dof = static_cast<double>(x.size()) - ddof;
    if (x.empty() || x.size() != y.size() || dof <= 0) return kNaN;
    return sum_co_dev(x, y, mean(x), mean(y)) / dof;
}

}  // namespace vesmira::kernels
