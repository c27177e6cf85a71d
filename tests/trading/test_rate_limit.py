"""The process-wide limiter of secondary_orders, and rate_limit itself."""
import functools
import logging

import pytest

from vesmira.mod.korvane.utils.ratelimit import RateLimitException
from vesmira.mod.tradeapi.api import account_desk
from vesmira.mod.tradeapi.api.account_desk import TradeAPI, rate_limit

REFUSAL = "该查询函数使用最小间隔为3秒，请稍后重试。"


def order_queries(broker):
    return [r for r in broker.requests if r.get("ReqType") == 1204]


@pytest.fixture
def two_accounts(broker, rows):
    first = broker.open_account("31000001")
    second = broker.open_account("31000002")
    first.orders.append(rows.order())
    second.orders.append(rows.order(OrderID="8001"))
    return TradeAPI("31000001"), TradeAPI("31000002")


def test_one_call_per_three_seconds_across_all_accounts(two_accounts, broker, clock, caplog):
    first, second = two_accounts
    second._get_account_token()  # so the refused call could not be fetching a token
    assert [o["secondary_order_id"] for o in first.secondary_orders()] == ["7002"]
    sent = len(broker.requests)
    clock.advance(2.9)
    caplog.clear()
    with caplog.at_level(logging.DEBUG):
        for api in (second, first):
            with pytest.raises(RateLimitException) as refused:
                api.secondary_orders()
            assert str(refused.value) == REFUSAL
    assert len(broker.requests) == sent and caplog.records == []  # nothing sent, nothing logged
    clock.advance(0.1)
    assert [o["secondary_order_id"] for o in second.secondary_orders()] == ["8001"]
    assert len(order_queries(broker)) == 2


def test_other_queries_are_never_limited(api, account, rows):
    account.fills.append(rows.fill())
    assert api.secondary_orders() == []
    for _ in range(3):
        assert len(api.get_tradelogs()) == 1


def test_sleep_on_limit_waits_out_the_period(api, broker, clock):
    api.secondary_orders()
    clock.advance(1)
    assert api.secondary_orders(sleep_on_limit=True) == []
    assert clock.slept == [pytest.approx(2)]
    assert len(order_queries(broker)) == 2


def test_raise_on_limit_is_written_to_the_limiter_on_every_call(api, monkeypatch):
    limiters = []
    real_limits = account_desk.limits

    def recording(**kwargs):
        limiters.append(real_limits(**kwargs))
        return limiters[-1]

    monkeypatch.setattr(account_desk, "limits", recording)

    class Limited(TradeAPI):
        @rate_limit(calls=1, period=3, raise_message="慢一点")
        def secondary_orders(self):
            return "ran"

    limited = Limited("31000001")
    assert limited.secondary_orders(raise_on_limit=False) == "ran"
    assert limiters[0].raise_on_limit is False
    assert limited.secondary_orders(raise_on_limit=False) is None  # refused quietly by the limiter
    with pytest.raises(RateLimitException, match="慢一点"):
        limited.secondary_orders()
    assert limiters[0].raise_on_limit is True
    marker = object()
    with pytest.raises(RateLimitException):
        limited.secondary_orders(raise_on_limit=marker)
    assert limiters[0].raise_on_limit is marker  # the value itself, not its truth


def test_the_keywords_never_reach_the_query(api, broker):
    assert api.secondary_orders(raise_on_limit=True, sleep_on_limit=False) == []
    assert order_queries(broker)[0]["params"]["FunID"] == 500013


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"other": 1})])
def test_other_arguments_reach_the_query_and_are_refused(api, args, kwargs):
    with pytest.raises(TypeError):
        api.secondary_orders(*args, **kwargs)


def test_limiter_arguments_and_one_limiter_per_decorated_method(monkeypatch):
    made = []
    monkeypatch.setattr(account_desk, "limits", lambda **kwargs: made.append(kwargs) or (lambda f: f))

    @rate_limit()
    def default(self):
        return self

    @rate_limit(2, 10, "msg")
    def given(self, *args, **kwargs):
        return self, args, kwargs

    assert made == [{"calls": 1, "period": 3, "raise_message": None}, {"calls": 2, "period": 10, "raise_message": "msg"}]
    assert given("s", 1, k=2) == ("s", (1,), {"k": 2})
    assert given(self="s") == ("s", (), {})
    assert len(made) == 2  # calls make no new limiter


def test_the_wrapper_binds_as_a_method_and_carries_what_wraps_copies():
    method = vars(TradeAPI)["secondary_orders"]
    assert method.__name__ == "secondary_orders" and method.__qualname__ == "TradeAPI.secondary_orders"
    assert method.__module__ == "vesmira.mod.tradeapi.api.account_desk"
    assert method.__wrapped__.__name__ == "secondary_orders"
    assert TradeAPI.secondary_orders is method
    bound = TradeAPI.__new__(TradeAPI).secondary_orders
    assert bound.__func__ is method

    def documented(self):
        """Says what it does."""

    documented.tag = "kept"
    wrapped = rate_limit()(documented)
    assert wrapped.__doc__ == "Says what it does." and wrapped.tag == "kept" and wrapped.__wrapped__ is documented
    bare = rate_limit()(functools.partial(print))  # nothing named to copy
    assert (bare.__name__, bare.__qualname__) == ("_func", "rate_limit.<locals>._rate_limit.<locals>._func")


def test_the_wrapper_needs_the_object():
    limited = rate_limit()(lambda self: self)
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        limited()
    with pytest.raises(TypeError, match="multiple values"):
        limited(1, self=2)


def test_the_querys_own_failure_passes_through_the_limiter(api, broker):
    api._get_account_token()
    broker.answer_next({"id": 4, "error": {"message": "忙"}})
    with pytest.raises(account_desk.TradeException, match="^账号委托查询失败: "):
        api.secondary_orders()


def test_an_override_carries_no_limiter(broker):
    class Unlimited(TradeAPI):
        def secondary_orders(self):
            return "own"

    api = Unlimited("31000001")
    assert [api.secondary_orders() for _ in range(3)] == ["own"] * 3
