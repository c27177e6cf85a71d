// Bar rows carry their time as a whole number: YYYYMMDD for a day row,
// YYYYMMDDhhmmss for a minute row. No Python in here.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace vesmira::bars {

struct DateTimeParts {
    std::int64_t year, month, day, hour = 0, minute = 0, second = 0;
};

// The fields of a compact date (8 digits) or date-time (14 digits); nullopt
// for any other number. Whether the fields form a real date is left to the
// caller's calendar.
inline std::optional<DateTimeParts> split_compact_datetime(std::int64_t n) {
    if (n >= 10'000'000 && n < 100'000'000)
        return DateTimeParts{n / 10'000, n / 100 % 100, n % 100};
    if (n >= 10'000'000'000'000 && n < 100'000'000'000'000) {
        std::int64_t date = n / 1'000'000, time = n % 1'000'000;
        return DateTimeParts{date / 10'000, date / 100 % 100, date % 100, time / 10'000, time / 100 % 100, time % 100};
    }
    return std::nullopt;
}

// A float that holds a whole number within the range of compact times.
inline std::optional<std::int64_t> whole_number(double x) {
    if (!std::isfinite(x) || x != std::floor(x) || std::fabs(x) >= 1e17) return std::nullopt;
    return static_cast<std::int64_t>(x);
}

}  // namespace vesmira::bars
