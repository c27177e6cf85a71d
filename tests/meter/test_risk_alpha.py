"""Risk-free rate, alpha and the up- and down-market alpha."""
import math

import numpy as np
import pytest

from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter


def messages(caplog):
    return [r.getMessage() for r in caplog.records]


# --------------------------------------------------------- risk-free rate


@pytest.mark.parametrize("start, end", [("", ""), (None, None), ("20240101", "20241231")])
def test_risk_free_rate_is_the_field(start, end):
    meter = PerformanceMeter()
    assert meter.getRiskFreeRate(start, end) == (True, 0.0325)
    meter.risk_free_rate = 0.02
    assert meter.getRiskFreeRate(end_date=end, start_date=start) == (True, 0.02)


def test_risk_free_rate_failure_is_a_traceback():
    meter = PerformanceMeter()
    del meter.risk_free_rate
    flag, text = meter.getRiskFreeRate("", "")
    assert flag is False and "AttributeError" in text and "risk_free_rate" in text
    with pytest.raises(TypeError):
        meter.getRiskFreeRate("")


# ------------------------------------------------------------------ alpha


class Parts(PerformanceMeter):
    """Alpha over fixed sub-results: yields looked up by the list they get."""

    def __init__(self, yields, beta=(True, 1.2)):
        super().__init__()
        self.yields = yields
        self.beta = beta
        self.calls = []

    def calculateAnnualizedReturns(self, *args, **kwargs):
        self.calls.append(("yield", args, kwargs))
        return self.yields[args[0][0][0] if args[0] else "empty"]

    def calculateBeta(self, *args, **kwargs):
        self.calls.append(("beta", args, kwargs))
        return self.beta


STRATEGY = [("s", 1.0)]
MARKET = [("m", 1.0)]


def test_alpha_formula_calls_and_cache():
    meter = Parts({"s": (True, 0.20), "m": (True, 0.10)}, beta=(True, 1.5))
    cache = {}
    flag, alpha = meter.calculateAlpha(STRATEGY, MARKET, cache)
    assert flag is True and alpha == pytest.approx(0.20 - (0.0325 + (0.10 - 0.0325) * 1.5), rel=1e-15)
    assert meter.calls == [
        ("yield", (STRATEGY, cache), {}),
        ("yield", (MARKET,), {}),
        ("beta", (STRATEGY, cache), {}),
    ]
    assert cache == {"alpha": alpha}
    meter.calls.clear()
    assert meter.calculateAlpha(None, measure_dict=cache) == (True, alpha) and meter.calls == []


def test_alpha_defaults_to_the_meter_closes():
    meter = Parts({"s": (True, 0.2), "m": (True, 0.1)})
    meter.market_price_list = MARKET
    flag, alpha = meter.calculateAlpha(STRATEGY)
    assert flag is True and meter.calls[1] == ("yield", (MARKET,), {})


@pytest.mark.parametrize(
    "yields, beta, expected, warned",
    [
        ({"s": (False, "x"), "m": (True, 0.1)}, (True, 1.0), "calculateAnnualizedReturns error", True),
        ({"s": (True, 0.2), "m": (False, "x")}, (True, 1.0), "calculateAnnualizedReturns error", True),
        ({"s": (True, 0.2), "m": (True, 0.1)}, (False, None), "calculateBeta error", False),
    ],
)
def test_alpha_failures(yields, beta, expected, warned, caplog):
    meter = Parts(yields, beta)
    cache = {}
    assert meter.calculateAlpha(STRATEGY, MARKET, measure_dict=cache) == (False, expected)
    assert messages(caplog) == ([expected] if warned else []) and cache == {}


def test_alpha_exception_and_flag_none():
    meter = Parts({"s": (True, 0.2), "m": (True, 0.1)}, beta=(True, 1.0, "extra"))
    flag, text = meter.calculateAlpha(STRATEGY, MARKET)
    assert flag is False and "ValueError" in text
    meter = Parts({"s": (None, 0.2), "m": (0, 0.1)}, beta=(None, 0.0))
    assert meter.calculateAlpha(STRATEGY, MARKET) == (True, pytest.approx(0.2 - 0.0325))


# ------------------------------------------------------ up/down alpha


class Sides(PerformanceMeter):
    """Records the lists each side's alpha is handed."""

    def __init__(self, results=((True, 0.1), (True, -0.2))):
        super().__init__()
        self.results = list(results)
        self.calls = []

    def calculateAlpha(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.results[len(self.calls) - 1]


def sides_meter(ratios, **kw):
    meter = Sides(**kw)
    meter.market_ratio_dict = ratios
    meter.market_price_dict = {d: 1000 + i for i, d in enumerate(sorted(ratios))}
    return meter


def test_dual_alpha_hands_each_side_in_date_order():
    # Mean benchmark return 0.02: d2 and d4 are up days, d1 and d3 down days.
    meter = sides_meter({"d1": 0.01, "d2": 0.04, "d3": 0.02, "d4": 0.03})
    value_list = [("d0", 9), ("d4", 4), ("d1", 1), ("d3", 3), ("d2", 2)]
    cache = {}
    assert meter.calculateDualAlpha(value_list, cache) == (True, (0.1, -0.2))
    prices = meter.market_price_dict
    assert meter.calls == [
        ((), {"value_list": [("d2", 2), ("d4", 4)], "market_value_list": [("d2", prices["d2"]), ("d4", prices["d4"])]}),
        ((), {"value_list": [("d1", 1), ("d3", 3)], "market_value_list": [("d1", prices["d1"]), ("d3", prices["d3"])]}),
    ]
    assert cache == {"alpha+": 0.1, "alpha-": -0.2}


def test_dual_alpha_needs_both_keys_cached():
    meter = sides_meter({"d1": 0.0})
    assert meter.calculateDualAlpha(None, {"alpha+": 1, "alpha-": 2}) == (True, (1, 2)) and meter.calls == []
    cache = {"alpha-": "stale"}
    assert meter.calculateDualAlpha([("d0", 1), ("d1", 2)], cache) == (True, (0.1, -0.2))
    assert cache == {"alpha-": -0.2, "alpha+": 0.1}


def test_dual_alpha_repeated_date_carries_its_last_value():
    meter = sides_meter({"d1": 0.05, "d2": -0.05})
    meter.calculateDualAlpha([("d0", 1), ("d1", 10), ("d1", 11), ("d2", 12)])
    assert meter.calls[0][1]["value_list"] == [("d1", 11), ("d1", 11)]


@pytest.mark.parametrize(
    "results, expected_warning",
    [
        (((False, "x"), (True, 0.0)), "calculateAlpha plus error"),
        (((True, 0.0), (False, "x")), "calculateAlpha minus error"),
    ],
)
def test_dual_alpha_failed_side(results, expected_warning, caplog):
    meter = sides_meter({"d1": 0.05, "d2": -0.05}, results=results)
    cache = {}
    assert meter.calculateDualAlpha([("d0", 1), ("d1", 2), ("d2", 3)], cache) == (False, None)
    assert messages(caplog) == [expected_warning] and cache == {}
    assert len(meter.calls) == (1 if "plus" in expected_warning else 2)


def test_dual_alpha_missing_benchmark_is_a_traceback():
    meter = sides_meter({"d1": 0.05})
    flag, text = meter.calculateDualAlpha([("d0", 1), ("d9", 2)], {})
    assert flag is False and "KeyError" in text and meter.calls == []


def test_dual_alpha_of_short_list_is_nan_on_the_real_alpha():
    class Yield(PerformanceMeter):
        def calculateAnnualizedReturns(self, value_list, measure_dict=None):
            return (True, 0.0)

    cache = {}
    with np.errstate(all="ignore"):
        flag, (plus, minus) = Yield().calculateDualAlpha([("d0", 1.0)], cache)
    assert flag is True and math.isnan(plus) and math.isnan(minus)
    assert set(cache) == {"alpha+", "alpha-"}


def test_docstrings():
    assert PerformanceMeter.getRiskFreeRate.__doc__ == (
        "\n        根据start_date, end_date, 取每天的国债利率均值\n        start_date: 格式yyyyMMdd\n"
        "        end_date: 格式yyyyMMdd\n        返回： True, 利率均值| False, 出错信息\n        "
    )
    assert PerformanceMeter.calculateAlpha.__doc__ == (
        "\n        计算alpha: 策略年化收益率 - 策略无风险收益 - beta*(基准年化收益率-策略无风险收益)\n        "
    )
    assert PerformanceMeter.calculateDualAlpha.__doc__ == "\n        正确返回True, (alpha+, alpha-)\n        错误返回False, None\n        "
