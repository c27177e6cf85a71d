"""Seeded synthetic inputs for the benchmarks, and a meter that reads them.

A benchmark index without drift and a strategy that partly follows it and
gains on it, on consecutive business days (so that the period yields stay
well apart and every measure is a finite number at every N). 250,000 business days run far past the sample trading
calendar (and past the nanosecond timestamp range), so the dates are
second-resolution timestamps from 1700 on, the meter's price source hands out
prepared closes, and the trading calendar's source prepared days.
"""
import contextlib

import numpy as np
import pandas as pd

from vesmira.mod.korvane.modules.pzcelery_utils import trade_calendar
from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter

INDEX_CODE = "000300.SH"
SEED = 20240607


class PreparedMeter(PerformanceMeter):
    """A meter whose price source hands out prepared closes, so only the
    meter's own work is timed. Its trading calendar is the meter's own (a
    calendar of the caller's would leave every batch to the general loop):
    run it under prepared_calendar."""

    def __init__(self, closes):
        super().__init__()
        self.prepared_closes = closes

    def get_index_price(self, symbol, start_date, end_date):
        return self.prepared_closes


@contextlib.contextmanager
def prepared_calendar(days):
    """Meanwhile the trading calendar's source of the default market, which
    the meter reads, hands out `days` (a DatetimeIndex)."""
    table = trade_calendar.Market_Calendar_API
    source = table["A"]
    cached = trade_calendar.getAllTradeDays.__wrapped__  # under copy_val
    table["A"] = lambda: days
    cached.cache_clear()
    try:
        yield
    finally:
        table["A"] = source
        cached.cache_clear()


class Scenario:
    """N daily points: the index closes, the strategy's value list, the calendar."""

    def __init__(self, n, seed=SEED, start="1700-01-01"):
        rng = np.random.default_rng(seed + n)
        stamps = pd.bdate_range(start, periods=n, unit="s")
        self.n = n
        self.dates = list(stamps.strftime("%Y%m%d"))
        market = rng.normal(0.000072, 0.012, n)
        market[0] = 0.0
        own = 0.6 * market + rng.normal(0.0002, 0.008, n)
        own[0] = 0.0
        self.closes = pd.Series(3000.0 * np.cumprod(1.0 + market), index=stamps)
        self.values = 1_000_000.0 * np.cumprod(1.0 + own)
        self.value_list = list(zip(self.dates, self.values.tolist()))
        self.calendar = stamps
        self.trade_days = self.dates
        self.daily_returns = np.diff(self.values) / self.values[:-1]
        self.market_returns = np.diff(self.closes.to_numpy()) / self.closes.to_numpy()[:-1]
        # The same returns as pandas Series on their dates, as empyrical's users hand them over.
        self.daily_return_series = pd.Series(self.daily_returns, index=stamps[1:])
        self.market_return_series = pd.Series(self.market_returns, index=stamps[1:])

    def loaded_meter(self):
        """A meter with the index loaded; run it under prepared_calendar(self.calendar)."""
        meter = PreparedMeter(self.closes)
        flag, message = meter.load(self.dates[0], self.dates[-1], INDEX_CODE)
        if flag is not True:
            raise RuntimeError(f"load failed: {message}")
        if meter.date_list != self.dates:
            raise RuntimeError("load kept other dates than the scenario's")
        return meter
