"""BarChunkStore: stored rows of an instrument, whole, by field, and the row
of a time, over a stand-in column store and over real store files."""
import datetime as dt
import subprocess
import sys
import types

import numpy as np
import pandas as pd
import pytest

from vesmira.mod.korvane.data import _calendar_bisect, bar_chunk_store
from vesmira.mod.korvane.data.bar_chunk_store import BarChunkStore
from vesmira.mod.korvane.utils import zvbcolz

MODULE = "vesmira.mod.korvane.data.bar_chunk_store"
FIELDS = ["trade_date", "open", "close"]
ROWS = np.array([[20200102.0, 1.0, 2.0], [20200103.0, 3.0, 4.0], [20200106.0, 5.0, 6.0]])


class FakeColumnStore:
    """A column store serving prepared rows, recording each attach."""

    def __init__(self, bar_type, fields, rows):
        self.bar_type, self.fields, self.rows = bar_type, fields, rows
        self.attached = []

    def attach(self, order_book_id, mode):
        self.attached.append((order_book_id, mode))
        rows = self.rows[order_book_id]
        if isinstance(rows, BaseException):
            raise rows
        return rows


class Divider:
    """Stands in for get_divider_fdx: returns `position` (or raises it) and
    records its arguments."""

    def __init__(self, position):
        self.position = position
        self.calls = []

    def __call__(self, rows, dt):
        self.calls.append((rows, dt))
        if isinstance(self.position, BaseException):
            raise self.position
        return self.position


@pytest.fixture
def fake_store(monkeypatch):
    """Makes BarChunkStore's column store a FakeColumnStore over `rows` (a
    mapping from order book id to rows) and returns a function building the
    BarChunkStore; the last column store made is `made[-1]`."""
    made = []

    def build(rows, fields=FIELDS, bar_type="day"):
        def factory(bar_type_):
            made.append(FakeColumnStore(bar_type_, fields, rows))
            return made[-1]

        monkeypatch.setattr(bar_chunk_store, "zvbcolz", types.SimpleNamespace(ZvBcolz=factory))
        return BarChunkStore(bar_type)

    build.made = made
    return build


@pytest.fixture
def divider(monkeypatch):
    def install(position):
        d = Divider(position)
        monkeypatch.setattr(bar_chunk_store, "get_divider_fdx", d)
        return d

    return install


# ------------------------------------------------------------------ module

def test_module_namespace_and_class():
    assert [n for n in vars(bar_chunk_store) if not n.startswith("__")] == ["zvbcolz", "get_divider_fdx",
                                                                           "BarChunkStore"]
    assert not hasattr(bar_chunk_store, "__all__")
    assert bar_chunk_store.zvbcolz is zvbcolz
    assert bar_chunk_store.get_divider_fdx is _calendar_bisect.get_divider_fdx
    assert BarChunkStore.__bases__ == (object,)
    assert BarChunkStore.__module__ == MODULE and BarChunkStore.__qualname__ == "BarChunkStore"
    assert BarChunkStore.__doc__ == "\n    行情数据通用读取方式，缓存方式为bcolz\n    "
    assert [n for n in vars(BarChunkStore) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "_get_bars_base", "slice_fields", "get_bars", "get_bar", "get_date_range"]


@pytest.mark.parametrize("prelude, missing", [
    ("import vesmira.mod.korvane.utils.zvbcolz as z; del z.ZvBcolz", None),  # only used at construction
    ("import sys; sys.modules['vesmira.mod.korvane.utils.zvbcolz'] = None", "vesmira.mod.korvane.utils.zvbcolz"),
    ("import vesmira.mod.korvane.data._calendar_bisect as c; del c.get_divider_fdx", "get_divider_fdx"),
    ("import sys; sys.modules['vesmira.mod.korvane.data._calendar_bisect'] = None",
     "vesmira.mod.korvane.data._calendar_bisect"),
])
def test_a_failed_import_fails_the_module_import_as_the_statement_would(prelude, missing):
    code = f"""{prelude}
import {MODULE}
print("imported")
"""
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if missing is None:
        assert run.returncode == 0 and "imported" in run.stdout, run.stderr
    else:
        assert run.returncode != 0
        last = run.stderr.strip().splitlines()[-1]
        assert last.startswith(("ImportError", "ModuleNotFoundError")) and missing in last, last


# -------------------------------------------------------------- constructor

def test_constructor_keeps_the_column_store_and_its_very_fields(fake_store):
    store = fake_store({}, fields=list(FIELDS), bar_type="minute")
    (made,) = fake_store.made
    assert made.bar_type == "minute"
    assert store.bz is made and store.fields is made.fields
    assert vars(store) == {"bz": made, "fields": made.fields}


def test_constructor_takes_bar_type_by_keyword(fake_store):
    fake_store({})
    store = BarChunkStore(bar_type="tick")
    assert store.bz.bar_type == "tick"


@pytest.mark.parametrize("factory, error", [
    (lambda bar_type: (_ for _ in ()).throw(KeyError(bar_type)), KeyError),
    (lambda bar_type: object(), AttributeError),  # a column store without fields
])
def test_constructor_errors_reach_the_caller(monkeypatch, factory, error):
    monkeypatch.setattr(bar_chunk_store, "zvbcolz", types.SimpleNamespace(ZvBcolz=factory))
    with pytest.raises(error):
        BarChunkStore("day")


def test_column_store_module_is_looked_up_at_each_construction(fake_store):
    fake_store({}, bar_type="a")
    fake_store({}, bar_type="b")
    assert [m.bar_type for m in fake_store.made] == ["a", "b"]


# ------------------------------------------------------------------- get_bar

@pytest.mark.parametrize("position, expected", [
    (-1, {}),  # before the first bar: no bar yet, not the first (later) one
    (-5, {}),
    (0, dict(zip(FIELDS, ROWS[0]))),
    (1, dict(zip(FIELDS, ROWS[1]))),
    (np.int64(2), dict(zip(FIELDS, ROWS[2]))),
    (2, dict(zip(FIELDS, ROWS[2]))),
    (3, {}),  # past the last row
    (10 ** 30, {}),
    (None, {}),
    (1.5, {}),
    ("1", {}),
    (ValueError("unreadable time"), {}),
    (LookupError("lookup"), {}),
    (MemoryError(), {}),
])
def test_get_bar_by_position(fake_store, divider, position, expected):
    store = fake_store({"A": ROWS})
    d = divider(position)
    bar = store.get_bar("A", 20200103)
    assert bar == expected
    assert list(bar) == list(expected)
    assert d.calls == [(ROWS, 20200103)] and d.calls[0][0] is ROWS


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_get_bar_lets_errors_outside_the_exception_family_through(fake_store, divider, error):
    store = fake_store({"A": ROWS})
    divider(error())
    with pytest.raises(error):
        store.get_bar("A", 20200103)


def test_get_bar_values_are_the_rows_own(fake_store, divider):
    marker = object()
    store = fake_store({"A": ROWS, "L": [["t0", marker, None]]})
    divider(0)
    bar = store.get_bar("A", 1)
    assert all(type(v) is np.float64 for v in bar.values())
    assert store.get_bar("L", 1)["open"] is marker


@pytest.mark.parametrize("fields, row, expected", [
    (["t", "o", "c"], [1, 2], {"t": 1, "o": 2}),  # a short row gives the first names only
    (["t", "o"], [1, 2, 3, 4], {"t": 1, "o": 2}),  # values past the last name are dropped
    (["t", "o", "t"], [1, 2, 3], {"t": 3, "o": 2}),  # a name twice: the later value, the first place
    ([], [1, 2], {}),
    (["t"], [], {}),
    (("t", "o"), (5, 6), {"t": 5, "o": 6}),
])
def test_get_bar_pairs_fields_and_values_up_to_the_shorter(fake_store, divider, fields, row, expected):
    store = fake_store({"A": [row]}, fields=fields)
    divider(0)
    bar = store.get_bar("A", 1)
    assert bar == expected and list(bar) == list(expected)


def test_get_bar_without_rows_gives_the_empty_dict(fake_store, divider):
    store = fake_store({"A": np.empty((0, 3))})
    for position in (-1, 0):
        divider(position)
        assert store.get_bar("A", 20200102) == {}


@pytest.mark.parametrize("fields, row, error", [
    (None, [1], TypeError),  # fields that are not iterable
    (None, None, TypeError),  # ... even when no row was found
    (["t"], np.float64(1.0), TypeError),  # a row that is not iterable
    ([["unhashable"]], [1], TypeError),
])
def test_get_bar_errors_building_the_bar_reach_the_caller(fake_store, divider, fields, row, error):
    store = fake_store({"A": {0: row}}, fields=fields)
    divider(0 if row is not None else -1)
    with pytest.raises(error):
        store.get_bar("A", 1)


def test_get_bar_attach_errors_reach_the_caller(fake_store, divider):
    store = fake_store({"A": FileNotFoundError("no A")})
    d = divider(0)
    with pytest.raises(FileNotFoundError, match="no A"):
        store.get_bar("A", 1)
    assert d.calls == []


def test_get_bar_attaches_afresh_and_passes_dt_to_get_bars(fake_store, divider):
    seen = []

    class Recording(BarChunkStore):
        def get_bars(self, order_book_id, fields=None, **kwargs):
            seen.append((order_book_id, fields, kwargs))
            return super().get_bars(order_book_id, fields, **kwargs)

    fake_store({"A": ROWS})
    store = Recording("day")
    divider(1)
    when = dt.datetime(2020, 1, 3, 15)
    assert store.get_bar(order_book_id="A", dt=when) == dict(zip(FIELDS, ROWS[1]))
    assert store.get_bar("A", when) == dict(zip(FIELDS, ROWS[1]))
    assert seen == [("A", None, {"dt": when})] * 2
    assert store.bz.attached == [("A", "r")] * 2


def test_get_divider_fdx_is_looked_up_at_each_call(fake_store, divider):
    store = fake_store({"A": ROWS})
    divider(0)
    assert store.get_bar("A", 1)["open"] == 1.0
    divider(2)
    assert store.get_bar("A", 1)["open"] == 5.0


# ------------------------------------------------------- get_bars, slicing

@pytest.mark.parametrize("fields", [None, [], (), ""])
def test_get_bars_without_fields_gives_the_attached_rows(fake_store, fields):
    store = fake_store({"A": ROWS})
    assert store.get_bars("A", fields) is ROWS
    assert store.get_bars("A", fields=fields, dt=1, anything="else") is ROWS


@pytest.mark.parametrize("fields, columns", [
    (["close"], [2]),
    (["close", "trade_date"], [2, 0]),  # the asked order, not the stored one
    (("open", "open"), [1, 1]),  # a name twice gives its column twice
    (FIELDS, [0, 1, 2]),
])
def test_get_bars_with_fields_selects_columns_in_the_asked_order(fake_store, fields, columns):
    store = fake_store({"A": ROWS})
    np.testing.assert_array_equal(store.get_bars("A", fields), ROWS[:, columns])
    np.testing.assert_array_equal(store.get_bars("A", fields=fields, dt=20200102), ROWS[:, columns])
    np.testing.assert_array_equal(store.slice_fields(pd_value=ROWS, fields=fields), ROWS[:, columns])


@pytest.mark.parametrize("store_fields", [FIELDS, tuple(FIELDS)])
def test_get_bars_with_an_unknown_field_raises_value_error(fake_store, store_fields):
    store = fake_store({"A": ROWS}, fields=store_fields)
    with pytest.raises(ValueError):
        store.get_bars("A", ["close", "volume"])


def test_slice_fields_reads_the_instance_fields_for_each_name():
    lookups = []

    class Fields(list):
        def index(self, name):
            lookups.append(name)
            return super().index(name)

    class Store(BarChunkStore):
        def __init__(self):  # no column store at all
            pass

        @property
        def fields(self):
            return Fields(["b", "a"])

    got = Store().slice_fields(ROWS[:, :2], iter(["a", "b", "a"]))
    np.testing.assert_array_equal(got, ROWS[:, [1, 0, 1]])
    assert lookups == ["a", "b", "a"]


def test_slice_fields_indexes_the_rows_once_with_all_rows_and_the_positions():
    keys = []

    class Rows:
        def __getitem__(self, key):
            keys.append(key)
            return "sliced"

    store = BarChunkStore.__new__(BarChunkStore)
    store.fields = FIELDS
    assert store.slice_fields(Rows(), ["close", "trade_date"]) == "sliced"
    assert keys == [(slice(None, None, None), [2, 0])]


# ------------------------------------------------------------ get_date_range

@pytest.mark.parametrize("rows, expected", [
    (ROWS, (20200102.0, 20200106.0)),
    (ROWS[:1], (20200102.0, 20200102.0)),  # one row: the same value twice
])
def test_get_date_range_gives_the_first_and_last_time(fake_store, rows, expected):
    store = fake_store({"A": rows})
    got = store.get_date_range(order_book_id="A")
    assert type(got) is tuple and got == expected


def test_get_date_range_without_rows_raises_index_error(fake_store):
    store = fake_store({"A": np.empty((0, 3))})
    with pytest.raises(IndexError):
        store.get_date_range("A")


def test_get_date_range_attach_errors_reach_the_caller(fake_store):
    store = fake_store({"A": OSError("disk")})
    with pytest.raises(OSError, match="disk"):
        store.get_date_range("A")


# ---------------------------------------------------------------- subclasses

def test_subclass_overrides_change_what_get_bar_and_get_date_range_read(fake_store, divider):
    fake_store({"A": ROWS})
    divider(0)
    other = np.array([[20210104.0, 7.0, 8.0], [20210105.0, 9.0, 10.0]])

    class OtherRows(BarChunkStore):
        def _get_bars_base(self, order_book_id):
            return other

    class OtherFields(BarChunkStore):
        fields = property(lambda self: ["when", "first"], lambda self, value: None)

    class OwnSlice(BarChunkStore):
        def slice_fields(self, pd_value, fields):
            return ("sliced", fields)

    assert OtherRows("day").get_bar("A", 1) == dict(zip(FIELDS, other[0]))
    assert OtherRows("day").get_date_range("A") == (20210104.0, 20210105.0)
    assert OtherFields("day").get_bar("A", 1) == {"when": 20200102.0, "first": 1.0}
    assert OwnSlice("day").get_bars("A", ["close"]) == ("sliced", ["close"])


def test_rebinding_fields_on_the_instance_changes_the_bar_keys(fake_store, divider):
    store = fake_store({"A": ROWS})
    divider(1)
    store.fields = ["d", "o"]
    assert store.get_bar("A", 1) == {"d": 20200103.0, "o": 3.0}


# ------------------------------------------------------------ on real files

DAILY = np.array([[20240102, 10.0, 10.5], [20240103, 10.5, 10.2], [20240105, 10.2, 11.0]])
MINUTE = np.array([[20240102093100, 10.0, 10.1], [20240102093200, 10.1, 10.2], [20240102150000, 10.3, 10.4],
                   [20240103093100, 10.5, 10.6]])


@pytest.fixture
def data(tmp_path, monkeypatch):
    monkeypatch.setenv("VESMIRA_DATA", str(tmp_path))
    zvbcolz.write_bars("day", FIELDS, {"600000.XSHG": DAILY, "000001.XSHE": DAILY[:1], "NEW.XSHG": []})
    zvbcolz.write_bars("1m", FIELDS, {"600000.XSHG": MINUTE})
    return tmp_path


@pytest.mark.parametrize("bar_type, dt_, row", [
    ("day", 20240101, None),  # before the first bar
    ("day", dt.date(2024, 1, 1), None),
    ("day", 20240102, 0),  # at a stored time
    ("day", dt.datetime(2024, 1, 2, 9, 30), 0),  # daily bars compare the date
    ("day", 20240104, 1),  # between: the earlier bar
    ("day", pd.Timestamp("2024-01-04 14:00"), 1),
    ("day", 20240105, 2),
    ("day", 20240105150000, 2),
    ("day", dt.date(2030, 1, 1), 2),  # after the last: the last bar
    ("1m", dt.datetime(2024, 1, 2, 9, 30, 59), None),
    ("1m", 20240102, None),  # midnight of the first day
    ("1m", 20240102093100, 0),
    ("1m", pd.Timestamp("2024-01-02 09:31:30"), 0),
    ("1m", dt.datetime(2024, 1, 2, 9, 32), 1),
    ("1m", dt.datetime(2024, 1, 2, 11, 30), 1),
    ("1m", 20240103, 2),  # before the next day's first bar
    ("1m", dt.date(2024, 1, 3), 2),
    ("1m", 20240103093100, 3),
    ("1m", 20991231235959, 3),
])
def test_get_bar_on_stored_files(data, bar_type, dt_, row):
    rows = DAILY if bar_type == "day" else MINUTE
    expected = {} if row is None else dict(zip(FIELDS, rows[row]))
    assert BarChunkStore(bar_type).get_bar("600000.XSHG", dt_) == expected


def test_stored_files_round_trip(data):
    store = BarChunkStore("day")
    assert store.fields == FIELDS and store.fields is store.bz.fields
    np.testing.assert_array_equal(store.get_bars("600000.XSHG"), DAILY)
    np.testing.assert_array_equal(store.get_bars("600000.XSHG", ["close", "trade_date"]), DAILY[:, [2, 0]])
    assert store.get_date_range("600000.XSHG") == (20240102.0, 20240105.0)
    assert store.get_date_range("000001.XSHE") == (20240102.0, 20240102.0)
    assert BarChunkStore("1m").get_date_range("600000.XSHG") == (20240102093100.0, 20240103093100.0)


def test_stored_instrument_without_rows(data):
    store = BarChunkStore("day")
    assert store.get_bars("NEW.XSHG").shape == (0, 3)
    assert store.get_bar("NEW.XSHG", 20240103) == {}
    with pytest.raises(IndexError):
        store.get_date_range("NEW.XSHG")


def test_stored_files_unknown_names_fail_with_the_name(data):
    with pytest.raises(FileNotFoundError, match="'tick'"):
        BarChunkStore("tick")
    store = BarChunkStore("day")
    for call in (lambda: store.get_bar("999999.XSHG", 20240103), lambda: store.get_date_range("999999.XSHG")):
        with pytest.raises(FileNotFoundError, match="'999999.XSHG'"):
            call()


def test_get_bar_sees_rows_written_after_construction(data):
    store = BarChunkStore("day")
    assert store.get_bar("600000.XSHG", 20240110) == dict(zip(FIELDS, DAILY[2]))
    later = np.vstack([DAILY, [[20240110, 11.0, 11.5]]])
    zvbcolz.write_bars("day", FIELDS, {"600000.XSHG": later})
    assert store.get_bar("600000.XSHG", 20240110) == dict(zip(FIELDS, later[3]))


@pytest.mark.parametrize("dt_, error", [
    ("20240103", TypeError),
    (None, TypeError),
    (2024, ValueError),
    (pd.NaT, ValueError),
])
def test_get_bar_with_an_unreadable_time_gives_the_empty_dict(data, dt_, error):
    store = BarChunkStore("day")
    with pytest.raises(error):
        _calendar_bisect.get_divider_fdx(store.get_bars("600000.XSHG"), dt_)
    assert store.get_bar("600000.XSHG", dt_) == {}
