// The pickle machine of the reply check: opcodes, stack, memo and frames,
// read exactly as the C unpickler reads them, and the calls and states of
// pickle's own forms and the standard library's values.
#include "cloud/walk.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace vesmira::cloud {

// An optional minus, then decimal digits with no leading zero, and for LONG
// an optional L: the unpickler reads these as that int (none is "00" or
// "01", which INT reads as a bool).
std::optional<WrittenDigits> written_digits(std::string_view text, bool long_line) {
    if (long_line && !text.empty() && text.back() == 'L') text.remove_suffix(1);
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    if (text.empty() || (text.front() == '0' && (text.size() > 1 || negative))) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    return WrittenDigits{negative, text};
}

namespace {

constexpr std::uint8_t kNewTrue = 0x88, kNewFalse = 0x89;

// The least digit limit the interpreter takes, other than none
// (sys.int_info.str_digits_check_threshold): an int of fewer digits prints
// whatever the limit.
constexpr std::uint64_t kLeastDigitLimit = 640;

// Objects that numpy and pandas make empty and then give a state.
bool awaits_state(Role role) {
    switch (role) {
    case Role::Dtype:
    case Role::Reconstruct:
    case Role::DataFrame:
    case Role::Series:
    case Role::SingleBlockManager:
    case Role::DatetimeTZDtype:
    case Role::DatetimeArray:
    case Role::StringArray:
        return true;
    default:
        return false;
    }
}

bool made_empty(Role role) {
    return role == Role::DataFrame || role == Role::Series || role == Role::SingleBlockManager ||
           role == Role::DatetimeTZDtype;
}

// The int of an INT or LONG line as pickle's writers write one that fits
// 64 bits (see written_digits); any other is left for pickle to read.
std::optional<std::int64_t> written_int(std::string_view text, bool long_line) {
    const std::optional<WrittenDigits> written = written_digits(text, long_line);
    if (!written || written->digits.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (char c : written->digits) v = v * 10 + (c - '0');
    return written->negative ? -v : v;
}

bool is_container(Kind kind) {
    return kind == Kind::Tuple || kind == Kind::List || kind == Kind::Dict || kind == Kind::Set ||
           kind == Kind::FrozenSet;
}

}  // namespace

std::uint64_t tree_bound(std::uint64_t size, std::uint64_t sent) {
    if (sent == 0) sent = size;  // it came as it is
    if (sent >= std::uint64_t{1} << 58) return kMostTreeBound;
    return std::min(kTreeAllowance + sent * kTreePerByteSent, kMostTreeBound);
}

std::uint64_t most_made_for(std::uint64_t sent) {
    return saturating_add(kMadeAllowance, saturating_product(sent, kMadePerByteSent));
}

Ledger::Ledger(std::uint64_t sent)
    : work_budget_(saturating_add(kWorkAllowance, saturating_product(sent, kWorkPerByteSent))),
      held_budget_(saturating_add(kHeldAllowance, saturating_product(sent, kHeldPerByteSent))),
      most_weight_(tree_bound(sent, sent)),
      most_made_(most_made_for(sent)) {}

Walk::Walk(const PickleWalker &walker, const unsigned char *data, std::size_t size, std::size_t sent)
    : w_(walker),
      data_(data),
      size_(size),
      ledger_(sent == 0 ? size : sent),  // 0: it came as it is
      nodes_(ledger_),
      fixed_items_(ledger_),
      // a pickle's stack holds parts of its value, each a place at least
      stack_(ledger_, ledger_.most_weight()),
      memo_(ledger_, std::numeric_limits<std::uint64_t>::max()),
      most_weight_(ledger_.most_weight()),
      most_made_(ledger_.most_made()),
      key_facts_(ledger_),
      keys_of_hash_(ledger_) {}

// ================================================================== input

VESMIRA_HOT const unsigned char *Walk::need(std::size_t n) {
    // Inside a frame the unpickler reads from the frame alone: a read past
    // its end skips the rest of the frame there, so that the two readings
    // would part. pickle's writers never split an opcode across frames.
    if (pos_ < frame_end_ && n > frame_end_ - pos_) refuse("pickle");
    if (n > size_ - pos_) stop();  // the unpickler runs out of input here too
    const unsigned char *p = data_ + pos_;
    pos_ += n;
    return p;
}

// A line without its newline. One cut off by the end of the input fails in
// the unpickler too; pickle's writers never cut one off by its frame's end.
std::string_view Walk::line() {
    bool framed = pos_ < frame_end_;
    const void *nl = std::memchr(data_ + pos_, '\n', (framed ? frame_end_ : size_) - pos_);
    if (!nl) {
        if (framed) refuse("pickle");
        stop();
    }
    std::size_t end = static_cast<std::size_t>(static_cast<const unsigned char *>(nl) - data_);
    std::string_view text(reinterpret_cast<const char *>(data_ + pos_), end - pos_);
    pos_ = end + 1;
    return text;
}

// A name on a line of its own, decoded as the unpickler decodes it (UTF-8).
// Where decoding fails the unpickler fails.
py::object Walk::line_text(std::string_view text) {
    PyObject *t = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (!t) {
        PyErr_Clear();
        stop();
    }
    return py::reinterpret_steal<py::object>(t);
}

VESMIRA_HOT std::uint64_t Walk::count_of(int width) {
    std::uint64_t n = little_endian(need(static_cast<std::size_t>(width)), width);
    // Sizes beyond the address space fail in the unpickler.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) stop();
    return n;
}

// ================================================================== nodes

VESMIRA_HOT int Walk::add(Kind kind) {
    return nodes_.add(kind);
}

VESMIRA_HOT int Walk::leaf(Kind kind, std::uint8_t op, std::size_t at, std::size_t payload) {
    int id = add(kind);
    Node &n = node(id);
    n.op = op;
    n.span = {payload, pos_};
    n.head = static_cast<std::uint8_t>(payload - at);  // an opcode and a count of up to 8 bytes
    return id;
}

namespace {

// Whether every byte of `text` is printable ASCII, which repr writes as one
// character, or two (a backslash or quote escaped); with
// `backslash_starts_escape`, no backslash either, since in protocol 0's
// texts one may stand for a character that widens the whole text.
bool prints_plain(const unsigned char *text, std::size_t length, bool backslash_starts_escape) {
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    const std::uint64_t backslashes = backslash_starts_escape ? ones * '\\' : 0;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text + i, 8);
        const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
        const std::uint64_t past_tilde = ((w + ones) | w) & highs;  // 0x7F or more (a carry only past 0xFF)
        const std::uint64_t b = w ^ backslashes;
        const std::uint64_t backslash = backslash_starts_escape ? (b - ones) & ~b & highs : 0;
        if (below_space | past_tilde | backslash) return false;
    }
    for (; i < length; ++i)
        if (text[i] < 0x20 || text[i] > 0x7E || (backslash_starts_escape && text[i] == '\\')) return false;
    return true;
}

// The same for a line of raw-unicode-escape (protocol 0's texts), where
// \uXXXX and \UXXXXXXXX write the characters past U+00FF, and pickle's
// own escapes of a backslash and line ends (\u005c, \u000a) ones within
// it; an escape cut short counts as its widest.
std::uint8_t escaped_char_width(const unsigned char *text, std::size_t length) {
    std::uint8_t width = 1;
    const unsigned char *const end = text + length;
    for (const unsigned char *p = text;
         (p = static_cast<const unsigned char *>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)))) &&
         end - p > 1;
         p += 2) {
        if (p[1] != 'u' && p[1] != 'U') continue;
        const std::size_t digits = p[1] == 'u' ? 4 : 8;
        std::uint32_t code = 0;
        bool whole = static_cast<std::size_t>(end - p - 2) >= digits;
        for (std::size_t i = 0; whole && i < digits; ++i) {
            const unsigned char c = p[2 + i];
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            whole = digit >= 0 && (code >> 28) == 0;
            code = code << 4 | static_cast<std::uint32_t>(digit & 0xF);
        }
        if (!whole) code = p[1] == 'U' ? 0x10000 : 0x100;
        if (code > 0xFFFF) return 4;
        if (code > 0xFF) width = 2;
    }
    return width;
}

// What repr makes for each byte of a text or bytes of `length` at `text`:
// two characters where all print plain, as found for one of
// kPlainTextScanned bytes or more, else up to four (\xff).
std::uint64_t made_per_byte(const unsigned char *text, std::size_t length, bool backslash_starts_escape) {
    return length >= kPlainTextScanned && prints_plain(text, length, backslash_starts_escape) ? kPlainTextMadePerByte
                                                                                             : kTextMadePerByte;
}

}  // namespace

std::uint8_t utf8_char_width(const unsigned char *text, std::size_t length) {
    constexpr std::uint64_t highs = 0x8080808080808080, lows = 0x7F7F7F7F7F7F7F7F;
    std::uint64_t past_latin1 = 0;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text + i, 8);
        const std::uint64_t high = w & highs;
        if (!high) continue;
        // per byte, no carry: the low seven bits plus at most 0x3C
        if (((w & lows) + 0x1010101010101010) & high) return 4;  // 0xF0 or more
        past_latin1 |= ((w & lows) + 0x3C3C3C3C3C3C3C3C) & high;   // 0xC4 or more
    }
    for (; i < length; ++i) {
        if (text[i] >= 0xF0) return 4;
        if (text[i] >= 0xC4) past_latin1 = 1;
    }
    return past_latin1 ? 2 : 1;
}

// A text's or bytes' print, which makes `made` at each place it stands;
// a repr holds a long one's beside what it has written.
VESMIRA_HOT void Walk::set_print_made(int id, std::uint64_t made) {
    node(id).makes = made;
    if (made >= kPrintHeldApart || node(id).details >= 0)
        x(id).made_while_printing = made >= kPrintHeldApart ? made : 0;
}

// A text or bytes read from the input: printed whole at each place it
// stands, into text that grows with its length (what bounds that bounds the
// time too, see kTextMadePerByte). A long one is read for whether it
// prints plain, and a text for how wide its characters are.
VESMIRA_HOT int Walk::printed_leaf(Kind kind, std::uint8_t op, std::size_t at, std::size_t payload) {
    const int id = leaf(kind, op, at, payload);
    const bool on_line = op == 'S' || op == 'V';
    const std::size_t length = pos_ - payload - (on_line ? 1 : 0);  // a line's without its newline
    const unsigned char *text = data_ + payload;
    set_print_made(id, (pos_ - payload) * made_per_byte(text, length, on_line));  // within the input
    if (kind == Kind::Text && widest_char_ < 4) {
        const std::uint8_t width = op == 'V'                           ? escaped_char_width(text, length)
                                   : op == 'S' || op == 'T' || op == 'U' ? 1  // ASCII, as the unpickler decodes them
                                                                         : utf8_char_width(text, length);
        widest_char_ = std::max(widest_char_, width);
    }
    return id;
}

// The bits of the float of an F line, its text as repr writes it; any
// other that float() reads (spaces, underscores, "1e+999") as the largest
// double's, which prints as costly as any float, in repr and in fixed
// point.
std::uint64_t Walk::float_line_bits(int id) {
    const Node &n = node(id);
    const char *text = reinterpret_cast<const char *>(data_ + n.span.payload);
    const char *end = reinterpret_cast<const char *>(data_ + n.span.end) - 1;  // its newline
    double v = 0;
    const std::from_chars_result read = std::from_chars(text, end, v);
    std::uint64_t bits = 0x7FEFFFFFFFFFFFFF;
    if (read.ec == std::errc{} && read.ptr == end) std::memcpy(&bits, &v, sizeof v);
    return bits;
}

// A number written as text or as a long, read by pickle when needed: a
// float or an int past 64 bits weighs what printing it costs, at each
// place it stands.
int Walk::number_leaf(std::uint8_t op, std::size_t at, std::size_t payload) {
    const int id = leaf(Kind::Number, op, at, payload);
    std::uint64_t places;
    if (op == 'F') {
        places = float_printed_beyond(float_line_bits(id));
    } else {
        const std::uint64_t digits = digits_at_most(id);
        places = saturating_add(saturating_product(digits, digits) / kIntDigitsSquaredPerPlace,
                                digits / kIntDigitsPerPlace);
    }
    node(id).printed_beyond =
        static_cast<std::uint16_t>(std::min<std::uint64_t>(places, std::numeric_limits<std::uint16_t>::max()));
    add_weight(id, places);
    return id;
}

VESMIRA_HOT void Walk::hold(int id) {
    Node &n = node(id);
    // Objects made empty are taken only once they have their state.
    if (n.kind == Kind::Object && !n.built && awaits_state(n.role)) refuse("pickle");
    if (n.kind == Kind::Object && n.details >= 0 && !n.held() &&
        details_[static_cast<std::size_t>(n.details)]->unchecked_axes >= 0)
        weigh_unique_checks(id);
    // The reader answers getattr with a function of its own, which only a
    // call may take: as a value it would be none of the reply's.
    if (n.kind == Kind::Global && n.role == Role::Getattr) refuse("pickle");
    if (n.holders < std::numeric_limits<std::uint32_t>::max()) ++n.holders;
}

void Walk::count_walked_once(std::uint64_t places) {
    if (places > most_weight_ - walked_once_) refuse("pickle");
    walked_once_ += places;
}

void Walk::add_weight(int id, std::uint64_t places) {
    Node &n = node(id);
    if (places > most_weight_ - n.weight) refuse("pickle");
    n.weight += places;
}

VESMIRA_HOT void Walk::grow(int parent, int child) {
    const Node &c = node(child);
    if (c.depth >= kMostDepth) refuse("pickle");
    Node &p = node(parent);
    p.depth = std::max<std::uint8_t>(p.depth, static_cast<std::uint8_t>(c.depth + 1));
    p.weight += c.weight;  // each at most most_weight_: no overflow
    if (p.weight > most_weight_) refuse("pickle");
    p.printed = saturating_add(p.printed, c.printed);
    p.makes = saturating_add(p.makes, c.makes);
    if (c.details >= 0) {
        const std::uint64_t printing = details_[static_cast<std::size_t>(c.details)]->made_while_printing;
        if (printing > 0) x(parent).made_while_printing = std::max(x(parent).made_while_printing, printing);
    }
}

// ================================================================== stack

VESMIRA_HOT int Walk::pop() {
    if (stack_.size() <= fence()) stop();
    int id = stack_.back();
    stack_.pop_back();
    return id;
}

// A node popped that nothing took, nor the memo, nor the stack below it, is
// made no more where it is the newest and holds nothing (a leaf, an empty
// container): the next node takes its place, so that values made and popped
// keep no memory. Where it has details, tables may know it by its id.
VESMIRA_HOT void Walk::drop(int id) {
    const Node &n = node(id);
    if (static_cast<std::size_t>(id) + 1 != nodes_.size() || n.held() || n.details >= 0 || id <= newest_memoised_ ||
        n.kind == Kind::Object || n.kind == Kind::Global || n.kind == Kind::None || !items(id).empty() ||
        (!stack_.empty() && stack_.back() == id))
        return;
    nodes_.drop_newest();
}

VESMIRA_HOT int Walk::top() {
    if (stack_.size() <= fence()) stop();
    return stack_.back();
}

std::size_t Walk::pop_mark() {
    if (marks_.empty()) stop();
    std::size_t mark = marks_.back();
    marks_.pop_back();
    return mark;
}

// The items above `from`, taken into a new container.
int Walk::container(Kind kind, std::size_t from) {
    int id = add(kind);
    if (kind == Kind::Tuple) node(id).weight = kTuplePlace;
    const int *taken = stack_.data() + from;
    const std::size_t n = stack_.size() - from;
    for (std::size_t i = 0; i < n; ++i) {
        hold(taken[i]);
        grow(id, taken[i]);
    }
    if (kind == Kind::Dict) count_keys(id, taken, n, 2);
    if (kind == Kind::FrozenSet) count_keys(id, taken, n, 1);
    node(id).fixed = {fixed_items_.add(taken, n), n};
    stack_.resize(from);
    return id;
}

int Walk::tuple_of(std::size_t n) {
    if (stack_.size() < n || stack_.size() - n < fence()) stop();
    return container(Kind::Tuple, stack_.size() - n);
}

// APPEND(S), SETITEM(S) and ADDITEMS: the items above `from` go into the
// container just below them.
void Walk::extend(std::size_t from, Kind kind) {
    if (from > stack_.size() || from <= fence()) stop();
    if (from == stack_.size()) return;  // nothing to add: the unpickler does nothing
    if (kind == Kind::Dict && (stack_.size() - from) % 2) stop();
    int target = stack_[from - 1];
    // Anything but a container of the kind the opcode fills would have its
    // own append, extend, __setitem__ or add called. A container that
    // anything holds (a state, a call's arguments, another container) is
    // filled no more: numpy keeps a dtype's fields dict, and pandas an
    // array's cache, as they were given, and pickle's writers fill every
    // container before they use it.
    if (node(target).kind != kind || node(target).held()) refuse("pickle");
    for (std::size_t i = from; i < stack_.size(); ++i) {
        hold(stack_[i]);
        grow(target, stack_[i]);
    }
    const int *adding = stack_.data() + from;
    const std::size_t n = stack_.size() - from;
    if (kind != Kind::List) count_keys(target, adding, n, kind == Kind::Dict ? 2 : 1);
    // Filled once, as a dict of a few keys is, its items lie in the item
    // store; filled again, as a long list is in batches, in a vector of
    // their own.
    const Items before = items(target);
    if (before.empty()) {
        node(target).fixed = {fixed_items_.add(adding, n), n};
    } else {
        std::vector<int> &held = x(target).items;
        ledger_.make_room(held, (held.empty() ? before.size() : 0) + n);
        if (held.empty()) held.assign(before.begin(), before.end());
        held.insert(held.end(), adding, adding + n);
    }
    stack_.resize(from);
}

// =================================================================== memo

VESMIRA_HOT void Walk::memo_put(std::uint64_t index, int id) {
    // The unpickler sizes its memo by the largest index it is given: none
    // beyond the objects made so far, as pickle's writers number them.
    if (index > nodes_.size()) refuse("pickle");
    newest_memoised_ = std::max(newest_memoised_, id);
    if (index == memo_.size()) {  // the next index, as pickle's writers give them
        memo_.push_back(id);
        ++memo_len_;
        return;
    }
    if (index > memo_.size()) memo_.resize(static_cast<std::size_t>(index) + 1, -1);
    if (memo_[index] < 0) ++memo_len_;
    memo_[index] = id;
}

VESMIRA_HOT int Walk::memo_get(std::uint64_t index) {
    if (index >= memo_.size() || memo_[index] < 0) stop();
    const int id = memo_[index];
    if (node(id).kind == Kind::Text) measure_shared_text(id);
    return id;
}

// A text taken again from the memo prints again at each place that takes
// it, so what its repr makes is found once, in characters, in place of the
// bound its bytes gave (up to four times as many for each byte, and more
// for a name in Chinese): a name repeated down a long list weighs what it
// prints. A text all ASCII is counted from its bytes; any other is printed.
void Walk::measure_shared_text(int id) {
    Node &n = node(id);
    if (n.built) return;  // measured: no text is built otherwise
    n.built = true;
    const unsigned char *text = data_ + n.span.payload;
    const std::size_t length = n.span.end - n.span.payload;
    std::uint64_t chars = 2;  // its quotes
    bool ascii = n.op == 'X' || n.op == 0x8c || n.op == 0x8d;
    for (std::size_t i = 0; ascii && i < length; ++i) {
        const unsigned char c = text[i];
        if (c >= 0x80) ascii = false;
        else chars += c < 0x20 || c == 0x7F ? 4 : c == '\\' || c == '\'' ? 2 : 1;
    }
    charge(length);
    if (!ascii) {
        py::object printed = py::reinterpret_steal<py::object>(PyObject_Repr(value(id).ptr()));
        if (!printed) throw py::error_already_set();
        chars = static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(printed.ptr()));
    }
    Node &measured = node(id);
    measured.makes = std::min(measured.makes, chars);
}

std::uint64_t Walk::decimal_index(std::string_view text) {
    if (text.empty() || text.size() > 18) refuse("pickle");
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') refuse("pickle");
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// ================================================================= values

namespace {

// Objects whose value the walker makes when a check needs it, by calling
// what their pickle calls: the standard library's, numpy's and pandas'
// scalar values, and the zones they hold.
bool made_by_call(Role role) {
    switch (role) {
    case Role::Date:
    case Role::Time:
    case Role::DateTime:
    case Role::TimeDelta:
    case Role::TimeZone:
    case Role::ZoneUnpickle:
    case Role::Decimal:
    case Role::Scalar:
    case Role::Timestamp:
    case Role::UnpickleTimestamp:
    case Role::NaT:
    case Role::Offset:
    case Role::FrozenSet:  // frozenset([items]) before protocol 4
    case Role::Slice:
    case Role::StringDtype:
        return true;
    default:
        return false;
    }
}

// What printing a value made whole costs beyond a place (see
// kDatePrinted); a zone, a Decimal or NaT prints in about a place.
std::uint8_t printed_beyond_of(Role role, bool zoned) {
    switch (role) {
    case Role::Date:
        return kDatePrinted;
    case Role::Time:
    case Role::TimeZone:
        return kTimePrinted;
    case Role::DateTime:
        return kDateTimePrinted;
    case Role::TimeDelta:
        return kTimeDeltaPrinted;
    case Role::Scalar:
        return kNumpyScalarPrinted;
    case Role::Timestamp:
    case Role::UnpickleTimestamp:
        return zoned ? kZonedTimestampPrinted : kTimestampPrinted;
    default:
        return 0;
    }
}

// Roles of the calls whose value is whole once made: no part of it is a
// container its uses walk (an offset holds its holidays, a frozenset and a
// slice their members).
bool made_whole(Role role) {
    return made_by_call(role) && role != Role::Offset && role != Role::FrozenSet && role != Role::Slice &&
           role != Role::StringDtype;
}

}  // namespace

py::object Walk::value(int id, int depth) {
    // Containers are frozen once held, so only one that holds itself,
    // directly or through others, nests without end.
    if (depth > kMostDepth) refuse("pickle");
    // None and the bools are the interpreter's own: nothing to keep
    if (node(id).kind == Kind::None) return py::none();
    if (node(id).kind == Kind::Bool) return py::bool_(node(id).number != 0);
    Details &d = x(id);
    const Kind kind = node(id).kind;
    if (!d.value) {
        py::object v;
        const Node &n = node(id);
        switch (kind) {
        case Kind::Int:
            v = py::int_(n.number);
            break;
        case Kind::Float:
            v = py::float_(n.real);
            break;
        case Kind::Text:
            if (n.op == 'X' || n.op == 0x8c || n.op == 0x8d || n.op == 'V') {
                // decoded as the unpickler decodes them: UTF-8, and a UNICODE
                // line (without its newline) as raw-unicode-escape
                const auto *text = reinterpret_cast<const char *>(data_ + n.span.payload);
                const auto length = static_cast<Py_ssize_t>(n.span.end - n.span.payload);
                PyObject *t = n.op == 'V' ? PyUnicode_DecodeRawUnicodeEscape(text, length - 1, nullptr)
                                          : PyUnicode_DecodeUTF8(text, length, "surrogatepass");
                if (!t) {
                    // The unpickler fails on this text when it reads it.
                    PyErr_Clear();
                    stop();
                }
                v = py::reinterpret_steal<py::object>(t);
                break;
            }
            [[fallthrough]];
        case Kind::Number: {
            // Written as text (protocol 0) or as a long: read as pickle reads it.
            const std::size_t at = n.span.payload - n.head;
            py::bytes op(reinterpret_cast<const char *>(data_ + at), n.span.end - at);
            v = or_stop([&] { return w_.loads_(op + py::bytes(".")); });
            break;
        }
        case Kind::Bytes:
        case Kind::ByteArray: {  // kept as bytes, given out as a new bytearray
            std::string_view bytes = bytes_of(id);
            v = py::bytes(bytes.data(), bytes.size());
            break;
        }
        case Kind::Tuple:
        case Kind::List:
        case Kind::Set:
        case Kind::FrozenSet: {
            const Items members = items(id);
            charge(members.size());
            py::list list;
            for (int item : members) list.append(value(item, depth + 1));
            if (kind == Kind::Tuple) v = py::tuple(list);
            else if (kind == Kind::List) v = std::move(list);
            else if (kind == Kind::Set) v = py::set(list);
            else v = py::reinterpret_steal<py::object>(PyFrozenSet_New(list.ptr()));
            // a member that cannot be hashed fails here as in the unpickler
            if (!v) throw py::error_already_set();
            break;
        }
        case Kind::Dict: {
            const Items members = items(id);
            charge(members.size());
            py::dict dict;
            for (std::size_t i = 0; i + 1 < members.size(); i += 2)
                dict[value(members[i], depth + 1)] = value(members[i + 1], depth + 1);
            v = std::move(dict);
            break;
        }
        case Kind::Global:
            // ZoneInfo, the one class that an admitted call takes as an
            // argument; and any admitted class or function as a member of a
            // key, which hashes and compares it by its identity. Nothing
            // here calls it. The reader answers getattr with a function of
            // its own, which is no value of a reply.
            expect(n.role != Role::Getattr, "pickle");
            v = callee_value(id);
            break;
        case Kind::Object: {
            // other objects are no values that a check reads
            expect(made_by_call(n.role) && n.made.callee >= 0, "pickle");
            py::object callee = callee_value(n.made.callee);
            py::object args = value(n.made.args, depth + 1);
            PyObject *made = PyObject_Call(callee.ptr(), args.ptr(), nullptr);
            if (!made) throw py::error_already_set();
            v = py::reinterpret_steal<py::object>(made);
            break;
        }
        default:
            refuse("pickle");
        }
        // A container nothing holds yet may still be filled.
        if (is_container(kind) && !node(id).held()) return v;
        d.value = v;
    }
    if (kind == Kind::ByteArray) {
        py::object copy = py::reinterpret_steal<py::object>(PyByteArray_FromObject(d.value.ptr()));
        if (!copy) throw py::error_already_set();
        return copy;
    }
    return d.value;
}

// What a call node called: an admitted global, or ZoneInfo._unpickle as the
// reader's getattr gave it.
py::object Walk::callee_value(int id) {
    const Node &n = node(id);
    if (n.kind == Kind::Object) {
        expect(n.role == Role::ZoneUnpickle, "pickle");
        return value(id);
    }
    expect(n.kind == Kind::Global, "pickle");
    // looked up once for each walk: a value made again for each key calls it
    py::object &callee = callees_[n.global];
    if (!callee) callee = py::module_::import(n.global->module).attr(n.global->name);
    return callee;
}

std::string_view Walk::bytes_of(int id) {
    const Node &n = node(id);
    if (n.kind != Kind::Bytes && n.kind != Kind::ByteArray) refuse("pickle");
    if (n.op != 0) return {reinterpret_cast<const char *>(data_ + n.span.payload), n.span.end - n.span.payload};
    // Made by a call (standard_call): bytes() and bytearray() are empty;
    // bytearray(bytes) holds those bytes; _codecs.encode(text, "latin1") and
    // bytearray(text, "latin-1") the text's code points, one byte each,
    // which is how the interpreter holds that text.
    const Items a = items(n.made.args);
    if (a.empty()) return {};
    if (node(a[0]).kind != Kind::Text) return bytes_of(a[0]);
    if (const std::optional<std::string_view> ascii = ascii_text(a[0])) return *ascii;
    py::object text = value(a[0]);  // kept by the text's node
    return {static_cast<const char *>(PyUnicode_DATA(text.ptr())),
            static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()))};
}

std::optional<std::string_view> Walk::ascii_text(int id) {
    const Node &n = node(id);
    if (n.kind != Kind::Text || !(n.op == 'X' || n.op == 0x8c || n.op == 0x8d)) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char *>(data_ + n.span.payload), n.span.end - n.span.payload);
    std::uint64_t high = 0;  // the high bits of its bytes, eight at a time
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        high |= w;
    }
    for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
    if (high & 0x8080808080808080) return std::nullopt;
    return text;
}

bool Walk::is_text(int id, const char *text) {
    if (node(id).kind != Kind::Text) return false;
    return is_exact_text(value(id), text);
}

bool Walk::is_int(int id) {
    Kind kind = node(id).kind;
    return kind == Kind::Int || (kind == Kind::Number && PyLong_CheckExact(value(id).ptr()));
}

bool Walk::is_bool(int id) {
    Kind kind = node(id).kind;
    return kind == Kind::Bool || (kind == Kind::Number && PyBool_Check(value(id).ptr()));
}

int Walk::entry(int dict, const char *key) {
    const Items its = items(dict);
    charge(its.size());
    int found = -1;
    for (std::size_t i = 0; i + 1 < its.size(); i += 2) {
        expect(node(its[i]).kind == Kind::Text, "pickle");
        if (is_text(its[i], key)) {
            expect(found < 0, "pickle");
            found = its[i + 1];
        }
    }
    return found;
}

void Walk::expect_keys(int dict, std::initializer_list<const char *> keys, std::size_t required,
                       const char *what) {
    expect(node(dict).kind == Kind::Dict && items(dict).size() <= 2 * keys.size(), what);
    const Items its = items(dict);
    std::uint32_t seen = 0;
    for (std::size_t i = 0; i < its.size(); i += 2) {
        std::size_t j = 0;
        for (const char *key : keys) {
            if (is_text(its[i], key)) break;
            ++j;
        }
        expect(j < keys.size() && !(seen >> j & 1u), what);
        seen |= 1u << j;
    }
    for (std::size_t j = 0; j < required; ++j) expect(seen >> j & 1u, what);
}

bool Walk::is_nan(int id) {
    Kind kind = node(id).kind;
    if (kind == Kind::Float) return std::isnan(node(id).real);
    // a float written as text (protocol 0) is read to see
    if (kind != Kind::Number) return false;
    py::object v = value(id);
    return PyFloat_CheckExact(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
}

std::optional<std::int64_t> Walk::int64_of(int id) {
    if (node(id).kind == Kind::Int) return node(id).number;
    if (!is_int(id)) return std::nullopt;
    long long n = PyLong_AsLongLong(value(id).ptr());
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return n;
}

std::int64_t Walk::small_int(int id, const char *what) {
    expect(is_int(id), what);
    return as_int64(value(id), what);
}

// The decimal digits of an int written as a long (at most 8 * log10(2) a
// byte) or as an INT or LONG line, which pickle reads in the base its
// prefix names (at most log10(16) a character, in hexadecimal).
std::uint64_t Walk::digits_at_most(int number) {
    const Node &n = node(number);
    const std::uint64_t length = n.span.end - n.span.payload;
    return (n.op == 'I' || n.op == 'L' ? length * 1240 : length * 2467) / 1024 + 1;
}

// The interpreter prints no int of more decimal digits than its limit
// (sys.get_int_max_str_digits(); none at 0): a value holding a longer one
// would decode, then fail when printed. LONG4 holds such an int, and so do
// INT and LONG lines in a base of a power of two, which the limit does not
// bound (LONG1's 255 bytes print within the least limit there is).
void Walk::expect_printable(int number) {
    if (digits_at_most(number) < kLeastDigitLimit) return;
    py::object sys = py::module_::import("sys");
    if (!py::hasattr(sys, "get_int_max_str_digits")) return;
    auto limit = sys.attr("get_int_max_str_digits")().cast<std::int64_t>();
    if (limit == 0 || digits_at_most(number) < static_cast<std::uint64_t>(limit)) return;
    if (limit != printable_limit_) {  // (making the power costs ~0.1 ms)
        py::object bound =
            py::reinterpret_steal<py::object>(PyNumber_Power(py::int_(10).ptr(), py::int_(limit).ptr(), Py_None));
        if (!bound) throw py::error_already_set();
        printable_bound_ = std::move(bound);
        printable_limit_ = limit;
    }
    py::object magnitude = py::reinterpret_steal<py::object>(PyNumber_Absolute(value(number).ptr()));
    if (!magnitude) throw py::error_already_set();
    const int printable = PyObject_RichCompareBool(magnitude.ptr(), printable_bound_.ptr(), Py_LT);
    if (printable < 0) throw py::error_already_set();
    expect(printable == 1, "pickle");
}

// =================================================================== walk

void Walk::run() {
    for (;;) {
        std::size_t at = pos_;
        std::uint8_t op = *need(1);
        switch (op) {
        case '(':  // MARK
            ledger_.make_room(marks_, 1);
            marks_.push_back(stack_.size());
            break;
        case '.': {  // STOP
            const int value = pop();
            hold(value);
            expect_rows_unprinted();
            // and what its arrays print, where nothing prints them as its own
            // what its prints write, a quarter more as repr grows its text,
            // and what one print holds beside it
            const std::uint64_t printing = node(value).details < 0 ? 0 : x(value).made_while_printing;
            const Node &whole = node(value);
            const std::uint64_t made = saturating_add(saturating_add(whole.makes, whole.makes / 4), printing);
            if (whole.weight > most_weight_ - walked_once_ ||
                whole.printed > most_weight_ - walked_once_ - whole.weight ||
                saturating_product(made, widest_char_) > most_made_)
                refuse("pickle");
            return;
        }
        case '0':  // POP
            if (!marks_.empty() && marks_.back() == stack_.size()) marks_.pop_back();
            else drop(pop());
            break;
        case '1':  // POP_MARK
            stack_.resize(pop_mark());
            break;
        case '2':  // DUP
            push(top());
            break;
        case 'N':  // one node for every None, as there is one None
            if (none_ < 0) none_ = add(Kind::None);
            push(none_);
            break;
        case kNewTrue:
        case kNewFalse: {
            int id = add(Kind::Bool);
            node(id).number = op == kNewTrue;
            push(id);
            break;
        }
        case 'J': {  // BININT
            auto v = static_cast<std::int32_t>(little_endian(need(4), 4));
            int id = add(Kind::Int);
            node(id).number = v;
            push(id);
            break;
        }
        case 'K':    // BININT1
        case 'M': {  // BININT2
            int width = op == 'K' ? 1 : 2;
            std::uint64_t v = little_endian(need(static_cast<std::size_t>(width)), width);
            int id = add(Kind::Int);
            node(id).number = static_cast<std::int64_t>(v);
            push(id);
            break;
        }
        case 0x8a: {  // LONG1
            std::size_t n = *need(1);
            std::size_t payload = pos_;
            const unsigned char *p = need(n);
            if (n >= 1 && n <= 8) {
                std::uint64_t v = little_endian(p, static_cast<int>(n));
                if (n < 8 && (p[n - 1] & 0x80)) v |= ~std::uint64_t{0} << (8 * n);
                int id = add(Kind::Int);
                node(id).number = static_cast<std::int64_t>(v);
                push(id);
            } else {
                push(number_leaf(op, at, payload));
            }
            break;
        }
        case 0x8b: {  // LONG4
            auto n = static_cast<std::int32_t>(little_endian(need(4), 4));
            if (n < 0) stop();
            std::size_t payload = pos_;
            need(static_cast<std::size_t>(n));
            int id = number_leaf(op, at, payload);
            expect_printable(id);
            push(id);
            break;
        }
        case 'I':  // INT, LONG, FLOAT: text read by pickle when needed
        case 'L':
        case 'F': {
            std::size_t payload = pos_;
            const std::string_view text = line();
            if (op == 'I' && (text == "00" || text == "01")) {  // False and True, as protocols 0 and 1 write them
                int id = add(Kind::Bool);
                node(id).number = text[1] == '1';
                push(id);
                break;
            }
            if (op != 'F') {
                if (const std::optional<std::int64_t> v = written_int(text, op == 'L')) {
                    int id = add(Kind::Int);
                    node(id).number = *v;
                    push(id);
                    break;
                }
            }
            const int id = number_leaf(op, at, payload);
            if (op != 'F') expect_printable(id);
            push(id);
            break;
        }
        case 'G': {  // BINFLOAT
            const unsigned char *p = need(8);
            std::uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
            double v;
            std::memcpy(&v, &bits, sizeof v);
            int id = add(Kind::Float);
            Node &n = node(id);
            n.real = v;
            n.printed_beyond = float_printed_beyond(bits);
            n.weight = 1 + n.printed_beyond;
            push(id);
            break;
        }
        case 'S':  // STRING, UNICODE: texts in protocol 0
        case 'V': {
            std::size_t payload = pos_;
            line();
            push(printed_leaf(Kind::Text, op, at, payload));
            break;
        }
        case 'T':    // BINSTRING: an unsigned size, as the unpickler reads it
        case 'U': {  // SHORT_BINSTRING
            std::uint64_t n = op == 'T' ? little_endian(need(4), 4) : *need(1);
            std::size_t payload = pos_;
            need(n);
            push(printed_leaf(Kind::Text, op, at, payload));
            break;
        }
        case 'X':     // BINUNICODE
        case 0x8c:    // SHORT_BINUNICODE
        case 0x8d: {  // BINUNICODE8
            std::uint64_t n = count_of(op == 'X' ? 4 : op == 0x8c ? 1 : 8);
            std::size_t payload = pos_;
            need(n);
            push(printed_leaf(Kind::Text, op, at, payload));
            break;
        }
        case 'B':     // BINBYTES
        case 'C':     // SHORT_BINBYTES
        case 0x8e:    // BINBYTES8
        case 0x96: {  // BYTEARRAY8
            const int width = op == 'B' ? 4 : op == 'C' ? 1 : 8;
            std::uint64_t n = count_of(width);
            std::size_t payload = pos_;
            // (a count past what any bytes can hold fails in the unpickler
            // before it makes room)
            if (n > size_ - payload && pos_ >= frame_end_ &&
                n <= static_cast<std::uint64_t>(std::numeric_limits<Py_ssize_t>::max()) - 64) {
                short_count_at_ = payload - static_cast<std::size_t>(width);
                short_count_width_ = width;
            }
            need(n);
            push(printed_leaf(op == 0x96 ? Kind::ByteArray : Kind::Bytes, op, at, payload));
            break;
        }
        case ')':
            push(container(Kind::Tuple, stack_.size()));
            break;
        case 0x85:
        case 0x86:
        case 0x87:
            push(tuple_of(op - 0x84u));
            break;
        case 't':
            push(container(Kind::Tuple, pop_mark()));
            break;
        case ']':
            push(container(Kind::List, stack_.size()));
            break;
        case 'l':
            push(container(Kind::List, pop_mark()));
            break;
        case '}':
            push(container(Kind::Dict, stack_.size()));
            break;
        case 'd': {
            std::size_t from = pop_mark();
            if ((stack_.size() - from) % 2) stop();
            push(container(Kind::Dict, from));
            break;
        }
        case 0x8f:  // EMPTY_SET
            push(container(Kind::Set, stack_.size()));
            break;
        case 0x91:  // FROZENSET
            push(container(Kind::FrozenSet, pop_mark()));
            break;
        case 'a':  // APPEND
            if (stack_.empty()) stop();
            extend(stack_.size() - 1, Kind::List);
            break;
        case 'e':  // APPENDS
            extend(pop_mark(), Kind::List);
            break;
        case 's':  // SETITEM
            if (stack_.size() < 2) stop();
            extend(stack_.size() - 2, Kind::Dict);
            break;
        case 'u':  // SETITEMS
            extend(pop_mark(), Kind::Dict);
            break;
        case 0x90:  // ADDITEMS
            extend(pop_mark(), Kind::Set);
            break;
        case 'c': {  // GLOBAL
            std::string_view module = line(), name = line();
            py::object m = line_text(module);
            global(m, line_text(name));
            break;
        }
        case 0x93: {  // STACK_GLOBAL
            int name = pop(), module = pop();
            auto text = [&](int id) {
                if (node(id).kind == Kind::Text) return value(id);
                if (node(id).kind == Kind::Object) refuse("pickle");
                stop();  // "STACK_GLOBAL requires str"
            };
            py::object m = text(module);
            global(m, text(name));
            break;
        }
        case 'R':     // REDUCE
        case 0x81: {  // NEWOBJ
            int args = pop();
            call(pop(), args, op);
            break;
        }
        case 'b': {  // BUILD
            if (stack_.size() < 2 || stack_.size() - 2 < fence()) stop();
            int state = pop();
            build(top(), state);
            break;
        }
        case 'g':  // GET
            push(memo_get(decimal_index(line())));
            break;
        case 'h':
            push(memo_get(*need(1)));
            break;
        case 'j':
            push(memo_get(little_endian(need(4), 4)));
            break;
        case 'p': {  // PUT
            std::uint64_t index = decimal_index(line());
            memo_put(index, top());
            break;
        }
        case 'q': {
            std::uint64_t index = *need(1);
            memo_put(index, top());
            break;
        }
        case 'r': {
            std::uint64_t index = little_endian(need(4), 4);
            memo_put(index, top());
            break;
        }
        case 0x94:  // MEMOIZE
            memo_put(memo_len_, top());
            break;
        case 0x80:  // PROTO
            if (*need(1) > 5) stop();
            break;
        case 0x95: {  // FRAME
            // A frame begun inside another would be read by the unpickler
            // from past the outer one's end; pickle's writers never nest them.
            if (pos_ < frame_end_) refuse("pickle");
            std::uint64_t n = count_of(8);
            if (n > size_ - pos_) stop();
            frame_end_ = pos_ + n;
            break;
        }
        case 0x98:  // READONLY_BUFFER: bytes stay as they are
            // A byte array would become a memoryview, which no copy or
            // pickle takes. pickle writes a read-only buffer as bytes, and
            // this opcode after a byte array never.
            expect(node(top()).kind == Kind::Bytes, "pickle");
            break;
        case 'P':     // PERSID, BINPERSID, NEXT_BUFFER: the reader has no
        case 'Q':     // persistent_load and no out-of-band buffers, so the
        case 0x97:    // unpickler fails here
        default:      // as it does on an unknown opcode
            stop();
        case 'i':     // INST, OBJ, NEWOBJ_EX: forms no writer uses for the
        case 'o':     // admitted types
        case 0x92:
        case 0x82:  // EXT1, EXT2, EXT4: the extension registry is not the allow-list
        case 0x83:
        case 0x84:
            refuse("pickle");
        }
    }
}

void Walk::global(py::object module, py::object name) {
    const Admitted &admitted = w_.role_of_(module, name);  // refuses a name outside the allow-list
    int id = add(Kind::Global);
    node(id).role = admitted.role;
    node(id).global = &admitted;
    push(id);
}

// ================================================================== calls

void Walk::call(int callee, int args, std::uint8_t op) {
    if (!is_global(callee, Role::Getattr)) hold(callee);
    hold(args);
    if (node(args).kind != Kind::Tuple) {
        if (node(args).kind == Kind::Object || node(args).kind == Kind::Global) refuse("pickle");
        stop();  // arguments that are no tuple fail in the unpickler
    }
    Role role;
    const Admitted *admitted = nullptr;
    if (node(callee).kind == Kind::Global) {
        role = node(callee).role;
        admitted = node(callee).global;
    } else if (is_object(callee, Role::ZoneUnpickle)) {
        role = Role::ZoneUnpickle;
    } else {
        // Calling a value: the unpickler fails for plain ones, and the walker
        // follows no call of an object's own.
        if (node(callee).kind == Kind::Object) refuse("pickle");
        stop();
    }
    int result = add(Kind::Object);
    node(result).role = role;
    node(result).made = {callee, args, -1};
    grow(result, args);
    const Items a = items(args);
    // The uses of a value its call makes whole (a date, a Timestamp, a
    // number, a numpy scalar) walk the value, not what made it: the dtype
    // of a calendar's dates is no part of each date. A numpy scalar keeps
    // what its data holds (the objects of a record).
    if (made_whole(role)) {
        const bool zoned = a.size() >= 3 && !is_none(a[2]);  // a Timestamp's zone
        node(result).printed_beyond = printed_beyond_of(role, zoned);
        node(result).printed = 0;
        const bool holds_data = role == Role::Scalar && a.size() == 2;
        node(result).weight = 1 + node(result).printed_beyond + (holds_data ? node(a[1]).weight : 0);
        node(result).makes = holds_data ? node(a[1]).makes : 0;
    }
    if (op == 0x81) {
        // NEWOBJ makes pandas' objects empty, to be given their state
        expect(made_empty(role) && a.empty(), "pickle");
        push(result);
        return;
    }
    switch (role) {
    case Role::Dtype:
        // numpy writes dtype(typestr, False, True); the state follows
        expect(a.size() == 3 && node(a[0]).kind == Kind::Text && is_bool(a[1]) && !truthy(value(a[1])) &&
                   is_bool(a[2]) && truthy(value(a[2])),
               "numpy.dtype");
        break;
    case Role::Reconstruct:
        // numpy writes _reconstruct(ndarray, (0,), b"b")
        expect(a.size() == 3 && is_global(a[0], Role::Ndarray) && node(a[1]).kind == Kind::Tuple &&
                   items(a[1]).size() == 1 && is_int(items(a[1])[0]) && small_int(items(a[1])[0], "numpy.ndarray") == 0 &&
                   is_bytes(a[2]) && bytes_of(a[2]) == "b",
               "numpy.ndarray");
        break;
    case Role::Scalar:
        judge_scalar(args);
        if (const std::uint16_t beyond = scalar_printed_beyond(a); beyond > node(result).printed_beyond) {
            add_weight(result, beyond - node(result).printed_beyond);
            node(result).printed_beyond = beyond;
        }
        // a record prints field by field, at each place it stands
        if (is_record(result)) {
            const RecordPrint printed = record_print(a[0]);
            add_weight(result, saturating_add(saturating_add(kRecordScalarPrinted,
                                                             values_printed(printed.values, kRecordScalarFieldPrinted)),
                                              values_printed(printed.read - printed.values, kArrayValuePrinted)));
        }
        break;
    case Role::FromBuffer:
        judge_frombuffer(result, args);
        break;
    case Role::StringDtype:
        // StringDtype("python", nan): the texts of a str column
        expect(a.size() == 2 && is_text(a[0], "python") && is_nan(a[1]), "pandas.StringDtype");
        break;
    case Role::BlockManager:
        judge_block_manager(result, args);
        break;
    case Role::UnpickleBlock:
        judge_block(result, args);
        break;
    case Role::UnpickleNDArrayBacked:
        // __pyx_unpickle_NDArrayBacked(cls, checksum, None), then BUILD
        expect(a.size() == 3 && (is_global(a[0], Role::DatetimeArray) || is_global(a[0], Role::StringArray)) &&
                   is_int(a[1]) && is_none(a[2]),
               "pandas");
        node(result).role = node(a[0]).role;
        break;
    case Role::NewIndex:
    case Role::NewDatetimeIndex:
        judge_new_index(result, args, role == Role::NewDatetimeIndex);
        break;
    case Role::Timestamp:
    case Role::UnpickleTimestamp:
        judge_timestamp(a, role == Role::UnpickleTimestamp);
        break;
    case Role::NaT:
        expect(a.size() == 1 && is_none(a[0]), "pandas.NaT");
        break;
    case Role::Offset:
        judge_offset(*admitted, a);
        break;
    default:
        standard_call(role, result, a);
    }
    push(result);
}

void Walk::charge_read(int id) {
    const Node &n = node(id);
    if (n.op != 0) charge(n.span.end - n.span.payload);  // a text, bytes or number of the reply
    else charge(bytes_of(id).size());                    // bytes made by a call
}

namespace {

constexpr std::uint8_t kFold = 0x80;  // the fold, in the hour of a time and the month of a datetime

bool is_leap_year(unsigned year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

bool is_day(unsigned year, unsigned month, unsigned day) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    return day <= kDays[month - 1] + (month == 2 && is_leap_year(year));
}

// hour, minute, second and microsecond from `p`; the fold already taken off
bool is_time_of_day(unsigned hour, const unsigned char *p) {
    std::uint32_t microsecond = static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 8 | p[4];
    return hour < 24 && p[0] < 60 && p[1] < 60 && microsecond < 1'000'000;
}

}  // namespace

// Bytes made by a call (the form of every bytes before protocol 3, a numpy
// scalar's data among them) weigh and print as the same bytes in the reply
// would: their value holds none of the call's arguments, and a line's
// escapes (\u0000 for a zero byte) print as the byte does.
void Walk::weigh_as_bytes(int id) {
    const std::string_view bytes = bytes_of(id);
    Node &n = node(id);
    n.weight = 1;
    n.printed = 0;
    set_print_made(id, bytes.size() * made_per_byte(reinterpret_cast<const unsigned char *>(bytes.data()),
                                                    bytes.size(), false));
}

// The state a date, time or datetime pickles as, checked field by field as
// their constructors check them: the interpreter's own reading of a state
// checks only the month (the hour, for a time), and a value made with a day
// or an hour out of range breaks when it is printed, hashed or added to.
//   date      year (2 bytes, high first), month, day
//   time      hour (fold in its top bit), minute, second, microsecond (3 bytes)
//   datetime  year (2 bytes), month (fold in its top bit), day, then as a time
void Walk::expect_date_state(Role role, int state) {
    expect(is_bytes(state), "datetime");
    std::string_view b = bytes_of(state);
    const auto *p = reinterpret_cast<const unsigned char *>(b.data());
    bool admitted = false;
    switch (role) {
    case Role::Date:
        admitted = b.size() == 4 && is_day(p[0] << 8 | p[1], p[2], p[3]);
        break;
    case Role::Time:
        admitted = b.size() == 6 && is_time_of_day(p[0] & ~kFold, p + 1);
        break;
    default:  // datetime
        admitted = b.size() == 10 && is_day(p[0] << 8 | p[1], p[2] & ~kFold, p[3]) && is_time_of_day(p[4], p + 5);
        break;
    }
    expect(admitted, "datetime");
}

// The calls of pickle's own forms (bytes, byte arrays, sets and objects in
// the older protocols) and of the standard library's values.
void Walk::standard_call(Role role, int result, Items a) {
    switch (role) {
    case Role::Date:  // date(bytes)
        expect(a.size() == 1, "datetime");
        expect_date_state(role, a[0]);
        break;
    case Role::Time:  // time(bytes) and datetime(bytes), with their zone
    case Role::DateTime:
        expect(a.size() == 1 || (a.size() == 2 && is_zone(a[1])), "datetime");
        expect_date_state(role, a[0]);
        break;
    case Role::TimeDelta:  // timedelta(days, seconds, microseconds)
        expect(a.size() == 3 && is_int(a[0]) && is_int(a[1]) && is_int(a[2]), "datetime");
        break;
    case Role::TimeZone:  // timezone(offset) and timezone(offset, name)
        expect((a.size() == 1 || (a.size() == 2 && node(a[1]).kind == Kind::Text)) &&
                   is_object(a[0], Role::TimeDelta),
               "datetime");
        break;
    case Role::Getattr:
        // getattr(ZoneInfo, "_unpickle"); the reader's getattr refuses any
        // other attribute by its name, and nothing calls what it would give
        if (a.size() == 2 && is_global(a[0], Role::ZoneInfo) && is_text(a[1], "_unpickle"))
            node(result).role = Role::ZoneUnpickle;
        break;
    case Role::ZoneUnpickle:  // ZoneInfo._unpickle(key, from_cache)
        expect(a.size() == 2 && node(a[0]).kind == Kind::Text && is_int(a[1]), "zoneinfo");
        // a zone not in the cache is read from its file and parsed, at each
        // call that asks for none from the cache, and at any other once the
        // cache has let it go
        charge_read(a[0]);
        charge(kZoneLoad);
        node(result).role = Role::TimeZone;
        break;
    case Role::Decimal:  // Decimal(text)
        expect(a.size() == 1 && node(a[0]).kind == Kind::Text, "decimal");
        charge_read(a[0]);
        node(result).makes = node(a[0]).makes;  // printed digit by digit, as its text was
        break;
    case Role::Set:  // set([items]) and frozenset([items]) before protocol 4
    case Role::FrozenSet:
        expect(a.size() == 1 && node(a[0]).kind == Kind::List, "pickle");
        count_keys(result, items(a[0]).data(), items(a[0]).size(), 1);
        break;
    case Role::Bytes:  // bytes(): empty bytes before protocol 3
        expect(a.empty(), "pickle");
        node(result).kind = Kind::Bytes;  // bytes_of reads them from the call
        weigh_as_bytes(result);
        break;
    case Role::CodecsEncode:  // _codecs.encode(text, "latin1"): bytes before protocol 3
    case Role::Bytearray: {   // bytearray(), bytearray(bytes), bytearray(text, "latin-1")
        if (role == Role::Bytearray && a.size() == 1) {
            expect(is_bytes(a[0]), "pickle");
        } else if (!(role == Role::Bytearray && a.empty())) {
            expect(a.size() == 2 && node(a[0]).kind == Kind::Text &&
                       is_text(a[1], role == Role::Bytearray ? "latin-1" : "latin1"),
                   "pickle");
            // The interpreter holds a text of code points below 256 one byte
            // each: those bytes are its encoding. Any other text fails to
            // encode in the unpickler too.
            if (!ascii_text(a[0]) && PyUnicode_KIND(value(a[0]).ptr()) != PyUnicode_1BYTE_KIND) stop();
        }
        if (!a.empty()) charge_read(a[0]);
        // bytes_of reads them from the call each time they are asked for:
        // the walk keeps no copy, however often one text is encoded
        node(result).kind = role == Role::Bytearray ? Kind::ByteArray : Kind::Bytes;
        weigh_as_bytes(result);
        break;
    }
    case Role::Reconstructor: {
        // copyreg._reconstructor(cls, object, None): protocols 0 and 1 make
        // pandas' empty objects this way. Any other class or base would have
        // its own __init__ run on an object of another class.
        expect(a.size() == 3 && node(a[0]).kind == Kind::Global && made_empty(node(a[0]).role) &&
                   is_global(a[1], Role::ObjectClass) && is_none(a[2]),
               "pickle");
        node(result).role = node(a[0]).role;
        break;
    }
    case Role::Slice:  // slice(start, stop, step): a block's columns
        expect(a.size() == 3, "pickle");
        for (int part : a) expect(is_int(part) || is_none(part), "pickle");
        break;
    default:
        // classes admitted only as what a reconstructor, getattr or an
        // index's constructor is given
        refuse("pickle");
    }
}

// ================================================================== BUILD

void Walk::build(int inst, int state) {
    hold(state);
    // A state applies once, to an object nothing holds yet.
    {
        const Node &target = node(inst);
        expect(target.kind == Kind::Object && !target.built && !target.held(), "pickle");
    }
    node(inst).built = true;
    node(inst).made.state = state;
    grow(inst, state);
    switch (node(inst).role) {
    case Role::Dtype:
        x(inst).value = judge_dtype(node(inst).made.args, state);
        break;
    case Role::Reconstruct:
        judge_array(inst, state);
        break;
    case Role::DatetimeArray:
    case Role::StringArray:
        judge_backed(inst, state);
        break;
    case Role::DataFrame:
    case Role::Series:
        judge_frame(inst, state);
        break;
    case Role::SingleBlockManager:
        judge_single_manager(inst, state);
        break;
    case Role::DatetimeTZDtype:
        judge_datetime_tz_dtype(inst, state);
        break;
    default:
        refuse("pickle");
    }
}

// ================================================================== entry

PickleWalker::PickleWalker(py::module_ &m, GlobalRole role_of)
    : module_(m),
      role_of_(std::move(role_of)),
      loads_(py::module_::import("pickle").attr("loads")),
      dtype_class_(py::module_::import("numpy").attr("dtype")),
      ndarray_class_(py::module_::import("numpy").attr("ndarray")),
      reconstruct_(py::module_::import("numpy._core.multiarray").attr("_reconstruct")),
      frombuffer_(py::module_::import("numpy._core.numeric").attr("_frombuffer")),
      judged_dtypes_(py::dict()) {}

PickleWalker::Checked PickleWalker::check(py::handle data, std::size_t sent) const {
    // the unpickler reports what it cannot read
    if (!PyBytes_Check(data.ptr())) return {false, std::numeric_limits<std::size_t>::max()};
    // A reference of our own: the bytes stay put while the walk calls Python.
    py::object held = py::reinterpret_borrow<py::object>(data);
    const auto *bytes = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(held.ptr()));
    Walk walk(*this, bytes, static_cast<std::size_t>(PyBytes_GET_SIZE(held.ptr())), sent);
    const char *refused = nullptr;
    try {
        bool whole = true;
        try {
            walk.run();
        } catch (const Break &) {
            whole = false;  // the unpickler builds what comes before the fault
        }
        walk.judge_times_at_the_ends();
        return {whole, walk.read(), walk.short_count_at(), walk.short_count_width()};
    } catch (const Refusal &refusal) {
        refused = refusal.what;
    } catch (const Break &) {
        refused = "pickle";  // a fault found once the walk has read all it reads can no longer be cut at
    } catch (const std::bad_alloc &) {
        refused = "pickle";  // what the check keeps of the reply does not fit
    } catch (const py::error_already_set &err) {
        // A refused name passes as it is; any other error is a value no
        // check expected.
        if (!err.matches(PyExc_Exception) || err.matches(module_.attr("APIException"))) throw;
        refused = "pickle";
    }
    refuse(refused);
}

void PickleWalker::refuse(const char *what) const {
    raise_exception(module_.attr("APIException")(percent_format("不支持的数据格式(%s).", py::str(what))));
}

}  // namespace vesmira::cloud
