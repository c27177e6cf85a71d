"""Benchmark of the cloud client's reply reading and dispatch.

    python bench/cloud_replies.py            # a few seconds per row
    python bench/cloud_replies.py --quick

Times are medians (bench/timing.py). Rows:

1. _handle_response on a reply whose payload is MessagePack, against the same
   three steps written in Python with the plain library calls.
2. _handle_response on a pickled payload (daily price frames, a numpy
   array, plain records, a trading calendar), against the same steps with an
   unrestricted pickle.loads: the cost of reading replies through the
   allow-list and the check of every numpy and pandas state. The targets
   printed last: the trading calendar (a list of 8,000 dates, the reply
   fetched most) and 1,000 records within 1.5x; the 10-column daily frames
   (1,000 and 100,000 rows: a date index, a text code column, floats and
   integers) within 2x and 1.2x; the text frame (codes, names, labels and
   dates as text, with missing values) within 1.6x.
3. Attribute dispatch (client.instruments, a new partial each time), against
   the same __getattr__ written in Python.
"""
import argparse
import functools
import pickle
import sys
import types
import zlib

import msgpack
import numpy as np
import pandas as pd

from timing import fmt_time, median_seconds, print_table

from vesmira.mod.korvane.utils.cloud_rpc import APIClient


def reply(payload):
    return types.SimpleNamespace(status_code=200, content=pickle.dumps(zlib.compress(payload)))


def plain_handle_response(response):
    """The reply steps with the plain library calls (no allow-list)."""
    payload = zlib.decompress(pickle.loads(response.content))
    try:
        return msgpack.unpackb(payload, raw=False)
    except Exception:
        return pickle.loads(payload)


class PlainDispatch:
    """The same dispatch written in Python."""

    request_methods = APIClient.request_methods

    def _request(self, **kwargs):
        return kwargs

    def __getattr__(self, func):
        try:
            return functools.partial(self._request, **dict(self.request_methods[func]))
        except KeyError:
            raise AttributeError(func)


def daily_frame(rows, rng):
    """A daily frame of 10 columns as the service sends them."""
    days = pd.date_range("2000-01-03", periods=rows, freq="D")
    columns = {"code": ["%06d.SH" % (i % 3000) for i in range(rows)]}
    for name in ("open", "high", "low", "close", "pre_close", "adj_factor"):
        columns[name] = rng.random(rows) * 100
    for name in ("volume", "amount", "trades"):
        columns[name] = rng.integers(0, 10**9, rows)
    return pd.DataFrame(columns, index=pd.Index(days, name="date"))


def text_frame(rows, rng):
    """A frame of mostly text, as fundamentals and industry tables come:
    codes and names that repeat across days, labels, and missing values."""
    industries = ["银行", "证券", "保险", "医药", "电子", "计算机", "有色金属", "食品饮料"]
    return pd.DataFrame({
        "code": ["%06d.SH" % (i % 3000) for i in range(rows)],
        "name": ["股票%d" % (i % 3000) for i in range(rows)],
        "industry": [industries[i % len(industries)] for i in range(rows)],
        "status": [None if i % 7 == 0 else ("停牌" if i % 5 == 0 else "正常") for i in range(rows)],
        "report_date": ["20%02d-12-31" % (i % 24) for i in range(rows)],
        "pe": rng.random(rows) * 50,
    })


def payloads():
    days = pd.bdate_range("2015-01-01", periods=2_500)
    rng = np.random.default_rng(7)
    frame = pd.DataFrame({"code": ["600000.SH"] * len(days), "open": rng.random(len(days)),
                          "close": rng.random(len(days)), "volume": rng.integers(0, 10**9, len(days))}, index=days)
    records = [{"code": "%06d.SH" % i, "name": "股票%d" % i, "close": round(5 + rng.random() * 50, 2),
                "volume": int(rng.integers(0, 10**8))} for i in range(1_000)]
    calendar = [day.date() for day in pd.bdate_range("1995-01-03", periods=8_000)]
    return {
        "msgpack records (1,000)": msgpack.packb(records),
        "pickled frame (2,500 x 4)": pickle.dumps(frame),
        "pickled daily frame (1,000 x 10)": pickle.dumps(daily_frame(1_000, rng)),
        "pickled daily frame (100,000 x 10)": pickle.dumps(daily_frame(100_000, rng)),
        "pickled text frame (100,000 x 6)": pickle.dumps(text_frame(100_000, rng)),
        "pickled array (100,000 floats)": pickle.dumps(rng.random(100_000)),
        "pickled records (1,000)": pickle.dumps(records),
        "pickled trading calendar (8,000 dates)": pickle.dumps(calendar),
        "pickled trading calendar (80 dates)": pickle.dumps(calendar[-80:]),
    }


# The most a reply may cost through the client, as a multiple of plain
# pickle.loads.
TARGETS = {
    "pickled trading calendar (8,000 dates)": 1.5,
    "pickled records (1,000)": 1.5,
    "pickled daily frame (1,000 x 10)": 2.0,
    "pickled daily frame (100,000 x 10)": 1.2,
    "pickled text frame (100,000 x 6)": 1.6,
}


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args(argv)
    repeat, min_sample = (5, 0.05) if args.quick else (15, 0.2)

    client = APIClient(base_url="http://127.0.0.1:9/")
    rows, targets = [], []
    for name, payload in payloads().items():
        response = reply(payload)
        assert repr(client._handle_response(response)) == repr(plain_handle_response(response))
        times = median_seconds({"client": lambda: client._handle_response(response),
                                "plain": lambda: plain_handle_response(response)}, repeat, min_sample)
        ratio = times["client"] / times["plain"]
        rows.append((name, fmt_time(times["client"]), fmt_time(times["plain"]), "%.2f" % ratio))
        if name in TARGETS:
            targets.append((name, "%.2f" % ratio, "<= %.1f" % TARGETS[name], "yes" if ratio <= TARGETS[name] else "NO"))

    plain = PlainDispatch()
    assert plain.instruments.keywords == client.instruments.keywords
    times = median_seconds({"client": lambda: client.instruments, "plain": lambda: plain.instruments},
                           repeat, min_sample)
    rows.append(("dispatch (client.instruments)", fmt_time(times["client"]), fmt_time(times["plain"]),
                 "%.2f" % (times["client"] / times["plain"])))
    print_table("Cloud client replies and dispatch (median per call)", ("case", "client", "plain Python", "ratio"),
                rows)
    print_table("Targets (client / plain)", ("case", "figure", "limit", "holds"), targets)


if __name__ == "__main__":
    sys.exit(main())
