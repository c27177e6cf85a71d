"""Fundamentals query text: column references and their conditions, table
objects, StrQuery and the whole rendered text."""
import copy
import datetime
import decimal
import fractions

import pytest

from vesmira.mod.korvane.research.normal_query import query_text
from vesmira.mod.korvane.research.normal_query.query_text import (
    StrModel, StrModelAttr, StrQuery, balance, valuation)

TABLES = ["bonus", "valuation", "balance", "cashflow", "income", "profit_report", "profit_forecast", "operating",
          "debtrepay", "profit", "growth", "cashflow_sq", "income_sq", "profit_sq", "growth_sq", "asharevalue",
          "ashareoperate", "asharedebt", "ashareprofit"]


class Label(str):
    """A text subclass: quoted like any text, never split into characters."""


class Renamed(str):
    def __str__(self):
        return "renamed"


class Shown:
    """Neither text, number nor iterable: written by its text form."""

    def __str__(self):
        return "it's shown"


# (expression, the text it renders)
RENDERED = [
    # worked examples
    (lambda: StrQuery(), "query().filter()"),
    (lambda: StrQuery(valuation, balance), "query(valuation, balance).filter()"),
    (lambda: StrQuery(valuation, balance.a).filter(valuation.a > 1).filter(balance.a < 2).offset(20).limit(5),
     "query(valuation, balance.a).filter(valuation.a>1, balance.a<2).limit(5).offset(20)"),
    (lambda: valuation.code.in_(["a", "b"]), "valuation.code.in_(['a', 'b'])"),
    # the ten conditions
    (lambda: valuation.a == 1, "valuation.a==1"),
    (lambda: valuation.a != 1, "valuation.a!=1"),
    (lambda: valuation.a < 1, "valuation.a<1"),
    (lambda: valuation.a > 1, "valuation.a>1"),
    (lambda: valuation.a <= 1, "valuation.a<=1"),
    (lambda: valuation.a >= 1, "valuation.a>=1"),
    (lambda: valuation.a.in_([1]), "valuation.a.in_([1])"),
    (lambda: valuation.a.is_(None), "valuation.a.is_(None)"),
    (lambda: valuation.a.any_([1, 2]), "valuation.a.any_([1, 2])"),
    (lambda: valuation.a.all_([]), "valuation.a.all_([])"),
    (lambda: valuation.a.in_(obj=("x",)), "valuation.a.in_(['x'])"),
    # the column reference on the right: the interpreter reflects the operator
    (lambda: 1 < valuation.a, "valuation.a>1"),
    (lambda: 1 <= valuation.a, "valuation.a>=1"),
    (lambda: 1 > valuation.a, "valuation.a<1"),
    (lambda: 1 == valuation.a, "valuation.a==1"),
    (lambda: 1 != valuation.a, "valuation.a!=1"),
    # a chained comparison keeps only the text of its second comparison
    (lambda: 1 < valuation.a < 3, "valuation.a<3"),
    # top-level texts: quoted, with a backslash before each backslash and quote
    (lambda: valuation.a == "x", "valuation.a=='x'"),
    (lambda: valuation.a == "", "valuation.a==''"),
    (lambda: valuation.a == "it's a\\b", r"valuation.a=='it\'s a\\b'"),
    (lambda: valuation.a == "行业\n\t\x00", "valuation.a=='行业\n\t\x00'"),
    (lambda: valuation.a == Label("ab"), "valuation.a=='ab'"),
    (lambda: valuation.a == Renamed("ab"), "valuation.a=='renamed'"),
    # None, True, False and numbers as words and literals
    (lambda: valuation.a != None, "valuation.a!=None"),  # noqa: E711
    (lambda: valuation.a.is_(True), "valuation.a.is_(True)"),
    (lambda: valuation.a == False, "valuation.a==False"),  # noqa: E712
    (lambda: valuation.a == 0, "valuation.a==0"),
    (lambda: valuation.a == 1.5, "valuation.a==1.5"),
    (lambda: valuation.a == 1e-05, "valuation.a==1e-05"),
    (lambda: valuation.a > float("nan"), "valuation.a>nan"),
    (lambda: valuation.a == 2 ** 70, "valuation.a==1180591620717411303424"),
    (lambda: valuation.a == decimal.Decimal("1.10"), "valuation.a==1.10"),
    (lambda: valuation.a == fractions.Fraction(1, 3), "valuation.a==1/3"),
    # iterables become lists in the list text form
    (lambda: valuation.a.in_(("a", "b")), "valuation.a.in_(['a', 'b'])"),
    (lambda: valuation.a.in_([]), "valuation.a.in_([])"),
    (lambda: valuation.a.in_(["it's"]), """valuation.a.in_(["it's"])"""),
    (lambda: valuation.a.in_(["a\\b", "\n"]), r"valuation.a.in_(['a\\b', '\n'])"),
    (lambda: valuation.a.in_([1, 1.5, True, None]), "valuation.a.in_([1, 1.5, True, None])"),
    (lambda: valuation.a.in_({"k": 1, "j": 2}), "valuation.a.in_(['k', 'j'])"),
    (lambda: valuation.a.in_({"only"}), "valuation.a.in_(['only'])"),
    (lambda: valuation.a.in_(b"ab"), "valuation.a.in_([97, 98])"),
    (lambda: valuation.a.in_(bytearray(b"a")), "valuation.a.in_([97])"),
    (lambda: valuation.a.in_(range(3)), "valuation.a.in_([0, 1, 2])"),
    (lambda: valuation.a.in_(x for x in "ab"), "valuation.a.in_(['a', 'b'])"),
    (lambda: valuation.a.in_([("a", 1), ["b", [None]]]), "valuation.a.in_([['a', 1], ['b', [None]]])"),
    (lambda: valuation.a.in_([Label("ab")]), "valuation.a.in_(['ab'])"),
    # anything else by its text form: quoted at the top, list-quoted inside
    (lambda: valuation.a > datetime.date(2020, 1, 2), "valuation.a>'2020-01-02'"),
    (lambda: valuation.a.in_([datetime.date(2020, 1, 2)]), "valuation.a.in_(['2020-01-02'])"),
    (lambda: valuation.a == Shown(), r"valuation.a=='it\'s shown'"),
    (lambda: valuation.a.in_([Shown()]), """valuation.a.in_(["it's shown"])"""),
    (lambda: valuation.a == balance.b, "valuation.a=='balance.b'"),
    (lambda: valuation.a == balance, "valuation.a=='balance'"),
    (lambda: valuation.a.in_([balance.b, balance]), "valuation.a.in_(['balance.b', 'balance'])"),
    # the query text
    (lambda: StrQuery(valuation), "query(valuation).filter()"),
    (lambda: StrQuery("raw text", 3), "query(raw text, 3).filter()"),
    (lambda: StrQuery().filter(), "query().filter()"),
    (lambda: StrQuery().filter(valuation.a > 1).filter(valuation.b < 2),
     "query().filter(valuation.a>1, valuation.b<2)"),
    (lambda: StrQuery().filter(valuation.a > 1, valuation.b < 2), "query().filter(valuation.a>1, valuation.b<2)"),
    (lambda: StrQuery().filter("any text"), "query().filter(any text)"),
    (lambda: StrQuery().limit(0), "query().filter().limit(0)"),
    (lambda: StrQuery().limit(False), "query().filter().limit(False)"),
    (lambda: StrQuery().limit(5).limit(None), "query().filter()"),
    (lambda: StrQuery().offset(5).offset(None), "query().filter()"),
    (lambda: StrQuery().offset(7).limit(3), "query().filter().limit(3).offset(7)"),
    (lambda: StrQuery().offset(limit=5), "query().filter().offset(5)"),
    (lambda: StrQuery().limit(limit=5), "query().filter().limit(5)"),
    (lambda: StrQuery().limit("10"), "query().filter().limit(10)"),
    (lambda: StrQuery().limit((4,)), "query().filter().limit(4)"),
    (lambda: StrQuery().limit([1, "a"]), "query().filter().limit([1, 'a'])"),
]


@pytest.mark.parametrize("expression, text", RENDERED)
def test_rendered_text(expression, text):
    result = expression()
    rendered = result if isinstance(result, str) else str(result)
    assert type(rendered) is str
    assert rendered == text


def remove_name(column):
    del column.name
    return str(column)


# (call, the exception it raises)
FAILURES = [
    # conditions are not converted: anything but a text fails the join
    (lambda: str(StrQuery().filter(valuation.a)), TypeError),
    (lambda: str(StrQuery().filter(1)), TypeError),
    (lambda: str(StrQuery().filter([valuation.a > 1])), TypeError),
    (lambda: StrQuery().offset(offset=5), TypeError),
    (lambda: StrQuery(a=1), TypeError),
    (lambda: StrQuery().filter(x=1), TypeError),
    (lambda: StrQuery().limit(), TypeError),
    (lambda: str(StrQuery().limit((1, 2))), TypeError),
    (lambda: str(StrQuery().offset(())), TypeError),
    (lambda: StrModel(), TypeError),
    (lambda: str(StrModel(5)), TypeError),
    (lambda: StrModelAttr("t"), TypeError),
    (lambda: valuation.a.in_(), TypeError),
    (lambda: valuation.a.in_(1, 2), TypeError),
    (lambda: valuation.a._encode(), TypeError),
    (lambda: valuation.a._encode(1, 1, 1), TypeError),
    (lambda: hash(valuation.a), TypeError),
    (lambda: {valuation.a}, TypeError),
    (lambda: copy.deepcopy(valuation), TypeError),
    (lambda: remove_name(valuation.a), AttributeError),
]


@pytest.mark.parametrize("call, error", FAILURES)
def test_failures(call, error):
    with pytest.raises(error):
        call()


def test_a_failed_render_leaves_the_query_as_it_was():
    query = StrQuery(valuation).filter(valuation.a > 1).filter(valuation.b).limit(3)
    with pytest.raises(TypeError):
        str(query)
    assert query.filters[0] == "valuation.a>1" and query.filters[1].key == "b"
    query.filters.pop()
    assert str(query) == str(query) == "query(valuation).filter(valuation.a>1).limit(3)"


def test_module_contents_in_order_and_star_import():
    public = [n for n in vars(query_text) if not n.startswith("__")]
    assert public == ["numbers", "Iterable", "StrModelAttr", "StrModel", "StrQuery"] + TABLES
    assert query_text.__all__ == TABLES
    for table in TABLES:
        model = getattr(query_text, table)
        assert type(model) is StrModel and model.name == table and str(model) == table
    scope = {}
    exec("from vesmira.mod.korvane.research.normal_query.query_text import *", scope)
    assert sorted(n for n in scope if n != "__builtins__") == sorted(TABLES)


def test_classes_are_plain_and_unhashable_only_for_columns():
    for cls in (StrModelAttr, StrModel, StrQuery):
        assert cls.__bases__ == (object,) and type(cls) is type and cls.__doc__ is None
        assert cls.__module__ == "vesmira.mod.korvane.research.normal_query.query_text"
    assert StrModelAttr.__hash__ is None
    assert hash(valuation) == object.__hash__(valuation)
    assert {valuation: 1}[valuation] == 1


def test_table_attributes():
    assert valuation.name == "valuation"
    first, second = valuation.a, valuation.a
    assert type(first) is StrModelAttr and first is not second and str(first) == str(second) == "valuation.a"
    for name in ("_x", "__x", "__deepcopy__", "__getstate__x", "name_"):
        column = getattr(valuation, name)
        assert type(column) is StrModelAttr and (column.name, column.key) == ("valuation", name)
    assert hasattr(valuation, "anything") and getattr(valuation, "missing", 5) is not 5
    assert type(StrModel("t").__dict__) is dict


def test_column_fields_and_text_form():
    column = StrModelAttr(name="t", key="c")
    assert vars(column) == {"name": "t", "key": "c"}
    column.name, column.key = 3, None
    assert str(column) == "3.None" and (column > 1) == "3.None>1"


def test_conditions_are_texts_that_count_as_true():
    assert (valuation.a == 1) is not False and type(valuation.a == valuation.a) is str
    taken = "yes" if valuation.a < 0 else "no"
    assert taken == "yes"
    assert valuation.a in [1]
    assert valuation.a in [valuation.b]


def test_filter_limit_offset_change_and_return_the_query():
    query = StrQuery(valuation, 1)
    filters = query.filters
    assert query.filter("a") is query and query.limit(5) is query and query.offset(5) is query
    assert query.filter() is query
    assert query.filters is filters and filters == ["a"]
    assert query.fields == (valuation, 1) and type(query.fields) is tuple
    assert (query._limit, query._offset) == (5, 5)
    fresh = StrQuery()
    assert (fresh.fields, fresh.filters, fresh._limit, fresh._offset) == ((), [], None, None)
    assert fresh.filters is not StrQuery().filters


def test_rendering_reads_the_fields_as_they_are_now():
    query = StrQuery(valuation)
    query.fields = [balance, "x"]
    query.filters = ("a", "b")
    assert str(query) == "query(balance, x).filter(a, b)"


def test_encode_called_directly():
    column = valuation.a
    assert column._encode("it's") == r"'it\'s'"
    assert column._encode("it's", 0) == "it's"
    assert column._encode("x", top=[]) == "x"
    assert column._encode(Shown(), "") == "it's shown"
    items = column._encode(("a", 1))
    assert items == ["a", 1] and type(items) is list
    value = 2.5
    assert column._encode(value) is value and column._encode(None) is None

    class Untestable:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        column._encode("x", Untestable())
    assert column._encode(1, Untestable()) == 1  # the truth test is reached only for texts


class Upper(StrModelAttr):
    """Writes every text it encodes in capitals, at every level."""

    def _encode(self, o, top=1):
        encoded = super()._encode(o, top)
        return encoded.upper() if isinstance(encoded, str) else encoded


def test_subclass_encode_is_used_throughout():
    column = Upper("t", "c")
    assert (column == "x") == "t.c=='X'"
    assert column.in_(["a", ("b", ["c"]), 1]) == "t.c.in_(['A', ['B', ['C']], 1])"


def test_an_encode_put_on_the_instance_is_used_for_items():
    column = StrModelAttr("t", "c")
    calls = []

    def encode(o, top=1):
        calls.append((o, top))
        return "<{}>".format(o) if isinstance(o, str) else StrModelAttr._encode(column, o, top)

    column._encode = encode
    assert column.in_(["a", ["b"]]) == "t.c.in_(['<a>', ['<b>']])"
    assert calls[0][1] == 1 and [c for c in calls if c[1] == 0] == [("a", 0), (["b"], 0), ("b", 0)]


def test_encode_bound_to_another_column_looks_up_on_that_column():
    other = StrModelAttr("o", "k")
    borrowed = other._encode  # the class's own method, bound to `other`
    other._encode = lambda o, top=1: "other:" + o if isinstance(o, str) else o
    column = StrModelAttr("t", "c")
    column._encode = borrowed
    # The items are encoded through `other`'s _encode, as the bound method's own self says.
    assert column.in_(["a", "b"]) == "t.c.in_(['other:a', 'other:b'])"


def test_errors_of_the_value_propagate():
    class Unprintable:
        def __str__(self):
            raise KeyError("no text")

    class BrokenIterable:
        def __iter__(self):
            raise OSError("no items")

    def failing_generator():
        yield "a"
        raise ValueError("midway")

    with pytest.raises(KeyError):
        valuation.a == Unprintable()
    with pytest.raises(KeyError):
        valuation.a.in_(["a", Unprintable()])
    with pytest.raises(OSError):
        valuation.a.in_(BrokenIterable())
    with pytest.raises(ValueError, match="midway"):
        valuation.a.in_(failing_generator())


def test_classes_subclassed_from_python():
    class Table(StrModel):
        def columns(self, *keys):
            return [getattr(self, key) for key in keys]

    class Query(StrQuery):
        def first(self):
            return self.limit(1)

    table = Table("t")
    assert [str(c) for c in table.columns("a", "b")] == ["t.a", "t.b"] and str(table) == "t"
    query = Query(table, table.a).filter(table.a >= 2).first()
    assert type(query) is Query and str(query) == "query(t, t.a).filter(t.a>=2).limit(1)"
