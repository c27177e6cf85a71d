"""The column store stand-in (zvbcolz) and the calendar bisection over its rows."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest

from vesmira.mod.korvane.data._calendar_bisect import get_divider_fdx
from vesmira.mod.korvane.utils import zvbcolz

FIELDS = ["trade_date", "close"]


@pytest.fixture
def data(tmp_path, monkeypatch):
    monkeypatch.setenv("VESMIRA_DATA", str(tmp_path))
    return tmp_path


def test_writer_layout_and_mapped_rows(data):
    rows = [[20240102, 1.5], [20240103, 2.5]]
    zvbcolz.write_bars("day", FIELDS, {"A.X": rows})
    assert sorted(p.name for p in (data / "store" / "day").iterdir()) == ["A.X.npy", "fields.json"]
    store = zvbcolz.ZvBcolz("day")
    assert store.fields == FIELDS and type(store.fields) is list
    attached = store.attach("A.X", "r")
    assert isinstance(attached, np.memmap) and attached.dtype == np.float64
    np.testing.assert_array_equal(attached, rows)
    with pytest.raises(ValueError):  # read-only
        attached[0, 1] = 0.0


def test_rows_are_mapped_from_the_data_directory_of_each_call(data, tmp_path_factory, monkeypatch):
    zvbcolz.write_bars("day", FIELDS, {"A.X": [[20240102, 1.0]]})
    store = zvbcolz.ZvBcolz("day")
    other = tmp_path_factory.mktemp("other")
    monkeypatch.setenv("VESMIRA_DATA", str(other))
    zvbcolz.write_bars("day", FIELDS, {"A.X": [[20240102, 2.0]]})
    assert store.attach("A.X")[0, 1] == 2.0


def test_writer_replaces_one_instrument_and_keeps_the_others(data):
    zvbcolz.write_bars("day", FIELDS, {"A.X": [[20240102, 1.0]], "B.X": [[20240102, 5.0]]})
    mapped = zvbcolz.ZvBcolz("day").attach("A.X")
    zvbcolz.write_bars("day", FIELDS, {"A.X": [[20240102, 2.0], [20240103, 3.0]]})
    store = zvbcolz.ZvBcolz("day")
    assert store.attach("A.X").shape == (2, 2) and store.attach("B.X")[0, 1] == 5.0
    assert mapped[0, 1] == 1.0  # rows mapped before the write keep what they held
    assert not [p for p in (data / "store" / "day").iterdir() if p.name.endswith(".tmp")]


@pytest.mark.parametrize("fields, rows, message", [
    (FIELDS, [[20240102, 1.0, 2.0]], "2 columns"),
    (FIELDS, [20240102, 1.0], "2 columns"),
    (FIELDS, [[20240103, 1.0], [20240102, 1.0]], "ascending"),
    (FIELDS, [[20240102, 1.0], [20240102, 1.0]], "ascending"),
    (FIELDS, [[float("nan"), 1.0]], "ascending"),
    ([], [], "time column"),
])
def test_writer_refuses_rows_the_reader_could_not_bisect(data, fields, rows, message):
    with pytest.raises(ValueError, match=message):
        zvbcolz.write_bars("day", fields, {"A.X": rows})
    assert not (data / "store" / "day" / "A.X.npy").exists()


def test_instrument_without_rows_is_an_empty_two_dimensional_array(data):
    zvbcolz.write_bars("day", FIELDS, {"A.X": []})
    assert zvbcolz.ZvBcolz("day").attach("A.X").shape == (0, 2)


def test_attach_is_read_only(data):
    zvbcolz.write_bars("day", FIELDS, {"A.X": [[20240102, 1.0]]})
    with pytest.raises(ValueError, match="read-only"):
        zvbcolz.ZvBcolz("day").attach("A.X", "r+")


class Payload:
    ran = False

    def __reduce__(self):
        return (setattr, (Payload, "ran", True))


def test_an_object_array_on_disk_is_never_unpickled(data):
    zvbcolz.write_bars("day", FIELDS, {})
    np.save(data / "store" / "day" / "A.X.npy", np.array([[20240102, Payload()]], dtype=object), allow_pickle=True)
    with pytest.raises(ValueError):
        zvbcolz.ZvBcolz("day").attach("A.X")
    assert Payload.ran is False


# ------------------------------------------------------------------ bisection

DAILY = np.array([[20240102.0, 1.0], [20240104.0, 2.0]])
MINUTE = np.array([[20240102093100.0, 1.0], [20240102093200.0, 2.0]])


@pytest.mark.parametrize("rows, when, position", [
    (DAILY, 20240101, -1),
    (DAILY, 20240102, 0),
    (DAILY, np.int64(20240103), 0),
    (DAILY, 20240104235959, 1),
    (DAILY, dt.datetime(2024, 1, 4, 23, 59), 1),
    (DAILY, pd.Timestamp("2030-01-01"), 1),
    (MINUTE, 20240102, -1),
    (MINUTE, dt.datetime(2024, 1, 2, 9, 31, 59, 999999), 0),
    (MINUTE, pd.Timestamp("2024-01-02 09:32", tz="Asia/Shanghai"), 1),
    (MINUTE, dt.date(2024, 1, 3), 1),
    (np.empty((0, 2)), 20240102, -1),
    (np.empty((0, 2)), dt.date(2024, 1, 2), -1),
])
def test_position_of_the_last_row_at_or_before_the_time(rows, when, position):
    got = get_divider_fdx(rows, when)
    assert type(got) is int and got == position


@pytest.mark.parametrize("when, error", [
    ("20240102", TypeError),
    (20240102.0, TypeError),
    (None, TypeError),
    (True, TypeError),
    (np.bool_(True), TypeError),
    (202401020, ValueError),
    (2024010209310, ValueError),
    (-20240102, ValueError),
    (0, ValueError),
    (pd.NaT, ValueError),
])
def test_an_unreadable_time_raises_even_without_rows(when, error):
    for rows in (DAILY, np.empty((0, 2))):
        with pytest.raises(error):
            get_divider_fdx(rows, when)
