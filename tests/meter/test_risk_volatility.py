"""Volatility, benchmark volatility, maximum volatility and standard."""
import math

import numpy as np
import pytest

from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter


def pairs(*values):
    return [(f"202401{i + 2:02d}", v) for i, v in enumerate(values)]


@pytest.fixture
def meter():
    return PerformanceMeter()


@pytest.mark.parametrize(
    "values, expected",
    [((), 0.0), ((100.0,), 0.0), ((100.0, 110.0), 0.0), ((100.0, 110.0, 99.0), 2.2360679775)],
)
def test_volatility_table(meter, values, expected):
    cache = {}
    flag, vol = meter.calculateVolatility(pairs(*values), cache)
    assert flag is True and type(vol) is float and vol == pytest.approx(expected, rel=1e-10)
    assert cache["volatility"] == vol and "RatioList" in cache


def test_volatility_matches_numpy(meter):
    values = list(1e6 * np.cumprod(1 + np.random.default_rng(1).normal(0.0003, 0.015, 400)))
    returns = np.diff(values) / np.array(values[:-1])
    flag, vol = meter.calculateVolatility(pairs(*[float(v) for v in values]))
    assert flag is True and vol == pytest.approx(np.std(returns, ddof=1) * math.sqrt(250), rel=1e-12)


def test_volatility_uses_and_keeps_the_cached_returns(meter):
    cache = {"RatioList": [0.1, -0.1]}
    assert meter.calculateVolatility([], cache) == (True, pytest.approx(2.2360679775))
    assert meter.calculateVolatility(None, {"volatility": "kept"}) == (True, "kept")


def test_volatility_passes_no_cache_on_when_given_none():
    class Spy(PerformanceMeter):
        def getShouyiList(self, value_list, ratio=True, measure_dict=None):
            self.seen = (ratio, measure_dict)
            return (True, [0.1, -0.1])

    spy = Spy()
    assert spy.calculateVolatility(pairs(1.0))[0] is True and spy.seen == (True, None)


def test_volatility_of_failed_returns(meter):
    cache = {}
    assert meter.calculateVolatility(pairs(100.0, 0, 5.0), cache) == (False, "getShouyiList error")
    assert cache == {}


def test_benchmark_volatility_ignores_the_value_list(meter):
    meter.market_ratio_list = [("d1", 0.1), ("d2", -0.1)]
    cache = {}
    assert meter.calculateBenchmarkVolatility(None, cache) == (True, pytest.approx(2.2360679775))
    assert list(cache) == ["benchmark_volatility"]
    meter.market_ratio_list = [("d1", 0.1)]
    assert meter.calculateBenchmarkVolatility([]) == (True, 0.0)


def test_benchmark_volatility_without_series_is_a_traceback(meter):
    del meter.market_ratio_list
    flag, text = meter.calculateBenchmarkVolatility([])
    assert flag is False and "AttributeError" in text


@pytest.mark.parametrize(
    "values, expected",
    [((100.0, 120.0, 80.0), 0.5), ((7.0,), 0.0), ((0, 5), math.inf), ((0.0, 0.0), math.nan), ((3, 1, 2), 2.0)],
)
def test_max_volatility(meter, values, expected):
    cache = {}
    flag, ratio = meter.calculateMaxVolatility(pairs(*values), cache)
    assert flag is True and isinstance(ratio, np.float64)
    assert ratio == pytest.approx(expected, nan_ok=True) and cache["max_volatility"] is ratio


@pytest.mark.parametrize("value_list", [[], [("d", )], [("d", "x")]])
def test_max_volatility_failures(meter, value_list):
    flag, text = meter.calculateMaxVolatility(value_list, {})
    assert flag is False and "Error" in text


def test_standard_is_the_population_spread(meter):
    cache = {"DeltaShouyiList": [0.01, -0.01]}
    flag, std = meter.calculateStandard(None, cache)
    assert flag is True and isinstance(std, np.float64) and std == pytest.approx(0.01, rel=1e-12)
    assert cache["standard"] == std


def test_standard_on_the_real_excess_series(meter):
    rng = np.random.default_rng(3)
    values = [float(v) for v in 100 * np.cumprod(1 + rng.normal(0, 0.01, 300))]
    bench = [float(b) for b in rng.normal(0, 0.01, 299)]
    meter.market_ratio_list = list(zip(range(299), bench))
    excess = np.diff(values) / np.array(values[:-1]) - np.array(bench)
    flag, std = meter.calculateStandard(pairs(*values), measure_dict={})
    assert flag is True and std == pytest.approx(np.std(excess), rel=1e-12)


def test_standard_of_failed_excess_and_of_no_excess(meter):
    class NoExcess(PerformanceMeter):
        def getDeltaShouyiList(self, value_list, measure_dict=None):
            return self.result

    m = NoExcess()
    m.result = (False, "x")
    assert m.calculateStandard([]) == (False, "get getDeltaShouyiList error")
    m.result = (True, [])
    flag, std = m.calculateStandard([], {})
    assert flag is True and math.isnan(std)


def test_no_docstrings():
    for name in ["calculateVolatility", "calculateBenchmarkVolatility", "calculateMaxVolatility", "calculateStandard"]:
        assert getattr(PerformanceMeter, name).__doc__ is None
