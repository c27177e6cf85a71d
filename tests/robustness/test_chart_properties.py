"""Hostile records to the result chart.

Any total values (NaN, infinities, zeros, negatives, integers, none at all)
give the drawdown positions that the chart's numpy steps give
(tests/models/drawdown.py), or the same exception; summary values of any type
are drawn or refused with a Python exception; malformed records raise one;
and no strategy name puts a file outside the directory it is written to.
"""
import math
import os
import tempfile

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from vesmira.mod.analyser import plot  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore:Glyph .* missing from font")  # no CJK font is set up here

# VESMIRA_FUZZ_SCALE multiplies the example counts for a longer hunt.
SCALE = float(os.environ.get("VESMIRA_FUZZ_SCALE", "1"))


def fuzz(examples):
    return settings(max_examples=int(examples * SCALE), deadline=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


SUMMARY = {
    "strategy_file": "fuzz", "strategy_name": "fuzz", "total_returns": 0.1, "annualized_returns": 0.05,
    "alpha": 0.01, "beta": 1.0, "sharpe": 1.0, "sortino": 1.0, "information_ratio": 0.1, "volatility": 0.2,
    "tracking_error": 0.1, "downside_risk": 0.1, "max_drawdown": 0.1,
}
MEASURE_KEYS = [k for k in SUMMARY if k not in ("strategy_file", "strategy_name")] + [
    "benchmark_total_returns", "benchmark_annualized_returns"]


def record(values, summary=None, **extra):
    portfolio = pd.DataFrame({"unit_net_value": values, "units": 1},
                             index=pd.date_range("2020-01-01", periods=len(values)))
    return dict({"summary": dict(SUMMARY, **(summary or {})), "portfolio": portfolio}, **extra)


def drawn(result_dict, savefile=None):
    """Draws without showing; the outcome and, for a drawn chart, the
    positions read from its markers. Closes every figure."""
    try:
        plot.plot_result(result_dict, False, savefile)
    except Exception as exc:
        plt.close("all")
        return type(exc), None
    fig = plt.gcf() if plt.get_fignums() else None
    positions = None
    if fig is not None:
        index = result_dict["portfolio"].index
        markers = {line.get_marker(): [index.get_loc(x) for x in line.get_xdata()] for line in fig.axes[1].get_lines()
                   if line.get_marker() in ("v", "D")}
        (end, start), (first, last) = markers["v"], markers["D"]
        positions = (start, end, first, last)
    plt.close("all")
    return None, positions


def outcome(steps, values):
    """The positions `steps` find in `values`, or the exception type they raise."""
    try:
        return None, steps(values)
    except Exception as exc:
        return type(exc), None


special = st.sampled_from([0.0, -0.0, math.nan, math.inf, -math.inf, 1.0, -1.0])
float_values = st.lists(st.one_of(special, st.floats(-1e6, 1e6), st.floats()), max_size=300)
int_values = st.lists(st.integers(-10**6, 10**6), max_size=300)
# Few distinct values in short series meet ties, zeros and NaNs in every order.
few_values = st.lists(st.sampled_from([0.0, math.nan, 1.0, 2.0, -1.0, math.inf]), max_size=8)


@fuzz(300)
@given(st.one_of(float_values, int_values, few_values))
def test_positions_are_numpy_s(reference_model, values):
    assert drawn(record(values)) == outcome(reference_model("drawdown").numpy_positions, values)


any_value = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(), st.text(max_size=5), st.complex_numbers(),
    st.decimals(allow_nan=True), st.fractions(), st.lists(st.integers(), max_size=2), st.just(object()),
    st.sampled_from([np.int64(7), np.float32(0.5), np.nan]))


@fuzz(200)
@given(st.dictionaries(st.sampled_from(MEASURE_KEYS), any_value))
def test_any_summary_values_draw_or_raise(values):
    error, positions = drawn(record([1.0, 1.2, 0.9], summary=values))
    if error is None:
        assert positions == (1, 2, 1, 2)
    else:
        assert issubclass(error, (TypeError, ValueError, OverflowError))


def malformed(base):
    return st.one_of(
        st.builds(lambda key: {k: v for k, v in base.items() if k != key}, st.sampled_from(list(base))),
        st.builds(lambda key, value: dict(base, **{key: value}), st.sampled_from(list(base)),
                  st.one_of(st.none(), st.integers(), st.text(max_size=3), st.just(pd.DataFrame()),
                            st.just(pd.DataFrame({"unit_net_value": ["a", "b"], "units": 1})),
                            st.just(pd.DataFrame({"unit_net_value": [1.0], "units": [1.0]}, index=["x"])),
                            st.just(pd.DataFrame({"close": [1.0, 2.0]})),
                            st.lists(st.floats(), max_size=3), st.dictionaries(st.text(max_size=3), st.integers()))),
    )


@pytest.mark.filterwarnings("ignore:No artists with labels found", "ignore:This axis already has a converter")
@fuzz(200)
@given(malformed(record([1.0, 1.1], plots=pd.DataFrame({"a": [1, 2]}), benchmark_portfolio=None)))
def test_malformed_records_raise(result_dict):
    error, _ = drawn(result_dict)
    # SystemError would be a broken C call; these are what reading a record
    # that lacks a key, a column or a number gives.
    assert error is None or issubclass(error, (KeyError, AttributeError, TypeError, ValueError, IndexError))


names = st.one_of(st.text(max_size=12), st.sampled_from(["..", "../x", "/tmp/x", "a/b", "/", "", ".", "\\x"]),
                  st.builds(lambda a, b: a + os.sep + b, st.text(max_size=4), st.text(max_size=4)))


@fuzz(40)
@given(names)
def test_no_file_lands_outside_the_directory(name):
    with tempfile.TemporaryDirectory() as root:
        out = os.path.join(root, "out")
        os.mkdir(out)
        error, _ = drawn(record([1.0, 1.1], summary={"strategy_name": name}), savefile=out)
        assert os.listdir(root) == ["out"]
        written = os.listdir(out)
        if os.sep in name:
            assert error is ValueError and written == []
        elif error is None:
            assert len(written) == 1 and written[0].startswith(name + ".png")
        else:
            assert written == []
