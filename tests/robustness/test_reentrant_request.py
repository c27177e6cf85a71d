"""Broker clients and replies whose own Python code changes what the stock
account client is walking through.

The client logs each query with the fields of its request as it was sent: a
broker client may leave a key in the request whose comparison or hash
changes the request once more, freeing values it held. The record must
still hold the request as it was sent, and nothing may read what was freed.
Likewise a reply's entries may empty the list they are read from when
compared: the item being read stays what it was.

Each scenario runs in a child interpreter, so a crash fails its test instead
of ending the run; under the sanitizer run the child inherits the sanitizer
runtimes, so a read of freed memory fails even where it happens not to crash.
"""
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import types

from vesmira.mod.tradeapi.api import account_desk
from vesmira.mod.tradeapi.api.account_desk import TradeAPI
from vesmira.utils.exception import TradeException

TOKEN = "tok-1"


def client(reply, token=TOKEN, broker=None):
    # An account client whose broker client answers every request with `reply`.
    api = TradeAPI.__new__(TradeAPI)
    api.account_id, api._trade_type, api._account_token = "31000001", "0", token
    api._trader_rpc = broker or types.SimpleNamespace(call_rpc_json=lambda request: reply)
    return api


class Empties(str):
    # A text that, compared, empties the list its entry is in.
    def __eq__(self, other):
        del VICTIM[:]
        return str.__eq__(self, other)

    def __ne__(self, other):
        del VICTIM[:]
        return str.__ne__(self, other)

    __hash__ = str.__hash__


def fresh(text):
    # A value held only by the reply, so emptying the list frees it.
    return "".join(list(text))
"""

RECORD = """
ROW = {"AvailableValue": 1.0, "MarketValue": 2.0, "TotalAssets": 3.0, "FrozenValue": 0.0}


class Hostile:
    # A request key that, the first time it is compared (or hashed) after
    # the broker client armed it, changes the request.
    def __init__(self, request):
        self.request, self.armed = request, False

    def fire(self, on):
        if self.armed and ON == on:
            self.armed = False
            if CHANGE == "replace":
                self.request[self] = "replaced"
            else:
                self.request.clear()

    def __hash__(self):
        self.fire("hash")
        return 17

    def __eq__(self, other):
        self.fire("eq")
        return self is other


class Meddling:
    def __init__(self, reply):
        self.reply = reply

    def call_rpc_json(self, request):
        # The key goes before params; its value is held by the request alone.
        self.key = Hostile(request)
        params = request.pop("params")
        request[self.key] = float("1234.5")
        request["params"] = params
        self.key.armed = True
        return self.reply


class Recorder:
    def info(self, text, extra):
        self.written = (text, extra)

    error = info


recorder = Recorder()
account_desk.system_log = recorder
for reply, tag in [({"result": {"Array": [ROW]}}, "portfolio_success"), ({"id": 3}, "portfolio_fail")]:
    api = client(None, broker=Meddling(reply))
    try:
        assert api.portfolio["total_value"] == 3.0
    except TradeException:
        assert tag == "portfolio_fail"
    text, fields = recorder.written
    assert text == tag, text
    assert list(fields) == ["status", "ReqType", "method", "params"], list(fields)
    values = list(fields.values())
    assert values[:3] == [tag.split("_")[1], 1201, "stockzkr"], values
    assert values[3]["FunID"] == 500016 and values[3]["fund_token"] != TOKEN, values
print("ok")
"""

TOKEN_FETCH = """
VICTIM = [{"AccountID": Empties("31000001"), "TradeType": "0", "fund_token": fresh("tok-9")},
          {"AccountID": "31000001", "TradeType": "0", "fund_token": "tok-other"}]
api = client({"result": {"Accounts": VICTIM}}, token=None)
assert api._get_account_token() == "tok-9" and VICTIM == []
print("ok")
"""

INSTRUCTIONS = """
def item(token, qty):
    return {"security": "600000", "instructionid": fresh("I-1"), "orderid": fresh("7001"), "qty": qty, "side": 0,
            "price": 10.5, "pricetype": 0, "date": "20240105", "time": "09:30:00", "statusmsg": fresh("done"),
            "qtycancel": 0, "qtytrade": 100, "avgpx": 10.5, "msg": fresh("ok"), "fund_token": token}


VICTIM = [item(Empties(TOKEN), int("1000001")), item(TOKEN, 5)]
[record] = client({"result": {"orders": VICTIM}}).get_orders()
assert (record["order_id"], record["amount"], record["status"], record["message"]) == ("I-1", 1000001, "done", "ok")
assert VICTIM == []
print("ok")
"""


def run_child(script):
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(PRELUDE + script)], capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0 and child.stdout.strip().endswith("ok"), child.stderr[-3000:]


@pytest.mark.parametrize("change", ["replace", "clear"])
@pytest.mark.parametrize("on", ["eq", "hash"])
def test_a_request_changed_while_its_record_is_taken(on, change):
    run_child(f"ON = {on!r}\nCHANGE = {change!r}\n" + RECORD)


@pytest.mark.parametrize("script", [TOKEN_FETCH, INSTRUCTIONS], ids=["token-fetch", "instructions"])
def test_reply_entries_that_empty_their_list_when_compared(script):
    run_child(script)
