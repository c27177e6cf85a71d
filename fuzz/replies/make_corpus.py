"""Writes the seed corpus and the dictionary of the reply fuzzer.

    python fuzz/replies/make_corpus.py DIR

writes into DIR one file per distinct payload of the reply suite's tables
(tests/cloud/test_cloud_rpc.py) and of the genuine values its properties
draw (tests/robustness/test_cloud_rpc_properties.py), each pickled at
protocols 0 to 5, as the fuzzer's plain inputs (payloads past MOST_BYTES
left out); writes into the committed corpus the replies of large_replies(),
hostile ones that inflate to tens of MB and genuine ones whose cost nears
the band, in the fuzzer's SEGMENTS or SENT form (listing their files); and
rewrites fuzz/replies/pickle.dict from pickle's opcodes and the names the
reader admits (cpp/cloud/data_unpickler.cpp). DIR is then folded into the
committed corpus with libFuzzer's -merge=1, which keeps the inputs that add
coverage (see the README). Runs in any environment where vesmira and the test extras are
installed, from the work tree's root.
"""
import datetime
import decimal
import functools
import hashlib
import itertools
import os
import pickle
import pickletools
import re
import struct
import sys
import warnings
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.join(ROOT, "fuzz", "replies")
MOST_BYTES = 64 << 10
MOST_INPUT_BYTES = 1 << 20  # the fuzzer's -max_len
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
DRAWN = 12  # examples drawn from each kind of genuine value


def pickles_of(value):
    for protocol in PROTOCOLS:
        try:
            yield pickle.dumps(value, protocol=protocol)
        except Exception:
            pass  # a form this protocol cannot write


def made(build, *args):
    try:
        yield build(*args)
    except Exception:
        pass  # a form this protocol cannot write


def suite_payloads():
    sys.path.insert(0, ROOT)
    from tests.conftest import load_module

    suite = load_module("cloud/test_cloud_rpc.py")
    properties = load_module("robustness/test_cloud_rpc_properties.py")

    # values, or payloads (bytes) as they stand
    for table in ("VALUES", "FORGED", "WELL_FORMED", "BREAK_WHEN_USED", "NO_CONSTRUCTOR_MAKES", "GENUINE",
                  "SERVICE_REPLIES", "TOO_LONG_TO_PRINT", "TICKS_AT_THE_EDGE", "READ_TWO_WAYS", "COSTLY",
                  "PILED_ON_ONE_HASH", "SELF_HOLDING_SHAPES", "EMPTY_AT_THE_END", "KEYS_OF_MANY_HASHES"):
        for entry in getattr(suite, table).values():
            yield from [entry] if isinstance(entry, bytes) else pickles_of(entry)
    for name in suite.hostile("marker"):
        yield from pickles_of(suite.hostile("marker")[name])
    for value, protocol in suite.A_FEW_OF_ONE_HASH.values():
        yield pickle.dumps(value, protocol=protocol)
    for value, change in suite.CHANGED_AFTER_USE.values():
        for protocol in PROTOCOLS:
            yield from made(suite.refilled, value, change, protocol)
    for build, count in suite.REPEATED_THROUGH_THE_MEMO.values():
        # the call a few times, and as often as the suite repeats it
        yield from made(build, 3)
        yield from made(build, count)
    for value in properties.REPLY_VALUES + properties.SERVICE_SHAPED + list(properties.VALUES_TO_MUTATE):
        yield from pickles_of(value)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # hypothesis warns that example() is not for tests
        for kind in properties.GENUINE_KINDS.values():
            for _ in range(DRAWN):
                yield from pickles_of(kind.example())


@functools.lru_cache(maxsize=None)
def fuzz_target():
    sys.path.insert(0, ROOT)
    from tests.conftest import load_module

    return load_module("../fuzz/replies/fuzz_replies.py")


def runs(payload, shortest=1024):
    """(bytes, repeat count) segments of `payload`: each run of one byte at
    least `shortest` long as that byte repeated, the bytes between as they
    are."""
    import numpy

    data = numpy.frombuffer(payload, numpy.uint8)
    starts = numpy.concatenate([[0], numpy.flatnonzero(data[1:] != data[:-1]) + 1])
    ends = numpy.append(starts[1:], len(data))
    segments, at = [], 0
    for start, end in zip(starts[ends - starts >= shortest].tolist(), ends[ends - starts >= shortest].tolist()):
        if start > at:
            segments.append((payload[at:start], 1))
        segments.append((payload[start:start + 1], end - start))
        at = end
    if at < len(payload):
        segments.append((payload[at:], 1))
    return segments


def sent(payload):
    """A SENT input: the payload's zlib stream, for replies that compress
    only as a whole."""
    made = bytes([fuzz_target().SENT]) + zlib.compress(payload, 9)
    assert len(made) <= MOST_INPUT_BYTES
    return made


def segmented(segments):
    target = fuzz_target()
    made = target.segmented(segments)
    assert len(made) <= MOST_INPUT_BYTES and len(target.inflated(target.segments_of(made))) <= target.MOST_INFLATED
    return made


def unframed(value, protocol):
    """The pickle of `value` without its STOP, and, at protocol 4 and on,
    without FRAME opcodes (a reader takes a pickle either way), to stand
    within another."""
    data = pickle.dumps(value, protocol=protocol)
    frames = [(at, at + 9) for op, _, at in pickletools.genops(data) if op.name == "FRAME"]
    for start, end in reversed(frames):
        data = data[:start] + data[end:]
    return data[2 if protocol >= 2 else 0:-1]


FLOATS_OF_ONE_HASH = [2.0 ** (61 * k) for k in range(17)]  # 2**61 is 1 modulo the hash's prime 2**61 - 1


def long_equal_keys(count, text_bytes=32 << 10):
    """`count` keys (text, float, float, float) of one hash: each text its
    own object holding the same bytes, the floats taken from 17 of one hash."""
    text = "x" * text_bytes
    return [("".join([text[:-1], "x"]),) + floats
            for floats in itertools.islice(itertools.product(FLOATS_OF_ONE_HASH, repeat=3), count)]


def decimals_of_one_hash(count, digits=20_000):
    """`count` integral Decimals of `digits` digits and one hash, which
    differ only in their last 30."""
    low = int("1" * 30)
    return [decimal.Decimal("1" * (digits - 30) + str(low + k * (2**61 - 1))) for k in range(1, count + 1)]


INDUSTRIES = ["银行", "非银金融", "食品饮料", "医药生物", "电子", "计算机", "电力设备", "有色金属", "汽车", "机械设备",
              "基础化工", "公用事业", "交通运输", "房地产", "家用电器", "国防军工", "通信", "传媒", "建筑装饰",
              "钢铁", "煤炭", "石油石化", "农林牧渔", "商贸零售", "社会服务", "纺织服饰", "轻工制造", "环保"]


def index_codes(count=300):
    return [f"{600000 + 7 * i:06d}.SH" if i % 2 else f"{i * 13:06d}.SZ" for i in range(count)]


def monthly_weights(days):
    """Each of `days` trading days mapped to its month's frame of 300
    constituents' weights and industries, as an index's weights published
    monthly are sent for every day."""
    import numpy
    import pandas

    rng = numpy.random.default_rng(57)
    codes = index_codes()
    frames = {}
    by_day = {}
    for day in pandas.bdate_range("2019-01-02", periods=days):
        month = (day.year, day.month)
        if month not in frames:
            weights = rng.dirichlet(numpy.ones(len(codes))) * 100
            frames[month] = pandas.DataFrame(
                {"weight": weights, "industry": [INDUSTRIES[i % len(INDUSTRIES)] for i in
                                                          rng.integers(0, len(INDUSTRIES), len(codes))]},
                index=pandas.Index(codes, name="code"))
        by_day[day] = frames[month]
    return by_day


def announcements(count):
    """`count` records sharing one Chinese announcement of 1,250 characters."""
    text = "".join(INDUSTRIES) * 25
    text = (text + "公司公告全文" * 250)[:1250]
    codes = index_codes()
    start = datetime.date(2020, 1, 1)
    return [{"code": codes[i % len(codes)], "date": start + datetime.timedelta(days=i // len(codes)),
             "title": text} for i in range(count)]


def large_replies():
    """{description: input} of the replies that inflate to tens of MB from a
    few KB sent, and of genuine replies shared at many places whose cost
    nears the band."""
    import numpy
    import pandas

    sys.path.insert(0, ROOT)
    from tests.conftest import load_module

    suite = load_module("cloud/test_cloud_rpc.py")
    replies = {
        # the walk's own work and memory, by the bytes sent
        "None after 24,000,000 popped Nones": segmented([(b"\x80\x04", 1), (b"N0", 24_000_000), (b"N.", 1)]),
        "None after 30,000,000 popped empty lists": segmented([(b"\x80\x04", 1), (b"]0", 30_000_000), (b"N.", 1)]),
        "a list of 30,000,000 None": segmented([(b"\x80\x04(", 1), (b"N", 30_000_000), (b"l.", 1)]),
        "a list of 30,000,000 None, in batches of a thousand": segmented(
            [(b"\x80\x04]\x94", 1), (b"(" + b"N" * 1000 + b"e", 30_000), (b".", 1)]),
        "np.zeros(1, dtype=[('f', 'U1', (16_000_000,))])": segmented(runs(pickle.dumps(
            numpy.zeros(1, dtype=[("f", "U1", (16_000_000,))]), protocol=4))),
    }
    labels = suite.labels_of_one_pandas_hash(30_000)
    frames = [suite.denied_duplicates(pandas.DataFrame(index=pandas.Index(labels, copy=False))) for _ in range(16)]
    replies["64 MB of popped padding, then 16 popped frames denied duplicate labels over one array of 30,000 "
            "int64 labels of one pandas hash"] = segmented(
        [(b"\x80\x04\x8e" + struct.pack("<Q", 64 << 20), 1), (b"\0", 64 << 20),
         (b"0" + unframed(frames, 4) + b"0N.", 1)])
    # comparisons over a key's length
    keys = long_equal_keys(1800)
    replies["a dict of 1,800 keys (32 KB text, float, float, float) of one hash, each text its own object"] = \
        segmented(runs(pickle.dumps(dict.fromkeys(keys), protocol=4)))
    replies["1,800 keys (32 KB text, float, float, float) of one hash built once, then put into 3 dicts, popped"] = \
        segmented(runs(b"\x80\x04" + unframed([dict.fromkeys(keys) for _ in range(3)], 4) + b"0N."))
    replies["a dict of 1,500 Decimal keys of 20,000 digits and one hash"] = segmented(runs(pickle.dumps(
        dict.fromkeys(decimals_of_one_hash(1500)), protocol=4)))
    # a float's print, by the path that meets it
    replies["a MessagePack array of 2,900,000 doubles 1.2345678901234567e-300"] = segmented(
        [(b"\xdd" + struct.pack(">I", 2_900_000), 1), (b"\xcb" + struct.pack(">d", 1.2345678901234567e-300), 2_900_000)])
    # level names padded at every printed row (pandas prints 60 rows whole)
    rows = numpy.arange(60)
    series = pandas.Series(rows, index=pandas.MultiIndex.from_arrays(
        [rows] * 8, names=[letter * 100_000 for letter in "abcdefgh"]))
    replies["a series on a multi-index of 8 levels, each named by a 100,000-character text, held at 3 places"] = \
        segmented(runs(pickle.dumps([series] * 3, protocol=4)))
    # genuine data shared at many places, read within the band
    for days, protocols in [(1500, range(6)), (2000, (2, 4))]:
        by_day = monthly_weights(days)
        for protocol in protocols:
            replies[f"{days:,} days mapped to their month's frame of 300 weights, protocol {protocol}"] = sent(
                pickle.dumps(by_day, protocol=protocol))
    long_frame = pandas.concat({day: frame for day, frame in monthly_weights(1500).items()}, names=["date"])
    replies["1,500 days of 300 weights as one long frame, protocol 4"] = sent(pickle.dumps(long_frame, protocol=4))
    days = [datetime.date(2018, 1, 1) + datetime.timedelta(days=i) for i in range(2000)]
    for kind, codes in [("np.str_", [numpy.str_(code) for code in index_codes()]), ("str", index_codes())]:
        for protocol in range(6):
            replies[f"2,000 dates mapped to one list of 300 {kind} codes, protocol {protocol}"] = sent(
                pickle.dumps(dict.fromkeys(days, codes), protocol=protocol))
    records = announcements(100_000)
    for protocol in (4, 5):
        replies[f"100,000 records sharing one Chinese announcement of 1,250 characters, protocol {protocol}"] = sent(
            pickle.dumps(records, protocol=protocol))
    return replies


def admitted_names():
    with open(os.path.join(ROOT, "cpp", "cloud", "data_unpickler.cpp")) as source:
        return sorted(set(re.findall(r'\{"([\w.]+)", "(\w+)", Role::', source.read())))


def token(data):
    return '"' + "".join(chr(b) if 32 <= b < 127 and chr(b) not in '"\\' else f"\\x{b:02x}" for b in data) + '"'


def dictionary():
    tokens = {bytes([ord(op.code)]) for op in pickletools.opcodes if len(op.code) == 1}
    tokens |= {b"\x80\x02", b"\x80\x04\x95", b"\x80\x05\x95", b"\x94", b"\x85R", b"\x86R", b"\x87R", b"\x81",
               b"b.", b")R", b"(t", b"}(", b"](", b"\x8f(", b"\x91", b"\x90", b"\x88", b"\x89", b"N."}
    names = admitted_names() + [("builtins", "getattr"), ("__builtin__", "set"), ("copy_reg", "_reconstructor")]
    for module, name in names:
        for text in (module, name):
            tokens.add(bytes([0x8C, len(text)]) + text.encode())  # SHORT_BINUNICODE
        tokens.add(b"c" + module.encode() + b"\n" + name.encode() + b"\n")  # GLOBAL
        tokens.add(b"\x8c" + bytes([len(module)]) + module.encode() + b"\x94\x8c" + bytes([len(name)])
                   + name.encode() + b"\x94\x93")  # STACK_GLOBAL as protocol 4 writes it
    for text in ("_unpickle", "Asia/Shanghai", "UTC", "America/New_York", "_mgr", "_typ", "_metadata", "attrs",
                 "_flags", "allows_duplicate_labels", "name", "names", "freq", "tz", "data", "levels", "codes",
                 "sortorder", "start", "stop", "step", "dtype", "_dtype", "_freq", "_ndarray", "<f8", "<i8", "|O",
                 "<M8[ns]", "<m8[ns]", "<U1", "|b1", "|V8", "M8", "ns", "us", "python", "pyarrow"):
        tokens.add(bytes([0x8C, len(text)]) + text.encode())
    return sorted(token(t) for t in tokens)


def main(directory):
    os.makedirs(directory, exist_ok=True)
    written = set()
    for payload in suite_payloads():
        if len(payload) > MOST_BYTES:
            continue
        name = hashlib.sha1(payload).hexdigest()
        if name not in written:
            written.add(name)
            with open(os.path.join(directory, name), "wb") as out:
                out.write(payload)
    # kept whole, whatever coverage they add: their cost is no branch
    # libFuzzer sees
    for description, data in large_replies().items():
        name = hashlib.sha1(data).hexdigest()
        with open(os.path.join(HERE, "corpus", name), "wb") as out:
            out.write(data)
        print(f"{name}  {len(data):>7}  {description}")
    with open(os.path.join(HERE, "pickle.dict"), "w") as out:
        out.write("# pickle's opcodes, the forms that name a global, and the names the reply reader admits\n")
        out.write("\n".join(dictionary()) + "\n")
    print(f"{len(written)} payloads in {directory}")


if __name__ == "__main__":
    main(sys.argv[1])
