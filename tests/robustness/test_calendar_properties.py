"""Hostile arguments to the trading calendar.

Every call gives a result or an ordinary Python exception, and the same
outcome as the plain Python algorithm the functions follow (written out
below), so a C++ conversion error, an overflow or a crash shows up as a
difference.
"""
import datetime as dt
import operator
import os

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vesmira.mod.korvane.modules.pzcelery_utils import trade_calendar as tc

# VESMIRA_FUZZ_SCALE multiplies the example counts for a longer hunt.
SCALE = float(os.environ.get("VESMIRA_FUZZ_SCALE", "1"))
fuzz = settings(max_examples=int(150 * SCALE), deadline=None, suppress_health_check=[HealthCheck.too_slow])

# A short calendar with gaps (weekends, a holiday week), so moments before,
# inside, between and after the trading days are all easy to reach.
INDEX = pd.DatetimeIndex(
    [d for d in pd.bdate_range("2024-01-02", "2024-02-29") if not dt.date(2024, 2, 9) <= d.date() <= dt.date(2024, 2, 16)]
)
TEXTS = [d.strftime("%Y%m%d") for d in INDEX]
MARKETS = list(tc.Market_Calendar_API)


@pytest.fixture(scope="module", autouse=True)
def short_calendar():
    cached = (tc.getRawTradeDays, tc.getAllTradeDays)
    with pytest.MonkeyPatch.context() as mp:
        for market in MARKETS:
            mp.setitem(tc.Market_Calendar_API, market, lambda: INDEX)
        for fn in cached:
            fn.__wrapped__.cache_clear()
        yield
    for fn in cached:
        fn.__wrapped__.cache_clear()


class Boom(Exception):
    """Raised by the fake moments below; must reach the caller unchanged."""


class FakeMoment:
    """A moment whose truth test and strftime give whatever the test picks."""

    def __init__(self, truth, day, clock):
        self.truth, self.day, self.clock = truth, day, clock

    def __bool__(self):
        if self.truth is Boom:
            raise Boom("bool")
        return self.truth

    def strftime(self, fmt):
        value = {"%Y%m%d": self.day, "%H%M": self.clock}[fmt]
        if value is Boom:
            raise Boom(fmt)
        return value

    def __repr__(self):
        return f"FakeMoment({self.truth!r}, {self.day!r}, {self.clock!r})"


near = st.datetimes(min_value=dt.datetime(2023, 12, 20), max_value=dt.datetime(2024, 3, 10))
fake_moments = st.builds(
    FakeMoment,
    truth=st.sampled_from([True, False, Boom]),
    day=st.one_of(st.sampled_from(TEXTS), st.text(max_size=9), st.integers(), st.none(), st.just(Boom)),
    clock=st.one_of(
        st.integers(min_value=0, max_value=2400).map(lambda n: f"{n:04d}"),
        st.integers().map(str),
        st.sampled_from([" 930 ", "9_30", "12.5", "", "٩٣٠", str(10**40)]),
        st.floats(),
        st.none(),
        st.just(Boom),
    ),
)
moments = st.one_of(
    near,
    near.map(lambda d: d.date()),
    near.map(pd.Timestamp),
    st.datetimes(),
    st.dates(),
    st.datetimes(min_value=dt.datetime(1700, 1, 1), max_value=dt.datetime(2200, 1, 1)).map(pd.Timestamp),
    near.map(lambda d: d.replace(tzinfo=dt.timezone.utc)),
    st.sampled_from([None, False, 0, 0.0, "", pd.NaT, np.datetime64("2024-01-05")]),
    st.integers(),
    st.floats(),
    st.text(max_size=10),
    st.lists(near, max_size=3),
    fake_moments,
)
markets = st.one_of(
    st.sampled_from(MARKETS),
    st.sampled_from(MARKETS),
    st.text(max_size=4),
    st.integers(),
    st.lists(st.integers(), max_size=1),
)
counts = st.one_of(
    st.integers(min_value=-60, max_value=60),
    st.integers(),
    st.sampled_from([2**31, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64, 10**30, -(10**30)]),
    st.integers(min_value=-60, max_value=60).map(np.int64),
    st.booleans(),
    st.floats(),
    st.none(),
    st.text(max_size=3),
)


# ----------------------------------------------------------- the algorithm


def _source(market):
    # The table lookup: KeyError for an unknown market, TypeError for an unhashable one.
    return {m: INDEX for m in MARKETS}[market]


def _days(market):
    _source(market)
    return list(TEXTS)


def _now_if_false(moment):
    return moment if moment else dt.datetime.now()


def _text(moment):
    return moment.strftime("%Y%m%d")


def ref_prev_trade_day(myTime=None, market="A"):
    myTime = _now_if_false(myTime)
    date_index = _source(market)
    i = date_index.searchsorted(myTime)
    return date_index[max(i - 1, 0)]


def ref_next_trade_day(myTime=None, market="A"):
    myTime = _now_if_false(myTime)
    date_index = _source(market)
    return date_index[date_index.searchsorted(myTime, side="right")]


def ref_judgeTradeDay(myTime=None, market="A"):
    return _text(_now_if_false(myTime)) in _days(market)


def ref_isMarketOpen(myTime=None, market="A"):
    myTime = _now_if_false(myTime)
    if not ref_judgeTradeDay(myTime, market):
        return False
    return int(myTime.strftime("%H%M")) >= 930


def ref_getLastTradeDay(myTime=None, market="A"):
    myTimeStr = _text(_now_if_false(myTime))
    sortDays = _days(market)
    if myTimeStr not in sortDays:
        sortDays.append(myTimeStr)
    sortDays = sorted(sortDays)
    at = sortDays.index(myTimeStr)
    if at == 0:
        raise IndexError("no trading day before the date")
    return sortDays[at - 1]


def ref_getDateRange(startTime, endTime, market="A"):
    sortDays = _days(market)
    startTime = _text(startTime)
    soff = 0
    if startTime not in sortDays:
        sortDays.append(startTime)
        soff += 1
    endTime = _text(endTime)
    eoff = 1
    if endTime not in sortDays:
        sortDays.append(endTime)
        eoff += -1
    sortDays = sorted(sortDays)
    return sortDays[sortDays.index(startTime) + soff : sortDays.index(endTime) + eoff]


def ref_getDateCount(startTime, count, market="A"):
    sortDays = _days(market)
    startTime = _text(startTime)
    operator.index(count)  # a count that is not an integer is a TypeError
    offset = 1 if count < 0 else 0
    if startTime not in sortDays:
        sortDays.append(startTime)
        offset += count if not count else (-1 if count < 0 else 1)
    sortDays = sorted(sortDays)
    ix = sortDays.index(startTime) + offset
    if count >= 0:
        return sortDays[ix : ix + count]
    return sortDays[max(ix + count, 0) : ix]


def outcome(fn, *args):
    try:
        value = fn(*args)
    except Exception as exc:  # the type is what both sides must agree on
        return ("raises", type(exc))
    if isinstance(value, pd.Index):
        return ("returns", "index", list(value))
    return ("returns", type(value), value)


def assert_same(fn, ref, *args):
    got, want = outcome(fn, *args), outcome(ref, *args)
    assert got == want, f"{fn.__name__}{args!r}"


# ------------------------------------------------------------- properties


@fuzz
@given(moment=moments, market=markets)
def test_moment_functions_follow_the_algorithm(moment, market):
    for fn, ref in [
        (tc.prev_trade_day, ref_prev_trade_day),
        (tc.next_trade_day, ref_next_trade_day),
        (tc.judgeTradeDay, ref_judgeTradeDay),
        (tc.isMarketOpen, ref_isMarketOpen),
        (tc.getLastTradeDay, ref_getLastTradeDay),
    ]:
        assert_same(fn, ref, moment, market)


@fuzz
@given(start=moments, end=moments, market=markets)
def test_date_range_follows_the_algorithm(start, end, market):
    assert_same(tc.getDateRange, ref_getDateRange, start, end, market)


@fuzz
@given(start=moments, count=counts, market=markets)
def test_date_count_follows_the_algorithm(start, count, market):
    assert_same(tc.getDateCount, ref_getDateCount, start, count, market)


@fuzz
@given(market=st.one_of(markets, st.floats(), st.binary(max_size=3), st.tuples(st.text(max_size=2))))
def test_trade_day_lists_for_any_market(market):
    assert_same(tc.getAllTradeDays, _days, market)
    assert_same(tc.getRawTradeDays, _source, market)


@pytest.mark.parametrize("count", [2**63 - 1, 2**63, 10**30])
def test_date_count_beyond_the_machine_word(count):
    # Slicing clamps its bounds, so any count past the end gives the rest of the list.
    assert tc.getDateCount(INDEX[-3], count) == TEXTS[-3:]
    assert tc.getDateCount(INDEX[2], -count) == TEXTS[:3]
