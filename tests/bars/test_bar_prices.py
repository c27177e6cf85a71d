"""BarObject's time, last price and reference prices with their caches."""
import datetime
import math

import numpy as np
import pandas as pd
import pytest

from vesmira.mod.stock.bar import BarObject
from zvquant.const import RUN_TYPE


# ------------------------------------------------------------------ datetime

@pytest.mark.parametrize("dt", [datetime.datetime(2020, 1, 2, 15), pd.Timestamp("2020-01-02"), "any object", 0])
def test_a_given_time_is_handed_back_unchanged(engine, dt):
    assert BarObject(engine.i.stock, None, dt).datetime is dt


@pytest.mark.parametrize("value, expected", [
    (20200102, datetime.datetime(2020, 1, 2)),
    (20200102093100, datetime.datetime(2020, 1, 2, 9, 31)),
    (20201231235959, datetime.datetime(2020, 12, 31, 23, 59, 59)),
    (np.int64(20200102), datetime.datetime(2020, 1, 2)),
    (np.uint64(20200102093100), datetime.datetime(2020, 1, 2, 9, 31)),
    (20200102.0, datetime.datetime(2020, 1, 2)),
    (np.float64(20200102093100.0), datetime.datetime(2020, 1, 2, 9, 31)),
    # Anything else goes to pandas as it is.
    ("2020-01-02 09:31", datetime.datetime(2020, 1, 2, 9, 31)),
    ("20200102", datetime.datetime(2020, 1, 2)),
    (pd.Timestamp("2020-01-02 09:31"), datetime.datetime(2020, 1, 2, 9, 31)),
    (datetime.date(2020, 1, 2), datetime.datetime(2020, 1, 2)),
    (1577923200000000000, datetime.datetime(2020, 1, 2)),  # nanoseconds since 1970
    (1577923200000.0, datetime.datetime(1970, 1, 1, 0, 26, 17, 923200)),
    (202001021000, datetime.datetime(1970, 1, 1, 0, 3, 22, 1021)),  # twelve digits: not a compact time
])
def test_the_row_time(engine, value, expected):
    result = BarObject(engine.i.stock, {"trade_date": value}).datetime
    assert result == expected and type(result) is datetime.datetime


@pytest.mark.parametrize("value", [20201302, 20200230, 20200102250000, 20200102096000])
def test_a_compact_time_that_is_no_date_is_refused(engine, value):
    with pytest.raises(ValueError):
        BarObject(engine.i.stock, {"trade_date": value}).datetime


def test_the_time_is_converted_at_each_read(engine):
    row = {"trade_date": 20200102}
    b = BarObject(engine.i.stock, row)
    first = b.datetime
    row["trade_date"] = 20200103
    assert (first.day, b.datetime.day) == (2, 3)


@pytest.mark.parametrize("frequency, key", [("1d", "date"), ("1m", "trade_date"), ("5m", "trade_date")])
def test_option_rows_keep_the_day_of_a_daily_bar_under_date(engine, frequency, key):
    engine.run(frequency)
    row = {"date": 20200102, "trade_date": 20200103093000}
    assert BarObject(engine.i.option, row).datetime == pd.Timestamp(str(row[key])).to_pydatetime()
    assert BarObject(engine.i.stock, row).datetime == datetime.datetime(2020, 1, 3, 9, 30)


def test_a_bar_without_data_or_time_has_no_datetime(engine):
    with pytest.raises(KeyError, match="'trade_date'"):
        BarObject(engine.i.stock, None).datetime


# ---------------------------------------------------------------------- last

@pytest.mark.parametrize("instrument, frequency, field", [
    ("option", "1d", "open"), ("option", "1m", "open"),
    ("stock", "1d", "open"), ("stock", "1m", "close"), ("future", "5m", "close"), ("bond", "1d", "open"),
])
def test_last(engine, instrument, frequency, field):
    engine.run(frequency)
    row = {"open": 1.0, "close": 2.0}
    assert BarObject(getattr(engine.i, instrument), row).last is row[field]


# ------------------------------------------------------- reference prices

REFERENCE = [  # property, row key, cache, engine call, its arguments after the id
    ("prev_close", "prev_close", "_prev_close", "get_prev_close", lambda engine: (engine.env.calendar_dt, "1d")),
    ("prev_settle", "prev_settle", "_prev_settlement", "get_prev_settlement",
     lambda engine: (engine.env.calendar_dt,)),
]


@pytest.mark.parametrize("name, key, cache, call, args", REFERENCE)
@pytest.mark.parametrize("value", [9.5, np.nan, None, "x"])
def test_a_row_value_wins_and_is_not_kept(engine, name, key, cache, call, args, value):
    b = BarObject(engine.i.stock, {key: value})
    assert getattr(b, name) is value and getattr(b, name) is value
    assert getattr(b, cache) is None and engine.calls_to(call) == []


@pytest.mark.parametrize("name, key, cache, call, args", REFERENCE)
def test_the_engine_answer_is_kept(engine, name, key, cache, call, args):
    engine.answers[call] = 9.5
    b = BarObject(engine.i.stock, {})
    assert getattr(b, name) == 9.5 and getattr(b, name) == 9.5
    assert getattr(b, cache) == 9.5
    assert engine.calls_to(call) == [("000001.XSHE",) + args(engine)]


@pytest.mark.parametrize("name, key, cache, call, args", REFERENCE)
def test_a_none_answer_is_asked_again_and_nan_is_kept(engine, name, key, cache, call, args):
    engine.answers[call] = None
    b = BarObject(engine.i.stock, {})
    assert getattr(b, name) is None and getattr(b, name) is None
    assert len(engine.calls_to(call)) == 2
    engine.answers[call] = np.nan
    assert math.isnan(getattr(b, name)) and math.isnan(getattr(b, name))
    assert len(engine.calls_to(call)) == 3
    engine.answers[call] = 1.0
    assert math.isnan(getattr(b, name))


@pytest.mark.parametrize("name, key, cache, call, args", REFERENCE)
def test_the_row_comes_before_the_cache(engine, name, key, cache, call, args):
    engine.answers[call] = 9.5
    row = {}
    b = BarObject(engine.i.stock, row)
    assert getattr(b, name) == 9.5
    row[key] = 8.0
    assert getattr(b, name) == 8.0 and getattr(b, cache) == 9.5


def test_prev_close_passes_the_run_frequency(engine):
    engine.run("1m")
    BarObject(engine.i.stock, {}).prev_close
    assert engine.calls_to("get_prev_close") == [("000001.XSHE", engine.env.calendar_dt, "1m")]


@pytest.mark.parametrize("name, key, cache, call, args", REFERENCE)
def test_engine_errors_pass_and_leave_the_cache_empty(engine, name, key, cache, call, args):
    engine.answers[call] = LookupError("no data")
    b = BarObject(engine.i.stock, {})
    with pytest.raises(LookupError, match="no data"):
        getattr(b, name)
    assert getattr(b, cache) is None


@pytest.mark.parametrize("name, key, cache, call, args", REFERENCE)
def test_only_missing_field_errors_fall_back(engine, raising_row, name, key, cache, call, args):
    engine.answers[call] = 9.5
    assert getattr(BarObject(engine.i.stock, raising_row({}, {key: ValueError("x")})), name) == 9.5
    with pytest.raises(TypeError):
        getattr(BarObject(engine.i.stock, raising_row({}, {key: TypeError("x")})), name)
    record = np.array([(1.0,)], dtype=[("close", "f8")])[0]  # numpy's ValueError for a missing field
    assert getattr(BarObject(engine.i.stock, record), name) == 9.5


def test_a_bar_without_data(engine):
    engine.answers["get_prev_close"] = 9.5
    b = BarObject(engine.i.future, None)
    assert math.isnan(b.prev_settle) and math.isnan(b.basis_spread)
    assert b.prev_close == 9.5
    assert engine.calls_to("get_prev_settlement") == [] and engine.calls_to("get_bar") == []


# -------------------------------------------------------------- basis spread

def test_index_map():
    assert list(BarObject.INDEX_MAP.items()) == [("IF", "000300.XSHG"), ("IH", "000016.XSHG"),
                                                 ("IC", "000905.XSHG")]


def paper_trading(engine):
    return engine.run("1m", RUN_TYPE.PAPER_TRADING)


def test_basis_spread_from_the_row(engine):
    paper_trading(engine)
    assert BarObject(engine.i.future, {"basis_spread": 1.5}).basis_spread == 1.5
    assert engine.calls_to("get_bar") == []


@pytest.mark.parametrize("instrument, run_type", [("stock", RUN_TYPE.PAPER_TRADING), ("future", RUN_TYPE.BACKTEST),
                                                  ("option", RUN_TYPE.PAPER_TRADING)])
def test_basis_spread_missing_outside_futures_paper_trading_raises_the_row_error(
        engine, raising_row, instrument, run_type):
    engine.run("1m", run_type)
    error = KeyError("basis_spread")
    row = raising_row({"close": 1.0}, {"basis_spread": error})
    with pytest.raises(KeyError) as raised:
        BarObject(getattr(engine.i, instrument), row).basis_spread
    assert raised.value is error
    assert engine.calls_to("get_bar") == []


@pytest.mark.parametrize("product, index_id", [("IC", "000905.XSHG"), ("IF", "000300.XSHG"), ("IH", "000016.XSHG")])
def test_basis_spread_of_an_index_future_in_paper_trading(engine, product, index_id):
    paper_trading(engine)
    engine.i.future.underlying_symbol = product
    try:
        engine.answers["get_bar"] = lambda *args: BarObject(engine.i.index, {"close": 5000.0})
        b = BarObject(engine.i.future, {"close": 5010.5})
        assert b.basis_spread == 10.5 and b.basis_spread == 10.5
        assert engine.calls_to("get_bar") == [(index_id, None, "1m")]
        assert b._basis_spread == 10.5
    finally:
        engine.i.future.underlying_symbol = "IC"


def test_basis_spread_of_another_product_is_nan_and_kept(engine):
    paper_trading(engine)
    treasury = type(engine.i.future)("T2003", "T2003", "Future", type="futures", underlying_symbol="T")
    b = BarObject(treasury, {"close": 99.0})
    assert math.isnan(b.basis_spread) and math.isnan(b._basis_spread)
    assert engine.calls_to("get_bar") == []


def test_basis_spread_tests_the_run_on_every_read(engine):
    paper_trading(engine)
    engine.answers["get_bar"] = lambda *args: BarObject(engine.i.index, {"close": 5000.0})
    b = BarObject(engine.i.future, {"close": 5010.0})
    assert b.basis_spread == 10.0
    engine.run("1m", RUN_TYPE.BACKTEST)
    with pytest.raises(KeyError):
        b.basis_spread


def test_basis_spread_without_an_index_bar_keeps_nothing(engine):
    paper_trading(engine)
    engine.answers["get_bar"] = None
    b = BarObject(engine.i.future, {"close": 5010.0})
    with pytest.raises(AttributeError):
        b.basis_spread
    assert b._basis_spread is None


def test_basis_spread_reads_the_index_map_through_the_bar(engine):
    paper_trading(engine)

    class Remapped(BarObject):
        INDEX_MAP = {"IC": "000852.XSHG"}

    engine.answers["get_bar"] = lambda *args: BarObject(engine.i.index, {"close": 1.0})
    assert Remapped(engine.i.future, {"close": 3.0}).basis_spread == 2.0
    assert engine.calls_to("get_bar") == [("000852.XSHG", None, "1m")]
