"""Return and trade statistics of the performance meter: yields and their
annualisation, drawdown and trade counts, daily-return statistics and the
Kelly score, excess-return statistics, top-percent shares and the scores.

Each test sets the meter's benchmark fields directly and, unless it is about
the day count, fixes the trading-day count by overriding `countCalendarDays`.
"""
import datetime
import logging
import math

import numpy as np
import pytest

from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter

LOGGER = "zvquant.system_log"


def dated(*values):
    """A DateValueList over consecutive calendar days."""
    start = datetime.date(2024, 1, 2)
    return [((start + datetime.timedelta(days=i)).strftime("%Y%m%d"), v) for i, v in enumerate(values)]


def meter_with(days=250, prices=(), bench_returns=(), **overrides):
    """A meter whose day count, benchmark closes and benchmark daily returns
    are given; keyword overrides replace methods by constant results."""
    overrides.setdefault("countCalendarDays", (True, days))
    methods = {name: (lambda self, *a, _r=result, **k: _r) for name, result in overrides.items()}
    meter = type("OverriddenMeter", (PerformanceMeter,), methods)()
    meter.market_price_list = dated(*prices)
    meter.market_ratio_list = dated(0, *bench_returns)[1:]
    return meter


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


def assert_traceback(result, *fragments):
    flag, text = result
    assert flag is False
    assert isinstance(text, str)
    for fragment in fragments:
        assert fragment in text


def same(actual, expected):
    if isinstance(expected, float) and math.isnan(expected):
        return isinstance(actual, float) and math.isnan(actual)
    if isinstance(expected, float):
        return actual == pytest.approx(expected, rel=1e-12, abs=1e-15)
    return actual == expected and type(actual) is type(expected)


# ------------------------------------------------------------------ yields


@pytest.mark.parametrize(
    "values, expected",
    [
        ((100.0, 110.0), 0.1),
        ((100, 105, 90), -0.1),
        (("100", "125.5"), 0.255),  # numeric texts convert as float() does
        ((42.0,), 0.0),
    ],
)
def test_yield(values, expected):
    cache = {}
    assert same(meter_with().calculateYield(dated(*values), cache)[1], expected)
    assert cache == {"yield": pytest.approx(expected)}


@pytest.mark.parametrize(
    "values, fragment",
    [((), "IndexError"), ((0.0,), "ZeroDivisionError"), ((0.0, 5.0), "float division"), (("x", 1.0), "ValueError")],
)
def test_yield_failures_store_nothing(values, fragment):
    cache = {}
    assert_traceback(meter_with().calculateYield(dated(*values), cache), fragment)
    assert cache == {}


@pytest.mark.parametrize(
    "prices, expected",
    [((10.0, 11.0), 0.1), ((10, 12), 0.2), ((7.5,), 0.0)],
)
def test_bench_yield_reads_the_market_prices_not_the_value_list(prices, expected):
    meter = meter_with(prices=prices)
    assert same(meter.calculateBenchYield("not read", {})[1], expected)


@pytest.mark.parametrize("prices, fragment", [((), "IndexError"), ((0, 4.0), "ZeroDivisionError")])
def test_bench_yield_failures(prices, fragment):
    assert_traceback(meter_with(prices=prices).calculateBenchYield(None), fragment)


@pytest.mark.parametrize(
    "days, values, expected",
    [
        (125, (100.0, 110.0), 1.1**2.0 - 1),
        (250, (100.0, 110.0), 0.1),
        (3, (100.0, 103.0), 1.03 ** (250.0 / 3) - 1),
        (125, (100.0, -50.0), (-0.5) ** 2.0 - 1),  # negative growth, whole exponent: real
        (125, (100.0, 0.0), -1.0),
    ],
)
def test_annualized_returns(days, values, expected):
    cache = {}
    flag, value = meter_with(days=days).calculateAnnualizedReturns(dated(*values), cache)
    assert flag is True and same(value, expected)
    assert list(cache) == ["yield", "annual_yield"]


def test_bench_annual_returns_annualise_the_market_prices():
    cache = {}
    meter = meter_with(days=125, prices=(10.0, 9.0, 11.0))
    assert same(meter.calculateBenchAnnuaReturns([], cache)[1], 1.1**2.0 - 1)
    assert list(cache) == ["benchmark_yield", "benchmark_annual_yield"]


@pytest.mark.parametrize(
    "prices, expected",
    [
        ((10.0, 11.0), 1.1**2.0 - 1),  # (1 + 0.2 - 0.1) ** 2 - 1, not the difference of the annual yields
        ((10.0,), 1.2**2.0 - 1),  # a single close yields 0
    ],
)
def test_exceed_annual_yield(prices, expected):
    cache = {}
    flag, value = meter_with(days=125, prices=prices).calcExceedAnnualYield(dated(100.0, 120.0), cache)
    assert flag is True and same(value, expected)
    assert list(cache) == ["yield", "benchmark_yield", "exceed_annual_yield"]


@pytest.mark.parametrize(
    "measure", ["calculateAnnualizedReturns", "calculateBenchAnnuaReturns", "calcExceedAnnualYield"]
)
@pytest.mark.parametrize("points", [(), (100.0,)])
def test_annualised_short_series_store_zero_without_sub_measures(measure, points):
    cache = {}
    meter = meter_with(prices=points)
    assert getattr(meter, measure)(dated(*points), cache) == (True, 0.0)
    assert list(cache) == [{"calculateAnnualizedReturns": "annual_yield",
                            "calculateBenchAnnuaReturns": "benchmark_annual_yield",
                            "calcExceedAnnualYield": "exceed_annual_yield"}[measure]]


@pytest.mark.parametrize(
    "measure, values, prices, overrides, expected, warned",
    [
        ("calculateAnnualizedReturns", (0.0, 5.0), (), {}, "getcalculateYield error", True),
        ("calculateBenchAnnuaReturns", (), (0.0, 5.0), {}, "getBenchYield error", True),
        ("calcExceedAnnualYield", (0.0, 5.0), (1.0, 2.0), {}, "getcalculateYield error", False),
        ("calcExceedAnnualYield", (1.0, 2.0), (), {}, "getBenchYield error", False),
        ("calculateAnnualizedReturns", (1.0, 2.0), (),
         {"countCalendarDays": (False, "no trading days")}, "getTradeDays error", True),
        ("calculateBenchAnnuaReturns", (), (1.0, 2.0),
         {"countCalendarDays": (False, "no trading days")}, "getTradeDays error", True),
        ("calcExceedAnnualYield", (1.0, 2.0), (1.0, 2.0),
         {"countCalendarDays": (False, "no trading days")}, "getTradeDays error", False),
    ],
)
def test_annualised_failures(caplog, measure, values, prices, overrides, expected, warned):
    caplog.set_level(logging.WARNING)
    cache = {}
    meter = meter_with(prices=prices, **overrides)
    assert getattr(meter, measure)(dated(*values), cache) == (False, expected)
    assert warnings_of(caplog) == ([expected] if warned else [])
    assert not {"annual_yield", "benchmark_annual_yield", "exceed_annual_yield"} & set(cache)


@pytest.mark.parametrize(
    "measure, values, prices",
    [
        ("calculateAnnualizedReturns", (100.0, -50.0), ()),
        ("calculateBenchAnnuaReturns", (), (100.0, -50.0)),
        ("calcExceedAnnualYield", (100.0, 90.0), (10.0, 30.0)),  # 1 - 0.1 - 2.0 < 0
    ],
)
def test_negative_growth_with_a_fractional_exponent_is_nan_not_complex(measure, values, prices):
    cache = {}
    flag, value = getattr(meter_with(days=3, prices=prices), measure)(dated(*values), cache)
    assert flag is True and isinstance(value, float) and math.isnan(value)
    assert math.isnan(cache[{"calculateAnnualizedReturns": "annual_yield",
                             "calculateBenchAnnuaReturns": "benchmark_annual_yield",
                             "calcExceedAnnualYield": "exceed_annual_yield"}[measure]])


def test_annualisation_overflow_fails_like_the_float_power():
    assert_traceback(meter_with(days=1).calculateAnnualizedReturns(dated(1.0, 30.0)), "OverflowError")


def test_annualised_yield_uses_a_cached_period_yield_unchanged():
    cache = {"yield": 0.44}
    assert same(meter_with(days=250).calculateAnnualizedReturns(dated(1.0, 2.0), cache)[1], 0.44)


def test_annualisation_counts_the_trading_days_of_the_value_list():
    class Calendar(PerformanceMeter):
        def get_all_trade_days(self):
            return ["20240102", "20240103", "20240104", "20240105"]

    meter = Calendar()
    meter.market_price_list = dated(10.0, 10.0, 12.1)
    # 20240102 .. 20240104: two trading days counted, so the exponent is 125
    assert same(meter.calculateAnnualizedReturns(dated(100.0, 105.0, 110.0))[1], 1.1**125.0 - 1)
    assert same(meter.calculateBenchAnnuaReturns(None)[1], 1.21**125.0 - 1)


def test_annualisation_without_a_cache_leaves_no_trace():
    meter = meter_with(days=125)
    assert same(meter.calculateAnnualizedReturns(dated(100.0, 110.0))[1], 0.21)
    assert same(meter.calculateAnnualizedReturns(dated(100.0, 120.0))[1], 0.44)


# ------------------------------------------------ drawdown and trade counts

PATH = dated(100, 150, 130, 130, 160)  # changes +50, -20, 0, +30


@pytest.mark.parametrize(
    "values, expected",
    [
        ((100, 120, 90, 130), 0.25),
        ((100, 150, 130, 130, 160), 20 / 150),
        ((1.0, 2.0, 4.0), 0.0),
        ((100.0, 200.0, 50.0), 0.75),
        ((7.0,), 0.0),
        ((100.0, float("nan"), 50.0), float("nan")),
    ],
)
def test_max_drawdown(values, expected):
    assert same(meter_with().calculateMaxDrawdown(dated(*values))[1], expected)


@pytest.mark.parametrize(
    "values, fragment", [((), "IndexError"), ((0.0, 1.0), "ZeroDivisionError"), ((-1.0, 0.0), "ZeroDivisionError")]
)
def test_max_drawdown_failures(values, fragment):
    cache = {}
    assert_traceback(meter_with().calculateMaxDrawdown(dated(*values), cache), fragment)
    assert cache == {}


@pytest.mark.parametrize(
    "values, trade, win, loss, ratio",
    [
        ((100, 150, 130, 130, 160), 4, 2, 2, 3.9998000099995),
        ((), -1, 0, 0, 0.0),
        ((5.0,), 0, 0, 0, 0.0),
        ((5.0, 5.0, 5.0), 2, 0, 2, 0.0),
        ((1.0, 2.0, 4.0), 2, 2, 0, 3.0 / 0.001),
        ((1.0, float("nan"), 4.0), 2, 0, 0, 0.0),
    ],
)
def test_trade_counts_and_money_ratio(values, trade, win, loss, ratio):
    meter, series = meter_with(), dated(*values)
    assert meter.calculateTradeTimes(series) == (True, trade)
    assert meter.calculateWinTimes(series) == (True, win)
    assert meter.calculateLossTimes(series) == (True, loss)
    flag, value = meter.calculateAssetWinLossRatio(series)
    assert flag is True and same(value, ratio)


def test_counts_are_ints():
    meter = meter_with()
    for measure in ("calculateTradeTimes", "calculateWinTimes", "calculateLossTimes"):
        assert type(getattr(meter, measure)(PATH)[1]) is int


def test_interval_measures_share_the_change_series():
    cache = {}
    meter = meter_with()
    meter.calculateWinTimes(PATH, cache)
    assert list(cache) == ["DetaList", "win_times"]
    cache["DetaList"] = [1.0, -1.0, 0.0, float("nan")]  # later measures count over what is stored
    assert meter.calculateLossTimes(PATH, cache) == (True, 2)
    assert same(meter.calculateAssetWinLossRatio(PATH, cache)[1], 1.0 / 1.001)


def test_failed_change_series(caplog):
    caplog.set_level(logging.WARNING)
    meter = meter_with(getShouyiList=(False, "boom"))
    for measure in ("calculateWinTimes", "calculateLossTimes"):
        flag, text = getattr(meter, measure)(PATH)  # the flag is not looked at: counting over the text fails
        assert flag is False and text != "getShouyiList error"
    assert warnings_of(caplog) == []
    assert meter.calculateAssetWinLossRatio(PATH) == (False, "getShouyiList error")
    assert warnings_of(caplog) == ["getShouyiList error"]


@pytest.mark.parametrize("result", [(True,), (True, [1.0], "extra"), None])
def test_a_sub_result_that_is_not_a_pair_fails(result):
    meter = meter_with(getShouyiList=result)
    for measure in ("calculateWinTimes", "calculateAverageYield", "calculateAssetWinLossRatio"):
        assert_traceback(getattr(meter, measure)(PATH), "unpack")


# ------------------------------------------- daily returns and Kelly score

KELLY = dated(100, 125, 100, 100, 125)  # returns 0.25, -0.2, 0.0, 0.25


@pytest.mark.parametrize(
    "measure, expected",
    [
        ("calculateAverageWinYield", 0.25),
        ("calculateAverageLossYield", -0.1),
        ("calculateAverageWinLossRatio", 0.25 / 0.100001),
        ("calculateWinRate", 2 / 4.001),
        ("calculateAverageYield", 0.075),
        ("calculateKellyScore", 2 / 4.001 - (1 - 2 / 4.001) / (0.25 / 0.100001)),
    ],
)
def test_daily_return_statistics(measure, expected):
    flag, value = getattr(meter_with(), measure)(KELLY, {})
    assert flag is True and same(value, expected)


def test_kelly_score_worked_value():
    assert meter_with().calculateKellyScore(KELLY)[1] == pytest.approx(0.2998230, abs=5e-8)


def test_kelly_fills_the_cache_of_its_sub_measures():
    cache = {}
    meter_with().calculateKellyScore(KELLY, cache)
    assert set(cache) == {"kelly_score", "win_rate", "average_win_loss_ratio", "average_win_yield",
                          "average_loss_yield", "RatioList"}


NAN = float("nan")


@pytest.mark.parametrize(
    "values, win, loss, ratio, rate, average, kelly",
    [
        # one point: no daily returns
        ((100.0,), NAN, NAN, NAN, (False, "no shouyi list"), NAN, (False, "calculateWinRate error")),
        # only gains
        ((1.0, 2.0, 4.0), 1.0, NAN, NAN, (True, 2 / 2.001), 1.0, (True, NAN)),
        # no gain
        ((4.0, 2.0, 2.0), NAN, -0.25, NAN, (True, 0.0), -0.25, (True, NAN)),
        # a NaN return is neither a gain nor a loss but counts in the win rate
        ((1.0, 2.0, NAN, 1.0), 1.0, NAN, NAN, (True, 1 / 3.001), NAN, (True, NAN)),
    ],
)
def test_daily_return_statistics_edges(values, win, loss, ratio, rate, average, kelly):
    meter, series = meter_with(), dated(*values)
    assert same(meter.calculateAverageWinYield(series)[1], win)
    assert same(meter.calculateAverageLossYield(series)[1], loss)
    assert same(meter.calculateAverageWinLossRatio(series)[1], ratio)
    assert same(meter.calculateAverageYield(series)[1], average)
    for measure, expected in (("calculateWinRate", rate), ("calculateKellyScore", kelly)):
        flag, value = getattr(meter, measure)(series)
        assert flag is expected[0] and same(value, expected[1])


@pytest.mark.parametrize(
    "measure, expected, warned",
    [
        ("calculateAverageWinYield", "getShouyiList error", ["getShouyiList error"]),
        ("calculateAverageLossYield", "getShouyiList error", ["getShouyiList error"]),
        ("calculateWinRate", "getShouyiList error", []),
        ("calculateAverageYield", "getShouyiList error", []),
        ("calculateAverageWinLossRatio", "calculateAverageWinYield error",
         ["getShouyiList error", "calculateAverageWinYield error"]),
        ("calculateKellyScore", "calculateWinRate error", ["calculateWinRate error"]),
    ],
)
def test_daily_return_statistics_when_the_returns_fail(caplog, measure, expected, warned):
    caplog.set_level(logging.WARNING)
    cache = {}
    # a zero value before the last point makes the daily returns fail
    assert getattr(meter_with(), measure)(dated(100.0, 0.0, 50.0), cache) == (False, expected)
    assert warnings_of(caplog) == warned
    assert cache == {}


@pytest.mark.parametrize(
    "overrides, expected, warned",
    [
        ({"calculateAverageLossYield": (False, "x")}, ("calculateAverageWinLossRatio", "calculateAverageLossYield error"),
         ["calculateAverageLossYield error"]),
        ({"calculateAverageWinLossRatio": (False, "x")}, ("calculateKellyScore", "calculateAverageWinLossRatio error"),
         ["calculateAverageWinLossRatio error"]),
        ({"calculateAverageWinLossRatio": (True, 0)}, ("calculateKellyScore", None), []),
        ({"calculateWinRate": (None, 0.5), "calculateAverageWinLossRatio": (0, 2.0)},
         ("calculateKellyScore", 0.25), []),  # only the False object fails a sub-result
    ],
)
def test_sub_measure_results_of_ratio_and_kelly(caplog, overrides, expected, warned):
    caplog.set_level(logging.WARNING)
    measure, value = expected
    flag, got = getattr(meter_with(**overrides), measure)(KELLY, {})
    assert (flag, got) == ((True, value) if isinstance(value, float) else (False, value))
    assert warnings_of(caplog) == warned


def test_kelly_uses_cached_sub_results():
    assert meter_with().calculateKellyScore(KELLY, {"average_win_loss_ratio": 0.0}) == (False, None)
    flag, value = meter_with().calculateKellyScore(KELLY, {"win_rate": 0.5, "average_win_loss_ratio": 4.0})
    assert same(value, 0.375)


# ---------------------------------------------------- excess-return statistics

# strategy returns 0.5, -0.25, 0, 0.75 against a flat benchmark
EXCESS = dated(100.0, 150.0, 112.5, 112.5, 196.875)


@pytest.mark.parametrize(
    "values, bench, average, beat",
    [
        (EXCESS, (0, 0, 0, 0), 0.25, 0.5),
        (dated(100.0, 110.0, 99.0), (0.1, -0.1), 0.0, 0.0),
        (dated(100.0, 110.0, 99.0), (0.05, -0.2), 0.075, 1.0),
    ],
)
def test_excess_return_statistics(values, bench, average, beat):
    meter = meter_with(bench_returns=bench)
    assert meter.calculateAverage_Extra_Yield(values)[1] == pytest.approx(average, abs=1e-15)
    assert meter.calculateBenchmarkWinRate(values) == (True, beat)


def test_empty_excess_series():
    meter, cache = meter_with(), {}
    flag, value = meter.calculateAverage_Extra_Yield(dated(100.0), {})
    assert flag is True and math.isnan(value)
    assert meter.calculateBenchmarkWinRate(dated(100.0), cache) == (False, "no delta shouyi list")
    assert set(cache) == {"DeltaShouyiList", "RatioList"}


def test_excess_statistics_when_the_series_fails(caplog):
    caplog.set_level(logging.WARNING)
    meter = meter_with(bench_returns=(0.1, 0.2))  # three strategy returns against two
    series = dated(1.0, 2.0, 3.0, 4.0)
    assert meter.calculateAverage_Extra_Yield(series) == (False, "get getDeltaShouyiList error")
    assert meter.calculateBenchmarkWinRate(series) == (False, "getDeltaShouyiList error")
    assert warnings_of(caplog) == []


def test_excess_statistics_share_the_cached_series():
    cache = {"DeltaShouyiList": [0.5, -0.25, 0.0, 0.75]}
    meter = meter_with()
    assert meter.calculateBenchmarkWinRate("not read", cache) == (True, 0.5)
    assert meter.calculateAverage_Extra_Yield("not read", cache) == (True, 0.25)


# -------------------------------------------------------- top-percent share


def share(side, group):
    return sum(side[:group]) * 100.0 / np.sum(side)


GAINS_100 = [0.001 * (i + 1) for i in range(100)]


@pytest.mark.parametrize(
    "returns, percent, group, key",
    [
        (GAINS_100[:1], 0.05, 1, "top5Win_ratio"),
        (GAINS_100[:19], 0.05, 1, "top5Win_ratio"),
        (GAINS_100[:20], 0.05, 2, "top5Win_ratio"),
        (GAINS_100[:39], 0.05, 2, "top5Win_ratio"),
        (GAINS_100[:40], 0.05, 3, "top5Win_ratio"),
        (GAINS_100, 0.05, 6, "top5Win_ratio"),
        (GAINS_100[:30], 1.5, 30, "top5Win_ratio"),
        ([-x for x in GAINS_100[:40]] + [0.0, 0.02], -0.05, 3, "Low5WinRatio"),
        ([-x for x in GAINS_100[:40]] + [0.0, 0.02], 0, 1, "Low5WinRatio"),
    ],
)
def test_top_percent_share(returns, percent, group, key):
    gains = percent > 0
    side = sorted((r for r in returns if (r > 0 if gains else r <= 0)), reverse=gains)
    cache = {"RatioList": list(reversed(returns))}
    flag, value = meter_with().calculateTopPercentIncomeRatio("not read", percent, measure_dict=cache)
    assert flag is True and same(value, share(side, group))
    assert set(cache) == {"RatioList", key}


def long_returns(seed):
    """Daily returns past the length from which a side is radix sorted:
    repeated values, flat days (some of them -0.0) and the smallest numbers."""
    rng = np.random.default_rng(seed)
    returns = rng.normal(0.0002, 0.01, 3000).tolist()
    returns[1::50] = returns[:-1:50]  # each the same as the one before
    returns[2::50] = [r * (1 + 2**-52) for r in returns[1::50]]  # and one just beside it
    returns[::97] = [0.0] * len(returns[::97])
    returns[5::211] = [-0.0] * len(returns[5::211])
    returns[:2] = [5e-324, -5e-324]
    return returns


def close_returns(seed):
    """Returns within a few hundred units in the last place of one another,
    so that the last bits of each decide the order."""
    rng = np.random.default_rng(seed)
    steps = rng.integers(0, 600, 3000)
    return [float(np.float64(0.01) * (1 + int(k) * 2.0**-52) * (1 if i % 2 else -1)) for i, k in enumerate(steps)]


@pytest.mark.parametrize("series", [long_returns, close_returns])
@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("percent", [0.05, -0.05, 0.5, -1.0])
def test_top_percent_share_of_long_series(series, seed, percent):
    returns = series(seed)
    gains = percent > 0
    side = sorted((r for r in returns if (r > 0 if gains else r <= 0)), reverse=gains)
    assert len(side) > 1000
    group = min(int(len(side) * abs(percent)) + 1, len(side))
    flag, value = meter_with().calculateTopPercentIncomeRatio("not read", percent, measure_dict={"RatioList": returns})
    assert flag is True and value == share(side, group)


def test_top_percent_share_from_values_with_the_default_percent():
    values = dated(100.0, 110.0, 99.0, 108.9, 108.9)  # returns 0.1, -0.1, 0.1, 0
    flag, value = meter_with().calculateTopPercentIncomeRatio(values)
    assert flag is True and value == pytest.approx(50.0)


def test_top_percent_cache_keys_follow_the_sign():
    meter, cache = meter_with(), {"top5Win_ratio": "cached", "RatioList": [0.1, -0.2, -0.1]}
    assert meter.calculateTopPercentIncomeRatio(None, 0.3, measure_dict=cache) == (True, "cached")
    flag, value = meter.calculateTopPercentIncomeRatio(None, -0.3, measure_dict=cache)
    assert same(value, share([-0.2, -0.1], 1))
    assert cache["Low5WinRatio"] == value and cache["top5Win_ratio"] == "cached"


@pytest.mark.parametrize(
    "returns, percent",
    [
        ([0.1, 0.2], 0),
        ([0.1, 0.2], -0.05),
        ([-0.1, 0.0], 0.05),
        ([0.0, 0.0, 0.3], 0),  # zero total on the loss side
        ([], 0.05),
        ([float("nan")], 0.05),
    ],
)
def test_top_percent_share_without_a_side(caplog, returns, percent):
    caplog.set_level(logging.WARNING)
    cache = {"RatioList": returns}
    result = meter_with().calculateTopPercentIncomeRatio(None, percent, measure_dict=cache)
    assert result == (False, "No Trade list")
    assert warnings_of(caplog) == [] and set(cache) == {"RatioList"}


def test_top_percent_share_failures(caplog):
    caplog.set_level(logging.WARNING)
    meter = meter_with()
    assert meter.calculateTopPercentIncomeRatio(dated(1.0, 0.0, 2.0)) == (False, "getShouyiList error")
    assert warnings_of(caplog) == ["getShouyiList error"]
    assert_traceback(meter.calculateTopPercentIncomeRatio(dated(1.0, 2.0), "x"), "TypeError")
    assert_traceback(meter.calculateTopPercentIncomeRatio(dated(1.0, 2.0), float("inf")), "OverflowError")


@pytest.mark.parametrize(
    "method, record, expected",
    [
        ("maxIncomeRatio", {"maxIncome": 50, "averageProfitYield": 10, "profitTimes": 20}, (True, 25.0)),
        ("minIncomeRatio", {"minIncome": -30, "averageLoseYield": -5, "lossesTimes": 12}, (True, 50.0)),
        ("maxIncomeRatio", {"maxIncome": 50, "averageProfitYield": 10, "profitTimes": 0}, (False, None)),
        ("maxIncomeRatio", {"averageProfitYield": 10, "profitTimes": 20}, (False, None)),
        ("minIncomeRatio", {"minIncome": "a", "averageLoseYield": -5, "lossesTimes": 12}, (False, None)),
        ("minIncomeRatio", None, (False, None)),
    ],
)
def test_income_ratios(method, record, expected):
    assert getattr(meter_with(), method)(record) == expected


# ---------------------------------------------------------------- scores

FUTURES_TERMS = ["calculateSharpeRatio", "calculateAnnualizedReturns", "calculateMaxDrawdown"]
STOCK_TERMS = ["calculateSharpeRatio", "calculateYield", "calculateBenchYield", "calculateVolatility",
               "calculateMaxDrawdown"]


@pytest.mark.parametrize(
    "measure, terms, values, expected",
    [
        ("calculateFuturesScore", FUTURES_TERMS, (1.2, 0.25, 0.1), 0.6),
        ("calculateStockScore", STOCK_TERMS, (1.0, 0.2, 0.05, 0.2, 0.1), 0.4),
    ],
)
def test_score_weights(measure, terms, values, expected):
    cache = {}
    meter = meter_with(**{t: (True, v) for t, v in zip(terms, values)})
    flag, value = getattr(meter, measure)(dated(1.0, 2.0), cache)
    assert flag is True and value == pytest.approx(expected, rel=1e-12)
    assert list(cache) == [{"calculateFuturesScore": "futures_score", "calculateStockScore": "stock_score"}[measure]]


@pytest.mark.parametrize("measure, terms", [("calculateFuturesScore", FUTURES_TERMS),
                                            ("calculateStockScore", STOCK_TERMS)])
def test_score_stops_at_the_first_failed_term(measure, terms):
    for failing in range(len(terms)):
        calls = []

        def term(name, result):
            def method(self, *args, **kwargs):
                calls.append(name)
                return result
            return method

        methods = {t: term(t, (False, "x") if i == failing else (True, 1.0)) for i, t in enumerate(terms)}
        meter = type("M", (PerformanceMeter,), methods)()
        assert getattr(meter, measure)(dated(1.0, 2.0), {}) == (False, terms[failing] + " error")
        assert calls == terms[: failing + 1]


def test_scores_over_real_terms_with_a_fixed_sharpe_ratio():
    meter = meter_with(days=125, prices=(10.0, 11.0), calculateSharpeRatio=(True, 1.5),
                       calculateVolatility=(True, 0.3))
    values = dated(100.0, 120.0, 90.0, 132.0)  # yield 0.32, drawdown 0.25
    futures = 1.5 * 0.4 + (1.32**2.0 - 1) * 0.4 + 0.25 * 0.2
    stock = 1.5 * 0.3 + (0.32 - 0.1) * 0.3 + 0.3 * 0.15 + 0.25 * 0.25
    assert same(meter.calculateFuturesScore(values)[1], futures)
    assert same(meter.calculateStockScore(values)[1], stock)


def test_a_cached_score_is_answered_without_terms():
    meter = meter_with(calculateSharpeRatio=(False, "must not be called"))
    assert meter.calculateStockScore(None, {"stock_score": 7}) == (True, 7)
    assert meter.calculateFuturesScore(None, {"futures_score": 8}) == (True, 8)


# ------------------------------------------------------------ call forms


class Spy:
    """Records how a measure calls the methods it builds on: each argument is
    named by what it is (the value list, the cache, ...)."""

    def __init__(self, meter, names):
        self.calls, self.depth = [], 0
        for name in names:
            setattr(meter, name, self.wrap(getattr(meter, name), name))

    def wrap(self, method, name):
        def spy(*args, **kwargs):
            if self.depth == 0:
                self.calls.append((name, tuple(map(self.label, args)),
                                   {k: self.label(v) for k, v in kwargs.items()}))
            self.depth += 1
            try:
                return method(*args, **kwargs)
            finally:
                self.depth -= 1
        return spy

    def label(self, arg):
        return self.names.get(id(arg), arg)


SPIED = ["getShouyiList", "getDeltaShouyiList", "countCalendarDays", "calculateYield", "calculateBenchYield",
         "calculateAverageWinYield", "calculateAverageLossYield", "calculateWinRate",
         "calculateAverageWinLossRatio", "calculateSharpeRatio", "calculateAnnualizedReturns",
         "calculateMaxDrawdown", "calculateVolatility"]
SHOUYI = ("getShouyiList", ("vl",), {"measure_dict": "cache"})
CHANGES = ("getShouyiList", ("vl",), {"ratio": False, "measure_dict": "cache"})


@pytest.mark.parametrize(
    "measure, expected",
    [
        ("calculateAnnualizedReturns", [("calculateYield", ("vl",), {"measure_dict": "cache"}),
                                        ("countCalendarDays", ("first", "last"), {})]),
        ("calculateBenchAnnuaReturns", [("calculateBenchYield", ("prices",), {"measure_dict": "cache"}),
                                        ("countCalendarDays", ("bench first", "bench last"), {})]),
        ("calcExceedAnnualYield", [("calculateYield", ("vl",), {"measure_dict": "cache"}),
                                   ("calculateBenchYield", ("vl",), {"measure_dict": "cache"}),
                                   ("countCalendarDays", ("first", "last"), {})]),
        ("calculateWinTimes", [CHANGES]),
        ("calculateLossTimes", [CHANGES]),
        ("calculateAssetWinLossRatio", [CHANGES]),
        ("calculateAverageWinYield", [SHOUYI]),
        ("calculateAverageLossYield", [SHOUYI]),
        ("calculateWinRate", [SHOUYI]),
        ("calculateAverageYield", [SHOUYI]),
        ("calculateTopPercentIncomeRatio", [SHOUYI]),
        ("calculateAverageWinLossRatio", [("calculateAverageWinYield", ("vl", "cache"), {}),
                                          ("calculateAverageLossYield", ("vl", "cache"), {})]),
        ("calculateKellyScore", [("calculateWinRate", ("vl",), {"measure_dict": "cache"}),
                                 ("calculateAverageWinLossRatio", ("vl",), {"measure_dict": "cache"})]),
        ("calculateAverage_Extra_Yield", [("getDeltaShouyiList", ("vl",), {"measure_dict": "cache"})]),
        ("calculateBenchmarkWinRate", [("getDeltaShouyiList", ("vl", "cache"), {})]),
        ("calculateFuturesScore", [(t, ("vl",), {}) for t in FUTURES_TERMS]),
        ("calculateStockScore", [(t, ("vl",), {}) for t in STOCK_TERMS]),
    ],
)
def test_sub_calls_are_made_by_name_in_the_documented_form(measure, expected):
    meter = meter_with(days=125, prices=(10.0, 10.5, 11.0), bench_returns=(0.05, 0.0476),
                       calculateSharpeRatio=(True, 1.0), calculateVolatility=(True, 0.2))
    values, cache = dated(100.0, 125.0, 110.0), {}
    spy = Spy(meter, [name for name in SPIED if name != measure])
    spy.names = {id(values): "vl", id(cache): "cache", id(meter.market_price_list): "prices",
                 id(values[0][0]): "first", id(values[-1][0]): "last",
                 id(meter.market_price_list[0][0]): "bench first", id(meter.market_price_list[-1][0]): "bench last"}
    if measure in ("calculateFuturesScore", "calculateStockScore"):
        flag, _ = getattr(meter, measure)(values, cache)
    else:
        flag, _ = getattr(meter, measure)(values, measure_dict=cache)
    assert flag is True
    assert spy.calls == expected


# ------------------------------------------------------------- docstrings

DOCS = {
    "calculateYield": ["计算策略收益率value_list = [(date, value), (date, value)]"],
    "calculateBenchYield": ["计算基准收益率self.market_price_list = [(date, value), (date, value)],默认沪深300"],
    "calculateAnnualizedReturns": ["计算年化收益率value_list = [(date, value), (date, value)]"],
    "calculateBenchAnnuaReturns": ["计算基准年化收益率self.market_price_list = [(date, value), (date, value)],默认沪深300"],
    "calcExceedAnnualYield": ["计算超额收益率value_list = [(date, value), (date, value)]"],
    "calculateMaxDrawdown": ["计算最大回撤率:value_list=[(date, value), (date, value)]"],
    "calculateTradeTimes": ["计算交易次数"],
    "calculateWinTimes": ["计算盈利次数"],
    "calculateLossTimes": ["计算亏损次数"],
    "calculateAssetWinLossRatio": ["计算资产盈亏比: averageLossRatio = all_win_money *1./(all_lose_money + 0.001)"],
    "calculateAverageWinYield": ["计算平均盈利率: all_win_rate *1.0 / (win_times + 0.001)"],
    "calculateAverageLossYield": ["计算平均亏损率: all_lose_rate *1.0 / (lose_times + 0.001)"],
    "calculateAverageWinLossRatio": [
        "计算平均盈亏率比: AvgWinLossRatio = avg_win_yield *1./(avg_lose_yield + 0.000001)"],
    "calculateWinRate": ["计算胜率value_list = [(date, value), (date, value)]"],
    "calculateAverageYield": ["计算平均收益率"],
    "calculateKellyScore": ["计算keylly公式的得分，f = (bp - q) / b =", "b = 平均获利 / 平均损失， p = 胜率，q = 败率",
                            "f = 胜率 - (败率/盈亏比)"],
    "calculateAverage_Extra_Yield": ["计算收益率相对于基准的超额收益率的均值"],
    "calculateBenchmarkWinRate": ["计算每日收益相对于基准收益的胜率", ":param value_list: 每日",
                                  ":param measure_dict: 各指标值", ":return: (flag, win_rate)"],
    "calculateTopPercentIncomeRatio": ["计算收益最高（最低）的percent比例的总, 已乘过100",
                                       "percent > 0 计算收益最高的，percent < 0 计算亏损的，也就是收益最低的"],
    "maxIncomeRatio": ["计算最大一次收益的占总收益的比率， 表达系统的收益不是由少数情况决定"],
    "minIncomeRatio": ["计算最大一次亏损的占总亏损的比率， 表达系统的亏损是由少数情况决定"],
    "calculateFuturesScore": ["计算期货综合评分:期货评分标准0.4夏普比率0.4年化收益率0.2最大回撤"],
    "calculateStockScore": ["计算股票综合评分:股票评分标准0.3夏普比率0.3超额收益率0.15年化波动率0.25最大回撤"],
}


@pytest.mark.parametrize("method, lines", DOCS.items())
def test_docstrings(method, lines):
    indent = "\n        "
    assert getattr(PerformanceMeter, method).__doc__ == indent + indent.join(lines) + indent


def test_keyword_arguments_and_defaults():
    meter = meter_with()
    cache = {"RatioList": [0.1, 0.2]}
    assert meter.calculateTopPercentIncomeRatio(value_list=None, measure_dict=cache) == \
        meter.calculateTopPercentIncomeRatio(None, 0.05, cache)
    assert meter.maxIncomeRatio(backtest_json={"maxIncome": 1, "averageProfitYield": 1, "profitTimes": 4}) \
        == (True, 25.0)
    with pytest.raises(TypeError):
        meter.calculateYield(dated(1.0), {}, 3)
