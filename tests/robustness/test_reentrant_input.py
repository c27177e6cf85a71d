"""Input whose own Python code changes what is being read.

Converting a value list runs the items' code (a value's __float__, a pair's
__getitem__); a price series subclass may answer tolist() its own way. Such
code can empty the very list the meter is walking through or hand out more
values than there are dates. The meter must answer as for any bad input,
never read freed or foreign memory.

Each scenario runs in a child interpreter, so a crash fails its test instead
of ending the run; under the sanitizer run the child inherits the sanitizer
runtimes, so a read of freed memory fails even where it happens not to crash.
"""
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import pandas as pd
from vesmira.mod.korvane.modules.pzcelery_utils.PerformanceMeter import PerformanceMeter

DAYS = ["20200102", "20200103", "20200106", "20200107", "20200108", "20200109"]


class EmptiesOnFloat:
    # A value that empties the value list it stands in when converted.
    def __init__(self, victim):
        self.victim = victim

    def __float__(self):
        del self.victim[:]
        return 101.0


class EmptiesOnIndex:
    # A pair (not a tuple) that empties the value list when read.
    def __init__(self, victim, date):
        self.victim, self.date = victim, date

    def __len__(self):
        return 2

    def __getitem__(self, i):
        del self.victim[:]
        return (self.date, 101.0)[i]

    def __iter__(self):
        del self.victim[:]
        return iter((self.date, 101.0))


def value_list(kind):
    values = [(d, 100.0 + i) for i, d in enumerate(DAYS)] * 40
    values[1] = (DAYS[1], EmptiesOnFloat(values)) if kind == "value" else EmptiesOnIndex(values, DAYS[1])
    return values


def check(result):
    assert type(result) is tuple and len(result) == 2 and result[0] in (True, False), result
"""

MEASURES = """
meter = PerformanceMeter()
names = sorted({f.__name__ for f in meter.measure_function.values()})
names += ["getShouyiList", "getDeltaShouyiList", "getDeltaValueList"]
for name in names:
    check(getattr(meter, name)(value_list(KIND), measure_dict={}))
    check(getattr(meter, name)(value_list(KIND)))
for align in (meter.modValueList, lambda values: meter.filterItemList(values, set(DAYS))):
    try:  # no handler of their own: an exception is a fine answer here
        align(value_list(KIND))
    except Exception:
        pass
print("ok")
"""

BATCH = """
class Meter(PerformanceMeter):
    def get_index_price(self, symbol, start_date, end_date):
        return pd.Series([3000.0 + i for i in range(len(DAYS))], index=pd.DatetimeIndex(pd.to_datetime(DAYS)))

    def get_all_trade_days(self):
        return list(DAYS)

meter = Meter()
assert meter.load(DAYS[0], DAYS[-1], ["A", "B"]) == (True, "load ok")
flag, report = meter.batchMeasure(value_list(KIND))
assert flag is True and isinstance(report, dict) or flag is False and isinstance(report, str)
print("ok")
"""

LOAD = """
class LongerList(pd.Series):
    # Hands out more closes than its index has dates.
    def tolist(self):
        return list(super().tolist()) + [1.0] * 10000


class Meter(PerformanceMeter):
    def get_index_price(self, symbol, start_date, end_date):
        return LongerList([1.0, 2.0, 3.0], index=pd.DatetimeIndex(pd.to_datetime(DAYS[:3])))

    def get_all_trade_days(self):
        return list(DAYS)

check(Meter().load(DAYS[0], DAYS[-1], "X"))
print("ok")
"""


def run_child(script):
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0 and child.stdout.strip().endswith("ok"), child.stderr[-3000:]


@pytest.mark.parametrize("kind", ["value", "pair"])
@pytest.mark.parametrize("body", [MEASURES, BATCH], ids=["measures", "batch"])
def test_value_lists_emptied_while_read(kind, body):
    run_child(PRELUDE + f"KIND = {kind!r}\n" + body)


def test_close_series_with_more_values_than_dates():
    run_child(PRELUDE + LOAD)
