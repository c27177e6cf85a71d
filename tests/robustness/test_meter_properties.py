"""Hostile input to the performance meter.

Measures and series methods never raise: whatever the value list, the extra
arguments or the cache, they return a 2-tuple whose flag is True or False.
The batch run returns (True, report) or (False, traceback text) and leaves
its arguments as they were. Loading, the simulated benchmark and the record
reader keep their result shapes under malformed data too.
"""
import collections.abc
import math
import os

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter
from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeterZV import PerformanceMeterSTOCK
from vesmira.mod.korvane.research import research_api

# VESMIRA_FUZZ_SCALE multiplies the example counts for a longer hunt.
SCALE = float(os.environ.get("VESMIRA_FUZZ_SCALE", "1"))
fuzz = settings(max_examples=int(150 * SCALE), deadline=None, suppress_health_check=[HealthCheck.too_slow])

START, END = "20200102", "20200430"
CODES = ["000300.SH", "000905.SH"]
DATES = [d for d in research_api.get_all_trade_days().strftime("%Y%m%d") if START <= d <= END]
MEASURE_KEYS = PerformanceMeter().getAllMeaureList()
SERIES_KEYS = ["RatioList", "DetaList", "DeltaShouyiList", "DeltaValueList", "Low5WinRatio"]

# Measure methods with the standard shape (value_list, measure_dict=None).
PLAIN_MEASURES = sorted(
    {fn.__name__ for fn in PerformanceMeter().measure_function.values()}
    - {"calculateAlpha", "calculateTopPercentIncomeRatio"}
)
SERIES_METHODS = ["getDeltaShouyiList", "getDeltaValueList"]


# ------------------------------------------------------------------ meters

_frames = {}


def _memo_price(source):
    """The price source with its frames kept, so each example's load is cheap."""

    def price(symbol, **kwargs):
        key = (repr(symbol), repr(sorted(kwargs.items())))
        if key not in _frames:
            _frames[key] = source(symbol, **kwargs)
        return _frames[key]

    return price


def make_meter(kind):
    if kind == "new":
        return PerformanceMeter()
    meter = PerformanceMeterSTOCK() if kind == "stock" else PerformanceMeter()
    meter.hq_api = _memo_price(meter.hq_api)
    assert meter.load(START, END, list(CODES)) == (True, "load ok")
    if kind == "raw":
        assert meter.raw_load(list(CODES)) == (True, "load ok")
    if kind == "batched":
        # The current series trimmed by an earlier run, calendarDays memoised.
        assert meter.batchMeasure([(d, 100.0 + i) for i, d in enumerate(DATES[5:20])])[0] is True
    return meter


meter_kinds = st.sampled_from(["new", "loaded", "loaded", "batched", "raw", "stock"])


# ------------------------------------------------------------- hostile atoms


class Boom(Exception):
    """Raised by the hostile objects below."""


class Hostile:
    """Claims to be a number and a date, then raises on every use."""

    def _boom(self, *args):
        raise Boom("hostile")

    __float__ = __index__ = __int__ = __bool__ = __lt__ = __gt__ = _boom
    __sub__ = __rsub__ = __add__ = __radd__ = __mul__ = __rmul__ = __truediv__ = __rtruediv__ = _boom
    __hash__ = __eq__ = _boom
    __len__ = __iter__ = __getitem__ = _boom

    def __repr__(self):
        return "Hostile()"


finite = st.floats(min_value=1.0, max_value=1e7)
values = st.one_of(
    finite,
    finite,
    finite,
    st.floats(),
    st.integers(),
    st.sampled_from(
        [0, 0.0, -0.0, 5e-324, 1e-300, 1.7e308, 10**400, -(10**400), True, False,
         np.float64(1.5), np.int64(7), np.float32("nan"), float("inf"), float("-inf")]
    ),
    st.text(max_size=4),
    st.none(),
    st.lists(finite, max_size=2),
    st.builds(Hostile),
)
dates = st.one_of(
    st.sampled_from(DATES),
    st.sampled_from(DATES),
    st.sampled_from(DATES),
    st.text(max_size=9),
    st.integers(),
    st.none(),
    st.floats(),
    st.lists(st.text(max_size=2), max_size=1),
    st.builds(Hostile),
)
pairs = st.one_of(
    st.tuples(dates, values),
    st.tuples(dates, values),
    st.lists(st.one_of(dates, values), min_size=2, max_size=2),
    st.tuples(),
    st.tuples(dates),
    st.tuples(dates, values, values),
    st.text(max_size=3),
    st.none(),
    st.integers(),
    st.dictionaries(st.integers(0, 1), values, max_size=2),
    st.builds(Hostile),
)


def is_pair(item):
    return isinstance(item, tuple) and len(item) == 2


@st.composite
def value_lists(draw):
    kind = draw(st.sampled_from(["clean", "clean", "mutated", "mutated", "arbitrary", "not a list"]))
    if kind == "not a list":
        return draw(
            st.one_of(st.none(), st.integers(), st.text(max_size=5), st.binary(max_size=4),
                      st.dictionaries(st.text(max_size=2), values, max_size=2), st.builds(Hostile),
                      st.lists(pairs, max_size=4).map(tuple))
        )
    if kind == "arbitrary":
        return draw(st.lists(pairs, max_size=12))
    n = draw(st.integers(0, 30))
    first = draw(st.integers(0, len(DATES) - n))
    series = [(d, v) for d, v in zip(DATES[first : first + n], draw(st.lists(finite, min_size=n, max_size=n)))]
    if kind == "mutated" and series:
        for _ in range(draw(st.integers(1, 3))):
            i = draw(st.integers(0, len(series) - 1))
            how = draw(st.sampled_from(["pair", "value", "date", "repeat", "swap", "reverse", "list pair"]))
            if how == "pair":
                series[i] = draw(pairs)
            elif how == "value" and is_pair(series[i]):
                series[i] = (series[i][0], draw(values))
            elif how == "date" and is_pair(series[i]):
                series[i] = (draw(dates), series[i][1])
            elif how == "repeat":
                series.insert(i, series[i])
            elif how == "swap":
                j = draw(st.integers(0, len(series) - 1))
                series[i], series[j] = series[j], series[i]
            elif how == "reverse":
                series.reverse()
            elif how == "list pair" and isinstance(series[i], tuple):
                series[i] = list(series[i])
    return series


class StrictCache(collections.abc.MutableMapping):
    """A mapping that is not a dict, failing on the operations it is told to."""

    def __init__(self, items, failing):
        self._items, self._failing = dict(items), failing

    def _check(self, op):
        if op in self._failing:
            raise Boom(op)

    def __contains__(self, key):
        self._check("in")
        return key in self._items

    def __getitem__(self, key):
        self._check("get")
        return self._items[key]

    def __setitem__(self, key, value):
        self._check("set")
        self._items[key] = value

    def __delitem__(self, key):
        del self._items[key]

    def __iter__(self):
        self._check("iter")
        return iter(list(self._items))

    def __len__(self):
        return len(self._items)

    def __deepcopy__(self, memo):
        self._check("copy")
        return StrictCache(self._items, self._failing)

    def __repr__(self):
        return f"StrictCache({self._items!r}, {self._failing!r})"


cache_items = st.dictionaries(
    st.one_of(st.sampled_from(MEASURE_KEYS + SERIES_KEYS), st.text(max_size=5)),
    st.one_of(values, st.lists(values, max_size=4), st.tuples(values, values), st.lists(finite, max_size=20)),
    max_size=6,
)
caches = st.one_of(
    st.none(),
    st.none(),
    st.builds(dict),
    cache_items,
    cache_items,
    st.builds(StrictCache, cache_items, st.sets(st.sampled_from(["in", "get", "set", "iter", "copy"]))),
    st.lists(st.sampled_from(MEASURE_KEYS), max_size=3),
    st.sampled_from(["yield", "annual_yield beta", ""]),
    st.integers(),
    st.builds(Hostile),
)


def is_measure_result(result):
    return type(result) is tuple and len(result) == 2 and (result[0] is True or result[0] is False)


def snapshot(obj):
    """What a caller could see change: the repr, and the identity and length of containers."""
    shape = (id(obj), len(obj)) if isinstance(obj, (list, dict, tuple)) else id(obj)
    items = [id(x) for x in obj] if isinstance(obj, (list, tuple)) else None
    return repr(obj), shape, items


def check_report(result):
    flag, report = result
    if flag is False:
        assert isinstance(report, str) and report
        return
    assert flag is True and isinstance(report, dict)
    for code, measures in report.items():
        assert code is None or code in CODES
        assert isinstance(measures, dict)
        for key, value in measures.items():
            assert value is None or (type(value) is float and math.isfinite(value)), (key, value)
            if value is not None:
                assert value == float("%.4f" % value)


# ------------------------------------------------------------- properties


@fuzz
@given(kind=meter_kinds, value_list=value_lists(), cache=caches, extra=st.one_of(values, value_lists()),
       ratio=st.one_of(st.booleans(), st.none(), st.integers(-1, 1), st.floats(), st.text(max_size=2)))
def test_measures_and_series_never_raise(kind, value_list, cache, extra, ratio):
    meter = make_meter(kind)
    before = snapshot(value_list)
    calls = [(name, (value_list,), {"measure_dict": cache}) for name in PLAIN_MEASURES + SERIES_METHODS]
    calls += [
        ("calculateAlpha", (value_list,), {"market_value_list": extra, "measure_dict": cache}),
        ("calculateAlpha", (value_list, None), {"measure_dict": cache}),
        ("calculateTopPercentIncomeRatio", (value_list, extra), {"measure_dict": cache}),
        ("calculateTopPercentIncomeRatio", (value_list,), {"measure_dict": cache}),
        ("getShouyiList", (value_list, ratio), {"measure_dict": cache}),
        ("getShouyiList", (value_list,), {}),
    ]
    for name, args, kwargs in calls:
        result = getattr(meter, name)(*args, **kwargs)
        assert is_measure_result(result), (name, result)
        assert snapshot(value_list) == before, name
    # Whatever the measures did, the meter still runs a batch.
    check_report(meter.batchMeasure([(d, 100.0 + i) for i, d in enumerate(DATES)]))


@fuzz
@given(kind=meter_kinds, start=st.one_of(dates, values), end=st.one_of(dates, values))
def test_day_count_and_risk_free_rate_never_raise(kind, start, end):
    meter = make_meter(kind)
    for method in (meter.countCalendarDays, meter.getRiskFreeRate):
        assert is_measure_result(method(start, end))
    assert is_measure_result(meter.countCalendarDays(start_date=start, end_date=end))


names = st.one_of(st.sampled_from(MEASURE_KEYS), st.sampled_from(MEASURE_KEYS), st.sampled_from(SERIES_KEYS),
                  st.text(max_size=6), st.none(), st.integers(), st.lists(st.text(max_size=2), max_size=1))
name_lists = st.one_of(
    st.just([]),
    st.lists(names, max_size=8),
    st.lists(names, max_size=8),
    st.lists(st.sampled_from(MEASURE_KEYS), max_size=8),
    st.lists(st.sampled_from(MEASURE_KEYS), max_size=8),
    st.lists(names, max_size=4).map(tuple),
    st.none(),
    st.integers(),
    st.text(max_size=8),
    st.sampled_from(MEASURE_KEYS),
    st.dictionaries(st.sampled_from(MEASURE_KEYS), st.integers(), max_size=3),
    st.builds(Hostile),
)


@fuzz
@given(kind=meter_kinds, value_list=value_lists(), white=name_lists, black=name_lists, cache=caches)
def test_batch_measure_returns_a_report_or_a_traceback(kind, value_list, white, black, cache):
    meter = make_meter(kind)
    before = [snapshot(arg) for arg in (value_list, white, black, cache)]
    result = meter.batchMeasure(value_list, white, black, cache)
    assert type(result) is tuple and len(result) == 2
    check_report(result)
    assert [snapshot(arg) for arg in (value_list, white, black, cache)] == before
    if result[0] is True and isinstance(white, list) and white:
        for measures in result[1].values():
            assert all(key in white for key in measures)


@fuzz
@given(kind=meter_kinds, value_list=value_lists())
def test_batch_measure_by_keyword_and_defaults(kind, value_list):
    meter = make_meter(kind)
    check_report(meter.batchMeasure(value_list=value_list))
    check_report(meter.batchMeasure(value_list, measure_dict={"yield": 0.5}))


def outcome(fn, *args):
    try:
        value = fn(*args)
    except Exception as exc:  # the type is what both sides must agree on
        return ("raises", type(exc))
    return ("returns", type(value), repr(value))


def ref_norm2standar(date_str):
    day = date_str.split(",")[0]
    return day[0:4] + "-" + day[4:6] + "-" + day[6:8] + " 00:00:00"


def ref_white_measure_list(white_list, black_list):
    measures = MEASURE_KEYS
    if len(white_list) > 0:
        measures = white_list
    return [m for m in measures if m not in black_list]


def ref_filter_item_list(value_list, white_dates):
    kept = []
    for date, value in value_list:
        if date in white_dates:
            kept.append((date, value))
    return kept


@fuzz
@given(
    date_str=st.one_of(st.text(max_size=12), st.sampled_from(DATES).map(lambda d: d + "," + d), st.binary(max_size=4),
                       st.none(), st.integers()),
    white=name_lists,
    black=name_lists,
    value_list=value_lists(),
    white_dates=st.one_of(st.sets(st.sampled_from(DATES), max_size=5), st.lists(dates, max_size=3), st.none(),
                          st.text(max_size=3)),
    name=names,
)
def test_table_and_text_helpers_follow_their_algorithm(date_str, white, black, value_list, white_dates, name):
    meter = PerformanceMeter()
    assert outcome(meter.norm2standar, date_str) == outcome(ref_norm2standar, date_str)
    assert outcome(meter.getWhiteMeasureList, white, black) == outcome(ref_white_measure_list, white, black)
    assert outcome(meter.filterItemList, value_list, white_dates) == outcome(ref_filter_item_list, value_list,
                                                                           white_dates)
    want = outcome(lambda n: meter.measure_function[n] if n in meter.measure_function else None, name)
    assert outcome(meter.getMeasureFunction, name) == want


def _everyday_income(items):
    return ",".join(items)


income_values = st.one_of(
    finite.map(repr),
    st.floats().map(repr),
    st.integers().map(str),
    st.sampled_from(["nan", "-inf", "Infinity", "1_000.5", " 1.5 ", "\t2\n", "1e999", "--1", "0x10", "١٢", "1.5\u00a0",
                     "", ";", "1;2", "\ud800", "+.5e-3", "1__0", "ｉｎｆ"]),
    st.text(max_size=6),
)
income_items = st.one_of(
    st.tuples(st.one_of(st.sampled_from(DATES), st.text(max_size=9)), income_values).map(lambda p: ";".join(p)),
    st.text(max_size=8),
    st.just(""),
    st.just(" "),
)
records = st.one_of(
    st.lists(income_items, max_size=8).map(lambda items: {"everydayIncomeStr": _everyday_income(items)}),
    st.lists(income_items, max_size=8).map(lambda items: {"everydayIncomeStr": _everyday_income(items)}),
    st.text().map(lambda text: {"everydayIncomeStr": text}),
    st.dictionaries(st.sampled_from(["everydayIncomeStr", "other"]), st.one_of(values, st.binary(max_size=6)), max_size=2),
    st.one_of(st.none(), st.integers(), st.text(max_size=5), st.lists(st.integers(), max_size=2), st.builds(Hostile)),
)


def reference_value_list(backtest_json):
    """The record reader's grammar: items cut at ",", empties skipped, date;value, value an ASCII float."""
    try:
        out = []
        for item in backtest_json["everydayIncomeStr"].split(","):
            if item == "":
                continue
            date, value = item.split(";")
            out.append((date, float(value.encode("utf-8"))))
        return True, out
    except Exception:
        return False, None


@settings(fuzz, max_examples=int(300 * SCALE))
@given(record=records)
def test_value_list_from_record_follows_its_grammar(record):
    result = PerformanceMeter().getValueListFromBackTestJson(record)
    assert type(result) is tuple and len(result) == 2
    flag, got = result
    ok, want = reference_value_list(record)
    assert flag is ok
    if ok:
        assert type(got) is list and all(type(p) is tuple and len(p) == 2 for p in got)
        assert repr(got) == repr(want)
    else:
        assert isinstance(got, str) and got


# The trade statistics meet the interpreter's arithmetic unconverted: a text
# times a mid-sized integer would really be built, so integers stay small.
income_numbers = st.one_of(finite, st.floats(), st.integers(-1000, 1000),
                           st.sampled_from([0, 0.0, 10**400, True, None, "x"]), st.builds(Hostile))
income_records = st.fixed_dictionaries(
    {},
    optional={key: income_numbers for key in ["maxIncome", "averageProfitYield", "profitTimes", "minIncome",
                                              "averageLoseYield", "lossesTimes"]},
)


@fuzz
@given(record=st.one_of(records, income_records, income_records))
def test_income_ratios_never_raise(record):
    meter = PerformanceMeter()
    for method in (meter.maxIncomeRatio, meter.minIncomeRatio):
        flag, value = method(record)
        assert flag is True or flag is False and value is None


# The capital and commissions meet the interpreter's arithmetic unconverted,
# so a text or list capital times a huge integer would really try to build a
# string of that size: integers stay small enough here for repetition.
simulation_args = st.one_of(
    finite, st.floats(), st.integers(-1000, 1000),
    st.sampled_from([0, 10**400, -(10**400), True, None, "x", np.float64("nan")]),
    st.lists(finite, max_size=2), st.builds(Hostile),
)


@fuzz
@given(kind=meter_kinds, args=st.lists(simulation_args, max_size=3))
def test_simulated_benchmark_returns_a_map_or_a_traceback(kind, args):
    meter = make_meter(kind)
    flag, result = meter.simulateBenchMark(*args)
    assert flag is True and isinstance(result, dict) or flag is False and isinstance(result, str)


# ------------------------------------------------ hostile overriding methods

# Methods the measures and the batch run call by name on the instance, so
# that a subclass's override takes effect.
CALLED_BY_NAME = [
    "getShouyiList", "getDeltaShouyiList", "getBenchMarkRatioList", "countCalendarDays", "getRiskFreeRate",
    "get_all_trade_days", "calculateYield", "calculateBenchYield", "calculateAnnualizedReturns", "calculateBeta",
    "calculateVolatility", "calculateMaxDrawdown", "calculateDownsideRisk", "calculateAlpha", "calculateWinRate",
    "calculateAverageWinYield", "calculateAverageLossYield", "calculateAverageWinLossRatio", "checkAndPreIndexOk",
    "modValueList", "getMeasureFunction", "getWhiteMeasureList",
]
# Integers stay small or astronomically large: results meet the
# interpreter's arithmetic, and a list times a mid-sized integer would
# really be built.
small_values = st.one_of(
    finite, st.floats(), st.integers(-1000, 1000), st.sampled_from([10**400, True, None, "x", ""]),
    st.builds(Hostile), st.sampled_from([np.float64(0.5), np.float64("nan")]),
)
sub_values = st.one_of(small_values, st.lists(small_values, max_size=4),
                       st.lists(st.tuples(st.sampled_from(DATES), small_values), max_size=4))
sub_results = st.one_of(
    st.tuples(st.sampled_from([True, False, None, 0, 1]), sub_values),
    st.tuples(st.just(True), sub_values),
    sub_values,
    st.tuples(),
    st.tuples(sub_values, sub_values, sub_values),
    st.lists(sub_values, min_size=2, max_size=2),
)


@fuzz
@given(overrides=st.dictionaries(st.sampled_from(CALLED_BY_NAME), sub_results, min_size=1, max_size=4),
       value_list=value_lists(), cache=caches)
def test_measures_survive_hostile_overrides(overrides, value_list, cache):
    namespace = {name: (lambda result: lambda self, *args, **kwargs: result)(result)
                 for name, result in overrides.items()}
    meter = type("Overridden", (PerformanceMeter,), namespace)()
    meter.hq_api = _memo_price(meter.hq_api)
    assert is_measure_result(meter.load(START, END, list(CODES)))
    for name in PLAIN_MEASURES + SERIES_METHODS:
        if name not in overrides:
            assert is_measure_result(getattr(meter, name)(value_list, measure_dict=cache)), name
    check_report(meter.batchMeasure(value_list))
    flag, simulated = meter.simulateBenchMark()
    assert flag is True and isinstance(simulated, dict) or flag is False and isinstance(simulated, str)


# --------------------------------------------------- hostile benchmark data


class FeedMeter(PerformanceMeter):
    """A meter whose price source and calendar hand out whatever the test gives."""

    def __init__(self, series, days):
        super().__init__()
        self.series, self.days = series, days

    def get_index_price(self, symbol, start_date, end_date):
        return self.series[symbol]

    def get_all_trade_days(self):
        return self.days


@st.composite
def close_series(draw):
    kind = draw(st.sampled_from(["float", "float", "float", "object", "not a series"]))
    if kind == "not a series":
        return draw(st.one_of(st.none(), st.integers(), st.lists(values, max_size=3), st.builds(pd.Series),
                              st.just(pd.Series([1.0], index=["error_msg"])), st.builds(Hostile)))
    stamps = draw(st.lists(st.sampled_from(DATES[:25]) | st.sampled_from(["20200104", "20200105", "19991231"]),
                           max_size=20))
    index = pd.DatetimeIndex(pd.to_datetime(stamps, format="%Y%m%d"))
    if kind == "float":
        closes = draw(st.lists(st.one_of(finite, finite, st.floats(), st.just(0.0)), min_size=len(stamps),
                               max_size=len(stamps)))
        return pd.Series(closes, index=index, dtype=float)
    closes = draw(st.lists(values, min_size=len(stamps), max_size=len(stamps)))
    return pd.Series(closes, index=index, dtype=object)


calendars = st.one_of(
    st.just(DATES),
    st.just(DATES),
    st.lists(st.sampled_from(DATES[:25]), max_size=25),
    st.none(),
    st.lists(st.one_of(st.integers(), st.none(), st.text(max_size=8)), max_size=3),
    st.builds(Hostile),
)


@fuzz
@given(
    feeds=st.lists(close_series(), min_size=1, max_size=2),
    days=calendars,
    start=st.one_of(st.just(START), st.just(START), st.just(START), st.text(max_size=9), st.none(), st.integers()),
    end=st.one_of(st.just(END), st.just(END), st.just(END), st.just("99991231"), st.text(max_size=9), st.none()),
    value_list=value_lists(),
)
def test_hostile_benchmark_data_never_raises(feeds, days, start, end, value_list):
    codes = CODES[: len(feeds)]
    meter = FeedMeter(dict(zip(codes, feeds)), days)
    result = meter.load(start, end, list(codes))
    assert is_measure_result(result)
    check_report(meter.batchMeasure(value_list))
    flag, simulated = meter.simulateBenchMark()
    assert flag is True and isinstance(simulated, dict) or flag is False and isinstance(simulated, str)
    for name in ("calculateBeta", "calculateBenchYield", "calculateBenchmarkVolatility", "getDeltaValueList"):
        assert is_measure_result(getattr(meter, name)(value_list, measure_dict={}))
