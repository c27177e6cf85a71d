// A dry run of the pickle machine over a reply, made before the C unpickler
// reads it. numpy and pandas apply the states they unpickle without checking
// them (a dtype whose flags deny the objects its fields hold makes numpy read
// raw bytes as object pointers), and the C unpickler gives no hook between
// building an object and applying its state. So the walker follows every
// opcode of protocols 0 to 5 on a stack and memo of light nodes (texts, bytes
// and numbers stay spans of the input unless a check needs their value),
// knows which admitted global each call and state acts on, and checks each
// numpy and pandas state against the forms the libraries write themselves.
#pragma once

#include "support/python_glue.hpp"

#include <cstdint>
#include <functional>

namespace vesmira::cloud {

// What an admitted global is to the walker: most globals build values that
// hold no raw memory (dates, decimals, offsets), and any call of them is left
// as it is; the others are admitted in the forms numpy and pandas write.
enum class Role : std::uint8_t {
    Plain,
    Getattr,       // the reader's getattr, which reads ZoneInfo._unpickle only
    Bytes,         // builtins.bytes: bytes() is empty bytes
    Bytearray,     // builtins.bytearray(bytes)
    CodecsEncode,  // _codecs.encode(text, "latin1"): bytes in protocols 0 to 2
    Reconstructor, // copyreg._reconstructor(cls, object, None)
    ObjectClass,   // builtins.object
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
    UnpickleTimestamp,
};

// The role of module.name as find_class would admit it at protocol `proto`;
// raises the refusal of a name outside the allow-list.
using GlobalRole = std::function<Role(py::handle module, py::handle name)>;

class PickleWalker {
  public:
    // Refusals are the APIException of module m.
    PickleWalker(py::module_ &m, GlobalRole role_of);

    // Walks the pickle at the start of `data` (bytes). Returns true when
    // every state in it is one the libraries write, false when the pickle is
    // broken at a point where the C unpickler fails too (it raises its own
    // error there); raises APIException otherwise.
    bool check(py::handle data) const;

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
    py::dict judged_dtypes_;  // plain dtypes judged before: repr((args, state)) -> dtype
};

}  // namespace vesmira::cloud
