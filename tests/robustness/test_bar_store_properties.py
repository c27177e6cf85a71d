"""Hostile rows, fields, positions and times to BarChunkStore, and hostile
names to the column store.

Every call gives the outcome of the plain Python reader of
tests/models/bar_store.py (the same result, or an exception of the same
type): get_bar a dict, or only the errors of reading the rows and of pairing
names with values; never a crash.
The column store refuses any name that could lead outside its directory
before a path is built.
"""
import datetime as dt
import math
import os
import pathlib
from unittest import mock

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

bar_chunk_store = pytest.importorskip("vesmira.mod.korvane.data.bar_chunk_store")
from vesmira.mod.korvane.data import _calendar_bisect  # noqa: E402
from vesmira.mod.korvane.utils import zvbcolz  # noqa: E402

BarChunkStore = bar_chunk_store.BarChunkStore

# VESMIRA_FUZZ_SCALE multiplies the example counts for a longer hunt.
SCALE = float(os.environ.get("VESMIRA_FUZZ_SCALE", "1"))
fuzz = settings(max_examples=int(300 * SCALE), deadline=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])


class Store:
    """A column store serving one instrument's rows, or raising."""

    def __init__(self, fields, rows):
        self.fields, self.rows = fields, rows

    def attach(self, order_book_id, mode):
        if isinstance(self.rows, BaseException):
            raise self.rows
        return self.rows


class Unordered:
    """A position that cannot be compared with 0."""

    def __gt__(self, other):
        raise ArithmeticError("compare")

    __lt__ = __gt__


def canonical(value):
    """A comparable form of a result: types and reprs, recursively."""
    if isinstance(value, dict):
        return ("dict", [(canonical(k), canonical(v)) for k, v in value.items()])
    if isinstance(value, tuple):
        return ("tuple", [canonical(v) for v in value])
    if isinstance(value, float) and math.isnan(value):
        return (float, "nan")
    return (type(value), repr(value))


def outcome(fn, *args, **kwargs):
    try:
        return ("returns", canonical(fn(*args, **kwargs)))
    except Exception as exc:
        return ("raises", type(exc))


names = st.sampled_from(["trade_date", "open", "close", "volume", ""])
scalars = st.one_of(st.none(), st.integers(-10, 10), st.floats(), st.text(max_size=3), names)


@st.composite
def arrays(draw):
    ndim = draw(st.integers(0, 3))
    shape = tuple(draw(st.integers(0, 4)) for _ in range(ndim))
    kind = draw(st.sampled_from(["float", "int", "object"]))
    size = int(np.prod(shape)) if shape else 1
    if kind == "object":
        flat = draw(st.lists(scalars, min_size=size, max_size=size))
        array = np.empty(size, dtype=object)
        array[:] = flat
        return array.reshape(shape)
    values = draw(st.lists(st.floats(-1e15, 1e15) if kind == "float" else st.integers(-10 ** 9, 10 ** 15),
                           min_size=size, max_size=size))
    return np.array(values, dtype=np.float64 if kind == "float" else np.int64).reshape(shape)


rows_strategy = st.one_of(
    arrays(),
    st.lists(st.lists(scalars, max_size=4), max_size=4),  # ragged lists of rows
    st.lists(scalars, max_size=4),
    st.tuples(st.tuples(scalars, scalars)),
    st.none(),
    st.integers(),
    st.text(max_size=4),
    st.sampled_from([FileNotFoundError("gone"), ValueError("bad")]),
)
fields_strategy = st.one_of(
    st.lists(names, max_size=5),
    st.lists(names, max_size=5).map(tuple),
    st.text(max_size=4),
    st.none(),
    st.integers(),
    st.just([["unhashable"]]),
    st.just(np.array(["trade_date", "open"])),
)
positions = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-6, 6),
    st.integers(min_value=10 ** 18, max_value=10 ** 40),
    st.integers(min_value=-(10 ** 40), max_value=-(10 ** 18)),
    st.floats(),
    st.integers(-3, 3).map(np.int64),
    st.text(max_size=3),
    st.just(np.array([0, 1])),
    st.just((0, 0)),
    st.just(Unordered()),
    st.sampled_from([ValueError("divider"), IndexError("divider"), TypeError("divider"), ZeroDivisionError()]),
)
times = st.one_of(
    st.none(),
    st.integers(),
    st.integers(10 ** 7, 10 ** 8 - 1),
    st.integers(10 ** 13, 10 ** 14 - 1),
    st.text(max_size=8),
    st.datetimes(min_value=dt.datetime(1900, 1, 1)),
    st.dates(min_value=dt.date(1900, 1, 1)),
    st.floats(),
    st.booleans(),
)


def fake_divider(position):
    def divider(rows, dt):
        if isinstance(position, BaseException):
            raise position
        return position

    return divider


@pytest.fixture(scope="module")
def both(reference_model):
    """both(fields, rows, divider): the compiled reader over a Store of
    `rows`, and the plain reader over the same."""
    PlainReader = reference_model("bar_store").PlainReader

    def readers(fields, rows, divider):
        store = Store(fields, rows)
        with mock.patch.object(bar_chunk_store, "zvbcolz", mock.Mock(ZvBcolz=lambda bar_type: store)):
            ours = BarChunkStore("day")
        return ours, PlainReader(store, divider)

    return readers


@fuzz
@given(fields=fields_strategy, rows=rows_strategy, position=positions, when=times, real_divider=st.booleans())
def test_get_bar_matches_the_plain_reader(both, fields, rows, position, when, real_divider):
    divider = _calendar_bisect.get_divider_fdx if real_divider else fake_divider(position)
    ours, reference = both(fields, rows, divider)
    with mock.patch.object(bar_chunk_store, "get_divider_fdx", divider):
        got = outcome(ours.get_bar, "A", when)
    want = outcome(reference.get_bar, "A", when)
    assert got == want
    if got[0] == "raises":
        # Only reading the rows and pairing names with values may fail.
        assert isinstance(rows, BaseException) or got[1] is TypeError, got


@fuzz
@given(fields=fields_strategy, rows=rows_strategy, asked=fields_strategy,
       extra=st.dictionaries(st.sampled_from(["dt", "frequency", "x"]), scalars, max_size=2))
def test_get_bars_and_slice_fields_match_the_plain_reader(both, fields, rows, asked, extra):
    ours, reference = both(fields, rows, None)
    assert outcome(ours.get_bars, "A", asked, **extra) == outcome(reference.get_bars, "A", asked, **extra)
    assert outcome(ours.slice_fields, rows, asked) == outcome(reference.slice_fields, rows, asked)


@fuzz
@given(fields=fields_strategy, rows=rows_strategy)
def test_get_date_range_matches_the_plain_reader(both, fields, rows):
    ours, reference = both(fields, rows, None)
    assert outcome(ours.get_date_range, "A") == outcome(reference.get_date_range, "A")


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interrupts_in_the_divider_are_not_swallowed(both, error):
    ours, _ = both(["t"], [[1]], None)
    with mock.patch.object(bar_chunk_store, "get_divider_fdx", fake_divider(error())):
        with pytest.raises(error):
            ours.get_bar("A", 1)


# ------------------------------------------------------------ hostile names

HOSTILE = ["../x", "..", ".", "/etc/passwd", "a/b", "a\\b", "", "x\x00y", "x" * 129, "行情", "caf\u00e9",
           ".hidden", "x\n", " x", "x ", "~", "..\\x", None, 600000, b"A.X", ("A.X",)]


@pytest.fixture
def data(tmp_path, monkeypatch):
    monkeypatch.setenv("VESMIRA_DATA", str(tmp_path / "data"))
    zvbcolz.write_bars("day", ["trade_date", "close"], {"A.X": [[20240102, 1.0]]})
    # Arrays where an escaping name would lead, so reading one would succeed.
    for target in (tmp_path / "data" / "store" / "x.npy", tmp_path / "x.npy", tmp_path / "data" / "x.npy"):
        np.save(target, np.array([[20240102.0, 9.0]]))
    (tmp_path / "data" / "store" / "x").mkdir()
    (tmp_path / "data" / "store" / "x" / "fields.json").write_text('["trade_date", "close"]')
    return tmp_path


def tree(root):
    return sorted((str(p), p.stat().st_mtime_ns) for p in pathlib.Path(root).rglob("*"))


@pytest.mark.parametrize("name", HOSTILE, ids=repr)
def test_hostile_names_are_refused_before_any_file_is_touched(data, name):
    before = tree(data)
    store = BarChunkStore("day")
    with mock.patch.object(zvbcolz.np, "load", side_effect=AssertionError("a file was loaded")):
        with pytest.raises(ValueError, match="invalid order book id"):
            store.get_bar(name, 20240102)
        with pytest.raises(ValueError, match="invalid order book id"):
            store.get_date_range(name)
        with pytest.raises(ValueError, match="invalid bar type"):
            BarChunkStore(name)
        with pytest.raises(ValueError, match="invalid order book id"):
            zvbcolz.write_bars("day", ["trade_date"], {name: [[20240102]]})
        with pytest.raises(ValueError, match="invalid bar type"):
            zvbcolz.write_bars(name, ["trade_date"], {"A.X": [[20240102]]})
    assert tree(data) == before


class Disguised(str):
    """A name whose own text is a good one, but which answers `+` and str()
    with a way out of the store."""

    def __add__(self, other):
        return "../../x" + other

    def __str__(self):
        return "../../x"


@pytest.fixture
def loads(monkeypatch):
    """The paths of the files the column store loads."""
    seen = []
    real_load = np.load

    def load(path, *args, **kwargs):
        seen.append(pathlib.Path(path).resolve())
        return real_load(path, *args, **kwargs)

    monkeypatch.setattr(zvbcolz.np, "load", load)
    return seen


def test_str_subclass_names_are_read_as_their_own_text(data, loads):
    store = BarChunkStore(Disguised("day"))
    assert store.get_bar(Disguised("A.X"), 20240102)["close"] == 1.0
    assert store.get_date_range(Disguised("A.X")) == store.get_date_range("A.X")
    assert loads and set(loads) == {(data / "data" / "store" / "day" / "A.X.npy").resolve()}
    with pytest.raises(FileNotFoundError):
        BarChunkStore(Disguised("x.y"))


def test_str_subclass_names_are_written_as_their_own_text(data):
    day = str(data / "data" / "store" / "day")
    before = tree(data)
    zvbcolz.write_bars(Disguised("day"), ["trade_date", "close"], {Disguised("B.X"): [[20240102, 2.0]]})
    after = tree(data)
    assert {path for path, _ in after} - {path for path, _ in before} == {day + "/B.X.npy"}
    assert [entry for entry in after if not entry[0].startswith(day)] == [
        entry for entry in before if not entry[0].startswith(day)]


@fuzz
@given(name=st.text(max_size=140))
def test_any_accepted_name_stays_inside_the_store(data, name):
    store_dir = (data / "data" / "store" / "day").resolve()
    try:
        rows = zvbcolz.ZvBcolz("day").attach(name)
    except ValueError:
        return
    except FileNotFoundError:
        rows = None
    path = (store_dir / (name + ".npy")).resolve()
    assert path.parent == store_dir and name.isascii() and not name.startswith(".")
    assert rows is None or name == "A.X"
