"""Stand-in for the research data service.

Serves the trading days and daily index closes of the data directory
(vesmira.data.data_dir): trade_days.txt, one "YYYYMMDD" a line, and
index/<code>.csv with the columns date,close.
"""
import pandas as pd

from vesmira.data import data_dir


def get_all_trade_days():
    """All trading days as an ascending DatetimeIndex at midnight."""
    days = (data_dir() / "trade_days.txt").read_text().split()
    return pd.DatetimeIndex(pd.to_datetime(days, format="%Y%m%d"))


def _read_closes(code):
    path = data_dir() / "index" / f"{code}.csv"
    if not path.is_file():
        return pd.DataFrame({"close": pd.Series([], dtype=float)}, index=pd.DatetimeIndex([]))
    frame = pd.read_csv(path, dtype={"date": str})
    frame.index = pd.DatetimeIndex(pd.to_datetime(frame.pop("date"), format="%Y%m%d"))
    return frame


def get_price(symbol, start_date=None, end_date=None, fields=None, fq=None):
    """Daily rows of one code between two "YYYYMMDD" dates, both inclusive.

    An unknown code gives an empty frame. `fq` (price adjustment) is accepted
    and ignored: the sample closes are index levels, which are never adjusted.
    """
    frame = _read_closes(symbol)
    if start_date is not None:
        frame = frame[frame.index >= pd.Timestamp(str(start_date))]
    if end_date is not None:
        frame = frame[frame.index <= pd.Timestamp(str(end_date))]
    if fields is not None:
        frame = frame[list(fields)]
    return frame
