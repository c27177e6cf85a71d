import pytest

from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter

D1, D2, D3, D4 = "20240102", "20240103", "20240104", "20240105"


@pytest.mark.parametrize(
    "text",
    [
        f"{D1};100.0,{D2};101.5",
        f",{D1};100.0,{D2};101.5",
        f"{D1};100.0,{D2};101.5,",
        f"{D1};100.0,,{D2};101.5",
    ],
)
def test_income_text_with_empty_pieces(text):
    meter = PerformanceMeter()
    assert meter.getValueListFromBackTestJson({"everydayIncomeStr": text}) == (True, [(D1, 100.0), (D2, 101.5)])


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", []),
        (f" {D1}; 1.5 ", [(" " + D1, 1.5)]),
        (f"{D1};1_000,{D2};-2e-3,{D3};nan", [(D1, 1000.0), (D2, -0.002), (D3, pytest.approx(float("nan"), nan_ok=True))]),
        (f"{D2};3.0,{D1};4.0", [(D2, 3.0), (D1, 4.0)]),  # order kept, nothing sorted
    ],
)
def test_income_text_grammar(text, expected):
    flag, values = PerformanceMeter().getValueListFromBackTestJson({"everydayIncomeStr": text})
    assert flag is True and values == expected
    assert all(type(v) is float for _, v in values)


@pytest.mark.parametrize(
    "record",
    [
        {"everydayIncomeStr": f"{D1};1.0, ,{D2};2.0"},  # a blank piece is not empty
        {"everydayIncomeStr": D1},
        {"everydayIncomeStr": f"{D1};1;2"},
        {"everydayIncomeStr": f"{D1};abc"},
        {"everydayIncomeStr": f"{D1};\u0661"},  # a non-ASCII digit
        {"everydayIncomeStr": f"{D1};\u30001.0"},  # a full-width space
        {"everydayIncomeStr": 5},
        {},
        None,
    ],
)
def test_income_text_failures(record):
    flag, text = PerformanceMeter().getValueListFromBackTestJson(record)
    assert flag is False and "Error" in text


@pytest.mark.parametrize(
    "date_str, expected",
    [
        (D1, "2024-01-02 00:00:00"),
        (f"{D1},{D2}", "2024-01-02 00:00:00"),
        ("2024010299", "2024-01-02 00:00:00"),
        ("2024", "2024-- 00:00:00"),
    ],
)
def test_norm2standar(date_str, expected):
    assert PerformanceMeter().norm2standar(date_str) == expected


def test_norm2standar_raises_for_a_non_text():
    with pytest.raises(AttributeError):
        PerformanceMeter().norm2standar(20240102)


@pytest.fixture
def meter():
    """A meter whose current index has D1 .. D4; returns start at D2."""
    m = PerformanceMeter()
    m.date_list = [D1, D2, D3, D4]
    m.market_price_list = [(D1, 10.0), (D2, 11.0), (D3, 12.0), (D4, 13.0)]
    m.market_ratio_list = [(D2, 0.1), (D3, 0.09), (D4, 0.08)]
    m.market_price_dict = dict(m.market_price_list)
    m.market_ratio_dict = dict(m.market_ratio_list)
    return m


def test_aligned_value_list_is_returned_as_it_is(meter):
    values = [(D1, 1.0), (D2, 2.0), (D3, 3.0), (D4, 4.0)]
    lists = (meter.date_list, meter.market_price_list, meter.market_ratio_list)
    assert meter.modValueList(values) is values
    assert (meter.date_list, meter.market_price_list, meter.market_ratio_list) == lists
    assert all(a is b for a, b in zip(lists, (meter.date_list, meter.market_price_list, meter.market_ratio_list)))


def test_value_list_starting_later(meter):
    filed_prices = meter.market_price_list
    values = [(D2, 2.0), (D3, 3.0), (D4, 4.0)]
    aligned = meter.modValueList(values)
    assert aligned == values and aligned is not values
    assert meter.date_list == [D2, D3, D4]
    assert meter.market_price_list == filed_prices[1:]
    assert meter.market_ratio_list == [(D2, 0.1), (D3, 0.09), (D4, 0.08)]  # as long as date_list
    assert filed_prices == [(D1, 10.0), (D2, 11.0), (D3, 12.0), (D4, 13.0)]  # rebound, not trimmed in place


def test_dates_on_one_side_only_are_dropped(meter):
    values = [(D1, 1.0), (D3, 3.0), ("20240106", 6.0), (D4, 4.0)]
    aligned = meter.modValueList(values)
    assert aligned == [(D1, 1.0), (D3, 3.0), (D4, 4.0)]
    assert meter.date_list == [D1, D3, D4]
    assert meter.market_ratio_list == [(D3, 0.09), (D4, 0.08)]
    assert set(meter.market_price_dict) == {D1, D2, D3, D4}


def test_repeated_date_keeps_both_pairs(meter):
    values = [(D1, 1.0), (D2, 2.0), (D2, 2.5), (D3, 3.0), (D4, 4.0)]
    aligned = meter.modValueList(values)
    assert aligned == values and aligned is not values
    assert meter.date_list == [D1, D2, D3, D4]


def test_empty_value_list_empties_the_current_lists(meter):
    assert meter.modValueList([]) == []
    assert meter.date_list == [] and meter.market_price_list == [] and meter.market_ratio_list == []


def test_no_alignment_after_raw_load(meter):
    meter.raw_load()
    values = [("19990101", 1.0)]
    assert meter.modValueList(values) is values


def test_alignment_filters_through_the_instance(meter):
    class Keeper(PerformanceMeter):
        def filterItemList(self, value_list, white_dates):
            self.seen = sorted(white_dates)
            return list(value_list)

    keeper = Keeper()
    for field in ("date_list", "market_price_list", "market_ratio_list"):
        setattr(keeper, field, getattr(meter, field))
    values = [(D1, 1.0), (D2, 2.0)]
    assert keeper.modValueList(values) == values
    assert keeper.seen == [D1, D2]
    assert keeper.market_price_list == meter.market_price_list  # the override kept everything


@pytest.mark.parametrize("bad", [[(D1,)], [(D1, 1.0, 2.0)], [5]])
def test_filter_item_list_raises_for_malformed_pairs(bad):
    with pytest.raises((ValueError, TypeError)):
        PerformanceMeter().filterItemList(bad, {D1})


def test_filter_item_list_makes_new_tuples():
    values = [[D1, 1.0], (D2, 2.0)]
    assert PerformanceMeter().filterItemList(values, [D1]) == [(D1, 1.0)]


class Text(str):
    """A date text of a str subclass: equal to the plain text, hashed alike."""


@pytest.mark.parametrize("index_dates, values, aligned_dates", [
    # The index repeats a date: the common set is smaller than both lists.
    ([D1, D1, D2], [(D1, 1.0), (D1, 2.0), (D2, 3.0)], [D1, D2]),
    (["202401021", "202401021"], [("202401021", 1.0), ("202401021", 2.0)], ["202401021"]),
    (["二〇二四", "二〇二四"], [("二〇二四", 1.0), ("二〇二四", 2.0)], ["二〇二四"]),
    # A text before a longer one it begins: ascending, nothing repeats.
    (["2024010", D1], [("2024010", 1.0), (D1, 2.0)], None),
    # Same dates place by place, but the index is not in ascending order.
    ([D2, D1], [(D2, 1.0), (D1, 2.0)], None),
    # Dates of a str subclass compare as the texts they hold.
    ([D1, D2], [(Text(D1), 1.0), (Text(D2), 2.0)], None),
])
def test_alignment_of_dates_matching_place_by_place(meter, index_dates, values, aligned_dates):
    meter.date_list = index_dates
    aligned = meter.modValueList(values)
    if aligned_dates is None:
        assert aligned is values and meter.date_list is index_dates
    else:
        assert aligned == values and aligned is not values
        assert meter.date_list == aligned_dates
