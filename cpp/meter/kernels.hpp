// Plain numerics of the performance meter over contiguous doubles. No Python
// here: the binding code converts each series once and calls these.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <vector>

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

// A series with its mean, taken once for every statistic about the mean
// that a caller computes of it.
struct Centred {
    Series x;
    double mean;
};

inline Centred centred(Series x) { return {x, mean(x)}; }

// numpy.var(x, ddof=ddof): NaN when no degree of freedom is left.
inline double variance(const Centred &c, int ddof = 0) {
    double dof = static_cast<double>(c.x.size()) - ddof;
    if (c.x.empty() || dof <= 0) return kNaN;
    return sum_sq_dev(c.x, c.mean) / dof;
}
inline double variance(Series x, int ddof = 0) { return variance(centred(x), ddof); }

// numpy.std(x, ddof=ddof).
inline double stdev(const Centred &c, int ddof = 0) { return std::sqrt(variance(c, ddof)); }
inline double stdev(Series x, int ddof = 0) { return stdev(centred(x), ddof); }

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

// ------------------------------------------------------- derived series

// Position of the first zero among the divisors of daily_returns (every value
// but the last), or nullopt.
inline std::optional<std::size_t> first_zero_divisor(Series v) {
    for (std::size_t i = 0; i + 1 < v.size(); ++i)
        if (v[i] == 0.0) return i;
    return std::nullopt;
}

// The relative return from one value to the next, in this order of operations.
inline double daily_return(double previous, double value) { return ((value - previous) * 1.0) / previous; }

// Day-to-day relative returns: ((v[i+1] - v[i]) * 1.0) / v[i]. The caller
// rules out zero divisors (first_zero_divisor).
inline std::vector<double> daily_returns(Series v) {
    std::vector<double> out;
    if (v.size() < 2) return out;
    out.reserve(v.size() - 1);
    for (std::size_t i = 1; i < v.size(); ++i) out.push_back(daily_return(v[i - 1], v[i]));
    return out;
}

// Day-to-day changes: v[i+1] - v[i].
inline std::vector<double> daily_changes(Series v) {
    std::vector<double> out;
    if (v.size() < 2) return out;
    out.reserve(v.size() - 1);
    for (std::size_t i = 1; i < v.size(); ++i) out.push_back(v[i] - v[i - 1]);
    return out;
}

// returns - bench element by element, with numpy's broadcasting of a single
// element against the other series; nullopt for any other pair of lengths.
inline std::optional<std::vector<double>> excess_returns(Series returns, Series bench) {
    std::size_t n = returns.size(), m = bench.size();
    if (n != m && n != 1 && m != 1) return std::nullopt;
    std::size_t len = n == 1 ? m : n;
    std::vector<double> out(len);
    for (std::size_t i = 0; i < len; ++i) out[i] = returns[n == 1 ? 0 : i] - bench[m == 1 ? 0 : i];
    return out;
}

// The value compounded by each rate in turn: m_0 = start, m_j = m_(j-1) * (1 + rates[j-1]);
// gives m_1 .. m_count (count <= rates.size()).
inline std::vector<double> compound(double start, Series rates, std::size_t count) {
    std::vector<double> out;
    out.reserve(count);
    double m = start;
    for (std::size_t j = 0; j < count; ++j) {
        m = m * (1 + rates[j]);
        out.push_back(m);
    }
    return out;
}

// ------------------------------------------------------------------ dates

// The civil date of a count of days since 1970-01-01 (proleptic Gregorian),
// written as the eight characters YYYYMMDD. Years outside 0..9999 give
// false: they have no eight-digit text.
inline bool day_text(std::int64_t days, char out[8]) {
    // Days to civil date by eras of 400 years (Howard Hinnant's algorithm).
    days += 719468;
    std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    std::int64_t doe = days - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    if (year < 0 || year > 9999) return false;
    std::int64_t ymd = year * 10000 + month * 100 + day;
    for (int i = 7; i >= 0; --i, ymd /= 10) out[i] = static_cast<char>('0' + ymd % 10);
    return true;
}

// Floor division, for tick counts before 1970.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// ------------------------------------------------------------- reporting

// float("%.4f" % v): the exact binary value correctly rounded to four
// decimals and read back; nullopt for NaN and infinities, which are reported
// as missing.
inline std::optional<double> round4(double v) {
    if (std::isnan(v) || std::isinf(v)) return std::nullopt;
    // Below 2^53 / 10^4 the rounded number of ten-thousandths, q, is a
    // double exactly, and q / 10000.0 is the double nearest to q / 10^4, as
    // reading the text back gives it. q is found in integers: v is
    // m * 2^-shift, m of 53 bits, so v * 10^4 = m * 10^4 / 2^shift, rounded
    // half to even as the text is.
    if (std::fabs(v) < 9.0e11) {
        int exponent = 0;
        double fraction = std::frexp(std::fabs(v), &exponent);  // |v| = fraction * 2^exponent
        int shift = 53 - exponent;                               // > 0 below 9.0e11
        unsigned __int128 scaled = static_cast<unsigned __int128>(std::ldexp(fraction, 53)) * 10000u;
        unsigned __int128 q = 0;
        if (shift < 120) {
            q = scaled >> shift;
            unsigned __int128 rest = scaled - (q << shift), half = static_cast<unsigned __int128>(1) << (shift - 1);
            if (rest > half || (rest == half && (q & 1) != 0)) ++q;
        }  // else v * 10^4 is below a half: q is 0
        double rounded = static_cast<double>(static_cast<std::uint64_t>(q)) / 10000.0;
        return std::signbit(v) ? -rounded : rounded;
    }
    char text[400];  // the largest double has 309 integer digits
    auto printed = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 4);
    double back = 0.0;
    std::from_chars(text, printed.ptr, back, std::chars_format::fixed);
    return back;
}

}  // namespace vesmira::kernels
