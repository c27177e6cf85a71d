"""batchMeasure of a meter that runs the class's own methods against the same
meter through a subclass that overrides one measure with super().

The override sends every index through the general loop, which calls each
measure by name; the meter of the class itself takes the native pass wherever
its inputs allow. For generated benchmark closes, value lists, white and black
lists, callers' caches and meter states, the two must give the same report
(keys in the same order, each value with the same repr), log the same
warnings in the same order (and numpy's warnings) and leave the same state.
"""
import logging
import math
import os
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vesmira.mod.korvane.modules.pzcelery_utils import PerformanceMeter as meter_module
from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter
from vesmira.mod.korvane.research import research_api

SCALE = float(os.environ.get("VESMIRA_FUZZ_SCALE", "1"))
fuzz = settings(max_examples=int(120 * SCALE), deadline=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])

CODE = "000300.SH"
DATES = [d for d in research_api.get_all_trade_days().strftime("%Y%m%d") if "20200102" <= d <= "20200630"]
KEYS = PerformanceMeter().getAllMeaureList()
SERIES_KEYS = ["RatioList", "DetaList", "DeltaShouyiList"]
STATE = ["index_code_list", "date_list", "market_price_list", "market_ratio_list", "market_price_dict",
         "market_ratio_dict", "market_value_list", "calendarDays", "risk_free_rate", "fq"]


class Forced(PerformanceMeter):
    """Overrides one measure, which changes nothing it computes."""

    def calculateYield(self, value_list, measure_dict=None):
        return super().calculateYield(value_list, measure_dict=measure_dict)


def price_source(closes):
    frame = pd.DataFrame({"close": closes[1]}, index=pd.DatetimeIndex(pd.to_datetime(closes[0], format="%Y%m%d")))

    def get_price(symbol, start_date=None, end_date=None, fields=None, fq=None):
        return frame

    return get_price


def paths():
    return dict(meter_module.__batch_path_counts__())


def batch_outcome(result):
    """The report with each value's repr, keys in order; a failure by its last line."""
    flag, report = result
    if flag is not True:
        return flag, report.strip().splitlines()[-1]
    rows = [(code, repr(list(measures.items()))) for code, measures in report.items()]
    last = [code for code in report if code is not None][-1:] or [None]
    return flag, rows, report.get(None) is report.get(last[0])


def measured(cls, closes, perturb, runs, caplog):
    """Loads a meter of cls, perturbs it, runs the batches; what a caller sees."""
    meter = cls()
    meter.hq_api = price_source(closes)
    # A zero close fails the load with the returns up to it filed.
    loaded = meter.load(closes[0][0], closes[0][-1], CODE)[0]
    perturb(meter)
    before = paths()
    caplog.clear()
    # numpy's scalars report division by zero, overflow and invalid results
    # as Python warnings.
    with caplog.at_level(logging.WARNING), warnings.catch_warnings(record=True) as numpy_warnings:
        warnings.simplefilter("always")
        outcomes = [batch_outcome(meter.batchMeasure(*args)) for args in runs]
    after = paths()
    logged = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    logged += [f"{w.category.__name__}: {w.message}" for w in numpy_warnings]
    state = {name: repr(getattr(meter, name)) for name in STATE}
    state["counts"] = repr(getattr(meter, "_calendar_day_counts", None))
    native = after["native"] - before["native"]
    return (loaded, outcomes, logged, state), native


# ------------------------------------------------------------- generators

special = st.sampled_from([0.0, -0.0, float("nan"), float("inf"), -1.5, 5e-324, 1e300, 7, np.float64(2.5)])
steps = st.floats(-0.05, 0.05)


@st.composite
def walk(draw, n, start):
    """n levels of a random walk from start, now and then one replaced by a special value."""
    levels, level = [], start
    for _ in range(n):
        level *= 1 + draw(steps)
        levels.append(level)
    for _ in range(draw(st.sampled_from([0, 0, 0, 0, 0, 1]))):
        levels[draw(st.integers(0, n - 1))] = draw(special)
    return levels


@st.composite
def closes(draw):
    n = draw(st.integers(2, 40))
    first = draw(st.integers(0, len(DATES) - n))
    dates = DATES[first : first + n]
    return dates, [float(v) for v in draw(walk(n, 3000.0))]


@st.composite
def value_lists(draw, dates):
    shape = draw(st.sampled_from(["aligned"] * 6 + ["subset", "shuffled", "repeated", "wider"]))
    chosen = list(dates)
    if shape == "subset":
        chosen = sorted(draw(st.sets(st.sampled_from(dates), min_size=1)))
    elif shape == "shuffled":
        chosen = draw(st.permutations(dates))
    elif shape == "repeated":
        i = draw(st.integers(0, len(dates) - 1))
        chosen.insert(i, dates[i])
    elif shape == "wider":
        chosen = sorted(set(dates) | set(draw(st.sets(st.sampled_from(DATES), max_size=3))))
    return list(zip(chosen, draw(walk(len(chosen), 1e6))))


names = st.one_of(st.sampled_from(KEYS), st.sampled_from(KEYS), st.sampled_from(SERIES_KEYS), st.text(max_size=4))
white_lists = st.one_of(st.just([]), st.just([]), st.lists(st.sampled_from(KEYS), max_size=8),
                        st.lists(st.sampled_from(KEYS), max_size=8), st.lists(names, max_size=4))
black_lists = st.one_of(st.just([]), st.just([]), st.just([]), st.lists(st.sampled_from(KEYS), max_size=3),
                        st.lists(names, max_size=2))
cached_values = st.one_of(st.floats(-2.0, 2.0), st.floats(), special, st.text(max_size=3), st.lists(st.floats(), max_size=3))
caches = st.one_of(st.none(), st.none(), st.none(), st.builds(dict),
                   st.dictionaries(st.sampled_from(KEYS), st.floats(-2.0, 2.0), max_size=4),
                   st.dictionaries(st.one_of(st.sampled_from(KEYS), names), cached_values, max_size=4))


def drop_ratio_date(meter):
    meter.market_ratio_dict.pop(meter.date_list[len(meter.date_list) // 2], None)


def drop_price_date(meter):
    meter.market_price_dict.pop(meter.date_list[-1], None)


def nan_ratio(meter):
    meter.market_ratio_dict[meter.date_list[-1]] = float("nan")


def rebind_rate(rate):
    def perturb(meter):
        meter.risk_free_rate = rate

    perturb.__name__ = f"rate {rate!r}"
    return perturb


perturbations = st.sampled_from([lambda meter: None] * 8 + [drop_ratio_date,
                                 drop_price_date, nan_ratio, rebind_rate(0), rebind_rate(np.float64(0.03)),
                                 rebind_rate(0.5)])


# ------------------------------------------------------------- properties


@fuzz
@given(data=st.data(), closes=closes(), perturb=perturbations)
def test_native_pass_is_indistinguishable_from_the_general_loop(data, closes, perturb, caplog):
    value_list = data.draw(value_lists(closes[0]))
    white, black, cache = data.draw(white_lists), data.draw(black_lists), data.draw(caches)
    # The second run finds the calendar counts of the first remembered.
    runs = [(value_list, white, black, cache), (value_list, white, black, cache)]
    own, native = measured(PerformanceMeter, closes, perturb, runs, caplog)
    forced, forced_native = measured(Forced, closes, perturb, runs, caplog)
    assert forced_native == 0
    assert own == forced


def plain_values(closes):
    return [(d, 1e6 * (1 + 0.01 * math.sin(i) + 0.001 * i)) for i, d in enumerate(closes[0])]


PLAIN_CLOSES = (DATES[:30], [3000.0 * (1 + 0.02 * math.cos(i) + 0.002 * i) for i in range(30)])


@pytest.mark.parametrize("perturb, runs, native", [
    (lambda meter: None, [(plain_values(PLAIN_CLOSES),)], 1),
    (lambda meter: None, [(plain_values(PLAIN_CLOSES), [], ["alpha", "beta"])], 1),
    (lambda meter: None, [(plain_values(PLAIN_CLOSES), ["alpha+", "yield", "alpha"], [], {"beta": 0.5, "note": [1]})], 1),
    (lambda meter: None, [(plain_values(PLAIN_CLOSES)[:-1] + [(DATES[29], 0.0)],)], 0),  # a zero value
    (nan_ratio, [(plain_values(PLAIN_CLOSES),)], 0),  # a NaN close's return
    (drop_ratio_date, [(plain_values(PLAIN_CLOSES),)], 0),  # a date missing from the map
    (lambda meter: None, [(plain_values(PLAIN_CLOSES), ["yield", "nope"])], 0),  # a white list naming a non-key
    (lambda meter: None, [(plain_values(PLAIN_CLOSES), [], [], {"yield": "text"})], 0),  # a text in the cache
    (lambda meter: None, [(plain_values(PLAIN_CLOSES), [], [], {"yield": [0.1]})], 0),  # a list in the cache
    (lambda meter: None, [(plain_values(PLAIN_CLOSES), [], [], {"RatioList": [0.1]})], 0),  # a series in the cache
])  # fmt: skip
def test_native_pass_and_fallbacks_agree_with_the_general_loop(perturb, runs, native, caplog):
    own, native_indexes = measured(PerformanceMeter, PLAIN_CLOSES, perturb, runs, caplog)
    forced, _ = measured(Forced, PLAIN_CLOSES, perturb, runs, caplog)
    assert native_indexes == native
    assert own == forced


@fuzz
@given(value=st.one_of(st.floats(allow_nan=False, allow_infinity=False),
                       st.floats(-1e12, 1e12),
                       st.integers(-(10**16), 10**16).map(lambda k: k / 20000.0),  # halves of the last decimal
                       st.floats(-1.0, 1.0).map(lambda x: math.nextafter(round(x, 4) + 0.00005, math.inf))))
def test_reported_values_are_rounded_as_the_text_is(value):
    meter = PerformanceMeter()
    meter.raw_load()
    flag, report = meter.batchMeasure(plain_values(PLAIN_CLOSES), ["yield"], [], {"yield": value})
    assert repr(report[None]["yield"]) == repr(float("%.4f" % value))


# ------------------------------------------- caller code during a run
#
# Code of the caller's that runs after the native pass would have read the
# value list and the benchmark's maps: a calendar (the method or the module's
# function) and a cached value's deep copy. The general loop sees what it
# changes in them from then on; so must every way of measuring.


def double_every_other(points):
    for i in range(1, len(points), 2):
        date, value = points[i]
        points[i] = (date, value * 2)


def scale_returns(meter):
    for date in meter.market_ratio_dict:
        meter.market_ratio_dict[date] *= 3


class DoublingCalendar(PerformanceMeter):
    """Its calendar doubles every other value of the list being measured."""

    points = None

    def get_all_trade_days(self):
        if self.points is not None:
            double_every_other(self.points)
        return super().get_all_trade_days()


class ChangesWhenCopied:
    def __init__(self, change):
        self.change = change

    def __deepcopy__(self, memo):
        self.change()
        return self


def calendar_method(meter, points, monkeypatch):
    meter.points = points


def calendar_function(meter, points, monkeypatch):
    calendar = meter_module.getAllTradeDays

    def doubling(*market):
        double_every_other(points)
        return calendar(*market)

    monkeypatch.setattr(meter_module, "getAllTradeDays", doubling)


def copy_changing_the_points(meter, points, monkeypatch):
    return {"note": ChangesWhenCopied(lambda: double_every_other(points))}


def copy_changing_the_returns(meter, points, monkeypatch):
    return {"note": ChangesWhenCopied(lambda: scale_returns(meter))}


@pytest.mark.parametrize("cls, install", [
    (DoublingCalendar, calendar_method),
    (PerformanceMeter, calendar_function),
    (PerformanceMeter, copy_changing_the_points),
    (PerformanceMeter, copy_changing_the_returns),
])  # fmt: skip
def test_caller_code_during_the_run_is_seen_as_by_the_general_loop(cls, install, monkeypatch, caplog):
    untouched, _ = measured(PerformanceMeter, PLAIN_CLOSES, lambda meter: None,
                            [(plain_values(PLAIN_CLOSES), [], [], None)], caplog)
    outcomes = []
    for meter_class in (cls, type("Forced", (Forced, cls), {})):
        points = plain_values(PLAIN_CLOSES)
        runs = []

        def perturb(meter):  # the hooks need the loaded meter; measured reads runs after this
            runs.append((points, [], [], install(meter, points, monkeypatch)))

        outcomes.append(measured(meter_class, PLAIN_CLOSES, perturb, runs, caplog)[0])
        monkeypatch.undo()
    assert outcomes[1][1] != untouched[1]  # the change reached the report
    assert outcomes[0] == outcomes[1]
