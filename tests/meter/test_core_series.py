import pytest

from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter

D = ["20240102", "20240103", "20240104", "20240105"]


def pairs(*values):
    return [(D[i], v) for i, v in enumerate(values)]


@pytest.fixture
def meter():
    return PerformanceMeter()


def test_daily_returns_and_changes(meter):
    values = pairs(100.0, 110.0, 99.0)
    flag, returns = meter.getShouyiList(values)
    assert flag is True and returns == pytest.approx([0.1, -0.1])
    assert meter.getShouyiList(values, ratio=False) == (True, [10.0, -11.0])


def test_changes_keep_integer_arithmetic(meter):
    flag, changes = meter.getShouyiList(pairs(100, 110, 99), False)
    assert changes == [10, -11] and all(type(c) is int for c in changes)


@pytest.mark.parametrize("values", [[], pairs(100.0)])
def test_short_lists_give_no_returns_and_are_cached(meter, values):
    cache = {}
    assert meter.getShouyiList(values, measure_dict=cache) == (True, [])
    assert cache == {"RatioList": []}


def test_cache_keys_follow_the_boolean_ratio_only(meter):
    cache = {}
    flag, returns = meter.getShouyiList(pairs(100.0, 110.0), measure_dict=cache)
    assert cache["RatioList"] is returns
    flag, changes = meter.getShouyiList(pairs(100.0, 110.0), ratio=False, measure_dict=cache)
    assert cache["DetaList"] is changes
    # A ratio that is not a boolean gives relative returns and leaves the cache alone.
    fresh = {}
    assert meter.getShouyiList(pairs(100.0, 110.0), 0, fresh) == (True, [0.1])
    assert fresh == {}


def test_cached_series_answers_whatever_the_list(meter):
    cache = {"RatioList": ["cached"]}
    assert meter.getShouyiList(pairs(1.0, 2.0), measure_dict=cache) == (True, ["cached"])
    # The cached answer does not read the list at all.
    assert meter.getShouyiList("not a value list", measure_dict=cache) == (True, ["cached"])


def test_zero_previous_value(meter):
    flag, text = meter.getShouyiList(pairs(0.0, 1.0))
    assert flag is False and "ZeroDivisionError" in text
    assert meter.getShouyiList(pairs(0.0, 1.0), ratio=False) == (True, [1.0])


@pytest.mark.parametrize("bad", [[("d",), ("e",)], [(D[0], 1.0, 2), (D[1], 2.0, 3)], [1, 2]])
def test_malformed_pairs_fail_with_traceback(meter, bad):
    flag, text = meter.getShouyiList(bad)
    assert flag is False and text.endswith("\n") and ("ValueError" in text or "TypeError" in text)


def set_bench(meter, *returns):
    meter.market_ratio_list = [(f"b{i}", r) for i, r in enumerate(returns)]


def test_excess_returns_equal_lengths_and_caching(meter):
    set_bench(meter, 0.01, 0.02, -0.01)
    cache = {}
    flag, excess = meter.getDeltaShouyiList(pairs(100.0, 110.0, 99.0, 99.0), measure_dict=cache)
    assert flag is True
    assert excess == pytest.approx([0.09, -0.12, 0.01])
    # The cache holds its own list, and the strategy's returns on the way.
    assert cache["DeltaShouyiList"] == excess and cache["DeltaShouyiList"] is not excess
    assert cache["RatioList"] == pytest.approx([0.1, -0.1, 0.0])


@pytest.mark.parametrize(
    "values, bench, expected",
    [
        (pairs(100.0, 110.0), (0.01, 0.02, 0.03, 0.04), [0.09, 0.08, 0.07, 0.06]),
        (pairs(100.0, 110.0, 121.0), (0.04,), [0.06, 0.06]),
        (pairs(100.0, 110.0), (), []),
    ],
)
def test_excess_returns_broadcast_a_single_element(meter, values, bench, expected):
    set_bench(meter, *bench)
    flag, excess = meter.getDeltaShouyiList(values)
    assert flag is True and excess == pytest.approx(expected)


def test_excess_returns_other_lengths_fail(meter):
    set_bench(meter, 0.01, 0.02, 0.03, 0.04)
    flag, text = meter.getDeltaShouyiList(pairs(100.0, 110.0, 99.0, 98.0))
    assert flag is False and "ValueError" in text and "(3,) (4,)" in text


def test_failed_sub_series_messages():
    class Broken(PerformanceMeter):
        def getShouyiList(self, value_list, ratio=True, measure_dict=None):
            return (False, "boom")

    meter = Broken()
    assert meter.getDeltaShouyiList(pairs(1.0, 2.0)) == (False, "getShouyiList error")
    assert meter.getDeltaValueList(pairs(1.0, 2.0)) == (False, "get getDeltaShouyiList error")


def test_sub_result_with_flag_none_counts_as_success():
    class Odd(PerformanceMeter):
        def getShouyiList(self, value_list, ratio=True, measure_dict=None):
            return (None, [0.5])

    meter = Odd()
    meter.market_ratio_list = [("x", 0.25)]
    assert meter.getDeltaShouyiList(pairs(1.0, 2.0)) == (True, [0.25])


def test_excess_value_curve(meter):
    set_bench(meter, 0.04)
    values = pairs(100.0, 110.0)
    cache = {}
    flag, curve = meter.getDeltaValueList(values, measure_dict=cache)
    assert flag is True
    assert curve[0] is values[0]
    assert curve[1][0] == D[1] and curve[1][1] == pytest.approx(106.0)
    assert cache["DeltaValueList"] is curve
    assert cache["DeltaShouyiList"] == pytest.approx([0.06])


def test_excess_value_curve_of_one_pair(meter):
    values = pairs(100.0)
    assert meter.getDeltaValueList(values) == (True, [values[0]])
    flag, text = meter.getDeltaValueList([])
    assert flag is False and "IndexError" in text


def test_excess_value_curve_needs_enough_excess_returns():
    class Short(PerformanceMeter):
        def getDeltaShouyiList(self, value_list, measure_dict=None):
            return (True, [0.1])

    flag, text = Short().getDeltaValueList(pairs(1.0, 2.0, 3.0))
    assert flag is False and "IndexError" in text
    # Extra excess returns are not read.
    class Long(PerformanceMeter):
        def getDeltaShouyiList(self, value_list, measure_dict=None):
            return (True, [0.5, "never read"])

    assert Long().getDeltaValueList(pairs(2.0, 9.0)) == (True, [(D[0], 2.0), (D[1], 3.0)])


class Calendar(PerformanceMeter):
    days = ["20240102", "20240108", "20240109", "20240110"]  # T1 .. T4

    def get_all_trade_days(self):
        self.handed_out = list(self.days)
        return self.handed_out


@pytest.mark.parametrize(
    "start, end, expected",
    [
        ("20240102", "20240110", (True, 3)),
        ("20240108", "20240108", (False, "no trading days")),
        ("20240109", "20240102", (False, "no trading days")),
        ("20240106", "20240110", (True, 3)),  # a weekend start counts once: W, T2, T3
    ],
)
def test_count_calendar_days(start, end, expected):
    meter = Calendar()
    assert meter.countCalendarDays(start, end) == expected
    assert meter.calendarDays == (expected[1] if expected[0] else None)


def test_count_appends_to_the_list_it_was_handed():
    meter = Calendar()
    meter.countCalendarDays("20240106", "20240111")
    assert meter.handed_out == Calendar.days + ["20240106", "20240111"]


def test_count_is_remembered_per_period():
    meter = Calendar()
    assert meter.countCalendarDays("20240102", "20240110") == (True, 3)
    # A meter reused for another period counts that period.
    assert meter.countCalendarDays("20240102", "20240109") == (True, 2)
    assert meter.calendarDays == 2
    meter.days = []  # a remembered period is not counted again
    assert meter.countCalendarDays("20240102", "20240110") == (True, 3)
    assert meter.calendarDays == 3


def test_failed_count_leaves_the_next_call_free():
    meter = Calendar()
    assert meter.countCalendarDays("20240108", "20240108")[0] is False
    assert meter.calendarDays is None
    assert meter.countCalendarDays("20240102", "20240108") == (True, 1)


def test_series_methods_are_found_through_the_instance():
    class Doubling(PerformanceMeter):
        def getBenchMarkRatioList(self):
            return [("x", 0.0), ("y", 0.0)]

    meter = Doubling()
    assert meter.getDeltaShouyiList(pairs(1.0, 2.0, 4.0)) == (True, [1.0, 1.0])
