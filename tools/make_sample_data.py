"""Regenerates the sample data shipped in src/vesmira/data/sample.

trade_days.txt holds the Shanghai exchange's trading days (from the
exchange_calendars package, which is needed only to run this script).
index/<code>.csv holds SAMPLE DATA: seeded synthetic daily closes, not
market prices; backtest.json is a SAMPLE backtest record whose
everydayIncomeStr holds a strategy's daily total values over 2020-2023,
synthetic too.
"""
import json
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


def write_backtest():
    closes = {}
    for line in (SAMPLE / "index" / "000300.SH.csv").read_text().split()[1:]:
        date, close = line.split(",")
        closes[date] = float(close)
    days = [d for d in sorted(closes) if "20200101" <= d <= "20231231"]
    rng = np.random.default_rng(7)
    index_returns = np.array([closes[b] / closes[a] - 1 for a, b in zip(days, days[1:])])
    # A strategy with beta 0.8 to the index, a small daily edge and its own noise.
    returns = 0.8 * index_returns + rng.normal(0.0003, 0.008, len(index_returns))
    values = 1_000_000.0 * np.concatenate([[1.0], np.cumprod(1 + returns)])
    record = {
        "strategyName": "sample_strategy",
        "note": "sample data: a synthetic backtest, not a real strategy",
        "everydayIncomeStr": ",".join(f"{d};{v:.2f}" for d, v in zip(days, values)),
    }
    (SAMPLE / "backtest.json").write_text(json.dumps(record, indent=1) + "\n")


if __name__ == "__main__":
    write_trade_days()
    write_indexes()
    write_backtest()
