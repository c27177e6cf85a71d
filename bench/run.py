"""Benchmarks of the performance meter and the trading calendar.

    python bench/run.py            # full run, a few minutes
    python bench/run.py --quick    # fewer repeats, for a smoke test

Prints one table per benchmark and writes the same figures to
bench/results.json. Times are medians over repeated runs (perf_counter, the
garbage collector off while timing, as timeit does); each sample loops the
call often enough to last at least --min-sample seconds, and the contenders of
one row are sampled in turn, round after round, so that their ratios hold on
a machine whose load changes during the run.

1. batchMeasure (all 38 keys, one loaded index) against
   - floor: one Python pass that only reads the values;
   - empyrical: empyrical-reloaded's comparable measures, handed the daily
     returns of the strategy and the index as numpy arrays made beforehand
     (as "empyrical*", starting from the value list like the meter; and, as
     "empyrical pd", handed pandas Series of the daily returns on their
     dates, made beforehand, as its users call it);
   - numpy: bench/numpy_reference.py, the 38 formulas in numpy, starting from
     the same value list and loaded index as the meter.
   Before timing, the meter's unrounded values are checked against the numpy
   reference (relative 1e-9).
2. load of one index with N closes against a calendar of 8,000 trading days,
   the price source and the calendar handing out prepared data; and N=2,500
   against 80,000 days, to show the cost of a longer calendar. For scale, a
   Python loop over the closes that only formats each date with strftime.
3. getAllTradeDays() against list.copy() of a list of the same length.
"""
import argparse
import json
import math
import os
import pathlib
import platform
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd

from numpy_reference import Benchmark, NumpyMeter
from scenarios import INDEX_CODE, PreparedMeter, Scenario, prepared_calendar
from timing import fmt_time, median_seconds, print_table

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results.json"

BATCH_SIZES = (250, 2_500, 25_000, 250_000)
LOAD_CALENDAR_DAYS = 8_000
# (closes, calendar days): N = 2,500 and 25,000 against 8,000 trading days, and
# N = 2,500 against a calendar ten times longer, which exposes any scan of the
# calendar per close.
LOAD_CASES = ((2_500, LOAD_CALENDAR_DAYS), (25_000, LOAD_CALENDAR_DAYS), (2_500, 10 * LOAD_CALENDAR_DAYS))
RELATIVE_TOLERANCE = 1e-9
RISK_FREE_RATE = 0.0325
YEAR_DAYS = 250


def empyrical_from_values(value_list, factor):
    """The same, starting like the meter from the value list: the one
    conversion to daily returns a caller of empyrical has to make."""
    values = np.fromiter((v for _, v in value_list), dtype=float, count=len(value_list))
    return empyrical_subset(np.diff(values) / values[:-1], factor)


def empyrical_subset(returns, factor):
    """empyrical-reloaded's measures comparable to the meter's, on daily returns."""
    import empyrical as ep

    daily_rf = RISK_FREE_RATE / YEAR_DAYS
    return {
        "annual_yield": ep.annual_return(returns, annualization=YEAR_DAYS),
        "max_drawdown": ep.max_drawdown(returns),
        "volatility": ep.annual_volatility(returns, annualization=YEAR_DAYS),
        "sharpe_ratio": ep.sharpe_ratio(returns, risk_free=daily_rf, annualization=YEAR_DAYS),
        "sortino": ep.sortino_ratio(returns, annualization=YEAR_DAYS),
        "downside_risk": ep.downside_risk(returns, annualization=YEAR_DAYS),
        "alpha_beta": ep.alpha_beta(returns, factor, risk_free=daily_rf, annualization=YEAR_DAYS),
        "up_alpha_beta": ep.up_alpha_beta(returns, factor, risk_free=daily_rf, annualization=YEAR_DAYS),
        "down_alpha_beta": ep.down_alpha_beta(returns, factor, risk_free=daily_rf, annualization=YEAR_DAYS),
        "calmar_ratio": ep.calmar_ratio(returns, annualization=YEAR_DAYS),
        "excess_sharpe": ep.excess_sharpe(returns, factor),
    }


# ---------------------------------------------------------------- agreement


def meter_raw_values(meter, value_list):
    """The unrounded values a default batch run computes: the same steps as
    batchMeasure for one index, keeping the run's cache."""
    if not meter.checkAndPreIndexOk(INDEX_CODE):
        raise RuntimeError("index not loaded")
    aligned = meter.modValueList(value_list)
    cache = {}
    failures = {}
    for key in meter.getWhiteMeasureList():
        if key in cache:
            continue
        flag, value = meter.getMeasureFunction(key)(aligned, measure_dict=cache)
        if flag is False:
            failures[key] = value
    return cache, failures


def measured_path(meter, value_list):
    """The way batchMeasure measures the index: "native" or "general"."""
    from vesmira.mod.korvane.modules.pzcelery_utils import PerformanceMeter as module

    before = module.__batch_path_counts__()
    meter.batchMeasure(value_list)
    after = module.__batch_path_counts__()
    return "native" if after["native"] > before["native"] else "general"


def close_enough(ours, theirs):
    if isinstance(ours, (bool, str, tuple, list)) or ours is None:
        return False
    ours, theirs = float(ours), float(theirs)
    if math.isnan(ours) or math.isnan(theirs):
        return math.isnan(ours) and math.isnan(theirs)
    return math.isclose(ours, theirs, rel_tol=RELATIVE_TOLERANCE, abs_tol=1e-15)


def check_agreement(scenario):
    """Compares the meter's unrounded values and its batch report with the numpy reference."""
    meter = scenario.loaded_meter()
    raw, failures = meter_raw_values(meter, scenario.value_list)
    reference = NumpyMeter(scenario.trade_days, meter.risk_free_rate).measure(
        scenario.value_list, Benchmark.from_meter(meter, INDEX_CODE)
    )
    disagreements = []
    for key, expected in reference.items():
        got = raw.get(key, failures.get(key, "<missing>"))
        if not close_enough(got, expected):
            disagreements.append({"key": key, "meter": repr(got), "reference": repr(expected)})

    # The batch report of a fresh meter: four decimals, as "%.4f" rounds them.
    flag, report = scenario.loaded_meter().batchMeasure(scenario.value_list)
    rounding = []
    if flag is not True:
        rounding.append({"key": "<batchMeasure>", "meter": str(report)[-300:], "reference": ""})
    else:
        row = report[INDEX_CODE]
        for key, expected in reference.items():
            want = None if not math.isfinite(expected) else float("%.4f" % expected)
            if row.get(key, "<missing>") != want:
                rounding.append({"key": key, "meter": repr(row.get(key, "<missing>")), "reference": repr(want)})
    return {"n": scenario.n, "disagreements": disagreements, "report_differences": rounding}


# ---------------------------------------------------------------- benchmarks


def bench_batch(sizes, repeat, min_sample):
    rows, agreement = [], []
    for n in sizes:
        scenario = Scenario(n)
        with prepared_calendar(scenario.calendar):
            agreement.append(check_agreement(scenario))
            rows.append(batch_row(scenario, repeat, min_sample))
    return rows, agreement


def batch_row(scenario, repeat, min_sample):
    n = scenario.n
    meter = scenario.loaded_meter()
    value_list = scenario.value_list
    flag, report = meter.batchMeasure(value_list)
    reported_keys = len(report.get(INDEX_CODE, {})) if flag is True else 0
    path = measured_path(meter, value_list)

    reference = NumpyMeter(scenario.trade_days, meter.risk_free_rate)
    bench = Benchmark.from_meter(meter, INDEX_CODE)
    returns, factor = scenario.daily_returns, scenario.market_returns
    return_series, factor_series = scenario.daily_return_series, scenario.market_return_series

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        times = median_seconds({
            "ours": lambda: meter.batchMeasure(value_list),
            "floor": lambda: [v for _, v in value_list],
            "empyrical": lambda: empyrical_subset(returns, factor),
            "empyrical_values": lambda: empyrical_from_values(value_list, factor),
            "empyrical_pandas": lambda: empyrical_subset(return_series, factor_series),
            "numpy": lambda: reference.measure(value_list, bench),
        }, repeat, min_sample)
    ours, floor, empyrical = times["ours"], times["floor"], times["empyrical"]
    empyrical_values, numpy_ref = times["empyrical_values"], times["numpy"]
    empyrical_pandas = times["empyrical_pandas"]
    return {
        "n": n,
        "reported_keys": reported_keys,
        "path": path,
        "ours_s": ours,
        "floor_s": floor,
        "empyrical_s": empyrical,
        "empyrical_from_values_s": empyrical_values,
        "empyrical_pandas_s": empyrical_pandas,
        "numpy_s": numpy_ref,
        "empyrical_over_ours": empyrical / ours,
        "empyrical_from_values_over_ours": empyrical_values / ours,
        "empyrical_pandas_over_ours": empyrical_pandas / ours,
        "numpy_over_ours": numpy_ref / ours,
        "ours_over_floor": ours / floor,
        "ours_ns_per_point": ours / n * 1e9,
    }


def load_scenario(n, calendar_days, start="1990-01-01"):
    """N closes on consecutive business days and a calendar of `calendar_days`
    business days from the same start: closes past the calendar's end are
    dropped by the trading-day filter."""
    rng = np.random.default_rng(n)
    stamps = pd.bdate_range(start, periods=n)
    closes = pd.Series(3000.0 * np.cumprod(1.0 + rng.normal(0.0002, 0.012, n)), index=stamps)
    return closes, pd.bdate_range(start, periods=calendar_days, unit="s")


def bench_load(cases, repeat, min_sample):
    rows = []
    for n, calendar_days in cases:
        closes, calendar = load_scenario(n, calendar_days)
        start, end = closes.index[0].strftime("%Y%m%d"), closes.index[-1].strftime("%Y%m%d")
        meter = PreparedMeter(closes)
        with prepared_calendar(calendar):
            flag, message = meter.load(start, end, INDEX_CODE)
            kept = len(meter.date_list) if flag is True else 0
            times = median_seconds({
                "ours": lambda: meter.load(start, end, INDEX_CODE),
                "python": lambda: [t.strftime("%Y%m%d") for t, _ in closes.items()],
            }, repeat, min_sample)
        ours, python_loop = times["ours"], times["python"]
        rows.append({
            "n": n,
            "calendar_days": len(calendar),
            "load_ok": flag is True,
            "message": None if flag is True else str(message)[-300:],
            "kept_closes": kept,
            "ours_s": ours,
            "python_loop_s": python_loop,
            "python_loop_over_ours": python_loop / ours,
            "ours_ns_per_close": ours / n * 1e9,
            "ours_ns_per_n_plus_days": ours / (n + len(calendar)) * 1e9,
        })
    return rows


def bench_trade_days(repeat, min_sample):
    from vesmira.mod.korvane.modules.pzcelery_utils.trade_calendar import getAllTradeDays

    days = getAllTradeDays()
    times = median_seconds({"ours": getAllTradeDays, "copy": days.copy}, repeat, min_sample)
    ours, floor = times["ours"], times["copy"]
    return {"length": len(days), "ours_s": ours, "list_copy_s": floor, "ours_over_copy": ours / floor}


# ---------------------------------------------------------------- report


def targets(batch, load, trade_days):
    by_n = {row["n"]: row for row in batch}
    found = []

    def target(name, figure, limit, holds):
        found.append({"target": name, "figure": figure, "limit": limit, "holds": holds})

    if 2_500 in by_n:
        row = by_n[2_500]
        target("batchMeasure N=2,500: ours / floor", row["ours_over_floor"], "<= 5", row["ours_over_floor"] <= 5)
        target("batchMeasure N=2,500: empyrical (arrays) / ours", row["empyrical_over_ours"], ">= 2",
               row["empyrical_over_ours"] >= 2)
        target("batchMeasure N=2,500: empyrical (pandas) / ours", row["empyrical_pandas_over_ours"], ">= 10",
               row["empyrical_pandas_over_ours"] >= 10)
    if 2_500 in by_n and 250_000 in by_n:
        growth = by_n[250_000]["ours_ns_per_point"] / by_n[2_500]["ours_ns_per_point"]
        target("batchMeasure time per point, N=250,000 / N=2,500", growth, "<= 1.5", growth <= 1.5)
    loads = {(row["n"], row["calendar_days"]): row for row in load}
    base, more_closes = loads.get((2_500, LOAD_CALENDAR_DAYS)), loads.get((25_000, LOAD_CALENDAR_DAYS))
    longer_calendar = loads.get((2_500, 10 * LOAD_CALENDAR_DAYS))
    # Linear in N + trading days: a tenfold N costs at most twice as much per
    # close, and a tenfold calendar at most twice as much per (N + days).
    if base and more_closes:
        growth = more_closes["ours_ns_per_close"] / base["ours_ns_per_close"]
        target("load time per close, N=25,000 / N=2,500 (8,000 days)", growth, "<= 2", growth <= 2)
    if base and longer_calendar:
        growth = longer_calendar["ours_ns_per_n_plus_days"] / base["ours_ns_per_n_plus_days"]
        target("load time per (N + days), 80,000 / 8,000 days (N=2,500)", growth, "<= 2", growth <= 2)
    if trade_days:
        target("getAllTradeDays() / list.copy()", trade_days["ours_over_copy"], "<= 2", trade_days["ours_over_copy"] <= 2)
    return found


def report(results):
    print("empyrical: handed the daily returns as arrays; empyrical*: the same, starting from the value list;"
          " empyrical pd: handed them as pandas Series")
    print_table(
        "batchMeasure, all 38 keys, one index (medians)",
        ["N", "keys", "path", "ours", "floor", "empyrical", "empyrical*", "empyrical pd", "numpy ref", "empyrical/ours",
         "empyrical*/ours", "empyrical pd/ours", "numpy/ours", "ours/floor", "ns/point"],
        [[f"{r['n']:,}", r["reported_keys"], r["path"], fmt_time(r["ours_s"]), fmt_time(r["floor_s"]), fmt_time(r["empyrical_s"]),
          fmt_time(r["empyrical_from_values_s"]), fmt_time(r["empyrical_pandas_s"]), fmt_time(r["numpy_s"]),
          f"{r['empyrical_over_ours']:.1f}x", f"{r['empyrical_from_values_over_ours']:.1f}x",
          f"{r['empyrical_pandas_over_ours']:.1f}x", f"{r['numpy_over_ours']:.1f}x",
          f"{r['ours_over_floor']:.1f}x", f"{r['ours_ns_per_point']:.0f}"] for r in results["batch"]],
    )
    print_table(
        "load, one index (medians; python = a Python loop over the closes formatting each date with strftime)",
        ["N", "calendar", "kept", "ours", "python", "python/ours", "ns/close", "ns per (N + days)"],
        [[f"{r['n']:,}", f"{r['calendar_days']:,}", f"{r['kept_closes']:,}", fmt_time(r["ours_s"]),
          fmt_time(r["python_loop_s"]), f"{r['python_loop_over_ours']:.1f}x", f"{r['ours_ns_per_close']:.0f}",
          f"{r['ours_ns_per_n_plus_days']:.0f}"] for r in results["load"]],
    )
    td = results["trade_days"]
    print_table(
        "getAllTradeDays() (medians)",
        ["days", "getAllTradeDays()", "list.copy()", "ratio"],
        [[f"{td['length']:,}", fmt_time(td["ours_s"]), fmt_time(td["list_copy_s"]), f"{td['ours_over_copy']:.2f}x"]],
    )
    print_table(
        "targets",
        ["target", "figure", "limit", "holds"],
        [[t["target"], f"{t['figure']:.2f}", t["limit"], "yes" if t["holds"] else "NO"] for t in results["targets"]],
    )
    print("\nagreement of the meter with the numpy reference (relative 1e-9, unrounded):")
    for check in results["agreement"]:
        bad = check["disagreements"]
        print(f"  N={check['n']:,}: " + ("all 38 keys agree" if not bad else f"{len(bad)} keys disagree"))
        for d in bad:
            print(f"    {d['key']}: meter {d['meter'][:120]}  reference {d['reference']}")
        for d in check["report_differences"]:
            print(f"    batch report {d['key']}: meter {d['meter'][:200]}  reference (rounded) {d['reference']}")


def environment():
    def version(name):
        try:
            return __import__(name).__version__
        except Exception:  # noqa: BLE001 - a missing library is reported, not fatal
            return None

    cpu = platform.processor()
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    try:
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=HERE, capture_output=True, text=True).stdout.strip()
    except OSError:
        commit = None
    return {
        "python": sys.version.split()[0],
        "numpy": version("numpy"),
        "pandas": version("pandas"),
        "empyrical": version("empyrical"),
        "cpu": cpu,
        "cpus": os.cpu_count(),
        "commit": commit,
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="3 repeats of 0.02 s samples")
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--min-sample", type=float, default=0.1, help="seconds per sample")
    parser.add_argument("--sizes", type=lambda s: [int(x) for x in s.split(",")], default=list(BATCH_SIZES),
                        help="comma-separated N for batchMeasure")
    args = parser.parse_args(argv)
    if args.quick:
        args.repeat, args.min_sample = 3, 0.02

    batch, agreement = bench_batch(args.sizes, args.repeat, args.min_sample)
    load = bench_load(LOAD_CASES, args.repeat, args.min_sample)
    trade_days = bench_trade_days(args.repeat, args.min_sample)
    results = {
        "environment": environment(),
        "settings": {"repeat": args.repeat, "min_sample_s": args.min_sample, "gc_during_timing": False},
        "batch": batch,
        "load": load,
        "trade_days": trade_days,
        "targets": targets(batch, load, trade_days),
        "agreement": agreement,
    }
    RESULTS.write_text(json.dumps(results, indent=2))
    report(results)
    print(f"\nwritten: {RESULTS}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
