"""Regenerates the sample data shipped in src/vesmira/data/sample.

trade_days.txt holds the Shanghai exchange's trading days (from the
exchange_calendars package, which is needed only to run this script).
index/<code>.csv holds SAMPLE DATA: seeded synthetic daily closes, not
market prices.
"""
import pathlib

import numpy as np

SAMPLE = pathlib.Path(__file__).resolve().parent.parent / "src/vesmira/data/sample"
LAST_CLOSE_DAY = "20261211"
INDEXES = {"000300.SH": (3000.0, 1), "000905.SH": (5000.0, 2)}


def write_trade_days():
    import exchange_calendars as xc

    cal = xc.get_calendar("XSHG", start="2005-01-01", end="2026-12-31")
    text = "\n".join(cal.sessions.strftime("%Y%m%d")) + "\n"
    (SAMPLE / "trade_days.txt").write_text(text)


def write_indexes():
    days = [d for d in (SAMPLE / "trade_days.txt").read_text().split() if d <= LAST_CLOSE_DAY]
    (SAMPLE / "index").mkdir(exist_ok=True)
    for code, (start, seed) in INDEXES.items():
        rng = np.random.default_rng(seed)
        closes = start * np.exp(np.cumsum(rng.normal(0.0002, 0.015, len(days))))
        rows = ["date,close"] + [f"{d},{c:.4f}" for d, c in zip(days, closes)]
        (SAMPLE / "index" / f"{code}.csv").write_text("\n".join(rows) + "\n")


if __name__ == "__main__":
    write_trade_days()
    write_indexes()
