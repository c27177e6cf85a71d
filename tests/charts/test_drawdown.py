"""The drawdown positions of a chart and the text that describes them."""
import math

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

from vesmira.mod.analyser import plot

pytestmark = pytest.mark.filterwarnings("ignore:Glyph .* missing from font")  # no CJK font is set up here

NAN, INF = math.nan, math.inf


@pytest.mark.parametrize(
    "values, expected",
    [
        # (max_dd_start, max_dd_end, max_ddd_start_day, max_ddd_end_day)
        pytest.param([1, 2, 3, 4], (3, 3, 0, 0), id="rising: no drawdown, each high held once"),
        pytest.param([1, 2, 2, 2], (3, 3, 1, 3), id="flat at the top: no drawdown"),
        pytest.param([1, 1, 1], (2, 2, 0, 2), id="constant"),
        pytest.param([5], (0, 0, 0, 0), id="one row"),
        pytest.param([2, 1, 4, 2, 5], (0, 1, 0, 1), id="equal troughs and stretches: the earlier"),
        pytest.param([3, 2, 3, 1], (0, 3, 0, 3), id="equal peaks before the trough: the earlier"),
        pytest.param([1, 3, 2, 2.5, 2], (1, 2, 1, 4), id="a high never regained"),
        pytest.param([1, 2, 1.8, 3, 2, 2.9, 2.8], (3, 4, 3, 6), id="the deepest fall is not the first"),
        pytest.param([1, 0, 2], (0, 1, 0, 1), id="a zero value: infinite ratio"),
        pytest.param([2, 0, 0, 1], (0, 1, 0, 3), id="two zeros: the first infinite ratio"),
        pytest.param([0, 0, 1], (2, 2, 0, 1), id="zero over zero at the start, no fall"),
        pytest.param([0, 1, 0.5], (1, 2, 1, 2), id="zero over zero at the start, then a fall"),
        pytest.param([1, 2, 2, NAN], (1, 3, 1, 2), id="NaN last: the trough"),
        pytest.param([0, 0, 0, NAN, 2, 1], (5, 5, 0, 2), id="after a NaN nothing lies below the running maximum"),
        pytest.param([1, 3, 2, 1, NAN, 5], (1, 4, 1, 3), id="NaN before the deepest point"),
        pytest.param([-1, -2], (0, 1, 0, 1), id="negative values"),
        pytest.param([-2, -1, -3], (1, 2, 1, 2), id="negative values, the fall in ratio"),
        pytest.param([1, INF, 5], (0, 1, 1, 2), id="infinity: inf/inf is NaN"),
        pytest.param([-INF, -INF, 1, 0.5], (2, 3, 0, 1), id="minus infinity held twice"),
    ],
)
def test_positions(draw, make_record, values, expected):
    record = make_record(values)
    chart = draw(record)
    assert chart.positions(record["portfolio"].index) == expected


def test_positions_match_numpy_on_a_long_random_walk(draw, make_record, reference_model):
    rng = np.random.default_rng(7)
    values = np.cumprod(1 + rng.normal(0, 0.02, 3000))
    values[rng.integers(0, 3000, 20)] = values[0]  # equal values here and there
    record = make_record(values)
    assert draw(record).positions(record["portfolio"].index) == reference_model("drawdown").numpy_positions(values)


def test_positions_come_from_total_values_and_markers_sit_on_the_net_value_curve(draw, make_record):
    # Net values never fall, but the units double on the second day: the
    # total value peaks there and falls on the third.
    net_values = [1.0, 1.1, 1.2, 1.3]
    record = make_record(net_values, units=[1.0, 2.0, 1.0, 1.0])
    chart = draw(record)
    assert chart.positions(record["portfolio"].index) == (1, 2, 1, 3)
    assert list(chart.markers["v"].get_ydata()) == pytest.approx([0.2, 0.1])
    assert list(chart.markers["D"].get_ydata()) == pytest.approx([0.1, 0.3])


def test_integer_values(draw, make_record):
    record = make_record([4, 2, 8, 6, 3], units=1)
    assert record["portfolio"].dtypes["unit_net_value"] == np.int64
    assert draw(record).positions(record["portfolio"].index) == (2, 4, 2, 4)


def test_the_longest_stretch_is_counted_in_rows_not_days(draw, make_record):
    # Rows 1-4 hold the high 2 over three days; rows 5-7 hold 3 over 90 days.
    dates = ["2024-01-01", "2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05",
             "2024-01-10", "2024-02-09", "2024-04-09"]
    record = make_record([1, 2, 1, 1, 1, 3, 2.9, 2.8], dates=dates)
    chart = draw(record)
    assert chart.positions(record["portfolio"].index) == (1, 2, 1, 4)
    assert chart.drawdown_text == (
        "MaxDD  2024-01-02 00:00:00~2024-01-03 00:00:00, 1 days\n"
        "MaxDDD 2024-01-02 00:00:00~2024-01-05 00:00:00, 3 days"
    )


@pytest.mark.parametrize(
    "values, text",
    [
        ([1, 2, 3], "MaxDD  2024-01-04 00:00:00~2024-01-04 00:00:00, 0 days\n"
                    "MaxDDD 2024-01-02 00:00:00~2024-01-02 00:00:00, 0 days"),
        ([7], "MaxDD  2024-01-02 00:00:00~2024-01-02 00:00:00, 0 days\n"
              "MaxDDD 2024-01-02 00:00:00~2024-01-02 00:00:00, 0 days"),
        ([3, 1, 2, 4], "MaxDD  2024-01-02 00:00:00~2024-01-03 00:00:00, 1 days\n"
                       "MaxDDD 2024-01-02 00:00:00~2024-01-04 00:00:00, 2 days"),
    ],
)
def test_drawdown_text(draw, make_record, values, text):
    assert draw(make_record(values)).drawdown_text == text


def test_dates_are_shown_in_their_own_text_form(draw, make_record):
    record = make_record([3, 1, 2])
    record["portfolio"].index = pd.Index([pd.Timestamp("2024-03-01 15:00"), pd.Timestamp("2024-03-04 15:00"),
                                          pd.Timestamp("2024-03-05 15:00")])
    assert draw(record).drawdown_text == (
        "MaxDD  2024-03-01 15:00:00~2024-03-04 15:00:00, 3 days\n"
        "MaxDDD 2024-03-01 15:00:00~2024-03-05 15:00:00, 4 days"
    )


@pytest.mark.parametrize(
    "values, error, message",
    [
        ([], ValueError, "attempt to get argmax of an empty sequence"),
        ([1, NAN, 2], IndexError, "index 0 is out of bounds"),
        ([NAN], IndexError, "index 0 is out of bounds"),
    ],
)
def test_failures_leave_pyplot_untouched(make_record, values, error, message):
    record = make_record(np.array(values, dtype=float))
    with pytest.raises(error, match=message):
        plot.plot_result(record, show_windows=False)
    assert plt.get_fignums() == []


@pytest.mark.parametrize(
    "change, error, match",
    [
        (lambda r: r.pop("summary"), KeyError, "summary"),
        (lambda r: r.pop("portfolio"), KeyError, "portfolio"),
        (lambda r: r["summary"].pop("strategy_file"), KeyError, "strategy_file"),
        (lambda r: r.__setitem__("portfolio", r["portfolio"].drop(columns="units")), AttributeError, "units"),
        (lambda r: r["portfolio"].__setitem__("units", "x"), TypeError, None),
        (lambda r: r["portfolio"].__setitem__("unit_net_value", [1 + 1j, 2j]), TypeError, "complex"),
        (lambda r: r["portfolio"].__setitem__("unit_net_value", [None, "a"]), (TypeError, ValueError), None),
        (lambda r: setattr(r["portfolio"], "index", pd.Index(["a", "b"])), TypeError, None),
    ],
)
def test_malformed_records(make_record, change, error, match):
    record = make_record([1.0, 2.0])
    change(record)
    with pytest.raises(error, match=match):
        plot.plot_result(record, show_windows=False)
    assert plt.get_fignums() == []


def test_an_object_column_of_numbers_is_read_by_value(draw, make_record):
    record = make_record(np.array([2, 1.0, 3], dtype=object))
    assert draw(record).positions(record["portfolio"].index) == (0, 1, 0, 1)
