// Reading the rows of a broker's or gateway's replies and building records,
// with key names interned once. Shared by the stock and futures account
// clients.
#pragma once

#include "support/hot_path.hpp"
#include "support/python_glue.hpp"

namespace vesmira::trading {

// mapping[Key]
template <Literal Key>
py::object at(py::handle mapping) {
    return subscript(mapping, name<Key>());
}

// mapping.get(Key) and mapping.get(Key, fallback)
template <Literal Key>
py::object get(py::handle mapping) {
    return call_method(mapping, name<"get">(), name<Key>());
}
template <Literal Key>
py::object get(py::handle mapping, py::handle fallback) {
    return call_method(mapping, name<"get">(), name<Key>(), fallback);
}

// record[Key] = value, on a dict being built.
template <Literal Key>
void put(const py::dict &record, py::handle value) {
    if (PyDict_SetItem(record.ptr(), name<Key>().ptr(), value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace vesmira::trading
