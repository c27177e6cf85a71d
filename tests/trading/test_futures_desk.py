"""The futures_desk module: its names, the order sides, a desk's fields and
gateway client, the order exception policy, what a desk inherits from the
stock client, and the password kept out of every text."""
import gc
import logging
import sys
import weakref

import pytest

from vesmira.mod.tradeapi.api import futures_desk
from vesmira.mod.tradeapi.api.account_desk import SideMixin, TradeAPI
from vesmira.mod.tradeapi.api.futures_desk import SIDE, FuturesDesk
from vesmira.mod.tradeapi.sdk import client_gwx
from vesmira.mod.tradeapi.sdk.client_gwx import GatewayClient, LoginError
from vesmira.utils.exception import OrderException, TradeException

BROKER_ID, ACCOUNT, PASSWORD = "8888", "20001", "Pw-7f3k!q9"


def user_lines(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "vesmira.user_log"]


# ------------------------------------------------------------------ module


def test_module_names_in_order():
    body = ["datetime", "traceback", "np", "pd", "Enum", "user_log", "system_log", "get_user_id", "TradeException",
            "OrderException", "get_security_info", "TradeAPI", "SideMixin", "NameDict", "GatewayClient", "SIDE",
            "FuturesDesk", "__all__"]
    assert [n for n in vars(futures_desk) if not n.startswith("__") or n == "__all__"] == body
    assert futures_desk.__all__ == ["FuturesDesk"]
    import datetime
    import enum

    import numpy
    import pandas
    assert (futures_desk.datetime, futures_desk.np, futures_desk.pd) == (datetime, numpy, pandas)
    assert futures_desk.Enum is enum.Enum and futures_desk.TradeAPI is TradeAPI


def test_star_import_binds_the_desk_alone():
    scope = {}
    exec("from vesmira.mod.tradeapi.api.futures_desk import *", scope)
    assert [n for n in scope if n != "__builtins__"] == ["FuturesDesk"]


def test_class_body():
    assert FuturesDesk.__bases__ == (TradeAPI,)
    assert FuturesDesk.__module__ == "vesmira.mod.tradeapi.api.futures_desk"
    members = [n for n in vars(FuturesDesk) if n not in ("__module__", "__doc__", "__dict__", "__weakref__")]
    assert members == ["SIDE", "__init__", "_handle_exception", "_connect_rpc", "order", "buy_open", "sell_close",
                       "sell_open", "buy_close", "portfolio", "positions", "get_tradelogs", "secondary_orders",
                       "get_transfers", "get_orders", "cancel_order"]
    assert isinstance(vars(FuturesDesk)["portfolio"], property)
    assert isinstance(vars(FuturesDesk)["positions"], property)
    assert FuturesDesk.MARKET is TradeAPI.MARKET and FuturesDesk.PRICETYPE is TradeAPI.PRICETYPE


def test_futures_sides():
    assert SIDE.__bases__ == (SideMixin, futures_desk.Enum)
    assert [(m.name, m.value) for m in SIDE] == [("BUY", 1), ("SALE", 2), ("PURCHASE", 4), ("REDEEM", 5)]
    assert FuturesDesk.SIDE is SIDE and TradeAPI.SIDE is not SIDE


@pytest.mark.parametrize("num, futures, stock", [(1, "BUY", "SALE"), (2, "SALE", 2), (1.0, "BUY", "SALE"),
                                                 (3, 3, 3), ("1", "1", "1"), (0, 0, "BUY")])
def test_side_revert_against_the_stock_sides(num, futures, stock):
    assert FuturesDesk.SIDE.revert(num) == futures
    assert TradeAPI.SIDE.revert(num) == stock


# ------------------------------------------------------------ construction


def test_fields_in_order(desk, gateway):
    assert list(vars(desk)) == ["broker_id", "account_id", "password", "encoding", "user_id", "order_policy",
                                "ignore_order_exception", "_trader_rpc"]
    assert (desk.broker_id, desk.account_id, desk.encoding) == (BROKER_ID, ACCOUNT, "utf-8")
    assert desk.order_policy is None and desk.ignore_order_exception is False
    assert type(desk._trader_rpc) is GatewayClient
    for absent in ("timeout", "_trade_type", "_account_token"):
        assert not hasattr(desk, absent)


def test_numbers_are_stored_and_sent_as_texts(gateway, monkeypatch):
    gateway.open_account(8888, 20001, 123456)
    made = []

    class Recording(GatewayClient):
        def __init__(self, *args):
            made.append(args)
            super().__init__(*args)

    monkeypatch.setattr(futures_desk, "GatewayClient", Recording)
    desk = FuturesDesk(8888, 20001, 123456)
    assert (desk.broker_id, desk.account_id, desk.password) == ("8888", "20001", "123456")
    assert made == [("8888", "20001", "123456")]


def test_keyword_arguments_and_the_user_id(futures_account, monkeypatch):
    monkeypatch.setattr(futures_desk, "get_user_id", lambda: "trader-7")
    policy = object()
    desk = FuturesDesk(password=PASSWORD, account_id=ACCOUNT, broker_id=BROKER_ID, encoding="gbk",
                       ignore_order_exception=1, order_policy=policy)
    assert (desk.encoding, desk.user_id, desk.order_policy, desk.ignore_order_exception) == ("gbk", "trader-7",
                                                                                              policy, 1)


def test_the_stock_clients_shared_broker_is_never_touched(futures_account, monkeypatch):
    from vesmira.mod.tradeapi.api import account_desk

    monkeypatch.setattr(account_desk.TraderRPC, "_instance", None)
    monkeypatch.setattr(account_desk, "LorvexClient", lambda: pytest.fail("stock broker client made"))
    FuturesDesk(BROKER_ID, ACCOUNT, PASSWORD).get_orders()
    assert account_desk.TraderRPC._instance is None


def test_two_desks_own_two_clients(futures_account):
    first, second = FuturesDesk(BROKER_ID, ACCOUNT, PASSWORD), FuturesDesk(BROKER_ID, ACCOUNT, PASSWORD)
    assert first._trader_rpc is not second._trader_rpc
    first.buy_open("IF2406", 1)
    assert len(second.get_tradelogs()) == 1  # one account behind both


def test_connect_rpc_replaces_the_client(desk):
    old = desk._trader_rpc
    assert desk._connect_rpc() is None
    assert desk._trader_rpc is not old and type(desk._trader_rpc) is GatewayClient


def test_the_constructor_connects_through_the_object(futures_account):
    class Offline(FuturesDesk):
        def _connect_rpc(self):
            self._trader_rpc = "offline"

    assert Offline(BROKER_ID, ACCOUNT, PASSWORD)._trader_rpc == "offline"


@pytest.mark.parametrize("failing", ["str", "user_id", "client"])
def test_construction_failures_reach_the_caller(futures_account, monkeypatch, caplog, failing):
    class Unprintable:
        def __str__(self):
            raise ValueError("no text")

    args = [BROKER_ID, ACCOUNT, PASSWORD]
    if failing == "str":
        args[1] = Unprintable()
        error = ValueError
    elif failing == "user_id":
        monkeypatch.setattr(futures_desk, "get_user_id", lambda: 1 / 0)
        error = ZeroDivisionError
    else:
        args[2] = "wrong"
        error = LoginError
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    caplog.set_level(logging.DEBUG)
    with pytest.raises(error):
        FuturesDesk(*args)
    gc.collect()
    assert unraisable == [] and caplog.records == []  # deleting the half-made desk is quiet


def test_a_deleted_desk_drops_its_client(futures_account):
    desk = FuturesDesk(BROKER_ID, ACCOUNT, PASSWORD)
    client = weakref.ref(desk._trader_rpc)
    del desk
    gc.collect()
    assert client() is None


def test_a_python_subclass(futures_account):
    class Audited(FuturesDesk):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.seen = []

        def get_orders(self, order_id=None):
            self.seen.append(order_id)
            return super().get_orders(order_id)

    desk = Audited(BROKER_ID, ACCOUNT, PASSWORD)
    assert desk.secondary_orders() == [] and desk.seen == [None]


# --------------------------------------------------------- exception policy


@pytest.mark.parametrize("ignore", [True, 1, "yes"])
def test_an_ignored_order_exception_is_one_user_line(desk, caplog, ignore):
    desk.ignore_order_exception = ignore
    caplog.set_level(logging.DEBUG)

    class Special(OrderException):
        pass

    assert desk._handle_exception(OrderException("委托失败: x")) is None
    assert desk._handle_exception(Special("子类")) is None
    assert user_lines(caplog) == [(logging.ERROR, "委托失败: x"), (logging.ERROR, "子类")]
    assert [r.name for r in caplog.records] == ["vesmira.user_log"] * 2


@pytest.mark.parametrize("ignore, exc", [(True, TradeException("t")), (True, ValueError("v")),
                                         (False, OrderException("o")), (0, OrderException("o"))])
def test_other_exceptions_are_raised_as_they_are(desk, caplog, ignore, exc):
    desk.ignore_order_exception = ignore
    caplog.set_level(logging.DEBUG)
    with pytest.raises(type(exc)) as raised:
        desk._handle_exception(exc)
    assert raised.value is exc and caplog.records == []


def test_the_policy_reads_the_exception_class_at_call_time(desk, monkeypatch):
    desk.ignore_order_exception = True
    monkeypatch.setattr(futures_desk, "OrderException", KeyError)
    assert desk._handle_exception(KeyError("k")) is None
    with pytest.raises(OrderException):
        desk._handle_exception(OrderException("o"))


def test_the_type_is_not_examined_when_nothing_is_ignored(desk):
    class Unexaminable(Exception):
        @property
        def __class__(self):
            raise AssertionError("type examined")

    exc = Unexaminable()
    with pytest.raises(Unexaminable):
        desk._handle_exception(exc)


# -------------------------------------------------------- inherited members


def test_register_push_fails_before_sending(desk):
    desk._trader_rpc.call_rpc_json = lambda request: pytest.fail("sent")
    with pytest.raises(AttributeError, match="_account_token"):
        desk.register_push(print)


def test_the_account_token_is_never_returned(desk):
    with pytest.raises(AttributeError, match="_account_token"):
        desk._get_account_token()
    with pytest.raises(AttributeError):  # the gateway client has no stock broker requests
        desk._get_account_token(force=True)


def test_the_finaliser_is_the_stock_clients(desk):
    desk.__del__()
    assert not hasattr(desk, "_trader_rpc")
    desk.__del__()


# ------------------------------------------------------------------ password


def texts_of(exc):
    seen = []
    while exc is not None:
        seen.append(repr(exc) + str(exc))
        exc = exc.__context__ or exc.__cause__
    return " ".join(seen)


def test_the_password_is_kept_out_of_every_text(futures_account, gateway, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG)
    desk = FuturesDesk(BROKER_ID, ACCOUNT, PASSWORD)
    assert desk.password == PASSWORD  # kept for reconnecting
    shown = [repr(desk), str(desk), repr(desk._trader_rpc), repr(futures_account), repr(vars(desk._trader_rpc))]
    desk.buy_open("IF2406", 1)
    desk.sell_open("IF2406", 1, 4000)  # left open
    desk.get_orders()
    with pytest.raises(OrderException) as refused:
        desk.sell_close("IF2406", 99)
    with pytest.raises(TradeException) as failed:
        desk.cancel_order("nope")
    with pytest.raises(LoginError) as login:
        FuturesDesk(BROKER_ID, ACCOUNT, PASSWORD + "x")
    with pytest.raises(LoginError) as unknown:
        GatewayClient(BROKER_ID, "no-such", PASSWORD)
    shown += [texts_of(refused.value), texts_of(failed.value), texts_of(login.value), texts_of(unknown.value)]
    shown += [repr(vars(r)) + r.getMessage() for r in caplog.records]
    assert PASSWORD not in " ".join(shown)
    assert {"order_success", "orders_success", "order_fail", "cancel_fail"} <= {r.getMessage() for r in caplog.records}
    assert PASSWORD not in repr(vars(futures_account)) and PASSWORD.encode() not in repr(vars(futures_account)).encode()


def test_the_login_checks_the_password(gateway):
    gateway.open_account(BROKER_ID, ACCOUNT, PASSWORD)
    GatewayClient(BROKER_ID, ACCOUNT, PASSWORD)
    for broker, account, password in [("1", ACCOUNT, PASSWORD), (BROKER_ID, ACCOUNT, ""),
                                      (BROKER_ID, ACCOUNT, PASSWORD.upper())]:
        with pytest.raises(LoginError, match="登录失败"):
            GatewayClient(broker, account, password)


def test_a_fresh_gateway_per_test(gateway):
    assert client_gwx.GATEWAY is gateway and gateway.accounts == {}
