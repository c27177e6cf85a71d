"""The benchmark's returns and closes looked up by date: whatever order the
maps hold their dates in, whatever kind of keys they have, and however they
change while a measure runs, each lookup gives what map[date] gives then."""
import random

import numpy as np
import pytest

from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter

# Days 1..28 of each month: a 29th between two months is a date of the maps only.
DATES = [f"2024{1 + i // 28:02d}{1 + i % 28:02d}" for i in range(60)]
MEASURES = ["calculateBeta", "calculateDualBeta", "calculateDownsideRisk", "calculateDualAlpha"]


class Text(str):
    """A date text of a str subclass: equal to the plain text, hashed alike."""


def series():
    rng = np.random.default_rng(11)
    bench = rng.normal(0.0005, 0.012, len(DATES) - 1)
    own = 0.7 * bench + rng.normal(0.0002, 0.008, len(DATES) - 1)
    values = 1e6 * np.cumprod(np.concatenate([[1.0], 1 + own]))
    closes = 3000 * np.cumprod(np.concatenate([[1.0], 1 + bench]))
    return list(zip(DATES, values.tolist())), list(zip(DATES[1:], bench.tolist())), list(zip(DATES, closes.tolist()))


def run(measure, value_list, ratio_items, price_items):
    meter = PerformanceMeter()
    meter.market_ratio_dict = dict(ratio_items)
    meter.market_price_dict = dict(price_items)
    return getattr(meter, measure)(value_list)


def reversed_order(items):
    return items[::-1]


def shuffled(items):
    items = list(items)
    random.Random(5).shuffle(items)
    return items


def text_keys(items):
    return [(Text(date), value) for date, value in items]


def with_other_dates(items):
    out = []
    for date, value in items:
        out.append((date, value))
        if date.endswith("28"):
            out.append((date[:6] + "29", 0.5))
    return out


def swapped_pair(items):
    items = list(items)
    items[20], items[21] = items[21], items[20]
    return items


@pytest.mark.parametrize("arrange", [reversed_order, shuffled, text_keys, with_other_dates, swapped_pair])
@pytest.mark.parametrize("measure", MEASURES)
def test_results_do_not_depend_on_the_maps_order_or_key_kind(measure, arrange):
    value_list, ratios, prices = series()
    expected = run(measure, value_list, ratios, prices)
    assert expected[0] is True
    assert run(measure, value_list, arrange(ratios), arrange(prices)) == expected


@pytest.mark.parametrize("measure", MEASURES)
def test_value_list_out_of_date_order(measure):
    value_list, ratios, prices = series()
    swapped = swapped_pair(value_list)
    # The same lookups through hashing alone: a map of another kind.
    class Plain(dict):
        pass

    meter = PerformanceMeter()
    meter.market_ratio_dict, meter.market_price_dict = Plain(ratios), Plain(prices)
    assert run(measure, swapped, ratios, prices) == getattr(meter, measure)(swapped)


@pytest.mark.parametrize("measure", ["calculateDualBeta", "calculateDualAlpha"])
@pytest.mark.parametrize("repeat_at", [5, 40])
def test_a_repeated_date_takes_its_last_point(measure, repeat_at):
    value_list, ratios, prices = series()
    repeated = list(value_list)
    repeated.insert(repeat_at + 1, (DATES[repeat_at], value_list[repeat_at][1] * 1.01))
    # Dates of a str subclass are filed by date through the interpreter.
    as_text = [(Text(date), value) for date, value in repeated]
    assert run(measure, repeated, ratios, prices) == run(measure, as_text, ratios, prices)
    assert run(measure, repeated, ratios, prices) != run(measure, value_list, ratios, prices)


class Changing:
    """A value whose conversion to float rebinds one benchmark return of the meter's map."""

    def __init__(self, value, ratio_by_date, date, ratio):
        self.value, self.ratio_by_date, self.date, self.ratio = value, ratio_by_date, date, ratio

    def __float__(self):
        self.ratio_by_date.pop(self.date)  # out of its place in the map's order, then back
        self.ratio_by_date[self.date] = self.ratio
        return self.value


@pytest.mark.parametrize("measure", ["calculateBeta", "calculateDownsideRisk", "calculateDualBeta"])
def test_a_map_changed_during_the_run_is_read_as_it_is_then(measure):
    value_list, ratios, prices = series()
    later = DATES[30]
    meter = PerformanceMeter()
    meter.market_ratio_dict = dict(ratios)
    changing = list(value_list)
    changing[10] = (DATES[10], Changing(value_list[10][1], meter.market_ratio_dict, later, 0.05))
    got = getattr(meter, measure)(changing)

    changed = [(date, 0.05 if date == later else ratio) for date, ratio in ratios]
    assert got == run(measure, value_list, changed, prices)
    assert got != run(measure, value_list, ratios, prices)


def test_missing_date_is_a_key_error_of_that_date():
    value_list, ratios, prices = series()
    flag, text = run("calculateDownsideRisk", value_list, ratios[:20] + ratios[21:], prices)
    assert flag is False and text.endswith(f"KeyError: '{DATES[21]}'\n")


def test_non_float_returns_are_read_as_numbers():
    value_list, ratios, prices = series()
    as_ints = [(date, int(ratio > 0)) for date, ratio in ratios]
    expected = run("calculateBeta", value_list, [(d, float(r)) for d, r in as_ints], prices)
    assert run("calculateBeta", value_list, as_ints, prices) == expected
