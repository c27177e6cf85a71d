"""BarObject's day bar, price limits, ST and paused flags and bar status."""
import math

import numpy as np
import pytest

from vesmira.mod.stock.bar import BarObject
from zvquant.const import BAR_STATUS


def limits_row(close, high_limit=11.0, low_limit=9.0, **more):
    return dict(close=close, high_limit=high_limit, low_limit=low_limit, is_st=0, **more)


@pytest.mark.parametrize("row, status", [
    (limits_row(11.0), BAR_STATUS.LIMIT_UP),
    (limits_row(11.5), BAR_STATUS.LIMIT_UP),
    (limits_row(9.0), BAR_STATUS.LIMIT_DOWN),
    (limits_row(8.0), BAR_STATUS.LIMIT_DOWN),
    (limits_row(10.0), BAR_STATUS.NORMAL),
    (limits_row(10.0, 10.0, 10.0), BAR_STATUS.LIMIT_UP),  # the upper limit is tested first
    (limits_row(10.0, high_limit=0), BAR_STATUS.ERROR),
    (limits_row(10.0, high_limit=np.nan), BAR_STATUS.ERROR),
    (limits_row(10.0, low_limit=np.nan), BAR_STATUS.NORMAL),
    (limits_row(8.0, low_limit=0.0), BAR_STATUS.NORMAL),  # no lower limit known
    (limits_row(np.nan), BAR_STATUS.NORMAL),
    (dict(limits_row(10.0), is_st=1), BAR_STATUS.ERROR),
])
def test_bar_status_in_a_daily_run(engine, row, status):
    assert BarObject(engine.i.stock, row)._bar_status is status
    assert engine.calls_to("get_bar") == []


def test_an_st_bar_reads_no_limit(engine, raising_row):
    row = raising_row({"close": 10.0, "is_st": 1}, {"high_limit": AssertionError("read")})
    assert BarObject(engine.i.stock, row)._bar_status is BAR_STATUS.ERROR
    assert "high_limit" not in row.read


def test_bar_status_passes_on_errors_of_what_it_reads(engine):
    with pytest.raises(TypeError):  # np.isnan of a text
        BarObject(engine.i.stock, limits_row(10.0, high_limit="11"))._bar_status
    engine.run("1m")
    with pytest.raises(KeyError, match="'trade_date'"):
        BarObject(engine.i.stock, limits_row(10.0))._bar_status


@pytest.mark.parametrize("value, expected", [(11.0, 11.0), (0, "nan"), (0.0, "nan"), (np.nan, "nan"),
                                             (np.float32(10.5), np.float32(10.5)), ("12", "12")])
def test_a_limit_of_zero_means_none(engine, value, expected):
    for name in ("high_limit", "low_limit"):
        result = getattr(BarObject(engine.i.stock, {name: value}), name)
        if expected == "nan":
            assert math.isnan(result)
        else:
            assert result == expected and type(result) is type(expected)


def test_daily_run_without_the_limit_reads_the_own_row_again(engine):
    b = BarObject(engine.i.stock, {"close": 10.0})
    assert b.daily_bar is b
    assert math.isnan(b.high_limit) and math.isnan(b.low_limit)
    assert engine.calls_to("get_bar") == []


@pytest.mark.parametrize("day_row, expected", [
    ({"high_limit": 11.0, "low_limit": 9.0}, (11.0, 9.0)),
    ({"high_limit": 11.0}, (11.0, "nan")),
    ({"high_limit": 0, "low_limit": 0.0}, ("nan", "nan")),
])
def test_minute_run_without_the_limit_asks_the_day_bar(engine, day_row, expected):
    engine.run("1m")
    minute = BarObject(engine.i.stock, {"close": 10.0})
    engine.answers["get_bar"] = lambda *args: BarObject(engine.i.stock, day_row)
    for name, value in zip(("high_limit", "low_limit"), expected):
        result = getattr(minute, name)
        assert math.isnan(result) if value == "nan" else result == value
    assert engine.calls_to("get_bar") == [("000001.XSHE", engine.env.calendar_dt, "1d")] * 2


def test_the_day_bar_is_asked_at_each_read(engine):
    engine.run("1m")
    b = BarObject(engine.i.stock, {})
    engine.answers["get_bar"] = "day bar"
    assert b.daily_bar == "day bar" and b.daily_bar == "day bar"
    assert len(engine.calls_to("get_bar")) == 2


def test_without_a_day_bar_the_fallback_fails_after_the_row_error(engine):
    engine.run("1m")
    engine.answers["get_bar"] = None
    with pytest.raises(AttributeError) as raised:
        BarObject(engine.i.stock, {}).low_limit
    assert isinstance(raised.value.__context__, KeyError)


def test_a_row_refusing_the_limit_with_value_error_falls_back(engine, raising_row):
    row = raising_row({"high_limit": 11.0}, {"high_limit": ValueError("no such field")})
    row.get = lambda key, default: dict.get(row, key, default)
    assert BarObject(engine.i.stock, row).high_limit == 11.0
    row = raising_row({}, {"high_limit": TypeError("broken row")})
    with pytest.raises(TypeError, match="broken row"):
        BarObject(engine.i.stock, row).high_limit


def test_a_record_row_without_the_limit_has_no_get(engine):
    record = np.array([(10.0,)], dtype=[("close", "f8")])[0]
    with pytest.raises(AttributeError):
        BarObject(engine.i.stock, record).high_limit


def test_bar_without_data_in_a_daily_run(engine):
    b = BarObject(engine.i.stock, None)
    assert math.isnan(b.high_limit) and math.isnan(b.low_limit)
    assert b.is_st is False and b.is_paused is False
    assert b._bar_status is BAR_STATUS.ERROR


def test_bar_without_data_in_a_minute_run(engine):
    engine.run("1m")
    with pytest.raises(KeyError, match="'trade_date'"):
        BarObject(engine.i.stock, None).is_st
    with pytest.raises(KeyError, match="'trade_date'"):
        BarObject(engine.i.stock, None)._bar_status
    futures_bar = BarObject(engine.i.future, None)
    assert futures_bar.is_st is False
    assert futures_bar._bar_status is BAR_STATUS.ERROR


@pytest.mark.parametrize("trade_date, answer, expected", [
    (20200102093100, 1, True),
    (20200102093100, 0, False),
    (20200102093100.0, 1, True),
    (np.int64(20200102093100), np.int64(1), np.True_),
])
def test_minute_run_asks_the_data_source(engine, trade_date, answer, expected):
    engine.run("1m")
    engine.answers["is_st"] = answer
    result = BarObject(engine.i.stock, {"trade_date": trade_date, "is_st": 1 - answer}).is_st
    assert result == expected and type(result) is type(expected)
    assert engine.calls_to("is_st") == [("000001.XSHE", 20200102)]
    assert type(engine.calls_to("is_st")[0][1]) is int


@pytest.mark.parametrize("value, expected", [
    (1, True), (1.0, True), (True, True), (np.int64(1), True), ("1", True), (0, False), (2, False),
    (1.5, True), ("missing", False),
])
@pytest.mark.parametrize("frequency", ["1d", "5m"])
def test_st_and_paused_flags_from_the_row(engine, value, expected, frequency):
    engine.run(frequency)
    for name in ("is_st", "is_paused"):
        row = {} if value == "missing" else {name: value}
        result = getattr(BarObject(engine.i.stock, row), name)
        assert result is expected, name
    assert engine.calls_to("is_st") == []


def test_paused_flag_ignores_the_run_frequency(engine):
    engine.run("1m")
    assert BarObject(engine.i.stock, {"is_paused": 1}).is_paused is True


@pytest.mark.parametrize("value, error", [(np.nan, ValueError), ("yes", ValueError), (None, TypeError)])
def test_flags_that_int_refuses(engine, value, error):
    for name in ("is_st", "is_paused"):
        with pytest.raises(error):
            getattr(BarObject(engine.i.stock, {name: value}), name)


@pytest.mark.parametrize("frequency", ["1d", "1m"])
def test_futures_account_instruments_are_never_st_or_paused(engine, raising_row, frequency):
    engine.run(frequency)
    row = raising_row({}, {key: AssertionError("read") for key in ("is_st", "is_paused", "trade_date")})
    b = BarObject(engine.i.future, row)
    assert b.is_st is False and b.is_paused is False
    assert row.read == [] and engine.calls_to("is_st") == []
