"""The net value chart: curves, drawdown markers, legend, value-axis labels,
and the plots panel."""
import matplotlib.colors as mcolors
import numpy as np
import pandas as pd
import pytest
from matplotlib import ticker

from vesmira.mod.analyser import plot


pytestmark = pytest.mark.filterwarnings("ignore:Glyph .* missing from font")  # no CJK font is set up here


def test_curves_markers_and_legend(draw, make_record):
    record = make_record([1.0, 1.2, 0.9, 1.1], benchmark=[1.0, 1.05, 1.0, 0.95])
    chart = draw(record)
    strategy, benchmark = chart.lines
    assert list(strategy.get_ydata()) == pytest.approx([0.0, 0.2, -0.1, 0.1])
    assert list(benchmark.get_ydata()) == pytest.approx([0.0, 0.05, 0.0, -0.05])
    assert [mcolors.to_hex(line.get_color()) for line in chart.lines] == ["#aa4643", "#4572a7"]
    assert [(line.get_linewidth(), line.get_alpha()) for line in chart.lines] == [(2, 1), (2, 1)]
    index = record["portfolio"].index
    for marker, colour, positions in [("v", "Green", [2, 1]), ("D", "Blue", [1, 3])]:
        line = chart.markers[marker]
        assert line.get_color() == colour and line.get_linestyle() == "None"
        assert (line.get_markersize(), line.get_alpha(), line.get_label()) == (
            8, 0.7, {"v": "最大回撤区间", "D": "最大回撤持续期"}[marker])
        assert [index.get_loc(x) for x in line.get_xdata()] == positions
    assert chart.legend_labels() == ["strategy", "benchmark", "最大回撤区间", "最大回撤持续期"]
    assert chart.axes.get_legend().get_frame().get_alpha() == 0.5


def test_without_benchmark_the_legend_has_three_entries(draw, make_record):
    chart = draw(make_record([1.0, 1.1]))
    assert len(chart.lines) == 1
    assert chart.legend_labels() == ["strategy", "最大回撤区间", "最大回撤持续期"]


def test_one_row_draws_both_triangles_on_one_point(draw, make_record):
    chart = draw(make_record([1.3]))
    line = chart.markers["v"]
    assert line.get_xdata()[0] == line.get_xdata()[1]
    assert list(line.get_ydata()) == pytest.approx([0.3, 0.3])


@pytest.mark.filterwarnings("ignore:Glyph .* missing from font")  # no CJK font is set up here
@pytest.mark.filterwarnings("error")
def test_value_axis_shows_percentages_on_pinned_ticks(draw, make_record):
    values = [1.0, 0.94, 1.12]
    chart = draw(make_record(values))
    axes = chart.axes
    assert isinstance(axes.yaxis.get_major_locator(), ticker.FixedLocator)
    ticks = axes.get_yticks()
    labels = [t.get_text() for t in axes.get_yticklabels()]
    assert labels == ["{:3.2f}%".format(v * 100) for v in ticks]
    assert {"-5.00%", "0.00%", "5.00%", "10.00%"} <= set(labels)
    # Pinning the ticks leaves the view as autoscaling made it: the data and
    # the default 5 % margins.
    low, high = min(values) - 1, max(values) - 1
    assert axes.get_ylim() == pytest.approx((low - 0.05 * (high - low), high + 0.05 * (high - low)))
    chart.fig.canvas.draw()  # drawing after the labels warns about nothing


def test_locators_and_grid(draw, make_record):
    axes = draw(make_record([1.0, 1.1, 1.05])).axes
    assert isinstance(axes.xaxis.get_minor_locator(), ticker.AutoMinorLocator)
    assert isinstance(axes.yaxis.get_minor_locator(), ticker.AutoMinorLocator)
    for axis in (axes.xaxis, axes.yaxis):
        major, minor = axis.get_major_ticks()[0].gridline, axis.get_minor_ticks()[0].gridline
        assert (major.get_visible(), major.get_linewidth()) == (True, 1)
        assert (minor.get_visible(), minor.get_linewidth()) == (True, 0.2)


def test_plots_panel_draws_each_column_with_its_legend(draw, make_record):
    record = make_record([1.0, 1.1, 1.2])
    plots = pd.DataFrame({"cash": [1.0, 2.0, 3.0], 7: [0.5, 0.4, 0.3]}, index=record["portfolio"].index)
    chart = draw(dict(record, plots=plots))
    panel = chart.fig.axes[2]
    assert [line.get_label() for line in panel.get_lines()] == ["cash", "7"]
    assert list(panel.get_lines()[1].get_ydata()) == [0.5, 0.4, 0.3]
    assert chart.legend_labels(panel) == ["cash", "7"]
    assert panel.get_legend().get_frame().get_alpha() == 0.5
    assert chart.legend_labels() == ["strategy", "最大回撤区间", "最大回撤持续期"]


@pytest.mark.filterwarnings("ignore:No artists with labels found")
def test_a_plots_frame_without_columns_gives_an_empty_panel(draw, make_record):
    chart = draw(make_record([1.0, 1.1], plots=pd.DataFrame()))
    assert len(chart.fig.axes) == 3 and chart.fig.axes[2].get_lines() == []


@pytest.mark.parametrize("plots", [None, [1.0, 2.0]])
def test_plots_without_columns_fail_after_the_net_value_chart(make_record, plots):
    import matplotlib.pyplot as plt

    with pytest.raises(AttributeError, match="columns"):
        plot.plot_result(make_record([1.0, 1.1], plots=plots), show_windows=False)
    fig = plt.gcf()
    assert len(fig.axes) == 3 and fig.axes[1].get_legend() is not None


def test_a_benchmark_without_net_values_fails(make_record):
    record = make_record([1.0, 1.1])
    record["benchmark_portfolio"] = pd.DataFrame({"close": [1.0, 2.0]})
    with pytest.raises(KeyError, match="unit_net_value"):
        plot.plot_result(record, show_windows=False)


def test_a_benchmark_on_other_dates(draw, make_record):
    record = make_record([1.0, 1.1, 1.2])
    record["benchmark_portfolio"] = pd.DataFrame(
        {"unit_net_value": np.linspace(1, 1.3, 10)}, index=pd.date_range("2023-12-25", periods=10))
    chart = draw(record)
    assert len(chart.lines[1].get_xdata()) == 10
