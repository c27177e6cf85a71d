"""Stand-in for the engine's data proxy: instruments and bar rows held in
memory, served the way the bar objects and the bar map ask for them.

Rows are dicts as the bar store gives them, each with its time under
"trade_date" as a whole number: YYYYMMDD in day rows ("1d"), YYYYMMDDhhmmss
in minute rows ("1m"). Times handed in (`dt`) are `datetime.datetime`
objects, or `datetime.date` objects for whole days.
"""
import bisect
import datetime

import numpy as np


class Instrument:
    """What engine services read of an instrument."""

    def __init__(self, order_book_id, symbol, enum_type, type=None, underlying_symbol=None):
        self.order_book_id = order_book_id
        self.symbol = symbol
        self.enum_type = enum_type
        self.type = type
        self.underlying_symbol = underlying_symbol

    def __repr__(self):
        return "Instrument({!r}, {!r}, {!r})".format(self.order_book_id, self.symbol, self.enum_type)


class DataSource:
    """The ST flags of instruments by day."""

    def __init__(self):
        self.st_days = set()

    def is_st(self, order_book_id, day):
        """1 when the instrument is flagged ST on `day` (an integer YYYYMMDD), else 0."""
        return 1 if (order_book_id, day) in self.st_days else 0


def _compact(dt, frequency):
    """The latest row time at or before `dt` in the rows of `frequency`."""
    if frequency == "1d":
        return dt.year * 10000 + dt.month * 100 + dt.day
    if not isinstance(dt, datetime.datetime):  # a whole day: up to its last minute
        dt = datetime.datetime.combine(dt, datetime.time(23, 59, 59))
    return int(dt.strftime("%Y%m%d%H%M%S"))


class DataProxy:
    def __init__(self, instruments=()):
        self._instruments = {}
        self._symbols = {}
        self._rows = {}  # (order_book_id, frequency) -> rows in time order
        self._data_source = DataSource()
        for instrument in instruments:
            self.add_instrument(instrument)

    def add_instrument(self, instrument):
        self._instruments[instrument.order_book_id] = instrument
        self._symbols[instrument.symbol] = instrument

    def set_bars(self, order_book_id, frequency, rows):
        """The rows of an instrument at a frequency ("1d" or "1m")."""
        self._rows[(order_book_id, frequency)] = sorted(rows, key=lambda row: row["trade_date"])

    def set_st(self, order_book_id, day):
        self._data_source.st_days.add((order_book_id, day))

    def instruments(self, id_or_symbol):
        """The instrument of an order-book id or a short name, or None."""
        return self._instruments.get(id_or_symbol) or self._symbols.get(id_or_symbol)

    def _rows_until(self, order_book_id, frequency, dt):
        rows = self._rows.get((order_book_id, frequency), [])
        if dt is None:
            return rows
        times = [row["trade_date"] for row in rows]
        return rows[:bisect.bisect_right(times, _compact(dt, frequency))]

    def get_bar(self, order_book_id, dt, frequency):
        """The bar of the row at `dt` (the latest row when dt is None), or None
        when the instrument has no row at that time."""
        from vesmira.mod.stock.bar import BarObject

        rows = self._rows_until(order_book_id, frequency, dt)
        if not rows or (dt is not None and rows[-1]["trade_date"] != _compact(dt, frequency)):
            return None
        return BarObject(self._instruments[order_book_id], rows[-1])

    def _previous_day_row(self, order_book_id, dt):
        rows = self._rows_until(order_book_id, "1d", dt)
        if rows and rows[-1]["trade_date"] == _compact(dt, "1d"):
            rows = rows[:-1]
        return rows[-1] if rows else None

    def get_prev_close(self, order_book_id, dt, frequency):
        """The close of the last day before dt's day, or None."""
        row = self._previous_day_row(order_book_id, dt)
        return None if row is None else row["close"]

    def get_prev_settlement(self, order_book_id, dt):
        """The settlement price of the last day before dt's day, or None."""
        row = self._previous_day_row(order_book_id, dt)
        return None if row is None else row.get("settle")

    def get_previous_trading_date(self, date):
        """The last day before `date` that any instrument has a day row for."""
        today = _compact(date, "1d")
        days = sorted({row["trade_date"] for (_, frequency), rows in self._rows.items() if frequency == "1d"
                       for row in rows if row["trade_date"] < today})
        if not days:
            raise ValueError("no trading date before {}".format(date))
        return datetime.date(days[-1] // 10000, days[-1] // 100 % 100, days[-1] % 100)

    def fast_history(self, order_book_id, intervals, frequency, fields, dt):
        """The last `intervals` rows up to dt: a structured array of the fields,
        or a plain array for one field name."""
        rows = self._rows_until(order_book_id, frequency, dt)
        rows = rows[max(len(rows) - intervals, 0):]
        if isinstance(fields, str):
            return np.array([row[fields] for row in rows], dtype=float)
        return np.array([tuple(row[field] for field in fields) for row in rows],
                        dtype=[(field, float) for field in fields])
