"""Long runs keep memory flat: a reference or a buffer dropped once per call
adds up in a backtest service that runs for days.

Each check runs a step many times and, once warm, measures the growth of
live objects (gc), allocator blocks, memory traced by tracemalloc and the
resident set size over a stretch of calls. A leak grows them in proportion
to the calls; caches that fill once do not.

The sanitizer run sets VESMIRA_SANITIZED: there these loops take minutes, and
AddressSanitizer's own allocator makes the sizes meaningless.
"""
import gc
import itertools
import json
import os
import resource
import sys
import tracemalloc

import pytest

from vesmira.data import SAMPLE_DIR
from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter
from vesmira.mod.korvane.research.research_api import get_price
from vesmira.mod.tradeapi.sdk.common import compress
from zvquant.utils.logger import system_log

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("VESMIRA_SANITIZED")), reason="memory sizes mean nothing under AddressSanitizer"
)

PAGE = resource.getpagesize()


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


# A single block this big is one of the interpreter's own tables being
# rebuilt (the dict of interned strings, say), not something lost per call;
# a per-call leak that big would show in the RSS.
TABLE_SIZE = 256 * 1024


def settled():
    """Collects garbage and drops the type attribute cache, which holds the
    attribute names of recent lookups (new strings each time a name is
    looked up from C), so neither shows as growth."""
    sys._clear_type_cache()
    gc.collect()


def traced_small_blocks():
    return sum(t.size for t in tracemalloc.take_snapshot().traces if t.size < TABLE_SIZE)


def growth(step, runs, warmup, traced):
    """Calls step `runs` times and reports how far memory grew over the second
    half of the untraced calls after `warmup` (live objects seen by the
    collector, blocks of the interpreter's allocator, RSS), and over the
    second half of the last `traced` calls (memory traced by tracemalloc, by
    block, so a growth can be told from a table rebuilt once). Tracing is
    slow, and its own tables would swell the RSS, so it comes last.
    Comparing second halves lets one-time growth (caches filling, and
    tracemalloc taking over blocks that outlive a call) settle first."""
    untraced = runs - warmup - traced

    def point():
        settled()
        return len(gc.get_objects()), sys.getallocatedblocks(), rss_bytes()

    for _ in range(warmup + untraced // 2):
        step()
    objects0, blocks0, rss0 = point()
    for _ in range(untraced - untraced // 2):
        step()
    objects1, blocks1, rss1 = point()
    tracemalloc.start()
    try:
        for _ in range(traced // 2):
            step()
        settled()
        traced0 = traced_small_blocks()
        for _ in range(traced - traced // 2):
            step()
        settled()
        traced1 = traced_small_blocks()
    finally:
        tracemalloc.stop()
    return {"calls": untraced - untraced // 2, "objects": objects1 - objects0, "blocks": blocks1 - blocks0,
            "rss": rss1 - rss0, "traced calls": traced - traced // 2, "traced": traced1 - traced0}


def assert_flat(g):
    # A leak of one object per call grows the objects or blocks by the number
    # of calls, and the traced memory by at least 24 bytes a call (a float);
    # what is left below these bounds is the interpreter's and the
    # libraries' own caches.
    assert g["objects"] < max(g["calls"] // 10, 20), g
    assert g["blocks"] < max(g["calls"] // 10, 50), g
    assert g["traced"] < 16 * g["traced calls"], g
    assert g["rss"] < 4 * 1024 * 1024, g


@pytest.mark.parametrize(
    "leak, grows, per_call",
    [
        (lambda kept: kept.append([1.0]), "objects", 1),  # a container
        (lambda kept: kept.append(float(len(kept))), "blocks", 1),  # a small object outside the collector
        (lambda kept: kept.append(bytes(1000)), "traced", 1000),  # a buffer
    ],
)
def test_the_check_sees_a_leak_of_one_object_per_call(leak, grows, per_call):
    kept = []
    g = growth(lambda: leak(kept), runs=4000, warmup=200, traced=800)
    calls = g["traced calls"] if grows == "traced" else g["calls"]
    assert g[grows] >= 0.9 * per_call * calls
    with pytest.raises(AssertionError):
        assert_flat(g)


class Closes:
    """What the meter reads of a price frame: `empty` and the close column."""

    empty = False

    def __init__(self, closes):
        self.closes = closes

    def __getitem__(self, column):
        return self.closes


@pytest.fixture(scope="module")
def sample():
    record = json.loads((SAMPLE_DIR / "backtest.json").read_text())
    flag, value_list = PerformanceMeter().getValueListFromBackTestJson(record)
    assert flag is True
    value_list = value_list[:120]  # half a year of the sample keeps the loop short
    frames = {}

    def price(symbol, **kwargs):
        # The stand-in reads its CSV files on every call; keep each close
        # series once read, so the loop measures the meter, not the reader
        # (pandas also tracks every column taken from a frame by a weak
        # reference, pruned only now and then, which would blur the counts).
        key = (symbol, repr(sorted(kwargs.items())))
        if key not in frames:
            frames[key] = Closes(get_price(symbol, **kwargs)["close"])
        return frames[key]

    return value_list, price


def test_load_and_batch_measure_keep_memory_flat(sample, monkeypatch):
    value_list, price = sample
    start, end = value_list[0][0], value_list[-1][0]
    measure_dict = {"yield": 0.1}
    # Failing runs warn once per measure; records kept by the test's log
    # capture would look like a leak.
    monkeypatch.setattr(system_log, "disabled", True)
    steps = itertools.count()

    def step():
        meter = PerformanceMeter()
        meter.hq_api = price
        assert meter.load(start, end, ["000300.SH", "000905.SH"]) == (True, "load ok")
        flag, report = meter.batchMeasure(value_list, [], ["futures_score"], measure_dict)
        assert flag is True and len(report[None]) == 37
        if next(steps) % 4 == 0:  # failing runs and measures must not leak either
            assert meter.batchMeasure([("20200102", "x")] * 3)[0] is True
            assert meter.batchMeasure(value_list, None)[0] is False
            assert meter.calculateVolatility([("a", "x"), ("b", "y")], measure_dict={})[0] is False

    assert_flat(growth(step, runs=2000, warmup=200, traced=600))


def test_codec_round_trips_keep_memory_flat():
    payload = "行情推送 quote push ".encode("utf-8") * 20
    text = payload.decode("utf-8")

    def round_trip(codec):
        def call():
            assert codec.uncompress(codec.compress(payload)) == payload, codec

        return call

    def text_round_trip():
        assert compress.Lz4Compress.uncompress(compress.Lz4Compress.compress(text), "utf-8") == text

    def refused():  # a refused payload must not leak either
        with pytest.raises(RuntimeError):
            compress.Lz4Compress.uncompress(payload)

    # One call per step, the codecs in turn: 100,000 calls in all.
    calls = itertools.cycle([round_trip(c) for c in compress.support_compress.values()] + [text_round_trip, refused])
    assert_flat(growth(lambda: next(calls)(), runs=100_000, warmup=5_000, traced=20_000))


def test_native_batch_keeps_memory_flat(sample):
    from vesmira.mod.korvane.modules.pzcelery_utils import PerformanceMeter as meter_module

    value_list, price = sample
    meter = PerformanceMeter()
    meter.hq_api = price
    assert meter.load(value_list[0][0], value_list[-1][0], ["000300.SH", "000905.SH"]) == (True, "load ok")
    # The index's own dates, dates to align first, and the caller's values.
    runs = itertools.cycle([(value_list,), (value_list[::2], ["alpha+", "sortino"]),
                            (value_list, [], ["beta"], {"yield": 0.1, "note": [1]})])
    native = meter_module.__batch_path_counts__()["native"]

    def step():
        flag, report = meter.batchMeasure(*next(runs))
        assert flag is True and report[None]

    assert_flat(growth(step, runs=3000, warmup=300, traced=900))
    assert meter_module.__batch_path_counts__()["native"] - native == 2 * 3000  # every index, natively
