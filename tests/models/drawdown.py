"""The result chart's drawdown steps written out in numpy.

The chart finds the positions these steps find (tests/charts/test_drawdown.py,
tests/robustness/test_chart_properties.py).
"""
import numpy as np


def numpy_positions(xs):
    """(max_dd_start, max_dd_end, max_ddd_start_day, max_ddd_end_day) of the
    total values `xs`, a value that never falls below its running maximum
    having no drawdown. Raises what the numpy steps raise."""
    xs = np.asarray(xs)
    running = np.maximum.accumulate(xs)
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        end = int(np.argmax(running / xs))
    start = None
    if end == 0:
        end = len(xs) - 1
        if not np.any(xs < running):
            start = end
    if start is None:
        start = int(np.argmax(xs[:end])) if end > 0 else 0
    values, counts = np.unique(running, return_counts=True)
    where = np.where(running == values[np.argmax(counts)])[0]
    return start, end, int(where[0]), int(where[-1])
