"""BarObject's text form."""
import datetime

import numpy as np
import pytest

from vesmira.mod.stock import bar
from vesmira.mod.stock.bar import BarObject
from zvquant.data_proxy import Instrument

DT = datetime.datetime(2020, 1, 2, 15, 0)
HS300 = Instrument("000300.XSHG", "沪深300", "CS")

EXAMPLE_ROW = {"trade_date": 20200102, "open": 10.0, "close": 10.5, "high_limit": 11.0, "low_limit": 9.0,
               "prev_close": 10.0, "volume": 10.0, "turnover": 103.0}

EXAMPLE = ("Bar(symbol: '000300.XSHG', datetime: datetime.datetime(2020, 1, 2, 15, 0), high_limit: 11.0, "
           "low_limit: 9.0, prev_close: 10.0, avg_price: 10.3, is_st: False, is_paused: False, open: 10.0, "
           "close: 10.5, high_limit: 11.0, low_limit: 9.0, prev_close: 10.0, volume: 10.0, turnover: 103.0)")

EXAMPLE_ST = ("Bar(symbol: '000300.XSHG', datetime: datetime.datetime(2020, 1, 2, 15, 0), high_limit: 11.0, "
              "low_limit: 9.0, prev_close: 10.0, avg_price: 10.3, is_st: True, is_paused: False, "
              "error: 'DATA UNAVAILABLE' NaN BAR)")


@pytest.fixture
def hs300(engine):
    engine.proxy.known["000300.XSHG"] = HS300
    return engine


def test_worked_example(hs300):
    b = BarObject(HS300, dict(EXAMPLE_ROW), DT)
    assert repr(b) == EXAMPLE
    assert str(b) == EXAMPLE and "{}".format(b) == EXAMPLE


def test_worked_example_flagged_st(hs300):
    assert repr(BarObject(HS300, dict(EXAMPLE_ROW, is_st=1), DT)) == EXAMPLE_ST


def test_numpy_values_print_as_plain_numbers(hs300):
    row = {key: np.float64(value) for key, value in EXAMPLE_ROW.items()}
    assert repr(BarObject(HS300, row, DT)) == EXAMPLE
    legacy = np.get_printoptions()["legacy"]
    hs300.run("1m")
    hs300.answers["is_st"] = np.int64(1)  # the data source's answer: is_st is np.True_
    row["trade_date"] = np.int64(20200102150000)
    text = repr(BarObject(HS300, row, DT))
    assert text.endswith("is_st: True, is_paused: False, error: 'DATA UNAVAILABLE' NaN BAR)")
    assert np.get_printoptions()["legacy"] == legacy


def test_numpy_print_options_are_restored_when_a_repr_fails(hs300):
    class Unprintable(np.float64):
        def __repr__(self):
            raise RuntimeError("no text")

    legacy = np.get_printoptions()["legacy"]
    with pytest.raises(RuntimeError, match="no text"):
        repr(BarObject(HS300, dict(EXAMPLE_ROW, high_limit=Unprintable(11.0)), DT))
    assert np.get_printoptions()["legacy"] == legacy


def test_daily_futures_bars_show_settlement_prices(engine):
    row = {"close": 5010.0, "volume": 0, "turnover": 0, "high_limit": 5500.0, "low_limit": 4500.0,
           "prev_close": 5000.0, "settle": 5008.0, "prev_settle": 4990.0, "open_interest": 1.0}
    text = repr(BarObject(engine.i.future, row, DT))
    assert text == ("Bar(symbol: 'IC2001', datetime: datetime.datetime(2020, 1, 2, 15, 0), high_limit: 5500.0, "
                    "low_limit: 4500.0, prev_close: 5000.0, avg_price: 0, settle: 5008.0, prev_settle: 4990.0, "
                    "close: 5010.0, volume: 0, turnover: 0, high_limit: 5500.0, low_limit: 4500.0, "
                    "prev_close: 5000.0)")
    assert engine.calls_to("instruments") == [("IC2001",), ("IC2001",)]


def test_minute_futures_bars_look_the_instrument_up_once(engine):
    engine.run("1m")
    row = {"close": 5010.0, "volume": 0, "high_limit": 5500.0, "low_limit": 4500.0, "prev_close": 5000.0}
    text = repr(BarObject(engine.i.future, row, DT))
    assert "settle" not in text
    assert engine.calls_to("instruments") == [("IC2001",)]


def test_instruments_in_no_account_show_base_and_row_pairs(engine):
    row = {"volume": 0, "high_limit": 101.0, "low_limit": 99.0, "prev_close": 100.0, "is_st": 0, "is_paused": 0,
           "high": 1.0, "low": 2.0, "settle": 3.0, "trade_date": 20200102, "symbol": "ignored"}
    assert repr(BarObject(engine.i.bond, row, DT)) == (
        "Bar(symbol: '019547.XSHG', datetime: datetime.datetime(2020, 1, 2, 15, 0), high_limit: 101.0, "
        "low_limit: 99.0, prev_close: 100.0, avg_price: 0, volume: 0, high_limit: 101.0, low_limit: 99.0, "
        "prev_close: 100.0, is_st: False, is_paused: False, symbol: 019547.XSHG)")


def test_a_row_with_none_of_the_shown_fields_adds_nothing(engine):
    engine.answers["get_prev_close"] = 1.0

    class WithoutVolume(BarObject):
        avg_price = 0

    b = WithoutVolume(engine.i.bond, {"trade_date": 20200102, "high": 2.0, "low": 1.0, "settle": 1.5}, DT)
    assert repr(b) == ("Bar(symbol: '019547.XSHG', datetime: datetime.datetime(2020, 1, 2, 15, 0), "
                       "high_limit: nan, low_limit: nan, prev_close: 1.0, avg_price: 0)")


def test_a_bar_without_data(hs300):
    hs300.answers["get_prev_close"] = 9.5
    assert repr(BarObject(HS300, None, DT)) == (
        "Bar(symbol: '000300.XSHG', datetime: datetime.datetime(2020, 1, 2, 15, 0), high_limit: nan, "
        "low_limit: nan, prev_close: 9.5, avg_price: nan, is_st: False, is_paused: False, open: nan, close: nan, "
        "high_limit: nan, low_limit: nan, volume: nan, turnover: nan, datetime: 2020-01-02 15:00:00)")


def test_a_structured_record_prints_its_fields_in_record_order(engine):
    engine.run("1m")  # a record has no get(): the daily ST flag could not be read
    engine.answers["is_st"] = 0
    record = np.array([(3.0, 20200102150000, 10.5, 9.0, 11.0, 10.0, 31.5)],
                      dtype=[("volume", "f8"), ("trade_date", "i8"), ("close", "f8"), ("low_limit", "f8"),
                             ("high_limit", "f8"), ("prev_close", "f8"), ("turnover", "f8")])[0]
    assert repr(BarObject(engine.i.bond, record, DT)) == (
        "Bar(symbol: '019547.XSHG', datetime: datetime.datetime(2020, 1, 2, 15, 0), high_limit: 11.0, "
        "low_limit: 9.0, prev_close: 10.0, avg_price: 10.5, volume: 3.0, close: 10.5, low_limit: 9.0, "
        "high_limit: 11.0, prev_close: 10.0, turnover: 31.5)")


def test_row_pairs_show_the_property_not_the_row_value(engine):
    class Doubled(BarObject):
        @property
        def close(self):
            return 2 * self._data["close"]

    row = {"volume": 0, "high_limit": 1.0, "low_limit": 1.0, "prev_close": 1.0, "close": 4.0}
    assert repr(Doubled(engine.i.bond, row, DT)).endswith("close: 8.0)")
    assert repr(Doubled(engine.i.bond, row, DT)).startswith("Bar(")


def test_the_row_is_walked_through_six(engine, monkeypatch):
    walked = []

    class Six:
        @staticmethod
        def iteritems(row):
            walked.append(row)
            return iter([("close", None)])

    monkeypatch.setattr(bar, "six", Six)
    row = {"volume": 0, "high_limit": 1.0, "low_limit": 1.0, "prev_close": 1.0, "close": 4.0}
    assert repr(BarObject(engine.i.bond, row, DT)).endswith("avg_price: 0, close: 4.0)")
    assert walked == [row]


def test_failures_end_the_call(engine):
    unknown = Instrument("999999.XSHG", "unknown", "CS")
    row = {"volume": 0, "high_limit": 1.0, "low_limit": 1.0, "prev_close": 1.0}
    with pytest.raises(AttributeError):  # the data proxy knows no such instrument
        repr(BarObject(unknown, row, DT))
    engine.run("1m")
    with pytest.raises(AttributeError):
        repr(BarObject(unknown, row, DT))
    with pytest.raises(AttributeError):  # a row that is neither a dict nor a record
        repr(BarObject(engine.i.bond, type("Row", (), {"__getitem__": lambda self, key: 1.0,
                                                      "get": lambda self, key, default: 0})(), DT))
