"""The reply reader's judgement of a value read: sound values are usable
whatever they cost to print, and a value one of whose ordinary uses fails is
reported with that use. Judged here in the test process, on values made
without the client's reader, which refuses some of them."""
import datetime
import pickle
import time

import numpy as np
import pandas as pd
import pytest

from tests.conftest import reply_reader

LONG_TEXT = "x" * 100_000
DAYS = pd.DataFrame({"close": np.arange(5000) / 4}, index=pd.bdate_range("2004-01-02", periods=5000))


def holding_itself():
    held = [1, "a"]
    held.append(held)
    return held


# Each prints long (the first 1 GB) or costs much to print at each place
# it stands, and is read from a small reply.
SOUND = {
    "a list of 10,000 references to one 100 KB text": [LONG_TEXT] * 10_000,
    "a dict of 10,000 keys sharing 100 KB of bytes": dict.fromkeys(range(10_000), LONG_TEXT.encode()),
    "a dict of 20 dates each mapped to one 5,000-row frame": {
        datetime.date(2024, 1, day): DAYS for day in range(1, 21)},
    "a list of 5,000 references to one zoned Timestamp": [pd.Timestamp("2024-01-02 09:30", tz="Asia/Shanghai")] * 5000,
    "1,000 references to one array of a 100 KB text": [np.array([LONG_TEXT])] * 1000,
    "a set of None and NaN, which hash by identity": {None, float("nan")},
    "a list that holds itself": holding_itself(),
}


@pytest.mark.parametrize("name", SOUND)
def test_sound_values_are_usable_at_the_cost_of_their_parts(name):
    value = SOUND[name]
    started = time.process_time()
    outcome = reply_reader._judged(value)
    assert time.process_time() - started < reply_reader.USE_CPU_SECONDS
    assert outcome["outcome"] == "value", outcome
    # the same fingerprint for the value pickle.loads reads
    assert reply_reader._fingerprint(pickle.loads(pickle.dumps(value, protocol=4)))[0] == outcome["repr"]


def text_array_holding_none():
    texts = pd.array(["a", "b"], dtype="str")
    texts._ndarray[1] = None  # where pandas keeps NaN for a missing text
    return texts


# The byte states the constructors take, with a field out of range.
HOUR_255 = datetime.datetime(b"\x07\xe8\x01\x02\xff\x00\x00\x00\x00\x00")
FEBRUARY_31 = datetime.date(b"\x07\xe8\x02\x1f")
MINUTE_60_FOLD_1 = datetime.time(b"\x89\x3c\x00\x00\x00\x00", datetime.timezone.utc)  # hashed as fold 0

UNSOUND = {
    "a datetime of hour 255": (HOUR_255, "strftime"),
    "a date of 31 February in a frame's object column": (
        pd.DataFrame({"day": np.array([None, FEBRUARY_31], dtype=object)}), "replace"),
    "a datetime of hour 255 in a list in an object array": (np.array([None, [1, HOUR_255]], dtype=object),
                                                           "strftime"),
    "a zoned time of minute 60 and fold 1 in a dict": ({"at": MINUTE_60_FOLD_1}, "hash"),
    "a str array holding None": (text_array_holding_none(), "pandas.isna"),
    # the multi-index prints the level value its rows use, not the one past
    # the year 9999 in Shanghai that the level also holds
    "a multi-index of a level past the year 9999": (pd.MultiIndex(levels=[pd.DatetimeIndex(
        np.array([0, 253402300799], dtype="M8[s]")).tz_localize("UTC").tz_convert("Asia/Shanghai")],
        codes=[[0] * 20]), "str of a multi-index's level"),
    "a series of it": (pd.Series(text_array_holding_none()), "pandas.isna"),
}


@pytest.mark.parametrize("name", UNSOUND)
def test_a_value_whose_use_fails_is_unusable_with_the_use_named(name):
    value, use = UNSOUND[name]
    outcome = reply_reader._judged(value)
    assert outcome["outcome"] == "unusable" and outcome["use"] == use, outcome
    assert reply_reader.problems({**outcome, "cpu": 0.0, "memory": 0})[0].startswith(f"{use} raised ")
