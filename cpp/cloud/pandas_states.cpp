// The judges of pandas' states in a reply: frames, series, their managers
// and blocks, indexes, pandas arrays, timestamps and offsets are admitted
// only in the forms pandas writes, because pandas applies what it unpickles
// without checking it (a block placed past the columns is written out of
// bounds, a multi-index's codes are read unchecked).
#include "cloud/walk.hpp"

#include <datetime.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <string_view>
#include <vector>

namespace vesmira::cloud {

namespace {

// The datetime64 units pandas keeps dates in, with the resolution numbers it
// gives them.
constexpr const char *kDateUnits[] = {"s", "ms", "us", "ns"};
constexpr std::int64_t kFirstResolution = 7;
// Where seconds stand among numpy's units (DtypeLayout::date_unit), the
// first of kDateUnits.
constexpr int kFirstKeptDateUnit = 6;

// The seconds since 1970 of 0001-01-01 and 10000-01-01 UTC: pandas prints a
// zoned time through the standard library's dates, which end with the
// years 1 to 9999.
constexpr std::int64_t kFirstSecond = -62135596800;
constexpr std::int64_t kEndSecond = 253402300800;

// A day, in seconds and nanoseconds: no zone is that far from UTC.
constexpr std::int64_t kDaySeconds = 86'400;
constexpr std::int64_t kDayNanos = 86'400'000'000'000;

// pandas prints the frequency of a date index through a Timedelta: one of
// microseconds for a tick (an offset of fixed length) of a microsecond or
// more, whose span must fit it, and one of nanoseconds for Nano, which holds
// any count but those before -106,751 days.
constexpr std::int64_t kMostMicros = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kFirstNanoTick = -106'751 * kDayNanos;

// The most entries of a range that is a level of a multi-index: pandas makes
// the level whole (8 bytes an entry, and as much again while it checks or
// prints it), which a range of 2**24 entries costs 128 MB.
constexpr std::int64_t kLongestRangeLevel = std::int64_t{1} << 24;

// `value` in units of the `unit`th of kDateUnits, in whole seconds (rounded
// down).
std::int64_t floor_seconds(std::int64_t value, int unit) {
    for (int u = 0; u < unit; ++u) value = value / 1000 - (value % 1000 < 0);
    return value;
}

// The unit's position in kDateUnits when `dtype` is a datetime64 dtype of
// pandas' units, else -1.
int date_unit(py::handle dtype) {
    static constexpr const char *kDateTypes[] = {"<M8[s]", "<M8[ms]", "<M8[us]", "<M8[ns]"};
    py::object text = dtype.attr("str");
    for (int i = 0; i < 4; ++i)
        if (is_exact_text(text, kDateTypes[i])) return i;
    return -1;
}

bool is_backed_role(Role r) { return r == Role::DatetimeArray || r == Role::StringArray; }

}  // namespace

bool Walk::is_zone(int id) { return is_object(id, Role::TimeZone); }

bool Walk::is_index(int id) {
    return (is_object(id, Role::NewIndex) || is_object(id, Role::NewDatetimeIndex)) && x(id).entries >= 0;
}

// A name pandas keeps for an index, a series or a level: a value of the
// data types a reply holds that it can hash, dtypes among them.
bool Walk::is_name(int id) {
    const Node &n = node(id);
    switch (n.kind) {
    case Kind::None:
    case Kind::Bool:
    case Kind::Int:
    case Kind::Number:
    case Kind::Float:
    case Kind::Text:
    case Kind::Bytes:
        return true;
    case Kind::Tuple:
    case Kind::FrozenSet:
        return names_only(items(id));
    case Kind::Object:
        switch (n.role) {
        case Role::Date:
        case Role::Time:
        case Role::DateTime:
        case Role::TimeDelta:
        case Role::TimeZone:
        case Role::Timestamp:
        case Role::UnpickleTimestamp:
        case Role::NaT:
        case Role::Offset:
        case Role::Dtype:
        case Role::DatetimeTZDtype:
        case Role::StringDtype:
            return true;
        case Role::Decimal:  // pandas hashes a name: a signalling NaN, or a
        case Role::Scalar:   // generic timedelta64, it cannot
            return key_facts(id).of == KeyFacts::Of::Known;
        case Role::FrozenSet:  // frozenset([names])
            return names_only(items(items(n.made.args)[0]));
        default:
            return false;
        }
    default:
        return false;
    }
}

bool Walk::names_only(Items members) {
    charge(members.size());
    for (int member : members)
        if (!is_name(member)) return false;
    return true;
}

// The name of an index: pandas hashes it as it makes the index.
void Walk::expect_index_name(int name, const char *what) {
    expect(is_name(name), what);
    const KeyFacts facts = key_facts(name);
    expect(facts.of == KeyFacts::Of::Known, what);
    charge(facts.walk);
}

// What pandas reads of the values it takes into a block, a manager or an
// index, at each one that takes them: it makes a text of each item of
// numpy's text arrays, and wraps numpy's dates and durations in a pandas
// array, converting them first to a unit it keeps. Any other values it
// takes as they are, however many take them: they were charged once, where
// numpy or pandas built them.
void Walk::charge_taken_in(int values) {
    const Facts &f = facts(values);
    if (f.dtype < 0) return;
    const DtypeLayout &layout = dtype_layout(f.dtype);
    std::uint64_t items = 1;
    for (std::int64_t side : f.shape) items *= static_cast<std::uint64_t>(side);  // checked against the reply's size
    if (layout.kind == 'U' || layout.kind == 'S') charge(items * (1 + static_cast<std::uint64_t>(layout.itemsize)));
    if (is_array(values) && (layout.kind == 'M' || layout.kind == 'm')) {
        charge(kDatesWrapped);
        const bool kept_unit = layout.date_unit >= kFirstKeptDateUnit &&
                               layout.date_unit < kFirstKeptDateUnit + 4 && layout.date_count == 1;
        if (!kept_unit) charge(items);
    }
}

// A frame's or series' deep copy copies its blocks' data, and does so for
// each frame that holds them: however many share one block, it is copied
// for each.
void Walk::copied_with(int holder, int values) {
    const Facts &f = facts(values);
    unsigned __int128 bytes = f.dtype >= 0 ? static_cast<std::uint64_t>(dtype_layout(f.dtype).itemsize) : 8;
    for (std::int64_t side : f.shape) {
        bytes *= static_cast<std::uint64_t>(side);
        if (bytes >> 64) refuse("pandas");
    }
    add_weight(holder, static_cast<std::uint64_t>(bytes) / kBytesPerPlace);
    node(holder).makes = saturating_add(node(holder).makes, static_cast<std::uint64_t>(bytes));
}

// The array of a str column: its items are texts, and NaN, its dtype's
// missing value, for the missing ones (pandas reads any other as a fault
// when it looks for them). A text is any str, as pandas validates them:
// numpy's texts (numpy.str_) too, which numpy writes as scalars of a text
// dtype. Read once for each array, however many hold it.
bool Walk::texts_only(int array) {
    if (!facts(array).texts_judged) {
        const Items data = items(items(node(array).made.state)[4]);
        charge(data.size());
        bool texts = true;
        for (std::size_t i = 0; texts && i < data.size(); ++i)
            texts = node(data[i]).kind == Kind::Text || is_numpy_text(data[i]) || is_nan(data[i]);
        Facts &f = facts(array);  // where it stands after what is_nan made
        f.texts_only = texts;
        f.texts_judged = true;
    }
    return facts(array).texts_only;
}

bool Walk::is_numpy_text(int id) {
    return is_object(id, Role::Scalar) && dtype_layout(items(node(id).made.args)[0]).kind == 'U';
}

// The `count` columns a block says it holds: a slice with a step, or an
// array of positions. Every position listed counts against the walk's work,
// so that blocks sharing a placement cannot list more than the reply holds.
std::vector<std::int64_t> Walk::placement(int id, std::int64_t count, const char *what) {
    expect(count >= 0, what);
    charge(static_cast<std::uint64_t>(count));
    std::vector<std::int64_t> positions;
    if (is_object(id, Role::Slice)) {
        const Items a = items(node(id).made.args);
        std::int64_t start = small_int(a[0], what), stop_at = small_int(a[1], what), step = small_int(a[2], what);
        expect(start >= 0 && stop_at >= start && step > 0, what);
        std::int64_t span = stop_at - start;  // no overflow: 0 <= start <= stop
        expect(span / step + (span % step != 0) == count, what);
        positions.reserve(static_cast<std::size_t>(count));
        // start + i * step < stop for every i < count: no overflow
        for (std::int64_t i = 0; i < count; ++i) positions.push_back(start + i * step);
        return positions;
    }
    expect(is_array(id) && facts(id).shape.size() == 1 && facts(id).shape[0] == count, what);
    py::object dtype = value(facts(id).dtype);
    expect(is_exact_text(dtype.attr("kind"), "i"), what);
    positions.reserve(static_cast<std::size_t>(count));
    for (auto v : built_array(id).attr("tolist")()) positions.push_back(v.cast<std::int64_t>());
    return positions;
}

// __pyx_unpickle_NDArrayBacked's BUILD: (dtype, ndarray) or (dtype, ndarray,
// attributes); pandas takes both as they come, and sets the attributes on
// the array.
void Walk::judge_backed(int inst, int state) {
    const char *what = "pandas";
    expect(node(state).kind == Kind::Tuple, what);
    const Items parts = items(state);
    expect(parts.size() == 2 || parts.size() == 3, what);
    int array = parts[1];
    expect(is_array(array), what);
    charge(kSmallStateApplied);
    py::object array_dtype = value(facts(array).dtype);
    std::size_t ndim = facts(array).shape.size();
    const bool empty = ndim >= 1 && facts(array).shape[0] == 0;
    if (parts.size() == 3) {
        // Only the attributes pandas writes. pandas keeps the cache it is
        // given and fills it later: it must be this array's own.
        int attributes = parts[2];
        expect_keys(attributes, {"_freq", "_readonly", "_cache"}, 0, what);
        int frequency = entry(attributes, "_freq"), readonly = entry(attributes, "_readonly"),
            cache = entry(attributes, "_cache");
        expect(readonly < 0 || is_bool(readonly), what);
        // the frequency of the date index this array may become
        if (frequency >= 0) expect_frequency(frequency, empty, what);
        if (cache >= 0) {
            expect(node(state).holders == 1 && node(attributes).holders == 1 && node(cache).holders == 1, what);
            judge_array_cache(cache, array_dtype);
        }
    }
    // a zoned date prints as a zoned Timestamp does, wherever it stands
    bool zoned = false;
    if (node(inst).role == Role::DatetimeArray) {
        int unit = date_unit(array_dtype);
        expect(unit >= 0 && ndim >= 1 && ndim <= 2, what);
        int dtype = parts[0];
        if (is_object(dtype, Role::DatetimeTZDtype) && node(dtype).built) {
            // the zone's dtype has the unit of the dates
            expect(is_exact_text(x(dtype).value, kDateUnits[unit]), what);
            judge_zoned_values(array, entry(node(dtype).made.state, "tz"), unit);
            zoned = true;
        } else if (agreeing_dtypes_.insert({dtype, facts(array).dtype}).second) {
            expect(same_state(built_dtype(dtype, what).attr("__reduce__")(), array_dtype.attr("__reduce__")()), what);
        }
    } else {
        // texts, with NaN or None for the missing ones
        expect(is_object(parts[0], Role::StringDtype) && ndim == 1 && is_exact_text(array_dtype.attr("char"), "O") &&
                   is_object(array, Role::Reconstruct) && texts_only(array),
               what);
    }
    printed_by_holder(inst, array);
    Facts &backed = facts(inst);
    backed.shape = facts(array).shape;
    backed.dtype = facts(array).dtype;
    backed.item_printed = zoned ? kZonedTimestampPrinted : facts(array).item_printed;
    const std::vector<std::int64_t> &shape = backed.shape;
    if (!shape.empty()) {
        const auto levels = static_cast<std::uint64_t>(shape.size() == 2 ? std::min(shape[0], kItemsShown) : 1);
        print_alone(inst, shape.back(), levels, saturating_product(levels, backed.item_printed),
                    saturating_product(levels, item_makes(array)));
        // On its own, a two-dimensional one prints every row, each as a
        // one-dimensional one. pandas keeps its date columns so, many to a
        // block, and prints them as columns: one of more rows stands only
        // as a block's values (see expect_rows_unprinted).
        if (shape.size() == 2 && levels < static_cast<std::uint64_t>(shape[0]))
            rows_unprinted_.emplace(inst, std::vector<int>{});
    }
}

// A two-dimensional pandas array of more rows than its weight holds the
// print of stands only as the values of blocks, which print none of it:
// each of its holders is the arguments of a block that nothing else holds.
void Walk::expect_rows_unprinted() {
    for (const auto &[array, block_arguments] : rows_unprinted_) {
        expect(node(array).holders == block_arguments.size(), "pandas");
        for (int arguments : block_arguments) expect(node(arguments).holders == 1, "pandas");
    }
}

// Times in a zone, as pandas prints and computes them: it places each in
// its zone, and keeps its local time in the array's int64 units. A time more
// than a day from either end of the years 1 to 9999 (or, in nanoseconds,
// from either end of the int64 range) lies in them in any zone; one past
// them by more than a day in none. Those in between are judged by pandas
// itself, placing them in their zone (judge_times_at_the_ends). Each array
// is read once for each zone it is judged in (however many zone objects
// stand for that zone) and unit, however many pandas arrays share it. NaT
// (the least int64) is no time.
void Walk::judge_zoned_values(int array, int zone, int unit) {
    const std::optional<std::int64_t> offset = zone_offset_micros(zone);
    if (!zoned_arrays_.insert({array, zone_judged(zone, offset, unit, false)}).second) return;
    const Node &a = node(array);
    std::string_view data =
        a.role == Role::FromBuffer ? bytes_of(items(a.made.args)[0]) : bytes_of(items(a.made.state)[4]);
    charge(data.size() / 8);
    for (std::size_t at = 0; at + 8 <= data.size(); at += 8)  // little-endian: a unit pandas keeps is "<M8[...]"
        place_in_zone(static_cast<std::int64_t>(little_endian(reinterpret_cast<const unsigned char *>(data.data() + at), 8)),
                      zone, offset, unit, false);
}

// Whether times of `unit` in `zone` are printed through the standard
// library's dates (see place_in_zone).
static bool within_years_of(int unit, std::optional<std::int64_t> offset, bool scalar) {
    return unit < 3 && (scalar || !offset);
}

// What pandas is asked to place times in: a zone of one offset, or of one
// name, places times alike wherever it stands, in each unit and way of
// printing.
std::string Walk::zone_judged(int zone, std::optional<std::int64_t> offset, int unit, bool scalar) {
    std::string key = (within_years_of(unit, offset, scalar) ? "y" : "a") + std::to_string(unit);
    if (offset) {
        key += "o" + std::to_string(*offset);
    } else if (node(node(zone).made.callee).kind == Kind::Object) {  // ZoneInfo._unpickle(key, from_cache)
        key += "k" + py::repr(value(items(node(zone).made.args)[0])).cast<std::string>();  // a lone surrogate too
    } else {
        key += "n" + std::to_string(zone);
    }
    return key;
}

// One zoned time, of the `unit`th of kDateUnits, in `zone` (whose fixed
// offset, if it has one, is `offset`). pandas prints the times of
// an array in a zone of one offset itself, wherever that offset takes them
// within the int64 range; any other time through the standard library's
// dates, which end with the years 1 to 9999. A time that lies in no zone's
// such years is refused; one near their ends, or within a day of the int64
// range's ends, is kept for pandas to place, and charged what pandas
// spends placing it.
void Walk::place_in_zone(std::int64_t time, int zone, std::optional<std::int64_t> offset, int unit, bool scalar) {
    constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
    static constexpr std::int64_t kDayInUnit[] = {kDaySeconds, kDaySeconds * 1000, kDaySeconds * 1'000'000, kDayNanos};
    if (time == kNaT) return;
    const bool within_years = within_years_of(unit, offset, scalar);
    const std::int64_t day = kDayInUnit[unit];
    bool near_an_end = time < kNaT + day || time > std::numeric_limits<std::int64_t>::max() - day;
    if (within_years) {
        const std::int64_t seconds = floor_seconds(time, unit);
        expect(seconds >= kFirstSecond - kDaySeconds && seconds < kEndSecond + kDaySeconds, "pandas");
        near_an_end = seconds < kFirstSecond + kDaySeconds || seconds >= kEndSecond - kDaySeconds;
    }
    if (!near_an_end) return;
    charge(kTimePlaced);
    std::string key = zone_judged(zone, offset, unit, scalar);
    auto group = times_to_place_.find(key);
    if (group == times_to_place_.end()) {
        // Made now, as the unpickler has made it by this point: a zone it
        // fails to make (a name it cannot decode) breaks the pickle here,
        // where the walk can still cut it, and never at the end.
        value(zone);
        group = times_to_place_.emplace(std::move(key), TimesToPlace{zone, unit, within_years, {}}).first;
    }
    group->second.times.push_back(time);
}

// The zoned times kept by place_in_zone, placed in their zones by pandas,
// one call for each zone and unit: each must have a local time, and those
// printed through the standard library's dates one in the years 1 to 9999.
// Run once the walk has read all it reads.
void Walk::judge_times_at_the_ends() {
    const char *what = "pandas";
    for (auto &[key, group] : times_to_place_) {
        charge(kPandasCall);
        or_refuse(what, [&] {
            py::bytes held(reinterpret_cast<const char *>(group.times.data()), group.times.size() * sizeof(std::int64_t));
            py::object times = py::module_::import("numpy").attr("frombuffer")(held, "=i8").attr("view")(
                std::string("M8[") + kDateUnits[group.unit] + "]");
            py::object placed = py::module_::import("pandas")
                                    .attr("DatetimeIndex")(times)
                                    .attr("tz_localize")("UTC")
                                    .attr("tz_convert")(value(group.zone));
            py::object local = placed.attr("tz_localize")(py::none());  // raises where a local time overflows
            if (group.within_years) {
                py::object years = local.attr("year");
                expect(years.attr("min")().cast<std::int64_t>() >= 1 && years.attr("max")().cast<std::int64_t>() <= 9999,
                       what);
            }
        });
    }
}

// The cached properties a pandas array pickles with: the dates' unit and
// resolution, which must be those of the dates it holds (pandas reads them
// in place of the dtype's), and whether it can hold missing values.
void Walk::judge_array_cache(int cache, py::handle array_dtype) {
    const char *what = "pandas";
    expect_keys(cache, {"_can_hold_na", "unit", "_creso"}, 0, what);
    int unit = date_unit(array_dtype);
    int can_hold_na = entry(cache, "_can_hold_na"), unit_text = entry(cache, "unit"),
        resolution = entry(cache, "_creso");
    expect(can_hold_na < 0 || (is_bool(can_hold_na) && truthy(value(can_hold_na))), what);
    expect(unit_text < 0 || (unit >= 0 && is_text(unit_text, kDateUnits[unit])), what);
    expect(resolution < 0 || (unit >= 0 && small_int(resolution, what) == kFirstResolution + unit), what);
}

// _unpickle_block(values, placement, 2): a block of a frame's columns.
void Walk::judge_block(int block, int args) {
    const char *what = "pandas";
    const Items a = items(args);
    expect(a.size() == 3 && small_int(a[2], what) == 2, what);
    int values = a[0];
    bool backed = node(values).kind == Kind::Object && is_backed_role(node(values).role) && node(values).built;
    expect(is_array(values) || backed, what);
    const std::vector<std::int64_t> shape = facts(values).shape;
    std::int64_t count, rows;
    if (shape.size() == 2) {
        count = shape[0];
        rows = shape[1];
    } else {
        expect(shape.size() == 1 && backed, what);
        count = 1;
        rows = shape[0];
    }
    std::vector<std::int64_t> columns = placement(a[1], count, what);
    if (auto unprinted = rows_unprinted_.find(values); unprinted != rows_unprinted_.end())
        unprinted->second.push_back(args);
    charge(kBlockMade);
    charge_taken_in(values);
    printed_by_holder(block, values);
    copied_with(block, values);
    facts(block).placement = std::move(columns);
    x(block).entries = rows;
}

// BlockManager(blocks, axes): two indexes, every column in exactly one
// block, every block as long as the rows.
void Walk::judge_block_manager(int manager, int args) {
    const char *what = "pandas";
    const Items a = items(args);
    expect(a.size() == 2 && node(a[0]).kind == Kind::Tuple && node(a[1]).kind == Kind::List &&
               items(a[1]).size() == 2 && is_index(items(a[1])[0]) && is_index(items(a[1])[1]),
           what);
    std::int64_t columns = x(items(a[1])[0]).entries, rows = x(items(a[1])[1]).entries;
    const Items blocks = items(a[0]);
    charge(kIndexMade);
    std::int64_t count = 0;
    for (int id : blocks) {
        expect(is_object(id, Role::UnpickleBlock) && x(id).entries == rows, what);
        std::size_t held = facts(id).placement.size();
        charge(kBlockMade + held);  // pandas checks each block; a block repeated is listed again
        count += static_cast<std::int64_t>(held);
    }
    expect(count == columns, what);
    std::vector<bool> held(static_cast<std::size_t>(columns), false);
    for (int id : blocks) {
        for (std::int64_t column : facts(id).placement) {
            expect(column >= 0 && column < columns && !held[static_cast<std::size_t>(column)], what);
            held[static_cast<std::size_t>(column)] = true;
        }
    }
    x(manager).entries = rows;
}

// SingleBlockManager's BUILD: (axes, values, items, {"0.14.1": {"axes":
// [index], "blocks": [{"values": values, "mgr_locs": positions}]}}), of
// which pandas reads the last part only.
void Walk::judge_single_manager(int manager, int state) {
    const char *what = "pandas";
    expect(node(state).kind == Kind::Tuple && items(state).size() == 4, what);
    int versions = items(state)[3];
    expect_keys(versions, {"0.14.1"}, 1, what);
    int current = entry(versions, "0.14.1");
    expect_keys(current, {"axes", "blocks"}, 2, what);
    int axes = entry(current, "axes"), blocks = entry(current, "blocks");
    expect(node(axes).kind == Kind::List && items(axes).size() == 1 && is_index(items(axes)[0]) &&
               node(blocks).kind == Kind::List && items(blocks).size() == 1,
           what);
    std::int64_t rows = x(items(axes)[0]).entries;
    int block = items(blocks)[0];
    expect_keys(block, {"values", "mgr_locs"}, 2, what);
    int values = entry(block, "values"), locations = entry(block, "mgr_locs");
    bool backed = node(values).kind == Kind::Object && is_backed_role(node(values).role) && node(values).built;
    expect((is_array(values) || backed) && facts(values).shape.size() == 1 && facts(values).shape[0] == rows,
           what);
    charge(kStateApplied);
    // the series holds this part alone: what the state's others hold (its
    // axes and values again) is none of its value's
    node(manager).weight = node(current).weight;
    add_weight(manager, 1);
    node(manager).printed = node(current).printed;
    node(manager).makes = node(current).makes;
    printed_by_holder(manager, values);
    charge_taken_in(values);
    copied_with(manager, values);
    // the series' rows in order: slice(0, rows, 1), which pandas takes as
    // it stands, or their positions, which it reads
    if (is_object(locations, Role::Slice)) {
        const Items a = items(node(locations).made.args);
        expect(small_int(a[0], what) == 0 && small_int(a[1], what) == rows && small_int(a[2], what) == 1, what);
    } else {
        std::vector<std::int64_t> positions = placement(locations, rows, what);
        for (std::int64_t i = 0; i < rows; ++i) expect(positions[static_cast<std::size_t>(i)] == i, what);
    }
    x(manager).entries = rows;
}

// A frame's or series' BUILD: a dict whose "_mgr" is the manager built for
// it. pandas sets every other key of the dict as an attribute of the frame,
// so only the keys it writes are admitted.
void Walk::judge_frame(int frame, int state) {
    const char *what = "pandas";
    bool series = node(frame).role == Role::Series;
    // pandas reads the manager and the type, and sets a series' name as an
    // attribute that the series reads when used
    if (series) expect_keys(state, {"_mgr", "_typ", "_name", "_metadata", "attrs", "_flags"}, 3, what);
    else expect_keys(state, {"_mgr", "_typ", "_metadata", "attrs", "_flags"}, 2, what);
    int manager = entry(state, "_mgr"), typ = entry(state, "_typ"), metadata = entry(state, "_metadata"),
        attributes = entry(state, "attrs"), flags = entry(state, "_flags"), name = entry(state, "_name");
    expect(is_text(typ, series ? "series" : "dataframe"), what);
    charge(kStateApplied);
    if (metadata >= 0) {
        // merged with the class's own names, at each frame given it
        expect(node(metadata).kind == Kind::List, what);
        charge(items(metadata).size());
        for (int entry_name : items(metadata)) expect(series && is_text(entry_name, "_name"), what);
    }
    // copied into each frame given it
    expect(attributes < 0 || node(attributes).kind == Kind::Dict, what);
    if (attributes >= 0) charge(items(attributes).size() / 2 * kDictEntryCopied);
    if (flags >= 0) {
        expect_keys(flags, {"allows_duplicate_labels"}, 1, what);
        expect(is_bool(entry(flags, "allows_duplicate_labels")), what);
    }
    expect(!series || is_name(name), what);
    const Node &m = node(manager);
    expect(m.kind == Kind::Object && x(manager).entries >= 0 &&
               m.role == (series ? Role::SingleBlockManager : Role::BlockManager) && (!series || m.built),
           what);
    // its repr, at each place it stands, with the texts it prints there
    const int axes = series ? entry(entry(items(node(manager).made.state)[3], "0.14.1"), "axes")
                            : items(node(manager).made.args)[1];
    // a manager prints its axes as indexes, which a frame prints its own way
    for (int axis : items(axes)) printed_by_holder(frame, axis);
    // A frame's repr reads only the rows it shows, at each place it stands,
    // where its parts (its labels and the texts of its columns) are walked
    // whole by copies and pickles, which meet the frame again in their memo:
    // those count once for the reply. Its attrs count at each place, as
    // pandas deep-copies them at each copy of a frame whose attrs hold it.
    // (A series' print, charged at its least, keeps its parts at each.)
    if (!series && prints_shown_rows_only(manager, items(axes))) {
        const std::uint64_t parts = node(frame).weight - 1 - (attributes >= 0 ? node(attributes).weight : 0);
        count_walked_once(parts);
        node(frame).weight -= parts;
    }
    add_weight(frame, printed_places(series, items(axes)));
    // a series prints its name, and its index's names on a line of their own
    std::uint64_t texts = series ? saturating_add(text_length(name), names_length(items(axes)[0])) : 0;
    for (int axis : items(axes)) texts = saturating_add(texts, printed_label_length(axis));
    const CellsPrinted cells = printed_cells(manager, series, items(axes));
    add_weight(frame, texts / kLabelBytesPerPlace + cells.text_bytes / kCellBytesPerPlace + cells.items_printed);
    add_print_makes(frame, series, items(axes), cells);
    if (flags >= 0 && !truthy(value(entry(flags, "allows_duplicate_labels")))) x(frame).unchecked_axes = axes;
}

// Denied duplicate labels, each copy of a frame checks that its axes' labels
// are unique, in a hash table of pandas' own. pandas sets the flag without
// checking, so the check is weighed once the frame is taken into the value
// (the weight of a frame popped is no part of it).
void Walk::weigh_unique_checks(int frame) {
    const int axes = x(frame).unchecked_axes;
    x(frame).unchecked_axes = -1;
    for (int axis : items(axes)) add_weight(frame, unique_check_places(axis));
}

// Whether a frame's repr prints no more of its parts than printed_places
// and printed_cells count for the rows it shows: flat axes (pandas makes a
// multi-index's levels whole at each print), and labels and columns of
// numbers, dates or texts (no object that prints as a whole in a cell).
bool Walk::prints_shown_rows_only(int manager, Items axes) {
    auto plain = [&](int values) {
        if (node(values).kind == Kind::Object && is_backed_role(node(values).role)) return true;
        if (!is_array(values) || facts(values).dtype < 0) return false;
        return !dtype_layout(facts(values).dtype).holds_objects ||
               (is_object(values, Role::Reconstruct) && texts_only(values));
    };
    for (int axis : axes) {
        const Role index_class = facts(axis).index_class;
        if (index_class == Role::RangeIndex) continue;
        if (index_class == Role::MultiIndex || !plain(entry(items(node(axis).made.args)[1], "data"))) return false;
    }
    const Items blocks = items(items(node(manager).made.args)[0]);
    for (int block : blocks)
        if (!plain(items(node(block).made.args)[0])) return false;
    return true;
}

namespace {

// The rows or items pandas prints of `count`: all of up to `most`, or the
// head and tail of a longer one.
std::uint64_t shown_of(std::int64_t count, std::int64_t most) {
    return static_cast<std::uint64_t>(count > most ? kRowsShownCut : count);
}

}  // namespace

// What pandas' repr of a series (on `axes` [index]) or a frame (on `axes`
// [columns, index]) prints, in places, with its labels' print beyond a
// place each.
std::uint64_t Walk::printed_places(bool series, Items axes) {
    const int rows_axis = axes[series ? 0 : 1];
    const std::int64_t rows = x(rows_axis).entries;
    const bool cut = rows > kRowsShown;
    // each count within the reply's, and a label's print within 64 bits:
    // the sums and products below stay within 128
    const std::uint64_t shown_rows = shown_of(rows, kRowsShown);
    const std::uint64_t index_levels = levels_of(rows_axis);
    using Wide = unsigned __int128;
    const Wide row_labels = static_cast<Wide>(shown_rows) * facts(rows_axis).item_printed;
    Wide places;
    if (series) {
        places = kSeriesPrint + static_cast<Wide>(shown_rows * index_levels) * kCellPrint + row_labels;
    } else {
        const int columns_axis = axes[0];
        const auto columns = static_cast<std::uint64_t>(std::min(x(columns_axis).entries, kColumnsFormatted));
        places = (cut ? kRowsCutPrint : 0) + kFramePrint + row_labels +
                 static_cast<Wide>(columns) * facts(columns_axis).item_printed +
                 static_cast<Wide>(columns + index_levels) *
                     (kColumnPrint + (shown_rows + levels_of(columns_axis)) * kCellPrint);
    }
    return places >> 64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(places);
}

// What a series' or frame's repr makes: the rows it prints (and the "..."
// row and column labels' rows of a frame), each as wide as its longest
// labels, each column's (up to kColumnsFormatted) and the column labels'
// names, or a series' multi-index's names; the text it returns at each
// place it stands, and while it formats, more (see
// kRowsPaddedWhilePrinting) with each cell it shows printed whole (see
// Details::made_while_printing). A frame cuts its index's names to a
// cell's width.
void Walk::add_print_makes(int frame, bool series, Items axes, const CellsPrinted &cells) {
    const int rows_axis = axes[series ? 0 : 1];
    std::uint64_t rows = shown_of(x(rows_axis).entries, kRowsShown) + 1;
    std::uint64_t row = longest_labels(rows_axis);
    std::uint64_t names_line = 0;
    if (series) {
        // its index's names on a line of their own (weighed with its
        // texts), a multi-index's at the head of its levels' columns, which
        // every row is padded to
        names_line = names_length(rows_axis);
        if (facts(rows_axis).index_class == Role::MultiIndex) row = saturating_add(row, names_line);
    } else {
        const int columns_axis = axes[0];
        const auto columns = static_cast<std::uint64_t>(std::min(x(columns_axis).entries, kColumnsFormatted));
        rows += levels_of(columns_axis);
        row = saturating_add(row, saturating_add(names_length(columns_axis),
                                                 saturating_product(columns, longest_labels(columns_axis))));
    }
    const std::uint64_t padded = saturating_product(saturating_product(rows, row), kLabelCharsPerByte);
    add_weight(frame, padded / kPaddedCharsPerPlace);
    const std::uint64_t made = saturating_add(padded, saturating_product(names_line, kLabelCharsPerByte));
    node(frame).makes = saturating_add(node(frame).makes, made);
    const std::uint64_t while_printing = saturating_add(saturating_product(made, kRowsPaddedWhilePrinting), cells.made);
    x(frame).made_while_printing = saturating_add(x(frame).made_while_printing, while_printing);
}

// An index's or a pandas array's repr on its own, at each place it stands
// as a value: its first and last items, and a cell of each of its levels or
// rows for each, with what the item's labels or values print beyond
// (`row_printed`) and what printing them whole makes (`row_makes` at
// most), and where it has more than it shows, what its head and tail cost
// beyond their items (`cut_printed`).
void Walk::print_alone(int part, std::int64_t items, std::uint64_t levels, std::uint64_t row_printed,
                       std::uint64_t row_makes, std::uint64_t cut_printed) {
    const std::uint64_t shown = shown_of(items, kItemsShown);
    facts(part).printed_alone =
        saturating_add(kItemsPrint, saturating_product(shown, saturating_add(levels * kCellPrint, row_printed)));
    if (items > kItemsShown) facts(part).printed_alone = saturating_add(facts(part).printed_alone, cut_printed);
    add_weight(part, facts(part).printed_alone);
    Node &p = node(part);
    p.makes = saturating_add(p.makes, saturating_product(shown, row_makes));
}

// A frame or series prints its axes and cells as its own (see
// printed_places), a multi-index its levels as its rows (and none of its
// codes), and an index, a block or a pandas array the items of its array as
// its own: the holder, which grew by the part's weight, print and text at
// least once, sheds what the part's repr on its own weighs and makes.
void Walk::printed_by_holder(int holder, int part) {
    const Node &p = node(part);
    const std::uint64_t alone = facts(part).printed_alone, printed = p.printed, makes = p.makes;
    Node &h = node(holder);
    h.weight -= alone;
    if (h.printed != std::numeric_limits<std::uint64_t>::max()) h.printed -= printed;
    if (h.makes != std::numeric_limits<std::uint64_t>::max()) h.makes -= makes;
}

// The levels of an index: a multi-index's own, one for any other.
std::uint64_t Walk::levels_of(int index) {
    if (facts(index).index_class != Role::MultiIndex) return 1;
    return items(entry(items(node(index).made.args)[1], "levels")).size();
}

// What pandas prints of a label, name or cell, in bytes of text: a text as
// the reply holds it, four characters for each byte of bytes or of a
// bytearray (\xff), a numpy text's data, a Decimal's digits, and the texts
// a tuple, list, dict or set prints within it (0 for any other node). A
// container counts each part at every place it holds it, since pandas
// prints each whole. A container's is found once; one that holds itself
// prints as [...] there.
std::uint64_t Walk::text_length(int id, int depth) {
    if (depth > kMostDepth) refuse("pickle");
    const Node &n = node(id);
    switch (n.kind) {
    case Kind::Text:
        return n.span.end - n.span.payload;
    case Kind::Bytes:
    case Kind::ByteArray:
        return 4 * static_cast<std::uint64_t>(bytes_of(id).size());
    case Kind::Object:
        if (n.role == Role::Decimal) return text_length(items(n.made.args)[0], depth + 1);
        if (n.role == Role::Set || n.role == Role::FrozenSet) return text_length(n.made.args, depth + 1);
        return is_numpy_text(id) ? bytes_of(items(n.made.args)[1]).size() : 0;
    case Kind::Tuple:
    case Kind::List:
    case Kind::Dict:
    case Kind::Set:
    case Kind::FrozenSet:
        break;
    default:
        return 0;
    }
    const auto [entry, first] = printed_texts_.emplace(id, 0);  // 0 while its items are counted
    if (!first) return entry->second;
    const Items parts = items(id);
    charge(parts.size());
    std::uint64_t length = 0;
    for (int part : parts) length = saturating_add(length, text_length(part, depth + 1));
    printed_texts_[id] = length;
    return length;
}

namespace {

// What pretty_printed_ keeps of a part: its pretty print at a nesting
// level, its costliest item's there (an object array's), or its own str.
enum class Printed : std::uint64_t { Pretty, CostliestItem, Str };

std::uint64_t pretty_key(int id, Printed printed, int level = 0) {
    // levels 0 to kPrettyNestDepth
    return (static_cast<std::uint64_t>(id) << 4) | (static_cast<std::uint64_t>(printed) << 2) |
           static_cast<std::uint64_t>(level);
}

// What the pretty printer spends on a sequence of `count` items, each as
// costly as `item`: the first kItemsShown of them.
std::uint64_t sequence_printed(std::uint64_t count, std::uint64_t item) {
    const std::uint64_t shown = std::min(count, static_cast<std::uint64_t>(kItemsShown));
    return saturating_add(kPrettySequencePrinted, saturating_product(shown, item));
}

}  // namespace

// What printing a cell or an object label costs beyond a place, in places:
// a value made whole, what it weighs beyond a place, or a float what pandas'
// fixed point costs if more; a sequence, what the pretty printer spends on
// it (which its weight does not hold: it prints each item at several
// places' cost, and an array's items weigh nothing).
std::uint64_t Walk::printed_in_cell(int id) {
    switch (pretty_form(id)) {
    case PrettyForm::Value:
        if (is_record(id)) return record_pretty_printed(items(node(id).made.args)[0]);
        return value_printed_beyond(id);
    case PrettyForm::PandasObject:
        return 0;  // its own repr, which its weight holds
    default:
        return pretty_printed(id, 0, 0);
    }
}

// What a value made whole prints in beyond a place in a cell, a label or a
// sequence pandas prints: what it weighs beyond a place, or a float what
// pandas' fixed point of it costs if more.
std::uint64_t Walk::value_printed_beyond(int id) {
    return std::max<std::uint64_t>(node(id).printed_beyond, fixed_point_in_cell(id));
}

// What pandas' fixed point of a float there costs beyond a place (see
// fixed_point_printed): the interpreter's float, an F line's, or a numpy
// scalar's; 0 for any other value.
std::uint64_t Walk::fixed_point_in_cell(int id) {
    const Node &n = node(id);
    if (n.kind == Kind::Float) return fixed_point_printed(decimal_exponent(std::bit_cast<std::uint64_t>(n.real)));
    if (n.kind == Kind::Number && n.op == 'F') return fixed_point_printed(decimal_exponent(float_line_bits(id)));
    if (!is_object(id, Role::Scalar)) return 0;
    const Items a = items(n.made.args);  // checked: a dtype and its bytes
    const DtypeLayout &f = dtype_layout(a[0]);
    if (f.kind != 'f' && f.kind != 'c') return 0;
    return floats_printed(f, bytes_of(a[1]), 1, {}, false, "numpy scalar").in_cell;
}

// How the pretty printer meets a part: a list, tuple, dict or set; a
// numpy array; a series, frame or index; a pandas array; any other value.
Walk::PrettyForm Walk::pretty_form(int id) {
    const Node &n = node(id);
    switch (n.kind) {
    case Kind::Tuple:
    case Kind::List:
    case Kind::Dict:
    case Kind::Set:
    case Kind::FrozenSet:
        return PrettyForm::Container;
    case Kind::Object:
        if (n.role == Role::Set || n.role == Role::FrozenSet) return PrettyForm::Container;
        if (is_array(id) && facts(id).dtype >= 0) return PrettyForm::NumpyArray;
        if (n.role == Role::Series || n.role == Role::DataFrame || is_index(id)) return PrettyForm::PandasObject;
        if ((n.role == Role::DatetimeArray || n.role == Role::StringArray) && n.built && !facts(id).shape.empty())
            return PrettyForm::PandasArray;
        return PrettyForm::Value;
    default:
        return PrettyForm::Value;
    }
}

// A numpy record scalar: scalar(dtype, bytes) of a dtype of kind 'V'.
bool Walk::is_record(int id) {
    return is_object(id, Role::Scalar) && dtype_layout(items(node(id).made.args)[0]).kind == 'V';
}

// A container's members as it is iterated: a dict's keys and values, and
// the items set(items) and frozenset(items) were given (a list, checked at
// the call).
Items Walk::members_of(int container) {
    const Node &n = node(container);
    return n.kind == Kind::Object ? items(items(n.made.args)[0]) : items(container);
}

// A record, which the pretty printer prints field by field: each value of
// it at the costliest, a float's.
std::uint64_t Walk::record_pretty_printed(int dtype) {
    return saturating_add(kPrettySequencePrinted, values_printed(record_print(dtype).values, kPrettyFloatPrinted));
}

// What pandas' pretty printer spends on a part at nesting `level`, in
// places (its str below kPrettyNestDepth). Found once for each part and
// level; a container met again within itself prints as [...] there.
std::uint64_t Walk::pretty_printed(int id, int level, int depth) {
    if (depth > kMostDepth) refuse("pickle");
    const PrettyForm form = pretty_form(id);
    if (form != PrettyForm::Container && form != PrettyForm::NumpyArray)
        return pretty_printed_once(id, form, level, depth);  // in a step
    const auto [entry, first] = pretty_printed_.emplace(pretty_key(id, Printed::Pretty, level), 0);
    if (!first) return entry->second;
    const std::uint64_t printed = pretty_printed_once(id, form, level, depth);
    pretty_printed_[pretty_key(id, Printed::Pretty, level)] = printed;
    return printed;
}

std::uint64_t Walk::pretty_printed_once(int id, PrettyForm form, int level, int depth) {
    const Node &n = node(id);
    if (level >= kPrettyNestDepth) {
        // deeper, as its str
        switch (form) {
        case PrettyForm::Container:
        case PrettyForm::NumpyArray:
            return str_printed(id, depth);
        case PrettyForm::PandasObject:
        case PrettyForm::PandasArray:
            return 0;  // its own repr, which its weight holds
        default:
            break;
        }
    }
    switch (form) {
    case PrettyForm::Container: {
        const Items members = members_of(id);
        charge(members.size());
        std::uint64_t costliest = 0;
        if (n.kind == Kind::Dict) {
            // pairs, each printed as its key and value
            for (std::size_t i = 0; i + 1 < members.size(); i += 2)
                costliest = std::max(costliest, saturating_add(pretty_printed(members[i], level + 1, depth + 1),
                                                               pretty_printed(members[i + 1], level + 1, depth + 1)));
            return sequence_printed(members.size() / 2, costliest);
        }
        for (int member : members) costliest = std::max(costliest, pretty_printed(member, level + 1, depth + 1));
        return sequence_printed(members.size(), costliest);
    }
    case PrettyForm::NumpyArray:
        if (facts(id).shape.empty()) return numpy_str_printed(id, 0, depth);  // no sequence
        return pretty_sides(id, 0, level, depth);
    case PrettyForm::PandasObject:
        return pandas_iterated(id, level, depth);
    case PrettyForm::PandasArray: {
        const std::vector<std::int64_t> &shape = facts(id).shape;
        if (n.role == Role::StringArray) return sequence_printed(static_cast<std::uint64_t>(shape[0]), kPrettyItemPrinted);
        // iterated row by row, each row's dates boxed as Timestamps
        const auto dates = static_cast<std::uint64_t>(std::min(shape.back(), kDatesBoxedAtOnce));
        const std::uint64_t date = kPrettyItemPrinted + std::max<std::uint64_t>(facts(id).item_printed, kTimestampPrinted);
        const std::uint64_t row = dates * kDateBoxed + sequence_printed(static_cast<std::uint64_t>(shape.back()), date);
        return shape.size() == 1 ? row : sequence_printed(static_cast<std::uint64_t>(shape[0]), row);
    }
    default:
        // a value printed as its str: a float at the display's precision,
        // a record field by field
        if (is_record(id)) return record_pretty_printed(items(n.made.args)[0]);
        return (n.kind == Kind::Float || (n.kind == Kind::Number && n.op == 'F') || n.role == Role::Scalar
                    ? kPrettyFloatPrinted
                    : kPrettyItemPrinted) +
               value_printed_beyond(id);
    }
}

// A series, frame or index met within a list, at nesting `level`: the
// pretty printer iterates it, a series' values, a frame's column labels,
// an index's labels (a multi-index's rows as tuples, all made at once),
// each a level deeper.
std::uint64_t Walk::pandas_iterated(int id, int level, int depth) {
    if (is_index(id)) {
        switch (facts(id).index_class) {
        case Role::Index:
        case Role::DatetimeIndex:
            return pretty_printed(entry(items(node(id).made.args)[1], "data"), level, depth + 1);
        case Role::MultiIndex: {
            // its rows as tuples, every one made first (each a place a level)
            const auto rows = static_cast<std::uint64_t>(x(id).entries);
            const std::uint64_t row =
                saturating_add(kPrettySequencePrinted + levels_of(id) * kPrettyItemPrinted, facts(id).item_printed);
            return saturating_add(saturating_product(rows, levels_of(id)), sequence_printed(rows, row));
        }
        default:  // a range's ints
            return sequence_printed(static_cast<std::uint64_t>(x(id).entries), kPrettyItemPrinted);
        }
    }
    const int manager = entry(node(id).made.state, "_mgr");
    if (node(id).role == Role::Series) return pretty_printed(series_values(manager), level, depth + 1);
    return pandas_iterated(items(items(node(manager).made.args)[1])[0], level, depth + 1);
}

// The values a series' manager holds, in its one block.
int Walk::series_values(int manager) {
    const int current = entry(items(node(manager).made.state)[3], "0.14.1");
    return entry(items(entry(current, "blocks"))[0], "values");
}

// An array's rows from side `from` on, met at nesting `level`: each row a
// sequence in turn, below kPrettyNestDepth numpy's str of it, and past the
// last side an item.
std::uint64_t Walk::pretty_sides(int array, std::size_t from, int level, int depth) {
    const std::vector<std::int64_t> &shape = facts(array).shape;
    const DtypeLayout &layout = dtype_layout(facts(array).dtype);
    if (from == shape.size()) {
        if (layout.holds_objects) return costliest_item(array, level, depth);
        if (layout.kind == 'V') return record_pretty_printed(facts(array).dtype);
        if (layout.kind == 'f') return kPrettyFloatPrinted + facts(array).item_printed;  // in fixed point
        if (layout.kind != 'c') return kPrettyItemPrinted;
        // a complex number as its str, each part in its shortest digits: a
        // long double's at its farthest
        return layout.itemsize > 16
                   ? kPrettyItemPrinted + 2 * (kDoubleScalarPrinted + kLongDoubleFarthest / kLongDoubleExponentsPerPlace)
                   : 2 * kPrettyFloatPrinted;
    }
    if (level >= kPrettyNestDepth) return numpy_str_printed(array, from, depth);
    return sequence_printed(static_cast<std::uint64_t>(shape[from]), pretty_sides(array, from + 1, level + 1, depth));
}

// The costliest item of an object array, printed at nesting `level`.
std::uint64_t Walk::costliest_item(int array, int level, int depth) {
    const auto [entry, first] = pretty_printed_.emplace(pretty_key(array, Printed::CostliestItem, level), 0);
    if (!first) return entry->second;
    const Items held = items(items(node(array).made.state)[4]);
    charge(held.size());
    std::uint64_t costliest = 0;
    for (int item : held) costliest = std::max(costliest, pretty_printed(item, level, depth + 1));
    pretty_printed_[pretty_key(array, Printed::CostliestItem, level)] = costliest;
    return costliest;
}

// What a part's str costs beyond its weight, in places: numpy's str of an
// array (whose items weigh nothing), wherever it stands within the part. A
// container's str walks every part at each place, as its weight counts it.
std::uint64_t Walk::str_printed(int id, int depth) {
    if (depth > kMostDepth) refuse("pickle");
    const PrettyForm form = pretty_form(id);
    if (form == PrettyForm::NumpyArray) return numpy_str_printed(id, 0, depth);
    if (form != PrettyForm::Container) return 0;
    const Items members = members_of(id);
    if (members.empty()) return 0;
    const auto [entry, first] = pretty_printed_.emplace(pretty_key(id, Printed::Str), 0);
    if (!first) return entry->second;
    charge(members.size());
    std::uint64_t printed = 0;
    for (int member : members) printed = saturating_add(printed, str_printed(member, depth + 1));
    pretty_printed_[pretty_key(id, Printed::Str)] = printed;
    return printed;
}

// numpy's str of an array's rows from side `from` on: the items it prints,
// an object array's each as its str.
std::uint64_t Walk::numpy_str_printed(int array, std::size_t from, int depth) {
    const Facts &a = facts(array);
    if (!dtype_layout(a.dtype).holds_objects) return array_printed(a.dtype, a.shape, from);
    const std::uint64_t item = saturating_add(kArrayValuePrinted, costliest_item(array, kPrettyNestDepth, depth));
    return saturating_add(kArrayPrinted, saturating_product(shown_by_numpy(a.shape, from), item));
}

// The bytes of the texts an axis prints: each label of an index of texts;
// the labels of a multi-index's levels, and its rows' (as many as a repr
// shows) as long as the longest label of each level. Found once for each
// axis.
std::uint64_t Walk::printed_label_length(int axis) {
    auto found = printed_labels_.find(axis);
    if (found != printed_labels_.end()) return found->second;
    std::uint64_t length = 0;
    if (facts(axis).index_class == Role::MultiIndex) {
        const auto rows = static_cast<std::uint64_t>(std::min(x(axis).entries, kColumnsFormatted));
        const Items levels = items(entry(items(node(axis).made.args)[1], "levels"));
        charge(levels.size());
        for (int level : levels) {
            const TextsHeld texts = label_texts(level);
            length = saturating_add(length, saturating_add(texts.length, saturating_product(rows, texts.longest)));
        }
    } else {
        length = label_texts(axis).length;
    }
    printed_labels_.emplace(axis, length);
    return length;
}

// What printing an item of an array whole makes at most: an object
// array's costliest item's, or one of fixed size's (see raw_item_makes).
std::uint64_t Walk::item_makes(int array) {
    if (is_object(array, Role::StringArray)) array = items(node(array).made.state)[1];
    if (!is_array(array) || facts(array).dtype < 0) return 0;
    const DtypeLayout &layout = dtype_layout(facts(array).dtype);
    return layout.holds_objects ? facts(array).item_makes : raw_item_makes(layout);
}

// What a row of an index prints of its labels at most: its costliest
// label's, each level's of a multi-index.
std::uint64_t Walk::labels_make(int index) {
    const Role index_class = facts(index).index_class;
    if (index_class == Role::Index) return item_makes(entry(items(node(index).made.args)[1], "data"));
    if (index_class != Role::MultiIndex) return 0;
    std::uint64_t most = 0;
    for (int level : items(entry(items(node(index).made.args)[1], "levels")))
        most = saturating_add(most, labels_make(level));
    return most;
}

// The bytes of an index's name's text, or a multi-index's names'.
std::uint64_t Walk::names_length(int index) {
    const int state = items(node(index).made.args)[1];
    const int names = entry(state, facts(index).index_class == Role::MultiIndex ? "names" : "name");
    return names < 0 ? 0 : text_length(names);
}

// The bytes of the longest text label of an index, of each level's of a
// multi-index: what a row of it prints of texts at most.
std::uint64_t Walk::longest_labels(int index) {
    if (facts(index).index_class != Role::MultiIndex) return label_texts(index).longest;
    const Items levels = items(entry(items(node(index).made.args)[1], "levels"));
    charge(levels.size());
    std::uint64_t longest = 0;
    for (int level : levels) longest = saturating_add(longest, label_texts(level).longest);
    return longest;
}

// The texts a flat index holds as its labels.
TextsHeld Walk::label_texts(int index) {
    if (facts(index).index_class != Role::Index) return {};
    return texts_held(entry(items(node(index).made.args)[1], "data"));
}

// What a series' or frame's repr prints in its cells: the rows it shows of
// each column it formats, in the text pandas makes whole before it cuts it
// to the column's width (its bytes, and what it makes at most: a frame in a
// cell prints whole there), and in its print beyond a place, of the
// kColumnsFormatted columns that print the most (see columns_printed).
CellsPrinted Walk::printed_cells(int manager, bool series, Items axes) {
    const std::int64_t rows = x(axes[series ? 0 : 1]).entries;
    const std::uint64_t shown_rows = shown_of(rows, kRowsShown);
    CellsPrinted printed;
    if (series) {
        const int values = series_values(manager);
        printed.text_bytes = saturating_product(shown_rows, texts_held(values).longest);
        printed.items_printed = cells_of_column(values, shown_rows);
        printed.made = saturating_product(shown_rows, item_makes(values));
        return printed;
    }
    const Items blocks = items(items(node(manager).made.args)[0]);
    charge(blocks.size());  // at each frame, however many share the manager
    ColumnsPrinted columns_printed;
    for (int block : blocks) {
        const int values = items(node(block).made.args)[0];
        const auto columns = static_cast<std::uint64_t>(
            std::min<std::size_t>(facts(block).placement.size(), static_cast<std::size_t>(kColumnsFormatted)));
        // within the reply's counts
        printed.text_bytes =
            saturating_add(printed.text_bytes, saturating_product(columns * shown_rows, texts_held(values).longest));
        printed.made = saturating_add(printed.made, saturating_product(columns * shown_rows, item_makes(values)));
        add_columns_printed(columns_printed, values, columns, shown_rows);
    }
    charge(columns_printed.size());  // sorted, at each frame
    std::sort(columns_printed.begin(), columns_printed.end(), std::greater<>());
    std::uint64_t formatted = 0;
    for (const auto &[column_printed, columns] : columns_printed) {
        if (formatted >= static_cast<std::uint64_t>(kColumnsFormatted)) break;
        const std::uint64_t taken = std::min(columns, static_cast<std::uint64_t>(kColumnsFormatted) - formatted);
        formatted += taken;
        printed.items_printed = saturating_add(printed.items_printed, saturating_product(taken, column_printed));
    }
    return printed;
}

// What the items of a series' values print beyond a place in the
// `shown_rows` cells it shows: each at the costliest item's price, or where
// the array knows what each of its cells prints (floats), the less of that
// and what all the cells it shows print.
std::uint64_t Walk::cells_of_column(int values, std::uint64_t shown_rows) {
    const Facts &f = facts(values);
    const std::uint64_t at_costliest = saturating_product(shown_rows, f.item_printed);
    return f.cells_printed ? std::min(*f.cells_printed, at_costliest) : at_costliest;
}

// The `columns` a frame formats of a block's values, as runs of columns at
// a price each, so that the costliest kColumnsFormatted of the frame's are
// found whatever blocks they lie in: each column at the costliest item's
// price for the rows shown; where the array knows what all its shown cells
// print (floats), only as many at that price as those cells fill, and
// what is left over as one column more. No choice of the block's columns
// prints more than the runs they are taken from.
void Walk::add_columns_printed(ColumnsPrinted &printed, int values, std::uint64_t columns,
                               std::uint64_t shown_rows) {
    const Facts &f = facts(values);
    const std::uint64_t column_most = saturating_product(shown_rows, f.item_printed);
    if (column_most == 0 || columns == 0) return;
    if (!f.cells_printed) {
        printed.emplace_back(column_most, columns);
        return;
    }
    const std::uint64_t filled = std::min(columns, *f.cells_printed / column_most);
    if (filled > 0) printed.emplace_back(column_most, filled);
    const std::uint64_t left = *f.cells_printed - filled * column_most;  // within the cells: filled <= cells / most
    if (filled < columns && left > 0) printed.emplace_back(left, 1);
}

// The bytes of the texts an array (or a str array over one) holds, and the
// longest of them, found once for each array: the texts an object array's
// items print (see text_length), or every item of an array of fixed texts.
TextsHeld Walk::texts_held(int array) {
    if (is_object(array, Role::StringArray)) array = items(node(array).made.state)[1];
    auto found = texts_held_.find(array);
    if (found != texts_held_.end()) return found->second;
    TextsHeld texts;
    const DtypeLayout *layout = is_array(array) && facts(array).dtype >= 0 ? &dtype_layout(facts(array).dtype) : nullptr;
    if (layout && layout->holds_objects && !layout->subarray) {
        const Items held = items(items(node(array).made.state)[4]);
        charge(held.size());
        for (int item : held) {
            const std::uint64_t length = text_length(item);
            texts.length = saturating_add(texts.length, length);  // one text may stand for many
            texts.longest = std::max(texts.longest, length);
        }
    } else if (layout && (layout->kind == 'U' || layout->kind == 'S') && !layout->subarray) {
        std::uint64_t count = 1;
        for (std::int64_t side : facts(array).shape) count *= static_cast<std::uint64_t>(side);
        texts.longest = static_cast<std::uint64_t>(layout->itemsize);
        texts.length = count * texts.longest;  // the array's data, within the reply: no overflow
    }
    texts_held_.emplace(array, texts);
    return texts;
}

namespace {

// pandas' hashes of 64-bit labels in its hash tables (khash, as pandas
// vendors it): ints, dates and time deltas by their bits, floats by a
// murmur2 mix of theirs (both zeros and every NaN alike).
std::uint32_t khash_int64(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 33 ^ key ^ key << 11); }

constexpr std::uint32_t kMurmurMultiplier = 0x5bd1e995;
constexpr std::uint32_t kMurmurStart = (0xc70f6907U ^ 4) * kMurmurMultiplier;

std::uint32_t murmur_mixed(std::uint32_t k) {
    k *= kMurmurMultiplier;
    k ^= k >> 24;
    return k * kMurmurMultiplier;
}

std::uint32_t murmur_finished(std::uint32_t h) {
    h ^= h >> 13;
    h *= kMurmurMultiplier;
    return h ^ h >> 15;
}

std::uint32_t khash_float64(std::uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (v == 0.0 || v != v) return 0;
    std::uint32_t h = kMurmurStart ^ murmur_mixed(static_cast<std::uint32_t>(bits));
    h *= kMurmurMultiplier;
    return murmur_finished(h ^ murmur_mixed(static_cast<std::uint32_t>(bits >> 32)));
}

// pandas' hash of a float32 label: a murmur2 mix of its bits (both zeros and
// every NaN alike).
std::uint32_t khash_float32(std::uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    if (v == 0.0f || v != v) return 0;
    return murmur_finished(kMurmurStart ^ murmur_mixed(bits));
}

// The step of a probe sequence in pandas' tables: an odd murmur2 mix of the
// key's hash, so that it visits every bucket.
std::uint32_t khash_step(std::uint32_t hash, std::uint32_t mask) {
    return (murmur_finished(kMurmurStart ^ murmur_mixed(hash)) | 1) & mask;
}

// The buckets of the table pandas makes for `labels` labels: a power of two
// that holds them under its load of 0.77, the hint cut at 2**20 + 7.
std::uint32_t khash_buckets(std::uint64_t labels) {
    const std::uint64_t candidate = std::bit_ceil(std::max<std::uint64_t>(labels, 1));
    const auto upper = static_cast<std::uint64_t>(static_cast<double>(candidate) * 0.77 + 0.5);
    const std::uint64_t hint = std::min<std::uint64_t>(upper < labels ? 2 * candidate : candidate, (1 << 20) + 7);
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(std::bit_ceil(hint), 4));
}

// A hash as pandas' table of objects takes it: cut to 32 bits by folding
// its halves together.
std::uint32_t folded_hash(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32 ^ hash); }

}  // namespace

// A label as pandas' table of objects compares it: a tuple's NaN floats, at
// any depth, are equal to each other (the interpreter's are not, unless they
// are one object). A tuple is made again only where a NaN lies beneath it;
// each tuple walked, and each made, is charged.
py::object Walk::as_pandas_compares(py::handle label, py::handle nan) {
    if (PyFloat_CheckExact(label.ptr()) && std::isnan(PyFloat_AS_DOUBLE(label.ptr())))
        return py::reinterpret_borrow<py::object>(nan);
    if (!PyTuple_Check(label.ptr())) return py::reinterpret_borrow<py::object>(label);
    const py::tuple members = py::reinterpret_borrow<py::tuple>(label);
    charge(1 + members.size());
    std::vector<py::object> compared_as;
    compared_as.reserve(members.size());
    bool changed = false;
    for (std::size_t i = 0; i < members.size(); ++i) {
        compared_as.push_back(as_pandas_compares(members[i], nan));
        changed = changed || !compared_as.back().is(members[i]);
    }
    if (!changed) return members;
    charge(kTupleMade);
    py::tuple made(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) made[i] = std::move(compared_as[i]);
    return made;
}

// What pandas' table, made for `labels` labels, compares as its check that
// they are unique takes `keys` in their order (khash, as pandas vendors it;
// labels of no key are left out). Each key starts at its hash's bucket and
// steps on by khash_step until a bucket is free, compared with every label
// it passes, at the costlier of the two: labels whose hashes differ meet too
// where their probes run alike. The labels must be unique. A table that
// would grow as it fills (past 1,614,807 labels) is refused.
std::uint64_t Walk::table_comparisons(const std::vector<TableKey> &keys, std::uint64_t labels) {
    const std::uint32_t buckets = khash_buckets(labels);
    const auto most = static_cast<std::uint64_t>(static_cast<double>(buckets) * 0.77 + 0.5);
    expect(labels <= most, "pandas");
    charge(buckets);
    const std::uint64_t probes_per_unit = buckets > kCachedBuckets ? kFarProbesPerUnit : kProbesPerUnit;
    const std::uint32_t mask = buckets - 1;
    std::vector<std::uint32_t> held(buckets, 0);  // 1 + the label a bucket holds
    std::uint64_t comparisons = 0, probes_to_unit = probes_per_unit;
    for (std::uint32_t i = 0; i < keys.size(); ++i) {
        std::uint32_t at = keys[i].hash & mask;
        if (held[at] != 0) {
            const std::uint32_t step = khash_step(keys[i].hash, mask);
            do {
                comparisons = saturating_add(comparisons, std::max(keys[i].compared, keys[held[at] - 1].compared));
                if (--probes_to_unit == 0) {
                    charge(1);
                    probes_to_unit = probes_per_unit;
                }
                at = (at + step) & mask;
            } while (held[at] != 0);
        }
        held[at] = i + 1;
    }
    return comparisons;
}

// What pandas' check that an index's labels are unique costs, in places:
// the comparisons its table makes (table_comparisons), with each label's
// hash as pandas makes it: numbers by their bits, a multi-index's rows by
// their packed codes, objects by the interpreter's hash folded to 32 bits
// (tuples mixed from their members'). Found once for each index, however
// many frames hold it.
//
// A frame or series denied duplicate labels has unique axes, as pandas
// checks when the flag is set and at every copy: an axis whose labels
// repeat is refused, so that the value copies as it was written.
std::uint64_t Walk::unique_check_places(int index) {
    const char *what = "pandas";
    auto found = unique_check_places_.find(index);
    if (found != unique_check_places_.end()) return found->second;
    std::uint64_t places = 0;
    int labels_array = -1;
    const Node &n = node(index);
    const Role cls = facts(index).index_class;
    // a range holds each label once
    if (cls == Role::MultiIndex) {
        places = multi_index_check_places(index);
    } else if (cls == Role::Index || cls == Role::DatetimeIndex) {
        int data = entry(items(n.made.args)[1], "data");
        if (is_object(data, Role::DatetimeArray) || is_object(data, Role::StringArray))
            data = items(node(data).made.state)[1];
        expect(is_array(data), what);
        // indexes over one array of labels check the same labels: found once
        const auto same_labels = unique_check_places_.find(data);
        if (same_labels != unique_check_places_.end()) {
            unique_check_places_.emplace(index, same_labels->second);
            return same_labels->second;
        }
        labels_array = data;
        const DtypeLayout &layout = dtype_layout(facts(data).dtype);
        expect(!layout.subarray, what);
        if (layout.holds_objects) {
            // pandas' table of objects compares them as the interpreter
            // does, as keys, but for NaNs: every NaN is one label (of hash
            // 0), and so is every NaN in a tuple.
            const Items labels = items(items(node(data).made.state)[4]);
            count_keys(index, labels.data(), labels.size(), 1);
            // They are proven unique by a set of them as pandas compares
            // them, where a tuple that holds NaNs hashes otherwise than as
            // written: the set's comparisons are charged before it is
            // filled, in a table of the index's own (~index is no node).
            py::float_ nan(std::numeric_limits<double>::quiet_NaN());
            std::vector<py::object> compared_as;
            std::vector<CountedKey> met;
            std::vector<TableKey> keys;
            std::uint64_t missing = 0, own_hashed = 0, costliest = 1;
            for (int label : labels) {
                if (is_nan(label)) {
                    ++missing;
                    keys.push_back({0, 1});
                    continue;
                }
                const KeyFacts facts = key_facts(label);
                charge(facts.walk);  // hashed here
                charge(facts.walk);  // and by the set
                py::object label_as_compared = as_pandas_compares(value(label), nan);
                const Py_hash_t set_hash = PyObject_Hash(label_as_compared.ptr());
                if (set_hash == -1) throw py::error_already_set();
                met.push_back({KeysOfHash::of(~index, set_hash), facts.compared});
                compared_as.push_back(std::move(label_as_compared));
                costliest = std::max(costliest, facts.compared);
                if (is_salted(label)) keys.push_back({folded_hash(static_cast<std::uint64_t>(facts.hash)), 1});
                else if (const auto hash = pandas_object_hash(label)) keys.push_back({folded_hash(*hash), facts.compared});
                else ++own_hashed;
            }
            charge_meetings(met);
            py::set seen;
            for (const py::object &label : compared_as) seen.add(label);
            expect(missing <= 1 && static_cast<std::uint64_t>(seen.size()) + missing == labels.size(), what);
            // those pandas hashes its own way (complex numbers) may meet
            // every label
            const std::uint64_t comparisons = saturating_add(
                table_comparisons(keys, labels.size()),
                saturating_product(saturating_product(own_hashed, costliest), labels.size()));
            places = comparisons / kObjectProbesPerPlace;
        } else if (layout.itemsize == 8 && std::string_view("iuMmf").find(layout.kind) != std::string_view::npos) {
            py::object labels = built_array(data);
            // in the machine's byte order, as pandas hashes them
            if (layout.swapped) labels = labels.attr("astype")(labels.attr("dtype").attr("newbyteorder")("="));
            py::object raw = py::module_::import("numpy").attr("ascontiguousarray")(labels).attr("view")("u8");
            py::buffer_info buffer = py::buffer(raw).request();
            const auto *bits = static_cast<const std::uint64_t *>(buffer.ptr);
            const auto count = static_cast<std::size_t>(buffer.size);
            charge(count);
            // each label by its hash and by what pandas takes as its value
            // (floats: every NaN one label, and both zeros)
            std::vector<TableKey> keys(count);
            std::vector<std::uint64_t> values(count);
            for (std::size_t i = 0; i < count; ++i) {
                std::uint64_t label = bits[i];
                if (layout.kind == 'f') {
                    double v;
                    std::memcpy(&v, &label, sizeof v);
                    if (v != v) label = 0x7ff8000000000000ULL;
                    else if (v == 0.0) label = 0;
                }
                keys[i] = {layout.kind == 'f' ? khash_float64(bits[i]) : khash_int64(bits[i]), 1};
                values[i] = label;
            }
            std::sort(values.begin(), values.end());
            expect(std::adjacent_find(values.begin(), values.end()) == values.end(), what);
            places = table_comparisons(keys, keys.size()) / kProbesPerPlace;
        } else {
            // narrower numbers, which pandas hashes as they are (floats by
            // a murmur2 mix of their bits), and complex ones, whose parts'
            // hashes it joins so that any number of labels can share one:
            // unique as numpy finds them (every NaN one)
            py::object labels = built_array(data);
            const auto count = static_cast<std::uint64_t>(py::len(labels));
            charge(count);
            py::module_ numpy = py::module_::import("numpy");
            expect(py::len(numpy.attr("unique")(labels)) == count, what);
            if (layout.kind == 'c') {
                places = count * (count - 1) / 2 / kComplexProbesPerPlace;
            } else if (std::string_view("iub").find(layout.kind) != std::string_view::npos ||
                       (layout.kind == 'f' && layout.itemsize == 4)) {
                // ints widened with their sign, as pandas' hash takes them;
                // floats by their bits, in the machine's order
                const bool float32 = layout.kind == 'f';
                py::object widened =
                    float32 ? numpy.attr("ascontiguousarray")(labels, "=f4").attr("view")("u4").attr("astype")("i8")
                            : numpy.attr("ascontiguousarray")(labels, "i8");
                py::buffer_info buffer = py::buffer(widened).request();
                const auto *numbers = static_cast<const std::int64_t *>(buffer.ptr);
                std::vector<TableKey> keys(count);
                for (std::uint64_t i = 0; i < count; ++i) {
                    const auto bits = static_cast<std::uint32_t>(numbers[i]);
                    keys[i] = {float32 ? khash_float32(bits) : bits, 1};
                }
                places = table_comparisons(keys, count) / kProbesPerPlace;
            }
        }
    }
    unique_check_places_.emplace(index, places);
    if (labels_array >= 0) unique_check_places_.emplace(labels_array, places);
    return places;
}

// pandas' hash of a label in its table of objects, before it is folded: the
// interpreter's, but a NaN float's is 0 and a tuple's mixes its members'
// folded hashes as the interpreter mixes a tuple's members' hashes. None for
// a label pandas hashes some other way (a complex number, a tuple made by a
// call). Walks a tuple as hashing it does, which its key's walk charges.
std::optional<std::uint64_t> Walk::pandas_object_hash(int label) {
    if (node(label).kind == Kind::Tuple) {
        constexpr std::uint64_t kPrime1 = 11400714785074694791ULL, kPrime2 = 14029467366897019727ULL,
                                kPrime5 = 2870177450012600261ULL;
        const Items members = items(label);
        std::uint64_t mixed = kPrime5;
        for (int member : members) {
            const auto lane = pandas_object_hash(member);
            if (!lane) return std::nullopt;
            mixed += std::uint64_t{folded_hash(*lane)} * kPrime2;
            mixed = std::rotl(mixed, 31) * kPrime1;
        }
        mixed += members.size() ^ (kPrime5 ^ 3527539ULL);
        return mixed == ~std::uint64_t{0} ? 1546275796 : mixed;
    }
    py::object v = value(label);
    if (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr()))) return 0;
    if (PyComplex_Check(v.ptr()) || PyTuple_Check(v.ptr())) return std::nullopt;
    const KeyFacts facts = key_facts(label);
    if (facts.of != KeyFacts::Of::Known) return std::nullopt;
    return static_cast<std::uint64_t>(facts.hash);
}

// A multi-index's labels are its rows of codes, which pandas packs into one
// number each, a level's code (lifted by 2, past -1) in as many bits as its
// level's length needs. Up to 32 bits pandas hashes the number as it is; up
// to 64 as a 64-bit int; past that it makes an interpreter int of it.
std::uint64_t Walk::multi_index_check_places(int index) {
    const char *what = "pandas";
    const int d = items(node(index).made.args)[1];
    const Items levels = items(entry(d, "levels")), codes = items(entry(d, "codes"));
    const auto rows = static_cast<std::size_t>(x(index).entries);
    charge(static_cast<std::uint64_t>(rows) * levels.size());  // each within the reply: no overflow
    std::vector<unsigned> bits(levels.size());
    std::uint64_t packed_bits = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        bits[i] = static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(x(levels[i]).entries) + 1));
        packed_bits += bits[i];
    }
    // each level's codes as 64-bit ints, checked within the level
    py::object as_int64 = py::module_::import("numpy").attr("ascontiguousarray");
    std::vector<py::object> held;
    std::vector<const std::int64_t *> level_codes;
    for (int code : codes) {
        held.push_back(as_int64(built_array(code), "i8"));
        py::buffer_info buffer = py::buffer(held.back()).request();
        expect(static_cast<std::size_t>(buffer.size) == rows, what);
        level_codes.push_back(static_cast<const std::int64_t *>(buffer.ptr));
    }
    // each row's number: in 64 bits, or as the interpreter hashes it
    // (modulo 2**61 - 1, where 2**k is 2**(k mod 61))
    constexpr std::uint64_t kModulus = (std::uint64_t{1} << 61) - 1;
    std::vector<std::uint64_t> packed(rows, 0);
    std::uint64_t shift = packed_bits;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        shift -= bits[i];
        for (std::size_t r = 0; r < rows; ++r) {
            const auto lifted = static_cast<std::uint64_t>(level_codes[i][r] + 2);
            if (packed_bits <= 64) {
                packed[r] |= lifted << shift;
            } else {
                const unsigned __int128 term = static_cast<unsigned __int128>(lifted) << (shift % 61);
                packed[r] = static_cast<std::uint64_t>((packed[r] + term % kModulus) % kModulus);
            }
        }
    }
    if (packed_bits <= 64) {
        // A number is its row: the rows are unique when the numbers are.
        // Numbers of 32 bits or fewer are their own hashes.
        std::vector<TableKey> keys(rows);
        for (std::size_t r = 0; r < rows; ++r)
            keys[r] = {packed_bits > 32 ? khash_int64(packed[r]) : static_cast<std::uint32_t>(packed[r]), 1};
        std::vector<std::uint64_t> numbers = std::move(packed);
        std::sort(numbers.begin(), numbers.end());
        expect(std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end(), what);
        return table_comparisons(keys, keys.size()) / kProbesPerPlace;
    }
    std::vector<std::size_t> order(rows);
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto row_less = [&](std::size_t a, std::size_t b) {
        for (const std::int64_t *c : level_codes)
            if (c[a] != c[b]) return c[a] < c[b];
        return false;
    };
    std::sort(order.begin(), order.end(), row_less);
    for (std::size_t k = 1; k < rows; ++k) expect(row_less(order[k - 1], order[k]), what);
    // interpreter ints, which compare digit by digit
    std::vector<TableKey> keys(rows);
    for (std::size_t r = 0; r < rows; ++r)
        keys[r] = {folded_hash(packed[r]), 1 + packed_bits / 64};
    return table_comparisons(keys, keys.size()) / kObjectProbesPerPlace;
}

// DatetimeTZDtype's BUILD: {"unit": ..., "tz": a zone}.
void Walk::judge_datetime_tz_dtype(int dtype, int state) {
    const char *what = "pandas.DatetimeTZDtype";
    expect_keys(state, {"unit", "tz"}, 2, what);
    int unit = entry(state, "unit"), zone = entry(state, "tz");
    expect(is_zone(zone), what);
    charge(kBlockMade);
    expect(is_text(unit, "s") || is_text(unit, "ms") || is_text(unit, "us") || is_text(unit, "ns"), what);
    x(dtype).value = value(unit);
}

// _new_Index(cls, {...}) and _new_DatetimeIndex(cls, {...}): the keys pandas
// writes for each class, the index's length, and a multi-index's codes
// checked against its levels (pandas reads them unchecked).
void Walk::judge_new_index(int index, int args, bool datetime_index) {
    const char *what = "pandas.Index";
    const Items a = items(args);
    expect(a.size() == 2 && node(a[0]).kind == Kind::Global, what);
    int d = a[1];
    // pandas adds to this dict and takes from it as it reads it: it must be
    // this call's own
    expect(node(args).holders == 1 && node(d).holders == 1, what);
    Role cls = node(a[0]).role;
    auto column_length = [&](int id, Role backed_role) -> std::int64_t {
        const Node &v = node(id);
        bool backed = v.kind == Kind::Object && is_backed_role(v.role) && v.built;
        expect(backed_role == Role::Plain ? (is_array(id) || backed) : (backed && v.role == backed_role), what);
        const std::vector<std::int64_t> &shape = facts(id).shape;
        expect(shape.size() == 1, what);
        charge_taken_in(id);
        printed_by_holder(index, id);
        facts(index).dtype = facts(id).dtype;
        facts(index).item_printed = facts(id).item_printed;
        return shape[0];
    };
    charge(datetime_index ? kBlockMade : kIndexMade);
    std::int64_t length;
    std::uint64_t dates_boxed = 0;  // entries of a multi-index's date and time delta levels
    if (datetime_index) {
        expect(cls == Role::DatetimeIndex, what);
        expect_keys(d, {"data", "name", "freq"}, 2, what);
        expect_index_name(entry(d, "name"), what);
        length = column_length(entry(d, "data"), Role::DatetimeArray);
        int frequency = entry(d, "freq");
        if (frequency >= 0) expect_frequency(frequency, length == 0, what);
    } else if (cls == Role::Index) {
        expect_keys(d, {"data", "name"}, 2, what);
        expect_index_name(entry(d, "name"), what);
        length = column_length(entry(d, "data"), Role::Plain);
    } else if (cls == Role::RangeIndex) {
        expect_keys(d, {"name", "start", "stop", "step"}, 4, what);
        int start = entry(d, "start"), stop_at = entry(d, "stop"), step = entry(d, "step");
        expect_index_name(entry(d, "name"), what);
        expect(is_int(start) && is_int(stop_at) && is_int(step), what);
        py::object first = value(start), last = value(stop_at), by = value(step);
        length = or_refuse(what, [&] {
            py::object range = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyRange_Type))(
                first, last, by);
            return static_cast<std::int64_t>(py::len(range));
        });
    } else if (cls == Role::MultiIndex) {
        expect_keys(d, {"levels", "codes", "sortorder", "names"}, 4, what);
        int levels = entry(d, "levels"), codes = entry(d, "codes"), sortorder = entry(d, "sortorder"),
            names = entry(d, "names");
        expect(node(levels).kind == Kind::List && node(codes).kind == Kind::List && node(names).kind == Kind::List &&
                   !items(levels).empty() && items(levels).size() == items(codes).size() &&
                   items(levels).size() == items(names).size() && (is_none(sortorder) || is_int(sortorder)),
               what);
        for (int level_name : items(names)) expect_index_name(level_name, what);
        // at each index made, however many share the lists
        charge(saturating_product(items(levels).size(), kLevelMade));
        length = -1;
        for (std::size_t i = 0; i < items(levels).size(); ++i) {
            int level = items(levels)[i], code = items(codes)[i];
            // a flat index, which pandas makes whole when it checks or
            // prints the level: a range too, up to kLongestRangeLevel
            const Role level_class = facts(level).index_class;
            expect(is_index(level) && level_class != Role::MultiIndex && is_array(code) &&
                       facts(code).shape.size() == 1,
                   what);
            std::int64_t entries = x(level).entries;
            expect(level_class != Role::RangeIndex || entries <= kLongestRangeLevel, what);
            printed_by_holder(index, level);
            printed_by_holder(index, code);
            facts(index).item_printed = saturating_add(facts(index).item_printed, facts(level).item_printed);
            add_weight(index, static_cast<std::uint64_t>(entries) / kLevelEntriesPerPlace);
            // pandas hashes a level's values in the machine's byte order
            // when it checks or prints it: numbers in another order are none
            // its constructor makes
            const int level_dtype = facts(level).dtype;
            expect(level_dtype < 0 || !dtype_layout(level_dtype).swapped, what);
            if (level_dtype >= 0 && (dtype_layout(level_dtype).kind == 'M' || dtype_layout(level_dtype).kind == 'm'))
                dates_boxed = saturating_add(dates_boxed, static_cast<std::uint64_t>(entries));
            std::int64_t rows = facts(code).shape[0];
            expect(length < 0 || rows == length, what);
            length = rows;
            // ints in the machine's byte order, which pandas' code reads as such
            py::object code_dtype = value(facts(code).dtype);
            expect(is_exact_text(code_dtype.attr("kind"), "i") && truthy(code_dtype.attr("isnative")), what);
            charge(static_cast<std::uint64_t>(rows));
            if (rows > 0) {
                py::object c = built_array(code);
                expect(c.attr("min")().cast<std::int64_t>() >= -1 && c.attr("max")().cast<std::int64_t>() < entries,
                       what);
            }
        }
    } else {
        refuse(what);
    }
    x(index).entries = length;
    facts(index).index_class = cls;
    // A multi-index prints its head and tail as indexes of their own, which
    // box every date of its date levels (the levels are whole in each) as
    // they make their tuples: no cached values serve them.
    if (cls != Role::RangeIndex)
        print_alone(index, length, levels_of(index), facts(index).item_printed, labels_make(index),
                    saturating_product(dates_boxed, kLevelDateBoxed));
}

// An offset: cls(n, normalize, ...), with the arguments after the first two
// as pandas writes them for the class, one letter each in its form:
//   o  a timedelta offset           m  a month, 1 to 12
//   w  a weekday, 0 to 6            W  a weekday or None
//   k  a week of the month, 0 to 3  q  a quarter, 1 to 4
//   v  "nearest" or "last"          d  a day of the month (pandas checks it)
//   M  a weekmask text              h  holidays: a tuple of numpy dates
//   c  a calendar: None             s  a tuple of times of day
void Walk::judge_offset(const Admitted &offset, Items a) {
    const char *what = "pandas offset";
    std::string_view form = offset.form;
    expect(a.size() == 2 + form.size() && is_int(a[0]) && is_bool(a[1]), what);
    charge(kBlockMade);
    auto in = [&](int id, std::int64_t low, std::int64_t high) {
        if (!is_int(id)) return false;
        std::int64_t n = small_int(id, what);
        return n >= low && n <= high;
    };
    for (std::size_t i = 0; i < form.size(); ++i) {
        int arg = a[2 + i];
        bool admitted = false;
        switch (form[i]) {
        case 'o':
            admitted = is_object(arg, Role::TimeDelta);
            break;
        case 'm':
            admitted = in(arg, 1, 12);
            break;
        case 'w':
            admitted = in(arg, 0, 6);
            break;
        case 'W':
            admitted = is_none(arg) || in(arg, 0, 6);
            break;
        case 'k':
            admitted = in(arg, 0, 3);
            break;
        case 'q':
            admitted = in(arg, 1, 4);
            break;
        case 'v':
            admitted = is_text(arg, "nearest") || is_text(arg, "last");
            break;
        case 'd':
            admitted = is_int(arg);
            break;
        case 'M':
            admitted = node(arg).kind == Kind::Text;
            if (admitted) charge_read(arg);
            break;
        case 'h':
            admitted = node(arg).kind == Kind::Tuple;
            if (admitted) {
                charge(items(arg).size() * kHolidayRead);
                for (int day : items(arg)) admitted = admitted && is_object(day, Role::Scalar);
            }
            break;
        case 'c':
            admitted = is_none(arg);
            break;
        case 's':
            admitted = node(arg).kind == Kind::Tuple && !items(arg).empty();
            if (admitted) {
                charge(items(arg).size() * kOpeningRead);
                for (int time : items(arg)) admitted = admitted && is_object(time, Role::Time);
            }
            break;
        default:
            break;
        }
        expect(admitted, what);
    }
}

// The frequency of a date index, or of a date array that an index may take
// it from: None or an offset. pandas reads n ticks as a Timedelta when it
// prints the index, so their span must fit one (see kMostMicros).
void Walk::expect_frequency(int frequency, bool empty, const char *what) {
    if (is_none(frequency)) return;
    expect(is_object(frequency, Role::Offset), what);
    const Node &offset = node(frequency);
    const std::int64_t tick = node(offset.made.callee).global->tick;  // in nanoseconds
    if (!tick || empty) return;  // an empty index prints its frequency's name only
    std::int64_t n = small_int(items(offset.made.args)[0], what);
    if (tick < 1000) {
        expect(n >= kFirstNanoTick, what);
    } else {
        const std::int64_t most = kMostMicros / (tick / 1000);
        expect(n >= -most && n <= most, what);
    }
}

// _unpickle_timestamp(value, freq, tz, resolution) and, as older releases
// wrote it, Timestamp(value, freq, tz).
void Walk::judge_timestamp(Items a, bool unpickle) {
    const char *what = "pandas.Timestamp";
    expect(a.size() == 3 || (unpickle && a.size() == 4), what);
    expect(is_int(a[0]) && (is_none(a[1]) || is_object(a[1], Role::Offset)) && (is_none(a[2]) || is_zone(a[2])),
           what);
    std::int64_t resolution = kFirstResolution + 3;  // nanoseconds, unless given
    if (a.size() == 4) {
        // seconds to nanoseconds
        resolution = small_int(a[3], what);
        expect(resolution >= kFirstResolution && resolution < kFirstResolution + 4, what);
    }
    if (is_none(a[2])) {
        // A naive one is used through the standard library's dates as well
        // (formatted, added a timedelta): pandas makes none outside their
        // years 1 to 9999 from a date or text, and uses none there.
        const std::int64_t time = small_int(a[0], what);
        const std::int64_t seconds = floor_seconds(time, static_cast<int>(resolution - kFirstResolution));
        expect(time == std::numeric_limits<std::int64_t>::min() || (seconds >= kFirstSecond && seconds < kEndSecond),
               what);
    } else {
        // a zone of one offset places it at once; one of the zone database
        // by its transitions
        const std::optional<std::int64_t> offset = zone_offset_micros(a[2]);
        charge(offset ? kBlockMade : kZonedTimestamp);
        place_in_zone(small_int(a[0], what), a[2], offset, static_cast<int>(resolution - kFirstResolution), true);
    }
}

// Whether a zone of the database places this time (in microseconds of UTC)
// at fold 1, the second pass of an hour its clocks repeat, as pandas finds
// the fold of a Timestamp it makes (through the standard library's
// astimezone, which asks the zone's fromutc); none where the zone fails.
std::optional<bool> Walk::at_fold_one(int zone, std::int64_t utc_micros) {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) {
            PyErr_Clear();
            return std::nullopt;
        }
    }
    static PyObject *const fromutc = PyUnicode_InternFromString("fromutc");
    if (!fromutc) {
        PyErr_Clear();
        return std::nullopt;
    }
    py::object tz;
    try {
        tz = value(zone);
    } catch (const py::error_already_set &) {
        return std::nullopt;
    }
    constexpr std::int64_t kDayMicros = kDaySeconds * 1'000'000;
    const std::int64_t days = utc_micros / kDayMicros - (utc_micros % kDayMicros < 0);
    const std::int64_t of_day = utc_micros - days * kDayMicros;  // within the years 1 to 9999: no overflow
    auto epoch = py::reinterpret_steal<py::object>(
        PyDateTimeAPI->DateTime_FromDateAndTime(1970, 1, 1, 0, 0, 0, 0, tz.ptr(), PyDateTimeAPI->DateTimeType));
    auto since = py::reinterpret_steal<py::object>(PyDateTimeAPI->Delta_FromDelta(
        static_cast<int>(days), static_cast<int>(of_day / 1'000'000), static_cast<int>(of_day % 1'000'000), 1,
        PyDateTimeAPI->DeltaType));
    if (!epoch || !since) {
        PyErr_Clear();
        return std::nullopt;
    }
    auto utc = py::reinterpret_steal<py::object>(PyNumber_Add(epoch.ptr(), since.ptr()));
    auto local = utc ? py::reinterpret_steal<py::object>(PyObject_CallMethodObjArgs(tz.ptr(), fromutc, utc.ptr(), nullptr))
                     : py::object();
    if (!local || !PyDateTime_Check(local.ptr())) {
        PyErr_Clear();
        return std::nullopt;
    }
    return PyDateTime_DATE_GET_FOLD(local.ptr()) != 0;
}

// A Timestamp as a key: a naive one, or one in a zone of one offset, as
// pandas hashes it (see naive_timestamp_hash, zoned_timestamp_hash); one in
// a zone of the database as well where the zone places it at fold 0, else
// it is made and hashed.
std::optional<Py_hash_t> Walk::timestamp_hash(Items a) {
    if (node(a[0]).kind != Kind::Int || (a.size() == 4 && node(a[3]).kind != Kind::Int)) return std::nullopt;
    const std::int64_t value = node(a[0]).number;
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;  // NaT
    const std::int64_t resolution = a.size() == 4 ? node(a[3]).number : kFirstResolution + 3;  // checked at the call
    const int unit = static_cast<int>(resolution - kFirstResolution);
    if (is_none(a[2])) return naive_timestamp_hash(value, unit);
    const std::optional<std::int64_t> offset = zone_offset_micros(a[2]);
    if (!offset) {
        // A zone of the database: hashed as its time in UTC, where the zone
        // places it at fold 0 (pandas hashes one of fold 1 as made again at
        // fold 0, which is made and hashed), a day or more inside the years
        // 1 to 9999, where its local time stays whatever its offset.
        const std::int64_t seconds = floor_seconds(value, unit);
        if (seconds < kFirstSecond + kDaySeconds || seconds >= kEndSecond - kDaySeconds) return std::nullopt;
        static constexpr std::int64_t kMicrosIn[] = {1'000'000, 1'000, 1};
        const std::int64_t micros = unit == 3 ? value / 1000 - (value % 1000 < 0) : value * kMicrosIn[unit];
        if (at_fold_one(a[2], micros) != false) return std::nullopt;
        return zoned_timestamp_hash(value, unit, 0);
    }
    // pandas places it by the offset's whole seconds: one with a fraction
    // of a second is made and hashed
    if (*offset % 1'000'000 != 0) return std::nullopt;
    return zoned_timestamp_hash(value, unit, *offset);
}

}  // namespace vesmira::cloud
