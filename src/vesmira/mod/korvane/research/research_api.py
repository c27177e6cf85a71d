"""Stand-in for the research data service.

Serves the trading days and daily index closes of the data directory
(vesmira.data.data_dir): trade_days.txt, one "YYYYMMDD" a line, and
index/<code>.csv with the columns date,close, for a code that is a plain file
name (any other code is unknown: no path is built from it); and, for the futures desk, the
instrument information of a few futures contracts (get_security_info).
"""
import pandas as pd

from vesmira.data import data_dir, file_name


def get_all_trade_days():
    """All trading days as an ascending DatetimeIndex at midnight."""
    days = (data_dir() / "trade_days.txt").read_text().split()
    return pd.DatetimeIndex(pd.to_datetime(days, format="%Y%m%d"))


def _read_closes(code):
    name = file_name(code)
    path = None if name is None else data_dir() / "index" / f"{name}.csv"
    if path is None or not path.is_file():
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


class SecurityInfo:
    """One futures contract: its code and `symbol_hq`, the contract as its
    exchange, and so the futures gateway, writes it."""

    def __init__(self, symbol, symbol_hq):
        self.symbol = symbol
        self.symbol_hq = symbol_hq

    def __repr__(self):
        return "SecurityInfo(symbol={!r}, symbol_hq={!r})".format(self.symbol, self.symbol_hq)


# The futures contracts known here, by upper-case code: the exchanges of
# commodities write their contracts in lower case.
_FUTURES = {"IF2406": "IF2406", "IC2406": "IC2406", "RB2410": "rb2410", "AU2412": "au2412", "M2409": "m2409"}


def get_security_info(code):
    """The contract of an upper-case futures code, or None for a code not known."""
    symbol_hq = _FUTURES.get(code)
    return None if symbol_hq is None else SecurityInfo(code, symbol_hq)
