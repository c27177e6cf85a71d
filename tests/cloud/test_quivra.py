"""The stock screening client against a loopback HTTP server."""
import datetime
import inspect
import json
import logging
import socket
import subprocess
import sys
import textwrap

import pytest

from vesmira.mod.korvane import setting
from vesmira.mod.korvane.errors import ContactServerError
from vesmira.mod.stock.utils import quivra
from vesmira.mod.stock.utils.quivra import Quivra

PATH = "/screen"
START, END = datetime.date(2023, 1, 3), datetime.date(2023, 2, 1)
FAILED = "初始化quivra股票池失败."


def status_failure(message):
    return "初始化quivra股票池失败: %s." % (message,)


@pytest.fixture
def service(http_server, monkeypatch):
    monkeypatch.setattr(setting, "QUIVRA_URL", http_server.url + PATH.lstrip("/"))
    return http_server


@pytest.fixture
def warnings(caplog):
    caplog.set_level(logging.WARNING, logger="vesmira.recorder")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "vesmira.recorder"]


def good(result, **extra):
    return json.dumps(dict(status_code=0, status_msg="ok", result=result, **extra))


def twice(service, status, body):
    """The same reply for both attempts (a third request would find none)."""
    for _ in range(2):
        service.reply(PATH, status=status, body=body)


def ask(question="市盈率小于20", start=START, end=END, version=None):
    return Quivra(version).question(question, start, end)


def test_module_and_class():
    assert [n for n in vars(quivra) if not n.startswith("__")] == [
        "json", "requests", "setting", "retry_on_result", "ContactServerError", "log", "Quivra"]
    assert quivra.setting is setting and quivra.ContactServerError is ContactServerError
    assert Quivra.__bases__ == (object,) and Quivra.__doc__ is None
    assert [n for n in vars(Quivra) if not n.startswith("__") or n == "__init__"] == ["__init__", "question"]
    assert Quivra.__init__.__doc__ == (
        "\n        params str version: 使用的解析版本,默认None或者'stable'为稳定版，其他'online'为正式版\n        ")
    assert Quivra.question.__doc__ == Quivra.question.__wrapped__.__doc__ == "\n        查询问句，筛选股票\n        "
    assert Quivra.question.__qualname__ == "Quivra.question"
    assert list(inspect.signature(Quivra.question.__wrapped__).parameters) == [
        "self", "question_str", "start_dt", "end_dt"]


def test_question_decorated_once_when_the_class_is_made():
    code = textwrap.dedent("""
        import json
        from vesmira.mod.korvane.utils import wrap_utils
        from vesmira.mod.korvane.utils.recorder import log
        made, real = [], wrap_utils.retry_on_result

        def recording(**kwargs):
            made.append(kwargs)
            return real(**kwargs)

        wrap_utils.retry_on_result = recording
        from vesmira.mod.stock.utils.quivra import Quivra
        (kwargs,) = made
        print(json.dumps([list(kwargs), kwargs["except_result"], kwargs["except_return"], kwargs["tries"],
                          kwargs["logger"] is log, Quivra.question.__wrapped__.__name__]))
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == [["except_result", "except_return", "tries", "logger"], None, {}, 2, True,
                                      "question"]


@pytest.mark.parametrize("version, stored", [
    (None, ""), ("", ""), (0, ""), ([], ""), ("online", "online"), ("stable", "stable"), (2, 2)])
def test_version_kept_only_when_true(version, stored):
    assert Quivra(version).version == stored
    assert Quivra(version=version).version == stored


def test_parameters_in_order(service, warnings):
    service.reply(PATH, body=good({"a": "1,2"}))
    assert ask("市盈率 < 20&x", version="online") == {"a": ["1", "2"]}
    (request,) = service.requests
    assert (request.method, request.path, request.body) == ("GET", PATH, b"")
    assert [pair.split("=")[0] for pair in request.raw_query.split("&")] == [
        "query", "startDate", "endDate", "parserVersion"]
    assert request.query == {"query": ["市盈率 < 20&x"], "startDate": ["20230103"], "endDate": ["20230201"],
                             "parserVersion": ["online"]}
    assert warnings() == []


@pytest.mark.parametrize("version", [None, ""])
def test_empty_parser_version_is_still_sent(service, version):
    service.reply(PATH, body=good({}))
    ask(version=version)
    assert service.requests[0].raw_query.endswith("&parserVersion=")


def test_a_date_time_sends_its_date_only_and_keywords_work(service):
    service.reply(PATH, body=good({}))
    client = Quivra()
    start = datetime.datetime(2023, 1, 3, 23, 59, 59)
    assert client.question(question_str="q", start_dt=start, end_dt=END) == {}
    assert service.requests[0].query["startDate"] == ["20230103"]


def test_one_plain_get_with_an_eight_second_time_out(service, monkeypatch):
    import requests

    calls = []

    class Spy:
        """Hands every call on to the real requests.get, noting its arguments."""

        def get(self, *args, **kwargs):
            calls.append((args, kwargs))
            return requests.get(*args, **kwargs)

    monkeypatch.setattr(quivra, "requests", Spy())
    service.reply(PATH, body=good({"a": "1"}))
    assert ask(version="online") == {"a": ["1"]}
    ((args, kwargs),) = calls
    assert args == (setting.QUIVRA_URL,) and list(kwargs) == ["params", "timeout"] and kwargs["timeout"] == 8
    assert type(kwargs["params"]) is dict and list(kwargs["params"].items()) == [
        ("query", "市盈率小于20"), ("startDate", "20230103"), ("endDate", "20230201"), ("parserVersion", "online")]


def test_url_and_version_are_read_at_every_call(service, monkeypatch):
    client = Quivra()
    service.reply("/other", body=good({"x": "1"}))
    monkeypatch.setattr(setting, "QUIVRA_URL", service.url + "other")
    client.version = "v2"
    assert client.question("q", START, END) == {"x": ["1"]}
    assert service.requests[0].path == "/other" and service.requests[0].query["parserVersion"] == ["v2"]


MAPPED = [
    (",x,,y,", ["x", "", "y"]),
    ("p, q", ["p", " q"]),
    (",", [""]),
    ("a", ["a"]),
    ("", []),
    (None, []),
    (False, []),
    (0, []),
    ([], []),
    ({}, []),
]


def test_result_values_mapped_in_the_reply_order(service, warnings):
    result = {"k%d" % (9 - i): value for i, (value, _) in enumerate(MAPPED)}
    service.reply(PATH, body=good(result))
    got = ask()
    assert list(got) == list(result)
    assert list(got.values()) == [mapped for _, mapped in MAPPED]
    assert warnings() == []


@pytest.mark.parametrize("body", [
    json.dumps({"status_code": 0}),
    "  \r\n" + json.dumps({"status_code": 0.0, "result": {}}) + "\n\t ",
])
def test_success_without_items_is_not_retried(service, warnings, body):
    service.reply(PATH, body=body)
    assert ask() == {}
    assert len(service.requests) == 1 and warnings() == []


@pytest.mark.parametrize("reply, message", [
    ({"status_msg": "no code"}, "no code"),
    ({}, None),
    ({"status_code": 1, "status_msg": "bad question"}, "bad question"),
    ({"status_code": "0", "status_msg": "text zero"}, "text zero"),
    ({"status_code": None, "status_msg": [1, "a"]}, [1, "a"]),
    ({"status_code": 1, "status_msg": {"k": 1}}, {"k": 1}),
])
def test_status_failures_warn_twice_with_the_message(service, warnings, reply, message):
    twice(service, 200, json.dumps(reply))
    assert ask() == {}
    assert len(service.requests) == 2
    assert warnings() == [status_failure(message)] * 2


PLAIN_FAILURES = [
    (500, good({"a": "1"})),
    (404, ""),
    (201, good({"a": "1"})),
    (200, "not json"),
    (200, ""),
    (200, b"\xef\xbb\xbf" + good({"a": "1"}).encode("utf-8")),  # a byte-order mark
    (200, b'{"status_code": 0, "result": {"a": "\xff"}}'),  # not UTF-8
    (200, "[1, 2]"),  # not an object
    (200, json.dumps({"status_code": 0, "result": None})),
    (200, json.dumps({"status_code": 0, "result": ["a"]})),
    (200, good({"ok": "1", "a": ["x"]})),  # a true value that is not a text: no partial result
    (200, good({"a": 5})),
    (200, good({"a": True})),
]


@pytest.mark.parametrize("status, body", PLAIN_FAILURES)
def test_failures_warn_twice_and_give_an_empty_dict(service, warnings, status, body):
    twice(service, status, body)
    assert ask() == {}
    assert len(service.requests) == 2
    assert warnings() == [FAILED, FAILED]


def test_the_status_goes_to_the_service_error_and_not_to_the_log(service, warnings, monkeypatch):
    codes = []

    class Recorded(ContactServerError):
        def __init__(self, code=None):
            codes.append(code)
            super().__init__(code=code)

    monkeypatch.setattr(quivra, "ContactServerError", Recorded)
    twice(service, 503, "")
    assert ask() == {}
    assert codes == [503, 503]
    assert warnings() == [FAILED, FAILED]


def test_a_refused_connection(monkeypatch, warnings, http_server):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    monkeypatch.setattr(setting, "QUIVRA_URL", "http://127.0.0.1:%d/screen" % port)
    assert ask() == {}
    assert warnings() == [FAILED, FAILED]


@pytest.mark.parametrize("url", [None, "", "not a url", "ftp://127.0.0.1/x"])
def test_no_usable_url(monkeypatch, warnings, url):
    monkeypatch.setattr(setting, "QUIVRA_URL", url)
    assert ask() == {}
    assert warnings() == [FAILED, FAILED]


def test_missing_setting(monkeypatch, warnings):
    monkeypatch.delattr(setting, "QUIVRA_URL")
    assert ask() == {}
    assert warnings() == [FAILED, FAILED]


@pytest.mark.parametrize("start, end", [("20230103", END), (START, "20230201"), (None, None)])
def test_dates_without_strftime_send_nothing(service, warnings, start, end):
    assert ask(start=start, end=end) == {}
    assert service.requests == []
    assert warnings() == [FAILED, FAILED]


def test_a_second_attempt_after_a_failure(service, warnings):
    service.reply(PATH, status=502, body="bad gateway")
    service.reply(PATH, body=good({"x": "600000.SH,000001.SZ"}))
    assert ask() == {"x": ["600000.SH", "000001.SZ"]}
    assert len(service.requests) == 2
    assert warnings() == [FAILED]


def test_each_failure_gives_a_fresh_empty_dict(monkeypatch, warnings):
    monkeypatch.setattr(setting, "QUIVRA_URL", None)
    first = ask()
    first["filled"] = ["x"]
    assert ask() == {}


def test_interrupts_pass_through(service, warnings):
    class Interrupting:
        def strftime(self, fmt):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        ask(start=Interrupting())
    assert warnings() == [] and service.requests == []


def test_log_is_looked_up_at_every_call(monkeypatch):
    seen = []

    class Log:
        def warn(self, text):
            seen.append(text)

    monkeypatch.setattr(quivra, "log", Log())
    monkeypatch.setattr(setting, "QUIVRA_URL", None)
    assert ask() == {}
    assert seen == [FAILED, FAILED]


def test_an_error_in_the_warning_is_chained_to_the_failure(monkeypatch):
    class Log:
        def warn(self, text):
            raise RuntimeError("log is down")

    monkeypatch.setattr(quivra, "log", Log())
    monkeypatch.setattr(setting, "QUIVRA_URL", None)
    with pytest.raises(RuntimeError, match="log is down") as caught:
        ask()
    assert caught.value.__context__ is not None


@pytest.mark.parametrize("args", [(), ("q",), ("q", START), ("q", START, END, "extra")])
def test_argument_errors_come_before_any_request(service, warnings, args):
    client = Quivra()
    with pytest.raises(TypeError):
        client.question(*args)
    with pytest.raises(TypeError):
        Quivra.question.__wrapped__(client, *args)
    assert service.requests == [] and warnings() == []
