#!/usr/bin/env python3
"""libFuzzer target: the cloud client's reading of a reply.

Each input is a reply's payload. It is read as the client reads an
operation's reply, the pickle of its zlib stream, through
APIClient._handle_response: the reader's dry run and allow-listed unpickler
over the outer pickle, then over the payload (after MessagePack, which takes
few pickles whole). Run with the modules built by clang with the fuzzer's
coverage and the sanitizers, and atheris' asan_with_fuzzer.so preloaded
(tools/fuzz_replies.sh), so that libFuzzer follows the reader's own
branches.

An input is a finding (libFuzzer keeps it as crash-*) when reading it:
- ends the process with a signal or a sanitizer report;
- raises anything but the module's APIException or the error that plain
  pickle.loads raises on the same reply, or gives a value other than plain
  pickle.loads' (plain decoding runs only over pickles whose every named
  global the reader admits);
- gives a value whose ordinary uses fail (repr, str, hash, deepcopy, a
  pickle round trip, pandas.isna, the uses of dates);
as tests/servers/reply_reader.py judges the suite's reads. Cost is judged
by libFuzzer's -timeout, -rss_limit_mb and -malloc_limit_mb
(tools/fuzz_replies.sh sets them).
"""
import importlib.util
import os
import pickle
import sys
import types
import zlib

import atheris

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _load(path):
    spec = importlib.util.spec_from_file_location(os.path.splitext(os.path.basename(path))[0], path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


reply_reader = _load(os.path.join(ROOT, "tests", "servers", "reply_reader.py"))

from vesmira.mod.korvane.utils.cloud_rpc import APIClient  # noqa: E402

CLIENT = APIClient(base_url="http://127.0.0.1:9/")


class Finding(AssertionError):
    """What is wrong with one read, as reply_reader.problems words it."""


def reply_body(payload):
    """An operation's reply: the pickle of the zlib stream of the payload."""
    return pickle.dumps(zlib.compress(payload, 1), protocol=pickle.DEFAULT_PROTOCOL)


def outcome_of(body):
    """What reading `body` gives, in the form reply_reader.problems judges
    (its cost left to libFuzzer)."""
    try:
        value = CLIENT._handle_response(types.SimpleNamespace(status_code=200, content=body))
    except Exception as exc:
        outcome = {"outcome": "raised", **reply_reader._raised(exc)}
    else:
        # Its uses read every item, where the sanitizers see a forged one.
        # (The suite also reads it as an array, in a copy of its reader: an
        # array of a sound value, say of a RangeIndex of 10**9, may hold far
        # more than the memory bound, and is the data's own cost.)
        outcome = reply_reader._judged(value)
        del value
    outcome.update(cpu=0.0, memory=None)
    # A reply cut short within bytes whose count runs past its end fails as
    # pickle.loads fails it, but pickle.loads first makes room for the whole
    # count, which here would be charged to the reader as its memory: such
    # a read is compared with pickle.loads by the suite, in a process of its
    # own, not here.
    truncated = outcome.get("type") == "UnpicklingError" and outcome.get("message") == "pickle data was truncated"
    if not truncated and (outcome["outcome"] == "value" or
                          (outcome["outcome"] == "raised" and outcome["type"] != "APIException")):
        # In this process, not in a copy (a fork of the sanitized interpreter
        # takes half a second): where the reader read the reply, or failed on
        # it as pickle fails, pickle.loads runs the very calls the reader ran.
        outcome["plain"] = reply_reader._plain_decoded(body)
    return outcome


def test_one_input(data):
    outcome = outcome_of(reply_body(data))
    found = reply_reader.problems(outcome)
    if found:
        raise Finding("; ".join(found) + f"\n{outcome}")


if __name__ == "__main__":
    # Every kind of value is read once first, so that the first inputs do not
    # pay for the modules pandas imports on first use.
    import pandas

    days = pandas.date_range("2024-01-01", periods=3, freq="B", tz="Asia/Shanghai")
    for value in [pandas.DataFrame({"a": [1.5, None, 2.0], "t": days, "s": ["x", None, "z"]}, index=days),
                  pandas.Series([1, 2], index=pandas.MultiIndex.from_tuples([("a", 1), ("b", 2)]))]:
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            test_one_input(pickle.dumps(value, protocol=protocol))
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
