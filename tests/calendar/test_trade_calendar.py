import datetime as dt

import pandas as pd
import pytest

from vesmira.mod.korvane.modules.pzcelery_utils import trade_calendar as tc

# Four consecutive trading days; W is a weekend day between T2 and T3.
T1, T2, T3, T4 = "20240102", "20240103", "20240108", "20240109"
W = dt.datetime(2024, 1, 6, 12, 0)


def day(text, hour=0, minute=0):
    return dt.datetime.strptime(text, "%Y%m%d").replace(hour=hour, minute=minute)


class CountingSource:
    def __init__(self, days):
        self.index = pd.DatetimeIndex(pd.to_datetime(days, format="%Y%m%d"))
        self.calls = 0

    def __call__(self):
        self.calls += 1
        return self.index


@pytest.fixture
def source(monkeypatch):
    src = CountingSource([T1, T2, T3, T4])
    for market in list(tc.Market_Calendar_API):
        monkeypatch.setitem(tc.Market_Calendar_API, market, src)
    for cached in (tc.getRawTradeDays, tc.getAllTradeDays):
        cached.__wrapped__.cache_clear()
    yield src
    for cached in (tc.getRawTradeDays, tc.getAllTradeDays):
        cached.__wrapped__.cache_clear()


def test_module_namespace_and_docs():
    names = [n for n in vars(tc) if not n.startswith("__")]
    assert names == [
        "datetime", "lru_cache", "copy_val", "get_all_trade_days", "Market_Calendar_API",
        "getRawTradeDays", "prev_trade_day", "next_trade_day", "getAllTradeDays", "judgeTradeDay",
        "isMarketOpen", "getLastTradeDay", "getDateRange", "getDateCount",
    ]
    assert list(tc.Market_Calendar_API) == [None, "A", "STOCK", "FUTURES", "STKFUS", "METAL", "FUND"]
    assert not hasattr(tc, "__all__")
    assert tc.getAllTradeDays.__doc__ == "获取所有交易日,str形式\n    "
    assert tc.getRawTradeDays.__doc__ == "获取所有交易日,DatetimeIndex\n    "
    assert tc.isMarketOpen.__doc__ == "判断当前时间是否在开盘之后\n    "


def test_call_forms_are_separate_cache_entries(source):
    assert tc.getAllTradeDays() == [T1, T2, T3, T4]
    assert tc.getAllTradeDays("A") == [T1, T2, T3, T4]
    assert tc.getAllTradeDays(market="A") == [T1, T2, T3, T4]
    assert source.calls == 3
    tc.getAllTradeDays()
    tc.getAllTradeDays("A")
    tc.getAllTradeDays(market="A")
    assert source.calls == 3
    # The index cache shares nothing with the list cache.
    tc.getRawTradeDays("A")
    assert source.calls == 4


def test_eviction_drops_least_recently_used(source):
    for market in tc.Market_Calendar_API:
        tc.getAllTradeDays(market)
    tc.getAllTradeDays()  # the eighth entry evicts the None entry
    assert source.calls == 8
    tc.getAllTradeDays("FUND")
    assert source.calls == 8
    tc.getAllTradeDays(None)
    assert source.calls == 9


def test_results_are_the_callers_own(source):
    first = tc.getAllTradeDays()
    first.append("29991231")
    second = tc.getAllTradeDays()
    assert second == [T1, T2, T3, T4] and second is not tc.getAllTradeDays()
    raw = tc.getRawTradeDays()
    assert raw is not tc.getRawTradeDays()


def test_unknown_market_raises_and_is_not_cached(source):
    for _ in range(2):
        with pytest.raises(KeyError):
            tc.getAllTradeDays("NASDAQ")
    assert tc.getAllTradeDays.__wrapped__.cache_info().currsize == 0
    assert tc.getAllTradeDays("STOCK") == tc.getAllTradeDays("FUND")


def test_source_errors_reach_the_caller_uncached(source, monkeypatch):
    def broken():
        raise RuntimeError("no data")

    monkeypatch.setitem(tc.Market_Calendar_API, "A", broken)
    with pytest.raises(RuntimeError, match="no data"):
        tc.getAllTradeDays("A")
    assert tc.getAllTradeDays.__wrapped__.cache_info().currsize == 0


@pytest.mark.parametrize("bad", [lambda: tc.getAllTradeDays("A", "B"), lambda: tc.getAllTradeDays(mkt="A")])
def test_wrong_argument_lists(source, bad):
    with pytest.raises(TypeError):
        bad()


@pytest.mark.parametrize(
    "moment, prev, nxt",
    [
        (day(T3), T2, T4),
        (day(T3, 10), T3, T4),
        (W, T2, T3),
        (day(T2), T1, T3),
        (dt.datetime(2023, 6, 1), T1, T1),
    ],
)
def test_prev_and_next_compare_moments(source, moment, prev, nxt):
    assert tc.prev_trade_day(moment) == pd.Timestamp(prev)
    assert tc.next_trade_day(moment) == pd.Timestamp(nxt)


@pytest.mark.parametrize("moment", [day(T4), day(T4, 15), dt.datetime(2030, 1, 1)])
def test_next_past_the_last_day_raises(source, moment):
    with pytest.raises(IndexError):
        tc.next_trade_day(moment)


def test_empty_index_raises_index_error(monkeypatch):
    empty = CountingSource([])
    monkeypatch.setitem(tc.Market_Calendar_API, "METAL", empty)
    tc.getRawTradeDays.__wrapped__.cache_clear()
    try:
        with pytest.raises(IndexError):
            tc.prev_trade_day(day(T2), "METAL")
    finally:
        tc.getRawTradeDays.__wrapped__.cache_clear()


@pytest.mark.parametrize(
    "moment, expected",
    [
        (day(T3, 9, 29), False),
        (day(T3, 9, 30), True),
        (day(T3, 20, 0), True),
        (W.replace(hour=10), False),
        (dt.date(2024, 1, 8), False),  # a date formats as 00:00
    ],
)
def test_is_market_open(source, moment, expected):
    assert tc.isMarketOpen(moment) is expected


def test_judge_trade_day_ignores_time(source):
    assert tc.judgeTradeDay(day(T3, 23, 59)) is True
    assert tc.judgeTradeDay(W) is False
    assert tc.judgeTradeDay(dt.date(2024, 1, 8)) is True


def test_default_moment_is_now(source, monkeypatch):
    class FrozenDatetime(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return cls(2024, 1, 8, 9, 45)

    monkeypatch.setattr(tc.datetime, "datetime", FrozenDatetime)
    assert tc.judgeTradeDay() is True
    assert tc.isMarketOpen() is True
    assert tc.getLastTradeDay() == T2
    assert tc.prev_trade_day() == pd.Timestamp(T3)


@pytest.mark.parametrize("moment, expected", [(day(T3, 10), T2), (W, T2), (day(T2), T1), (day(T4, 9), T3)])
def test_last_trade_day(source, moment, expected):
    assert tc.getLastTradeDay(moment) == expected


@pytest.mark.parametrize("moment", [day(T1), dt.date(2023, 12, 1)])
def test_last_trade_day_before_the_first_day_raises(source, moment):
    with pytest.raises(IndexError):
        tc.getLastTradeDay(moment)


@pytest.mark.parametrize(
    "start, end, expected",
    [
        (day(T2), day(T3), [T2, T3]),
        (W, day(T3), [T3]),
        (day(T2), W, [T2]),
        (W, W, []),
        (day(T3), day(T2), []),
        (dt.date(2023, 1, 1), day(T2), [T1, T2]),
        (day(T1), dt.date(2025, 1, 1), [T1, T2, T3, T4]),
    ],
)
def test_date_range(source, start, end, expected):
    assert tc.getDateRange(start, end) == expected


@pytest.mark.parametrize(
    "start, count, expected",
    [
        (day(T2), 2, [T2, T3]),
        (W, 2, [T3, T4]),
        (day(T3), -2, [T2, T3]),
        (W, -2, [T1, T2]),
        (day(T2), 0, []),
        (W, 0, []),
        (day(T2), -5, [T1, T2]),
        (day(T4), 3, [T4]),
    ],
)
def test_date_count(source, start, count, expected):
    assert tc.getDateCount(start, count) == expected


@pytest.mark.parametrize("count", [2.0, "2", None])
def test_date_count_needs_an_integer(source, count):
    with pytest.raises(TypeError):
        tc.getDateCount(day(T2), count)


def test_text_moment_has_no_strftime(source):
    with pytest.raises(AttributeError):
        tc.judgeTradeDay("20240103")


def test_range_results_do_not_leak_into_later_calls(source):
    tc.getDateRange(day(T1), day(T4)).append("x")
    tc.getDateCount(day(T1), 2).clear()
    assert tc.getDateRange(day(T1), day(T4)) == [T1, T2, T3, T4]
