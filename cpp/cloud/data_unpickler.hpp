// The pickle reader of the cloud client's replies. Replies come from the
// network, so a pickle may build data values and nothing else: its find_class
// admits the classes and functions that build the standard library's date,
// time and decimal values, numpy's arrays, scalars and dtypes, and pandas'
// frames, series, indexes and timestamps; any other name is refused with the
// module's APIException before it is imported or called. The states that
// numpy and pandas would apply are checked first (pickle_walker.hpp).
#pragma once

#include "cloud/pickle_walker.hpp"
#include "support/python_glue.hpp"

#include <cstdint>
#include <string_view>

namespace vesmira::cloud {

// Whether the first MessagePack value at the start of `data` costs no more
// than `most` bytes: what msgpack.unpackb makes of it (each value's object
// with its place in its container, a list or dict as msgpack sizes it from
// its header before it reads what it holds), what a deep copy of it spends
// (~5 ns a byte) and what its repr prints, as far as msgpack reads a value
// cut short or of a form it refuses; and whose floats' prints weigh no more
// than `most_weight` places beyond their own, as a pickle's floats weigh
// (unpacked_size.cpp).
bool unpacks_within(std::string_view data, std::uint64_t most, std::uint64_t most_weight);

class DataUnpickler {
  public:
    // Builds the reader class (a pickle.Unpickler subclass) for module m,
    // whose APIException is looked up at each refusal.
    explicit DataUnpickler(py::module_ &m);

    // The value of the pickle at the start of `data` (bytes), as pickle.loads
    // reads it, under the restricted find_class. A whole pickle that fails to
    // build is refused with APIException; a broken one fails as pickle.loads
    // fails.
    py::object load(py::handle data, std::size_t sent = 0) const;

    // The payload zlib unpacks from `compressed` (any buffer of `sent`
    // bytes), as zlib.decompress unpacks it and with its errors; one that
    // would grow past half what the reply may make at once is refused with
    // APIException before zlib makes the rest.
    py::object inflate(py::handle compressed, std::size_t sent) const;

    // Refuses a payload (bytes) of a reply of `sent` bytes whose MessagePack
    // value would make more than the reply may make at once.
    void expect_unpacked_within(py::handle payload, std::size_t sent) const;

  private:
    py::object reader_class_;
    py::object whole_input_class_;
    py::module_ module_;
    PickleWalker walker_;
};

}  // namespace vesmira::cloud
