"""Which way batchMeasure measures an index: in one native pass when the
meter runs the class's own methods, through the general loop when anything
it reaches by name is put in their place, or when code of a caller's could
run after the pass has read its inputs (a calendar other than the meter's,
a cached value that is not plain data). The module counts the indexes
measured each way under a name of its own (__batch_path_counts__)."""
import json

import pytest

from vesmira.data import SAMPLE_DIR
from vesmira.mod.korvane.modules.pzcelery_utils import PerformanceMeter as meter_module
from vesmira.mod.korvane.modules.pzcelery_utils import PerformanceMeterZV as stock_module
from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter
from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeterZV import PerformanceMeterSTOCK


@pytest.fixture(scope="module")
def value_list():
    backtest = json.loads((SAMPLE_DIR / "backtest.json").read_text(encoding="utf-8"))
    return PerformanceMeter().getValueListFromBackTestJson(backtest)[1]


class Plain(PerformanceMeter):
    pass


class WithOwnInit(PerformanceMeter):
    """Uses the override points a subclass is given: the constructor and the price source."""

    def __init__(self):
        super().__init__()
        self.fq = "pre"

    def get_index_price(self, symbol, start_date, end_date):
        return super().get_index_price(symbol, start_date, end_date)


class OverridesAMeasure(PerformanceMeter):
    def calculateBeta(self, value_list, measure_dict=None):
        return super().calculateBeta(value_list, measure_dict=measure_dict)


class OverridesASeries(PerformanceMeter):
    def getShouyiList(self, value_list, ratio=True, measure_dict=None):
        return super().getShouyiList(value_list, ratio, measure_dict)


class OverridesTheDayCount(PerformanceMeter):
    def countCalendarDays(self, start_date, end_date):
        return super().countCalendarDays(start_date, end_date)


class OverridesTheCalendar(PerformanceMeter):
    def get_all_trade_days(self):
        return super().get_all_trade_days()


class ComputesAField(PerformanceMeter):
    @property
    def market_ratio_dict(self):
        return self.__dict__["market_ratio_dict"]

    @market_ratio_dict.setter
    def market_ratio_dict(self, value):
        self.__dict__["market_ratio_dict"] = value


class LooksAttributesUp(PerformanceMeter):
    def __getattr__(self, name):
        raise AttributeError(name)


class CopiedByItsOwnCode:
    def __deepcopy__(self, memo):
        return self


# Each change may hand the run a cache of the caller's values.


def rebind_on_instance(meter, monkeypatch):
    meter.calculateYield = meter.calculateYield


def replace_in_table(meter, monkeypatch):
    sortino = meter.calculateSortino
    meter.measure_function["sortino"] = lambda value_list, measure_dict=None: sortino(value_list, measure_dict)


def replace_logger(meter, monkeypatch):
    meter.logger = type("Quiet", (), {"warn": lambda self, text: None, "info": lambda self, text: None})()


def rebind_calendar_on_instance(meter, monkeypatch):
    meter.get_all_trade_days = meter.get_all_trade_days


def wrap_calendar_function(module):
    def change(meter, monkeypatch):
        calendar = module.getAllTradeDays
        monkeypatch.setattr(module, "getAllTradeDays", lambda *market: calendar(*market))

    change.__name__ = f"wrap {module.__name__.rpartition('.')[2]}.getAllTradeDays"
    return change


def wrap_deepcopy(meter, monkeypatch):
    deepcopy = meter_module.copy.deepcopy
    monkeypatch.setattr(meter_module.copy, "deepcopy", lambda value, memo=None: deepcopy(value, memo))
    return {}


def plain_cache(meter, monkeypatch):
    return {"note": [1, 2.5, {"a": None, 3: "x", True: [[]]}], "yield": 0.25}


def cache_with_an_object(meter, monkeypatch):
    return {"note": CopiedByItsOwnCode()}


def paths():
    return dict(meter_module.__batch_path_counts__())


@pytest.mark.parametrize("cls, change, way", [
    (PerformanceMeter, None, "native"),
    (PerformanceMeterSTOCK, None, "native"),
    (Plain, None, "native"),
    (WithOwnInit, None, "native"),
    (PerformanceMeter, replace_logger, "native"),  # a run that fails nothing warns nothing
    (PerformanceMeter, plain_cache, "native"),
    (PerformanceMeterSTOCK, plain_cache, "native"),
    (OverridesAMeasure, None, "general"),
    (OverridesASeries, None, "general"),
    (OverridesTheDayCount, None, "general"),
    (ComputesAField, None, "general"),
    (LooksAttributesUp, None, "general"),
    (PerformanceMeter, rebind_on_instance, "general"),
    (PerformanceMeter, replace_in_table, "general"),
    # Code of a caller's that may run after the pass has read its inputs.
    (OverridesTheCalendar, None, "general"),
    (PerformanceMeter, rebind_calendar_on_instance, "general"),
    (PerformanceMeter, wrap_calendar_function(meter_module), "general"),
    (PerformanceMeterSTOCK, wrap_calendar_function(stock_module), "general"),
    (PerformanceMeter, wrap_calendar_function(stock_module), "native"),  # a calendar this meter never calls
    (PerformanceMeter, cache_with_an_object, "general"),
    (PerformanceMeter, wrap_deepcopy, "general"),
])  # fmt: skip
def test_the_way_an_index_is_measured(value_list, cls, change, way, monkeypatch):
    meter = cls()
    assert meter.load(value_list[0][0], value_list[-1][0]) == (True, "load ok")
    cache = change(meter, monkeypatch) if change else None
    before = paths()
    flag, report = meter.batchMeasure(value_list, measure_dict=cache)
    after = paths()
    assert flag is True and len(report[None]) == 38
    assert {w: after[w] - before[w] for w in after} == {w: int(w == way) for w in after}


def test_native_report_equals_the_general_one_on_the_sample_backtest(value_list):
    reports = []
    for cls in (PerformanceMeter, OverridesAMeasure):
        meter = cls()
        meter.load(value_list[0][0], value_list[-1][0])
        reports.append([repr(list(meter.batchMeasure(value_list)[1][None].items())) for _ in range(2)])
    assert reports[0] == reports[1]
