"""Market data field lists, close-today product codes and position effects."""
import enum
import pickle
import subprocess
import sys

import pytest

from vesmira.mod.stock.utils import const
from zvquant.const import CustomEnum

MODULE = "vesmira.mod.stock.utils.const"

# Every list, in the order the module binds them, with its items in order.
LISTS = [
    ("FUTURES_INDEX_SYMBOL", []),
    ("FUTURES_DAILY_FIELDS",
     ["trade_date", "open", "high", "low", "close", "high_limit", "low_limit", "volume", "turnover", "change",
      "change1", "quote_rate", "open_interest", "avg_price", "settle", "prev_settle", "pos_change", "amp_rate",
      "prev_close", "main_contract", "buy_margin", "sell_margin", "flat_fee", "float_fee", "float_today",
      "d1_buy_margin", "d1_sell_margin", "d2_buy_margin", "d2_sell_margin", "d3_buy_margin", "d3_sell_margin"]),
    ("FUTURES_MINUTE_FIELDS",
     ["trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size", "in_size", "deal_cnt",
      "open_interest"]),
    ("STOCK_DAILY_FIELDS",
     ["trade_date", "open", "high", "low", "close", "volume", "is_paused", "high_limit", "low_limit", "quote_rate",
      "turnover_rate", "amp_rate", "factor", "avg_price", "prev_close", "turnover", "is_st"]),
    ("STOCK_MINUTE_FIELDS",
     ["trade_date", "open", "high", "low", "close", "volume", "turnover", "turnover_rate", "factor", "is_paused"]),
    ("STOCK_TICK_FIELDS",
     ["trade_date", "latest", "volume", "turnover", "quote_rate", "amp_rate", "prev_close", "high_limit",
      "low_limit", "is_paused", "factor", "turnover_rate"]),
    ("FUND_DAILY_FIELDS",
     ["trade_date", "open", "high", "low", "close", "volume", "is_paused", "high_limit", "low_limit", "quote_rate",
      "turnover_rate", "amp_rate", "factor", "avg_price", "prev_close", "turnover"]),
    ("FUND_MINUTE_FIELDS",
     ["trade_date", "open", "high", "low", "close", "volume", "turnover", "turnover_rate", "factor", "is_paused"]),
    ("FUND_TICK_FIELDS",
     ["trade_date", "latest", "volume", "turnover", "quote_rate", "amp_rate", "prev_close", "high_limit",
      "low_limit", "is_paused", "factor", "turnover_rate"]),
    ("CLOSE_TODAY_CODE", ["IF", "IC", "IH", "T", "TF", "TS", "IC", "IH"]),
    ("REPO_DAILY_FIELDS",
     ["trade_date", "open", "high", "low", "close", "volume", "quote_rate", "factor", "prev_close", "turnover"]),
    ("REPO_MINUTE_FIELDS",
     ["trade_date", "open", "high", "low", "close", "volume", "quote_rate", "factor", "prev_close", "turnover"]),
    ("OPTION_DAILY_FIELDS",
     ["date", "prev_settle", "open", "high", "low", "close", "settle", "prev_close", "change", "change1",
      "quote_rate", "volume", "turnover", "delta", "implied_volatility", "exercise_amount"]),
    ("OPTION_MINUTE_FIELDS",
     ["trade_date", "prev_close", "open", "high", "low", "close", "avg_price", "quote_rate", "quote", "volume",
      "volume_num", "turnover"]),
]
NAMES = [name for name, _ in LISTS]


def test_namespace_holds_the_base_the_lists_in_order_and_the_enumeration():
    assert [n for n in vars(const) if not n.startswith("__")] == ["CustomEnum", *NAMES, "POSITION_EFFECT"]
    assert const.CustomEnum is CustomEnum
    assert not hasattr(const, "__all__")


@pytest.mark.parametrize("name, items", LISTS, ids=NAMES)
def test_list_items_byte_for_byte(name, items):
    value = getattr(const, name)
    assert type(value) is list
    assert value == items
    assert all(type(item) is str for item in value)


def test_every_list_is_an_object_of_its_own():
    lists = [getattr(const, name) for name in NAMES]
    assert len({id(value) for value in lists}) == len(lists)


def test_appending_to_one_list_leaves_its_twin_alone():
    # The module's lists are shared by every importer: restored afterwards.
    fund = const.FUND_MINUTE_FIELDS
    fund.append("extra")
    try:
        assert len(const.STOCK_MINUTE_FIELDS) == 10
        assert const.REPO_MINUTE_FIELDS == const.REPO_DAILY_FIELDS
        assert const.REPO_MINUTE_FIELDS is not const.REPO_DAILY_FIELDS
    finally:
        fund.pop()


def test_close_today_codes_keep_their_duplicates():
    assert len(const.CLOSE_TODAY_CODE) == 8
    assert const.CLOSE_TODAY_CODE.count("IC") == const.CLOSE_TODAY_CODE.count("IH") == 2
    assert set(const.CLOSE_TODAY_CODE) == {"IF", "IC", "IH", "T", "TF", "TS"}


def test_position_effect_class():
    pe = const.POSITION_EFFECT
    assert pe.__bases__ == (CustomEnum,)
    assert issubclass(pe, enum.Enum)
    assert pe.__doc__ is None
    assert pe.__module__ == MODULE
    assert pe.__qualname__ == pe.__name__ == "POSITION_EFFECT"
    assert [(m.name, m.value) for m in pe] == [
        ("OPEN", "OPEN"), ("CLOSE", "CLOSE"), ("CLOSE_TODAY", "CLOSE_TODAY"), ("CLOSE_ONLY_TODAY", "CLOSE_ONLY_TODAY")]


@pytest.mark.parametrize("name", ["OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY"])
def test_position_effect_members_behave_as_the_base_makes_them(name):
    pe = const.POSITION_EFFECT
    member = getattr(pe, name)
    assert type(member) is pe and isinstance(member, CustomEnum)
    assert pe(name) is pe[name] is member
    assert repr(member) == "POSITION_EFFECT." + name  # the base's own repr
    # Pickling finds the class again by module and qualified name.
    assert pickle.loads(pickle.dumps(member)) is member


def test_a_missing_base_fails_the_import():
    code = ("import sys, zvquant.const as c; del c.CustomEnum\n"
            f"import {MODULE}\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode != 0
    assert "ImportError: cannot import name 'CustomEnum' from 'zvquant.const'" in run.stderr
