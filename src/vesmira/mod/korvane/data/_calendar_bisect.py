"""Stand-in for the package's calendar bisection, as the bar reader
(vesmira.mod.korvane.data.bar_chunk_store) uses it over the rows of the
column store (vesmira.mod.korvane.utils.zvbcolz): the first column of the
rows is the bar time, YYYYMMDD or YYYYMMDDhhmmss, ascending.
"""
import datetime
import numbers

import numpy as np
import pandas as pd

# Intraday stores keep 14-digit times; any stored time this large is one.
_INTRADAY_FROM = 10 ** 13


def _as_full_time(dt):
    """dt as YYYYMMDDhhmmss."""
    if isinstance(dt, datetime.datetime):
        if dt is pd.NaT:
            raise ValueError("no time: NaT")
        return ((((dt.year * 100 + dt.month) * 100 + dt.day) * 100 + dt.hour) * 100 + dt.minute) * 100 + dt.second
    if isinstance(dt, datetime.date):
        return ((dt.year * 100 + dt.month) * 100 + dt.day) * 1_000_000
    if isinstance(dt, numbers.Integral) and not isinstance(dt, (bool, np.bool_)):
        number = int(dt)
        digits = len(str(number)) if number > 0 else 0
        if digits == 8:
            return number * 1_000_000
        if digits == 14:
            return number
        raise ValueError("a time as a number has 8 or 14 digits: {!r}".format(dt))
    raise TypeError("a time is a datetime, date, Timestamp or number, not {}".format(type(dt).__name__))


def get_divider_fdx(rows, dt):
    """The position of the last row whose time is at or before dt, -1 when
    there is none. Daily rows compare dt's date only."""
    full_time = _as_full_time(dt)
    if len(rows) == 0:
        return -1
    times = rows[:, 0]
    key = full_time if times[0] >= _INTRADAY_FROM else full_time // 1_000_000
    return int(np.searchsorted(times, key, side="right")) - 1
