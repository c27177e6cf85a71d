"""A running engine environment around a recording data proxy.

The `engine` fixture makes the engine environment current (a daily backtest
at 2020-01-02 10:00 by default) with a `RecordingProxy` as its data proxy,
and ends it after the test. `engine.calls` lists every call that reached the
data proxy or its data source, as (name, *args); `engine.answers` sets what
a call answers (a value, or a function of the call's arguments).
"""
import datetime
import types

import pytest

from zvquant.const import RUN_TYPE
from zvquant.data_proxy import Instrument
from zvquant.environment import Environment

NOW = datetime.datetime(2020, 1, 2, 10, 0)


class Instruments:
    stock = Instrument("000001.XSHE", "平安银行", "CS")
    index = Instrument("000905.XSHG", "中证500", "INDX")
    future = Instrument("IC2001", "IC2001合约", "Future", type="futures", underlying_symbol="IC")
    option = Instrument("10002000", "50ETF购1月", "Option", type="option")
    bond = Instrument("019547.XSHG", "国债", "Bond")  # traded in none of the accounts

    @classmethod
    def all(cls):
        return [cls.stock, cls.index, cls.future, cls.option, cls.bond]


class RecordingProxy:
    def __init__(self, calls, answers):
        self.calls = calls
        self.answers = answers
        self._data_source = types.SimpleNamespace(is_st=self._recorded("is_st"))
        for name in ("get_bar", "get_prev_close", "get_prev_settlement", "get_previous_trading_date",
                     "fast_history"):
            setattr(self, name, self._recorded(name))
        self.known = {}
        for instrument in Instruments.all():
            self.known[instrument.order_book_id] = self.known[instrument.symbol] = instrument
        answers.setdefault("instruments", self.known.get)
        self.instruments = self._recorded("instruments")

    def _recorded(self, name):
        def call(*args):
            self.calls.append((name,) + args)
            answer = self.answers.get(name)
            if isinstance(answer, BaseException):
                raise answer
            return answer(*args) if callable(answer) else answer
        return call


class Engine:
    def __init__(self):
        self.calls = []
        self.answers = {}
        self.proxy = RecordingProxy(self.calls, self.answers)
        config = types.SimpleNamespace(base=types.SimpleNamespace(frequency="1d", run_type=RUN_TYPE.BACKTEST))
        self.env = Environment(config=config, data_proxy=self.proxy, calendar_dt=NOW)
        self.i = Instruments

    def run(self, frequency="1d", run_type=RUN_TYPE.BACKTEST):
        self.env.config.base.frequency = frequency
        self.env.config.base.run_type = run_type
        return self

    def calls_to(self, name):
        return [call[1:] for call in self.calls if call[0] == name]


@pytest.fixture
def engine():
    yield Engine()
    Environment.reset()


class RaisingRow(dict):
    """A dict row whose lookups of some keys raise a chosen exception."""

    def __init__(self, data, raising):
        super().__init__(data)
        self.raising = raising
        self.read = []

    def __getitem__(self, key):
        self.read.append(key)
        if key in self.raising:
            raise self.raising[key]
        return super().__getitem__(key)

    def get(self, key, default=None):
        self.read.append(key)
        if key in self.raising:
            raise self.raising[key]
        return super().get(key, default)


@pytest.fixture
def raising_row():
    return RaisingRow
