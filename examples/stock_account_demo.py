"""Prints the cash, positions, fills and broker orders of one stock account.

    python examples/stock_account_demo.py

The account number comes from VESMIRA_STOCK_ACCOUNT; by default it is the
simulated broker's demo account, whose rows are made up.
"""
import os

from vesmira.mod.tradeapi.api.account_desk import TradeAPI
from vesmira.mod.tradeapi.sdk.client_lx import DEMO_ACCOUNT


def main():
    trade_api = TradeAPI(os.environ.get("VESMIRA_STOCK_ACCOUNT", DEMO_ACCOUNT))
    print("账号信息:", trade_api.portfolio)
    print("持仓信息:", trade_api.positions)
    print("成交信息:", trade_api.get_tradelogs())
    print("委托信息:", trade_api.secondary_orders())
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
