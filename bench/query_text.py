"""Benchmark of the query text's hot path: a condition over many codes.

    python bench/query_text.py            # full run
    python bench/query_text.py --quick    # fewer repeats, for a smoke test

`valuation.code.in_(codes)` for N security codes, timed against:
- floor: `repr(codes)`, the list text that the condition holds anyway;
- override: a subclass whose `_encode` only hands on to the class's own, so
  every item costs a Python call, as any override does;
- python: the same class written in plain Python (tests/models/query_text.py,
  the model the tests hold it to).

Times are medians of repeated samples of at least --min-sample seconds,
the contenders of a row sampled in turn (bench/timing.py). Before timing,
every contender is checked to give the same text.
"""
import argparse

from timing import median_seconds, reference_model

from vesmira.mod.korvane.research.normal_query.query_text import StrModelAttr, valuation

SIZES = (100, 1_000, 10_000, 100_000)


class Delegating(StrModelAttr):
    def _encode(self, o, top=1):
        return super()._encode(o, top)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats")
    parser.add_argument("--min-sample", type=float, default=None, help="seconds per sample (default 0.05)")
    args = parser.parse_args()
    repeats = 5 if args.quick else 21
    min_sample = args.min_sample or (0.01 if args.quick else 0.05)

    print("in_ over N codes: median time per call, and ratio to the class's own _encode")
    print("%8s  %12s  %12s  %12s  %12s  %9s  %9s" % (
        "N", "in_", "floor", "override", "python", "override/", "python/"))
    column, delegating = valuation.code, Delegating("valuation", "code")
    plain = reference_model("query_text").PlainColumn("valuation", "code")
    for size in SIZES:
        codes = ["%06d.%s" % (i, "SH" if i % 2 else "SZ") for i in range(size)]
        contenders = {
            "in_": lambda: column.in_(codes),
            "floor": lambda: repr(codes),
            "override": lambda: delegating.in_(codes),
            "python": lambda: plain.condition("{}.{}.in_({})", codes),
        }
        expected = contenders["in_"]()
        assert all(call() == expected for call in contenders.values() if call is not contenders["floor"])
        assert expected == "valuation.code.in_(%r)" % (codes,)
        t = median_seconds(contenders, repeats, min_sample)
        print("%8d  %10.1fus  %10.1fus  %10.1fus  %10.1fus  %8.1fx  %8.1fx" % (
            size, t["in_"] * 1e6, t["floor"] * 1e6, t["override"] * 1e6, t["python"] * 1e6,
            t["override"] / t["in_"], t["python"] / t["in_"]))


if __name__ == "__main__":
    main()
