"""BarMap: lookups with their per-time cache and user errors, the key set
from the engine's universe, and the text form."""
import datetime
import logging
import types

import pytest

from vesmira.mod.stock import bar
from vesmira.mod.stock.bar import NANDict, BarMap, BarObject
from zvquant.environment import Environment

DT = datetime.datetime(2020, 1, 2, 10, 0)
NEXT = datetime.datetime(2020, 1, 2, 10, 1)


@pytest.fixture
def bars(engine):
    """A minute map at DT whose data proxy hands out a new bar per fetch."""
    engine.answers["get_bar"] = lambda id_, dt, frequency: BarObject(engine.proxy.known[id_], {"close": 1.0}, dt)
    bar_map = BarMap(engine.proxy, "1m")
    bar_map.update_dt(DT)
    engine.bar_map = bar_map
    return engine


def test_constructor_fields():
    proxy = object()
    bar_map = BarMap(frequency="1d", data_proxy=proxy)
    assert vars(bar_map) == {"_dt": None, "_data_proxy": proxy, "_frequency": "1d", "_cache": {}}
    assert list(vars(bar_map)) == ["_dt", "_data_proxy", "_frequency", "_cache"]
    assert bar_map.dt is None
    with pytest.raises(TypeError):
        BarMap(proxy)


def test_class_members_without_documentation():
    members = [name for name in vars(BarMap) if name not in ("__module__", "__dict__", "__weakref__", "__doc__")]
    assert members == ["__init__", "update_dt", "items", "keys", "values", "__contains__", "__len__",
                       "__getitem__", "dt", "__repr__"]
    assert BarMap.__doc__ is None
    assert all(getattr(BarMap, name).__doc__ is None for name in members)
    assert BarMap.__bases__ == (object,) and BarMap.__module__ == "vesmira.mod.stock.bar"


def test_update_dt_moves_the_map_and_empties_the_same_cache(bars):
    cache = bars.bar_map._cache
    bars.bar_map["000001.XSHE"]
    assert list(cache) == ["000001.XSHE"]
    assert bars.bar_map.update_dt(NEXT) is None
    assert bars.bar_map.dt is NEXT and bars.bar_map._cache is cache and cache == {}
    with pytest.raises(AttributeError):
        bars.bar_map.dt = DT


@pytest.mark.parametrize("key", [123, 1.5, b"000001.XSHE", None, ("000001.XSHE",), ["x"], 0])
def test_keys_that_are_not_text(bars, key):
    with pytest.raises(ValueError) as raised:
        bars.bar_map[key]
    assert str(raised.value) == "invalid key {} (use order_book_id please)".format(key)
    assert raised.value.user_exc is True
    assert bars.calls == []


def test_a_text_subclass_is_a_key(bars):
    class Code(str):
        pass

    assert bars.bar_map[Code("000001.XSHE")].symbol == "000001.XSHE"


def test_a_key_the_proxy_cannot_resolve(bars):
    with pytest.raises(ValueError) as raised:
        bars.bar_map["999999.XSHG"]
    assert str(raised.value) == "invalid order book id or symbol: 999999.XSHG"
    assert raised.value.user_exc is True
    assert bars.calls_to("get_bar") == []


def test_one_fetch_per_instrument_and_time(bars):
    first = bars.bar_map["000001.XSHE"]
    assert bars.bar_map["000001.XSHE"] is first
    assert bars.bar_map["平安银行"] is first  # the symbol shares its id's entry
    assert bars.calls_to("get_bar") == [("000001.XSHE", DT, "1m")]
    assert list(bars.bar_map._cache) == ["000001.XSHE"]


def test_update_dt_with_the_same_time_fetches_again(bars):
    first = bars.bar_map["000001.XSHE"]
    bars.bar_map.update_dt(DT)
    assert bars.bar_map["000001.XSHE"] is not first
    assert len(bars.calls_to("get_bar")) == 2


def test_before_the_first_update_the_time_is_none(engine):
    engine.answers["get_bar"] = None
    b = BarMap(engine.proxy, "1d")["000001.XSHE"]
    assert b._dt is None
    assert engine.calls_to("get_bar") == [("000001.XSHE", None, "1d")]


def test_an_instrument_without_a_bar_gets_a_new_bar_without_data(bars):
    bars.answers["get_bar"] = None
    first = bars.bar_map["IC2001"]
    assert type(first) is BarObject
    assert first._data is NANDict and first._dt is DT and first.instrument is bars.i.future
    second = bars.bar_map["IC2001"]
    assert second is not first and second._data is NANDict
    assert len(bars.calls_to("get_bar")) == 2 and bars.bar_map._cache == {}


def test_a_bar_without_data_is_built_by_name_in_the_module(bars, monkeypatch):
    bars.answers["get_bar"] = None
    row = {"open": 1.0}
    monkeypatch.setattr(bar, "NANDict", row)
    monkeypatch.setattr(bar, "BarObject", lambda *args: ("built", args))
    assert bars.bar_map["IC2001"] == ("built", (bars.i.future, row, DT))


def test_a_failed_fetch(bars, caplog):
    error = ConnectionError("store offline")
    bars.answers["get_bar"] = error
    with caplog.at_level(logging.ERROR, logger="zvquant.system_log"):
        with pytest.raises(KeyError) as raised:
            bars.bar_map["平安银行"]
    assert raised.value.args == ("id_or_symbols 平安银行 does not exist",)
    assert raised.value.user_exc is True
    assert raised.value.__context__ is error
    assert isinstance(error.__context__, KeyError)  # the cache miss was being handled
    [record] = caplog.records
    assert record.msg is error and record.exc_info[1] is error
    assert bars.bar_map._cache == {}
    bars.answers["get_bar"] = lambda *args: "bar"
    assert bars.bar_map["平安银行"] == "bar"
    assert bars.calls_to("get_bar") == [("000001.XSHE", DT, "1m")] * 2


def test_the_message_is_translated_then_formatted(bars, monkeypatch):
    bars.answers["get_bar"] = ValueError("x")
    monkeypatch.setattr(bar, "_", lambda text: "«" + text + "»")
    monkeypatch.setattr(bar.system_log, "disabled", True)
    with pytest.raises(KeyError) as raised:
        bars.bar_map["000001.XSHE"]
    assert raised.value.args == ("«id_or_symbols 000001.XSHE does not exist»",)


def test_errors_outside_the_exception_family_pass_unlogged(bars, caplog):
    bars.answers["get_bar"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        bars.bar_map["000001.XSHE"]
    assert caplog.records == [] and bars.bar_map._cache == {}


def test_errors_of_the_instrument_lookup_pass_unchanged(bars, caplog):
    error = RuntimeError("instruments down")
    bars.answers["instruments"] = error
    with pytest.raises(RuntimeError) as raised:
        bars.bar_map["000001.XSHE"]
    assert raised.value is error and not hasattr(error, "user_exc")
    assert caplog.records == []


def test_a_cache_that_fails_otherwise_than_by_key_error(bars):
    class BrokenCache(dict):
        def __getitem__(self, key):
            raise TypeError("broken cache")

    bars.bar_map._cache = BrokenCache()
    with pytest.raises(TypeError, match="broken cache"):
        bars.bar_map["000001.XSHE"]
    assert bars.calls_to("get_bar") == []


def test_reading_the_proxy_inside_the_fetch_is_guarded(bars, caplog):
    class Proxy:
        instruments = staticmethod(bars.proxy.instruments)

        @property
        def get_bar(self):
            raise AttributeError("no get_bar")

    bars.bar_map._data_proxy = Proxy()
    with pytest.raises(KeyError):
        bars.bar_map["000001.XSHE"]
    assert len(caplog.records) == 1


def test_a_key_outside_the_universe(bars):
    bars.env.update_universe(["IC2001"])
    assert "000001.XSHE" not in bars.bar_map
    assert bars.bar_map["000001.XSHE"].symbol == "000001.XSHE"


def test_membership_and_length_follow_the_universe(bars):
    bars.env.update_universe(["000001.XSHE", "IC2001"])
    assert "IC2001" in bars.bar_map and "IC" not in bars.bar_map and 5 not in bars.bar_map
    assert len(bars.bar_map) == 2 and bool(bars.bar_map) is True
    bars.answers["get_bar"] = None
    assert len(bars.bar_map) == 2
    bars.env.update_universe([])
    assert len(bars.bar_map) == 0 and not bars.bar_map
    assert bars.calls_to("instruments") == []


def test_keys_values_items_are_lazy_generators(bars):
    bars.env.update_universe(["000001.XSHE", "IC2001"])
    keys, values, items = bars.bar_map.keys(), bars.bar_map.values(), bars.bar_map.items()
    assert all(isinstance(g, types.GeneratorType) for g in (keys, values, items))
    assert list(keys) == ["000001.XSHE", "IC2001"]
    first = next(values)
    assert first.symbol == "000001.XSHE" and len(bars.calls_to("get_bar")) == 1
    assert [(key, value) for key, value in items] == [("000001.XSHE", first), ("IC2001", bars.bar_map["IC2001"])]
    assert len(bars.calls_to("get_bar")) == 2


def test_iteration_asks_the_engine_only_when_an_item_is_taken(bars):
    Environment.reset()
    generators = [bars.bar_map.keys(), bars.bar_map.values(), bars.bar_map.items()]
    for generator in generators:
        with pytest.raises(RuntimeError, match="no engine environment"):
            next(generator)


def test_each_generator_takes_the_universe_anew(bars):
    bars.env.update_universe(["000001.XSHE"])
    keys = bars.bar_map.keys()
    bars.env.update_universe(["IC2001"])
    assert list(keys) == ["IC2001"]


def test_an_error_in_one_lookup_ends_the_iteration(bars):
    bars.env.update_universe(["000001.XSHE", "unknown", "IC2001"])
    values = bars.bar_map.values()
    next(values)
    with pytest.raises(ValueError, match="invalid order book id or symbol: unknown"):
        next(values)
    assert list(values) == []


def test_iterating_the_map_itself_asks_for_key_zero(bars):
    with pytest.raises(ValueError, match=r"invalid key 0 \(use order_book_id please\)"):
        list(bars.bar_map)


@pytest.mark.parametrize("count, expected", [
    (0, "BarMap()"),
    (2, "BarMap(000001.XSHE, 000002.XSHE)"),
    (10, "BarMap(" + ", ".join("{:06d}.XSHE".format(i) for i in range(1, 11)) + ")"),
    (11, "BarMap(" + ", ".join("{:06d}.XSHE".format(i) for i in range(1, 11)) + " ...)"),
    (30, "BarMap(" + ", ".join("{:06d}.XSHE".format(i) for i in range(1, 11)) + " ...)"),
])
def test_repr(bars, count, expected):
    bars.env.update_universe(["{:06d}.XSHE".format(i) for i in range(1, count + 1)])
    assert repr(bars.bar_map) == expected and str(bars.bar_map) == expected
    assert bars.calls == []


def test_repr_needs_text_ids(bars):
    bars.env.update_universe([1, 2])
    with pytest.raises(TypeError):
        repr(bars.bar_map)


def test_python_subclasses(bars):
    class Upper(BarMap):
        def __getitem__(self, key):
            return ("upper", super().__getitem__(key.upper()))

        def keys(self):
            return iter(["ic2001"])

    sub = Upper(bars.proxy, "1m")
    sub.update_dt(DT)
    bars.env.update_universe(["ic2001"])
    assert sub["ic2001"][1].symbol == "IC2001"
    assert [value[0] for value in sub.values()] == ["upper"]
    assert [key for key, _ in sub.items()] == ["ic2001"]
    assert repr(sub) == "Upper(ic2001)"
    assert isinstance(sub, BarMap) and len(sub) == 1
