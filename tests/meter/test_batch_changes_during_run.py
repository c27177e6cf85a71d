"""Whatever changes the value list or the benchmark's map while a batch runs
(here in a subclass's hands, right after the alpha) is seen by every measure
after the change: nothing a measure read before it is reused."""
import json
import sys

import pytest

from vesmira.data import SAMPLE_DIR
from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter

# Measures after the alpha (which computes the steps first) that read the
# steps again, with the methods that compute them.
LATER = {
    "information_ratio": "calculateInformationRatio",
    "beta+": "calculateDualBeta",
    "alpha+": "calculateDualAlpha",
    "tracking_error": "calculateTrackingError",
    "downside_risk": "calculateDownsideRisk",
}


class Recording(PerformanceMeter):
    """Records each measure's unrounded result in a batch run, and hands the
    meter and the value list the measures get to `change` right after the alpha."""

    def __init__(self, change=None):
        super().__init__()
        self.change = change
        self.results = {}

    def getMeasureFunction(self, measure):
        function = super().getMeasureFunction(measure)

        def recorded(value_list, measure_dict=None):
            result = function(value_list, measure_dict=measure_dict)
            self.results[measure] = result
            if measure == "alpha" and self.change:
                self.measured = value_list
                self.change(self, value_list)
            return result

        return recorded


@pytest.fixture(scope="module")
def sample_values():
    backtest = json.loads((SAMPLE_DIR / "backtest.json").read_text(encoding="utf-8"))
    return PerformanceMeter().getValueListFromBackTestJson(backtest)[1]


def batch(sample_values, change=None):
    meter = Recording(change)
    value_list = list(sample_values)
    assert meter.load(value_list[0][0], value_list[-1][0]) == (True, "load ok")
    assert meter.batchMeasure(value_list)[0] is True
    return meter


def replace_a_point(meter, points):
    date, value = points[40]
    points[40] = (date, value * 1.5)


def drop_the_last_point(meter, points):
    points.pop()


def change_a_return(meter, points):
    meter.market_ratio_dict[points[40][0]] += 0.02


def rebind_the_returns(meter, points):
    meter.market_ratio_dict = {date: ratio * 2 for date, ratio in meter.market_ratio_dict.items()}


def replace_a_point_by_its_like(meter, points):
    points[40] = tuple(list(points[40]))  # another tuple of the same date and value


def file_a_return_again(meter, points):
    date = points[40][0]
    meter.market_ratio_dict[date] = meter.market_ratio_dict.pop(date)  # same value, moved to the end


def test_later_measures_agree_with_direct_calls(sample_values):
    meter = batch(sample_values)
    value_list = list(sample_values)
    for key, method in LATER.items():
        assert meter.results[key] == getattr(meter, method)(value_list), key


@pytest.mark.parametrize("change, changes_results", [
    (replace_a_point, True),
    (drop_the_last_point, True),
    (change_a_return, True),
    (rebind_the_returns, True),
    (replace_a_point_by_its_like, False),
    (file_a_return_again, False),
])  # fmt: skip
def test_a_change_during_the_batch_is_seen_after_it(sample_values, change, changes_results):
    meter = batch(sample_values, change)
    unchanged = batch(sample_values)
    for key, method in LATER.items():
        # Outside a batch nothing is kept: each call reads the inputs as they are.
        assert meter.results[key] == getattr(meter, method)(meter.measured), key
    differs = [key for key in LATER if meter.results[key] != unchanged.results[key]]
    assert bool(differs) is changes_results, differs


def test_nothing_is_held_once_the_batch_ends(sample_values):
    meter = PerformanceMeter()
    value_list = list(sample_values)
    assert meter.load(value_list[0][0], value_list[-1][0]) == (True, "load ok")
    meter.batchMeasure(value_list)  # the first run fills the meter's own memos
    held = (value_list, value_list[40], meter.market_ratio_dict, meter.market_price_dict)
    before = [sys.getrefcount(x) for x in held]
    assert meter.batchMeasure(value_list)[0] is True
    assert [sys.getrefcount(x) for x in held] == before


class Shrinking(Recording):
    """Once armed, each read of market_ratio_dict drops the last point of the
    value list being measured (after the list's length was taken)."""

    armed = False

    @property
    def market_ratio_dict(self):
        if self.armed:
            self.points.pop()
        return self.__dict__["market_ratio_dict"]

    @market_ratio_dict.setter
    def market_ratio_dict(self, value):
        self.__dict__["market_ratio_dict"] = value


def arm(meter, points):
    meter.points, meter.armed = points, True


def test_a_list_shortened_by_reading_the_map_fails_as_outside_a_batch(sample_values):
    meter = Shrinking(arm)
    value_list = list(sample_values)
    assert meter.load(value_list[0][0], value_list[-1][0]) == (True, "load ok")
    assert meter.batchMeasure(value_list)[0] is True
    flag, text = meter.results["tracking_error"]
    assert flag is False and text.rstrip().endswith("IndexError: list index out of range")
    assert meter.results["tracking_error"] == meter.calculateTrackingError(meter.measured)
