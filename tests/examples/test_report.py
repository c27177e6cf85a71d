import importlib.util
import json
import pathlib

import pytest

from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter

REPORT = pathlib.Path(__file__).resolve().parents[2] / "examples" / "report.py"


@pytest.fixture(scope="module")
def report():
    spec = importlib.util.spec_from_file_location("report", REPORT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_sample_report_prints_every_measure(report, capsys):
    assert report.main([]) == 0
    lines = capsys.readouterr().out.splitlines()
    keys = [line.split()[-2] for line in lines[1:]]
    assert keys == PerformanceMeter().getAllMeaureList()
    names = PerformanceMeter().getMeasureNameDict()
    assert all(line.startswith(names[key]) for line, key in zip(lines[1:], keys))
    win_rate = next(line for line in lines if " win_rate " in line)
    assert win_rate.endswith("%")


def test_report_of_a_given_record(report, tmp_path, capsys):
    record = tmp_path / "backtest.json"
    values = [("20240102", 100.0), ("20240103", 102.0), ("20240104", 99.0), ("20240105", 101.0)]
    record.write_text(json.dumps({"everydayIncomeStr": ",".join(f"{d};{v}" for d, v in values)}))
    assert report.main([str(record)]) == 0
    out = capsys.readouterr().out
    assert out.splitlines()[0].startswith(f"{record}: 20240102-20240105, 4 days")
    assert "trade_times" in out and "3" in out.split("trade_times")[1].split()[0]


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
    assert report.main([str(record)]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert len(captured.err.splitlines()) == 1 and message in captured.err
