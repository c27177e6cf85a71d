"""Stock account clients on a fresh simulated broker, with the rate
limiter's clock under the test's control.

`broker` is the process's shared client (a new LorvexClient per test);
`account` an account opened on it; `api` a TradeAPI of that account.
`rows.cash(...)`, `rows.position(...)`, ... give broker rows in the shapes
the broker sends, with keyword overrides; an override of `...` drops the key.
"""
import itertools
import types

import pytest

from vesmira.mod.korvane.utils import ratelimit
from vesmira.mod.tradeapi.api import account_desk


class FakeClock:
    """The limiter's clock and sleep: time moves only when slept or advanced."""

    def __init__(self, start):
        self.now = start
        self.slept = []

    def __call__(self):
        return self.now

    def sleep(self, seconds):
        self.slept.append(seconds)
        self.now += seconds

    def advance(self, seconds):
        self.now += seconds


_epochs = itertools.count(1)


@pytest.fixture(autouse=True)
def clock(monkeypatch):
    # Each test starts far past every call the process's one limiter has seen.
    fake = FakeClock(next(_epochs) * 1e9)
    monkeypatch.setattr(ratelimit, "clock", fake)
    monkeypatch.setattr(ratelimit, "sleep", fake.sleep)
    return fake


@pytest.fixture
def broker(monkeypatch):
    monkeypatch.setattr(account_desk.TraderRPC, "_instance", None)
    return account_desk.TraderRPC()


@pytest.fixture
def account(broker):
    opened = broker.open_account("31000001", fund_token="token-31000001")
    opened.cash.append(cash_row())
    return opened


@pytest.fixture
def api(account):
    return account_desk.TradeAPI(account.account_id)


def row(base, overrides):
    made = dict(base)
    for key, value in overrides.items():
        if value is ...:
            made.pop(key, None)
        else:
            made[key] = value
    return made


def cash_row(**overrides):
    return row({"AvailableValue": 1000.5, "MarketValue": 2000.0, "TotalAssets": 3000.5, "FrozenValue": 0.0},
               overrides)


def position_row(**overrides):
    return row({"SecurityID": "600000", "SecurityName": "浦发银行", "ActualAmt": 100, "FrozenQty": 0,
                "AvailableStockBalance": 100, "MarketValue": 1050.0, "CostPrice": 10.0, "MarketPrice": 10.5,
                "NetMoney": 0}, overrides)


def fill_row(**overrides):
    return row({"SecurityID": "600000", "SecurityName": "浦发银行", "OrderID": "7001", "TradeVolume": 100, "Side": 0,
                "AvgPx": 10.5, "Commission": 5.0, "SettleDate": "20240105", "TransactTime": "09:31:02"}, overrides)


def order_row(**overrides):
    return row({"SecurityID": "000001", "SecurityName": "平安银行", "OrderID": "7002", "OrderQty": 300, "Side": 1,
                "OrderPrice": 11.2, "OrderType": 0, "OrderTypeMsg": "限价", "OrderDate": "20240105",
                "OrderTime": "10:00:00", "OrderEntryTime": "10:00:01", "OrderStatusMsg": "已报", "TradeVolume": 0,
                "AvgPx": 0.0}, overrides)


def instruction_row(**overrides):
    return row({"security": "600000", "instructionid": "I-1", "orderid": "7001", "qty": 100, "side": 0,
                "price": 10.5, "pricetype": 0, "date": "20240105", "time": "09:30:00", "statusmsg": "已成",
                "qtycancel": 0, "qtytrade": 100, "avgpx": 10.5, "msg": "ok"}, overrides)


@pytest.fixture
def rows():
    return types.SimpleNamespace(cash=cash_row, position=position_row, fill=fill_row, order=order_row,
                                 instruction=instruction_row)
