"""The account_desk module, the shared broker client and TradeAPI's fields,
account token and finaliser."""
import gc
import sys

import pytest

from vesmira.mod.tradeapi.api import account_desk
from vesmira.mod.tradeapi.api.account_desk import TradeAPI, TraderRPC
from vesmira.mod.tradeapi.sdk.client_lx import LorvexClient
from vesmira.utils.exception import TradeException


def test_module_names():
    assert account_desk.__all__ == ["TradeAPI"]
    names = list(vars(account_desk))
    body = ["re", "traceback", "pd", "Enum", "system_log", "TradeException", "NameDict", "LorvexClient", "limits",
            "wraps", "sleep_and_retry", "SideMixin", "SIDE", "MARKET", "PRICETYPE", "TraderRPC", "rate_limit",
            "TradeAPI", "__all__"]
    assert [n for n in names if n in body] == body
    members = [n for n in vars(TradeAPI) if not n.startswith("__") or n in ("__init__", "__del__")]
    assert members == ["SIDE", "MARKET", "PRICETYPE", "__init__", "_get_account_token", "__del__", "portfolio",
                       "positions", "get_tradelogs", "secondary_orders", "_trans_inst", "get_orders",
                       "_trans_order", "register_push"]
    assert isinstance(vars(TradeAPI)["portfolio"], property) and isinstance(vars(TradeAPI)["positions"], property)


def test_fields_after_construction(broker):
    api = TradeAPI(account_id="31000001")
    assert vars(api) == {"account_id": "31000001", "_trader_rpc": broker, "timeout": 6, "_trade_type": "0",
                         "_account_token": None}
    assert list(vars(api)) == ["account_id", "_trader_rpc", "timeout", "_trade_type", "_account_token"]
    assert broker.requests == []  # construction sends nothing


@pytest.mark.parametrize("args, kwargs", [((), {}), (("1", "2"), {}), ((), {"account": "1"})])
def test_construction_takes_exactly_the_account(broker, args, kwargs):
    with pytest.raises(TypeError):
        TradeAPI(*args, **kwargs)


def test_every_client_shares_one_broker_client(broker):
    first, second = TradeAPI("1"), TradeAPI("2")
    assert first._trader_rpc is second._trader_rpc is TraderRPC() is broker
    assert isinstance(broker, LorvexClient) and not isinstance(broker, TraderRPC)
    del first, second
    gc.collect()
    assert TraderRPC._instance is broker and TraderRPC() is broker


def test_a_failed_client_creation_is_tried_again(monkeypatch):
    monkeypatch.setattr(TraderRPC, "_instance", None)
    attempts = []

    def flaky():
        attempts.append(1)
        if len(attempts) == 1:
            raise ConnectionError("broker down")
        return LorvexClient()

    monkeypatch.setattr(account_desk, "LorvexClient", flaky)
    with pytest.raises(ConnectionError, match="broker down"):
        TradeAPI("31000001")
    assert TraderRPC._instance is None
    api = TradeAPI("31000001")
    assert isinstance(api._trader_rpc, LorvexClient) and TraderRPC() is api._trader_rpc
    assert len(attempts) == 2


def test_trader_rpc_takes_no_arguments(broker):
    with pytest.raises(TypeError):
        TraderRPC(1)


def test_the_token_is_fetched_once_and_cached(api, broker, account):
    assert api._get_account_token() == "token-31000001"
    assert broker.requests == [{"ReqType": 594177, "params": {"action": "getOnlineAccount"}}]
    assert api._get_account_token() == "token-31000001"
    assert len(broker.requests) == 1


@pytest.mark.parametrize("force", [True, 1, "yes"])
def test_a_forced_fetch_replaces_the_token(api, broker, account, force):
    api._get_account_token()
    account.fund_token = "renewed"
    assert api._get_account_token() == "token-31000001"
    assert api._get_account_token(force) == "renewed" and api._account_token == "renewed"
    assert api._get_account_token(force=False) == "renewed"
    assert len(broker.requests) == 2


def test_a_failed_forced_fetch_keeps_the_old_token(api, broker):
    api._get_account_token()
    broker.answer_next({"id": 3, "error": {"message": "系统繁忙"}})
    with pytest.raises(TradeException, match=r"^获取账户\(3\)：失败\(系统繁忙\)\.$"):
        api._get_account_token(True)
    assert api._account_token == "token-31000001"


@pytest.mark.parametrize(
    "accounts, account_id, token",
    [
        # the first entry of the account and trade type wins
        ([("31000001", "0", "a"), ("31000001", "0", "b")], "31000001", "a"),
        ([("31000001", "1", "credit"), ("31000001", "0", "cash")], "31000001", "cash"),
        ([("31000001", 0, "a")], "31000001", None),  # an integer trade type never matches "0"
        ([("31000001", "0", "a")], 31000001, None),  # an integer account number is not the text
    ],
)
def test_which_account_entry_matches(broker, accounts, account_id, token):
    broker.answer_next({"id": 1, "result": {"Accounts": [
        {"AccountID": a, "TradeType": t, "fund_token": f} for a, t, f in accounts]}})
    api = TradeAPI(account_id)
    if token is None:
        with pytest.raises(TradeException):
            api._get_account_token()
    else:
        assert api._get_account_token() == token


@pytest.mark.parametrize(
    "reply, text",
    [
        ({"id": 7, "result": {"Accounts": []}}, "获取账户(7)：失败(该账户不存在!)."),
        ({}, "获取账户(None)：失败(该账户不存在!)."),
        ({"id": 7, "error": {"message": ""}}, "获取账户(7)：失败(该账户不存在!)."),
        ({"id": 8, "error": {"message": "会话过期"}, "result": {}}, "获取账户(8)：失败(会话过期)."),
    ],
)
def test_token_failure_texts(broker, reply, text):
    broker.answer_next(reply)
    with pytest.raises(TradeException) as raised:
        TradeAPI("31000001")._get_account_token()
    assert str(raised.value) == text


@pytest.mark.parametrize(
    "reply, error",
    [
        (None, AttributeError),
        ({"result": None}, AttributeError),
        ({"result": {"Accounts": 5}}, TypeError),
        ({"result": {"Accounts": [{"TradeType": "0"}]}}, KeyError),
        ({"result": {"Accounts": [{"AccountID": "31000001", "fund_token": "t"}]}}, KeyError),
        ({"result": {"Accounts": [{"AccountID": "31000001", "TradeType": "0"}]}}, KeyError),
        (ConnectionError("link lost"), ConnectionError),
    ],
)
def test_unusable_account_lists_raise_the_lookup_error(broker, reply, error):
    broker.answer_next(reply)
    with pytest.raises(error):
        TradeAPI("31000001")._get_account_token()


def test_the_finaliser_drops_only_the_objects_reference(broker):
    api = TradeAPI("31000001")
    api.__del__()
    assert not hasattr(api, "_trader_rpc") and TraderRPC._instance is broker
    api.__del__()  # already gone: nothing happens


def test_finalising_a_half_built_client_is_quiet(monkeypatch):
    monkeypatch.setattr(TraderRPC, "_instance", None)
    monkeypatch.setattr(account_desk, "LorvexClient", lambda: 1 / 0)
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    with pytest.raises(ZeroDivisionError):
        TradeAPI("31000001")
    gc.collect()
    assert unraisable == []


def test_a_finaliser_error_other_than_a_missing_field_propagates(broker):
    class Guarded(TradeAPI):
        locked = True

        def __delattr__(self, name):
            if self.locked:
                raise PermissionError(name)
            super().__delattr__(name)

    api = Guarded("1")
    with pytest.raises(PermissionError):
        api.__del__()
    api.locked = False


def test_a_subclass_may_skip_the_constructor(broker, account):
    class Desk(TradeAPI):
        def __init__(self, account_id, client):
            self.account_id = account_id
            self._trader_rpc = client
            self._trade_type = "0"
            self._account_token = None

    desk = Desk("31000001", broker)
    assert not hasattr(desk, "timeout")
    assert desk.portfolio["total_value"] == 3000.5
