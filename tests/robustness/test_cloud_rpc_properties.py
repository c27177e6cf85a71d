"""Hostile replies to the cloud research client.

Reading a reply (arbitrary bytes, zlib streams of arbitrary bytes, pickles in
either layer naming arbitrary globals) gives a value or a Python exception,
APIException for a name outside the data types, and never a crash; a pickle
that names a command runs nothing. Data values read back equal. Malformed
login replies leave the token file whole.
"""
import json
import os
import pickle
import struct
import types
import zlib

import msgpack
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from vesmira.mod.korvane import setting
from vesmira.mod.korvane.utils.cloud_rpc import APIClient
from vesmira.utils.exception import APIException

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


def mutated(draw, data):
    data = bytearray(data)
    for _ in range(draw(st.integers(1, 4))):
        at = draw(st.integers(0, max(len(data) - 1, 0)))
        how = draw(st.sampled_from(["cut", "flip", "insert"]))
        if how == "cut":
            del data[at:]
        elif how == "flip" and data:
            data[at] ^= 1 << draw(st.integers(0, 7))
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
    # fail later, at its notice).
    token = (tmp_path / "auth").read_text()
    assert token == client._refresh_token if accepted else token in ("kept", client._refresh_token)
    assert not [name for name in os.listdir(tmp_path) if name.startswith(".auth-")]
