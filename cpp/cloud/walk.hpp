// The walk over one reply: the pickle machine's nodes, stack and memo
// (pickle_machine.cpp) and the judges of the states numpy and pandas apply
// (numpy_states.cpp, pandas_states.cpp). Private to the reply check.
#pragma once

#include "cloud/pickle_walker.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesmira::cloud {

// The walk ends early in two ways. A Refusal is a call, state or opcode the
// walker cannot vouch for: the reply is refused. At a Break the pickle is
// broken where the C unpickler fails as well (end of input, an unknown
// opcode, a stack underflow, a memo miss): nothing after that point runs, and
// the unpickler reports the fault in its own words.
struct Refusal {
    const char *what;
};
struct Break {};

// The machine's steps for each opcode, made part of the loop over opcodes
// (which is too large for the compiler to take them in on its own).
#define VESMIRA_HOT [[gnu::always_inline]] inline

// Out of line and cold: the walk's hot paths stay small.
[[noreturn, gnu::cold, gnu::noinline]] inline void refuse(const char *what) { throw Refusal{what}; }
[[noreturn, gnu::cold, gnu::noinline]] inline void stop() { throw Break{}; }

inline void expect(bool admitted, const char *what) {
    if (!admitted) refuse(what);
}

// The unsigned number in the n bytes at p, least significant first, as
// pickles and numpy's little-endian data store it.
inline std::uint64_t little_endian(const unsigned char *p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The same, most significant first, as MessagePack stores it.
inline std::uint64_t big_endian(const unsigned char *p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// The unsigned number in the n bytes of a numpy item at p, stored in the
// machine's byte order or, where `swapped`, in the other.
inline std::uint64_t item_bits(const unsigned char *p, int n, bool swapped) {
    return (std::endian::native == std::endian::little) != swapped ? little_endian(p, n) : big_endian(p, n);
}

// The bytes the interpreter stores each character of a UTF-8 text in: 4
// where one is past U+FFFF (a lead byte of 0xF0 or more), 2 where one is
// past U+00FF (0xC4 or more), else 1 (pickle_machine.cpp).
std::uint8_t utf8_char_width(const unsigned char *text, std::size_t length);

// An int as pickle's writers write it on an INT or LONG line (the line
// without its newline): its sign and decimal digits (pickle_machine.cpp).
struct WrittenDigits {
    bool negative;
    std::string_view digits;
};
std::optional<WrittenDigits> written_digits(std::string_view text, bool long_line);

// A Python int that fits 64 bits; any other refuses the reply's `what`.
inline std::int64_t as_int64(py::handle number, const char *what) {
    long long n = PyLong_AsLongLong(number.ptr());
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        refuse(what);
    }
    return n;
}

// body(), with a Python error (or a failed conversion) it raises refusing
// the reply.
template <class Body>
auto or_refuse(const char *what, Body &&body) -> decltype(body()) {
    try {
        return body();
    } catch (const py::error_already_set &) {
        refuse(what);
    } catch (const std::exception &) {
        refuse(what);
    }
}

// body(), for a step the unpickler takes too: where it raises, the
// unpickler fails at the same point.
template <class Body>
auto or_stop(Body &&body) -> decltype(body()) {
    try {
        return body();
    } catch (const py::error_already_set &) {
        stop();
    }
}

// The interpreter's hashes, as it computes them for its own values, for
// keys whose hash the walk finds without making the value (key_hashes.cpp).
Py_hash_t int_hash(std::int64_t n);
Py_hash_t uint_hash(std::uint64_t n);
Py_hash_t long_hash(const unsigned char *p, std::size_t n);  // LONG1 and LONG4's bytes
Py_hash_t decimal_hash(std::string_view digits, bool negative);  // an int's decimal digits
Py_hash_t double_hash(double v);  // finite values
Py_hash_t bytes_hash(std::string_view bytes);
// A timedelta's, from what its constructor is given (none past its range).
std::optional<Py_hash_t> timedelta_hash(std::int64_t days, std::int64_t seconds, std::int64_t micros);
// A naive datetime's, `days` from 1970 and `micros_of_day` into that day;
// none outside the years 1 to 9999.
std::optional<Py_hash_t> naive_datetime_hash(std::int64_t days, std::int64_t micros_of_day);
std::optional<Py_hash_t> datetime64_hash(std::int64_t value, int unit);
Py_hash_t naive_timestamp_hash(std::int64_t value, int unit);
Py_hash_t zoned_timestamp_hash(std::int64_t value, int unit, std::int64_t offset);
Py_hash_t unicode_scalar_hash(std::string_view raw, bool swapped);

enum class Kind : std::uint8_t {
    None,
    Bool,
    Int,     // `number` holds the value
    Number,  // an int or float written as text or as a long: read by pickle when needed
    Float,
    Text,
    Bytes,
    ByteArray,
    Tuple,
    List,
    Dict,  // items: key, value, key, value ...
    Set,
    FrozenSet,
    Global,
    Object,  // made by a call (role: the callee) or a class (role: the class)
};

// Where each item of an array holds text: `units` UCS-4 code units from
// `offset`, byte-swapped or not.
struct TextSpan {
    std::int64_t offset, units;
    bool swapped;
};

// A node's value as a key: the hash the interpreter gives it, what hashing
// it reads each time (a tuple hashes its members again every time; an int
// reads all its digits; the rest keep their hash or make it in a step), and
// what comparing it with a key of its hash costs, at least a unit (a tuple
// and a frozenset compare each member's whole tree; a text, bytes or a
// Decimal reads over its length; a Decimal converts an int it is compared
// with; a datetime in a zone of the database asks both zones for their
// offsets).
struct KeyFacts {
    enum class Of : std::uint8_t {
        Unknown,     // not yet asked
        Known,       // `hash` is the interpreter's
        Unhashable,  // the unpickler fails on such a key
    };
    Py_hash_t hash = 0;
    std::uint64_t walk = 0;
    Of of = Of::Unknown;
    // the hash was found from the nodes, not from the value made; and it
    // stands for a hash by identity (the same object, the same hash)
    bool found_from_nodes = false, by_identity = false;
    std::uint64_t compared = 1;
    // a tuple's or frozenset's costliest member, where comparing it costs
    // more than a unit, and what it costs (within `compared`): the
    // interpreter asks identity first, so a key of its hash that holds the
    // same object there skips that part
    int part = -1;
    std::uint64_t part_compared = 0;
};

// A label as pandas' hash table meets it: its hash there, and what comparing
// it with another label costs.
struct TableKey {
    std::uint32_t hash;
    std::uint64_t compared;
};

// The items of a container, where they stand: in the walk's item store, or
// for a list, dict or set filled more than once, in a vector of its own
// (which stays put once anything holds the container: held containers are
// filled no more).
class Items {
  public:
    Items() = default;
    Items(const int *data, std::size_t size) : data_(data), size_(size) {}
    const int *begin() const { return data_; }
    const int *end() const { return data_ + size_; }
    const int *data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    int operator[](std::size_t i) const { return data_[i]; }

  private:
    const int *data_ = nullptr;
    std::size_t size_ = 0;
};

// What a dtype is, read once for each dtype node.
struct DtypeLayout {
    bool holds_objects = false, subarray = false;
    std::int64_t itemsize = 0;
    char kind = 0;         // numpy's kind letter
    bool swapped = false;  // its items are not in the machine's byte order
    bool may_hold_text = false;  // text, records and subarrays
    int date_unit = -1;  // datetime64 and timedelta64: the unit, counted from
                         // years (0) to attoseconds (12); -1: generic or none
    std::int64_t date_count = 0;  // and how many of it a step is
    // where its items hold text, once asked
    mutable std::shared_ptr<const std::vector<TextSpan>> text_spans;
};

// What only arrays, blocks and dtypes carry.
struct Facts {
    std::vector<std::int64_t> shape;      // arrays (and the arrays of pandas values), once built
    std::vector<std::int64_t> placement;  // blocks: the columns they hold
    int dtype = -1;                       // arrays and plain indexes: the dtype node
    bool texts_only = false;              // object arrays: found to hold texts and NaN only
    bool texts_judged = false;            // and whether they were looked at for it
    Role index_class = Role::Plain;       // indexes: the class that made them
    // indexes, date and text arrays, and object arrays: what their repr on
    // their own weighs (see print_alone and judge_array)
    std::uint64_t printed_alone = 0;
    // object arrays, zoned date arrays and the indexes over them: what
    // printing one of their items costs beyond a place, at the costliest (a
    // multi-index's row: its levels' together)
    std::uint64_t item_printed = 0;
    // arrays of floats: what their items print beyond a place in all the
    // cells a series or frame over them shows, each at its own price
    std::optional<std::uint64_t> cells_printed;
    // arrays of objects: the most an item's print makes (see Node::makes)
    std::uint64_t item_makes = 0;
};

// The texts an array holds: their bytes, and the longest's.
struct TextsHeld {
    std::uint64_t length = 0, longest = 0;
};

// What a series' or frame's repr prints in its cells: the bytes of their
// texts, what their items make printed whole (each column's costliest at
// each cell shown, see Node::makes), and their items' print beyond a place
// each, in places.
struct CellsPrinted {
    std::uint64_t text_bytes = 0, made = 0, items_printed = 0;
};

// What only lists, dicts, sets, values read and pandas' objects carry.
struct Details {
    std::vector<int> items;     // lists, dicts (key, value, key, value ...) and sets filled more than once
    py::object value;           // its value, once read; dtypes: the dtype numpy will hold
    std::int64_t entries = -1;  // indexes: their length; blocks and managers: their rows
    // what its print makes while it formats and then lets go, beyond what
    // its makes counts: a series' or frame's own (see add_print_makes) and
    // the most of any print within it, which formats while the outer holds
    // what it made before (a frame in a cell prints whole there); prints
    // side by side format one at a time
    std::uint64_t made_while_printing = 0;
    // a frame or series denied duplicate labels: its axes, whose check is
    // weighed once something takes it (see weigh_unique_checks)
    int unchecked_axes = -1;
    std::unique_ptr<Facts> facts;
};

// One object of the pickle. Kept small, and made and dropped without an
// allocation (a date is three nodes, a frame's text column a node for each
// of its texts): what only some nodes carry lives in Details, kept by the
// walk.
struct Node {
    Kind kind = Kind::None;
    Role role = Role::Plain;
    std::uint8_t op = 0;     // the opcode of a leaf; 0 for bytes made by a call
    std::uint8_t depth = 0;  // how deep containers, arguments and states nest in it
    std::uint32_t holders = 0;  // the containers, calls and states that took it (saturating)
    std::int32_t details = -1;  // its Details in the walk, once it has any
    bool built = false;         // its BUILD was applied (a text's print measured, see measure_shared_text)
    std::uint8_t head = 0;      // a leaf's opcode and count, before its payload (see span)
    // a value its call makes whole, a float, or an int past 64 bits: what
    // printing it costs beyond a place, in places (part of its weight;
    // saturating)
    std::uint16_t printed_beyond = 0;
    std::uint64_t weight = 1;   // its size as a tree: shared parts counted at each use
    // what numpy's print of the arrays in it weighs, counted as its weight
    // is, but for arrays that a holder prints as its own (a block, an
    // index): bounded for the value as a whole, not for each part, since a
    // list becomes an object array's items only once it is read (saturating)
    std::uint64_t printed = 0;
    // the bytes its uses make at once, counted as its weight is
    // (saturating): a copy's, since pandas copies a block at each frame or
    // series that holds it, and a print's text
    std::uint64_t makes = 0;
    // its hash as a key, once found, where hashing it is a step (-1: not
    // found, or kept in the walk's table of key facts)
    Py_hash_t hash = -1;
    union {
        // leaves read from the input (texts, bytes, numbers written as
        // text or as longs): where the payload lies, its opcode `head`
        // bytes before it
        struct {
            std::size_t payload, end;
        } span;
        std::int64_t number;  // Bool and Int
        double real;          // Float
        // objects, and bytes made by a call: what was called (-1 for none),
        // with what, and the state of their BUILD
        struct {
            int callee, args, state;
        } made;
        // containers: their items in the item store (see Items)
        struct {
            const int *items;
            std::size_t count;
        } fixed;
        const Admitted *global;  // globals: their entry in the allow-list
    };

    Node() : span{0, 0} {}
    bool held() const { return holders > 0; }
};

static_assert(sizeof(Node) <= 64, "a node fills one cache line at most");

// Containers, arguments and states nest no deeper than this: the libraries'
// own states nest a few levels, and a value read back (its repr, its hash)
// recurses once per level.
constexpr int kMostDepth = 100;

// numpy makes no array of more sides than this (it raises ValueError).
constexpr Py_ssize_t kMostSides = 64;

// Costs that sum or multiply costs from a reply stay at the largest figure
// once they pass it: any bound refuses them there.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

inline std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                        : a * b;
}

// What a walk may do beyond reading the reply (materialising values, listing
// positions, scanning items again for a check), and what the libraries do
// while building the value (each call reading what it is given, hashing
// keys), is bounded by the bytes sent (see Ledger), never by what they
// inflate to. A unit of work stands for about 40 ns of a machine's time, or
// 4 bytes that the libraries make. A read runs the libraries' steps once
// more after the check, so the check takes well under half of what a read
// may take: some 0.7 s for any reply (2.5 s is a read's), and 2.6 us for
// each byte sent (10 us is a read's). The figures were set from the replies
// the suite's tables, its property tests and the bench read, as charged:
// the costliest compress far (8,000 rows of 1,000 zero floats, 64 MB from
// 62 KB sent, cost some 16 million units: each float filled and scanned for
// its print, its bytes copied), and of those of 100 KB sent or more, none
// costs more than some 47 units for each byte sent beyond the allowance.
constexpr std::uint64_t kWorkPerByteSent = 64;
constexpr std::uint64_t kWorkAllowance = std::uint64_t{1} << 24;
// Bytes that numpy copies in bulk (an array filled from the bytes it is
// given) cost a unit for each kBytesCopiedPerUnit: the copy runs at some
// 0.1 ns a byte, and what it makes is half a unit's bytes.
constexpr std::uint64_t kBytesCopiedPerUnit = 8;
// What the walk itself keeps until it ends (its nodes, their details, the
// items of containers, its stack and memo, its tables), charged in bytes
// before it is allocated: 64 bytes for each byte sent and 192 MB for any
// reply, within the 100 bytes a byte and 512 MB that a read may take with
// the payload and its value. A node is 64 bytes: a reply of two million
// floats written whole, 17.5 KB sent, keeps 138 MB (the most the suite's
// replies keep); of 500 KB sent or more, none keeps more than some 42 bytes
// for each byte sent.
constexpr std::uint64_t kHeldPerByteSent = 64;
constexpr std::uint64_t kHeldAllowance = std::uint64_t{192} << 20;

// What the libraries' own steps cost in units, each time they run, where a
// step costs more than the few bytes that ask for it (as measured with
// numpy 2.4 and pandas 3.1, rounded up):
constexpr std::uint64_t kZoneLoad = 4096;        // a zone read from its file and parsed: ~70 us, ~11 KB held
constexpr std::uint64_t kPandasCall = 4096;      // a call of the check's own into pandas, before its data: ~70 us
constexpr std::uint64_t kZonedTimestamp = 256;   // a Timestamp placed in a zone of the database: ~10 us
constexpr std::uint64_t kFoldedHash = 320;       // a zoned Timestamp of fold 1 hashed (made again at fold 0): ~12 us
constexpr std::uint64_t kZonedComparison = 32;   // a zoned datetime compared with one of another zone object (offsets at both folds): ~0.5-1 us
constexpr std::uint64_t kTimePlaced = 32;        // a time placed in its zone by pandas at the calendar's ends: ~1 us with summer time
// An int compared with a Decimal is converted to one, in time square in its
// length: ~1.2 ms for 1,000 bytes, units of its bytes squared over this.
constexpr std::uint64_t kIntConvertedPer = 32;
constexpr std::uint64_t kIndexMade = 256;        // an Index or MultiIndex made: ~10 us
constexpr std::uint64_t kLevelMade = 512;        // a level of a multi-index: pandas' view of it and its codes, ~8 us; the check's read of the codes' ends, ~12 us
constexpr std::uint64_t kTupleMade = 32;        // a tuple made and kept, with the collector's walks of it: ~0.3-0.9 us
constexpr std::uint64_t kArrayBuilt = 256;       // a small array the check builds again to read (a placement, codes): ~3-8 us
constexpr std::uint64_t kFieldJudged = 128;      // a field of a record dtype built again and its state read: ~3.4 us
constexpr std::uint64_t kStateApplied = 128;     // a frame, series, manager or dtype given its state: ~5 us
constexpr std::uint64_t kSmallStateApplied = 64; // a pandas array given its state: ~3 us
constexpr std::uint64_t kBlockMade = 32;         // a block made, or checked by its manager: ~1.3 us
constexpr std::uint64_t kDatesWrapped = 1024;    // numpy's dates wrapped in a pandas array: ~35 us
constexpr std::uint64_t kDictEntryCopied = 12;   // an entry of a dict copied: ~50 bytes
constexpr std::uint64_t kHolidayRead = 80;       // a holiday of a business offset read: ~3 us
constexpr std::uint64_t kOpeningRead = 256;      // an opening of a business hour read: ~10 us
constexpr std::uint64_t kSideMade = 6;           // a side of an array made: its length and stride in numpy, its length in the check, 24 bytes

// What a value's ordinary uses (repr, hash, copy, deepcopy, a pickle round
// trip) walk and make, as a tree: each part counted at every place it stands
// (a node's weight), in places. A place stands for about 0.6 us of a use's
// time or 64 bytes it makes, as measured with numpy 2.4 and pandas 3.1:
// a node printed, hashed or fetched from deepcopy's memo is one.
// A value a call makes whole weighs what printing it costs beyond a place,
// at each place it stands: most print in about a place, these in more
// (what repr and str of a list that holds one many times spend a place):
constexpr std::uint8_t kDatePrinted = 5;         // a date: ~3.5 us
constexpr std::uint8_t kTimePrinted = 3;         // a time or a fixed zone: ~2.5 us
constexpr std::uint8_t kDateTimePrinted = 10;    // a datetime, naive or zoned: 6.8-8 us
constexpr std::uint8_t kTimeDeltaPrinted = 6;    // a timedelta: ~4.2 us
constexpr std::uint8_t kNumpyScalarPrinted = 2;  // a numpy number: 1.5-2.3 us
// but a float's shortest digits take the longer the farther its exponent
// is from 0: a numpy double's up to ~17 us near the least normal one (a
// place beyond kDoubleScalarPrinted for each kDoubleExponentsPerPlace of
// its binary exponent), a long double's up to ~230 us, a complex number's
// each part's; the interpreter's own float's up to ~11 us
constexpr std::uint16_t kSingleScalarPrinted = 4;       // half or single: up to 2.7 us
constexpr std::uint16_t kDoubleScalarPrinted = 8;       // a double near 1: 3-5 us
constexpr std::uint16_t kDoubleExponentsPerPlace = 40;  // and ~17 us near 2**-1022
constexpr std::uint16_t kLongDoubleExponentsPerPlace = 44;  // ~230 us near 2**+-16383
constexpr std::uint16_t kLongDoubleFarthest = 16383;        // the farthest a long double's exponent lies from 0
constexpr std::uint16_t kFloatValuePrinted = 2;        // a float near 1: 0.5-1.3 us, 17 digits the most
constexpr std::uint16_t kFloatExponentsPerPlace = 64;  // and ~13 us near 2**-1022
// How far the binary exponent of a double (its IEEE bits) lies from 0, a
// subnormal's as the least normal one's; -1 for a zero, an infinity or a
// NaN, and for a sixteenth's multiple under 2**32 (1.0, 0.25, a volume),
// which print at once.
inline std::int64_t exponent_distance(std::uint64_t bits) {
    const auto exponent = static_cast<std::int64_t>(bits >> 52 & 0x7FF);
    if ((bits << 1) == 0 || exponent == 0x7FF) return -1;
    if (exponent == 0) return 1022;
    const std::int64_t power = exponent - 1023;
    const std::uint64_t significand = (bits & ((std::uint64_t{1} << 52) - 1)) | std::uint64_t{1} << 52;
    if (power >= -4 && power < 32 && std::countr_zero(significand) >= 48 - power) return -1;
    return power < 0 ? -power : power;
}
// What a float of these bits prints in beyond a place.
inline std::uint16_t float_printed_beyond(std::uint64_t bits) {
    const std::int64_t distance = exponent_distance(bits);
    return distance < 0 ? 0 : static_cast<std::uint16_t>(kFloatValuePrinted + distance / kFloatExponentsPerPlace);
}
// pandas prints the floats of a series, frame or index, and a float in an
// object cell or label, in fixed point first (".6f"), every digit of the
// whole part, in time square in those digits past the 16 a double holds:
// repr and str of a cell of 1.7e308 spend 30-42 us more than of one of 1.5,
// of 1e200 16-28 us, of 1e100 4-9 us. What a float of this decimal exponent
// (the digits of its whole part but one) costs there beyond a cell, in
// places.
constexpr std::int64_t kFixedDigitsExact = 15;
constexpr std::uint64_t kFixedDigitsLinear = 150;
constexpr std::uint64_t kFixedDigitsSquaredPerPlace = 1500;
inline std::uint64_t fixed_point_printed(std::int64_t decimal_exponent) {
    if (decimal_exponent <= kFixedDigitsExact) return 0;
    const auto d = static_cast<std::uint64_t>(decimal_exponent);
    return d * (d + kFixedDigitsLinear) / kFixedDigitsSquaredPerPlace;
}
// The decimal exponent of a number of this binary one (2**e has e * log10 2
// digits beyond its first, some 77/256 of e): -1 below 1.
inline std::int64_t decimal_exponent_of(std::int64_t binary_exponent) {
    return binary_exponent < 0 ? -1 : binary_exponent * 77 / 256;
}
// That of a double of these bits: -1 for an infinity or a NaN, printed at
// once.
inline std::int64_t decimal_exponent(std::uint64_t bits) {
    const auto exponent = static_cast<std::int64_t>(bits >> 52 & 0x7FF);
    return exponent == 0x7FF ? -1 : decimal_exponent_of(exponent - 1023);
}
// A complex cell formats its two floats apart, each a float cell's work
// and more: repr and str of one spend 13-23 us, where a float cell's 7-12.
constexpr std::uint64_t kComplexCellPrinted = 24;
// A Timestamp, charged at its least: 8-14 us naive, 30-48 us in a zone (UTC
// the least). A reply that maps each of a thousand codes to its closes keyed
// by one calendar's zoned Timestamps fits the tree bound up to 42.
constexpr std::uint8_t kTimestampPrinted = 16;
constexpr std::uint8_t kZonedTimestampPrinted = 40;
// An int past 64 bits prints in time square in its decimal digits (see
// digits_at_most):
// repr and str of a list that holds one of 4,300 digits many times spend
// ~1.1 ms on it, 1,800 places; one of 1,000 digits ~75 us, 125 places.
constexpr std::uint64_t kIntDigitsSquaredPerPlace = 10000;
constexpr std::uint64_t kIntDigitsPerPlace = 32;
constexpr std::uint64_t kTuplePlace = 5;  // a tuple: deepcopy walks it again at every place (it keeps no tuple in its memo): ~2.5 us
constexpr std::uint64_t kBytesPerPlace = 64;        // data a frame's or series' copy copies, at each one that holds it
constexpr std::uint64_t kCellBytesPerPlace = 64;    // a cell's text, which pandas makes whole before it cuts it (~3 ns a byte)
constexpr std::uint64_t kLevelEntriesPerPlace = 8;  // entries of a multi-index level, made whole as int64 when it is checked or printed
constexpr std::uint64_t kComparisonsPerPlace = 2;   // comparisons of keys of one hash, made again where a dict is built again (~0.2 us)
// A text, bytes or Decimal compared with an equal one that is another
// object is read over its length as the interpreter stores it (a Decimal's
// digits 19 to a word of 8 bytes): a comparison more for each this many
// bytes (45-90 ns a KB, as a dict of equal 32 KB texts is built or copied).
constexpr std::uint64_t kBytesComparedPerUnit = 2048;
constexpr std::uint64_t kProbesPerPlace = 256;      // probes of pandas' own hash table past a label (~2 ns)
constexpr std::uint64_t kComplexProbesPerPlace = 64; // the same past a complex label (~5 ns)
constexpr std::uint64_t kObjectProbesPerPlace = 16;  // the same past an object label, which compares it (~25 ns)
constexpr std::uint64_t kProbesPerUnit = 8;         // probes of pandas' table the check runs through itself, a unit of work (~4 ns)
// The same in a table of more buckets than kCachedBuckets, whose probes read
// memory past the caches: ~9 ns at 2**18 buckets, 15-30 ns at 2**21.
constexpr std::uint64_t kFarProbesPerUnit = 1;
constexpr std::uint32_t kCachedBuckets = std::uint32_t{1} << 16;
// pandas' repr of a series or frame, as measured with the default options
// (display.max_rows 60, min_rows 10, an 80-character terminal): up to
// kRowsShown rows, or kRowsShownCut of a longer one, whose head and tail it
// joins; the columns it formats, no more past kColumnsFormatted, each index
// level a column more and each level of the column labels a row more.
constexpr std::int64_t kRowsShown = 60;
constexpr std::int64_t kRowsShownCut = 10;
constexpr std::int64_t kColumnsFormatted = 100;
constexpr std::uint64_t kFramePrint = 768;     // a frame's repr, before its columns: ~0.33 ms
constexpr std::uint64_t kColumnPrint = 256;    // each column formatted: 40-110 us
constexpr std::uint64_t kCellPrint = 16;       // each cell of it printed: 1-7 us (a float's the most)
constexpr std::uint64_t kRowsCutPrint = 1536;  // a frame's head and tail joined where rows are cut: 0.15-2 ms, the more columns the more
// A series' repr before its rows, with the join of a long one's head and
// tail: 0.45-1.4 ms; and a cell for each level of each row it shows, though
// a row of a value and a label costs ~18 us. Charged at its least: replies
// map each of 2,000 days to one series, which pandas prints at each.
constexpr std::uint64_t kSeriesPrint = 512;
// numpy prints every item of an array of up to this many (its threshold).
constexpr std::int64_t kItemsPrintedWhole = 1000;
// pandas prints a cell or an object label with its pretty printer: a
// series, frame or index as its own repr (which its weight holds); a list,
// tuple, set, dict, array or pandas array item by item, the first
// kItemsShown of each, kPrettyNestDepth levels deep (display.pprint_nest_depth),
// below which it prints the part's own str; any other value as its str.
constexpr int kPrettyNestDepth = 3;
constexpr std::uint64_t kPrettySequencePrinted = 24;  // a sequence, before its items: 5-10 us
constexpr std::uint64_t kPrettyItemPrinted = 6;       // an item: 1.5-3.5 us
constexpr std::uint64_t kPrettyFloatPrinted = 24;     // a float, at the display's precision: 5-13 us
constexpr std::uint64_t kDateBoxed = 4;  // a date of a pandas array boxed as a Timestamp as it is iterated: ~2 us
constexpr std::int64_t kDatesBoxedAtOnce = 10000;
// numpy's str of an array: every item of up to kItemsPrintedWhole, or the
// first and last kEdgeItems of each side of a larger one.
constexpr std::uint64_t kArrayPrinted = 128;     // before its items: 50-70 us
constexpr std::uint64_t kArrayValuePrinted = 12; // each value of its items (a record's, field by field): 4-7 us a float's
constexpr std::uint64_t kArrayRowPrinted = 4;    // each row of a side but the last, in its brackets and lines: ~2 us
constexpr std::int64_t kEdgeItems = 3;
// A record scalar's str: ~60 us before its fields, then each field
// formatted on its own, ~12 us a float's value.
constexpr std::uint64_t kRecordScalarPrinted = 256;
constexpr std::uint64_t kRecordScalarFieldPrinted = 48;
// An array's print: a formatter made for each field of its items (a plain
// item's one), 35-63 us, which reads every value of the field it shows.
constexpr std::uint64_t kRecordFieldFormatted = 96;
// A value printed, in quarters of a float's (4-7 us in an array's print,
// ~12 us in a scalar's str): an int's, a bool's or a short text's half, a
// long double's many, a complex number's or a date's two or three floats'
// (~10 us in an array's print, ~66 and ~44 us in a scalar's str), a
// text's, bytes' or raw bytes' a quarter more for each kCharsPerQuarter
// characters they print (a raw byte as four; ~0.05 us a character).
constexpr std::uint64_t kQuartersPerValue = 4;
constexpr std::uint64_t kFloatPrinted = 4;
constexpr std::uint64_t kLongDoublePrinted = 80;  // at its extremes: ~80 us
constexpr std::uint64_t kIntPrinted = 2;
constexpr std::uint64_t kComplexValuePrinted = 12;
constexpr std::uint64_t kDateValuePrinted = 8;
constexpr std::uint64_t kRecordBracketsPrinted = 8;  // a record's own, nested or not
constexpr std::uint64_t kCharsPerQuarter = 20;
// `quarters` of values printed at `per_value` places a float's value.
inline std::uint64_t values_printed(std::uint64_t quarters, std::uint64_t per_value) {
    return saturating_product(quarters, per_value) / kQuartersPerValue;
}
// What numpy prints for an item of a dtype: its values, in quarters of a
// float's print (a record's fields and brackets, a nested record's at each
// place it stands, a subarray's items as many as numpy shows of them, an
// empty one as costly as one, a long text as several), and the formatters
// it makes for each print of an array of it (one a field, a complex
// field's two).
struct RecordPrint {
    std::uint64_t values = kFloatPrinted, formatters = 1;
    std::uint64_t read = kFloatPrinted;  // the values its formatters read: a subarray's every item
};
// What the floats of an array print in beyond what their dtype's print
// holds, at the costliest item (see floats_printed): in numpy's print, in
// quarters of a value's; in a pandas cell, in places.
struct FloatsPrinted {
    std::uint64_t quarters = 0, in_cell = 0;
    std::uint64_t cells = 0;  // in all the cells a series or frame of it shows (see shown_of)
};
// The items numpy prints of an array of these sides (from `from` on).
std::uint64_t shown_by_numpy(const std::vector<std::int64_t> &sides, std::size_t from = 0, bool summarising = true);
// An index's or a pandas array's repr on its own: up to kItemsShown items
// (kRowsShownCut of a longer one), each level's a cell, after ~0.15 ms.
constexpr std::int64_t kItemsShown = 100;  // display.max_seq_items
constexpr std::uint64_t kItemsPrint = 256;
// A date or time delta of a multi-index's level boxed, twice at each repr
// of one cut to its head and tail: 2.7-3.8 us for repr, str and deepcopy,
// the most in a zone.
constexpr std::uint64_t kLevelDateBoxed = 12;
// The text of a label or name, which pandas prints whole, escaped and
// padded: ~50 ns a byte.
constexpr std::uint64_t kLabelBytesPerPlace = 10;

// A value's tree is no larger than a linear multiple of the reply's size:
// what its uses cost then grows as the reply does, some 2.5 s and 256 MB
// for the smallest reply and 9.6 us more for each byte of it as it was
// sent. That is the bytes sent, not the pickle's: a hostile tree gets no
// more for padding that compresses away, and a genuine reply of many small
// frames, which pandas prints at some 4 us a byte and which compress little,
// gets the same as any other. One part held by many places counts at each
// (repr prints it at each, and pandas copies attrs and blocks at each frame
// that holds them); sharing that doubles the tree at each level passes the
// bound within some twenty levels, however the reply is padded. Reading
// never walks a shared part again, so this bounds what the value is, not
// what reading it costs.
constexpr std::uint64_t kTreeAllowance = std::uint64_t{1} << 22;
constexpr std::uint64_t kTreePerByteSent = 16;
constexpr std::uint64_t kMostTreeBound = std::uint64_t{1} << 62;
// What a value's uses make at once (a copy's copies at each holder that
// copies them, a print's text at each place) is no more than this and 64
// bytes for each byte sent: with the value, what reading it holds and the
// interpreter's own, within 512 MB and 100 bytes for each byte sent, where
// the tree's bound alone would let a block that many frames share be
// copied at each into some 400 bytes for each.
constexpr std::uint64_t kMadeAllowance = std::uint64_t{256} << 20;
constexpr std::uint64_t kMadePerByteSent = 64;
// A text, bytes or Decimal printed makes up to four bytes for each byte
// the reply holds of it (an escaped one, \x00, or one wide character that
// widens them all), and spends up to ~10 ns on it: the bound on what is
// made bounds that time within some 0.7 s and 0.2 us for each byte sent.
constexpr std::uint64_t kTextMadePerByte = 4;
// but one of printable ASCII alone two at most, as found for one of
// kPlainTextScanned bytes or more
constexpr std::uint64_t kPlainTextMadePerByte = 2;
constexpr std::size_t kPlainTextScanned = 64;
// A repr holds the print of the part it writes beside what it has written:
// counted for a text or bytes whose print makes this much or more (what a
// shorter one's makes at once, the allowance holds).
constexpr std::uint64_t kPrintHeldApart = std::uint64_t{1} << 20;
// What numpy's print of an item of this dtype (no objects) makes at most:
// a text, bytes or record every byte escaped (a number's is its weight's).
inline std::uint64_t raw_item_makes(const DtypeLayout &layout) {
    const bool texts = layout.kind == 'U' || layout.kind == 'S' || layout.kind == 'V';
    return texts ? saturating_product(static_cast<std::uint64_t>(layout.itemsize), kTextMadePerByte) : 0;
}
// A series' or frame's repr pads each row it prints to its labels' widths,
// and the column labels' (and their names'), up to two characters for each
// byte of a label's text (\t): its text holds them so, and it spends up to
// ~9 ns on each (a series' labels'). While it formats, it holds those rows
// up to 5.5 times more (as measured), and the whole text of each cell it
// shows, before it cuts it to the column's width.
constexpr std::uint64_t kLabelCharsPerByte = 2;
constexpr std::uint64_t kPaddedCharsPerPlace = 64;
constexpr std::uint64_t kRowsPaddedWhilePrinting = 6;

// What the check may spend on one reply, all set by the bytes sent (the
// reply as it came, its zlib bytes; one that came uncompressed, its size),
// never by what they inflate to, so that padding that compresses away buys
// nothing: its work, what the walk keeps, and the bounds on its value's
// tree and on what its uses make. Every loop and allocation of the walk is
// charged here before it runs or allocates; a charge past the budget
// refuses the reply.
class Ledger {
  public:
    explicit Ledger(std::uint64_t sent);
    // `units` of work (see kWorkPerByteSent).
    void charge(std::uint64_t units) {
        if (units > work_budget_ - work_) refuse("pickle");
        work_ += units;
    }
    // `count` steps of `each` units.
    void charge_each(std::uint64_t count, std::uint64_t each) {
        if (each != 0 && count > left() / each) refuse("pickle");
        work_ += count * each;
    }
    // Bytes copied in bulk (see kBytesCopiedPerUnit).
    void charge_copied(std::uint64_t bytes) { charge(bytes / kBytesCopiedPerUnit + 1); }
    std::uint64_t left() const { return work_budget_ - work_; }
    // `bytes` that the walk keeps until it ends (see kHeldPerByteSent).
    void hold(std::uint64_t bytes) {
        if (bytes > held_budget_ - held_) refuse("pickle");
        held_ += bytes;
    }
    // Room in `v` for `more` items, held before it grows (the whole of
    // its new buffer, which it copies into).
    template <class T>
    void make_room(std::vector<T> &v, std::size_t more) {
        if (v.capacity() - v.size() >= more) return;
        const std::size_t room = std::max(v.size() + more, 2 * v.capacity());
        hold(saturating_product(room, sizeof(T)));
        v.reserve(room);
    }
    // The bound on a value's size as a tree, and on what its uses make at
    // once.
    std::uint64_t most_weight() const { return most_weight_; }
    std::uint64_t most_made() const { return most_made_; }

  private:
    const std::uint64_t work_budget_, held_budget_, most_weight_, most_made_;
    std::uint64_t work_ = 0, held_ = 0;
};

// A secret of the process, drawn once (key_hashes.cpp).
std::uint64_t process_salt();

// A 64-bit mix of `bits` and the process's secret: what a reply cannot aim at.
inline std::uint64_t salted_mix(std::uint64_t bits) {
    std::uint64_t x = (bits ^ process_salt()) * 0x9E3779B97F4A7C15ULL;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 32;
    return x;
}

// The walk's own tables of entries found by a key (a node, or a container
// and a hash), by open addressing. Slots are chosen by a mix of the key with
// a secret of the process, so that a reply cannot choose keys that pile up
// on one slot here: the hashes it makes its keys share are its own choice.
// An Entry holds its key and what was found under it; Entry{} is a free slot.
template <class Entry>
class SaltedTable {
  public:
    explicit SaltedTable(Ledger &ledger) : ledger_(ledger) {}
    SaltedTable(const SaltedTable &) = delete;
    SaltedTable &operator=(const SaltedTable &) = delete;
    ~SaltedTable() { give_back(slots_); }
    // The entry with `probe`'s key; `added` tells whether it is `probe`,
    // added just now.
    Entry &find_or_add(const Entry &probe, bool &added) {
        if (4 * (used_ + 1) > 3 * slots_.size()) grow();
        for (std::size_t i = slot_of(probe);; i = (i + 1) & (slots_.size() - 1)) {
            Entry &slot = slots_[i];
            if (slot.free()) {
                slot = probe;
                ++used_;
                added = true;
                return slot;
            }
            if (slot.same_key(probe)) {
                added = false;
                return slot;
            }
        }
    }

    // Room for `more` entries without growing.
    void reserve(std::size_t more) {
        while (4 * (used_ + more) > 3 * slots_.size()) grow();
    }
    // Asks the machine to bring in the slot where `probe` is looked for.
    void prefetch(const Entry &probe) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[slot_of(probe)]);
    }

    // The entry with `probe`'s key, if any.
    const Entry *find(const Entry &probe) const {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = slot_of(probe);; i = (i + 1) & (slots_.size() - 1)) {
            const Entry &slot = slots_[i];
            if (slot.free()) return nullptr;
            if (slot.same_key(probe)) return &slot;
        }
    }

  private:
    std::size_t slot_of(const Entry &entry) const {
        return static_cast<std::size_t>(salted_mix(entry.key_bits())) & (slots_.size() - 1);
    }
    void grow() {
        // four times as many: entries are moved a third as often as by doubling
        const std::size_t size = slots_.empty() ? kFirstSize : 4 * slots_.size();
        ledger_.hold(saturating_product(size, sizeof(Entry)));
        std::vector<Entry> old = take(size);
        old.swap(slots_);
        for (const Entry &entry : old) {
            if (entry.free()) continue;
            std::size_t i = slot_of(entry);
            while (!slots_[i].free()) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = entry;
        }
        give_back(old);
    }
    // Slots of each size, once used, are kept for the thread's next table
    // of that size: a walk fills its tables again without asking the system
    // for fresh pages.
    static constexpr std::size_t kFirstSize = 64;
    static constexpr int kSizes = 7;  // 64 to 2**18 slots: a few MB at most
    static std::vector<Entry> (&spares())[kSizes] {
        static thread_local std::vector<Entry> kept[kSizes];
        return kept;
    }
    static int size_class(std::size_t size) {
        int at = 0;
        while (at < kSizes && kFirstSize << 2 * at < size) ++at;
        return at;
    }
    static std::vector<Entry> take(std::size_t size) {
        std::vector<Entry> slots;
        const int at = size_class(size);
        if (at < kSizes && spares()[at].size() == size) {
            slots.swap(spares()[at]);
            std::fill(slots.begin(), slots.end(), Entry{});
        } else {
            slots.resize(size);
        }
        return slots;
    }
    static void give_back(std::vector<Entry> &slots) {
        const int at = size_class(slots.size());
        if (at < kSizes && (kFirstSize << 2 * at) == slots.size()) spares()[at].swap(slots);
    }

    Ledger &ledger_;
    std::vector<Entry> slots_;
    std::size_t used_ = 0;
};

// What was found of a node as a key.
struct NodeKeyFacts {
    int id = -1;
    KeyFacts facts;
    bool free() const { return id < 0; }
    bool same_key(const NodeKeyFacts &other) const { return id == other.id; }
    std::uint64_t key_bits() const { return static_cast<std::uint32_t>(id); }
};

// How many keys of one dict or set have one hash, under a 32-bit salted
// tag of the two: a tag that two pairs share by chance counts their keys
// together, which charges a reply more, never less.
struct KeysOfHash {
    std::uint32_t tag = 0;  // 0: free
    std::uint32_t count = 0;
    std::uint64_t compared = 0;  // what comparing the costliest of them costs, less its part (see KeyFacts)
    std::uint64_t part_compared = 0;  // and the costliest part
    int part = -1;                    // the first key's part
    std::uint32_t holding_part = 0;   // the keys that hold it
    static KeysOfHash of(int container, Py_hash_t hash) {
        const std::uint64_t x = salted_mix(static_cast<std::uint64_t>(hash) +
                                           static_cast<std::uint64_t>(container) * 0xD6E8FEB86659FD93ULL);
        const auto tag = static_cast<std::uint32_t>(x >> 32);
        return {tag ? tag : 1, 0, 0};
    }
    bool free() const { return tag == 0; }
    bool same_key(const KeysOfHash &other) const { return tag == other.tag; }
    std::uint64_t key_bits() const { return tag; }
};

// The walk's nodes, in chunks that never move: many small values grow the
// store without copying it, and a node stays where it is while others are
// added. A chunk's nodes are made as they are added.
class Nodes {
  public:
    static_assert(std::is_trivially_destructible_v<Node>, "nodes are dropped with their chunks");
    explicit Nodes(Ledger &ledger) : ledger_(ledger) {}
    Nodes(const Nodes &) = delete;
    Nodes &operator=(const Nodes &) = delete;
    ~Nodes() { give_back(chunks_); }
    VESMIRA_HOT int add(Kind kind) {
        if (size_ == chunks_.size() * kChunk) add_chunk();
        Node *made = new (&chunks_[size_ / kChunk][size_ % kChunk]) Node();
        made->kind = kind;
        return static_cast<int>(size_++);
    }
    // The newest node made no more: its place goes to the next one.
    void drop_newest() { --size_; }
    VESMIRA_HOT Node &operator[](int id) { return at(static_cast<std::size_t>(id)); }
    std::size_t size() const { return size_; }

  private:
    struct alignas(Node) Place {
        std::byte bytes[sizeof(Node)];
    };
    using Chunk = std::unique_ptr<Place[]>;
    VESMIRA_HOT Node &at(std::size_t i) {
        return *std::launder(reinterpret_cast<Node *>(&chunks_[i / kChunk][i % kChunk]));
    }
    static constexpr std::size_t kChunk = 1024;  // 64 KB
    [[gnu::noinline]] void add_chunk() {
        ledger_.hold(sizeof(Place) * kChunk);
        ledger_.make_room(chunks_, 1);
        chunks_.push_back(take());
    }
    // Chunks, once used, are kept for the thread's next walks, 16 MB of them
    // at most: a reply's nodes would otherwise fill fresh pages at each
    // reply, a page fault every 64 nodes, where a date or a key is a few
    // dozen nodes. Each thread that has read a reply of 262,144 nodes or
    // more holds its 16 MB until it ends.
    static constexpr std::size_t kChunksKept = 256;
    static std::vector<Chunk> &spares() {
        static thread_local std::vector<Chunk> kept;
        return kept;
    }
    static Chunk take() {
        std::vector<Chunk> &kept = spares();
        kept.reserve(kChunksKept);  // room to give chunks back without allocating
        if (kept.empty()) return Chunk(new Place[kChunk]);
        Chunk chunk = std::move(kept.back());
        kept.pop_back();
        return chunk;
    }
    // Never allocates (see take), so that a walk's end cannot fail.
    static void give_back(std::vector<Chunk> &chunks) noexcept {
        std::vector<Chunk> &kept = spares();
        for (Chunk &chunk : chunks)
            if (kept.size() < std::min(kChunksKept, kept.capacity())) kept.push_back(std::move(chunk));
    }

    Ledger &ledger_;
    std::vector<Chunk> chunks_;
    std::size_t size_ = 0;
};

// Node ids in a growing array: the machine's stack and memo. Its append is
// always part of the loop over opcodes; growing happens out of line.
class Ids {
  public:
    // No more than `most` ids (or refused), held in `ledger`.
    Ids(Ledger &ledger, std::uint64_t most) : ledger_(ledger), most_(most) {}
    VESMIRA_HOT void push_back(int id) {
        if (ids_.size() == used_) grow();
        ids_[used_++] = id;
    }
    void pop_back() { --used_; }
    int back() const { return ids_[used_ - 1]; }
    int &operator[](std::size_t i) { return ids_[i]; }
    const int *data() const { return ids_.data(); }
    std::size_t size() const { return used_; }
    bool empty() const { return used_ == 0; }
    // Shorter, or longer with `fill` in the new places.
    void resize(std::size_t n, int fill = -1) {
        if (n > ids_.size()) {
            if (n > most_) refuse("pickle");
            ledger_.make_room(ids_, n - ids_.size());
            ids_.resize(n);
        }
        for (std::size_t i = used_; i < n; ++i) ids_[i] = fill;
        used_ = n;
    }

  private:
    [[gnu::noinline]] void grow() {
        if (used_ >= most_) refuse("pickle");
        const std::size_t size = std::max<std::size_t>(16, 2 * ids_.size());
        ledger_.hold(size * sizeof(int));
        ids_.resize(size);
    }
    Ledger &ledger_;
    const std::uint64_t most_;
    std::vector<int> ids_;  // all of it in use up to used_
    std::size_t used_ = 0;
};

// The items of containers, copied in as each is made or first filled, in
// chunks that never move: a view of them stays valid for the whole walk.
class ItemStore {
  public:
    explicit ItemStore(Ledger &ledger) : ledger_(ledger) {}
    const int *add(const int *items, std::size_t n) {
        if (n > room_) {
            std::size_t size = std::max(n, kChunk);
            ledger_.hold(size * sizeof(int));
            ledger_.make_room(chunks_, 1);
            chunks_.push_back(std::make_unique<int[]>(size));
            next_ = chunks_.back().get();
            room_ = size;
        }
        int *placed = next_;
        for (std::size_t i = 0; i < n; ++i) placed[i] = items[i];  // mostly one to three
        next_ += n;
        room_ -= n;
        return placed;
    }

  private:
    static constexpr std::size_t kChunk = 4096;
    Ledger &ledger_;
    std::vector<std::unique_ptr<int[]>> chunks_;
    int *next_ = nullptr;
    std::size_t room_ = 0;
};

class Walk {
  public:
    Walk(const PickleWalker &walker, const unsigned char *data, std::size_t size, std::size_t sent);

    void run();
    // The zoned times left for pandas to place (pandas_states.cpp): run
    // once the walk has read all it reads, at its end or at a fault.
    void judge_times_at_the_ends();
    // How far the walk has read: at STOP, the whole pickle; at a Break, up
    // to the fault, and to the end of the frame it lies in (the unpickler
    // reads a frame whole before it reads its first opcode).
    std::size_t read() const { return std::max(pos_, frame_end_); }
    // Where it broke on a count of bytes past the input's end, if it did.
    std::size_t short_count_at() const { return short_count_at_; }
    int short_count_width() const { return short_count_width_; }

  private:
    const PickleWalker &w_;
    const unsigned char *data_;
    std::size_t size_, pos_ = 0;
    std::size_t frame_end_ = 0;  // the current frame ends here (reads before it stay in it)
    std::size_t short_count_at_ = 0;
    int short_count_width_ = 0;
    Ledger ledger_;
    Nodes nodes_;
    std::vector<std::unique_ptr<Details>> details_;  // each where it was made
    ItemStore fixed_items_;
    Ids stack_;
    std::vector<std::size_t> marks_;
    Ids memo_;  // -1: empty
    std::size_t memo_len_ = 0;
    int newest_memoised_ = -1;  // the newest node the memo took
    int none_ = -1;             // the one node of None, once made
    // the widest character of the reply's texts, in the bytes the
    // interpreter stores each of its text's characters in: a print that
    // holds one stores every character it writes so wide
    std::uint8_t widest_char_ = 1;
    const std::uint64_t most_weight_;  // the bound on a value's size as a tree
    const std::uint64_t most_made_;  // the bound on what its uses make at once
    // what the value's uses walk once, wherever its parts stand (see
    // judge_frame), within the bound on its tree with it
    std::uint64_t walked_once_ = 0;
    // what was found of keys that more than one place holds, or whose
    // hash takes more than a step to find
    SaltedTable<NodeKeyFacts> key_facts_;
    // how many keys of each dict or set share each hash: each key added
    // costs the interpreter a comparison with every one before it
    SaltedTable<KeysOfHash> keys_of_hash_;
    struct CountedKey {
        KeysOfHash probe;
        std::uint64_t compared;
        int part = -1;  // see KeyFacts
        std::uint64_t part_compared = 0;
    };
    std::vector<CountedKey> counted_keys_;  // count_keys' own, kept to be filled again
    // numpy dtypes whose fields were judged, and whether they hold text or
    // objects
    std::unordered_map<PyObject *, std::pair<py::object, bool>> laid_out_;
    // numpy dtypes read, by the dtype (held by the nodes that gave it)
    std::unordered_map<PyObject *, DtypeLayout> layouts_;
    // zoned times near the ends of what pandas places and prints, left for
    // pandas, by their zone and unit; and the arrays of zoned times read
    struct TimesToPlace {
        int zone = -1, unit = 0;
        bool within_years = true;  // printed through the standard library's dates
        std::vector<std::int64_t> times;
    };
    std::map<std::string, TimesToPlace> times_to_place_;
    std::set<std::pair<int, std::string>> zoned_arrays_;  // and the zones they were judged in
    // what pandas' check that an index's labels are unique probes, by index
    // and by the array of its labels
    std::unordered_map<int, std::uint64_t> unique_check_places_;
    // the texts an object array holds, by array, and what an axis prints of
    // its labels, by axis
    std::unordered_map<int, TextsHeld> texts_held_;
    std::unordered_map<int, std::uint64_t> printed_labels_;
    // 10 ** the interpreter's digit limit, made once for each limit read
    py::object printable_bound_;
    std::int64_t printable_limit_ = -1;
    // the texts a container prints as a label or cell, by container
    std::unordered_map<int, std::uint64_t> printed_texts_;
    // two-dimensional pandas arrays of more rows than their print weighs,
    // with the arguments of the blocks that hold them as values
    std::unordered_map<int, std::vector<int>> rows_unprinted_;
    // what pandas' pretty printer spends on a part, by part and nesting
    // level (see pretty_key)
    std::unordered_map<std::uint64_t, std::uint64_t> pretty_printed_;
    // what numpy prints of an item of a dtype, by dtype
    std::unordered_map<int, RecordPrint> record_prints_;
    // a date array's dtype and its array's, found to agree
    std::set<std::pair<int, int>> agreeing_dtypes_;
    // the admitted globals that values were made by calling
    std::unordered_map<const Admitted *, py::object> callees_;
    // the dtypes judged in this walk, by the print of their arguments and
    // their state's node
    std::map<std::pair<std::string, int>, py::object> judged_dtypes_;
    // the plain dtypes judged in this walk, by the print of their arguments
    // and state: a numpy scalar of text or dates pickles a dtype of its own
    std::unordered_map<std::string, py::object> plain_dtypes_;

    // ------------------------------------------------ input (pickle_machine.cpp)
    const unsigned char *need(std::size_t n);
    std::string_view line();
    py::object line_text(std::string_view text);
    std::uint64_t count_of(int width);

    // ------------------------------------------------------------- nodes
    int add(Kind kind);
    int leaf(Kind kind, std::uint8_t op, std::size_t at, std::size_t payload);
    int printed_leaf(Kind kind, std::uint8_t op, std::size_t at, std::size_t payload);
    void set_print_made(int id, std::uint64_t made);
    void measure_shared_text(int id);
    int number_leaf(std::uint8_t op, std::size_t at, std::size_t payload);
    VESMIRA_HOT Node &node(int id) { return nodes_[id]; }
    // What only some nodes carry, made when first asked for.
    Details &x(int id) {
        Node &n = node(id);
        if (n.details < 0) {
            ledger_.hold(sizeof(Details));
            ledger_.make_room(details_, 1);
            n.details = static_cast<std::int32_t>(details_.size());
            details_.push_back(std::make_unique<Details>());
        }
        return *details_[static_cast<std::size_t>(n.details)];
    }
    Facts &facts(int id) {
        Details &d = x(id);
        if (!d.facts) {
            ledger_.hold(sizeof(Facts));
            d.facts = std::make_unique<Facts>();
        }
        return *d.facts;
    }
    // A node taken into a container, a call or a state.
    void hold(int id);
    void weigh_unique_checks(int frame);
    // `parent` holds `child`: its depth and weight grow to hold it.
    void grow(int parent, int child);
    // What uses walk or make again at each place `id` stands, beyond its
    // parts: added before anything holds it.
    void add_weight(int id, std::uint64_t places);
    // What the value's uses walk once however many places hold it.
    void count_walked_once(std::uint64_t places);
    // The data of `values` that a deep copy of `holder` copies.
    void copied_with(int holder, int values);
    void charge(std::uint64_t units) { ledger_.charge(units); }

    // ------------------------------------------------------------- stack
    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    VESMIRA_HOT void push(int id) { stack_.push_back(id); }
    int pop();
    void drop(int id);
    int top();
    std::size_t pop_mark();
    int container(Kind kind, std::size_t from);
    int tuple_of(std::size_t n);
    void extend(std::size_t from, Kind kind);

    // -------------------------------------------------------------- memo
    void memo_put(std::uint64_t index, int id);
    int memo_get(std::uint64_t index);
    std::uint64_t decimal_index(std::string_view text);

    // ------------------------------------------------------------ values
    // The value the unpickler makes of a node: plain values, and the
    // standard library's, numpy's and pandas' scalar values, made by calling
    // what their pickle calls. No value nests deeper than kMostDepth: a
    // container that holds itself, directly or through others, is refused
    // where a check reads its value.
    py::object value(int id, int depth = 0);
    py::object callee_value(int id);
    // The bytes of a Bytes or ByteArray node, wherever they stand: in the
    // reply, or for bytes made by a call, in what the call was given, found
    // again each time they are asked for, so that the walk keeps no copy of
    // what the value may not hold.
    std::string_view bytes_of(int id);
    // A text written as UTF-8 whose bytes are all ASCII: the interpreter
    // holds it as those bytes, one each. None for any other node.
    std::optional<std::string_view> ascii_text(int id);
    bool is_text(int id, const char *text);
    bool is_int(int id);
    bool is_none(int id) { return node(id).kind == Kind::None; }
    bool is_bool(int id);
    bool is_bytes(int id) { return node(id).kind == Kind::Bytes; }
    bool is_object(int id, Role role) { return node(id).kind == Kind::Object && node(id).role == role; }
    bool is_global(int id, Role role) { return node(id).kind == Kind::Global && node(id).role == role; }
    // A container's items (none for another node).
    VESMIRA_HOT Items items(int id) {
        const Node &n = node(id);
        switch (n.kind) {
        case Kind::List:
        case Kind::Dict:
        case Kind::Set:
            if (n.details >= 0) {
                const std::vector<int> &held = details_[static_cast<std::size_t>(n.details)]->items;
                if (!held.empty()) return {held.data(), held.size()};
            }
            [[fallthrough]];
        case Kind::Tuple:
        case Kind::FrozenSet:
            return {n.fixed.items, n.fixed.count};
        default:
            return {};
        }
    }
    // The value of a dict node under a text key; -1 when absent. A checked
    // dict has text keys only, each once, so that no other key can stand for
    // one of them.
    int entry(int dict, const char *key);
    // A dict node with text keys out of `keys` only (each once), those of
    // `required` among them.
    void expect_keys(int dict, std::initializer_list<const char *> keys, std::size_t required,
                     const char *what);
    bool is_nan(int id);
    std::int64_t small_int(int id, const char *what);
    // An int node's value where it fits 64 bits (written as text too).
    std::optional<std::int64_t> int64_of(int id);
    std::uint64_t digits_at_most(int number);
    void expect_printable(int number);

    // ------------------------------------------------ keys (key_hashes.cpp)
    // A key whose hash the interpreter salts in each process: a bare text or
    // bytes, or a naive date, time or datetime (hashed as their state's
    // bytes). Keys of these types share a hash by chance only.
    bool is_salted(int id);
    // The interpreter's hash of a node's value as a key, and what hashing
    // it walks; computed once for each node.
    KeyFacts key_facts(int id);
    KeyFacts find_key_facts(int id);
    void check_key_facts(int id, const KeyFacts &found);
    std::optional<Py_hash_t> salted_hash(int id);
    std::optional<std::int64_t> zone_offset_micros(int zone);
    std::optional<Py_hash_t> moment_hash(int id);
    Py_hash_t zoned_datetime_hash(int id);
    std::optional<Py_hash_t> frozenset_hash(Items members);
    void members_compared(Items members, KeyFacts &found);
    Py_hash_t identity_hash(int id);
    // Counts keys[0], keys[step], ... as keys added to `container`: each is
    // charged its hash and a comparison with every key before it that shares
    // that hash.
    void count_keys(int container, const int *keys, std::size_t n, std::size_t step);
    std::uint64_t charge_meetings(const std::vector<CountedKey> &counted);
    py::object as_pandas_compares(py::handle label, py::handle nan);

    // ----------------------------------------------------- calls and BUILD
    void global(py::object module, py::object name);
    void call(int callee, int args, std::uint8_t op);
    void standard_call(Role role, int result, Items a);
    // What a call reads of the text or bytes it is given, charged at each
    // call: a text shared through the memo is read again by each.
    void charge_read(int id);
    void expect_date_state(Role role, int state);
    void weigh_as_bytes(int id);
    void build(int inst, int state);

    // --------------------------------------------------- numpy_states.cpp
    py::object built_dtype(int id, const char *what);
    const DtypeLayout &dtype_layout(int dtype);
    bool same_state(py::handle a, py::handle b);
    py::object judge_dtype(int args, int state);
    bool print_of(int id, std::string &out);
    bool judge_layout(py::handle dtype);
    void expect_dtype_state(int state);
    void judge_array(int array, int state);
    void charge_converted(int id);
    void judge_scalar(int args);
    std::uint16_t scalar_printed_beyond(Items args);
    void judge_frombuffer(int array, int args);
    bool is_array(int id);
    std::optional<Py_hash_t> scalar_hash(Items args);
    std::int64_t array_sides(py::handle shape, std::vector<std::int64_t> &sides, const char *what);
    void expect_raw_size(std::int64_t count, std::int64_t itemsize, const char *what);
    const std::vector<TextSpan> &text_spans(int dtype);
    void expect_code_points(int dtype, std::string_view data, std::int64_t count, std::int64_t itemsize,
                            const char *what);
    py::object built_array(int id);

    // -------------------------------------------------- pandas_states.cpp
    std::vector<std::int64_t> placement(int id, std::int64_t count, const char *what);
    void judge_backed(int inst, int state);
    void judge_zoned_values(int array, int zone, int unit);
    void place_in_zone(std::int64_t time, int zone, std::optional<std::int64_t> offset, int unit, bool scalar);
    std::string zone_judged(int zone, std::optional<std::int64_t> offset, int unit, bool scalar);
    void judge_array_cache(int cache, py::handle array_dtype);
    void judge_block(int block, int args);
    void judge_block_manager(int manager, int args);
    void judge_single_manager(int manager, int state);
    void judge_frame(int frame, int state);
    std::uint64_t unique_check_places(int index);
    std::uint64_t multi_index_check_places(int index);
    std::optional<std::uint64_t> pandas_object_hash(int label);
    std::uint64_t table_comparisons(const std::vector<TableKey> &keys, std::uint64_t labels);
    std::uint64_t printed_places(bool series, Items axes);
    bool prints_shown_rows_only(int manager, Items axes);
    void add_print_makes(int frame, bool series, Items axes, const CellsPrinted &cells);
    std::uint64_t names_length(int index);
    std::uint64_t longest_labels(int index);
    void print_alone(int part, std::int64_t items, std::uint64_t levels, std::uint64_t row_printed,
                     std::uint64_t row_makes, std::uint64_t cut_printed = 0);
    std::uint64_t item_makes(int array);
    std::uint64_t labels_make(int index);
    void printed_by_holder(int holder, int part);
    std::uint64_t levels_of(int index);
    std::uint64_t text_length(int id, int depth = 0);
    enum class PrettyForm { Container, NumpyArray, PandasObject, PandasArray, Value };
    std::uint64_t printed_in_cell(int id);
    PrettyForm pretty_form(int id);
    Items members_of(int container);
    bool is_record(int id);
    std::uint64_t record_pretty_printed(int dtype);
    std::uint64_t pandas_iterated(int id, int level, int depth);
    int series_values(int manager);
    RecordPrint record_print(int dtype, int depth = 0);
    void add_array_printed(int array, int dtype, const std::vector<std::int64_t> &sides, bool fortran,
                           std::string_view raw, std::int64_t count, const char *what);
    FloatsPrinted floats_printed(const DtypeLayout &f, std::string_view raw, std::int64_t count,
                                 const std::vector<std::int64_t> &sides, bool fortran, const char *what);
    std::uint64_t value_printed_beyond(int id);
    std::uint64_t cells_of_column(int values, std::uint64_t shown_rows);
    // (what a column prints, columns printing it) for a frame's blocks
    using ColumnsPrinted = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    void add_columns_printed(ColumnsPrinted &printed, int values, std::uint64_t columns, std::uint64_t shown_rows);
    std::uint64_t fixed_point_in_cell(int id);
    std::uint64_t float_line_bits(int id);
    std::uint64_t array_printed(int dtype, const std::vector<std::int64_t> &sides, std::size_t from = 0);

    void expect_rows_unprinted();
    std::uint64_t pretty_printed(int id, int level, int depth);
    std::uint64_t pretty_printed_once(int id, PrettyForm form, int level, int depth);
    std::uint64_t pretty_sides(int array, std::size_t from, int level, int depth);
    std::uint64_t costliest_item(int array, int level, int depth);
    std::uint64_t str_printed(int id, int depth);
    std::uint64_t numpy_str_printed(int array, std::size_t from, int depth);
    std::uint64_t printed_label_length(int axis);
    TextsHeld label_texts(int index);
    CellsPrinted printed_cells(int manager, bool series, Items axes);
    TextsHeld texts_held(int array);
    void judge_datetime_tz_dtype(int dtype, int state);
    void judge_new_index(int index, int args, bool datetime_index);
    void judge_offset(const Admitted &offset, Items a);
    void expect_frequency(int frequency, bool empty, const char *what);
    void judge_timestamp(Items a, bool unpickle);
    std::optional<Py_hash_t> timestamp_hash(Items a);
    std::optional<bool> at_fold_one(int zone, std::int64_t utc_micros);
    bool is_index(int id);
    bool is_zone(int id);
    bool is_name(int id);
    bool names_only(Items members);
    void expect_index_name(int name, const char *what);
    void charge_taken_in(int values);
    bool texts_only(int array);
    bool is_numpy_text(int id);  // a numpy.str_
};

}  // namespace vesmira::cloud
