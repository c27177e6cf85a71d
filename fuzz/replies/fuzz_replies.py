#!/usr/bin/env python3
"""libFuzzer target: the cloud client's reading of a reply.

Each input describes a reply's payload, in the form its first byte picks:
- SEGMENTS (0xFF): segments, each a repeat count and a length (unsigned
  32-bit, little-endian) and that many bytes; the payload is each segment's
  bytes repeated its count of times, one after another, cut at
  MOST_INFLATED. A few KB describe a pickle of tens of MB that compresses to
  tens of KB, as a hostile server sends it.
- SENT (0xFE): the payload's zlib stream as sent, for genuine replies that
  compress only as a whole; one that inflates past MOST_INFLATED is left out.
- any other first byte: the payload as it is (a pickle, or MessagePack).
It is read as the client reads an operation's reply, the pickle of its zlib
stream (compressed at level 9, as tightly as a sender can), through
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
as tests/servers/reply_reader.py judges the suite's reads; or when its cost
leaves the band the reply's size sets (costs_past_the_band):
- the read takes more than B = 2.5 s + 10 s per MB sent, or a peak of more
  than M = 512 MB + 100 MB per MB sent;
- the read takes more than 4 times what plain pickle.loads takes on the
  same bytes, in time or in memory, beyond a small allowance;
- the uses of the value read take more than 2B, or a peak of more than 2M.
Times are CPU times, brought back to the normal build's by the sanitizer
build's slowdowns (calibrate.py measures them). libFuzzer's -timeout and
-rss_limit_mb stop only a read that runs far past all of these.
"""
import importlib.util
import os
import pickle
import select
import signal
import struct
import sys
import time
import types
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _load(path):
    spec = importlib.util.spec_from_file_location(os.path.splitext(os.path.basename(path))[0], path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


reply_reader = _load(os.path.join(ROOT, "tests", "servers", "reply_reader.py"))

from vesmira.mod.korvane.utils.cloud_rpc import APIClient  # noqa: E402

CLIENT = APIClient(base_url="http://127.0.0.1:9/")

SEGMENTS = 0xFF
SENT = 0xFE
SEGMENT_HEAD = struct.Struct("<II")  # repeat count, length
# What one input may inflate to: enough for the replies that cost the most
# per byte sent, not so much that one input exhausts the machine.
MOST_INFLATED = 100 << 20
LEVEL = 9

# The band, by the zlib bytes sent: B seconds and M bytes.
BASE_SECONDS, SECONDS_PER_MB = 2.5, 10.0
BASE_BYTES, BYTES_PER_MB = 512 << 20, 100 << 20
# A read may spend this many times what plain pickle.loads spends on the
# same bytes, and the allowance beyond it (a busy machine, the outer layer,
# the module's fixed costs).
TIMES_PLAIN = 4
ALLOWED_SECONDS = 0.25
ALLOWED_BYTES = 64 << 20
# The sanitizer build's slowdowns against the normal build's, in CPU time: of
# the reader's read (the instrumented module, and the interpreter's calls it
# makes), of plain pickle.loads (the uninstrumented interpreter, its
# allocations through the sanitizer's allocator) and of the uses; and its
# growth of a peak (redzones, and the quarantine of what is freed). Measured
# by fuzz/replies/calibrate.py: the read 1.4 to 6 times slower (the least
# where the interpreter's own unpickling does most of the work, as for keys
# compared over their length; 6 where the walk's own loop over millions of
# bare opcodes does, each charged to its budget as it runs, and up to 20
# where the check runs pandas' hash table over labels, where the read's
# figure is held to B at 8 times), plain 1.0 to 4.2 times (the read's over plain's 1.2 to 1.8), the
# uses 1.1 to 1.6 times where they take seconds, peaks 1.3 to 2.1 times as
# large. A slowdown taken too large misses a costly read, one too small flags
# a sound one (a run in CI must not fail a sound build): each is about the
# largest measured, and plain's keeps the ratio of the read's to it. So a read
# is held to B as the sanitizers slow it the most: one whose time is mostly
# the interpreter's is flagged from some 3B (the normal build, run without
# VESMIRA_SANITIZED, is judged as it is, and flags it past B).
SANITIZED = reply_reader.SANITIZED
READ_SLOWDOWN = 8.0 if SANITIZED else 1.0
PLAIN_SLOWDOWN = 2.5 if SANITIZED else 1.0
USE_SLOWDOWN = 1.6 if SANITIZED else 1.0
MEMORY_GROWTH = 2.0 if SANITIZED else 1.0


class Finding(AssertionError):
    """What is wrong with one read, as reply_reader.problems and
    costs_past_the_band word it."""


# ------------------------------------------------------------------ inputs

def segments_of(data):
    """(bytes, repeat count) of each segment of a SEGMENTS input; bytes left
    too few for a segment's head make one more, once."""
    at = 1
    while at < len(data):
        if len(data) - at < SEGMENT_HEAD.size:
            yield data[at:], 1
            return
        count, length = SEGMENT_HEAD.unpack_from(data, at)
        at += SEGMENT_HEAD.size
        yield data[at:at + length], count
        at += length


def segmented(segments):
    """A SEGMENTS input of (bytes, repeat count) pairs."""
    return bytes([SEGMENTS]) + b"".join(SEGMENT_HEAD.pack(count, len(part)) + part for part, count in segments)


def inflated(segments):
    """The payload the segments describe, cut at MOST_INFLATED (a segment
    repeated as often as fits)."""
    payload = bytearray()
    for part, count in segments:
        if part:
            payload += part * min(count, (MOST_INFLATED - len(payload)) // len(part))
    return bytes(payload)


def sent_of(data):
    """The zlib bytes an input's reply sends, or None for a SENT input that
    inflates past MOST_INFLATED."""
    if data[:1] == bytes([SENT]):
        stream = data[1:]
        unzip = zlib.decompressobj()
        try:
            unzip.decompress(stream, MOST_INFLATED)
        except zlib.error:
            return stream  # broken: the reader refuses it as it is
        return None if unzip.unconsumed_tail else stream
    payload = inflated(segments_of(data)) if data[:1] == bytes([SEGMENTS]) else data
    return zlib.compress(payload, LEVEL)


def reply_body(sent):
    """An operation's reply: the pickle of the zlib stream of the payload."""
    return pickle.dumps(sent, protocol=pickle.DEFAULT_PROTOCOL)


# -------------------------------------------------------------------- costs

def band(sent):
    """(B, M) for a reply of `sent` zlib bytes: seconds and bytes."""
    megabytes = sent / (1 << 20)
    return BASE_SECONDS + SECONDS_PER_MB * megabytes, BASE_BYTES + int(BYTES_PER_MB * megabytes)


def measured(work):
    """(what work() returns, the CPU seconds it took, the peak resident
    memory it added to what the process held before it)."""
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # the peak (VmHWM) starts again from what is held now
    before = reply_reader._status("self", "VmRSS")
    started = time.process_time()
    done = work()
    return done, time.process_time() - started, max(0, reply_reader._status("self", "VmHWM") - before)


def read_memory(peak):
    """The reader's own memory in one read: the peak resident memory the
    read added. The one place where the figure is taken: the reader's
    ledger's own count of what it held, once it tells it, goes here."""
    return peak


def plain_read(body):
    """Plain pickle.loads over the reply, as the suite decodes it, up to
    the first global the reader does not admit (where it stops: a pickle
    naming anything else could run code). Whether it read as far as plain
    pickle.loads would: a cost cut short there is no measure of the read's."""
    try:
        reply_reader._plain_loaded(body, scanned=False)
    except reply_reader._Unguarded:
        return False
    except Exception:
        pass  # what plain raises is judged apart; its cost is what counts here
    return True


def plain_cost(body, most_seconds):
    """(CPU seconds, peak bytes) of plain_read(body), in a copy of this
    process made by fork (plain pickle.loads trusts the states it is given,
    and may crash); ended once past `most_seconds`, which it then counts,
    its peak untold (None). None where it crashed, or stopped at a global
    the reader does not admit."""
    readable, writable = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(readable)
            whole, seconds, peak = measured(lambda: plain_read(body))
            if whole:
                os.write(writable, f"{seconds} {peak}\n".encode())
        finally:
            os._exit(0)
    os.close(writable)
    line = None
    try:
        while not select.select([readable], [], [], 0.02)[0]:
            if reply_reader._cpu_seconds(pid) > most_seconds:
                os.kill(pid, signal.SIGKILL)
                return most_seconds, None
        line = os.read(readable, 256)
    except OSError:
        pass  # ended: waitpid tells
    finally:
        os.close(readable)
        os.waitpid(pid, 0)
    if not line:
        return None
    seconds, peak = line.split()
    return float(seconds), int(peak)


def costs_past_the_band(sent, body, cost):
    """What is wrong with the cost of one read (`cost`: the read's "cpu"
    and "memory", the uses' "use_cpu" and "use_memory" where it read a
    value), by the band of `sent` zlib bytes and against plain
    pickle.loads. Fills in `cost` the figures at the normal build's speed."""
    most_seconds, most_bytes = band(sent)
    cost.update(sent=sent, B=round(most_seconds, 2), M=most_bytes >> 20)
    found = []
    seconds = cost["cpu"] / READ_SLOWDOWN
    memory = cost["memory"] / MEMORY_GROWTH
    cost.update(seconds=round(seconds, 3), MB=round(memory / (1 << 20), 1))
    if seconds > most_seconds:
        found.append(f"the read took {seconds:.2f} s, past B ({most_seconds:.2f} s)")
    if memory > most_bytes:
        found.append(f"the read took {memory / (1 << 20):.0f} MB, past M ({most_bytes >> 20} MB)")
    # The fuzz build slows the check's own loops (coverage, the sanitizers,
    # the hash self-check) by up to some twenty times where it slows plain
    # pickle.loads by one to four: there its read is held to the band alone,
    # and the normal build's to plain's cost as well.
    if not SANITIZED and (seconds > ALLOWED_SECONDS or memory > ALLOWED_BYTES):
        # plain pickle.loads is timed only where the read could have spent
        # more than TIMES_PLAIN times its cost; it is ended once it takes as
        # long as the read (a second at least, to tell its peak)
        plain = plain_cost(body, max(seconds, 1.0) * PLAIN_SLOWDOWN)
        if plain is not None:
            plain_seconds = plain[0] / PLAIN_SLOWDOWN
            cost.update(plain_seconds=round(plain_seconds, 3))
            if seconds > TIMES_PLAIN * plain_seconds + ALLOWED_SECONDS:
                found.append(f"the read took {seconds:.2f} s, {seconds / max(plain_seconds, 1e-3):.1f} times "
                             f"plain pickle.loads' {plain_seconds:.2f} s")
        if plain is not None and plain[1] is not None:
            plain_memory = plain[1] / MEMORY_GROWTH
            cost.update(plain_MB=round(plain_memory / (1 << 20), 1))
            if memory > TIMES_PLAIN * plain_memory + ALLOWED_BYTES:
                found.append(f"the read took {memory / (1 << 20):.0f} MB, {memory / max(plain_memory, 1):.1f} "
                             f"times plain pickle.loads' {plain_memory / (1 << 20):.0f} MB")
    if "use_cpu" in cost:
        use_seconds, use_memory = cost["use_cpu"] / USE_SLOWDOWN, cost["use_memory"] / MEMORY_GROWTH
        cost.update(use_seconds=round(use_seconds, 3), use_MB=round(use_memory / (1 << 20), 1))
        if use_seconds > 2 * most_seconds:
            found.append(f"using the value read took {use_seconds:.2f} s, past 2B ({2 * most_seconds:.2f} s)")
        if use_memory > 2 * most_bytes:
            found.append(f"using the value read took {use_memory / (1 << 20):.0f} MB, past 2M "
                         f"({2 * most_bytes >> 20} MB)")
    return found


# ------------------------------------------------------------------ reading

def read(body):
    """(the value the client reads from `body`, or None; what it raised, in
    the form reply_reader.problems judges, or None)."""
    try:
        return CLIENT._handle_response(types.SimpleNamespace(status_code=200, content=body)), None
    except Exception as exc:
        return None, {"outcome": "raised", **reply_reader._raised(exc)}


def outcome_of(body):
    """What reading `body` gives, in the form reply_reader.problems judges,
    with the read's "cpu" seconds and "memory" bytes, and its uses'."""
    (value, outcome), cpu, peak = measured(lambda: read(body))
    if outcome is None:
        # Its uses read every item, where the sanitizers see a forged one.
        # (The suite also reads it as an array, in a copy of its reader: an
        # array of a sound value, say of a RangeIndex of 10**9, may hold far
        # more than the memory bound, and is the data's own cost.)
        outcome, use_cpu, use_memory = measured(lambda: reply_reader._judged(value))
        outcome.update(use_cpu=use_cpu, use_memory=use_memory)
        del value
    outcome.update(cpu=cpu, memory=read_memory(peak))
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
        # The audit hook stops it at a global the reader does not admit.
        outcome["plain"] = reply_reader._plain_decoded(body, scanned=False)
    return outcome


def test_one_input(data):
    sent = sent_of(data)
    if sent is None:
        return
    body = reply_body(sent)
    outcome = outcome_of(body)
    # reply_reader.problems judges the outcome; the cost is judged by the
    # band here, in place of the suite's bounds.
    cost = {key: outcome.pop(key) for key in ("cpu", "memory", "use_cpu", "use_memory") if key in outcome}
    outcome.update(cpu=0.0, memory=None)
    found = reply_reader.problems(outcome) + costs_past_the_band(len(sent), body, cost)
    if found:
        raise Finding("; ".join(found) + f"\n{cost}\n{outcome}")


if __name__ == "__main__":
    import atheris
    import pandas

    # Every kind of value is read once first, so that the first inputs do not
    # pay for the modules pandas imports on first use.
    days = pandas.date_range("2024-01-01", periods=3, freq="B", tz="Asia/Shanghai")
    for value in [pandas.DataFrame({"a": [1.5, None, 2.0], "t": days, "s": ["x", None, "z"]}, index=days),
                  pandas.Series([1, 2], index=pandas.MultiIndex.from_tuples([("a", 1), ("b", 2)]))]:
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            test_one_input(pickle.dumps(value, protocol=protocol))
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
