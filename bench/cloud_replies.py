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
   Keyed replies (protocol 4), judged by the minimum of the interleaved
   samples: a dict of 8,000 Timestamps, of 20,000 (code, date) and of 20,000
   (code, Timestamp) keys within 1.6x; dicts of 10,000 numpy int64 keys, of
   8,000 numpy datetime64 keys and of 5,000 timedelta keys, sets of 5,000
   datetimes at +08:00 and of 5,000 frozensets of ints within 2x. Replies
   of many keys at the protocols each is written at: dicts of 10,000
   datetimes in Asia/Shanghai, of 5,000 Timestamps in Asia/Shanghai, of a
   20-year calendar of UTC Timestamps in milliseconds and of 5,000 numpy
   text codes, and an object Index of 100,000 numpy text codes at protocols
   0 and 1 (each item pickled with its dtype), within 2x; dicts of 10,000
   ints above 2**64 (and of 5,000 at protocol 0, written as decimal text),
   of 50,000 frozenset pairs of codes, of 10,000 small ints at protocol 0
   and of 20,000 frozensets of 3 ints at protocol 0, and
   set(range(600000, 700000)) at protocol 0, within 3x.
3. Attribute dispatch (client.instruments, a new partial each time), against
   the same __getattr__ written in Python.
"""
import argparse
import datetime
import functools
import itertools
import pickle
import statistics
import sys
import types
import zlib
import zoneinfo

import msgpack
import numpy as np
import pandas as pd

from timing import fmt_time, median_seconds, print_table, sampled_seconds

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
        **{name: pickle.dumps(value, protocol=4) for name, value in keyed_replies(rng).items()},
        **{"%s, protocol %d" % (name, protocol): pickle.dumps(value, protocol=protocol)
           for name, (value, *protocols) in replies_of_many_keys(rng).items() for protocol in protocols},
    }


def keyed_replies(rng):
    """Replies keyed by values whose hash the check counts, as the service
    writes them: daily values by date, by (code, date) and by numbers."""
    days = pd.bdate_range("1995-01-03", periods=8_000)
    codes = ["%06d.SH" % (600000 + i) for i in range(200)]
    dates = [day.date() for day in days[-100:]]
    stamps = list(days[-100:])
    plus_8 = datetime.timezone(datetime.timedelta(hours=8))
    return {
        "dict of 8,000 Timestamps -> float": dict(zip(days, rng.random(len(days)).tolist())),
        "dict of 20,000 (code, date) keys": {(code, day): float(i) for i, (code, day) in enumerate(
            (code, day) for code in codes for day in dates)},
        "dict of 20,000 (code, Timestamp) keys": {(code, stamp): float(i) for i, (code, stamp) in enumerate(
            (code, stamp) for code in codes for stamp in stamps)},
        "dict of 10,000 numpy int64 keys": dict(zip(np.arange(600000, 610000, dtype=np.int64),
                                                     rng.random(10_000).tolist())),
        "dict of 8,000 numpy datetime64 keys": dict(zip(days.values, rng.random(len(days)).tolist())),
        "set of 5,000 datetimes at +08:00": {datetime.datetime(2024, 1, 2, 9, 30, tzinfo=plus_8)
                                             + datetime.timedelta(minutes=i) for i in range(5_000)},
        "dict of 5,000 timedelta keys": {datetime.timedelta(days=i, seconds=i % 86_400): float(i)
                                         for i in range(5_000)},
        "set of 5,000 frozensets of ints": {frozenset({i, i + 1, 10_000 + i}) for i in range(5_000)},
    }


def replies_of_many_keys(rng):
    """Replies of thousands of keys whose hash the check finds or makes
    itself, with the protocols the service writes each at: zoned times and
    Timestamps, a Timestamp calendar, numpy texts (keys, and an index of them
    as the old protocols write each item), ints past 64 bits, frozensets of
    codes and of ints, and the plain ints of protocol 0."""
    shanghai = zoneinfo.ZoneInfo("Asia/Shanghai")
    opening = datetime.datetime(2024, 1, 2, 9, 30, tzinfo=shanghai)
    calendar = pd.bdate_range("2005-01-03", "2024-12-31", tz="UTC", unit="ms")
    codes = ["%06d.SH" % (600000 + i) for i in range(5_000)]
    many_codes = ["%06d.SH" % (600000 + i % 5_000) for i in range(100_000)]
    pairs = itertools.islice(itertools.combinations(codes[:400], 2), 50_000)
    return {
        "dict of 10,000 datetimes in Asia/Shanghai": (
            {opening + datetime.timedelta(minutes=i): float(i) for i in range(10_000)}, 4),
        "dict of a 20-year calendar of UTC ms Timestamps": (
            dict(zip(calendar, rng.random(len(calendar)).tolist())), 3),
        "dict of 5,000 zoned Timestamps (Asia/Shanghai)": (
            dict(zip(pd.date_range("2024-01-02 09:30", periods=5_000, freq="min", tz="Asia/Shanghai"),
                     rng.random(5_000).tolist())), 4),
        "dict of 5,000 np.str_ codes": (dict(zip(np.array(codes), rng.random(len(codes)).tolist())), 4),
        "Index of 100,000 np.str_ codes": (pd.Index([np.str_(code) for code in many_codes], dtype=object), 0, 1),
        "dict of 10,000 ints above 2**64": ({2**64 + 7_919 * i: float(i) for i in range(10_000)}, 2),
        "dict of 5,000 ints above 2**64": ({2**64 + 7_919 * i: float(i) for i in range(5_000)}, 0),
        "dict of 50,000 frozenset pairs of codes": ({frozenset(pair): float(i) for i, pair in enumerate(pairs)}, 5),
        "set(range(600000, 700000))": (set(range(600_000, 700_000)), 0),
        "dict of 10,000 small ints": (dict(zip(range(10_000), rng.random(10_000).tolist())), 0),
        "dict of 20,000 frozensets of 3 ints": ({frozenset({i, i + 1, 100_000 + i}): float(i)
                                                 for i in range(20_000)}, 0),
    }


# The most a reply may cost through the client, as a multiple of plain
# pickle.loads, with the statistic of the samples it is judged by.
TARGETS = {
    "pickled trading calendar (8,000 dates)": (1.5, "median"),
    "pickled records (1,000)": (1.5, "median"),
    "pickled daily frame (1,000 x 10)": (2.0, "median"),
    "pickled daily frame (100,000 x 10)": (1.2, "median"),
    "pickled text frame (100,000 x 6)": (1.6, "median"),
    "dict of 8,000 Timestamps -> float": (1.6, "min"),
    "dict of 20,000 (code, date) keys": (1.6, "min"),
    "dict of 20,000 (code, Timestamp) keys": (1.6, "min"),
    "dict of 10,000 numpy int64 keys": (2.0, "min"),
    "dict of 8,000 numpy datetime64 keys": (2.0, "min"),
    "set of 5,000 datetimes at +08:00": (2.0, "min"),
    "dict of 5,000 timedelta keys": (2.0, "min"),
    "set of 5,000 frozensets of ints": (2.0, "min"),
    "dict of 10,000 datetimes in Asia/Shanghai, protocol 4": (2.0, "min"),
    "dict of a 20-year calendar of UTC ms Timestamps, protocol 3": (2.0, "min"),
    "dict of 5,000 zoned Timestamps (Asia/Shanghai), protocol 4": (2.0, "min"),
    "dict of 5,000 np.str_ codes, protocol 4": (2.0, "min"),
    "Index of 100,000 np.str_ codes, protocol 0": (2.0, "min"),
    "Index of 100,000 np.str_ codes, protocol 1": (2.0, "min"),
    "dict of 10,000 ints above 2**64, protocol 2": (3.0, "min"),
    "dict of 5,000 ints above 2**64, protocol 0": (3.0, "min"),
    "dict of 50,000 frozenset pairs of codes, protocol 5": (3.0, "min"),
    "set(range(600000, 700000)), protocol 0": (3.0, "min"),
    "dict of 10,000 small ints, protocol 0": (3.0, "min"),
    "dict of 20,000 frozensets of 3 ints, protocol 0": (3.0, "min"),
}
STATISTICS = {"median": statistics.median, "min": min}


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", help="time only the replies whose name holds this text")
    args = parser.parse_args(argv)
    repeat, min_sample = (5, 0.05) if args.quick else (15, 0.2)

    client = APIClient(base_url="http://127.0.0.1:9/")
    rows, targets = [], []
    for name, payload in payloads().items():
        if args.only and args.only not in name:
            continue
        response = reply(payload)
        assert repr(client._handle_response(response)) == repr(plain_handle_response(response))
        samples = sampled_seconds({"client": lambda: client._handle_response(response),
                                   "plain": lambda: plain_handle_response(response)}, repeat, min_sample)
        medians = {contender: statistics.median(found) for contender, found in samples.items()}
        ratios = {statistic: reduce(samples["client"]) / reduce(samples["plain"])
                  for statistic, reduce in STATISTICS.items()}
        rows.append((name, fmt_time(medians["client"]), fmt_time(medians["plain"]), "%.2f" % ratios["median"],
                     "%.2f" % ratios["min"]))
        if name in TARGETS:
            limit, statistic = TARGETS[name]
            ratio = ratios[statistic]
            targets.append((name, statistic, "%.2f" % ratio, "<= %.1f" % limit, "yes" if ratio <= limit else "NO"))

    plain = PlainDispatch()
    assert plain.instruments.keywords == client.instruments.keywords
    times = median_seconds({"client": lambda: client.instruments, "plain": lambda: plain.instruments},
                           repeat, min_sample)
    rows.append(("dispatch (client.instruments)", fmt_time(times["client"]), fmt_time(times["plain"]),
                 "%.2f" % (times["client"] / times["plain"]), ""))
    print_table("Cloud client replies and dispatch (median per call)",
                ("case", "client", "plain Python", "ratio of medians", "ratio of minima"), rows)
    print_table("Targets (client / plain)", ("case", "statistic", "figure", "limit", "holds"), targets)


if __name__ == "__main__":
    sys.exit(main())
