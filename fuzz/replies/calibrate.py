"""Measures the reply fuzzer's slowdowns: how much more CPU time and memory
the sanitizer build's reads take than the normal build's.

    python fuzz/replies/calibrate.py OUT.json           # in each build
    python fuzz/replies/calibrate.py NORMAL.json FUZZ.json

The first form reads each reply of CALIBRATION (make_corpus.large_replies)
a few times, as the fuzzer does, and writes the least CPU time and the
largest peak (a read may reuse what the one before it freed) of the
reader's read, of plain pickle.loads' on the same bytes, and of the uses
of its value. Run it with
the normal build's environment, then with the fuzz build's (tools/
fuzz_replies.sh's venv, with atheris' asan_with_fuzzer.so preloaded and
ASAN_OPTIONS as there). The second form prints, for each reply and at the
most, the fuzz build's figures over the normal build's: the READ_SLOWDOWN
(of the read), PLAIN_SLOWDOWN (of plain and the uses) and MEMORY_GROWTH of
fuzz_replies.py, leaving out figures too small to tell.
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

CALIBRATION = [
    "None after 24,000,000 popped Nones",
    "a dict of 1,800 keys (32 KB text, float, float, float) of one hash, each text its own object",
    "a MessagePack array of 2,900,000 doubles 1.2345678901234567e-300",
    "1,500 days mapped to their month's frame of 300 weights, protocol 1",
    "1,500 days of 300 weights as one long frame, protocol 4",
    "2,000 dates mapped to one list of 300 np.str_ codes, protocol 4",
    "100,000 records sharing one Chinese announcement of 1,250 characters, protocol 4",
]
RUNS = 3
# Figures below these, in the normal build, say little: fixed costs and
# the noise of a busy machine outweigh the work.
LEAST_SECONDS = 0.05
LEAST_BYTES = 16 << 20


def measure(out):
    import make_corpus

    target = make_corpus.fuzz_target()
    replies = make_corpus.large_replies()
    figures = {}
    for name in CALIBRATION:
        body = target.reply_body(target.sent_of(replies[name]))
        reads = [target.measured(lambda: target.read(body))[1:] for _ in range(RUNS)]
        plains = [target.measured(lambda: target.plain_read(body))[1:] for _ in range(RUNS)]
        value = target.reply_reader._plain_loaded(body, scanned=False)
        uses = [target.measured(lambda: target.reply_reader._judged(value))[1:] for _ in range(RUNS)]
        del value
        figures[name] = {"read": min(r[0] for r in reads), "read_memory": max(r[1] for r in reads),
                         "plain": min(p[0] for p in plains), "plain_memory": max(p[1] for p in plains),
                         "uses": min(u[0] for u in uses), "uses_memory": max(u[1] for u in uses)}
        print(name, figures[name], flush=True)
    with open(out, "w") as file:
        json.dump(figures, file, indent=1)


def compare(normal_path, fuzz_path):
    with open(normal_path) as file:
        normal = json.load(file)
    with open(fuzz_path) as file:
        fuzz = json.load(file)
    most = {}
    for name in normal:
        ratios = {key: fuzz[name][key] / normal[name][key] for key in normal[name]
                  if normal[name][key] >= (LEAST_BYTES if key.endswith("memory") else LEAST_SECONDS)}
        print(name, {key: round(value, 2) for key, value in ratios.items()})
        for key, value in ratios.items():
            most[key] = max(most.get(key, 0), value)
    print("most:", {key: round(value, 2) for key, value in most.items()})


if __name__ == "__main__":
    measure(sys.argv[1]) if len(sys.argv) == 2 else compare(*sys.argv[1:3])
