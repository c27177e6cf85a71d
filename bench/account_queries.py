"""Benchmarks of the stock account client's record building.

    python bench/account_queries.py            # full run, under a minute
    python bench/account_queries.py --quick    # fewer repeats

Each query runs against a client that hands back one prepared reply (no
broker, no copying), so the time is the query's own: the request, the log
record, and one record per row. The contender is the same query written in
plain Python (the statement of it in tests/robustness/test_account_properties.py
reads the rows the same way), run on the same reply. Times are medians of
repeated samples, the two contenders of a row sampled in turn
(bench/timing.py).
"""
import argparse
import traceback

import pandas as pd

from timing import median_seconds

from vesmira.mod.tradeapi.api.account_desk import TradeAPI
from vesmira.mod.tradeapi.sdk.utils import NameDict
from vesmira.utils.exception import TradeException
from vesmira.utils.logger import system_log

ROWS = (10, 1_000)


class Prepared:
    def __init__(self, reply):
        self.reply = reply

    def call_rpc_json(self, request):
        return self.reply


def client(reply):
    api = TradeAPI.__new__(TradeAPI)
    api.account_id, api._trade_type, api._account_token = "31000001", "0", "tok"
    api._trader_rpc = Prepared(reply)
    return api


# ------------------------------------------------- the queries in Python

def python_query(self, request, tag, build):
    try:
        reply = self._trader_rpc.call_rpc_json(request)
        if reply.get("result"):
            fields = {"status": "success", **request, "params": dict(request["params"], fund_token="******")}
            system_log.info(tag + "_success", extra=fields)
            return build(reply["result"])
        raise TradeException("失败(" + str(reply.get("id")) + "): " + "参数输入有误")
    except Exception:
        raise TradeException("失败: %s" % traceback.format_exc())


def symbol(self, code):
    market = self.MARKET.revert(code)
    return "{}{}".format(code, ".%s" % market if market else "")


def python_positions(self):
    request = {"ReqType": 1202, "method": "stockzkr",
               "params": {"FunID": 500015, "fund_token": self._get_account_token()}}

    def build(result):
        out = {}
        for row in result.get("Array", []):
            sym = symbol(self, row["SecurityID"])
            cost, price, amount = row["CostPrice"], row["MarketPrice"], row["ActualAmt"]
            net = row.get("NetMoney")
            out[sym] = NameDict({
                "symbol": sym, "name": row["SecurityName"], "amount": amount, "frozen_amount": row["FrozenQty"],
                "available_amount": row["AvailableStockBalance"], "market_value": row["MarketValue"],
                "cost_basis": cost, "last_price": price, "pnl": round(net if net else (price - cost) * amount, 4),
                "profit_rate": round((price - cost) / cost, 4) if cost else None})
        return out

    return python_query(self, request, "positions", build)


def python_tradelogs(self):
    request = {"ReqType": 1203, "method": "stockzkr",
               "params": {"FunID": 500014, "fund_token": self._get_account_token()}}

    def build(result):
        fills = []
        for i in result.get("Array", []):
            date = i.get("SettleDate", "")
            fills.append(NameDict({
                "symbol": symbol(self, i["SecurityID"]), "name": i["SecurityName"],
                "secondary_order_id": i["OrderID"], "amount": i["TradeVolume"], "side": self.SIDE.revert(i["Side"]),
                "trade_price": i["AvgPx"],
                "datetime": pd.Timestamp("{} {}".format(date, i["TransactTime"]) if date else i["TransactTime"]),
                "commission": i["Commission"]}))
        return fills

    return python_query(self, request, "tradelogs", build)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    repeats, min_seconds = (3, 0.02) if args.quick else (9, 0.1)
    system_log.disabled = True  # the record is made and handed over; nothing is written

    position = {"SecurityID": "600000", "SecurityName": "浦发银行", "ActualAmt": 100, "FrozenQty": 0,
                "AvailableStockBalance": 100, "MarketValue": 1050.0, "CostPrice": 10.0, "MarketPrice": 10.5}
    fill = {"SecurityID": "000001", "SecurityName": "平安银行", "OrderID": "7001", "TradeVolume": 100, "Side": 0,
            "AvgPx": 10.5, "Commission": 5.0, "SettleDate": "20240105", "TransactTime": "09:31:02"}
    print(f"{'query':<16}{'rows':>7}{'compiled':>14}{'python':>14}{'python/compiled':>17}")
    for rows in ROWS:
        positions = [dict(position, SecurityID="%06d" % (600000 + i)) for i in range(rows)]
        fills = [dict(fill) for _ in range(rows)]
        cases = {
            "positions": (client({"result": {"Array": positions}}), lambda api: api.positions, python_positions),
            "get_tradelogs": (client({"result": {"Array": fills}}), lambda api: api.get_tradelogs(),
                              python_tradelogs),
        }
        for name, (api, compiled, python) in cases.items():
            assert compiled(api) == python(api)
            medians = median_seconds({"compiled": lambda: compiled(api), "python": lambda: python(api)}, repeats,
                                     min_seconds)
            print(f"{name:<16}{rows:>7}{medians['compiled'] * 1e6:>12.1f}us{medians['python'] * 1e6:>12.1f}us"
                  f"{medians['python'] / medians['compiled']:>17.2f}")


if __name__ == "__main__":
    main()
