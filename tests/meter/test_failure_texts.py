"""The text of a failure that a handler of the meter returns is the
interpreter's formatted traceback of the error: the traceback header, the
frame of the method whose handler caught it first, and the error's own last
line, whether the error was raised by the meter's compiled code or by Python
code the method called."""
import logging

import pytest

from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter
from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeterZV import PerformanceMeterSTOCK

START, END = "20240101", "20240131"


def batch_of_bare_numbers(make_meter):
    meter = make_meter()
    assert meter.load(START, END) == (True, "load ok")
    return meter.batchMeasure([1, 2])


def record_without_income_text(make_meter):
    return PerformanceMeter().getValueListFromBackTestJson({})


def load_over_a_zero_close(make_meter):
    return make_meter({"000300.SH": [("20240102", 1.0), ("20240103", 0.0), ("20240104", 2.0)]}).load(START, END)


def stock_load_of_a_code_missing_from_the_source(make_meter):
    meter = PerformanceMeterSTOCK()
    meter.hq_api = lambda codes, **kwargs: {}
    return meter.load(START, END)


class FailingSource(PerformanceMeter):
    def get_index_price(self, symbol, start_date, end_date):
        raise ValueError("no closes for " + symbol)


def load_from_a_failing_source(make_meter):
    return FailingSource().load(START, END)


@pytest.mark.parametrize("call, method, frames, last_line", [
    (batch_of_bare_numbers, "batchMeasure", [], "TypeError: "),
    (record_without_income_text, "getValueListFromBackTestJson", [], "KeyError: 'everydayIncomeStr'"),
    (load_over_a_zero_close, "load", [], "ZeroDivisionError: float division by zero"),
    (stock_load_of_a_code_missing_from_the_source, "load", [], "KeyError: '000300.SH'"),
    (load_from_a_failing_source, "load", ["get_index_price"], "ValueError: no closes for 000300.SH"),
])  # fmt: skip
def test_a_failure_text_is_the_traceback_of_the_error(make_meter, call, method, frames, last_line, caplog):
    with caplog.at_level(logging.WARNING):
        flag, text = call(make_meter)
    assert flag is False
    lines = text.rstrip("\n").splitlines()
    assert lines[0] == "Traceback (most recent call last):"
    assert lines[1].endswith(", in " + method)
    called = [line.rpartition(", in ")[2] for line in lines[2:] if line.startswith('  File "')]
    assert called == frames
    assert lines[-1].startswith(last_line)
