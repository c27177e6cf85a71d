// Module body of vesmira.mod.tradeapi.sdk.protogen.meta_messages: the
// gateway's request, response and push envelopes ("meta.proto").
#include "gateway/message_module.hpp"
#include "support/module.hpp"

using namespace vesmira::gateway;

// Declares three flat envelope messages and has build_message_module register them in protobuf's
// default pool and bind their classes to m.
VESMIRA_MODULE(meta_messages, m) {
    using T = FieldType;
    // Numbers are set per message: method_type is 4 in RequestMeta and ResponseMeta but 1 in
    // PushMeta, so bytes must be parsed with the class they were written with. A wire tag is
    // number << 3 | wire type: is_last (3, varint 0) gives 24.
    const FileSchema meta{
        "meta.proto",
        "gateway",
        {
            {"RequestMeta",
             {
                 {"service_name", 1, T::String},
                 {"method_name", 2, T::String},
                 {"tracing_key", 3, T::String},
                 {"method_type", 4, T::Int32},
                 {"context_id", 5, T::String},
                 {"channel_key", 6, T::String},
                 {"service_type", 7, T::Int32},
             }},
            {"ResponseMeta",
             {
                 {"error_code", 1, T::Int32},
                 {"error_text", 2, T::Bytes},
                 {"is_last", 3, T::Bool},
                 {"method_type", 4, T::Int32},
                 {"context_id", 5, T::String},
                 {"tracing_key", 6, T::String},
                 {"service_name", 7, T::String},
                 {"method_name", 8, T::String},
             }},
            {"PushMeta",
             {
                 {"method_type", 1, T::Int32},
                 {"method_name", 2, T::String},
                 {"service_name", 3, T::String},
             }},
        },
    };
    // The schema is serialized within this call, so meta can be a local.
    build_message_module(m, meta);
}
