import logging
import math

import numpy as np
import pytest

from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter

START, END = "20240101", "20240131"
DAYS = ["20240102", "20240103", "20240104", "20240105", "20240108", "20240109"]
VALUES = [(d, 100.0 + i) for i, d in enumerate(DAYS)]


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]


def fixed_measure(key, value):
    def measure(self, value_list, measure_dict=None):
        self.calls.append((key, value_list))
        if measure_dict is not None:
            measure_dict[key] = value
        return (True, value)

    return measure


@pytest.fixture
def stub_meter(make_meter):
    """A stub-priced meter whose measures for the given keys store fixed values."""

    def build(measures, closes=None):
        meter = make_meter(closes)
        table = PerformanceMeter().measure_function
        methods = {table[key].__name__: fixed_measure(key, value) for key, value in measures.items()}
        measured = type("Measured", (type(meter),), {"calls": None, **methods})(meter.closes, meter.trade_days)
        measured.calls = []
        return measured

    return build


def test_result_keys_and_the_none_alias(stub_meter):
    meter = stub_meter({"trade_times": 5})
    meter.load(START, END)
    flag, result = meter.batchMeasure(VALUES, white_list=["trade_times"])
    assert flag is True
    assert list(result) == ["000300.SH", None]
    assert result[None] is result["000300.SH"]
    assert result["000300.SH"] == {"trade_times": 5.0}
    assert type(result[None]["trade_times"]) is float


def test_two_indices_and_a_rejected_one(stub_meter, caplog):
    closes = {"A": [(d, 1.0 + i) for i, d in enumerate(DAYS)], "B": [(d, 2.0 + i) for i, d in enumerate(DAYS)]}
    meter = stub_meter({"yield": 0.1}, closes)
    meter.load(START, END, ["A", "B"])
    flag, result = meter.batchMeasure(VALUES, white_list=["yield"])
    assert list(result) == ["A", None, "B"] and result[None] is result["B"]

    del meter.date_list_dict["B"]
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        flag, result = meter.batchMeasure(VALUES, white_list=["yield"])
    assert list(result) == ["A", None] and result[None] is result["A"]
    assert warnings_of(caplog) == ["prepare index not ok,code:B"]


def test_no_index_gives_an_empty_result():
    assert PerformanceMeter().batchMeasure(VALUES) == (True, {})


def test_evaluation_order_and_reported_cache_order(stub_meter):
    meter = stub_meter({"yield": 0.1, "annual_yield": 0.2, "standard": 0.3})
    meter.load(START, END)
    flag, result = meter.batchMeasure(VALUES, white_list=["annual_yield", "standard", "yield"])
    assert [key for key, _ in meter.calls] == ["annual_yield", "standard", "yield"]
    assert list(result[None]) == ["annual_yield", "standard", "yield"]


def test_a_key_stored_on_the_way_is_not_computed_again():
    class Meter(PerformanceMeter):
        def calculateAnnualizedReturns(self, value_list, measure_dict=None):
            measure_dict["yield"] = 0.5
            measure_dict["annual_yield"] = 0.25
            return (True, 0.25)

        def calculateYield(self, value_list, measure_dict=None):
            raise AssertionError("yield came from the cache")

    meter = Meter()
    meter.raw_load()
    flag, result = meter.batchMeasure(VALUES, white_list=["annual_yield", "yield"])
    assert result[None] == {"yield": 0.5, "annual_yield": 0.25}  # in cache order


def test_black_list_hides_keys_stored_by_other_measures():
    class Meter(PerformanceMeter):
        def calculateAlpha(self, value_list, market_value_list=None, measure_dict=None):
            measure_dict["beta"] = 1.0
            measure_dict["alpha"] = 0.1
            return (True, 0.1)

    meter = Meter()
    meter.raw_load()
    flag, result = meter.batchMeasure(VALUES, white_list=["alpha", "beta"], black_list=["beta"])
    assert result[None] == {"alpha": 0.1}


def test_caller_cache_is_deep_copied_and_kept(stub_meter):
    meter = stub_meter({})
    meter.load(START, END)
    cache = {"yield": 0.123456, "nested": [1]}
    flag, result = meter.batchMeasure(VALUES, white_list=["yield"], measure_dict=cache)
    assert result[None] == {"yield": 0.1235}
    assert cache == {"yield": 0.123456, "nested": [1]}
    assert meter.calls == []


@pytest.mark.parametrize(
    "value, expected",
    [
        (float("nan"), None),
        (float("inf"), None),
        (-float("inf"), None),
        (np.float64("nan"), None),
        (np.float32(0.5), 0.5),
        (np.int64(7), 7.0),
        (5, 5.0),
        (True, 1.0),
        (-0.00001, -0.0),
        (1.03125, 1.0312),  # exactly halfway: rounded to even, as "%.4f" does
        (1.00005, 1.0001),
        (123456789.123456, 123456789.1235),
        (1e300, float("%.4f" % 1e300)),
        (10**30, None),  # numpy cannot test it
    ],
)
def test_reduction_to_four_decimals(value, expected):
    meter = PerformanceMeter()
    meter.raw_load()
    flag, result = meter.batchMeasure(VALUES, white_list=["yield"], measure_dict={"yield": value})
    reported = result[None]["yield"]
    assert reported == expected and (expected is None or type(reported) is float)
    if expected == 0 and expected is not None:
        assert math.copysign(1, reported) == math.copysign(1, expected)


def test_nan_is_none_silently_and_text_is_none_with_warning(caplog):
    meter = PerformanceMeter()
    meter.raw_load()
    with caplog.at_level(logging.WARNING):
        flag, result = meter.batchMeasure(VALUES, white_list=["volatility", "yield"],
                                          measure_dict={"volatility": float("nan"), "yield": "text"})
    assert result[None] == {"volatility": None, "yield": None}
    [warning] = warnings_of(caplog)
    assert warning.startswith("convert measure yield fail-warn: ") and warning.endswith(".")
    assert "isnan" in warning


def test_unknown_and_failing_measures_are_warned(caplog):
    class Meter(PerformanceMeter):
        def calculateYield(self, value_list, measure_dict=None):
            return (False, "failed")

    meter = Meter()
    meter.raw_load()
    with caplog.at_level(logging.WARNING):
        flag, result = meter.batchMeasure(VALUES, white_list=["nope", "yield"])
    assert flag is True and result[None] == {}
    assert warnings_of(caplog) == ["unknown function for measure:nope", "calculate measure yield fail-warn"]


def test_pair_measure_failing_is_warned_per_key(caplog):
    meter = PerformanceMeter()
    meter.raw_load()
    with caplog.at_level(logging.WARNING):
        meter.batchMeasure(VALUES, white_list=["beta+", "beta-"])
    assert warnings_of(caplog) == ["calculate measure beta+ fail-warn", "calculate measure beta- fail-warn"]


def test_a_measure_result_that_is_not_a_pair_ends_the_run():
    class Meter(PerformanceMeter):
        def calculateYield(self, value_list, measure_dict=None):
            return (True, 1, 2)

    meter = Meter()
    meter.raw_load()
    flag, text = meter.batchMeasure(VALUES, white_list=["yield"])
    assert flag is False and "ValueError" in text


def test_malformed_value_list_fails_in_alignment(make_meter):
    meter = make_meter()
    meter.load(START, END)
    flag, text = meter.batchMeasure([("20240102",), ("20240103",)])
    assert flag is False and "ValueError" in text


def test_measures_get_the_aligned_list_and_the_trimmed_index(stub_meter):
    meter = stub_meter({"trade_times": 1})
    meter.load(START, END)
    values = VALUES[2:]
    meter.batchMeasure(values, white_list=["trade_times"])
    [(key, seen)] = meter.calls
    assert seen == values and meter.date_list == DAYS[2:]
    # Selecting the index again restores the loaded series.
    assert meter.checkAndPreIndexOk("000300.SH") and meter.date_list == DAYS


def test_interrupts_are_not_swallowed():
    class Meter(PerformanceMeter):
        def calculateYield(self, value_list, measure_dict=None):
            raise KeyboardInterrupt

    meter = Meter()
    meter.raw_load()
    with pytest.raises(KeyboardInterrupt):
        meter.batchMeasure(VALUES, white_list=["yield"])


def test_system_exit_passes_a_series_method_and_load():
    class Meter(PerformanceMeter):
        def getShouyiList(self, value_list, ratio=True, measure_dict=None):
            raise SystemExit(3)

        def get_index_price(self, symbol, start_date, end_date):
            raise KeyboardInterrupt

    with pytest.raises(SystemExit):
        Meter().getDeltaShouyiList(VALUES)
    with pytest.raises(KeyboardInterrupt):
        Meter().load(START, END)
