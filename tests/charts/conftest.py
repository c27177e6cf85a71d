"""Charts drawn with the Agg backend from small hand-made records.

`make_record(values, ...)` builds a result record whose strategy frame holds
`values` as unit net values with one unit each (or `units`), on consecutive
days from 2 January 2024 (or on `dates`). `read_chart(fig)` reads back what a
chart drew into its figure. Every figure is closed after each test.
"""
import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from vesmira.mod.analyser import plot  # noqa: E402

SUMMARY = {
    "strategy_file": "strategy.py",
    "strategy_name": "s1",
    "total_returns": 0.123456,
    "annualized_returns": 0.05,
    "benchmark_total_returns": 0.1,
    "benchmark_annualized_returns": -0.02,
    "alpha": 1.23456,
    "beta": 2.0,
    "sharpe": 1.5,
    "sortino": 0.75,
    "information_ratio": 0.3,
    "volatility": 0.2,
    "tracking_error": 0.1,
    "downside_risk": 0.05,
    "max_drawdown": 0.2,
}


def frame(values, dates=None, units=1.0):
    index = pd.DatetimeIndex(dates) if dates is not None else pd.date_range("2024-01-02", periods=len(values))
    return pd.DataFrame({"unit_net_value": values, "units": units}, index=index)


@pytest.fixture
def make_record():
    def make(values, dates=None, units=1.0, benchmark=None, summary=None, **extra):
        portfolio = frame(values, dates, units)
        record = {"summary": dict(SUMMARY, **(summary or {})), "portfolio": portfolio}
        if benchmark is not None:
            record["benchmark_portfolio"] = pd.DataFrame({"unit_net_value": benchmark}, index=portfolio.index)
        record.update(extra)
        return record

    return make


class Chart:
    """What one chart drew: its figure, panel texts, curves and markers."""

    def __init__(self, fig):
        self.fig = fig
        self.panel, self.axes = fig.axes[0], fig.axes[1]
        self.texts = [t.get_text() for t in self.panel.texts]
        self.lines = [line for line in self.axes.get_lines() if line.get_marker() in ("None", None, "")]
        self.markers = {line.get_marker(): line for line in self.axes.get_lines() if line.get_marker() in ("v", "D")}

    def marker_positions(self, index, marker):
        return [index.get_loc(x) for x in self.markers[marker].get_xdata()]

    def positions(self, index):
        """(max_dd_start, max_dd_end, max_ddd_start_day, max_ddd_end_day)."""
        end, start = self.marker_positions(index, "v")
        first, last = self.marker_positions(index, "D")
        return start, end, first, last

    @property
    def drawdown_text(self):
        return self.texts[-1]

    def legend_labels(self, axes=None):
        return [t.get_text() for t in (axes or self.axes).get_legend().get_texts()]


@pytest.fixture
def draw():
    """Draws a record without showing or saving, and reads the open figure."""

    def run(record, **kwargs):
        before = set(plt.get_fignums())
        assert plot.plot_result(record, show_windows=False, **kwargs) is None
        new = set(plt.get_fignums()) - before
        return Chart(plt.figure(new.pop()) if new else plt.gcf())

    return run


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")
