"""Writes the seed corpus and the dictionary of the reply fuzzer.

    python fuzz/replies/make_corpus.py DIR

writes into DIR one file per distinct payload of the reply suite's tables
(tests/cloud/test_cloud_rpc.py) and of the genuine values its properties
draw (tests/robustness/test_cloud_rpc_properties.py), each pickled at
protocols 0 to 5, and rewrites fuzz/replies/pickle.dict from pickle's opcodes
and the names the reader admits (cpp/cloud/data_unpickler.cpp). Payloads past
MOST_BYTES are left out. DIR is then folded into the committed corpus with
libFuzzer's -merge=1, which keeps the inputs that add coverage (see the
README). Runs in any environment where vesmira and the test extras are
installed, from the work tree's root.
"""
import hashlib
import os
import pickle
import pickletools
import re
import sys
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.join(ROOT, "fuzz", "replies")
MOST_BYTES = 64 << 10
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
    with open(os.path.join(HERE, "pickle.dict"), "w") as out:
        out.write("# pickle's opcodes, the forms that name a global, and the names the reply reader admits\n")
        out.write("\n".join(dictionary()) + "\n")
    print(f"{len(written)} payloads in {directory}")


if __name__ == "__main__":
    main(sys.argv[1])
