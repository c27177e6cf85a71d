"""Long runs keep memory flat: a reference or a buffer dropped once per call
adds up in a backtest service that runs for days.

Each check runs a step many times and, once warm, measures the growth of
live objects (gc), allocator blocks, memory traced by tracemalloc and the
resident set size over a stretch of calls. A leak grows them in proportion
to the calls; caches that fill once do not.

Each check runs in a child interpreter of its own (tests/robustness/conftest.py),
so what earlier tests left behind can't count as growth; and growth past
the bounds is measured once more over fresh calls before the check fails:
a leak grows memory at every call, so it shows again, while a one-time
growth (a cache or one of the interpreter's tables filling up, the allocator
taking a new arena) does not.

The sanitizer run sets VESMIRA_SANITIZED: there these loops take minutes, and
AddressSanitizer's own allocator makes the sizes meaningless.
"""
import ctypes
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

pytestmark = [
    pytest.mark.skipif(bool(os.environ.get("VESMIRA_SANITIZED")),
                       reason="memory sizes mean nothing under AddressSanitizer"),
    pytest.mark.fresh_interpreter,
]

PAGE = resource.getpagesize()


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


# A single block this big is one of the interpreter's own tables being
# rebuilt (the dict of interned strings, say), not something lost per call;
# a per-call leak that big would show in the RSS.
TABLE_SIZE = 256 * 1024


def _malloc_trim():
    try:
        return ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError):  # not glibc
        return lambda pad: 0


malloc_trim = _malloc_trim()


def settled():
    """Collects garbage and drops the type attribute cache, which holds the
    attribute names of recent lookups (new strings each time a name is
    looked up from C), so neither shows as growth; and hands freed heap
    pages back to the system, so the RSS counts live memory, not what the
    allocator happens to keep after a burst of large buffers (a chart's
    image, say)."""
    sys._clear_type_cache()
    gc.collect()
    malloc_trim(0)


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


def excess(g):
    """The measures that growth `g` takes past their bounds. A leak of one
    object per call grows the objects or blocks by the number of calls, and
    the traced memory by at least 16 bytes a call (the smallest object);
    what is left below these bounds is the interpreter's and the libraries'
    own caches."""
    bounds = {"objects": max(g["calls"] // 10, 20), "blocks": max(g["calls"] // 10, 50),
              "traced": 16 * g["traced calls"], "rss": 4 * 1024 * 1024}
    return [measure for measure, bound in bounds.items() if g[measure] >= bound]


def assert_stays_flat(step, runs, warmup, traced):
    """Fails when the growth over calls of `step` (see growth) goes past the
    bounds in two measurements running."""
    first = growth(step, runs, warmup, traced)
    if excess(first):
        again = growth(step, runs, warmup, traced)
        assert not excess(again), f"grew past the bounds twice running: {first}, then {again}"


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
    assert g[grows] >= 0.9 * per_call * calls and grows in excess(g)
    with pytest.raises(AssertionError):
        assert_stays_flat(lambda: leak(kept), runs=4000, warmup=200, traced=800)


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

    assert_stays_flat(step, runs=2000, warmup=200, traced=600)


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
    assert_stays_flat(lambda: next(calls)(), runs=100_000, warmup=5_000, traced=20_000)


def test_bar_store_reads_keep_memory_flat(tmp_path, monkeypatch):
    import numpy as np

    from vesmira.mod.korvane.data import bar_chunk_store
    from vesmira.mod.korvane.utils import zvbcolz

    monkeypatch.setenv("VESMIRA_DATA", str(tmp_path))
    fields = ["trade_date", "open", "close"]
    times = np.arange(20240102093100, 20240102093100 + 400 * 100, 100, dtype=np.float64)
    rows = np.column_stack([times, np.linspace(10, 11, len(times)), np.linspace(11, 12, len(times))])
    zvbcolz.write_bars("1m", fields, {"600000.XSHG": rows})
    store = bar_chunk_store.BarChunkStore("1m")
    real_divider = bar_chunk_store.get_divider_fdx

    def failing_divider(rows, dt):
        raise ValueError("no position")

    asked = itertools.cycle([20240102093000, 20240102093100, 20240102100000, 20240103000000])
    steps = itertools.count()

    def step():
        n = next(steps)
        assert isinstance(store.get_bar("600000.XSHG", next(asked)), dict)
        if n % 4 == 0:  # the other readers, and the failing paths, must not leak either
            assert store.get_bars("600000.XSHG", ["close", "trade_date"]).shape == (len(times), 2)
            assert store.get_date_range("600000.XSHG")[0] == times[0]
            with pytest.raises(FileNotFoundError):
                store.get_bar("000001.XSHE", 20240102)
            bar_chunk_store.get_divider_fdx = failing_divider
            try:
                assert store.get_bar("600000.XSHG", 20240102093100) == {}
            finally:
                bar_chunk_store.get_divider_fdx = real_divider

    assert_stays_flat(step, runs=12_000, warmup=1_000, traced=3_000)


def test_query_text_keeps_memory_flat():
    from vesmira.mod.korvane.research.normal_query.query_text import StrModelAttr, StrQuery, balance, valuation

    class Upper(StrModelAttr):
        def _encode(self, o, top=1):
            encoded = super()._encode(o, top)
            return encoded.upper() if isinstance(encoded, str) else encoded

    class Unprintable:
        def __str__(self):
            raise LookupError("no text")

    codes = ["%06d.SH" % i for i in range(100)] + [
        1, 2.5, None, True, ("a", ["b'", 3]), {"k": 1}, b"ab", {"s"}, balance.b, balance, "it's \\ 行业"]
    looped = [1]
    looped.append(looped)
    steps = itertools.count()

    def step():
        assert valuation.code.in_(codes).startswith("valuation.code.in_(['000000.SH', ")
        assert Upper("t", "c").in_(codes[90:]).startswith("t.c.in_(['000090.SH', ")
        query = StrQuery(valuation, balance.a).filter(valuation.a > 1, valuation.b == "it's").limit(5).offset(2)
        assert str(query) == r"query(valuation, balance.a).filter(valuation.a>1, valuation.b=='it\'s').limit(5).offset(2)"
        if next(steps) % 8 == 0:  # failures must not leak either
            with pytest.raises(TypeError):
                str(StrQuery().filter(valuation.a))
            with pytest.raises(RecursionError):
                valuation.a.in_(looped)
            with pytest.raises(LookupError):
                valuation.a.in_(["x", Unprintable()])
            with pytest.raises(TypeError):
                hash(valuation.a)

    assert_stays_flat(step, runs=5_000, warmup=500, traced=800)


def test_screening_keeps_memory_flat(http_server, monkeypatch):
    from vesmira.mod.korvane import setting
    from vesmira.mod.korvane.utils.recorder import log
    from vesmira.mod.stock.utils.quivra import Quivra

    # Every failed attempt warns; records kept by the test's log capture
    # would look like a leak.
    monkeypatch.setattr(log, "disabled", True)
    url = http_server.url + "screen"
    client = Quivra("online")
    start = end = __import__("datetime").date(2024, 1, 2)
    good = '{"status_code": 0, "result": {"a": ",600000.SH,,000001.SZ,", "b": null}}'
    steps = itertools.count()

    def step():
        # The server records every request; forget them so only the client is measured.
        http_server.reset()
        setting.QUIVRA_URL = url
        kind = next(steps) % 4
        if kind == 0:
            http_server.reply("/screen", body=good)
            assert client.question("问句", start, end) == {"a": ["600000.SH", "", "000001.SZ"], "b": []}
        elif kind == 1:
            http_server.reply("/screen", body='{"status_code": 1, "status_msg": "bad"}')
            http_server.reply("/screen", status=500)
            assert client.question("问句", start, end) == {}
        elif kind == 2:
            http_server.reply("/screen", body=b"\xff not json")
            http_server.reply("/screen", body='{"status_code": 0, "result": {"a": [1]}}')
            assert client.question("问句", start, end) == {}
        else:
            setting.QUIVRA_URL = None
            assert client.question("问句", "20240102", end) == {}

    monkeypatch.setattr(setting, "QUIVRA_URL", url)
    assert_stays_flat(step, runs=1_600, warmup=200, traced=400)


def test_cloud_client_replies_and_dispatch_keep_memory_flat():
    import pickle
    import types
    import zlib

    import msgpack
    import numpy as np

    from vesmira.mod.korvane.utils.cloud_rpc import APIClient
    from vesmira.utils.exception import APIException

    client = APIClient(base_url="http://127.0.0.1:9/")
    client._refresh_token = None  # every operation stops at the token, before anything is sent

    def reply(payload, status=200):
        return types.SimpleNamespace(status_code=status, content=pickle.dumps(zlib.compress(payload)))

    packed = reply(msgpack.packb({"code": "600000.SH", "rows": [1, 2.5, None]}))
    pickled = reply(pickle.dumps({"closes": np.arange(8.0), "names": {"a", "b"}}))
    refused = reply(pickle.dumps(print))
    failed = types.SimpleNamespace(status_code=500, content="服务繁忙".encode())

    def decode():
        assert client._handle_response(packed)["code"] == "600000.SH"
        assert client._handle_response(pickled)["closes"][-1] == 7.0

    def refuse():
        for response in (refused, failed):
            try:
                client._handle_response(response)
            except APIException:
                pass
            else:
                raise AssertionError("accepted")

    def dispatch():
        for call in (lambda: client.get_fundamentals(query="q", limit=5), lambda: client.no_such_operation,
                     lambda: client.instruments(1)):
            try:
                call()
            except (APIException, TypeError):
                pass
            else:
                raise AssertionError("no error")

    calls = itertools.cycle([decode, refuse, dispatch])
    assert_stays_flat(lambda: next(calls)(), runs=30_000, warmup=3_000, traced=6_000)


@pytest.mark.filterwarnings("ignore:Glyph .* missing from font")  # no CJK font is set up here
def test_saved_charts_keep_memory_flat(tmp_path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import pandas as pd

    from vesmira.mod.analyser.plot import plot_result

    summary = {"strategy_file": "leak", "strategy_name": "leak", "total_returns": 0.1, "annualized_returns": 1,
               "alpha": None, "beta": 1.0, "sharpe": 1.0, "sortino": 1.0, "information_ratio": 0.1,
               "volatility": 0.2, "tracking_error": 0.1, "downside_risk": 0.1, "max_drawdown": 0.1}
    refused = dict(summary, strategy_name="../escaped")

    def result():
        # A fresh record each time, as each backtest brings its own: pandas
        # keeps a weak reference per view of a shared frame or index, pruned
        # only now and then, which would blur the counts.
        index = pd.date_range("2024-01-02", periods=20)
        return {"summary": summary, "benchmark_portfolio": pd.DataFrame({"unit_net_value": 1.0}, index=index),
                "portfolio": pd.DataFrame({"unit_net_value": [1.0, 1.1, 0.9, 1.2] * 5, "units": 10.0}, index=index),
                "plots": pd.DataFrame({"a": range(20)}, index=index)}

    steps = itertools.count()

    def step():
        # Each saved chart closes its figure; nothing else may pile up either.
        assert plot_result(result(), False, str(tmp_path)) is None
        if next(steps) % 8 == 0:  # refused names and unreadable records must not leak
            with pytest.raises(ValueError):
                plot_result(dict(result(), summary=refused), False, str(tmp_path))
            with pytest.raises(KeyError):
                plot_result({"summary": summary}, False)
            plt.close("all")
        assert plt.get_fignums() == []

    assert_stays_flat(step, runs=80, warmup=26, traced=18)


def test_bar_lookups_and_text_forms_keep_memory_flat(monkeypatch):
    import datetime
    import types

    from vesmira.mod.stock.bar import BarMap
    from zvquant.const import RUN_TYPE
    from zvquant.data_proxy import DataProxy, Instrument
    from zvquant.environment import Environment

    class Proxy(DataProxy):
        def get_bar(self, order_book_id, dt, frequency):
            if order_book_id == "600001.XSHG":
                raise ConnectionError("store offline")
            return super().get_bar(order_book_id, dt, frequency)

    proxy = Proxy([Instrument("000001.XSHE", "平安银行", "CS"), Instrument("600001.XSHG", "邯钢", "CS"),
                   Instrument("000002.XSHE", "万科A", "CS"),
                   Instrument("IC2001", "IC2001", "Future", type="futures", underlying_symbol="IC"),
                   Instrument("IF2001", "IF2001", "Future", type="futures", underlying_symbol="IF"),
                   Instrument("000905.XSHG", "中证500", "INDX")])
    proxy.set_bars("000001.XSHE", "1d", [{"trade_date": 20191231, "close": 11.0},
                                         {"trade_date": 20200102, "close": 12.0, "high_limit": 12.1,
                                          "low_limit": 9.9}])
    proxy.set_bars("000001.XSHE", "1m", [{"trade_date": 20200102093100, "open": 11.9, "close": 12.0,
                                          "volume": 10.0, "turnover": 120.0}])
    proxy.set_bars("IC2001", "1m", [{"trade_date": 20200102093100, "close": 5105.0}])
    proxy.set_bars("000905.XSHG", "1m", [{"trade_date": 20200102093100, "close": 5098.0}])
    now = datetime.datetime(2020, 1, 2, 9, 31)
    config = types.SimpleNamespace(base=types.SimpleNamespace(frequency="1m", run_type=RUN_TYPE.PAPER_TRADING))
    Environment(config=config, data_proxy=proxy, calendar_dt=now,
                universe=["000001.XSHE", "000002.XSHE", "IC2001"] + ["%06d.XSHE" % i for i in range(3, 15)])
    monkeypatch.setattr(system_log, "disabled", True)  # each failed fetch logs a record
    bar_map = BarMap(proxy, "1m")

    def refused(key, error):
        try:
            bar_map[key]
        except error:
            pass
        else:
            raise AssertionError(key)

    def step():
        bar_map.update_dt(now)
        stock = bar_map["000001.XSHE"]
        assert bar_map["平安银行"] is stock
        stock.high_limit, stock.low_limit, stock.prev_close, stock._bar_status, stock.datetime, stock.avg_price
        stock.mavg(1, "1m"), stock.vwap(1, "1m"), stock["_data"]
        assert repr(stock).startswith("Bar(")
        assert bar_map["000002.XSHE"]._data is bar_map["IF2001"]._data  # no rows: bars without data
        assert "NaN BAR" not in repr(bar_map["IF2001"])
        assert bar_map["IC2001"].basis_spread == 7.0
        refused("600001.XSHG", KeyError)
        refused(123, ValueError)
        refused("unknown", ValueError)
        assert list(bar_map.keys())[:1] == ["000001.XSHE"]
        next(bar_map.values()), next(bar_map.items())
        repr(bar_map), len(bar_map), "IC2001" in bar_map

    try:
        assert_stays_flat(step, runs=3000, warmup=300, traced=600)
    finally:
        Environment.reset()


def test_account_queries_pushes_and_sync_keep_memory_flat(monkeypatch):
    import types

    from vesmira.mod.korvane.utils import ratelimit
    from vesmira.mod.realtime.live_stock_api import sync_trade_api
    from vesmira.mod.tradeapi.api.account_desk import TradeAPI, TraderRPC, rate_limit
    from vesmira.mod.korvane.utils.ratelimit import RateLimitException
    from vesmira.utils.exception import TradeException
    from vesmira.utils.logger import system_log as desk_log
    from zvquant.environment import Environment
    from zvquant.utils.logger import user_system_log

    # Failing queries and syncs write records; kept by the log capture they
    # would look like a leak.
    for log in (desk_log, system_log, user_system_log):
        monkeypatch.setattr(log, "disabled", True)
    # Each clock reading is ten seconds after the last: the broker-order
    # limiter lets every call through until the clock is held.
    ticks = itertools.count(1e12, 10)

    def ticking():
        return next(ticks)

    def held():
        return 5e12

    monkeypatch.setattr(ratelimit, "clock", ticking)
    monkeypatch.setattr(TraderRPC, "_instance", None)
    broker = TraderRPC()
    account = broker.open_account("31000001")
    other = broker.open_account("31000002")
    account.cash.append({"AvailableValue": 1.5, "MarketValue": 2.0, "TotalAssets": 3.5, "FrozenValue": 0.0})
    account.positions.append({"SecurityID": "600000", "SecurityName": "浦发银行", "ActualAmt": 100, "FrozenQty": 0,
                              "AvailableStockBalance": 100, "MarketValue": 1050.0, "CostPrice": 10.0,
                              "MarketPrice": 10.5})
    order = {"SecurityID": "000001", "SecurityName": "平安银行", "OrderID": "7", "OrderQty": 300, "Side": 1,
             "OrderPrice": 11.2, "OrderType": 0, "OrderTypeMsg": "限价", "OrderDate": "20240105",
             "OrderTime": "10:00:00", "OrderEntryTime": "10:00:01", "TradeVolume": 0, "AvgPx": 0.0}
    account.fills.append({"SecurityID": "600000", "SecurityName": "浦发银行", "OrderID": "7", "TradeVolume": 100,
                          "Side": 0, "AvgPx": 10.5, "Commission": 5.0, "TransactTime": "09:31:02"})
    account.orders.append(order)
    instruction = {"security": "600000", "instructionid": "I-1", "orderid": "7", "qty": 100, "side": 0,
                   "price": 10.5, "pricetype": 0, "date": "20240105", "time": "09:30:00", "qtycancel": 0,
                   "qtytrade": 100, "avgpx": 10.5}
    account.instructions.append(instruction)
    other.instructions.append(instruction)

    api = TradeAPI("31000001")
    pushed = []
    api.register_push(pushed.append)
    proxy = types.SimpleNamespace(trade_api=api, signal_mode=True, sync_to_portfolio=lambda p: api.portfolio)
    Environment(portfolio=None, trade_proxy=proxy)
    steps = itertools.count()

    def step():
        assert api.portfolio["total_value"] == 3.5
        assert len(api.positions) == 1 and len(api.get_tradelogs()) == 1
        assert len(api.secondary_orders()) == 1 and len(api.get_orders(None, "2024-01-01", "2024-01-31")) == 1
        broker.push(account, order)
        broker.push(other, order)  # another account's push: dropped
        assert len(pushed) == 1
        pushed.clear()
        assert sync_trade_api() is True
        if next(steps) % 4 == 0:  # failing queries, a refused call, a sync that fails, handlers and limiters
            broker.answer_next({"id": 1}, ConnectionError("down"), {"result": {"Array": [{}]}}, None)
            for query in (lambda: api.positions, api.get_tradelogs, api.get_tradelogs, sync_trade_api):
                try:
                    query()
                except TradeException:
                    pass
            ratelimit.clock = held  # (monkeypatch restores the real clock)
            api.secondary_orders()
            try:
                api.secondary_orders()
            except RateLimitException:
                pass
            ratelimit.clock = ticking
            api.register_push(print)
            broker.handlers.pop()
            assert rate_limit()(len).__wrapped__ is len
        broker.requests.clear()

    try:
        assert_stays_flat(step, runs=2000, warmup=200, traced=600)
    finally:
        Environment.reset()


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
    batches = 0

    def step():
        nonlocal batches
        flag, report = meter.batchMeasure(*next(runs))
        assert flag is True and report[None]
        batches += 1

    assert_stays_flat(step, runs=3000, warmup=300, traced=900)
    assert meter_module.__batch_path_counts__()["native"] - native == 2 * batches  # every index, natively


def test_futures_orders_queries_and_desks_keep_memory_flat(monkeypatch):
    from vesmira.mod.tradeapi.api import futures_desk
    from vesmira.utils.exception import OrderException, TradeException
    from vesmira.utils.logger import system_log as desk_log
    from vesmira.utils.logger import user_log

    for log in (desk_log, user_log):
        monkeypatch.setattr(log, "disabled", True)
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: None)

    def rows(row):
        return [({"success": True, "result": dict(row)},), ({"success": False, "msg": "查询结果为空"},)]

    position = {"instrument_id": "if2406", "posi_direction": 2, "position": 2, "today_position": 1,
                "open_volume": 2, "close_volume": 0, "use_margin": 1.5, "frozen_margin": 0.0,
                "average_position_cost": 3600.0, "position_profit": 2.5}
    fill = {"instrument_id": "rb2410", "order_no": "1", "volume": 1, "offset_flag": "0", "direction": 1,
            "price": 3500.0, "trade_date": "20240105", "trade_time": "09:31:02", "commission": 2.0}
    order = {"instrument_id": "rb2410", "order_no": "1", "volume_total_original": 3, "direction": 2,
             "limit_price": 3490.0, "order_price_type": 1, "insert_date": None, "insert_time": "09:30:59",
             "order_status": "未成交", "volume_traded": 0}
    transfer = {"future_serial": "T1", "trade_direction": "1", "results": "0", "trade_amount": 5.0,
                "bank_name": "b", "currency_id": "CNY", "trade_date": "", "trade_time": "15:20:00"}
    asset = {"available": 1.0, "curr_margin": 2.0, "market_value": 3.0, "commission": 0.5, "frozen_cash": 0.0,
             "position_profit": 1.0}
    answers = {"insert_order": ({"success": True, "result": {"order": {"order_no": "1"}}},),
               "cancel_order": ({"success": True, "result": {"order": {"order_no": "1"}}},),
               "query_asset": ({"success": True, "result": asset},),
               "query_position": rows(position), "query_trade": rows(fill), "query_order": rows(order),
               "query_transfer_serial": rows(transfer)}

    class Canned:
        """Fixed answers, one failure staged when asked for."""

        def __init__(self, *login):
            self.failure = None

        def call_rpc(self, method, params, stream=False):
            if self.failure is not None:
                failure, self.failure = self.failure, None
                if isinstance(failure, BaseException):
                    raise failure
                return failure
            return iter(answers[method]) if stream else answers[method]

        def make_return(self, reply):
            return reply

    class Raising:
        def info(self, *args, **kwargs):
            raise OSError("log down")

        error = warn = info

    monkeypatch.setattr(futures_desk, "GatewayClient", Canned)
    desk = futures_desk.FuturesDesk("8888", "20001", "pw", ignore_order_exception=True)
    steps = itertools.count()

    def step():
        assert desk.buy_open("IF2406", 1, 3600) == "1"
        assert desk.order("rb2410", -2, dry_run=True, memo=1)["direction"] == 2
        assert desk.portfolio["total_value"] == 3.0
        assert desk.positions["IF2406"]["long_amount"] == 2
        assert len(desk.get_tradelogs()) == len(desk.secondary_orders()) == len(desk.get_transfers()) == 1
        assert desk.get_orders("2") == [] and len(desk.get_transfers("2024-01-01", "2024-01-31")) == 1
        assert desk.cancel_order("1") == {"order_id": "1"}
        if next(steps) % 4 == 0:  # refusals, failures, failing log lines, a desk made and dropped
            desk._trader_rpc.failure = ({"success": False, "msg": "拒单"},)
            assert desk.sell_close("IF2406", 1) is None
            desk._trader_rpc.failure = ConnectionError("down")
            assert desk.order("IF2406", 1, float("nan")) is None and desk.order("IF2406", 1) is None
            desk.ignore_order_exception = False
            for query in (lambda: desk.positions, lambda: desk.cancel_order("1"), desk.get_tradelogs):
                desk._trader_rpc.failure = [({"success": False, "msg": "中断"},)]
                try:
                    query()
                except TradeException:
                    pass
            try:
                desk.order("IF2406", 1, float("inf"))
            except OrderException:
                pass
            desk.ignore_order_exception = True
            with monkeypatch.context() as patched:
                patched.setattr(futures_desk, "user_log", Raising())
                assert desk.buy_open("IF2406", 1, msg="clash") == "1"
            futures_desk.FuturesDesk("8888", "20001", "pw").get_orders()

    assert_stays_flat(step, runs=2000, warmup=200, traced=600)
