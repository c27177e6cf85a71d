"""Hostile bytes and values to the gateway messages and payload codecs.

A codec call gives the same outcome as the library call it stands for (a
result, or that library's or the interpreter's exception); parsing any bytes
as a message gives a message or protobuf's DecodeError; what serialises
parses back equal.
"""
import gzip
import os

import lz4.frame
import pytest
import snappy
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

compress = pytest.importorskip("vesmira.mod.tradeapi.sdk.common.compress")
meta_messages = pytest.importorskip("vesmira.mod.tradeapi.sdk.protogen.meta_messages")
account_messages = pytest.importorskip("vesmira.mod.tradeapi.sdk.protogen.account_messages")
from google.protobuf.message import DecodeError  # noqa: E402

# VESMIRA_FUZZ_SCALE multiplies the example counts for a longer hunt.
SCALE = float(os.environ.get("VESMIRA_FUZZ_SCALE", "1"))
fuzz = settings(max_examples=int(300 * SCALE), deadline=None, suppress_health_check=[HealthCheck.too_slow])

NoneCompress, SnappyCompress = compress.NoneCompress, compress.SnappyCompress
GzipCompress, Lz4Compress = compress.GzipCompress, compress.Lz4Compress
CODECS = [NoneCompress, SnappyCompress, GzipCompress, Lz4Compress]
MESSAGES = [meta_messages.RequestMeta, meta_messages.ResponseMeta, meta_messages.PushMeta,
            account_messages.UserAuthReq, account_messages.UserAuthRsp]


# What each codec method does, as plain Python over the same libraries.
def _decoded(result, decoding):
    return result.decode(decoding) if decoding else result


def _encoded(data, encoding):
    return data.encode(encoding) if isinstance(data, str) else data


REFERENCE = {
    NoneCompress: (_encoded, lambda data, decoding: _decoded(data, decoding)),
    SnappyCompress: (lambda data, _: snappy.compress(data) if data else data,
                     lambda data, _: snappy.uncompress(data) if data else data),
    GzipCompress: (lambda data, enc: gzip.compress(_encoded(data, enc)),
                   lambda data, dec: _decoded(gzip.decompress(data), dec)),
    Lz4Compress: (lambda data, enc: lz4.frame.compress(_encoded(data, enc)),
                  lambda data, dec: _decoded(lz4.frame.decompress(data), dec)),
}


def outcome(fn, *args):
    try:
        value = fn(*args)
    except Exception as exc:
        return ("raises", type(exc))
    return ("returns", type(value), value)


payloads = st.one_of(st.binary(max_size=300), st.text(max_size=100).map(lambda t: t.encode("utf-8")))


def mutate(draw, packed):
    """Valid bytes left whole, or cut short, bit-flipped or extended."""
    data = bytearray(packed)
    for _ in range(draw(st.integers(0, 4))):
        how = draw(st.sampled_from(["cut", "flip", "append", "insert"]))
        at = draw(st.integers(0, max(len(data) - 1, 0)))
        if how == "cut":
            del data[at:]
        elif how == "flip" and data:
            data[at] ^= 1 << draw(st.integers(0, 7))
        elif how == "append":
            data += draw(st.binary(min_size=1, max_size=8))
        elif how == "insert":
            data[at:at] = draw(st.binary(min_size=1, max_size=4))
    return bytes(data)


@st.composite
def damaged(draw, codec):
    return mutate(draw, REFERENCE[codec][0](draw(payloads), "utf-8"))


hostile_data = st.one_of(
    st.binary(max_size=64),
    st.text(max_size=20),
    st.none(),
    st.integers(),
    st.binary(max_size=16).map(bytearray),
    st.binary(max_size=16).map(memoryview),
    st.lists(st.integers(0, 255), max_size=4),
)
codings = st.one_of(
    st.none(),
    st.sampled_from(["", "utf-8", "latin1", "ascii", "utf-16", "no-such-codec", b"utf-8", 0, 1]),
    st.text(max_size=6),
)


@fuzz
@given(codec=st.sampled_from(CODECS), data=st.data(), second=codings)
def test_uncompress_gives_the_library_outcome(codec, data, second):
    raw = data.draw(st.one_of(hostile_data, damaged(codec)))
    assert outcome(codec.uncompress, raw, second) == outcome(REFERENCE[codec][1], raw, second)


@fuzz
@given(codec=st.sampled_from(CODECS), raw=hostile_data, second=codings)
def test_compress_gives_the_library_outcome(codec, raw, second):
    got, want = outcome(codec.compress, raw, second), outcome(REFERENCE[codec][0], raw, second)
    if codec is GzipCompress and got[0] == "returns":
        # A gzip member carries its creation time; compare what it holds.
        got, want = got[:2] + (gzip.decompress(got[2]),), want[:2] + (gzip.decompress(want[2]),)
    assert got == want


@fuzz
@given(codec=st.sampled_from(CODECS), payload=payloads, text=st.text(max_size=100))
def test_round_trip(codec, payload, text):
    assert codec.uncompress(codec.compress(payload)) == payload
    if codec in (GzipCompress, Lz4Compress):
        assert codec.uncompress(codec.compress(text), "utf-8") == text


@fuzz
@given(key=st.one_of(st.sampled_from(list(compress.CompressType)), st.integers(), st.text(max_size=3), st.none(),
                     st.lists(st.integers(), max_size=1)))
def test_codec_selector_gives_a_codec_or_the_lookup_error(key):
    assert outcome(compress.compress_facory, key) == outcome(compress.support_compress.__getitem__, key)


# ---------------------------------------------------------------- messages

FIELD_VALUES = {
    5: st.one_of(st.integers(-(2**31), 2**31 - 1), st.sampled_from([-(2**31), 2**31 - 1]), st.integers()),  # int32
    4: st.one_of(st.integers(0, 2**64 - 1), st.sampled_from([0, 2**64 - 1]), st.integers()),  # uint64
    8: st.one_of(st.booleans(), st.integers(0, 1)),  # bool
    9: st.text(max_size=20),  # string
    12: st.binary(max_size=20),  # bytes
}


@st.composite
def messages(draw):
    cls = draw(st.sampled_from(MESSAGES))
    fields = list(cls.DESCRIPTOR.fields)
    chosen = draw(st.lists(st.sampled_from(fields), unique_by=lambda f: f.name, max_size=len(fields)))
    return cls, {f.name: draw(FIELD_VALUES[f.type]) for f in chosen}


@st.composite
def wires(draw):
    """Arbitrary bytes, or a message's serialisation, whole or damaged."""
    if draw(st.booleans()):
        return draw(st.binary(max_size=80))
    cls, values = draw(messages())
    try:
        built = cls(**values)
    except (ValueError, TypeError):
        built = cls()
    return mutate(draw, built.SerializeToString())


@fuzz
@given(cls=st.sampled_from(MESSAGES), wire=wires())
def test_parsing_any_bytes_gives_a_message_or_decode_error(cls, wire):
    try:
        message = cls.FromString(wire)
    except DecodeError:
        return
    assert type(message) is cls
    again = cls()
    again.MergeFromString(wire)
    assert again == message


@fuzz
@given(message=messages())
def test_what_serialises_parses_back_equal(message):
    cls, values = message
    try:
        built = cls(**values)
    except (ValueError, TypeError):
        return  # out-of-range numbers and unencodable text are refused on entry
    wire = built.SerializeToString()
    assert cls.FromString(wire) == built
    for name, value in values.items():
        assert getattr(cls.FromString(wire), name) == value


@pytest.mark.parametrize("cls", MESSAGES)
@pytest.mark.parametrize("wire", [None, "text", 5, ["a"]])
def test_parsing_what_is_not_bytes_is_a_type_error(cls, wire):
    with pytest.raises(TypeError):
        cls.FromString(wire)
