"""The side, market and price-type tables of the stock account client."""
import enum

import pytest

from vesmira.mod.tradeapi.api.account_desk import MARKET, PRICETYPE, SIDE, SideMixin, TradeAPI


def test_side_is_an_enum_with_the_mixin_first():
    assert SIDE.__bases__ == (SideMixin, enum.Enum)
    assert [(m.name, m.value) for m in SIDE] == [
        ("BUY", 0), ("SALE", 1), ("PURCHASE", 4), ("REDEEM", 5), ("FINANCE_BUY", 6), ("STOCK_SALE", 7),
        ("SALE_REPAY", 8), ("BUY_REPAY", 9), ("DIRECT_REPAY", 10), ("STOCK_REPAY", 11),
        ("STOCK_REPAY_TRANSFER", 14), ("STOCK_LEFT_TRANSFER", 15), ("IPO", 16)]
    assert (TradeAPI.SIDE, TradeAPI.MARKET, TradeAPI.PRICETYPE) == (SIDE, MARKET, PRICETYPE)


@pytest.mark.parametrize(
    "table, operation, code, expected",
    [
        (SIDE, "revert", 0, "BUY"),
        (SIDE, "revert", 1, "SALE"),
        (SIDE, "revert", 14, "STOCK_REPAY_TRANSFER"),
        (SIDE, "revert", 16, "IPO"),
        (SIDE, "revert", 1.0, "SALE"),  # the enumeration's lookup by value decides
        (SIDE, "revert", 2, 2),
        (SIDE, "revert", 13, 13),
        (SIDE, "revert", "1", "1"),
        (SIDE, "revert", None, None),
        (SIDE, "revert", [0], [0]),  # unhashable: still no member
        (MARKET, "revert", "600000", "SH"),
        (MARKET, "revert", "000001", "SZ"),
        (MARKET, "revert", "300750", "SZ"),
        (MARKET, "revert", "159915", "SZ"),
        (MARKET, "revert", "688981", "SH"),
        (MARKET, "revert", "510300", "SH"),
        (MARKET, "revert", "110059", "SH"),
        (MARKET, "revert", "830799", "BJ"),
        (MARKET, "revert", "430047", "BJ"),
        (MARKET, "revert", "920001", "BJ"),
        (MARKET, "revert", "200002", None),
        (MARKET, "revert", "600000.SH", None),
        (MARKET, "revert", "688", None),  # a digit must follow the prefix
        (MARKET, "revert", "", None),
        (MARKET, "convert", "000001.SZ", 1),
        (MARKET, "convert", "600000.SH", 2),
        (MARKET, "convert", "159915.OF", 1),
        (MARKET, "convert", "510300.OF", 2),
        (MARKET, "convert", "830799.BJ", 3),
        (MARKET, "convert", "000001.OF", None),
        (MARKET, "convert", "000001.sz", None),
        (MARKET, "convert", "600000.XSHG", None),
        (MARKET, "convert", "600000", None),
        (PRICETYPE, "revert", 0, "限价单"),
        (PRICETYPE, "revert", 3, "市价单"),
        (PRICETYPE, "revert", 1, None),
        (PRICETYPE, "revert", "0", None),
    ],
)
def test_code_tables(table, operation, code, expected):
    result = getattr(table, operation)(code)
    assert result == expected and type(result) is type(expected)


def test_an_unmatched_side_comes_back_as_the_same_object():
    code = [0]
    assert SIDE.revert(code) is code


def test_arguments_by_keyword():
    assert SIDE.revert(num=0) == "BUY"
    assert MARKET.revert(symbol="600000") == "SH"
    assert MARKET.convert(symbol="600000.SH") == 2
    assert PRICETYPE.revert(num=3) == "市价单"


def test_market_patterns_in_order():
    assert list(MARKET.re_convert.items()) == [
        (r"^(.+)\.SZ$", 1), (r"^(.+)\.SH$", 2), (r"^(1.+)\.OF$", 1), (r"^(5.+)\.OF$", 2), (r"^(.+)\.BJ$", 3)]
    assert list(MARKET.re_revert.items()) == [
        (r"^(00|12|30|15|16|17|18)\d+$", "SZ"), (r"^(11|60|688|689|5)\d+$", "SH"), (r"^(4|8|9)\d+$", "BJ")]
    assert list(PRICETYPE.price_revert.items()) == [(0, "限价单"), (3, "市价单")]


@pytest.mark.parametrize("operation", [MARKET.revert, MARKET.convert])
def test_a_code_that_is_not_text_fails_in_the_pattern_match(operation):
    with pytest.raises(TypeError):
        operation(600000)


def test_the_mixin_serves_another_modules_enumeration():
    class FuturesSide(SideMixin, enum.Enum):
        BUY = 1
        SALE = 2

    assert FuturesSide.revert(1) == "BUY" and FuturesSide.revert(1.0) == "BUY"
    assert FuturesSide.revert(0) == 0
    assert SIDE.revert(1) == "SALE"


def test_a_lookup_error_other_than_value_error_reaches_the_caller():
    class Strict(SideMixin, enum.Enum):
        ONE = 1

        @classmethod
        def _missing_(cls, value):
            raise KeyError(value)

    with pytest.raises(KeyError):
        Strict.revert(5)


def test_subclass_tables_are_read_through_the_class(monkeypatch):
    class OwnMarket(MARKET):
        re_revert = {r"^2\d+$": "SZB"}

    class OwnPrices(PRICETYPE):
        price_revert = {1: "对手方最优"}

    assert OwnMarket.revert("200002") == "SZB" and OwnMarket.revert("600000") is None
    assert OwnMarket.convert("600000.SH") == 2
    assert OwnPrices.revert(1) == "对手方最优" and OwnPrices.revert(0) is None


def test_patterns_are_matched_by_the_modules_re(monkeypatch):
    from vesmira.mod.tradeapi.api import account_desk

    seen = []

    class Recording:
        @staticmethod
        def match(pattern, symbol):
            seen.append(pattern)
            return None

    monkeypatch.setattr(account_desk, "re", Recording)
    assert MARKET.revert("600000") is None
    assert seen == list(MARKET.re_revert)
