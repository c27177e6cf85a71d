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


# ------------------------------------------------------------ futures desk
#
# `gateway` is a fresh simulated futures gateway; `futures_account` an
# account on it and `desk` a FuturesDesk logged into it. `scripted` replaces
# the module's GatewayClient with a client that answers from a script, for
# the replies the simulation never gives.

BROKER_ID, FUTURES_ACCOUNT, PASSWORD = "8888", "20001", "Pw-7f3k!q9"


@pytest.fixture
def gateway(monkeypatch):
    from vesmira.mod.tradeapi.sdk import client_gwx

    fresh = client_gwx.SimulatedGateway()
    monkeypatch.setattr(client_gwx, "GATEWAY", fresh)
    return fresh


@pytest.fixture
def futures_account(gateway):
    return gateway.open_account(BROKER_ID, FUTURES_ACCOUNT, PASSWORD)


@pytest.fixture
def desk(futures_account):
    from vesmira.mod.tradeapi.api.futures_desk import FuturesDesk

    return FuturesDesk(BROKER_ID, FUTURES_ACCOUNT, PASSWORD)


class ScriptedClient:
    """A gateway client that answers each call_rpc with the next entry of
    its script: a reply mapping (handed to make_return as the one item of
    its response), for a stream a list of them, an exception to raise, or
    anything else as the raw response. `calls` lists what it was asked."""

    def __init__(self, *args):
        self.args = args
        self.script = []
        self.calls = []

    def answer(self, *entries):
        self.script.extend(entries)
        return self

    def call_rpc(self, method, params, **keywords):
        self.calls.append((method, params, keywords))
        entry = self.script.pop(0)
        if isinstance(entry, BaseException):
            raise entry
        if isinstance(entry, list):
            return [(reply,) if isinstance(reply, dict) else reply for reply in entry]
        return (entry,) if isinstance(entry, dict) else entry

    def make_return(self, *response):
        (reply,) = response
        return reply


@pytest.fixture
def scripted(monkeypatch):
    """A desk whose gateway client is a ScriptedClient (the desk's `_trader_rpc`)."""
    from vesmira.mod.tradeapi.api import futures_desk

    monkeypatch.setattr(futures_desk, "GatewayClient", ScriptedClient)
    return futures_desk.FuturesDesk(BROKER_ID, FUTURES_ACCOUNT, PASSWORD)


def futures_row(kind, **overrides):
    """A gateway row of one kind ("asset", "position", "trade", "order",
    "transfer"), with keyword overrides; an override of `...` drops the key."""
    base = {
        "asset": {"available": 1000.0, "curr_margin": 200.0, "market_value": 5000.0, "commission": 4.0,
                  "frozen_cash": 10.0, "position_profit": -3.5, "close_profit": 7.0},
        "position": {"instrument_id": "IF2406", "posi_direction": 2, "position": 2, "today_position": 1,
                     "open_volume": 2, "close_volume": 0, "use_margin": 100.0, "frozen_margin": 0.0,
                     "average_position_cost": 3600.0, "position_profit": 12.0},
        "trade": {"instrument_id": "rb2410", "order_no": "11", "volume": 1, "offset_flag": "0", "direction": 1,
                  "price": 3500.0, "trade_date": "20240105", "trade_time": "09:31:02", "commission": 2.0},
        "order": {"instrument_id": "rb2410", "order_no": "11", "volume_total_original": 3, "direction": 2,
                  "limit_price": 3490.0, "order_price_type": 1, "insert_date": "20240105",
                  "insert_time": "09:30:59", "order_status": "未成交", "volume_traded": 0, "message": "已报"},
        "transfer": {"future_serial": "T1", "trade_direction": "1", "results": "0", "trade_amount": 5000.0,
                     "bank_name": "工商银行", "currency_id": "CNY", "trade_date": "20240105",
                     "trade_time": "15:20:00"},
    }[kind]
    return row(base, overrides)


@pytest.fixture
def futures_rows():
    return futures_row
