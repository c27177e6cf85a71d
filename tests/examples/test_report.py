import datetime
import importlib.util
import json
import os
import pathlib
import signal
import subprocess
import sys
import warnings

import pytest

from vesmira.data import SAMPLE_DIR
from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter

REPORT = pathlib.Path(__file__).resolve().parents[2] / "examples" / "report.py"


@pytest.fixture(scope="module")
def report():
    spec = importlib.util.spec_from_file_location("report", REPORT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_sample_report_prints_every_measure_and_the_chart_path(report, tmp_path, monkeypatch, capsys, recwarn):
    monkeypatch.chdir(tmp_path)
    assert report.main([]) == 0
    lines = capsys.readouterr().out.splitlines()
    keys = [line.split()[-2] for line in lines[1:-1]]
    assert keys == PerformanceMeter().getAllMeaureList()
    names = PerformanceMeter().getMeasureNameDict()
    assert all(line.startswith(names[key]) for line, key in zip(lines[1:], keys))
    win_rate = next(line for line in lines if " win_rate " in line)
    assert win_rate.endswith("%")
    assert lines[-1] == "chart: ./backtest.png"
    assert (tmp_path / "backtest.png").read_bytes().startswith(b"\x89PNG")
    # The CJK font of the "report" extra has every glyph of the captions.
    assert [str(w.message) for w in recwarn if "missing from font" in str(w.message)] == []
    import matplotlib.pyplot as plt  # after the report chose its backend

    assert plt.get_fignums() == []


def test_report_of_a_given_record(report, tmp_path, capsys):
    record = tmp_path / "mine.json"
    values = [("20240102", 100.0), ("20240103", 102.0), ("20240104", 99.0), ("20240105", 101.0)]
    record.write_text(json.dumps({"everydayIncomeStr": ",".join(f"{d};{v}" for d, v in values)}))
    charts = tmp_path / "charts"
    charts.mkdir()
    assert report.main([str(record), "--chart-dir", str(charts)]) == 0
    out = capsys.readouterr().out
    assert out.splitlines()[0].startswith(f"{record}: 20240102-20240105, 4 days")
    assert "trade_times" in out and "3" in out.split("trade_times")[1].split()[0]
    assert out.splitlines()[-1] == f"chart: {charts / 'mine.png'}"
    assert [p.name for p in charts.iterdir()] == ["mine.png"]


def test_chart_record(report):
    value_list = report.read_value_list(str(SAMPLE_DIR / "backtest.json"), PerformanceMeter())
    meter, values = report.run_meter(value_list, "000300.SH")
    chart = report.chart_record(value_list, meter, values, "000300.SH", "the label", "stem")

    portfolio = chart["portfolio"]
    totals = [v for _, v in value_list]
    assert list(portfolio.index.strftime("%Y%m%d")) == [d for d, _ in value_list]
    assert (portfolio.unit_net_value * portfolio.units).tolist() == pytest.approx(totals, rel=1e-12)
    assert portfolio.unit_net_value.iloc[0] == 1.0
    closes = meter.market_price_list_dict["000300.SH"]
    benchmark = chart["benchmark_portfolio"].unit_net_value
    assert list(benchmark.index.strftime("%Y%m%d")) == [d for d, _ in closes]
    assert benchmark.tolist() == pytest.approx([c / closes[0][1] for _, c in closes], rel=1e-12)

    summary = chart["summary"]
    assert (summary["strategy_file"], summary["strategy_name"]) == ("the label", "stem")
    renamed = {"total_returns": "yield", "annualized_returns": "annual_yield", "sharpe": "sharpe_ratio",
               "benchmark_total_returns": "benchmark_yield", "benchmark_annualized_returns": "benchmark_annual_yield"}
    measures = ["alpha", "beta", "sortino", "information_ratio", "volatility", "tracking_error", "downside_risk",
                "max_drawdown"] + list(renamed)
    assert set(summary) == {"strategy_file", "strategy_name", *measures}
    assert {key: summary[key] for key in measures} == {key: values[renamed.get(key, key)] for key in measures}
    drawdown = chart["plots"]["drawdown"]
    assert drawdown.max() == 0 and drawdown.min() == pytest.approx(-values["max_drawdown"], abs=1e-4)


@pytest.mark.parametrize("make, problem", [(None, "does not exist"), (pathlib.Path.touch, "is not a directory")],
                         ids=["missing", "regular file"])
def test_a_chart_directory_that_is_none_ends_with_one_line(report, tmp_path, capsys, make, problem):
    chart_dir = tmp_path / "charts"
    if make:
        make(chart_dir)
    assert report.main(["--chart-dir", str(chart_dir)]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err == f"report: chart directory {chart_dir} {problem}\n"


def test_a_closed_output_ends_the_report_quietly(tmp_path):
    # `report.py | head`: the reader is gone before the table is written.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        run = subprocess.run([sys.executable, str(REPORT)], stdout=write_end, stderr=subprocess.PIPE, cwd=tmp_path,
                             timeout=300)
    finally:
        os.close(write_end)
    assert run.stderr == b""
    assert run.returncode == 128 + signal.SIGPIPE  # what a shell shows for a tool the pipe's signal ended


@pytest.mark.parametrize(
    "content, message",
    [
        (None, "cannot read backtest record"),
        ("{not json", "is not valid JSON"),
        pytest.param("[" * 100_000 + "]" * 100_000, "is not valid JSON: nested too deeply", id="deeply nested"),
        ('{"other": 1}', "has no everydayIncomeStr text"),
        ('{"everydayIncomeStr": "20240102;1,20240103;x"}', "has a malformed everydayIncomeStr"),
        ('{"everydayIncomeStr": "20240102;1"}', "fewer than two daily values"),
    ],
)
def test_bad_records_end_with_one_line(report, tmp_path, capsys, content, message):
    record = tmp_path / "backtest.json"
    if content is not None:
        record.write_text(content)
    assert report.main([str(record), "--chart-dir", str(tmp_path)]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert len(captured.err.splitlines()) == 1 and message in captured.err


def write_record(directory, items):
    record = directory / "record.json"
    record.write_text(json.dumps({"everydayIncomeStr": ",".join(items)}))
    return record


@pytest.mark.parametrize(
    "items, args, message",
    [
        # The meter takes the list as it stands: in file order this one's drawdown is 10%, in date order 25%.
        (["20240102;100", "20240104;90", "20240103;120", "20240105;110"], [],
         "dates out of order: item 2 '20240104;90' before item 3 '20240103;120'"),
        (["20240102;100", "20240102;101"], [],
         "the day 20240102 twice: item 1 '20240102;100', item 2 '20240102;101'"),
        (["20240102;100", "20241399;101"], [], "item 2 '20241399;101' has no calendar date written YYYYMMDD"),
        (["20230228;100", "20230229;101"], [], "item 2 '20230229;101' has no calendar date"),
        (["2024-01-02;100", "2024-01-03;101"], [], "item 1 '2024-01-02;100' has no calendar date"),
        (["20240102;100", " 20240103;101"], [], "item 2 ' 20240103;101' has no calendar date"),
        (["20240102;100", "２０２４０１０３;101"], [], "item 2 '２０２４０１０３;101' has no calendar date"),
        (["20240102;100", "20240103;0"], [], "item 2 '20240103;0' has no positive finite value"),
        (["20240102;-5", "20240103;100"], [], "item 1 '20240102;-5' has no positive finite value"),
        (["20240102;100", "20240103;nan"], [], "item 2 '20240103;nan' has no positive finite value"),
        (["20240102;100", "20240103;1e400"], [], "item 2 '20240103;1e400' has no positive finite value"),
        (["20240102;100", "20240103;" + "1" * 60 + "e999"], [], f"item 2 '20240103;{'1' * 28}...' has no positive"),
        # A weekend and one trading day: one measured day.
        (["20240106;100", "20240107;101", "20240108;102"], [],
         "fewer than two of the record's 3 days have a close of index 000300.SH"),
        (["20240106;100", "20240107;101", "20240108;102"], ["--index", ""],
         "fewer than two of the record's 3 days have a close of index 000300.SH"),
        (["20300102;100", "20300103;101"], [], "index 000300.SH has no closes for 20300102-20300103"),
        (["20240102;100", "20240103;101"], ["--index", "000000.XX"],
         "index 000000.XX has no closes for 20240102-20240103"),
        # Codes that would name a file of closes other than the index's own.
        (["20240102;100", "20240103;101"], ["--index", "../index/000300.SH"],
         "index ../index/000300.SH has no closes for 20240102-20240103"),
        (["20240102;100", "20240103;101"], ["--index", "./000300.SH"],
         "index ./000300.SH has no closes for 20240102-20240103"),
        (["20240102;100", "20240103;101"], ["--index", str(SAMPLE_DIR / "index" / "000300.SH")],
         f"index {SAMPLE_DIR / 'index' / '000300.SH'} has no closes for 20240102-20240103"),
        (["20240102;100", "20240103;101"], ["--index", "000300.SH\n"],
         "index '000300.SH\\n' has no closes for 20240102-20240103"),
    ],
)
def test_records_the_meter_would_measure_wrongly_are_refused(report, tmp_path, capsys, items, args, message):
    record = write_record(tmp_path, items)
    assert report.main([str(record), "--chart-dir", str(tmp_path), *args]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.startswith("report: ") and captured.err.count("\n") == 1
    assert message in captured.err
    assert not (tmp_path / "record.png").exists()


class DailyRecord:
    """Items on consecutive calendar days, values rising by one; made when the
    record is written (pytest walks a parameter that is a long list)."""

    def __init__(self, first, count):
        self.first, self.count = datetime.date.fromisoformat(first), count

    def days(self):
        return [(self.first + datetime.timedelta(days=i)).strftime("%Y%m%d") for i in range(self.count)]

    def __iter__(self):
        return (f"{day};{1000 + i}" for i, day in enumerate(self.days()))


def index_close_days(code="000300.SH"):
    rows = (SAMPLE_DIR / "index" / f"{code}.csv").read_text().split()[1:]
    return {row.split(",")[0] for row in rows}


LONG_RECORD = DailyRecord("2008-01-01", 100_000)
LONG_MEASURED = len(set(LONG_RECORD.days()) & index_close_days())


def strict_arithmetic(function):
    """function, with numpy's RuntimeWarnings raised as errors."""
    def call(*args):
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)
            return function(*args)
    return call


@pytest.mark.parametrize(
    "items, args, title, measures",
    [
        (["20240102;100", "20240103;120", "20240104;90", "20240105;110"], [],
         "20240102-20240105, 4 days measured, benchmark 000300.SH",
         {"max_drawdown": "25.00%", "trade_times": "3", "yield": "0.1000"}),
        # New Year's Day has no close: the meter measures 110 -> 121, not 100 -> 121.
        (["20240101;100", "20240102;110", "20240103;121"], [],
         "20240101-20240103, 2 days measured, 1 left out without an index close (20240101), benchmark 000300.SH",
         {"yield": "0.1000", "trade_times": "1"}),
        (["20240102;100", "20240103;101", "20240104;102.01"], ["--index", ""],
         "20240102-20240104, 3 days measured, benchmark 000300.SH",
         {"yield": "0.0201", "trade_times": "2"}),
        (["20240102;100", "20240103;101", "20240104;102.01"], ["--index", "000905.SH"],
         "20240102-20240104, 3 days measured, benchmark 000905.SH", {"yield": "0.0201"}),
        (LONG_RECORD, [],
         f"20080101-22811015, {LONG_MEASURED} days measured, {100_000 - LONG_MEASURED} left out without an index "
         "close (20080101, 20080105, 20080106, ...), benchmark 000300.SH",
         {"trade_times": str(LONG_MEASURED - 1)}),
    ],
    ids=["date order", "new year", "empty index", "other index", "100000 days"],
)
def test_records_are_reported_with_the_days_measured(report, tmp_path, capsys, monkeypatch, items, args, title,
                                                     measures):
    monkeypatch.setattr(report, "chart_record", strict_arithmetic(report.chart_record))
    record = write_record(tmp_path, items)
    assert report.main([str(record), "--chart-dir", str(tmp_path), *args]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"{record}: {title}"
    table = {line.split()[-2]: line.split()[-1] for line in lines[1:-1]}
    assert {key: table[key] for key in measures} == measures
    assert lines[-1] == f"chart: {tmp_path / 'record.png'}"


def test_a_record_with_a_byte_order_mark_is_read(report, tmp_path, capsys):
    record = tmp_path / "record.json"
    record.write_bytes(b"\xef\xbb\xbf" + json.dumps({"everydayIncomeStr": "20240102;100,20240103;101"}).encode())
    assert report.main([str(record), "--chart-dir", str(tmp_path)]) == 0
    assert capsys.readouterr().out.startswith(f"{record}: 20240102-20240103, 2 days measured")


def test_the_chart_shows_the_days_measured(report):
    value_list = [("20240101", 100.0), ("20240102", 110.0), ("20240103", 121.0), ("20240106", 90.0),
                  ("20240108", 99.0)]
    meter, values = report.run_meter(value_list, "000300.SH")
    chart = report.chart_record(value_list, meter, values, "000300.SH", "label", "stem")
    portfolio = chart["portfolio"]
    assert list(portfolio.index.strftime("%Y%m%d")) == ["20240102", "20240103", "20240108"]
    assert portfolio.unit_net_value.tolist() == pytest.approx([1.0, 1.1, 0.9])
    assert chart["plots"]["drawdown"].min() == pytest.approx(-values["max_drawdown"], abs=1e-4)
