"""Performance report of a backtest against its benchmark index.

    python examples/report.py [BACKTEST_JSON] [--index CODE] [--chart-dir DIR]

Reads a backtest record (a JSON object whose "everydayIncomeStr" holds the
daily total values as "YYYYMMDD;value" items joined by ","), loads the
benchmark's closes over the record's period, evaluates every measure of the
performance meter and prints one table. Then it draws the result chart (net
values against the benchmark, the measures, the drawdown from the running
high) into DIR/<record name>.png and prints that path. Without a path it
reports the sample backtest shipped with the package.
"""
import argparse
import json
import os
import pathlib
import sys

import matplotlib

matplotlib.use("Agg")  # before pyplot is first imported: the chart is only written to a file

import pandas as pd  # noqa: E402

from vesmira.data import SAMPLE_DIR  # noqa: E402
from vesmira.mod.analyser.plot import plot_result  # noqa: E402
from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter  # noqa: E402


COUNT_KEYS = {"trade_times", "win_times", "loss_times"}

# Chart measures under another key of the meter's batch; the rest share their key.
CHART_KEYS = {
    "total_returns": "yield",
    "annualized_returns": "annual_yield",
    "benchmark_total_returns": "benchmark_yield",
    "benchmark_annualized_returns": "benchmark_annual_yield",
    "sharpe": "sharpe_ratio",
}
CHART_SAME_KEYS = ["alpha", "beta", "sortino", "information_ratio", "volatility", "tracking_error",
                   "downside_risk", "max_drawdown"]

# The chart's Chinese captions need a CJK font, which a fresh machine lacks:
# Noto Sans CJK (SIL Open Font License), from the noto-cjk-sans-otc package
# that the "report" extra installs.
CJK_FAMILY = "Noto Sans CJK SC"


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


def run_meter(value_list, index_code):
    """The meter loaded with the benchmark, and the batch values of every measure."""
    meter = PerformanceMeter()
    start, end = value_list[0][0], value_list[-1][0]
    ok, message = meter.load(start, end, index_code)
    if ok is False:
        raise ReportError(f"cannot load benchmark {index_code} for {start}-{end}: {message}")
    ok, result = meter.batchMeasure(value_list)
    if ok is False:
        raise ReportError(f"measure run failed: {result.strip().splitlines()[-1]}")
    return meter, result.get(index_code, {})


def measure_table(meter, values):
    """The rows (display name, key, value text) of every measure of one backtest."""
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


def dated(pairs):
    """A float series of ("YYYYMMDD", number) pairs, indexed by date."""
    dates = pd.to_datetime([date for date, _ in pairs], format="%Y%m%d")
    return pd.Series([value for _, value in pairs], index=pd.DatetimeIndex(dates), dtype=float)


def chart_record(value_list, meter, values, index_code, label, name):
    """The chart's input: the strategy's net values (the total values over the
    first one, held in that many units), the benchmark's closes over its first
    close, the batch measures under the chart's keys, and one series of the
    strategy's own below the chart: its drawdown from the running high."""
    totals = dated(value_list)
    first = totals.iloc[0]
    closes = dated(meter.market_price_list_dict.get(index_code, []))
    summary = {key: values.get(batch_key) for key, batch_key in CHART_KEYS.items()}
    summary.update({key: values.get(key) for key in CHART_SAME_KEYS})
    summary.update(strategy_file=label, strategy_name=name)
    return {
        "summary": summary,
        "portfolio": pd.DataFrame({"unit_net_value": totals / first, "units": first}),
        "benchmark_portfolio": pd.DataFrame({"unit_net_value": closes / closes.iloc[0]}) if len(closes) else None,
        "plots": pd.DataFrame({"drawdown": totals / totals.cummax() - 1}),
    }


def use_cjk_font():
    """Registers the CJK font when its package is installed and lists it
    after "sans-serif", so that each glyph the default font lacks comes from
    it (font.sans-serif alone picks one font for a whole text)."""
    try:
        from noto_cjk_sans_otc import FONT_PATH
    except ImportError:
        return
    from matplotlib import font_manager

    font_manager.fontManager.addfont(str(FONT_PATH))
    matplotlib.rcParams["font.family"] = ["sans-serif", CJK_FAMILY]


def draw_chart(chart, chart_dir):
    use_cjk_font()
    try:
        plot_result(chart, show_windows=False, savefile=chart_dir)
    except Exception as exc:
        raise ReportError(f"cannot draw the chart: {type(exc).__name__}: {exc}") from None
    return os.path.join(chart_dir, "{}.png".format(chart["summary"]["strategy_name"]))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("record", nargs="?", help="backtest record (JSON); the shipped sample when left out")
    parser.add_argument("--index", default="000300.SH", help="benchmark index code (default 000300.SH)")
    parser.add_argument("--chart-dir", default=".", help="directory of the chart image (default: the current one)")
    args = parser.parse_args(argv)
    record = args.record or str(SAMPLE_DIR / "backtest.json")
    label = args.record or "sample backtest (synthetic)"
    try:
        if not os.path.isdir(args.chart_dir):
            raise ReportError(f"chart directory {args.chart_dir} does not exist")
        value_list = read_value_list(record, PerformanceMeter())
        meter, values = run_meter(value_list, args.index)
        rows = measure_table(meter, values)
        title = f"{label}: {value_list[0][0]}-{value_list[-1][0]}, {len(value_list)} days, benchmark {args.index}"
        print(render(rows, title))
        chart = chart_record(value_list, meter, values, args.index, label, pathlib.Path(record).stem)
        print(f"chart: {draw_chart(chart, args.chart_dir)}")
    except ReportError as exc:
        print(f"report: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
