// A dry run of the pickle machine over a reply, made before the C unpickler
// reads it. numpy and pandas apply the states they unpickle without checking
// them (a dtype whose flags deny the objects its fields hold makes numpy read
// raw bytes as object pointers), and the C unpickler gives no hook between
// building an object and applying its state. So the walker follows every
// opcode of protocols 0 to 5 on a stack and memo of light nodes (texts, bytes
// and numbers stay spans of the input unless a check needs their value),
// knows which admitted global each call and state acts on, and admits each
// call and state only in the forms that pickle, numpy and pandas write.
//
// The machine lives in pickle_machine.cpp, the judges of numpy's states in
// numpy_states.cpp and those of pandas' in pandas_states.cpp; walk.hpp is
// what they share.
#pragma once

#include "support/python_glue.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vesmira::cloud {

// `value` is exactly the text `text` (no subclass of str).
inline bool is_exact_text(py::handle value, const char *text) {
    return PyUnicode_CheckExact(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// What an admitted global is to the walker: each is admitted in the forms
// pickle, numpy and pandas write for it, and an object made by calling a
// global has the global's role.
enum class Role : std::uint8_t {
    Plain,         // an object no check looks into
    Getattr,       // the reader's getattr, which reads ZoneInfo._unpickle only
    ZoneInfo,      // zoneinfo.ZoneInfo, the class getattr reads
    ZoneUnpickle,  // getattr(ZoneInfo, "_unpickle")
    TimeZone,      // datetime.timezone; ZoneInfo._unpickle's zones too
    Date,
    Time,
    DateTime,
    TimeDelta,
    Decimal,
    Set,
    FrozenSet,
    Bytes,          // builtins.bytes: bytes() is empty bytes
    Bytearray,      // builtins.bytearray
    CodecsEncode,   // _codecs.encode(text, "latin1"): bytes in protocols 0 to 2
    Reconstructor,  // copyreg._reconstructor(cls, object, None)
    ObjectClass,    // builtins.object
    Slice,
    Dtype,
    Ndarray,
    Reconstruct,  // numpy's _reconstruct(ndarray, (0,), b"b")
    Scalar,
    FromBuffer,
    DataFrame,
    Series,
    BlockManager,
    SingleBlockManager,
    UnpickleBlock,
    UnpickleNDArrayBacked,
    DatetimeArray,
    StringArray,
    StringDtype,
    DatetimeTZDtype,
    NewIndex,
    NewDatetimeIndex,
    Index,
    RangeIndex,
    DatetimeIndex,
    MultiIndex,
    Timestamp,  // pandas.Timestamp(value, freq, tz), as older releases wrote it
    UnpickleTimestamp,
    NaT,  // pandas' _nat_unpickle(None)
    Offset,
};

// An admitted global: its names as pickles write them and its role. An
// offset class has the form of the arguments after (n, normalize) that
// pandas writes for it, one letter each (see pandas_states.cpp), and a tick
// (an offset of fixed length) the nanoseconds of n = 1.
struct Admitted {
    const char *module;
    const char *name;
    Role role = Role::Plain;
    const char *form = "";
    std::int64_t tick = 0;
};

// The entry of module.name as find_class would admit it; raises the refusal
// of a name outside the allow-list.
using GlobalRole = std::function<const Admitted &(py::handle module, py::handle name)>;

// The most a reply of `sent` bytes may make at once (with its value's uses,
// and the payload reading it unpacks): 256 MB, and 64 bytes for each byte.
std::uint64_t most_made_for(std::uint64_t sent);

// The most the value of a payload of `size` bytes, unpacked from a reply of
// `sent` (0 where it came as it is), may weigh as a tree, in places (see
// kTreePerByteSent).
std::uint64_t tree_bound(std::uint64_t size, std::uint64_t sent);

class PickleWalker {
  public:
    // Refusals are the APIException of module m.
    PickleWalker(py::module_ &m, GlobalRole role_of);

    struct Checked {
        // Every call and state up to STOP is one the libraries write.
        bool whole;
        // The unpickler reads these first bytes only. A broken pickle is cut
        // where the walk found the fault, so that the unpickler, which reads
        // the same opcodes, fails there with its own error and never reads
        // an opcode the walk has not checked.
        std::size_t end;
        // Where the pickle broke on bytes whose count runs past its end:
        // the count's first byte and its width (0: elsewhere). The unpickler
        // would make room for the whole count before it finds the input
        // short, so it is handed a count of one there, which fails at the
        // same point with the same error.
        std::size_t short_count_at = 0;
        int short_count_width = 0;
    };

    // Walks the pickle at the start of `data` (bytes); raises APIException
    // where it meets a call or state it cannot vouch for.
    // `sent`: the size of the reply as it came, which the pickle was
    // decompressed from (0 where it came as it is)
    Checked check(py::handle data, std::size_t sent = 0) const;

    // Raises the APIException that refuses a reply's `what` (a value the
    // walker did not admit, or one the libraries would not build).
    [[noreturn]] void refuse(const char *what) const;

  private:
    friend class Walk;
    py::module_ module_;
    GlobalRole role_of_;
    py::object loads_;        // pickle.loads, for values written as text
    py::object dtype_class_;  // numpy.dtype
    py::object ndarray_class_;
    py::object reconstruct_;  // numpy._core.multiarray._reconstruct
    py::object frombuffer_;   // numpy._core.numeric._frombuffer
    py::dict judged_dtypes_;  // plain dtypes judged before: the print of (args, state) -> dtype
};

}  // namespace vesmira::cloud
