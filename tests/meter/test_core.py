import pytest

import vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter as module
from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter

TABLE = [
    ("standard", "calculateStandard"), ("win_rate", "calculateWinRate"),
    ("benchmark_win_rate", "calculateBenchmarkWinRate"), ("annual_yield", "calculateAnnualizedReturns"),
    ("max_drawdown", "calculateMaxDrawdown"), ("alpha", "calculateAlpha"),
    ("win_loss_ratio", "calculateAssetWinLossRatio"), ("beta", "calculateBeta"),
    ("sharpe_ratio", "calculateSharpeRatio"), ("information_ratio", "calculateInformationRatio"),
    ("volatility", "calculateVolatility"), ("benchmark_volatility", "calculateBenchmarkVolatility"),
    ("max_volatility", "calculateMaxVolatility"), ("trade_times", "calculateTradeTimes"),
    ("win_times", "calculateWinTimes"), ("loss_times", "calculateLossTimes"),
    ("average_loss_yield", "calculateAverageLossYield"), ("average_win_yield", "calculateAverageWinYield"),
    ("average_win_loss_ratio", "calculateAverageWinLossRatio"), ("top5Win_ratio", "calculateTopPercentIncomeRatio"),
    ("beta+", "calculateDualBeta"), ("beta-", "calculateDualBeta"), ("alpha+", "calculateDualAlpha"),
    ("alpha-", "calculateDualAlpha"), ("treynor_ratio", "calculateTreynorRatio"),
    ("kelly_score", "calculateKellyScore"), ("calmar_ratio", "calculateCalmarRatio"),
    ("benchmark_annual_yield", "calculateBenchAnnuaReturns"), ("benchmark_yield", "calculateBenchYield"),
    ("yield", "calculateYield"), ("tracking_error", "calculateTrackingError"),
    ("downside_risk", "calculateDownsideRisk"), ("sortino", "calculateSortino"),
    ("average_yield", "calculateAverageYield"), ("average_extra_yield", "calculateAverage_Extra_Yield"),
    ("exceed_annual_yield", "calcExceedAnnualYield"), ("stock_score", "calculateStockScore"),
    ("futures_score", "calculateFuturesScore"),
]
KEYS = [key for key, _ in TABLE]
FUNCTION_ORDER = [
    "standard", "alpha", "alpha+", "alpha-", "beta", "beta+", "beta-", "volatility", "benchmark_volatility",
    "max_volatility", "treynor_ratio", "kelly_score", "information_ratio", "sharpe_ratio", "annual_yield",
    "benchmark_yield", "yield", "win_rate", "benchmark_win_rate", "average_loss_yield", "average_win_yield",
    "average_win_loss_ratio", "win_times", "loss_times", "trade_times", "max_drawdown", "win_loss_ratio",
    "calmar_ratio", "top5Win_ratio", "benchmark_annual_yield", "tracking_error", "downside_risk", "sortino",
    "average_yield", "average_extra_yield", "exceed_annual_yield", "stock_score", "futures_score",
]


def test_module_namespace():
    names = [n for n in vars(module) if not n.startswith("__") or n == "__test__"]
    assert names == ["traceback", "np", "pd", "math", "copy", "system_log", "getAllTradeDays", "get_price",
                     "PerformanceMeter", "__test__"]
    assert module.__test__ == {}
    assert PerformanceMeter.__doc__ == "\n    各类指标计算类\n    "
    assert PerformanceMeter.__bases__ == (object,)


def test_new_meter_state():
    meter = PerformanceMeter()
    assert vars(meter) == {
        "index_code_list": [], "market_ratio_dict": {}, "market_price_dict": {}, "market_price_list": [],
        "market_value_list": [], "market_ratio_list": [], "date_list": [],
        "market_ratio_dict_dict": {}, "market_price_dict_dict": {}, "market_price_list_dict": {},
        "market_value_list_dict": {}, "market_ratio_list_dict": {}, "date_list_dict": {},
        "hq_api": module.get_price, "logger": module.system_log, "fq": "post", "default_index": "000300.SH",
        "calculate_no_index": False, "calendarDays": None, "risk_free_rate": 0.0325,
        "measure_list": KEYS, "measure_function": meter.measure_function,
    }
    assert list(meter.measure_function) == FUNCTION_ORDER
    for key, method in TABLE:
        assert meter.measure_function[key] == getattr(meter, method)
    with pytest.raises(TypeError):
        PerformanceMeter(1)


def test_table_operations():
    meter = PerformanceMeter()
    keys = meter.getAllMeaureList()
    assert keys is meter.measure_list
    keys.append("extra")
    assert meter.getAllMeaureList()[-1] == "extra"
    assert meter.getMeasureFunction("beta+") == meter.getMeasureFunction("beta-") == meter.calculateDualBeta
    assert meter.getMeasureFunction("Beta") is None
    with pytest.raises(TypeError):
        meter.getMeasureFunction(["beta"])
    assert meter.clearMeasure() is None


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, KEYS),
        ({"white_list": ["yield", "nope", "yield"]}, ["yield", "nope", "yield"]),
        ({"black_list": ["alpha"]}, [k for k in KEYS if k != "alpha"]),
        ({"white_list": ["alpha"], "black_list": ["alpha"]}, []),
    ],
)
def test_white_measure_list(kwargs, expected):
    meter = PerformanceMeter()
    white = list(kwargs.get("white_list", []))
    assert meter.getWhiteMeasureList(**kwargs) == expected
    assert kwargs.get("white_list", []) == white  # arguments are not changed


def test_white_list_without_length_raises():
    with pytest.raises(TypeError):
        PerformanceMeter().getWhiteMeasureList(white_list=5)


def test_percent_keys_are_a_new_list_each_call():
    meter = PerformanceMeter()
    first = meter.getPercentKeyList()
    assert first == ["win_rate", "benchmark_win_rate", "annual_yield", "max_drawdown", "alpha"]
    second = meter.getPercentKeyList()
    assert second == first and second is not first and meter.percent_key_list is second


def test_initialisers_rebind_and_leave_filed_objects():
    meter = PerformanceMeter()
    meter.date_list.append("20240102")
    old = meter.date_list
    meter.date_list_dict["X"] = old
    meter.init_oneIndexData()
    assert meter.date_list == [] and meter.date_list_dict["X"] is old and old == ["20240102"]
    meter.init_allIndexData()
    assert meter.date_list_dict == {}


def test_docstrings():
    framed = {
        "getAllMeaureList": "现在支持的指标", "getMeasureFunction": "返回指标对应的函数名称",
        "getWhiteMeasureList": "获取需要计算的指标列表，顺序很重要",
        "getValueListFromBackTestJson": "获取回测结果的everydayIncomeStr字段的[(date, value),()]",
        "norm2standar": "将date_str:yyyyMMdd转为 yyyy-MM-dd 00:00:00",
        "modValueList": "删除与指数不一样的日期, 如果无指数数据直接返回",
        "getDeltaShouyiList": "计算 每日(策略收益率-基准收益率)", "getDeltaValueList": "计算 每日扣去大盘的资产曲线",
        "getMeasureNameDict": "不同指标对应的中文名称", "getMeasureDescription": "对不同指标的解释",
    }
    for name, text in framed.items():
        assert getattr(PerformanceMeter, name).__doc__ == "\n        " + text + "\n        ", name
    assert PerformanceMeter.getPercentKeyList.__doc__ == "返回需要转换为百分比的字段名称"
    assert PerformanceMeter.getShouyiList.__doc__ == (
        "\n        计算前后天的收益, value_list:[(date, value)]\n        ratio = True: 表示计算收益率"
        "\n        ratio = False: 表示计算收益额\n        ")
    assert PerformanceMeter.countCalendarDays.__doc__ == "计算开始和计算之间内的交易天数\n        "


def test_names_and_descriptions():
    meter = PerformanceMeter()
    names = meter.getMeasureNameDict()
    assert set(names) == set(KEYS) and len(names) == 38
    assert list(names)[:3] == ["standard", "yield", "annual_yield"]
    assert list(names)[-2:] == ["stock_score", "futures_score"]
    assert names["beta+"] == "贝塔+" and names["max_drawdown"] == "历史最大回撤"
    again = meter.getMeasureNameDict()
    assert again == names and again is not names and meter.measure_name_dict is again

    descriptions = meter.getMeasureDescription()
    assert set(descriptions) == set(KEYS) and meter.measure_descp is descriptions
    assert list(descriptions)[:5] == ["standard", "yield", "annual_yield", "average_yield", "benchmark_yield"]
    assert descriptions["exceed_annual_yield"] == "超额年化收益率"
    assert descriptions["max_drawdown"] == "最大回撤"
    assert "\u2212" in descriptions["treynor_ratio"] and "\u2013" in descriptions["kelly_score"]


def test_subclass_overrides_are_bound_in_the_table():
    class Mine(PerformanceMeter):
        def calculateYield(self, value_list, measure_dict=None):
            return (True, 0.5)

    meter = Mine()
    assert meter.getMeasureFunction("yield")([]) == (True, 0.5)


def test_subclass_of_a_subclass_from_another_extension_module():
    from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeterZV import PerformanceMeterSTOCK

    meter = PerformanceMeterSTOCK()
    assert isinstance(meter, PerformanceMeter)
    assert meter.fq == "pre" and meter.getAllMeaureList() == KEYS
