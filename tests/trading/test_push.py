"""Order pushes: the subscription, the handler and the pushed records."""
import gc
import inspect
import weakref

import pandas as pd
import pytest

from vesmira.mod.tradeapi.api.account_desk import MARKET, TradeAPI
from vesmira.mod.tradeapi.sdk.utils import NameDict
from vesmira.utils.exception import TradeException

TODAY = pd.Timestamp.now().normalize()


def test_subscription_request_and_handler(api, broker):
    assert api.register_push() is None
    assert broker.requests[-1] == {"ReqType": 1601, "params": {"action": "subscribe", "Subkey": "entrustret",
                                                               "fund_token": "token-31000001"}}
    assert list(broker.requests[-1]["params"]) == ["action", "Subkey", "fund_token"]
    [handler] = broker.handlers
    assert handler.__qualname__ == "TradeAPI.register_push.<locals>._handler"
    assert handler.__name__ == "_handler"
    assert list(inspect.signature(handler).parameters) == ["m", "d"]


def test_pushed_order_record(api, broker, account, rows):
    got = []
    api.register_push(orderpush=got.append)
    broker.push(account, rows.order(OrderType=3))
    [record] = got
    assert type(record) is NameDict
    assert list(record.items()) == [
        ("symbol", "000001.SZ"), ("name", "平安银行"), ("secondary_order_id", "7002"), ("amount", 300),
        ("side", "SALE"), ("price", 11.2), ("price_type", 3), ("datetime", pd.Timestamp("2024-01-05 10:00:01")),
        ("status", "已报"), ("trade_amount", 0), ("trade_price", 0.0)]


@pytest.mark.parametrize(
    "overrides, key, expected",
    [
        ({"OrderDate": ""}, "datetime", TODAY + pd.Timedelta("10:00:01")),
        ({"OrderDate": None}, "datetime", TODAY + pd.Timedelta("10:00:01")),
        ({"OrderStatusMsg": ...}, "status", None),
        ({"SecurityID": "200002"}, "symbol", "200002"),
        ({"OrderType": 0}, "price_type", 0),
        ({"Side": 12}, "side", 12),
    ],
)
def test_pushed_values(api, broker, account, rows, overrides, key, expected):
    api.register_push(lambda record: record)
    [record] = broker.push(account, rows.order(**overrides))
    assert record[key] == expected and type(record[key]) is type(expected)


@pytest.mark.parametrize("missing", ["OrderDate", "OrderEntryTime", "OrderType", "AvgPx"])
def test_a_push_without_a_read_entry_raises_before_the_callback(api, broker, account, rows, missing):
    got = []
    api.register_push(got.append)
    with pytest.raises(KeyError, match=missing):
        broker.push(account, rows.order(**{missing: ...}))
    assert got == []


def test_the_handler_answers_the_callbacks_result_or_the_false_callback(api, broker, account, rows):
    api.register_push(lambda record: ("seen", record["secondary_order_id"]))
    api.register_push()
    api.register_push(0)
    assert broker.push(account, rows.order()) == [("seen", "7002"), None, 0]
    assert len([r for r in broker.requests if r["ReqType"] == 1601]) == 3


def test_the_handler_takes_its_arguments_by_keyword(api, broker, rows):
    api.register_push(lambda record: record["symbol"])
    [handler] = broker.handlers
    assert handler(d={"params": rows.order()}, m=None) == "000001.SZ"
    with pytest.raises(TypeError):
        handler({"params": rows.order()})
    with pytest.raises(KeyError):
        handler(None, {"no params": 1})


def test_a_callback_error_passes_out_of_the_handler(api, broker, account, rows):
    def refusing(record):
        raise RuntimeError("callback broke")

    api.register_push(refusing)
    with pytest.raises(RuntimeError, match="callback broke"):
        broker.push(account, rows.order())


def test_each_push_reaches_only_its_accounts_callback(broker, account, rows):
    other = broker.open_account("31000002", fund_token="token-31000002")
    mine, theirs = [], []
    TradeAPI("31000001").register_push(mine.append)
    TradeAPI("31000002").register_push(theirs.append)
    assert broker.push(account, rows.order(OrderID="A")) == [None, None]
    broker.push(other, rows.order(OrderID="B"))
    assert [r["secondary_order_id"] for r in mine] == ["A"]
    assert [r["secondary_order_id"] for r in theirs] == ["B"]


@pytest.mark.parametrize(
    "message",
    [
        {"fund_token": "token-31000002"},
        {"AccountID": "31000002"},
        {"fund_token": "token-31000001", "AccountID": "31000002"},
        {"params_names": {"fund_token": "token-31000002"}},
        {"params_names": {"AccountID": "31000002"}},
    ],
)
def test_a_push_naming_another_account_is_not_converted(api, broker, rows, message):
    converted = []

    class Watching(TradeAPI):
        def _trans_order(self, item):
            converted.append(item)
            return super()._trans_order(item)

    watcher = Watching("31000001")
    got = []
    watcher.register_push(got.append)
    params = dict(rows.order(), **message.pop("params_names", {}))
    assert broker.deliver(dict(message, params=params)) == [None]
    assert converted == [] and got == []


@pytest.mark.parametrize("names", [{}, {"fund_token": "token-31000001"}, {"AccountID": "31000001"}])
def test_a_push_naming_no_account_or_this_one_is_handled(api, broker, rows, names):
    got = []
    api.register_push(got.append)
    broker.deliver(dict(names, params=rows.order()))
    assert len(got) == 1


@pytest.mark.parametrize(
    "reply, text",
    [
        ({"id": 7, "error": {"message": ""}}, "委托推送注册失败(7): 参数输入有误"),
        ({"error": {"code": 3}}, "委托推送注册失败(None): 参数输入有误"),
        ({"id": 8, "error": {"message": "订阅已满"}, "result": {"ok": 1}}, "委托推送注册失败(8): 订阅已满"),
    ],
)
def test_a_refused_subscription_registers_nothing(api, broker, reply, text):
    api._get_account_token()
    broker.answer_next(reply)
    with pytest.raises(TradeException) as raised:
        api.register_push(print)
    assert str(raised.value) == text and broker.handlers == []


@pytest.mark.parametrize("reply", [{"error": {}}, {"result": None}, {}])
def test_an_empty_error_counts_as_success(api, broker, reply):
    api._get_account_token()
    broker.answer_next(reply)
    api.register_push()
    assert len(broker.handlers) == 1


@pytest.mark.parametrize(
    "answer, error",
    [(ConnectionError("down"), ConnectionError), (None, AttributeError), ({"error": "text"}, AttributeError)],
)
def test_subscription_failures_are_not_wrapped(api, broker, caplog, answer, error):
    api._get_account_token()
    broker.answer_next(answer)
    with pytest.raises(error):
        api.register_push()
    assert caplog.records == [] and broker.handlers == []


def test_a_token_failure_sends_nothing(broker):
    with pytest.raises(TradeException, match="该账户不存在"):
        TradeAPI("no such account").register_push()
    assert [r["ReqType"] for r in broker.requests] == [594177]


def test_the_handler_keeps_the_client_and_callback_alive(broker, account, rows):
    class Callback:
        def __init__(self):
            self.got = []

        def __call__(self, record):
            self.got.append(record)

    api, callback = TradeAPI("31000001"), Callback()
    api.register_push(callback)
    watched = weakref.ref(api), weakref.ref(callback)
    del api, callback
    gc.collect()
    assert all(ref() is not None for ref in watched)
    broker.push(account, rows.order())
    assert len(watched[1]().got) == 1
    broker.handlers.clear()
    gc.collect()
    assert all(ref() is None for ref in watched)


def test_a_python_subclass_overrides_the_conversion_and_the_market_table(broker, account, rows):
    class OwnMarket(MARKET):
        re_revert = {r"^0\d+$": "XSHE"}

    class Desk(TradeAPI):
        MARKET = OwnMarket

        def _trans_order(self, item):
            record = super()._trans_order(item)
            record["seen_by"] = "Desk"
            return record

    account.fills.append(rows.fill(SecurityID="000001"))
    desk, got = Desk("31000001"), []
    desk.register_push(got.append)
    broker.push(account, rows.order())
    assert got[0]["symbol"] == "000001.XSHE" and got[0]["seen_by"] == "Desk"
    assert desk.get_tradelogs()[0]["symbol"] == "000001.XSHE"
    assert TradeAPI("31000001").get_tradelogs()[0]["symbol"] == "000001.SZ"
