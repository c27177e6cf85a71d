"""Meters over small hand-made benchmark series, with no data service.

`make_meter(closes, trade_days)` builds a PerformanceMeter subclass whose
price source and calendar are the given dicts and lists: closes maps an index
code to [(date "YYYYMMDD", close), ...]; trade_days is a list of dates.
"""
import pandas as pd
import pytest

from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter

# Six trading days; the 6th and 7th of January 2024 are a weekend.
DAYS = ["20240102", "20240103", "20240104", "20240105", "20240108", "20240109"]


def close_series(rows):
    return pd.Series(
        [close for _, close in rows],
        index=pd.DatetimeIndex(pd.to_datetime([date for date, _ in rows], format="%Y%m%d")),
        dtype=float,
    )


class StubMeter(PerformanceMeter):
    def __init__(self, closes, trade_days):
        super().__init__()
        self.closes = closes
        self.trade_days = trade_days
        self.price_calls = []
        self.calendar_calls = 0

    def get_index_price(self, symbol, start_date, end_date):
        self.price_calls.append((symbol, start_date, end_date, self.fq))
        return close_series(self.closes.get(symbol, []))

    def get_all_trade_days(self):
        self.calendar_calls += 1
        return list(self.trade_days)


@pytest.fixture
def make_meter():
    def make(closes=None, trade_days=DAYS):
        if closes is None:
            closes = {"000300.SH": [(d, 100.0 + i) for i, d in enumerate(DAYS)]}
        return StubMeter(closes, trade_days)

    return make
