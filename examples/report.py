"""Performance report of a backtest against its benchmark index.

    python examples/report.py [BACKTEST_JSON] [--index CODE]

Reads a backtest record (a JSON object whose "everydayIncomeStr" holds the
daily total values as "YYYYMMDD;value" items joined by ","), loads the
benchmark's closes over the record's period, evaluates every measure of the
performance meter and prints one table. Without a path it reports the sample
backtest shipped with the package.
"""
import argparse
import json
import sys

from vesmira.data import SAMPLE_DIR
from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter


COUNT_KEYS = {"trade_times", "win_times", "loss_times"}


class ReportError(Exception):
    """A problem with the input that ends the report with one line."""


def read_value_list(path, meter):
    try:
        with open(path, encoding="utf-8") as handle:
            record = json.load(handle)
    except OSError as exc:
        raise ReportError(f"cannot read backtest record {path}: {exc.strerror}") from None
    except ValueError as exc:
        raise ReportError(f"backtest record {path} is not valid JSON: {exc}") from None
    if not isinstance(record, dict) or not isinstance(record.get("everydayIncomeStr"), str):
        raise ReportError(f"backtest record {path} has no everydayIncomeStr text")
    ok, value_list = meter.getValueListFromBackTestJson(record)
    if ok is False:
        last_line = value_list.strip().splitlines()[-1]
        raise ReportError(f"backtest record {path} has a malformed everydayIncomeStr: {last_line}")
    if len(value_list) < 2:
        raise ReportError(f"backtest record {path} holds fewer than two daily values")
    return value_list


def measure_table(value_list, index_code):
    """The rows (display name, key, value text) of every measure of one backtest."""
    meter = PerformanceMeter()
    start, end = value_list[0][0], value_list[-1][0]
    ok, message = meter.load(start, end, index_code)
    if ok is False:
        raise ReportError(f"cannot load benchmark {index_code} for {start}-{end}: {message}")
    ok, result = meter.batchMeasure(value_list)
    if ok is False:
        raise ReportError(f"measure run failed: {result.strip().splitlines()[-1]}")
    values = result.get(index_code, {})
    names = meter.getMeasureNameDict()
    percent_keys = set(meter.getPercentKeyList())
    rows = []
    for key in meter.getAllMeaureList():
        value = values.get(key)
        if value is None:
            text = "-"
        elif key in percent_keys:
            text = f"{value * 100:.2f}%"
        elif key in COUNT_KEYS:
            text = f"{value:.0f}"
        else:
            text = f"{value:.4f}"
        rows.append((names.get(key, key), key, text))
    return rows


def render(rows, title):
    # Chinese display names take two columns each on a terminal.
    def width(text):
        return sum(2 if ord(ch) > 0x2E7F else 1 for ch in text)

    name_width = max(width(name) for name, _, _ in rows)
    key_width = max(len(key) for _, key, _ in rows)
    lines = [title]
    for name, key, text in rows:
        lines.append(f"{name}{' ' * (name_width - width(name))}  {key:<{key_width}}  {text:>12}")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("record", nargs="?", help="backtest record (JSON); the shipped sample when left out")
    parser.add_argument("--index", default="000300.SH", help="benchmark index code (default 000300.SH)")
    args = parser.parse_args(argv)
    record = args.record or str(SAMPLE_DIR / "backtest.json")
    try:
        value_list = read_value_list(record, PerformanceMeter())
        rows = measure_table(value_list, args.index)
    except ReportError as exc:
        print(f"report: {exc}", file=sys.stderr)
        return 1
    label = args.record or "sample backtest (synthetic)"
    title = f"{label}: {value_list[0][0]}-{value_list[-1][0]}, {len(value_list)} days, benchmark {args.index}"
    print(render(rows, title))
    return 0


if __name__ == "__main__":
    sys.exit(main())
