// The judges of numpy's states in a reply: dtypes, arrays and scalars are
// admitted only in the forms numpy writes, because numpy applies the states
// it unpickles without checking them.
#include "cloud/walk.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace vesmira::cloud {

namespace {

// numpy's dtype flags.
constexpr long kAlignedStruct = 0x80;

// Room for the print of a plain dtype's arguments and state (some 40 bytes;
// see Walk::print_of), made at once.
constexpr std::size_t kDtypePrintReserved = 96;

// The largest code point a text can hold: numpy reads anything past it into
// a text the interpreter cannot represent.
constexpr std::uint32_t kLastCodePoint = 0x10FFFF;

// An array that holds objects is pickled as a list of its items, of which
// each takes at least a byte of the reply (None, or a memo reference); numpy
// gives each an item of the dtype's size, a pointer for an object.
constexpr std::int64_t kObjectBytesPerByte = 8;

// datetime64's and timedelta64's units, as numpy names them.
constexpr const char *kDateUnitNames[] = {"Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as"};

// Where the items of dtypes hold text, each dtype read once: a dtype shared
// by many fields costs its fields once. Spans that meet are one: a subarray
// of texts is one span. Each span is held in the ledger before it is listed.
class TextLayout {
  public:
    explicit TextLayout(Ledger &ledger) : ledger_(ledger) {}
    const std::vector<TextSpan> &of(py::handle dtype) {
        auto known = known_.find(dtype.ptr());
        if (known != known_.end()) return known->second;
        std::vector<TextSpan> spans;
        py::object fields = dtype.attr("fields"), subdtype = dtype.attr("subdtype");
        if (!fields.is_none()) {
            for (auto name : py::tuple(dtype.attr("names"))) {
                py::tuple field = fields[name];
                auto at = field[1].cast<std::int64_t>();
                for (const TextSpan &s : of(field[0])) add(spans, {at + s.offset, s.units, s.swapped});
            }
        } else if (!subdtype.is_none()) {
            py::object base = py::tuple(subdtype)[0];
            auto step = base.attr("itemsize").cast<std::int64_t>();
            std::int64_t count = step ? dtype.attr("itemsize").cast<std::int64_t>() / step : 0;
            const std::vector<TextSpan> &once = of(base);  // (the map's entries stay put)
            if (once.size() == 1 && once[0].offset == 0 && 4 * once[0].units == step) {
                // texts end to end: one span
                add(spans, {0, count * once[0].units, once[0].swapped});
            } else if (!once.empty()) {
                ledger_.charge_each(static_cast<std::uint64_t>(count), once.size());
                for (std::int64_t i = 0; i < count; ++i)
                    for (const TextSpan &s : once) add(spans, {i * step + s.offset, s.units, s.swapped});
            }
        } else if (is_exact_text(dtype.attr("kind"), "U")) {
            std::int64_t units = dtype.attr("itemsize").cast<std::int64_t>() / 4;
            bool big = is_exact_text(dtype.attr("byteorder"), ">");
            if (units) add(spans, {0, units, big == (std::endian::native == std::endian::little)});
        }
        return known_[dtype.ptr()] = std::move(spans);
    }
    // The spans of a dtype read by `of`, taken whole.
    std::vector<TextSpan> taken(py::handle dtype) { return std::move(known_[dtype.ptr()]); }

  private:
    void add(std::vector<TextSpan> &spans, const TextSpan &span) {
        if (!spans.empty() && spans.back().swapped == span.swapped &&
            spans.back().offset + 4 * spans.back().units == span.offset) {
            spans.back().units += span.units;
            return;
        }
        ledger_.make_room(spans, 1);
        spans.push_back(span);
    }

    Ledger &ledger_;
    std::unordered_map<PyObject *, std::vector<TextSpan>> known_;
};

}  // namespace

py::object Walk::built_dtype(int id, const char *what) {
    expect(is_object(id, Role::Dtype) && node(id).built, what);
    return x(id).value;
}

// Read once for each dtype a walk meets, however many nodes give it.
const DtypeLayout &Walk::dtype_layout(int dtype) {
    py::object d = built_dtype(dtype, "numpy.dtype");
    auto known = layouts_.find(d.ptr());
    if (known != layouts_.end()) return known->second;
    {
        py::object kind = d.attr("kind");
        DtypeLayout layout;
        layout.holds_objects = truthy(d.attr("hasobject"));
        layout.subarray = !d.attr("subdtype").is_none();
        layout.itemsize = d.attr("itemsize").cast<std::int64_t>();
        layout.kind = static_cast<char>(PyUnicode_READ_CHAR(kind.ptr(), 0));
        layout.swapped = !truthy(d.attr("isnative"));
        layout.may_hold_text = layout.kind == 'U' || layout.kind == 'V' || layout.subarray;
        if (layout.kind == 'M' || layout.kind == 'm') {
            py::tuple meta = py::module_::import("numpy").attr("datetime_data")(d);
            for (int unit = 0; unit < 13; ++unit)
                if (is_exact_text(meta[0], kDateUnitNames[unit])) layout.date_unit = unit;
            layout.date_count = as_int64(meta[1], "numpy.dtype");
        }
        // kept by the dtype nodes that gave it, for the whole walk
        return layouts_.emplace(d.ptr(), layout).first->second;
    }
}

// Equal in type and value all the way down: the state numpy writes for a
// dtype and the one the pickle gave. A nested dtype that is the very one the
// pickle gave is equal at once; any other is compared by its own state.
bool Walk::same_state(py::handle a, py::handle b) {
    charge(1);
    if (a.is(b)) return true;
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return false;
    if (PyTuple_CheckExact(a.ptr()) || PyList_CheckExact(a.ptr())) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(a.ptr());
        if (n != PySequence_Fast_GET_SIZE(b.ptr())) return false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object x = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(a.ptr(), i));
            py::object y = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(b.ptr(), i));
            if (!same_state(x, y)) return false;
        }
        return true;
    }
    if (PyDict_CheckExact(a.ptr())) {
        if (PyDict_GET_SIZE(a.ptr()) != PyDict_GET_SIZE(b.ptr())) return false;
        for (auto &[key, x] : dict_items(py::reinterpret_borrow<py::dict>(a))) {
            if (!PyUnicode_CheckExact(key.ptr())) return false;
            PyObject *found = PyDict_GetItemWithError(b.ptr(), key.ptr());
            if (!found) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return false;
            }
            if (!same_state(x, py::reinterpret_borrow<py::object>(found))) return false;
        }
        return true;
    }
    if (PyType_Check(a.ptr())) return false;  // classes: the very one only
    const int is_dtype = PyObject_IsInstance(a.ptr(), w_.dtype_class_.ptr());
    if (is_dtype < 0) throw py::error_already_set();
    if (is_dtype == 1)
        return same_state(a.attr("__reduce__")(), b.attr("__reduce__")());
    return equals(a, b);
}

// The state numpy writes for a dtype, read from its nodes before any of it
// becomes a value: (version, byte order, subarray, names, fields, item size,
// alignment, flags), and for dates and durations their unit last.
void Walk::expect_dtype_state(int state) {
    const char *what = "numpy.dtype";
    expect(node(state).kind == Kind::Tuple, what);
    const Items s = items(state);
    expect(s.size() == 8 || s.size() == 9, what);
    expect(is_int(s[0]) && node(s[1]).kind == Kind::Text && is_int(s[5]) && is_int(s[6]) && is_int(s[7]), what);
    expect(is_none(s[2]) || (node(s[2]).kind == Kind::Tuple && items(s[2]).size() == 2), what);
    expect(is_none(s[3]) || node(s[3]).kind == Kind::Tuple, what);
    expect(is_none(s[4]) || node(s[4]).kind == Kind::Dict, what);
    expect(is_none(s[3]) == is_none(s[4]), what);
    if (!is_none(s[3])) {
        charge(items(s[3]).size());
        for (int name : items(s[3])) expect(node(name).kind == Kind::Text, what);
        // each field (dtype, offset) or (dtype, offset, title), under its
        // name and its title
        const Items fields = items(s[4]);
        charge(fields.size());
        for (std::size_t i = 0; i < fields.size(); i += 2) {
            int field = fields[i + 1];
            expect(node(fields[i]).kind == Kind::Text && node(field).kind == Kind::Tuple, what);
            const Items f = items(field);
            expect((f.size() == 2 || (f.size() == 3 && node(f[2]).kind == Kind::Text)) &&
                       is_object(f[0], Role::Dtype) && is_int(f[1]),
                   what);
        }
    }
    if (s.size() == 9) {
        // (None, (unit, count, 1, 1))
        int meta = s[8];
        expect(node(meta).kind == Kind::Tuple && items(meta).size() == 2 && is_none(items(meta)[0]), what);
        int unit = items(meta)[1];
        expect(node(unit).kind == Kind::Tuple && items(unit).size() == 4, what);
        for (std::size_t i = 0; i < 4; ++i) expect(i == 0 ? is_bytes(items(unit)[i]) : is_int(items(unit)[i]), what);
    }
}

// A dtype's state admitted only when it is the state numpy writes for the
// dtype built from the description it gives (kind and size, byte order,
// fields, subarray, datetime unit): its flags, item size and alignment are
// numpy's own, never the pickle's.
py::object Walk::judge_dtype(int args, int state) {
    const char *what = "numpy.dtype";
    expect_dtype_state(state);  // the arguments were judged at the call
    // One state given to many dtypes through the memo is judged once in a
    // walk (after the first that shares it). A reply holds the same few
    // plain dtypes again and again, one for each numpy scalar of text or
    // dates: their judgements are kept in the walk and across replies,
    // keyed by the print of the pickled arguments and state (see print_of).
    std::string printed;
    printed.reserve(kDtypePrintReserved);
    const bool printable = print_of(args, printed);
    const bool state_shared = printable && node(state).holders > 1;
    std::pair<std::string, int> given;
    if (state_shared) {
        given = {printed, state};
        auto known = judged_dtypes_.find(given);
        if (known != judged_dtypes_.end()) return known->second;
    }
    py::object key;
    const bool plain = printable && is_none(items(state)[2]) && is_none(items(state)[3]) && print_of(state, printed);
    if (plain) {
        auto judged_here = plain_dtypes_.find(printed);
        if (judged_here != plain_dtypes_.end()) return judged_here->second;
        key = py::bytes(printed);
        PyObject *known = PyDict_GetItemWithError(w_.judged_dtypes_.ptr(), key.ptr());
        if (known) return plain_dtypes_.emplace(printed, py::reinterpret_borrow<py::object>(known)).first->second;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    // numpy builds each field again, and the check reads its state and
    // its place in the item, at each dtype judged
    if (!is_none(items(state)[3])) charge(saturating_product(items(items(state)[3]).size(), kFieldJudged));
    py::tuple a = value(args), s = value(state);
    py::object judged = or_refuse(what, [&]() -> py::object {
        py::object order = s[1], subarray = s[2], names = s[3], fields = s[4], itemsize = s[5], flags = s[7];
        py::object dtype;
        if (!subarray.is_none()) {
            dtype = w_.dtype_class_(subarray);
        } else if (!names.is_none()) {
            py::list formats, offsets, titles;
            for (auto name : names) {
                expect(contains(fields, name), what);
                py::tuple f = py::reinterpret_borrow<py::dict>(fields)[name];
                formats.append(f[0]);
                offsets.append(f[1]);
                titles.append(f.size() == 3 ? py::object(f[2]) : py::object(py::none()));
            }
            py::dict spec;
            spec["names"] = py::list(names);
            spec["formats"] = formats;
            spec["offsets"] = offsets;
            spec["titles"] = titles;
            spec["itemsize"] = itemsize;
            long f = PyLong_AsLong(flags.ptr());
            dtype = w_.dtype_class_(spec, py::arg("align") = (f & kAlignedStruct) != 0);
        } else {
            dtype = w_.dtype_class_(a[0]);
            if (s.size() == 9) {
                py::tuple unit = py::tuple(s[8])[1];
                py::str typed = py::str("{}[{}{}]").format(a[0], unit[1], unit[0].attr("decode")("ascii"));
                dtype = w_.dtype_class_(typed);
            }
            if (is_exact_text(order, "<") || is_exact_text(order, ">")) dtype = dtype.attr("newbyteorder")(order);
        }
        py::tuple pickled = py::make_tuple(w_.dtype_class_, a, s);
        expect(same_state(dtype.attr("__reduce__")(), pickled), what);
        return dtype;
    });
    if (key) {
        if (PyDict_GET_SIZE(w_.judged_dtypes_.ptr()) >= 256) PyDict_Clear(w_.judged_dtypes_.ptr());
        w_.judged_dtypes_[key] = judged;
        plain_dtypes_.emplace(printed, judged);
    } else {
        judge_layout(judged);  // fields and subarrays
    }
    if (state_shared) judged_dtypes_[given] = judged;
    return judged;
}

// Appends to `out` a print of a node's value that tells apart every value
// a plain dtype's arguments and state can hold (1 from 1.0 and True, a
// text from bytes); false for a node of another kind.
bool Walk::print_of(int id, std::string &out) {
    const Node &n = node(id);
    // a tag, a 64-bit number (with its sign) and an end, put together before
    // they are appended: a dtype's arguments and state are a dozen nodes
    char head[32];
    auto number = [&](char tag, auto value, char end) {
        head[0] = tag;
        char *at = std::to_chars(head + 1, head + 25, value).ptr;
        *at++ = end;
        out.append(head, static_cast<std::size_t>(at - head));
    };
    auto sized = [&](char tag, std::string_view bytes) {
        number(tag, bytes.size(), ':');
        out += bytes;
    };
    switch (n.kind) {
    case Kind::None:
        out += 'N';
        return true;
    case Kind::Bool:
        out += n.number ? 'T' : 'F';
        return true;
    case Kind::Int:
        number('i', n.number, ';');
        return true;
    case Kind::Number:  // an int, float or bool written as text: its repr
        sized('n', py::repr(value(id)).cast<std::string>());
        return true;
    case Kind::Text:
        if (n.op == 'X' || n.op == 0x8c || n.op == 0x8d) {  // UTF-8, one text for each
            sized('t', {reinterpret_cast<const char *>(data_ + n.span.payload), n.span.end - n.span.payload});
        } else {
            py::object text = value(id);
            PyObject *encoded = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
            if (!encoded) throw py::error_already_set();
            sized('u', py::reinterpret_steal<py::bytes>(encoded).cast<std::string>());
        }
        return true;
    case Kind::Bytes:
        sized('y', bytes_of(id));
        return true;
    case Kind::Tuple:
        out += '(';
        charge(items(id).size());
        for (int item : items(id))
            if (!print_of(item, out)) return false;
        out += ')';
        return true;
    default:
        return false;
    }
}

// numpy checks that a field lies inside its item in 32-bit arithmetic, which
// overflows, and lets fields overlap: every field of a dtype, nested ones
// and subarrays too, is judged to lie inside its item in 64-bit arithmetic,
// and a field that holds text or objects to overlap no other field (numpy
// fills overlapping fields in turn, so that a number's bytes would become a
// text's code units, or an object's pointer). Fields of numbers alone may
// overlap. Returns whether the dtype holds text or objects; each dtype is
// read once in a walk.
bool Walk::judge_layout(py::handle dtype) {
    const char *what = "numpy.dtype";
    auto known = laid_out_.find(dtype.ptr());
    if (known != laid_out_.end()) return known->second.second;
    std::int64_t itemsize = as_int64(dtype.attr("itemsize"), what);
    py::object fields = dtype.attr("fields"), subdtype = dtype.attr("subdtype");
    bool text_or_objects = false;
    if (!fields.is_none()) {
        struct Span {
            std::int64_t start, end;
            bool text_or_objects;
        };
        std::vector<Span> spans;
        py::tuple names = dtype.attr("names");
        charge(names.size());
        for (auto name : names) {
            py::tuple field = fields[name];
            std::int64_t offset = as_int64(field[1], what), size = as_int64(field[0].attr("itemsize"), what);
            expect(offset >= 0 && size >= 0 && offset <= itemsize && size <= itemsize - offset, what);
            bool text = judge_layout(field[0]);
            text_or_objects = text_or_objects || text;
            if (size > 0) spans.push_back({offset, offset + size, text});
        }
        std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
        // Each field against those that start before it: the ends reached
        // by any of them, and by those that hold text or objects.
        std::int64_t reached = 0, reached_by_text = 0;
        for (const Span &span : spans) {
            expect(span.start >= reached_by_text && (!span.text_or_objects || span.start >= reached), what);
            reached = std::max(reached, span.end);
            if (span.text_or_objects) reached_by_text = std::max(reached_by_text, span.end);
        }
    } else if (!subdtype.is_none()) {
        py::object base = py::tuple(subdtype)[0];
        std::int64_t size = as_int64(base.attr("itemsize"), what), count = 1;
        for (auto side : py::tuple(py::tuple(subdtype)[1])) {
            std::int64_t n = as_int64(side, what);
            expect(n >= 0 && (n == 0 || count <= itemsize / n), what);
            count *= n;
        }
        expect(size >= 0 && (count == 0 || size <= itemsize / count), what);
        text_or_objects = judge_layout(base);
    } else {
        text_or_objects = is_exact_text(dtype.attr("kind"), "U") || is_exact_text(dtype.attr("kind"), "O");
    }
    laid_out_.emplace(dtype.ptr(), std::make_pair(py::reinterpret_borrow<py::object>(dtype), text_or_objects));
    return text_or_objects;
}

// The sides of an array of `shape`, and the count of its items: no more
// sides than numpy allows, and no more items, and no side longer, than the
// reply has bytes, since each item takes at least one (its raw bytes, or an
// opcode in the list of objects), or else has no size. numpy reads every
// side again at each array it makes of a shared shape: each is charged there.
std::int64_t Walk::array_sides(py::handle shape, std::vector<std::int64_t> &sides, const char *what) {
    expect(PyTuple_CheckExact(shape.ptr()), what);
    const Py_ssize_t ndim = PyTuple_GET_SIZE(shape.ptr());
    expect(ndim <= kMostSides, what);
    charge(kSideMade * static_cast<std::uint64_t>(ndim));
    const auto most = static_cast<std::int64_t>(size_);
    std::int64_t count = 1;
    sides.reserve(static_cast<std::size_t>(ndim));
    for (Py_ssize_t i = 0; i < ndim; ++i) {
        PyObject *dim = PyTuple_GET_ITEM(shape.ptr(), i);  // the tuple is held, and nothing here runs Python code
        expect(PyLong_CheckExact(dim), what);
        std::int64_t d = as_int64(dim, what);
        expect(d >= 0 && d <= most, what);
        count = count > 0 && d > most / count ? most + 1 : count * d;
        expect(count <= most, what);
        sides.push_back(d);
    }
    return count;
}

// Raw data: the reply holds every byte of it.
void Walk::expect_raw_size(std::int64_t count, std::int64_t itemsize, const char *what) {
    expect(itemsize >= 0 && (itemsize == 0 || count <= static_cast<std::int64_t>(size_) / itemsize), what);
}

const std::vector<TextSpan> &Walk::text_spans(int dtype) {
    const DtypeLayout &layout = dtype_layout(dtype);
    if (!layout.text_spans) {
        TextLayout read(ledger_);
        read.of(x(dtype).value);
        layout.text_spans = std::make_shared<std::vector<TextSpan>>(read.taken(x(dtype).value));
    }
    return *layout.text_spans;
}

// numpy keeps text as UCS-4 code units and reads them back unchecked: each
// must be a code point. Printed, they are a text of characters as wide as
// the widest (see widest_char_).
void Walk::expect_code_points(int dtype, std::string_view data, std::int64_t count, std::int64_t itemsize,
                              const char *what) {
    if (count == 0 || !dtype_layout(dtype).may_hold_text) return;
    const std::vector<TextSpan> &spans = text_spans(dtype);
    // a pass over every code unit of every item (text fields overlap
    // nothing, so an item holds no more units than its size allows)
    std::uint64_t units = 0;
    for (const TextSpan &span : spans) units += static_cast<std::uint64_t>(span.units);
    expect(units == 0 || static_cast<std::uint64_t>(count) <= ledger_.left() / units, what);
    charge(static_cast<std::uint64_t>(count) * units);
    std::uint32_t widest = 0;
    for (std::int64_t item = 0; item < count; ++item) {
        const char *at = data.data() + item * itemsize;
        for (const TextSpan &span : spans) {
            for (std::int64_t unit = 0; unit < span.units; ++unit) {
                std::uint32_t code;
                std::memcpy(&code, at + span.offset + 4 * unit, 4);
                if (span.swapped) code = __builtin_bswap32(code);
                expect(code <= kLastCodePoint, what);
                widest = std::max(widest, code);
            }
        }
    }
    widest_char_ = std::max<std::uint8_t>(widest_char_, widest > 0xFFFF ? 4 : widest > 0xFF ? 2 : 1);
}

// What numpy prints for an item of a dtype (see RecordPrint). Found once
// for each dtype.
RecordPrint Walk::record_print(int dtype, int depth) {
    if (depth > kMostDepth) refuse("numpy.dtype");
    if (!is_object(dtype, Role::Dtype) || !node(dtype).built) return {};
    auto found = record_prints_.find(dtype);
    if (found != record_prints_.end()) return found->second;
    const Items s = items(node(dtype).made.state);  // as expect_dtype_state admitted it
    const py::object built = x(dtype).value;          // numpy's own, which it checked
    RecordPrint printed;
    if (!is_none(s[2])) {
        // the sides numpy made of it, each within its item size
        std::vector<std::int64_t> sides;
        for (py::handle side : py::tuple(built.attr("shape"))) sides.push_back(side.cast<std::int64_t>());
        const RecordPrint base = record_print(items(s[2])[0], depth + 1);
        const std::uint64_t shown = shown_by_numpy(sides), count = shown_by_numpy(sides, 0, false);
        // [] as costly as one
        printed.values = shown == 0 ? base.values : saturating_product(shown, base.values);
        printed.read = count == 0 ? base.read : saturating_product(count, base.read);
        printed.formatters = base.formatters;
    } else if (!is_none(s[4]) && !items(s[4]).empty()) {
        const Items fields = items(s[4]);  // name, (dtype, offset[, title]) ...
        charge(fields.size());
        printed.values = printed.read = kRecordBracketsPrinted;
        printed.formatters = 0;
        for (std::size_t i = 1; i < fields.size(); i += 2) {
            const RecordPrint field = record_print(items(fields[i])[0], depth + 1);
            printed.values = saturating_add(printed.values, field.values);
            printed.read = saturating_add(printed.read, field.read);
            printed.formatters = saturating_add(printed.formatters, field.formatters);
        }
    } else {
        const DtypeLayout &layout = dtype_layout(dtype);
        const char kind = layout.kind;
        const auto size = static_cast<std::uint64_t>(layout.itemsize);
        const std::uint64_t chars = kind == 'U' ? size / 4 : kind == 'S' ? size : kind == 'V' ? 4 * size : 0;
        printed.values = printed.read = kind == 'f' && size > 8                ? kLongDoublePrinted
                                        : kind == 'c' && size > 16               ? 2 * kLongDoublePrinted
                                        : kind == 'c'                            ? kComplexValuePrinted
                                        : kind == 'M' || kind == 'm'             ? kDateValuePrinted
                                        : kind == 'f' || kind == 'O'             ? kFloatPrinted
                                        : kind == 'i' || kind == 'u' || kind == 'b' ? kIntPrinted
                                                                                 : kIntPrinted + chars / kCharsPerQuarter;
        printed.formatters = kind == 'c' ? 2 : 1;
    }
    record_prints_.emplace(dtype, printed);
    return printed;
}

// The items numpy prints of an array of these sides: every item of up to
// kItemsPrintedWhole, or the first and last kEdgeItems of each side; or,
// not `summarising`, all of them.
std::uint64_t shown_by_numpy(const std::vector<std::int64_t> &sides, std::size_t from, bool summarising) {
    std::uint64_t count = 1, summarised = 1;
    for (std::size_t side = from; side < sides.size(); ++side) {
        count = saturating_product(count, static_cast<std::uint64_t>(sides[side]));
        summarised = saturating_product(summarised, static_cast<std::uint64_t>(std::min(sides[side], 2 * kEdgeItems)));
    }
    return summarising && count > static_cast<std::uint64_t>(kItemsPrintedWhole) ? summarised : count;
}

// numpy's print of an array of `dtype` from side `from` on, in places: a
// formatter for each field of its items, then each value of the items it
// shows, a record's field by field (and what its formatters read beyond).
std::uint64_t Walk::array_printed(int dtype, const std::vector<std::int64_t> &sides, std::size_t from) {
    const RecordPrint printed = record_print(dtype);
    const std::uint64_t shown = shown_by_numpy(sides, from);
    const bool summarised = shown < shown_by_numpy(sides, from, false);
    // each row of a side but the last is printed apart, in its own brackets
    std::uint64_t rows = 0, prefix = 1;
    for (std::size_t side = from; side + 1 < sides.size(); ++side) {
        prefix = saturating_product(
            prefix, static_cast<std::uint64_t>(summarised ? std::min(sides[side], 2 * kEdgeItems) : sides[side]));
        rows = saturating_add(rows, prefix);
    }
    return saturating_add(
        saturating_add(kArrayPrinted, saturating_product(printed.formatters, kRecordFieldFormatted)),
        saturating_add(saturating_product(shown, values_printed(printed.read, kArrayValuePrinted)),
                       saturating_product(rows, kArrayRowPrinted)));
}

// An array of numbers, texts or records prints on its own at each place it
// stands, shared or not; pandas prints the rows it shows of one it holds
// as its own (see printed_by_holder). A float's print grows with its
// exponent: the costliest item's is found here, for numpy's print and for a
// pandas cell. numpy prints its items, not its bytes, each it shows as
// wide as the widest.
void Walk::add_array_printed(int array, int dtype, const std::vector<std::int64_t> &sides, bool fortran,
                             std::string_view raw, std::int64_t count, const char *what) {
    const DtypeLayout &layout = dtype_layout(dtype);
    const FloatsPrinted floats = floats_printed(layout, raw, count, sides, fortran, what);
    node(array).printed = saturating_add(
        array_printed(dtype, sides),
        saturating_product(shown_by_numpy(sides), values_printed(floats.quarters, kArrayValuePrinted)));
    node(array).makes =
        saturating_add(node(dtype).makes, saturating_product(shown_by_numpy(sides), raw_item_makes(layout)));
    if (node(array).details >= 0) x(array).made_while_printing = 0;
    Facts &a = facts(array);
    a.item_printed = floats.in_cell;
    if (layout.kind == 'f' || layout.kind == 'c') a.cells_printed = floats.cells;
}

// ndarray state: (1, shape, dtype, is_fortran, data), the data being the
// items as a list when the dtype holds objects and the raw bytes otherwise.
void Walk::judge_array(int array, int state) {
    const char *what = "numpy.ndarray";
    expect(node(state).kind == Kind::Tuple && items(state).size() == 5, what);
    const Items parts = items(state);
    expect(small_int(parts[0], what) == 1 && is_bool(parts[3]), what);
    built_dtype(parts[2], what);
    const DtypeLayout &f = dtype_layout(parts[2]);
    expect(!f.subarray, what);
    std::vector<std::int64_t> sides;
    std::int64_t count = array_sides(value(parts[1]), sides, what);
    charge(static_cast<std::uint64_t>(count));  // numpy fills the array from the data
    int data = parts[4];
    if (f.holds_objects) {
        expect(node(data).kind == Kind::List && static_cast<std::int64_t>(items(data).size()) == count, what);
        expect(f.itemsize >= 0 &&
                   (count == 0 || f.itemsize <= kObjectBytesPerByte * static_cast<std::int64_t>(size_) / count),
               what);
        charge(static_cast<std::uint64_t>(count) * 2);  // a pointer for each, from the list
        // What its items' print weighs beyond a place each (within their
        // weight): numpy prints every item of up to kItemsPrintedWhole, as
        // the array prints on its own, which pandas sheds, since it prints
        // the rows it shows, each in a cell, as costly as the costliest
        // item there; and only a few of a longer one.
        std::uint64_t printed = 0, costliest = 0, costliest_arrays = 0, costliest_text = 0;
        for (int item : items(data)) {
            printed += node(item).printed_beyond;
            costliest = std::max(costliest, printed_in_cell(item));
            costliest_arrays = std::max(costliest_arrays, node(item).printed);
            costliest_text = std::max(costliest_text, node(item).makes);
        }
        facts(array).item_printed = costliest;
        facts(array).item_makes = costliest_text;
        if (count <= kItemsPrintedWhole) {
            facts(array).printed_alone = printed;
        } else {
            node(array).weight -= printed;
            node(array).printed = saturating_product(shown_by_numpy(sides), costliest_arrays);
            node(array).makes =
                saturating_add(node(parts[2]).makes, saturating_product(shown_by_numpy(sides), costliest_text));
        }
        if (f.kind == 'V') {
            // records take each field from a member of the item, converting
            // it: a number from a text reads the text, at each BUILD
            for (int item : items(data)) charge_converted(item);
            // and print field by field through numpy's formatters, as
            // records without objects do
            node(array).printed = saturating_add(node(array).printed, array_printed(parts[2], sides));
        }
    } else {
        expect_raw_size(count, f.itemsize, what);
        expect(is_bytes(data), what);
        std::string_view raw = bytes_of(data);
        expect(static_cast<std::int64_t>(raw.size()) == count * f.itemsize, what);
        // numpy copies the bytes into each array it fills from them (those
        // of the other byte order, small or unaligned ones): each BUILD,
        // however many share the bytes
        ledger_.charge_copied(raw.size());
        expect_code_points(parts[2], raw, count, f.itemsize, what);
        add_array_printed(array, parts[2], sides, value(parts[3]).ptr() == Py_True, raw, count, what);
    }
    Facts &a = facts(array);
    a.dtype = parts[2];
    a.shape = std::move(sides);
}

// What numpy reads of a value it converts into a record's fields: every
// member of a tuple, all of a text, bytes or long number.
void Walk::charge_converted(int id) {
    const Node &n = node(id);
    switch (n.kind) {
    case Kind::Text:
    case Kind::Bytes:
    case Kind::Number:
        charge_read(id);
        return;
    case Kind::Tuple:
        charge(items(id).size());
        for (int member : items(id)) charge_converted(member);
        return;
    default:
        charge(1);
    }
}

// scalar(dtype, bytes): numpy writes no scalar of a dtype with objects.
void Walk::judge_scalar(int args) {
    const char *what = "numpy scalar";
    const Items a = items(args);
    expect(a.size() == 2, what);
    built_dtype(a[0], what);
    const DtypeLayout &f = dtype_layout(a[0]);
    expect(!f.holds_objects && !f.subarray && is_bytes(a[1]), what);
    std::string_view raw = bytes_of(a[1]);
    expect(static_cast<std::int64_t>(raw.size()) == f.itemsize, what);
    charge_read(a[1]);  // copied into each scalar made of it
    expect_code_points(a[0], raw, 1, f.itemsize, what);
}

namespace {

// A long double's binary exponent, as exponent_distance reads a double's:
// kPrintedAtOnce for a zero, an infinity or a NaN; kUnknownForm where the
// machine's long double is not the x87 form numpy keeps (64 bits of
// significand, its integer bit among them, then 15 of exponent), which is
// priced as the costliest. An x87 form no arithmetic makes (the integer bit
// not as the exponent has it), which numpy prints digit by digit, thousands
// of them, refuses the reply's `what`.
constexpr std::int64_t kPrintedAtOnce = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kUnknownForm = std::numeric_limits<std::int64_t>::max();

std::int64_t long_double_exponent(const unsigned char *p, std::size_t size, bool swapped, const char *what) {
    if constexpr (std::numeric_limits<long double>::digits != 64) {
        return kUnknownForm;
    } else {
        if (size < 10 || size > 16) return kUnknownForm;
        unsigned char native[16] = {};
        for (std::size_t i = 0; i < size; ++i) native[i] = swapped ? p[size - 1 - i] : p[i];
        const std::uint64_t significand = item_bits(native, 8, false);
        const auto exponent = static_cast<std::int64_t>(item_bits(native + 8, 2, false) & 0x7FFF);
        const bool integer_bit = significand >> 63 != 0;
        expect(integer_bit == (exponent != 0), what);
        if (exponent == 0x7FFF || (exponent == 0 && significand == 0)) return kPrintedAtOnce;
        return exponent == 0 ? -16382 : exponent - 16383;
    }
}

// How far that exponent lies from 0, as exponent_distance tells a double's.
std::int64_t long_double_distance(std::int64_t exponent) {
    if (exponent == kPrintedAtOnce) return -1;
    return exponent == kUnknownForm ? kLongDoubleFarthest : exponent < 0 ? -exponent : exponent;
}

// The decimal exponent pandas' fixed point prints a long double in: it
// prints it as a double, so one past a double's range as an infinity.
std::int64_t long_double_decimal_exponent(std::int64_t exponent) {
    if (exponent == kPrintedAtOnce) return -1;
    if (exponent == kUnknownForm) return decimal_exponent_of(1023);
    return exponent > 1023 ? -1 : decimal_exponent_of(exponent);
}

// numpy's shortest digits of a double in an array's print take the longer
// the farther its exponent lies from 0: ~2.7 us near 1, ~5.5 us near
// 2**-1022, a quarter of a value's print more for each this many of it.
constexpr std::int64_t kDoubleExponentsPerQuarter = 200;

}  // namespace

// What printing the float or complex items of `f` in `raw` (`count` items
// on `sides`, in Fortran's order or C's) costs beyond what their dtype's
// print holds: numpy's print of a double by its exponent (a half's or a
// single's prints at once), at the costliest item; pandas' fixed point of
// each part in a cell, at the costliest item and in all the cells a series
// or frame over them shows (the rows of the last side, see shown_of).
FloatsPrinted Walk::floats_printed(const DtypeLayout &f, std::string_view raw, std::int64_t count,
                                   const std::vector<std::int64_t> &sides, bool fortran, const char *what) {
    FloatsPrinted printed;
    if (f.kind != 'f' && f.kind != 'c') return printed;
    const std::size_t parts = f.kind == 'c' ? 2 : 1;
    const auto part_size = static_cast<std::size_t>(f.itemsize) / parts;
    if (part_size <= 2) return printed;  // a half: 5 digits at most
    const std::uint64_t complex_cell = f.kind == 'c' ? kComplexCellPrinted : 0;
    const std::int64_t rows = sides.empty() ? 1 : sides.back();
    const std::int64_t rows_apart = rows == 0 ? 0 : count / rows;  // items between one row and the next, in Fortran's order
    const auto *at = reinterpret_cast<const unsigned char *>(raw.data());
    for (std::int64_t item = 0; item < count; ++item) {
        std::uint64_t quarters = 0, in_cell = complex_cell;
        for (std::size_t part = 0; part < parts; ++part, at += part_size) {
            if (part_size == 4) {
                const std::uint64_t bits = item_bits(at, 4, f.swapped);
                const auto exponent = static_cast<std::int64_t>(bits >> 23 & 0xFF);
                in_cell += fixed_point_printed(exponent == 0xFF ? -1 : decimal_exponent_of(exponent - 127));
            } else if (part_size == 8) {
                const std::uint64_t bits = item_bits(at, 8, f.swapped);
                quarters += static_cast<std::uint64_t>(std::max<std::int64_t>(exponent_distance(bits), 0)) /
                            kDoubleExponentsPerQuarter;
                in_cell += fixed_point_printed(decimal_exponent(bits));
            } else {
                // numpy's print of a long double is priced at its extremes
                in_cell += fixed_point_printed(
                    long_double_decimal_exponent(long_double_exponent(at, part_size, f.swapped, what)));
            }
        }
        printed.quarters = std::max(printed.quarters, quarters);
        printed.in_cell = std::max(printed.in_cell, in_cell);
        const std::int64_t row = fortran ? item / rows_apart : item % rows;
        if (rows <= kRowsShown || row < kRowsShownCut / 2 || row >= rows - kRowsShownCut / 2)
            printed.cells = saturating_add(printed.cells, in_cell);
    }
    return printed;
}

// What a checked scalar(dtype, bytes) prints in beyond a place, in places
// (see kNumpyScalarPrinted).
std::uint16_t Walk::scalar_printed_beyond(Items args) {
    const DtypeLayout &f = dtype_layout(args[0]);
    if (f.kind != 'f' && f.kind != 'c') return kNumpyScalarPrinted;
    const std::size_t parts = f.kind == 'c' ? 2 : 1;
    const auto part_size = static_cast<std::size_t>(f.itemsize) / parts;
    if (part_size < 8) return static_cast<std::uint16_t>(parts * kSingleScalarPrinted);
    std::string_view raw = bytes_of(args[1]);  // the dtype's size, checked at the call
    std::uint16_t beyond = 0;
    for (std::size_t i = 0; i < parts; ++i) {
        const auto *part = reinterpret_cast<const unsigned char *>(raw.data()) + part_size * i;
        std::int64_t distance;
        std::uint64_t per_place;
        if (part_size == 8) {
            distance = exponent_distance(item_bits(part, 8, f.swapped));
            per_place = kDoubleExponentsPerPlace;
        } else {
            distance = long_double_distance(long_double_exponent(part, part_size, f.swapped, "numpy scalar"));
            per_place = kLongDoubleExponentsPerPlace;
        }
        beyond = static_cast<std::uint16_t>(
            beyond + (distance < 0 ? kNumpyScalarPrinted : kDoubleScalarPrinted + distance / per_place));
    }
    return beyond;
}

// _frombuffer(buffer, dtype, shape, order), protocol 5's form of an array
// without objects.
void Walk::judge_frombuffer(int array, int args) {
    const char *what = "numpy.ndarray";
    const Items a = items(args);
    expect(a.size() == 4, what);
    built_dtype(a[1], what);
    const DtypeLayout &f = dtype_layout(a[1]);
    expect(!f.holds_objects && !f.subarray && node(a[2]).kind == Kind::Tuple, what);
    std::vector<std::int64_t> sides;
    std::int64_t count = array_sides(value(a[2]), sides, what);
    expect_raw_size(count, f.itemsize, what);
    charge(static_cast<std::uint64_t>(count));
    int buffer = a[0];
    expect(node(buffer).kind == Kind::Bytes || node(buffer).kind == Kind::ByteArray, what);
    std::string_view raw = bytes_of(buffer);
    expect(static_cast<std::int64_t>(raw.size()) == count * f.itemsize, what);
    expect(is_text(a[3], "C") || is_text(a[3], "F"), what);
    expect_code_points(a[1], raw, count, f.itemsize, what);
    add_array_printed(array, a[1], sides, is_text(a[3], "F"), raw, count, what);
    Facts &result = facts(array);
    result.dtype = a[1];
    result.shape = std::move(sides);
}

// A scalar(dtype, bytes) as a key: numpy hashes a bool, an int or a float
// as the interpreter hashes the number, and a datetime64 as the naive
// datetime it stands for. Others are made and hashed.
std::optional<Py_hash_t> Walk::scalar_hash(Items a) {
    const DtypeLayout &f = dtype_layout(a[0]);
    std::string_view raw = bytes_of(a[1]);  // the dtype's size, checked at the call
    if (f.kind == 'U') return unicode_scalar_hash(raw, f.swapped);  // code points, checked at the call
    if (raw.empty() || raw.size() > 8) return std::nullopt;
    const auto *p = reinterpret_cast<const unsigned char *>(raw.data());
    const int n = static_cast<int>(raw.size());
    const std::uint64_t bits = item_bits(p, n, f.swapped);
    const int unused = 64 - 8 * n;
    const auto signed_bits = static_cast<std::int64_t>(bits << unused) >> unused;
    switch (f.kind) {
    case 'b':
        if (bits > 1) return std::nullopt;
        return int_hash(static_cast<std::int64_t>(bits));
    case 'i':
        return int_hash(signed_bits);
    case 'u':
        return uint_hash(bits);
    case 'f': {
        double v;
        if (n == 8) {
            std::memcpy(&v, &bits, 8);
        } else if (n == 4) {
            float single;
            auto low = static_cast<std::uint32_t>(bits);
            std::memcpy(&single, &low, 4);
            v = single;
        } else {
            return std::nullopt;
        }
        if (std::isnan(v)) return std::nullopt;  // by its identity
        return double_hash(v);
    }
    case 'M':
        if (n != 8 || signed_bits == std::numeric_limits<std::int64_t>::min()) return std::nullopt;  // NaT
        if (f.date_unit < 0) return int_hash(signed_bits);  // a generic one: as its count
        if (f.date_count != 1) return std::nullopt;
        return datetime64_hash(signed_bits, f.date_unit);
    default:
        return std::nullopt;
    }
}

bool Walk::is_array(int id) {
    const Node &n = node(id);
    return n.kind == Kind::Object && ((n.role == Role::Reconstruct && n.built) || n.role == Role::FromBuffer);
}

// A checked array as numpy builds it from its checked state (for the few
// small ones a check reads: block placements, index codes).
py::object Walk::built_array(int id) {
    charge(kArrayBuilt);
    const Node &n = node(id);
    if (n.role == Role::FromBuffer) {
        const Items parts = items(n.made.args);
        py::object buffer = value(parts[0]);
        return w_.frombuffer_(buffer, value(parts[1]), value(parts[2]), value(parts[3]));
    }
    py::object array = w_.reconstruct_(w_.ndarray_class_, py::make_tuple(0), py::bytes("b"));
    const Items parts = items(n.made.state);
    array.attr("__setstate__")(
        py::make_tuple(1, value(parts[1]), value(parts[2]), value(parts[3]), value(parts[4])));
    return array;
}

}  // namespace vesmira::cloud
