"""Which way batchMeasure measures an index: in one native pass when the
meter runs the class's own methods, through the general loop when anything
it reaches by name is put in their place. The module counts the indexes
measured each way under a name of its own (__batch_path_counts__)."""
import json

import pytest

from vesmira.data import SAMPLE_DIR
from vesmira.mod.korvane.modules.pzcelery_utils import PerformanceMeter as meter_module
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


def rebind_on_instance(meter):
    meter.calculateYield = meter.calculateYield


def replace_in_table(meter):
    sortino = meter.calculateSortino
    meter.measure_function["sortino"] = lambda value_list, measure_dict=None: sortino(value_list, measure_dict)


def replace_logger(meter):
    meter.logger = type("Quiet", (), {"warn": lambda self, text: None, "info": lambda self, text: None})()


def paths():
    return dict(meter_module.__batch_path_counts__())


@pytest.mark.parametrize("cls, change, way", [
    (PerformanceMeter, None, "native"),
    (PerformanceMeterSTOCK, None, "native"),
    (Plain, None, "native"),
    (WithOwnInit, None, "native"),
    (PerformanceMeter, replace_logger, "native"),  # a run that fails nothing warns nothing
    (OverridesAMeasure, None, "general"),
    (OverridesASeries, None, "general"),
    (OverridesTheDayCount, None, "general"),
    (ComputesAField, None, "general"),
    (LooksAttributesUp, None, "general"),
    (PerformanceMeter, rebind_on_instance, "general"),
    (PerformanceMeter, replace_in_table, "general"),
])  # fmt: skip
def test_the_way_an_index_is_measured(value_list, cls, change, way):
    meter = cls()
    assert meter.load(value_list[0][0], value_list[-1][0]) == (True, "load ok")
    if change:
        change(meter)
    before = paths()
    flag, report = meter.batchMeasure(value_list)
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
