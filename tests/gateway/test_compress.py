"""The payload codec registry: codecs, their registration by library, and
compress_facory."""

import gzip
import importlib
import json
import os
import subprocess
import sys
import textwrap

import lz4.frame
import pytest
import snappy

from vesmira.mod.tradeapi.sdk.common import compress
from vesmira.mod.tradeapi.sdk.common.compress import (
    CompressType, GzipCompress, Lz4Compress, NoneCompress, SnappyCompress, compress_facory)

MODULE = "vesmira.mod.tradeapi.sdk.common.compress"
CODECS = [NoneCompress, SnappyCompress, GzipCompress, Lz4Compress]
PAYLOADS = [b"", b"a", "行情推送".encode("utf-8") * 50, bytes(range(256)) * 40, os.urandom(5000)]


class Recorder:
    """Stands in for a library module: records each call, returns a marker."""

    def __init__(self, *names):
        self.calls = []
        for name in names:
            setattr(self, name, self._recording(name))

    def _recording(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return ("from", name)
        return call


def run_isolated(prelude):
    """Imports the module in a fresh interpreter after `prelude` and reports
    what it holds."""
    code = prelude + textwrap.dedent(f"""
        import json
        import {MODULE} as c
        try:
            c.compress_facory(c.CompressType.Snappy)
            snappy_lookup = "found"
        except KeyError as e:
            snappy_lookup = "KeyError %r" % (e.args,)
        print(json.dumps({{
            "attributes": [n for n in vars(c) if not n.startswith("__")],
            "registry": [(k.name, v.__name__) for k, v in c.support_compress.items()],
            "snappy_lookup": snappy_lookup,
        }}))
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    return run


# ------------------------------------------------------------------- registry

def test_module_attributes_and_registry_with_every_library():
    assert [n for n in vars(compress) if not n.startswith("__")] == [
        "CompressType", "NoneCompress", "support_compress", "snappy", "SnappyCompress",
        "gzip", "GzipCompress", "lz4", "Lz4Compress", "compress_facory"]
    assert not hasattr(compress, "__all__")
    assert (compress.snappy, compress.gzip, compress.lz4) == (snappy, gzip, sys.modules["lz4"])
    assert list(compress.support_compress.items()) == [
        (CompressType.Normal, NoneCompress), (CompressType.Snappy, SnappyCompress),
        (CompressType.Zip, GzipCompress), (CompressType.LZ, Lz4Compress)]
    assert type(compress.support_compress) is dict


@pytest.mark.parametrize("blocked, absent, registry", [
    ("snappy", ["snappy", "SnappyCompress"],
     [["Normal", "NoneCompress"], ["Zip", "GzipCompress"], ["LZ", "Lz4Compress"]]),
    ("gzip", ["gzip", "GzipCompress"],
     [["Normal", "NoneCompress"], ["Snappy", "SnappyCompress"], ["LZ", "Lz4Compress"]]),
    # The lz4 package itself imports; only its frame module fails.
    ("lz4.frame", ["lz4", "Lz4Compress"],
     [["Normal", "NoneCompress"], ["Snappy", "SnappyCompress"], ["Zip", "GzipCompress"]]),
])
def test_library_that_does_not_import_is_left_out(blocked, absent, registry):
    run = run_isolated(f"import sys\nsys.modules[{blocked!r}] = None\n")
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    report = json.loads(run.stdout)
    assert report["registry"] == registry
    assert not set(absent) & set(report["attributes"])
    assert report["attributes"][-1] == "compress_facory"
    if blocked == "snappy":
        assert report["snappy_lookup"] == "KeyError (<CompressType.Snappy: 1>,)"


def test_import_error_subclass_raised_by_library_is_caught(tmp_path):
    (tmp_path / "snappy.py").write_text("import no_such_module_here\n")
    run = run_isolated(f"import sys\nsys.path.insert(0, {str(tmp_path)!r})\n")
    assert run.returncode == 0, run.stderr
    assert ["Snappy", "SnappyCompress"] not in json.loads(run.stdout)["registry"]


def test_other_errors_while_registering_end_the_import(tmp_path):
    (tmp_path / "snappy.py").write_text("raise RuntimeError('broken snappy')\n")
    run = run_isolated(f"import sys\nsys.path.insert(0, {str(tmp_path)!r})\n")
    assert run.returncode != 0
    assert "RuntimeError: broken snappy" in run.stderr


ENUMS = "vesmira.mod.tradeapi.sdk.common.enums"


# The module body's exception ends the import and reaches the importer as it is.
@pytest.mark.parametrize("prelude, error", [
    (f"sys.modules[{ENUMS!r}] = None", "ModuleNotFoundError: import of"),
    (f"sys.modules[{ENUMS!r}] = types.ModuleType({ENUMS!r})",
     "ImportError: cannot import name 'CompressType'"),
    # snappy imports but the enumeration has no member for it.
    (f"enums = sys.modules[{ENUMS!r}] = types.ModuleType({ENUMS!r})\n"
     "enums.CompressType = type('CompressType', (), dict(Normal=0, Zip=2, LZ=3))",
     "AttributeError: type object 'CompressType' has no attribute 'Snappy'"),
])
def test_import_fails_without_compress_types(prelude, error):
    run = run_isolated(f"import sys, types\n{prelude}\n")
    assert run.returncode != 0
    assert run.stderr.strip().splitlines()[-1].startswith(error)


def test_codecs_read_the_module_they_were_made_in(monkeypatch):
    """A second import (the module taken out of sys.modules, snappy hidden)
    makes a second module object; the first one's codecs keep reading the
    first module's attributes, and the second one's its own."""
    package = importlib.import_module(MODULE.rpartition(".")[0])
    monkeypatch.setattr(package, "compress", compress)  # the import rebinds it; restored afterwards
    monkeypatch.delitem(sys.modules, MODULE)
    monkeypatch.setitem(sys.modules, "snappy", None)
    second = importlib.import_module(MODULE)
    assert second is not compress and not hasattr(second, "SnappyCompress")
    assert compress.support_compress[CompressType.Snappy] is SnappyCompress

    assert SnappyCompress.compress(b"hello") == snappy.compress(b"hello")
    assert SnappyCompress.uncompress(snappy.compress(b"hello")) == b"hello"
    first_gzip = Recorder("compress", "decompress")
    monkeypatch.setattr(compress, "gzip", first_gzip)
    assert GzipCompress.compress(b"x") == ("from", "compress")
    assert gzip.decompress(second.GzipCompress.compress(b"x")) == b"x"
    second_lz4 = type("FakeLz4", (), {"frame": Recorder("compress", "decompress")})
    monkeypatch.setattr(second, "lz4", second_lz4)
    assert second.Lz4Compress.compress(b"y") == ("from", "compress")
    assert lz4.frame.decompress(Lz4Compress.compress(b"y")) == b"y"
    assert first_gzip.calls == [("compress", (b"x",), {})]


# ------------------------------------------------------------ codec classes

def test_codec_classes():
    assert issubclass(SnappyCompress, NoneCompress)
    assert GzipCompress.__bases__ == Lz4Compress.__bases__ == NoneCompress.__bases__ == (object,)
    assert SnappyCompress.__doc__.splitlines()[0] == "Abstract base class for snappy compress."
    for codec in (NoneCompress, GzipCompress, Lz4Compress):
        assert codec.__doc__.splitlines()[0] == "Abstract base class for data compress."
    for codec in CODECS:
        assert codec.__module__ == MODULE
        for name in ("compress", "uncompress"):
            assert name in vars(codec) and isinstance(vars(codec)[name], staticmethod)
            method = getattr(codec, name)
            assert method.__qualname__ == f"{codec.__name__}.{name}"
            assert method.__name__ == name
            assert method.__doc__ is None
        # Through an instance the methods stay static.
        instance = codec()
        assert instance.uncompress(instance.compress(b"ab")) == b"ab"


@pytest.mark.parametrize("codec", CODECS)
def test_codec_argument_errors(codec):
    second = "encoding" if codec is SnappyCompress else "decoding"
    payload = codec.compress(b"x")
    assert codec.uncompress(data=payload, **{second: None}) == b"x"
    for bad in (lambda: codec.compress(), lambda: codec.uncompress(),
                lambda: codec.compress(b"x", "utf-8", "extra"),
                lambda: codec.compress(b"x", level=9), lambda: codec.uncompress(payload, encoding_=None)):
        with pytest.raises(TypeError):
            bad()


# ---------------------------------------------------------------- NoneCompress

@pytest.mark.parametrize("data, args, expected", [
    ("abc", (), b"abc"),
    ("\xe9", (), b"\xc3\xa9"),
    ("\xe9", ("latin-1",), b"\xe9"),
    ("行情", ("gbk",), "行情".encode("gbk")),
    (5, (), 5),
])
def test_none_compress(data, args, expected):
    assert NoneCompress.compress(data, *args) == expected


def test_none_compress_passes_non_text_through_as_same_object():
    payload, items = b"abc", [1, 2]
    assert NoneCompress.compress(payload) is payload
    assert NoneCompress.compress(items, encoding="ascii") is items


def test_none_compress_encodes_text_subclasses():
    class Text(str):
        pass
    assert NoneCompress.compress(Text("abc")) == b"abc"


def test_none_uncompress():
    payload = "行情".encode("utf-8")
    assert NoneCompress.uncompress(payload, "utf-8") == "行情"
    for decoding in (None, "", 0):
        assert NoneCompress.uncompress(payload, decoding) is payload
    assert NoneCompress.uncompress(payload) is payload
    with pytest.raises(AttributeError):
        NoneCompress.uncompress("text", "utf-8")
    with pytest.raises(LookupError):
        NoneCompress.uncompress(payload, "no-such-codec")


# --------------------------------------------------------------- library codecs

@pytest.mark.parametrize("codec", CODECS)
@pytest.mark.parametrize("payload", PAYLOADS, ids=lambda p: f"{len(p)}B")
def test_bytes_round_trip(codec, payload):
    assert codec.uncompress(codec.compress(payload)) == payload


@pytest.mark.parametrize("codec", [NoneCompress, GzipCompress, Lz4Compress])
@pytest.mark.parametrize("text", ["", "abc", "委托成功，订单号 42\n" * 100])
def test_text_round_trip(codec, text):
    assert codec.uncompress(codec.compress(text), "utf-8") == text
    assert codec.uncompress(codec.compress(text, "gbk"), decoding="gbk") == text


def test_payload_formats_are_the_libraries_own():
    data = b"payload " * 100
    assert SnappyCompress.compress(data) == snappy.compress(data)  # raw block, not framed
    assert gzip.decompress(GzipCompress.compress(data)) == data
    assert lz4.frame.decompress(Lz4Compress.compress(data)) == data
    assert GzipCompress.compress(b"")[:2] == b"\x1f\x8b"
    assert Lz4Compress.compress(b"")[:4] == b"\x04\x22\x4d\x18"
    assert Lz4Compress.uncompress(Lz4Compress.compress(b"")) == b""
    assert GzipCompress.uncompress(GzipCompress.compress(b"")) == b""


@pytest.mark.parametrize("falsy", [b"", "", None, 0])
def test_snappy_hands_false_payloads_back_without_the_library(monkeypatch, falsy):
    library = Recorder("compress", "uncompress")
    monkeypatch.setattr(compress, "snappy", library)
    assert SnappyCompress.compress(falsy) is falsy
    assert SnappyCompress.uncompress(falsy, "utf-8") is falsy
    assert library.calls == []


def test_snappy_uncompress_never_decodes():
    assert SnappyCompress.uncompress(SnappyCompress.compress(b"abc"), "utf-8") == b"abc"
    assert SnappyCompress.uncompress(SnappyCompress.compress(b"abc"), encoding="utf-8") == b"abc"


@pytest.mark.parametrize("codec, attribute, compress_call, uncompress_call, encodes", [
    (SnappyCompress, "snappy", "compress", "uncompress", False),
    (GzipCompress, "gzip", "compress", "decompress", True),
])
def test_codecs_call_the_module_library_with_data_alone(monkeypatch, codec, attribute, compress_call,
                                                         uncompress_call, encodes):
    library = Recorder(compress_call, uncompress_call)
    monkeypatch.setattr(compress, attribute, library)
    codec.compress("é", "latin-1")
    codec.uncompress(b"z")
    assert library.calls == [(compress_call, (b"\xe9" if encodes else "é",), {}),
                             (uncompress_call, (b"z",), {})]


def test_lz4_codec_calls_the_module_library(monkeypatch):
    frame = Recorder("compress", "decompress")
    fake_lz4 = type("FakeLz4", (), {"frame": frame})
    monkeypatch.setattr(compress, "lz4", fake_lz4)
    assert Lz4Compress.compress("ab") == ("from", "compress")
    Lz4Compress.uncompress(b"z")
    assert frame.calls == [("compress", (b"ab",), {}), ("decompress", (b"z",), {})]


@pytest.mark.parametrize("codec, error", [
    (SnappyCompress, snappy.UncompressError), (GzipCompress, gzip.BadGzipFile), (Lz4Compress, RuntimeError)])
def test_corrupt_payload_errors_reach_the_caller_unchanged(codec, error):
    with pytest.raises(error):
        codec.uncompress(b"definitely not compressed")


# ------------------------------------------------------------- compress_facory

def test_compress_facory_returns_the_registered_class():
    for member, codec in zip(CompressType, CODECS):
        assert compress_facory(member) is codec
    assert compress_facory(compress_type=CompressType.Normal) is NoneCompress
    assert compress_facory.__qualname__ == "compress_facory"
    assert compress_facory.__doc__ is None


@pytest.mark.parametrize("key", [None, 5, "Zip", CompressType.Zip.value])
def test_compress_facory_unknown_key(key):
    with pytest.raises(KeyError) as info:
        compress_facory(key)
    assert info.value.args == (key,)


def test_compress_facory_reads_the_registry_at_each_call(monkeypatch):
    # a copy: an entry taken out and put back would move to the registry's end
    monkeypatch.setattr(compress, "support_compress", dict(compress.support_compress))
    monkeypatch.delitem(compress.support_compress, CompressType.Zip)
    with pytest.raises(KeyError):
        compress_facory(CompressType.Zip)
    monkeypatch.setitem(compress.support_compress, "custom", GzipCompress)
    assert compress_facory("custom") is GzipCompress
    monkeypatch.setattr(compress, "support_compress", {CompressType.Zip: Lz4Compress})
    assert compress_facory(CompressType.Zip) is Lz4Compress


@pytest.mark.parametrize("args", [(), (CompressType.Normal, CompressType.Zip)])
def test_compress_facory_takes_one_argument(args):
    with pytest.raises(TypeError):
        compress_facory(*args)
