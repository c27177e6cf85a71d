// A proto3 schema file of flat messages with scalar fields, and its
// serialized FileDescriptorProto. Plain C++, no Python: the message modules
// hand the bytes to the protobuf runtime, which builds every descriptor and
// message class from them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesmira::gateway {

// FieldDescriptorProto.Type codes.
enum class FieldType : std::uint8_t { UInt64 = 4, Int32 = 5, Bool = 8, String = 9, Bytes = 12 };

struct FieldSchema {
    std::string_view name;
    int number;
    FieldType type;
};

struct MessageSchema {
    std::string_view name;
    std::vector<FieldSchema> fields;  // in field order
};

struct FileSchema {
    std::string_view name;     // "meta.proto"
    std::string_view package;  // "gateway"
    std::vector<MessageSchema> messages;  // in file order
};

namespace wire {

inline void put_varint(std::string &out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

inline void put_tag(std::string &out, int field_number, int wire_type) {
    put_varint(out, (static_cast<std::uint64_t>(field_number) << 3) | static_cast<std::uint64_t>(wire_type));
}

constexpr int kVarint = 0;
constexpr int kLengthDelimited = 2;

inline void put_varint_field(std::string &out, int field_number, std::uint64_t value) {
    put_tag(out, field_number, kVarint);
    put_varint(out, value);
}

inline void put_bytes_field(std::string &out, int field_number, std::string_view bytes) {
    put_tag(out, field_number, kLengthDelimited);
    put_varint(out, bytes.size());
    out.append(bytes);
}

}  // namespace wire

// The standard serialization of the FileDescriptorProto of `file` with only
// name, package, message_type and syntax set ("proto3"); within a message
// only name and field; within a field only name, number, label (optional)
// and type: each in field-number order, as protoc writes them.
inline std::string serialize_file_descriptor(const FileSchema &file) {
    // Field numbers in descriptor.proto.
    constexpr int kFileName = 1, kFilePackage = 2, kFileMessageType = 4, kFileSyntax = 12;
    constexpr int kMessageName = 1, kMessageField = 2;
    constexpr int kFieldName = 1, kFieldNumber = 3, kFieldLabel = 4, kFieldType = 5;
    constexpr std::uint64_t kLabelOptional = 1;

    std::string out;
    wire::put_bytes_field(out, kFileName, file.name);
    wire::put_bytes_field(out, kFilePackage, file.package);
    for (const MessageSchema &message : file.messages) {
        std::string message_bytes;
        wire::put_bytes_field(message_bytes, kMessageName, message.name);
        for (const FieldSchema &field : message.fields) {
            std::string field_bytes;
            wire::put_bytes_field(field_bytes, kFieldName, field.name);
            wire::put_varint_field(field_bytes, kFieldNumber, static_cast<std::uint64_t>(field.number));
            wire::put_varint_field(field_bytes, kFieldLabel, kLabelOptional);
            wire::put_varint_field(field_bytes, kFieldType, static_cast<std::uint64_t>(field.type));
            wire::put_bytes_field(message_bytes, kMessageField, field_bytes);
        }
        wire::put_bytes_field(out, kFileMessageType, message_bytes);
    }
    wire::put_bytes_field(out, kFileSyntax, "proto3");
    return out;
}

}  // namespace vesmira::gateway
