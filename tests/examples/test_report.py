import importlib.util
import json
import pathlib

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


def test_a_missing_chart_directory_ends_with_one_line(report, tmp_path, capsys):
    assert report.main(["--chart-dir", str(tmp_path / "missing")]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err == f"report: chart directory {tmp_path / 'missing'} does not exist\n"


@pytest.mark.parametrize(
    "content, message",
    [
        (None, "cannot read backtest record"),
        ("{not json", "is not valid JSON"),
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
