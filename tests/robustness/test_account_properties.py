"""Hostile replies, records, pushes and engine objects to the stock account
client and the live sync API.

Each operation is compared with a plain-Python statement of what it does:
a query gives the reference's records, or a TradeException chained to the
error the reference raised (the account token's errors unwrapped); the code
tables, the push handler, the instruction query's arguments and the sync
give the reference's result or its exception. Never a crash, and never a
partial list.
"""
import copy
import os
import types

import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vesmira.mod.realtime import live_stock_api
from vesmira.mod.tradeapi.api.account_desk import MARKET, PRICETYPE, SIDE, TradeAPI
from vesmira.mod.tradeapi.sdk.utils import NameDict
from vesmira.utils.exception import TradeException
from vesmira.utils.logger import system_log
from zvquant.environment import Environment

SCALE = float(os.environ.get("VESMIRA_FUZZ_SCALE", "1"))
fuzz = settings(max_examples=int(200 * SCALE), deadline=None, suppress_health_check=[HealthCheck.too_slow])

TOKEN = "tok-1"


@pytest.fixture(autouse=True, scope="module")
def quiet_log():
    # Every failing example writes an error record; nothing here reads them.
    system_log.disabled = True
    yield
    system_log.disabled = False


# ----------------------------------------------------------- the reference

def symbol(api, code):
    market = api.MARKET.revert(code)
    return "{}{}".format(code, ".%s" % market if market else "")


def when(date, time):
    return pd.Timestamp("{} {}".format(date, time) if date else "{}".format(time))


def portfolio_record(api, result):
    first = result["Array"][0]
    return NameDict({"available_cash": first["AvailableValue"], "market_value": first["MarketValue"],
                     "total_value": first["TotalAssets"], "frozen_cash": first["FrozenValue"]})


def positions(api, result):
    out = {}
    for row in result.get("Array", []):
        sym = symbol(api, row["SecurityID"])
        name, amount = row["SecurityName"], row["ActualAmt"]
        frozen, available, value = row["FrozenQty"], row["AvailableStockBalance"], row["MarketValue"]
        cost, price = row["CostPrice"], row["MarketPrice"]
        net = row.get("NetMoney")
        pnl = round(net if net else (price - cost) * amount, 4)
        rate = round((price - cost) / cost, 4) if cost else None
        out[sym] = NameDict({"symbol": sym, "name": name, "amount": amount, "frozen_amount": frozen,
                             "available_amount": available, "market_value": value, "cost_basis": cost,
                             "last_price": price, "pnl": pnl, "profit_rate": rate})
    return out


def fill(api, i):
    return NameDict({"symbol": symbol(api, i["SecurityID"]), "name": i["SecurityName"],
                     "secondary_order_id": i["OrderID"], "amount": i["TradeVolume"],
                     "side": api.SIDE.revert(i["Side"]), "trade_price": i["AvgPx"],
                     "datetime": when(i.get("SettleDate", ""), i["TransactTime"]), "commission": i["Commission"]})


def order(api, i, pushed=False):
    record = {"symbol": symbol(api, i["SecurityID"]), "name": i["SecurityName"], "secondary_order_id": i["OrderID"],
              "amount": i["OrderQty"], "side": api.SIDE.revert(i["Side"]), "price": i["OrderPrice"],
              "price_type": i["OrderType" if pushed else "OrderTypeMsg"]}
    date = i["OrderDate"] if pushed else i.get("OrderDate", "")
    record["datetime"] = when(date, i["OrderEntryTime" if pushed else "OrderTime"])
    record.update(status=i.get("OrderStatusMsg"), trade_amount=i["TradeVolume"], trade_price=i["AvgPx"])
    return NameDict(record)


def instruction(api, i):
    record = {"symbol": symbol(api, i["security"]), "order_id": i["instructionid"], "secondary_order_id": i["orderid"],
              "amount": i["qty"], "side": api.SIDE.revert(i["side"]), "price": i["price"],
              "price_type": api.PRICETYPE.revert(i["pricetype"])}
    record["datetime"] = when(i["date"], i["time"])
    record.update(status=i.get("statusmsg"), cancel_amount=i["qtycancel"], trade_amount=i["qtytrade"],
                  trade_price=i["avgpx"], message=i.get("msg"))
    return NameDict(record)


def listed(convert):
    return lambda api, result: [convert(api, item) for item in result.get("Array", [])]


def instructions(api, result):
    kept = []
    for item in result.get("orders", []):
        if item["fund_token"] != api._get_account_token():
            continue
        kept.append(instruction(api, item))
    return kept


def broker_refusal(prefix):
    def refuse(reply):
        message = reply.get("error", {}).get("message")
        return TradeException(prefix + str(reply.get("id")) + "): " + str(message or "参数输入有误"))
    return refuse


QUERIES = {
    "portfolio": (lambda api: api.portfolio, portfolio_record, broker_refusal("账号资金查询失败(")),
    "positions": (lambda api: api.positions, positions, broker_refusal("账号持仓查询失败(")),
    "get_tradelogs": (lambda api: api.get_tradelogs(), listed(fill), broker_refusal("账号成交查询失败(")),
    # the query itself, past its limiter
    "secondary_orders": (lambda api: TradeAPI.secondary_orders.__wrapped__(api), listed(order),
                         broker_refusal("账号委托查询失败(")),
    "get_orders": (lambda api: api.get_orders(), instructions,
                   lambda reply: TradeException("委托查询失败: %s" % (reply.get("msg") or "参数输入有误"))),
}


def reference_query(name, api, reply):
    _, build, refuse = QUERIES[name]
    if reply.get("result"):
        return build(api, reply["result"])
    raise refuse(reply)


def outcome(fn, *args):
    try:
        return ("returns", fn(*args))
    except Exception as exc:  # noqa: BLE001 - the outcome is what is compared
        return ("raises", type(exc), str(exc))


class Scripted:
    """A broker client that answers every request with one reply."""

    def __init__(self, reply):
        self.reply = reply

    def call_rpc_json(self, request):
        return self.reply


def client(reply, token=TOKEN):
    api = TradeAPI.__new__(TradeAPI)
    api.account_id, api._trade_type, api._account_token = "31000001", "0", token
    api._trader_rpc = Scripted(reply)
    return api


# ------------------------------------------------------------- strategies

def mostly(good, odd, one_in=4):
    """Usually a well-formed value, one time in `one_in` an odd one."""
    return st.integers(1, one_in).flatmap(lambda pick: odd if pick == 1 else good)


codes = mostly(st.sampled_from(["600000", "000001", "430047", "200002", "688981"]),
               st.one_of(st.sampled_from(["", "600000.SH"]), st.integers(-3, 3), st.none(), st.text(max_size=6),
                         st.binary(max_size=3)), one_in=10)
dates = mostly(st.sampled_from(["20240105", "", "2024-01-05"]),
               st.one_of(st.sampled_from(["not a date", "99999999"]), st.none(), st.just(0), st.integers(-2, 5),
                         st.text(max_size=8)), one_in=10)
times = mostly(st.sampled_from(["09:30:00", "093000", "14:59:59"]),
               st.one_of(st.sampled_from(["25:61:00", ""]), st.none(), st.integers(-2, 30), st.text(max_size=8)),
               one_in=10)
numbers = st.one_of(st.integers(-1000, 1000), st.floats(-1e6, 1e6))
values = mostly(numbers, st.one_of(st.none(), st.booleans(), st.text(max_size=4), st.lists(st.integers(), max_size=2)),
                one_in=10)
texts = st.one_of(st.none(), st.text(max_size=6), st.integers(-2, 2), st.just(""))

ENTRIES = {
    "SecurityID": codes, "security": codes, "SettleDate": dates, "OrderDate": dates, "date": dates,
    "TransactTime": times, "OrderTime": times, "OrderEntryTime": times, "time": times,
    "Side": values, "side": values, "pricetype": values, "fund_token": mostly(st.just(TOKEN), st.sampled_from(["other", None])),
}
KEYS = ["SecurityID", "SecurityName", "ActualAmt", "FrozenQty", "AvailableStockBalance", "MarketValue", "CostPrice",
        "MarketPrice", "NetMoney", "OrderID", "TradeVolume", "Side", "AvgPx", "Commission", "SettleDate",
        "TransactTime", "OrderQty", "OrderPrice", "OrderType", "OrderTypeMsg", "OrderDate", "OrderTime",
        "OrderEntryTime", "OrderStatusMsg", "AvailableValue", "TotalAssets", "FrozenValue", "security",
        "instructionid", "orderid", "qty", "side", "price", "pricetype", "date", "time", "statusmsg", "qtycancel",
        "qtytrade", "avgpx", "msg", "fund_token"]


@st.composite
def items(draw):
    """A broker row with most keys present, some missing, some of odd types;
    a few are mappings whose reading empties the list being walked."""
    row = {}
    for key in KEYS:
        if draw(st.integers(0, 59)) > 0:
            row[key] = draw(ENTRIES.get(key, values))
    kind = draw(st.sampled_from(["dict"] * 6 + ["empties on get", "empties on read", "not a mapping"]))
    if kind == "not a mapping":
        return ("plain", draw(st.one_of(st.none(), st.integers(), st.text(max_size=3), st.lists(st.integers()))))
    return (kind, row)


class EmptiesOnGet(dict):
    def get(self, *args):
        del self.victim[:]
        return super().get(*args)


class EmptiesOnRead(dict):
    def __getitem__(self, key):
        del self.victim[:]
        return super().__getitem__(key)


def build_rows(recipes):
    """Fresh rows (the hostile ones bound to the list they are in) for one run."""
    rows = []
    for kind, row in recipes:
        if kind == "plain":
            rows.append(copy.deepcopy(row))
            continue
        if kind == "dict":
            rows.append(dict(row))
            continue
        made = {"empties on get": EmptiesOnGet, "empties on read": EmptiesOnRead}[kind](row)
        made.victim = rows
        rows.append(made)
    return rows


row_lists = st.builds(lambda rows, key: ("rows", key, rows), st.lists(items(), max_size=4),
                      mostly(st.just(("Array", "orders")), st.just(("Rows",))))
results = mostly(row_lists, st.one_of(
    st.none(), st.just({}), st.just(0), st.integers(1, 3), st.text(max_size=3),
    st.builds(lambda x: ("bad list", x), st.one_of(st.none(), st.integers(), st.text(max_size=2))),
))
errors = st.one_of(st.none(), st.just({}), st.builds(lambda m: {"message": m}, texts), st.text(max_size=3))
replies = mostly(
    st.fixed_dictionaries({"result": results}, optional={"id": texts, "error": errors, "msg": texts}),
    st.one_of(st.none(), st.integers(), st.text(max_size=3),
              st.fixed_dictionaries({}, optional={"result": results, "id": texts, "error": errors, "msg": texts})),
)


def build_reply(recipe):
    if not isinstance(recipe, dict):
        return recipe
    reply = dict(recipe)
    result = reply.get("result")
    if isinstance(result, tuple) and result[0] == "rows":
        _, keys, rows = result
        built = build_rows(rows)
        reply["result"] = {key: built for key in keys}
    elif isinstance(result, tuple):
        reply["result"] = {"Array": result[1], "orders": result[1]}
    return reply


# ------------------------------------------------------------------ queries

@fuzz
@given(name=st.sampled_from(sorted(QUERIES)), recipe=replies)
def test_a_query_gives_its_records_or_a_trade_exception(name, recipe):
    want = outcome(reference_query, name, client(build_reply(recipe)), build_reply(recipe))
    api = client(build_reply(recipe))
    try:
        got = QUERIES[name][0](api)
    except TradeException as exc:
        assert want[0] == "raises", (want, exc)
        inner = exc.__context__
        assert (type(inner), str(inner)) == want[1:]
        text = str(exc)
        assert text.split("\n", 1)[0].endswith("Traceback (most recent call last):")
        assert text.endswith((": " + str(inner) if str(inner) else type(inner).__name__) + "\n")
        return
    assert want == ("returns", got)
    if isinstance(got, list):
        assert all(type(record) is NameDict for record in got)


account_entries = st.fixed_dictionaries({}, optional={
    "AccountID": st.sampled_from(["31000001", "31000001", 31000001, "31000002"]),
    "TradeType": st.sampled_from(["0", "0", 0, "1"]), "fund_token": st.text(max_size=4)})
account_lists = mostly(st.lists(mostly(account_entries, values), max_size=4), values)
account_replies = mostly(
    st.fixed_dictionaries({"result": mostly(st.fixed_dictionaries({"Accounts": account_lists}), values)},
                          optional={"id": texts, "error": errors}),
    st.one_of(st.none(), st.integers(), st.fixed_dictionaries({}, optional={"id": texts, "error": errors})))


@fuzz
@given(reply=account_replies, account_id=st.sampled_from(["31000001", 31000001]))
def test_the_token_fetch_gives_a_token_or_its_own_error(reply, account_id):
    def reference(api, reply):
        for x in reply.get("result", {}).get("Accounts", []):
            if x["AccountID"] == api.account_id and x["TradeType"] == api._trade_type:
                return x["fund_token"]
        message = reply.get("error", {}).get("message")
        raise TradeException("获取账户({})：失败({}).".format(reply.get("id"), message or "该账户不存在!"))

    def fetch(api):
        return api._get_account_token()

    reference_api = client(None, token=None)
    reference_api.account_id = account_id
    want = outcome(reference, reference_api, copy.deepcopy(reply))
    api = client(copy.deepcopy(reply), token=None)
    api.account_id = account_id
    got = outcome(fetch, api)
    assert got == want
    if got[0] == "returns":
        assert api._account_token is got[1]


@fuzz
@given(order_id=values, start=st.one_of(dates, times, st.datetimes()), end=st.one_of(dates, times, st.datetimes()))
def test_instruction_arguments_give_a_request_or_the_conversion_error(order_id, start, end):
    def reference(order_id, start, end):
        params = {"action": "query", "instructionid": order_id, "fund_token": TOKEN, "type": 1}
        if start and end:
            params.update(startdate=pd.Timestamp(start).strftime("%Y-%m-%d %H:%M:%S"),
                          enddate=pd.Timestamp(end).strftime("%Y-%m-%d %H:%M:%S"))
        return params

    class Recording(Scripted):
        def call_rpc_json(self, request):
            self.sent = request
            return {"result": {"orders": []}}

    api = client(None)
    api._trader_rpc = Recording(None)
    want = outcome(reference, order_id, start, end)
    got = outcome(api.get_orders, order_id, start, end)
    if want[0] == "raises":
        assert got == want and not hasattr(api._trader_rpc, "sent")
    else:
        assert got == ("returns", []) and api._trader_rpc.sent["params"] == want[1]


# ------------------------------------------------------- tables and pushes

anything = st.one_of(values, codes, dates, st.tuples(st.integers()), st.dictionaries(st.text(max_size=2), values,
                                                                                  max_size=2),
                     st.builds(object), st.frozensets(st.integers(), max_size=2))


@fuzz
@given(code=anything)
def test_code_tables_give_a_value_or_an_exception(code):
    def side(num):
        try:
            return SIDE(num).name
        except ValueError:
            return num

    def market(table):
        def first(symbol):
            import re
            for pattern, value in table.items():
                if re.match(pattern, symbol):
                    return value
            return None
        return first

    pairs = [(SIDE.revert, side), (MARKET.revert, market(MARKET.re_revert)),
             (MARKET.convert, market(MARKET.re_convert)), (PRICETYPE.revert, PRICETYPE.price_revert.get)]
    for ours, reference in pairs:
        got, want = outcome(ours, code), outcome(reference, code)
        assert got[0] == want[0] and got[1:2] == want[1:2]
        if got[0] == "returns":
            assert got[1] is want[1] or got[1] == want[1]


@st.composite
def push_messages(draw):
    kind, row = draw(items())
    params = build_rows([(kind, row)])[0] if kind != "plain" else row
    message = draw(st.fixed_dictionaries({}, optional={
        "fund_token": st.sampled_from([TOKEN, "other", None]), "AccountID": st.sampled_from(["31000001", "x", 5])}))
    if draw(st.integers(0, 19)) > 0:
        message["params"] = params
    return draw(mostly(st.just(message), values))


@fuzz
@given(m=values, d=push_messages(), with_callback=st.booleans())
def test_the_push_handler_gives_the_callback_result_or_an_exception(m, d, with_callback):
    def names_other(api, mapping):
        if not hasattr(mapping, "get"):
            return False
        token, account = mapping.get("fund_token"), mapping.get("AccountID")
        return (token is not None and not token == api._get_account_token()) or (
            account is not None and not account == api.account_id)

    def reference(api, m, d):
        item = d["params"]
        if names_other(api, d) or names_other(api, item):
            return None
        record = order(api, item, pushed=True)
        return ("called with", record) if with_callback else None

    class Subscribing(Scripted):
        def register_callback(self, handler):
            self.handler = handler

    api = client({"result": {}})
    api._trader_rpc = Subscribing({"result": {}})
    api.register_push((lambda record: ("called with", record)) if with_callback else None)
    got = outcome(api._trader_rpc.handler, m, copy.deepcopy(d) if isinstance(d, dict) else d)
    want = outcome(reference, api, m, copy.deepcopy(d) if isinstance(d, dict) else d)
    assert got == want


# ------------------------------------------------------------------ the sync

engine_objects = st.one_of(values, st.builds(object))


@st.composite
def proxies(draw):
    if draw(st.booleans()):
        return draw(engine_objects)
    sync = draw(st.sampled_from(["returns", "returns None", "raises", "raises interrupt", "missing"]))
    proxy = types.SimpleNamespace(trade_api=draw(st.one_of(st.none(), values)), signal_mode=draw(values))
    result = draw(engine_objects)
    if sync == "returns":
        proxy.sync_to_portfolio = lambda portfolio: result
    elif sync == "returns None":
        proxy.sync_to_portfolio = lambda portfolio: None
    elif sync == "raises":
        proxy.sync_to_portfolio = lambda portfolio: 1 / 0
    elif sync == "raises interrupt":
        def interrupted(portfolio):
            raise KeyboardInterrupt
        proxy.sync_to_portfolio = interrupted
    return proxy


@fuzz
@given(proxy=proxies(), portfolio=engine_objects)
def test_the_sync_answers_a_flag_or_raises_before_syncing(proxy, portfolio):
    def reference():
        env = Environment.get_instance()
        if env._trade_proxy.trade_api is None or not env._trade_proxy.signal_mode:
            return False
        try:
            synced = env._trade_proxy.sync_to_portfolio(env.portfolio)
        except Exception:
            return False
        if synced is None:
            return False
        env.portfolio = synced
        return True

    def run(fn):
        env = Environment(portfolio=portfolio, trade_proxy=proxy)
        try:
            return outcome(fn), env.portfolio
        except KeyboardInterrupt:
            return "interrupted", env.portfolio
        finally:
            Environment.reset()

    got, want = run(live_stock_api.sync_trade_api), run(reference)
    assert got[0][:2] == want[0][:2] and got[1] is want[1]
