"""BarObject's moving average and volume-weighted price over the engine's
history."""
import datetime
import math

import numpy as np
import pytest

from vesmira.mod.stock import bar
from vesmira.mod.stock.bar import BarObject
from zvquant.const import EXECUTION_PHASE
from zvquant.execution_context import ExecutionContext

PREVIOUS_DAY = datetime.date(2019, 12, 31)


def history(closes, volumes):
    return np.array(list(zip(closes, volumes)), dtype=[("close", "f8"), ("volume", "f8")])


@pytest.fixture
def recorded(engine):
    engine.answers["get_previous_trading_date"] = PREVIOUS_DAY
    engine.answers["fast_history"] = lambda *args: (
        np.array([10.0, 11.0, 12.0]) if args[3] == "close" else history([10.0, 11.0], [1.0, 3.0]))
    return engine


@pytest.mark.parametrize("run, phase, given, frequency, previous_day", [
    ("1d", EXECUTION_PHASE.ON_BAR, "1d", "1d", False),
    ("1d", EXECUTION_PHASE.ON_BAR, "day", "1d", False),
    ("1d", EXECUTION_PHASE.ON_BAR, "minute", "1m", False),
    ("1m", EXECUTION_PHASE.ON_BAR, "1d", "1d", True),
    ("1m", EXECUTION_PHASE.ON_BAR, "day", "1d", True),
    ("1m", EXECUTION_PHASE.ON_BAR, "minute", "1m", False),
    ("1m", EXECUTION_PHASE.ON_BAR, "1m", "1m", False),
    ("1d", EXECUTION_PHASE.BEFORE_TRADING, "1d", "1d", True),
    ("1m", EXECUTION_PHASE.BEFORE_TRADING, "minute", "1m", True),
    ("5m", EXECUTION_PHASE.BEFORE_TRADING, "5m", "5m", True),
    ("1m", EXECUTION_PHASE.AFTER_TRADING, "5m", "5m", False),
    ("1m", EXECUTION_PHASE.ON_BAR, "Day", "Day", False),  # exact names only
    ("1m", EXECUTION_PHASE.ON_BAR, "MINUTE", "MINUTE", False),
])
@pytest.mark.parametrize("method, fields", [("mavg", "close"), ("vwap", ["close", "volume"])])
def test_history_call(recorded, run, phase, given, frequency, previous_day, method, fields):
    recorded.run(run)
    b = BarObject(recorded.i.stock, {})
    with ExecutionContext(phase):
        getattr(b, method)(5, given)
    end = PREVIOUS_DAY if previous_day else recorded.env.calendar_dt
    assert recorded.calls_to("fast_history") == [("000001.XSHE", 5, frequency, fields, end)]
    expected_calendar = [(recorded.env.calendar_dt.date(),)] if previous_day else []
    assert recorded.calls_to("get_previous_trading_date") == expected_calendar


def test_the_default_frequency_is_days_and_arguments_go_by_name(recorded):
    b = BarObject(recorded.i.stock, {})
    b.mavg(3)
    b.vwap(intervals=4, frequency="minute")
    assert [call[1:3] for call in recorded.calls_to("fast_history")] == [(3, "1d"), (4, "1m")]


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "missing 1 required positional argument: 'intervals'"),
    ((), {"frequency": "1d"}, "missing 1 required positional argument: 'intervals'"),
    ((1, "1d", 3), {}, "takes from 2 to 3 positional arguments but 4 were given"),
    ((1,), {"frequency": "1d", "x": 2}, "got an unexpected keyword argument 'x'"),
    ((1,), {"intervals": 2}, "got multiple values for argument 'intervals'"),
])
def test_wrong_arguments(recorded, args, kwargs, message):
    for method in ("mavg", "vwap"):
        with pytest.raises(TypeError) as raised:
            getattr(BarObject(recorded.i.stock, {}), method)(*args, **kwargs)
        assert str(raised.value) == "BarObject.{}() {}".format(method, message)
    assert recorded.calls == []


def test_intervals_go_to_the_engine_unchanged(recorded):
    marker = object()
    BarObject(recorded.i.stock, {}).mavg(marker)
    assert recorded.calls_to("fast_history")[0][1] is marker


def test_the_phase_is_not_asked_when_a_minute_run_asks_for_days(recorded, monkeypatch):
    asked = []

    class Context:
        @staticmethod
        def phase():
            asked.append(True)
            return EXECUTION_PHASE.ON_BAR

    monkeypatch.setattr(bar, "ExecutionContext", Context)
    recorded.run("1m")
    BarObject(recorded.i.stock, {}).mavg(5, "1d")
    assert asked == []
    BarObject(recorded.i.stock, {}).mavg(5, "1m")
    assert asked == [True]


def test_mavg_is_the_mean_of_the_closes(recorded):
    result = BarObject(recorded.i.stock, {}).mavg(3)
    assert result == 11.0 and isinstance(result, np.floating)


@pytest.mark.parametrize("closes, volumes, expected", [
    ([10.0, 11.0], [1.0, 3.0], 10.75),
    ([10.0, 11.0], [0.0, 0.0], 0),
    ([10.0], [0], 0),
    ([], [], 0),
    ([10.0, 11.0], [2.0, -2.0], 0),
])
def test_vwap(engine, closes, volumes, expected):
    engine.answers["fast_history"] = history(closes, volumes)
    result = BarObject(engine.i.stock, {}).vwap(2)
    assert result == expected
    if expected == 0:
        assert type(result) is int


def test_vwap_with_a_nan_volume_is_nan(engine):
    engine.answers["fast_history"] = history([10.0, 11.0], [np.nan, 1.0])
    assert math.isnan(BarObject(engine.i.stock, {}).vwap(2))


def test_vwap_asks_with_a_new_field_list_each_time(engine):
    engine.answers["fast_history"] = lambda *args: history([1.0], [1.0])
    b = BarObject(engine.i.stock, {})
    b.vwap(1)
    b.vwap(1)
    first, second = (call[3] for call in engine.calls_to("fast_history"))
    assert first == second == ["close", "volume"] and first is not second


def test_engine_errors_pass(engine):
    engine.answers["fast_history"] = LookupError("no history")
    with pytest.raises(LookupError, match="no history"):
        BarObject(engine.i.stock, {}).mavg(3)
    engine.run("1m")
    engine.answers["get_previous_trading_date"] = LookupError("no calendar")
    with pytest.raises(LookupError, match="no calendar"):
        BarObject(engine.i.stock, {}).vwap(3, "1d")
