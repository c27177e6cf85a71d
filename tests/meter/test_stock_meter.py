import pandas as pd
import pytest

from vesmira.mod.korvane.modules.pzcelery_utils import PerformanceMeterZV as zv
from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter
from vesmira.mod.stock.research_api import get_price_stock


class RecordingSource:
    """A stock price source that answers like get_price_stock and records its calls."""

    def __init__(self, frames):
        self.frames = frames
        self.calls = []

    def __call__(self, codes, **kwargs):
        self.calls.append((codes, kwargs))
        return {code: self.frames[code] for code in codes if code in self.frames}


def frame(closes):
    index = pd.DatetimeIndex(pd.to_datetime(list(closes), format="%Y%m%d"))
    return pd.DataFrame({"close": list(closes.values())}, index=index)


def test_module_and_class_shape():
    names = [n for n in vars(zv) if not n.startswith("__")]
    assert names == ["pd", "PerformanceMeter", "getAllTradeDays", "get_price_stock", "PerformanceMeterSTOCK"]
    assert zv.PerformanceMeterSTOCK.__bases__ == (PerformanceMeter,)
    assert zv.PerformanceMeterSTOCK.__doc__ == "\n    初始化\n    "


def test_constructor_sets_stock_source_and_pre_adjustment():
    meter = zv.PerformanceMeterSTOCK()
    assert meter.hq_api is get_price_stock
    assert meter.fq == "pre"


def test_instances_do_not_share_source_or_adjustment():
    stock, base = zv.PerformanceMeterSTOCK(), PerformanceMeter()
    stock.fq = None
    other = zv.PerformanceMeterSTOCK()
    assert other.fq == "pre"
    assert base.hq_api is not stock.hq_api


def test_constructor_takes_no_argument():
    with pytest.raises(TypeError):
        zv.PerformanceMeterSTOCK(1)


def test_index_price_asks_for_one_code_in_a_list_and_selects_it():
    meter = zv.PerformanceMeterSTOCK()
    meter.hq_api = source = RecordingSource({"000300.SH": frame({"20240102": 10.0, "20240103": 11.0})})
    closes = meter.get_index_price("000300.SH", start_date="20240101", end_date="20240131")
    assert list(closes) == [10.0, 11.0]
    assert list(closes.index.strftime("%Y%m%d")) == ["20240102", "20240103"]
    assert source.calls == [
        (["000300.SH"], {"start_date": "20240101", "end_date": "20240131", "fields": ["close"], "fq": "pre"})
    ]


def test_index_price_of_an_empty_frame_is_an_empty_series():
    meter = zv.PerformanceMeterSTOCK()
    meter.hq_api = RecordingSource({"X.SH": frame({})})
    closes = meter.get_index_price("X.SH", "20240101", "20240131")
    assert isinstance(closes, pd.Series) and len(closes) == 0


def test_index_price_without_the_code_in_the_result_raises():
    meter = zv.PerformanceMeterSTOCK()
    meter.hq_api = RecordingSource({})
    with pytest.raises(KeyError):
        meter.get_index_price("000300.SH", "20240101", "20240131")


def test_trade_days_are_the_callers_own():
    meter = zv.PerformanceMeterSTOCK()
    first = meter.get_all_trade_days()
    first.append("29991231")
    second = meter.get_all_trade_days()
    assert second == first[:-1] and "20240102" in second


def test_python_subclass_overrides_take_effect():
    class Fixed(zv.PerformanceMeterSTOCK):
        def get_all_trade_days(self):
            return ["20240102"]

    meter = Fixed()
    assert meter.fq == "pre" and meter.get_all_trade_days() == ["20240102"]


def test_load_reaching_today_goes_unadjusted_then_back_to_pre():
    meter = zv.PerformanceMeterSTOCK()
    meter.hq_api = source = RecordingSource({"000300.SH": frame({"20240102": 10.0, "20240103": 11.0})})
    today = pd.Timestamp.now().strftime("%Y%m%d")
    assert meter.load("20240101", today)[0] is True
    assert meter.fq is None
    assert meter.load("20240101", "20240131") == (True, "load ok")
    assert [call[1]["fq"] for call in source.calls] == [None, "pre"]
    assert meter.fq == "pre"


def test_load_from_the_stock_source_and_calendar():
    meter = zv.PerformanceMeterSTOCK()
    assert meter.load("20240102", "20240110") == (True, "load ok")
    assert meter.date_list[:3] == ["20240102", "20240103", "20240104"]
    assert meter.index_code_list == ["000300.SH"]
