// The body shared by the generated message modules: one proto3 schema file
// registered with the protobuf runtime, its descriptors and message classes
// bound as module attributes.
#pragma once

#include "gateway/proto_schema.hpp"
#include "support/python_glue.hpp"

namespace vesmira::gateway {

// Binds, in this order: sys, _b, _descriptor, _message, _reflection,
// _symbol_database, descriptor_pb2, _sym_db, DESCRIPTOR, one _<MESSAGE>
// descriptor per message, then one class per message (file order).
void build_message_module(py::module_ &m, const FileSchema &file);

}  // namespace vesmira::gateway
