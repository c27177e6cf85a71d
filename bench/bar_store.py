"""Benchmark of the stored bar reader: BarChunkStore over a store of
1,000,000 minute rows (ten columns, 80 MB) written by the column store's own
writer into a temporary data directory.

    python bench/bar_store.py            # full run, about a minute
    python bench/bar_store.py --quick    # fewer repeats, for a smoke test

Times are medians of repeated samples of at least --min-sample seconds,
the contenders of a row sampled in turn (bench/timing.py).

1. get_bar at random times (seeded; one in twenty before the first bar)
   against
   - floor: the work get_bar cannot avoid, attach and get_divider_fdx called
     directly on the stand-ins;
   - python: the same reader written in plain Python over the same stand-ins
     (tests/models/bar_store.py, the reader the tests hold it to);
   - read+scan: a reader that loads the whole file and scans the times for
     the row, what mapping and bisection avoid.
2. The same, with a column store whose attach hands out rows already mapped:
   what the reader itself costs, ours against the plain Python reader.
3. get_bars with two fields (every row, two columns) against a loop that
   picks the two values row by row.
"""
import argparse
import datetime as dt
import os
import tempfile

import numpy as np

from timing import median_seconds, reference_model

ROWS = 1_000_000
FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "turnover", "turnover_rate", "factor", "is_paused"]
INSTRUMENT = "600000.XSHG"


def minute_times(count):
    """YYYYMMDDhhmmss of `count` trading minutes: 240 a weekday, from 2000."""
    minutes = np.r_[9 * 60 + 31:11 * 60 + 31, 13 * 60 + 1:15 * 60 + 1]  # since midnight
    clock = (minutes // 60) * 10_000 + (minutes % 60) * 100
    days, day = [], dt.date(2000, 1, 3)
    while len(days) * len(clock) < count:
        if day.weekday() < 5:
            days.append((day.year * 100 + day.month) * 100 + day.day)
        day += dt.timedelta(days=1)
    times = (np.array(days, dtype=np.int64)[:, None] * 1_000_000 + clock[None, :]).ravel()[:count]
    assert np.all(np.diff(times) > 0)
    return times


def as_datetime(number):
    text = str(number)
    return dt.datetime(int(text[:4]), int(text[4:6]), int(text[6:8]), int(text[8:10]), int(text[10:12]))


def read_and_scan(path, key):
    rows = np.load(path, allow_pickle=False)
    at_or_before = np.flatnonzero(rows[:, 0] <= key)
    return dict(zip(FIELDS, rows[at_or_before[-1]])) if len(at_or_before) else {}


def cycling(values):
    """A call that takes the next of `values` each time, round and round."""
    state = {"i": 0}

    def next_value():
        i = state["i"]
        state["i"] = (i + 1) % len(values)
        return values[i]

    return next_value


def show(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return "%.3g %s" % (seconds / scale, unit)
    return "%.3g ns" % (seconds / 1e-9)


def print_against_ours(title, medians, width):
    print(title)
    for name, seconds in medians.items():
        print(f"  {name:<{width}} {show(seconds):>10}   {seconds / medians['ours']:6.2f} x ours")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--min-sample", type=float, default=None)
    args = parser.parse_args()
    repeat = 5 if args.quick else 21
    min_sample = args.min_sample or (0.02 if args.quick else 0.1)

    with tempfile.TemporaryDirectory() as data:
        os.environ["VESMIRA_DATA"] = data
        from vesmira.mod.korvane.data import _calendar_bisect
        from vesmira.mod.korvane.data.bar_chunk_store import BarChunkStore
        from vesmira.mod.korvane.utils import zvbcolz

        times = minute_times(ROWS)
        rng = np.random.default_rng(20240102)
        rows = np.column_stack([times.astype(np.float64)] + [rng.random(ROWS) for _ in FIELDS[1:]])
        zvbcolz.write_bars("1m", FIELDS, {INSTRUMENT: rows})
        path = zvbcolz._bars_path("1m", INSTRUMENT)

        picks = rng.integers(0, ROWS, 2_000)
        asked = [as_datetime(int(times[i])) for i in picks]
        asked[::20] = [dt.datetime(1999, 12, 31, 10, 0)] * len(asked[::20])  # before the first bar
        keys = [int(times[i]) for i in picks]
        keys[::20] = [19991231100000] * len(keys[::20])

        ours = BarChunkStore("1m")
        bz, divider = zvbcolz.ZvBcolz("1m"), _calendar_bisect.get_divider_fdx
        plain = reference_model("bar_store").PlainReader(zvbcolz.ZvBcolz("1m"), divider)
        for when in asked[:200]:  # the same answers before timing
            expected = plain.get_bar(INSTRUMENT, when)
            assert ours.get_bar(INSTRUMENT, when).keys() == expected.keys()
            assert all(a == b for a, b in zip(ours.get_bar(INSTRUMENT, when).values(), expected.values()))
        for key in keys[:20]:
            assert read_and_scan(path, key).keys() == plain.get_bar(INSTRUMENT, key).keys()

        a, b, c, d = cycling(asked), cycling(asked), cycling(asked), cycling(keys)
        bar = median_seconds({
            "ours": lambda: ours.get_bar(INSTRUMENT, a()),
            "floor": lambda: divider(bz.attach(INSTRUMENT, "r"), b()),
            "python": lambda: plain.get_bar(INSTRUMENT, c()),
            "read+scan": lambda: read_and_scan(path, d()),
        }, repeat, min_sample)

        mapped = bz.attach(INSTRUMENT, "r")
        bz.attach = lambda order_book_id, mode: mapped
        for reader in (ours, plain):
            reader.bz = bz
        e, f = cycling(asked), cycling(asked)
        reader_alone = median_seconds({
            "ours": lambda: ours.get_bar(INSTRUMENT, e()),
            "python": lambda: plain.get_bar(INSTRUMENT, f()),
        }, repeat, min_sample)
        del bz.attach  # the column store's own attach again

        two = ["close", "trade_date"]
        position = [FIELDS.index(name) for name in two]

        def row_loop():
            mapped = bz.attach(INSTRUMENT, "r")
            return np.array([[row[p] for p in position] for row in mapped[:100_000]])

        sliced = median_seconds({
            "ours": lambda: ours.get_bars(INSTRUMENT, two),
            "python": lambda: plain.get_bars(INSTRUMENT, two),
            "row loop (1/10 of the rows)": row_loop,
        }, max(3, repeat // 4), min_sample)

    print_against_ours(f"get_bar at random times, {ROWS:,} minute rows x {len(FIELDS)} columns (medians of {repeat})",
                       bar, 10)
    print_against_ours(f"get_bar over rows already mapped: the reader alone (medians of {repeat})", reader_alone, 10)
    print_against_ours(f"get_bars with two fields, every row (medians of {max(3, repeat // 4)})", sliced, 28)


if __name__ == "__main__":
    main()
