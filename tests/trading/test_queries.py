"""The account queries: what they send, what they log, the records they
build and how every failure reaches the caller."""
import collections
import json
import logging

import pandas as pd
import pytest

from vesmira.mod.tradeapi.sdk.utils import NameDict
from vesmira.utils.exception import TradeException

TOKEN = "token-31000001"
TODAY = pd.Timestamp.now().normalize()

# name, how to run it, ReqType, method, params sent besides the token, tag, inner prefix, final prefix
QUERIES = {
    "portfolio": (lambda api: api.portfolio, 1201, "stockzkr", {"FunID": 500016}, "portfolio",
                  "账号资金查询失败(", "账号资金查询失败: "),
    "positions": (lambda api: api.positions, 1202, "stockzkr", {"FunID": 500015}, "positions",
                  "账号持仓查询失败(", "账号持仓查询失败: "),
    "get_tradelogs": (lambda api: api.get_tradelogs(), 1203, "stockzkr", {"FunID": 500014}, "tradelogs",
                      "账号成交查询失败(", "账号成交查询失败: "),
    "secondary_orders": (lambda api: api.secondary_orders(), 1204, "stockzkr", {"FunID": 500013}, "orders",
                         "账号委托查询失败(", "账号委托查询失败: "),
    "get_orders": (lambda api: api.get_orders(), 151553, "new_instmanage",
                   {"action": "query", "instructionid": None, "type": 1}, "get_orders", None, "委托查询失败: "),
}
BROKER_QUERIES = [name for name in QUERIES if name != "get_orders"]


def run(api, name):
    return QUERIES[name][0](api)


def sent_params(name):
    _, _, _, params, *_ = QUERIES[name]
    if name == "get_orders":
        return {"action": "query", "instructionid": None, "fund_token": TOKEN, "type": 1}
    return {**params, "fund_token": TOKEN}


def records(caplog):
    return [r for r in caplog.records if r.name == "vesmira.system_log"]


@pytest.fixture
def ready(api, broker, caplog):
    """The client with its token fetched, and the log capture cleared."""
    api._get_account_token()
    broker.requests.clear()
    caplog.set_level(logging.INFO, logger="vesmira.system_log")
    caplog.clear()
    return api


# ------------------------------------------------------------ the template


@pytest.mark.parametrize("name", QUERIES)
def test_the_request_and_the_success_record(ready, broker, caplog, name):
    _, req_type, method, _, tag, _, _ = QUERIES[name]
    run(ready, name)
    request = broker.requests[-1]
    assert request == {"ReqType": req_type, "method": method, "params": sent_params(name)}
    assert list(request) == ["ReqType", "method", "params"]
    assert list(request["params"]) == list(sent_params(name))
    [record] = records(caplog)
    assert (record.levelno, record.getMessage()) == (logging.INFO, tag + "_success")
    assert (record.status, record.ReqType, record.method) == ("success", req_type, method)
    masked = dict(record.params)
    assert masked.pop("fund_token") != TOKEN
    assert masked == {k: v for k, v in sent_params(name).items() if k != "fund_token"}
    assert list(record.params) == list(sent_params(name))
    assert request["params"]["fund_token"] == TOKEN  # the sent request is left as it was
    extra = [k for k in vars(record) if k in ("status", "ReqType", "method", "params")]
    assert extra == ["status", "ReqType", "method", "params"]


@pytest.mark.parametrize("name", QUERIES)
def test_no_log_record_holds_the_token(ready, broker, caplog, name):
    run(ready, name)
    broker.answer_next({"id": 2})
    with pytest.raises(TradeException):
        run(ready, name) if name != "secondary_orders" else ready.secondary_orders(sleep_on_limit=True)
    assert len(records(caplog)) == 2
    assert all(TOKEN not in repr(vars(r)) for r in records(caplog))


class Shows:
    """A value whose repr shows what it wraps."""

    def __init__(self, shown):
        self.shown = shown

    def __repr__(self):
        return f"Shows({self.shown!r})"


def replace_params(make):
    def meddle(request):
        request["params"] = make(request["params"])

    return meddle


def put(key, value_of):
    def meddle(request):
        request[key] = value_of(request)

    return meddle


def put_in_params(key, value_of):
    def meddle(request):
        request["params"][key] = value_of(request)

    return meddle


def token_of(request):
    return request["params"]["fund_token"]


# What a broker client may do to the request while it sends it.
MEDDLINGS = {
    "params-text": replace_params(json.dumps),
    "params-none": replace_params(lambda params: None),
    "params-dict-subclass": replace_params(collections.OrderedDict),
    "params-bytes": replace_params(lambda params: json.dumps(params).encode()),
    "params-bytearray": replace_params(lambda params: bytearray(json.dumps(params).encode())),
    "params-nested": replace_params(lambda params: {"wrapped": params}),
    "params-items": replace_params(lambda params: list(params.items())),
    "params-values": replace_params(lambda params: tuple(params.values())),
    "params-shown": replace_params(Shows),
    "params-set": replace_params(lambda params: {params["fund_token"]}),
    "method-popped": lambda request: request.pop("method"),
    "reqtype-rewritten": put("ReqType", lambda request: 9999),
    "token-top-level": put("token", token_of),
    "token-in-params": put_in_params("copy", token_of),
    "token-nested-in-params": put_in_params("inner", lambda request: {"fund_token": token_of(request)}),
    "status": put("status", lambda request: "sent"),
    **{f"log-attribute-{key}": put(key, lambda request: "x") for key in ("msg", "args", "name")},
}

# The attributes of a log record that are not extra fields.
RECORD_ATTRIBUTES = set(vars(logging.makeLogRecord({}))) | {"message", "asctime"}


def extra_fields(record):
    return {key: value for key, value in vars(record).items() if key not in RECORD_ATTRIBUTES}


@pytest.mark.parametrize("name", QUERIES)
@pytest.mark.parametrize("meddle", MEDDLINGS.values(), ids=MEDDLINGS.keys())
def test_the_records_show_the_request_as_it_was_sent(ready, broker, caplog, clock, monkeypatch, name, meddle):
    # Whatever the broker client does to the request as it sends it, the
    # records hold the request's entries as they were sent, the token masked,
    # and the query gives its records.
    expected = run(ready, name)
    clock.advance(10)
    caplog.clear()
    answer = broker.call_rpc_json

    def call_rpc_json(request):
        reply = answer(request)
        meddle(request)
        return reply

    monkeypatch.setattr(broker, "call_rpc_json", call_rpc_json)
    assert run(ready, name) == expected
    clock.advance(10)
    broker.answer_next({"id": 3})
    with pytest.raises(TradeException):
        run(ready, name)
    _, req_type, method, *_ = QUERIES[name]
    for record, status in zip(records(caplog), ["success", "fail"], strict=True):
        fields = extra_fields(record)
        assert list(fields) == ["status", "ReqType", "method", "params"]
        assert fields["params"].pop("fund_token") not in (TOKEN, None)
        assert fields == {"status": status, "ReqType": req_type, "method": method,
                          "params": {k: v for k, v in sent_params(name).items() if k != "fund_token"}}
        assert TOKEN not in repr(vars(record))


def quoting_broker(broker, failure):
    """The broker client, answering each query with a failure whose text
    quotes the request it was sent."""
    answer = broker.call_rpc_json

    def call_rpc_json(request):
        if "FunID" not in request["params"] and request["ReqType"] != 151553:
            return answer(request)  # the account list
        if failure == "raises":
            raise ConnectionError(f"cannot send {request}")
        return {"id": 4, "error": {"message": f"refused {request}"}, "msg": f"refused {request}"}

    return call_rpc_json


@pytest.mark.parametrize("name", QUERIES)
@pytest.mark.parametrize("failure", ["raises", "refuses"])
def test_a_failure_text_quoting_the_request_masks_the_token(ready, broker, monkeypatch, name, failure):
    monkeypatch.setattr(broker, "call_rpc_json", quoting_broker(broker, failure))
    with pytest.raises(TradeException) as raised:
        run(ready, name)
    text = str(raised.value)
    assert TOKEN not in text
    assert "'fund_token': '******'" in text.splitlines()[-1]
    if failure == "refuses":  # the query's own refusal, chained to the failure
        assert TOKEN not in str(raised.value.__context__)


@pytest.mark.parametrize("name", BROKER_QUERIES)
@pytest.mark.parametrize(
    "reply, inner",
    [
        ({"id": 7}, "7): 参数输入有误"),
        ({"id": 7, "result": {}, "error": {"message": ""}}, "7): 参数输入有误"),
        ({"result": 0, "error": {"message": "资金账号已冻结"}}, "None): 资金账号已冻结"),
    ],
)
def test_a_reply_without_result_fails_with_the_broker_text(ready, broker, caplog, name, reply, inner):
    _, _, _, _, tag, inner_prefix, final_prefix = QUERIES[name]
    broker.answer_next(reply)
    with pytest.raises(TradeException) as raised:
        run(ready, name)
    text = str(raised.value)
    lines = text.splitlines()
    assert text.startswith(final_prefix + "Traceback (most recent call last):\n")
    assert f", in {name}" in lines[1]
    assert lines[-1] == "vesmira.utils.exception.TradeException: " + inner_prefix + inner
    context = raised.value.__context__
    assert type(context) is TradeException and str(context) == inner_prefix + inner
    [record] = records(caplog)
    assert (record.levelno, record.getMessage(), record.status) == (logging.ERROR, tag + "_fail", "fail")
    assert record.params["fund_token"] != TOKEN


@pytest.mark.parametrize("reply, inner", [({"id": 7, "msg": ""}, "参数输入有误"), ({"msg": "无权限"}, "无权限")])
def test_an_instruction_reply_without_result_fails_with_its_msg(ready, broker, reply, inner):
    broker.answer_next(dict(reply, error={"message": "not read"}))
    with pytest.raises(TradeException) as raised:
        ready.get_orders()
    assert str(raised.value).startswith("委托查询失败: Traceback (most recent call last):\n")
    assert str(raised.value).splitlines()[-1] == "vesmira.utils.exception.TradeException: 委托查询失败: " + inner
    assert str(raised.value.__context__) == "委托查询失败: " + inner


@pytest.mark.parametrize("name", QUERIES)
@pytest.mark.parametrize(
    "answer, last_line",
    [
        (ConnectionError("link lost"), "ConnectionError: link lost"),
        (None, "AttributeError: 'NoneType' object has no attribute 'get'"),
        ({"id": 7, "error": "plain text"}, "AttributeError: 'str' object has no attribute 'get'"),
    ],
)
def test_broker_failures_are_logged_and_wrapped(ready, broker, caplog, name, answer, last_line):
    if name == "get_orders" and isinstance(answer, dict):
        answer = {"id": 7, "msg": 5, "result": None}
        last_line = "vesmira.utils.exception.TradeException: 委托查询失败: 5"
    broker.answer_next(answer)
    with pytest.raises(TradeException) as raised:
        run(ready, name)
    assert str(raised.value).startswith(QUERIES[name][6] + "Traceback (most recent call last):\n")
    assert str(raised.value).splitlines()[-1] == last_line
    if isinstance(answer, BaseException):
        assert raised.value.__context__ is answer
        assert "in call_rpc_json" in str(raised.value)  # the broker client's own frames are kept
    assert [r.getMessage() for r in records(caplog)] == [QUERIES[name][4] + "_fail"]


@pytest.mark.parametrize("name", QUERIES)
def test_a_missing_client_fails_inside_the_guard(ready, caplog, name):
    ready._trader_rpc = object()
    with pytest.raises(TradeException) as raised:
        run(ready, name)
    assert "AttributeError: 'object' object has no attribute 'call_rpc_json'" in str(raised.value).splitlines()[-1]
    assert [r.status for r in records(caplog)] == ["fail"]


@pytest.mark.parametrize("name", QUERIES)
def test_a_token_failure_reaches_the_caller_unwrapped_and_unlogged(api, broker, caplog, name):
    broker.answer_next({"id": 9, "result": {"Accounts": []}})
    caplog.set_level(logging.DEBUG)
    with pytest.raises(TradeException) as raised:
        run(api, name)
    assert str(raised.value) == "获取账户(9)：失败(该账户不存在!)."
    assert caplog.records == [] and len(broker.requests) == 1


@pytest.mark.parametrize("name", QUERIES)
@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_unlogged_and_unwrapped(ready, broker, caplog, name, interrupt):
    broker.answer_next(interrupt())
    with pytest.raises(interrupt):
        run(ready, name)
    assert records(caplog) == []


@pytest.mark.parametrize(
    "name, result, error",
    [
        ("portfolio", {"Array": []}, "IndexError: list index out of range"),
        ("portfolio", {"Rows": 1}, "KeyError: 'Array'"),
        ("portfolio", {"Array": [{"AvailableValue": 1}]}, "KeyError: 'MarketValue'"),
        ("positions", {"Array": [{"SecurityID": "600000"}]}, "KeyError: 'SecurityName'"),
        ("positions", {"Array": [{"SecurityID": 600000}]}, "TypeError: expected string or bytes-like object"),
        ("get_tradelogs", {"Array": 5}, "TypeError: 'int' object is not iterable"),
        ("get_tradelogs", {"Array": [{"SecurityID": "600000", "SecurityName": "x", "OrderID": 1,
                                      "TradeVolume": 1, "Side": 0, "AvgPx": 1}]}, "KeyError: 'TransactTime'"),
        ("secondary_orders", [1], "AttributeError: 'list' object has no attribute 'get'"),
        ("get_orders", {"orders": None}, "TypeError: 'NoneType' object is not iterable"),
        ("get_orders", {"orders": [{"security": "600000"}]}, "KeyError: 'fund_token'"),
    ],
)
def test_a_result_that_cannot_be_converted_logs_success_then_failure(ready, broker, caplog, name, result, error):
    broker.answer_next({"id": 1, "result": result})
    with pytest.raises(TradeException) as raised:
        run(ready, name)
    assert str(raised.value).splitlines()[-1].startswith(error)
    tag = QUERIES[name][4]
    assert [r.getMessage() for r in records(caplog)] == [tag + "_success", tag + "_fail"]


def test_a_failing_success_record_is_caught_like_any_error(ready, caplog, monkeypatch):
    from vesmira.mod.tradeapi.api import account_desk

    class Refusing:
        def info(self, *args, **kwargs):
            raise OSError("log full")

        def error(self, tag, extra):
            self.failed = (tag, extra["status"])

    log = Refusing()
    monkeypatch.setattr(account_desk, "system_log", log)
    with pytest.raises(TradeException, match="OSError: log full"):
        ready.portfolio
    assert log.failed == ("portfolio_fail", "fail")


def test_a_failing_failure_record_reaches_the_caller_chained(ready, broker, monkeypatch):
    from vesmira.mod.tradeapi.api import account_desk

    class Broken:
        def error(self, *args, **kwargs):
            raise OSError("log full")

    monkeypatch.setattr(account_desk, "system_log", Broken())
    broker.answer_next(ConnectionError("down"))
    with pytest.raises(OSError, match="log full") as raised:
        ready.portfolio
    assert isinstance(raised.value.__context__, ConnectionError)


def test_every_read_sends_a_request(ready, broker, caplog):
    ready.portfolio
    ready.portfolio
    assert len(broker.requests) == 2 and len(records(caplog)) == 2


# ------------------------------------------------------------------ records


def test_portfolio_is_the_first_row_unchanged(ready, broker):
    first = {"AvailableValue": "1.5", "MarketValue": 2, "TotalAssets": 3.5, "FrozenValue": None, "More": 1}
    broker.answer_next({"result": {"Array": [first, {"AvailableValue": 99}]}})
    record = ready.portfolio
    assert type(record) is NameDict
    assert list(record.items()) == [("available_cash", "1.5"), ("market_value", 2), ("total_value", 3.5),
                                    ("frozen_cash", None)]


@pytest.mark.parametrize(
    "overrides, pnl, profit_rate",
    [
        ({"NetMoney": 123.456789}, 123.4568, 0.05),
        ({"NetMoney": 0}, 50.0, 0.05),
        ({"NetMoney": ...}, 50.0, 0.05),
        ({"NetMoney": None, "MarketPrice": 9.0}, -100.0, -0.1),
        ({"CostPrice": 10.0, "MarketPrice": 11.0}, 100.0, 0.1),
        ({"CostPrice": 0, "MarketPrice": 1.0}, 100.0, None),
        ({"CostPrice": 0.0}, 1050.0, None),
        ({"CostPrice": 10, "MarketPrice": 12, "ActualAmt": 3}, 6, 0.2),
    ],
)
def test_position_profit(ready, account, rows, overrides, pnl, profit_rate):
    account.positions.append(rows.position(**overrides))
    [(symbol, record)] = ready.positions.items()
    assert record["pnl"] == pnl and type(record["pnl"]) is type(pnl)
    assert record["profit_rate"] == profit_rate
    assert list(record) == ["symbol", "name", "amount", "frozen_amount", "available_amount", "market_value",
                            "cost_basis", "last_price", "pnl", "profit_rate"]


def test_positions_by_symbol(ready, account, rows):
    account.positions.extend([
        rows.position(SecurityID="600000", ActualAmt=100),
        rows.position(SecurityID="000001", SecurityName="平安银行"),
        rows.position(SecurityID="430047"),
        rows.position(SecurityID="200002"),
        rows.position(SecurityID="600000", ActualAmt=300),  # replaces the first in its place
    ])
    positions = ready.positions
    assert type(positions) is dict
    assert list(positions) == ["600000.SH", "000001.SZ", "430047.BJ", "200002"]
    assert positions["600000.SH"]["amount"] == 300 and type(positions["600000.SH"]) is NameDict
    assert positions["000001.SZ"]["name"] == "平安银行" and positions["200002"]["symbol"] == "200002"


@pytest.mark.parametrize("name", ["positions", "get_tradelogs", "secondary_orders"])
@pytest.mark.parametrize("result", [{}, {"Array": []}])
def test_no_rows_give_an_empty_result_after_the_success_record(ready, broker, caplog, name, result):
    broker.answer_next({"result": dict(result, other=1)})
    assert run(ready, name) in ([], {})
    assert [r.status for r in records(caplog)] == ["success"]


@pytest.mark.parametrize(
    "date, time, expected",
    [
        ("20240105", "09:31:02", pd.Timestamp("2024-01-05 09:31:02")),
        ("2024-01-05", "093102", pd.Timestamp("2024-01-05 09:31:02")),
        ("", "09:30:00", TODAY + pd.Timedelta("09:30:00")),
        (..., "09:30:00", TODAY + pd.Timedelta("09:30:00")),
        # a false date other than the empty text is a missing date too
        (None, "09:30:00", TODAY + pd.Timedelta("09:30:00")),
        (0, "09:30:00", TODAY + pd.Timedelta("09:30:00")),
    ],
)
def test_fill_datetime(ready, account, rows, date, time, expected):
    account.fills.append(rows.fill(SettleDate=date, TransactTime=time))
    [fill] = ready.get_tradelogs()
    assert fill["datetime"] == expected


def test_fill_records(ready, account, rows):
    account.fills.extend([rows.fill(), rows.fill(SecurityID="000001", Side=1), rows.fill(SecurityID="200002", Side=2)])
    fills = ready.get_tradelogs()
    assert all(type(f) is NameDict for f in fills)
    assert list(fills[0].items()) == [
        ("symbol", "600000.SH"), ("name", "浦发银行"), ("secondary_order_id", "7001"), ("amount", 100),
        ("side", "BUY"), ("trade_price", 10.5), ("datetime", pd.Timestamp("2024-01-05 09:31:02")),
        ("commission", 5.0)]
    assert [(f["symbol"], f["side"]) for f in fills[1:]] == [("000001.SZ", "SALE"), ("200002", 2)]


def test_broker_order_records(ready, account, rows):
    account.orders.extend([rows.order(), rows.order(OrderDate=..., OrderStatusMsg=..., Side=9)])
    first, second = ready.secondary_orders()
    assert list(first.items()) == [
        ("symbol", "000001.SZ"), ("name", "平安银行"), ("secondary_order_id", "7002"), ("amount", 300),
        ("side", "SALE"), ("price", 11.2), ("price_type", "限价"),
        ("datetime", pd.Timestamp("2024-01-05 10:00:00")), ("status", "已报"), ("trade_amount", 0),
        ("trade_price", 0.0)]
    assert second["datetime"] == TODAY + pd.Timedelta("10:00:00")
    assert second["status"] is None and second["side"] == "BUY_REPAY"


@pytest.mark.parametrize("missing", ["OrderTypeMsg", "OrderTime", "TradeVolume"])
def test_a_broker_order_without_a_read_entry_fails_the_query(ready, account, rows, missing):
    account.orders.extend([rows.order(), rows.order(**{missing: ...})])
    with pytest.raises(TradeException, match=f"KeyError: '{missing}'"):
        ready.secondary_orders()


def test_an_unreadable_date_fails_the_query(ready, account, rows):
    account.fills.append(rows.fill(SettleDate="someday"))
    with pytest.raises(TradeException, match="^账号成交查询失败: Traceback"):
        ready.get_tradelogs()


# ------------------------------------------------------------- instructions


@pytest.mark.parametrize(
    "args, dates",
    [
        ((), {}),
        ((None, "2023-01-05"), {}),
        ((None, None, "2023-01-06"), {}),
        ((None, "2023-01-05", ""), {}),
        ((None, "2023-01-05", "2023-01-06"), {"startdate": "2023-01-05 00:00:00", "enddate": "2023-01-06 00:00:00"}),
        ((None, pd.Timestamp("2023-01-05 09:30"), "20230106 15:00:00"),
         {"startdate": "2023-01-05 09:30:00", "enddate": "2023-01-06 15:00:00"}),
    ],
)
def test_instruction_dates_are_sent_only_in_pairs(ready, broker, args, dates):
    ready.get_orders(*args)
    params = broker.requests[-1]["params"]
    assert params == {"action": "query", "instructionid": None, "fund_token": TOKEN, "type": 1, **dates}
    assert list(params) == ["action", "instructionid", "fund_token", "type", *dates]


def test_instruction_arguments_by_keyword(ready, broker):
    ready.get_orders(order_id=42, start_time="2023-01-05", end_time="2023-01-06")
    assert broker.requests[-1]["params"]["instructionid"] == 42


@pytest.mark.parametrize("start, end", [("not a time", "2023-01-06"), ("2023-01-05", "2023-13-45")])
def test_an_unreadable_time_reaches_the_caller_from_pandas(ready, broker, caplog, start, end):
    with pytest.raises(ValueError) as raised:
        ready.get_orders(None, start, end)
    assert not isinstance(raised.value, TradeException)
    assert broker.requests == [] and records(caplog) == []


def test_instructions_of_other_accounts_are_left_out(ready, broker, account, rows):
    other = broker.open_account("31000002")
    account.instructions.append(rows.instruction(instructionid="I-1"))
    other.instructions.append(rows.instruction(instructionid="I-2"))
    account.instructions.append(rows.instruction(instructionid="I-3", security="000001", side=1, pricetype=3,
                                                 statusmsg=..., msg=..., date=""))
    records_ = ready.get_orders()
    assert [r["order_id"] for r in records_] == ["I-1", "I-3"]
    assert list(records_[0].items()) == [
        ("symbol", "600000.SH"), ("order_id", "I-1"), ("secondary_order_id", "7001"), ("amount", 100),
        ("side", "BUY"), ("price", 10.5), ("price_type", "限价单"), ("datetime", pd.Timestamp("2024-01-05 09:30:00")),
        ("status", "已成"), ("cancel_amount", 0), ("trade_amount", 100), ("trade_price", 10.5), ("message", "ok")]
    last = records_[1]
    assert (last["symbol"], last["side"], last["price_type"]) == ("000001.SZ", "SALE", "市价单")
    assert last["status"] is None and last["message"] is None
    assert last["datetime"] == TODAY + pd.Timedelta("09:30:00")


@pytest.mark.parametrize(
    "overrides, key, expected",
    [
        ({"pricetype": 1}, "price_type", None),
        ({"pricetype": "0"}, "price_type", None),
        ({"side": 3}, "side", 3),
        ({"security": "200002"}, "symbol", "200002"),
        ({"date": None}, "datetime", TODAY + pd.Timedelta("09:30:00")),
    ],
)
def test_instruction_values(ready, account, rows, overrides, key, expected):
    account.instructions.append(rows.instruction(**overrides))
    [record] = ready.get_orders()
    assert record[key] == expected


def test_an_instruction_without_a_read_entry_fails_the_query(ready, account, rows):
    account.instructions.append(rows.instruction(qtycancel=...))
    with pytest.raises(TradeException, match="KeyError: 'qtycancel'"):
        ready.get_orders()


def test_the_token_is_asked_for_each_instruction(ready, account, rows, monkeypatch):
    account.instructions.extend([rows.instruction(), rows.instruction()])
    asked = []
    real = type(ready)._get_account_token
    monkeypatch.setattr(type(ready), "_get_account_token", lambda self, force=False: asked.append(1) or real(self))
    ready.get_orders()
    assert len(asked) == 3  # building the request, then once per item
