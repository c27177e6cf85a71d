"""Sharpe, Calmar, tracking error, information ratio, downside risk, Sortino."""
import math

import numpy as np
import pandas as pd
import pytest

from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter

SQRT250 = 15.811388300841896
DAYS = ["20240102", "20240103", "20240104", "20240105"]


def messages(caplog):
    return [r.getMessage() for r in caplog.records]


class Parts(PerformanceMeter):
    """Sub-measures with fixed results (given by name); records every call."""

    def __init__(self, **results):
        super().__init__()
        self.results = results
        self.calls = []
        for name in results:
            setattr(self, name, self._recorder(name))

    def _recorder(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.results[name]

        return call


class Bench(PerformanceMeter):
    """A meter over given dates and benchmark returns, its calendar those dates."""

    def __init__(self, dates, bench):
        super().__init__()
        self.dates = list(dates)
        self.market_ratio_dict = dict(zip(dates[1:], bench))

    def get_all_trade_days(self):
        return list(self.dates)


def bench_meter(values, bench):
    meter = Bench(DAYS[: len(values)], bench)
    return meter, list(zip(DAYS, values))


@pytest.fixture
def random_case():
    rng = np.random.default_rng(11)
    n = 300
    dates = [d.strftime("%Y%m%d") for d in pd.bdate_range("2022-01-03", periods=n)]
    bench = rng.normal(0.0004, 0.012, n - 1)
    strat = 0.9 * bench + rng.normal(0.0001, 0.007, n - 1)
    values = [float(v) for v in 1e6 * np.cumprod(np.concatenate([[1.0], 1 + strat]))]
    meter = Bench(dates, [float(b) for b in bench])
    returns = np.diff(values) / np.array(values[:-1])
    return meter, list(zip(dates, values)), returns, bench


# ----------------------------------------------------------------- Sharpe


def test_sharpe_ratio_asks_its_parts_without_the_cache():
    meter = Parts(calculateVolatility=(True, 0.5), calculateAnnualizedReturns=(True, 0.1325))
    cache = {"volatility": 99.0, "annual_yield": 99.0}
    flag, ratio = meter.calculateSharpeRatio(["v"], cache)
    assert flag is True and ratio == pytest.approx(0.2, rel=1e-12) and cache["sharpe_ratio"] == ratio
    assert meter.calls == [("calculateVolatility", (["v"],), {}), ("calculateAnnualizedReturns", (["v"],), {})]
    meter.risk_free_rate = 0.0
    assert meter.calculateSharpeRatio(["v"], cache) == (True, ratio)  # cached
    assert meter.calculateSharpeRatio(["v"]) == (True, pytest.approx(0.265))


def test_sharpe_with_zero_volatility_is_a_division_traceback():
    meter = Parts(calculateVolatility=(True, 0.0), calculateAnnualizedReturns=(True, 0.1))
    cache = {}
    flag, text = meter.calculateSharpeRatio([], cache)
    assert flag is False and "ZeroDivisionError" in text and cache == {}


def test_sharpe_of_short_list_on_the_real_volatility():
    class Yield(PerformanceMeter):
        def calculateAnnualizedReturns(self, value_list, measure_dict=None):
            return (True, 0.0)

    flag, text = Yield().calculateSharpeRatio([("20240102", 1.0), ("20240103", 2.0)])
    assert flag is False and "ZeroDivisionError" in text


@pytest.mark.parametrize(
    "vol, annual, expected, warnings",
    [
        ((False, "x"), (False, "y"), "calculateVolatility error", []),
        ((True, 0.5), (False, "y"), "calculateAnnualizedReturns error", ["calculateAnnualizedReturns error"]),
    ],
)
def test_sharpe_failures(vol, annual, expected, warnings, caplog):
    meter = Parts(calculateVolatility=vol, calculateAnnualizedReturns=annual)
    assert meter.calculateSharpeRatio([], {}) == (False, expected)
    assert messages(caplog) == warnings


# ----------------------------------------------------------------- Calmar


def test_calmar_ratio_passes_the_cache_by_keyword():
    meter = Parts(calculateAnnualizedReturns=(True, 0.2), calculateMaxDrawdown=(True, np.float64(0.1)))
    cache = {}
    assert meter.calculateCalmarRatio(["v"], cache) == (True, pytest.approx(2.0))
    assert meter.calls == [
        ("calculateAnnualizedReturns", (["v"],), {"measure_dict": cache}),
        ("calculateMaxDrawdown", (["v"],), {"measure_dict": cache}),
    ]
    assert cache["calmar_ratio"] == pytest.approx(2.0)


@pytest.mark.parametrize("annual, expected", [(0.2, math.inf), (-0.2, -math.inf), (0.0, math.nan)])
def test_calmar_with_numpy_zero_drawdown(annual, expected):
    meter = Parts(calculateAnnualizedReturns=(True, annual), calculateMaxDrawdown=(True, np.float64(0.0)))
    with np.errstate(all="ignore"):
        flag, ratio = meter.calculateCalmarRatio([], {})
    assert flag is True and ratio == pytest.approx(expected, nan_ok=True)


@pytest.mark.parametrize(
    "annual, drawdown, expected",
    [
        ((False, "x"), (True, 0.1), "calculateAnnualizedReturns error"),
        ((True, 0.2), (False, "y"), "calculateMaxDrawdown error"),
    ],
)
def test_calmar_failures(annual, drawdown, expected, caplog):
    meter = Parts(calculateAnnualizedReturns=annual, calculateMaxDrawdown=drawdown)
    cache = {}
    assert meter.calculateCalmarRatio([], cache) == (False, expected)
    assert messages(caplog) == [expected] and cache == {}


# ------------------------------------------- tracking error, information ratio


def test_tracking_error_and_information_ratio_match_numpy(random_case):
    meter, value_list, returns, bench = random_case
    excess = returns - bench
    cache = {}
    flag, te = meter.calculateTrackingError(value_list, cache)
    assert flag is True and isinstance(te, np.float64)
    assert te == pytest.approx(np.std(excess) * math.sqrt(250), rel=1e-12)
    flag, ir = meter.calculateInformationRatio(value_list, cache)
    assert ir == pytest.approx(np.mean(excess) * 250 / (np.std(excess) * math.sqrt(250)), rel=1e-12)
    assert cache == {"tracking_error": te, "information_ratio": ir}


@pytest.mark.parametrize(
    "values, te, ir",
    [
        ([100.0, 110.0, 99.0], 0.1 * SQRT250, 0.0),
        ([100.0, 110.0, 121.0], 0.0, math.inf),
    ],
)
def test_tracking_error_table(values, te, ir):
    meter, value_list = bench_meter(values, [0.0, 0.0])
    assert meter.calculateTrackingError(value_list) == (True, pytest.approx(te, abs=1e-12))
    with np.errstate(all="ignore"):
        flag, got = meter.calculateInformationRatio(value_list)
    assert flag is True and got == pytest.approx(ir, abs=1e-12)


def test_benchmark_equal_to_strategy_gives_nan_information_ratio():
    meter, value_list = bench_meter([100.0, 110.0, 99.0], [0.1, -0.1])
    assert meter.calculateTrackingError(value_list) == (True, 0.0)
    flag, ir = meter.calculateInformationRatio(value_list)
    assert flag is True and math.isnan(ir)


@pytest.mark.parametrize("measure", ["calculateTrackingError", "calculateInformationRatio"])
def test_excess_measures_need_trading_days(measure):
    meter, value_list = bench_meter([100.0], [])
    cache = {}
    assert getattr(meter, measure)(value_list, cache) == (False, "no trading days") and cache == {}


@pytest.mark.parametrize("measure", ["calculateTrackingError", "calculateInformationRatio"])
def test_excess_measures_on_a_counted_single_point_are_nan(measure):
    class Counted(PerformanceMeter):
        def countCalendarDays(self, start_date, end_date):
            return (1, 5)  # any true flag passes

    cache = {}
    with np.errstate(all="ignore"):
        flag, value = getattr(Counted(), measure)([("20240102", 100.0)], cache)
    assert flag is True and math.isnan(value) and math.isnan(cache[next(iter(cache))])


@pytest.mark.parametrize("measure", ["calculateTrackingError", "calculateInformationRatio"])
@pytest.mark.parametrize("value_list", [[], [("20240102", 100.0), ("20991231", 101.0)]])
def test_excess_measure_exceptions_are_tracebacks(measure, value_list):
    meter, _ = bench_meter([1.0, 1.0], [0.0])
    cache = {}
    flag, text = getattr(meter, measure)(value_list, cache)
    assert flag is False and "Error" in text and cache == {}


def test_excess_measures_read_the_cache_first():
    assert PerformanceMeter().calculateTrackingError([], {"tracking_error": 1.5}) == (True, 1.5)
    assert PerformanceMeter().calculateInformationRatio(None, {"information_ratio": 2}) == (True, 2)


# ------------------------------------------------------- downside risk


def test_downside_risk_matches_numpy(random_case):
    meter, value_list, returns, bench = random_case
    shortfall = np.minimum(returns - bench, 0.0)
    flag, risk = meter.calculateDownsideRisk(value_list, {})
    assert flag is True and type(risk) is float
    assert risk == pytest.approx(math.sqrt(250 * np.sum(shortfall**2) / len(returns)), rel=1e-12)


@pytest.mark.parametrize(
    "values, bench, expected",
    [
        ([100.0, 110.0, 99.0], [0.0, 0.0], 1.118034),  # one day short by 0.1, over two days
        ([100.0, 110.0, 99.0], [-0.2, -0.2], 0.0),  # never short
        ([100.0, 110.0, 99.0], [0.1, -0.1], 0.0),  # equal to the benchmark adds nothing
    ],
)
def test_downside_risk_table(values, bench, expected):
    meter, value_list = bench_meter(values, bench)
    cache = {}
    assert meter.calculateDownsideRisk(value_list, cache) == (True, pytest.approx(expected, abs=1e-6))
    assert cache["downside_risk"] == pytest.approx(expected, abs=1e-6)


@pytest.mark.parametrize("value_list", [[], [("20240102", 100.0)], [("20240102", 0), ("20240103", 1.0)]])
def test_downside_risk_without_a_day_is_a_traceback(value_list):
    meter, _ = bench_meter([1.0, 1.0], [0.0])
    cache = {}
    flag, text = meter.calculateDownsideRisk(value_list, cache)
    assert flag is False and "ZeroDivisionError" in text and cache == {}


# ---------------------------------------------------------------- Sortino


class SortinoParts(Parts):
    def __init__(self, annual=(True, 0.1325), rate=None, downside=(True, 0.5)):
        results = {"calculateAnnualizedReturns": annual, "calculateDownsideRisk": downside}
        if rate is not None:
            results["getRiskFreeRate"] = rate
        super().__init__(**results)


VALUES = [("20240102", 1.0), ("20240105", 2.0)]


def test_sortino_ratio_order_and_cache():
    meter = SortinoParts()
    cache = {}
    flag, ratio = meter.calculateSortino(VALUES, cache)
    assert flag is True and ratio == pytest.approx(0.2, rel=1e-12) and cache["sortino"] == ratio
    assert meter.calls == [
        ("calculateAnnualizedReturns", (VALUES, cache), {}),
        ("calculateDownsideRisk", (VALUES, cache), {}),
    ]
    assert meter.calculateSortino([], cache) == (True, ratio)


def test_sortino_asks_the_rate_for_the_first_and_last_dates():
    meter = SortinoParts(rate=(True, 0.0))
    assert meter.calculateSortino(VALUES) == (True, pytest.approx(0.265))
    assert meter.calls[1] == ("getRiskFreeRate", ("20240102", "20240105"), {})


@pytest.mark.parametrize(
    "annual, downside, expected",
    [((False, "x"), (True, 0.5), "getAnnualYield error"), ((True, 0.1), (False, "y"), "getdownside_risk error")],
)
def test_sortino_failures(annual, downside, expected, caplog):
    meter = SortinoParts(annual=annual, downside=downside)
    cache = {}
    assert meter.calculateSortino(VALUES, cache) == (False, expected)
    assert caplog.records == [] and cache == {}


def test_sortino_with_failed_rate_warns_and_still_gets_the_downside(caplog):
    meter = SortinoParts(rate=(False, "rate text"))
    cache = {}
    assert meter.calculateSortino(VALUES, cache) == (False, "rate text")
    assert messages(caplog) == ["getRiskFreeRate error"] and cache == {}
    assert [c[0] for c in meter.calls] == ["calculateAnnualizedReturns", "getRiskFreeRate", "calculateDownsideRisk"]
    meter = SortinoParts(rate=(False, "rate text"), downside=(False, None))
    assert meter.calculateSortino(VALUES) == (False, "getdownside_risk error")


def test_sortino_over_zero_downside_fails_and_keeps_the_downside():
    class Yield(PerformanceMeter):
        def calculateAnnualizedReturns(self, value_list, measure_dict=None):
            return (True, 0.3)

    meter = Yield()
    meter.market_ratio_dict = {"20240103": -0.2, "20240104": -0.2}
    cache = {}
    flag, text = meter.calculateSortino(list(zip(DAYS, [100.0, 110.0, 99.0])), cache)
    assert flag is False and "ZeroDivisionError" in text
    assert cache == {"downside_risk": 0.0}


def test_sortino_of_one_point_reports_the_downside():
    class Yield(PerformanceMeter):
        def calculateAnnualizedReturns(self, value_list, measure_dict=None):
            measure_dict["annual_yield"] = 0.0
            return (True, 0.0)

    cache = {}
    assert Yield().calculateSortino([("20240102", 1.0)], cache) == (False, "getdownside_risk error")
    assert cache == {"annual_yield": 0.0}


def test_docstrings():
    assert PerformanceMeter.calculateTrackingError.__doc__ == (
        "\n        计算跟踪误差 =\n"
        "        跟踪误差是指组合收益率与基准收益率(大盘指数收益率)之间的差异的收益率标准差。\n        "
    )
    assert PerformanceMeter.calculateInformationRatio.__doc__ == (
        "\n        计算信息比率 =\n"
        "        (策略每日收益 - 基准每日收益)的年化均值 / (策略每日收益 - 基准每日收益)的年化标准差\n        "
    )
    assert PerformanceMeter.calculateDownsideRisk.__doc__ == (
        "\n        计算策略收益下行波动率 =\n"
        "        策略收益下行波动率。和普通收益波动率相比,下行标准差区分了好的和坏的波动。\n        "
    )
    assert PerformanceMeter.calculateSortino.__doc__ == (
        "\n        计算索提诺比率 = (策略年化收益率 - 无风险利率)/策略下行波动率\n        "
    )
    assert PerformanceMeter.calculateSharpeRatio.__doc__ is None
    assert PerformanceMeter.calculateCalmarRatio.__doc__ is None


def test_calmar_of_a_series_that_never_falls_is_infinite(make_meter):
    # The drawdown is numpy's float64, so a zero drawdown divides to inf
    # rather than raising.
    meter = make_meter()
    values = [(day, 100.0 + i) for i, day in enumerate(DAYS)]
    ok, drawdown = meter.calculateMaxDrawdown(values)
    assert ok is True and type(drawdown) is np.float64 and drawdown == 0.0
    with np.errstate(divide="ignore"):
        ok, calmar = meter.calculateCalmarRatio(values)
    assert ok is True and calmar == np.inf
