"""Hostile replies to the cloud research client.

Reading a reply (arbitrary bytes, zlib streams of arbitrary bytes, pickles in
either layer naming arbitrary globals) gives a value or a Python exception,
APIException for a name outside the data types, and never a crash; a pickle
that names a command runs nothing. Data values read back equal, keys of every
kind among them; a few keys of one hash read back equal and thousands are
refused, whatever their kind, and so are date, time and datetime
states with a field out of their constructors' range. Malformed login
replies leave the token file whole. Genuine replies damaged byte by byte are
read within the child's bounds of time and memory, and end in a usable value,
APIException, or the error plain pickle.loads gives. Genuine values composed
of every admitted form (nested containers; standard library, numpy and
pandas scalars at their edges, naive and zoned, at every unit; numpy arrays
of each admitted dtype in either byte order; pandas indexes, series and
frames of random dtypes, frequencies, zones, units and names; one part
shared by many places) are read at every protocol, and read as plain
pickle.loads reads them.
"""
import datetime
import decimal
import functools
import io
import json
import os
import pickle
import pickletools
import random
import struct
import types
import zlib
import zoneinfo

import msgpack
import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as npst

from tests.conftest import load_module, reply_reader
from vesmira.mod.korvane import setting
from vesmira.mod.korvane.utils.cloud_rpc import APIClient
from vesmira.utils.exception import APIException

colliding_keys = load_module("cloud/colliding_keys.py")

# VESMIRA_FUZZ_SCALE multiplies the example counts for a longer hunt.
SCALE = float(os.environ.get("VESMIRA_FUZZ_SCALE", "1"))
fuzz = settings(max_examples=int(300 * SCALE), deadline=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])


# Not a fixture: hypothesis looks fixture values up with getattr(value, name,
# default), which the client answers with APIException for any missing name.
CLIENT = APIClient(base_url="http://127.0.0.1:9/")


def reply(content, status=200):
    return types.SimpleNamespace(status_code=status, content=content)


def read(content):
    """The value read from a reply body, or the exception raised (which must
    be an Exception: nothing else, and no crash)."""
    try:
        return ("value", CLIENT._handle_response(reply(content)))
    except Exception as exc:
        return ("raised", exc)


def wrapped(payload, protocol=pickle.DEFAULT_PROTOCOL):
    return pickle.dumps(zlib.compress(payload), protocol=protocol)


# ------------------------------------------------------------ arbitrary bytes

@fuzz
@given(content=st.binary(max_size=400))
def test_arbitrary_bodies(content):
    read(content)


@fuzz
@given(payload=st.binary(max_size=400), protocol=st.integers(0, pickle.HIGHEST_PROTOCOL))
def test_arbitrary_payloads(payload, protocol):
    read(wrapped(payload, protocol))


def mutated(draw, data, kinds=("cut", "flip", "insert")):
    data = bytearray(data)
    for _ in range(draw(st.integers(1, 4))):
        at = draw(st.integers(0, max(len(data) - 1, 0)))
        how = draw(st.sampled_from(kinds))
        if how == "cut":
            del data[at:]
        elif how == "flip" and data:
            data[at] ^= 1 << draw(st.integers(0, 7))
        elif how == "delete":
            del data[at:at + draw(st.integers(1, 8))]
        else:
            data[at:at] = draw(st.binary(min_size=1, max_size=4))
    return bytes(data)


plain_values = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(-(2**70), 2**70), st.floats(allow_nan=False),
              st.text(max_size=20), st.binary(max_size=20)),
    lambda inner: st.one_of(st.lists(inner, max_size=5), st.tuples(inner, inner),
                            st.dictionaries(st.text(max_size=5), inner, max_size=5),
                            st.frozensets(st.integers(), max_size=4), st.sets(st.text(max_size=3), max_size=4)),
    max_leaves=20)


@fuzz
@given(data=st.data(), value=plain_values, protocol=st.integers(0, pickle.HIGHEST_PROTOCOL))
def test_damaged_pickles_in_either_layer(data, value, protocol):
    payload = mutated(data.draw, pickle.dumps(value, protocol=protocol))
    read(payload)
    read(wrapped(payload))


@fuzz
@given(value=plain_values, protocol=st.integers(0, pickle.HIGHEST_PROTOCOL))
def test_pickled_data_values_read_back_equal(value, protocol):
    assert read(wrapped(pickle.dumps(value, protocol=protocol))) == ("value", value)


packable = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(-(2**63), 2**64 - 1), st.floats(allow_nan=False),
              st.text(max_size=20), st.binary(max_size=20)),
    lambda inner: st.one_of(st.lists(inner, max_size=5), st.dictionaries(st.text(max_size=5), inner, max_size=5)),
    max_leaves=20)


@fuzz
@given(value=packable)
def test_messagepack_values_read_back_equal(value):
    assert read(wrapped(msgpack.packb(value))) == ("value", value)


# ------------------------------------------------------------ named globals

def unicode_op(text):
    data = text.encode("utf-8", "surrogatepass")
    return b"X" + struct.pack("<I", len(data)) + data


def naming_pickle(module, name, argument, protocol):
    """A pickle of module.name(argument), written by hand so any names fit."""
    call = unicode_op(argument) + b"\x85R."  # TUPLE1, REDUCE, STOP
    if protocol >= 4:
        return b"\x80\x04" + unicode_op(module) + unicode_op(name) + b"\x93" + call
    header = b"\x80\x02" if protocol == 2 else b""
    return header + b"c" + module.encode("utf-8") + b"\n" + name.encode("utf-8") + b"\n" + call


COMMANDS = [("os", "system"), ("posix", "system"), ("nt", "system"), ("subprocess", "getoutput"),
            ("subprocess", "Popen"), ("builtins", "eval"), ("builtins", "exec"), ("builtins", "open"),
            ("builtins", "__import__"), ("__builtin__", "eval"), ("pty", "spawn"), ("shutil", "rmtree"),
            ("pickle", "loads"), ("importlib", "import_module"), ("io", "open"), ("pathlib", "Path"),
            ("sys", "exit"), ("builtins", "set.__init__"), ("pandas", "DataFrame.to_csv"),
            ("datetime", "date.fromisoformat"), ("numpy", "load"), ("pandas", "read_pickle"),
            ("copyreg", "_reconstructor.__globals__")]
DATA_MODULES = {"datetime", "zoneinfo", "decimal", "builtins", "__builtin__", "copyreg", "copy_reg", "_codecs",
                "numpy", "pandas"}
any_name = st.text(max_size=30)
# A name on a line of its own (protocols 0 to 2) is never empty: an empty
# line is a broken pickle before any name is looked up.
line_name = st.text(st.characters(exclude_characters="\n", exclude_categories=["Cs"]), min_size=1, max_size=30)


@fuzz
@given(data=st.data(), layer=st.sampled_from(["outer", "payload"]), protocol=st.sampled_from([0, 2, 4]))
def test_pickles_naming_other_globals_are_refused(tmp_path_factory, data, layer, protocol):
    marker = tmp_path_factory.getbasetemp() / "marker"
    names = line_name if protocol < 4 else any_name
    module, name = data.draw(st.one_of(st.sampled_from(COMMANDS), st.tuples(names, names)))
    # Drawn names stay clear of the modules whose data types are read.
    assume((module, name) in COMMANDS or module.split(".")[0] not in DATA_MODULES)
    body = naming_pickle(module, name, "touch " + str(marker), protocol)
    if layer == "payload":
        body = wrapped(body)
    outcome, error = read(body)
    assert outcome == "raised" and isinstance(error, APIException), (module, name, error)
    assert not marker.exists()


# --------------------------------------------------------------- login replies

json_values = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(), st.floats(allow_nan=False, allow_infinity=False),
              st.text(max_size=10)),
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.dictionaries(st.text(max_size=5), inner, max_size=3)),
    max_leaves=10)
tokens = st.one_of(st.text(max_size=20), st.sampled_from(["\ud800", "a\udfffb", ""]), json_values)


@st.composite
def login_replies(draw):
    body = {}
    if draw(st.booleans()):
        body["meta"] = draw(st.one_of(st.fixed_dictionaries(
            {"code": st.sampled_from([200, 200.0, "200", 401, None])},
            optional={"message": json_values}), json_values))
    if draw(st.booleans()):
        body["data"] = draw(st.one_of(st.fixed_dictionaries({}, optional={"token": tokens, "notice": json_values}),
                                      json_values))
    text = json.dumps(body).encode("utf-8")
    return draw(st.one_of(st.just(text), st.binary(max_size=50), st.builds(lambda cut: text[:cut], st.integers(0, 40))))


@settings(fuzz, max_examples=int(100 * SCALE))
@given(body=login_replies())
def test_malformed_login_replies_leave_the_token_file_whole(http_server, tmp_path, monkeypatch, body):
    monkeypatch.setattr(setting, "ROOT_PATH", str(tmp_path))
    (tmp_path / "auth").write_text("kept")
    http_server.reset()
    http_server.reply("/login", body=body)
    client = APIClient(base_url=http_server.url)
    try:
        accepted = client.login("user", "password")
    except Exception:
        accepted = False
    # The old token whole, or the new one whole (a reply may be accepted and
    # fail later, at its notice), read as it stands: with its own line ends.
    with open(tmp_path / "auth", newline="") as stored:
        token = stored.read()
    assert token == client._refresh_token if accepted else token in ("kept", client._refresh_token)
    assert not [name for name in os.listdir(tmp_path) if name.startswith(".auth-")]


# ------------------------------------------------- mutated numpy and pandas states

def admitted_values():
    days = pd.date_range("2024-01-01", periods=3, freq="B")
    return [
        pd.DataFrame({"code": ["600000.SH", None, "000001.SZ"], "close": [10.5, np.nan, 11.25],
                      "volume": np.array([100, 200, 300], dtype=np.int64), "flag": [True, False, True],
                      "at": pd.to_datetime(["2024-01-02", "2024-01-03", None])}, index=days),
        pd.DataFrame({"t": pd.to_datetime(["2024-01-02", "2024-01-03"]).tz_localize("Asia/Shanghai")},
                     index=pd.Index(["a", "b"], name="k")),
        pd.DataFrame(np.ones((2, 2)), index=pd.MultiIndex.from_tuples([("a", 1), ("b", 2)]), columns=["x", "y"]),
        pd.Series([1.0, 2.0, 3.0], index=days, name="nv"),
        pd.Series(["a", "b"], index=pd.RangeIndex(2, 6, 2)),
        np.arange(6, dtype=np.int32).reshape(2, 3),
        np.array(["a", None, 1.5], dtype=object),
        np.array([(1, 2.0, "x")], dtype=[("a", "i4"), ("b", "f8"), ("c", "O")]),
        np.array([(1, (2.0, 3.0))], dtype=[("a", ">i2"), ("b", "f4", (2,))]),
        np.array(["2024-01-02", "NaT"], dtype="M8[s]"),
        [np.float64(1.5), np.int16(-3), np.datetime64("2024-01-02"), np.str_("ab"), np.dtype("U3")],
        [pd.Timestamp("2024-01-02 09:30", tz="Asia/Shanghai"), pd.Index([1, 2]), pd.DatetimeIndex(["2024-01-02"])],
    ]


VALUES_TO_MUTATE = admitted_values()


def replacements(value):
    """What a state's part may be swapped for: parts of another value, the
    forms a forger reaches for, and near misses of the part itself."""
    near = []
    if isinstance(value, bool):
        near = [not value]
    elif isinstance(value, int):
        near = [value + 1, value - 1, -value, value * 1000, 1 << 40]
    elif isinstance(value, bytes):
        near = [value[:-1], value + b"A" * 8, b"A" * len(value)]
    elif isinstance(value, (tuple, list)) and value:
        near = [value[:-1], type(value)(list(value) * 2), type(value)(reversed(value))]
    elif isinstance(value, str):
        near = [value + "x", value[:-1]]
    return near + [None, 0, -1, 63, 27, 2**62, "O", "|", b"", (), [], (1,), np.dtype("O"), np.dtype("V8"),
                   np.dtype([("a", "O")]), slice(0, 9, 1), np.array([0, 5]), pd.RangeIndex(9)]


class MutatingPickler(pickle.Pickler):
    """Pickles a value with some of the states and arguments its parts
    reduce to changed, as drawn."""

    def __init__(self, file, protocol, draw):
        super().__init__(file, protocol=protocol)
        self.draw, self.protocol = draw, protocol

    def reducer_override(self, obj):
        if isinstance(obj, (type, types.FunctionType, types.BuiltinFunctionType)) or not hasattr(obj, "__reduce_ex__"):
            return NotImplemented
        if not isinstance(obj, (np.ndarray, np.dtype, np.generic, pd.DataFrame, pd.Series, pd.Index,
                                pd.api.extensions.ExtensionArray, pd.api.extensions.ExtensionDtype, pd.Timestamp,
                                pd.core.internals.managers.BaseBlockManager)) or not self.draw(st.booleans()):
            return NotImplemented
        reduced = list(obj.__reduce_ex__(self.protocol))
        # change one part of the arguments (1) or the state (2)
        at = self.draw(st.sampled_from([i for i in (1, 2) if i < len(reduced) and reduced[i] is not None] or [1]))
        reduced[at] = self.changed(reduced[at])
        return tuple(reduced)

    def changed(self, part):
        if isinstance(part, dict) and part:
            key = self.draw(st.sampled_from(sorted(part, key=repr)))
            return {**part, key: self.changed(part[key])}
        if isinstance(part, tuple) and part:
            i = self.draw(st.integers(0, len(part) - 1))
            inner = part[i]
            new = self.changed(inner) if isinstance(inner, (tuple, dict)) and self.draw(st.booleans()) else \
                self.draw(st.sampled_from(replacements(inner)))
            return part[:i] + (new,) + part[i + 1:]
        return self.draw(st.sampled_from(replacements(part)))


def mutated_pickle(draw, value, protocol):
    out = io.BytesIO()
    try:
        MutatingPickler(out, protocol, draw).dump(value)
    except Exception:
        assume(False)  # a change that cannot even be pickled
    return out.getvalue()


@fuzz
@given(data=st.data(), which=st.integers(0, len(VALUES_TO_MUTATE) - 1),
       protocol=st.sampled_from([0, 2, 4, 5]), damage=st.booleans())
def test_mutated_states_of_admitted_values_never_crash_the_reader(replies_in_child, data, which, protocol, damage):
    payload = mutated_pickle(data.draw, VALUES_TO_MUTATE[which], protocol)
    if damage:
        payload = mutated(data.draw, payload)
    outcome = replies_in_child.read(wrapped(payload))
    assert outcome["outcome"] != "crashed", (outcome, payload)
    assert not outcome["problems"], f"{outcome['problems']} reading the payload {payload!r}"
    if not damage:
        # a whole pickle builds a value, or its state is refused
        assert outcome["outcome"] == "value" or outcome["type"] == "APIException", (outcome, payload)


# ------------------------------------------------ genuine replies damaged byte by byte

SHANGHAI = zoneinfo.ZoneInfo("Asia/Shanghai")
NEW_YORK = zoneinfo.ZoneInfo("America/New_York")
UTC_PLUS_8 = datetime.timezone(datetime.timedelta(hours=8))

# Small values first: hypothesis shrinks a failing example towards them.
REPLY_VALUES = [
    {"a": [1, 2.5, None, (True, "x")], "b": {"c": -(2**70)}},
    [datetime.date(2024, 1, 2), datetime.datetime(2024, 1, 2, 9, 30, tzinfo=datetime.timezone.utc),
     datetime.time(9, 30), datetime.timedelta(days=3), decimal.Decimal("1.25"), {1, 2}, frozenset({"a"}),
     bytearray(b"ab"), b"\x00\xff"],
    # the second of two times an hour apart that a clock set back shows alike
    [datetime.time(1, 30, fold=1, tzinfo=UTC_PLUS_8), datetime.datetime(2024, 11, 3, 1, 30, fold=1, tzinfo=NEW_YORK)],
    {(datetime.timedelta(days=days), code): days * 1.5 for days, code in [(1, "600000.SH"), (5, "000001.SZ"),
                                                                         (20, "300750.SZ")]},
    {datetime.datetime(2024, 1, 2, 9, 30 + minute, tzinfo=SHANGHAI) for minute in range(5)},
    ["备注：本期数据已复核。" * 50] * 1000,
    pd.NaT,
    pd.Series([], dtype=float),
    pd.Series(["a", None], name="s"),
    pd.date_range("2024-01-31", periods=3, freq="BME"),
    *VALUES_TO_MUTATE,
    # a pickle of more than one frame
    pd.DataFrame({"x": np.arange(3000) / 7, "code": [f"{i:06d}.SH" for i in range(3000)]}),
]


def ops_of(data):
    """(name, position, argument) of the opcodes pickletools reads in data,
    up to its first fault."""
    found = []
    try:
        for op, argument, position in pickletools.genops(data):
            found.append((op.name, position, argument))
    except Exception:
        pass
    return found


def replaced(data, start, end, new):
    """data with data[start:end] replaced by `new`, and the length of the
    frame that held it changed to match, so that only the change differs."""
    for name, position, length in ops_of(data):
        if name == "FRAME" and position + 9 <= start < position + 9 + length:
            grown = length + len(new) - (end - start)
            data = data[:position + 1] + grown.to_bytes(8, "little") + data[position + 9:]
    return data[:start] + new + data[end:]


def genuine_reply(draw, protocols=range(pickle.HIGHEST_PROTOCOL + 1)):
    protocol = draw(st.sampled_from(protocols))
    return pickle.dumps(REPLY_VALUES[draw(st.integers(0, len(REPLY_VALUES) - 1))], protocol=protocol)


def spliced(draw, data):
    other = genuine_reply(draw)
    return data[:draw(st.integers(0, len(data)))] + other[draw(st.integers(0, len(other))):]


def changed_frame(draw, data):
    frames = [(position, length) for name, position, length in ops_of(data) if name == "FRAME"]
    if not frames:
        return data
    position, length = draw(st.sampled_from(frames))
    new = draw(st.one_of(st.integers(-16, 16).map(lambda change: max(length + change, 0) % 2**64),
                         st.integers(0, len(data)), st.sampled_from([2**31, 2**63 - 1, 2**64 - 1])))
    return data[:position + 1] + new.to_bytes(8, "little") + data[position + 9:]


MEMO_OPS = {"PUT", "BINPUT", "LONG_BINPUT", "GET", "BINGET", "LONG_BINGET", "MEMOIZE"}


def changed_memo_index(draw, data):
    found = [(name, position) for name, position, _ in ops_of(data) if name in MEMO_OPS]
    if not found:
        return data
    name, position = draw(st.sampled_from(found))
    index = draw(st.one_of(st.integers(0, 300), st.sampled_from([2**24, 2**28, 2**31 - 1, 2**32 - 1])))
    if name == "MEMOIZE":  # every later index moves by one
        return replaced(data, position, position + 1, draw(st.sampled_from([b"", b"\x94\x94"])))
    if name in ("PUT", "GET"):
        return replaced(data, position + 1, data.index(b"\n", position), b"%d" % index)
    if name in ("BINPUT", "BINGET"):  # the four-byte form past 255
        long_op = b"r" if name == "BINPUT" else b"j"
        return replaced(data, position, position + 2, data[position:position + 1] + bytes([index]) if index < 256
                        else long_op + (index % 2**32).to_bytes(4, "little"))
    return data[:position + 1] + (index % 2**32).to_bytes(4, "little") + data[position + 5:]


def nested_deep(draw, data):
    at = draw(st.sampled_from([position for _, position, _ in ops_of(data)] or [0]))
    depth = draw(st.one_of(st.integers(1, 40), st.sampled_from([200, 1000, 5000, 50000])))
    nesting = draw(st.sampled_from([
        b"]" * depth + b"a" * (depth - 1),  # a list in a list ...
        b"\x85" * depth,  # what is on top, in a tuple in a tuple ...
        b"(" * depth + b"l" * depth,  # lists made from marks
    ]))
    return replaced(data, at, at, nesting)


def damaged(draw, data):
    return mutated(draw, data, kinds=("cut", "flip", "insert", "delete"))


# each kind of damage, with the protocols whose pickles it can change
DAMAGE = {"flips, inserts, deletions, cuts": (damaged, range(pickle.HIGHEST_PROTOCOL + 1)),
          "splices of two replies": (spliced, range(pickle.HIGHEST_PROTOCOL + 1)),
          "frame lengths": (changed_frame, [4, 5]),
          "memo indices": (changed_memo_index, range(pickle.HIGHEST_PROTOCOL + 1)),
          "deep nesting": (nested_deep, range(pickle.HIGHEST_PROTOCOL + 1))}


@pytest.mark.parametrize("damage", DAMAGE)
@fuzz
@given(data=st.data(), layer=st.sampled_from(["outer", "payload"]))
def test_damaged_genuine_replies_are_read_within_bounds(replies_in_child, damage, data, layer):
    change, protocols = DAMAGE[damage]
    payload = genuine_reply(data.draw, protocols)
    for _ in range(data.draw(st.integers(1, 3))):
        payload = change(data.draw, payload)
    body = payload if layer == "outer" else wrapped(payload)
    outcome = replies_in_child.read(body)
    assert not outcome["problems"], f"{outcome['problems']} reading {body!r}"


# ------------------------------------------------ numpy dtypes and arrays as numpy writes them

# Formats of one item, each with the byte orders it can be written in.
NUMBERS = ["i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", "f2", "f4", "f8", "c8", "c16"]
FORMATS = NUMBERS + ["b1", "M8[ns]", "M8[s]", "M8[D]", "m8[ns]", "m8[ms]", "U1", "U3", "S1", "S4", "V3", "O"]
field_names = st.one_of(st.sampled_from(["a", "b", "code", "close"]),
                        st.text(st.characters(codec="utf-8", exclude_categories=["Cs"]), min_size=1, max_size=4))


def made_dtype(*spec, **options):
    try:
        return np.dtype(*spec, **options)
    except (TypeError, ValueError):
        assume(False)  # a dtype numpy refuses to make


@st.composite
def formats(draw, depth=0):
    """A dtype: one item in either byte order, or (below the top) a record
    or a subarray."""
    kinds = ["one"] + (["record", "subarray"] if depth < 2 else [])
    kind = draw(st.sampled_from(kinds))
    if kind == "record":
        return draw(records(depth + 1))
    if kind == "subarray":
        return made_dtype((draw(formats(depth + 1)), draw(st.tuples(*[st.integers(0, 3)] * draw(st.integers(1, 2))))))
    return np.dtype(draw(st.sampled_from("<>")) + draw(st.sampled_from(FORMATS)))


@st.composite
def records(draw, depth=0):
    """A record dtype as numpy makes one from a list or a dict: packed,
    aligned, or at drawn offsets with gaps, number fields over number
    fields, titles and a larger item size."""
    names = draw(st.lists(field_names, min_size=1, max_size=4, unique=True))
    fields = [draw(formats(depth)) for _ in names]
    layout = draw(st.sampled_from(["packed", "aligned", "offsets"]))
    if layout != "offsets":
        return made_dtype(list(zip(names, fields)), align=layout == "aligned")
    offsets, end = [], 0
    for at, field in enumerate(fields):
        # a number may lie within an earlier number at least as large
        under = [offsets[i] for i in range(at) if fields[i].kind in "iufc" and fields[i].itemsize >= field.itemsize]
        if field.kind in "iufc" and under and draw(st.booleans()):
            offsets.append(draw(st.sampled_from(under)))
        else:
            offsets.append(end + draw(st.integers(0, 3)))
        end = max(end, offsets[-1] + field.itemsize)
    spec = {"names": names, "formats": fields, "offsets": offsets, "itemsize": end + draw(st.integers(0, 4))}
    if draw(st.booleans()):
        titles = draw(st.lists(field_names, min_size=len(names), max_size=len(names), unique=True))
        assume(not set(titles) & set(names))
        spec["titles"] = titles
    return made_dtype(spec, align=draw(st.booleans()))


def item_of(draw, dtype):
    """A value numpy takes for one item of `dtype`, as a caller fills an
    array: a tuple for a record, an array for a subarray."""
    if dtype.names is not None:
        return tuple(item_of(draw, dtype.fields[name][0]) for name in dtype.names)
    if dtype.subdtype is not None:
        base, shape = dtype.subdtype
        filled = np.zeros(shape, base)
        for at in np.ndindex(*shape):
            filled[at] = item_of(draw, base)
        return filled
    kind, size = dtype.kind, dtype.itemsize
    if kind == "b":
        return draw(st.booleans())
    if kind in "iu":
        info = np.iinfo(dtype)
        return draw(st.integers(int(info.min), int(info.max)))
    if kind == "f":
        return draw(st.floats(width=8 * size))
    if kind == "c":
        return complex(draw(st.floats(width=4 * size)), draw(st.floats(width=4 * size)))
    if kind in "mM":
        unit, _ = np.datetime_data(dtype)
        number = draw(st.one_of(st.integers(-(10**12), 10**12), st.sampled_from([-(2**63) + 1, 2**63 - 1])))
        return (np.datetime64 if kind == "M" else np.timedelta64)(number, unit) if draw(st.booleans()) else \
            (np.datetime64 if kind == "M" else np.timedelta64)("NaT")
    if kind == "U":
        return draw(st.text(st.characters(exclude_categories=["Cs"]), max_size=size // 4))
    if kind == "S":
        return draw(st.binary(max_size=size))
    if kind == "V":
        return np.void(draw(st.binary(min_size=size, max_size=size)))
    return draw(st.one_of(st.none(), st.integers(-(2**70), 2**70), st.floats(), st.text(max_size=5)))


@st.composite
def numpy_values(draw):
    """A record or one-item dtype alone, an array of 0 to 5 items of it
    filled with genuine values, or an item of such an array."""
    dtype = draw(st.one_of(records(), formats(depth=2)))
    form = draw(st.sampled_from(["dtype", "array", "scalar"]))
    if form == "dtype":
        return dtype
    array = np.zeros(draw(st.integers(1 if form == "scalar" else 0, 5)), dtype)
    for at in range(len(array)):
        array[at] = item_of(draw, dtype)
    return array[0] if form == "scalar" else array


@fuzz
@given(value=numpy_values(), protocol=st.integers(0, pickle.HIGHEST_PROTOCOL))
def test_numpy_dtypes_and_arrays_as_numpy_writes_them(replies_in_child, value, protocol):
    payload = pickle.dumps(value, protocol=protocol)
    outcome = replies_in_child.read(wrapped(payload))
    # refused, or read as pickle.loads reads it (the reader compares the reprs)
    assert not outcome["problems"], f"{outcome['problems']} reading {value!r} at protocol {protocol}"
    assert outcome["outcome"] == "value" or outcome["type"] == "APIException", (outcome, value)


# ------------------------------------------------ genuine replies with one entry of their reduce tree changed

# Small values shaped like the service's answers, beside REPLY_VALUES.
SERVICE_SHAPED = [
    pd.DataFrame({"code": ["600000.SH", "000001.SZ", "300750.SZ"] * 4, "st": [True, None, False] * 4,
                  "name": ["浦发银行", None, "宁德时代"] * 4}),
    pd.Series(["up", "down"] * 5, name="trend"),
    np.array([None, "n/a", 1.5] * 3, dtype=object),
    np.array(["600000.SH", "000001.SZ"]),
    pd.DataFrame({"open": [10.5, 10.6, 10.4], "close": [10.6, 10.4, 10.5]},
                 index=pd.date_range("2024-01-02 09:31", periods=3, freq="min", tz="Asia/Shanghai")),
    pd.DataFrame({"revenue": [1.5e9, np.nan, 3.25e8]}, index=pd.MultiIndex.from_product(
        [["600000.SH"], pd.to_datetime(["2023-03-31", "2023-06-30", "2023-09-30"])], names=["code", "date"])),
    pd.DataFrame(np.ones((2, 4)), columns=pd.MultiIndex.from_product([["open", "close"], ["600000.SH", "000001.SZ"]])),
    {"600000.SH": pd.DataFrame({"close": [10.5, 10.6]}, index=pd.bdate_range("2024-01-02", periods=2))},
    np.array([datetime.date(2024, 1, 2), None], dtype=object),
    pd.date_range("2024-01-02 09:30", periods=3, freq="5min"),
    pd.RangeIndex(10**9),
    np.zeros(2, np.dtype([("a", "i1"), ("b", "f8"), ("c", "U2")], align=True)),
    pd.Series(["600000.SH", None, "300750.SZ"], dtype=str, name="code"),
    # 150 codes in a level: its codes are int16
    pd.DataFrame({"close": np.arange(300) / 4}, index=pd.MultiIndex.from_product(
        [[f"{600000 + i}.SH" for i in range(150)], pd.to_datetime(["2024-01-02", "2024-01-03"])])),
]
TREE_VALUES = REPLY_VALUES + SERVICE_SHAPED


def sites_in(part, path=()):
    """Where one change can be made in `part` (a reduce value's arguments or
    state), as (path, how, entry): each entry replaced, each entry of a
    tuple, list or dict left out, and an entry added to each. Plain
    containers are walked into; any other object is one entry (its own
    reduce value is walked when pickle reduces it)."""
    yield path, "replace", part
    if type(part) in (tuple, list, dict):
        for at in (part if type(part) is dict else range(len(part))):
            yield from sites_in(part[at], path + (at,))
            yield path + (at,), "remove", part[at]
        yield path, "add", part


def changed_at(part, path, how, new=None, key=None):
    """`part` rebuilt (never changed in place: it may be the object's own
    state) with the entry at `path` replaced by `new`, left out, or with
    `new` added to it (under `key`, in a dict)."""
    if path and (how != "remove" or len(path) > 1):
        at = path[0]
        inner = changed_at(part[at], path[1:], how, new, key)
        return {**part, at: inner} if type(part) is dict else type(part)([*part[:at], inner, *part[at + 1:]])
    if how == "replace":
        return new
    if how == "add":
        return {**part, key: new} if type(part) is dict else type(part)([*part, new])
    at = path[0]
    if type(part) is dict:
        return {k: v for k, v in part.items() if k != at}
    return type(part)([*part[:at], *part[at + 1:]])


class TreePickler(pickle.Pickler):
    """Pickles a value as pickle does, listing where one change can be made
    in the arguments (slot 1) and state (slot 2) of each reduce value it
    writes; or, given `change` (the reduce value's number in writing order,
    the slot, path and how, the new entry and its key), makes that one
    change and no other."""

    def __init__(self, file, protocol, change=None):
        super().__init__(file, protocol=protocol)
        self.protocol, self.change = protocol, change
        self.sites, self.written = [], 0

    def reducer_override(self, obj):
        if isinstance(obj, (type, types.FunctionType, types.BuiltinFunctionType, types.MethodType)):
            return NotImplemented
        reduced = obj.__reduce_ex__(self.protocol)
        if isinstance(reduced, str):
            return NotImplemented
        reduced, number = list(reduced), self.written
        self.written += 1
        for slot in (1, 2):
            if slot < len(reduced) and reduced[slot] is not None:
                self.sites += [(number, slot, path, how, entry) for path, how, entry in sites_in(reduced[slot])]
        if self.change is not None and self.change[0] == number:
            _, slot, path, how, new, key = self.change
            reduced[slot] = changed_at(reduced[slot], path, how, new, key)
        return tuple(reduced)


def tree_pickled(value, protocol, change=None):
    """(the pickle, the sites its reduce values offer)"""
    out = io.BytesIO()
    pickler = TreePickler(out, protocol, change)
    pickler.dump(value)
    return out.getvalue(), pickler.sites


@functools.cache
def tree_sites(which, protocol):
    return tree_pickled(TREE_VALUES[which], protocol)[1]


@functools.cache
def entries_of_replies():
    """Every entry of the reduce values of the replies, to put in another
    reply."""
    return [entry for which in range(len(TREE_VALUES)) for _, _, _, how, entry in tree_sites(which, 4)
            if how == "replace"]


def emptied(entry):
    if isinstance(entry, (tuple, list, dict, str, bytes, bytearray, set, frozenset)):
        return type(entry)()
    if isinstance(entry, np.ndarray) and entry.ndim:
        return entry[:0]
    return b""


def new_entry(draw, entry):
    """What an entry is changed to: one of a wrong type, an extreme int, NaN,
    an empty or a huge one, or an entry of a reply's reduce values."""
    return draw(st.one_of(
        st.sampled_from([None, "x", b"x", 1, 1.5, True, (), [], {}]),
        st.sampled_from([2**62, -(2**62), 2**63 - 1, -(2**63), -1, 0]),
        st.just(float("nan")),
        st.just(emptied(entry)),
        st.sampled_from([10**30, b"\0" * 100_000, "x" * 100_000, tuple(range(10_000))]),
        st.sampled_from(entries_of_replies())))


# Unlike MutatingPickler above, which draws for each reduce value whether to
# change it and swaps parts for a fixed pool of replacements (so that one
# pickle may carry several changes, none of them a key or item left out or
# added), this family lists every entry of every reduce value a genuine
# reply writes and changes exactly one: replaced, left out, or added beside
# the others, with entries of other replies among the new values.
@settings(fuzz, max_examples=int(400 * SCALE))
@given(data=st.data(), which=st.integers(0, len(TREE_VALUES) - 1), protocol=st.sampled_from([0, 2, 4, 5]))
def test_one_entry_of_a_reply_s_reduce_tree_changed(replies_in_child, data, which, protocol):
    sites = tree_sites(which, protocol)
    assume(sites)
    number, slot, path, how, entry = data.draw(st.sampled_from(sites))
    new = None if how == "remove" else new_entry(data.draw, entry)
    key = data.draw(st.sampled_from(["extra", "name", "freq", "_cache", "dtype", 0, None])) if how == "add" else None
    try:
        payload, _ = tree_pickled(TREE_VALUES[which], protocol, (number, slot, path, how, new, key))
    except Exception:
        assume(False)  # a change that cannot even be pickled
    outcome = replies_in_child.read(wrapped(payload))
    assert not outcome["problems"], f"{outcome['problems']} reading the payload {payload[:2000]!r}"
    # a whole pickle builds a value, or its state is refused
    assert outcome["outcome"] == "value" or outcome["type"] == "APIException", (outcome, payload[:2000])


# ------------------------------------------------ dict keys and set members of every kind

def same(actual, expected):
    """Whether actual is expected: of one type, item by item, each printing
    alike and equal (floats and Decimals keep their sign and NaN, times their
    zone and fold); sets in any order, as they may be rebuilt in another."""
    if type(actual) is not type(expected):
        return False
    if type(expected) in (set, frozenset):
        return len(actual) == len(expected) and all(any(same(a, e) for a in actual) for e in expected)
    if type(expected) is dict:
        return len(actual) == len(expected) and all(
            same(a_key, e_key) and same(a_value, e_value)
            for (a_key, a_value), (e_key, e_value) in zip(actual.items(), expected.items()))
    if type(expected) in (list, tuple):
        return len(actual) == len(expected) and all(same(a, e) for a, e in zip(actual, expected))
    return repr(actual) == repr(expected) and (actual == expected or expected != expected)


DAY = datetime.timedelta(days=1)
MICROSECOND = datetime.timedelta(microseconds=1)
zones = st.sampled_from([datetime.timezone.utc, UTC_PLUS_8, datetime.timezone(-datetime.timedelta(hours=9, minutes=30)),
                         datetime.timezone(DAY - MICROSECOND, "東"), SHANGHAI, NEW_YORK])
fixed_offsets = st.builds(datetime.timezone, st.timedeltas(-DAY + MICROSECOND, DAY - MICROSECOND))


def with_fold(moments):
    return st.builds(lambda moment, fold: moment.replace(fold=fold), moments, st.integers(0, 1))


numpy_scalars = st.one_of(
    st.integers(-(2**63), 2**63 - 1).map(np.int64), st.integers(0, 2**64 - 1).map(np.uint64),
    st.integers(-128, 127).map(np.int8), st.floats().map(np.float64), st.floats(width=32).map(np.float32),
    st.floats(width=16).map(np.float16), st.booleans().map(np.bool_),
    st.integers(-(10**12), 10**12).map(lambda seconds: np.timedelta64(seconds, "s")),
    st.integers(-(10**12), 10**12).map(lambda seconds: np.datetime64(seconds, "s")))
timestamps = st.one_of(
    st.builds(lambda moment, nanoseconds: pd.Timestamp(moment) + pd.Timedelta(nanoseconds, "ns"),
              st.datetimes(datetime.datetime(1700, 1, 1), datetime.datetime(2200, 1, 1)), st.integers(0, 999)),
    st.datetimes(datetime.datetime(1700, 1, 1), datetime.datetime(2200, 1, 1), timezones=zones).map(pd.Timestamp),
    st.just(pd.NaT))
OFFSET_CLASSES = [pd.offsets.Day, pd.offsets.Hour, pd.offsets.Minute, pd.offsets.Second, pd.offsets.Milli,
                  pd.offsets.Nano, pd.offsets.BusinessDay, pd.offsets.BusinessHour, pd.offsets.Week,
                  pd.offsets.MonthEnd, pd.offsets.MonthBegin, pd.offsets.SemiMonthEnd, pd.offsets.QuarterEnd,
                  pd.offsets.YearBegin]
offsets = st.one_of(
    st.builds(lambda cls, n: cls(n), st.sampled_from(OFFSET_CLASSES), st.integers(-3, 50).filter(bool)),
    st.sampled_from([pd.offsets.Week(weekday=3), pd.offsets.QuarterEnd(startingMonth=3), pd.offsets.Second(10**10),
                     pd.offsets.CustomBusinessDay(holidays=["2024-01-03"])]))
# Each hashable kind the reader makes.
key_leaves = st.one_of(
    st.none(), st.booleans(), st.integers(-(2**70), 2**70), st.floats(), st.sampled_from([float("nan"), -0.0]),
    st.text(max_size=8), st.binary(max_size=8), st.decimals().filter(lambda number: not number.is_snan()),
    st.dates(), with_fold(st.times()), with_fold(st.times(timezones=zones)), with_fold(st.datetimes()),
    with_fold(st.datetimes(timezones=zones)), st.timedeltas(), fixed_offsets,
    st.builds(datetime.timezone, st.timedeltas(-DAY + MICROSECOND, DAY - MICROSECOND), st.text(max_size=3)),
    numpy_scalars, timestamps, offsets)
keys = st.recursive(key_leaves, lambda inner: st.one_of(
    st.tuples(inner, inner), st.lists(inner, max_size=3).map(tuple), st.frozensets(inner, max_size=3)), max_leaves=6)
keyed = st.one_of(st.dictionaries(keys, st.one_of(st.none(), st.integers(), keys), max_size=6),
                  st.sets(keys, max_size=6), st.frozensets(keys, max_size=6))
keyed_values = st.one_of(keyed, st.lists(keyed, min_size=1, max_size=3),
                         st.dictionaries(st.frozensets(keys, min_size=1, max_size=3), keyed, min_size=1, max_size=3))


# Read back as pickle.loads reads them: below protocol 4, pickle leaves out
# a time's fold.
@settings(fuzz, max_examples=int(200 * SCALE))
@given(value=keyed_values, protocol=st.integers(0, pickle.HIGHEST_PROTOCOL))
def test_keys_of_every_kind_read_back_equal(replies_in_child, value, protocol):
    payload = pickle.dumps(value, protocol=protocol)
    outcome = replies_in_child.read(wrapped(payload), keep_value=True)
    assert outcome["outcome"] == "value" and not outcome["problems"], f"{outcome} reading {value!r}"
    assert same(outcome["value"], pickle.loads(payload)), (outcome["value"], value)


# Keys whose hash is the same in every process, the i-th of each kind: what a
# reply can pair with ints so that every pair shares one hash. Texts, bytes
# and naive dates and times hash by a key each process draws (as do times
# in a ZoneInfo zone, which have no offset without a date, and pandas'
# offsets, which hash the names of their parameters).
ZONE_SECONDS = 2 * 86_399  # the offsets of a zone, in whole seconds, from -86,399 up
FIXED_HASH_KINDS = {
    "int": lambda i: i,
    "float": lambda i: i / 8,
    "Decimal": lambda i: decimal.Decimal(i) / 8,
    "timedelta": lambda i: datetime.timedelta(days=i, microseconds=1),
    "timezone": lambda i: datetime.timezone(datetime.timedelta(seconds=i - ZONE_SECONDS // 2)),
    "named timezone": lambda i: datetime.timezone(datetime.timedelta(seconds=ZONE_SECONDS // 2 - i), "CST"),
    "time at a fixed offset": lambda i: datetime.time(9, 30, 0, i % 10**6, tzinfo=UTC_PLUS_8),
    "time at a fixed offset, fold 1": lambda i: datetime.time(9, 30, 0, i % 10**6, tzinfo=UTC_PLUS_8, fold=1),
    "datetime in a ZoneInfo zone": lambda i: datetime.datetime(2024, 1, 2, tzinfo=SHANGHAI) + i * MICROSECOND,
    "datetime at a fixed offset, fold 1": lambda i: datetime.datetime(2024, 1, 2, fold=1, tzinfo=UTC_PLUS_8)
                                                    + i * MICROSECOND,
    "numpy int64": np.int64,
    "numpy float64": lambda i: np.float64(i) / 8,
    "numpy timedelta64": lambda i: np.timedelta64(i, "ms"),
    "zoned Timestamp": lambda i: pd.Timestamp("2024-01-02", tz="Asia/Shanghai") + pd.Timedelta(i, "s"),
    "Timestamp to the nanosecond": lambda i: pd.Timestamp("2024-01-02") + pd.Timedelta(i * 1000 + 1, "ns"),
    "tuple": lambda i: (datetime.timedelta(days=i), decimal.Decimal(i)),
}
A_FEW = 64  # keys of one hash that a reply of their size pays for
# keys of one hash that no reply of their size pays for, as protocols 2 to
# 5 write them (those before write a numpy scalar's dtype, at some 300 bytes,
# for each key)
THOUSANDS = 10_000


def colliding(draw, count):
    """`count` distinct keys of one hash, whose hash is the same in every
    process: ints, or pairs (tuples or frozensets) of a drawn kind's keys
    and ints."""
    form = draw(st.sampled_from(["ints", "tuples", "frozensets"]))
    if form == "ints":
        return colliding_keys.colliding_ints(count)
    kind = draw(st.sampled_from(sorted(FIXED_HASH_KINDS)))
    start = draw(st.integers(0, ZONE_SECONDS - 6 * count))  # a zone's offset stays within a day
    # about one first in four has a partner: the int takes a hash below 2**61
    firsts = [FIXED_HASH_KINDS[kind](start + i) for i in range(6 * count)]
    made = (colliding_keys.colliding_tuples if form == "tuples" else colliding_keys.colliding_frozensets)(firsts)
    assume(len(made) >= count)
    return made[:count]


class _Unhashed(list):
    """Keys in the order a dict, set or frozenset of them would hold them,
    pickled as that holder is (see `_HolderPickler`)."""


class _DictOfKeys(_Unhashed):
    def items(self):
        return ((key, None) for key in self)


class _SetOfKeys(_Unhashed):
    pass


class _FrozenSetOfKeys(_Unhashed):
    pass


class _HolderPickler(pickle._Pickler):
    """pickle's own writer, which writes the keys above as it writes a dict,
    set or frozenset of them: thousands of keys of one hash are not put into
    one here (seconds for each, as each is compared with every key before
    it) only to be written out again."""

    dispatch = dict(pickle._Pickler.dispatch)
    dispatch[_DictOfKeys] = pickle._Pickler.save_dict
    dispatch[_SetOfKeys] = pickle._Pickler.save_set
    dispatch[_FrozenSetOfKeys] = pickle._Pickler.save_frozenset


def keyed_by(data, piled, holder, protocol):
    """The pickle of a dict, set or frozenset of the keys `piled`, among
    ordinary keys, in any order (none of their hash: a numpy scalar compared
    with a tuple of one hash makes an array, which no dict takes); protocols
    0 to 3 write a set or frozenset as a call of set([...]) or
    frozenset([...]). The keys are distinct by how they are made."""
    assert len({hash(key) for key in piled}) == 1
    others = [key for key in data.draw(st.one_of(st.just([]), st.lists(keys, max_size=8)))
              if hash(key) != hash(piled[0])]
    mixed = piled + list(dict.fromkeys(others))
    random.Random(data.draw(st.integers(0, 2**32))).shuffle(mixed)
    written = io.BytesIO()
    _HolderPickler(written, protocol=protocol).dump(holder(mixed))
    return written.getvalue()


holders = st.sampled_from([_DictOfKeys, _SetOfKeys, _FrozenSetOfKeys])


@settings(fuzz, max_examples=int(150 * SCALE))
@given(data=st.data(), count=st.integers(2, A_FEW), holder=holders, protocol=st.integers(0, pickle.HIGHEST_PROTOCOL))
def test_a_few_keys_of_one_hash_of_every_kind_read_back_equal(replies_in_child, data, count, holder, protocol):
    payload = keyed_by(data, colliding(data.draw, count), holder, protocol)
    outcome = replies_in_child.read(wrapped(payload), keep_value=True)
    assert outcome["outcome"] == "value" and not outcome["problems"], (outcome, payload[:2000])
    value = pickle.loads(payload)  # with the keys pickle keeps apart
    assert same(outcome["value"], value), (outcome["value"], value)


@settings(fuzz, max_examples=int(10 * SCALE))
@given(data=st.data(), holder=holders, protocol=st.integers(2, pickle.HIGHEST_PROTOCOL))
def test_thousands_of_keys_of_one_hash_of_every_kind_are_refused(replies_in_child, data, holder, protocol):
    payload = keyed_by(data, colliding(data.draw, THOUSANDS), holder, protocol)
    outcome = replies_in_child.read(wrapped(payload))
    assert outcome["outcome"] == "raised" and outcome["type"] == "APIException", (outcome, payload[:2000])
    assert not outcome["problems"], f"{outcome['problems']} reading the payload {payload[:2000]!r}"


# ------------------------------------------------ date, time and datetime states field by field

# The byte state date(b), time(b[, tz]) and datetime(b[, tz]) take: its
# fields, most significant first, with their widths in bits. A time's fold
# is the top bit of its hour byte, a datetime's of its month byte.
STATE_FIELDS = {
    datetime.date: [("year", 16), ("month", 8), ("day", 8)],
    datetime.time: [("fold", 1), ("hour", 7), ("minute", 8), ("second", 8), ("microsecond", 24)],
    datetime.datetime: [("year", 16), ("fold", 1), ("month", 7), ("day", 8), ("hour", 8), ("minute", 8),
                        ("second", 8), ("microsecond", 24)],
}
# Field values at and beside the ends of each field's range, and far past them.
FIELD_EDGES = [0, 1, 2, 11, 12, 13, 23, 24, 28, 29, 30, 31, 32, 59, 60, 61, 127, 128, 255, 256, 1900, 2023, 2024,
               9999, 10_000, 2**16 - 1, 10**6 - 1, 10**6, 2**24 - 1]


def state_of(fields, layout):
    number = 0
    for name, bits in layout:
        number = number << bits | fields[name]
    return number.to_bytes(sum(bits for _, bits in layout) // 8, "big")


def built(kind, fields, zone):
    """What the constructor makes of the fields, or None where it refuses
    them: the expectation, worked out apart from the byte state."""
    try:
        if kind is datetime.date:
            return datetime.date(fields["year"], fields["month"], fields["day"])
        time_fields = [fields[name] for name in ("hour", "minute", "second", "microsecond")]
        if kind is datetime.time:
            return datetime.time(*time_fields, tzinfo=zone, fold=fields["fold"])
        return datetime.datetime(fields["year"], fields["month"], fields["day"], *time_fields, tzinfo=zone,
                                 fold=fields["fold"])
    except ValueError:
        return None


class StatePickler(pickle.Pickler):
    """Pickles a date, time or datetime as the call of its type on the byte
    state given (and its zone), as pickle writes one."""

    def __init__(self, file, protocol, state):
        super().__init__(file, protocol=protocol)
        self.state = state

    def reducer_override(self, obj):
        if type(obj) not in STATE_FIELDS:
            return NotImplemented
        zone = getattr(obj, "tzinfo", None)
        return type(obj), (self.state,) if zone is None else (self.state, zone)


some_zones = st.one_of(st.none(), zones)
moments = st.one_of(
    st.dates(), with_fold(st.times(timezones=some_zones)), with_fold(st.datetimes(timezones=some_zones)),
    st.sampled_from([datetime.date.min, datetime.date.max, datetime.date(2024, 2, 29), datetime.time.min,
                     datetime.time.max, datetime.time.max.replace(fold=1, tzinfo=UTC_PLUS_8), datetime.datetime.min,
                     datetime.datetime.max, datetime.datetime.max.replace(tzinfo=UTC_PLUS_8),
                     datetime.datetime(2024, 2, 29, 23, 59, 59, 999_999, fold=1, tzinfo=SHANGHAI),
                     datetime.datetime(2024, 11, 3, 1, 30, fold=1, tzinfo=NEW_YORK)]))


@settings(fuzz, max_examples=int(200 * SCALE))
@given(data=st.data(), moment=moments, protocol=st.integers(0, pickle.HIGHEST_PROTOCOL))
def test_date_and_time_states_changed_field_by_field(replies_in_child, data, moment, protocol):
    kind, zone = type(moment), getattr(moment, "tzinfo", None)
    layout = STATE_FIELDS[kind]
    fields = {name: getattr(moment, name) for name, _ in layout}
    name, bits = data.draw(st.sampled_from(layout))
    fields[name] = data.draw(st.one_of(st.sampled_from([edge for edge in FIELD_EDGES if edge < 1 << bits]),
                                       st.integers(0, (1 << bits) - 1)))
    out = io.BytesIO()
    StatePickler(out, protocol, state_of(fields, layout)).dump(moment)
    payload = out.getvalue()
    expected = built(kind, fields, zone)
    outcome = replies_in_child.read(wrapped(payload), keep_value=expected is not None)
    assert not outcome["problems"], f"{outcome['problems']} reading {fields} in the payload {payload!r}"
    if expected is None:
        assert outcome["outcome"] == "raised" and outcome["type"] == "APIException", (outcome, fields, payload)
    else:
        assert outcome["outcome"] == "value" and same(outcome["value"], expected), (outcome, expected, payload)


# ------------------------------------------------ genuine values composed of every admitted form

UTC_ZONE = zoneinfo.ZoneInfo("UTC")
# The zones dates come in: ZoneInfo zones, UTC, and fixed offsets up to a day
# either side of it.
GENUINE_ZONES = [SHANGHAI, UTC_ZONE, NEW_YORK, datetime.timezone.utc, UTC_PLUS_8,
                 datetime.timezone(-datetime.timedelta(hours=9, minutes=30)),
                 datetime.timezone(DAY - MICROSECOND, "東"), datetime.timezone.min]
genuine_zones = st.one_of(st.sampled_from(GENUINE_ZONES), fixed_offsets)
maybe_zoned = st.one_of(st.none(), genuine_zones)


def constructed(build, *args, **kwargs):
    """What the libraries make of the arguments; no example where they
    refuse them."""
    try:
        return build(*args, **kwargs)
    except (TypeError, ValueError, OverflowError, NotImplementedError, KeyError, IndexError):
        assume(False)


def in_every_zone(moment):
    return [moment] + [moment.replace(tzinfo=zone, fold=fold) for zone in GENUINE_ZONES for fold in (0, 1)]


# 10**4300 - 1 is the longest int that prints (and that protocol 0 writes).
INT_EDGES = [0, 1, -1, 2**31 - 1, -(2**31), 2**32, 2**53 + 1, 2**63 - 1, -(2**63), 2**63, 2**64 - 1, 2**64,
             -(2**64), 10**4300 - 1, -(10**4300 - 1)]
FLOAT_EDGES = [0.0, -0.0, float("nan"), float("inf"), float("-inf"), 5e-324, 2.2250738585072014e-308,
               1.7976931348623157e308]
TEXT_EDGES = ["", "\x00", "备注：本期数据已复核。", "\U0010ffff", "a\ud800b", "\r\n\\'\"", "x" * 100_000]
DECIMAL_EDGES = [decimal.Decimal(text) for text in ["NaN", "-NaN", "sNaN", "Infinity", "-Infinity", "-0",
                                                    "0E-1000000", "1E+999999999", "-1.000000000000000000000000001"]]
MOMENT_EDGES = [datetime.date.min, datetime.date.max, *in_every_zone(datetime.time.min),
                *in_every_zone(datetime.time.max), *in_every_zone(datetime.datetime.min),
                *in_every_zone(datetime.datetime.max), datetime.timedelta.min, datetime.timedelta.max,
                datetime.timedelta.resolution, -datetime.timedelta.resolution, datetime.timezone.min,
                datetime.timezone.max, datetime.timezone.utc]

plain_scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(-(2**300), 2**300), st.sampled_from(INT_EDGES),
    st.floats(), st.sampled_from(FLOAT_EDGES), st.text(max_size=30), st.sampled_from(TEXT_EDGES),
    st.binary(max_size=30), st.binary(max_size=30).map(bytearray), st.decimals(), st.sampled_from(DECIMAL_EDGES))
date_and_time_scalars = st.one_of(
    st.dates(), with_fold(st.times(timezones=maybe_zoned)), with_fold(st.datetimes(timezones=maybe_zoned)),
    st.timedeltas(), genuine_zones,
    st.builds(datetime.timezone, st.timedeltas(-DAY + MICROSECOND, DAY - MICROSECOND), st.text(max_size=5)),
    st.sampled_from(MOMENT_EDGES))

# pandas' units, with the first and last times a Timestamp of each holds, in
# that unit: the standard library's years for seconds to microseconds, the
# int64 range for nanoseconds (whose least value is NaT).
TIMESTAMP_UNITS = ["s", "ms", "us", "ns"]
TIMESTAMP_ENDS = {unit: (int(np.datetime64("0001-01-01", unit).astype("i8")),
                         int(np.datetime64("9999-12-31T23:59:59.999999", "us").astype(f"M8[{unit}]").astype("i8")))
                  for unit in TIMESTAMP_UNITS[:3]}
TIMESTAMP_ENDS["ns"] = (pd.Timestamp.min.value, pd.Timestamp.max.value)


def timestamp_ticks(unit):
    """Ticks of `unit` since 1970 that a Timestamp holds, its ends and 9999-12-31 among them."""
    first, last = TIMESTAMP_ENDS[unit]
    edges = [first, first + 1, last - 1, last, 0, -1]
    if unit != "ns":
        edges.append(int(np.datetime64("9999-12-31", unit).astype("i8")))
    return st.one_of(st.integers(first, last), st.sampled_from(edges))


@st.composite
def genuine_timestamps(draw):
    """A Timestamp of any unit, naive, or placed in a zone at its local time
    or at its UTC time."""
    unit = draw(st.sampled_from(TIMESTAMP_UNITS))
    moment = pd.Timestamp(np.datetime64(draw(timestamp_ticks(unit)), unit))
    zone = draw(maybe_zoned)
    if zone is None:
        return moment
    if draw(st.booleans()):
        return constructed(moment.tz_localize, zone, ambiguous=draw(st.booleans()),
                           nonexistent=draw(st.sampled_from(["shift_forward", "shift_backward"])))
    return constructed(lambda: moment.tz_localize("UTC").tz_convert(zone))


TICK_CLASSES = [pd.offsets.Hour, pd.offsets.Minute, pd.offsets.Second, pd.offsets.Milli, pd.offsets.Micro,
                pd.offsets.Nano]
PLAIN_OFFSET_CLASSES = [pd.offsets.Day, pd.offsets.MonthEnd, pd.offsets.MonthBegin, pd.offsets.BusinessMonthEnd,
                        pd.offsets.BusinessMonthBegin]
# classes whose anchor month is `startingMonth`, and those whose is `month`
STARTING_MONTH_CLASSES = [pd.offsets.QuarterEnd, pd.offsets.QuarterBegin, pd.offsets.BQuarterEnd,
                          pd.offsets.BQuarterBegin, pd.offsets.HalfYearEnd, pd.offsets.HalfYearBegin,
                          pd.offsets.BHalfYearEnd, pd.offsets.BHalfYearBegin]
MONTH_CLASSES = [pd.offsets.YearEnd, pd.offsets.YearBegin, pd.offsets.BYearEnd, pd.offsets.BYearBegin]
WEEKMASKS = ["Mon Tue Wed Thu Fri", "Sun Mon Tue Wed Thu", "1111100", "Mon Wed Fri Sat"]
BUSINESS_HOURS = [("09:00", "17:00"), (["09:30", "13:00"], ["11:30", "15:00"]), ("22:00", "06:00")]
holidays = st.lists(st.dates(datetime.date(1990, 1, 1), datetime.date(2030, 12, 31)), max_size=3)
weekdays = st.integers(0, 6)
months = st.integers(1, 12)


@st.composite
def genuine_offsets(draw):
    """An offset of each class a date index's frequency can be, with the
    parameters pandas takes for it."""
    n = draw(st.one_of(st.integers(-3, 12), st.sampled_from([10**6, -(10**6)])))
    normalize = draw(st.booleans())
    kind = draw(st.sampled_from(["tick", "plain", "business day", "custom business day", "business hour",
                                 "custom business hour", "week", "week of month", "last week of month",
                                 "custom business month", "semi-month", "starting month", "month", "fiscal year",
                                 "fiscal quarter"]))
    if kind == "tick":
        n = draw(st.one_of(st.just(n), st.sampled_from([10**10, -(10**10), 10**13])))
        return constructed(draw(st.sampled_from(TICK_CLASSES)), n)
    if kind == "plain":
        return constructed(draw(st.sampled_from(PLAIN_OFFSET_CLASSES)), n, normalize=normalize)
    if kind == "business day":
        return constructed(pd.offsets.BusinessDay, n, normalize=normalize, offset=draw(st.timedeltas(-DAY, DAY)))
    if kind == "custom business day":
        return constructed(pd.offsets.CustomBusinessDay, n, normalize=normalize,
                           weekmask=draw(st.sampled_from(WEEKMASKS)), holidays=draw(holidays),
                           offset=draw(st.timedeltas(-DAY, DAY)))
    if kind in ("business hour", "custom business hour"):
        start, end = draw(st.sampled_from(BUSINESS_HOURS))
        if kind == "business hour":
            return constructed(pd.offsets.BusinessHour, n, normalize=normalize, start=start, end=end)
        return constructed(pd.offsets.CustomBusinessHour, n, normalize=normalize, start=start, end=end,
                           weekmask=draw(st.sampled_from(WEEKMASKS)), holidays=draw(holidays))
    if kind == "week":
        return constructed(pd.offsets.Week, n, normalize=normalize, weekday=draw(st.one_of(st.none(), weekdays)))
    if kind == "week of month":
        return constructed(pd.offsets.WeekOfMonth, n, normalize=normalize, week=draw(st.integers(0, 3)),
                           weekday=draw(weekdays))
    if kind == "last week of month":
        return constructed(pd.offsets.LastWeekOfMonth, n, normalize=normalize, weekday=draw(weekdays))
    if kind == "custom business month":
        cls = draw(st.sampled_from([pd.offsets.CustomBusinessMonthEnd, pd.offsets.CustomBusinessMonthBegin]))
        return constructed(cls, n, normalize=normalize, weekmask=draw(st.sampled_from(WEEKMASKS)),
                           holidays=draw(holidays))
    if kind == "semi-month":
        cls = draw(st.sampled_from([pd.offsets.SemiMonthEnd, pd.offsets.SemiMonthBegin]))
        return constructed(cls, n, normalize=normalize, day_of_month=draw(st.integers(1, 28)))
    if kind == "starting month":
        return constructed(draw(st.sampled_from(STARTING_MONTH_CLASSES)), n, normalize=normalize,
                           startingMonth=draw(months))
    if kind == "month":
        return constructed(draw(st.sampled_from(MONTH_CLASSES)), n, normalize=normalize, month=draw(months))
    variation = draw(st.sampled_from(["nearest", "last"]))
    if kind == "fiscal year":
        return constructed(pd.offsets.FY5253, n, normalize=normalize, weekday=draw(weekdays),
                           startingMonth=draw(months), variation=variation)
    return constructed(pd.offsets.FY5253Quarter, n, normalize=normalize, weekday=draw(weekdays),
                       startingMonth=draw(months), qtr_with_extra_week=draw(st.integers(1, 4)), variation=variation)


NUMBER_CODES = ["?", "i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", "f2", "f4", "f8", "g", "c8", "c16", "G"]
# numpy's date units, generic ("") among them
NUMPY_DATE_UNITS = ["", "Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as"]


def numbers_of(dtype):
    """Values of each number `dtype` holds, at its edges too."""
    kind, bits = dtype.kind, 8 * dtype.itemsize
    if kind == "b":
        return st.booleans()
    if kind in "iu":
        info = np.iinfo(dtype)
        return st.one_of(st.integers(int(info.min), int(info.max)), st.sampled_from([int(info.min), int(info.max)]))
    if kind == "f":
        return st.floats(width=min(bits, 64))
    return st.complex_numbers(width=min(bits, 128))


def ticks_of(dtype):
    """datetime64 or timedelta64 values of `dtype`'s unit: any int64 count, its
    ends, and NaT (the one value of no unit)."""
    kind = np.datetime64 if dtype.kind == "M" else np.timedelta64
    unit = np.datetime_data(dtype)[0]
    if unit == "generic":
        return st.just(kind("NaT"))
    counts = st.one_of(st.integers(-(2**63) + 1, 2**63 - 1), st.sampled_from([-(2**63) + 1, 2**63 - 1, 0, -1]))
    return st.one_of(counts.map(lambda count: kind(count, unit)), st.just(kind("NaT", unit)))


@st.composite
def numpy_scalar_values(draw):
    """A numpy scalar of each kind: numbers, dates and durations of every
    unit, texts, bytes and raw bytes."""
    kind = draw(st.sampled_from(["number", "date", "text", "bytes", "void"]))
    if kind == "number":
        dtype = np.dtype(draw(st.sampled_from(NUMBER_CODES)))
        return dtype.type(draw(numbers_of(dtype)))
    if kind == "date":
        unit = draw(st.sampled_from(NUMPY_DATE_UNITS))
        return draw(ticks_of(np.dtype(draw(st.sampled_from(["M8", "m8"])) + (f"[{unit}]" if unit else ""))))
    if kind == "text":
        return np.str_(draw(st.text(max_size=10)))
    if kind == "bytes":
        return np.bytes_(draw(st.binary(max_size=10)))
    return np.void(draw(st.binary(max_size=8)))


# The small values an object array or column holds.
object_items = st.one_of(st.none(), st.integers(-(2**70), 2**70), st.floats(), st.text(max_size=8),
                         st.binary(max_size=4), st.dates(), st.datetimes(timezones=maybe_zoned), st.decimals(),
                         st.tuples(st.integers(), st.text(max_size=3)), st.lists(st.floats(), max_size=3),
                         genuine_timestamps(), st.just(pd.NaT))

ARRAY_NUMBERS = ["i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", "f2", "f4", "f8", "c8", "c16"]
ARRAY_DATE_UNITS = ["Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns"]
ARRAY_FORMATS = ARRAY_NUMBERS + ["b1", "U1", "U9", "S1", "S9", "O", "M8", "m8"] + [
    f"{kind}8[{unit}]" for kind in "Mm" for unit in ARRAY_DATE_UNITS]
SIMPLE_RECORDS = [
    [("code", "U9"), ("close", ">f8"), ("volume", "<i8")],
    [("a", "i1"), ("b", ">f8"), ("c", "S3"), ("d", "O")],
    [("t", ">M8[s]"), ("v", "<c16"), ("flag", "?")],
    [("nested", [("x", "<i4"), ("y", ">u2")]), ("z", "f4", (2, 3))],
]
array_dtypes = st.one_of(
    st.builds(lambda order, form: np.dtype(order + form), st.sampled_from("<>="), st.sampled_from(ARRAY_FORMATS)),
    st.builds(np.dtype, st.sampled_from(SIMPLE_RECORDS), align=st.booleans()))


def elements_of(dtype):
    if dtype.names is not None:
        return st.tuples(*[elements_of(dtype.fields[name][0]) for name in dtype.names])
    if dtype.subdtype is not None:
        base, shape = dtype.subdtype
        return npst.arrays(base, shape, elements=elements_of(base))
    if dtype.kind == "O":
        return object_items
    if dtype.kind in "mM":
        return ticks_of(dtype)
    return npst.from_dtype(dtype)


@st.composite
def genuine_arrays(draw):
    """An array of an admitted dtype in either byte order, of no to three
    dimensions (a long one among them), in C or Fortran order."""
    dtype = draw(array_dtypes)
    shape = draw(st.one_of(st.just(()), npst.array_shapes(min_dims=1, max_dims=3, min_side=0, max_side=6),
                           st.integers(0, 3000).map(lambda n: (n,))))
    array = draw(npst.arrays(dtype, shape, elements=elements_of(dtype)))
    if array.ndim >= 2 and draw(st.booleans()):
        array = np.asfortranarray(array)
    return array


# Names of series, indexes and levels: any hashable value pandas keeps.
genuine_names = st.one_of(
    st.none(), st.text(max_size=8), st.integers(-10, 10**6), st.floats(allow_nan=False), st.booleans(),
    st.tuples(st.text(max_size=3), st.integers(0, 9)), st.dates(), st.datetimes(), st.decimals(allow_nan=False),
    st.timedeltas(), st.binary(max_size=3),
    st.sampled_from([pd.Timestamp("2024-01-02", tz="Asia/Shanghai"), np.int64(7), np.datetime64("2024-01-02"),
                     datetime.time(9, 30), frozenset({"a"}), ("a", frozenset()), UTC_PLUS_8, SHANGHAI,
                     pd.offsets.Day()]))
COLUMN_KINDS = ["float", "int", "bool", "complex", "str", "object", "datetime", "zoned"]


def drawn_rows(draw, pool, n):
    """n items drawn from `pool`, each standing for itself: repeated codes,
    as a column of a few distinct values holds them."""
    at = draw(npst.arrays(np.int64, n, elements=st.integers(0, len(pool) - 1)))
    items = np.empty(len(pool), dtype=object)
    for i, item in enumerate(pool):
        items[i] = item
    return items[at]


@st.composite
def naive_dates(draw, n, unit):
    """n dates of `unit` that pandas holds (within the years 1 to 9999, or the
    int64 range for nanoseconds), NaT among them."""
    first, last = TIMESTAMP_ENDS[unit]
    counts = st.one_of(st.integers(first, last), st.sampled_from([first, last, 0, -(2**63)]))
    return draw(npst.arrays(np.int64, n, elements=counts)).view(f"M8[{unit}]")


@st.composite
def column_values(draw, n, kinds=COLUMN_KINDS):
    """The n values of a column (of a series, frame or index) of a kind
    pandas keeps: numbers with missing ones, flags, texts with missing ones,
    objects, and dates of each unit, naive or zoned."""
    kind = draw(st.sampled_from(kinds))
    if kind == "float":
        dtype = np.dtype(draw(st.sampled_from(["f8", "f4"])))
        return draw(npst.arrays(dtype, n, elements=st.one_of(st.floats(width=8 * dtype.itemsize),
                                                              st.just(float("nan")))))
    if kind == "int":
        return draw(npst.arrays(np.dtype(draw(st.sampled_from(["i8", "i4", "i1", "u8", "u1"]))), n))
    if kind == "bool":
        return draw(npst.arrays(np.bool_, n))
    if kind == "complex":
        return draw(npst.arrays(np.complex128, n))
    if kind == "str":
        pool = draw(st.lists(st.one_of(st.none(), st.text(max_size=9)), min_size=1, max_size=6))
        return pd.array(drawn_rows(draw, pool, n), dtype=str)
    if kind == "object":
        return drawn_rows(draw, draw(st.lists(object_items, min_size=1, max_size=6)), n)
    dates = pd.DatetimeIndex(draw(naive_dates(n, draw(st.sampled_from(TIMESTAMP_UNITS)))))
    if kind == "datetime":
        return dates.array
    zone = draw(genuine_zones)
    if draw(st.booleans()):
        zoned = constructed(dates.tz_localize, zone, ambiguous="NaT", nonexistent="NaT")
    else:
        zoned = constructed(lambda: dates.tz_localize("UTC").tz_convert(zone))
    # pandas converts an array's times to a zone unchecked: near the ends of
    # int64 nanoseconds they may have no local time, and in a zone of the
    # database the first or last day of the calendar may fall in a local
    # year 0 or 10000. pandas prints neither item by item (a long column's
    # print may hide them), and a reply holding either is refused.
    constructed(lambda: zoned.year)
    constructed(lambda: zoned.astype(str))
    return zoned.array


lengths = st.one_of(st.integers(0, 8), st.integers(0, 2000))


@st.composite
def genuine_indexes(draw, flat=False):
    """An index: a range, values of a column's kind, dates by a frequency in a
    zone at a unit, or (unless flat) a multi-index of such levels."""
    kind = draw(st.sampled_from(["range", "values", "date range"] + ([] if flat else ["multi", "product"])))
    name = draw(genuine_names)
    if kind == "range":
        start = draw(st.one_of(st.integers(-(10**6), 10**6), st.sampled_from([2**62, -(2**63)])))
        step = draw(st.sampled_from([1, 2, 7, -1, -3, 10**9]))
        return constructed(pd.RangeIndex, start, start + step * draw(lengths), step, name=name)
    if kind == "values":
        return constructed(pd.Index, draw(column_values(draw(lengths))), name=name)
    if kind == "date range":
        unit = draw(st.sampled_from(TIMESTAMP_UNITS))
        start = draw(st.datetimes(datetime.datetime(1900, 1, 1), datetime.datetime(2200, 1, 1)))
        return constructed(pd.date_range, start, periods=draw(lengths), freq=draw(genuine_offsets()),
                           tz=draw(maybe_zoned), unit=unit, name=name, normalize=draw(st.booleans()))
    if kind == "product":
        levels = [draw(st.lists(st.text(max_size=4), min_size=1, max_size=5, unique=True)),
                  draw(genuine_indexes(flat=True).filter(lambda index: 0 < len(index) <= 50))]
        return constructed(pd.MultiIndex.from_product, levels,
                           names=[draw(genuine_names) for _ in levels])
    n = draw(lengths)
    arrays = [draw(column_values(n)) for _ in range(draw(st.integers(1, 3)))]
    return constructed(pd.MultiIndex.from_arrays, arrays, names=[draw(genuine_names) for _ in arrays])


@st.composite
def genuine_series(draw):
    """A series of a column's kind on a random index, under a random name."""
    index = draw(genuine_indexes())
    return constructed(pd.Series, draw(column_values(len(index))), index=index, name=draw(genuine_names))


column_labels = st.one_of(st.text(max_size=6), st.integers(-5, 500), st.tuples(st.sampled_from(["open", "close"]),
                                                                               st.text(max_size=4)))


@st.composite
def genuine_frames(draw):
    """A frame of columns of random kinds on a random index: built from a
    dict, from one 2-D array (under any index of columns, labels repeated
    among them), column by column (a block for each), or with its columns
    reordered; with attrs and flags at times."""
    index = draw(genuine_indexes())
    n = len(index)
    labels = draw(st.lists(column_labels, max_size=6, unique=True))
    how = draw(st.sampled_from(["dict", "2-D", "one by one", "reordered"]))
    if how == "2-D":
        columns = draw(st.one_of(
            st.lists(column_labels, max_size=6).map(lambda labels: pd.Index(labels, dtype=object)),
            genuine_indexes().filter(lambda columns: len(columns) <= 12)))
        dtype = np.dtype(draw(st.sampled_from(["f8", "i8", "O", "?", "<M8[ns]"])))
        values = draw(npst.arrays(dtype, (n, len(columns)), elements=elements_of(dtype)))
        frame = constructed(pd.DataFrame, values, index=index, columns=columns)
    elif how == "one by one":
        frame = pd.DataFrame(index=index)
        for label in labels:
            frame[label] = draw(column_values(n))
    else:
        frame = constructed(pd.DataFrame, {label: draw(column_values(n)) for label in labels}, index=index)
        if how == "reordered" and labels:
            frame = frame.iloc[:, draw(st.permutations(range(len(labels))))]
    if draw(st.booleans()):
        frame.attrs = draw(st.dictionaries(st.text(max_size=5), st.one_of(st.text(max_size=5), st.dates()),
                                           max_size=2))
    if draw(st.booleans()):
        frame = constructed(frame.set_flags, allows_duplicate_labels=False)
    return frame


small_pandas = st.one_of(genuine_series(), genuine_indexes(), genuine_frames()).filter(
    lambda value: value.size <= 50 if not isinstance(value, pd.DataFrame) else value.size <= 100)
genuine_leaves = st.one_of(plain_scalars, date_and_time_scalars, genuine_timestamps(), st.just(pd.NaT),
                           genuine_offsets(), numpy_scalar_values(),
                           genuine_arrays().filter(lambda array: array.size <= 50), small_pandas)
nested_values = st.recursive(genuine_leaves, lambda inner: st.one_of(
    st.lists(inner, max_size=4), st.lists(inner, max_size=4).map(tuple), st.dictionaries(keys, inner, max_size=4),
    st.sets(keys, max_size=4), st.frozensets(keys, max_size=4)), max_leaves=12)


class SharedPart:
    """A value that holds one part in many places, printed as how it is
    built (its repr would print the part at each place)."""

    HOLDERS = ["list", "tuple", "dict by date", "dict by int", "dict by code", "object array", "object series",
               "frame column", "lists of lists"]

    def __init__(self, holder, count, part):
        self.holder, self.count, self.part = holder, count, part

    def __repr__(self):
        return f"SharedPart({self.holder!r}, {self.count}, {self.part!r})"

    def build(self):
        part, count = self.part, self.count
        if self.holder == "list":
            return [part] * count
        if self.holder == "tuple":
            return (part,) * count
        if self.holder == "dict by date":
            return {datetime.date(2000, 1, 3) + i * DAY: part for i in range(count)}
        if self.holder == "dict by int":
            return dict.fromkeys(range(count), part)
        if self.holder == "dict by code":
            return dict.fromkeys((f"{600000 + i:06d}.SH" for i in range(count)), part)
        if self.holder == "lists of lists":
            return [[part] * 10 for _ in range(max(count // 10, 1))]
        column = np.empty(count, dtype=object)
        for i in range(count):
            column[i] = part
        if self.holder == "object array":
            return column
        if self.holder == "object series":
            return pd.Series(column, name="shared")
        return pd.DataFrame({"code": [f"{i:06d}.SZ" for i in range(count)], "shared": column})


@st.composite
def shared_parts(draw):
    """One part (a tuple of ints, a text, a series of codes, a frame, a date,
    an array, a list, a zoned Timestamp or a Decimal) referenced from many
    list items, dict values, object array items or column rows, as many as
    its uses may print within what the smallest reply may spend."""
    size = draw(st.one_of(st.integers(1, 50), st.sampled_from([50, 300, 1000])))
    codes = [f"{600000 + i:06d}.SH" for i in range(size)]
    part = draw(st.sampled_from([
        tuple(range(size)), "备" * size * 10, pd.Series(codes, name="code"), pd.Series(codes, dtype=str),
        pd.DataFrame({"code": codes, "close": np.arange(size) / 4}), datetime.date(2024, 1, 2),
        np.arange(size, dtype=np.float64), list(range(size)), pd.Timestamp("2024-01-02 15:00", tz="Asia/Shanghai"),
        decimal.Decimal("1.25"), pd.date_range("2024-01-02", periods=size, freq="B", tz="Asia/Shanghai")]))
    count = draw(st.one_of(st.integers(2, 100), st.sampled_from([500, 1000, 5000, 10_000])))
    return SharedPart(draw(st.sampled_from(SharedPart.HOLDERS)), min(count, most_places(part)), part)


def most_places(part):
    """How many places may hold `part` while the value's uses (repr and str
    print it at each place) stay well inside what the smallest reply's may
    spend, 2.5 s: every draw is then one the reader must read. Between that
    bound and twice it the reader may read or refuse, and a draw there would
    assert what no build promises (1,000 places of a 47-row frame take
    2.3-3.1 s; 10,000 of a 1,000-float array, some 100 s). Figures per place
    from an idle core, repr and str together."""
    if isinstance(part, (pd.DataFrame, pd.Series, pd.Index)):
        return 300  # a frame 1-3 ms, an index of up to 100 zoned dates (printed whole) 1-2 ms
    if isinstance(part, np.ndarray):
        return 50_000 // max(part.size, 1)  # some 12 us an item
    if isinstance(part, (tuple, list)):
        return 1_000_000 // max(len(part), 1)  # some 0.4 us an item
    if isinstance(part, str):
        return 20_000_000 // max(len(part), 1)  # a wide character escaped: some 50 ns
    return 10_000  # a date, zoned Timestamp or Decimal: 3-20 us


GENUINE_KINDS = {
    "scalars": st.lists(st.one_of(plain_scalars, date_and_time_scalars, numpy_scalar_values()), min_size=1,
                        max_size=8),
    "Timestamps and offsets": st.lists(st.one_of(genuine_timestamps(), st.just(pd.NaT), genuine_offsets()),
                                       min_size=1, max_size=8),
    "numpy arrays": genuine_arrays(),
    "indexes": genuine_indexes(),
    "series": genuine_series(),
    "frames": genuine_frames(),
    "nested containers": nested_values,
    "shared parts": shared_parts(),
}
MOST_GENUINE_BYTES = 1 << 20


class NamesTaken(pickle.Unpickler):
    """Unpickles (a pickle this test wrote) and notes every global it names,
    as find_class is given it."""

    def __init__(self, data):
        super().__init__(io.BytesIO(data))
        self.named = set()

    def find_class(self, module, name):
        self.named.add((module, name))
        return super().find_class(module, name)


GETATTR = {("builtins", "getattr"), ("__builtin__", "getattr")}


def names_taken(payload):
    """(the value pickle.loads reads, whether every global the pickle names is
    admitted, whether it names getattr): getattr counts as admitted beside
    ZoneInfo, whose _unpickle is the one thing the reader's getattr reads."""
    reader = NamesTaken(payload)
    value = reader.load()
    getattr_named = bool(reader.named & GETATTR)
    admitted = all(reply_reader.admitted(module, name) for module, name in reader.named - GETATTR)
    return value, admitted and (not getattr_named or ("zoneinfo", "ZoneInfo") in reader.named), getattr_named


def prints(value):
    """Whether repr(value) works as pandas prints by default."""
    try:
        repr(value)
    except Exception:
        return False
    return True


def pandas_names(value):
    """The names a pandas value holds, which its repr leaves out where it is
    empty or long: for a failure to print beside it."""
    if isinstance(value, pd.DataFrame):
        return f" (index names {list(value.index.names)!r}, column names {list(value.columns.names)!r})"
    if isinstance(value, pd.Series):
        return f" (name {value.name!r}, index names {list(value.index.names)!r})"
    if isinstance(value, pd.Index):
        return f" (names {list(value.names)!r})"
    return ""


# Built as pickle, numpy and pandas build them, and pickled with admitted
# names only, these are values the service may send: each must be read, and
# read as pickle.loads reads it. The reader compares the two where the
# pickle names admitted globals only; a zone's pickle names getattr (for
# ZoneInfo._unpickle), and its value is compared here.
@pytest.mark.parametrize("kind", GENUINE_KINDS)
@settings(fuzz, max_examples=int(40 * SCALE), derandomize=True)
@given(data=st.data(), protocol=st.integers(0, pickle.HIGHEST_PROTOCOL))
def test_genuine_values_of_every_admitted_form_are_read(replies_in_child, kind, data, protocol):
    value = data.draw(GENUINE_KINDS[kind], label=kind)
    if isinstance(value, SharedPart):
        value = value.build()
    try:
        payload = pickle.dumps(value, protocol=protocol)
    except (ValueError, pickle.PicklingError):
        assume(False)  # what pickle itself cannot write at this protocol
    assume(len(payload) <= MOST_GENUINE_BYTES)
    plain, admitted, zoned = names_taken(payload)
    assume(admitted)
    outcome = replies_in_child.read(wrapped(payload), keep_value=zoned)
    if outcome["outcome"] != "value" or outcome["problems"]:
        # a value its own libraries cannot print, copy or pickle back is none
        # a reply holds; nor is one whose items past the reader's printing
        # (ten of an index) pandas cannot print
        assume(reply_reader._judged(plain)["outcome"] == "value" and prints(plain))
    described = {name: outcome.get(name) for name in ("outcome", "type", "message", "use", "problems")}
    described = f"{described} at protocol {protocol}{pandas_names(value)}"
    assert not outcome["problems"], described
    assert outcome["outcome"] == "value", described
    if zoned:
        assert reply_reader._fingerprint(outcome["value"])[0] == reply_reader._fingerprint(plain)[0], \
            f"read a value other than the one pickle.loads reads, at protocol {protocol}"
