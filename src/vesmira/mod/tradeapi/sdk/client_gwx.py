"""Stand-in for the package's futures gateway client: a simulated gateway.

Serves vesmira.mod.tradeapi.api.futures_desk (FuturesDesk). No gateway is
reachable here, so `GatewayClient(broker_id, account_id, password)` logs into
an account of the in-process gateway `GATEWAY` and answers the methods the
desk calls:

- "insert_order": refuses a bad order with a "msg"; otherwise numbers it (a
  text, per account) and fills it at once (a market order, or a limit that
  reaches the contract's last price) or leaves it open;
- "cancel_order" with "order_no": cancels an open order;
- "query_asset": the account's cash summary, one response;
- "query_position", "query_trade", "query_order", "query_transfer_serial"
  (narrowed by "start_date" and "end_date", texts YYYYMMDD, when both are
  given): one response per row, or one failed response whose "msg" contains
  "结果为空" when there is none.

A response is a tuple (error_id, error_msg, data); `make_return(*response)`
gives the dict the desk reads: "success" (error_id is 0), "result" (data) and
"msg" (error_msg). A stream is a generator that reads the rows when it is
iterated.

The password serves the login only: the gateway keeps a salted digest of it,
and it appears in no repr, reply or error.

Hooks for tests: `GATEWAY.open_account(...)` opens an account and returns it;
its row lists (positions, trades, orders, transfers) and its cash may be set
directly in the gateway's shapes; `GATEWAY.last_prices` holds each contract's
last price; a client's `requests` lists every (method, params, stream) it got.
A test that needs a fresh gateway puts a new `SimulatedGateway()` in
`GATEWAY`.
"""
import copy
import datetime
import hashlib
import hmac
import itertools
import math
import numbers
import os

# Contract terms: units per lot and margin rate.
CONTRACTS = {
    "IF2406": (300, 0.12),
    "IC2406": (200, 0.12),
    "rb2410": (10, 0.10),
    "au2412": (1000, 0.08),
    "m2409": (10, 0.08),
}
LAST_PRICES = {"IF2406": 3600.0, "IC2406": 5400.0, "rb2410": 3500.0, "au2412": 560.0, "m2409": 3100.0}
COMMISSION_PER_LOT = 2.0

BUY, SELL = 1, 2
LIMIT, MARKET = 1, 4
OPEN, CLOSE, CLOSE_TODAY = "0", "1", "3"
LONG, SHORT = 2, 3

OPEN_STATUS, FILLED_STATUS, CANCELLED_STATUS = "未成交", "全部成交", "已撤单"
EMPTY = "查询结果为空"


class LoginError(Exception):
    """The gateway refused a login."""


class Account:
    """One simulated futures account: its cash and its rows in the gateway's shapes."""

    def __init__(self, broker_id, account_id, password, cash):
        self.broker_id = broker_id
        self.account_id = account_id
        self._salt = os.urandom(16)
        self._digest = self._hash(password)
        self.available = cash
        self.curr_margin = 0.0
        self.frozen_cash = 0.0
        self.commission = 0.0
        self.close_profit = 0.0
        self.positions = []  # instrument_id, posi_direction, position, today_position, open_volume, ...
        self.trades = []  # instrument_id, order_no, volume, offset_flag, direction, price, trade_date, ...
        self.orders = []  # instrument_id, order_no, volume_total_original, direction, limit_price, ...
        self.transfers = []  # future_serial, trade_direction, results, trade_amount, bank_name, ...
        self._numbers = itertools.count(1)

    def __repr__(self):
        return "Account(broker_id={!r}, account_id={!r})".format(self.broker_id, self.account_id)

    def _hash(self, password):
        return hashlib.sha256(self._salt + str(password).encode("utf-8")).digest()

    def admits(self, password):
        return hmac.compare_digest(self._digest, self._hash(password))

    def next_order_no(self):
        return str(next(self._numbers))


class SimulatedGateway:
    """The accounts of one broker gateway and the last prices of its contracts."""

    def __init__(self):
        self.accounts = {}
        self.last_prices = dict(LAST_PRICES)

    def open_account(self, broker_id, account_id, password, cash=1000000.0):
        account = Account(str(broker_id), str(account_id), password, cash)
        self.accounts[(account.broker_id, account.account_id)] = account
        return account

    def login(self, broker_id, account_id, password):
        account = self.accounts.get((broker_id, account_id))
        if account is None or not account.admits(password):
            raise LoginError("账户 {} 登录失败: 经纪商或账号、密码有误".format(account_id))
        return account


GATEWAY = SimulatedGateway()


class GatewayClient:
    def __init__(self, broker_id, account_id, password):
        self.broker_id = broker_id
        self.account_id = account_id
        self.requests = []
        self._gateway = GATEWAY
        self._account = self._gateway.login(broker_id, account_id, password)

    def __repr__(self):
        return "GatewayClient(broker_id={!r}, account_id={!r})".format(self.broker_id, self.account_id)

    # ------------------------------------------------------- client interface

    def call_rpc(self, method, params, stream=False):
        self.requests.append((method, params, stream))
        if method in _STREAMS:
            rows = _STREAMS[method]
            return _stream(lambda: rows(self._gateway, self._account, params))
        answer = _SINGLE.get(method)
        response = answer(self._gateway, self._account, params) if answer else _failed("不支持的方法: {}".format(method))
        return iter([response]) if stream else response

    def make_return(self, error_id, error_msg, data):
        return {"success": error_id == 0, "result": data, "msg": error_msg}


def _ok(data):
    return (0, "", data)


def _failed(message):
    return (-1, message, None)


def _stream(rows):
    """One response per row, read when the stream is iterated."""
    found = rows()
    if not found:
        yield (1, EMPTY, None)
    for row in found:
        yield _ok(row)


def _now():
    now = datetime.datetime.now()
    return now.strftime("%Y%m%d"), now.strftime("%H:%M:%S")


# ---------------------------------------------------------------- orders

def _is_price(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool) and math.isfinite(value) and value > 0


def _refusal(gateway, account, params):
    """The reason the gateway refuses an order, or None."""
    instrument = params.get("instrument_id")
    if not isinstance(instrument, str) or instrument not in CONTRACTS:
        return "合约代码不存在"
    if params.get("direction") not in (BUY, SELL):
        return "买卖方向错误"
    volume = params.get("volume_total_original")
    if not isinstance(volume, int) or isinstance(volume, bool) or volume <= 0:
        return "委托数量必须大于0"
    price_type = params.get("order_price_type")
    if price_type not in (LIMIT, MARKET):
        return "报单价格类型错误"
    if price_type == LIMIT and not _is_price(params.get("limit_price")):
        return "委托价格错误"
    offset = params.get("comb_offset_flag")
    if offset not in (OPEN, CLOSE, CLOSE_TODAY):
        return "开平标志错误"
    if offset == OPEN:
        if account.available < _margin(instrument, _order_price(gateway, params), volume) + _commission(volume):
            return "可用资金不足"
        return None
    held = _position(account, instrument, _closed_side(params["direction"]))
    closable = 0 if held is None else held["today_position" if offset == CLOSE_TODAY else "position"]
    if closable < volume:
        return "可平仓位不足"
    return None


def _insert_order(gateway, account, params):
    reason = _refusal(gateway, account, params)
    if reason:
        return _failed(reason)
    date, time = _now()
    price_type = params["order_price_type"]
    order = {
        "instrument_id": params["instrument_id"],
        "order_no": account.next_order_no(),
        "volume_total_original": params["volume_total_original"],
        "direction": params["direction"],
        "limit_price": params.get("limit_price", 0.0) if price_type == LIMIT else 0.0,
        "order_price_type": price_type,
        "comb_offset_flag": params["comb_offset_flag"],
        "insert_date": date,
        "insert_time": time,
        "order_status": OPEN_STATUS,
        "volume_traded": 0,
        "message": "",
    }
    account.orders.append(order)
    last = gateway.last_prices[order["instrument_id"]]
    reaches = price_type == MARKET or (
        order["limit_price"] >= last if order["direction"] == BUY else order["limit_price"] <= last)
    if reaches:
        _fill(account, order, last)
    elif order["comb_offset_flag"] == OPEN:
        order["frozen"] = _margin(order["instrument_id"], order["limit_price"], order["volume_total_original"])
        account.available -= order["frozen"]
        account.frozen_cash += order["frozen"]
    return _ok({"order": _public(order)})


def _cancel_order(gateway, account, params):
    order = next((o for o in account.orders if o["order_no"] == params.get("order_no")), None)
    if order is None:
        return _failed("委托不存在")
    if order["order_status"] != OPEN_STATUS:
        return _failed("委托已成交或已撤单, 不能撤单")
    order["order_status"] = CANCELLED_STATUS
    frozen = order.pop("frozen", 0.0)
    account.available += frozen
    account.frozen_cash -= frozen
    return _ok({"order": _public(order)})


def _public(order):
    return {key: value for key, value in order.items() if key != "frozen"}


def _order_price(gateway, params):
    if params["order_price_type"] == LIMIT:
        return params["limit_price"]
    return gateway.last_prices[params["instrument_id"]]


def _margin(instrument, price, volume):
    units, rate = CONTRACTS[instrument]
    return price * units * rate * volume


def _commission(volume):
    return COMMISSION_PER_LOT * volume


def _closed_side(direction):
    """A buy closes a short position, a sell a long one."""
    return SHORT if direction == BUY else LONG


def _position(account, instrument, side):
    return next((p for p in account.positions
                 if p["instrument_id"] == instrument and p["posi_direction"] == side), None)


def _fill(account, order, price):
    volume, instrument = order["volume_total_original"], order["instrument_id"]
    units, _ = CONTRACTS[instrument]
    commission = _commission(volume)
    date, time = _now()
    order["order_status"], order["volume_traded"] = FILLED_STATUS, volume
    account.trades.append({
        "instrument_id": instrument, "order_no": order["order_no"], "volume": volume,
        "offset_flag": order["comb_offset_flag"], "direction": order["direction"], "price": price,
        "trade_date": date, "trade_time": time, "commission": commission,
    })
    account.commission += commission
    account.available -= commission
    if order["comb_offset_flag"] == OPEN:
        side = LONG if order["direction"] == BUY else SHORT
        held = _position(account, instrument, side)
        if held is None:
            held = {"instrument_id": instrument, "posi_direction": side, "position": 0, "today_position": 0,
                    "open_volume": 0, "close_volume": 0, "use_margin": 0.0, "frozen_margin": 0.0,
                    "average_position_cost": 0.0, "position_profit": 0.0}
            account.positions.append(held)
        margin = _margin(instrument, price, volume)
        cost = held["average_position_cost"] * held["position"] + price * volume
        held["position"] += volume
        held["today_position"] += volume
        held["open_volume"] += volume
        held["use_margin"] += margin
        held["average_position_cost"] = cost / held["position"]
        account.available -= margin
        account.curr_margin += margin
        return
    side = _closed_side(order["direction"])
    held = _position(account, instrument, side)
    released = held["use_margin"] * volume / held["position"]
    sign = 1 if side == LONG else -1
    profit = (price - held["average_position_cost"]) * volume * units * sign
    held["position"] -= volume
    held["today_position"] = min(held["today_position"], held["position"])
    held["close_volume"] += volume
    held["use_margin"] -= released
    account.available += released + profit
    account.curr_margin -= released
    account.close_profit += profit
    if held["position"] == 0:
        account.positions.remove(held)


# --------------------------------------------------------------- queries

def _with_profit(gateway, row):
    units, _ = CONTRACTS[row["instrument_id"]]
    sign = 1 if row["posi_direction"] == LONG else -1
    last = gateway.last_prices[row["instrument_id"]]
    return dict(row, position_profit=(last - row["average_position_cost"]) * row["position"] * units * sign)


def _positions(gateway, account, params):
    return [_with_profit(gateway, row) for row in account.positions]


def _asset(gateway, account, params):
    held = _positions(gateway, account, params)
    market_value = sum(gateway.last_prices[p["instrument_id"]] * p["position"] * CONTRACTS[p["instrument_id"]][0]
                       for p in held)
    return _ok({
        "available": account.available, "curr_margin": account.curr_margin, "market_value": market_value,
        "commission": account.commission, "frozen_cash": account.frozen_cash,
        "position_profit": sum(p["position_profit"] for p in held), "close_profit": account.close_profit,
    })


def _trades(gateway, account, params):
    return copy.deepcopy(account.trades)


def _orders(gateway, account, params):
    return [_public(order) for order in copy.deepcopy(account.orders)]


def _transfers(gateway, account, params):
    rows = copy.deepcopy(account.transfers)
    start, end = params.get("start_date"), params.get("end_date")
    if start and end:
        rows = [row for row in rows if start <= row["trade_date"] <= end]
    return rows


_SINGLE = {"insert_order": _insert_order, "cancel_order": _cancel_order, "query_asset": _asset}
_STREAMS = {"query_position": _positions, "query_trade": _trades, "query_order": _orders,
            "query_transfer_serial": _transfers}
