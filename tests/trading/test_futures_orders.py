"""Order entry of the futures desk: the order parameters, the checks, the
order policy, what an accepted, refused or failed order returns and logs,
and the four shortcuts."""
import logging
import sys

import pytest

from vesmira.mod.tradeapi.api import futures_desk
from vesmira.utils.exception import OrderException

INF, NAN = float("inf"), float("nan")
KEYS = ["limit_price", "direction", "order_price_type", "volume_total_original", "instrument_id",
        "comb_offset_flag", "comb_hedge_flag"]


def system_records(caplog):
    return [r for r in caplog.records if r.name == "vesmira.system_log"]


def user_lines(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "vesmira.user_log"]


@pytest.fixture(autouse=True)
def capture(caplog):
    caplog.set_level(logging.DEBUG)


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


def accepted(order_no="A7"):
    return {"success": True, "result": {"order": {"order_no": order_no}}, "msg": ""}


# ------------------------------------------------------- order parameters


@pytest.mark.parametrize(
    "symbol, amount, price, extras, expected",
    [
        ("IF2406", 2, 450, {}, [("limit_price", 450.0), ("direction", 1), ("order_price_type", 1),
                                ("volume_total_original", 2), ("instrument_id", "IF2406"),
                                ("comb_offset_flag", "0"), ("comb_hedge_flag", "0")]),
        ("rb2410", -3, None, {}, [("direction", 2), ("order_price_type", 4), ("volume_total_original", 3),
                                  ("instrument_id", "rb2410"), ("comb_offset_flag", "0"), ("comb_hedge_flag", "0")]),
        # the exchange's own writing of the contract, found by the upper-case code
        ("Rb2410", 1, 0, {}, [("direction", 1), ("order_price_type", 4), ("volume_total_original", 1),
                              ("instrument_id", "rb2410"), ("comb_offset_flag", "0"), ("comb_hedge_flag", "0")]),
        ("if2406", 1, -INF, {}, [("limit_price", -INF), ("direction", 1), ("order_price_type", 1),
                                 ("volume_total_original", 1), ("instrument_id", "IF2406"),
                                 ("comb_offset_flag", "0"), ("comb_hedge_flag", "0")]),
        ("IF2406", 0.5, "", {}, [("direction", 1), ("order_price_type", 4), ("volume_total_original", 0),
                                 ("instrument_id", "IF2406"), ("comb_offset_flag", "0"), ("comb_hedge_flag", "0")]),
        ("IF2406", -2.7, 3601, {}, [("limit_price", 3601.0), ("direction", 2), ("order_price_type", 1),
                                    ("volume_total_original", 2), ("instrument_id", "IF2406"),
                                    ("comb_offset_flag", "0"), ("comb_hedge_flag", "0")]),
        # extras replace in place or follow
        ("IF2406", -2, None, {"direction": 1, "memo": "x", "instrument_id": "IF2409"},
         [("direction", 1), ("order_price_type", 4), ("volume_total_original", 2), ("instrument_id", "IF2409"),
          ("comb_offset_flag", "0"), ("comb_hedge_flag", "0"), ("memo", "x")]),
        ("IF2406", 1, None, {"limit_price": "7", "dry_run": 1},
         [("direction", 1), ("order_price_type", 4), ("volume_total_original", 1), ("instrument_id", "IF2406"),
          ("comb_offset_flag", "0"), ("comb_hedge_flag", "0"), ("limit_price", "7")]),
        # a code the lookup does not know stays exactly as given
        ("zz999", 1, None, {}, [("direction", 1), ("order_price_type", 4), ("volume_total_original", 1),
                                ("instrument_id", "zz999"), ("comb_offset_flag", "0"), ("comb_hedge_flag", "0")]),
    ],
)
def test_a_dry_run_returns_the_parameters_in_order(desk, caplog, symbol, amount, price, extras, expected):
    params = desk.order(symbol, amount, price, **dict({"dry_run": True}, **extras))
    assert type(params) is dict and list(params.items()) == expected
    assert desk._trader_rpc.requests == [] and caplog.records == []


@pytest.mark.parametrize("dry_run", [False, 0, None, ""])
def test_a_false_dry_run_sends(desk, dry_run):
    assert desk.order("IF2406", 1, dry_run=dry_run) == "1"
    [(method, params, stream)] = desk._trader_rpc.requests
    assert (method, stream) == ("insert_order", False) and "dry_run" not in params


@pytest.mark.parametrize("info", [None, object(), type("Info", (), {"symbol_hq": ""})(),
                                  type("Info", (), {"symbol_hq": 0})()])
def test_without_a_contract_name_the_symbol_is_sent_as_given(desk, monkeypatch, info):
    asked = []
    monkeypatch.setattr(futures_desk, "get_security_info", lambda code: asked.append(code) or info)
    params = desk.order("cu2409", 1, dry_run=True)
    assert params["instrument_id"] == "cu2409" and asked == ["CU2409"]


def test_a_failing_contract_lookup_reaches_the_caller(desk, monkeypatch):
    class Broken:
        @property
        def symbol_hq(self):
            raise RuntimeError("lookup down")

    monkeypatch.setattr(futures_desk, "get_security_info", lambda code: Broken())
    with pytest.raises(RuntimeError, match="lookup down"):
        desk.order("IF2406", 1, dry_run=True)


def test_the_extra_replacing_the_contract_still_looks_it_up(desk, monkeypatch):
    asked = []
    monkeypatch.setattr(futures_desk, "get_security_info", lambda code: asked.append(code))
    assert desk.order("if2406", 1, instrument_id="X", dry_run=True)["instrument_id"] == "X"
    assert asked == ["IF2406"]


# ------------------------------------------------------------------ checks


@pytest.mark.parametrize("price, shown", [(NAN, "nan"), (INF, "inf"), (float("1e400"), "inf")])
@pytest.mark.parametrize("amount", [1, 0])  # the price is checked first
def test_a_bad_price_fails_before_anything_else(desk, caplog, price, shown, amount):
    with pytest.raises(OrderException) as raised:
        desk.order("IF2406", amount, price)
    assert str(raised.value) == "委托失败: 价格输入格式错误 " + shown
    assert raised.value.__context__ is None
    assert desk._trader_rpc.requests == [] and caplog.records == []


def test_an_ignored_bad_price_is_one_user_line(desk, caplog):
    desk.ignore_order_exception = True
    assert desk.order("IF2406", 1, NAN, dry_run=True) is None
    assert user_lines(caplog) == [(logging.ERROR, "委托失败: 价格输入格式错误 nan")]
    assert system_records(caplog) == []


@pytest.mark.parametrize("price, error", [("450", TypeError), ([1], TypeError)])
def test_a_price_that_cannot_be_compared_raises_its_own_error(desk, price, error):
    desk.ignore_order_exception = True
    with pytest.raises(error):
        desk.order("IF2406", 1, price)


@pytest.mark.parametrize("amount", [0, 0.0, False, -0.0])
@pytest.mark.parametrize("dry_run", [True, False])
def test_amount_zero_warns_and_sends_nothing(desk, caplog, amount, dry_run):
    assert desk.order("rb2410", amount, 3500, dry_run=dry_run) is None
    assert user_lines(caplog) == [(logging.WARNING, "Symbol rb2410 委托失败: 委托数量不能为0")]
    assert desk._trader_rpc.requests == []


def test_amount_zero_returns_what_the_warning_returns(desk, monkeypatch):
    class Log:
        def warn(self, text):
            return ("warned", text)

    monkeypatch.setattr(futures_desk, "user_log", Log())
    assert desk.order("IF2406", 0) == ("warned", "Symbol IF2406 委托失败: 委托数量不能为0")


@pytest.mark.parametrize(
    "symbol, amount, price, error",
    [
        (5, 1, None, AttributeError),  # no upper()
        ("IF2406", "1", None, TypeError),  # cannot be compared with 0
        ("IF2406", NAN, None, ValueError),  # int(nan)
        ("IF2406", INF, None, OverflowError),
        ("IF2406", 1, object(), TypeError),  # truthy, cannot be compared
    ],
)
def test_values_the_parameters_refuse_raise_their_own_errors(desk, caplog, symbol, amount, price, error):
    desk.ignore_order_exception = True
    with pytest.raises(error):
        desk.order(symbol, amount, price)
    assert desk._trader_rpc.requests == [] and system_records(caplog) == []


# ------------------------------------------------------------ order policy


class Varied:
    def __init__(self, amount, price, calls):
        self.amount, self.price, self.calls = amount, price, calls

    def get_vary_amount(self):
        self.calls.append("amount")
        return self.amount

    def get_vary_price(self):
        self.calls.append("price")
        return self.price


def test_the_policy_varies_amount_and_price(desk):
    calls = []
    desk.order_policy = lambda *args: calls.append(args) or Varied(-4, 3599, calls)
    params = desk.order("IF2406", 1, 3700, dry_run=True)
    assert calls == [("IF2406", 1, 3700), "amount", "price"]
    assert (params["limit_price"], params["direction"], params["volume_total_original"]) == (3599.0, 2, 4)


@pytest.mark.parametrize("result", [None, 0, "", []])
def test_a_false_policy_result_leaves_the_order(desk, result):
    desk.order_policy = lambda *args: result
    assert desk.order("IF2406", 2, 3700, dry_run=True)["volume_total_original"] == 2


def test_the_varied_values_are_checked(desk, caplog):
    desk.order_policy = lambda *args: Varied(0, 3600, [])
    assert desk.order("IF2406", 1, 3700) is None
    assert user_lines(caplog) == [(logging.WARNING, "Symbol IF2406 委托失败: 委托数量不能为0")]
    desk.order_policy = lambda *args: Varied(1, NAN, [])
    with pytest.raises(OrderException, match="价格输入格式错误 nan"):
        desk.order("IF2406", 1, 3700)


def test_a_failing_policy_reaches_the_caller(desk):
    desk.ignore_order_exception = True
    desk.order_policy = lambda *args: 1 / 0
    with pytest.raises(ZeroDivisionError):
        desk.order("IF2406", 1)


# --------------------------------------------------------- accepted orders


def test_an_accepted_order_returns_its_number_and_logs(desk, caplog):
    number = desk.order("if2406", 2, memo="m1")
    assert number == "1"
    [(level, line)] = user_lines(caplog)
    assert level == logging.INFO and line.startswith("Symbol if2406 已委托, 委托时间 ")
    assert line.endswith(", 委托编号 1")
    [record] = system_records(caplog)
    assert (record.levelno, record.getMessage(), record.status, record.order_id) == (logging.INFO, "order_success",
                                                                                      "success", "1")
    extra = ["status", "order_id", "direction", "order_price_type", "volume_total_original", "instrument_id",
             "comb_offset_flag", "comb_hedge_flag", "memo"]
    assert [k for k in vars(record) if k in extra] == extra
    assert (record.instrument_id, record.memo) == ("IF2406", "m1")


def test_a_caller_extra_named_status_replaces_the_status(desk, caplog):
    desk.order("IF2406", 1, status="mine")
    [record] = system_records(caplog)
    assert record.status == "mine"


def test_an_accepted_reply_without_an_order_number_returns_none(scripted, caplog):
    scripted._trader_rpc.answer({"success": 1, "result": {"order": {}}})
    assert scripted.order("IF2406", 1) is None
    [record] = system_records(caplog)
    assert (record.getMessage(), record.order_id) == ("order_success", None)
    assert user_lines(caplog)[0][1].endswith("委托编号 None")


def test_the_client_is_read_from_the_desk_for_each_call(scripted):
    replacement = type(scripted._trader_rpc)()
    replacement.make_return = lambda *response: accepted("B") if response == ("sent",) else None

    class Switching:
        def call_rpc(self, method, params):
            scripted._trader_rpc = replacement
            return ("sent",)

        def make_return(self, *response):
            raise AssertionError("the replaced client was used")

    scripted._trader_rpc = Switching()
    assert scripted.order("IF2406", 1) == "B"


class Unformattable:
    def __format__(self, spec):
        raise ValueError("no text form")


@pytest.mark.parametrize(
    "case",
    ["user log raises", "order number without text", "extra named like a record attribute", "both logs raise"],
)
def test_an_accepted_order_is_reported_whatever_its_log_lines_do(scripted, caplog, monkeypatch, unraisable, case):
    number = "A7"
    extras = {}
    if case == "user log raises":
        monkeypatch.setattr(futures_desk.user_log, "info", lambda *a: 1 / 0)
        failed = [ZeroDivisionError]
    elif case == "order number without text":
        number = Unformattable()
        failed = [ValueError]
    elif case == "extra named like a record attribute":
        extras = {"msg": "note"}
        failed = [KeyError]
    else:
        monkeypatch.setattr(futures_desk.user_log, "info", lambda *a: 1 / 0)
        monkeypatch.setattr(futures_desk.system_log, "info", lambda *a, **k: [][0])
        failed = [ZeroDivisionError, IndexError]
    scripted._trader_rpc.answer(accepted(number))
    assert scripted.order("IF2406", 1, **extras) is number
    assert [type(u.exc_value) for u in unraisable] == failed
    assert all(u.object is scripted for u in unraisable)
    messages = [r.getMessage() for r in caplog.records]
    assert "order_fail" not in messages
    if case in ("user log raises", "order number without text"):
        assert messages == ["order_success"]  # the other log call still runs
    if case == "extra named like a record attribute":
        assert len(user_lines(caplog)) == 1


def test_a_log_interrupt_still_interrupts(scripted, monkeypatch):
    monkeypatch.setattr(futures_desk.user_log, "info", lambda *a: (_ for _ in ()).throw(KeyboardInterrupt))
    scripted._trader_rpc.answer(accepted())
    with pytest.raises(KeyboardInterrupt):
        scripted.order("IF2406", 1)


# ---------------------------------------------------------- refused orders


@pytest.mark.parametrize("reply, reason", [
    ({"success": False, "msg": "可用资金不足"}, "可用资金不足"),
    ({"success": 0, "msg": ""}, "参数输入有误"),
    ({}, "参数输入有误"),
    ({"success": None, "msg": None, "result": {"order": {"order_no": "x"}}}, "参数输入有误"),
])
def test_a_refused_order_raises_the_refusal(scripted, caplog, reply, reason):
    scripted._trader_rpc.answer(reply)
    with pytest.raises(OrderException) as raised:
        scripted.order("IF2406", 1, memo=2)
    assert str(raised.value) == "Symbol IF2406 委托失败: " + reason
    assert raised.value.__context__ is None
    [record] = system_records(caplog)
    assert (record.levelno, record.getMessage(), record.status) == (logging.ERROR, "order_fail", "fail")
    assert record.reason.startswith("Traceback (most recent call last):\n")
    assert record.reason.endswith("vesmira.utils.exception.OrderException: Symbol IF2406 委托失败: " + reason + "\n")
    extra = ["status", "reason", "direction", "order_price_type", "volume_total_original", "instrument_id",
             "comb_offset_flag", "comb_hedge_flag", "memo"]
    assert [k for k in vars(record) if k in extra] == extra
    assert user_lines(caplog) == []


def test_a_refusal_on_the_simulated_gateway(desk):
    with pytest.raises(OrderException, match="^Symbol IF2406 委托失败: 可平仓位不足$"):
        desk.sell_close("IF2406", 1)


def test_an_ignored_refusal_is_one_user_line_without_a_failure_record(scripted, caplog):
    scripted.ignore_order_exception = True
    scripted._trader_rpc.answer({"success": False, "msg": "非交易时间"})
    assert scripted.order("IF2406", 1) is None
    assert user_lines(caplog) == [(logging.ERROR, "Symbol IF2406 委托失败: 非交易时间")]
    assert system_records(caplog) == []


def test_the_refusal_passes_through_an_overridden_policy_twice(futures_account, caplog):
    seen = []

    class Desk(futures_desk.FuturesDesk):
        def _handle_exception(self, e):
            seen.append(e)
            raise e

    desk = Desk("8888", "20001", "Pw-7f3k!q9")
    with pytest.raises(OrderException):
        desk.buy_close("IF2406", 1)
    assert len(seen) == 2 and seen[0] is seen[1]


# ----------------------------------------------------------- failed orders


@pytest.mark.parametrize(
    "answer, reason",
    [
        (ConnectionError("link lost"), "link lost"),
        ({"success": True}, "'result'"),
        ({"success": True, "result": {}}, "'order'"),
        ({"success": True, "result": None}, "'NoneType' object is not subscriptable"),
        (5, "ScriptedClient.make_return() argument after * must be an iterable, not int"),
        ((1, 2), "too many values to unpack (expected 1)"),
    ],
)
@pytest.mark.parametrize("ignore", [False, True])
def test_a_failure_while_sending_becomes_an_order_exception(scripted, caplog, answer, reason, ignore):
    scripted.ignore_order_exception = ignore
    scripted._trader_rpc.answer(answer)
    if ignore:
        assert scripted.order("IF2406", 1) is None
        [(level, line)] = user_lines(caplog)
        assert level == logging.ERROR and line.startswith("Symbol IF2406 委托失败: ") and line.endswith(reason)
    else:
        with pytest.raises(OrderException) as raised:
            scripted.order("IF2406", 1)
        text = str(raised.value)
        assert text.startswith("Symbol IF2406 委托失败: ") and text.endswith(reason)
        caught = raised.value.__context__
        assert isinstance(caught, Exception) and not isinstance(caught, OrderException)
        if isinstance(answer, BaseException):
            assert caught is answer
    [record] = system_records(caplog)
    assert record.getMessage() == "order_fail" and record.reason.startswith("Traceback (most recent call last):\n")
    assert ", in order\n" in record.reason
    assert record.reason.rstrip().endswith(reason)


def test_a_failing_failure_record_reaches_the_caller_chained(scripted, monkeypatch):
    monkeypatch.setattr(futures_desk.system_log, "error", lambda *a, **k: 1 / 0)
    scripted._trader_rpc.answer(ConnectionError("down"))
    with pytest.raises(ZeroDivisionError) as raised:
        scripted.order("IF2406", 1)
    assert isinstance(raised.value.__context__, ConnectionError)


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_unlogged(scripted, caplog, interrupt):
    scripted._trader_rpc.answer(interrupt())
    with pytest.raises(interrupt):
        scripted.order("IF2406", 1)
    assert caplog.records == []


# --------------------------------------------------------------- shortcuts


@pytest.mark.parametrize(
    "method, args, kwargs, direction, offset",
    [
        ("buy_open", ("IF2406", -1), {}, 1, "0"),
        ("sell_open", ("IF2406", 1, 3600), {}, 2, "0"),
        ("buy_close", ("IF2406", 1), {}, 1, "1"),
        ("buy_close", ("IF2406", 1, None, True), {}, 1, "3"),
        ("sell_close", ("IF2406", 1), {"close_today": True}, 2, "3"),
        ("sell_close", ("IF2406", 1), {"close_today": 0}, 2, "1"),
        ("sell_open", ("IF2406", 1), {"direction": 1}, 1, "0"),
        ("buy_open", ("IF2406", 1), {"comb_offset_flag": "9"}, 1, "9"),
    ],
)
def test_shortcuts_fix_direction_and_offset(desk, method, args, kwargs, direction, offset):
    params = getattr(desk, method)(*args, dry_run=True, **kwargs)
    assert list(params) == (KEYS if "limit_price" in params else KEYS[1:])
    assert (params["direction"], params["comb_offset_flag"]) == (direction, offset)
    assert params["volume_total_original"] == abs(args[1])


def test_shortcuts_call_order_through_the_desk(futures_account):
    calls = []

    class Desk(futures_desk.FuturesDesk):
        def order(self, *args, **kwargs):
            calls.append((args, kwargs))
            return "placed"

    desk = Desk("8888", "20001", "Pw-7f3k!q9")
    assert desk.sell_close("IF2406", 2, 3600.5, close_today=True, memo=1) == "placed"
    assert desk.buy_open("IF2406", 1) == "placed"
    assert calls == [(("IF2406", 2, 3600.5), {"direction": 2, "comb_offset_flag": "3", "memo": 1}),
                     (("IF2406", 1, None), {"direction": 1, "comb_offset_flag": "0"})]
    assert list(calls[0][1]) == ["direction", "comb_offset_flag", "memo"]


def test_a_shortcut_fills_on_the_simulated_gateway(desk):
    number = desk.buy_open("IF2406", 1)
    [fill] = desk.get_tradelogs()
    assert (fill["secondary_order_id"], fill["side"], fill["offset_flag"]) == (number, "BUY", "0")
    assert desk.sell_close("if2406", 1, close_today=True) == "2"
    assert desk.positions == {}
