"""Stand-in for the package's stock broker client: a simulated broker.

Serves vesmira.mod.tradeapi.api.account_desk (TradeAPI). No broker is
reachable here, so LorvexClient answers each request from accounts kept in
the client object, in the shapes the account desk sends and reads:

- 594177 (no method), action "getOnlineAccount": every account of the login,
  with its "AccountID", "TradeType" and "fund_token";
- 1201 to 1204, method "stockzkr", with the matching "FunID" (500016 cash,
  500015 positions, 500014 fills, 500013 broker orders) and a "fund_token":
  the account's rows under result["Array"];
- 151553, method "new_instmanage", action "query": the instructions of every
  account of the login under result["orders"], each item carrying its
  account's "fund_token", narrowed by "instructionid" and by the range
  "startdate" to "enddate" when given; a failure answers "msg";
- 1601 (no method), action "subscribe": the order-push subscription.

Any other request, or an unknown "fund_token", gets a reply with "id" and an
"error" holding its "message".

Hooks for tests: `open_account` opens an account whose row lists they fill
in the broker's shapes; `answer_next` stages replies (or exceptions to raise)
that the next requests get instead of the simulated answer; `requests` lists
every request received; `push` delivers one broker order of an account to
every registered handler, the message naming the account ("fund_token",
"AccountID") beside the order under "params", and `deliver` hands any message
to them.

Every client opens with the demo account DEMO_ACCOUNT, whose rows are made up.
"""
import copy
import itertools
import uuid

import pandas as pd

DEMO_ACCOUNT = "80012345"

ACCOUNT_LIST = 594177
INSTRUCTIONS = 151553
SUBSCRIBE = 1601
PUSH_KEY = "entrustret"

# ReqType -> (FunID, the Account attribute holding the rows)
ACCOUNT_QUERIES = {
    1201: (500016, "cash"),
    1202: (500015, "positions"),
    1203: (500014, "fills"),
    1204: (500013, "orders"),
}


class Account:
    """One simulated account: who it is and its rows in the broker's shapes."""

    def __init__(self, account_id, trade_type, fund_token):
        self.account_id = account_id
        self.trade_type = trade_type
        self.fund_token = fund_token
        self.cash = []  # AvailableValue, MarketValue, TotalAssets, FrozenValue
        self.positions = []  # SecurityID, SecurityName, ActualAmt, ..., NetMoney
        self.fills = []  # SecurityID, OrderID, TradeVolume, Side, AvgPx, SettleDate, TransactTime, ...
        self.orders = []  # SecurityID, OrderID, OrderQty, OrderType(Msg), OrderDate, OrderTime, ...
        self.instructions = []  # security, instructionid, orderid, qty, side, date, time, ...


class LorvexClient:
    def __init__(self):
        self.accounts = []
        self.requests = []
        self.handlers = []
        self._staged = []
        self._ids = itertools.count(1)
        _seed_demo(self.open_account(DEMO_ACCOUNT))

    # ------------------------------------------------------------ test hooks

    def open_account(self, account_id, trade_type="0", fund_token=None):
        account = Account(account_id, trade_type, fund_token or uuid.uuid4().hex)
        self.accounts.append(account)
        return account

    def answer_next(self, *answers):
        """The next requests get these replies in turn; an exception among
        them is raised instead."""
        self._staged.extend(answers)

    def push(self, account, order):
        message = {"fund_token": account.fund_token, "AccountID": account.account_id, "params": dict(order)}
        return self.deliver(message)

    def deliver(self, message):
        """Calls every registered handler with the message; their results in order."""
        return [handler(PUSH_KEY, message) for handler in list(self.handlers)]

    # ------------------------------------------------------- client interface

    def call_rpc_json(self, request):
        self.requests.append(request)
        if self._staged:
            answer = self._staged.pop(0)
            if isinstance(answer, BaseException):
                raise answer
            return answer
        return self._answer(request)

    def register_callback(self, handler):
        self.handlers.append(handler)

    # ------------------------------------------------------------- simulation

    def _answer(self, request):
        reply_id = next(self._ids)
        req_type = request.get("ReqType")
        params = request.get("params") or {}
        if req_type == ACCOUNT_LIST:
            accounts = [{"AccountID": a.account_id, "TradeType": a.trade_type, "fund_token": a.fund_token}
                        for a in self.accounts]
            return {"id": reply_id, "result": {"Accounts": accounts}}
        account = self._by_token(params.get("fund_token"))
        if req_type in ACCOUNT_QUERIES:
            fun_id, rows = ACCOUNT_QUERIES[req_type]
            if request.get("method") != "stockzkr" or params.get("FunID") != fun_id:
                return _error(reply_id, "功能号不符")
            if account is None:
                return _error(reply_id, "fund_token无效")
            return {"id": reply_id, "result": {"Array": copy.deepcopy(getattr(account, rows))}}
        if req_type == INSTRUCTIONS and request.get("method") == "new_instmanage":
            if account is None:
                return {"id": reply_id, "result": None, "msg": "fund_token无效"}
            return {"id": reply_id, "result": {"orders": self._instructions(params)}}
        if req_type == SUBSCRIBE:
            if account is None:
                return _error(reply_id, "fund_token无效")
            return {"id": reply_id, "result": {"Subkey": params.get("Subkey")}}
        return _error(reply_id, "未知请求类型")

    def _by_token(self, token):
        return next((a for a in self.accounts if a.fund_token == token), None)

    def _instructions(self, params):
        items = [dict(copy.deepcopy(item), fund_token=a.fund_token) for a in self.accounts for item in a.instructions]
        if params.get("instructionid") is not None:
            items = [item for item in items if item.get("instructionid") == params["instructionid"]]
        if "startdate" in params and "enddate" in params:
            start, end = pd.Timestamp(params["startdate"]), pd.Timestamp(params["enddate"])
            items = [item for item in items
                     if start <= pd.Timestamp("{} {}".format(item["date"], item["time"])) <= end]
        return items


def _error(reply_id, message):
    return {"id": reply_id, "error": {"message": message}}


def _seed_demo(account):
    account.cash.append({"AvailableValue": 152340.5, "MarketValue": 347659.5, "TotalAssets": 500000.0,
                         "FrozenValue": 0.0})
    account.positions.extend([
        {"SecurityID": "600519", "SecurityName": "贵州茅台", "ActualAmt": 100, "FrozenQty": 0,
         "AvailableStockBalance": 100, "MarketValue": 172000.0, "CostPrice": 1650.0, "MarketPrice": 1720.0,
         "NetMoney": 7000.0},
        {"SecurityID": "000001", "SecurityName": "平安银行", "ActualAmt": 15000, "FrozenQty": 0,
         "AvailableStockBalance": 15000, "MarketValue": 175659.5, "CostPrice": 12.05, "MarketPrice": 11.7106},
    ])
    account.fills.append({"SecurityID": "600519", "SecurityName": "贵州茅台", "OrderID": "1001", "TradeVolume": 100,
                          "Side": 0, "AvgPx": 1650.0, "Commission": 41.25, "SettleDate": "20240105",
                          "TransactTime": "09:35:12"})
    account.orders.append({"SecurityID": "000001", "SecurityName": "平安银行", "OrderID": "1002", "OrderQty": 2000,
                           "Side": 1, "OrderPrice": 11.8, "OrderType": 0, "OrderTypeMsg": "限价", "OrderDate": "20240105",
                           "OrderTime": "10:02:40", "OrderEntryTime": "10:02:40", "OrderStatusMsg": "未成交",
                           "TradeVolume": 0, "AvgPx": 0.0})
