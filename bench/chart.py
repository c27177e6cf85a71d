"""Benchmark of the result chart's drawdown statistics.

    python bench/chart.py            # N = 250,000 rows
    python bench/chart.py --quick    # fewer repeats, for a smoke test

plot_result finds the maximum drawdown and the longest stretch without a new
high before it draws anything. This times that first stage of a call, up to
the drawdown text, against the same steps written in numpy (running maximum,
ratio, arg-maximum, unique counts, where), on one record of N rows:

- compiled: plot_result, stopped where drawing would start (pyplot is
  replaced by a stand-in whose style switch raises), so the time is reading
  the record, forming the total values, the kernel and the text;
- numpy: the same stage in Python with numpy;
- numpy steps only: the drawdown steps alone, on the total values made
  beforehand;
- floor: reading the record and forming the total values, which both stages
  share (pandas' product of two columns).

compiled - floor estimates the kernel, set against "numpy steps only".
Times are medians of repeated samples, the contenders sampled in turn
(bench/timing.py).
Before timing, both stages are checked to find the same positions.
"""
import argparse
import sys
import types

import numpy as np
import pandas as pd

from timing import median_seconds

N = 250_000


class Stop(Exception):
    """Raised where the stand-in pyplot is asked for more than it serves."""


def stop(*args, **kwargs):
    raise Stop


def stub_pyplot():
    """pyplot as far as the first stage needs it: the style switch stops the call."""
    module = types.ModuleType("matplotlib.pyplot")
    module.style = types.SimpleNamespace(use=stop)
    return module


def drawdown_text_of(plot_result, record):
    """The drawdown text a call puts in its panel, from a stand-in pyplot
    that lets the call go on to the panel and records its texts."""
    texts = []
    panel = types.SimpleNamespace(axis=lambda *a: None, text=lambda x, y, s, **k: texts.append(s))
    module = sys.modules["matplotlib.pyplot"]
    saved = module.__dict__.copy()
    subplots = iter([panel])
    module.style = types.SimpleNamespace(use=lambda style: None)
    module.fignum_exists = lambda num: False
    module.figure = lambda *a, **k: None
    module.subplot = lambda *a, **k: next(subplots)  # the second axes ends the call
    try:
        plot_result(record, False)
    except StopIteration:
        pass
    finally:
        module.__dict__.clear()
        module.__dict__.update(saved)
    return texts[-1]


def make_record(n, seed=11):
    rng = np.random.default_rng(seed)
    net_values = np.cumprod(1 + rng.normal(0.0002, 0.01, n))
    index = pd.date_range("2000-01-03", periods=n, freq="h")
    summary = {"strategy_file": "bench", "strategy_name": "bench"}
    summary.update(dict.fromkeys(["total_returns", "annualized_returns", "alpha", "beta", "sharpe", "sortino",
                                  "information_ratio", "volatility", "max_drawdown", "tracking_error",
                                  "downside_risk"], 0.0))
    return {"summary": summary, "portfolio": pd.DataFrame({"unit_net_value": net_values, "units": 1e6}, index=index)}


def numpy_drawdown(xs):
    running = np.maximum.accumulate(xs)
    max_dd_end = np.argmax(running / xs)
    if max_dd_end == 0:
        max_dd_end = len(xs) - 1
        max_dd_start = max_dd_end if not np.any(xs < running) else None
    else:
        max_dd_start = None
    if max_dd_start is None:
        max_dd_start = np.argmax(xs[:max_dd_end]) if max_dd_end > 0 else 0
    al_cum = np.maximum.accumulate(xs)
    values, counts = np.unique(al_cum, return_counts=True)
    m = values[np.argmax(counts)]
    where = np.where(al_cum == m)[0]
    return max_dd_start, max_dd_end, where[0], where[-1]


def numpy_stage(result_dict):
    summary = result_dict["summary"]
    summary["strategy_file"]
    portfolio = result_dict["portfolio"]
    result_dict.get("benchmark_portfolio")
    index = portfolio.index
    xs = (portfolio.unit_net_value * portfolio.units).values
    portfolio.unit_net_value.values
    start, end, first, last = numpy_drawdown(xs)
    return ("MaxDD  {}~{}, {} days".format(index[start], index[end], (index[end] - index[start]).days)
            + "\nMaxDDD {}~{}, {} days".format(index[first], index[last], (index[last] - index[first]).days))


def floor(result_dict):
    portfolio = result_dict["portfolio"]
    return (portfolio.unit_net_value * portfolio.units).values


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats")
    args = parser.parse_args(argv)

    import matplotlib.gridspec  # noqa: F401  (imported by each call; loaded once here)
    import matplotlib.ticker  # noqa: F401

    sys.modules["matplotlib.pyplot"] = stub_pyplot()
    from vesmira.mod.analyser.plot import plot_result

    record = make_record(N)

    def compiled():
        try:
            plot_result(record, False)
        except Stop:
            return
        raise RuntimeError("the stand-in pyplot was not reached")

    xs = floor(record)
    text = numpy_stage(record)
    if drawdown_text_of(plot_result, record) != text:
        raise SystemExit("the compiled and the numpy stage disagree")
    print(f"N = {N:,}: {text.splitlines()[0]} | {text.splitlines()[1]}")

    calls = {"compiled": compiled, "numpy": lambda: numpy_stage(record),
             "numpy steps only": lambda: numpy_drawdown(xs), "floor": lambda: floor(record)}
    times = median_seconds(calls, repeat=5 if args.quick else 21, min_sample=0.05 if args.quick else 0.2)
    kernel = times["compiled"] - times["floor"]
    print(f"{'contender':<18}{'median ms':>12}{'vs compiled':>14}")
    for name, seconds in times.items():
        print(f"{name:<18}{seconds * 1e3:>12.3f}{seconds / times['compiled']:>13.2f}x")
    print(f"kernel (compiled - floor) {kernel * 1e3:.3f} ms; numpy steps only / kernel = "
          f"{times['numpy steps only'] / kernel:.1f}x")


if __name__ == "__main__":
    main()
