"""A child interpreter that reads cloud replies, for replies that may crash.

A forged numpy or pandas state in a reply could end the process that reads
it; read in the child, it fails one test instead of ending the run. The child
lives across reads (importing pandas costs a second) and is started afresh
after a crash. Under the sanitizer run it inherits the sanitizer runtimes, so
a read of foreign memory fails even where it happens not to crash.

Each read is also judged, and what is wrong with it is listed under
"problems" in what `ReplyReader.read` returns:

- cost: the read takes at most CPU_SECONDS of the child's CPU time (CPU
  time, which a busy machine inflates less than wall-clock time), and
  CPU_SECONDS_PER_MB of the reply, and at most
  MEMORY_BYTES of resident memory beyond what the child held before it (its
  peak, reset before each read). Using the value it gives is measured apart,
  against USE_CPU_SECONDS (and USE_CPU_SECONDS_PER_MB of the reply) and
  USE_MEMORY_BYTES: what a value costs to use is
  the data's own, and a value that is large, or that holds one object in
  many places, is no fault of the reader;
- outcome: a usable value, the client's APIException, or the error that the
  same bytes give when the reply is decoded with plain `pickle.loads` in
  place of the client's reader. That plain decoding runs in a copy of the
  child made by fork, and only over pickles whose every named global is on
  the reader's allow-list: a pickle naming anything else could run code
  there, and is not compared.

A value is usable when its ordinary uses work: repr and str (and str of
each level of a multi-index), hash (or a TypeError for what is unhashable),
copy.deepcopy, a pickle round trip, pandas.isna of each numpy array and
pandas object in it, and isoformat,
strftime, replace and adding timedelta(0) for each date, time and datetime
in it (through plain containers, object arrays and pandas object columns
and indexes). The test's own printing is bounded, not the value: a value
whose repr would write more than PRINT_LIMIT (a list of 10,000 references to
one 100 KB text writes 1 GB) is printed part by part, each distinct part
once. It is compared with plain pickle.loads' value by a fingerprint of its
structure and of the repr of each distinct part.

The parent watches the child while it reads: a read that runs far past the
bounds (a loop that never ends, memory the machine cannot spare) is ended,
and reported as "killed".
"""
import base64
import contextlib
import json
import os
import pickle
import re
import select
import signal
import struct
import subprocess
import sys
import time

SANITIZED = os.environ.get("VESMIRA_SANITIZED") == "1"

# What one reply may cost to read: 2.5 s and 10 s more for each megabyte of
# the reply as sent (its body), the client's bound, which the reply check's
# budget (some 0.7 s and 2.6 s a megabyte sent of its own work, and as much
# again for the libraries' steps it pays for) meets with a margin for a busy
# machine; and, for a reply of under a megabyte, 256 MB. The sanitizer
# build runs several times slower, and its allocator keeps freed memory in
# quarantine (256 MB by default) besides the shadow of what is allocated.
CPU_SECONDS = 10.0 if SANITIZED else 2.5
CPU_SECONDS_PER_MB = 40.0 if SANITIZED else 10.0
MEMORY_BYTES = (1024 if SANITIZED else 256) << 20
# What the uses of the value read may cost: each runs over the whole value
# once (a copy, a pickle round trip), or over each of its distinct parts. A
# value's uses may take longer the longer its reply: the check bounds them
# by some 2.5 s, and 10 s more for each megabyte of the reply, on an idle
# machine. The bound here is twice that, as the read's is about twice the
# check's budget: on a busy machine the same work takes more CPU time (a
# sound value's uses measured 1.4 times their idle time under a test run's
# load, its threads sharing cores and caches).
USE_CPU_SECONDS = 25.0 if SANITIZED else 5.0
USE_CPU_SECONDS_PER_MB = 100.0 if SANITIZED else 20.0
USE_MEMORY_BYTES = MEMORY_BYTES
# A read is ended once it runs this far past the bounds, or this long in
# wall-clock time (which only a read that blocks could reach).
KILL_CPU_SECONDS = 3 * (CPU_SECONDS + USE_CPU_SECONDS)
KILL_MEMORY_BYTES = 2 * (MEMORY_BYTES + USE_MEMORY_BYTES)
KILL_WALL_SECONDS = 60 * CPU_SECONDS

# Every global the reader admits, as its find_class reads a pickle's names
# (after the standard mapping of Python 2's names). builtins.getattr, which
# the reader answers with one that reads ZoneInfo._unpickle only, is left
# out: plain pickle.loads would hand a pickle the real one.
ADMITTED = frozenset([
    ("datetime", "date"), ("datetime", "time"), ("datetime", "datetime"), ("datetime", "timedelta"),
    ("datetime", "timezone"), ("zoneinfo", "ZoneInfo"), ("decimal", "Decimal"), ("builtins", "bytes"),
    ("builtins", "set"), ("builtins", "frozenset"), ("builtins", "bytearray"), ("_codecs", "encode"),
    ("copyreg", "_reconstructor"), ("builtins", "object"),
    ("numpy", "ndarray"), ("numpy", "dtype"),
    ("numpy._core.multiarray", "_reconstruct"), ("numpy._core.multiarray", "scalar"),
    ("numpy._core.numeric", "_frombuffer"), ("numpy.core.multiarray", "_reconstruct"),
    ("numpy.core.multiarray", "scalar"), ("numpy.core.numeric", "_frombuffer"),
    ("pandas", "DataFrame"), ("pandas", "Series"), ("pandas", "Index"), ("pandas", "RangeIndex"),
    ("pandas", "DatetimeIndex"), ("pandas", "MultiIndex"), ("pandas", "Timestamp"), ("pandas", "DatetimeTZDtype"),
    ("pandas", "StringDtype"), ("pandas.core.frame", "DataFrame"), ("pandas.core.series", "Series"),
    ("pandas.core.indexes.base", "Index"), ("pandas.core.indexes.base", "_new_Index"),
    ("pandas.core.indexes.range", "RangeIndex"), ("pandas.core.indexes.datetimes", "DatetimeIndex"),
    ("pandas.core.indexes.datetimes", "_new_DatetimeIndex"), ("pandas.core.indexes.multi", "MultiIndex"),
    ("pandas.core.internals.managers", "BlockManager"), ("pandas.core.internals.managers", "SingleBlockManager"),
    ("pandas._libs.internals", "_unpickle_block"), ("builtins", "slice"),
    ("pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked"), ("pandas.arrays", "DatetimeArray"),
    ("pandas.arrays", "StringArray"), ("pandas.core.arrays.datetimes", "DatetimeArray"),
    ("pandas.core.arrays.string_", "StringArray"), ("pandas.core.arrays.string_", "StringDtype"),
    ("pandas.core.dtypes.dtypes", "DatetimeTZDtype"), ("pandas._libs.tslibs.timestamps", "Timestamp"),
    ("pandas._libs.tslibs.timestamps", "_unpickle_timestamp"), ("pandas._libs.tslibs.nattype", "_nat_unpickle"),
] + [("pandas._libs.tslibs.offsets", name) for name in (
    "Day", "Hour", "Minute", "Second", "Milli", "Micro", "Nano", "BusinessDay", "CustomBusinessDay", "BusinessHour",
    "CustomBusinessHour", "Week", "WeekOfMonth", "LastWeekOfMonth", "MonthEnd", "MonthBegin", "BusinessMonthEnd",
    "BusinessMonthBegin", "CustomBusinessMonthEnd", "CustomBusinessMonthBegin", "SemiMonthEnd", "SemiMonthBegin",
    "QuarterEnd", "QuarterBegin", "BQuarterEnd", "BQuarterBegin", "HalfYearEnd", "HalfYearBegin", "BHalfYearEnd",
    "BHalfYearBegin", "YearEnd", "YearBegin", "BYearEnd", "BYearBegin", "FY5253", "FY5253Quarter")])


def admitted(module, name):
    """Whether module.name is a global the reader admits, as it stands or
    under the name Python 2's names map to."""
    import _compat_pickle

    if (module, name) in ADMITTED:
        return True
    if (module, name) in _compat_pickle.NAME_MAPPING:
        return _compat_pickle.NAME_MAPPING[(module, name)] in ADMITTED
    return (_compat_pickle.IMPORT_MAPPING.get(module, module), name) in ADMITTED


TEXT_OPS = {"UNICODE", "BINUNICODE", "SHORT_BINUNICODE", "BINUNICODE8", "STRING", "BINSTRING", "SHORT_BINSTRING"}
QUIET_OPS = {"PUT", "BINPUT", "LONG_BINPUT", "MEMOIZE", "FRAME", "PROTO"}  # leave the stack as it is


def names_only_admitted_globals(data):
    """Whether every global the pickle at the start of `data` names, as
    pickletools reads it up to its end or its first fault, is admitted: the
    names of GLOBAL and INST, and the two texts a STACK_GLOBAL takes (pushed
    just before it, or fetched from the memo where they were put). A name
    that cannot be told, and an extension code, count as not admitted."""
    import pickletools

    memo = {}  # index -> the text put there, or None for another value
    texts = []  # the texts the latest pushes put on the stack
    try:
        for op, arg, _ in pickletools.genops(data):
            name = op.name
            if name in ("GLOBAL", "INST"):
                if not admitted(*arg.split(" ", 1)):
                    return False
            elif name == "STACK_GLOBAL":
                if len(texts) < 2 or not admitted(texts[-2], texts[-1]):
                    return False
            elif name.startswith("EXT"):
                return False
            if name in ("PUT", "BINPUT", "LONG_BINPUT", "MEMOIZE"):
                memo[len(memo) if name == "MEMOIZE" else arg] = texts[-1] if texts else None
            elif name in TEXT_OPS:
                texts.append(arg)
            elif name in ("GET", "BINGET", "LONG_BINGET") and memo.get(arg) is not None:
                texts.append(memo[arg])
            elif name not in QUIET_OPS:
                texts = []
    except Exception:
        pass  # the globals up to the fault were seen
    return True


# ------------------------------------------------------------------ watching

def _cpu_seconds(pid):
    """The CPU time a process has used so far (all its threads)."""
    with open(f"/proc/{pid}/stat", "rb") as stat:
        fields = stat.read().rsplit(b")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _status(pid, key):
    """A size of /proc/PID/status ("VmRSS", "VmHWM"), in bytes."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def await_line(pid, fd, buffer, watched=True):
    """The next line process `pid` writes to `fd` (without its newline),
    with `buffer` holding what was read past the last line; None when the
    process ends first, or the reason it was killed for running far past the
    bounds (a text), where it is `watched`."""
    try:
        cpu, resident = _cpu_seconds(pid), _status(pid, "VmRSS")
    except OSError:
        cpu = resident = 0
    started = time.monotonic()
    while b"\n" not in buffer:
        ready, _, _ = select.select([fd], [], [], 0.02)
        if ready:
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                return None
            buffer += chunk
            continue
        if not watched:
            continue
        try:
            why = None
            if _cpu_seconds(pid) - cpu > KILL_CPU_SECONDS:
                why = f"more than {KILL_CPU_SECONDS:g} s of CPU time"
            elif _status(pid, "VmRSS") - resident > KILL_MEMORY_BYTES:
                why = f"more than {KILL_MEMORY_BYTES >> 20} MB of memory"
            elif time.monotonic() - started > KILL_WALL_SECONDS:
                why = f"more than {KILL_WALL_SECONDS:g} s"
        except OSError:
            continue  # ended: the pipe tells
        if why:
            os.kill(pid, signal.SIGKILL)
            return why
    line, _, rest = bytes(buffer).partition(b"\n")
    buffer[:] = rest
    return line


# --------------------------------------------------------------------- parent

UNSTABLE_MESSAGES = {"MemoryError", "RecursionError"}


def problems(outcome):
    """What is wrong with one read: its cost, or an outcome that is none of
    a usable value, APIException, or plain pickle.loads' error."""
    found = []
    if outcome["outcome"] == "crashed":
        return [f"crashed (exit status {outcome['returncode']}) {outcome.get('when', 'reading the reply')}"]
    if outcome["outcome"] == "killed":
        return ["the read was ended after " + outcome["why"]]
    if outcome["cpu"] > CPU_SECONDS + CPU_SECONDS_PER_MB * outcome.get("size", 0) / (1 << 20):
        found.append(f"the read took {outcome['cpu']:.2f} s of CPU time")
    if outcome["memory"] is not None and outcome["memory"] > MEMORY_BYTES:
        found.append(f"the read took {outcome['memory'] >> 20} MB of memory")
    if outcome.get("use_cpu", 0) > USE_CPU_SECONDS + USE_CPU_SECONDS_PER_MB * outcome.get("size", 0) / (1 << 20):
        found.append(f"using the value took {outcome['use_cpu']:.2f} s of CPU time")
    if (outcome.get("use_memory") or 0) > USE_MEMORY_BYTES:
        found.append(f"using the value took {outcome['use_memory'] >> 20} MB of memory")
    plain = outcome.get("plain")
    if outcome["outcome"] == "unusable":
        found.append(f"{outcome['use']} raised {outcome['type']}: {outcome['message']}")
    elif outcome["outcome"] == "raised" and outcome["type"] != "APIException":
        if plain is None or plain["outcome"] == "unguarded":
            pass  # not compared: a name off the allow-list, which the reader refuses
        elif plain["outcome"] == "raised" and plain["type"] == "MemoryError" and outcome["type"] == "UnpicklingError":
            pass  # bytes counted past the reply's end: pickle.loads makes room for them first
        elif plain["outcome"] != "raised" or plain["type"] != outcome["type"]:
            found.append(f"raised {outcome['type']}: {outcome['message']}, where pickle.loads gives {plain}")
        elif outcome["type"] not in UNSTABLE_MESSAGES and plain["message"] != outcome["message"]:
            found.append(f"raised {outcome['type']}: {outcome['message']}, where pickle.loads raises it with "
                         f"{plain['message']}")
    elif outcome["outcome"] == "value" and plain is not None and plain["outcome"] == "value":
        if (plain["type"], plain["repr"]) != (outcome["type"], outcome["repr"]):
            found.append(f"read a value ({outcome['type']}) other than the one pickle.loads reads ({plain['type']})")
    return found


class ReplyReader:
    def __init__(self):
        self.child = None
        self.buffer = bytearray()

    def _start(self):
        environment = dict(os.environ, OPENBLAS_NUM_THREADS="1")
        self.child = subprocess.Popen([sys.executable, __file__], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      env=environment, bufsize=0)
        self.buffer = bytearray()
        # ready once pandas is imported and every kind of value was read once
        if await_line(self.child.pid, self.child.stdout.fileno(), self.buffer, watched=False) != b"ready":
            raise RuntimeError("the reply reader did not start")

    def read(self, body, keep_value=False):
        """What reading a 200 reply with this body gave in the child: a dict
        with "outcome" "value" (with the value's "type", and the value itself
        as "value" when asked to keep it), "unusable" (a value one of whose
        uses raised, with the "use" named), "raised" (with the exception's "type" and "message"),
        "crashed" (with the child's "returncode") or "killed" (with "why");
        the read's "cpu" seconds and "memory" bytes, and the uses' "use_cpu"
        and "use_memory"; the body's "size"; "plain", what plain
        pickle.loads makes of the same reply, where compared; and "problems"."""
        if self.child is None:
            self._start()
        try:
            self.child.stdin.write(struct.pack("<I?", len(body), keep_value) + body)
            self.child.stdin.flush()
        except BrokenPipeError:
            pass
        line = await_line(self.child.pid, self.child.stdout.fileno(), self.buffer)
        if isinstance(line, bytes):
            outcome = json.loads(line)
            if "pickled" in outcome:
                outcome["value"] = pickle.loads(base64.b64decode(outcome.pop("pickled")))
        else:
            outcome = {"outcome": "killed", "why": line} if line else {"outcome": "crashed"}
            outcome["returncode"] = self.child.wait()
            self.child = None
        outcome["size"] = len(body)
        outcome["problems"] = problems(outcome)
        return outcome

    def close(self):
        if self.child is not None:
            self.child.stdin.close()
            self.child.wait()
            self.child = None


# ---------------------------------------------------------------------- child

# What the test prints of a value in one piece: a value whose repr would
# write more is printed part by part.
PRINT_LIMIT = 16 << 20
PLAIN_CONTAINERS = (list, tuple, dict, set, frozenset)
# What a container met again inside itself prints ("[...]").
INSIDE_ITSELF = (5, b"inside itself")
# Date, time and datetime objects whose own uses are tried, and numpy and
# pandas objects that pandas.isna is tried on (and columns of a frame walked
# into), at most (distinct objects).
MOST_DATES = 10_000
MOST_ARRAYS = 1_000
# pandas.isna makes a mask as large as the object: past this many entries its
# cost is the data's own.
MOST_ENTRIES = 10**7


def _masked(text):
    return re.sub(r"0x[0-9a-fA-F]+", "0x?", text)


def _raised(exc):
    return {"type": type(exc).__name__, "message": _masked(str(exc))}


def _text_digest(text):
    """The sha256 of a text's UTF-8, a lone surrogate written as pickle
    writes it: pandas prints a name, a label or a cell as it is, where repr
    would escape a lone surrogate, and that print is as usable as the text."""
    import hashlib

    return hashlib.sha256(text.encode("utf-8", "surrogatepass"))


def _call_cost(part):
    """What printing `part` costs beyond what it writes, in characters: a
    numpy or pandas container formats itself through many calls, any other
    object through one."""
    import numpy
    import pandas

    if part is None or isinstance(part, (str, bytes, int, float)):
        return 0
    if isinstance(part, (numpy.ndarray, pandas.core.generic.NDFrame, pandas.Index,
                         pandas.api.extensions.ExtensionArray)):
        return 100_000
    return 1_000


def _items(container):
    if type(container) is dict:
        for key, item in container.items():
            yield key
            yield item
    else:
        yield from container


def _printed(value):
    """(size, digest, parts): what repr(value) would write, in characters
    plus what the calls that write it cost; a digest of the value's
    structure and of the repr of each distinct part that is not a plain
    container (a set's members in any order: members that hash by identity,
    None and NaN, stand in another order in each process); and those parts.
    Each distinct object is measured once, and a plain container's size adds
    up its items' at each place they stand, so the walk is linear in the
    number of references however much repr would write. It runs over the
    value by hand: the reader lets values nest only so deep, but a walk of
    its own must not stop at the recursion limit."""
    import hashlib

    measured = {}  # id -> (size, digest) of each distinct object
    parts = []
    open_containers = []  # [container, its items, size so far, its items' digests], outermost first

    def visit(obj):
        """(size, digest) of obj where known, None where obj is a container
        now opened, whose items are measured first."""
        known = measured.get(id(obj))
        if known is not None:
            return known
        if type(obj) in PLAIN_CONTAINERS:
            measured[id(obj)] = INSIDE_ITSELF  # until its items are measured
            open_containers.append([obj, _items(obj), len(type(obj).__name__) + 4, []])
            return None
        text = _masked(repr(obj))
        parts.append(obj)
        measured[id(obj)] = found = (len(text) + _call_cost(obj),
                                     _text_digest(f"{type(obj).__name__}:{text}").digest())
        return found

    found = visit(value)
    while open_containers:
        container, items, size, digests = entry = open_containers[-1]
        item = next(items, entry)
        if item is not entry:
            found = visit(item)
        else:
            open_containers.pop()
            if type(container) in (set, frozenset):
                digests.sort()
            digest = hashlib.sha256(type(container).__name__.encode() + b"(" + b"".join(digests) + b")")
            found = measured[id(container)] = (size, digest.digest())
        if found is not None and open_containers:
            top = open_containers[-1]
            top[2] += found[0] + 2  # the item and a separator
            top[3].append(found[1])
    return found[0], found[1], parts


def _fingerprint(value):
    """(a fingerprint of the value to compare with plain pickle.loads' value:
    the digest of its structure and the reprs of its distinct parts; those
    parts). The whole value is printed too where what that writes stays
    under PRINT_LIMIT; either way every distinct part's repr has run."""
    with _printing():
        size, digest, parts = _printed(value)
        if size <= PRINT_LIMIT and type(value) in PLAIN_CONTAINERS:
            repr(value)
        return digest.hex(), parts


def _found_inside(value, parts):
    """(arrays, dates, levels): the distinct numpy arrays and pandas
    objects, date, time and datetime objects (pandas Timestamps among them),
    and the levels of multi-indexes, in the value: among its parts, and
    within object arrays, pandas object columns and indexes, and plain
    containers in those."""
    import datetime

    import numpy
    import pandas

    arrays, dates, levels = [], [], []
    held = []  # objects made here (a column, an index's values), kept so that no id is used again
    seen = set()
    pending = list(parts)
    while pending:
        part = pending.pop()
        if part is None or isinstance(part, (str, bytes, int, float)) or id(part) in seen:
            continue
        seen.add(id(part))
        held.append(part)
        if type(part) in PLAIN_CONTAINERS:
            pending.extend(_items(part))
        elif isinstance(part, (datetime.date, datetime.time)):
            if part is not pandas.NaT and len(dates) < MOST_DATES:
                dates.append(part)
        elif isinstance(part, numpy.ndarray):
            if part.dtype.kind != "V":  # pandas takes no record array, nor raw bytes
                arrays.append(part)
            if part.dtype == object:
                pending.extend(part.ravel(order="K"))
        elif isinstance(part, pandas.DataFrame):
            arrays.append(part)
            pending += [part.index, part.columns]
            columns = (part.iloc[:, at] for at in range(min(part.shape[1], MOST_ARRAYS)))
            pending += [column for column in columns if column.dtype == object]
        elif isinstance(part, pandas.Series):
            arrays.append(part)
            pending.append(part.index)
            if part.dtype == object:
                pending.append(part.to_numpy())
        elif isinstance(part, pandas.MultiIndex):
            pending.extend(part.levels)  # pandas.isna refuses a MultiIndex by design
            levels.extend(part.levels)
        elif isinstance(part, pandas.Index):
            arrays.append(part)
            if part.dtype == object:
                pending.append(part.to_numpy())
        elif isinstance(part, pandas.api.extensions.ExtensionArray):
            arrays.append(part)
    return arrays[:MOST_ARRAYS], dates, levels[:MOST_ARRAYS]


# What each item of an object array prints as, while one value is printed:
# numpy prints an item at each place it stands, and wraps lines in time
# square in what it writes. The item is held, so that its id is not used again.
_ITEM_TEXTS = {}
LONGEST_ITEM = 200


def _object_item(item):
    """An object array's item as the test prints it: its repr, or where
    that is long, the repr's start and a digest of it (of the structure and
    distinct parts of a plain container)."""
    known = _ITEM_TEXTS.get(id(item))
    if known is None:
        if type(item) in PLAIN_CONTAINERS:
            size, digest, _ = _printed(item)
            text = _masked(repr(item)) if size <= LONGEST_ITEM else \
                f"<{type(item).__name__} of ~{size} characters {digest.hex()[:16]}>"
        else:
            text = _masked(repr(item))
            if len(text) > LONGEST_ITEM:
                text = text[:LONGEST_ITEM // 2] + "..." + _text_digest(text).hexdigest()[:16]
        known = _ITEM_TEXTS[id(item)] = (item, text)
    return known[1]


@contextlib.contextmanager
def _printing():
    """Print options for printing one value, restored after it: what an
    object array's item prints as (the test's own printer), and at most ten
    items of an index or of a list in a series (pandas wraps those in time
    square in what they write). The texts of object array items are kept
    while it lasts. numpy's formatters are set afresh each time: numpy
    prints a record scalar with a float formatter it adds to the options'
    own formatters, after which every float prints as str prints it."""
    import numpy
    import pandas

    _ITEM_TEXTS.clear()
    try:
        with numpy.printoptions(formatter={"object": _object_item}), \
                pandas.option_context("display.max_seq_items", 10):
            yield
    finally:
        _ITEM_TEXTS.clear()


def _judged(value):
    """The outcome of using a value read: "value" with its "type" and
    fingerprint ("repr"), or "unusable" with the "use" that raised and what
    it raised."""
    import copy
    import datetime

    import pandas

    use = "repr"
    try:
        fingerprint, parts = _fingerprint(value)
        use = "str"  # a plain container's str is its repr
        with _printing():
            for part in parts:
                str(part)
        use = "hash"  # a tuple's hash is its items'
        for part in parts:
            try:
                hash(part)
            except TypeError:
                pass  # unhashable
            except ValueError as exc:
                # numpy hashes no timedelta64 of the generic unit, nor so a
                # tuple that holds one: unhashable as numpy makes it
                if "generic timedelta64" not in str(exc):
                    raise
        use = "copy.deepcopy"
        copy.deepcopy(value)
        use = "a pickle round trip"
        pickle.loads(pickle.dumps(value, protocol=5))
        arrays, dates, levels = _found_inside(value, parts)
        use = "str of a multi-index's level"  # an index of its own, which prints its frequency
        with _printing():
            for level in levels:
                str(level)
        use = "pandas.isna"
        for array in arrays:
            if array.size <= MOST_ENTRIES:
                pandas.isna(array)
        for day in dates:
            use = "isoformat"
            day.isoformat()
            use = "strftime"
            day.strftime("%Y-%m-%d %H:%M:%S.%f")
            use = "replace"
            day.replace()
            if isinstance(day, datetime.date):
                use = "+ timedelta(0)"
                day + datetime.timedelta(0)
    except Exception as exc:
        return {"outcome": "unusable", "use": use, **_raised(exc)}
    return {"outcome": "value", "type": type(value).__name__, "repr": fingerprint}


def _in_fork(work):
    """What work() returns (a dict), worked out in a copy of this process
    made by fork, which may crash and is ended when it runs far past the
    bounds: then {"outcome": "crashed", "returncode": ...} or {"outcome":
    "killed", "why": ...}."""
    readable, writable = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(readable)
            os.write(writable, json.dumps(work()).encode() + b"\n")
            os._exit(0)
        finally:
            os._exit(1)
    os.close(writable)
    line = await_line(pid, readable, bytearray())
    os.close(readable)
    _, status = os.waitpid(pid, 0)
    if isinstance(line, bytes):
        return json.loads(line)
    if line:
        return {"outcome": "killed", "why": line}
    return {"outcome": "crashed", "returncode": -os.WTERMSIG(status) if os.WIFSIGNALED(status) else status}


class _Unguarded(Exception):
    """A global off the reader's allow-list, which plain pickle.loads must not import."""


_plain_decoding = []  # not empty while this process decodes a reply plainly
_guarded = []  # the audit hook, once added (for the life of the process: a hook cannot be taken away)


def _guard(event, arguments):
    # every global a pickle names is checked again as pickle looks it up
    if _plain_decoding and event == "pickle.find_class" and not admitted(*arguments):
        raise _Unguarded


def _plain_loaded(body, scanned=True):
    """The value the reply gives with plain pickle.loads in place of the
    reader, in this process. It raises _Unguarded at a global the reader
    does not admit: before anything runs where `scanned` (pickletools reads
    the pickle first, which takes minutes over tens of MB of opcodes), else
    as pickle looks the global up."""
    import msgpack
    import zlib

    if not _guarded:
        sys.addaudithook(_guard)
        _guarded.append(_guard)

    def plain_loads(data):
        if scanned and not names_only_admitted_globals(data):
            raise _Unguarded
        return pickle.loads(data)

    _plain_decoding.append(body)
    try:
        payload = zlib.decompress(plain_loads(body))
        try:
            return msgpack.unpackb(payload, raw=False)
        except Exception:
            return plain_loads(payload)
    finally:
        _plain_decoding.pop()


def _plain_decoded(body, scanned=True):
    """What the reply gives with plain pickle.loads in place of the reader,
    in this process; "unguarded" where the pickle names a global the reader
    does not admit (_plain_loaded)."""
    try:
        value = _plain_loaded(body, scanned)
    except _Unguarded:
        return {"outcome": "unguarded"}
    except Exception as exc:
        return {"outcome": "raised", **_raised(exc)}
    try:
        fingerprint, _ = _fingerprint(value)
    except Exception as exc:
        return {"outcome": "unusable", "use": "repr", **_raised(exc)}
    return {"outcome": "value", "type": type(value).__name__, "repr": fingerprint}


def _plain_outcome(body):
    """_plain_decoded(body), worked out in a copy of this process: plain
    pickle.loads trusts the states it is given, and may crash."""
    return _in_fork(lambda: _plain_decoded(body))


def _probed(value, numpy):
    try:
        numpy.asarray(value).tolist()
    except Exception:
        pass
    return {"outcome": "probed"}


def _serve():
    import datetime
    import types

    import numpy
    import pandas
    from vesmira.mod.korvane.utils.cloud_rpc import APIClient

    client = APIClient(base_url="http://127.0.0.1:9/")

    def handle(body):
        return client._handle_response(types.SimpleNamespace(status_code=200, content=body))

    # Every kind of value is read once before the first measured read, so
    # that no read pays for a module imported on first use.
    import zlib

    days = pandas.date_range("2024-01-01", periods=3, freq="B", tz="Asia/Shanghai")
    for value in [pandas.DataFrame({"a": [1.5, None, 2.0], "t": days, "s": ["x", None, "z"]}, index=days),
                  pandas.Series([1, 2], index=pandas.MultiIndex.from_tuples([("a", 1), ("b", 2)])),
                  numpy.array([(1, "x")], dtype=[("a", "i4"), ("b", "O")]), numpy.float64(1.5),
                  [datetime.date(2024, 1, 2), datetime.datetime(2024, 1, 2, 9, 30, tzinfo=datetime.timezone.utc)]]:
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            _judged(handle(pickle.dumps(zlib.compress(pickle.dumps(value, protocol=protocol)))))
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        peak_resets = True
    except OSError:
        peak_resets = False

    def measured(work):
        """(what work() returns, the CPU seconds and the peak memory beyond
        what the child held before it, where that can be told, it took)"""
        if peak_resets:
            with open("/proc/self/clear_refs", "w") as clear:
                clear.write("5")
        before = _status("self", "VmRSS")
        started = time.process_time()
        done = work()
        return done, time.process_time() - started, _status("self", "VmHWM") - before if peak_resets else None

    def read(body):
        try:
            return handle(body), None
        except Exception as exc:
            return None, {"outcome": "raised", **_raised(exc)}

    source, sink = sys.stdin.buffer, sys.stdout.buffer
    sink.write(b"ready\n")
    sink.flush()
    while True:
        head = source.read(5)
        if len(head) < 5:
            break
        size, keep_value = struct.unpack("<I?", head)
        body = source.read(size)
        (value, outcome), cpu, memory = measured(lambda: read(body))
        if outcome is None:
            # The uses are measured apart from the read: what they cost is
            # the value's own.
            outcome, use_cpu, use_memory = measured(lambda: _judged(value))
            outcome.update(use_cpu=use_cpu, use_memory=use_memory)
        outcome.update(cpu=cpu, memory=memory)
        if outcome["outcome"] == "value":
            # A forged value crashes its first reader: it is read as an array
            # too, in a copy of the child (an array of a large value may cost
            # more than the bounds, and that is no fault of the reader).
            probed = _in_fork(lambda: _probed(value, numpy))
            if probed["outcome"] == "crashed":
                outcome.update(outcome="crashed", returncode=probed["returncode"], when="read as an array")
            elif keep_value:
                outcome["pickled"] = base64.b64encode(pickle.dumps(value, protocol=5)).decode()
        if outcome["outcome"] == "value" or (outcome["outcome"] == "raised" and outcome["type"] != "APIException"):
            outcome["plain"] = _plain_outcome(body)
        del value
        sink.write(json.dumps(outcome).encode() + b"\n")
        sink.flush()


if __name__ == "__main__":
    _serve()
