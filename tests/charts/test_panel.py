"""The figure, its grid and the panel of measures."""
import matplotlib.colors as mcolors
import numpy as np
import pandas as pd
import pytest

from vesmira.mod.analyser import plot

pytestmark = pytest.mark.filterwarnings("ignore:Glyph .* missing from font")  # no CJK font is set up here

RED, BLUE, BLACK = "#aa4643", "#4572a7", "#000000"

# (caption, value text, caption colour, x, caption height, value height) in
# drawing order, for the conftest SUMMARY.
CELLS = [
    ("策略收益", "12.346%", RED, 0.0, 0.8, 0.6),
    ("策略年化收益", "5.000%", RED, 0.15, 0.8, 0.6),
    ("基准收益", "10.000%", BLUE, 0.0, 0.35, 0.15),
    ("基准年化收益", "-2.000%", BLUE, 0.15, 0.35, 0.15),
    ("Alpha", "1.235", BLACK, 0.3, 0.8, 0.6),
    ("Beta", "2.0", BLACK, 0.4, 0.8, 0.6),
    ("Sharpe", "1.5", BLACK, 0.55, 0.8, 0.6),
    ("Sortino", "0.75", BLACK, 0.7, 0.8, 0.6),
    ("Information Ratio", "0.3", BLACK, 0.85, 0.8, 0.6),
    ("Volatility", "0.2", BLACK, 0.3, 0.35, 0.15),
    ("最大回撤", "20.000%", BLACK, 0.4, 0.35, 0.15),
    ("Tracking Error", "0.1", BLACK, 0.55, 0.35, 0.15),
    ("Downside Risk", "0.05", BLACK, 0.7, 0.35, 0.15),
]


def pairs(chart):
    texts = chart.panel.texts
    return list(zip(texts[0::2], texts[1::2]))


def test_cells_in_order_with_their_colours_sizes_and_places(draw, make_record):
    chart = draw(make_record([1.0, 1.1, 1.05]))
    cells = pairs(chart)
    assert len(cells) == len(CELLS) + 1
    for (caption, value), (text, shown, colour, x, y1, y2) in zip(cells, CELLS):
        assert (caption.get_text(), value.get_text()) == (text, shown)
        assert mcolors.to_hex(caption.get_color()) == colour and mcolors.to_hex(value.get_color()) == BLACK
        assert (caption.get_fontsize(), value.get_fontsize()) == (12, 11)
        assert caption.get_position() == (x, y1) and value.get_position() == (x, y2)
    caption, value = cells[-1]
    assert caption.get_text() == "最大回撤区间/最大回撤持续期"
    assert value.get_text().startswith("MaxDD  2024-01-03 00:00:00~2024-01-04 00:00:00, 1 days\nMaxDDD ")
    assert (caption.get_fontsize(), value.get_fontsize()) == (12, 8)
    assert caption.get_position() == (0.85, 0.35) and value.get_position() == (0.85, 0.15)
    assert not chart.panel.axison


@pytest.mark.parametrize(
    "summary, shown",
    [
        ({"total_returns": 1, "beta": 2, "alpha": np.int64(-3)}, {"策略收益": "100.000%", "Beta": "2.0", "Alpha": "-3.0"}),
        ({"total_returns": True, "sharpe": False}, {"策略收益": "100.000%", "Sharpe": "0.0"}),
        ({"sharpe": None, "max_drawdown": None, "benchmark_total_returns": None}, {"Sharpe": "-", "最大回撤": "-", "基准收益": "-"}),
        ({"alpha": np.float64(0.000123456), "volatility": 12345.678}, {"Alpha": "0.0001235", "Volatility": "1.235e+04"}),
        ({"alpha": float("nan"), "total_returns": float("inf")}, {"Alpha": "nan", "策略收益": "inf%"}),
    ],
)
def test_integers_are_shown_as_floats_and_none_as_a_dash(draw, make_record, summary, shown):
    chart = draw(make_record([1.0, 1.1], summary=summary))
    texts = {caption.get_text(): value.get_text() for caption, value in pairs(chart)}
    assert {caption: texts[caption] for caption in shown} == shown


def test_benchmark_returns_default_to_zero(draw, make_record):
    record = make_record([1.0, 1.1])
    del record["summary"]["benchmark_total_returns"], record["summary"]["benchmark_annualized_returns"]
    cells = pairs(draw(record))
    assert [(c.get_text(), v.get_text(), mcolors.to_hex(c.get_color())) for c, v in cells[2:4]] == [
        ("基准收益", "0.000%", BLUE), ("基准年化收益", "0.000%", BLUE)]


@pytest.mark.parametrize(
    "key, value, error",
    [("total_returns", "text", ValueError), ("alpha", [1.0], TypeError), ("alpha", object(), TypeError)],
)
def test_a_value_that_cannot_be_formatted_stops_the_chart(make_record, key, value, error):
    with pytest.raises(error):
        plot.plot_result(make_record([1.0, 1.1], summary={key: value}), show_windows=False)


def test_a_missing_measure_stops_the_chart_before_the_panel(make_record):
    import matplotlib.pyplot as plt

    record = make_record([1.0, 1.1])
    del record["summary"]["alpha"]
    with pytest.raises(KeyError, match="alpha"):
        plot.plot_result(record, show_windows=False)
    fig = plt.gcf()
    assert fig.get_label() == "strategy.py" and fig.axes == []


def test_translation_changes_only_english_captions_and_curve_labels(draw, make_record, monkeypatch):
    calls = []

    def shout(txt):
        calls.append(txt)
        return txt.upper()

    monkeypatch.setattr(plot, "gettext", shout)
    chart = draw(make_record([1.0, 1.2, 1.1], benchmark=[1.0, 1.0, 1.1]))
    captions = [caption.get_text() for caption, _ in pairs(chart)]
    assert captions == [c.upper() if c.isascii() else c for c, *_ in CELLS] + ["最大回撤区间/最大回撤持续期"]
    assert chart.legend_labels() == ["STRATEGY", "BENCHMARK", "最大回撤区间", "最大回撤持续期"]
    assert calls == ["Alpha", "Beta", "Sharpe", "Sortino", "Information Ratio", "Volatility", "Tracking Error",
                     "Downside Risk", "strategy", "benchmark"]


@pytest.mark.filterwarnings("ignore:No artists with labels found")
@pytest.mark.parametrize(
    "plots, size, rows",
    [
        (None, (18, 6), 10),
        (pd.DataFrame({"a": [1.0, 2.0]}), (18, 10), 15),
        (pd.DataFrame(), (18, 10), 15),
    ],
)
def test_figure_size_and_grid(draw, make_record, plots, size, rows):
    extra = {} if plots is None else {"plots": plots}
    chart = draw(make_record([1.0, 1.1], **extra))
    assert tuple(chart.fig.get_size_inches()) == size
    assert chart.fig.get_label() == "strategy.py"
    spans = [(ax.get_subplotspec().rowspan, ax.get_subplotspec().colspan) for ax in chart.fig.axes]
    assert {ax.get_subplotspec().get_gridspec().get_geometry() for ax in chart.fig.axes} == {(rows, 8)}
    expected = [(range(0, 3), range(0, 7)), (range(4, 10), range(0, 8))]
    if plots is not None:
        expected.append((range(11, 15), range(0, 8)))
    assert spans == expected
