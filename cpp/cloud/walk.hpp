// The walk over one reply: the pickle machine's nodes, stack and memo
// (pickle_machine.cpp) and the judges of the states numpy and pandas apply
// (numpy_states.cpp, pandas_states.cpp). Private to the reply check.
#pragma once

#include "cloud/pickle_walker.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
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

[[noreturn]] inline void refuse(const char *what) { throw Refusal{what}; }
[[noreturn]] inline void stop() { throw Break{}; }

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

// What only globals, arrays, blocks and dtypes carry.
struct Facts {
    const Admitted *global = nullptr;     // globals: their entry in the allow-list
    std::vector<std::int64_t> shape;      // arrays (and the arrays of pandas values), once built
    std::vector<std::int64_t> placement;  // blocks: the columns they hold
    int dtype = -1;                       // arrays: the dtype node
    bool texts_only = false;              // object arrays: found to hold texts and missing values only
    Role index_class = Role::Plain;       // indexes: the class that made them
    std::unique_ptr<std::vector<TextSpan>> text_spans;  // dtypes, once asked
    // dicts and sets: how many of their keys share each hash that is the
    // same in every process
    std::unique_ptr<std::unordered_map<Py_hash_t, std::uint32_t>> key_hashes;
};

// What only containers, objects, byte strings and values read carry.
struct Details {
    std::vector<int> items;
    py::object value;           // its value, once read; dtypes: the dtype numpy will hold
    std::int64_t length = -1;   // bytes and byte arrays: their length
    std::int64_t entries = -1;  // indexes: their length; blocks and managers: their rows
    // containers and objects: what repr writes of the items, arguments and
    // state they hold (see printed_of in pickle_machine.cpp); lists: and of
    // the widest item
    std::uint64_t printed = 0, widest = 0;
    int callee = -1;            // objects made by a call: what was called
    int args = -1, state = -1;  // objects: their arguments and the state of their BUILD
    std::unique_ptr<Facts> facts;
};

// One object of the pickle. Kept small: a frame's text column is a node for
// each of its texts.
struct Node {
    Kind kind = Kind::None;
    Role role = Role::Plain;
    std::uint8_t op = 0;     // the opcode of a leaf
    std::uint8_t depth = 0;  // how deep containers, arguments and states nest in it
    bool built = false;      // its BUILD was applied
    std::uint32_t holders = 0;  // the containers, calls and states that took it (saturating)
    std::uint64_t weight = 1;   // its size as a tree: shared parts counted at each use
    std::size_t at = 0;         // a leaf: where its opcode starts
    std::size_t payload = 0;    // a leaf: where its payload starts
    std::size_t end = 0;        // a leaf: where its payload ends
    union {
        std::int64_t number = 0;  // Bool and Int
        double real;              // Float
    };
    mutable std::unique_ptr<Details> details;

    Details &x() const {
        if (!details) details = std::make_unique<Details>();
        return *details;
    }
    Facts &facts() const {
        Details &d = x();
        if (!d.facts) d.facts = std::make_unique<Facts>();
        return *d.facts;
    }
    bool held() const { return holders > 0; }
};

// Containers, arguments and states nest no deeper than this: the libraries'
// own states nest a few levels, and a value read back (its repr, its hash)
// recurses once per level.
constexpr int kMostDepth = 100;

// The most keys of one dict or set that may share a hash: each key added
// costs a comparison with every one before it that shares its hash.
// Distinct plain values share one only by choice (-1 and -2 do, and so do
// tuples of them).
constexpr std::uint32_t kMostKeysPerHash = 32;

// What repr writes of the value a reply gives, in characters, is at most
// this many for each byte of the reply, and this many more: a plain
// container prints each item at every place it stands.
constexpr std::uint64_t kPrintedPerByte = 32;
constexpr std::uint64_t kPrintedAllowance = std::uint64_t{1} << 20;
constexpr std::uint64_t kPrintedMost = std::uint64_t{1} << 62;  // sums stop growing here
// The most items of an array of objects that numpy or pandas print.
constexpr std::uint64_t kShownItems = 1200;

// What a walk may do beyond reading the reply (materialising values, listing
// positions, scanning items again for a check) is bounded by the reply's
// size, and so is the size of any value as a tree: a reply that shares parts
// to make more of them is refused.
constexpr std::uint64_t kWorkPerByte = 16;
constexpr std::uint64_t kWorkAllowance = std::uint64_t{1} << 16;

// The walk's nodes, in chunks that never move: many small values grow the
// store without copying it, and a node stays where it is while others are
// added.
class Nodes {
  public:
    int add(Kind kind) {
        if (size_ % kChunk == 0) chunks_.emplace_back().reserve(kChunk);  // made as they are added
        chunks_.back().emplace_back().kind = kind;
        return static_cast<int>(size_++);
    }
    Node &operator[](int id) {
        auto i = static_cast<std::size_t>(id);
        return chunks_[i / kChunk][i % kChunk];
    }
    std::size_t size() const { return size_; }

  private:
    static constexpr std::size_t kChunk = 1024;
    std::vector<std::vector<Node>> chunks_;  // each reserved whole: never moved
    std::size_t size_ = 0;
};

class Walk {
  public:
    Walk(const PickleWalker &walker, const unsigned char *data, std::size_t size);

    void run();
    // How far the walk has read: at STOP, the whole pickle; at a Break, up
    // to the fault, and to the end of the frame it lies in (the unpickler
    // reads a frame whole before it reads its first opcode).
    std::size_t read() const { return std::max(pos_, frame_end_); }

  private:
    const PickleWalker &w_;
    const unsigned char *data_;
    std::size_t size_, pos_ = 0;
    std::size_t frame_end_ = 0;  // the current frame ends here (reads before it stay in it)
    Nodes nodes_;
    std::vector<int> stack_;
    std::vector<std::size_t> marks_;
    std::vector<int> memo_;  // -1: empty
    std::size_t memo_len_ = 0;
    std::uint64_t work_ = 0;
    const std::uint64_t budget_;
    // numpy dtypes whose fields were judged, and whether they hold text or
    // objects
    std::unordered_map<PyObject *, std::pair<py::object, bool>> laid_out_;

    // ------------------------------------------------ input (pickle_machine.cpp)
    const unsigned char *need(std::size_t n);
    std::string_view line();
    py::object line_text(std::string_view text);
    std::uint64_t count_of(int width);

    // ------------------------------------------------------------- nodes
    int add(Kind kind);
    int leaf(Kind kind, std::uint8_t op, std::size_t at, std::size_t payload);
    Node &node(int id) { return nodes_[id]; }
    // A node taken into a container, a call or a state.
    void hold(int id);
    // `parent` holds `child`: its depth and weight grow to hold it.
    void grow(int parent, int child);
    // `parent` holds `children` too: what repr writes of it grows by what it
    // writes of them.
    void measure(int parent, const int *children, std::size_t n);
    void charge(std::uint64_t units);

    // ------------------------------------------------------------- stack
    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    void push(int id) { stack_.push_back(id); }
    int pop();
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
    // The bytes of a Bytes or ByteArray node, wherever they stand.
    std::string_view bytes_of(int id);
    bool is_text(int id, const char *text);
    bool is_int(int id);
    bool is_none(int id) { return node(id).kind == Kind::None; }
    bool is_bool(int id);
    bool is_bytes(int id) { return node(id).kind == Kind::Bytes; }
    bool is_object(int id, Role role) { return node(id).kind == Kind::Object && node(id).role == role; }
    bool is_global(int id, Role role) { return node(id).kind == Kind::Global && node(id).role == role; }
    // A container's items (none for an empty one, which carries no details).
    const std::vector<int> &items(int id) {
        static const std::vector<int> none;
        const Node &n = node(id);
        return n.details ? n.details->items : none;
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
    void expect_printable(int number);
    // The hash of a key where it is the same in every process, so that a
    // reply could choose keys that share one; none for texts, bytes, dates
    // and times (their hashes are salted), None and values the walker does
    // not make.
    std::optional<Py_hash_t> fixed_hash(int key);
    bool hash_is_fixed(int id);
    // Counts keys[0], keys[step], ... as keys of `container`, refusing the
    // reply once too many distinct keys share a hash.
    void count_keys(int container, const int *keys, std::size_t n, std::size_t step);

    // ----------------------------------------------------- calls and BUILD
    void global(py::object module, py::object name);
    void call(int callee, int args, std::uint8_t op);
    void standard_call(Role role, int result, const std::vector<int> &a);
    void build(int inst, int state);

    // --------------------------------------------------- numpy_states.cpp
    py::object built_dtype(int id, const char *what);
    bool same_state(py::handle a, py::handle b);
    py::object judge_dtype(int args, int state);
    bool judge_layout(py::handle dtype);
    void expect_dtype_state(int state);
    void judge_array(int array, int state);
    void judge_scalar(int args);
    void judge_frombuffer(int array, int args);
    bool is_array(int id);
    std::int64_t element_count(py::handle shape, const char *what);
    void expect_raw_size(std::int64_t count, std::int64_t itemsize, const char *what);
    const std::vector<TextSpan> &text_spans(int dtype);
    void expect_code_points(int dtype, std::string_view data, std::int64_t count, std::int64_t itemsize,
                            const char *what);
    py::object built_array(int id);

    // -------------------------------------------------- pandas_states.cpp
    std::vector<std::int64_t> placement(int id, std::int64_t count, const char *what);
    void judge_backed(int inst, int state);
    void judge_zoned_values(int array, int zone, int unit);
    void judge_array_cache(int cache, py::handle array_dtype);
    void judge_block(int block, int args);
    void judge_block_manager(int manager, int args);
    void judge_single_manager(int manager, int state);
    void judge_frame(int frame, int state);
    void judge_datetime_tz_dtype(int dtype, int state);
    void judge_new_index(int index, int args, bool datetime_index);
    void judge_offset(const Admitted &offset, const std::vector<int> &a);
    void judge_timestamp(const std::vector<int> &a, bool unpickle);
    bool is_index(int id);
    bool is_zone(int id);
    bool is_name(int id);
    bool texts_only(int array);
};

}  // namespace vesmira::cloud
