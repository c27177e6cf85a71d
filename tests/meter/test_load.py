import datetime as dt
import logging

import pandas as pd
import pytest

from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter

START, END = "20240101", "20240131"
DAYS = ["20240102", "20240103", "20240104", "20240105", "20240108", "20240109"]  # the stub calendar


def rows(*closes, days=DAYS):
    return list(zip(days, closes))


def test_load_builds_the_current_series(make_meter):
    meter = make_meter({"000300.SH": rows(100.0, 110.0, 99.0)})
    assert meter.load(START, END) == (True, "load ok")
    assert meter.index_code_list == ["000300.SH"]
    assert meter.date_list == DAYS[:3]
    assert meter.market_price_list == [(DAYS[0], 100.0), (DAYS[1], 110.0), (DAYS[2], 99.0)]
    assert meter.market_price_dict == dict(meter.market_price_list)
    assert [d for d, _ in meter.market_ratio_list] == DAYS[1:3]
    assert [r for _, r in meter.market_ratio_list] == pytest.approx([0.1, -0.1])
    assert meter.market_ratio_dict == dict(meter.market_ratio_list)
    assert meter.market_value_list == []
    # The current containers are the filed ones.
    assert meter.date_list_dict["000300.SH"] is meter.date_list
    assert meter.market_ratio_list_dict["000300.SH"] is meter.market_ratio_list
    assert meter.getBenchMarkPriceList() is meter.market_price_list_dict["000300.SH"]
    assert meter.market_value_list_dict == {}
    assert meter.price_calls == [("000300.SH", START, END, "post")]


def test_non_trading_days_are_dropped_and_returns_skip_them(make_meter):
    days = ["20240102", "20240106", "20240108"]  # the 6th is a Saturday
    meter = make_meter({"000300.SH": rows(100.0, 500.0, 120.0, days=days)})
    assert meter.load(START, END)[0] is True
    assert meter.date_list == ["20240102", "20240108"]
    assert "20240106" not in meter.market_price_dict
    assert meter.market_ratio_list == [("20240108", pytest.approx(0.2))]


@pytest.mark.parametrize("days, n_dates", [(["20240102"], 1), (["20240106", "20240107"], 0)])
def test_one_or_no_trading_day_is_still_filed(make_meter, days, n_dates):
    meter = make_meter({"000300.SH": rows(*[1.0] * len(days), days=days)})
    assert meter.load(START, END) == (True, "load ok")
    assert len(meter.date_list) == n_dates and meter.market_ratio_list == [] and meter.market_ratio_dict == {}
    assert meter.checkAndPreIndexOk("000300.SH") is True


@pytest.mark.parametrize("code", [None, "", []])
def test_falsy_code_loads_the_default_index(make_meter, code):
    meter = make_meter()
    assert meter.load(START, END, code)[0] is True
    assert meter.index_code_list == ["000300.SH"]
    assert list(meter.date_list_dict) == ["000300.SH"]


def test_a_list_of_codes_is_kept_as_given(make_meter):
    codes = ["A", "B"]
    meter = make_meter({"A": rows(1.0, 2.0), "B": rows(5.0, 4.0, 3.0)})
    assert meter.load(START, END, codes)[0] is True
    assert meter.index_code_list is codes
    assert meter.date_list == DAYS[:3]  # the last code is current
    assert meter.checkAndPreIndexOk("A") is True and meter.date_list == DAYS[:2]
    assert meter.calendar_calls == 2


def test_a_tuple_is_one_code(make_meter):
    meter = make_meter({("A", "B"): rows(1.0, 2.0)})
    assert meter.load(START, END, ("A", "B"))[0] is True
    assert meter.index_code_list == [("A", "B")]


def test_missing_code_in_the_middle_stops_the_load(make_meter):
    meter = make_meter({"X": rows(1.0, 2.0), "Z": rows(3.0, 4.0)})
    meter.risk_free_rate = 0.05
    assert meter.load(START, END, ["X", "Y", "Z"]) == (False, "getTargetIndexDateData wrong code:Y")
    assert meter.index_code_list == ["X", "Y", "Z"]
    assert list(meter.date_list_dict) == ["X"]
    assert [c for c, *_ in meter.price_calls] == ["X", "Y"]
    assert meter.date_list is meter.date_list_dict["X"]
    assert meter.risk_free_rate == 0.05


def test_series_holding_error_msg_is_refused():
    class ErrorSource(PerformanceMeter):
        def get_index_price(self, symbol, start_date, end_date):
            return pd.Series({"error_msg": "no data"})

    assert ErrorSource().load(START, END) == (False, "getTargetIndexDateData wrong code:000300.SH")


def test_second_load_discards_the_first(make_meter):
    meter = make_meter({"A": rows(1.0, 2.0), "B": rows(3.0, 4.0)})
    meter.load(START, END, "A")
    meter.load(START, END, "B")
    assert meter.checkAndPreIndexOk("A") is False
    assert meter.checkAndPreIndexOk("B") is True


def test_zero_close_fails_with_traceback_and_warning(make_meter, caplog):
    meter = make_meter({"000300.SH": rows(1.0, 0.0, 2.0)})
    with caplog.at_level(logging.WARNING):
        flag, text = meter.load(START, END)
    assert flag is False and "ZeroDivisionError" in text
    assert [r.getMessage() for r in caplog.records] == [text]
    # The partly built series stays current; the code is not filed.
    assert meter.market_ratio_list == [(DAYS[1], -1.0)]
    assert meter.date_list_dict == {}


def test_bad_end_date_fails_with_warning(make_meter, caplog):
    with caplog.at_level(logging.WARNING):
        flag, text = make_meter().load(START, "not a date")
    assert flag is False and "Error" in text
    assert caplog.records[-1].getMessage() == text


def test_risk_free_rate_from_the_getter(make_meter, caplog):
    meter = make_meter()
    meter.getRiskFreeRate = lambda start, end: (True, 0.02)
    assert meter.load(START, END)[0] is True and meter.risk_free_rate == 0.02
    meter.getRiskFreeRate = lambda start, end: (False, "whatever")
    with caplog.at_level(logging.WARNING):
        assert meter.load(START, END) == (True, "load ok")
    assert meter.risk_free_rate == 0.02
    assert [r.getMessage() for r in caplog.records] == ["getRiskFreeRate error"]


def test_risk_free_rate_that_is_not_a_pair_fails(make_meter):
    meter = make_meter()
    meter.getRiskFreeRate = lambda start, end: (True, 0.02, 3)
    flag, text = meter.load(START, END)
    assert flag is False and "too many values to unpack" in text


def today():
    return dt.date.today().strftime("%Y%m%d")


def test_period_reaching_today_is_loaded_unadjusted_once(make_meter):
    meter = make_meter()
    meter.fq = "pre"
    meter.load(START, today())
    assert meter.fq is None and meter.price_calls[-1][3] is None
    # A later historical load goes back to the meter's own adjustment mode.
    meter.load(START, END)
    assert meter.fq == "pre" and meter.price_calls[-1][3] == "pre"


def test_fq_none_chosen_by_the_caller_stays(make_meter):
    meter = make_meter()
    meter.fq = None
    meter.load(START, END)
    assert meter.fq is None


def test_raw_load_files_the_current_containers_under_every_code(make_meter):
    meter = make_meter()
    assert meter.raw_load(["A", "B"]) == (True, "load ok")
    assert meter.calculate_no_index is True
    assert meter.date_list_dict["A"] is meter.date_list_dict["B"] is meter.date_list == []
    assert meter.price_calls == [] and meter.calendar_calls == 0

    meter.load(START, END)
    current = meter.market_price_list
    meter.raw_load("C")
    assert meter.index_code_list == ["C"]
    assert meter.market_price_list_dict["C"] is current


def test_load_after_raw_load_aligns_again(make_meter):
    meter = make_meter()
    meter.raw_load()
    assert meter.load(START, END)[0] is True
    assert meter.calculate_no_index is False


def test_check_and_prepare_index(make_meter):
    meter = make_meter()
    meter.load(START, END)
    current = meter.date_list
    del meter.market_ratio_list_dict["000300.SH"]
    assert meter.checkAndPreIndexOk("000300.SH") is False
    assert meter.date_list is current
    with pytest.raises(TypeError):
        meter.checkAndPreIndexOk(["unhashable"])


def test_base_price_source_call(monkeypatch):
    calls = []

    def fake_price(symbol, **kwargs):
        calls.append((symbol, kwargs))
        return pd.DataFrame({"close": [1.0]}, index=pd.DatetimeIndex(["2024-01-02"]))

    meter = PerformanceMeter()
    meter.hq_api = fake_price
    series = meter.get_index_price("000905.SH", "20240101", "20240131")
    assert list(series) == [1.0]
    assert calls == [("000905.SH", dict(start_date="20240101", end_date="20240131", fields=["close"], fq="post"))]

    meter.hq_api = lambda *a, **k: pd.DataFrame({"close": []})
    empty = meter.get_index_price("X", "a", "b")
    assert isinstance(empty, pd.Series) and len(empty) == 0


def test_sample_data_smoke():
    meter = PerformanceMeter()
    assert meter.load("20200101", "20231231") == (True, "load ok")
    assert meter.date_list[0] >= "20200101" and meter.date_list[-1] <= "20231231"
    assert len(meter.market_ratio_list) == len(meter.date_list) - 1
    flag, result = meter.batchMeasure(meter.market_price_list)
    assert flag is True and list(result) == ["000300.SH", None]


class SeriesMeter(PerformanceMeter):
    """A meter whose price source hands back one prepared close series."""

    def __init__(self, closes, trade_days):
        super().__init__()
        self.closes, self.trade_days = closes, trade_days

    def get_index_price(self, symbol, start_date, end_date):
        return self.closes

    def get_all_trade_days(self):
        return list(self.trade_days)


MOMENTS = ["1969-12-31 15:00:00", "1970-01-01 00:00:00", "2000-02-29 23:59:59", "2024-01-02 09:30:00"]
TEXTS = ["19691231", "19700101", "20000229", "20240102"]


@pytest.mark.parametrize(
    "index",
    [pd.DatetimeIndex(pd.to_datetime(MOMENTS)).as_unit(unit) for unit in ("s", "ms", "us", "ns")]
    + [
        pd.Index([pd.Timestamp(m) for m in MOMENTS], dtype=object),  # timestamps, no DatetimeIndex
        pd.DatetimeIndex(pd.to_datetime(MOMENTS)).tz_localize("Asia/Shanghai"),  # local time is formatted
    ],
    ids=["s", "ms", "us", "ns", "object", "tz-aware"],
)
def test_close_dates_are_formatted_from_any_timestamp_index(index):
    closes = pd.Series([1.0, 2.0, 4.0, 5.0], index=index)
    meter = SeriesMeter(closes, TEXTS)
    assert meter.load("19600101", "20240131") == (True, "load ok")
    assert meter.date_list == TEXTS
    assert meter.market_price_list == list(zip(TEXTS, [1.0, 2.0, 4.0, 5.0]))
    assert all(type(close) is float for _, close in meter.market_price_list)


def test_integer_closes_stay_integers():
    closes = pd.Series([10, 20], index=pd.to_datetime(["2024-01-02", "2024-01-03"]))
    meter = SeriesMeter(closes, ["20240102", "20240103"])
    assert meter.load(START, END) == (True, "load ok")
    assert meter.market_price_list == [("20240102", 10), ("20240103", 20)]
    assert type(meter.market_price_list[0][1]) is int
