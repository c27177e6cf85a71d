"""Benchmarks of the bar map's lookups and the bar objects' property reads.

    python bench/bars.py            # full run, about a minute
    python bench/bars.py --quick    # fewer repeats, for a smoke test

Times are medians of repeated samples of at least --min-sample seconds,
the contenders of a row sampled in turn (bench/timing.py).

Contenders:
- bar: the compiled module vesmira.mod.stock.bar;
- python: the same steps written as plain Python classes (below), against
  the same engine stand-ins;
- floor (lookups only): the two calls a cache hit cannot avoid, the data
  proxy's `instruments` and a dict lookup, made from Python.
A lookup is also timed against a universe of 100,000 ids to show that a
cache hit and the first element of `keys()` never walk the universe.
"""
import argparse
import datetime
import types

import numpy as np
import six

from timing import median_seconds

from vesmira.mod.stock import bar
from zvquant.const import BAR_STATUS, RUN_TYPE
from zvquant.data_proxy import DataProxy, Instrument
from zvquant.environment import Environment

NOW = datetime.datetime(2020, 1, 2, 15, 0)
SMALL, LARGE = 10, 100_000


# ------------------------------------------------------------ plain Python

class PyBarObject:
    """The bar members timed here, as plain Python."""

    def __init__(self, instrument, data, dt=None):
        self._dt = dt
        self._data = data if data is not None else bar.NANDict
        self._prev_close = None
        self._prev_settlement = None
        self._basis_spread = None
        self._limit_up = None
        self._limit_down = None
        self.__internal_limit_up = None
        self.__internal_limit_down = None
        self._instrument = instrument

    @property
    def close(self):
        return self._data["close"]

    @property
    def volume(self):
        return self._data["volume"]

    @property
    def turnover(self):
        return self._data["turnover"]

    @property
    def avg_price(self):
        if self.volume == 0:
            return 0
        return float(self.turnover) / self.volume

    @property
    def high_limit(self):
        try:
            value = self._data["high_limit"]
        except (KeyError, ValueError):
            value = self._data.get("high_limit", 0)
        return value if value != 0 else np.nan

    @property
    def prev_close(self):
        try:
            return self._data["prev_close"]
        except (KeyError, ValueError):
            pass
        if self._prev_close is None:
            env = Environment.get_instance()
            self._prev_close = env.data_proxy.get_prev_close(self._instrument.order_book_id, env.calendar_dt,
                                                             env.config.base.frequency)
        return self._prev_close

    @property
    def is_st(self):
        Environment.get_instance()
        if self._instrument.enum_type in bar.INST_TYPE_IN_FUTURE_ACCOUNT:
            return False
        return int(self._data.get("is_st", 0)) == 1

    @property
    def _bar_status(self):
        if self.is_st or np.isnan(self.high_limit):
            return BAR_STATUS.ERROR
        if self.close >= self.high_limit:
            return BAR_STATUS.LIMIT_UP
        return BAR_STATUS.NORMAL

    @property
    def datetime(self):
        if self._dt is not None:
            return self._dt
        value = self._data["trade_date"]
        return datetime.datetime(value // 10000, value // 100 % 100, value % 100)


class PyBarMap:
    def __init__(self, data_proxy, frequency):
        self._dt = None
        self._data_proxy = data_proxy
        self._frequency = frequency
        self._cache = {}

    def update_dt(self, dt):
        self._dt = dt
        self._cache.clear()

    def keys(self):
        for order_book_id in Environment.get_instance().get_universe():
            yield order_book_id

    def values(self):
        for order_book_id in Environment.get_instance().get_universe():
            yield self.__getitem__(order_book_id)

    def __getitem__(self, key):
        if not isinstance(key, six.string_types):
            raise ValueError("invalid key {} (use order_book_id please)".format(key))
        instrument = self._data_proxy.instruments(key)
        if instrument is None:
            raise ValueError("invalid order book id or symbol: {}".format(key))
        order_book_id = instrument.order_book_id
        try:
            return self._cache[order_book_id]
        except KeyError:
            bar_ = self._data_proxy.get_bar(order_book_id, self._dt, self._frequency)
            if bar_ is None:
                return PyBarObject(instrument, bar.NANDict, self._dt)
            self._cache[order_book_id] = bar_
            return bar_


# -------------------------------------------------------------- scenarios

class Universe(Environment):
    """An environment that hands out its universe list itself, so the ids'
    count costs nothing unless the caller walks them."""

    def get_universe(self):
        return self._universe


def engine(universe_size):
    ids = ["%06d.XSHE" % i for i in range(universe_size)]
    instruments = [Instrument(order_book_id, "S%d" % i, "CS") for i, order_book_id in enumerate(ids)]
    proxy = DataProxy(instruments)
    row = {"trade_date": 20200102, "open": 10.0, "close": 10.5, "high_limit": 11.0, "low_limit": 9.0,
           "volume": 10.0, "turnover": 103.0}
    for order_book_id in ids[:SMALL - 1]:  # the last id has no bar
        proxy.set_bars(order_book_id, "1d", [{"trade_date": 20191231, "close": 10.0}, dict(row)])
    config = types.SimpleNamespace(base=types.SimpleNamespace(frequency="1d", run_type=RUN_TYPE.BACKTEST))
    Universe(config=config, data_proxy=proxy, calendar_dt=NOW, universe=ids)
    return proxy, ids


def lookup_rows(repeat, min_sample):
    rows = []
    for size in (SMALL, LARGE):
        proxy, ids = engine(size)
        maps = {"bar": bar.BarMap(proxy, "1d"), "python": PyBarMap(proxy, "1d")}
        for bar_map in maps.values():
            bar_map.update_dt(NOW)
        cache = {ids[3]: maps["bar"][ids[3]]}
        assert maps["bar"][ids[-1]] is not maps["bar"][ids[-1]]  # built afresh at each lookup
        key, symbol = ids[3], "S3"
        cases = {
            "hit by id": {name: (lambda m=m: m[key]) for name, m in maps.items()},
            "hit by symbol": {name: (lambda m=m: m[symbol]) for name, m in maps.items()},
            "no bar (built afresh)": {name: (lambda m=m: m[ids[-1]]) for name, m in maps.items()},
            "first of keys()": {name: (lambda m=m: next(m.keys())) for name, m in maps.items()},
        }
        if size == SMALL:
            for bar_map in maps.values():
                list(bar_map.values())
            cases["list(values()), 9 hits + 1 without bar"] = {name: (lambda m=m: list(m.values())) for name, m in maps.items()}
        cases["hit by id"]["floor"] = lambda: cache[proxy.instruments(key).order_book_id]
        for case, calls in cases.items():
            rows.append(("%s, universe %d" % (case, size), median_seconds(calls, repeat, min_sample)))
    Environment.reset()
    return rows


def property_rows(repeat, min_sample):
    proxy, ids = engine(SMALL)
    instrument = proxy.instruments(ids[0])
    row = {"trade_date": 20200102, "open": 10.0, "close": 10.5, "high_limit": 11.0, "low_limit": 9.0,
           "volume": 10.0, "turnover": 103.0}
    bars = {"bar": bar.BarObject(instrument, dict(row)), "python": PyBarObject(instrument, dict(row))}
    rows = []
    for name in ("close", "avg_price", "high_limit", "prev_close", "is_st", "_bar_status", "datetime"):
        calls = {contender: (lambda b=b: getattr(b, name)) for contender, b in bars.items()}
        rows.append((name, median_seconds(calls, repeat, min_sample)))
    rows.append(("repr", median_seconds({"bar": lambda: repr(bars["bar"])}, repeat, min_sample)))
    Environment.reset()
    return rows


def print_table(title, rows):
    print(title)
    print("  %-54s %12s %12s %12s %10s" % ("", "bar ns", "python ns", "floor ns", "bar/py"))
    for label, medians in rows:
        ns = {name: medians[name] * 1e9 if name in medians else None for name in ("bar", "python", "floor")}
        ratio = "%.2f" % (ns["bar"] / ns["python"]) if ns["python"] else ""
        cells = ["%12.0f" % ns[name] if ns[name] is not None else "%12s" % "" for name in ("bar", "python", "floor")]
        print("  %-54s %s %s %s %10s" % (label, *cells, ratio))
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats, shorter samples")
    parser.add_argument("--min-sample", type=float, default=None, help="seconds per sample")
    args = parser.parse_args()
    repeat = 5 if args.quick else 21
    min_sample = args.min_sample or (0.005 if args.quick else 0.02)
    print_table("BarMap lookups (median per call)", lookup_rows(repeat, min_sample))
    print_table("BarObject property reads (median per call)", property_rows(repeat, min_sample))


if __name__ == "__main__":
    main()
