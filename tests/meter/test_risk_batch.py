"""The risk measures in a batch run over the sample backtest and its benchmark."""
import json
import math

import numpy as np
import pytest

from vesmira.data import SAMPLE_DIR
from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter

RISK_KEYS = [
    "standard", "alpha", "beta", "sharpe_ratio", "information_ratio", "volatility", "benchmark_volatility",
    "max_volatility", "beta+", "beta-", "alpha+", "alpha-", "treynor_ratio", "calmar_ratio", "tracking_error",
    "downside_risk", "sortino",
]  # fmt: skip


@pytest.fixture(scope="module")
def run():
    meter = PerformanceMeter()
    backtest = json.loads((SAMPLE_DIR / "backtest.json").read_text(encoding="utf-8"))
    value_list = meter.getValueListFromBackTestJson(backtest)[1]
    assert meter.load(value_list[0][0], value_list[-1][0]) == (True, "load ok")
    flag, report = meter.batchMeasure(value_list)
    assert flag is True
    return meter, value_list, report["000300.SH"]


def test_batch_risk_measures_agree_with_numpy(run):
    meter, value_list, report = run
    # Every sample date is a trading day of the benchmark, so nothing is cut.
    assert [d for d, _ in value_list] == [d for d, _ in meter.market_price_list]
    values = np.array([v for _, v in value_list])
    bench = np.array([meter.market_ratio_dict[d] for d, _ in value_list[1:]])
    returns = np.diff(values) / values[:-1]
    excess = returns - bench
    expected = {
        "beta": np.cov(bench, returns)[0][1] / np.var(bench, ddof=1),
        "volatility": np.std(returns, ddof=1) * math.sqrt(250),
        "benchmark_volatility": np.std(bench, ddof=1) * math.sqrt(250),
        "max_volatility": (values.max() - values.min()) / values.min(),
        "standard": np.std(excess),
        "tracking_error": np.std(excess) * math.sqrt(250),
        "information_ratio": np.mean(excess) * 250 / (np.std(excess) * math.sqrt(250)),
        "downside_risk": math.sqrt(250 * np.sum(np.minimum(excess, 0) ** 2) / len(excess)),
    }
    up = bench > bench.mean()
    for key, side in (("beta+", up), ("beta-", ~up)):
        expected[key] = np.cov(bench[side], returns[side])[0][1] / np.var(bench[side], ddof=1)
    for key, value in expected.items():
        assert report[key] == float("%.4f" % value), key


def test_batch_reports_all_38_measures(run):
    _, _, report = run
    assert len(report) == 38 and set(RISK_KEYS) <= set(report)
    assert all(isinstance(v, float) and math.isfinite(v) for v in report.values())
