"""Beta kernel, beta, Treynor ratio and the up- and down-market beta."""
import math

import numpy as np
import pytest

from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter

KERNEL = "_PerformanceMeter__calculateBetaMeta"


def dates(n):
    return [f"2024{1 + i // 28:02d}{1 + i % 28:02d}" for i in range(n)]


def meter_on(values, bench, cls=PerformanceMeter):
    """A meter whose benchmark returns `bench` fall on the 2nd.. dates of `values`."""
    meter = cls()
    d = dates(len(values))
    meter.market_ratio_dict = dict(zip(d[1:], bench))
    return meter, list(zip(d, values))


def numpy_beta(bench, strat):
    return np.cov(np.array([bench, strat]))[0][1] * 1.0 / np.var(np.array(bench), ddof=1)


@pytest.fixture
def random_series():
    rng = np.random.default_rng(7)
    bench = rng.normal(0.0005, 0.012, 300)
    strat = 0.8 * bench + rng.normal(0.0002, 0.008, 300)
    values = list(1e6 * np.cumprod(np.concatenate([[1.0], 1 + strat])))
    return [float(v) for v in values], [float(b) for b in bench]


# ------------------------------------------------------------------ kernel


@pytest.mark.parametrize(
    "market, portfolio, expected",
    [([1.0, -1.0, 3.0], [2.0, -2.0, 6.0], 2.0), ([1.0, -1.0, 3.0], [1.0, -1.0, 3.0], 1.0), ([1, 2, 4], [0, 0, 0], 0.0)],
)
def test_kernel_slope(market, portfolio, expected):
    flag, beta = getattr(PerformanceMeter(), KERNEL)(market, portfolio)
    assert flag is True and isinstance(beta, np.float64) and beta == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("market, portfolio", [([], []), ([0.5], [0.1]), ([0.0, 0.0, 0.0], [0.1, 0.2, 0.3])])
def test_kernel_without_spread_is_nan_not_failure(market, portfolio):
    flag, beta = getattr(PerformanceMeter(), KERNEL)(market, portfolio)
    assert flag is True and isinstance(beta, np.float64) and math.isnan(beta)


@pytest.mark.parametrize("market, portfolio", [(["a", "b"], [1.0, 2.0]), ([1.0, 2.0, 3.0], [1.0, 2.0]), (None, [])])
def test_kernel_failure_is_false_none(market, portfolio):
    assert getattr(PerformanceMeter(), KERNEL)(market, portfolio) == (False, None)


def test_kernel_name_arguments_and_docstring():
    kernel = PerformanceMeter.__dict__[KERNEL]
    assert kernel.__qualname__ == "PerformanceMeter.__calculateBetaMeta"
    assert kernel.__doc__ is None
    meter = PerformanceMeter()
    flag, beta = getattr(meter, KERNEL)(portfoilo_ratio_list=[2.0, 4.0], market_ratio_list=[1.0, 2.0])
    assert flag is True and beta == pytest.approx(2.0)
    with pytest.raises(TypeError):
        getattr(meter, KERNEL)([1.0])
    with pytest.raises(TypeError):
        getattr(meter, KERNEL)([1.0], [1.0], [1.0])


# -------------------------------------------------------------------- beta


def test_beta_matches_numpy(random_series):
    values, bench = random_series
    meter, value_list = meter_on(values, bench)
    strat = np.diff(values) / np.array(values[:-1])
    flag, beta = meter.calculateBeta(value_list)
    assert flag is True and isinstance(beta, np.float64)
    assert beta == pytest.approx(numpy_beta(bench, strat), rel=1e-12)
    assert beta == pytest.approx(np.polyfit(bench, strat, 1)[0], rel=1e-9)


def test_beta_caches_and_reads_back():
    meter, value_list = meter_on([100.0, 110.0, 99.0, 120.0], [0.05, -0.1, 0.2])
    cache = {}
    flag, beta = meter.calculateBeta(value_list, cache)
    assert flag is True and cache == {"beta": beta}
    # The cached value answers even for a malformed list and a meter without a benchmark.
    assert PerformanceMeter().calculateBeta(measure_dict={"beta": "kept"}, value_list=None) == (True, "kept")


@pytest.mark.parametrize("n", [0, 1, 2])
def test_short_lists_give_nan_beta_and_store_it(n):
    meter, value_list = meter_on([100.0, 110.0][:n], [0.01])
    cache = {}
    flag, beta = meter.calculateBeta(value_list, cache)
    assert flag is True and math.isnan(beta) and math.isnan(cache["beta"])


def test_beta_reads_no_benchmark_for_the_first_point():
    meter, value_list = meter_on([100.0, 110.0, 99.0], [0.05, -0.1])
    assert value_list[0][0] not in meter.market_ratio_dict
    assert meter.calculateBeta(value_list)[0] is True


@pytest.mark.parametrize(
    "value_list",
    [
        [("20240101", 100.0), ("20991231", 110.0), ("20240103", 99.0)],  # a date without benchmark return
        [("20240101", 100.0), ("20240102", 0), ("20240103", 99.0)],  # zero previous value
        [("20240101", 100.0), ("20240102", 110.0, 1), ("20240103", 99.0)],  # not a pair
        [("20240101", 100.0), ("20240102", "110"), ("20240103", 99.0)],  # not a number
    ],
)
def test_beta_exceptions_give_false_none_without_warning(value_list, caplog):
    meter, _ = meter_on([1.0, 1.0, 1.0], [0.01, 0.02])
    cache = {}
    assert meter.calculateBeta(value_list, cache) == (False, None)
    assert cache == {} and caplog.records == []


class KernelFails(PerformanceMeter):
    def _PerformanceMeter__calculateBetaMeta(self, market_ratio_list, portfoilo_ratio_list):
        self.kernel_args = (market_ratio_list, portfoilo_ratio_list)
        return (False, "anything")


def test_failed_kernel_is_warned_and_named(caplog):
    meter, value_list = meter_on([100.0, 110.0, 99.0], [0.05, -0.1], cls=KernelFails)
    cache = {}
    assert meter.calculateBeta(value_list, cache) == (False, "__calculateBetaMeta error")
    assert [r.getMessage() for r in caplog.records] == ["__calculateBetaMeta error"]
    assert cache == {}
    # The kernel is reached through the instance: benchmark returns first.
    assert meter.kernel_args == (pytest.approx([0.05, -0.1]), pytest.approx([0.1, -0.1]))


# ----------------------------------------------------------------- Treynor


class Stubbed(PerformanceMeter):
    """A meter whose yield and beta are fixed results; it records their calls."""

    def __init__(self, annual, beta):
        super().__init__()
        self.results = {"calculateAnnualizedReturns": annual, "calculateBeta": beta}
        self.calls = []

    def calculateAnnualizedReturns(self, *args, **kwargs):
        self.calls.append(("calculateAnnualizedReturns", args, kwargs))
        return self.results["calculateAnnualizedReturns"]

    def calculateBeta(self, *args, **kwargs):
        self.calls.append(("calculateBeta", args, kwargs))
        return self.results["calculateBeta"]


stubbed = Stubbed


def test_treynor_ratio_and_cache_passing():
    meter = stubbed((True, 0.1325), (True, np.float64(0.5)))
    cache = {}
    flag, score = meter.calculateTreynorRatio(["v"], cache)
    assert flag is True and score == pytest.approx((0.1325 - 0.0325) / 0.5)
    # Both parts get the list and the cache by position, yield first.
    assert meter.calls == [
        ("calculateAnnualizedReturns", (["v"], cache), {}),
        ("calculateBeta", (["v"], cache), {}),
    ]
    assert cache["treynor_ratio"] == score
    meter.calls.clear()
    assert meter.calculateTreynorRatio([], cache) == (True, score) and meter.calls == []


def test_treynor_with_numpy_zero_beta_is_infinite_and_host_zero_fails():
    meter = stubbed((True, 0.2), (True, np.float64(0.0)))
    with np.errstate(divide="ignore"):
        flag, score = meter.calculateTreynorRatio([])
    assert flag is True and score == math.inf
    meter = stubbed((True, 0.2), (True, 0.0))
    assert meter.calculateTreynorRatio([], {}) == (False, None)


def test_treynor_failed_yield_does_not_ask_beta(caplog):
    meter = stubbed((False, "why"), (True, 1.0))
    cache = {}
    assert meter.calculateTreynorRatio([], cache) == (False, "calculateAnnualizedReturns error")
    assert [c[0] for c in meter.calls] == ["calculateAnnualizedReturns"] and cache == {}
    assert [r.getMessage() for r in caplog.records] == ["calculateAnnualizedReturns error"]


@pytest.mark.parametrize("beta_result", [(False, "__calculateBetaMeta error"), (False, None)])
def test_treynor_hands_on_the_failed_beta(beta_result, caplog):
    meter = stubbed((True, 0.2), beta_result)
    assert meter.calculateTreynorRatio([], {}) == beta_result
    assert caplog.records == []


def test_treynor_flag_none_counts_as_success():
    meter = stubbed((None, 0.2), (0, 2.0))
    assert meter.calculateTreynorRatio([]) == (True, pytest.approx((0.2 - 0.0325) / 2.0))


def test_treynor_of_short_list_on_the_real_beta_is_nan():
    class Yield(PerformanceMeter):
        def calculateAnnualizedReturns(self, value_list, measure_dict=None):
            return (True, 0.0)

    cache = {}
    flag, score = Yield().calculateTreynorRatio([("20240102", 100.0)], cache)
    assert flag is True and math.isnan(score) and math.isnan(cache["treynor_ratio"])


# ---------------------------------------------------------- up/down beta


def test_dual_beta_matches_numpy(random_series):
    values, bench = random_series
    meter, value_list = meter_on(values, bench)
    strat = np.diff(values) / np.array(values[:-1])
    b = np.array(bench)
    up, down = b > b.mean(), b <= b.mean()
    cache = {}
    flag, (plus, minus) = meter.calculateDualBeta(value_list, cache)
    assert flag is True and isinstance(plus, np.float64)
    assert plus == pytest.approx(numpy_beta(b[up], strat[up]), rel=1e-12)
    assert minus == pytest.approx(numpy_beta(b[down], strat[down]), rel=1e-12)
    assert cache == {"beta+": plus, "beta-": minus}


def test_dual_beta_splits_at_the_mean_not_at_zero():
    # Benchmark 0.01, 0.03, 0.02 (mean 0.02): the 0.02 day is a down day.
    meter, value_list = meter_on([100.0, 101.0, 104.03, 106.1106], [0.01, 0.03, 0.02])
    calls = []

    class Spy(PerformanceMeter):
        def _PerformanceMeter__calculateBetaMeta(self, market_ratio_list, portfoilo_ratio_list):
            calls.append((market_ratio_list, portfoilo_ratio_list))
            return (True, len(calls))

    spy = Spy()
    spy.market_ratio_dict = meter.market_ratio_dict
    assert spy.calculateDualBeta(value_list) == (True, (1, 2))
    assert calls[0] == (pytest.approx([0.03]), pytest.approx([0.03]))
    assert calls[1] == (pytest.approx([0.01, 0.02]), pytest.approx([0.01, 0.02]))


@pytest.mark.parametrize(
    "values, bench",
    [
        ([100.0], []),  # no pairs: the mean is NaN
        ([100.0, 110.0], [0.05]),  # one pair, at the mean: down side only, one day
        ([100.0, 110.0, 99.0, 120.0], [0.0, 0.0, 0.0]),  # flat benchmark
        ([100.0, 110.0, 99.0, 120.0], [0.01, float("nan"), 0.02]),  # NaN mean: no side
    ],
)
def test_dual_beta_degenerate_sides_are_nan(values, bench):
    meter, value_list = meter_on(values, bench)
    cache = {}
    with np.errstate(all="ignore"):
        flag, (plus, minus) = meter.calculateDualBeta(value_list, cache)
    assert flag is True and math.isnan(plus) and math.isnan(minus)
    assert set(cache) == {"beta+", "beta-"}


def test_dual_beta_needs_both_keys_cached():
    meter, value_list = meter_on([100.0, 110.0, 99.0, 120.0, 125.0], [0.05, -0.1, 0.2, 0.01])
    assert meter.calculateDualBeta(None, {"beta+": 1, "beta-": 2}) == (True, (1, 2))
    cache = {"beta+": "stale"}
    flag, (plus, minus) = meter.calculateDualBeta(value_list, cache)
    assert flag is True and cache["beta+"] is plus and cache["beta-"] is minus


def test_dual_beta_repeated_date_takes_the_later_return():
    calls = []

    class Spy(PerformanceMeter):
        def _PerformanceMeter__calculateBetaMeta(self, market_ratio_list, portfoilo_ratio_list):
            calls.append(portfoilo_ratio_list)
            return (True, 0.0)

    meter = Spy()
    meter.market_ratio_dict = {"d1": 0.1, "d2": -0.1}
    value_list = [("d0", 100.0), ("d1", 110.0), ("d1", 121.0), ("d2", 60.5)]
    assert meter.calculateDualBeta(value_list)[0] is True
    # Up side: both d1 points, each with the return of the later d1 step (0.1).
    assert calls[0] == pytest.approx([0.1, 0.1]) and calls[1] == pytest.approx([-0.5])


def test_dual_beta_failed_kernel_is_warned(caplog):
    meter, value_list = meter_on([100.0, 110.0, 99.0, 120.0], [0.05, -0.1, 0.2], cls=KernelFails)
    cache = {}
    assert meter.calculateDualBeta(value_list, cache) == (False, None)
    assert [r.getMessage() for r in caplog.records] == ["calculateBetaMeta error"]
    assert cache == {}


def test_dual_beta_exception_is_false_none():
    meter, _ = meter_on([1.0, 1.0], [0.0])
    assert meter.calculateDualBeta([("a", 1.0), ("missing", 2.0)], {}) == (False, None)


def test_docstrings():
    assert PerformanceMeter.calculateBeta.__doc__ == "\n        计算beta\n        "
    assert PerformanceMeter.calculateTreynorRatio.__doc__ == (
        "\n        计算Treynor Measure，The resulting value represents the portfolio's return per unit risk.\n        "
    )
    assert PerformanceMeter.calculateDualBeta.__doc__ == "\n        计算beta的几种形式，\n        正确返回True, (beta+, beta-)\n        错误返回False, None\n        "
