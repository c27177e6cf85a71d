"""BarObject: the module's tables, the constructor and its fields, the class
members, and the members that read only the row or the instrument."""
import datetime
import math

import numpy as np
import pytest

from vesmira.mod.stock import bar
from vesmira.mod.stock.bar import NANDict, NAMES, BarObject
from zvquant.data_proxy import Instrument

STOCK = Instrument("000300.XSHG", "沪深300", "CS")
DT = datetime.datetime(2020, 1, 2, 15, 0)

FIELDS = ["_dt", "_data", "_prev_close", "_prev_settlement", "_basis_spread", "_limit_up", "_limit_down",
          "_BarObject__internal_limit_up", "_BarObject__internal_limit_down", "_instrument"]

ROW_PROPERTIES = ["open", "close", "low", "high", "volume", "turnover", "discount_rate", "acc_net_value",
                  "unit_net_value", "settle", "open_interest"]

PROPERTIES = ["daily_bar", "open", "close", "low", "high", "high_limit", "low_limit", "prev_close", "_bar_status",
              "last", "volume", "turnover", "discount_rate", "acc_net_value", "unit_net_value", "basis_spread",
              "settle", "prev_settle", "open_interest", "datetime", "instrument", "symbol", "symbol_alias",
              "is_trading", "avg_price", "is_st", "is_paused"]


def doc(*lines):
    return "".join("\n        " + line for line in lines) + "\n        "


def test_module_tables():
    assert NAMES == ["open", "close", "low", "high", "settle", "high_limit", "low_limit", "volume", "turnover",
                     "discount_rate", "acc_net_value", "unit_net_value", "open_interest", "basis_spread",
                     "prev_settle", "datetime"]
    assert list(NANDict) == NAMES
    assert all(value is np.nan for value in NANDict.values())
    assert not hasattr(bar, "__all__")


def test_constructor_sets_the_ten_fields_in_order():
    row = {"open": 1.0}
    b = BarObject(STOCK, row, DT)
    assert list(vars(b)) == FIELDS
    assert b._dt is DT and b._data is row and b._instrument is STOCK
    assert all(getattr(b, name) is None for name in FIELDS[2:9])
    by_keyword = BarObject(instrument=STOCK, data=row)
    assert by_keyword._dt is None and by_keyword._data is row


@pytest.mark.parametrize("args, kwargs, message", [
    ((STOCK,), {}, "BarObject.__init__() missing 1 required positional argument: 'data'"),
    ((STOCK, {}, DT, 4), {}, "BarObject.__init__() takes from 3 to 4 positional arguments but 5 were given"),
    ((STOCK, {}), {"time": DT}, "BarObject.__init__() got an unexpected keyword argument 'time'"),
    ((STOCK, {}), {"instrument": STOCK}, "BarObject.__init__() got multiple values for argument 'instrument'"),
])
def test_constructor_arguments(args, kwargs, message):
    with pytest.raises(TypeError) as raised:
        BarObject(*args, **kwargs)
    assert str(raised.value) == message


def test_bars_without_data_share_the_nan_row():
    first, second = BarObject(STOCK, None), BarObject(STOCK, data=None, dt=DT)
    assert first._data is NANDict and second["_data"] is NANDict
    for name in ROW_PROPERTIES:
        assert math.isnan(getattr(first, name)), name
    assert first.is_trading is False
    assert math.isnan(first.avg_price)


def test_a_false_row_is_kept_as_it_is():
    row = {}
    b = BarObject(STOCK, row)
    assert b._data is row
    with pytest.raises(KeyError, match="'open'"):
        b.open
    with pytest.raises(KeyError, match="'volume'"):
        b.is_trading


def test_members_in_class_body_order():
    members = [name for name in vars(BarObject) if not name.startswith("__")]
    assert members == PROPERTIES[:15] + ["INDEX_MAP"] + PROPERTIES[15:] + ["mavg", "vwap"]
    dunders = [name for name in vars(BarObject) if name in ("__init__", "__repr__", "__getitem__")]
    assert dunders == ["__init__", "__repr__", "__getitem__"]
    assert all(isinstance(vars(BarObject)[name], property) for name in PROPERTIES)
    assert BarObject.__bases__ == (object,) and BarObject.__module__ == "vesmira.mod.stock.bar"


@pytest.mark.parametrize("name", PROPERTIES)
def test_properties_are_read_only(name):
    b = BarObject(STOCK, {name: 1})
    with pytest.raises(AttributeError):
        setattr(b, name, 2)
    assert name not in vars(b)


@pytest.mark.parametrize("name, text", [
    ("open", doc("[float] 当日开盘价")),
    ("low", doc("[float] 截止到当前的最低价")),
    ("high", doc("[float] 截止到当前的最高价")),
    ("volume", doc("[float] 截止到当前的成交量")),
    ("turnover", doc("[float] 截止到当前的成交额")),
    ("settle", doc("[float] 结算价（期货专用）")),
    ("open_interest", doc("[float] 截止到当前的持仓量（期货专用）")),
    ("symbol", doc("[str] 交易标的代码")),
    ("symbol_alias", doc("[str] 合约简称")),
    ("avg_price", doc("[float] 成交均价", ":return:")),
    ("daily_bar", doc(":return:")),
    ("_bar_status", doc("WARNING: 获取 bar_status 比较耗费性能，而且是lazy_compute，因此不要多次调用！！！！")),
    ("last", doc("[float] 当前最新价 日级当前最新价为当前open，分钟级当前最新价为close")),
    ("prev_settle", doc("[float] 昨日结算价（期货专用）")),
] + [(name, None) for name in ["close", "discount_rate", "acc_net_value", "unit_net_value", "instrument",
                               "is_trading", "high_limit", "low_limit", "is_st", "is_paused", "datetime",
                               "prev_close", "basis_spread", "mavg", "vwap"]])
def test_documentation_texts(name, text):
    assert getattr(BarObject, name).__doc__ == text


@pytest.mark.parametrize("value", [1, 2.5, np.float32(2.5), np.int64(7), "text", None, np.nan])
@pytest.mark.parametrize("name", ROW_PROPERTIES)
def test_row_properties_hand_out_the_row_value_itself(name, value):
    assert getattr(BarObject(STOCK, {name: value}), name) is value


def test_row_properties_read_a_structured_record():
    record = np.array([(10.5, 3.0)], dtype=[("close", "f8"), ("volume", "i4")])[0]
    b = BarObject(STOCK, record)
    assert b.close == 10.5 and b.volume == 3 and isinstance(b.volume, np.int32)
    with pytest.raises(ValueError):  # numpy's error for a field the record lacks
        b.open


def test_identity_properties():
    b = BarObject(STOCK, {})
    assert b.instrument is STOCK
    assert b.symbol == "000300.XSHG" and b.symbol_alias == "沪深300"
    with pytest.raises(AttributeError):
        BarObject(object(), {}).symbol
    with pytest.raises(AttributeError):
        BarObject(object(), {}).symbol_alias


@pytest.mark.parametrize("volume, expected", [
    (10, True), (0, False), (-1, False), (0.5, True), (np.nan, False), (np.float64(3.0), np.True_),
    (np.float64(0.0), np.False_),
])
def test_is_trading_compares_the_row_volume_with_zero(volume, expected):
    result = BarObject(STOCK, {"volume": volume}).is_trading
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("volume, turnover, expected", [
    (0, 50.0, 0),
    (0.0, 50.0, 0),
    (np.float64(0.0), 50.0, 0),
    (np.int64(0), np.nan, 0),
    (20, 200, 10.0),
    (20.0, 206.0, 10.3),
    (np.float64(20.0), 200.0, np.float64(10.0)),
    (20, np.float64(200.0), 10.0),
    (2, "5", 2.5),
])
def test_avg_price(volume, turnover, expected):
    result = BarObject(STOCK, {"volume": volume, "turnover": turnover, "avg_price": 99.0}).avg_price
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("volume, turnover", [(np.nan, 1.0), (5.0, np.nan), (np.nan, np.nan)])
def test_avg_price_with_nan_is_nan(volume, turnover):
    assert math.isnan(BarObject(STOCK, {"volume": volume, "turnover": turnover}).avg_price)


def test_avg_price_errors():
    with pytest.raises(ValueError):
        BarObject(STOCK, {"volume": 2, "turnover": "many"}).avg_price
    with pytest.raises(KeyError, match="'turnover'"):
        BarObject(STOCK, {"volume": 2}).avg_price


@pytest.mark.parametrize("key, expected", [
    ("_data", "row"), ("_instrument", STOCK), ("_dt", DT), ("_limit_up", None), ("_limit_down", None),
    ("_BarObject__internal_limit_up", None), ("_BarObject__internal_limit_down", None), ("_prev_close", None),
])
def test_getitem_reads_instance_fields(key, expected):
    row = {"open": 1.0}
    b = BarObject(STOCK, row, DT)
    assert b[key] is (row if expected == "row" else expected)


@pytest.mark.parametrize("key", ["open", "INDEX_MAP", "symbol", "__init__", "_BarObject__other", 0])
def test_getitem_raises_key_error_for_anything_but_fields(key):
    with pytest.raises(KeyError) as raised:
        BarObject(STOCK, {"open": 1.0})[key]
    assert raised.value.args == (key,)


def test_python_subclasses_override_what_members_read_by_name():
    class Halved(BarObject):
        @property
        def volume(self):
            return self._data["volume"] / 2

    assert Halved(STOCK, {"volume": 10, "turnover": 100.0}).avg_price == 20.0

    class NoVolume(BarObject):
        volume = property(lambda self: 0)

    b = NoVolume(STOCK, {"volume": 10, "turnover": 100.0})
    assert b.avg_price == 0  # through the property
    assert b.is_trading is True  # the row's own volume
