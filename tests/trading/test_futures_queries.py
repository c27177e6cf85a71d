"""The futures desk's queries and cancellation: what they ask the gateway,
what they log, the records they build and how every failure reaches the
caller as one TradeException."""
import logging

import pandas as pd
import pytest

from vesmira.mod.tradeapi.api import futures_desk
from vesmira.mod.tradeapi.sdk.utils import NameDict
from vesmira.utils.exception import TradeException

# how to run it, gateway method, streamed, log tag, message prefix, request parameters
QUERIES = {
    "portfolio": (lambda d: d.portfolio, "query_asset", False, "portfolio", "账号资金查询失败: ", {}),
    "positions": (lambda d: d.positions, "query_position", True, "positions", "账号持仓查询失败: ", {}),
    "get_tradelogs": (lambda d: d.get_tradelogs(), "query_trade", True, "tradelogs", "账号成交查询失败: ", {}),
    "get_orders": (lambda d: d.get_orders(), "query_order", True, "orders", "账号委托查询失败: ", {}),
    "get_transfers": (lambda d: d.get_transfers("2024-01-01", "2024-01-31"), "query_transfer_serial", True,
                      "transfers", "银证转账查询失败: ", {"start_date": "20240101", "end_date": "20240131"}),
    "cancel_order": (lambda d: d.cancel_order("A1"), "cancel_order", False, "cancel", "撤单失败: ",
                     {"order_no": "A1"}),
}
STREAMS = [name for name in QUERIES if QUERIES[name][2]]
SINGLES = [name for name in QUERIES if not QUERIES[name][2]]
GOOD_SINGLE = {"portfolio": {"success": True, "result": {
    "available": 1.0, "curr_margin": 2.0, "market_value": 0, "commission": 0, "frozen_cash": 0,
    "position_profit": 0}}, "cancel_order": {"success": True, "result": {"order": {"order_no": "A1"}}}}
EMPTY = {"success": False, "msg": "查询结果为空"}


def run(desk, name):
    return QUERIES[name][0](desk)


def records(caplog):
    return [r for r in caplog.records if r.name == "vesmira.system_log"]


def user_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "vesmira.user_log"]


def failed_reply(name, reply):
    """The script entry that makes query `name` meet `reply` as its one reply
    or as the one response of its stream."""
    return [reply] if QUERIES[name][2] else reply


@pytest.fixture(autouse=True)
def capture(caplog):
    caplog.set_level(logging.DEBUG)


# --------------------------------------------------------------- the frame


@pytest.mark.parametrize("name", QUERIES)
def test_the_request_and_the_success_record(scripted, caplog, name):
    _, method, streamed, tag, _, params = QUERIES[name]
    scripted._trader_rpc.answer([] if streamed else GOOD_SINGLE[name])
    run(scripted, name)
    [(sent_method, sent_params, keywords)] = scripted._trader_rpc.calls
    assert (sent_method, sent_params, keywords) == (method, params, {"stream": True} if streamed else {})
    assert list(sent_params) == list(params)
    [record] = records(caplog)
    assert (record.levelno, record.getMessage(), record.status) == (logging.INFO, tag + "_success", "success")
    fields = ["status", *params]
    assert [k for k in vars(record) if k in fields] == fields
    assert all(getattr(record, k) == v for k, v in params.items())


@pytest.mark.parametrize("name", QUERIES)
@pytest.mark.parametrize("msg, inner", [("柜台繁忙", "柜台繁忙"), ("", "参数输入有误"), ([], "参数输入有误")])
def test_a_failed_reply_fails_with_the_gateway_text(scripted, caplog, name, msg, inner):
    _, _, _, tag, prefix, params = QUERIES[name]
    scripted._trader_rpc.answer(failed_reply(name, {"success": False, "msg": msg}))
    with pytest.raises(TradeException) as raised:
        run(scripted, name)
    text = str(raised.value)
    lines = text.splitlines()
    assert text.startswith(prefix + "Traceback (most recent call last):\n")
    assert f", in {name}" in lines[1]
    assert lines[-1] == "vesmira.utils.exception.TradeException: " + prefix + inner
    context = raised.value.__context__
    assert type(context) is TradeException and str(context) == prefix + inner
    [record] = records(caplog)
    assert (record.levelno, record.getMessage(), record.status) == (logging.ERROR, tag + "_fail", "fail")
    assert [k for k in vars(record) if k in ["status", *params]] == ["status", *params]


@pytest.mark.parametrize("name", QUERIES)
@pytest.mark.parametrize(
    "answer, last_line",
    [
        (ConnectionError("link lost"), "ConnectionError: link lost"),
        (5, None),  # a single response or a stream that cannot be unpacked or iterated
        ([("a", "b")], "ValueError: too many values to unpack (expected 1)"),
    ],
)
def test_client_failures_are_logged_and_wrapped(scripted, caplog, name, answer, last_line):
    _, _, streamed, tag, prefix, _ = QUERIES[name]
    if last_line is None:
        last_line = ("TypeError: 'int' object is not iterable" if streamed else
                     "TypeError: tests.trading.conftest.ScriptedClient.make_return() argument after * must be an"
                     " iterable, not int")
        last_line = last_line.replace("tests.trading.conftest.", scripted._trader_rpc.__module__ + ".")
    if isinstance(answer, list) and not streamed:
        answer = answer[0]
    scripted._trader_rpc.answer(answer)
    with pytest.raises(TradeException) as raised:
        run(scripted, name)
    assert str(raised.value).startswith(prefix + "Traceback (most recent call last):\n")
    assert str(raised.value).splitlines()[-1] == last_line
    if isinstance(answer, BaseException):
        assert raised.value.__context__ is answer
        assert "in call_rpc" in str(raised.value)  # the client's own frames are kept
    assert [r.getMessage() for r in records(caplog)] == [tag + "_fail"]


@pytest.mark.parametrize("name", STREAMS)
@pytest.mark.parametrize("responses", [[], [EMPTY], [EMPTY, {"success": 0, "msg": ["结果为空"]}, EMPTY]])
def test_an_empty_stream_is_an_empty_result(scripted, caplog, name, responses):
    scripted._trader_rpc.answer(responses)
    result = run(scripted, name)
    assert result == ({} if name == "positions" else [])
    assert type(result) is (dict if name == "positions" else list)
    [record] = records(caplog)
    assert record.getMessage() == QUERIES[name][3] + "_success"


@pytest.mark.parametrize("name", SINGLES)
def test_an_empty_result_is_no_skip_for_one_reply(scripted, caplog, name):
    scripted._trader_rpc.answer(EMPTY)
    with pytest.raises(TradeException, match="查询结果为空"):
        run(scripted, name)
    assert [r.getMessage() for r in records(caplog)] == [QUERIES[name][3] + "_fail"]


@pytest.mark.parametrize("name", STREAMS)
def test_a_stream_message_that_is_none_fails_the_containment_test(scripted, name):
    scripted._trader_rpc.answer([{"success": False}])
    with pytest.raises(TradeException) as raised:
        run(scripted, name)
    assert str(raised.value).splitlines()[-1] == "TypeError: argument of type 'NoneType' is not iterable"


@pytest.mark.parametrize("name", STREAMS)
def test_a_failure_mid_stream_drops_the_rows_read(scripted, caplog, futures_rows, name):
    row = {"positions": "position", "get_tradelogs": "trade", "get_orders": "order",
           "get_transfers": "transfer"}[name]
    scripted._trader_rpc.answer([{"success": True, "result": futures_rows(row)}, EMPTY,
                                 {"success": False, "msg": "中断"}, {"success": True, "result": futures_rows(row)}])
    with pytest.raises(TradeException, match="中断"):
        run(scripted, name)
    assert [r.getMessage() for r in records(caplog)] == [QUERIES[name][3] + "_fail"]


def test_the_stream_is_read_lazily_with_the_client_read_afresh(scripted, futures_rows):
    replacement = type(scripted._trader_rpc)()
    replacement.make_return = lambda *response: {"success": True, "result": futures_rows("trade", volume=9)}

    def responses():
        yield ({"success": True, "result": futures_rows("trade")},)
        scripted._trader_rpc = replacement
        yield ("anything",)

    scripted._trader_rpc.answer(responses())
    assert [fill["amount"] for fill in scripted.get_tradelogs()] == [1, 9]


@pytest.mark.parametrize("name", QUERIES)
@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_unlogged_and_unwrapped(scripted, caplog, name, interrupt):
    scripted._trader_rpc.answer(interrupt())
    with pytest.raises(interrupt):
        run(scripted, name)
    assert records(caplog) == []


def test_a_failing_failure_record_reaches_the_caller_chained(scripted, monkeypatch):
    monkeypatch.setattr(futures_desk.system_log, "error", lambda *a, **k: 1 / 0)
    scripted._trader_rpc.answer(ConnectionError("down"))
    with pytest.raises(ZeroDivisionError) as raised:
        scripted.positions
    assert isinstance(raised.value.__context__, ConnectionError)


def test_every_read_sends_a_request(desk):
    desk.portfolio
    desk.positions
    desk.positions
    assert [method for method, _, _ in desk._trader_rpc.requests] == ["query_asset", "query_position",
                                                                        "query_position"]


# ------------------------------------------------------------------- cash


def test_the_cash_summary(scripted, futures_rows):
    scripted._trader_rpc.answer({"success": True, "result": futures_rows("asset", extra=1)})
    record = scripted.portfolio
    assert type(record) is NameDict
    assert list(record.items()) == [("available_cash", 1000.0), ("margin", 200.0), ("market_value", 5000.0),
                                    ("total_value", 1200.0), ("transaction_cost", 4.0), ("frozen_cash", 10.0),
                                    ("pnl", -3.5), ("realized_pnl", 7.0)]


def test_realized_pnl_is_optional(scripted, futures_rows):
    scripted._trader_rpc.answer({"success": True, "result": futures_rows("asset", close_profit=...)})
    assert scripted.portfolio["realized_pnl"] is None


@pytest.mark.parametrize("overrides, error", [({"frozen_cash": ...}, "KeyError: 'frozen_cash'"),
                                              ({"available": "1"}, "TypeError"),
                                              ({"curr_margin": ...}, "KeyError: 'curr_margin'")])
def test_an_unreadable_asset_row_fails_after_the_success_record(scripted, caplog, futures_rows, overrides, error):
    scripted._trader_rpc.answer({"success": True, "result": futures_rows("asset", **overrides)})
    with pytest.raises(TradeException) as raised:
        scripted.portfolio
    assert str(raised.value).splitlines()[-1].startswith(error)
    assert [r.getMessage() for r in records(caplog)] == ["portfolio_success", "portfolio_fail"]


def test_a_success_without_result_fails(scripted, caplog):
    scripted._trader_rpc.answer({"success": True})
    with pytest.raises(TradeException, match="KeyError: 'result'"):
        scripted.portfolio
    assert [r.getMessage() for r in records(caplog)] == ["portfolio_success", "portfolio_fail"]


# -------------------------------------------------------------- positions


LONG = ["long_amount", "long_today_amount", "long_margin", "long_frozen_margin", "long_avg_price", "long_pnl"]
SHORT = [key.replace("long", "short") for key in LONG]


def stream(*rows):
    return [{"success": True, "result": row} for row in rows]


def test_rows_of_one_contract_fold_into_one_record(scripted, futures_rows):
    scripted._trader_rpc.answer(stream(
        futures_rows("position", instrument_id="if2406"),
        futures_rows("position", instrument_id="IF2406", posi_direction=3, position=5, today_position=0,
                     open_volume=1, close_volume=4, use_margin=50.0, average_position_cost=3590.0,
                     position_profit=-2.0),
        futures_rows("position", instrument_id="rb2410", posi_direction=3.0),
    ))
    positions = scripted.positions
    assert list(positions) == ["IF2406", "RB2410"]
    record = positions["IF2406"]
    assert type(record) is NameDict
    assert list(record) == ["symbol", "amount", "open_amount", "close_amount", *LONG, *SHORT]
    assert [record[k] for k in ["symbol", "amount", "open_amount", "close_amount"]] == ["IF2406", 7, 3, 4]
    assert [record[k] for k in LONG] == [2, 1, 100.0, 0.0, 3600.0, 12.0]
    assert [record[k] for k in SHORT] == [5, 0, 50.0, 0.0, 3590.0, -2.0]
    assert list(positions["RB2410"]) == ["symbol", "amount", "open_amount", "close_amount", *SHORT]


@pytest.mark.parametrize("direction, side", [(2, "long"), (2.0, "long"), ("2", "short"), (3, "short"),
                                             (None, "short")])
def test_the_long_test(scripted, futures_rows, direction, side):
    scripted._trader_rpc.answer(stream(futures_rows("position", posi_direction=direction)))
    assert list(scripted.positions["IF2406"])[4:] == (LONG if side == "long" else SHORT)


def test_average_costs_of_one_side_add_up(scripted, futures_rows):
    scripted._trader_rpc.answer(stream(futures_rows("position"), futures_rows("position", average_position_cost=10)))
    record = scripted.positions["IF2406"]
    assert record["long_avg_price"] == 3610.0 and record["long_amount"] == 4


@pytest.mark.parametrize("overrides, error", [({"position": "2"}, "TypeError"),
                                              ({"use_margin": ...}, "KeyError: 'use_margin'"),
                                              ({"posi_direction": ...}, "KeyError: 'posi_direction'"),
                                              ({"instrument_id": 5}, "AttributeError")])
def test_an_unreadable_position_row_fails_the_query(scripted, caplog, futures_rows, overrides, error):
    scripted._trader_rpc.answer(stream(futures_rows("position"), futures_rows("position", **overrides)))
    with pytest.raises(TradeException) as raised:
        scripted.positions
    assert str(raised.value).splitlines()[-1].startswith(error)
    assert [r.getMessage() for r in records(caplog)] == ["positions_fail"]


# ------------------------------------------------------------------ fills


def test_a_fill_record(scripted, futures_rows):
    scripted._trader_rpc.answer(stream(futures_rows("trade"), futures_rows("trade", direction=3, extra="x")))
    first, second = scripted.get_tradelogs()
    assert type(first) is NameDict
    assert list(first.items()) == [("symbol", "RB2410"), ("secondary_order_id", "11"), ("amount", 1),
                                   ("offset_flag", "0"), ("side", "BUY"), ("trade_price", 3500.0),
                                   ("datetime", pd.Timestamp("2024-01-05 09:31:02")), ("commission", 2.0)]
    assert second["side"] == 3


@pytest.mark.parametrize("date", [..., "", None, 0, False])
def test_a_fill_without_a_date_has_the_time_alone(scripted, futures_rows, date):
    scripted._trader_rpc.answer(stream(futures_rows("trade", trade_date=date, trade_time="10:00:00")))
    [fill] = scripted.get_tradelogs()
    assert fill["datetime"] == pd.Timestamp("10:00:00")


@pytest.mark.parametrize("date, time, when", [("20240105", "09:31:02", "2024-01-05 09:31:02"),
                                              (20240105, "093102", "2024-01-05 09:31:02"),
                                              ("2024-01-05", 93102, None)])
def test_a_dated_fill_joins_date_and_time_with_a_blank(scripted, futures_rows, date, time, when):
    scripted._trader_rpc.answer(stream(futures_rows("trade", trade_date=date, trade_time=time)))
    if when is None:  # "2024-01-05 93102" is no date-time
        with pytest.raises(TradeException, match="tradelogs|账号成交查询失败"):
            scripted.get_tradelogs()
    else:
        assert scripted.get_tradelogs()[0]["datetime"] == pd.Timestamp(when)


def test_the_desks_sides_are_read_through_the_desk(futures_account, futures_rows, monkeypatch):
    from enum import Enum

    from vesmira.mod.tradeapi.api.account_desk import SideMixin

    class Desk(futures_desk.FuturesDesk):
        SIDE = Enum("SIDE", [("LONG_BUY", 1)], type=SideMixin)

    desk = Desk("8888", "20001", "Pw-7f3k!q9")
    desk.buy_open("IF2406", 1)
    assert desk.get_tradelogs()[0]["side"] == "LONG_BUY"


# ----------------------------------------------------------------- orders


def test_an_order_record(scripted, futures_rows):
    scripted._trader_rpc.answer(stream(futures_rows("order", order_price_type=..., message=...)))
    [order] = scripted.get_orders()
    assert type(order) is NameDict
    assert list(order.items()) == [("symbol", "RB2410"), ("secondary_order_id", "11"), ("amount", 3),
                                   ("side", "SALE"), ("price", 3490.0), ("price_type", None),
                                   ("datetime", pd.Timestamp("2024-01-05 09:30:59")), ("status", "未成交"),
                                   ("trade_amount", 0), ("message", None)]


@pytest.mark.parametrize("date", [..., "", None, 0])
def test_an_order_without_a_date_has_the_time_alone(scripted, futures_rows, date):
    scripted._trader_rpc.answer(stream(futures_rows("order", insert_date=date)))
    assert scripted.get_orders()[0]["datetime"] == pd.Timestamp("09:30:59")


@pytest.mark.parametrize(
    "order_id, kept",
    [
        (None, ["11", "12", "11", 123]),
        (0, ["11", "12", "11", 123]),
        ("", ["11", "12", "11", 123]),
        ("11", ["11", "11"]),  # both rows of the number, in response order
        ("123", []),  # the text 123 is not the number 123
        (123, [123]),
        ("99", []),
    ],
)
def test_get_orders_filters_in_the_desk(scripted, caplog, futures_rows, order_id, kept):
    scripted._trader_rpc.answer(stream(futures_rows("order"), futures_rows("order", order_no="12"),
                                       futures_rows("order", limit_price=1.0), futures_rows("order", order_no=123)))
    orders = scripted.get_orders(order_id)
    assert [o["secondary_order_id"] for o in orders] == kept
    assert scripted._trader_rpc.calls[0][1] == {}  # the number is never sent
    [record] = records(caplog)
    assert record.getMessage() == "orders_success"


def test_a_filtered_out_row_is_never_read(scripted, futures_rows):
    incomplete = {"order_no": "12"}
    scripted._trader_rpc.answer(stream(incomplete, futures_rows("order")), stream(incomplete))
    assert len(scripted.get_orders("11")) == 1
    with pytest.raises(TradeException, match="KeyError: 'instrument_id'"):
        scripted.get_orders()


@pytest.mark.parametrize("args, kwargs", [(("1", "2024-01-01", "2024-01-02"), {}),
                                          ((), {"start_time": "2024-01-01"}), ((), {"end_time": None})])
def test_get_orders_takes_no_time_range(desk, args, kwargs):
    with pytest.raises(TypeError):
        desk.get_orders(*args, **kwargs)
    assert desk._trader_rpc.requests == []


def test_secondary_orders_is_get_orders_without_a_limit(desk):
    desk.buy_open("IF2406", 1)
    assert desk.secondary_orders() == desk.get_orders() == desk.secondary_orders()
    assert [m for m, _, _ in desk._trader_rpc.requests] == ["insert_order"] + ["query_order"] * 3
    with pytest.raises(TypeError):
        desk.secondary_orders(None)


# -------------------------------------------------------------- transfers


def test_a_transfer_record(scripted, futures_rows):
    scripted._trader_rpc.answer(stream(futures_rows("transfer")))
    [transfer] = scripted.get_transfers()
    assert type(transfer) is NameDict
    assert list(transfer.items()) == [("transfer_id", "T1"), ("transfer_type", "1"), ("transfer_status", "0"),
                                      ("cash", 5000.0), ("bank_name", "工商银行"), ("currency", "CNY"),
                                      ("total_cash", 5000.0), ("datetime", pd.Timestamp("2024-01-05 15:20:00"))]


@pytest.mark.parametrize("start, end", [("2024-01-01", None), (None, "2024-01-31"), ("not a date", ""),
                                        (0, "never"), ("", "")])
def test_a_lone_date_is_never_read(scripted, start, end):
    scripted._trader_rpc.answer([])
    assert scripted.get_transfers(start, end) == []
    assert scripted._trader_rpc.calls == [("query_transfer_serial", {}, {"stream": True})]


@pytest.mark.parametrize("start, end", [(pd.Timestamp("2024-01-01 10:00"), "20240131"),
                                        (__import__("datetime").date(2024, 1, 1), "2024-01-31T23:59")])
def test_dates_are_sent_as_eight_digits(scripted, start, end):
    scripted._trader_rpc.answer([])
    scripted.get_transfers(start, end)
    assert scripted._trader_rpc.calls[0][1] == {"start_date": "20240101", "end_date": "20240131"}


@pytest.mark.parametrize("start, end", [("not a date", "2024-01-31"), ("2024-01-01", "2024-13-45")])
def test_an_unreadable_date_raises_pandas_error_before_anything(scripted, caplog, start, end):
    with pytest.raises(ValueError):
        scripted.get_transfers(start, end)
    assert scripted._trader_rpc.calls == [] and records(caplog) == []


def test_transfers_on_the_simulated_gateway(desk, futures_account, futures_rows):
    futures_account.transfers.extend([futures_rows("transfer", trade_date="20231229"),
                                      futures_rows("transfer", future_serial="T2")])
    assert [t["transfer_id"] for t in desk.get_transfers()] == ["T1", "T2"]
    assert [t["transfer_id"] for t in desk.get_transfers("2024-01-01", "2024-01-05")] == ["T2"]


# ------------------------------------------------------------ cancellation


@pytest.mark.parametrize("reported, named", [("A2", "A2"), ("", "A1"), (None, "A1"), (0, "A1"), (..., "A1")])
def test_the_cancelled_order_is_named_by_the_gateway(scripted, caplog, reported, named):
    order = {} if reported is ... else {"order_no": reported}
    scripted._trader_rpc.answer({"success": True, "result": {"order": order}})
    record = scripted.cancel_order("A1")
    assert type(record) is NameDict and list(record.items()) == [("order_id", named)]
    [line] = user_lines(caplog)
    assert line.startswith(f"Order {named} 撤单成功, 撤单时间 ")
    [success] = records(caplog)
    assert (success.getMessage(), success.status, success.order_no) == ("cancel_success", "success", "A1")


@pytest.mark.parametrize("result", [None, {}, {"order": None}])
def test_a_cancel_success_without_an_order_fails(scripted, caplog, result):
    reply = {"success": True} if result is None else {"success": True, "result": result}
    scripted._trader_rpc.answer(reply)
    with pytest.raises(TradeException, match="^撤单失败: Traceback"):
        scripted.cancel_order("A1")
    assert user_lines(caplog) == []
    assert [r.getMessage() for r in records(caplog)] == ["cancel_fail"]


def test_a_cancel_is_sent_unchanged(scripted):
    key = ("A", 1)
    scripted._trader_rpc.answer({"success": True, "result": {"order": {}}})
    assert scripted.cancel_order(order_id=key)["order_id"] is key
    assert scripted._trader_rpc.calls == [("cancel_order", {"order_no": key}, {})]


# -------------------------------------------------------------- end to end


def test_an_order_is_listed_and_cancelled_on_the_simulated_gateway(desk, gateway, caplog):
    before = desk.portfolio["available_cash"]
    number = desk.buy_open("IF2406", 1, 3500)  # below the last price: left open
    assert isinstance(number, str)
    [order] = desk.get_orders(number)
    assert (order["symbol"], order["side"], order["amount"], order["status"]) == ("IF2406", "BUY", 1, "未成交")
    assert desk.portfolio["frozen_cash"] > 0
    assert desk.cancel_order(number) == {"order_id": number}
    assert desk.get_orders(number)[0]["status"] == "已撤单"
    assert desk.get_orders(int(number)) == []
    assert desk.portfolio["available_cash"] == before
    with pytest.raises(TradeException, match="委托已成交或已撤单"):
        desk.cancel_order(number)
    assert desk.positions == {} and desk.get_tradelogs() == []

    filled = desk.sell_open("rb2410", 2)  # a market order fills at the last price
    [fill] = desk.get_tradelogs()
    assert (fill["secondary_order_id"], fill["side"], fill["amount"], fill["trade_price"]) == (filled, "SALE", 2,
                                                                                             3500.0)
    gateway.last_prices["rb2410"] = 3400.0
    position = desk.positions["RB2410"]
    assert (position["short_amount"], position["short_pnl"]) == (2, 2000.0)
    assert desk.portfolio["pnl"] == 2000.0
    desk.buy_close("rb2410", 2, 3450, close_today=True)
    assert desk.positions == {} and desk.portfolio["realized_pnl"] == 2000.0
