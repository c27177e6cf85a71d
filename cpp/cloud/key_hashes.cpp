// The keys of a reply's dicts and sets, hashed as the interpreter hashes
// them. Each key added to a dict or set costs the interpreter its hash and a
// comparison with every key before it that shares that hash, so keys piled
// on one hash make a dict quadratic whatever their type. Each is charged
// that cost, by its real hash: only keys whose hash the interpreter salts in
// each process go uncounted. The hashes of plain values, numbers, dates and
// the tuples and frozensets of those are found here from the nodes, as the
// interpreter computes them; any other key's value is made and hashed.
#include "cloud/walk.hpp"

#include <datetime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <utility>

namespace vesmira::cloud {

// ======================================================= the interpreter's

namespace {

// Numbers hash as their value modulo this prime.
constexpr std::uint64_t kModulus = (std::uint64_t{1} << 61) - 1;
constexpr int kModulusBits = 61;

// A tuple mixes its members' hashes as xxHash mixes its lanes.
class TupleHash {
  public:
    void add(Py_hash_t lane) {
        acc_ += static_cast<Py_uhash_t>(lane) * kPrime2;
        acc_ = (acc_ << 31) | (acc_ >> 33);
        acc_ *= kPrime1;
        ++length_;
    }
    Py_hash_t done() const {
        Py_uhash_t acc = acc_ + (length_ ^ (kPrime5 ^ 3527539UL));
        return acc == static_cast<Py_uhash_t>(-1) ? 1546275796 : static_cast<Py_hash_t>(acc);
    }

  private:
    static constexpr Py_uhash_t kPrime1 = 11400714785074694791ULL, kPrime2 = 14029467366897019727ULL,
                                kPrime5 = 2870177450012600261ULL;
    Py_uhash_t acc_ = kPrime5;
    Py_uhash_t length_ = 0;
};

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
// What floor_div leaves, found without multiplying back (which overflows
// near the ends of the range).
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    const std::int64_t r = a % b;
    return r != 0 && (r < 0) != (b < 0) ? r + b : r;
}

// Days since 1970-01-01 of a day of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr std::int64_t kFirstDay = -719162;  // 0001-01-01
constexpr std::int64_t kLastDay = 2932896;   // 9999-12-31
constexpr std::int64_t kDayMicros = 86'400'000'000;
constexpr std::int64_t kMostDeltaDays = 999'999'999;  // a timedelta's range

}  // namespace

Py_hash_t int_hash(std::int64_t n) {
    std::uint64_t magnitude = n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    auto h = static_cast<Py_hash_t>(magnitude % kModulus);
    if (n < 0) h = -h;
    return h == -1 ? -2 : h;
}

Py_hash_t uint_hash(std::uint64_t n) { return static_cast<Py_hash_t>(n % kModulus); }

// An int written as LONG1 or LONG4: `n` bytes of two's complement, least
// significant first. Its magnitude is folded into the modulus a byte at a
// time (2**61 is 1 modulo the modulus, so a shift is a rotation).
Py_hash_t long_hash(const unsigned char *p, std::size_t n) {
    auto fold = [](std::uint64_t x, unsigned bits) { return ((x << bits) & kModulus) | x >> (kModulusBits - bits); };
    std::uint64_t x = 0;
    for (std::size_t i = n; i-- > 0;) {
        x = fold(x, 8) + p[i];
        if (x >= kModulus) x -= kModulus;
    }
    if (n == 0 || !(p[n - 1] & 0x80)) return static_cast<Py_hash_t>(x);
    // negative: its magnitude is 2**(8n) less those bytes read unsigned
    std::uint64_t power = fold(1, static_cast<unsigned>(8 * (n % kModulusBits) % kModulusBits));
    std::uint64_t magnitude = power >= x ? power - x : power + kModulus - x;
    auto h = -static_cast<Py_hash_t>(magnitude);
    return h == -1 ? -2 : h;
}

// An int written in decimal: its magnitude folded into the modulus 18
// digits at a time.
Py_hash_t decimal_hash(std::string_view digits, bool negative) {
    std::uint64_t x = 0;
    while (!digits.empty()) {
        const std::size_t n = std::min<std::size_t>(digits.size(), 18);
        std::uint64_t chunk = 0, scale = 1;
        for (std::size_t i = 0; i < n; ++i) {
            chunk = chunk * 10 + static_cast<std::uint64_t>(digits[i] - '0');
            scale *= 10;
        }
        x = static_cast<std::uint64_t>((static_cast<unsigned __int128>(x) * scale + chunk) % kModulus);
        digits.remove_prefix(n);
    }
    auto h = static_cast<Py_hash_t>(x);
    if (negative) h = -h;
    return h == -1 ? -2 : h;
}

// The value's fraction and exponent, folded into the modulus 28 bits at a
// time: a float equal to an int hashes as that int.
Py_hash_t double_hash(double v) {
    if (std::isinf(v)) return v > 0 ? 314159 : -314159;
    int e;
    double m = std::frexp(v, &e);
    int sign = 1;
    if (m < 0) {
        sign = -1;
        m = -m;
    }
    std::uint64_t x = 0;
    while (m) {
        x = ((x << 28) & kModulus) | x >> (kModulusBits - 28);
        m *= 268435456.0;  // 2**28
        e -= 28;
        auto y = static_cast<std::uint64_t>(m);
        m -= static_cast<double>(y);
        x += y;
        if (x >= kModulus) x -= kModulus;
    }
    e = e >= 0 ? e % kModulusBits : kModulusBits - 1 - ((-1 - e) % kModulusBits);
    x = ((x << e) & kModulus) | x >> (kModulusBits - e);
    x = x * static_cast<std::uint64_t>(static_cast<std::int64_t>(sign));
    auto h = static_cast<Py_hash_t>(x);
    return h == -1 ? -2 : h;
}

Py_hash_t bytes_hash(std::string_view bytes) {
    return _Py_HashBytes(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

// (days, seconds, microseconds) normalized as the constructor normalizes
// them, hashed as the tuple of the three.
std::optional<Py_hash_t> timedelta_hash(std::int64_t days, std::int64_t seconds, std::int64_t micros) {
    constexpr std::int64_t kMost = std::int64_t{1} << 50;  // far past the range, and no overflow below
    if (days < -kMost || days > kMost || seconds < -kMost || seconds > kMost || micros < -kMost || micros > kMost)
        return std::nullopt;
    seconds += floor_div(micros, 1'000'000);
    micros -= floor_div(micros, 1'000'000) * 1'000'000;
    days += floor_div(seconds, 86'400);
    seconds -= floor_div(seconds, 86'400) * 86'400;
    if (days < -kMostDeltaDays || days > kMostDeltaDays) return std::nullopt;
    TupleHash h;
    h.add(int_hash(days));
    h.add(int_hash(seconds));
    h.add(int_hash(micros));
    return h.done();
}

// A naive datetime hashes as the ten bytes of its state: year (high byte
// first), month, day, hour, minute, second, microsecond (three bytes).
std::optional<Py_hash_t> naive_datetime_hash(std::int64_t days, std::int64_t micros_of_day) {
    if (days < kFirstDay || days > kLastDay || micros_of_day < 0 || micros_of_day >= kDayMicros) return std::nullopt;
    // civil from days (Howard Hinnant's algorithm)
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const auto year = static_cast<unsigned>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
    const auto micros = static_cast<std::uint64_t>(micros_of_day % 1'000'000);
    const auto seconds = static_cast<unsigned>(micros_of_day / 1'000'000);
    const unsigned char state[10] = {
        static_cast<unsigned char>(year >> 8), static_cast<unsigned char>(year & 0xff),
        static_cast<unsigned char>(month),     static_cast<unsigned char>(day),
        static_cast<unsigned char>(seconds / 3600), static_cast<unsigned char>(seconds / 60 % 60),
        static_cast<unsigned char>(seconds % 60),   static_cast<unsigned char>(micros >> 16),
        static_cast<unsigned char>(micros >> 8 & 0xff), static_cast<unsigned char>(micros & 0xff)};
    return bytes_hash({reinterpret_cast<const char *>(state), sizeof state});
}

// A datetime64 hashes as the naive datetime it stands for, where there is
// one. Units count from years (0) to nanoseconds (9).
std::optional<Py_hash_t> datetime64_hash(std::int64_t value, int unit) {
    constexpr std::int64_t kMostYears = 20'000;  // far past the years 1 to 9999, and no overflow below
    std::int64_t days = 0, micros = 0;
    switch (unit) {
    case 0:  // years
    case 1:  // months
        if (value < -12 * kMostYears || value > 12 * kMostYears) return std::nullopt;
        days = unit == 0 ? days_from_civil(1970 + value, 1, 1)
                         : days_from_civil(1970 + floor_div(value, 12), static_cast<unsigned>(value - floor_div(value, 12) * 12) + 1, 1);
        break;
    case 2:  // weeks
    case 3:  // days
        if (value < -400 * kMostYears || value > 400 * kMostYears) return std::nullopt;
        days = unit == 2 ? 7 * value : value;
        break;
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9: {
        static constexpr std::int64_t kPerDay[] = {24, 1440, 86'400, 86'400'000, kDayMicros, kDayMicros * 1000};
        static constexpr std::int64_t kMicros[] = {3'600'000'000, 60'000'000, 1'000'000, 1'000, 1, 1};
        const std::int64_t per_day = kPerDay[unit - 4];
        days = floor_div(value, per_day);
        const std::int64_t rest = floor_mod(value, per_day);
        if (unit == 9) {
            if (rest % 1000) return std::nullopt;  // below a microsecond: no datetime holds it
            micros = rest / 1000;
        } else {
            micros = rest * kMicros[unit - 4];
        }
        break;
    }
    default:
        return std::nullopt;
    }
    return naive_datetime_hash(days, micros);
}

// A naive pandas Timestamp of `unit` (0 seconds ... 3 nanoseconds): as a
// datetime, but where it has nanoseconds or lies outside the years 1 to
// 9999, as its value.
Py_hash_t naive_timestamp_hash(std::int64_t value, int unit) {
    if (unit == 3 && value % 1000) return int_hash(value);
    std::optional<Py_hash_t> h = datetime64_hash(value, 6 + unit);
    return h ? *h : int_hash(value);
}

// A pandas Timestamp of `unit` in a zone of one offset (`offset` micros): as
// the moment it stands for, a datetime hashes as the timedelta from
// 0001-01-01; where it has nanoseconds or its local time lies outside the
// years 1 to 9999, as its value.
Py_hash_t zoned_timestamp_hash(std::int64_t value, int unit, std::int64_t offset) {
    static constexpr std::int64_t kMicrosIn[] = {1'000'000, 1'000, 1};
    if (unit == 3 && value % 1000) return int_hash(value);
    // |value| < 2**63 and a unit of at most 10**6 micros: within 128 bits
    const __int128 micros = unit == 3 ? __int128{value / 1000} : __int128{value} * kMicrosIn[unit];
    const __int128 local = micros + offset;
    const __int128 day = kDayMicros;
    const __int128 local_day = local / day - (local % day < 0);
    if (local_day < kFirstDay || local_day > kLastDay) return int_hash(value);
    // within the years 1 to 9999: every part fits 64 bits
    const auto utc = static_cast<std::int64_t>(micros);
    const std::optional<Py_hash_t> h =
        timedelta_hash(719'163 + floor_div(utc, kDayMicros), 0, utc - floor_div(utc, kDayMicros) * kDayMicros);
    return *h;
}

// A numpy str_ of UCS-4 code units (the items of a U dtype, checked to be
// code points): the text of them up to its trailing NULs, hashed as the
// interpreter holds it, in one, two or four bytes a code point.
Py_hash_t unicode_scalar_hash(std::string_view raw, bool swapped) {
    std::vector<std::uint32_t> units(raw.size() / 4);
    if (!units.empty()) std::memcpy(units.data(), raw.data(), 4 * units.size());
    if (swapped)
        for (std::uint32_t &unit : units) unit = __builtin_bswap32(unit);
    while (!units.empty() && units.back() == 0) units.pop_back();
    std::uint32_t most = 0;
    for (std::uint32_t unit : units) most = std::max(most, unit);
    auto narrowed = [&](auto width) {
        std::vector<decltype(width)> held(units.begin(), units.end());
        return bytes_hash({reinterpret_cast<const char *>(held.data()), held.size() * sizeof width});
    };
    if (most < 0x100) return narrowed(std::uint8_t{});
    if (most < 0x10000) return narrowed(std::uint16_t{});
    return narrowed(std::uint32_t{});
}

std::uint64_t process_salt() {
    static const std::uint64_t drawn = [] {
        std::random_device random;
        return static_cast<std::uint64_t>(random()) << 32 | random();
    }();
    return drawn;
}

// ================================================================ the walk

namespace {

constexpr std::uint8_t kFold = 0x80;  // in the hour of a time's state and the month of a datetime's

// A frozenset mixes the shuffled hashes of its members, in any order.
Py_uhash_t shuffle_bits(Py_uhash_t h) { return ((h ^ 89869747UL) ^ (h << 16)) * 3644798167UL; }

// What comparing a text, bytes or Decimal of `bytes` as the interpreter
// stores them with an equal one costs.
std::uint64_t read_over(std::uint64_t bytes) { return 1 + bytes / kBytesComparedPerUnit; }

// `member`, which costs `compared` to compare, added to what comparing the
// tuple or frozenset `found` costs.
void add_member(KeyFacts &found, int member, std::uint64_t compared) {
    found.compared = saturating_add(found.compared, compared);
    if (compared > 1 && compared > found.part_compared) {
        found.part = member;
        found.part_compared = compared;
    }
}

}  // namespace

bool Walk::is_salted(int id) {
    const Node &n = node(id);
    switch (n.kind) {
    case Kind::Text:
    case Kind::Bytes:
        return true;
    case Kind::Object:
        if (n.role == Role::Date) return true;
        if (n.role == Role::Time || n.role == Role::DateTime) return items(n.made.args).size() == 1;
        return n.role == Role::Plain && n.made.args >= 0;  // a read-only view of bytes: as its bytes
    default:
        return false;
    }
}

// The salted hash of a text, bytes or naive date, time or datetime, as a
// member of a tuple.
std::optional<Py_hash_t> Walk::salted_hash(int id) {
    const Node &n = node(id);
    if (n.kind == Kind::Text) {
        // an ASCII text hashes as its bytes
        if (const std::optional<std::string_view> text = ascii_text(id)) return bytes_hash(*text);
        return std::nullopt;
    }
    if (n.kind == Kind::Bytes) return bytes_hash(bytes_of(id));
    if (n.role == Role::Plain) return bytes_hash(bytes_of(n.made.args));
    return moment_hash(id);
}

// The offset of a fixed zone, timezone(timedelta(...)[, name]), in
// microseconds; none for a zone of the zone database.
std::optional<std::int64_t> Walk::zone_offset_micros(int zone) {
    const Node &z = node(zone);
    if (z.kind != Kind::Object || z.made.callee < 0 || node(z.made.callee).kind != Kind::Global ||
        node(z.made.callee).role != Role::TimeZone)
        return std::nullopt;
    const Node &delta = node(items(z.made.args)[0]);
    const Items d = items(delta.made.args);
    std::int64_t parts[3];
    for (int i = 0; i < 3; ++i) {
        std::optional<std::int64_t> part = int64_of(d[i]);
        if (!part) return std::nullopt;
        parts[i] = *part;
    }
    // 128 bits hold any three parts of 64 bits, however the reply sets them
    const __int128 total = (static_cast<__int128>(parts[0]) * 86'400 + parts[1]) * 1'000'000 + parts[2];
    // the zone's constructor takes offsets strictly within a day
    if (total <= -kDayMicros || total >= kDayMicros) return std::nullopt;
    return static_cast<std::int64_t>(total);
}

// A date, time or datetime: naive ones as the bytes of their state without
// the fold, zoned ones in a fixed zone as the timedelta of their time less
// its offset (a datetime's day counted from 0001-01-01 as day 1).
std::optional<Py_hash_t> Walk::moment_hash(int id) {
    const Node &n = node(id);
    const Items a = items(n.made.args);
    std::string_view state = bytes_of(a[0]);  // checked at the call
    unsigned char b[10];
    std::memcpy(b, state.data(), state.size());
    if (n.role == Role::Date) return bytes_hash(state);
    const bool time = n.role == Role::Time;
    b[time ? 0 : 2] &= static_cast<unsigned char>(~kFold);
    std::string_view unfolded(reinterpret_cast<const char *>(b), state.size());
    if (a.size() == 1) return bytes_hash(unfolded);
    const std::optional<std::int64_t> offset = zone_offset_micros(a[1]);
    if (!offset) return std::nullopt;
    const unsigned char *clock = time ? b : b + 4;
    const std::int64_t micros = (clock[0] * 3600 + clock[1] * 60 + clock[2]) * std::int64_t{1'000'000} +
                                (clock[3] << 16 | clock[4] << 8 | clock[5]);
    const std::int64_t days = time ? 0 : days_from_civil(b[0] << 8 | b[1], b[2], b[3]) + 719163;
    return timedelta_hash(days, 0, micros - *offset);
}

// A zoned datetime as the interpreter hashes it: the same fields at fold 0
// (whatever its fold) are placed by its zone, and the time less the offset
// the zone gives is hashed as a timedelta. Made without the value the
// unpickler makes of its state; -1 with an error set where the zone fails.
Py_hash_t Walk::zoned_datetime_hash(int id) {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) return -1;
    }
    static PyObject *const utcoffset = PyUnicode_InternFromString("utcoffset");
    if (!utcoffset) return -1;
    const Items a = items(node(id).made.args);
    const auto *b = reinterpret_cast<const unsigned char *>(bytes_of(a[0]).data());  // checked at the call
    const int year = b[0] << 8 | b[1], month = b[2] & ~kFold, day = b[3], hour = b[4], minute = b[5],
              second = b[6], micros = b[7] << 16 | b[8] << 8 | b[9];
    py::object zone;
    try {
        zone = value(a[1]);
    } catch (py::error_already_set &err) {
        err.restore();
        return -1;
    }
    auto moment = py::reinterpret_steal<py::object>(PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
        year, month, day, hour, minute, second, micros, zone.ptr(), 0, PyDateTimeAPI->DateTimeType));
    if (!moment) return -1;
    auto offset = py::reinterpret_steal<py::object>(
        PyObject_CallMethodObjArgs(zone.ptr(), utcoffset, moment.ptr(), nullptr));
    if (!offset) return -1;
    // Any offset but a timedelta strictly within a day is judged (and
    // refused) by the interpreter's own hash.
    const bool within_a_day = PyDelta_CheckExact(offset.ptr()) && PyDateTime_DELTA_GET_DAYS(offset.ptr()) >= -1 &&
                              PyDateTime_DELTA_GET_DAYS(offset.ptr()) < 1 &&
                              (PyDateTime_DELTA_GET_DAYS(offset.ptr()) == 0 ||
                               PyDateTime_DELTA_GET_SECONDS(offset.ptr()) > 0 ||
                               PyDateTime_DELTA_GET_MICROSECONDS(offset.ptr()) > 0);
    if (!within_a_day) return PyObject_Hash(moment.ptr());
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + 719'163;
    return *timedelta_hash(days - PyDateTime_DELTA_GET_DAYS(offset.ptr()),
                           hour * 3600 + minute * 60 + second - PyDateTime_DELTA_GET_SECONDS(offset.ptr()),
                           micros - PyDateTime_DELTA_GET_MICROSECONDS(offset.ptr()));
}

// A frozenset of ints (and bools, equal to 0 and 1) and of texts whose hash
// is found from their bytes, whose equal members are one: an int and a
// text are never equal, two texts are when their bytes are.
std::optional<Py_hash_t> Walk::frozenset_hash(Items members) {
    std::vector<std::int64_t> values;
    std::vector<std::pair<Py_hash_t, std::string_view>> texts;
    values.reserve(members.size());
    for (int member : members) {
        const Node &m = node(member);
        if (m.kind == Kind::Int || m.kind == Kind::Bool) {
            values.push_back(m.number);
            continue;
        }
        if (m.kind != Kind::Text) return std::nullopt;
        const KeyFacts facts = key_facts(member);
        if (facts.of != KeyFacts::Of::Known || !facts.found_from_nodes) return std::nullopt;
        // found from the nodes: UTF-8 of ASCII bytes only, which are the text
        const Node &text = node(member);
        texts.emplace_back(facts.hash, std::string_view(reinterpret_cast<const char *>(data_ + text.span.payload),
                                                        text.span.end - text.span.payload));
    }
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    Py_uhash_t h = 0;
    for (std::int64_t v : values) h ^= shuffle_bits(static_cast<Py_uhash_t>(int_hash(v)));
    for (const auto &text : texts) h ^= shuffle_bits(static_cast<Py_uhash_t>(text.first));
    h ^= (static_cast<Py_uhash_t>(values.size() + texts.size()) + 1) * 1927868237UL;
    h ^= (h >> 11) ^ (h >> 25);
    h = h * 69069U + 907133923UL;
    if (h == static_cast<Py_uhash_t>(-1)) h = 590923713UL;
    return static_cast<Py_hash_t>(h);
}

// What stands for the hash of an object hashed by its identity: distinct
// objects never share one, and the same object, however many places hold
// it, has the one.
Py_hash_t Walk::identity_hash(int id) {
    std::uint64_t x = static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL;
    x ^= x >> 31;
    auto h = static_cast<Py_hash_t>(x);
    return h == -1 ? -2 : h;
}

// What comparing a frozenset with another of its hash costs: each member
// is looked up in the other and compared with its equal there, its whole
// tree walked (a text or bytes read over its length).
void Walk::members_compared(Items members, KeyFacts &found) {
    for (int member : members) {
        const bool read_whole = node(member).kind == Kind::Text || node(member).kind == Kind::Bytes;
        add_member(found, member, is_salted(member) && !read_whole ? 1 : key_facts(member).compared);
    }
}

KeyFacts Walk::find_key_facts(int id) {
    KeyFacts found;
    found.of = KeyFacts::Of::Known;
    found.walk = 1;
    found.found_from_nodes = true;
    const Node &n = node(id);
    auto known = [&](std::optional<Py_hash_t> h) {
        if (h) found.hash = *h;
        return h.has_value();
    };
    auto by_identity = [&](Py_hash_t stand_in) {
        found.hash = stand_in;
        found.by_identity = true;
        return found;
    };
    switch (n.kind) {
    case Kind::None:
        found.hash = PyObject_Hash(Py_None);
        return found;
    case Kind::Bool:
    case Kind::Int:
        found.hash = int_hash(n.number);
        return found;
    case Kind::Float:
        // a NaN hashes by its identity
        if (std::isnan(n.real)) return by_identity(identity_hash(id));
        found.hash = double_hash(n.real);
        return found;
    case Kind::Number: {
        // an int keeps no hash: each time it is hashed, all its digits are
        // read; a Decimal it is compared with converts it, in time square in
        // its bytes (a decimal digit is 5/12 of one)
        const std::uint64_t length = n.span.end - n.span.payload;
        found.walk = std::max<std::uint64_t>(1, length);
        if (n.op != 'F') {
            const std::uint64_t bytes = n.op == 'I' || n.op == 'L' ? length * 5 / 12 : length;
            found.compared = std::max<std::uint64_t>(1, bytes) + bytes * bytes / kIntConvertedPer;
        }
        if (n.op == 0x8a || n.op == 0x8b) {  // LONG1, LONG4
            found.hash = long_hash(data_ + n.span.payload, length);
            return found;
        }
        if (n.op == 'I' || n.op == 'L') {  // a line, without its newline
            const std::string_view line(reinterpret_cast<const char *>(data_ + n.span.payload), length - 1);
            if (const std::optional<WrittenDigits> written = written_digits(line, n.op == 'L')) {
                found.hash = decimal_hash(written->digits, written->negative);
                return found;
            }
        }
        break;
    }
    case Kind::Text:
    case Kind::Bytes:
        if (known(salted_hash(id))) {  // bytes, or a text of ASCII alone: a byte each
            found.compared = read_over(n.kind == Kind::Text ? n.span.end - n.span.payload : bytes_of(id).size());
            return found;
        }
        break;
    case Kind::ByteArray:
    case Kind::List:
    case Kind::Dict:
    case Kind::Set:
        found.of = KeyFacts::Of::Unhashable;
        return found;
    case Kind::Tuple: {
        // hashed member by member, every time
        TupleHash h;
        for (int member : items(id)) {
            const KeyFacts m = key_facts(member);
            if (m.of == KeyFacts::Of::Unhashable) return m;
            h.add(m.hash);
            found.found_from_nodes = found.found_from_nodes && m.found_from_nodes;
            found.by_identity = found.by_identity || m.by_identity;
            found.walk = saturating_add(found.walk, m.walk);
            add_member(found, member, m.compared);
        }
        found.hash = h.done();
        return found;
    }
    case Kind::FrozenSet:  // its hash, once made, is kept; a comparison reads every member
        found.walk = std::max<std::uint64_t>(1, items(id).size());
        members_compared(items(id), found);
        if (known(frozenset_hash(items(id)))) return found;
        break;
    case Kind::Global:
        // classes and functions hash by identity: every node of one name is
        // the one object
        found.hash = PyObject_Hash(callee_value(id).ptr());
        if (found.hash == -1) throw py::error_already_set();
        found.found_from_nodes = false;
        return found;
    case Kind::Object:
        switch (n.role) {
        case Role::Date:
        case Role::Time:
            if (known(moment_hash(id))) return found;
            break;
        case Role::DateTime:
            if (known(moment_hash(id))) return found;
            if (items(n.made.args).size() == 2) {  // in a zone only the zone can place
                found.compared = kZonedComparison;
                found.hash = zoned_datetime_hash(id);
                if (found.hash == -1) {
                    PyErr_Clear();  // the unpickler fails on it too
                    found.of = KeyFacts::Of::Unhashable;
                }
                return found;
            }
            break;
        case Role::TimeDelta: {
            const Items a = items(n.made.args);
            if (node(a[0]).kind == Kind::Int && node(a[1]).kind == Kind::Int && node(a[2]).kind == Kind::Int &&
                known(timedelta_hash(node(a[0]).number, node(a[1]).number, node(a[2]).number)))
                return found;
            break;
        }
        case Role::TimeZone:
            if (node(n.made.callee).kind == Kind::Global) {  // timezone(offset[, name]): as its offset
                if (std::optional<std::int64_t> offset = zone_offset_micros(id); offset && known(timedelta_hash(0, 0, *offset)))
                    return found;
                break;
            }
            // ZoneInfo._unpickle(key, from_cache): by identity, and with
            // from_cache one object for each key
            if (truthy(value(items(n.made.args)[1]))) return by_identity(key_facts(items(n.made.args)[0]).hash ^ 0x5bd1e995);
            return by_identity(identity_hash(id));
        case Role::FrozenSet:  // frozenset([items]), as a frozenset
            found.walk = std::max<std::uint64_t>(1, items(items(n.made.args)[0]).size());
            members_compared(items(items(n.made.args)[0]), found);
            if (known(frozenset_hash(items(items(n.made.args)[0])))) return found;
            break;
        case Role::Scalar:
            if (known(scalar_hash(items(n.made.args)))) return found;
            break;
        case Role::Timestamp:
        case Role::UnpickleTimestamp:
            if (known(timestamp_hash(items(n.made.args)))) {
                // one in a zone of the database compares as one made (below)
                const int zone = items(n.made.args)[2];
                if (!is_none(zone) && !zone_offset_micros(zone)) found.compared = kZonedComparison;
                return found;
            }
            break;
        case Role::Offset:  // as the tuple of its parameters, made once
        {
            const KeyFacts parameters = key_facts(n.made.args);
            found.walk = saturating_add(1, parameters.walk);
            found.compared = saturating_add(1, parameters.compared);
            break;
        }
        case Role::Plain:
            if (n.made.args >= 0) {  // a read-only view of bytes
                found.hash = bytes_hash(bytes_of(n.made.args));
                return found;
            }
            return by_identity(identity_hash(id));
        case Role::BlockManager:
        case Role::SingleBlockManager:
        case Role::UnpickleBlock:
        case Role::ZoneUnpickle:
            return by_identity(identity_hash(id));
        case Role::Dtype:
            // numpy hashes a dtype's fields every time
            found.walk = found.compared = node(id).weight;
            found.hash = PyObject_Hash(built_dtype(id, "pickle").ptr());
            if (found.hash == -1) throw py::error_already_set();
            found.found_from_nodes = false;
            return found;
        case Role::DatetimeTZDtype: {
            py::object dtype = py::module_::import("pandas").attr("DatetimeTZDtype")(
                py::arg("unit") = x(id).value, py::arg("tz") = value(entry(n.made.state, "tz")));
            found.hash = PyObject_Hash(dtype.ptr());
            if (found.hash == -1) throw py::error_already_set();
            found.found_from_nodes = false;
            return found;
        }
        case Role::Decimal: {  // Decimal(text): its digits at most as many as the text's bytes
            const Node &digits = node(items(n.made.args)[0]);
            found.compared = read_over((digits.span.end - digits.span.payload) * 8 / 19);
            break;
        }
        case Role::NaT:
        case Role::StringDtype:
        case Role::Slice:
            break;
        default:  // frames, series, arrays, indexes and sets have no hash
            found.of = KeyFacts::Of::Unhashable;
            return found;
        }
        break;
    default:
        break;
    }
    // Any other key: its value, made and hashed. A value the unpickler
    // cannot make or hash fails there too.
    found.found_from_nodes = false;
    Py_hash_t h = -1;
    try {
        h = PyObject_Hash(value(id).ptr());
    } catch (const py::error_already_set &) {
    }
    if (h == -1) {
        PyErr_Clear();
        found.of = KeyFacts::Of::Unhashable;
        return found;
    }
    found.hash = h;
    if (n.kind == Kind::Text) {  // past ASCII, or written otherwise than as UTF-8
        const py::object text = value(id);
        if (PyUnicode_Check(text.ptr()))
            found.compared = read_over(static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(text.ptr())) *
                                       static_cast<std::uint64_t>(PyUnicode_KIND(text.ptr())));
    }
    // a date or time in a zone of the database: a comparison with one of
    // another zone object asks each zone for its offsets (a Timestamp makes
    // a Timestamp of the datetime it is compared with)
    if (n.kind == Kind::Object && (((n.role == Role::Time || n.role == Role::DateTime) && items(n.made.args).size() == 2) ||
                                   ((n.role == Role::Timestamp || n.role == Role::UnpickleTimestamp) &&
                                    items(n.made.args).size() >= 3 && !is_none(items(n.made.args)[2]))))
        found.compared = kZonedComparison;
    // pandas hashes a zoned Timestamp of fold 1 as a new one of fold 0,
    // made again at every hash
    if ((n.role == Role::Timestamp || n.role == Role::UnpickleTimestamp) && n.kind == Kind::Object &&
        truthy(py::getattr(value(id), "fold", py::int_(0))))
        found.walk = kFoldedHash;
    return found;
}

// The sanitizer build checks each hash found from the nodes against the
// interpreter's hash of the value made.
void Walk::check_key_facts([[maybe_unused]] int id, [[maybe_unused]] const KeyFacts &found) {
#ifdef VESMIRA_CHECKED
    if (found.of != KeyFacts::Of::Known || !found.found_from_nodes || found.by_identity) return;
    Py_hash_t real = -1;
    try {
        real = PyObject_Hash(value(id).ptr());
    } catch (const py::error_already_set &) {
    } catch (const Refusal &) {
        return;  // no value a check makes
    }
    if (real == -1) {
        PyErr_Clear();
        return;
    }
    if (real != found.hash) {
        std::fprintf(stderr, "reply check: key hash %lld found for node %d, the interpreter's is %lld\n",
                     static_cast<long long>(found.hash), id, static_cast<long long>(real));
        std::abort();
    }
#endif
}

KeyFacts Walk::key_facts(int id) {
    // A plain number is found again each time it is asked for, and so is a
    // tuple that one place holds (its hash is what its members' are, and
    // what holds it is kept). What more places hold, or takes more than a
    // step to find (a text's bytes, a value made), is kept: a tuple shared
    // at every level is found once for each distinct one.
    Node &n = node(id);
    if (n.kind == Kind::None || n.kind == Kind::Bool || n.kind == Kind::Int || n.kind == Kind::Float ||
        (n.kind == Kind::Tuple && n.holders <= 1)) {
        const KeyFacts found = find_key_facts(id);
        check_key_facts(id, found);
        return found;
    }
    if (n.hash != -1) return {n.hash, 1, KeyFacts::Of::Known, true, false};
    if (const NodeKeyFacts *kept = key_facts_.find(NodeKeyFacts{id, {}})) return kept->facts;
    const KeyFacts found = find_key_facts(id);
    check_key_facts(id, found);
    if (found.of == KeyFacts::Of::Known && found.walk == 1 && found.compared == 1 && !found.by_identity &&
        found.found_from_nodes) {
        node(id).hash = found.hash;
    } else {
        bool added;
        key_facts_.find_or_add(NodeKeyFacts{id, found}, added);
    }
    return found;
}

void Walk::count_keys(int container, const int *keys, std::size_t n, std::size_t step) {
    // The keys' hashes first, then their counts (charge_meetings).
    std::vector<CountedKey> &counted = counted_keys_;
    counted.clear();
    for (std::size_t i = 0; i < n; i += step) {
        const int key = keys[i];
        if (is_salted(key)) {
            charge(1);  // its hash, made once and kept
            continue;
        }
        const KeyFacts facts = key_facts(key);
        if (facts.of != KeyFacts::Of::Known) continue;  // the unpickler fails on it
        charge(facts.walk);
        counted.push_back({KeysOfHash::of(container, facts.hash), facts.compared, facts.part, facts.part_compared});
    }
    // made again by whatever builds the container again (pandas' copy of a
    // frame's attrs, at each frame)
    add_weight(container, charge_meetings(counted) / kComparisonsPerPlace);
}

// Charges the comparisons keys make as they are added to one table, each
// with every key before it that shares its hash, at the costlier of the two:
// at most the costliest of them all, but for the part of it that a key
// before holds as the same object (of a tuple or frozenset, see KeyFacts),
// which the interpreter passes by identity. Refuses before the charge can
// pass the budget; returns what they cost.
std::uint64_t Walk::charge_meetings(const std::vector<CountedKey> &counted) {
    // The table is looked up a few keys ahead of where it is counted, as a
    // dict of thousands of keys spreads them over more memory than the
    // machine keeps at hand.
    constexpr std::size_t kAhead = 8;
    keys_of_hash_.reserve(counted.size());
    std::uint64_t compared = 0;
    for (std::size_t i = 0; i < counted.size(); ++i) {
        if (i + kAhead < counted.size()) keys_of_hash_.prefetch(counted[i + kAhead].probe);
        bool added;
        KeysOfHash &same_hash = keys_of_hash_.find_or_add(counted[i].probe, added);
        const CountedKey &key = counted[i];
        const std::uint64_t before = same_hash.count++;
        if (before == 0) same_hash.part = key.part;
        // the keys before it that hold its part
        const std::uint64_t holding = key.part >= 0 && key.part == same_hash.part ? same_hash.holding_part++ : 0;
        same_hash.compared = std::max(same_hash.compared, key.compared - key.part_compared);
        same_hash.part_compared = std::max(same_hash.part_compared, key.part_compared);
        const std::uint64_t cost = saturating_add(saturating_product(before, same_hash.compared),
                                                  saturating_product(before - holding, same_hash.part_compared));
        charge(cost);
        compared += cost;  // within the budget: no overflow
    }
    return compared;
}

}  // namespace vesmira::cloud
