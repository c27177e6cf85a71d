"""The return and trade statistics in a batch run: every key is reported,
with the value the measure gives on its own, reduced to four decimals.

The Sharpe ratio and the volatility that the scores build on are fixed by a
subclass, so these runs test the scores' own part.
"""
import json
import logging
import math

import pytest

from vesmira.data import SAMPLE_DIR
from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter

RETURN_KEYS = [
    "yield", "benchmark_yield", "annual_yield", "benchmark_annual_yield", "exceed_annual_yield",
    "max_drawdown", "trade_times", "win_times", "loss_times", "win_loss_ratio",
    "average_win_yield", "average_loss_yield", "average_win_loss_ratio", "win_rate", "average_yield",
    "kelly_score", "average_extra_yield", "benchmark_win_rate", "top5Win_ratio", "stock_score", "futures_score",
]

DAYS = ["20240102", "20240103", "20240104", "20240105", "20240108", "20240109"]
FIXED_RISK = {
    "calculateSharpeRatio": lambda self, value_list, measure_dict=None: (True, 1.25),
    "calculateVolatility": lambda self, value_list, measure_dict=None: (True, 0.18),
}


def scored(base):
    return type("ScoredMeter", (base,), dict(FIXED_RISK))


def reported(value):
    return None if math.isnan(value) or math.isinf(value) else float("%.4f" % value)


@pytest.fixture
def loaded(make_meter):
    def load(closes, days=DAYS):
        meter = scored(type(make_meter()))({"000300.SH": list(zip(days, closes))}, days)
        assert meter.load(days[0], days[-1]) == (True, "load ok")
        return meter
    return load


def test_default_batch_reports_every_return_statistic(loaded, caplog):
    caplog.set_level(logging.WARNING)
    closes = [100.0, 101.0, 99.0, 102.0, 104.0, 103.0]
    values = list(zip(DAYS, [1000.0, 1010.0, 990.0, 1030.0, 1030.0, 1060.0]))
    flag, result = loaded(closes).batchMeasure(values)
    assert flag is True
    report = result["000300.SH"]
    direct = loaded(closes)  # each measure on its own, without a cache
    for key in RETURN_KEYS:
        own_flag, value = direct.getMeasureFunction(key)(values)
        assert own_flag is True, key
        assert report[key] == reported(value), key
    assert report["trade_times"] == 5.0
    keys = list(report)
    assert keys.index("yield") < keys.index("annual_yield")
    warned = {r.getMessage() for r in caplog.records}
    assert not [key for key in RETURN_KEYS if "calculate measure %s fail-warn" % key in warned]


def test_batch_reports_an_annualised_yield_without_a_real_value_as_none(loaded, caplog):
    caplog.set_level(logging.WARNING)
    # four points: three trading days, so the exponent 250 / 3 is fractional,
    # and the strategy ends below zero
    values = list(zip(DAYS[:4], [100.0, 80.0, -20.0, -50.0]))
    meter = loaded([100.0, 101.0, 102.0, 103.0], DAYS[:4])
    flag, result = meter.batchMeasure(values, white_list=["annual_yield", "exceed_annual_yield", "yield"])
    assert flag is True
    assert result["000300.SH"] == {"yield": -1.5, "annual_yield": None, "exceed_annual_yield": None}
    assert not [r for r in caplog.records if "convert measure" in r.getMessage()]


def test_sample_backtest_reports_every_return_statistic():
    record = json.loads((SAMPLE_DIR / "backtest.json").read_text())
    meter = scored(PerformanceMeter)()
    flag, values = meter.getValueListFromBackTestJson(record)
    assert flag is True
    assert meter.load(values[0][0], values[-1][0]) == (True, "load ok")
    flag, result = meter.batchMeasure(values)
    assert flag is True
    report = result[None]
    for key in RETURN_KEYS:
        assert isinstance(report[key], float), key
    assert report["trade_times"] == len(meter.modValueList(values)) - 1
