"""Hostile order arguments and gateway replies to the futures desk.

Each operation is compared with a plain-Python statement of what it does:
`order` gives the reference's result, or raises the reference's exception
(an OrderException, or the error of a value it could not use); a query gives
the reference's records, or one TradeException chained to the error the
reference raised. Never a crash, and never a partial list.
"""
import logging
import math
import os
import sys
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vesmira.mod.tradeapi.api import futures_desk
from vesmira.mod.tradeapi.api.futures_desk import FuturesDesk
from vesmira.mod.tradeapi.sdk.utils import NameDict
from vesmira.utils.exception import OrderException, TradeException
from vesmira.utils.logger import system_log, user_log

SCALE = float(os.environ.get("VESMIRA_FUZZ_SCALE", "1"))
fuzz = settings(max_examples=int(200 * SCALE), deadline=None, suppress_health_check=[HealthCheck.too_slow])


@pytest.fixture(autouse=True, scope="module")
def quiet_logs():
    """Records are still made (so a caller extra that clashes with a record
    attribute fails as it would), but go nowhere; errors of the log lines of
    accepted orders, reported as unraisable, are dropped."""
    saved = [(log, log.level, log.propagate, list(log.handlers)) for log in (system_log, user_log)]
    for log in (system_log, user_log):
        log.setLevel(logging.DEBUG)
        log.propagate = False
        log.handlers[:] = [logging.NullHandler()]
    hook, sys.unraisablehook = sys.unraisablehook, lambda unraisable: None
    yield
    sys.unraisablehook = hook
    for log, level, propagate, handlers in saved:
        log.setLevel(level)
        log.propagate = propagate
        log.handlers[:] = handlers


def outcome(fn, *args, **kwargs):
    try:
        return ("returns", fn(*args, **kwargs))
    except Exception as exc:  # noqa: BLE001 - the outcome is what is compared
        return ("raises", type(exc), str(exc))


# ------------------------------------------------------- hostile values


class Hostile:
    """A value whose every comparison, truth test, arithmetic or text form
    may raise, as chosen."""

    def __init__(self, fails):
        self.fails = frozenset(fails)

    def _maybe(self, what):
        if what in self.fails:
            raise RuntimeError("hostile " + what)

    def __repr__(self):
        return "Hostile(%s)" % ",".join(sorted(self.fails))

    def __bool__(self):
        self._maybe("bool")
        return True

    def __eq__(self, other):
        self._maybe("eq")
        return False

    __hash__ = object.__hash__

    def __lt__(self, other):
        self._maybe("lt")
        return False

    def __le__(self, other):
        self._maybe("le")
        return True

    def __ge__(self, other):
        self._maybe("ge")
        return True

    def __gt__(self, other):
        self._maybe("gt")
        return False

    def __abs__(self):
        self._maybe("abs")
        return 1

    def __float__(self):
        self._maybe("float")
        return 1.0

    def __add__(self, other):
        self._maybe("add")
        return self

    __radd__ = __add__

    def __format__(self, spec):
        self._maybe("format")
        return repr(self)

    def upper(self):
        self._maybe("upper")
        return "IF2406"

    def __contains__(self, item):
        self._maybe("contains")
        return False


hostile = st.builds(Hostile, st.sets(st.sampled_from(
    ["bool", "eq", "lt", "le", "ge", "gt", "abs", "float", "add", "format", "upper", "contains"]), max_size=3))

def mostly(good, odd, one_in=10):
    """Usually a well-formed value, one time in `one_in` an odd one."""
    return st.integers(1, one_in).flatmap(lambda pick: odd if pick == 1 else good)


symbols = mostly(st.sampled_from(["IF2406", "rb2410", "Rb2410", "zz1", ""]),
                 st.one_of(hostile, st.none(), st.integers(0, 3)), one_in=4)
amounts = mostly(st.integers(-5, 5), st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([1e300, -1e300, 10 ** 30, True, False, Decimal("1.5"), Decimal("NaN"), "1"]), hostile), one_in=3)
prices = mostly(st.one_of(st.none(), st.just(0), st.floats(1, 1e4)), st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([-math.inf, math.inf, math.nan, 1e308, "450", Decimal("3600.5")]), hostile), one_in=3)
extra_names = st.sampled_from(["msg", "args", "message", "exc_info", "status", "reason", "order_id", "dry_run",
                               "direction", "instrument_id", "limit_price", "memo"])
extra_values = st.one_of(st.none(), st.booleans(), st.integers(-2, 2), st.text(max_size=3), hostile)
order_numbers = st.one_of(st.text(max_size=4), st.none(), st.integers(0, 9), hostile)
messages = st.one_of(st.none(), st.just(""), st.text(max_size=4), st.integers(0, 2), hostile,
                     st.just("查询结果为空"))
replies = st.one_of(
    st.builds(lambda no: {"success": True, "result": {"order": {"order_no": no}}}, order_numbers),
    st.builds(lambda msg: {"success": False, "msg": msg}, messages),
    st.fixed_dictionaries({}, optional={"success": st.one_of(st.booleans(), hostile, st.integers(0, 1)),
                                        "result": st.one_of(st.none(), st.just({}), st.integers(),
                                                            st.just({"order": None}), st.just({"order": {}})),
                                        "msg": messages}),
    st.one_of(st.none(), st.integers(), st.text(max_size=2), hostile),
)


class Scripted:
    """A gateway client that answers every request with one response: a
    reply wrapped as the one item of its response, a raw response, or an
    exception to raise; a stream is the list of its responses."""

    def __init__(self, answer):
        self.answer = answer

    def call_rpc(self, method, params, stream=False):
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer

    def make_return(self, *response):
        (reply,) = response
        return reply


def desk_with(client, ignore=False, policy=None):
    desk = FuturesDesk.__new__(FuturesDesk)
    desk.broker_id, desk.account_id, desk.password = "8888", "20001", "Pw-7f3k!q9"
    desk.order_policy, desk.ignore_order_exception = policy, ignore
    desk._trader_rpc = client
    return desk


def response_of(recipe):
    kind, value = recipe
    return {"wrapped": lambda: (value,), "raw": lambda: value, "raises": lambda: ConnectionError("link lost")}[kind]()


responses = st.one_of(st.tuples(st.just("wrapped"), replies),
                      st.tuples(st.just("raw"), st.one_of(st.integers(), st.none(), st.just(()), st.just((1, 2)))),
                      st.tuples(st.just("raises"), st.none()))


# ------------------------------------------------------------------ orders


def reference_order(desk, symbol, amount, price=None, **order_params):
    if desk.order_policy:
        varied = desk.order_policy(symbol, amount, price)
        if varied:
            amount, price = varied.get_vary_amount(), varied.get_vary_price()
    if price and not (-np.inf <= price < np.inf):
        return desk._handle_exception(OrderException("委托失败: 价格输入格式错误 {}".format(price)))
    if amount == 0:
        return user_log.warn("Symbol {} 委托失败: 委托数量不能为0".format(symbol))
    dry_run = order_params.pop("dry_run", False)
    params = {}
    if price:
        params["limit_price"] = float(price)
    params["direction"] = 2 if amount < 0 else 1
    params["order_price_type"] = 1 if price else 4
    params["volume_total_original"] = int(abs(amount))
    info = futures_desk.get_security_info(symbol.upper())
    symbol_hq = getattr(info, "symbol_hq", None)
    params["instrument_id"] = symbol_hq if symbol_hq else symbol
    params["comb_offset_flag"] = "0"
    params["comb_hedge_flag"] = "0"
    params.update(order_params)
    if dry_run:
        return params
    refusal = None
    try:
        response = desk._trader_rpc.call_rpc("insert_order", params)
        reply = desk._trader_rpc.make_return(*response)
        if reply.get("success"):
            order_no = reply["result"]["order"].get("order_no")
            return order_no  # its two log lines never change the outcome
        refusal = OrderException("Symbol {} 委托失败: {}".format(symbol, reply.get("msg") or "参数输入有误"))
        return desk._handle_exception(refusal)
    except Exception as e:
        system_log.error("order_fail", extra=dict({"status": "fail", "reason": "..."}, **params))
        if e is refusal:
            return desk._handle_exception(refusal)
        return desk._handle_exception(OrderException("Symbol {} 委托失败: {}".format(symbol, e)))


@fuzz
@given(symbol=symbols, amount=amounts, price=prices, extras=st.dictionaries(extra_names, extra_values, max_size=3),
       ignore=st.booleans(), response=responses)
def test_an_order_gives_the_references_outcome(symbol, amount, price, extras, ignore, response):
    got = outcome(desk_with(Scripted(response_of(response)), ignore).order, symbol, amount, price, **extras)
    want = outcome(reference_order, desk_with(Scripted(response_of(response)), ignore), symbol, amount, price,
                   **extras)
    assert got[0] == want[0], (got, want)
    if got[0] == "raises":
        assert got[1:] == want[1:]
    elif isinstance(want[1], dict):
        assert list(got[1].items()) == list(want[1].items())
    else:
        assert got[1] is want[1]


@fuzz
@given(amount=amounts, price=prices, vary=st.booleans(), shortcut=st.sampled_from(
    ["buy_open", "sell_open", "buy_close", "sell_close"]), close_today=extra_values)
def test_shortcuts_and_policies_give_the_references_outcome(amount, price, vary, shortcut, close_today):
    class Varied:
        def get_vary_amount(self):
            return amount

        def get_vary_price(self):
            return price

    def policy(*args):
        return Varied() if vary else None

    def reference(desk):
        keywords = {"direction": 1 if shortcut.startswith("buy") else 2, "dry_run": True}
        keywords["comb_offset_flag"] = ("3" if close_today else "1") if shortcut.endswith("close") else "0"
        return reference_order(desk, "IF2406", 1, 3600, **keywords)

    kwargs = {"close_today": close_today} if shortcut.endswith("close") else {}
    got = outcome(getattr(desk_with(Scripted(None), policy=policy), shortcut), "IF2406", 1, 3600, dry_run=True,
                  **kwargs)
    want = outcome(reference, desk_with(Scripted(None), policy=policy))
    assert got[:1] == want[:1] and (got[1:] == want[1:] if got[0] == "raises" else got[1] == want[1])


# ----------------------------------------------------------------- queries


def when(row, date_key, time_key):
    date, time = row.get(date_key, ""), row[time_key]
    return pd.Timestamp("{} {}".format(date, time) if date else "{}".format(time))


def fold_position(positions, row):
    symbol = row["instrument_id"].upper()
    record = positions.get(symbol, NameDict({}))
    record["symbol"] = symbol
    for key, field in (("amount", "position"), ("open_amount", "open_volume"), ("close_amount", "close_volume")):
        record[key] = record.get(key, 0) + row[field]
    side = "long" if row["posi_direction"] == 2 else "short"
    for suffix, field in (("amount", "position"), ("today_amount", "today_position"), ("margin", "use_margin"),
                          ("frozen_margin", "frozen_margin"), ("avg_price", "average_position_cost"),
                          ("pnl", "position_profit")):
        key = "{}_{}".format(side, suffix)
        record[key] = record.get(key, 0) + row[field]
    positions[symbol] = record


def fill(desk, row):
    return NameDict({"symbol": row["instrument_id"].upper(), "secondary_order_id": row["order_no"],
                     "amount": row["volume"], "offset_flag": row["offset_flag"],
                     "side": desk.SIDE.revert(row["direction"]), "trade_price": row["price"],
                     "datetime": when(row, "trade_date", "trade_time"), "commission": row["commission"]})


def order_record(desk, row):
    return NameDict({"symbol": row["instrument_id"].upper(), "secondary_order_id": row["order_no"],
                     "amount": row["volume_total_original"], "side": desk.SIDE.revert(row["direction"]),
                     "price": row["limit_price"], "price_type": row.get("order_price_type"),
                     "datetime": when(row, "insert_date", "insert_time"), "status": row["order_status"],
                     "trade_amount": row["volume_traded"], "message": row.get("message")})


def transfer(desk, row):
    return NameDict({"transfer_id": row["future_serial"], "transfer_type": row["trade_direction"],
                     "transfer_status": row["results"], "cash": row["trade_amount"], "bank_name": row["bank_name"],
                     "currency": row["currency_id"], "total_cash": row.get("trade_amount"),
                     "datetime": when(row, "trade_date", "trade_time")})


def listed(build, keep=lambda row: True):
    def fold(desk, records, row):
        if keep(row):
            records.append(build(desk, row))
    return fold


ORDER_ID = "11"
STREAMED = {
    "positions": (lambda d: d.positions, dict, lambda desk, acc, row: fold_position(acc, row), "账号持仓查询失败: %s"),
    "get_tradelogs": (lambda d: d.get_tradelogs(), list, listed(fill), "账号成交查询失败: %s"),
    "get_orders": (lambda d: d.get_orders(), list, listed(order_record), "账号委托查询失败: %s"),
    "get_orders(11)": (lambda d: d.get_orders(ORDER_ID), list,
                       listed(order_record, keep=lambda row: not (row["order_no"] != ORDER_ID)), "账号委托查询失败: %s"),
    "get_transfers": (lambda d: d.get_transfers(), list, listed(transfer), "银证转账查询失败: %s"),
}


def reference_stream(name, desk):
    _, make, fold, prefix = STREAMED[name]
    accumulator = make()
    for response in desk._trader_rpc.call_rpc("query", {}, stream=True):
        reply = desk._trader_rpc.make_return(*response)
        if reply.get("success"):
            fold(desk, accumulator, reply["result"])
        elif "结果为空" in reply.get("msg"):
            continue
        else:
            raise TradeException(prefix % (reply.get("msg") or "参数输入有误"))
    return accumulator


def reference_portfolio(desk):
    reply = desk._trader_rpc.make_return(*desk._trader_rpc.call_rpc("query_asset", {}))
    if not reply.get("success"):
        raise TradeException("账号资金查询失败: %s" % (reply.get("msg") or "参数输入有误"))
    row = reply["result"]
    return NameDict({"available_cash": row["available"], "margin": row["curr_margin"],
                     "market_value": row["market_value"], "total_value": row["available"] + row["curr_margin"],
                     "transaction_cost": row["commission"], "frozen_cash": row["frozen_cash"],
                     "pnl": row["position_profit"], "realized_pnl": row.get("close_profit")})


def reference_cancel(desk):
    reply = desk._trader_rpc.make_return(*desk._trader_rpc.call_rpc("cancel_order", {"order_no": "A1"}))
    if not reply.get("success"):
        raise TradeException("撤单失败: %s" % (reply.get("msg") or "参数输入有误"))
    number = reply["result"]["order"].get("order_no") or "A1"
    "Order {} 撤单成功, 撤单时间 {}".format(number, "now")
    return NameDict({"order_id": number})


FIELDS = ["instrument_id", "posi_direction", "position", "today_position", "open_volume", "close_volume",
          "use_margin", "frozen_margin", "average_position_cost", "position_profit", "order_no", "volume",
          "offset_flag", "direction", "price", "trade_date", "trade_time", "commission", "volume_total_original",
          "limit_price", "order_price_type", "insert_date", "insert_time", "order_status", "volume_traded",
          "message", "future_serial", "trade_direction", "results", "trade_amount", "bank_name", "currency_id",
          "available", "curr_margin", "market_value", "frozen_cash", "close_profit"]
numbers = mostly(st.one_of(st.integers(-100, 100), st.floats(-1e6, 1e6)),
                 st.one_of(st.sampled_from([math.nan, "1", None]), hostile))
field_values = {
    "instrument_id": mostly(st.sampled_from(["IF2406", "if2406", "rb2410"]), st.one_of(st.integers(0, 2), hostile)),
    "posi_direction": mostly(st.sampled_from([2, 2.0, "2", 3]), hostile),
    "direction": mostly(st.sampled_from([1, 2, 3, 1.0, "1"]), st.one_of(st.none(), hostile)),
    "order_no": mostly(st.sampled_from(["11", "12", 11]), hostile),
    "trade_date": mostly(st.sampled_from(["20240105", ""]), st.one_of(st.sampled_from([None, 0, "not a date"]),
                                                                     hostile), one_in=4),
    "insert_date": mostly(st.sampled_from(["20240105", ""]), st.sampled_from([None, 0, False]), one_in=4),
    "trade_time": mostly(st.just("09:31:02"), st.one_of(st.sampled_from(["25:99:00", "", None]), hostile)),
    "insert_time": mostly(st.sampled_from(["09:31:02", "093102"]), st.none()),
}


@st.composite
def rows(draw):
    if draw(st.integers(0, 19)) == 0:  # not a mapping at all
        return draw(st.one_of(st.none(), st.integers(), st.lists(st.integers(), max_size=2), st.text(max_size=2)))
    return {key: draw(field_values.get(key, numbers)) for key in FIELDS if draw(st.integers(0, 99)) > 0}


stream_replies = mostly(
    st.builds(lambda row: {"success": True, "result": row}, rows()),
    st.one_of(
        st.builds(lambda msg: {"success": False, "msg": msg}, messages),
        st.fixed_dictionaries({}, optional={"success": st.one_of(hostile, st.integers(0, 1)), "result": rows(),
                                            "msg": messages}),
        st.one_of(st.none(), st.integers()),
    ),
    one_in=5,
)


class Stream(Scripted):
    """A stream of one response per reply, which may raise part-way, or hand
    the desk another client part-way."""

    def __init__(self, replies, ending):
        super().__init__(None)
        self.replies, self.ending = replies, ending
        self.desk = None

    def call_rpc(self, method, params, stream=False):
        def responses():
            for i, reply in enumerate(self.replies):
                if self.ending == "switch" and i == 1:
                    self.desk._trader_rpc = Switched(None)
                yield (reply,)
            if self.ending == "raise":
                raise ConnectionError("stream broken")
        return responses() if stream else (self.replies[0] if self.replies else {},)


# A row that every query reads without fault.
WELL_FORMED = dict({key: 1 for key in FIELDS}, instrument_id="RB2410", posi_direction=2, order_no="11",
                   trade_date="20240105", trade_time="09:31:02", insert_date="", insert_time="10:00:00")


class Switched(Scripted):
    """The client handed over part-way: every response is a well-formed row."""

    def make_return(self, *response):
        return {"success": True, "result": dict(WELL_FORMED)}


def streamed_desk(replies, ending):
    client = Stream(replies, ending)
    desk = desk_with(client)
    client.desk = desk
    return desk


def assert_same(got, want):
    if want[0] == "raises":
        assert got[0] == "raises" and got[1] is TradeException, (got, want)
        inner = got[3]
        assert (type(inner), str(inner)) == want[1:], (inner, want)
    else:
        assert got == want[:2] or (got[0] == "returns" and _same_records(got[1], want[1])), (got, want)


def _same_records(a, b):
    """Equal, with NaN equal to itself (a NaN row value is passed on as it is)."""
    if isinstance(a, dict) and isinstance(b, dict):
        return type(a) is type(b) and list(a) == list(b) and all(_same_records(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(_same_records(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a is b or a == b


def desk_outcome(query, desk):
    try:
        return ("returns", query(desk))
    except TradeException as exc:
        return ("raises", TradeException, str(exc), exc.__context__)


@fuzz
@given(name=st.sampled_from(sorted(STREAMED)), replies=st.lists(stream_replies, max_size=4),
       ending=st.sampled_from(["end", "end", "end", "raise", "switch"]))
def test_a_stream_query_gives_its_records_or_one_trade_exception(name, replies, ending):
    want = outcome(reference_stream, name, streamed_desk(replies, ending))
    got = desk_outcome(STREAMED[name][0], streamed_desk(replies, ending))
    assert_same(got, want)


asset_rows = st.builds(lambda row: {"success": True, "result": row},
                       st.fixed_dictionaries({}, optional={k: numbers for k in ["available", "curr_margin",
                                                                                 "market_value", "commission",
                                                                                 "frozen_cash", "position_profit",
                                                                                 "close_profit"]}))
cancel_replies = st.one_of(
    st.builds(lambda no: {"success": True, "result": {"order": {"order_no": no}}}, order_numbers),
    stream_replies)


@fuzz
@given(query=st.sampled_from(["portfolio", "cancel_order"]), reply=st.one_of(asset_rows, cancel_replies),
       raw=st.one_of(st.none(), st.sampled_from(["not iterable", "raises"])))
def test_a_one_reply_query_gives_its_record_or_one_trade_exception(query, reply, raw):
    answer = {None: (reply,), "not iterable": 5, "raises": ConnectionError("link lost")}[raw]
    run = {"portfolio": lambda d: d.portfolio, "cancel_order": lambda d: d.cancel_order("A1")}[query]
    reference = {"portfolio": reference_portfolio, "cancel_order": reference_cancel}[query]
    want = outcome(reference, desk_with(Scripted(answer)))
    got = desk_outcome(run, desk_with(Scripted(answer)))
    if raw == "not iterable":  # the reference's own call names another function
        assert got[0] == "raises" and type(got[3]) is TypeError and want[1] is TypeError
        return
    assert_same(got, want)


@fuzz
@given(start=st.one_of(st.none(), st.just(""), st.sampled_from(["2024-01-05", "not a date", "2024-13-01"]),
                       st.datetimes(), st.integers(0, 3), hostile),
       end=st.one_of(st.none(), st.sampled_from(["20240131", "x"]), st.dates(), hostile))
def test_transfer_dates_give_a_request_or_the_conversion_error(start, end):
    def reference(start, end):
        if start and end:
            return {"start_date": pd.Timestamp(start).strftime("%Y%m%d"),
                    "end_date": pd.Timestamp(end).strftime("%Y%m%d")}
        return {}

    class Recording(Scripted):
        def call_rpc(self, method, params, stream=False):
            self.sent = params
            return []

    desk = desk_with(Recording(None))
    want = outcome(reference, start, end)
    got = outcome(desk.get_transfers, start, end)
    if want[0] == "raises":
        assert got == want and not hasattr(desk._trader_rpc, "sent")
    else:
        assert got == ("returns", []) and desk._trader_rpc.sent == want[1]
