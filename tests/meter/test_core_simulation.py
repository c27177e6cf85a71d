import logging

import pytest

START, END = "20240101", "20240131"
DAYS = ["20240102", "20240103", "20240104", "20240105", "20240108", "20240109"]


def closes_with_returns(*returns, start=100.0):
    closes = [start]
    for r in returns:
        closes.append(closes[-1] * (1 + r))
    return list(zip(DAYS, closes))


def test_new_meter_simulates_nothing(make_meter, caplog):
    with caplog.at_level(logging.INFO):
        assert make_meter().simulateBenchMark() == (True, {})
    assert caplog.records == []


def test_defaults_with_two_returns(make_meter):
    meter = make_meter({"000300.SH": closes_with_returns(0.01, -0.02)})
    meter.load(START, END)
    ratios = [r for _, r in meter.market_ratio_list]
    flag, result = meter.simulateBenchMark()
    points = result["000300.SH"]
    second = 100000.0 * (1 - 0.001) * (1 + ratios[0])
    assert points == [(DAYS[0], 100000.0), (DAYS[1], second), (DAYS[2], second * (1 + ratios[1]) * (1 - 0.001))]
    assert meter.getBenchMarkValueList() is points and meter.getAllBenchMarkValueList() is result


def test_one_trading_date(make_meter):
    meter = make_meter({"000300.SH": closes_with_returns()})
    meter.load(START, END)
    assert meter.simulateBenchMark(1000, 0.5, 0.25) == (True, {"000300.SH": [(DAYS[0], 750.0)]})


def test_integer_arguments_keep_their_arithmetic(make_meter):
    meter = make_meter({"000300.SH": closes_with_returns()})
    meter.load(START, END)
    [(date, value)] = meter.simulateBenchMark(1000, 0, 0)[1]["000300.SH"]
    assert value == 1000 and type(value) is int


def test_zero_commissions_compound_the_returns(make_meter):
    meter = make_meter({"000300.SH": closes_with_returns(0.1, 0.1, -0.5)})
    meter.load(START, END)
    points = meter.simulateBenchMark(cache=10.0, buy_commission=0.0, sell_commission=0.0)[1]["000300.SH"]
    assert [v for _, v in points] == pytest.approx([10.0, 11.0, 12.1, 6.05])


def test_two_indices_start_from_the_same_capital(make_meter):
    meter = make_meter({"A": closes_with_returns(0.5), "B": closes_with_returns(-0.5, 0.1)})
    meter.load(START, END, ["A", "B"])
    meter.checkAndPreIndexOk("A")
    flag, result = meter.simulateBenchMark(100.0, 0.0, 0.0)
    assert list(result) == ["A", "B"]
    assert result["A"][0][1] == result["B"][0][1] == 100.0
    assert meter.date_list is meter.date_list_dict["B"]


def test_codes_after_a_failed_load_are_skipped(make_meter, caplog):
    meter = make_meter({"X": closes_with_returns(0.1), "Z": closes_with_returns(0.1)})
    meter.load(START, END, ["X", "Y", "Z"])
    with caplog.at_level(logging.INFO):
        flag, result = meter.simulateBenchMark()
    assert flag is True and list(result) == ["X"]
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.INFO] == [
        "prepare index not ok,code:Y", "prepare index not ok,code:Z"]


def test_untrimmed_series_are_simulated_after_a_batch(make_meter):
    meter = make_meter({"000300.SH": closes_with_returns(0.1, 0.1)})
    meter.load(START, END)
    meter.batchMeasure([(DAYS[2], 1.0)], white_list=["trade_times"])
    assert meter.date_list == [DAYS[2]]
    assert len(meter.simulateBenchMark()[1]["000300.SH"]) == 3


def test_empty_index_fails_and_keeps_what_was_done(make_meter):
    meter = make_meter({"A": closes_with_returns(0.1), "B": [("20240106", 1.0)]})
    meter.load(START, END, ["A", "B"])
    flag, text = meter.simulateBenchMark()
    assert flag is False and "IndexError" in text
    assert list(meter.market_value_list_dict) == ["A"] and meter.market_value_list == []


def test_each_call_gives_a_new_dict(make_meter):
    meter = make_meter()
    meter.load(START, END)
    first = meter.simulateBenchMark()[1]
    second = meter.simulateBenchMark()[1]
    assert first is not second and first == second and list(first) == ["000300.SH"]


def test_non_numeric_argument_fails(make_meter):
    meter = make_meter()
    meter.load(START, END)
    flag, text = meter.simulateBenchMark(cache="lots")
    assert flag is False and "TypeError" in text
