"""Hostile values to the query text's encoding and conditions.

Every value gives what the plain-Python model of tests/models/query_text.py
gives: the same text or value, or the same exception type (the value's own
error); a top-level text literal unescapes to the text, and the list part of
a condition reads back as the list. Values that recurse without end run in
a child interpreter, so a crash fails its test instead of ending the run.
"""
import ast
import datetime
import decimal
import fractions
import numbers
import operator
import os
import re
import subprocess
import sys
import textwrap

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

query_text = pytest.importorskip("vesmira.mod.korvane.research.normal_query.query_text")
StrModelAttr, StrModel = query_text.StrModelAttr, query_text.StrModel

SCALE = float(os.environ.get("VESMIRA_FUZZ_SCALE", "1"))
fuzz = settings(max_examples=int(300 * SCALE), deadline=None, suppress_health_check=[HealthCheck.too_slow])


FORMATS = {"__eq__": "{}.{}=={}", "__ne__": "{}.{}!={}", "__lt__": "{}.{}<{}", "__gt__": "{}.{}>{}",
           "__le__": "{}.{}<={}", "__ge__": "{}.{}>={}", "in_": "{}.{}.in_({})", "is_": "{}.{}.is_({})",
           "any_": "{}.{}.any_({})", "all_": "{}.{}.all_({})"}
OPERATORS = {"__eq__": operator.eq, "__ne__": operator.ne, "__lt__": operator.lt, "__gt__": operator.gt,
             "__le__": operator.le, "__ge__": operator.ge}


class Upper(StrModelAttr):
    def _encode(self, o, top=1):
        encoded = super()._encode(o, top)
        return encoded.upper() if isinstance(encoded, str) else encoded


@pytest.fixture(scope="module")
def models(reference_model):
    """The plain-Python model of a column (tests/models/query_text.py), and
    of one subclassed as Upper, by `subclassed`."""
    Model = reference_model("query_text").PlainColumn

    class UpperModel(Model):
        def _encode(self, o, top=1):
            encoded = super()._encode(o, top)
            return encoded.upper() if isinstance(encoded, str) else encoded

    return {False: Model, True: UpperModel}


# ----------------------------------------------------------- hostile values

class Unprintable:
    def __str__(self):
        raise LookupError("no text")


class NotText:
    def __str__(self):
        return 5


class BrokenIterable:
    def __iter__(self):
        raise OSError("no items")


class FailsMidway:
    def __iter__(self):
        yield "first"
        raise ArithmeticError("midway")


class Shown:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class Label(str):
    pass


class Renamed(str):
    def __str__(self):
        return "renamed'\\"


class Untestable:
    def __bool__(self):
        raise ZeroDivisionError


special = st.sampled_from(["'", '"', "\\", "\\'", "\x00", "\n", "\r", "\x7f", "\x85", "é", "漢", "\U0001f600",
                           "\ud800", "\u200b"])
texts = st.lists(st.one_of(special, st.characters(), st.characters(codec="utf-8")), max_size=12).map("".join)

hashable_leaves = st.one_of(
    texts, st.none(), st.booleans(), st.integers(), st.integers(min_value=2 ** 63),
    st.floats(allow_nan=True, allow_infinity=True), st.complex_numbers(allow_nan=True),
    st.decimals(allow_nan=False), st.fractions(), st.binary(max_size=6), st.dates(), texts.map(Label),
    texts.map(Renamed),
)
leaves = st.one_of(
    hashable_leaves,
    st.decimals(allow_nan=True),  # a signalling NaN cannot be hashed
    st.binary(max_size=6).map(bytearray),
    st.builds(Unprintable), st.builds(NotText), st.builds(BrokenIterable), st.builds(FailsMidway),
    texts.map(Shown), st.builds(StrModelAttr, texts, texts), texts.map(StrModel),
    st.integers(0, 5).map(range),
)
values = st.recursive(
    leaves,
    lambda children: st.one_of(
        st.lists(children, max_size=4),
        st.lists(children, max_size=4).map(tuple),
        st.dictionaries(hashable_leaves, children, max_size=3),
        st.frozensets(hashable_leaves, max_size=3),
        st.sets(hashable_leaves, max_size=3),
    ),
    max_leaves=12,
)
tops = st.one_of(st.sampled_from([1, 0, None, "", "x", [], [0], True, False, 0.0]), st.builds(Untestable))


def outcome(call):
    try:
        result = call()
    except Exception as exc:
        return ("raises", type(exc))
    return ("returns", type(result), repr(result))


@fuzz
@given(value=values, top=tops, subclassed=st.booleans())
def test_encode_gives_what_the_model_gives(models, value, top, subclassed):
    ours = (Upper if subclassed else StrModelAttr)("t", "c")
    model = models[subclassed]("t", "c")
    assert outcome(lambda: ours._encode(value, top)) == outcome(lambda: model._encode(value, top))
    if value is None or isinstance(value, numbers.Number):  # bools too: they come back as the very object
        assert ours._encode(value, top) is value


@fuzz
@given(value=values, method=st.sampled_from(sorted(FORMATS)), subclassed=st.booleans(),
       by_operator=st.booleans(), name=texts, key=texts)
def test_conditions_give_what_the_model_gives(models, value, method, subclassed, by_operator, name, key):
    ours = (Upper if subclassed else StrModelAttr)(name, key)
    model = models[subclassed](name, key)
    if by_operator and method in OPERATORS:
        got = outcome(lambda: OPERATORS[method](ours, value))
    else:
        got = outcome(lambda: getattr(ours, method)(value))
    assert got == outcome(lambda: model.condition(FORMATS[method], value))
    assert outcome(lambda: str(ours)) == outcome(lambda: str(model))


def unescaped(literal):
    assert literal[0] == literal[-1] == "'"
    inner = literal[1:-1]
    # Every quote inside is escaped, and every backslash starts a pair.
    assert re.fullmatch(r"(?:[^'\\]|\\[\\'])*", inner, flags=re.S)
    return re.sub(r"\\(.)", r"\1", inner, flags=re.S)


@fuzz
@given(text=texts)
def test_a_top_level_literal_unescapes_to_the_text(text):
    condition = StrModelAttr("t", "c") == text
    assert condition.startswith("t.c==")
    assert unescaped(condition[len("t.c=="):]) == text


literals = st.recursive(
    st.one_of(texts, st.none(), st.booleans(), st.integers(), st.floats(allow_nan=False, allow_infinity=False)),
    lambda children: st.one_of(st.lists(children, max_size=4), st.lists(children, max_size=4).map(tuple)),
    max_leaves=20,
)


def as_lists(value):
    return [as_lists(v) for v in value] if isinstance(value, (list, tuple)) else value


@fuzz
@given(items=st.one_of(st.lists(literals, max_size=6), st.lists(literals, max_size=6).map(tuple)))
def test_the_list_part_reads_back_as_the_list(items):
    condition = StrModelAttr("t", "c").in_(items)
    assert condition.startswith("t.c.in_(") and condition.endswith(")")
    read = ast.literal_eval(condition[len("t.c.in_("):-1])
    assert repr(read) == repr(as_lists(items))


# ------------------------------------------------- in a child interpreter

PRELUDE = """
import copy, sys
from vesmira.mod.korvane.research.normal_query.query_text import StrModel, StrModelAttr, valuation


class Upper(StrModelAttr):
    def _encode(self, o, top=1):
        return super()._encode(o, top)


def recursion_error(call):
    try:
        call()
    except RecursionError:
        return
    raise AssertionError("no RecursionError")


def nested(make, depth):
    value = "leaf"
    for _ in range(depth):
        value = make(value)
    return value
"""

RECURSIVE = {
    "a list that holds itself": """
looped = ["a", 1]
looped.append(looped)
for column in (valuation.a, Upper("t", "c")):
    recursion_error(lambda: column.in_(looped))
    recursion_error(lambda: column._encode(looped, 0))
    recursion_error(lambda: column == [looped])
""",
    "nesting past the recursion limit": """
for make in (lambda v: [v], lambda v: (v,), lambda v: frozenset([v])):
    deep = nested(make, 100_000)
    recursion_error(lambda: valuation.a.in_(deep))
    recursion_error(lambda: Upper("t", "c").is_(deep))
# Just under the limit still encodes.
shallow = nested(lambda v: [v], sys.getrecursionlimit() // 4)
assert valuation.a._encode(shallow, 0) == shallow
""",
    "a raised recursion limit": """
sys.setrecursionlimit(5000)
recursion_error(lambda: valuation.a.in_(nested(lambda v: [v], 100_000)))
looped = []
looped.append(looped)
recursion_error(lambda: valuation.a.in_(looped))
""",
    "a table that lost its name": """
table = StrModel("t")
del table.name
recursion_error(lambda: table.anything)
recursion_error(lambda: str(table))
recursion_error(lambda: copy.copy(valuation))
""",
}


@pytest.mark.parametrize("scenario", sorted(RECURSIVE))
def test_endless_recursion_is_a_recursion_error(scenario):
    code = PRELUDE + textwrap.dedent(RECURSIVE[scenario]) + "\nprint('ok')\n"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert (run.returncode, run.stdout.strip()) == (0, "ok"), run.stderr[-3000:]
