#include "cloud/pickle_walker.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesmira::cloud {

namespace {

// The walk ends early in two ways. A Refusal is a state, call or opcode the
// walker cannot vouch for: the reply is refused. At a Break the pickle is
// broken where the C unpickler fails as well (end of input, an unknown
// opcode, a stack underflow, a memo miss): nothing after that point runs, and
// the unpickler reports the fault in its own words.
struct Refusal {
    const char *what;
};
struct Break {};

[[noreturn]] void refuse(const char *what) { throw Refusal{what}; }
[[noreturn]] void stop() { throw Break{}; }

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

// What only containers, objects and byte strings carry.
struct Details {
    std::vector<int> items;
    std::int64_t length = -1;             // bytes: their length; indexes: their entries, when known
    int args = -1, state = -1;            // objects: their arguments and the state of their BUILD
    std::vector<std::int64_t> shape;      // arrays (and the arrays of pandas values), once built
    std::vector<std::int64_t> placement;  // blocks: the columns they hold
    int dtype = -1;                       // arrays: the dtype node
    py::object value;                     // dtypes: the dtype numpy will hold; a materialised value
};

// One object of the pickle. Kept small: a frame's text column is a node for
// each of its texts.
struct Node {
    Kind kind;
    Role role = Role::Plain;
    std::uint8_t op = 0;      // the opcode of a leaf
    bool used = false;        // taken into a container, a call or a state
    bool built = false;       // its BUILD was applied
    std::size_t at = 0;       // a leaf: where its opcode starts
    std::size_t payload = 0;  // a leaf: where its payload starts
    std::size_t end = 0;      // a leaf: where its payload ends
    union {
        std::int64_t number = 0;  // Bool and Int
        double real;              // Float
    };
    mutable std::unique_ptr<Details> details;

    Details &x() const {
        if (!details) details = std::make_unique<Details>();
        return *details;
    }
};

constexpr std::uint8_t kNewTrue = 0x88, kNewFalse = 0x89;

// Values a check reads nest as deep as numpy's and pandas' states do; deeper
// ones are refused before they can exhaust the stack.
constexpr int kValueDepth = 32;

// The most columns a slice may place in one block.
constexpr std::int64_t kMostPositions = std::int64_t{1} << 24;

// numpy's dtype flags.
constexpr long kAlignedStruct = 0x80;

std::uint64_t little_endian(const unsigned char *p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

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

bool is_exact_int(py::handle v) { return PyLong_CheckExact(v.ptr()); }

bool is_text_value(py::handle v, const char *text) {
    return PyUnicode_CheckExact(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
}

}  // namespace

class Walk {
  public:
    Walk(const PickleWalker &walker, const unsigned char *data, std::size_t size)
        : w_(walker), data_(data), size_(size) {}

    void run();

  private:
    const PickleWalker &w_;
    const unsigned char *data_;
    std::size_t size_, pos_ = 0;
    std::vector<Node> nodes_;
    std::vector<int> stack_;
    std::vector<std::size_t> marks_;
    std::vector<int> memo_;  // -1: empty
    std::unordered_map<std::uint64_t, int> far_memo_;
    std::size_t memo_len_ = 0;

    // ------------------------------------------------------------ input
    const unsigned char *need(std::size_t n) {
        if (n > size_ - pos_) stop();  // the unpickler runs out of input here too
        const unsigned char *p = data_ + pos_;
        pos_ += n;
        return p;
    }
    // A line without its newline; a line cut off by the end of input is
    // read by the unpickler in ways the walker does not follow.
    std::string_view line() {
        const void *nl = std::memchr(data_ + pos_, '\n', size_ - pos_);
        if (!nl) refuse("pickle");
        std::size_t end = static_cast<const unsigned char *>(nl) - data_;
        std::string_view text(reinterpret_cast<const char *>(data_ + pos_), end - pos_);
        pos_ = end + 1;
        return text;
    }
    // A name on a line of its own, decoded as the unpickler decodes it: UTF-8
    // for GLOBAL, ASCII for INST. Where decoding fails the unpickler fails.
    py::object line_text(std::string_view text, bool ascii) {
        auto size = static_cast<Py_ssize_t>(text.size());
        PyObject *t = ascii ? PyUnicode_DecodeASCII(text.data(), size, "strict")
                            : PyUnicode_DecodeUTF8(text.data(), size, "strict");
        if (!t) {
            PyErr_Clear();
            stop();
        }
        return py::reinterpret_steal<py::object>(t);
    }
    std::uint64_t count_of(int width) {
        std::uint64_t n = little_endian(need(width), width);
        // Sizes beyond the address space fail in the unpickler.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) stop();
        return n;
    }

    // ------------------------------------------------------------ nodes
    int add(Kind kind) {
        nodes_.push_back(Node{kind});
        return static_cast<int>(nodes_.size() - 1);
    }
    int leaf(Kind kind, std::uint8_t op, std::size_t at, std::size_t payload) {
        int id = add(kind);
        Node &n = nodes_[id];
        n.op = op;
        n.at = at;
        n.payload = payload;
        n.end = pos_;
        if (kind == Kind::Bytes || kind == Kind::ByteArray) n.x().length = static_cast<std::int64_t>(pos_ - payload);
        return id;
    }
    Node &node(int id) { return nodes_[static_cast<std::size_t>(id)]; }
    // A node taken into a container, a call or a state. Objects that numpy
    // and pandas make empty and then give a state are taken only once they
    // have it.
    void use(int id) {
        Node &n = node(id);
        if (n.kind == Kind::Object && !n.built && awaits_state(n.role)) refuse("pickle");
        n.used = true;
    }

    // ------------------------------------------------------------ stack
    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    void push(int id) { stack_.push_back(id); }
    int pop() {
        if (stack_.size() <= fence()) stop();
        int id = stack_.back();
        stack_.pop_back();
        return id;
    }
    int top() {
        if (stack_.size() <= fence()) stop();
        return stack_.back();
    }
    std::size_t pop_mark() {
        if (marks_.empty()) stop();
        std::size_t mark = marks_.back();
        marks_.pop_back();
        return mark;
    }
    // The items above `from`, taken into a new container.
    std::vector<int> take_from(std::size_t from) {
        std::vector<int> items(stack_.begin() + static_cast<std::ptrdiff_t>(from), stack_.end());
        stack_.resize(from);
        for (int id : items) use(id);
        return items;
    }
    int container(Kind kind, std::vector<int> items) {
        int id = add(kind);
        node(id).x().items = std::move(items);
        return id;
    }
    int tuple_of(std::size_t n) {
        if (stack_.size() < n || stack_.size() - n < fence()) stop();
        return container(Kind::Tuple, take_from(stack_.size() - n));
    }

    // ------------------------------------------------------------ memo
    void memo_put(std::uint64_t index, int id) {
        bool was_empty;
        if (index < (1u << 24)) {
            if (index >= memo_.size()) memo_.resize(static_cast<std::size_t>(index) + 1, -1);
            was_empty = memo_[index] < 0;
            memo_[index] = id;
        } else {
            was_empty = far_memo_.insert_or_assign(index, id).second;
        }
        if (was_empty) ++memo_len_;
    }
    int memo_get(std::uint64_t index) {
        if (index < memo_.size() && memo_[index] >= 0) return memo_[index];
        auto found = far_memo_.find(index);
        if (found == far_memo_.end()) stop();
        return found->second;
    }
    std::uint64_t decimal_index(std::string_view text) {
        if (text.empty() || text.size() > 18) refuse("pickle");
        std::uint64_t v = 0;
        for (char c : text) {
            if (c < '0' || c > '9') refuse("pickle");
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return v;
    }

    // ------------------------------------------------------------ values
    py::object value(int id, int depth = 0);
    bool is_text(int id, const char *text) {
        if (node(id).kind != Kind::Text) return false;
        py::object v = value(id);
        return PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
    }
    // The value of a dict node under a text key; -1 when absent. A checked
    // dict has text keys only, each once, so that no other key can stand for
    // one of them.
    int entry(int dict, const char *key) {
        const Node &d = node(dict);
        int found = -1;
        for (std::size_t i = 0; i + 1 < d.x().items.size(); i += 2) {
            if (node(d.x().items[i]).kind != Kind::Text) refuse("pandas");
            if (is_text(d.x().items[i], key)) {
                if (found >= 0) refuse("pandas");
                found = d.x().items[i + 1];
            }
        }
        return found;
    }
    bool is_nan(int id) {
        Kind kind = node(id).kind;
        if (kind == Kind::Float) return std::isnan(node(id).real);
        // a float written as text (protocol 0) is read to see
        if (kind != Kind::Number) return false;
        py::object v = value(id);
        return PyFloat_CheckExact(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    }
    std::int64_t small_int(int id, const char *what) {
        py::object v = value(id);
        if (!is_exact_int(v)) refuse(what);
        long long n = PyLong_AsLongLong(v.ptr());
        if (n == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            refuse(what);
        }
        return n;
    }

    // ------------------------------------------------------------ opcodes
    void global(py::object module, py::object name);
    void call(int callee, int args, std::uint8_t op, int kwargs = -1);
    void build(int inst, int state);
    void extend(std::size_t from, Kind kind);

    // ------------------------------------------------------------ checks
    py::object built_dtype(int id, const char *what);
    py::object judge_dtype(int args, int state);
    void judge_array(int array, int state);
    void judge_scalar(int args);
    void judge_frombuffer(int array, int args);
    bool is_array(int id);
    std::int64_t element_count(py::handle shape, std::int64_t itemsize, const char *what);
    void judge_backed(int inst, int state);
    void judge_array_cache(int cache, py::handle array_dtype);
    void judge_block(int block, int args);
    void judge_block_manager(int manager, int args);
    void judge_single_manager(int manager, int state);
    void judge_frame(int frame, int state);
    void judge_datetime_tz_dtype(int dtype, int state);
    void judge_new_index(int index, int args, bool datetime_index);
    std::vector<std::int64_t> placement(int id, std::int64_t count, const char *what);
    py::object built_array(int id);
};

// ================================================================== values

py::object Walk::value(int id, int depth) {
    if (depth > kValueDepth) refuse("pickle");
    Node &n = node(id);
    if (n.x().value) return n.x().value;
    py::object v;
    switch (n.kind) {
    case Kind::None:
        v = py::none();
        break;
    case Kind::Bool:
        v = py::bool_(n.number != 0);
        break;
    case Kind::Int:
        v = py::int_(n.number);
        break;
    case Kind::Float:
        v = py::float_(n.real);
        break;
    case Kind::Text:
        if (n.op == 'X' || n.op == 0x8c || n.op == 0x8d) {
            PyObject *t = PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(data_ + n.payload),
                                               static_cast<Py_ssize_t>(n.end - n.payload), "surrogatepass");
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
        py::bytes op(reinterpret_cast<const char *>(data_ + n.at), n.end - n.at);
        v = or_stop([&] { return w_.loads_(op + py::bytes(".")); });
        break;
    }
    case Kind::Bytes:
        if (n.op == 0) refuse("pickle");  // made by a call: no span of the input
        v = py::bytes(reinterpret_cast<const char *>(data_ + n.payload), n.end - n.payload);
        break;
    case Kind::ByteArray:
        if (n.op == 0) refuse("pickle");
        // mutable: read afresh each time
        return py::reinterpret_steal<py::object>(PyByteArray_FromStringAndSize(
            reinterpret_cast<const char *>(data_ + n.payload), static_cast<Py_ssize_t>(n.end - n.payload)));
    case Kind::Tuple:
    case Kind::List:
    case Kind::Set:
    case Kind::FrozenSet: {
        // Containers are read afresh each time: a list inside one can still grow.
        py::list items;
        for (int item : n.x().items) items.append(value(item, depth + 1));
        if (n.kind == Kind::Tuple) return py::tuple(items);
        if (n.kind == Kind::List) return std::move(items);
        if (n.kind == Kind::Set) return py::set(items);
        return py::reinterpret_steal<py::object>(PyFrozenSet_New(items.ptr()));
    }
    case Kind::Dict: {
        py::dict d;
        const std::vector<int> &items = n.x().items;
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) d[value(items[i], depth + 1)] = value(items[i + 1], depth + 1);
        return std::move(d);
    }
    default:
        refuse("pickle");  // globals, byte arrays and objects no check reads as values
    }
    n.x().value = v;
    return v;
}

// ================================================================== walk

void Walk::run() {
    // about one node for every few bytes of a pickle of many small values
    nodes_.reserve(std::min<std::size_t>(size_ / 8 + 16, std::size_t{1} << 22));
    for (;;) {
        std::size_t at = pos_;
        std::uint8_t op = *need(1);
        switch (op) {
        case '(':  // MARK
            marks_.push_back(stack_.size());
            break;
        case '.':  // STOP
            use(pop());
            return;
        case '0':  // POP
            if (!marks_.empty() && marks_.back() == stack_.size()) marks_.pop_back();
            else pop();
            break;
        case '1':  // POP_MARK
            stack_.resize(pop_mark());
            break;
        case '2':  // DUP
            push(top());
            break;
        case 'N':
            push(add(Kind::None));
            break;
        case kNewTrue:
        case kNewFalse: {
            int id = add(Kind::Bool);
            node(id).number = op == kNewTrue;
            push(id);
            break;
        }
        case 'J': {  // BININT
            int32_t v = static_cast<int32_t>(little_endian(need(4), 4));
            int id = add(Kind::Int);
            node(id).number = v;
            push(id);
            break;
        }
        case 'K':  // BININT1
        case 'M': {  // BININT2
            std::uint64_t v = little_endian(need(op == 'K' ? 1 : 2), op == 'K' ? 1 : 2);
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
                int id = leaf(Kind::Int, op, at, payload);
                node(id).number = static_cast<std::int64_t>(v);
                push(id);
            } else {
                push(leaf(Kind::Number, op, at, payload));
            }
            break;
        }
        case 0x8b: {  // LONG4
            int32_t n = static_cast<int32_t>(little_endian(need(4), 4));
            if (n < 0) stop();
            std::size_t payload = pos_;
            need(static_cast<std::size_t>(n));
            push(leaf(Kind::Number, op, at, payload));
            break;
        }
        case 'I':  // INT, LONG, FLOAT: text read by pickle when needed
        case 'L':
        case 'F': {
            std::size_t payload = pos_;
            line();
            push(leaf(Kind::Number, op, at, payload));
            break;
        }
        case 'G': {  // BINFLOAT
            const unsigned char *p = need(8);
            std::uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
            double v;
            std::memcpy(&v, &bits, sizeof v);
            int id = add(Kind::Float);
            node(id).real = v;
            push(id);
            break;
        }
        case 'S':  // STRING, UNICODE: texts in protocol 0
        case 'V': {
            std::size_t payload = pos_;
            line();
            push(leaf(Kind::Text, op, at, payload));
            break;
        }
        case 'T':    // BINSTRING
        case 'U': {  // SHORT_BINSTRING
            std::int64_t n;
            if (op == 'T') {
                n = static_cast<int32_t>(little_endian(need(4), 4));
                if (n < 0) stop();
            } else {
                n = *need(1);
            }
            std::size_t payload = pos_;
            need(static_cast<std::size_t>(n));
            push(leaf(Kind::Text, op, at, payload));
            break;
        }
        case 'X':     // BINUNICODE
        case 0x8c:    // SHORT_BINUNICODE
        case 0x8d: {  // BINUNICODE8
            std::uint64_t n = count_of(op == 'X' ? 4 : op == 0x8c ? 1 : 8);
            std::size_t payload = pos_;
            need(n);
            push(leaf(Kind::Text, op, at, payload));
            break;
        }
        case 'B':     // BINBYTES
        case 'C':     // SHORT_BINBYTES
        case 0x8e:    // BINBYTES8
        case 0x96: {  // BYTEARRAY8
            std::uint64_t n = count_of(op == 'B' ? 4 : op == 'C' ? 1 : 8);
            std::size_t payload = pos_;
            need(n);
            push(leaf(op == 0x96 ? Kind::ByteArray : Kind::Bytes, op, at, payload));
            break;
        }
        case ')':
            push(container(Kind::Tuple, {}));
            break;
        case 0x85:
        case 0x86:
        case 0x87:
            push(tuple_of(op - 0x84u));
            break;
        case 't':
            push(container(Kind::Tuple, take_from(pop_mark())));
            break;
        case ']':
            push(container(Kind::List, {}));
            break;
        case 'l':
            push(container(Kind::List, take_from(pop_mark())));
            break;
        case '}':
            push(container(Kind::Dict, {}));
            break;
        case 'd': {
            std::vector<int> items = take_from(pop_mark());
            if (items.size() % 2) stop();
            push(container(Kind::Dict, std::move(items)));
            break;
        }
        case 0x8f:  // EMPTY_SET
            push(container(Kind::Set, {}));
            break;
        case 0x91:  // FROZENSET
            push(container(Kind::FrozenSet, take_from(pop_mark())));
            break;
        case 'a':  // APPEND
            if (stack_.size() < 1) stop();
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
            py::object m = line_text(module, false);
            global(m, line_text(name, false));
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
        case 0x92: {  // NEWOBJ_EX
            int kwargs = pop(), args = pop();
            call(pop(), args, op, kwargs);
            break;
        }
        case 'i': {  // INST
            std::string_view module = line(), name = line();
            std::size_t from = pop_mark();
            int args = container(Kind::Tuple, take_from(from));
            py::object m = line_text(module, true);
            global(m, line_text(name, true));
            call(pop(), args, op);
            break;
        }
        case 'o': {  // OBJ
            std::size_t from = pop_mark();
            if (stack_.size() <= from) stop();
            int cls = stack_[from];
            int args = container(Kind::Tuple, take_from(from + 1));
            stack_.pop_back();
            call(cls, args, op);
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
            std::uint64_t n = count_of(8);
            if (n > size_ - pos_) stop();
            break;
        }
        case 0x98: {  // READONLY_BUFFER: a writable buffer becomes a read-only view
            int id = top();
            if (node(id).kind != Kind::Bytes) {
                use(id);
                stack_.back() = add(Kind::Object);
            }
            break;
        }
        case 'P':     // PERSID, BINPERSID, NEXT_BUFFER: the reader has no
        case 'Q':     // persistent_load and no out-of-band buffers, so the
        case 0x97:    // unpickler fails here
        default:      // as it does on an unknown opcode
            stop();
        case 0x82:  // EXT1, EXT2, EXT4: the extension registry is not the allow-list
        case 0x83:
        case 0x84:
            refuse("pickle");
        }
    }
}

void Walk::global(py::object module, py::object name) {
    int id = add(Kind::Global);
    node(id).role = w_.role_of_(module, name);  // refuses a name outside the allow-list
    push(id);
}

// APPEND(S), SETITEM(S) and ADDITEMS: the items above `from` go into the
// container just below them. Anything but a container of the kind the
// opcode fills would have its own append, extend, __setitem__ or add called.
void Walk::extend(std::size_t from, Kind kind) {
    if (from > stack_.size() || from <= fence()) stop();
    if (from == stack_.size()) return;  // nothing to add: the unpickler does nothing
    if (kind == Kind::Dict && (stack_.size() - from) % 2) stop();
    int target = stack_[from - 1];
    if (node(target).kind != kind) refuse("pickle");
    std::vector<int> items = take_from(from);
    std::vector<int> &held = node(target).x().items;
    held.insert(held.end(), items.begin(), items.end());
}

// ================================================================== calls

void Walk::call(int callee, int args, std::uint8_t op, int kwargs) {
    Node &c = node(callee);
    use(callee);
    use(args);
    if (kwargs >= 0) use(kwargs);
    Kind args_kind = node(args).kind;
    if (args_kind != Kind::Tuple) {
        if (args_kind == Kind::Object || args_kind == Kind::Global) refuse("pickle");
        stop();  // arguments that are no tuple fail in the unpickler
    }
    Role role;
    if (c.kind == Kind::Global) {
        role = c.role;
    } else if (c.kind == Kind::Object && c.role == Role::Getattr) {
        role = Role::Plain;  // ZoneInfo._unpickle
    } else {
        // Calling a value: the unpickler fails for plain ones, and the walker
        // follows no call of an object's own.
        if (c.kind == Kind::Object || c.kind == Kind::Global) refuse("pickle");
        stop();
    }
    const bool reduce = op == 'R';
    const bool new_object = op == 0x81 && node(args).x().items.empty();
    int result = add(Kind::Object);
    node(result).role = role;
    node(result).x().args = args;
    switch (role) {
    case Role::StringDtype: {
        // StringDtype("python", nan): the texts of a str column
        const std::vector<int> a = node(args).x().items;
        if (!reduce || a.size() != 2 || !is_text(a[0], "python") || !is_nan(a[1])) refuse("pandas.StringDtype");
        break;
    }
    case Role::Plain:
    case Role::ObjectClass:
    case Role::Getattr:
    case Role::Slice:
    case Role::UnpickleTimestamp:
    case Role::Index:
    case Role::RangeIndex:
    case Role::DatetimeIndex:
        // Builders of values that hold no raw memory; indexes called as
        // classes validate what they are given.
        if (role == Role::UnpickleTimestamp) {
            // value, freq, tz and the resolution (seconds to nanoseconds)
            if (node(args).x().items.size() == 4) {
                std::int64_t reso = small_int(node(args).x().items[3], "pandas.Timestamp");
                if (reso < 7 || reso > 10) refuse("pandas.Timestamp");
            }
        }
        break;
    case Role::Bytes:
        node(result).kind = Kind::Bytes;
        if (node(args).x().items.empty()) node(result).x().length = 0;
        break;
    case Role::Bytearray:
        node(result).kind = Kind::ByteArray;
        if (node(args).x().items.size() == 1 && node(node(args).x().items[0]).kind == Kind::Bytes)
            node(result).x().length = node(node(args).x().items[0]).x().length;
        break;
    case Role::CodecsEncode: {
        // bytes written as their latin-1 text (protocols 0 to 2)
        node(result).kind = Kind::Bytes;
        const std::vector<int> &a = node(args).x().items;
        if (a.size() == 2 && node(a[0]).kind == Kind::Text && is_text(a[1], "latin1")) {
            py::object text = value(a[0]);
            PyObject *encoded = PyUnicode_AsLatin1String(text.ptr());
            if (!encoded) {
                PyErr_Clear();
                stop();  // fails the same way in the unpickler
            }
            node(result).x().value = py::reinterpret_steal<py::object>(encoded);
            node(result).x().length = PyBytes_GET_SIZE(encoded);
        }
        break;
    }
    case Role::Reconstructor: {
        // copyreg._reconstructor(cls, object, None): protocols 0 and 1 make
        // what later protocols make with NEWOBJ this way. Any other base
        // would have its __init__ run on an object of another class.
        const std::vector<int> a = node(args).x().items;
        if (!reduce || a.size() != 3 || node(a[0]).kind != Kind::Global || node(a[1]).kind != Kind::Global ||
            node(a[1]).role != Role::ObjectClass || node(a[2]).kind != Kind::None)
            refuse("pickle");
        Role cls = node(a[0]).role;
        if (cls == Role::DataFrame || cls == Role::Series || cls == Role::SingleBlockManager ||
            cls == Role::DatetimeTZDtype)
            node(result).role = cls;
        else if (cls != Role::Plain && cls != Role::ObjectClass)
            refuse("pickle");
        break;
    }
    case Role::Dtype: {
        // numpy writes dtype(typestr, False, True); the state follows
        if (!reduce) refuse("numpy.dtype");
        py::object a = value(args);
        if (PyTuple_GET_SIZE(a.ptr()) != 3 || !PyUnicode_CheckExact(PyTuple_GET_ITEM(a.ptr(), 0)) ||
            PyTuple_GET_ITEM(a.ptr(), 1) != Py_False || PyTuple_GET_ITEM(a.ptr(), 2) != Py_True)
            refuse("numpy.dtype");
        break;
    }
    case Role::Reconstruct: {
        // numpy writes _reconstruct(ndarray, (0,), b"b")
        const std::vector<int> &a = node(args).x().items;
        if (!reduce || a.size() != 3 || node(a[0]).kind != Kind::Global || node(a[0]).role != Role::Ndarray ||
            node(a[1]).kind != Kind::Tuple || node(a[1]).x().items.size() != 1 || node(a[2]).kind != Kind::Bytes ||
            small_int(node(a[1]).x().items[0], "numpy.ndarray") != 0 || !value(a[2]).equal(py::bytes("b")))
            refuse("numpy.ndarray");
        break;
    }
    case Role::Scalar:
        if (!reduce) refuse("numpy scalar");
        judge_scalar(args);
        break;
    case Role::FromBuffer:
        if (!reduce) refuse("numpy.ndarray");
        judge_frombuffer(result, args);
        break;
    case Role::DataFrame:
    case Role::Series:
    case Role::SingleBlockManager:
    case Role::DatetimeTZDtype:
        // made empty, then given their state by BUILD
        if (!new_object || kwargs >= 0) refuse("pandas");
        break;
    case Role::BlockManager:
        if (!reduce) refuse("pandas");
        judge_block_manager(result, args);
        break;
    case Role::UnpickleBlock:
        if (!reduce) refuse("pandas");
        judge_block(result, args);
        break;
    case Role::UnpickleNDArrayBacked: {
        // __pyx_unpickle_NDArrayBacked(cls, checksum, None), then BUILD
        const std::vector<int> &a = node(args).x().items;
        if (!reduce || a.size() != 3 || node(a[0]).kind != Kind::Global ||
            (node(a[0]).role != Role::DatetimeArray && node(a[0]).role != Role::StringArray) ||
            node(a[2]).kind != Kind::None)
            refuse("pandas");
        node(result).role = node(a[0]).role;
        break;
    }
    case Role::NewIndex:
    case Role::NewDatetimeIndex:
        if (!reduce) refuse("pandas");
        judge_new_index(result, args, role == Role::NewDatetimeIndex);
        break;
    case Role::Ndarray:
    case Role::DatetimeArray:
    case Role::StringArray:
    case Role::MultiIndex:
        // Admitted as the class a reconstructor is given, never called (a
        // multi-index may be told not to check its codes).
        refuse("pickle");
    }
    push(result);
}

// ================================================================== BUILD

void Walk::build(int inst, int state) {
    Node &target = node(inst);
    use(state);
    // A state applies once, to an object nothing holds yet.
    if (target.kind != Kind::Object || target.built || target.used) refuse("pickle");
    target.built = true;
    target.x().state = state;
    switch (target.role) {
    case Role::Dtype:
        target.x().value = judge_dtype(target.x().args, state);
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

// ================================================================== numpy

py::object Walk::built_dtype(int id, const char *what) {
    const Node &n = node(id);
    if (n.kind != Kind::Object || n.role != Role::Dtype || !n.built) refuse(what);
    return n.x().value;
}

namespace {

// Equal in type and value all the way down; dtypes are equal when the states
// numpy writes for them are.
bool same(py::handle a, py::handle b, py::handle dtype_class) {
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return false;
    if (PyTuple_CheckExact(a.ptr()) || PyList_CheckExact(a.ptr())) {
        py::sequence x = py::reinterpret_borrow<py::sequence>(a), y = py::reinterpret_borrow<py::sequence>(b);
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!same(x[i], y[i], dtype_class)) return false;
        return true;
    }
    if (PyDict_CheckExact(a.ptr())) {
        py::dict x = py::reinterpret_borrow<py::dict>(a), y = py::reinterpret_borrow<py::dict>(b);
        if (x.size() != y.size()) return false;
        for (auto item : py::list(x.attr("items")())) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            if (!PyUnicode_CheckExact(pair[0].ptr()) || !y.contains(pair[0])) return false;
            if (!same(pair[1], y[pair[0]], dtype_class)) return false;
        }
        return true;
    }
    if (PyType_Check(a.ptr())) return a.is(b);
    if (PyObject_IsInstance(a.ptr(), dtype_class.ptr()) == 1)
        return same(a.attr("__reduce__")(), b.attr("__reduce__")(), dtype_class);
    return equals(a, b);
}

}  // namespace

// A dtype's state admitted only when it is the state numpy writes for the
// dtype built from the description it gives (kind and size, byte order,
// fields, subarray, datetime unit): its flags, item size and alignment are
// numpy's own, never the pickle's.
py::object Walk::judge_dtype(int args, int state) {
    if (node(state).kind != Kind::Tuple) refuse("numpy.dtype");
    py::tuple a = value(args), s = value(state);
    Py_ssize_t n = PyTuple_GET_SIZE(s.ptr());
    if (n != 8 && n != 9) refuse("numpy.dtype");
    // A reply holds the same few plain dtypes again and again: their
    // judgements are kept, keyed by the text of the pickled arguments and
    // state (which tells 1 from 1.0 and True).
    py::object key;
    if (s[2].is_none() && s[3].is_none()) {
        key = py::repr(py::make_tuple(a, s));
        PyObject *known = PyDict_GetItemWithError(w_.judged_dtypes_.ptr(), key.ptr());
        if (known) return py::reinterpret_borrow<py::object>(known);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object judged = or_refuse("numpy.dtype", [&]() -> py::object {
            const py::tuple &st = s;
            py::object order = st[1], subarray = st[2], names = st[3], fields = st[4], itemsize = st[5],
                       flags = st[7];
            if (!is_exact_int(flags)) refuse("numpy.dtype");
            py::object dtype;
            if (!subarray.is_none()) {
                if (!PyTuple_CheckExact(subarray.ptr()) || PyTuple_GET_SIZE(subarray.ptr()) != 2)
                    refuse("numpy.dtype");
                dtype = w_.dtype_class_(subarray);
            } else if (!names.is_none()) {
                if (!PyTuple_CheckExact(names.ptr()) || !PyDict_CheckExact(fields.ptr())) refuse("numpy.dtype");
                py::list formats, offsets, titles;
                for (auto name : names) {
                    if (!PyUnicode_CheckExact(name.ptr()) || !fields.contains(name)) refuse("numpy.dtype");
                    py::object field = fields[name];
                    if (!PyTuple_CheckExact(field.ptr()) || PyTuple_GET_SIZE(field.ptr()) < 2 ||
                        PyTuple_GET_SIZE(field.ptr()) > 3)
                        refuse("numpy.dtype");
                    py::tuple f = py::reinterpret_borrow<py::tuple>(field);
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
                if (n == 9) {
                    // datetime64 and timedelta64: (None, (unit, count, 1, 1))
                    py::object meta = st[8];
                    if (!PyTuple_CheckExact(meta.ptr()) || PyTuple_GET_SIZE(meta.ptr()) != 2 ||
                        !py::reinterpret_borrow<py::tuple>(meta)[0].is_none())
                        refuse("numpy.dtype");
                    py::object unit = py::reinterpret_borrow<py::tuple>(meta)[1];
                    if (!PyTuple_CheckExact(unit.ptr()) || PyTuple_GET_SIZE(unit.ptr()) != 4) refuse("numpy.dtype");
                    py::tuple u = py::reinterpret_borrow<py::tuple>(unit);
                    if (!PyBytes_CheckExact(u[0].ptr()) || !is_exact_int(u[1])) refuse("numpy.dtype");
                    py::str typed = py::str("{}[{}{}]").format(a[0], u[1], u[0].attr("decode")("ascii"));
                    dtype = w_.dtype_class_(typed);
                }
                if (PyUnicode_CheckExact(order.ptr()) && PyUnicode_GET_LENGTH(order.ptr()) == 1 &&
                    (is_text_value(order, "<") || is_text_value(order, ">")))
                    dtype = dtype.attr("newbyteorder")(order);
            }
            py::tuple pickled = py::make_tuple(w_.dtype_class_, a, s);
            if (!same(dtype.attr("__reduce__")(), pickled, w_.dtype_class_)) refuse("numpy.dtype");
            return dtype;
        });
    if (key) {
        if (PyDict_GET_SIZE(w_.judged_dtypes_.ptr()) >= 256) PyDict_Clear(w_.judged_dtypes_.ptr());
        w_.judged_dtypes_[key] = judged;
    }
    return judged;
}

std::int64_t Walk::element_count(py::handle shape, std::int64_t itemsize, const char *what) {
    if (!PyTuple_CheckExact(shape.ptr())) refuse(what);
    std::int64_t count = 1;
    constexpr std::int64_t limit = std::int64_t{1} << 48;
    for (auto dim : shape) {
        if (!is_exact_int(dim)) refuse(what);
        long long d = PyLong_AsLongLong(dim.ptr());
        if (d == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            refuse(what);
        }
        if (d < 0 || d > limit) refuse(what);
        count = count > 0 && d > limit / count ? limit + 1 : count * d;
        if (count > limit) refuse(what);
    }
    if (itemsize > 0 && count > limit / itemsize) refuse(what);
    return count;
}

namespace {

struct DtypeFacts {
    bool holds_objects;
    bool subarray;
    std::int64_t itemsize;
};

DtypeFacts facts(py::handle dtype) {
    return {truthy(dtype.attr("hasobject")), !dtype.attr("subdtype").is_none(),
            dtype.attr("itemsize").cast<std::int64_t>()};
}

}  // namespace

// ndarray state: (1, shape, dtype, is_fortran, data), the data being the
// items as a list when the dtype holds objects and the raw bytes otherwise.
void Walk::judge_array(int array, int state) {
    const char *what = "numpy.ndarray";
    const Node &s = node(state);
    if (s.kind != Kind::Tuple || s.x().items.size() != 5) refuse(what);
    std::vector<int> parts = s.x().items;
    if (small_int(parts[0], what) != 1 || !PyBool_Check(value(parts[3]).ptr())) refuse(what);
    py::object dtype = built_dtype(parts[2], what);
    DtypeFacts f = facts(dtype);
    if (f.subarray) refuse(what);
    py::object shape = value(parts[1]);
    std::int64_t count = element_count(shape, f.itemsize, what);
    const Node &data = node(parts[4]);
    if (f.holds_objects) {
        if (data.kind != Kind::List || static_cast<std::int64_t>(data.x().items.size()) != count) refuse(what);
    } else {
        if (data.kind != Kind::Bytes || data.x().length != count * f.itemsize) refuse(what);
    }
    Node &a = node(array);
    a.x().dtype = parts[2];
    for (auto dim : shape) a.x().shape.push_back(dim.cast<std::int64_t>());
}

// scalar(dtype, bytes): numpy writes no scalar of a dtype with objects.
void Walk::judge_scalar(int args) {
    const char *what = "numpy scalar";
    const std::vector<int> a = node(args).x().items;
    if (a.size() != 2) refuse(what);
    DtypeFacts f = facts(built_dtype(a[0], what));
    if (f.holds_objects || f.subarray || node(a[1]).kind != Kind::Bytes || node(a[1]).x().length != f.itemsize)
        refuse(what);
}

// _frombuffer(buffer, dtype, shape, order), protocol 5's form of an array
// without objects.
void Walk::judge_frombuffer(int array, int args) {
    const char *what = "numpy.ndarray";
    const std::vector<int> a = node(args).x().items;
    if (a.size() != 4) refuse(what);
    DtypeFacts f = facts(built_dtype(a[1], what));
    if (f.holds_objects || f.subarray) refuse(what);
    std::int64_t count = element_count(value(a[2]), f.itemsize, what);
    const Node &buffer = node(a[0]);
    if ((buffer.kind != Kind::Bytes && buffer.kind != Kind::ByteArray) || buffer.x().length != count * f.itemsize)
        refuse(what);
    if (!is_text(a[3], "C") && !is_text(a[3], "F")) refuse(what);
    Node &result = node(array);
    result.x().dtype = a[1];
    for (auto dim : value(a[2])) result.x().shape.push_back(dim.cast<std::int64_t>());
}

bool Walk::is_array(int id) {
    const Node &n = node(id);
    return n.kind == Kind::Object && ((n.role == Role::Reconstruct && n.built) || n.role == Role::FromBuffer);
}

// A checked array as numpy builds it from its checked state (for the few
// small ones a check reads: block placements, index codes).
py::object Walk::built_array(int id) {
    const Node &n = node(id);
    if (n.role == Role::FromBuffer) {
        std::vector<int> parts = node(n.x().args).x().items;
        py::object buffer = value(parts[0]);
        return w_.frombuffer_(buffer, value(parts[1]), value(parts[2]), value(parts[3]));
    }
    py::object array = w_.reconstruct_(w_.ndarray_class_, py::make_tuple(0), py::bytes("b"));
    std::vector<int> parts = node(n.x().state).x().items;
    array.attr("__setstate__")(py::make_tuple(1, value(parts[1]), value(parts[2]), value(parts[3]),
                                              value(parts[4])));
    return array;
}

}  // namespace vesmira::cloud

namespace vesmira::cloud {

// ================================================================== pandas

namespace {

// The datetime64 units pandas keeps dates in.
bool pandas_date_dtype(py::handle dtype) {
    py::str text = dtype.attr("str");
    for (const char *unit : {"<M8[s]", "<M8[ms]", "<M8[us]", "<M8[ns]"})
        if (is_text_value(text, unit)) return true;
    return false;
}

}  // namespace

// The `count` columns a block says it holds: a slice with a step, or an
// array of positions (whose data bounds its size; a slice's positions are
// bounded here).
std::vector<std::int64_t> Walk::placement(int id, std::int64_t count, const char *what) {
    const Node &n = node(id);
    std::vector<std::int64_t> positions;
    if (n.kind == Kind::Object && n.role == Role::Slice) {
        const std::vector<int> a = node(n.x().args).x().items;
        if (a.size() != 3) refuse(what);
        std::int64_t start = small_int(a[0], what), stop_at = small_int(a[1], what), step = small_int(a[2], what);
        if (start < 0 || stop_at < start || step <= 0) refuse(what);
        std::int64_t span = stop_at - start;
        if (span / step + (span % step != 0) != count || count > kMostPositions) refuse(what);
        for (std::int64_t i = start; i < stop_at; i += step) positions.push_back(i);
        return positions;
    }
    if (!is_array(id) || node(id).x().shape.size() != 1 || node(id).x().shape[0] != count) refuse(what);
    py::object dtype = value(node(id).x().dtype);
    if (!is_text_value(dtype.attr("kind"), "i")) refuse(what);
    for (auto v : built_array(id).attr("tolist")()) positions.push_back(v.cast<std::int64_t>());
    return positions;
}

// The values of a column: an array, or a pandas array over one.
namespace {
bool is_backed_role(Role r) { return r == Role::DatetimeArray || r == Role::StringArray; }
}  // namespace

// __pyx_unpickle_NDArrayBacked's BUILD: (dtype, ndarray) or (dtype, ndarray,
// attributes); pandas takes both as they come.
void Walk::judge_backed(int inst, int state) {
    const char *what = "pandas";
    const Node &s = node(state);
    if (s.kind != Kind::Tuple || s.x().items.size() < 2 || s.x().items.size() > 3) refuse(what);
    std::vector<int> parts = s.x().items;
    int array = parts[1];
    if (!is_array(array)) refuse(what);
    py::object array_dtype = value(node(array).x().dtype);
    std::size_t ndim = node(array).x().shape.size();
    if (parts.size() == 3) {
        // Set as attributes: only those pandas writes.
        if (node(parts[2]).kind != Kind::Dict) refuse(what);
        int frequency = entry(parts[2], "_freq"), readonly = entry(parts[2], "_readonly"),
            cache = entry(parts[2], "_cache");
        if (2 * static_cast<std::size_t>((frequency >= 0) + (readonly >= 0) + (cache >= 0)) !=
                node(parts[2]).x().items.size() ||
            (readonly >= 0 && !PyBool_Check(value(readonly).ptr())) ||
            (frequency >= 0 && node(frequency).kind != Kind::None && node(frequency).kind != Kind::Object))
            refuse(what);
        if (cache >= 0) judge_array_cache(cache, array_dtype);
    }
    if (node(inst).role == Role::DatetimeArray) {
        if (!pandas_date_dtype(array_dtype) || ndim < 1 || ndim > 2) refuse(what);
        const Node &d = node(parts[0]);
        if (d.kind == Kind::Object && d.role == Role::DatetimeTZDtype && d.built) {
            // the zone's dtype has the unit of the dates
            py::str unit = array_dtype.attr("str");
            if (!equals(unit, py::str("<M8[{}]").format(d.x().value))) refuse(what);
        } else if (!same(built_dtype(parts[0], what).attr("__reduce__")(), array_dtype.attr("__reduce__")(),
                         w_.dtype_class_)) {
            refuse(what);
        }
    } else {
        // texts, with NaN or None for the missing ones
        const Node &d = node(parts[0]);
        if (d.kind != Kind::Object || d.role != Role::StringDtype || ndim != 1 ||
            !is_text_value(array_dtype.attr("char"), "O"))
            refuse(what);
        const Node &data = node(node(node(array).x().state).x().items[4]);
        for (int item : data.x().items)
            if (node(item).kind != Kind::Text && node(item).kind != Kind::None && !is_nan(item)) refuse(what);
    }
    Node &backed = node(inst);
    backed.x().shape = node(array).x().shape;
    backed.x().dtype = node(array).x().dtype;
}

// The cached properties a pandas array pickles with: the dates' unit and
// resolution, which must be those of the dates it holds (pandas reads them
// in place of the dtype's), and whether it can hold missing values.
void Walk::judge_array_cache(int cache, py::handle array_dtype) {
    const char *what = "pandas";
    if (node(cache).kind != Kind::Dict) refuse(what);
    entry(cache, "");  // text keys only
    static constexpr const char *kUnits[] = {"s", "ms", "us", "ns"};
    std::int64_t resolution = -1;
    for (int i = 0; i < 4; ++i)
        if (equals(py::str("<M8[{}]").format(kUnits[i]), array_dtype.attr("str"))) resolution = 7 + i;
    const std::vector<int> items = node(cache).x().items;
    for (std::size_t i = 0; i < items.size(); i += 2) {
        int v = items[i + 1];
        if (is_text(items[i], "_can_hold_na")) {
            if (value(v).ptr() != Py_True) refuse(what);
        } else if (is_text(items[i], "unit")) {
            if (resolution < 0 || !is_text(v, kUnits[resolution - 7])) refuse(what);
        } else if (is_text(items[i], "_creso")) {
            if (resolution < 0 || small_int(v, what) != resolution) refuse(what);
        } else {
            refuse(what);
        }
    }
}

// _unpickle_block(values, placement, 2): a block of a frame's columns.
void Walk::judge_block(int block, int args) {
    const char *what = "pandas";
    const std::vector<int> a = node(args).x().items;
    if (a.size() != 3 || small_int(a[2], what) != 2) refuse(what);
    const Node &values = node(a[0]);
    bool backed = values.kind == Kind::Object && is_backed_role(values.role) && values.built;
    if (!is_array(a[0]) && !backed) refuse(what);
    std::int64_t count, rows;
    if (values.x().shape.size() == 2) {
        count = values.x().shape[0];
        rows = values.x().shape[1];
    } else if (values.x().shape.size() == 1 && backed) {
        count = 1;
        rows = values.x().shape[0];
    } else {
        refuse(what);
    }
    std::vector<std::int64_t> columns = placement(a[1], count, what);
    Node &b = node(block);
    b.x().placement = std::move(columns);
    b.x().length = rows;
}

// BlockManager(blocks, axes): every column in exactly one block, every block
// as long as the rows.
void Walk::judge_block_manager(int manager, int args) {
    const char *what = "pandas";
    const std::vector<int> a = node(args).x().items;
    if (a.size() != 2 || node(a[0]).kind != Kind::Tuple || node(a[1]).kind != Kind::List ||
        node(a[1]).x().items.size() != 2)
        refuse(what);
    std::int64_t columns = node(node(a[1]).x().items[0]).x().length, rows = node(node(a[1]).x().items[1]).x().length;
    if (columns < 0 || rows < 0) refuse(what);
    std::int64_t count = 0;
    for (int id : node(a[0]).x().items) {
        const Node &block = node(id);
        if (block.kind != Kind::Object || block.role != Role::UnpickleBlock || block.x().length != rows) refuse(what);
        count += static_cast<std::int64_t>(block.x().placement.size());
    }
    if (count != columns) refuse(what);
    std::vector<bool> held(static_cast<std::size_t>(columns), false);
    for (int id : node(a[0]).x().items) {
        for (std::int64_t column : node(id).x().placement) {
            if (column < 0 || column >= columns || held[static_cast<std::size_t>(column)]) refuse(what);
            held[static_cast<std::size_t>(column)] = true;
        }
    }
    node(manager).x().length = rows;
}

// SingleBlockManager's BUILD: (axes, values, items, {"0.14.1": {"axes":
// [index], "blocks": [{"values": values, "mgr_locs": positions}]}}), of
// which pandas reads the last part only.
void Walk::judge_single_manager(int manager, int state) {
    const char *what = "pandas";
    const Node &s = node(state);
    if (s.kind != Kind::Tuple || s.x().items.size() != 4 || node(s.x().items[3]).kind != Kind::Dict) refuse(what);
    int current = entry(s.x().items[3], "0.14.1");
    if (current < 0 || node(current).kind != Kind::Dict) refuse(what);
    int axes = entry(current, "axes"), blocks = entry(current, "blocks");
    if (axes < 0 || blocks < 0 || node(axes).kind != Kind::List || node(axes).x().items.size() != 1 ||
        node(blocks).kind != Kind::List || node(blocks).x().items.size() != 1)
        refuse(what);
    std::int64_t rows = node(node(axes).x().items[0]).x().length;
    int block = node(blocks).x().items[0];
    if (rows < 0 || node(block).kind != Kind::Dict) refuse(what);
    int values = entry(block, "values"), locations = entry(block, "mgr_locs");
    if (values < 0 || locations < 0) refuse(what);
    const Node &v = node(values);
    bool backed = v.kind == Kind::Object && is_backed_role(v.role) && v.built;
    if ((!is_array(values) && !backed) || v.x().shape.size() != 1 || v.x().shape[0] != rows) refuse(what);
    // the series' rows in order: slice(0, rows, 1), or their positions
    const Node &l = node(locations);
    if (l.kind == Kind::Object && l.role == Role::Slice) {
        const std::vector<int> a = node(l.x().args).x().items;
        if (a.size() != 3 || small_int(a[0], what) != 0 || small_int(a[1], what) != rows || small_int(a[2], what) != 1)
            refuse(what);
    } else {
        std::vector<std::int64_t> positions = placement(locations, rows, what);
        for (std::int64_t i = 0; i < rows; ++i)
            if (positions[static_cast<std::size_t>(i)] != i) refuse(what);
    }
    node(manager).x().length = rows;
}

// A frame's or series' BUILD: a dict whose "_mgr" is the manager built for
// it. pandas sets every other key of the dict as an attribute of the frame,
// so only the keys it writes are admitted.
void Walk::judge_frame(int frame, int state) {
    const char *what = "pandas";
    if (node(state).kind != Kind::Dict) refuse(what);
    bool series = node(frame).role == Role::Series;
    int manager = entry(state, "_mgr"), typ = entry(state, "_typ"), metadata = entry(state, "_metadata"),
        flags = entry(state, "_flags");
    std::size_t known = 2 + (metadata >= 0) + (flags >= 0) + (entry(state, "attrs") >= 0) +
                        (series && entry(state, "_name") >= 0);
    if (manager < 0 || typ < 0 || 2 * known != node(state).x().items.size() ||
        !is_text(typ, series ? "series" : "dataframe"))
        refuse(what);
    if (metadata >= 0) {
        if (node(metadata).kind != Kind::List) refuse(what);
        for (int name : node(metadata).x().items)
            if (!series || !is_text(name, "_name")) refuse(what);
    }
    if (flags >= 0) {
        if (node(flags).kind != Kind::Dict || node(flags).x().items.size() != 2) refuse(what);
        int duplicates = entry(flags, "allows_duplicate_labels");
        if (duplicates < 0 || !PyBool_Check(value(duplicates).ptr())) refuse(what);
    }
    const Node &m = node(manager);
    if (m.kind != Kind::Object || m.x().length < 0 ||
        m.role != (series ? Role::SingleBlockManager : Role::BlockManager) || (series && !m.built))
        refuse(what);
}

// DatetimeTZDtype's BUILD: {"unit": ..., "tz": ...}.
void Walk::judge_datetime_tz_dtype(int dtype, int state) {
    const char *what = "pandas.DatetimeTZDtype";
    const Node &s = node(state);
    if (s.kind != Kind::Dict || s.x().items.size() != 4) refuse(what);
    int unit = entry(state, "unit"), zone = entry(state, "tz");
    if (unit < 0 || zone < 0 || node(zone).kind != Kind::Object) refuse(what);
    if (!is_text(unit, "s") && !is_text(unit, "ms") && !is_text(unit, "us") && !is_text(unit, "ns")) refuse(what);
    node(dtype).x().value = value(unit);
}

// _new_Index(cls, {...}) and _new_DatetimeIndex(cls, {...}): the index's
// length, with a multi-index's codes checked against its levels (pandas
// reads them unchecked).
void Walk::judge_new_index(int index, int args, bool datetime_index) {
    const char *what = "pandas.Index";
    const std::vector<int> a = node(args).x().items;
    if (a.size() != 2 || node(a[0]).kind != Kind::Global || node(a[1]).kind != Kind::Dict) refuse(what);
    Role cls = node(a[0]).role;
    int d = a[1];
    entry(d, "");  // text keys only
    auto column_length = [&](int id, bool dates_only) -> std::int64_t {
        if (id < 0) refuse(what);
        const Node &v = node(id);
        bool backed = v.kind == Kind::Object && is_backed_role(v.role) && v.built;
        if (dates_only && !(backed && v.role == Role::DatetimeArray)) refuse(what);
        if ((!is_array(id) && !backed) || v.x().shape.size() != 1) refuse(what);
        return v.x().shape[0];
    };
    std::int64_t length;
    if (datetime_index) {
        if (cls != Role::DatetimeIndex) refuse(what);
        length = column_length(entry(d, "data"), true);
    } else if (cls == Role::Index) {
        length = column_length(entry(d, "data"), false);
    } else if (cls == Role::RangeIndex) {
        int start = entry(d, "start"), stop_at = entry(d, "stop"), step = entry(d, "step");
        if (start < 0 || stop_at < 0 || step < 0) refuse(what);
        py::object first = value(start), last = value(stop_at), by = value(step);
        length = or_refuse(what, [&] {
            py::object range = py::module_::import("builtins").attr("range")(first, last, by);
            return static_cast<std::int64_t>(py::len(range));
        });
    } else if (cls == Role::MultiIndex) {
        int levels = entry(d, "levels"), codes = entry(d, "codes");
        if (levels < 0 || codes < 0 || node(levels).kind != Kind::List || node(codes).kind != Kind::List ||
            node(levels).x().items.size() != node(codes).x().items.size() || node(levels).x().items.empty())
            refuse(what);
        length = -1;
        for (std::size_t i = 0; i < node(levels).x().items.size(); ++i) {
            std::int64_t entries = node(node(levels).x().items[i]).x().length;
            int code = node(codes).x().items[i];
            if (entries < 0 || !is_array(code) || node(code).x().shape.size() != 1) refuse(what);
            if (length >= 0 && node(code).x().shape[0] != length) refuse(what);
            length = node(code).x().shape[0];
            py::object dtype = value(node(code).x().dtype);
            if (!is_text_value(dtype.attr("kind"), "i")) refuse(what);
            if (length > 0) {
                py::object c = built_array(code);
                if (c.attr("min")().cast<std::int64_t>() < -1 || c.attr("max")().cast<std::int64_t>() >= entries)
                    refuse(what);
            }
        }
    } else {
        refuse(what);
    }
    node(index).x().length = length;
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

bool PickleWalker::check(py::handle data) const {
    if (!PyBytes_Check(data.ptr())) return false;  // the unpickler reports what it cannot read
    // A reference of our own: the bytes stay put while the walk calls Python.
    py::object held = py::reinterpret_borrow<py::object>(data);
    const auto *bytes = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(held.ptr()));
    Walk walk(*this, bytes, static_cast<std::size_t>(PyBytes_GET_SIZE(held.ptr())));
    const char *refused = nullptr;
    try {
        walk.run();
        return true;
    } catch (const Break &) {
        return false;
    } catch (const Refusal &refusal) {
        refused = refusal.what;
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
