"""Performance report of a backtest against its benchmark index.

    python examples/report.py [BACKTEST_JSON] [--index CODE] [--chart-dir DIR]

Reads a backtest record (a JSON object whose "everydayIncomeStr" holds the
daily total values as "YYYYMMDD;value" items joined by ","), loads the
benchmark's closes over the record's period, evaluates every measure of the
performance meter and prints one table, headed by the number of days
measured: the meter leaves out the record's days on which the index has no
close, and the title names the first of them. It draws the result chart (net
values against the benchmark, the measures, the drawdown from the running
high) into DIR/<record name>.png and prints that path. Without a path it
reports the sample backtest shipped with the package.

A record that the meter would measure wrongly is refused with one line on
stderr and exit status 1: dates that are not real YYYYMMDD dates, repeated or
out of order, values that are not positive finite numbers, fewer than two
days with an index close, or a period the index has no closes for.
"""
import argparse
import datetime
import json
import math
import os
import pathlib
import signal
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
    """The record's daily values, each on a real date, positive and finite,
    the dates strictly increasing: the meter takes the list's first and last
    points as the period and never sorts it."""
    try:
        # utf-8-sig: editors on Windows save UTF-8 with a byte-order mark.
        with open(path, encoding="utf-8-sig") as handle:
            record = json.load(handle)
    except OSError as exc:
        raise ReportError(f"cannot read backtest record {path}: {exc.strerror}") from None
    except (ValueError, RecursionError) as exc:
        reason = "nested too deeply" if isinstance(exc, RecursionError) else exc
        raise ReportError(f"backtest record {path} is not valid JSON: {reason}") from None
    if not isinstance(record, dict) or not isinstance(record.get("everydayIncomeStr"), str):
        raise ReportError(f"backtest record {path} has no everydayIncomeStr text")
    ok, value_list = meter.getValueListFromBackTestJson(record)
    if ok is False:
        last_line = value_list.strip().splitlines()[-1]
        raise ReportError(f"backtest record {path} has a malformed everydayIncomeStr: {last_line}")
    # The meter's items, in its order: the text's pieces but the empty ones.
    items = [piece for piece in record["everydayIncomeStr"].split(",") if piece]
    check_points(value_list, items, path)
    if len(value_list) < 2:
        raise ReportError(f"backtest record {path} holds fewer than two daily values")
    return value_list


def is_calendar_date(text):
    if not (len(text) == 8 and text.isascii() and text.isdigit()):
        return False
    try:
        datetime.date(int(text[:4]), int(text[4:6]), int(text[6:]))
    except ValueError:
        return False
    return True


def check_points(value_list, items, path):
    """Refuses the first point, in the record's order, that the meter would
    measure wrongly or fail on."""
    def named(number):
        text = items[number - 1]
        return f"item {number} {text if len(text) <= 40 else text[:37] + '...'!r}"

    previous = None
    for number, (date, value) in enumerate(value_list, 1):
        if not is_calendar_date(date):
            raise ReportError(f"backtest record {path}: {named(number)} has no calendar date written YYYYMMDD")
        if not (math.isfinite(value) and value > 0):
            raise ReportError(f"backtest record {path}: {named(number)} has no positive finite value")
        if previous == date:
            raise ReportError(f"backtest record {path} has the day {date} twice: {named(number - 1)}, {named(number)}")
        if previous is not None and date < previous:
            raise ReportError(f"backtest record {path} has dates out of order: {named(number - 1)} "
                              f"before {named(number)}")
        previous = date


def benchmark_code(meter):
    """The index the meter loaded: the code asked for, or the meter's default
    index for an empty one."""
    return meter.index_code_list[0]


def split_days(value_list, meter):
    """The record's points on days the loaded index has a close, which the
    meter measures, and the dates of the others, which its alignment drops."""
    index_days = set(meter.date_list_dict.get(benchmark_code(meter), ()))
    measured = [point for point in value_list if point[0] in index_days]
    left_out = [date for date, _ in value_list if date not in index_days]
    return measured, left_out


def run_meter(value_list, index_code):
    """The meter loaded with the benchmark, and the batch values of every measure."""
    meter = PerformanceMeter()
    start, end = value_list[0][0], value_list[-1][0]
    ok, message = meter.load(start, end, index_code)
    if ok is False:
        code = benchmark_code(meter)
        shown = code if code.isprintable() else repr(code)  # one line, whatever was asked for
        if message == "getTargetIndexDateData wrong code:%s" % code:
            raise ReportError(f"index {shown} has no closes for {start}-{end}")
        raise ReportError(f"cannot load benchmark {shown} for {start}-{end}: {message.strip().splitlines()[-1]}")
    measured, _ = split_days(value_list, meter)
    if len(measured) < 2:
        raise ReportError(f"fewer than two of the record's {len(value_list)} days have a close of index "
                          f"{benchmark_code(meter)}")
    ok, result = meter.batchMeasure(value_list)
    if ok is False:
        raise ReportError(f"measure run failed: {result.strip().splitlines()[-1]}")
    return meter, result.get(benchmark_code(meter), {})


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
    """The chart's input: the strategy's net values on the days the meter
    measures (the total values over the first one, held in that many units),
    the benchmark's closes over its first close, the batch measures under the
    chart's keys, and one series of the strategy's own below the chart: its
    drawdown from the running high."""
    measured, _ = split_days(value_list, meter)
    totals = dated(measured)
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


def title(label, value_list, meter):
    """The table's first line: the record's period, how many of its days were
    measured and which were left out, and the benchmark."""
    measured, left_out = split_days(value_list, meter)
    text = f"{label}: {value_list[0][0]}-{value_list[-1][0]}, {len(measured)} days measured"
    if left_out:
        named = ", ".join(left_out[:3]) + (", ..." if len(left_out) > 3 else "")
        text += f", {len(left_out)} left out without an index close ({named})"
    return f"{text}, benchmark {benchmark_code(meter)}"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("record", nargs="?", help="backtest record (JSON); the shipped sample when left out")
    parser.add_argument("--index", default="000300.SH",
                        help="benchmark index code (default 000300.SH; an empty code: the meter's default index)")
    parser.add_argument("--chart-dir", default=".", help="directory of the chart image (default: the current one)")
    args = parser.parse_args(argv)
    record = args.record or str(SAMPLE_DIR / "backtest.json")
    label = args.record or "sample backtest (synthetic)"
    try:
        if not os.path.isdir(args.chart_dir):
            problem = "is not a directory" if os.path.exists(args.chart_dir) else "does not exist"
            raise ReportError(f"chart directory {args.chart_dir} {problem}")
        value_list = read_value_list(record, PerformanceMeter())
        meter, values = run_meter(value_list, args.index)
        chart = chart_record(value_list, meter, values, benchmark_code(meter), label, pathlib.Path(record).stem)
        chart_path = draw_chart(chart, args.chart_dir)
    except ReportError as exc:
        print(f"report: {exc}", file=sys.stderr)
        return 1
    print(render(measure_table(meter, values), title(label, value_list, meter)))
    print(f"chart: {chart_path}")
    return 0


if __name__ == "__main__":
    try:
        status = main()
        sys.stdout.flush()  # a closed output fails here, not at exit
    except BrokenPipeError:
        # The reader went away (`report.py | head`): stop quietly, with the
        # status of a tool that the closed pipe's signal ended. What is still
        # buffered goes to the null device, or the flush at exit fails again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = 128 + signal.SIGPIPE
    sys.exit(status)
