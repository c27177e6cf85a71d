"""The trading calendar's answers for today."""
import datetime

from vesmira.mod.korvane.modules.pzcelery_utils import trade_calendar as tc


def main():
    now = datetime.datetime.now()
    print(f"now: {now:%Y-%m-%d %H:%M}")
    print(f"trading day today: {tc.judgeTradeDay(now)}")
    print(f"market open: {tc.isMarketOpen(now)}")
    print(f"last trading day: {tc.getLastTradeDay(now)}")
    print(f"next five trading days: {tc.getDateCount(now + datetime.timedelta(days=1), 5)}")


if __name__ == "__main__":
    main()
