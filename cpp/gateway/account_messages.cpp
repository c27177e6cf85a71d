// Module body of vesmira.mod.tradeapi.sdk.protogen.account_messages: the
// gateway's login request and reply ("account.proto").
#include "gateway/message_module.hpp"
#include "support/module.hpp"

using namespace vesmira::gateway;

// Describes two flat proto3 messages in a local schema table and passes it to
// build_message_module, which turns it into descriptors and message classes on m.
VESMIRA_MODULE(account_messages, m) {
    using T = FieldType;
    // Field numbers go on the wire, so renumbering one breaks peers that use the old number. As
    // Bytes, message reaches Python as bytes, not str.
    const FileSchema account{
        "account.proto",
        "account",
        {
            {"UserAuthReq",
             {
                 {"client_id", 1, T::String},
                 {"password", 2, T::String},
                 {"version", 3, T::String},
                 {"pc_name", 4, T::String},
                 {"host_name", 5, T::String},
             }},
            {"UserAuthRsp",
             {
                 {"client_id", 1, T::String},
                 {"code", 2, T::Int32},
                 {"message", 3, T::Bytes},
                 {"permission", 4, T::String},
                 {"last_version", 5, T::String},
                 {"url", 6, T::String},
                 {"expiry_date", 7, T::String},
                 {"client_key", 8, T::UInt64},
             }},
        },
    };
    // UserAuthReq yields the descriptor _USERAUTHREQ and a class under its own name.
    build_message_module(m, account);
}
