"""Timing and reporting shared by the benchmark scripts.

Times are medians (or minima) over repeated samples (perf_counter, the garbage collector
off while timing, as timeit does); each sample loops a call often enough to
last at least `min_sample` seconds, and the contenders of one row are sampled
in turn, round after round, so that their ratios hold on a machine whose load
changes during the run.

The plain-Python reference models that the benchmarks time as contenders are
kept once, with the tests that check the compiled code against them
(tests/models/); `reference_model` loads one by its path.
"""
import functools
import gc
import importlib.util
import math
import pathlib
import statistics
import time

MODELS = pathlib.Path(__file__).resolve().parent.parent / "tests" / "models"


def sampled_seconds(calls, repeat, min_sample):
    """`repeat` samples of the seconds per call of each of `calls` (a dict of
    name -> callable).

    Each sample loops a call often enough to last at least `min_sample`
    seconds; the samples of the calls are taken in turn, round after round,
    so a change in the machine's load over the run reaches every call alike
    and the ratios between them stay fair."""
    numbers = {name: _calibrate(call, min_sample) for name, call in calls.items()}
    samples = {name: [] for name in calls}
    for _ in range(repeat):
        for name, call in calls.items():
            samples[name].append(_loop(call, numbers[name]) / numbers[name])
    return samples


def median_seconds(calls, repeat, min_sample):
    """Median seconds per call of each of `calls` (see sampled_seconds)."""
    return {name: statistics.median(found) for name, found in sampled_seconds(calls, repeat, min_sample).items()}


def _calibrate(call, min_sample):
    call()
    number = 1
    while True:
        elapsed = _loop(call, number)
        if elapsed >= min_sample:
            return number
        number *= 2 if elapsed <= 0 else max(2, math.ceil(min_sample / elapsed))


def _loop(call, number):
    gc_was_on = gc.isenabled()
    gc.disable()
    try:
        start = time.perf_counter()
        for _ in range(number):
            call()
        return time.perf_counter() - start
    finally:
        if gc_was_on:
            gc.enable()


def fmt_time(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.0f} ns"


def print_table(title, header, rows):
    widths = [max(len(str(h)), *(len(str(r[i])) for r in rows)) for i, h in enumerate(header)]
    print(f"\n{title}")
    print("  ".join(str(h).rjust(w) for h, w in zip(header, widths)))
    for row in rows:
        print("  ".join(str(c).rjust(w) for c, w in zip(row, widths)))


@functools.cache
def reference_model(name):
    """The module tests/models/<name>.py (the test folders are no packages)."""
    spec = importlib.util.spec_from_file_location(f"vesmira_bench_model_{name}", MODELS / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
