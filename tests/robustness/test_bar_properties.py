"""Hostile rows, keys and engines for the bar objects and the bar map.

Every member of a bar, over any row (any values, dict subclasses whose
lookups raise, structured records, lists) in a run of any frequency, with a
data proxy that answers junk, gives a result or a Python exception, never a
crash. A bar map lookup with a key of any type, against a proxy that raises,
answers junk or moves the map from inside its fetch, does the same; a failed
lookup leaves the cache as it was.
"""
import datetime
import logging
import os
import types

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

bar = pytest.importorskip("vesmira.mod.stock.bar")
from zvquant.const import RUN_TYPE  # noqa: E402
from zvquant.data_proxy import Instrument  # noqa: E402
from zvquant.environment import Environment  # noqa: E402

BarObject, BarMap = bar.BarObject, bar.BarMap

# pandas and numpy warn about some of the drawn values (nanoseconds dropped,
# overflow); the warnings are not what is tested.
pytestmark = pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning")

SCALE = float(os.environ.get("VESMIRA_FUZZ_SCALE", "1"))
fuzz = settings(max_examples=int(200 * SCALE), deadline=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])

MEMBERS = ["daily_bar", "open", "close", "low", "high", "high_limit", "low_limit", "prev_close", "_bar_status",
           "last", "volume", "turnover", "discount_rate", "acc_net_value", "unit_net_value", "basis_spread",
           "settle", "prev_settle", "open_interest", "datetime", "instrument", "symbol", "symbol_alias",
           "is_trading", "avg_price", "is_st", "is_paused"]
KEYS = bar.NAMES + ["trade_date", "date", "prev_close", "is_st", "is_paused", "avg_price", "symbol"]

ERRORS = [KeyError("k"), ValueError("v"), TypeError("t"), RuntimeError("r"), AttributeError("a"),
          ZeroDivisionError("z"), OverflowError("o")]

numbers = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True), st.integers(-2**70, 2**70), st.booleans(),
    st.sampled_from([0, 1, 20200102, 20200102093100, 20201302, 99999999999999, -20200102]),
    st.floats(-1e6, 1e6).map(np.float64), st.integers(-2**31, 2**31).map(np.int64),
    st.booleans().map(np.bool_), st.floats(-1e3, 1e3).map(np.float32))
values = st.one_of(numbers, st.none(), st.text(max_size=8), st.binary(max_size=4),
                   st.lists(numbers, max_size=3), st.just(object()), st.just(np.array([1.0, 2.0])))


class HostileRow(dict):
    """A dict row whose lookups of some keys raise."""

    def __init__(self, data, raising):
        super().__init__(data)
        self.raising = raising

    def __getitem__(self, key):
        if key in self.raising:
            raise self.raising[key]
        return super().__getitem__(key)

    def get(self, key, default=None):
        if key in self.raising:
            raise self.raising[key]
        return super().get(key, default)


@st.composite
def rows(draw):
    data = draw(st.dictionaries(st.sampled_from(KEYS), values, max_size=len(KEYS)))
    kind = draw(st.sampled_from(["dict", "hostile", "record", "list", "none"]))
    if kind == "hostile":
        raising = draw(st.dictionaries(st.sampled_from(KEYS), st.sampled_from(ERRORS), max_size=5))
        return HostileRow(data, raising)
    if kind == "record":
        floats = draw(st.dictionaries(st.sampled_from(KEYS), st.floats(allow_nan=True), min_size=1,
                                      max_size=len(KEYS)))
        return np.array([tuple(floats.values())], dtype=[(key, "f8") for key in floats])[0]
    if kind == "list":
        return list(data.values())
    if kind == "none":
        return None
    return data


junk = st.one_of(values, st.sampled_from(ERRORS), st.just("bar"))


class JunkProxy:
    """A data proxy whose every answer is drawn: junk, a bar, None, or an error."""

    def __init__(self, draw):
        self.draw = draw
        self._data_source = types.SimpleNamespace(is_st=self._answer)

    def _answer(self, *args):
        answer = self.draw(junk)
        if isinstance(answer, BaseException):
            raise answer
        if isinstance(answer, str) and answer == "bar":
            return BarObject(Instrument("000905.XSHG", "中证500", "INDX"), self.draw(rows()))
        return answer

    get_bar = get_prev_close = get_prev_settlement = get_previous_trading_date = fast_history = _answer

    def instruments(self, key):
        return self.draw(st.sampled_from([None, INSTRUMENTS[0], INSTRUMENTS[2], object()]))


INSTRUMENTS = [
    Instrument("000001.XSHE", "平安银行", "CS"),
    Instrument("10002000", "50ETF购1月", "Option"),
    Instrument("IC2001", "IC2001", "Future", type="futures", underlying_symbol="IC"),
    Instrument("T2003", "T2003", "Future", type="futures", underlying_symbol="T"),
    types.SimpleNamespace(),  # no attributes at all
]


@pytest.fixture
def environment():
    config = types.SimpleNamespace(base=types.SimpleNamespace(frequency="1d", run_type=RUN_TYPE.BACKTEST))
    env = Environment(config=config, calendar_dt=datetime.datetime(2020, 1, 2, 10))
    yield env
    Environment.reset()


def outcome(call):
    try:
        return ("value", call())
    except Exception as exc:  # any Python exception is an answer; a crash is not
        return ("raises", type(exc))


@fuzz
@given(data=st.data())
def test_bar_members_over_hostile_rows(environment, data):
    environment.config.base.frequency = data.draw(st.sampled_from(["1d", "1m", "5m", None, 1]))
    environment.config.base.run_type = data.draw(st.sampled_from([RUN_TYPE.PAPER_TRADING, RUN_TYPE.BACKTEST]))
    environment.data_proxy = JunkProxy(data.draw)
    b = BarObject(data.draw(st.sampled_from(INSTRUMENTS)), data.draw(rows()), data.draw(st.sampled_from(
        [None, datetime.datetime(2020, 1, 2, 15)])))
    for name in data.draw(st.permutations(MEMBERS)):
        outcome(lambda: getattr(b, name))
    outcome(lambda: repr(b))
    outcome(lambda: b.mavg(data.draw(junk), data.draw(st.sampled_from(["1d", "day", "minute", 5]))))
    outcome(lambda: b.vwap(data.draw(junk)))
    outcome(lambda: b[data.draw(st.one_of(st.sampled_from(["_data", "_dt", "open"]), values))])


keys = st.one_of(st.text(max_size=12), st.sampled_from(["000001.XSHE", "平安银行", "IC2001"]), st.integers(),
                 st.binary(max_size=4), st.none(), st.floats(), st.tuples(st.text(max_size=3)),
                 st.lists(st.integers(), max_size=2), st.just(object()))


@fuzz
@given(data=st.data())
def test_bar_map_lookups_against_hostile_proxies(environment, data):
    logging.getLogger("zvquant.system_log").disabled = True
    moved = []

    class Proxy:
        def instruments(self, key):
            answer = data.draw(st.sampled_from(["known", "none", "junk", "unhashable id", "error"]))
            if answer == "error":
                raise data.draw(st.sampled_from(ERRORS))
            return {"known": INSTRUMENTS[0], "none": None, "junk": object(),
                    "unhashable id": types.SimpleNamespace(order_book_id=[1])}[answer]

        def get_bar(self, order_book_id, dt, frequency):
            if data.draw(st.booleans()):
                moved.append(True)
                bar_map.update_dt(data.draw(st.sampled_from([dt, "later"])))
            answer = data.draw(st.sampled_from(["bar", "none", "junk", "error", "nested"]))
            if answer == "error":
                raise data.draw(st.sampled_from(ERRORS))
            if answer == "nested":  # looks another bar up in the same map meanwhile
                return outcome(lambda: bar_map[data.draw(keys)])
            return {"bar": BarObject(INSTRUMENTS[0], {}), "none": None, "junk": data.draw(values)}[answer]

    bar_map = BarMap(Proxy(), data.draw(st.sampled_from(["1m", "1d", None])))
    bar_map.update_dt(datetime.datetime(2020, 1, 2, 10))
    try:
        for _ in range(data.draw(st.integers(1, 5))):
            before = dict(bar_map._cache)
            moved.clear()
            result = outcome(lambda: bar_map[data.draw(keys)])
            if result[0] == "raises" and not moved:
                assert bar_map._cache == before
    finally:
        logging.getLogger("zvquant.system_log").disabled = False


@fuzz
@given(universe=st.lists(st.one_of(st.text(max_size=12), st.integers(), st.none()), max_size=15))
def test_bar_map_key_set_over_any_universe(environment, universe):
    environment.update_universe(universe)
    environment.data_proxy = None
    bar_map = BarMap(types.SimpleNamespace(instruments=lambda key: None), "1d")
    assert list(bar_map.keys()) == universe
    assert len(bar_map) == len(universe)
    for key in universe[:3]:
        assert key in bar_map
    outcome(lambda: repr(bar_map))
    outcome(lambda: list(bar_map.values()))
    outcome(lambda: list(bar_map.items()))
