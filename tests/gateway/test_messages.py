"""The gateway's envelope and login message modules: schema, descriptor bytes,
wire form and the protobuf runtime registrations."""

import pickle
import subprocess
import sys

import pytest
from google.protobuf import descriptor_pb2

from vesmira.mod.tradeapi.sdk.protogen import account_messages, meta_messages

PROTOGEN = "vesmira.mod.tradeapi.sdk.protogen"

INT32, UINT64, BOOL, STRING, BYTES = "int32", "uint64", "bool", "string", "bytes"
TYPE_CODES = {  # (type, cpp_type, zero value)
    INT32: (5, 1, 0),
    UINT64: (4, 4, 0),
    BOOL: (8, 7, False),
    STRING: (9, 9, ""),
    BYTES: (12, 9, b""),
}

META = {
    "RequestMeta": [
        ("service_name", 1, STRING),
        ("method_name", 2, STRING),
        ("tracing_key", 3, STRING),
        ("method_type", 4, INT32),
        ("context_id", 5, STRING),
        ("channel_key", 6, STRING),
        ("service_type", 7, INT32),
    ],
    "ResponseMeta": [
        ("error_code", 1, INT32),
        ("error_text", 2, BYTES),
        ("is_last", 3, BOOL),
        ("method_type", 4, INT32),
        ("context_id", 5, STRING),
        ("tracing_key", 6, STRING),
        ("service_name", 7, STRING),
        ("method_name", 8, STRING),
    ],
    "PushMeta": [
        ("method_type", 1, INT32),
        ("method_name", 2, STRING),
        ("service_name", 3, STRING),
    ],
}

ACCOUNT = {
    "UserAuthReq": [
        ("client_id", 1, STRING),
        ("password", 2, STRING),
        ("version", 3, STRING),
        ("pc_name", 4, STRING),
        ("host_name", 5, STRING),
    ],
    "UserAuthRsp": [
        ("client_id", 1, STRING),
        ("code", 2, INT32),
        ("message", 3, BYTES),
        ("permission", 4, STRING),
        ("last_version", 5, STRING),
        ("url", 6, STRING),
        ("expiry_date", 7, STRING),
        ("client_key", 8, UINT64),
    ],
}

# module, file name, package, schema, length, bytes above 127 {offset: value},
# message byte ranges [start, end)
FILES = {
    "meta": (meta_messages, "meta.proto", "gateway", META, 448, {22: 0xA1, 186: 0xB0},
             [(24, 185), (188, 364), (366, 440)]),
    "account": (account_messages, "account.proto", "account", ACCOUNT, 299, {130: 0x9F},
                [(26, 129), (132, 291)]),
}


@pytest.fixture(params=sorted(FILES))
def proto_file(request):
    return FILES[request.param]


def schema_fields():
    return [pytest.param(module, package, message, index, name, number, kind, id=f"{message}.{name}")
            for module, _, package, schema, *_ in FILES.values()
            for message, fields in schema.items()
            for index, (name, number, kind) in enumerate(fields)]


# -------------------------------------------------------- hand-made proto3 encoding

def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def tag(number, wire_type):
    return varint(number << 3 | wire_type)


def varint_field(number, value):
    return tag(number, 0) + varint(value)


def bytes_field(number, value):
    if isinstance(value, str):
        value = value.encode("utf-8")
    return tag(number, 2) + varint(len(value)) + value


# ------------------------------------------------------------- file descriptors

def test_serialized_descriptor_is_standard_serialization_of_schema(proto_file):
    module, file_name, package, schema, length, high_bytes, _ = proto_file
    expected = descriptor_pb2.FileDescriptorProto(name=file_name, package=package, syntax="proto3")
    for message_name, fields in schema.items():
        message = expected.message_type.add(name=message_name)
        for name, number, kind in fields:
            message.field.add(name=name, number=number, label=1, type=TYPE_CODES[kind][0])
    serialized = module.DESCRIPTOR.serialized_pb

    assert serialized == expected.SerializeToString()
    assert len(serialized) == length
    assert serialized.startswith(b"\x0a" + bytes([len(file_name)]) + file_name.encode())
    assert serialized.endswith(b"\x62\x06proto3")
    assert {i: b for i, b in enumerate(serialized) if b > 127} == high_bytes


def test_serialized_message_ranges_parse_as_their_messages(proto_file):
    module, _, _, schema, _, _, ranges = proto_file
    serialized = module.DESCRIPTOR.serialized_pb
    for (start, end), (name, fields) in zip(ranges, schema.items()):
        message = descriptor_pb2.DescriptorProto.FromString(serialized[start:end])
        assert message.name == name
        assert [(f.name, f.number) for f in message.field] == [(n, num) for n, num, _ in fields]


def test_file_descriptor(proto_file):
    module, file_name, package, schema, *_ = proto_file
    descriptor = module.DESCRIPTOR
    assert (descriptor.name, descriptor.package) == (file_name, package)
    proto = descriptor_pb2.FileDescriptorProto()
    descriptor.CopyToProto(proto)
    assert proto.syntax == "proto3"
    assert list(descriptor.message_types_by_name) == list(schema)
    for name in schema:
        message_descriptor = getattr(module, "_" + name.upper())
        assert descriptor.message_types_by_name[name] is message_descriptor
        assert message_descriptor.full_name == f"{package}.{name}"
        assert message_descriptor.file is descriptor


@pytest.mark.parametrize("module, package, message, index, name, number, kind", schema_fields())
def test_field_descriptor(module, package, message, index, name, number, kind):
    field = getattr(module, "_" + message.upper()).fields[index]
    type_code, cpp_type, zero = TYPE_CODES[kind]
    assert (field.name, field.full_name, field.index, field.number) == (
        name, f"{package}.{message}.{name}", index, number)
    assert (field.type, field.cpp_type) == (type_code, cpp_type)
    # Singular proto3 scalars: label optional, no presence tracking.
    assert not field.is_repeated and not field.is_required and not field.has_presence
    assert field.has_default_value is False
    assert field.default_value == zero and type(field.default_value) is type(zero)
    assert field.message_type is None and field.enum_type is None


# ---------------------------------------------------------- module and classes

@pytest.mark.parametrize("module, names", [
    (meta_messages, ["_REQUESTMETA", "_RESPONSEMETA", "_PUSHMETA", "RequestMeta", "ResponseMeta", "PushMeta"]),
    (account_messages, ["_USERAUTHREQ", "_USERAUTHRSP", "UserAuthReq", "UserAuthRsp"]),
])
def test_module_attributes_in_order(module, names):
    public = [name for name in vars(module) if not name.startswith("__")]
    assert public == ["sys", "_b", "_descriptor", "_message", "_reflection", "_symbol_database",
                      "descriptor_pb2", "_sym_db", "DESCRIPTOR"] + names
    assert not hasattr(module, "__all__")
    assert module.sys is sys
    assert module._sym_db is module._symbol_database.Default()


def test_b_encodes_each_character_as_one_byte():
    assert meta_messages._b("a\xa1\xff") == b"a\xa1\xff"
    assert account_messages._b(x="") == b""
    with pytest.raises(UnicodeEncodeError):
        meta_messages._b("\u0100")


def test_message_classes(proto_file):
    module, _, package, schema, *_ = proto_file
    for name in schema:
        cls = getattr(module, name)
        assert issubclass(cls, module._message.Message)
        assert cls.DESCRIPTOR is getattr(module, "_" + name.upper())
        assert cls.__module__ == module.__name__ == f"{PROTOGEN}.{module.__name__.rpartition('.')[2]}"
        assert module._sym_db.GetSymbol(f"{package}.{name}") is cls


def test_new_messages_read_zero_values(proto_file):
    module, _, _, schema, *_ = proto_file
    for name, fields in schema.items():
        message = getattr(module, name)()
        for field, _, kind in fields:
            value = getattr(message, field)
            zero = TYPE_CODES[kind][2]
            assert value == zero and type(value) is type(zero), (name, field)
        assert message.SerializeToString() == b""


def test_messages_pickle():
    response = meta_messages.ResponseMeta(error_code=-3, error_text=b"\x00\xff", is_last=True, method_name="m")
    auth = account_messages.UserAuthRsp(client_id="c", client_key=2**64 - 1, message=b"ok")
    assert pickle.loads(pickle.dumps(response)) == response
    assert pickle.loads(pickle.dumps(auth)) == auth


def test_modules_import_in_either_order():
    for first, second in [("meta_messages", "account_messages"), ("account_messages", "meta_messages")]:
        code = (f"import {PROTOGEN}.{first}, {PROTOGEN}.{second}\n"
                f"from {PROTOGEN} import meta_messages as m, account_messages as a\n"
                "print(m.RequestMeta(service_name='s').SerializeToString(),"
                " a.UserAuthReq(client_id='c').SerializeToString())")
        run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        assert run.stdout.strip() == "b'\\n\\x01s' b'\\n\\x01c'"


# ------------------------------------------------------------------ wire form

WIRE_CASES = [
    pytest.param(meta_messages.RequestMeta(service_name="s", method_type=3), b"\n\x01s \x03", id="request-short"),
    pytest.param(
        meta_messages.RequestMeta(service_name="svc", method_name="m", tracing_key="t", method_type=-1,
                                  context_id="c", channel_key="k", service_type=300),
        bytes_field(1, "svc") + bytes_field(2, "m") + bytes_field(3, "t") + varint_field(4, 2**64 - 1)
        + bytes_field(5, "c") + bytes_field(6, "k") + varint_field(7, 300),
        id="request-all"),
    pytest.param(
        meta_messages.ResponseMeta(error_code=7, error_text=b"\xff\x00", is_last=True, method_type=2,
                                   context_id="c", tracing_key="t", service_name="下单", method_name="m"),
        varint_field(1, 7) + bytes_field(2, b"\xff\x00") + varint_field(3, 1) + varint_field(4, 2)
        + bytes_field(5, "c") + bytes_field(6, "t") + bytes_field(7, "下单") + bytes_field(8, "m"),
        id="response-all"),
    pytest.param(meta_messages.PushMeta(method_type=5, method_name="m", service_name="s"),
                 varint_field(1, 5) + bytes_field(2, "m") + bytes_field(3, "s"), id="push-all"),
    pytest.param(meta_messages.RequestMeta(method_type=5), varint_field(4, 5), id="request-method-type-4"),
    pytest.param(meta_messages.ResponseMeta(method_type=5), varint_field(4, 5), id="response-method-type-4"),
    pytest.param(meta_messages.PushMeta(method_type=5), varint_field(1, 5), id="push-method-type-1"),
    pytest.param(
        account_messages.UserAuthReq(client_id="c1", password="p", version="1.0", pc_name="pc", host_name="h"),
        bytes_field(1, "c1") + bytes_field(2, "p") + bytes_field(3, "1.0") + bytes_field(4, "pc")
        + bytes_field(5, "h"),
        id="auth-req-all"),
    pytest.param(
        account_messages.UserAuthRsp(client_id="c1", code=200, message="登录成功".encode(), permission="rw",
                                     last_version="2", url="u", expiry_date="20991231", client_key=2**64 - 1),
        bytes_field(1, "c1") + varint_field(2, 200) + bytes_field(3, "登录成功".encode()) + bytes_field(4, "rw")
        + bytes_field(5, "2") + bytes_field(6, "u") + bytes_field(7, "20991231") + varint_field(8, 2**64 - 1),
        id="auth-rsp-all"),
    pytest.param(account_messages.UserAuthRsp(client_key=2**64 - 1),
                 b"\x40\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", id="client-key-max"),
]


@pytest.mark.parametrize("message, wire", WIRE_CASES)
def test_wire_bytes_and_round_trip(message, wire):
    assert message.SerializeToString() == wire
    parsed = type(message).FromString(wire)
    assert parsed == message
    assert parsed.SerializeToString() == wire


@pytest.mark.parametrize("value", [-1, 2**64])
def test_client_key_outside_uint64_is_refused(value):
    with pytest.raises(ValueError):
        account_messages.UserAuthRsp(client_key=value)
