"""Prints the cash, positions, fills and broker orders of one stock account.

    python examples/stock_account_demo.py

The account number comes from VESMIRA_STOCK_ACCOUNT; when it is unset or
empty, it is the simulated broker's demo account, whose rows are made up. An
account the broker refuses ends the demo with one line on stderr, the account
quoted, and exit status 1.
"""
import os
import sys

from vesmira.mod.tradeapi.api.account_desk import TradeAPI
from vesmira.mod.tradeapi.sdk.client_lx import DEMO_ACCOUNT
from vesmira.utils.exception import TradeException


def main():
    account = os.environ.get("VESMIRA_STOCK_ACCOUNT") or DEMO_ACCOUNT
    trade_api = TradeAPI(account)
    try:
        # Each query reaches the broker: read them all before printing any.
        rows = [("账号信息:", trade_api.portfolio), ("持仓信息:", trade_api.positions),
                ("成交信息:", trade_api.get_tradelogs()), ("委托信息:", trade_api.secondary_orders())]
    except TradeException as exc:
        print(f"stock_account_demo: account {account!r}: {exc}", file=sys.stderr)
        return 1
    for label, value in rows:
        print(label, value)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
