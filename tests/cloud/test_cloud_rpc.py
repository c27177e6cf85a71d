"""The cloud research client against a loopback HTTP server: login and the
token file, the token cache, dispatch of the remote operations, their
requests, time-out retries and replies, and the data-only reading of pickled
replies."""
import _codecs
import base64
import copyreg
import datetime
import decimal
import functools
import importlib.metadata
import io
import itertools
import json
import os
import pickle
import re
import stat
import struct
import subprocess
import sys
import textwrap
import types
import warnings
import zlib
import zoneinfo

import cachetools.func
import msgpack
import numpy as np
import numpy.lib.recfunctions as rfn
import pandas as pd
import pytest
import requests
from numpy._core.multiarray import _reconstruct, scalar
from numpy._core.numeric import _frombuffer
from pandas._libs.internals import _unpickle_block
from pandas._libs.tslibs.offsets import prefix_mapping
from pandas._libs.tslibs.timestamps import _unpickle_timestamp
from pandas.core.indexes.base import _new_Index
from pandas.core.indexes.datetimes import _new_DatetimeIndex
from pandas.core.internals.managers import BlockManager, SingleBlockManager

import vesmira
from vesmira.mod.korvane import setting
from vesmira.mod.korvane.utils import cloud_rpc
from vesmira.mod.korvane.utils.cloud_rpc import APIClient
from vesmira.utils.exception import APIException

from tests.conftest import load_module

colliding_keys = load_module("cloud/colliding_keys.py")

OPERATION = "/api/sdk_instruments"
OWN_HEADERS = ("serialize-type", "x-consumer-sdk-version", "Authorization")


# ------------------------------------------------------------------ helpers

def login_reply(token="login-token", code=200, message="ok", **data):
    return json.dumps({"meta": {"code": code, "message": message}, "data": {"token": token, **data}})


def refused_reply(data, code=401, message="用户名或密码错误"):
    return json.dumps({"meta": {"code": code, "message": message}, "data": data})


def reply_body(payload, protocol=pickle.DEFAULT_PROTOCOL):
    """An operation's reply: the pickle of the zlib stream of the payload."""
    return pickle.dumps(zlib.compress(payload), protocol=protocol)


def packed(value):
    return reply_body(msgpack.packb(value))


def pickled(value, protocol=pickle.DEFAULT_PROTOCOL):
    return reply_body(pickle.dumps(value, protocol=protocol))


def answer(status=200, body=b""):
    """A computed reply for the loopback server."""
    return types.SimpleNamespace(status=status, body=body, headers=())


def own_headers(request):
    names = OWN_HEADERS + ("X-Extra",)
    return [(name, value) for name, value in request.headers if name in names]


def sent_json(request):
    assert request.header("Content-Type") == "application/json"
    return json.loads(request.body)


def passport_pair(passport):
    return pickle.loads(base64.b64decode(passport, validate=True))


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class Run:
    """Unpickles as a call of `function(*args)`."""

    def __init__(self, function, *args):
        self.function, self.args = function, args

    def __reduce__(self):
        return self.function, self.args


# ----------------------------------------------------------------- fixtures

@pytest.fixture(autouse=True)
def empty_token_cache():
    APIClient._get_token.cache_clear()
    yield
    APIClient._get_token.cache_clear()


@pytest.fixture
def root(tmp_path, monkeypatch):
    folder = tmp_path / "root"
    folder.mkdir()
    monkeypatch.setattr(setting, "ROOT_PATH", str(folder))
    return folder


@pytest.fixture
def client(http_server, root):
    return APIClient(base_url=http_server.url)


@pytest.fixture
def operating(client, http_server):
    """A client holding a token that the service refreshes to "op-token"."""
    client._refresh_token = "held-token"
    http_server.respond("/login", lambda request: answer(body=login_reply("op-token").encode()))
    return client


def reply_to(http_server, client, body, status=200, **arguments):
    http_server.reply(OPERATION, status, body)
    return client.instruments(**arguments)


# ---------------------------------------------------------------- namespace

def test_module_namespace_in_order():
    names = [name for name in vars(cloud_rpc)
             if name not in ("__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__")]
    assert names == ["os", "zlib", "base64", "pickle", "msgpack", "requests", "partial", "ttl_cache",
                     "__version__", "setting", "APIException", "APIClient", "zv_api"]
    assert cloud_rpc.partial is functools.partial
    assert cloud_rpc.ttl_cache is cachetools.func.ttl_cache
    assert cloud_rpc.setting is setting
    assert cloud_rpc.APIException is APIException
    assert cloud_rpc.__version__ == vesmira.__version__
    assert isinstance(cloud_rpc.zv_api, APIClient)


def test_package_version_is_the_project_version():
    assert vesmira.__version__ == importlib.metadata.version("vesmira")


def test_class_members_in_order():
    assert APIClient.__bases__ == (object,)
    assert APIClient.__doc__ is None
    members = ["base_url", "request_methods", "__init__", "_get_token", "login", "logout", "_compose_url",
               "_handle_response", "_request", "__getattr__"]
    assert [name for name in vars(APIClient) if name in members] == members


def test_operation_table():
    table = {name: list(entry.items()) for name, entry in APIClient.request_methods.items()}
    default = ["instruments", "trading_dates", "extra_hdf_store", "arsenal_request", "data_array"]
    expected = {"api_usage": [("_method", "POST"), ("_path", "api/sdk_api_usage")]}
    expected.update({name: [("_method", "POST"), ("_path", "api/sdk_" + name)] for name in default})
    expected.update({name: [("_method", "POST"), ("_path", "api/sdk_" + name), ("_timeout", 30)]
                     for name in ["all_api", "run_api", "trade_api", "upload_file", "download_file"]})
    expected["get_fundamentals"] = [("_method", "POST"), ("_path", "api/sdk_get_fundamentals"), ("_timeout", 60)]
    assert list(table.items()) == list(expected.items())


# ------------------------------------------------------------- construction

@pytest.mark.parametrize("content", [None, "stored-token", "stored-token\n", "", "令牌"])
@pytest.mark.parametrize("base_url, expected", [(None, None), ("", None), ("http://other/sdk/", "http://other/sdk/")])
def test_constructor_fields(root, content, base_url, expected):
    if content is not None:
        (root / "auth").write_text(content)
    client = APIClient("gbk", base_url)
    assert list(vars(client).items()) == [
        ("encoding", "gbk"),
        ("base_url", expected or APIClient.base_url),
        ("_token_file", os.path.join(str(root), "auth")),
        ("_refresh_token", content),
        ("_notice_file", os.path.join(str(root), "notice")),
    ]


def test_constructor_takes_at_most_two_arguments(root):
    assert APIClient().encoding == "utf-8"
    with pytest.raises(TypeError):
        APIClient("utf-8", None, "extra")


def test_missing_root_folder_means_no_token_and_is_not_created(tmp_path, monkeypatch):
    monkeypatch.setattr(setting, "ROOT_PATH", str(tmp_path / "absent"))
    client = APIClient()
    assert client._refresh_token is None
    assert client.logout() is False
    assert not (tmp_path / "absent").exists()


def test_unreadable_token_file_fails_construction(root):
    (root / "auth").mkdir()
    with pytest.raises(IsADirectoryError):
        APIClient()


def test_compose_url_adds_no_separator(root):
    assert APIClient(base_url="http://h/sdk/")._compose_url("login") == "http://h/sdk/login"
    assert APIClient(base_url="http://h/sdk")._compose_url("api/x") == "http://h/sdkapi/x"


def test_base_url_is_read_once_when_the_class_is_made(root, monkeypatch):
    before = APIClient.base_url
    monkeypatch.setenv("VESMIRA_URL", "http://changed/")
    assert APIClient.base_url == before
    assert APIClient().base_url == before


def run_child(environment, script):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=environment,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize("url", ["http://from-env.example/api/", "", None])
def test_vesmira_url_present_empty_or_absent(tmp_path, url):
    environment = {k: v for k, v in os.environ.items() if k != "VESMIRA_URL"}
    environment["HOME"] = str(tmp_path)
    if url is not None:
        environment["VESMIRA_URL"] = url
    seen = run_child(environment, """
        import json, requests
        from vesmira.mod.korvane import setting
        from vesmira.mod.korvane.utils.cloud_rpc import APIClient, zv_api
        error = None
        if zv_api.base_url == "":  # no host to reach: nothing leaves the machine
            try:
                zv_api.login("user", "secret")
            except Exception as exc:
                error = type(exc).__name__
        print(json.dumps({"class": APIClient.base_url, "client": zv_api.base_url,
                          "default": setting.CLOUD_BASE_URL, "login_error": error}))
    """)
    expected = seen["default"] if url is None else url
    assert seen["class"] == seen["client"] == expected
    if url is None:
        assert expected.startswith("https://") and expected.endswith("/sdk/")
    if url == "":
        assert seen["login_error"] == "MissingSchema"  # the login URL is the bare text "login"


# -------------------------------------------------------------------- login

def test_login_request_and_token_file(client, http_server, root):
    http_server.reply("/login", body=login_reply("token-1"))
    assert client.login("analyst", "pa55") is True
    [request] = http_server.requests
    assert request.method == "POST" and request.path == "/login"
    body = sent_json(request)
    assert list(body) == ["passport", "action"] and body["action"] == "login"
    assert passport_pair(body["passport"]) == ("analyst", "pa55")
    assert request.header("Authorization") is None
    assert client._refresh_token == "token-1"
    assert (root / "auth").read_text() == "token-1"
    assert mode_of(root / "auth") == 0o600
    assert sorted(os.listdir(root)) == ["auth"]


def test_login_passport_keeps_any_picklable_values(client, http_server):
    http_server.reply("/login", body=login_reply())
    client.login(username=("a", 1), password=b"\x00\xff")
    assert passport_pair(sent_json(http_server.requests[0])["passport"]) == (("a", 1), b"\x00\xff")


@pytest.mark.parametrize("call", [
    lambda c: c.login("analyst", "secret-pw", "extra"),
    lambda c: c.login("analyst", pasword="secret-pw"),
    lambda c: c.login(password="secret-pw"),
])
def test_a_wrong_login_call_names_no_password(client, http_server, call):
    with pytest.raises(TypeError) as wrong:
        call(client)
    assert "secret-pw" not in str(wrong.value)
    assert http_server.requests == []


def test_login_restricts_an_old_token_file_to_its_owner(client, http_server, root):
    (root / "auth").write_text("old")
    os.chmod(root / "auth", 0o644)
    http_server.reply("/login", body=login_reply("new"))
    client.login("u", "p")
    assert (root / "auth").read_text() == "new"
    assert mode_of(root / "auth") == 0o600


def test_a_failed_token_write_keeps_the_last_good_token(client, http_server, root):
    (root / "auth").write_text("last-good")
    # A lone surrogate cannot be encoded, so the write fails part way.
    http_server.reply("/login", body=login_reply("\ud800broken"))
    with pytest.raises(UnicodeEncodeError):
        client.login("u", "p")
    assert (root / "auth").read_text() == "last-good"
    assert sorted(os.listdir(root)) == ["auth"]


def test_login_into_a_missing_root_folder(tmp_path, monkeypatch, http_server):
    monkeypatch.setattr(setting, "ROOT_PATH", str(tmp_path / "absent"))
    client = APIClient(base_url=http_server.url)
    http_server.reply("/login", body=login_reply("fresh"))
    with pytest.raises(FileNotFoundError):
        client.login("u", "p")
    assert client._refresh_token == "fresh"
    assert not (tmp_path / "absent").exists()


def test_a_new_client_reads_the_login_token(client, http_server, root):
    http_server.reply("/login", body=login_reply("令牌-1"))
    client.login("u", "p")
    assert APIClient()._refresh_token == "令牌-1"


@pytest.mark.parametrize("notice, expected", [
    ({}, "old notice"),
    ({"notice": None}, "old notice"),
    ({"notice": ""}, ""),
    ({"notice": "系统维护公告"}, "系统维护公告"),
])
def test_notice_rules(client, http_server, root, notice, expected):
    (root / "notice").write_text("old notice")
    http_server.reply("/login", body=login_reply("t", **notice))
    client.login("u", "p")
    assert (root / "notice").read_text() == expected


def test_no_notice_file_is_made_without_a_notice(client, http_server, root):
    http_server.reply("/login", body=login_reply("t"))
    client.login("u", "p")
    assert not (root / "notice").exists()


@pytest.mark.parametrize("data, argument", [
    (None, "用户名或密码错误"), (False, "用户名或密码错误"), (0, "用户名或密码错误"), ("", "用户名或密码错误"),
    ([], "用户名或密码错误"), ({}, "用户名或密码错误"),
    ("账号已冻结", "账号已冻结"), (5, 5), ([1, 2], [1, 2]), ({"reason": "locked"}, {"reason": "locked"}),
])
def test_refused_login(client, http_server, root, data, argument):
    (root / "auth").write_text("kept")
    client._refresh_token = "kept"
    http_server.reply("/login", body=refused_reply(data))
    with pytest.raises(APIException) as refused:
        client.login("u", "secret-password")
    assert refused.value.args == (argument,)
    assert "secret-password" not in str(refused.value)
    assert client._refresh_token == "kept" and (root / "auth").read_text() == "kept"


@pytest.mark.parametrize("code, accepted", [(200, True), (200.0, True), ("200", False), (201, False)])
def test_login_code_is_tested_by_value(client, http_server, code, accepted):
    http_server.reply("/login", body=login_reply("t", code=code, message="refused"))
    if accepted:
        assert client.login("u", "p") is True
    else:
        with pytest.raises(APIException) as refused:
            client.login("u", "p")
        assert refused.value.args == ({"token": "t"},)  # a true "data" is the argument


@pytest.mark.parametrize("body, error", [
    ("not json", requests.exceptions.JSONDecodeError),
    (json.dumps({"data": {"token": "t"}}), KeyError),
    (json.dumps({"meta": {"code": 200}, "data": {}}), KeyError),
    (json.dumps({"meta": {"code": 401}}), KeyError),
])
def test_malformed_login_replies_change_nothing(client, http_server, root, body, error):
    (root / "auth").write_text("kept")
    client._refresh_token = "kept"
    http_server.reply("/login", body=body)
    with pytest.raises(error):
        client.login("u", "p")
    assert client._refresh_token == "kept" and (root / "auth").read_text() == "kept"


def test_logout(client, root):
    assert client.logout() is False
    (root / "auth").write_text("t")
    assert client.logout() is None
    assert not (root / "auth").exists()


# -------------------------------------------------------------------- token

def test_not_logged_in_sends_nothing(client, http_server):
    with pytest.raises(APIException) as refused:
        client._get_token()
    assert refused.value.args == ("账号未登录, 请先登录!",)
    with pytest.raises(APIException, match="账号未登录"):
        client.instruments(code="x")
    assert http_server.requests == []


def test_refresh_exchange(client, http_server, root):
    (root / "auth").write_text("login-token")
    client = APIClient(base_url=http_server.url)
    http_server.reply("/login", body=login_reply("refreshed", notice="新公告"))
    assert client._get_token() == "refreshed"
    body = sent_json(http_server.requests[0])
    assert list(body.items()) == [("passport", "login-token"), ("action", "refresh")]
    assert client._refresh_token == "refreshed"
    assert (root / "auth").read_text() == "login-token"
    assert (root / "notice").read_text() == "新公告"


@pytest.mark.parametrize("stored", ["", "with-newline\n"])
def test_the_stored_token_is_the_passport_unchanged(root, http_server, stored):
    (root / "auth").write_text(stored)
    http_server.reply("/login", body=login_reply("r"))
    assert APIClient(base_url=http_server.url)._get_token() == "r"
    assert sent_json(http_server.requests[0])["passport"] == stored


def test_a_refused_refresh_is_not_cached(client, http_server):
    client._refresh_token = "held"
    http_server.reply("/login", body=refused_reply(None, code=403))
    with pytest.raises(APIException) as refused:
        client._get_token()
    assert refused.value.args == ("账号认证失败, 请重新登录!",)
    assert client._refresh_token == "held"
    http_server.reply("/login", body=login_reply("r"))
    assert client._get_token() == "r"
    assert [sent_json(r)["passport"] for r in http_server.requests] == ["held", "held"]


def test_two_calls_send_one_refresh(operating, http_server):
    assert operating._get_token() == operating._get_token() == "op-token"
    assert len(http_server.requests_to("/login")) == 1


def test_clients_used_in_turn_refresh_each_time(http_server, root):
    a, b = APIClient(base_url=http_server.url), APIClient(base_url=http_server.url)
    a._refresh_token, b._refresh_token = "a", "b"
    http_server.respond("/login", lambda r: answer(body=login_reply("for-" + json.loads(r.body)["passport"]).encode()))
    assert [a._get_token(), b._get_token(), a._get_token()] == ["for-a", "for-b", "for-for-a"]
    assert len(http_server.requests) == 3


def test_the_cached_token_outlives_logout_and_login(operating, http_server, root):
    assert operating._get_token() == "op-token"
    (root / "auth").write_text("op-token")
    assert operating.logout() is None
    assert operating._get_token() == "op-token"
    http_server.reply("/login", body=login_reply("second-login"))
    operating.login("u", "p")
    assert operating._get_token() == "op-token"
    assert [sent_json(r)["action"] for r in http_server.requests] == ["refresh", "login"]


# ----------------------------------------------------------------- dispatch

def test_each_access_makes_a_new_partial(client):
    first, second = client.instruments, client.instruments
    assert first is not second
    assert isinstance(first, functools.partial)
    assert first.func == client._request and first.func.__self__ is client
    assert first.args == ()
    assert first.keywords == {"_method": "POST", "_path": "api/sdk_instruments"}
    assert client.get_fundamentals.keywords == {"_method": "POST", "_path": "api/sdk_get_fundamentals",
                                                "_timeout": 60}
    first.keywords["_path"] = "elsewhere"
    assert APIClient.request_methods["instruments"] == {"_method": "POST", "_path": "api/sdk_instruments"}


@pytest.mark.parametrize("name", ["no_such_operation", "_private", "__length_hint__", "操作"])
def test_missing_names_raise_api_exception(client, name):
    with pytest.raises(APIException) as missing:
        getattr(client, name)
    assert missing.value.args == ("该方法(%s)暂不支持." % name,)
    with pytest.raises(APIException):
        hasattr(client, name)


def test_members_and_fields_are_found_without_dispatch(client, http_server):
    assert client.base_url == http_server.url
    assert client.login.__self__ is client
    assert client._request.__self__ is client


def test_the_table_is_read_through_the_client(client):
    client.request_methods = {"custom": {"_path": "api/custom"}}
    assert client.custom.keywords == {"_path": "api/custom"}
    with pytest.raises(APIException):
        client.instruments


# ----------------------------------------------------------------- requests

def test_login_then_an_operation_returns_the_decoded_value(client, http_server, root):
    http_server.reply("/login", body=login_reply("login-token"))
    http_server.reply("/login", body=login_reply("refreshed"))
    http_server.reply(OPERATION, body=packed({"code": "x", "rows": [1, 2.5, None]}))
    assert client.login("u", "p") is True
    assert client.instruments(code="x") == {"code": "x", "rows": [1, 2.5, None]}
    assert mode_of(root / "auth") == 0o600
    login, refresh, operation = http_server.requests
    assert sent_json(refresh)["passport"] == "login-token"
    assert operation.method == "POST" and operation.path == OPERATION
    assert own_headers(operation) == [("serialize-type", "0"), ("x-consumer-sdk-version", vesmira.__version__),
                                      ("Authorization", "Bearer refreshed")]
    assert pickle.loads(operation.body) == {"code": "x"}


def test_the_module_wide_client(http_server, root, monkeypatch):
    zv_api = cloud_rpc.zv_api
    for field, value in [("base_url", http_server.url), ("_token_file", str(root / "auth")),
                         ("_notice_file", str(root / "notice")), ("_refresh_token", None)]:
        monkeypatch.setattr(zv_api, field, value)
    http_server.reply("/login", body=login_reply("t"))
    http_server.reply("/login", body=login_reply("r"))
    http_server.reply("/api/sdk_get_fundamentals", body=packed([1, 2]))
    assert zv_api.login("u", "p") is True
    assert zv_api.get_fundamentals(query="q") == [1, 2]
    assert mode_of(root / "auth") == 0o600


@pytest.mark.parametrize("extra, expected", [
    ({}, [("serialize-type", "0"), ("x-consumer-sdk-version", vesmira.__version__),
          ("Authorization", "Bearer op-token")]),
    ({"X-Extra": "1"}, [("serialize-type", "0"), ("x-consumer-sdk-version", vesmira.__version__),
                        ("Authorization", "Bearer op-token"), ("X-Extra", "1")]),
    ({"Authorization": "Basic abc"}, [("serialize-type", "0"), ("x-consumer-sdk-version", vesmira.__version__),
                                      ("Authorization", "Basic abc")]),
    ({"X-Extra": "2", "serialize-type": "1"}, [("serialize-type", "1"),
                                               ("x-consumer-sdk-version", vesmira.__version__),
                                               ("Authorization", "Bearer op-token"), ("X-Extra", "2")]),
])
def test_header_order_and_extra_headers(operating, http_server, extra, expected):
    reply_to(http_server, operating, packed(0), _headers=extra)
    assert own_headers(http_server.requests_to(OPERATION)[0]) == expected


def test_the_shared_headers_default_stays_empty(operating, http_server):
    reply_to(http_server, operating, packed(0), _headers={"X-Extra": "1"})
    reply_to(http_server, operating, packed(0))
    assert [len(own_headers(r)) for r in http_server.requests_to(OPERATION)] == [4, 3]


@pytest.mark.parametrize("arguments", [{}, {"b": 1, "a": [1, 2], "c": None},
                                       {"frame": pd.DataFrame({"x": [1.5]}), "when": datetime.date(2024, 1, 2)}])
def test_the_body_is_the_pickle_of_the_arguments_in_order(operating, http_server, arguments):
    reply_to(http_server, operating, packed(0), **arguments)
    sent = pickle.loads(http_server.requests_to(OPERATION)[0].body)
    assert list(sent) == list(arguments)
    assert repr(sent) == repr(arguments)


def test_caller_keywords_win_over_the_table(operating, http_server):
    http_server.reply("/api/other", body=packed("other"))
    assert operating.instruments(_method="put", _path="api/other") == "other"
    [request] = http_server.requests_to("/api/other")
    assert request.method == "PUT"


@pytest.mark.parametrize("call, error", [
    (lambda c: c.instruments(5), "got multiple values for argument '_method'"),
    (lambda c: c.instruments(self=5), "got multiple values for argument 'self'"),
    (lambda c: c._request("POST", "p", {}, 1, 1, "extra"), "takes from 1 to 6 positional arguments but 7 were given"),
])
def test_argument_errors_send_nothing(operating, http_server, call, error):
    with pytest.raises(TypeError, match=error):
        call(operating)
    assert http_server.requests == []


def test_unusable_headers_or_arguments_send_no_operation(operating, http_server):
    with pytest.raises(TypeError):
        operating.instruments(_headers=None)
    with pytest.raises(TypeError, match="pickle"):
        operating.instruments(rows=(i for i in range(3)))
    assert http_server.requests_to(OPERATION) == []


def test_members_are_called_through_the_instance(root, http_server):
    class Traced(APIClient):
        def _get_token(self):
            return "own-token"

        def _compose_url(self, path):
            return self.base_url + "v2/" + path

        def _handle_response(self, response):
            return ("handled", response.status_code)

    http_server.reply("/v2/api/sdk_instruments", 500, b"")
    assert Traced(base_url=http_server.url).instruments() == ("handled", 500)
    assert http_server.requests[0].header("Authorization") == "Bearer own-token"


# ------------------------------------------------------------------ retries

FAST = 0.3  # seconds; a held reply times out after this


@pytest.mark.parametrize("retry, replies, attempts, outcome", [
    ({}, ["hold", "hold"], 2, requests.exceptions.ReadTimeout),
    ({}, ["hold", "value"], 2, "value"),
    ({"_timeout_retry": 0}, ["hold"], 1, requests.exceptions.ReadTimeout),
    ({"_timeout_retry": -2}, ["hold"], 1, requests.exceptions.ReadTimeout),
    ({"_timeout_retry": 3}, ["hold"] * 4, 4, requests.exceptions.ReadTimeout),
    ({"_timeout_retry": 3}, ["drop"], 1, requests.exceptions.ConnectionError),
    ({"_timeout_retry": 3}, ["hold", "status"], 2, APIException),
])
def test_only_read_time_outs_are_retried(operating, http_server, retry, replies, attempts, outcome):
    for reply in replies:
        if reply == "hold":
            http_server.hold(OPERATION)
        elif reply == "drop":
            http_server.drop(OPERATION)
        elif reply == "status":
            http_server.reply(OPERATION, 503, "busy")
        else:
            http_server.reply(OPERATION, body=packed(reply))
    if isinstance(outcome, str):
        assert operating.instruments(_timeout=FAST, code="x", **retry) == outcome
    else:
        with pytest.raises(outcome):
            operating.instruments(_timeout=FAST, code="x", **retry)
    sent = http_server.requests_to(OPERATION)
    assert len(sent) == attempts
    assert len({(tuple(own_headers(r)), r.body) for r in sent}) == 1
    assert len(http_server.requests_to("/login")) == 1


# ------------------------------------------------------------------ replies

def test_messagepack_replies(operating, http_server):
    value = {"text": "中文", "bytes": b"\x00\xff", "list": [1, -2, 3.5, None, True], "map": {"k": {"n": 1}}}
    assert reply_to(http_server, operating, packed(value)) == value


def test_a_messagepack_reply_of_many_records_is_read(operating, http_server):
    prices = PRICES.uniform(5, 50, (300_000, 4)).round(2).tolist()
    records = [{"order_book_id": CODES[i % 300], "date": str(TRADING_DAYS[i // 300 % 2000].date()),
                "open": o, "high": h, "low": low, "close": c, "volume": 100 * (i * 7919 % 1_000_003),
                "industry": INDUSTRIES[i % 5]} for i, (o, h, low, c) in enumerate(prices)]
    assert reply_to(http_server, operating, packed(records)) == records


def packed_many(item, count):
    """A MessagePack list of `count` copies of one packed `item`."""
    return b"\xdd" + struct.pack(">I", count) + item * count


# Each byte of MessagePack may be a value of its own, which msgpack makes
# in tens of bytes and a deep copy of in a microsecond or more (each
# payload made when its row runs).
@pytest.mark.parametrize("payload", [
    pytest.param(lambda: packed_many(b"\x90", 3_000_000), id="3,000,000 empty lists"),
    pytest.param(lambda: packed_many(b"\x80", 3_000_000), id="3,000,000 empty dicts"),
    pytest.param(lambda: packed_many(msgpack.packb(msgpack.ExtType(5, b"a")), 3_000_000), id="3,000,000 ExtTypes"),
    pytest.param(lambda: packed_many(msgpack.packb(msgpack.Timestamp(1)), 1_000_000), id="1,000,000 Timestamps"),
    pytest.param(lambda: packed_many(msgpack.packb({"a": None}), 3_000_000), id="3,000,000 dicts of one key"),
    # repr holds the print of 68 MB of bytes, four characters each, beside
    # what it writes
    pytest.param(lambda: b"\x91\xc6" + struct.pack(">I", 68_000_000) + b"\xff" * 68_000_000,
                 id="a list of 68 MB of bytes past ASCII"),
    # deeper than repr and a deep copy go
    pytest.param(lambda: b"\x91" * 1000 + b"\xc0", id="lists 1,000 deep"),
    # a float's shortest digits take the longer the farther its exponent is from 0
    pytest.param(lambda: packed_many(msgpack.packb(1.2345678901234567e-300), 2_900_000),
                 id="2,900,000 doubles near 1e-300"),
])
def test_a_messagepack_payload_of_far_more_values_than_bytes_sent_is_refused(replies_in_child, payload):
    outcome = replies_in_child.read(reply_body(payload()))
    assert outcome["outcome"] == "raised" and outcome["type"] == "APIException", outcome


def keys_of_one_bucket(count):
    """16-byte keys that all have one hash under libstdc++'s fixed-seed
    string hash (murmur2 at 64 bits, inverted block by block)."""
    mask, multiplier = (1 << 64) - 1, 0xC6A4A7935BD1E995
    inverse, start = pow(multiplier, -1, 1 << 64), 0xC70F6907 ^ (16 * multiplier & mask)

    def mixed(x):
        x = x * multiplier & mask
        return (x ^ x >> 47) * multiplier & mask

    def unmixed(y):
        y = y * inverse & mask
        return (y ^ y >> 47) * inverse & mask

    def key(i):
        first = 0x4141414100000000 | i
        return struct.pack("<QQ", first, unmixed((start ^ mixed(first)) * multiplier & mask ^ 0x1234567890ABCDEF))

    return [key(i) for i in range(count)]


def test_messagepack_keys_of_one_bucket_are_read_in_linear_time(tmp_path):
    payload = b"\xdf" + struct.pack(">I", 200_000) + b"".join(
        b"\xb0" + key + b"\xc0" for key in keys_of_one_bucket(200_000))
    reply = tmp_path / "reply"
    reply.write_bytes(reply_body(payload))
    # a minute of processor time: some 2,000 times what reading takes, and
    # well short of the 110 s that comparing each key with every one before
    # it takes
    outcome = run_child(dict(os.environ, OPENBLAS_NUM_THREADS="1"), f"""
        import json, resource, types
        from vesmira.mod.korvane.utils.cloud_rpc import APIClient

        client = APIClient(base_url="http://127.0.0.1:9/")
        body = open({str(reply)!r}, "rb").read()
        resource.setrlimit(resource.RLIMIT_CPU, (60, resource.RLIM_INFINITY))
        try:
            client._handle_response(types.SimpleNamespace(status_code=200, content=body))
            print(json.dumps("value"))
        except Exception as exc:
            print(json.dumps(type(exc).__name__))
    """)
    assert outcome in ("APIException", "UnpicklingError")


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_the_outer_pickle_in_every_protocol(operating, http_server, protocol):
    assert reply_to(http_server, operating, reply_body(msgpack.packb([1, "a"]), protocol)) == [1, "a"]


SHANGHAI = zoneinfo.ZoneInfo("Asia/Shanghai")
UTC_PLUS_8 = datetime.timezone(datetime.timedelta(hours=8))
UTC_MINUS_5_30 = datetime.timezone(-datetime.timedelta(hours=5, minutes=30))


def shanghai(*args):
    return datetime.datetime(*args, tzinfo=SHANGHAI)


VALUES = {
    "plain": {"a": (1, 2.5, "x", None, b"b"), "nested": [[True, False]]},
    "dates": [datetime.date(2024, 1, 2), datetime.time(9, 30), shanghai(2024, 1, 2, 9, 30),
              datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone(datetime.timedelta(hours=8))),
              datetime.timedelta(days=3, seconds=5), datetime.timezone.utc],
    "decimal": decimal.Decimal("3.1415926535"),
    "sets": [{1, 2}, frozenset({"a"}), bytearray(b"\x00\x01")],
    "array": np.arange(12, dtype=np.int64).reshape(3, 4),
    "object array": np.array(["a", None, 1.5], dtype=object),
    "record array": np.array([(1, 2.0)], dtype=[("a", "i4"), ("b", "f8")]),
    "date array": np.array(["2024-01-02", "2024-01-03"], dtype="M8[ns]"),
    "scalars": [np.float64(1.5), np.int32(-3), np.bool_(True), np.datetime64("2024-01-02"), np.dtype("f4")],
    "frame": pd.DataFrame({"code": ["600000.SH", "000001.SZ"], "close": [10.5, 11.25], "volume": [100, 200],
                           "date": pd.to_datetime(["2024-01-02", "2024-01-03"]), "flag": [True, False]}),
    "dated series": pd.Series([1.0, 2.0, 3.0], index=pd.date_range("2024-01-01", periods=3, freq="B"), name="nv"),
    "aware frame": pd.DataFrame({"t": pd.to_datetime(["2024-01-02"]).tz_localize("Asia/Shanghai")}),
    "multi index frame": pd.DataFrame(np.ones((2, 2)), index=pd.MultiIndex.from_tuples([("a", 1), ("b", 2)]),
                                      columns=["x", "y"]),
    "indexes": [pd.Index(["a", "b"]), pd.RangeIndex(5), pd.DatetimeIndex(["2024-01-02"], name="d")],
    "timestamps": [pd.Timestamp("2024-01-02 09:30"), pd.Timestamp("2024-01-02", tz="Asia/Shanghai"),
                   pd.Timestamp("2024-01-02", tz="UTC")],
}


def assert_same(actual, expected, seen=None):
    """actual is expected, item by item; a list or dict met again (one that
    holds itself) is compared once, where == would recurse without end."""
    assert type(actual) is type(expected)
    seen = set() if seen is None else seen
    if isinstance(expected, (list, tuple, dict)):
        if (id(actual), id(expected)) in seen:
            return
        seen.add((id(actual), id(expected)))
    if isinstance(expected, (list, tuple)):
        assert len(actual) == len(expected)
        for a, e in zip(actual, expected):
            assert_same(a, e, seen)
    elif isinstance(expected, dict):
        assert list(actual) == list(expected)
        for key in expected:
            assert_same(actual[key], expected[key], seen)
    elif isinstance(expected, pd.Index):
        # what its repr shows, part by part: printed, a long text shared
        # through the memo would be written at each place it stands
        assert actual.equals(expected) and actual.dtype == expected.dtype and actual.names == expected.names
        assert getattr(actual, "freq", None) == getattr(expected, "freq", None)
    elif isinstance(expected, (pd.DataFrame, pd.Series)):
        assert actual.equals(expected)
        if isinstance(expected, pd.DataFrame):
            assert_same(actual.columns, expected.columns, seen)
        else:
            assert actual.name == expected.name and actual.dtype == expected.dtype
        assert_same(actual.index, expected.index, seen)
        assert_same(actual.attrs, expected.attrs, seen)
    elif isinstance(expected, np.ndarray):
        assert actual.dtype == expected.dtype and np.array_equal(actual, expected)
    elif expected is pd.NaT:
        assert actual is pd.NaT
    else:
        assert actual == expected


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("name", VALUES)
def test_pickled_data_replies(operating, http_server, name, protocol):
    value = VALUES[name]
    assert_same(reply_to(http_server, operating, pickled(value, protocol)), value)


@pytest.mark.parametrize("old, legacy", [
    (b"numpy._core.multiarray", b"numpy.core.multiarray"),
    (b"pandas\nDataFrame", b"pandas.core.frame\nDataFrame"),
    (b"pandas\nIndex", b"pandas.core.indexes.base\nIndex"),
])
def test_module_paths_of_older_releases(operating, http_server, old, legacy):
    frame = pd.DataFrame({"x": [1, 2]})
    payload = pickle.dumps(frame, protocol=2)
    assert old in payload
    result = reply_to(http_server, operating, reply_body(payload.replace(old, legacy)))
    assert result.equals(frame)


@pytest.mark.parametrize("status", [201, 204, 302, 404, 500])
def test_a_status_other_than_200_raises_the_body_text(operating, http_server, status):
    body = b"" if status == 204 else "服务繁忙".encode()
    with pytest.raises(APIException) as failed:
        reply_to(http_server, operating, body, status)
    assert failed.value.args == (body.decode(),)


def test_a_failed_reply_is_decoded_with_the_client_encoding(operating, http_server):
    operating.encoding = "gbk"
    with pytest.raises(APIException, match="^服务繁忙$"):
        reply_to(http_server, operating, "服务繁忙".encode("gbk"), 500)
    operating.encoding = "utf-8"
    with pytest.raises(UnicodeDecodeError):
        reply_to(http_server, operating, b"\xff\xfe", 500)


@pytest.mark.parametrize("body, error", [
    (b"", EOFError),
    (pickle.dumps("text, not bytes"), TypeError),
    (pickle.dumps(b"not a zlib stream"), zlib.error),
])
def test_broken_outer_layers_raise_their_own_errors(operating, http_server, body, error):
    with pytest.raises(error):
        reply_to(http_server, operating, body)


def test_a_payload_of_neither_format_chains_the_messagepack_error(operating, http_server):
    with pytest.raises(pickle.UnpicklingError) as failed:
        reply_to(http_server, operating, reply_body(b"\xc1"))
    assert isinstance(failed.value.__context__, msgpack.exceptions.FormatError)


def hostile(marker):
    return {
        "os.system": Run(os.system, "touch " + str(marker)),
        "subprocess": Run(subprocess.check_call, ["touch", str(marker)]),
        "eval": Run(eval, "open(%r, 'w')" % str(marker)),
        "getattr of a frame": Run(getattr, pd.DataFrame({"x": [1]}), "to_csv"),
        "getattr of a class": Run(getattr, decimal.Decimal, "__init_subclass__"),
        "path": Run(type(marker), str(marker)),
    }


@pytest.mark.parametrize("layer", ["outer", "payload"])
@pytest.mark.parametrize("name", list(hostile("m")))
def test_hostile_pickles_are_refused_and_run_nothing(operating, http_server, tmp_path, layer, name):
    marker = tmp_path / "marker"
    for protocol in (0, 2, pickle.HIGHEST_PROTOCOL):
        payload = pickle.dumps(hostile(marker)[name], protocol=protocol)
        body = payload if layer == "outer" else reply_body(payload)
        with pytest.raises(APIException, match=r"^不支持的数据类型\(.+\)\.$") as refused:
            reply_to(http_server, operating, body)
        if layer == "payload":
            assert isinstance(refused.value.__context__, msgpack.exceptions.ExtraData)
    assert not marker.exists()
    assert reply_to(http_server, operating, packed("still usable")) == "still usable"


# ------------------------------------------------- forged numpy and pandas states

class Reduced:
    """Pickles as the reduce value it is given: a call and, after it, a state
    handed to BUILD, both as written here."""

    def __init__(self, *reduce):
        self.reduce = reduce

    def __reduce__(self):
        return self.reduce


OBJECT = np.dtype("O")


def dtype_state(typestr, state):
    return Reduced(np.dtype, (typestr, False, True), state)


def array_state(dtype, shape, data):
    return Reduced(_reconstruct, (np.ndarray, (0,), b"b"), (1, shape, dtype, False, data))


def op_text(text):
    data = text.encode()
    return b"\x8c" + bytes([len(data)]) + data


def op_global(module, name):
    return op_text(module) + op_text(name) + b"\x93"


def restated_dtype(first_state):
    """(array, dtype): a V8 dtype (given first_state, if any) held by an array
    of raw bytes, then given a state with an object field."""
    object_dtype = op_global("numpy", "dtype") + op_text("O8") + b"\x89\x88\x87R" + (
        b"(K\x03" + op_text("|") + b"NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x3ftb")
    return (b"\x80\x04" + op_global("numpy", "dtype") + op_text("V8") + b"\x89\x88\x87R" + first_state + b"\x94"
            + op_global("numpy._core.multiarray", "_reconstruct") + op_global("numpy", "ndarray")
            + b"K\x00\x85C\x01b\x87R" + b"(K\x01K\x01\x85h\x00\x89C\x08AAAAAAAAtb"
            + b"h\x00(K\x03" + op_text("|") + b"N" + op_text("a") + b"\x85}" + op_text("a") + object_dtype
            + b"K\x00\x86sK\x08K\x01K\x3ftb\x86.")


# A void dtype with an object field whose flags say it holds no objects.
HIDDEN_OBJECT = dtype_state("V8", (3, "|", None, ("a",), {"a": (OBJECT, 0)}, 8, 1, 0))


def made_empty(cls, state):
    """cls made without __init__ and given `state`, as protocols 0 and 1 write it."""
    return Reduced(copyreg._reconstructor, (cls, object, None), state)


def frame_of(blocks, columns, rows, **more_state):
    return frame_on(blocks, [pd.Index(columns), pd.RangeIndex(rows)], **more_state)


def frame_on(blocks, axes, **more_state):
    manager = Reduced(BlockManager, (tuple(blocks), axes))
    return made_empty(pd.DataFrame, {"_mgr": manager, "_typ": "dataframe", "_metadata": [], "attrs": {},
                                     "_flags": {"allows_duplicate_labels": True}, **more_state})


def block_of(values, placement):
    return Reduced(_unpickle_block, (values, placement, 2))


def series_of(values, index, placement=None):
    current = {"axes": [index], "blocks": [{"values": values, "mgr_locs": placement or slice(0, len(index), 1)}]}
    manager = made_empty(SingleBlockManager, ([index], [values], [index], {"0.14.1": current}))
    return made_empty(pd.Series, {"_mgr": manager, "_typ": "series", "_metadata": ["_name"], "attrs": {},
                                  "_flags": {"allows_duplicate_labels": True}, "_name": None})


def backed(cls, dtype, values, attributes=None):
    function, (kind, checksum, _), _ = pd.array(["x"], dtype="str").__reduce__()
    return Reduced(function, (cls, checksum, None), (dtype, values) + ((attributes,) if attributes else ()))


def multi_index(codes, levels=(pd.Index(["a", "b"]), pd.Index([1, 2]))):
    return Reduced(_new_Index, (pd.MultiIndex, {"levels": list(levels), "codes": codes, "sortorder": None,
                                                "names": [None] * len(levels)}))


def datetime_state(year, month, day, hour=0, minute=0, second=0, microsecond=0, fold=0, zone=None):
    """A datetime made from a state of any fields, as pickle writes one: fold
    is the top bit of the month's byte."""
    fields = struct.pack(">HBBBBB", year, month | fold << 7, day, hour, minute, second) + microsecond.to_bytes(3, "big")
    return Run(datetime.datetime, fields, *([zone] if zone else []))


def time_state(hour, minute=0, second=0, microsecond=0, fold=0, zone=None):
    """A time made from a state of any fields: fold is the top bit of the
    hour's byte."""
    fields = bytes([hour | fold << 7, minute, second]) + microsecond.to_bytes(3, "big")
    return Run(datetime.time, fields, *([zone] if zone else []))


def date_state(year, month, day):
    return Run(datetime.date, struct.pack(">HBB", year, month, day))


TWO_FLOATS = np.ones((1, 2))
FORGED = {
    # numpy: dtypes whose flags deny what their fields or subarray hold
    "object field behind flags 0": Run(pd.Index, array_state(HIDDEN_OBJECT, (1,), b"AAAAAAAA")),
    "object subarray behind flags 0": array_state(
        dtype_state("V8", (3, "|", (OBJECT, (1,)), None, None, 8, 1, 0)), (1,), b"AAAAAAAA"),
    "fields on a float dtype": array_state(
        dtype_state("f8", (3, "<", None, ("a",), {"a": (OBJECT, 0)}, 8, 1, 0)), (1,), b"AAAAAAAA"),
    "a name without a field": dtype_state("V8", (3, "|", None, ("a", "b"), {"a": (OBJECT, 0)}, 8, 1, 27)),
    "an item size beyond the fields": array_state(
        dtype_state("V8", (3, "|", None, ("a",), {"a": (np.dtype("f8"), 0)}, 1 << 40, 1, 0)), (1,), b""),
    "a scalar of a hidden object": Run(scalar, HIDDEN_OBJECT, b"AAAAAAAA"),
    "a buffer of a hidden object": Run(_frombuffer, b"AAAAAAAA", HIDDEN_OBJECT, (1,), "C"),
    # numpy: data in a form numpy does not write for the dtype
    "objects as raw bytes": array_state(OBJECT, (1,), b"AAAAAAAA"),
    "fewer objects than the shape": array_state(OBJECT, (3,), [1]),
    "fewer bytes than the shape": array_state(np.dtype("f8"), (1000,), b"\0" * 8),
    # numpy: a state applied to a dtype an array already holds
    "a dtype given its state after its array": restated_dtype(first_state=b""),
    "a dtype given a second state": restated_dtype(first_state=b"(K\x03" + op_text("|") + b"NNNK\x08K\x01K\x00tb"),
    # pandas: blocks and managers whose parts disagree
    "a block placed past the columns": frame_of([block_of(TWO_FLOATS, slice(5, 6, 1))], ["x"], 2),
    "blocks placed on one column": frame_of(
        [block_of(TWO_FLOATS, slice(0, 1, 1)), block_of(TWO_FLOATS, slice(0, 1, 1))], ["x", "y"], 2),
    "a block placed by positions past the columns": frame_of(
        [block_of(TWO_FLOATS, np.array([7], dtype=np.intp))], ["x"], 2),
    "a block shorter than the rows": frame_of([block_of(TWO_FLOATS, slice(0, 1, 1))], ["x"], 500),
    "a block of 2**40 empty columns": frame_of([block_of(np.ones((1 << 40, 0)), slice(0, 1 << 40, 1))],
                                                pd.RangeIndex(1 << 40), 0),
    "a series longer than its values": series_of(np.ones(2), pd.RangeIndex(1000)),
    "a series block placed elsewhere": series_of(np.ones(2), pd.RangeIndex(2), slice(5, 7, 1)),
    "multi-index codes past their level": multi_index(
        [np.array([0, 90], dtype=np.int8), np.array([0, 1], dtype=np.int8)]),
    "a multi-index told not to check its codes": Reduced(copyreg.__newobj_ex__, (pd.MultiIndex, (), {
        "levels": [pd.Index(["a"])], "codes": [np.array([90], dtype=np.int8)], "verify_integrity": False})),
    # pandas: date arrays and strings over values of another kind
    "dates over floats": backed(pd.arrays.DatetimeArray, np.dtype("M8[ns]"), np.array([1.5, 2.5])),
    "dates over objects": backed(pd.arrays.DatetimeArray, np.dtype("M8[ns]"), np.array([1, None], dtype=object)),
    "dates of one unit in a dtype of another": backed(
        pd.arrays.DatetimeArray, np.dtype("M8[ns]"), np.array([1, 2], dtype="M8[s]")),
    "texts over integers": backed(pd.arrays.StringArray, pd.StringDtype("python", np.nan), np.arange(3)),
    "texts that are not texts": backed(
        pd.arrays.StringArray, pd.StringDtype("python", np.nan), np.array([1, b"x"], dtype=object)),
    "a date index over integers": Reduced(_new_DatetimeIndex, (pd.DatetimeIndex, {"data": np.arange(3)})),
    "dates with a cached resolution of another unit": backed(
        pd.arrays.DatetimeArray, np.dtype("M8[ns]"), np.array([1, 2], dtype="M8[ns]"), {"_cache": {"_creso": 7}}),
    "dates with other attributes": backed(pd.arrays.DatetimeArray, np.dtype("M8[ns]"),
                                          np.array([1, 2], dtype="M8[ns]"), {"_ndarray": np.arange(2)}),
    # pandas sets the keys of a frame's state as attributes of the frame
    "a frame that describes its memory": frame_of([block_of(TWO_FLOATS, slice(0, 1, 1))], ["x"], 2, **{
        "__array_interface__": {"shape": (1,), "typestr": "<f8", "data": (8, False), "version": 3}}),
    "a frame made by another class": Reduced(copyreg._reconstructor, (pd.DataFrame, pd.Series, None)),
    "a timestamp of an unknown resolution": Run(_unpickle_timestamp, 0, None, None, 99),
    # a zone named by a text that no zone file has, nor UTF-8 holds
    "dates in a zone named by a lone surrogate": pickle.dumps(
        pd.DatetimeIndex(["2024-01-02"]).tz_localize(SHANGHAI), protocol=3).replace(
        b"X\r\x00\x00\x00Asia/Shanghai", b"X\x03\x00\x00\x00\xed\xa0\x80"),
}


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
@pytest.mark.parametrize("name", FORGED)
def test_forged_states_are_refused_before_numpy_or_pandas_sees_them(replies_in_child, name, protocol):
    forged = FORGED[name]
    payload = forged if isinstance(forged, bytes) else pickle.dumps(forged, protocol=protocol)
    for body in (payload, reply_body(payload)):
        outcome = replies_in_child.read(body)
        assert outcome["outcome"] == "raised" and outcome["type"] == "APIException", outcome
        # refused as a state, or (where the protocol has no opcode for the
        # form) as the name its pickle gives instead
        assert re.fullmatch(r"不支持的数据(格式|类型)\(.+\)\.", outcome["message"]), outcome


# The same builders with parts that agree: what the forgeries above change is
# what makes them refused.
WELL_FORMED = {
    "record dtype": array_state(
        dtype_state("V8", (3, "|", None, ("a",), {"a": (OBJECT, 0)}, 8, 1, 27)), (1,), [(1,)]),
    "object array": array_state(OBJECT, (3,), [1, "a", None]),
    "frame": frame_of([block_of(TWO_FLOATS, slice(0, 1, 1))], ["x"], 2),
    "frame by positions": frame_of([block_of(TWO_FLOATS, np.array([0], dtype=np.intp))], ["x"], 2),
    "series": series_of(np.ones(2), pd.RangeIndex(2)),
    "multi-index": multi_index([np.array([0, 1], dtype=np.int8), np.array([0, 1], dtype=np.int8)]),
    "dates": backed(pd.arrays.DatetimeArray, np.dtype("M8[ns]"), np.array([1, 2], dtype="M8[ns]"),
                    {"_cache": {"_creso": 10, "unit": "ns"}, "_readonly": False}),
    "texts": backed(pd.arrays.StringArray, pd.StringDtype("python", np.nan), np.array(["a", np.nan], dtype=object)),
    "scalar": Run(scalar, np.dtype("f8"), b"\0" * 8),
    "multi-index of int16 codes": multi_index([np.array([0, 1], dtype=np.int16)] * 2),
    "multi-index of int64 codes": multi_index([np.array([0, 1], dtype=np.int64)] * 2),
    **{f"multi-index of a RangeIndex({text}) level, 2**24 long": multi_index(
        [np.array([0, 1], dtype=np.int8)] * 2, [pd.Index(["a", "b"]), level])
       for text, level in [("0, 2**24", pd.RangeIndex(0, 2**24)), ("0, 2**25, 2", pd.RangeIndex(0, 2**25, 2)),
                           ("10**12, 10**12 + 2**24", pd.RangeIndex(10**12, 10**12 + 2**24)),
                           ("2**24, 0, -1", pd.RangeIndex(2**24, 0, -1))]},
    "a datetime, fold 1": datetime_state(2024, 2, 29, 23, 59, 59, 999_999, fold=1),
    "a Shanghai datetime, fold 1": datetime_state(1991, 9, 15, 1, 30, fold=1, zone=SHANGHAI),
    "a UTC+8 time, fold 1": time_state(23, 59, 59, 999_999, fold=1, zone=UTC_PLUS_8),
    "a date": date_state(2000, 2, 29),
}


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
@pytest.mark.parametrize("name", WELL_FORMED)
def test_the_same_forms_with_agreeing_parts_are_read(replies_in_child, name, protocol):
    outcome = replies_in_child.read(reply_body(pickle.dumps(WELL_FORMED[name], protocol=protocol)))
    assert outcome["outcome"] == "value", outcome


def test_the_client_is_usable_after_a_refused_state(operating, http_server):
    with pytest.raises(APIException, match=r"^不支持的数据格式\(numpy.dtype\)\.$"):
        reply_to(http_server, operating, pickled(FORGED["object field behind flags 0"]))
    frame = VALUES["frame"]
    assert_same(reply_to(http_server, operating, pickled(frame)), frame)


# ------------------------------------------- one reading, checked states, cost

# Each reply below is read in both layers: as the whole body, and as the
# pickled payload of a genuine body.
LAYERS = {"outer": lambda payload: payload, "payload": reply_body}

FORGED_ARRAY_OPS = pickle.dumps(FORGED["object field behind flags 0"], protocol=3)[2:-1]  # no PROTO, no STOP


def framed(frame, after):
    """A protocol 4 pickle whose first frame holds `frame`, with `after`
    following the frame."""
    return b"\x80\x04\x95" + struct.pack("<Q", len(frame)) + frame + after


def as_bytes_op(ops):
    """BINBYTES of `ops`, padded with opcodes that do nothing until the
    length's bytes are ASCII (so that they can stand in a text)."""
    while any(byte >= 0x80 for byte in struct.pack("<I", len(ops))):
        ops += b"N0"
    return b"B" + struct.pack("<I", len(ops)) + ops


def past_the_frame(head, length):
    """The forged array behind an opcode (`head`, with its size) whose
    payload of `length` bytes starts five bytes before the end of the frame.
    Read as one string of bytes, the payload runs on past the frame, and the
    forged array's opcodes are the payload of a BINBYTES after it: the pickle
    is those bytes. A reader that skips what is left of the frame to read the
    payload whole after it reads a payload that ends with that BINBYTES'
    opcode and size, and goes on with the forged array's opcodes."""
    return framed(head + b"AAAAA", b"x" * (length - 5) + as_bytes_op(FORGED_ARRAY_OPS) + b".")


# Where a reader of the pickle as a file could read other opcodes than a
# reader of the same bytes as one string.
READ_TWO_WAYS = {
    "a text running past its frame": past_the_frame(b"X" + struct.pack("<I", 16), 16),
    "a short text running past its frame": past_the_frame(b"\x8c\x10", 16),
    "a long running past its frame": past_the_frame(b"\x8a\x10", 16),
    "a float running past its frame": past_the_frame(b"G", 8),
    "a frame running past the frame it is in": framed(
        b"\x95" + struct.pack("<Q", len(FORGED_ARRAY_OPS) + 1) + b"B" + struct.pack("<I", len(FORGED_ARRAY_OPS)),
        FORGED_ARRAY_OPS + b"."),
    "a number on a line running past its frame": framed(b"I12", b"3\n."),
}


@pytest.mark.parametrize("layer", LAYERS)
@pytest.mark.parametrize("name", READ_TWO_WAYS)
def test_a_reply_is_read_as_one_string_of_bytes(replies_in_child, name, layer):
    # refused, or read as pickle.loads reads it (never as the forged array)
    outcome = replies_in_child.read(LAYERS[layer](READ_TWO_WAYS[name]))
    assert not outcome["problems"], outcome


def refilled(value, change, protocol):
    """The pickle of `value`, which then (just before its STOP) runs the
    opcodes `change(fetch)`, popping what they leave: fetch(which) is the GET
    of the one object of the memo for which `which` holds."""
    out = io.BytesIO()
    pickler = pickle.Pickler(out, protocol=protocol)
    pickler.dump(value)
    memo = list(pickler.memo.copy().values())

    def fetch(which):
        [index] = [index for index, held in memo if which(held)]
        return b"g%d\n" % index

    return out.getvalue()[:-1] + change(fetch) + b"0."


def dict_with(key):
    return lambda held: type(held) is dict and key in held


def list_of(kind):
    return lambda held: type(held) is list and held and all(isinstance(item, kind) for item in held)


def is_(value):
    return lambda held: held is value


CACHED_DATES = backed(pd.arrays.DatetimeArray, np.dtype("M8[ns]"), np.array([1, 2], dtype="M8[ns]"),
                      {"_cache": {"_creso": 10, "unit": "ns"}, "_readonly": False})
RECORDS = np.array([(1.5,)], dtype=[("a", "f8")])
INNER = [1, 2]
DATES = pd.Series(pd.to_datetime(["2024-01-02", "2024-01-03"]))

# A value that a checked state, a call's arguments or another container
# holds, filled or built again through the memo: (value, change).
CHANGED_AFTER_USE = {
    "a dtype's fields, a float field made an object field": (
        (RECORDS, OBJECT), lambda fetch: fetch(dict_with("a")) + b"Va\n(" + fetch(is_(OBJECT)) + b"I0\nts"),
    "a date array's cache, another resolution": (
        CACHED_DATES, lambda fetch: fetch(dict_with("_creso")) + b"V_creso\nI7\ns"),
    "a date array's cache, an unknown resolution": (
        CACHED_DATES, lambda fetch: fetch(dict_with("_creso")) + b"V_creso\nI99\ns"),
    "a date array's attributes": (
        CACHED_DATES, lambda fetch: fetch(dict_with("_cache")) + b"V_freq\nNs"),
    "a frame's state": (
        pd.DataFrame({"x": [1.0, 2.0]}), lambda fetch: fetch(dict_with("_mgr")) + b"V_typ\nVseries\ns"),
    "a series manager's block": (
        pd.Series([1.0, 2.0]), lambda fetch: fetch(dict_with("mgr_locs")) + b"Vmgr_locs\nI5\ns"),
    "a block manager's axes": (pd.DataFrame({"x": [1.0, 2.0]}), lambda fetch: fetch(list_of(pd.Index)) + b"Na"),
    "an index's arguments": (pd.Index(["a", "b"]), lambda fetch: fetch(dict_with("data")) + b"Vname\nVx\ns"),
    "a multi-index's codes": (pd.MultiIndex.from_tuples([("a", 1), ("b", 2)]),
                              lambda fetch: fetch(list_of(np.ndarray)) + b"Na"),
    "an object array's items": (np.array(["a", None], dtype=object), lambda fetch: fetch(list_of((str, type(None))))
                                + b"I1\na"),
    "a list in a list": ([INNER], lambda fetch: fetch(is_(INNER)) + b"I3\na"),
    "a dict in a tuple": (({"a": 1},), lambda fetch: fetch(dict_with("a")) + b"(Vb\nI2\nu"),
    "a set in a list": ([{1, 2}], lambda fetch: fetch(lambda held: type(held) is set) + b"(I3\n\x90"),
    "a date array given a second state in its block": (
        DATES, lambda fetch: fetch(lambda held: isinstance(held, pd.arrays.DatetimeArray))
        + b"(" + fetch(is_(DATES.dtype)) + fetch(lambda held: isinstance(held, np.ndarray) and held.dtype.kind == "M")
        + b"tb"),
}


@pytest.mark.parametrize("layer", LAYERS)
@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
@pytest.mark.parametrize("name", CHANGED_AFTER_USE)
def test_a_value_once_held_is_not_filled_or_built_again(replies_in_child, name, protocol, layer):
    value, change = CHANGED_AFTER_USE[name]
    outcome = replies_in_child.read(LAYERS[layer](refilled(value, change, protocol)))
    assert outcome["outcome"] == "raised" and outcome["type"] == "APIException", outcome
    assert not outcome["problems"], outcome


F8 = op_global("numpy", "dtype") + op_text("f8") + b"\x89\x88\x87R(K\x03" + op_text("<") + (
    b"NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00tb")


def nested_dtype(depth):
    """A record dtype of one field, a record dtype of one field ... `depth`
    deep, around a float, each level as numpy writes it."""
    level = op_global("numpy", "dtype") + op_text("V8") + b"\x89\x88\x87R(K\x03" + op_text("|") + b"N" + (
        op_text("a") + b"\x85}" + op_text("a"))
    return b"\x80\x04" + level * depth + F8 + b"K\x00\x86sK\x08K\x01K\x10tb" * depth + b"."


def shared_tuples(depth):
    """numpy.dtype(t, False, True) where t is `depth` levels of tuples of
    two of the level below, each level put in the memo and fetched twice."""
    ops = b")\x940" + b"".join(b"h%ch%c\x86\x940" % (level, level) for level in range(depth))
    return b"\x80\x04" + op_global("numpy", "dtype") + ops + b"h%c\x89\x88\x87R." % depth


def item_ops(value):
    """The opcodes pickle writes for a number or a text, as they stand in a
    container's batch."""
    return pickle.dumps(value, protocol=2)[2:-1]


def in_batches(items, end):
    """Items in batches of a thousand, each after a MARK and before `end`
    (APPENDS, SETITEMS, ADDITEMS), as pickle writes a container's items."""
    return b"".join(b"(" + b"".join(items[i:i + 1000]) + end for i in range(0, len(items), 1000))


# Distinct ints whose hashes are all 0: a dict or set of them is built in
# time square in their count.
CLASHING = [k * (2**61 - 1) for k in range(1, 40_001)]
# 20,000 text fields all at offset 0 of a four-byte item (numpy writes one
# dtype for a format it is given once).
SHARED_U1 = np.dtype("U1")
STACKED_TEXTS = np.dtype({"names": [f"f{i}" for i in range(20_000)], "formats": [SHARED_U1] * 20_000,
                          "offsets": [0] * 20_000, "itemsize": 4})
LONG_INT = b"\x8b" + struct.pack("<i", 1700) + b"\x01" * 1700  # LONG4 of 4,095 digits
NO_ROWS = np.ones((1 << 24, 0))
ONE_BLOCK = block_of(NO_ROWS, slice(0, 1 << 24, 1))
PUNY = "".join(chr(0x4E00 + i * 7919 % 20000) for i in range(5000))


def called_on_one_text(function, argument, count, *more):
    """`count` calls of function(argument, *more), each result popped: the
    function, the argument (opcodes) and the further texts are put in the
    memo once and fetched for every call."""
    ops = b"\x80\x04" + op_global(*function) + b"\x940" + argument + b"\x940" + b"".join(
        op_text(text) + b"\x940" for text in more)
    call = b"".join(b"h%c" % index for index in range(2 + len(more))) + (b"\x86" if more else b"\x85") + b"R0"
    return ops + call * count + b"N."


def long_text_op(text):
    """BINUNICODE of `text`."""
    data = text.encode()
    return b"X" + struct.pack("<I", len(data)) + data


MEGABYTE_OF_TEXT = long_text_op("1" * 1_000_000)


def one_array_in_zones(zones, times=100_000):
    """Zoned date arrays over one array of `times` times an hour before the
    calendar's end, one in each of `zones`: pandas places them in their zone
    to print them."""
    values = np.full(times, 253_402_300_799 - 3600, "M8[s]").astype("M8[us]")
    return pickle.dumps([backed(pd.arrays.DatetimeArray, pd.DatetimeTZDtype("us", zone), values) for zone in zones],
                        protocol=4)


def one_array_in_zone_objects(count, zone="America/New_York", times=100_000):
    """`count` zoned date arrays over one array, each with a zone object of
    its own (not from the cache)."""
    return one_array_in_zones([zoneinfo.ZoneInfo.no_cache(zone) for _ in range(count)], times)


def doubling_tuples(depth, padding=0):
    """`depth` levels of tuples, each holding the level below twice (put in
    the memo and fetched twice), after `padding` bytes popped."""
    padded = b"B" + struct.pack("<I", padding) + b"x" * padding + b"0" if padding else b""
    ops = b")\x940" + b"".join(b"h%ch%c\x86\x940" % (level, level) for level in range(depth))
    return b"\x80\x04" + padded + ops + b"h%c." % depth


def frames_sharing_attrs(depth):
    """Two frames whose one attrs dict holds the two frames of the level
    below, `depth` levels deep: pandas deep-copies a frame's attrs at each
    copy of it, with a memo of its own."""
    pair = [pd.DataFrame({"x": [1.0]}), pd.DataFrame({"x": [2.0]})]
    for _ in range(depth):
        shared = {"a": pair[0], "b": pair[1]}
        pair = [pd.DataFrame({"x": [1.0]}), pd.DataFrame({"x": [2.0]})]
        for frame in pair:
            frame._attrs = shared
    return pair


def frames_over_one_manager(count, rows):
    """`count` frames holding one block manager of `rows` floats."""
    base = pd.DataFrame({"x": np.arange(rows, dtype=float)})
    return [pd.DataFrame._from_mgr(base._mgr, axes=base._mgr.axes) for _ in range(count)]


def frames_sharing_one_attrs(count, attrs):
    frames = [pd.DataFrame({"x": [1.0]}) for _ in range(count)]
    for frame in frames:
        frame._attrs = attrs
    return frames


LONG_NAME = "x" * 400_000
LONG_LABEL_INDEX = pd.Index([LONG_NAME])


def denied_duplicates(made):
    """A series or frame denied duplicate labels without pandas checking its
    labels as it sets the flag."""
    object.__setattr__(made, "_flags", pd.Flags(made, allows_duplicate_labels=False))
    return made


def objects_of(items):
    """A one-dimensional object array of `items`, tuples as they are."""
    made = np.empty(len(items), dtype=object)
    made[:] = items
    return made


def nested_record(levels, fields=30, within=np.dtype("f8")):
    """A record dtype of `fields` fields at one offset, each the record one
    level down, `within` at the bottom: its items print fields**levels
    values."""
    dtype = within
    for _ in range(levels):
        dtype = np.dtype({"names": [f"f{i}" for i in range(fields)], "formats": [dtype] * fields,
                          "offsets": [0] * fields, "itemsize": within.itemsize})
    return dtype


RECORD_OF_30 = nested_record(1)


def multi_indexes_sharing_codes(count, rows):
    """`count` multi-indexes of `rows` rows that are distinct objects (each
    makes its tuples again) over the very same levels and codes (which a
    pickle writes once)."""
    one = pd.MultiIndex.from_product([range(rows // 1000), range(1000)])
    made = []
    for _ in range(count):
        index = pd.MultiIndex(levels=one.levels, codes=one.codes, verify_integrity=False)
        object.__setattr__(index, "_codes", one._codes)
        object.__setattr__(index, "_levels", one._levels)
        made.append(index)
    return made


def cells_of_each(items):
    """A series of object cells, one for each of `items`, as they are."""
    made = np.empty(len(items), dtype=object)
    for row, item in enumerate(items):
        made[row] = item
    return pd.Series(made, dtype=object)


def frames_sharing_one_manager(frame, count):
    """`count` frames over `frame`'s block manager, as pandas' views share one."""
    return [pd.DataFrame._from_mgr(frame._mgr, axes=frame._mgr.axes) for _ in range(count)]


def cells_of(item, rows=60):
    """A series of `rows` object cells, each holding `item` as it is."""
    return cells_of_each([item] * rows)


def labels_of_one_pandas_hash(count):
    """`count` distinct int64 labels, shuffled, that pandas' own hash table
    hashes alike ((k >> 33) ^ k ^ (k << 11), cut to 32 bits: 0)."""
    low = (1 << 32) - 1

    def low_half(high):  # the inverse of y -> y ^ (y << 11) in 32 bits
        return (high ^ high << 11 ^ high << 22) & low

    labels = np.array([(2 * i + 2) << 32 | low_half(i + 1) for i in range(count)], dtype=np.int64)
    return np.random.default_rng(3).permutation(labels)


def ints_of_one_folded_hash(count):
    """`count` distinct ints whose hashes differ but fold alike in pandas'
    table of objects (the hash's halves xored: 12345)."""
    return np.random.default_rng(3).permutation([x << 32 | (x ^ 12345) for x in range(1, count + 1)]).tolist()


def int_and_decimals_meeting_it(int_bytes, count):
    """An int of `int_bytes` bytes, then `count` integral Decimals whose
    hashes differ from its and from each other's but fold alike in their low
    20 bits: each starts its probes where the int lies in pandas' table of
    objects, which compares them with it (converting the int every time)."""
    def folded(h):
        return ((h & (1 << 64) - 1) >> 32 ^ h) & 0xFFFFFFFF

    long_int = int.from_bytes(b"\x5a" * int_bytes, "little")
    low = folded(hash(long_int)) & 0xFFFFF
    folds = [j << 20 | low for j in range(1, count + 2) if j << 20 | low != folded(hash(long_int))][:count]
    return [long_int] + [decimal.Decimal(j << 32 | (f ^ j)) for j, f in enumerate(folds, 1)]


def ints_sharing_a_probe_run(count, buckets):
    """`count` distinct ints below 2**32 (their own hashes) that a table of
    objects pandas makes for `count` labels (of `buckets` slots) starts within
    a run of count // 8 + 1 slots, each stepping on by one slot (pandas'
    step is a murmur2 mix of the hash, odd): after one label at each slot of
    the run, each label probes, and compares, every label to the run's end."""
    m32, mask = 0x5BD1E995, buckets - 1
    inverse = pow(m32, -1, 1 << 32)

    def unshift(y, s):  # the inverse of x -> x ^ (x >> s) in 32 bits
        x = y
        for _ in range(32 // s + 1):
            x = y ^ x >> s
        return x

    def unmixed(h):  # the inverse of pandas' murmur2_32to32
        h = unshift(h, 15) * inverse & 0xFFFFFFFF
        h = unshift(h, 13) ^ (0xC70F6907 ^ 4) * m32 & 0xFFFFFFFF
        return unshift(h * inverse & 0xFFFFFFFF, 24) * inverse & 0xFFFFFFFF

    run = count // 8 + 1
    found = sorted(k for k in (unmixed(high * buckets | low) for high in range((1 << 32) // buckets) for low in (0, 1))
                   if k & mask < run)
    starts = {}
    for k in found:
        starts.setdefault(k & mask, k)
    first = sorted(starts.values(), key=lambda k: k & mask)
    return (first + [k for k in found if starts[k & mask] != k])[:count]


def rows_of_one_pandas_hash(count, bits, beyond_64=False):
    """Code rows of a multi-index of levels of `bits` bits each (as many as
    fit 64 bits, or three past them) whose packed numbers share a hash in
    pandas' table: one 64-bit hash, or the interpreter's hash of ints folded
    alike. Shuffled, with the levels' length."""
    length, levels = (1 << bits) - 2, 3 if beyond_64 else 64 // bits
    low = (1 << 32) - 1
    rows, x = [], 1 << 20
    while len(rows) < count:
        x += 1
        # pandas' 64-bit hash is 0 where the low half undoes the high one;
        # an int's folds to 12345 where its halves xor to it
        packed = x << 32 | (x ^ 12345) if beyond_64 else x << 32 | ((x >> 1) ^ (x >> 1) << 11 ^ (x >> 1) << 22) & low
        fields = [packed >> bits * (levels - 1 - i) & (1 << bits) - 1 for i in range(levels)]
        if all(2 <= field <= length + 1 for field in fields):
            rows.append([field - 2 for field in fields])
    return np.random.default_rng(3).permutation(np.array(rows)), length


def denied_duplicates_on_rows(rows, length):
    """A frame of no columns denied duplicate labels on a multi-index of
    `rows`, each level a range of `length`."""
    index = pd.MultiIndex(levels=[pd.RangeIndex(length)] * rows.shape[1], codes=list(rows.T))
    return denied_duplicates(pd.DataFrame(index=index))


# Small replies that cost far more than their size to read as they are
# written: each ends, refused or read, within the child's bounds.
COSTLY = {
    "a placement slice whose positions overflow": pickle.dumps(
        frame_of([block_of(TWO_FLOATS, slice(1 << 62, (1 << 63) - 1, 1 << 62))], ["x"], 2), protocol=4),
    "memo-shared tuples 24 deep": shared_tuples(24),
    "memo-shared tuples 26 deep": shared_tuples(26),
    "blocks of 2**24 positions each in a frame of one column": pickle.dumps(
        frame_of([block_of(NO_ROWS, slice(i << 24, (i + 1) << 24, 1)) for i in range(3)], ["x"], 0), protocol=4),
    "one block of 2**24 columns, 256 times over 2**32 columns": pickle.dumps(
        frame_of([ONE_BLOCK] * 256, pd.RangeIndex(1 << 32), 0), protocol=4),
    "a dtype nested 3000 deep": nested_dtype(3000),
    "bytearray(10**9)": pickle.dumps(Run(bytearray, 10**9), protocol=2),
    "bytes(2**31)": pickle.dumps(Run(bytes, 1 << 31), protocol=2),
    "set(RangeIndex(0, 10**12))": pickle.dumps(Run(set, pd.RangeIndex(0, 10**12)), protocol=2),
    "5000 characters to punycode": pickle.dumps(Run(_codecs.encode, PUNY, "punycode"), protocol=2),
    "a memo index of 2**28": b"\x80\x02Nr\x00\x00\x00\x10.",
    "100,000 items of 20,000 text fields at one offset": pickle.dumps(np.zeros(100_000, STACKED_TEXTS), protocol=4),
    # keys and members that share one hash, in the forms pickle writes (less
    # its frames): 40,000 of them cost seconds to insert
    "a dict of 40,000 ints of one hash": b"\x80\x04}\x94" + in_batches(
        [item_ops(key) + b"N" for key in CLASHING], b"u") + b".",
    "a dict of 40,000 tuples of one hash": b"\x80\x04}\x94" + in_batches(
        [item_ops(key) + b"\x85N" for key in CLASHING], b"u") + b".",
    "a set of 40,000 ints of one hash": b"\x80\x04\x8f\x94" + in_batches(
        [item_ops(key) for key in CLASHING], b"\x90") + b".",
    "a frozenset of 40,000 ints of one hash": b"\x80\x04(" + b"".join(item_ops(key) for key in CLASHING) + b"\x91.",
    **{f"{kind.__name__}(a list of 40,000 ints of one hash), protocol {protocol}": pickle.dumps(
        Run(kind, CLASHING), protocol) for kind in (set, frozenset) for protocol in (2, 3)},
    "a dict of 20,000 decimals of one hash": b"\x80\x04}\x94" + op_global("decimal", "Decimal") + b"\x940" + in_batches(
        [b"h\x01" + op_text(str(key)) + b"\x85RN" for key in CLASHING[:20_000]], b"u") + b".",
    # one text shared through the memo is read again by each call it is
    # passed to; plain pickle.loads holds one result at a time
    "3,000 calls of Decimal on one 1 MB text": called_on_one_text(("decimal", "Decimal"), MEGABYTE_OF_TEXT, 3000),
    "600 calls of _codecs.encode on one 1 MB text": called_on_one_text(
        ("_codecs", "encode"), MEGABYTE_OF_TEXT, 600, "latin1"),
    "600 calls of bytearray on one 1 MB text": called_on_one_text(
        ("builtins", "bytearray"), MEGABYTE_OF_TEXT, 600, "latin-1"),
    "600 calls of bytearray on one 1 MB of bytes": called_on_one_text(
        ("builtins", "bytearray"), b"B" + struct.pack("<I", 1_000_000) + b"\x01" * 1_000_000, 600),
    **{f"600 calls of {kind} on one 1 MB text": called_on_one_text(("builtins", kind), MEGABYTE_OF_TEXT, 600)
       for kind in ("set", "frozenset")},
    # a count of bytes past the end of the reply: the unpickler makes room
    # for them before it finds the reply short
    "BINBYTES of 2**30 bytes past the end": b"\x80\x03B" + struct.pack("<I", 1 << 30) + b".",
    "BINBYTES8 of 2**32 bytes past the end": b"\x80\x04\x8e" + struct.pack("<Q", 1 << 32) + b".",
    "BYTEARRAY8 of 2**32 bytes past the end": b"\x80\x05\x96" + struct.pack("<Q", 1 << 32) + b".",
    # counts no allocation can hold: pickle.loads fails making room for them
    "BINBYTES8 of 2**63 - 1 bytes past the end": b"\x80\x04\x8e" + struct.pack("<Q", (1 << 63) - 1) + b".",
    "BINBYTES8 of 2**62 bytes past the end": b"\x80\x04\x8e" + struct.pack("<Q", 1 << 62) + b".",
    "BYTEARRAY8 of 2**62 bytes past the end": b"\x80\x05\x96" + struct.pack("<Q", 1 << 62) + b".",
    # values whose uses walk or copy a part again at each place it stands:
    # tuples at every place, frames' attrs and blocks at each frame, the
    # entries of a multi-index's levels
    "a chain of 20 tuples each holding the one before twice": doubling_tuples(20),
    "a chain of 25 such tuples in 12 KB": doubling_tuples(25, 12_000),
    "frames 16 deep in attrs that two frames share": pickle.dumps(frames_sharing_attrs(16), protocol=4),
    "one attrs dict of 2,000 ints of one hash and 500 KB, shared by 100 frames": pickle.dumps(
        frames_sharing_one_attrs(100, {**dict.fromkeys(CLASHING[:2000], 1), "note": b"x" * 500_000}), protocol=4),
    "a multi-index of 16 RangeIndex(2**24) levels": pickle.dumps(
        pd.MultiIndex(levels=[pd.RangeIndex(1 << 24)] * 16, codes=[[0]] * 16), protocol=4),
    "2,000 frames over one block manager of 500 KB": pickle.dumps(frames_over_one_manager(2000, 62_500), protocol=4),
    "a list of 20,000 references to one frame, printed at each": pickle.dumps(
        [pd.DataFrame({"x": [1.0], "y": [2.0]})] * 20_000, protocol=4),
    **{f"a list of 3,000 references to one frame of {columns}, printed at each": pickle.dumps(
        [pd.DataFrame(dict.fromkeys(columns, [1.0]))] * 3_000, protocol=4) for columns in ("x", "xy")},
    # a long name or label printed by each series that holds it
    "1,000 series named by one 400 KB text": pickle.dumps(
        [pd.Series([1.0], name=LONG_NAME) for _ in range(1000)], protocol=4),
    "1,000 series over one index of a 400 KB label": pickle.dumps(
        [pd.Series([1.0], index=LONG_LABEL_INDEX) for _ in range(1000)], protocol=4),
    "a series denied duplicate labels, on 58,000 int labels of one pandas hash": pickle.dumps(
        pd.Series(np.zeros(58_000, "i1"), index=labels_of_one_pandas_hash(58_000)).set_flags(
            allows_duplicate_labels=False), protocol=4),
    "a series denied duplicate labels, on 40,000 object ints whose hashes fold alike": pickle.dumps(
        denied_duplicates(pd.Series(np.zeros(40_000, "i1"), index=pd.Index(
            ints_of_one_folded_hash(40_000), dtype=object))), protocol=4),
    # pandas' table of objects keeps no hashes: a label is compared with
    # each it meets on its probes, whatever their hashes
    "a series denied duplicate labels, on a 1,500-byte int and 4,000 Decimals that meet it in pandas' table":
        pickle.dumps(denied_duplicates(pd.Series(np.zeros(4001, "i1"), index=pd.Index(np.array(
            int_and_decimals_meeting_it(1500, 4000), dtype=object), dtype=object))), protocol=4),
    # labels of different hashes whose probes start in one run of slots and
    # step alike meet each other as labels of one hash do
    "a series denied duplicate labels, on 25,000 object ints whose probes run alike in pandas' table": pickle.dumps(
        denied_duplicates(pd.Series(np.zeros(25_000, "i1"), index=pd.Index(
            ints_sharing_a_probe_run(25_000, 1 << 15), dtype=object))), protocol=4),
    # pandas hashes an int32 label as its own bits, and starts and steps its
    # probes as it does for an int it hashes to those bits; frames on
    # indexes of one array each check their own
    "16 frames denied duplicate labels, each on its own index of one array of 25,000 int32 labels whose probes run "
    "alike in pandas' table": pickle.dumps([denied_duplicates(pd.DataFrame(index=pd.Index(labels, copy=False)))
                                            for labels in [np.array(ints_sharing_a_probe_run(25_000, 1 << 15),
                                                                    dtype=np.uint32).view(np.int32)]
                                            for _ in range(16)], protocol=4),
    # tuples of a NaN and an int of one hash: their hashes as written differ
    # (each NaN its own), and pandas takes the NaNs as one
    "a series denied duplicate labels, on 10,000 tuples of a NaN and an int of one hash": pickle.dumps(
        denied_duplicates(pd.Series(np.zeros(10_000, "i1"), index=pd.Index(objects_of(
            [(float("nan"), 5 + i * (2**61 - 1)) for i in range(10_000)])))), protocol=4),
    # a table of 2**18 buckets, whose probes read memory past the caches
    "a frame denied duplicate labels, on 20,000 int labels of one pandas hash among 100,000 others": pickle.dumps(
        denied_duplicates(pd.DataFrame(index=pd.Index(np.random.default_rng(4).permutation(np.concatenate(
            [labels_of_one_pandas_hash(20_000), np.arange(1, 100_001) * 7919]))))), protocol=4),
    # pandas mixes a tuple's members' hashes folded to 32 bits
    "a series denied duplicate labels, on 30,000 tuples whose members' hashes fold alike": pickle.dumps(
        denied_duplicates(pd.Series(np.zeros(30_000, "i1"), index=pd.Index(
            [(label, 1) for label in ints_of_one_folded_hash(30_000)], tupleize_cols=False))), protocol=4),
    "a frame denied duplicate labels, on 110,000 multi-index rows of one pandas hash": pickle.dumps(
        denied_duplicates_on_rows(*rows_of_one_pandas_hash(110_000, 15)), protocol=4),
    "a frame denied duplicate labels, on 80,000 multi-index rows past 64 bits whose hashes fold alike":
        pickle.dumps(denied_duplicates_on_rows(*rows_of_one_pandas_hash(80_000, 22, beyond_64=True)), protocol=4),
    # pandas xors the hashes of a complex label's parts: x + xj all hash alike
    "a frame denied duplicate labels, on 120,000 complex labels of one pandas hash": pickle.dumps(
        denied_duplicates(pd.DataFrame(index=pd.Index((np.arange(1, 120_001) * (1 + 1j)).astype("c8")))),
        protocol=4),
    "a series denied duplicate labels, on 28,000 object ints of one hash": pickle.dumps(
        denied_duplicates(pd.Series(np.zeros(28_000, "i1"), index=pd.Index(list(
            np.random.default_rng(3).permutation(np.array(CLASHING[:28_000], dtype=object))), dtype=object))),
        protocol=4),
    # an int keeps no hash: each dict it is the key of hashes all its digits
    "a 1,700-byte int, the key of 200,000 dicts": b"\x80\x04]\x94(}" + LONG_INT + b"\x94Ns" + b"}h\x01Ns" * 200_000
                                                  + b"e.",
    # one array is placed in a zone once, however many zone objects stand
    # for it; each time placed costs what pandas spends on it
    "one array of 100,000 times near the end under 55 zone objects": one_array_in_zone_objects(55),
}


@pytest.mark.parametrize("layer", LAYERS)
@pytest.mark.parametrize("name", COSTLY)
def test_a_small_reply_costs_little_to_read(replies_in_child, name, layer):
    assert len(COSTLY[name]) < 1 << 20
    outcome = replies_in_child.read(LAYERS[layer](COSTLY[name]))
    assert not outcome["problems"], outcome


def made_and_popped(values, protocol=4):
    """A pickle that makes each of `values` and pops it, all with one memo:
    its value is None."""
    out = io.BytesIO()
    pickler = pickle._Pickler(out, protocol=protocol)  # no frames: each value is saved as it stands
    out.write(b"\x80%c" % protocol)
    for value in values:
        pickler.save(value)
        out.write(b"0")
    out.write(b"N.")
    return out.getvalue()


# Small replies that inflate to tens of MB: what the check spends on them,
# in time and memory, is set by the bytes sent, however far they inflate
# (values made and popped keep nothing; a list or a subarray of texts too
# large for its reply is refused before the check lists it; a frame denied
# duplicate labels weighs pandas' check of its labels only where the value
# holds it). Payloads, with the outcome each ends in.
INFLATED_FAR = {
    "24,000,000 None made and popped, 47 KB sent": (lambda: b"\x80\x04" + b"N0" * 24_000_000 + b"N.", "value"),
    "30,000,000 empty lists made and popped, 58 KB sent": (
        lambda: b"\x80\x04" + b"]0" * 30_000_000 + b"N.", "value"),
    "a list of 30,000,000 None, 29 KB sent": (lambda: b"\x80\x02(" + b"N" * 30_000_000 + b"l.", "raised"),
    "the same in batches of 1,000": (lambda: pickle.dumps([None] * 30_000_000, protocol=4), "raised"),
    "an array of a record of a subarray of 16,000,000 one-character texts, 62 KB sent": (
        lambda: pickle.dumps(np.zeros(1, dtype=[("f", "U1", (16_000_000,))]), protocol=4), "raised"),
    "64 MB of padding, then 16 frames denied duplicate labels over one array of 30,000 int64 labels of one pandas "
    "hash, each popped, 267 KB sent": (lambda: made_and_popped([bytes(64 << 20)] + [
        denied_duplicates(pd.DataFrame(index=pd.Index(labels, copy=False)))
        for labels in [labels_of_one_pandas_hash(30_000)] for _ in range(16)]), "value"),
}


@pytest.mark.parametrize("name", INFLATED_FAR)
def test_a_small_reply_that_inflates_far_costs_what_its_bytes_sent_allow(replies_in_child, name):
    make, expected = INFLATED_FAR[name]
    outcome = replies_in_child.read(reply_body(make()))
    assert not outcome["problems"], outcome
    assert outcome["outcome"] == expected and (expected == "value" or outcome["type"] == "APIException"), outcome


# pandas objects that print one part again at each place they stand, and
# dates and Timestamps that a list prints at each: the reply holds it once,
# and repr writes it hundreds of times over (the suite's judge prints each
# distinct part once, so only the refusal shows it).
PRINT_PART = "y" * 100_000
INT_OF_4300_DIGITS = 10**4300 - 1  # the longest the interpreter prints


def series_on_fixed_texts(count):
    """`count` references to a series on an index whose data is an array of
    fixed texts (numpy's U dtype, which pandas' constructor would convert),
    60 times the 100 KB text."""
    series = pd.Series(np.arange(60), index=[PRINT_PART] * 60)
    fixed = np.array([PRINT_PART] * 60)

    class Pickler(pickle.Pickler):
        def reducer_override(self, obj):
            return (_new_Index, (pd.Index, {"data": fixed, "name": None})) if obj is series.index else NotImplemented

    out = io.BytesIO()
    Pickler(out, protocol=4).dump([series] * count)
    return out.getvalue()


PRINTED_AT_EACH_PLACE = {
    "300 references to one frame of 60 rows and 20 columns": [pd.DataFrame(np.ones((60, 20)))] * 300,
    "300 references to one frame of 60 rows and 100 columns": [pd.DataFrame(np.ones((60, 100)))] * 300,
    "45 references to a series of 60 labels, all one 100 KB text": [
        pd.Series(np.arange(60), index=[PRINT_PART] * 60)] * 45,
    "45 series on one multi-index of 60 rows, whose level holds one 100 KB text": [
        pd.Series(np.arange(60), index=pd.MultiIndex.from_arrays([[PRINT_PART] * 60, np.arange(60)]))] * 45,
    "100 references to a frame of a text column, 60 times one 100 KB text": [
        pd.DataFrame({"note": [PRINT_PART] * 60})] * 100,
    "100 references to a str series, 60 times one 100 KB text": [pd.Series([PRINT_PART] * 60, dtype=str)] * 100,
    "45 references to a series on an index of 60 fixed texts of 100 KB": series_on_fixed_texts(45),
    "20 references to a series on 60 labels of one 100 KB of bytes": [
        pd.Series(np.arange(60), index=pd.Index([PRINT_PART.encode()] * 60, dtype=object))] * 20,
    "50 references to a frame of a column of 60 times one 100 KB of bytes": [
        pd.DataFrame({"raw": pd.Series([PRINT_PART.encode()] * 60, dtype=object)})] * 50,
    # a tuple, list or Decimal prints its texts and digits whole
    "100 references to a series on 60 labels, each a tuple of one 100 KB text": [
        pd.Series(np.arange(60), index=pd.Index([(PRINT_PART,)] * 60, tupleize_cols=False))] * 100,
    "100 references to a frame of a column of 60 lists of one 100 KB text": [
        pd.DataFrame({"notes": pd.Series([[PRINT_PART]] * 60, dtype=object)})] * 100,
    "100 references to a series on 60 Decimal labels of 100,000 digits": [
        pd.Series(np.arange(60), index=pd.Index([decimal.Decimal("1" * 100_000)] * 60, dtype=object))] * 100,
    # an index or a pandas array prints its first and last items on its own
    "65,536 references to one index of 1,000 ints": [pd.Index(np.arange(1000))] * 65_536,
    "32,768 references to one array of 1,000 days": [pd.date_range("2020-01-01", periods=1000).array] * 32_768,
    "8,192 references to one multi-index of 10 codes by 100 days": [
        pd.MultiIndex.from_product([range(10), pd.date_range("2020-01-01", periods=100)])] * 8192,
    # and a series' or frame's manager, standing as a value, its axes
    "8,192 references to the manager of a series on 1,000 int labels": [
        pd.Series(np.ones(1000), index=pd.Index(np.arange(1000) * 7))._mgr] * 8192,
    "6,144 references to the manager of a frame of 1,000 int columns": [
        pd.DataFrame(np.ones((3, 1000)), columns=pd.Index(np.arange(1000) * 7))._mgr] * 6144,
    # a date or Timestamp prints in several places' time, each time a list
    # holds it
    **{f"2,000 references to a list of 2,000 references to one {kind}": [[moment] * 2000] * 2000 for kind, moment in [
        ("Timestamp in Shanghai", pd.Timestamp("2024-01-02 15:00", tz=SHANGHAI)),
        ("naive Timestamp", pd.Timestamp("2024-01-02 15:00")),
        ("datetime", datetime.datetime(2024, 1, 2, 15)), ("date", datetime.date(2024, 1, 2))]},
    "1,000 references to a list of 1,000 references to a list of one Timestamp in New York": [
        [[pd.Timestamp("2024-03-15 09:30", tz="America/New_York")]] * 1000] * 1000,
    # numpy prints each of up to 1,000 items of an object array
    "1,000 references to an object array of 1,000 Timestamps in New York": [objects_of(list(
        pd.date_range("2024-03-01", periods=1000, freq="h", tz="America/New_York")))] * 1000,
    # pandas prints each zoned time it shows, a label or a cell, as it
    # prints a zoned Timestamp
    "1,900 references to a series on 60 days in Shanghai": [
        pd.Series(np.arange(60.0), index=pd.date_range("2024-01-02", periods=60, tz=SHANGHAI))] * 1900,
    "1,900 references to a series of 60 times in New York": [
        pd.Series(pd.date_range("2024-03-01", periods=60, freq="h", tz="America/New_York"))] * 1900,
    "1,900 references to a series on 60 Timestamps in New York as labels": [pd.Series(np.arange(60.0), index=pd.Index(
        objects_of(list(pd.date_range("2024-03-01", periods=60, freq="h", tz="America/New_York"))), dtype=object))] * 1900,
    "1,900 references to a series of 60 Timestamps in New York as cells": [pd.Series(objects_of(list(
        pd.date_range("2024-03-01", periods=60, freq="h", tz="America/New_York"))), dtype=object)] * 1900,
    # and a list, dict, array or pandas array in a cell or label item by
    # item, the first 100 of each, three levels deep
    "500 references to a series of 60 cells, each one list of 100 ints": [cells_of(list(range(100)))] * 500,
    "290 references to a series of 60 cells, each one dict of 100 ints": [
        cells_of({i: i for i in range(100)})] * 290,
    "800 references to a series of 60 cells, each one array of 100 floats": [cells_of(np.arange(100.0))] * 800,
    "800 references to a series of 60 cells, each one array of 10 by 10 by 10 by 10 floats": [
        cells_of(np.zeros((10, 10, 10, 10)))] * 800,
    "60 references to a series of 60 cells, each one pandas array of 101 times in New York": [cells_of(
        pd.date_range("2024-03-01", periods=101, freq="h", tz="America/New_York").array)] * 60,
    "6 references to a series of 60 cells, each a list of 100 references to one list of 100 ints": [
        cells_of([list(range(100))] * 100)] * 6,
    "490 references to a series on 60 labels, each one tuple of 100 ints": [pd.Series(
        np.arange(60.0), index=pd.Index([tuple(range(100))] * 60, tupleize_cols=False))] * 490,
    # deeper than three levels it prints each part's own str, an array's
    # every item; a series within a list it iterates
    "a series of 60 cells, each a list within lists of 100 references to an array of 1,000 floats": cells_of(
        [[[[np.arange(1000.0)] * 100]]]),
    "793 references to a series of 60 cells, each a list within lists of one array of 1,000 floats": [
        cells_of([[[[np.arange(1000.0)]]]])] * 793,
    "a series of one cell, a list of a series of 100 cells, each an array of 100 by 1,000 bytes": cells_of(
        [cells_of(np.zeros((100, 1000), dtype=np.int8), rows=100)], rows=1),
    "3 references to a series of 60 cells, each an array of 100 records of 200 fields": [cells_of(
        np.zeros(100, dtype=[(f"f{i}", "f8") for i in range(200)]))] * 3,
    "1,000 references to a series of 60 cells, each one bytearray of 100 KB": [
        cells_of(bytearray(PRINT_PART.encode()))] * 1000,
    # numpy prints every item of an array of up to 1,000 wherever it stands,
    # shared or not, and a few of each side of a longer one
    "20,000 references to one array of 1,000 floats": [np.arange(1000.0)] * 20_000,
    "1,000 references to one array of a text of 100,000 characters": [np.array([PRINT_PART])] * 1000,
    "150 references to an array of 1,000 records of 100 float fields": [
        np.random.default_rng(3).random(100_000).view([(f"f{i}", "f8") for i in range(100)])] * 150,
    "an array of 2 by 2 by ... by 2 zeros, of 20 sides": np.zeros((2,) * 20),
    "960 references to an array of 1,000 bools on 64 sides, each row apart": [
        np.zeros((1000,) + (1,) * 63, dtype=bool)] * 960,
    "257 references to an array of 1,000 long doubles at their largest": [
        np.full(1000, np.finfo(np.longdouble).max)] * 257,
    # numpy prints a record field by field, a nested record's at each place,
    # and one with an object field too
    "an array of 1,000 records of an object and 1,000 float fields": np.zeros(
        1000, dtype=[("o", "O")] + [(f"f{i}", "f8") for i in range(1000)]),
    "20,000 references to a record of 30 fields": [np.zeros(1, dtype=RECORD_OF_30)[0]] * 20_000,
    "1,000 references to an array of 1,000 records of 30 fields": [np.zeros(1000, dtype=RECORD_OF_30)] * 1000,
    "100 references to a record of 30 fields, each a record of 30 fields, each a record of 30 fields": [
        np.zeros(1, dtype=nested_record(3))[0]] * 100,
    "a series of 20 cells, each a list of a multi-index of 1,000,000 rows sharing its codes": cells_of_each(
        [[index] for index in multi_indexes_sharing_codes(20, 1_000_000)]),
    "16,000 references to a record of 2,000 fields that hold nothing": [
        np.zeros(1, dtype=nested_record(1, fields=2000, within=np.dtype({"names": [], "formats": []})))[0]] * 16_000,
    "800 references to a record of 100 complex fields at one offset": [
        np.zeros(1, dtype=nested_record(1, fields=100, within=np.dtype("c16")))[0]] * 800,
    "900 references to an array of one record of 100 float fields at one offset": [
        np.zeros(1, dtype=nested_record(1, fields=100))] * 900,
    "390 references to an array of 1,000 records of 100 complex fields at one offset, padded to 4,816 bytes": [
        np.zeros(1000, dtype=np.dtype({"names": [f"f{i}" for i in range(100)], "formats": ["c16"] * 100,
                                       "offsets": [0] * 100, "itemsize": 4816}))] * 390,
    # and reads every item of a long subarray to make its formatter
    # an int past 64 bits prints in time square in its digits; pickle
    # writes each reference to one whole
    "10,000 references to one int of 4,300 digits": [INT_OF_4300_DIGITS] * 10_000,
    "the same as protocol 0's long lines": pickle.dumps([INT_OF_4300_DIGITS] * 10_000, protocol=0),
    # and a float's shortest digits the longer the farther its exponent is
    # from 0; pickle writes each reference to one whole
    "2,982 references to one int of 4,299 digits, as a hexadecimal INT line": (
        b"(lp0\nI0x" + b"f" * 3570 + b"\np1\na" + b"g1\na" * 2981 + b"."),
    "1,000,000 references to one float, the least normal": [2.2250738585072014e-308] * 1_000_000,
    "the same as protocol 0's float lines": pickle.dumps([2.2250738585072014e-308] * 1_000_000, protocol=0),
    "1,000,000 references to one numpy double, the largest": [np.float64(np.finfo("f8").max)] * 1_000_000,
    "1,000,000 references to one numpy double, the least normal": [np.float64(np.finfo("f8").tiny)] * 1_000_000,
    "20,000 references to one long double, the largest": [np.finfo(np.longdouble).max] * 20_000,
    "20,000 references to one complex long double": [np.clongdouble(np.finfo(np.longdouble).max * (1 + 1j))] * 20_000,
    # pandas prints a float in fixed point first, every digit of its whole
    # part, in time square in them; and a complex number part by part
    "1,500 references to a series of 60 floats of 1.7e308": [pd.Series([1.7e308] * 60)] * 1500,
    "1,300 references to a series of 60 cells of 1.7e308": [pd.Series([1.7e308] * 60, dtype=object)] * 1300,
    "1,290 references to a series on 60 labels of 1.7e308": [
        pd.Series(np.arange(60), index=pd.Index([1.7e308] * 60, dtype=object))] * 1290,
    "2,000 references to a series of 60 complex numbers of 1e7": [pd.Series([1e7 + 1e7j] * 60)] * 2000,
    "2,000 references to a series of 60 complex numbers of 1.7e308": [pd.Series([1.7e308 * (1 + 1j)] * 60)] * 2000,
    "25 references to a series of 60 cells, each one array of 100 largest doubles": [
        cells_of(np.full(100, np.finfo("f8").max))] * 25,
    "15 references to a series of 60 cells, each one list of 100 floats of 1.7e308, as protocol 0 writes them":
        pickle.dumps([cells_of([1.7e308] * 100)] * 15, protocol=0),
    "90 references to a series of 60 cells, each one array of 100 least normal complex numbers": [
        cells_of(np.full(100, complex(np.finfo("f8").tiny, np.finfo("f8").tiny)))] * 90,
    "14 references to a series of 60 cells, each one array of 100 complex long doubles at their largest": [
        cells_of(np.full(100, np.clongdouble(np.finfo(np.longdouble).max * (1 + 1j))))] * 14,
    "2,016 references to a series of 60 complex singles of 3.4e38": [
        pd.Series(np.full(60, 3.4e38 * (1 + 1j), dtype=np.complex64))] * 2016,
    # and numpy a double's shortest digits the longer the farther its
    # exponent is from 0
    "340 references to an array of 1,000 least normal doubles": [np.full(1000, np.finfo("f8").tiny)] * 340,
    "100 references to an array of one record of a subarray of 100,000 floats": [
        np.zeros(1, dtype=[("a", "f8", (100_000,))])] * 100,
    "100 references to a record of a subarray of 100,000 complex numbers": [
        np.full(1, 1 / 3 + 2j / 7, dtype=[("a", "c16", (100_000,))])[0]] * 100,
    # a text, bytes or Decimal prints whole at each place it stands, as long
    # as it is, or up to four times as long escaped or widened
    "a 100 KB text shared 10,000 times in a list": [PRINT_PART] * 10_000,
    "100 KB of bytes shared by 10,000 keys of a dict": dict.fromkeys(range(10_000), PRINT_PART.encode()),
    "7,000 references to a 10 KB text of control characters": ["\x00" * 10_000] * 7000,
    "7,000 references to a 10 KB text with one wide character": ["\U0001F600" + "x" * 10_000] * 7000,
    "7,000 references to 10 KB of bytes past ASCII": [b"\xff" * 10_000] * 7000,
    "7,000 references to a bytearray of 10 KB": [bytearray(b"\xff" * 10_000)] * 7000,
    "14,000 references to a Decimal of 10,000 digits": [decimal.Decimal("1" * 10_000)] * 14_000,
    "2,000 references to a numpy text of 10,000 characters": [np.str_("x" * 10_000)] * 2000,
    "7,000 references to a tuple of a 10 KB text": [("\x00" * 10_000,)] * 7000,
    # one character past U+FFFF widens every character the print writes
    # to four bytes
    "700 references to a 100 KB text of control characters and one wide character": [
        "\x00" * 100_000 + "\U0001F600"] * 700,
    "a wide character and 1,400 references to a 100 KB text of quotes": [
        "\U0001F600"] + ["'" * 100_000 + '"'] * 1400,
    "a wide character and 700 references to 100 KB of zero bytes": ["\U0001F600"] + [bytes(100_000)] * 700,
    # an index or a pandas array on its own prints its labels whole
    "1,000 references to an index of one 1 MB text": [pd.Index(["x" * 1_000_000], dtype=object)] * 1000,
    "1,000 references to an index of 100 texts of 10 KB": [
        pd.Index(["a" * 10_000 + str(i) for i in range(100)], dtype=object)] * 1000,
    "1,000 references to a str array of 100 texts of 10 KB": [
        pd.array(["a" * 10_000 + str(i) for i in range(100)], dtype=str)] * 1000,
    # a multi-index cut to its head and tail boxes every date of its levels
    # at each print
    "1,000 references to a multi-index of 101 rows on a level of 30,000 days": [pd.MultiIndex(
        levels=[pd.bdate_range("2000-01-03", periods=30_000), ["a", "b"]],
        codes=[np.arange(101), np.arange(101) % 2])] * 1000,
    # a frame's copy copies its blocks, however many frames share them
    "200 frames sharing the manager of 5 MB of floats": frames_sharing_one_manager(
        pd.DataFrame(np.random.default_rng(3).random((62_500, 10))), 200),
    # a series or frame pads each row it prints to its longest labels, and
    # formats each cell's text whole before it cuts it
    "a frame whose column label is a 2 MB text with a wide character": pd.DataFrame(
        {"x" * 2_000_000 + "\U0001F600": range(60)}),
    "a frame whose column labels are named by a 2 MB text with a wide character": pd.DataFrame(
        {"a": range(60)}).rename_axis(columns="x" * 2_000_000 + "\U0001F600"),
    # a series prints its index's name on a line of its own, and pads each
    # row to its multi-index's names
    "1,000 references to a series on an index named by a 400 KB text": [
        pd.Series([1.0], index=pd.Index([0], name=LONG_NAME))] * 1000,
    "3 references to a series on a multi-index of 8 levels, each named by a 100,000-character text": [pd.Series(
        np.arange(60.0), index=pd.MultiIndex.from_arrays([np.arange(60)] * 8, names=[c * 100_000 for c in "abcdefgh"]))] * 3,
    "a series on 60 labels, one a 2 MB text with a wide character": pd.Series(
        range(60), index=["x" * 2_000_000 + "\U0001F600"] + list(range(59))),
    "a frame of 60 cells of one 3 MB text of control characters and a wide character": pd.DataFrame(
        {"a": ["\x01" * 3_000_000 + "\U0001F600"] * 60}),
    "a series of 50 lists of 100 shares of a 100 KB text": pd.Series([[PRINT_PART] * 100] * 50, dtype=object),
    # pandas prints each item of a tuple label whole, one text at many
    # places of it as often
    "a frame on 60 row labels, each a tuple of 100 references to one 100 KB text": pd.DataFrame(
        {"x": np.arange(60)}, index=pd.Index(objects_of([(PRINT_PART,) * 100] * 60))),
    "a series on 60 such labels": pd.Series(np.arange(60), index=pd.Index(objects_of([(PRINT_PART,) * 100] * 60))),
    "a frame whose column label is such a tuple": pd.DataFrame(
        np.zeros((60, 1)), columns=pd.Index(objects_of([(PRINT_PART,) * 100]))),
    "a frame of 60 cells of one frame whose column label is a 200 KB text": pd.DataFrame(
        {"a": pd.Series([pd.DataFrame({PRINT_PART * 2: range(60)})] * 60, dtype=object)}),
    # a frame that many places hold prints the frames in the cells it
    # shows at each (uses ~145 s)
    "1,000 references to a frame of 60 cells, each one frame of 60 floats": [pd.DataFrame(
        {"a": pd.Series([pd.DataFrame({"close": np.arange(60.0)})] * 60, dtype=object)})] * 1000,
    # numpy prints each text it shows as wide as the widest, escaped (the
    # array, 40 MB, is made when its row runs)
    "an array of 100 fixed texts of 100,000 control characters and a wide character": lambda: np.array(
        ["\x01" * 100_000] * 99 + ["\U0001F600"]),
    # repr holds the print of 60 MB of bytes, four characters each, beside
    # what it writes
    "a list of 60 MB of bytes past ASCII": lambda: [b"\xff" * 60_000_000],
}


# On its own a two-dimensional pandas array prints every row; pandas keeps
# date columns so, many to a block, and prints them as columns.
TIMES_AS_ONE_COLUMN = pd.date_range(
    "2024-03-01", periods=400_000, freq="s", tz="America/New_York").array.reshape(-1, 1)
FRAME_OF_DAY_COLUMNS = pd.DataFrame({f"c{i}": pd.date_range("2024-01-02", periods=60) for i in range(200)})


@pytest.mark.parametrize("value", [
    pytest.param(TIMES_AS_ONE_COLUMN, id="400,000 times in New York as one column, on its own"),
    pytest.param([TIMES_AS_ONE_COLUMN], id="the same in a list"),
    pytest.param([FRAME_OF_DAY_COLUMNS, FRAME_OF_DAY_COLUMNS._mgr.blocks[0].values],
                 id="a frame of 200 day columns, with its block's values beside it"),
])
def test_a_two_dimensional_pandas_array_of_many_rows_stands_only_as_a_blocks_values(replies_in_child, value):
    outcome = replies_in_child.read(pickled(value, 4))
    assert outcome["outcome"] == "raised" and outcome["type"] == "APIException", outcome


@pytest.mark.parametrize("outer", [bytes, bytearray], ids=["bytes", "bytearray"])
def test_padding_that_compresses_far_widens_nothing_in_any_outer_buffer(replies_in_child, outer):
    series = pd.Series(pd.date_range("2024-03-01", periods=60, freq="h", tz="America/New_York"))
    payload = pickle.dumps([bytes(16_000_000), [series] * 6000], protocol=4)
    outcome = replies_in_child.read(pickle.dumps(outer(zlib.compress(payload)), protocol=5))
    assert outcome["outcome"] == "raised" and outcome["type"] == "APIException", outcome


def zlib_stream_of_zeros(megabytes, head=b"\x80\x04"):
    """A zlib stream of `head` and that many MB of zero bytes, packed a MB at a time."""
    packer = zlib.compressobj(9)
    piece = bytes(1 << 20)
    return packer.compress(head) + b"".join(packer.compress(piece) for _ in range(megabytes)) + packer.flush()


def test_a_payload_that_unzips_far_past_its_reply_is_refused(replies_in_child):
    outcome = replies_in_child.read(pickle.dumps(zlib_stream_of_zeros(300), protocol=4))
    assert outcome["outcome"] == "raised" and outcome["type"] == "APIException", outcome


def test_a_frame_of_zeros_sent_a_thousand_times_smaller_is_read(replies_in_child):
    outcome = replies_in_child.read(pickled(pd.DataFrame(np.zeros((8000, 1000))), 4))
    assert outcome["outcome"] == "value" and not outcome["problems"], outcome


def test_bytes_after_the_reply_widen_what_its_value_may_cost_no_more(replies_in_child):
    frames = pickled([pd.DataFrame(np.ones((60, 20)))] * 200, 4)
    outcome = replies_in_child.read(frames + bytes(1 << 20))
    assert outcome["outcome"] == "raised" and outcome["type"] == "APIException", outcome


@pytest.mark.parametrize("name", PRINTED_AT_EACH_PLACE)
def test_a_part_printed_at_each_of_many_places_is_refused(replies_in_child, name):
    value = PRINTED_AT_EACH_PLACE[name]
    if callable(value):
        value = value()
    outcome = replies_in_child.read(reply_body(value) if isinstance(value, bytes) else pickled(value, 4))
    assert outcome["outcome"] == "raised" and outcome["type"] == "APIException", outcome
    assert not outcome["problems"], outcome


def test_prices_of_a_thousand_codes_keyed_by_one_calendar_of_zoned_timestamps_are_read(operating, http_server):
    # each entry prints its day again, which is charged at its least: this
    # reply stands near the edge of what its size allows
    days = list(pd.bdate_range("2024-01-01", periods=250, tz=SHANGHAI))
    closes = {f"{600000 + i:06d}.SH": dict(zip(days, (PRICES.random(250) * 100).round(2).tolist()))
              for i in range(1000)}
    assert_same(reply_to(http_server, operating, pickled(closes, 4)), closes)


# Floats that print at once, a million and more that compress to a few
# bytes each: a zero, a whole volume, a quarter (each written whole, and
# read as a float of its own).
@pytest.mark.parametrize("make", [
    pytest.param(lambda: [1.0] * 2_000_000, id="2,000,000 ones"),
    pytest.param(lambda: [0.0, 0.25, 100.5, -3.0] * 500_000, id="zeros, quarters and halves"),
    pytest.param(lambda: [float(7919 * i % (1 << 31)) for i in range(1000)] * 1500, id="1,500,000 whole volumes"),
])
@pytest.mark.parametrize("protocol", [0, 4])
def test_a_million_floats_that_print_at_once_are_read(operating, http_server, make, protocol):
    values = make()
    assert_same(reply_to(http_server, operating, pickled(values, protocol)), values)


# A float near 1 prints in about a microsecond whatever its digits: a
# million places may share one.
@pytest.mark.parametrize("price", [10.37, 1 / 3, 1.2345678901234568e-05])
@pytest.mark.parametrize("protocol", [0, 4])
def test_one_float_at_a_million_places_is_read(operating, http_server, price, protocol):
    values = [price] * 1_400_000
    assert_same(reply_to(http_server, operating, pickled(values, protocol)), values)


# Replies whose check keeps much of what it reads, read where the address
# space ends 512 MB past what the reader held before.
UNDER_AN_ADDRESS_LIMIT = {
    "one array under 55 zone objects": one_array_in_zone_objects(55, times=125_000),
    "one array under 55 zones": one_array_in_zones(sorted(zoneinfo.available_timezones())[:55], times=125_000),
}


@pytest.mark.parametrize("name", UNDER_AN_ADDRESS_LIMIT)
def test_a_reply_read_under_an_address_limit_ends_in_a_value_or_api_exception(tmp_path, name):
    reply = tmp_path / "reply"
    reply.write_bytes(reply_body(UNDER_AN_ADDRESS_LIMIT[name]))
    outcome = run_child(dict(os.environ, OPENBLAS_NUM_THREADS="1"), f"""
        import json, resource, types
        from vesmira.mod.korvane.utils.cloud_rpc import APIClient
        from vesmira.utils.exception import APIException

        client = APIClient(base_url="http://127.0.0.1:9/")
        body = open({str(reply)!r}, "rb").read()

        def read():
            try:
                client._handle_response(types.SimpleNamespace(status_code=200, content=body))
                return "value"
            except APIException:
                return "APIException"
            except Exception as exc:
                return type(exc).__name__

        read()  # what the reader imports on first use is held before the limit
        with open("/proc/self/status") as status:
            held = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (held + (512 << 20), resource.RLIM_INFINITY))
        print(json.dumps(read()))
    """)
    assert outcome in ("value", "APIException")


# Keys whose hash is the same in every process, many of one hash: each key
# added to a dict or set is compared with every one before it. Of each kind
# below, distinct keys `first` for pairs (first, b), b an int that gives the
# pair a chosen hash (about one first in four has such a b).
MANY = range(240)
FIRSTS = {
    "int": [600000 + i for i in MANY],
    "float": [20.05 + i / 100 for i in MANY],
    "Decimal": [decimal.Decimal(1050 + i).scaleb(-2) for i in MANY],
    "numpy int64": [np.int64(600000 + i) for i in MANY],
    "numpy float64": [np.float64(20.05 + i / 100) for i in MANY],
    "numpy timedelta64": [np.timedelta64(i, "m") for i in MANY],
    "(bool, int)": [(flag, i) for i in range(120) for flag in (True, False)],
    "zoned Timestamp": [pd.Timestamp("2024-01-04 09:30", tz="Asia/Shanghai") + pd.Timedelta(minutes=i) for i in MANY],
    "Timestamp of nanoseconds": [pd.Timestamp("2024-01-02 09:30") + pd.Timedelta(nanoseconds=i + 1) for i in MANY],
    "(NaT, int)": [(pd.NaT, i) for i in MANY],
    "timedelta": [datetime.timedelta(days=i) for i in MANY],
    "timezone": [datetime.timezone(datetime.timedelta(minutes=i)) for i in MANY],
    "Shanghai datetime": [shanghai(2024, 1, 2, 9, 30) + datetime.timedelta(minutes=i) for i in MANY],
    "UTC+8 datetime": [datetime.datetime(2024, 1, 3, 9, 30, tzinfo=UTC_PLUS_8) + datetime.timedelta(minutes=i)
                       for i in MANY],
    "UTC+8 time": [datetime.time(9 + i // 60, i % 60, tzinfo=UTC_PLUS_8) for i in MANY],
    # a zone of one offset gives a time an offset (Shanghai's leaves it naive)
    "UTC time by ZoneInfo": [datetime.time(9 + i // 60, i % 60, tzinfo=zoneinfo.ZoneInfo("UTC")) for i in MANY],
    "(timedelta,)": [(datetime.timedelta(days=i),) for i in MANY],
    "frozenset of ints": [frozenset({i, i + 1000}) for i in MANY],
}
PAIRS = {kind: colliding_keys.colliding_tuples(firsts) for kind, firsts in FIRSTS.items()}
KEYS_OF_ONE_HASH = {
    "ints": colliding_keys.colliding_ints(40),
    "floats": [2.0 ** (61 * j) for j in range(-17, 17)],  # 2**61 is 1 modulo the int hash's modulus
    "Decimals": [decimal.Decimal(key) for key in colliding_keys.colliding_ints(40)],
    "frozensets {int, int}": colliding_keys.colliding_frozensets(MANY),
    "frozensets {timedelta, int}": colliding_keys.colliding_frozensets(FIRSTS["timedelta"]),
    **{f"({kind}, int) pairs": pairs for kind, pairs in PAIRS.items()},
    # one of each kind, then a second of each ... (less numpy's scalars,
    # which raise when compared with a tuple or a Decimal)
    "(x, int) pairs, x of each kind": [pairs[i] for i in range(3) for kind, pairs in PAIRS.items()
                                       if not kind.startswith("numpy")],
}


def of_one_hash(keys, count):
    """The first `count` of `keys`, checked to be distinct and of one hash."""
    chosen = list(dict.fromkeys(keys))[:count]
    assert len(chosen) == count and len({hash(key) for key in chosen}) == 1
    return chosen


def delta_ops(delta):
    """A timedelta as pickle writes it, with datetime.timedelta at memo 1."""
    return b"h\x01" + item_ops(delta.days) + item_ops(delta.seconds) + item_ops(delta.microseconds) + b"\x87R"


# Dicts of many keys written as pickle writes them, less its frames and memo
# puts: made here as dicts, 20,000 keys of one hash would take seconds.
TIMEDELTA_AT_1 = op_global("datetime", "timedelta") + b"\x940"


def dict_of_delta_pairs(pairs):
    """A dict of (timedelta, int) keys."""
    return b"\x80\x04}\x94" + TIMEDELTA_AT_1 + in_batches(
        [delta_ops(delta) + item_ops(b) + b"\x86N" for delta, b in pairs], b"u") + b"."


def dict_of_zone_pairs(pairs):
    """A dict of (timezone, int) keys."""
    return b"\x80\x04}\x94" + TIMEDELTA_AT_1 + op_global("datetime", "timezone") + b"\x940" + in_batches(
        [b"h\x02" + delta_ops(zone.utcoffset(None)) + b"\x85R" + item_ops(b) + b"\x86N" for zone, b in pairs],
        b"u") + b"."


def dict_of_frozensets(keys):
    """A dict of frozenset keys, each a frozenset([...]) call as protocols
    0-3 write it."""
    return b"\x80\x02}q\x00c__builtin__\nfrozenset\nq\x010" + in_batches(
        [b"h\x01](" + b"".join(map(item_ops, key)) + b"e\x85RN" for key in keys], b"u") + b"."


def written_dict(pairs, protocol=4):
    """The pickle of a dict of `pairs`, written as pickle writes a dict's
    items but without the dict: made, keys of one hash would take seconds
    to insert."""
    out = io.BytesIO()
    pickler = pickle._Pickler(out, protocol)
    if protocol >= 2:
        pickler.write(pickle.PROTO + bytes([protocol]))
    if protocol >= 4:
        pickler.framer.start_framing()
    pickler.write(pickle.EMPTY_DICT if pickler.bin else pickle.MARK + pickle.DICT)
    pickler.memoize({})
    pickler._batch_setitems(iter(pairs))
    pickler.write(pickle.STOP)
    if protocol >= 4:
        pickler.framer.end_framing()
    return out.getvalue()


MICROSECOND_AHEAD = datetime.timezone(datetime.timedelta(microseconds=1))


def at_a_microsecond_ahead(delta):
    """A Timestamp in a zone a microsecond ahead of UTC whose hash is that
    of `delta`: pandas gives its local time the offset's whole seconds only,
    and its hash is that local time less the whole offset, counted from
    0001-01-01 as day 1."""
    value = (delta.days - 719_163) * 86_400_000_000 + 1
    return pd.Timestamp(np.datetime64(value, "us")).tz_localize("UTC").tz_convert(MICROSECOND_AHEAD)


def pairs_of(level):
    """Distinct tuples of one hash made of texts and bytes alone: "x" and
    b"x" hash alike, so every pair of two keys of one hash has the one
    hash, and each level squares their count (2, 4, 16, 256, 65,536)."""
    keys = ["x", b"x"]
    for _ in range(level):
        keys = [(a, b) for a in keys for b in keys]
    return keys


DAYS_OF_ONE_HASH = colliding_keys.colliding_tuples([datetime.timedelta(days=i) for i in range(90_000)])[:20_000]
ZONES_OF_ONE_HASH = colliding_keys.colliding_tuples(
    [datetime.timezone(datetime.timedelta(seconds=s)) for s in range(-86_399, 86_400, 2)])[:20_000]
SETS_OF_ONE_HASH = colliding_keys.colliding_frozensets(range(90_000))[:20_000]
ONE_HASH_PROTOCOLS = (0, 2, pickle.HIGHEST_PROTOCOL)

def decimals_against_an_int(length, count):
    """A dict keyed by an int of `length` bytes and then by `count`
    Decimals, all of hash 0: each Decimal compared with the int converts it,
    in time square in its length."""
    big = (1 << (8 * length - 9)) // colliding_keys.MODULUS * colliding_keys.MODULUS
    return b"\x80\x04}\x94" + op_global("decimal", "Decimal") + b"\x940" + item_ops(big) + b"Ns" + in_batches(
        [b"h\x01" + op_text(str(key)) + b"\x85RN" for key in CLASHING[:count]], b"u") + b"."


def zeros_without_bytes(op, count):
    """A dict of 1,500 ints of hash 0, to which the int 0, written as `op`
    with no bytes, is added `count` times: each compared with all 1,500."""
    return b"\x80\x04}\x94" + in_batches([item_ops(key) + b"N" for key in CLASHING[:1500]] + [op + b"N"] * count,
                                          b"u") + b"."


def frozensets_of_long_tuples(width, count):
    """A dict of `count` frozensets of one tuple each, (S, S, ... j, b) with
    `width` fetches of one shared tuple S: of one hash, and none equal to
    another, so each comparison walks the tuples."""
    tails = [(j, colliding_keys.last_member(((1, 2),) * width + (j,))) for j in range(600_000, 600_000 + 8 * count)]
    tails = [tail for tail in tails if tail[1] is not None][:count]
    assert len(tails) == count
    return b"\x80\x04}\x94K\x01K\x02\x86\x940(" + b"".join(
        b"((" + b"h\x01" * width + item_ops(j) + item_ops(b) + b"t\x91N" for j, b in tails) + b"u."


FLOATS_OF_ONE_HASH = KEYS_OF_ONE_HASH["floats"][9:26]  # 2.0**-488 ... 2.0**488


def long_text_keys(count, length=32_768):
    """`count` distinct keys (text, f1, f2, f3) of one hash: each text an
    object of its own of `length` equal characters (equal keys of one hash
    are compared over it), the floats taken from 17 of one hash."""
    floats = itertools.islice(itertools.product(FLOATS_OF_ONE_HASH, repeat=3), count)
    return [("x" * length, *three) for three in floats]


def keys_in_popped_dicts(keys, count):
    """The pickle of `keys`, made once in a list that is popped, then put
    into `count` dicts, each popped as it is made; its value None."""
    out = io.BytesIO()
    pickler = pickle._Pickler(out, 4)
    pickler.write(pickle.PROTO + b"\x04")
    pickler.save(keys)
    for _ in range(count):
        pickler.write(pickle.POP + pickle.EMPTY_DICT)
        pickler._batch_setitems((key, None) for key in keys)
    pickler.write(pickle.POP + pickle.NONE + pickle.STOP)
    return out.getvalue()


def long_decimals_of_one_hash(count, digits=20_000):
    """`count` Decimals of `digits` digits and one hash, alike but for their
    last digits: compared over all of them."""
    tail = int("7" * 30)
    return [decimal.Decimal("7" * (digits - 30) + str(tail + k * colliding_keys.MODULUS)) for k in range(count)]


def folded_datetimes(count, padding):
    """A dict of `count` datetimes of 01:30 on 3 November 2024 in New York
    for the second time, each in a zone object of its own (not from the
    cache), each after a popped text of `padding` bytes: one hash, and none
    equal to another (a time in a fold is equal to none in another zone)."""
    state = b"C\x0a" + struct.pack(">HBBBBB", 2024, 11 | 0x80, 3, 1, 30, 0) + bytes(3)
    zone_unpickle = op_global("builtins", "getattr") + op_global("zoneinfo", "ZoneInfo") + op_text("_unpickle") + b"\x86R"
    setup = op_global("datetime", "datetime") + b"\x940" + zone_unpickle + b"\x940" + op_text("America/New_York") + b"\x940"
    each = b"h\x01" + state + b"h\x02h\x03K\x00\x86R\x86R" + long_text_op("p" * padding) + b"0N"
    return b"\x80\x04}\x94" + setup + in_batches([each] * count, b"u") + b"."


# Thousands of keys of one hash, in the forms pickle writes: each key added
# is compared with every one before it, which costs seconds to insert.
PILED_ON_ONE_HASH = {
    "a dict of 20,000 (timedelta, int) pairs": dict_of_delta_pairs(DAYS_OF_ONE_HASH),
    "a dict of 20,000 (timezone, int) pairs": dict_of_zone_pairs(ZONES_OF_ONE_HASH),
    "a dict of 20,000 frozensets {int, int}, protocol 2": dict_of_frozensets(SETS_OF_ONE_HASH),
    # a text in a tuple is salted, but equal texts add equal hashes
    "a dict of 20,000 ('a', int) pairs": written_dict((("a", k * (2**61 - 1) + 5), None) for k in range(1, 20_001)),
    "a dict of 20,000 pairs of texts and bytes": written_dict((key, None) for key in pairs_of(4)[:20_000]),
    # numpy's hash of a date dtype leaves out how many of its unit a step is
    "a dict of 20,000 dtypes M8[1s] ... M8[20000s]": written_dict(
        (np.dtype(f"M8[{n}s]"), None) for n in range(1, 20_001)),
    "a set of 5,000 ints of one hash": pickle.dumps(set(CLASHING[:5000]), protocol=4),
    # a comparison costs what its costlier side costs
    "a 1,700-byte int and 1,000 Decimals of its hash": decimals_against_an_int(1700, 1000),
    **{f"0 written as {name} with no bytes, added {count:,} times to 1,500 ints of its hash": zeros_without_bytes(
        op, count) for name, op, count in [("LONG1", b"\x8a\x00", 320_000), ("LONG4", b"\x8b\x00\x00\x00\x00", 170_000)]},
    "a dict of 3,000 frozensets of a tuple of 100 fetches of one tuple": frozensets_of_long_tuples(100, 3000),
    "a dict of 1,500 datetimes in a fold, each in a zone object of its own": folded_datetimes(1500, 300),
    "a dict of 2,000 datetimes in a fold, each in a zone object of its own": folded_datetimes(2000, 200),
    "a dict of 5,000 (Timestamp a microsecond ahead, int) pairs": written_dict(
        [((at_a_microsecond_ahead(delta), b), None) for delta, b in DAYS_OF_ONE_HASH[1:5001]]),
}


@pytest.mark.parametrize("layer", LAYERS)
@pytest.mark.parametrize("name", PILED_ON_ONE_HASH)
def test_keys_piled_on_one_hash_are_refused(replies_in_child, name, layer):
    outcome = replies_in_child.read(LAYERS[layer](PILED_ON_ONE_HASH[name]))
    assert outcome["outcome"] == "raised" and outcome["type"] == "APIException", outcome
    assert not outcome["problems"], outcome


# Keys of one hash that compare over their length (texts, bytes and
# Decimals; a tuple over its members'), tens of MB sent compressed.
COMPARED_OVER_THEIR_LENGTH = {
    "a dict of 1,800 keys of one hash, each of an equal 32 KB text of its own": written_dict(
        (key, None) for key in long_text_keys(1800)),
    "the same keys made once, then put into 4 popped dicts": keys_in_popped_dicts(long_text_keys(1800), 4),
    "a dict of 2,500 Decimals of 20,000 digits of one hash": written_dict(
        (key, None) for key in long_decimals_of_one_hash(2500)),
}


@pytest.mark.parametrize("name", COMPARED_OVER_THEIR_LENGTH)
def test_keys_compared_over_their_length_are_refused(replies_in_child, name):
    outcome = replies_in_child.read(reply_body(COMPARED_OVER_THEIR_LENGTH[name]))
    assert outcome["outcome"] == "raised" and outcome["type"] == "APIException", outcome
    assert not outcome["problems"], outcome


# Values whose uses fit the reply's bound, at the edge of what comparing
# long keys, printing floats far from 1 and padding rows to level names
# weigh, in every protocol of the outer pickle: read, and equal to plain
# pickle.loads' value.
AT_THE_EDGE_OF_THEIR_WEIGHT = {
    "a dict of 800 keys of one hash, each of an equal 32 KB text of its own": lambda protocol: written_dict(
        ((key, None) for key in long_text_keys(800)), protocol),
    "a MessagePack list of 200,000 doubles near 1e-300": lambda protocol: packed_many(
        msgpack.packb(1.2345678901234567e-300), 200_000),
    "60 references to a series on a multi-index of 2 levels named by 10,000-character texts": lambda protocol: pickle.dumps(
        [pd.Series(np.arange(60.0), index=pd.MultiIndex.from_arrays([np.arange(60)] * 2, names=["a" * 10_000, "b" * 10_000]))]
        * 60, protocol),
}


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("name", AT_THE_EDGE_OF_THEIR_WEIGHT)
def test_values_at_the_edge_of_their_weight_are_read_equal(replies_in_child, name, protocol):
    outcome = replies_in_child.read(reply_body(AT_THE_EDGE_OF_THEIR_WEIGHT[name](protocol), protocol))
    assert outcome["outcome"] == "value" and not outcome["problems"], outcome


# A few keys of one hash, by small numbers or by chance, in each way a
# pickle adds them: SETITEM (protocol 0), SETITEMS, set([...]) and
# frozenset([...]) calls (protocols 0-3), ADDITEMS and FROZENSET. Each costs
# a comparison with every one before it that shares its hash, which a reply
# of their size pays for.
A_FEW_OF_ONE_HASH = {
    **{f"a dict of 33 {kind}, protocol {protocol}": (dict.fromkeys(of_one_hash(keys, 33), 1.5), protocol)
       for kind, keys in KEYS_OF_ONE_HASH.items() for protocol in ONE_HASH_PROTOCOLS},
    **{f"a {kind.__name__} of 33 (timedelta, int) pairs, protocol {protocol}": (
        kind(of_one_hash(KEYS_OF_ONE_HASH["(timedelta, int) pairs"], 33)), protocol)
       for kind in (set, frozenset) for protocol in ONE_HASH_PROTOCOLS},
    # -1 and -2 hash alike, and so do all 64 tuples of six of them
    **{f"the 64 tuples of six of -1 and -2, protocol {protocol}": (
        set(itertools.product((-1, -2), repeat=6)), protocol) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)},
    # 2.0**k hashes as 2**(k % 61): about 35 of each hash
    **{f"the 2,098 powers of two as floats, protocol {protocol}": (
        {2.0**k: k for k in range(-1074, 1024)}, protocol) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)},
    "16 pairs of pairs of texts and bytes": (dict.fromkeys(pairs_of(2)), pickle.HIGHEST_PROTOCOL),
}


@pytest.mark.parametrize("name", A_FEW_OF_ONE_HASH)
def test_a_few_keys_of_one_hash_are_read_equal(replies_in_child, name):
    value, protocol = A_FEW_OF_ONE_HASH[name]
    outcome = replies_in_child.read(pickled(value, protocol), keep_value=True)
    assert outcome["outcome"] == "value" and not outcome["problems"], outcome
    assert outcome["value"] == value


# The same forms with keys of many hashes: what refuses the ones above is
# the hash their keys share.
KEYS_OF_MANY_HASHES = {
    "a dict of 20,000 (timedelta, int) pairs": dict_of_delta_pairs(
        [(datetime.timedelta(days=i), 600000 + i) for i in range(20_000)]),
    "a dict of 20,000 (timezone, int) pairs": dict_of_zone_pairs(
        [(datetime.timezone(datetime.timedelta(seconds=s)), s) for s in range(-20_000, 20_000, 2)]),
    "a dict of 20,000 frozensets {int, int}": dict_of_frozensets([(i, 600000 + i) for i in range(20_000)]),
}


@pytest.mark.parametrize("name", KEYS_OF_MANY_HASHES)
def test_the_same_keys_of_many_hashes_are_read(replies_in_child, name):
    outcome = replies_in_child.read(reply_body(KEYS_OF_MANY_HASHES[name]))
    assert outcome["outcome"] == "value" and not outcome["problems"], outcome


def keyed_by_lines(*lines):
    """A protocol 0 dict keyed by the INT or LONG lines given, each mapped to
    its place."""
    return b"(dp0\n" + b"".join(line + b"\nI%d\ns" % i for i, line in enumerate(lines)) + b"."


def keyed_by_frozenset(*members):
    """A protocol 4 dict keyed by one FROZENSET of the members' opcodes."""
    return b"\x80\x04}((" + b"".join(members) + b"\x91K\x01u."


# Keys in forms pickle.loads reads besides the ones pickle writes: ints and
# bools on text lines with leading zeros, signs, spaces, other bases or no
# L; frozensets that repeat a member; texts of a big-endian numpy dtype.
# Each is read as pickle.loads reads it.
UNWRITTEN_KEYS = {
    "INT lines of one and two digits": keyed_by_lines(b"I0", b"I1", b"I-1", b"I9", b"I-9", b"I10"),
    "INT lines that are bools": keyed_by_lines(b"I00", b"I01", b"I2"),
    "INT lines of 18 and 19 digits": keyed_by_lines(b"I999999999999999999", b"I-999999999999999999",
                                                    b"I1000000000000000000", b"I9223372036854775807",
                                                    b"I-9223372036854775808", b"I9223372036854775808"),
    "INT lines with signs, spaces and leading zeros": keyed_by_lines(b"I+5", b"I 7", b"I007", b"I-0", b"I+0",
                                                                      b"I-007", b"I1_000"),
    "INT lines in other bases": keyed_by_lines(b"I0x10", b"I0o17", b"I0b101", b"I-0x1F"),
    "LONG lines with and without their L": keyed_by_lines(b"L5L", b"L6", b"L-12L", b"L0L", b"L123456789012345678L",
                                                          b"L1234567890123456789L", b"L+3L"),
    "a frozenset of one text twice": keyed_by_frozenset(b"\x8c\x01a", b"\x8c\x01a"),
    "a frozenset of two texts, one of them twice": keyed_by_frozenset(b"\x8c\x01a\x94", b"\x8c\x01b", b"h\x00"),
    "a frozenset of 1, True and the text 1": keyed_by_frozenset(b"K\x01", b"\x88", b"\x8c\x011"),
    "a frozenset of an int and the text of its digits": keyed_by_frozenset(b"K\x07", b"\x8c\x017", b"K\x07"),
    "numpy texts of a big-endian dtype": pickle.dumps({
        Run(scalar, np.dtype(">U3"), text.ljust(3, "\0").encode("utf-32-be", "surrogatepass")): i
        for i, text in enumerate(["abc", "ab\0", "\0\0\0", "浦发", "\U0001F600", "\ud800"])}, protocol=4),
}


@pytest.mark.parametrize("name", UNWRITTEN_KEYS)
def test_keys_of_unwritten_forms_are_read_as_pickle_reads_them(replies_in_child, name):
    payload = UNWRITTEN_KEYS[name]
    outcome = replies_in_child.read(reply_body(payload), keep_value=True)
    assert outcome["outcome"] == "value" and not outcome["problems"], outcome
    assert_same(outcome["value"], pickle.loads(payload))


# READONLY_BUFFER, which pickle writes only after a buffer passed out of
# band: on bytes it changes nothing; on a byte array it makes a memoryview,
# which no copy or pickle takes, and the reply is refused.
BYTE_ARRAY_8 = b"\x96\x01" + bytes(7) + b"x"
READ_ONLY_BUFFERS = {
    "bytes": b"\x80\x05C\x01x\x98.",
    "bytes in a list": b"\x80\x05]C\x01x\x98a.",
    "a byte array": b"\x80\x05" + BYTE_ARRAY_8 + b"\x98.",
    "a byte array in a list": b"\x80\x05]" + BYTE_ARRAY_8 + b"\x98a.",
    "a byte array as an array's buffer": b"\x80\x05\x8c\x13numpy._core.numeric\x8c\x0b_frombuffer\x93("
                                          + BYTE_ARRAY_8 + b"\x98\x8c\x05numpy\x8c\x05dtype\x93\x8c\x02u1\x89\x88"
                                          b"\x87R(K\x03\x8c\x01|NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00tbK\x01\x85"
                                          b"\x8c\x01Ct\x94R.",
}


@pytest.mark.parametrize("layer", LAYERS)
@pytest.mark.parametrize("name", READ_ONLY_BUFFERS)
def test_a_buffer_made_read_only_is_read_as_bytes_or_refused(replies_in_child, name, layer):
    outcome = replies_in_child.read(LAYERS[layer](READ_ONLY_BUFFERS[name]))
    assert not outcome["problems"], outcome
    # (bytes as the outer layer are no zlib stream)
    assert outcome["outcome"] == ("value" if name.startswith("bytes") and layer == "payload" else "raised"), outcome


def dates_with(attributes):
    return backed(pd.arrays.DatetimeArray, np.dtype("M8[ns]"), np.array([1, 2], dtype="M8[ns]"), attributes)


# Zones and UTC times whose local time lies just past the years 1 to 9999.
PAST_THE_ENDS = [("Asia/Shanghai", "9999-12-31T23:59:59"), ("Asia/Tokyo", "9999-12-31T16:00:00"),
                 ("America/New_York", "0001-01-01T00:00:00"), ("America/New_York", "0000-12-31T12:00:00"),
                 ("UTC", "10000-01-01T00:00:00"), ("Asia/Shanghai", "0000-12-30T00:00:00")]


def date_index(values, dtype=None, **more):
    """A date index over `values` as pandas writes one: its date array, its
    name and (in `more`) its freq."""
    data = backed(pd.arrays.DatetimeArray, values.dtype if dtype is None else dtype, values)
    return Reduced(_new_DatetimeIndex, (pd.DatetimeIndex, {"data": data, "name": None, **more}))


def without(made, *keys):
    """The object `made` (by made_empty) with `keys` left out of its state."""
    function, arguments, state = made.reduce
    return Reduced(function, arguments, {key: value for key, value in state.items() if key not in keys})


def past_the_item(format, offset=2**31 - 2):
    """A record dtype of four bytes whose one field lies past them: numpy's
    own check of the field's end overflows 32 bits and lets it be made."""
    return np.dtype({"names": ["a"], "formats": [format], "offsets": [offset], "itemsize": 4})


# For each, np.zeros(1, dtype) and its item, as numpy pickles them.
FIELDS_PAST_THE_ITEM = {"a text field": past_the_item("U1"), "an int64 field": past_the_item("i8"),
                        "an int8 field": past_the_item("i1", 2**31 - 1),
                        "a record field": past_the_item(np.dtype([("x", "<i4")])),
                        "a subarray field": past_the_item(("<i4", (2,)))}
OBJECT_PAST_THE_ITEM = past_the_item("O")  # numpy itself cannot fill an array of it
OVERLAID_TEXT = np.dtype({"names": ["o", "t", "n"], "formats": ["O", "U1", "<u4"], "offsets": [0, 8, 8],
                          "itemsize": 12})
ONE_DAY = np.array(["2024-01-02"], dtype="M8[us]")
NEAR_THE_EDGE = np.array([2**63 - 1 - 3600 * 10**9], dtype="M8[ns]")  # an hour before the last nanosecond


def series_named(name):
    """A series of one float whose name is set without pandas' check."""
    series = pd.Series([1.0])
    object.__setattr__(series, "_name", name)
    return series


# States in forms the libraries never write, or that they write for values
# their constructors should not have let be made, whose values break when
# used: each is refused, or read as a value whose repr works.
BREAK_WHEN_USED = {
    "a zone that is a date": backed(pd.arrays.DatetimeArray, made_empty(
        pd.DatetimeTZDtype, {"unit": "ns", "tz": datetime.date(2024, 1, 2)}), np.array([1, 2], dtype="M8[ns]")),
    "a block manager axis of bytes": frame_on([block_of(TWO_FLOATS, slice(0, 1, 1))], [b"x", pd.RangeIndex(2)]),
    "a date array's freq that is a number": Reduced(_new_DatetimeIndex, (pd.DatetimeIndex, {
        "data": dates_with({"_freq": np.int64(3)})})),
    "a date index's freq that is a number": Reduced(_new_DatetimeIndex, (pd.DatetimeIndex, {
        "data": dates_with({}), "freq": np.int64(3)})),
    "a text array past U+10FFFF": array_state(np.dtype("<U1"), (1,), b"\x00\x00\x11\x00"),
    # the reader answers getattr with a function of its own
    "a dict keyed by a frozenset of getattr": {frozenset({getattr, pd.Timestamp}): 1},
    "getattr as the value": getattr,
    "getattr in a list": [getattr],
    "getattr in a tuple key": {(getattr, 1): 2},
    # numpy: record fields that lie past their item
    **{f"{field} past its item": array_state(dtype, (1,), b"\0" * 4) for field, dtype in FIELDS_PAST_THE_ITEM.items()},
    **{f"a scalar of {field} past its item": Run(scalar, dtype, b"\0" * 4)
       for field, dtype in FIELDS_PAST_THE_ITEM.items()},
    "an object field past its item": array_state(OBJECT_PAST_THE_ITEM, (1,), [(None,)]),
    "a scalar of an object field past its item": Run(
        scalar, OBJECT_PAST_THE_ITEM, array_state(OBJECT_PAST_THE_ITEM, (), [(None,)])),
    # numpy fills the fields in order: the number leaves code point 0x3C003C
    # in the text
    "a text field under a number field": array_state(OVERLAID_TEXT, (1,), [(None, "x", 0x3C003C)]),
    # pandas: states that lack what its reader needs
    "a series without its name": without(series_of(np.ones(2), pd.RangeIndex(2)), "_name"),
    "a multi-index level that is a multi-index": multi_index(
        [np.array([0, 1], dtype=np.int8)] * 2, [pd.MultiIndex.from_tuples([("a", 1), ("b", 2)]), pd.Index([1, 2])]),
    **{f"a multi-index level of RangeIndex(0, {text})": multi_index(
        [np.array([0, 1], dtype=np.int8)] * 2, [pd.Index(["a", "b"]), pd.RangeIndex(0, stop)])
       for text, stop in [("10**8", 10**8), ("2**40", 2**40), ("2**62", 2**62)]},
    # pandas: values out of the range its constructors allow
    **{f"zoned dates {text}": backed(pd.arrays.DatetimeArray, pd.DatetimeTZDtype("s", "Asia/Shanghai"),
                                     np.array([seconds], dtype="M8[s]"))
       for text, seconds in [("2**40 s after 1970", 2**40), ("2**40 s before 1970", -2**40)]},
    **{f"a zoned date index {text}": date_index(np.array([seconds], dtype="M8[s]"),
                                                pd.DatetimeTZDtype("s", "Asia/Shanghai"))
       for text, seconds in [("2**40 s after 1970", 2**40), ("2**40 s before 1970", -2**40)]},
    # zoned times whose local time lies past the years 1 to 9999, which
    # pandas places in their zone but cannot print
    **{f"a {zone} date at {moment} UTC, in {unit}": backed(
        pd.arrays.DatetimeArray, pd.DatetimeTZDtype(unit, zone), np.array([moment], dtype=f"M8[{unit}]"))
       for zone, moment in PAST_THE_ENDS for unit in ("s", "ms", "us")},
    **{f"a {zone} Timestamp at {moment} UTC, in {unit}": Run(
        _unpickle_timestamp, int(np.datetime64(moment, unit).astype("int64")), None, zoneinfo.ZoneInfo(zone),
        7 + ("s", "ms", "us").index(unit))
       for zone, moment in PAST_THE_ENDS for unit in ("s", "ms", "us")},
    "a UTC+8 Timestamp at the last microsecond of 9999 UTC": pd.Timestamp(
        datetime.datetime.max.replace(tzinfo=datetime.timezone.utc)).tz_convert(UTC_PLUS_8),
    "Shanghai dates whose local time is past the last nanosecond": backed(
        pd.arrays.DatetimeArray, pd.DatetimeTZDtype("ns", "Asia/Shanghai"), NEAR_THE_EDGE),
    "a Shanghai date index whose local time is past the last nanosecond": date_index(
        NEAR_THE_EDGE, pd.DatetimeTZDtype("ns", "Asia/Shanghai")),
    **{f"a date index by {offset.__name__}({text})": date_index(ONE_DAY, freq=offset(n))
       for offset in (pd.offsets.Hour, pd.offsets.Minute, pd.offsets.Second, pd.offsets.Milli)
       for text, n in [("2**62", 2**62), ("10**12", 10**12)]},
    # names whose hash raises: pandas hashes a series' name as it checks it
    **{f"a series named by {text}": series_named(name) for text, name in [
        ("Decimal('sNaN')", decimal.Decimal("sNaN")), ("a tuple holding Decimal('sNaN')", (1, decimal.Decimal("sNaN"))),
        ("a generic timedelta64", np.timedelta64(1))]},
}


@pytest.mark.parametrize("layer", LAYERS)
@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
@pytest.mark.parametrize("name", BREAK_WHEN_USED)
def test_values_of_unwritten_forms_are_refused_or_usable(replies_in_child, name, protocol, layer):
    outcome = replies_in_child.read(LAYERS[layer](pickle.dumps(BREAK_WHEN_USED[name], protocol=protocol)))
    assert not outcome["problems"], outcome


# States that no constructor makes, each refused: dates, times and datetimes
# whose fields lie out of their range or name a day that does not exist,
# texts holding None where their missing value is NaN (pandas' own checks
# raise on them), multi-index codes in the other byte order, range levels
# longer than 2**24, and ticks as a freq longer than a Timedelta holds.
TEXTS_HOLDING_NONE = pd.Series(["浦发银行", "宁德时代"], dtype=str)
TEXTS_HOLDING_NONE.array._ndarray[1] = None
def denied_duplicates_on(labels, frame=False):
    """A series (or a frame, by its columns) denied duplicate labels, then
    given `labels`, as pandas would not let it be."""
    if frame:
        made = pd.DataFrame([np.arange(len(labels), dtype=float)]).set_flags(allows_duplicate_labels=False)
    else:
        made = pd.Series(np.arange(len(labels), dtype=float)).set_flags(allows_duplicate_labels=False)
    made._mgr.axes[0] = pd.Index(labels)
    return made


NO_CONSTRUCTOR_MAKES = {
    # denied duplicate labels, yet holding some
    **{f"a series denied duplicate labels on {text}": denied_duplicates_on(labels) for text, labels in [
        ("ints that repeat", [5, 6, 5]), ("two NaNs", [np.nan, 1.0, np.nan]), ("0.0 and -0.0", [0.0, -0.0]),
        ("dates that repeat", pd.to_datetime(["2024-01-02", "2024-01-02"])),
        ("two NaTs", pd.to_datetime(["2024-01-02", None, None])), ("texts that repeat", ["a", "b", "a"]),
        ("a text and the numpy text of it", ["a", np.str_("a")]),
        ("multi-index rows that repeat", pd.MultiIndex.from_tuples([("a", 1), ("b", 2), ("a", 1)])),
        ("multi-index rows past 64 bits that repeat", pd.MultiIndex(
            levels=[pd.Index(np.arange(5000) * k) for k in range(1, 6)], codes=[[0, 1, 0]] * 5)),
        ("complex labels that repeat", np.array([1 + 2j, 3j, 1 + 2j])),
        ("tuple labels that repeat", pd.Index([(1, 2), (3, 4), (1, 2)], tupleize_cols=False)),
        # pandas' table of objects takes a NaN in a tuple as equal to any NaN
        ("tuple labels that repeat a NaN", pd.Index([(np.nan, 1), (float("nan"), 1)], tupleize_cols=False))]},
    "a frame denied duplicate labels on columns that repeat": denied_duplicates_on(["x", "x"], frame=True),
    # naive Timestamps outside the years 1 to 9999, which pandas makes from no
    # date or text and cannot format or add a timedelta to
    **{f"a naive Timestamp {text}": Run(_unpickle_timestamp, value, None, None, resolution) for text, value, resolution in [
        ("in year 54,005,531, in ms", 1_704_153_600_000 * 27_000, 8), ("in year 10000, in s", 253_402_300_800, 7),
        ("in year 0, in s", -62_135_596_801, 7)]},
    "a datetime at hour 255": datetime_state(2024, 1, 2, 255),
    "a datetime at hour 24": datetime_state(2024, 1, 2, 24),
    "a datetime at minute 60": datetime_state(2024, 1, 2, 9, 60),
    "a datetime at second 60": datetime_state(2024, 1, 2, 9, 30, 60),
    "a datetime of 10**6 microseconds, fold 1": datetime_state(2024, 1, 2, 9, 30, 0, 10**6, fold=1),
    "a datetime in year 0": datetime_state(0, 1, 2),
    "a datetime in year 10000": datetime_state(10000, 1, 2),
    "a datetime in month 0": datetime_state(2024, 0, 2),
    "a datetime in month 13": datetime_state(2024, 13, 2),
    "a datetime on day 0": datetime_state(2024, 1, 0),
    "a datetime on 32 January": datetime_state(2024, 1, 32),
    "a datetime on 31 February": datetime_state(2024, 2, 31),
    "a datetime on 31 April": datetime_state(2024, 4, 31),
    "a datetime on 29 February 2023": datetime_state(2023, 2, 29),
    "a datetime on 29 February 1900": datetime_state(1900, 2, 29),
    "a Shanghai datetime at hour 24": datetime_state(2024, 1, 2, 24, zone=SHANGHAI),
    "a Shanghai datetime of 10**6 microseconds, fold 1": datetime_state(
        2024, 1, 2, 9, 30, 0, 10**6, fold=1, zone=SHANGHAI),
    "a UTC+8 datetime on 31 February": datetime_state(2024, 2, 31, zone=UTC_PLUS_8),
    "a time at hour 24": time_state(24),
    "a time at hour 24, fold 1": time_state(24, fold=1),
    "a time at minute 60": time_state(9, 60),
    "a time at second 60": time_state(9, 30, 60),
    "a time of 10**6 microseconds": time_state(9, 30, 0, 10**6),
    "a UTC+8 time at minute 60": time_state(9, 60, zone=UTC_PLUS_8),
    "a Shanghai time at hour 24, fold 1": time_state(24, fold=1, zone=SHANGHAI),
    "a date in year 0": date_state(0, 1, 2),
    "a date in month 13": date_state(2024, 13, 2),
    "a date on day 0": date_state(2024, 1, 0),
    "a date on 30 February": date_state(2024, 2, 30),
    "a date on 29 February 2023": date_state(2023, 2, 29),
    "texts holding None where their missing value is NaN": backed(
        pd.arrays.StringArray, pd.StringDtype("python", np.nan), np.array(["a", None], dtype=object)),
    "a text series holding None where its missing value is NaN": TEXTS_HOLDING_NONE,
    # pandas' texts are str, numpy's among them, and no other scalar of numpy
    **{f"texts holding {item!r}": backed(
        pd.arrays.StringArray, pd.StringDtype("python", np.nan), np.array(["a", item], dtype=object))
       for item in (np.bytes_(b"b"), np.int64(1), np.datetime64("2024-01-02", "D"))},
    **{f"multi-index codes of {dtype}": multi_index([np.array([0, 1], dtype=dtype)] * 2) for dtype in (">i2", ">i8")},
    # pandas hashes a multi-index's levels, and its constructor refuses a
    # level of numbers in the other byte order
    **{f"a multi-index level of {dtype}": multi_index(
        [np.array([0, 1], dtype=np.int8)] * 2, [pd.Index(np.array([1, 2], dtype=dtype)), pd.Index(["a", "b"])])
       for dtype in (">i8", ">f8", ">u4", ">i2")},
    **{f"a multi-index level of RangeIndex({text}), 2**24 + 1 long": multi_index(
        [np.array([0, 1], dtype=np.int8)] * 2, [pd.Index(["a", "b"]), level])
       for text, level in [("0, 2**24 + 1", pd.RangeIndex(0, 2**24 + 1)),
                           ("0, 2**25 + 2, 2", pd.RangeIndex(0, 2**25 + 2, 2)),
                           ("2**24, -1, -1", pd.RangeIndex(2**24, -1, -1))]},
    # pandas prints a tick as a Timedelta of microseconds: 2**63 - 1 of them
    **{f"a date index by {tick.__name__}({n})": date_index(ONE_DAY, freq=tick(n)) for tick, n in [
        (pd.offsets.Second, 9_223_372_036_855), (pd.offsets.Second, -9_223_372_036_855),
        (pd.offsets.Hour, 2_562_047_789), (pd.offsets.Milli, 9_223_372_036_854_776)]},
    "a date array whose freq is Second(10**13)": dates_with({"_freq": pd.offsets.Second(10**13)}),
    "a date index by Nano(-106,751 days - 1)": date_index(ONE_DAY, freq=pd.offsets.Nano(-106_751 * 86_400 * 10**9 - 1)),
}


@pytest.mark.parametrize("layer", LAYERS)
@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
@pytest.mark.parametrize("name", NO_CONSTRUCTOR_MAKES)
def test_states_no_constructor_makes_are_refused(replies_in_child, name, protocol, layer):
    outcome = replies_in_child.read(LAYERS[layer](pickle.dumps(NO_CONSTRUCTOR_MAKES[name], protocol=protocol)))
    assert outcome["outcome"] == "raised" and outcome["type"] == "APIException", outcome
    assert not outcome["problems"], outcome


# The same date index by ticks as long as that Timedelta holds: read, and
# printed.
TICKS_AT_THE_EDGE = {f"a date index by {tick.__name__}({n})": date_index(ONE_DAY, freq=tick(n)) for tick, n in [
    (pd.offsets.Second, 9_223_372_036_854), (pd.offsets.Second, -9_223_372_036_854),
    (pd.offsets.Hour, 2_562_047_788), (pd.offsets.Milli, -9_223_372_036_854_775), (pd.offsets.Micro, 2**63 - 1),
    (pd.offsets.Nano, 2**63 - 1), (pd.offsets.Nano, -106_751 * 86_400 * 10**9)]}


@pytest.mark.parametrize("name", TICKS_AT_THE_EDGE)
def test_ticks_as_long_as_a_timedelta_holds_are_read(replies_in_child, name):
    outcome = replies_in_child.read(reply_body(pickle.dumps(TICKS_AT_THE_EDGE[name], protocol=pickle.HIGHEST_PROTOCOL)))
    assert outcome["outcome"] == "value" and not outcome["problems"], outcome


# The interpreter prints no int of more decimal digits than its limit (4,300
# by default); pickle writes one in binary from protocol 2 on.
TOO_LONG_TO_PRINT = {"an int of 4,301 digits": 10**4300, "a negative one": -(10**4300),
                     "one in a frame's object column": pd.DataFrame({"x": [10**4300, 1]}, dtype=object)}


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("name", TOO_LONG_TO_PRINT)
def test_an_int_too_long_to_print_is_refused(replies_in_child, name, protocol):
    outcome = replies_in_child.read(pickled(TOO_LONG_TO_PRINT[name], protocol))
    assert outcome["outcome"] == "raised" and outcome["type"] == "APIException", outcome


def long_double(significand, exponent):
    """A numpy long double of these x87 fields, whatever arithmetic makes."""
    return np.frombuffer(struct.pack("<QH", significand, exponent).ljust(np.dtype(np.longdouble).itemsize, b"\0"),
                         np.longdouble)[0]


# Values pickle.loads makes, which no library prints or makes: an INT or
# LONG line in a base of a power of two, which the interpreter's digit limit
# does not bound; an x87 long double whose integer bit the exponent denies
# (numpy prints one digit by digit, thousands of them).
NOT_AS_MADE = {
    "an INT line of 3,600 hexadecimal digits": b"I0x" + b"f" * 3600 + b"\n.",
    "an INT line of 14,300 binary digits": b"I0b" + b"1" * 14300 + b"\n.",
    "a LONG line of 30,000 hexadecimal digits": b"L0x" + b"f" * 30000 + b"L\n.",
}
if np.finfo(np.longdouble).nmant == 63:  # the x87 form
    NOT_AS_MADE.update({
        "a long double with no integer bit": pickle.dumps([long_double(1 << 62 | 12345, 1)], protocol=4),
        "a long double of no exponent with an integer bit": pickle.dumps([long_double(1 << 63 | 5, 0)], protocol=4),
        "an array of 1,000 long doubles of no exponent with an integer bit": pickle.dumps(
            np.full(1000, long_double(1 << 63 | 5, 0)), protocol=4),
        "a series of 60 long doubles with no integer bit": pickle.dumps(
            pd.Series(np.full(60, long_double(1 << 62 | 12345, 1))), protocol=4),
    })


@pytest.mark.parametrize("name", NOT_AS_MADE)
def test_a_value_no_library_makes_is_refused(replies_in_child, name):
    outcome = replies_in_child.read(reply_body(NOT_AS_MADE[name]))
    assert outcome["outcome"] == "raised" and outcome["type"] == "APIException", outcome
    assert not outcome["problems"], outcome


SELF_HOLDING_LIST = b"]\x94h\x00a"  # a list, memo 0, that holds itself (no other object is put in the memo)
RECONSTRUCT = (op_global("numpy._core.multiarray", "_reconstruct") + op_global("numpy", "ndarray")
               + b"K\x00\x85C\x01b\x87R")


def shaped(shape):
    """Three places a shape stands, each given `shape` (opcodes): an array's
    state, a dtype's subarray, and _frombuffer's arguments; all of f8."""
    return {
        "an array state's shape": RECONSTRUCT + b"(K\x01" + shape + F8 + b"\x89C\x08AAAAAAAAtb",
        "a dtype's subarray shape": op_global("numpy", "dtype") + op_text("V8") + b"\x89\x88\x87R(K\x03"
                                    + op_text("|") + F8 + shape + b"\x86NNK\x08K\x01K\x00tb",
        "_frombuffer's shape": op_global("numpy._core.numeric", "_frombuffer") + b"(C\x08AAAAAAAA" + F8 + shape
                               + op_text("C") + b"tR",
    }


# Shapes no library writes: a list that holds itself, as the shape and as
# its one length. Each is refused, or read as a value whose repr works.
SELF_HOLDING_SHAPES = {
    **{f"{place}, a list that holds itself": b"\x80\x04" + ops + b"."
       for place, ops in shaped(SELF_HOLDING_LIST).items()},
    **{f"{place}, a tuple of a list that holds itself": b"\x80\x04" + ops + b"."
       for place, ops in shaped(SELF_HOLDING_LIST + b"\x85").items()},
}


@pytest.mark.parametrize("layer", LAYERS)
@pytest.mark.parametrize("name", SELF_HOLDING_SHAPES)
def test_a_shape_that_holds_itself_is_refused_or_usable(replies_in_child, name, layer):
    outcome = replies_in_child.read(LAYERS[layer](SELF_HOLDING_SHAPES[name]))
    assert not outcome["problems"], outcome


def one_object(item):
    made = np.empty(1, dtype=object)
    made[0] = item
    return made


# A list that holds itself where pandas prints it as a cell or label, as
# [1, 'a', None, [...]]: the text it prints is counted once. Padding widens
# the work a reply may cost past what a walk without end would take.
HOLDING_ITSELF_IN_PANDAS = {
    "a frame's cell": lambda held: pd.DataFrame({"c": one_object(held)}),
    "a series' cell": lambda held: pd.Series(one_object(held)),
    "an index label": lambda held: pd.Series([1.5], index=pd.Index(one_object(held), dtype=object)),
}


@pytest.mark.parametrize("place", HOLDING_ITSELF_IN_PANDAS)
def test_a_list_that_holds_itself_as_a_cell_or_label_is_read(replies_in_child, place):
    value = [HOLDING_ITSELF_IN_PANDAS[place](holding_itself(list)), "p" * 100_000]
    outcome = replies_in_child.read(pickled(value, 4))
    assert outcome["outcome"] == "value" and not outcome["problems"], outcome


# Bytes of no length as the input's last opcode: pickle.loads finds the
# input cut short (UnpicklingError) where an empty text runs out of input
# (EOFError). The reader ends each as pickle.loads does.
EMPTY_AT_THE_END = {
    "SHORT_BINBYTES": b"\x80\x04C\x00",
    "BINBYTES": b"\x80\x04B\x00\x00\x00\x00",
    "BINBYTES8": b"\x80\x04\x8e" + bytes(8),
    "BYTEARRAY8": b"\x80\x05\x96" + bytes(8),
    "SHORT_BINBYTES closing its frame": framed(b"C\x00", b""),
    "SHORT_BINBYTES after a value": b"\x80\x04N0C\x00",
    # what already ends as pickle.loads ends it: empty texts, bytes of one byte
    "SHORT_BINUNICODE": b"\x80\x04\x8c\x00",
    "BINUNICODE8": b"\x80\x04\x8d" + bytes(8),
    "SHORT_BINBYTES of one byte": b"\x80\x04C\x01x",
}


def with_zone_name(value, name_op, protocol):
    """`value` pickled with its one zone of one offset, named "ZZZZ", named
    by `name_op` (a text opcode with its payload) instead."""
    data = pickle.dumps(value, protocol=protocol)
    written = b"\x8c\x04ZZZZ" if protocol >= 4 else b"X\x04\x00\x00\x00ZZZZ"
    assert data.count(written) == 1
    return data.replace(written, name_op)


HOUR_AHEAD_NAMED = datetime.timezone(datetime.timedelta(hours=1), "ZZZZ")
LAST_HOURS = pd.Series(pd.DatetimeIndex([pd.Timestamp.max - pd.Timedelta(hours=2)]).tz_localize("UTC").tz_convert(
    HOUR_AHEAD_NAMED))
NOT_UTF_8 = b"\x8c\x04\xff\xfeZZ"
NOT_ASCII = b"U\x04\xffZZZ"  # SHORT_BINSTRING, which the unpickler decodes as ASCII

# A zone the unpickler cannot make, whose times the walk keeps to place at
# its end: each ends as pickle.loads ends, or is refused.
UNMADE_ZONES = {
    **{f"a Timestamp on the calendar's last day in a zone named by {text}, protocol {protocol}": with_zone_name(
        pd.Timestamp("9999-12-31 20:00", tz=HOUR_AHEAD_NAMED), op, protocol)
       for text, op in [("bytes that are no UTF-8", NOT_UTF_8), ("a binary string that is no ASCII", NOT_ASCII)]
       for protocol in (2, 4)},
    "a Series of times near the int64 range's end in a zone named by bytes that are no UTF-8": with_zone_name(
        LAST_HOURS, NOT_UTF_8, 4),
}
BROKEN = {**EMPTY_AT_THE_END, **UNMADE_ZONES}


@pytest.mark.parametrize("layer", LAYERS)
@pytest.mark.parametrize("name", BROKEN)
def test_a_broken_pickle_fails_as_pickle_loads_fails(replies_in_child, name, layer):
    outcome = replies_in_child.read(LAYERS[layer](BROKEN[name]))
    assert outcome["outcome"] == "raised", outcome
    assert not outcome["problems"], outcome


def with_day_offset(value, days):
    """`value` pickled in protocol 3 with the one fixed zone in it, of eight
    hours, moved to an offset of `days` days (as no zone's constructor takes)."""
    eight_hours = b"K\x00M\x80pK\x00"  # timedelta(0, 28800, 0)
    data = pickle.dumps(value, protocol=3)
    assert data.count(eight_hours) == 1
    return data.replace(eight_hours, pickle.dumps(days, protocol=3)[2:-1] + b"K\x00K\x00")


PLUS_EIGHT = datetime.timezone(datetime.timedelta(hours=8))
UNHASHABLE_PAIR = b"()]\x91"  # frozenset([(), []]) written with FROZENSET: a list cannot be hashed
GENERIC_DURATION = pickle.dumps(np.timedelta64(1), protocol=3)[2:-1]  # its hash raises ValueError

# Keys whose value cannot be made or hashed, and numbers at the ends of their
# range in keys whose hash is found from the reply's numbers: each ends as
# pickle.loads ends, is refused, or reads as its value.
UNMADE_KEYS = {
    "a frozenset of a list as a key": b"\x80\x04}(" + UNHASHABLE_PAIR + b"K\x00u.",
    "in a tuple key": b"\x80\x04}((" + UNHASHABLE_PAIR + b"\x85K\x00u.",
    "in a frozenset key": b"\x80\x04}((" + UNHASHABLE_PAIR + b"\x91K\x00u.",
    "as a set member": b"\x80\x04\x8f(" + UNHASHABLE_PAIR + b"\x90.",
    "as frozenset([...]) in protocol 2": b"\x80\x02}(c__builtin__\nfrozenset\n]()]e\x85RK\x00u.",
    "a frozenset of a generic timedelta64 as a key": b"\x80\x03}((" + GENERIC_DURATION + b"\x91K\x00u.",
    "a generic timedelta64 in a set": b"\x80\x03\x8f(" + GENERIC_DURATION + b"\x90.",
    **{f"a datetime64 key of {unit} at the int64 range's start": pickle.dumps(
        {np.datetime64(-2**63 + 1, unit): 0}, protocol=4) for unit in ("h", "m", "s", "ms", "us", "ns")},
    "a naive Timestamp key at the int64 range's start": pickle.dumps({pd.Timestamp(-2**63 + 1): 0}, protocol=4),
    # pandas places a Timestamp in a zone of one offset by the offset's whole
    # seconds
    **{f"a Timestamp key of {unit} in a zone {text} ahead": pickle.dumps(
        {pd.Timestamp(1_704_153_600, unit="s").as_unit(unit).tz_localize("UTC").tz_convert(
            datetime.timezone(offset)): 0}, protocol=4)
       for unit in ("s", "ns") for text, offset in [
           ("a microsecond", datetime.timedelta(microseconds=1)), ("half a second", datetime.timedelta(seconds=0.5)),
           ("a microsecond less than a day", datetime.timedelta(days=1, microseconds=-1))]},
    "a datetime key at an offset of 2**39 days": with_day_offset(
        {datetime.datetime(2024, 1, 2, tzinfo=PLUS_EIGHT): 0}, 2**39),
    "a Timestamp key at an offset of 2**39 days": with_day_offset(
        {pd.Timestamp("2024-01-02", tz=PLUS_EIGHT): 0}, 2**39),
    "a datetime key at an offset of -2**62 days": with_day_offset(
        {datetime.datetime(2024, 1, 2, tzinfo=PLUS_EIGHT): 0}, -2**62),
}


@pytest.mark.parametrize("layer", LAYERS)
@pytest.mark.parametrize("name", UNMADE_KEYS)
def test_keys_that_cannot_be_made_end_as_pickle_loads_ends(replies_in_child, name, layer):
    outcome = replies_in_child.read(LAYERS[layer](UNMADE_KEYS[name]))
    assert not outcome["problems"], outcome


# Genuine values in forms the libraries write.
GENUINE = {
    "an empty float series": pd.Series([], dtype=float),
    "an array of as many sides as numpy makes": np.arange(2.0).reshape((1,) * 63 + (2,)),
    "a record array of 2,000 float fields": np.zeros(3, dtype=[(f"f{i}", "<f8") for i in range(2000)]),
    "200 frames of interleaved float and int columns, their blocks placed by positions": [pd.DataFrame(
        {"open": [1.0, 2.0], "volume": [10, 20], "high": [1.5, 2.5], "close": [1.4, 2.4], "amount": [15, 50]})
        for _ in range(200)],
    "a frame on a multi-index of 12 levels": pd.DataFrame(
        {"close": [1.0, 2.0]}, index=pd.MultiIndex.from_arrays([[i, i + 1] for i in range(12)])),
    "a frame denied duplicate labels, of text columns on codes and one missing code": pd.DataFrame(
        {"close": [10.5, 11.0, 9.8], "名称": ["浦发银行", "平安银行", None]},
        index=pd.Index(["600000.SH", "000001.SZ", None], name="code")).set_flags(allows_duplicate_labels=False),
    "a series denied duplicate labels on floats with one NaN and -0.0": pd.Series(
        [1, 2, 3], index=[-0.0, np.nan, 1.5]).set_flags(allows_duplicate_labels=False),
    "generic timedelta64 scalars, which numpy does not hash": [np.timedelta64(5), (np.timedelta64(-1), 2)],
    "an empty text series": pd.Series([], dtype=str),
    "NaT": pd.NaT,
    # the offset classes a date index's freq can hold
    **{f"a date index by {offset.__name__}" + ("" if n == 1 else f"({n})"): pd.date_range(
        "2024-01-01", periods=3, freq=offset(n)) for offset in dict.fromkeys(prefix_mapping.values()) for n in (1, 2)},
    "a date index by custom business days with a holiday": pd.date_range(
        "2024-01-01", periods=3, freq=pd.offsets.CustomBusinessDay(holidays=["2024-01-03"])),
    "a date index by weeks from a weekday, normalized": pd.date_range(
        "2024-01-04", periods=3, freq=pd.offsets.Week(2, weekday=3, normalize=True)),
    # ticks longer than 2**63 nanoseconds, bounded only as a date index's
    # freq, and there by what a Timedelta of microseconds holds
    "Second(10**10)": pd.offsets.Second(10**10),
    "a list of Second(10**10)": [pd.offsets.Second(10**10)],
    "Minute(10**12)": pd.offsets.Minute(10**12),
    "Second(10**13)": pd.offsets.Second(10**13),
    "a date index of one day by Second(9 * 10**9)": pd.date_range(
        "2024-01-01", periods=1, freq=pd.offsets.Second(9 * 10**9)),
    "a date index of microseconds by Second(10**10)": pd.date_range(
        "2024-01-01", periods=2, freq=pd.offsets.Second(10**10), unit="us"),
    "a date index of seconds by Hour(10**6)": pd.date_range(
        "2024-01-01", periods=2, freq=pd.offsets.Hour(10**6), unit="s"),

    # dates and times at the ends of their range, of fold 1, on leap days
    "a naive datetime of fold 1": datetime.datetime(2024, 11, 3, 1, 30, fold=1),
    "a Shanghai datetime of fold 1": shanghai(1991, 9, 15, 1, 30).replace(fold=1),
    "a UTC+8 datetime of fold 1": datetime.datetime(2024, 1, 2, 9, 30, fold=1, tzinfo=UTC_PLUS_8),
    "a naive time of fold 1": datetime.time(23, 59, 59, 999_999, fold=1),
    "a UTC+8 time of fold 1": datetime.time(9, 30, fold=1, tzinfo=UTC_PLUS_8),
    "date(1, 1, 1)": datetime.date(1, 1, 1),
    "date(9999, 12, 31)": datetime.date(9999, 12, 31),
    "datetime.min": datetime.datetime.min,
    "datetime.max": datetime.datetime.max,
    "datetime.max at UTC+8": datetime.datetime.max.replace(tzinfo=UTC_PLUS_8),
    "time.max": datetime.time.max,
    "29 February 2024": datetime.date(2024, 2, 29),
    "the last microsecond of 29 February 2000": datetime.datetime(2000, 2, 29, 23, 59, 59, 999_999),
    # pandas keeps a missing text as NaN, the dtype's missing value
    "a text series with a missing value": pd.Series(["浦发银行", None], dtype=str),
    # zoned times at the ends of the years 1 to 9999, "no end date" among them
    **{f"9999-12-31 in Shanghai, in {unit}": pd.Timestamp("9999-12-31", tz="Asia/Shanghai").as_unit(unit)
       for unit in ("s", "ms", "us")},
    **{f"a frame whose zoned end dates hold 9999-12-31, in {unit}": pd.DataFrame(
        {"code": ["600000.SH", "000001.SZ"], "ended": pd.to_datetime(["2020-01-01", "9999-12-31"]).as_unit(unit)
         .tz_localize("Asia/Shanghai")}) for unit in ("s", "ms", "us")},
    "UTC dates up to 9999-12-31": pd.to_datetime(["2020-01-01", "9999-12-31"], utc=True),
    "datetime.max at UTC+8, as a Timestamp": pd.Timestamp(datetime.datetime.max.replace(tzinfo=UTC_PLUS_8)),
    "datetime.min at UTC, as a Timestamp": pd.Timestamp(datetime.datetime.min.replace(tzinfo=datetime.timezone.utc)),
    "the last second of 9999 UTC in New York": pd.Timestamp("9999-12-31 23:59:59", tz="UTC").tz_convert("America/New_York"),
    "the first second of year 1 in Shanghai and in UTC": pd.DatetimeIndex(
        [pd.Timestamp("0001-01-01", tz="Asia/Shanghai"), pd.Timestamp("0001-01-01 08:05:43", tz="Asia/Shanghai")]),
    **{f"a multi-index of a level of {dtype}": pd.MultiIndex.from_arrays([np.array([1, 2], dtype=dtype), ["a", "b"]])
       for dtype in ("<i8", "<f8", "<u4", "i1")},
    "UTC-23:00 at 0001-01-01 23:00": pd.Timestamp("0001-01-01 23:00").tz_localize(
        datetime.timezone(-datetime.timedelta(hours=23))),
    "a list of 1,000 Timestamps at 9999-12-31 in Shanghai": [
        pd.Timestamp("9999-12-31", tz="Asia/Shanghai") + pd.Timedelta(i, "s") for i in range(1000)],
    # classes as members of keys, hashed by their identity
    "a dict keyed by a frozenset of a class": {frozenset({pd.Timestamp}): 1},
    "a dict keyed by a frozenset of a class and an int": {frozenset({datetime.date, 1}): 1},
    "a dict keyed by a tuple of a frozenset of a class": {(frozenset({pd.Series}), 2): 3},
    # names that are dtypes
    "an index named by a dtype": pd.Index([0.0], name=np.dtype("f8")),
    "a series named by a dtype": pd.Series([0.0], name=np.dtype("f8")),
    "a multi-index level named by a zoned dtype": pd.MultiIndex.from_arrays(
        [[1, 2], ["a", "b"]], names=[pd.DatetimeTZDtype("ns", "Asia/Shanghai"), "code"]),
    "a series of one numpy text": pd.Series([np.str_("a")]),
}


# ------------------------------------------------ replies shaped like the service's

THREE_CODES = ["600000.SH", "000001.SZ", "300750.SZ"]
CODES = [f"{600000 + i:06d}.SH" for i in range(150)] + [f"{i:06d}.SZ" for i in range(1, 151)]
INDUSTRIES = ["银行", "非银金融", "电力设备", "食品饮料", "医药生物"]
TRADING_DAYS = pd.bdate_range("2016-01-04", periods=2000, name="date")
PRICES = np.random.default_rng(7)


def price_walk(days, codes):
    """Closes of `codes` over `days`: a random walk from a random start, in cents."""
    start = PRICES.lognormal(2.5, 0.5, len(codes))
    return (start * PRICES.lognormal(0, 0.02, (len(days), len(codes))).cumprod(axis=0)).round(2)


def bars(days, codes=("close",)):
    return pd.DataFrame(price_walk(days, codes), index=days, columns=list(codes))


def holding_itself(kind):
    held = kind()
    if kind is list:
        held += [1, "a", None]
        held.append(held)
    else:
        held.update(a=1, b=[2.5])
        held["self"] = held
    return held


def with_attrs(frame, **attrs):
    frame.attrs.update(attrs)
    return frame


MINUTES = pd.date_range("2024-01-02 09:31", periods=240, freq="min", tz="Asia/Shanghai", name="datetime")
QUARTERS = pd.to_datetime(["2023-03-31", "2023-06-30", "2023-09-30", "2023-12-31"])
OVERLAID_NUMBERS = np.dtype({"names": ["signed", "unsigned"], "formats": ["<i4", "<u4"], "offsets": [0, 0],
                             "itemsize": 4})
ALL_CODES = [f"{600000 + i:06d}.SH" for i in range(2500)] + [f"{i:06d}.SZ" for i in range(1, 2501)]
ALL_QUOTES = pd.DataFrame(price_walk(range(5), ALL_CODES).T, index=pd.Index(ALL_CODES, name="order_book_id"),
                          columns=["open", "high", "low", "close", "prev_close"])
NOTICE = "浦发银行股份有限公司关于召开2024年第一次临时股东大会的通知。本公司董事会及全体董事保证本公告内容不存在任何虚假记载。"
LONG_NOTICE = NOTICE * 113  # 19 KB of UTF-8
NOTES = [(f"第{i}号备注：" + NOTICE * 17)[:1000] for i in range(1, 6)]  # 1,000 characters each
ONE_ROW = "600000.SH,2024-01-02,10.50,10.62,1205300"  # 40 bytes
LONG_TEXT = "x" * 100_000
WEIGHTS = pd.Series(1 / len(CODES), index=pd.Index(CODES, name="order_book_id"), name="weight")
NUMPY_CODES = list(np.array(CODES))  # numpy.str_ items, as codes read from an array are
CODE_ROWS = pd.DataFrame([{"code": code, "px": 10.5} for code in np.array(CODES)])
ON_A_CALENDAR = pd.date_range("2024-01-02", periods=20, freq=pd.offsets.CustomBusinessDay(
    holidays=pd.bdate_range("2023-01-02", periods=250)))
CLOSES_ON_A_CALENDAR = pd.DataFrame(
    price_walk(range(522), CODES), columns=CODES,
    index=pd.bdate_range("2023-01-02", "2024-12-31", freq="C", holidays=pd.bdate_range("2022-01-03", periods=252)))
ONE_ARRAY = PRICES.random(5_000)
ONE_LONGER_ARRAY = PRICES.random(50_000)

# Values as the service answers them day by day: object columns whose
# pickles are far smaller than their items (a None is one byte, a repeated
# text a two-byte memo fetch), panels, and the neighbours of forms the reply
# check bounds (records, zoned dates at the edges of their range, dicts and
# sets of many keys, values that hold themselves).
def daily_bars(days):
    """The last `days` trading days' bars of one code, as numpy records."""
    bars = np.zeros(days, dtype=[("datetime", "<i8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"),
                                 ("close", "<f8"), ("volume", "<f8")])
    bars["datetime"] = TRADING_DAYS[-days:].values.astype("M8[s]").astype("i8")
    for field in ("open", "high", "low", "close"):
        bars[field] = PRICES.random(days).round(2) + 10
    bars["volume"] = PRICES.integers(100_000, 10_000_000, days)
    return bars


def daily_bars_in_cents(days):
    """`days` bars of one code as a data service keeps them: prices to the
    cent, limits, flags and an adjustment factor, which compress well."""
    bars = np.zeros(days, dtype=[
        ("date", "<i8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"), ("close", "<f8"), ("volume", "<f8"),
        ("limit_up", "<f8"), ("limit_down", "<f8"), ("is_st", "i1"), ("suspended", "i1"), ("adj", "<f4")])
    close = np.round(10 + PRICES.normal(0, 0.1, days).cumsum(), 2)
    bars["date"] = 20200101 + np.arange(days)
    bars["open"], bars["high"], bars["low"], bars["close"] = close, close + 0.1, close - 0.1, close
    bars["volume"] = PRICES.integers(1000, 100_000, days) * 100
    bars["limit_up"], bars["limit_down"], bars["adj"] = np.round(close * 1.1, 2), np.round(close * 0.9, 2), 1.0
    return bars


def factor_columns(count, rows=60):
    """A frame of `count` factors, each column a block of its own as research
    code adds them, each tenth value missing as the largest double."""
    frame = pd.DataFrame(index=TRADING_DAYS[-rows:])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pd.errors.PerformanceWarning)  # the fragmented frame is the point
        for i in range(count):
            factor = PRICES.standard_normal(rows)
            factor[i % 10::10] = np.finfo("f8").max
            frame[f"factor_{i}"] = factor
    assert len(frame._mgr.blocks) == count
    return frame


def monthly_weights(days, key):
    """The first `days` trading days, each (as `key` gives it) mapped to its
    month's index weights of 300 codes with their industries in Chinese: one
    frame object a month, as a service publishes weights monthly and sends
    them for every trading day."""
    weights = np.random.default_rng(57)
    frames = {}
    for day in TRADING_DAYS[:days]:
        if (day.year, day.month) not in frames:
            drawn = weights.random(300)
            frames[day.year, day.month] = pd.DataFrame(
                {"weight": drawn / drawn.sum(), "industry": [INDUSTRIES[i % 5] for i in range(300)]},
                index=pd.Index(CODES, name="order_book_id"))
    return {key(day): frames[day.year, day.month] for day in TRADING_DAYS[:days]}


def ticks_with_missing_prices(rows):
    """A futures contract's ticks, each seventh lacking its bid and ask."""
    bid_ask = PRICES.integers(380_000, 420_000, (2, rows)) / 100
    bid_ask[:, ::7] = np.finfo("f8").max
    return pd.DataFrame({
        "last": PRICES.integers(380_000, 420_000, rows) / 100, "bid": bid_ask[0], "ask": bid_ask[1],
        "volume": PRICES.integers(0, 500, rows).astype(float), "open_interest": PRICES.integers(10**5, 10**6, rows) * 1.0,
        "turnover": PRICES.random(rows) * 1e10}, index=pd.date_range("2024-03-01 09:00", periods=rows, freq="500ms"))


SERVICE_REPLIES = {
    # object columns, arrays and indexes
    "a frame of 1000 repeated codes": pd.DataFrame({"code": [THREE_CODES[i % 3] for i in range(1000)]}),
    "an index of 1000 repeated codes": pd.Index([THREE_CODES[i % 3] for i in range(1000)], name="order_book_id"),
    "a series of 1000 repeated words": pd.Series(["up", "down"] * 500),
    "an object array of 100 Nones": np.array([None] * 100, dtype=object),
    "an object array of 100 numbers as texts": np.array([str(i) for i in range(100)], dtype=object),
    "a column of None, a float and a text, 100 times": pd.DataFrame(
        {"value": pd.Series([None, 1.5, "n/a"] * 100, dtype=object)}),
    "text, flag and date columns with missing values": pd.DataFrame({
        "name": ["浦发银行", None, "宁德时代"] * 100, "st": [True, None, False] * 100,
        "listed": [datetime.date(1999, 11, 10), None, datetime.date(2018, 6, 11)] * 100}),
    "a bytes column": pd.DataFrame({"raw": [b"\x00\x01", b"ab", None] * 100}),
    "a 2-D object array": np.array([["600000.SH", 10.5, None], ["000001.SZ", 11, "停牌"]] * 50, dtype=object),
    # panels, lists and frames of the daily data
    "2000 days of four price fields": bars(TRADING_DAYS, ["open", "high", "low", "close"]),
    "250 days of 300 codes": bars(TRADING_DAYS[-250:], CODES),
    "constituents as a list": CODES,
    "constituents as a text array": np.array(CODES),
    "constituents as an object array": np.array(CODES, dtype=object),
    "industries with repeated labels": pd.DataFrame({
        "first_industry_name": [INDUSTRIES[i % 5] for i in range(300)],
        "second_industry_name": [INDUSTRIES[i % 5] + "Ⅱ" for i in range(300)]}, index=pd.Index(CODES, name="code")),
    "fundamentals with missing values": pd.DataFrame({
        "revenue": [1.5e9, np.nan, 3.25e8] * 100, "pe_ratio": [12.5, -3.0, np.nan] * 100,
        "auditor": ["普华永道", None, "安永"] * 100, "shares": [10**9, 2 * 10**9, 3 * 10**9] * 100},
        index=pd.Index(CODES, name="code")),
    "trading dates as a list of dates": [day.date() for day in TRADING_DAYS],
    "trading dates as datetime64": TRADING_DAYS.values,
    "trading dates as an object array of dates": np.array([day.date() for day in TRADING_DAYS], dtype=object),
    "a dict of frames": {code: bars(TRADING_DAYS[:20], ["open", "close"]) for code in THREE_CODES},
    "zoned minute bars": bars(MINUTES, ["open", "close", "volume"]),
    "a multi-index of codes and quarters": pd.DataFrame(
        {"revenue": price_walk(range(12), ["x"]).ravel()},
        index=pd.MultiIndex.from_product([THREE_CODES, QUARTERS], names=["code", "date"])),
    "a multi-index of 300 codes and quarters": pd.DataFrame(
        {"revenue": price_walk(range(1200), ["x"]).ravel()},
        index=pd.MultiIndex.from_product([CODES, QUARTERS], names=["code", "date"])),
    **{f"a frame on a multi-index with a RangeIndex({text}) level": pd.DataFrame(
        {"close": [10.5, 11.25, 9.8]}, index=pd.MultiIndex(
            levels=[pd.Index(THREE_CODES), pd.RangeIndex(n)], codes=[[0, 1, 2], [0, n // 2, n - 1]],
            names=["order_book_id", "bar"])) for text, n in [("10**6", 10**6), ("10**7", 10**7), ("2**24", 2**24)]},
    "multi-index columns of fields and codes": pd.DataFrame(
        price_walk(TRADING_DAYS[:60], range(6)), index=TRADING_DAYS[:60],
        columns=pd.MultiIndex.from_product([["open", "close"], THREE_CODES])),
    # neighbours of what the reply check bounds
    "a packed record array": np.array([(i, i / 4, b"ab", "浦") for i in range(20)],
                                      dtype=[("a", "<i4"), ("b", ">f8"), ("c", "S2"), ("d", "<U1")]),
    "an aligned record array": np.zeros(20, dtype=np.dtype([("a", "i1"), ("b", "f8"), ("c", "i2")], align=True)),
    "a record array with a subarray field": np.array(
        [(1, np.arange(6.0).reshape(2, 3))], dtype=[("a", "i4"), ("b", "f8", (2, 3))]),
    "number fields over one another": np.array([-1, 5, 2**31 - 1], dtype="<i4").view(OVERLAID_NUMBERS),
    "a zoned month index from 1900 to 2200": pd.date_range("1900-01-01", "2200-01-01", freq="MS",
                                                          tz="UTC").tz_convert("Asia/Shanghai"),
    "a UTC day index ending 2262-04-10": pd.date_range(end="2262-04-10", periods=100, freq="D", tz="UTC"),
    "a Shanghai day index ending 2262-04-10": pd.date_range(end="2262-04-10", periods=100, freq="D",
                                                            tz="Asia/Shanghai"),
    **{f"a date index by {freq}": pd.date_range("2024-01-02 09:30", periods=200, freq=freq)
       for freq in ["30s", "500ms", "5min", "3D"]},
    "a dict keyed by years": {year: year / 100 for year in range(1990, 2026)},
    "a dict keyed by 10,000 ints": {i: i * 2.5 for i in range(10_000)},
    "a set of ints": set(range(0, 30_000, 3)),
    # keys whose hash is the same in every process: up to 32 of one hash, and
    # many of each kind apart
    **{f"a dict of 32 {kind} of one hash": dict.fromkeys(of_one_hash(keys, 32), 1.5)
       for kind, keys in KEYS_OF_ONE_HASH.items()},
    **{f"a {kind.__name__} of 32 (timedelta, int) pairs of one hash": kind(
        of_one_hash(KEYS_OF_ONE_HASH["(timedelta, int) pairs"], 32)) for kind in (set, frozenset)},
    "a dict keyed by 240 keys of each kind": {key: i for firsts in FIRSTS.values() for i, key in enumerate(firsts)},
    "a dict keyed by holding period and code": {
        (datetime.timedelta(days=days), code): round(days * 0.01, 2) for days in (1, 5, 20, 60, 120, 250)
        for code in CODES},
    "a set of aware datetimes in Shanghai and UTC": {
        *(shanghai(2024, 1, 2, 9, 30) + datetime.timedelta(minutes=i) for i in range(240)),
        *(datetime.datetime(2024, 1, 3, 1, 30, tzinfo=datetime.timezone.utc) + datetime.timedelta(minutes=i)
          for i in range(240))},
    "a dict keyed by frozensets of ints": {frozenset({i, j}): i * j for i in range(40) for j in range(i)},
    # keys whose hash the interpreter salts, which no reply can pile on one hash
    "a dict keyed by date and code": {(day.date(), code): i for i, day in enumerate(TRADING_DAYS[-20:])
                                      for code in CODES},
    "a list that holds itself": holding_itself(list),
    "a dict that holds itself": holding_itself(dict),
    "a frame whose attrs hold a list that holds itself": with_attrs(pd.DataFrame({"x": [1.5]}),
                                                                    source=holding_itself(list)),
    "RangeIndex(10**9)": pd.RangeIndex(10**9),
    "a frame of 2,000 rows whose one remark is long": pd.DataFrame({
        "code": [f"{i:06d}.SZ" for i in range(2000)], "remark": [None] * 7 + ["备注" * 2000] + [None] * 1992}),
    "an int of 4,300 digits": 10**4300 - 1,
    "1,000 references to one int of 4,300 digits": [10**4300 - 1] * 1000,
    "200,000 floats of returns and prices to the cent": [
        x for pair in zip(PRICES.normal(0, 0.02, 100_000).tolist(), (PRICES.integers(100, 20_000, 100_000) / 100).tolist())
        for x in pair],
    "200,000 zeros and flags as floats": [0.0, 1.0, 0.0, 0.0] * 50_000,
    "100,000 numpy doubles, as iterating an array gives them": list(PRICES.random(100_000) * 10.0 ** PRICES.integers(
        -300, 300, 100_000)),
    "20,000 long doubles at prices' scale": list((PRICES.random(20_000) * 1000 + 1).astype(np.longdouble)),
    "10,000 complex long doubles near 1": list((PRICES.random(10_000) + 1j * PRICES.random(10_000)).astype(np.clongdouble)),
    "numpy doubles at the ends of their range, and long doubles": [
        np.float64(np.finfo("f8").max), np.float64(np.finfo("f8").tiny), np.float64(5e-324),
        np.float64("-inf"), np.float64(-0.0), np.longdouble(1) / 3, np.finfo(np.longdouble).max,
        np.complex128(complex(np.finfo("f8").max, np.finfo("f8").tiny)), np.clongdouble(1 + 2j) / 3,
        np.longdouble(0), np.longdouble("-inf"), np.finfo(np.longdouble).smallest_subnormal,
        np.array([1.5, 1e-300], dtype=np.dtype(np.longdouble).newbyteorder())[1]],
    # futures gateways mark a price they lack with the largest double
    "1,000 futures ticks whose missing prices are the largest double": ticks_with_missing_prices(1000),
    "20 dates, each mapped to one frame of 60 such ticks": dict.fromkeys(
        TRADING_DAYS.date[:20], ticks_with_missing_prices(60)),
    "150 dates, each mapped to its own frame of 60 such ticks": {
        day: ticks_with_missing_prices(60) for day in TRADING_DAYS.date[:150]},
    "300 codes' market values and turnover in yuan": pd.DataFrame(
        {"market_value": PRICES.random(300) * 1e13, "turnover": PRICES.random(300) * 1e10}, index=CODES),
    "p-values of 1,000 tests down to 1e-300, as an array": 10.0 ** -PRICES.uniform(0, 300, 1000),
    "1,000 codes, each mapped to its last 60 daily bars": {
        f"{600000 + i:06d}.SH": bars(TRADING_DAYS[-60:], ["open", "high", "low", "close"]) for i in range(1000)},
    "a frame of 150 factor columns added one by one, the missing as the largest double": factor_columns(150),
    "a multi-index of 60 days of minutes by two codes": pd.MultiIndex.from_product(
        [pd.date_range("2024-01-02 09:30", periods=14_400, freq="min"), ["600000.SH", "000001.SZ"]]),
    "an object series of 20,000 ids of 128 bits": pd.Series(
        [(1 << 127) + 7919 * i for i in range(20_000)], dtype=object),
    "a list of 100,000 repeated labels": [INDUSTRIES[i % 5] for i in range(100_000)],
    # one object that a value holds in many places: reading and printing it
    # cost what its data costs, however often a long text, frame or array is
    # shared
    "a dict of 20 dates, each mapped to one 5,000-row frame": dict.fromkeys(
        [day.date() for day in TRADING_DAYS[-20:]], ALL_QUOTES),
    "a list of 9 references to one 1.3 MB frame": [bars(TRADING_DAYS[-540:], CODES)] * 9,
    "a text series of 2,000 rows holding one 19 KB notice": pd.Series([LONG_NOTICE] * 2000, dtype=str),
    "a 1,000-row frame whose remarks repeat 5 notes of 1,000 characters": pd.DataFrame({
        "code": [CODES[i % 300] for i in range(1000)], "remark": [NOTES[i % 5] for i in range(1000)]}),
    "a 1,000-row frame whose remarks share one 2,000-character text": pd.DataFrame({
        "code": [CODES[i % 300] for i in range(1000)], "remark": ["备注" * 1000] * 1000}),
    "a list of 100,000 references to one 40-byte text": [ONE_ROW] * 100_000,
    "a list of a million references to one company's name": ["深圳发展银行股份有限公司"] * 1_000_000,
    # Chinese text widens what every print makes: copies and shared texts
    # at the edge of that bound
    "500 series over one array of 5,000 floats, each named in Chinese": [
        pd.Series(ONE_ARRAY, copy=False, name="收盘价") for _ in range(500)],
    "2,000 dates, each mapped to one list of 300 Chinese names": dict.fromkeys(
        TRADING_DAYS.date, [INDUSTRIES[i % 5] + str(i) for i in range(300)]),
    "a frame of numpy text codes and Chinese names": pd.DataFrame({
        "code": list(np.array(CODES)), "name": [INDUSTRIES[i % 5] + "股份有限公司" for i in range(300)]}),
    "a dict of a million references to one longer name": {"names": ["深圳发展银行股份有限公司" * 3] * 1_000_000},
    "a series on 2,000 news headlines in Chinese": pd.Series(
        PRICES.random(2000), index=[f"{INDUSTRIES[i % 5]}板块第{i}条公告：" + "公司股东大会审议通过" * (2 + i % 6)
                                    for i in range(2000)]),
    "a numpy array of 5,000 company names in Chinese": np.array(
        [INDUSTRIES[i % 5] + f"第{i}号" + "股份有限公司" for i in range(5000)]),
    "a list of 5,000 references to one zoned Timestamp": [pd.Timestamp("2024-01-02 15:00", tz="Asia/Shanghai")] * 5000,
    "an object array of 1,000 shares of a 100 KB text": np.array([LONG_TEXT] * 1000, dtype=object),
    "an index of 100 shares of a 1 MB text": pd.Index(["y" * 1_000_000] * 100, dtype=object),
    # one part that many places hold, which reading takes from the memo
    "500 dates, each mapped to one weight series of 300 codes": dict.fromkeys(TRADING_DAYS.date[:500], WEIGHTS),
    "2,000 dates, each mapped to one weight series of 300 codes": dict.fromkeys(TRADING_DAYS.date, WEIGHTS),
    "500 dates, each mapped to one series of 60 closes on days in Shanghai": dict.fromkeys(
        TRADING_DAYS.date[:500], pd.Series(PRICES.random(60), index=TRADING_DAYS[-60:].tz_localize(SHANGHAI))),
    "the times of 3,000 codes' last trades on 60 days in Shanghai": pd.DataFrame({
        f"{600000 + i:06d}.SH": TRADING_DAYS[-60:].tz_localize(SHANGHAI) + pd.Timedelta(hours=14, minutes=57)
        for i in range(3000)}),
    # (plain pickle.loads makes each zoned Timestamp in ~40 us: 10,000 read
    # well within a test's bound on a busy machine)
    "an object series of 10,000 Timestamps in New York": pd.Series(objects_of(list(
        pd.date_range("2024-03-01", periods=10_000, freq="min", tz="America/New_York"))), dtype=object),
    "300 codes, each mapped to its closes on one calendar of 250 days in Shanghai": {
        code: pd.Series(PRICES.random(250), index=calendar, name=code)
        for code, calendar in zip(CODES, itertools.repeat(TRADING_DAYS[-250:].tz_localize(SHANGHAI)))},
    "10,000 references to one tuple of 50 ints": [tuple(range(50))] * 10_000,
    "250 days, each mapped to its list of 300 constituents": pd.Series(
        [list(CODES) for _ in range(250)], index=TRADING_DAYS[-250:], dtype=object),
    "300 codes, each with its vector of 64 features": pd.DataFrame(
        {"code": CODES, "features": list(PRICES.random((300, 64)))}),
    "a column of 1,000 rows, each holding one array of 1,000 floats": cells_of(np.arange(1000.0), rows=1000),
    "2,000 dates, each mapped to one array of 300 codes": dict.fromkeys(TRADING_DAYS.date, np.array(CODES)),
    "1,000 references to one series on a multi-index of 10 codes by 100 days": [pd.Series(
        np.arange(1000.0), index=pd.MultiIndex.from_product([CODES[:10], TRADING_DAYS[:100]]))] * 1000,
    "50 codes, each mapped to its 250 daily bars as records": {code: daily_bars(250) for code in CODES[:50]},
    "100 codes, each mapped to its 60 daily bars as records of 11 fields, prices in cents": {
        f"{600000 + i:06d}.SH": daily_bars_in_cents(60) for i in range(100)},
    # (numpy prints each of these records field by field, ~40 ms an array:
    # 30 of them keep the value's uses well within what a test allows)
    "30 codes, each mapped to its 60 daily bars as records with the code as an object field": {
        code: rfn.merge_arrays([np.array([(code,)] * 60, dtype=[("code", "O")]), daily_bars(60)],
                               flatten=True) for code in CODES[:30]},
    "a frame of 5,000 columns of 60 days": pd.DataFrame(
        {f"{600000 + i:06d}.SH": TRADING_DAYS[-60:] for i in range(5000)}),
    "2,000 references to a series on 1,000 dates as labels": [pd.Series(
        np.arange(1000.0), index=pd.Index(list(TRADING_DAYS.date[:1000]), dtype=object))] * 2000,
    "1,000 references to a series on 300 (code, day) labels": [pd.Series(
        np.arange(300), index=pd.Index([(code, "2024-01-02") for code in CODES], tupleize_cols=False))] * 1000,
    "2,000 dates, each mapped to one list of 300 codes": dict.fromkeys(TRADING_DAYS.date, CODES),
    "a chain of 16 tuples each holding the one before twice": functools.reduce(
        lambda below, _: (below, below), range(16), ()),
    "frames 4 deep in attrs that two frames share": frames_sharing_attrs(4),
    "a multi-index of two RangeIndex(2**20) levels": pd.MultiIndex(levels=[pd.RangeIndex(1 << 20)] * 2,
                                                                   codes=[[0, 1], [5, 1 << 19]]),
    "20 frames over one block manager of 40,000 floats": frames_over_one_manager(20, 40_000),
    "a series denied duplicate labels, on 5,000 shuffled int labels": pd.Series(
        np.ones(5000), index=np.random.default_rng(5).permutation(5000) * 10**9).set_flags(
            allows_duplicate_labels=False),
    "a frame denied duplicate labels, on shuffled dates and float columns": pd.DataFrame(
        np.ones((250, 3)), index=TRADING_DAYS[-250:][np.random.default_rng(5).permutation(250)],
        columns=[0.5, 1.5, -0.0]).set_flags(allows_duplicate_labels=False),
    "a frame denied duplicate labels, on 20 days by 300 codes": pd.DataFrame(
        {"close": np.ones(6000)}, index=pd.MultiIndex.from_product([TRADING_DAYS[:20], CODES])).set_flags(
            allows_duplicate_labels=False),
    # five levels of 5,000 labels, whose codes pandas packs past 64 bits
    "a series denied duplicate labels, on a multi-index of five long levels": pd.Series(
        np.ones(5000), index=pd.MultiIndex.from_arrays([np.arange(5000) * k for k in range(1, 6)])).set_flags(
            allows_duplicate_labels=False),
    "a series denied duplicate labels, on complex labels": pd.Series(
        [1.0, 2.0, 3.0], index=[1 + 2j, 2 + 1j, 0j]).set_flags(allows_duplicate_labels=False),
    # as many as the check lets share one hash, as it cannot tell which do
    "a series denied duplicate labels, on 20,000 complex labels": pd.Series(np.ones(20_000), index=np.array([1, 1j]) @ np.random.default_rng(
        11).random((2, 20_000))).set_flags(allows_duplicate_labels=False),
    "a series denied duplicate labels, on tuple labels": pd.Series([1.0, 2.0], index=pd.Index(
        [("600000.SH", 1), ("000001.SZ", 2)], tupleize_cols=False)).set_flags(allows_duplicate_labels=False),
    # a multi-index flattened to tuples, which pandas hashes its own way
    "a series denied duplicate labels, on 20 days by 300 codes as flat tuples": pd.Series(
        np.ones(6000), index=pd.MultiIndex.from_product([TRADING_DAYS[:20], CODES]).to_flat_index()).set_flags(
            allows_duplicate_labels=False),
    "a series denied duplicate labels, on object ints and texts": pd.Series(
        [1.0, 2.0, 3.0], index=pd.Index([1, "600000.SH", 2**70], dtype=object)).set_flags(
            allows_duplicate_labels=False),
    "500 dates, each mapped to one dict of 300 weights": dict.fromkeys(TRADING_DAYS.date[:500], WEIGHTS.to_dict()),
    # keys by the thousand, of each kind whose hash the check counts
    "a dict of 2,000 Timestamps": dict(zip(TRADING_DAYS, range(2000))),
    "a dict of 2,000 Shanghai Timestamps": dict(zip(TRADING_DAYS.tz_localize(SHANGHAI), range(2000))),
    "a dict of 20,000 (code, Timestamp) keys": {(code, day): 1.5 for code in CODES[:10] for day in TRADING_DAYS},
    "a dict of 10,000 numpy int64 keys": {np.int64(600000 + i): i for i in range(10_000)},
    "a dict of 2,000 numpy datetime64 keys": dict(zip(TRADING_DAYS.values, range(2000))),
    "a set of 5,000 datetimes at +08:00": {datetime.datetime(2024, 1, 2, 9, 30, tzinfo=UTC_PLUS_8)
                                           + datetime.timedelta(minutes=i) for i in range(5000)},
    "a dict of 5,000 timedelta keys": {datetime.timedelta(seconds=i): i for i in range(5000)},
    "a set of 5,000 frozensets of ints": {frozenset({i, i + 1, 600000}) for i in range(5000)},
    "a dict of 2,100 (code, float) keys": {(code, i / 4): i for i, code in enumerate(CODES * 7)},
    "a dict of 2,000 UTC Timestamps in milliseconds": dict(zip(TRADING_DAYS.tz_localize("UTC").as_unit("ms"),
                                                              range(2000))),
    **{f"a dict of 1,000 Timestamps at {zone} from year 1 to 9999, in {unit}": dict(zip(pd.date_range(
        "0001-01-02", "9999-12-30", periods=1000, tz=zone, unit=unit), range(1000)))
       for zone in (UTC_PLUS_8, UTC_MINUS_5_30) for unit in ("s", "ms", "us")},
    **{f"a dict of 1,000 Timestamps at {zone} in nanoseconds, most of them with nanoseconds": dict(zip(
        pd.date_range("1830-01-01", "2120-01-01", periods=1000, tz=zone, unit="ns"), range(1000)))
       for zone in (UTC_PLUS_8, UTC_MINUS_5_30)},
    "a dict of numpy text codes, names and symbols": dict(zip(np.array(
        CODES + ["浦发银行", "é", "\U0001F600", "", "a\x00b", "\ud800"]), range(306))),
    "a dict of ints past 64 bits, of either sign": {
        key: i for i, key in enumerate([2**64 + 7_919 * i for i in range(1000)] + [-(2**64) - i for i in range(1000)] + [
            2**63, -2**63 - 1, 2**61 - 1, 2**61, -(2**61), -(2**61) + 1, 5 * (2**61 - 1), -3 * (2**61 - 1) - 1,
            2**1000 + 1, -(2**1000), 10**300])},
    "a dict of ints written in up to 18 digits and past them": {
        key: i for i, key in enumerate([0, 1, -1, 9, -10, 2**31 - 1, -2**31, 2**31, 10**17, 999_999_999_999_999_999,
                                        -999_999_999_999_999_999, 10**18, -10**18, 2**63 - 1, -2**63])},
    "a list of ints and bools written in up to 18 digits and past them": [
        True, False, 0, 1, -1, 10, -10, 2**31, -2**31 - 1, 10**17, 10**18, 2**63 - 1, -2**63, True],
    "a dict keyed by 20,000 frozenset pairs of codes": {
        frozenset(pair): i for i, pair in enumerate(itertools.islice(itertools.combinations(CODES, 2), 20_000))},
    "a dict keyed by frozensets of codes, names, ints and bools": {
        key: i for i, key in enumerate([frozenset({"600000.SH", "浦发银行"}), frozenset({"600000.SH", 1, True, 2}),
                                        frozenset({"", 0}), frozenset({"a", b"a"}), frozenset(), frozenset({"x"})])},
    # text columns and indexes of numpy.str_ codes
    "an index of 300 numpy codes": pd.Index(NUMPY_CODES),
    "a frame of 300 numpy codes and prices": CODE_ROWS,
    "a frame indexed by 300 numpy codes": CODE_ROWS.set_index("code"),
    "a multi-index of 20 days and 300 numpy codes": pd.MultiIndex.from_product([TRADING_DAYS[:20], NUMPY_CODES]),
    "a text column with one numpy code among plain ones": pd.Series(CODES[:-1] + NUMPY_CODES[-1:]),
    # short series on a business calendar of a year's holidays, each
    # rebuilding the calendar of its own index's offset
    "30 series of 20 rows on one index by a calendar of 250 holidays": [
        pd.Series(price_walk(ON_A_CALENDAR, ["x"]).ravel(), index=ON_A_CALENDAR) for _ in range(30)],
    "the last 20 closes of 300 codes on a calendar of 252 holidays": {
        code: CLOSES_ON_A_CALENDAR[code].iloc[-20:] for code in CODES},
    # many series over one array, which is read once
    "500 series over one array of 5,000 floats": [pd.Series(ONE_ARRAY, copy=False) for _ in range(500)],
    "100 series over one array of 50,000 floats": [pd.Series(ONE_LONGER_ARRAY, copy=False) for _ in range(100)],
    "300 series over one array of 50,000 prices to the cent": (lambda prices: [
        pd.Series(prices, copy=False) for _ in range(300)])((ONE_LONGER_ARRAY * 100).round(2)),
    # what a value's print is weighed by: a series' state names its index
    # and values again beside the part pandas keeps; pandas formats at most
    # 100 columns of a wide frame
    "700 series of a year's daily flags, each on its own business-day index": [
        pd.Series(np.arange(250) % 3 == 0, index=TRADING_DAYS[i:i + 250].copy()) for i in range(700)],
    # pandas prints a small frame at some 4 us a byte of its pickle, and
    # frames of prices compress little: a reply of many is allowed what any
    # reply of its size as sent is
    "300 codes' last 60 days of 10 factors, each its own frame": {
        f"{600000 + i:06d}.SH": pd.DataFrame(PRICES.random((60, 10)), index=TRADING_DAYS[-60:],
                                             columns=[f"factor_{k}" for k in range(10)])
        for i in range(300)},
    "1,500 codes' last 60 days of bars in cents, each its own frame": {
        f"{600000 + i:06d}.SH": pd.DataFrame(PRICES.integers(1000, 5000, (60, 4)) / 100, index=TRADING_DAYS[-60:],
                                             columns=["open", "high", "low", "close"])
        for i in range(1500)},
    "a frame of 60 days of 3,000 codes' returns": pd.DataFrame(
        PRICES.random((60, 3000), dtype=np.float32), index=TRADING_DAYS[-60:], columns=[f"{600000 + i:06d}.SH" for i in range(3000)]),
    # keys whose comparisons cost more than a step, and times pandas places
    "a dict of 3,000 New York datetimes by the minute over the autumn fold": {
        datetime.datetime(2024, 11, 3, tzinfo=zoneinfo.ZoneInfo("America/New_York")) + datetime.timedelta(minutes=i): i
        for i in range(3000)},
    "a dict of 2,000 Shanghai datetimes and Timestamps of the same minutes": {
        **{shanghai(2024, 1, 2, 9, 30) + datetime.timedelta(minutes=i): i for i in range(1000)},
        **{pd.Timestamp("2024-01-02 09:30", tz=SHANGHAI) + pd.Timedelta(minutes=i + 500): i for i in range(1000)}},
    "a dict of 1,000 Decimal prices": {decimal.Decimal(1050 + i).scaleb(-2): i for i in range(1000)},
    "10,000 end dates of 9999-12-31 in New York": pd.Series(
        pd.DatetimeIndex(["9999-12-31 12:00"] * 10_000).tz_localize("America/New_York").as_unit("s")),
    # pandas prints these texts as they are, where repr escapes a lone surrogate
    "a series with a lone surrogate in its name, labels and cells": pd.Series(
        ["a\ud800b", "x"], index=pd.Index(["\udfff", "y"], name="\ud800"), name="c\ud800"),
    "a frame with a lone surrogate in a column's label": pd.DataFrame({"a\ud800": [1.0], "b": [2.0]}),
    # zones of one offset, named, made as the first time kept near an end is read
    "a Timestamp on 9999-12-31 and times near the last nanosecond in a named zone of one offset": [
        pd.Timestamp("9999-12-31 12:00", tz=datetime.timezone(datetime.timedelta(hours=8), "CST")),
        LAST_HOURS],
    # a frame that many places hold prints the rows it shows at each, and
    # is copied and pickled once (1,500 days: 70 frames, 0.17-0.24 MB sent;
    # plain pickle.loads' value takes 2.9-3.1 s of uses, repr ~1.3 s of
    # them, on an idle core, against a B of 4.2-4.9 s)
    **{f"1,500 days as {kind}, each mapped to its month's frame of 300 weights and industries": monthly_weights(
        1500, key) for kind, key in [("dates", lambda day: day.date()), ("Timestamps", lambda day: day)]},
    "the same weights as one long frame": pd.concat(monthly_weights(1500, lambda day: day), names=["date"]),
    # bytes written by a call (protocols 0 to 2), a numpy text's data among
    # them, weigh as bytes (0.6-1.1 s of uses against a B of 2.6-2.9 s)
    "2,000 dates, each mapped to one list of 300 numpy codes": dict.fromkeys(TRADING_DAYS.date, NUMPY_CODES),
    "a Timestamp and dates in a fixed zone named by a lone surrogate": [
        pd.Timestamp("2024-01-02 09:30", tz=datetime.timezone(datetime.timedelta(hours=8), "\ud800")),
        pd.DatetimeIndex(["2024-01-02"]).tz_localize(datetime.timezone(datetime.timedelta(hours=8), "\ud800"))],
}


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("name", {**GENUINE, **SERVICE_REPLIES})
def test_genuine_values_are_read_equal(replies_in_child, name, protocol):
    value = GENUINE[name] if name in GENUINE else SERVICE_REPLIES[name]
    outcome = replies_in_child.read(pickled(value, protocol), keep_value=True)
    assert outcome["outcome"] == "value" and not outcome["problems"], outcome
    assert_same(outcome["value"], value)
    if isinstance(value, pd.DatetimeIndex):
        assert outcome["value"].freq == value.freq


# ------------------------------------------------ calls repeated through the memo

# Each admitted call, and each state a judge reads, repeated many times over
# with its callee, arguments and state put in the memo once and fetched for
# every repetition, in the costliest form the check admits for it: the
# longest or slowest arguments, the widest records, byte-swapped data, zoned
# times near the ends, keys whose hash is slow. What the libraries (and the
# check itself) do at each repetition must be charged at each, so that each
# reply is refused, or read within the child's bounds.

def bare_ops(value):
    """The opcodes that push `value` as pickle writes it in protocol 3, with
    nothing put in the memo (a part held twice is written twice)."""
    out = io.BytesIO()
    pickler = pickle.Pickler(out, protocol=3)
    pickler.fast = True
    pickler.dump(value)
    return out.getvalue()[2:-1]


def fetched(*indexes):
    """Fetches of memo entries (BINGET, or LONG_BINGET past 255)."""
    return b"".join(b"h%c" % index if index < 256 else b"j" + struct.pack("<I", index) for index in indexes)


def put_at(index):
    return b"q%c" % index if index < 256 else b"r" + struct.pack("<I", index)


def memo_run(kept, each, count, start=b"", end=b"N"):
    """A protocol 4 pickle that puts each of `kept` (opcodes that push one
    object, fetching those kept before it if they like) in the memo at 0, 1,
    ... and pops it; then pushes `start`, runs `each` `count` times and
    stops on `end`."""
    setup = b"".join(ops + put_at(index) + b"0" for index, ops in enumerate(kept))
    return b"\x80\x04" + setup + start + each * count + end + b"."


def same_call(callee, args, count):
    """`count` calls of callee(*args), each result popped."""
    return memo_run([callee, args], fetched(0, 1) + b"R0", count)


def same_state(callee, args, state, count, op=b"R"):
    """`count` objects made by callee(*args) (REDUCE, or NEWOBJ for `op`
    0x81) and given `state` (BUILD), each popped."""
    return memo_run([callee, args, state], fetched(0, 1) + op + fetched(2) + b"b0", count)


def reconstructor_state(cls, state, count):
    """`count` objects made by copyreg._reconstructor(cls, object, None), as
    protocols 0 and 1 make them, each given `state`."""
    return same_state(op_global("copyreg", "_reconstructor"), cls + op_global("builtins", "object") + b"N\x87",
                      state, count)


ZONE_UNPICKLE = op_global("builtins", "getattr") + op_global("zoneinfo", "ZoneInfo") + op_text("_unpickle") + b"\x86R"


def zone_ops(key):
    """A ZoneInfo zone as pickle writes it: getattr(ZoneInfo, "_unpickle")(key, 1)."""
    return ZONE_UNPICKLE + op_text(key) + b"K\x01\x86R"


HEBRON = zone_ops("Asia/Hebron")  # the largest zone file
NEW_YORK = zone_ops("America/New_York")
UTC_ZONE = zone_ops("UTC")
UNPICKLE_TIMESTAMP = op_global("pandas._libs.tslibs.timestamps", "_unpickle_timestamp")

# 01:30 on 3 November 2024 in New York for the second time (fold 1), in
# microseconds: each hash of a Timestamp of fold 1 makes the Timestamp of
# fold 0 and hashes that (some 12 us).
FOLD_1_MICROS = 1_730_615_400 * 10**6


def fold_1_timestamps(count, function, zone, first=0):
    """Timestamps of fold 1 `first` to `first + count`, each a millisecond
    after the one before, made by `function` in `zone` (opcodes that fetch
    them)."""
    return b"".join(function + b"(" + item_ops(FOLD_1_MICROS + 1000 * i) + b"N" + zone + b"K\x09tR"
                    for i in range(first, first + count))


def fold_1_keys_called(callee, count):
    """`count` calls of callee([...]) on one list of 10,000 Timestamps of
    fold 1, of as many hashes."""
    args = b"](" + fold_1_timestamps(10_000, fetched(0), fetched(1)) + b"e\x85"
    return memo_run([UNPICKLE_TIMESTAMP, NEW_YORK, callee, args], fetched(2, 3) + b"R0", count)


def fold_1_keys_fetched(kind, count):
    """`count` containers (a dict by SETITEMS, a set by ADDITEMS, a
    frozenset by FROZENSET), each of 32 fetches of each of 200 Timestamps of
    fold 1 kept in the memo: each fetch is hashed anew, and compared with
    the fetches before it of its hash."""
    kept = [UNPICKLE_TIMESTAMP, NEW_YORK] + [fold_1_timestamps(1, fetched(0), fetched(1), i) for i in range(200)]
    keys = [fetched(2 + i) for i in range(200)] * 32
    each = {"dict": b"}(" + b"N".join(keys) + b"Nu0", "set": b"\x8f(" + b"".join(keys) + b"\x900",
            "frozenset": b"(" + b"".join(keys) + b"\x910"}[kind]
    return memo_run(kept, each, count)


DATE_STATE = b"C\x04" + struct.pack(">HBB", 2024, 1, 2)
TIME_STATE = b"C\x06" + bytes([9, 30, 0, 0, 0, 0])
DATETIME_STATE = b"C\x0a" + struct.pack(">HBBBBB", 2024, 1, 2, 9, 30, 0) + bytes(3)
TEXT_OF_700_KB = long_text_op("\x01" * 700_000)

STANDARD_CALLS = {
    "datetime.date(state)": (lambda n: same_call(op_global("datetime", "date"), DATE_STATE + b"\x85", n), 160_000),
    "datetime.time(state, zone)": (
        lambda n: same_call(op_global("datetime", "time"), TIME_STATE + HEBRON + b"\x86", n), 160_000),
    "datetime.datetime(state, zone)": (
        lambda n: same_call(op_global("datetime", "datetime"), DATETIME_STATE + HEBRON + b"\x86", n), 160_000),
    "datetime.timedelta(days, seconds, microseconds) of 4,000-digit ints": (
        lambda n: same_call(op_global("datetime", "timedelta"), bare_ops((0, 10**4000, -10**4006)), n), 160_000),
    "datetime.timezone(offset, name)": (lambda n: same_call(
        op_global("datetime", "timezone"), bare_ops((datetime.timedelta(hours=8), "UTC+8" * 2000)), n), 160_000),
    "builtins.getattr(zoneinfo.ZoneInfo, '_unpickle')": (lambda n: same_call(
        op_global("builtins", "getattr"), op_global("zoneinfo", "ZoneInfo") + op_text("_unpickle") + b"\x86", n),
        160_000),
    # from_cache 0: each call reads and parses the zone's file
    "ZoneInfo._unpickle(key, 0) of the largest zone file": (
        lambda n: same_call(ZONE_UNPICKLE, op_text("Asia/Hebron") + b"K\x00\x86", n), 80_000),
    "decimal.Decimal(text of 200,000 digits)": (
        lambda n: same_call(op_global("decimal", "Decimal"), long_text_op("1" * 200_000) + b"\x85", n), 4_000),
    "builtins.bytes()": (lambda n: same_call(op_global("builtins", "bytes"), b")", n), 160_000),
    "builtins.bytearray()": (lambda n: same_call(op_global("builtins", "bytearray"), b")", n), 160_000),
    "builtins.bytearray(700 KB of bytes)": (lambda n: same_call(
        op_global("builtins", "bytearray"), b"B" + struct.pack("<I", 700_000) + b"\x01" * 700_000 + b"\x85", n),
        40_000),
    "builtins.bytearray(700 KB of text, 'latin-1')": (lambda n: same_call(
        op_global("builtins", "bytearray"), TEXT_OF_700_KB + op_text("latin-1") + b"\x86", n), 40_000),
    "_codecs.encode(700 KB of text, 'latin1')": (lambda n: same_call(
        op_global("_codecs", "encode"), TEXT_OF_700_KB + op_text("latin1") + b"\x86", n), 40_000),
    "builtins.slice(start, stop, step) of 4,000-digit ints": (
        lambda n: same_call(op_global("builtins", "slice"), bare_ops((10**4000, -10**4000, 10**4000)), n), 160_000),
    **{f"builtins.{kind}([10,000 Timestamps of fold 1])": (
        lambda n, kind=kind: fold_1_keys_called(op_global("builtins", kind), n), 10) for kind in ("set", "frozenset")},
    **{f"a {kind} of 32 fetches of each of 200 Timestamps of fold 1": (
        lambda n, kind=kind: fold_1_keys_fetched(kind, n), 15) for kind in ("dict", "set", "frozenset")},
}


def dtype_reduced(dtype):
    """numpy.dtype, its arguments and its state for `dtype` (opcodes)."""
    _, args, state = dtype.__reduce__()
    return op_global("numpy", "dtype"), bare_ops(args), bare_ops(state)


def dtypes_in_turn(dtypes, count):
    """`count` dtypes made and given their states, the states of `dtypes`
    in turn: more of them than the check keeps judgements of."""
    kept = [op_global("numpy", "dtype")]
    for dtype in dtypes:
        kept += dtype_reduced(dtype)[1:]
    each = b"".join(fetched(0, 1 + 2 * i) + b"R" + fetched(2 + 2 * i) + b"b0" for i in range(len(dtypes)))
    return memo_run(kept, each, count // len(dtypes))


RECONSTRUCT_ARGS = op_global("numpy", "ndarray") + b"K\x00\x85C\x01b\x87"


def arrays_of(dtype, shape, data, count, module="numpy._core.multiarray", kept_data=(), keep=False):
    """`count` arrays made by _reconstruct and given one state (1, shape,
    dtype, False, data), `data` being opcodes that may fetch `kept_data`
    (kept in the memo from 3 on): popped, or kept in a list."""
    state = b"(K\x01" + bare_ops(shape) + fetched(2) + b"\x89" + data + b"t"
    kept = [op_global(module, "_reconstruct"), RECONSTRUCT_ARGS, bare_ops(dtype), *kept_data, state]
    each = fetched(0, 1) + b"R" + fetched(len(kept) - 1) + b"b" + (b"a" if keep else b"0")
    return memo_run(kept, each, count, start=b"]" if keep else b"", end=b"" if keep else b"N")


# A record of an object and 64 floats, each float given as one text of
# 100,000 digits, which numpy reads as a float for each field it fills.
TEXT_FLOATS = np.dtype([("o", "O")] + [(f"f{i}", "<f8") for i in range(64)])


def text_float_records(count, module):
    row = b"(N" + fetched(3) * 64 + b"t"
    return arrays_of(TEXT_FLOATS, (1,), b"](" + row + b"e", count, module, [long_text_op("1" * 100_000)])


def dtypes_over_shared_fields(fields, count):
    """`count` record dtypes of `fields` floats, each given a state of its
    own that fetches one tuple of names and one dict of fields."""
    dtype = np.dtype({"names": [f"f{i}" for i in range(fields)], "formats": ["<f8"] * fields})
    _, args, state = dtype.__reduce__()
    kept = [op_global("numpy", "dtype"), bare_ops(args), bare_ops(state[3]), bare_ops(state[4])]
    own_state = b"(K\x03" + op_text("|") + b"N" + fetched(2, 3) + b"".join(map(bare_ops, state[5:])) + b"t"
    return memo_run(kept, fetched(0, 1) + b"R" + own_state + b"b0", count)


NUMPY_CALLS = {
    # the check keeps the judgements of 256 plain dtypes
    "numpy.dtype(...) and its state, 300 datetime64 dtypes in turn": (
        lambda n: dtypes_in_turn([np.dtype(f"M8[{i}ns]") for i in range(1, 301)], n), 70_200),
    "numpy.dtype(...) and its state, a record of 16 float fields": (
        lambda n: same_state(*dtype_reduced(np.dtype([(f"f{i}", "<f8") for i in range(16)])), n), 100_000),
    "numpy.dtype(...) and its state, a record of 16 record fields": (lambda n: same_state(
        *dtype_reduced(np.dtype([(f"f{i}", [("a", "<f8"), ("b", "<i4")]) for i in range(16)])), n), 100_000),
    "numpy.dtype(...) and its state, a record of 16 text fields": (
        lambda n: same_state(*dtype_reduced(np.dtype([(f"f{i}", "<U1") for i in range(16)])), n), 100_000),
    "numpy.dtype(...) and a state of its own over one record's 10,000 names and fields": (
        lambda n: dtypes_over_shared_fields(10_000, n), 100),
    "numpy.dtype(...) and its state, a subarray of 64 sides": (
        lambda n: same_state(*dtype_reduced(np.dtype(("<f8", (1,) * 64))), n), 100_000),
    **{f"{module}._reconstruct, records of 64 floats as texts of 100,000 digits": (
        lambda n, module=module: text_float_records(n, module), 1_500)
       for module in ("numpy._core.multiarray", "numpy.core.multiarray")},
    # numpy copies byte-swapped data into each array it fills
    "numpy._core.multiarray._reconstruct and 960 KB of byte-swapped complex256, kept": (lambda n: arrays_of(
        np.dtype(">c32"), (30_000,), fetched(3), n, kept_data=[bare_ops(b"\x01" * 960_000)], keep=True), 400),
    "numpy._core.multiarray._reconstruct and 960 KB of byte-swapped text, kept": (lambda n: arrays_of(
        np.dtype(">U1000"), (240,), fetched(3), n, kept_data=[bare_ops(b"\0\0\0A" * 240_000)], keep=True), 600),
    **{f"{module}.scalar(dtype, 100 KB of byte-swapped text)": (lambda n, module=module: same_call(
        op_global(module, "scalar"), bare_ops(np.dtype(">U25000")) + bare_ops(b"\0\0\0A" * 25_000) + b"\x86", n),
        100_000) for module in ("numpy._core.multiarray", "numpy.core.multiarray")},
    **{f"{module}._frombuffer(bytes, dtype, 64 sides, 'F')": (lambda n, module=module: same_call(
        op_global(module, "_frombuffer"), bare_ops((b"\0" * 8, np.dtype("<f8"), (1,) * 64, "F")), n), 160_000)
       for module in ("numpy._core.numeric", "numpy.core.numeric")},
    # a shape of more sides than numpy makes, shared by every array
    "numpy._core.numeric._frombuffer(bytes, dtype, 100,000 sides, 'C')": (lambda n: same_call(
        op_global("numpy._core.numeric", "_frombuffer"), bare_ops((b"\0" * 8, np.dtype("<f8"), (1,) * 100_000, "C")),
        n), 10_000),
    "numpy._core.multiarray._reconstruct and a state of 100,000 sides": (
        lambda n: arrays_of(np.dtype("<f8"), (1,) * 100_000, bare_ops(b"\0" * 8), n), 10_000),
}


NAN = b"G" + struct.pack(">d", float("nan"))
FRAME_MANAGER = bare_ops(pd.DataFrame({"x": [1.0]}, columns=pd.RangeIndex(1))._mgr)
SERIES_MANAGER_STATE = bare_ops(pd.Series([1.0])._mgr.__reduce_ex__(4)[2])
SERIES_MANAGER = (op_global("pandas.core.internals.managers", "SingleBlockManager") + b")\x81" + SERIES_MANAGER_STATE
                  + b"b")
ALLOWS_DUPLICATES = op_text("_flags") + b"}" + op_text("allows_duplicate_labels") + b"\x88s"
# attrs, which pandas copies into each frame or series given the state
ATTRS_OF_20_000 = b"}(" + b"".join(item_ops(key) + b"N" for key in range(20_000)) + b"u"


def frames_of_one_state(cls, count, reconstructor=False):
    """`count` frames or series, made by NEWOBJ or copyreg._reconstructor,
    given one state: attrs of 20,000 keys, and for a series a _metadata of
    10,000 fetches of "_name" (memo entry 2), which pandas merges into its
    own."""
    if cls.endswith(b"Series\x93"):
        state = (b"}(" + op_text("_mgr") + SERIES_MANAGER + op_text("_typ") + op_text("series") + op_text("_metadata")
                 + b"](" + fetched(2) * 10_000 + b"e" + op_text("attrs") + ATTRS_OF_20_000 + ALLOWS_DUPLICATES
                 + op_text("_name") + b"Nu")
    else:
        state = (b"}(" + op_text("_mgr") + FRAME_MANAGER + op_text("_typ") + op_text("dataframe")
                 + op_text("_metadata") + b"]" + op_text("attrs") + ATTRS_OF_20_000 + ALLOWS_DUPLICATES + b"u")
    if reconstructor:
        callee, args, op = op_global("copyreg", "_reconstructor"), cls + op_global("builtins", "object") + b"N\x87", b"R"
    else:
        callee, args, op = cls, b")", b"\x81"
    return memo_run([callee, args, op_text("_name"), state], fetched(0, 1) + op + fetched(3) + b"b0", count)


def blocks_made(values, placement, count):
    """`count` calls of _unpickle_block(values, placement, 2)."""
    return same_call(op_global("pandas._libs.internals", "_unpickle_block"), values + placement + b"K\x02\x87", count)


# numpy text, which pandas makes texts of for each block or index it
# makes of it: 500 KB of byte-swapped code points, as 125,000 CJK
# characters (in one row), or as 25 texts of 5,000 of them
CJK_CHARACTERS = bare_ops(np.array([["中"] * 125_000], dtype=">U1"))
LONG_TEXTS = np.array(["中" * 5_000] * 25, dtype=">U5000")


def series_managers(callee, args, op, placement, count):
    """`count` single block managers made by callee(*args) (REDUCE, or
    NEWOBJ for `op` 0x81) and given one state: a series of LONG_TEXTS
    placed by `placement`, its index and values kept in the memo."""
    index, values = fetched(2), fetched(3)
    current = (b"}(" + op_text("axes") + b"](" + index + b"e" + op_text("blocks") + b"](}(" + op_text("values") + values
               + op_text("mgr_locs") + placement + b"ueu")
    state = b"(](" + index + b"e](" + values + b"e](" + index + b"e}(" + op_text("0.14.1") + current + b"ut"
    kept = [callee, args, bare_ops(pd.RangeIndex(25)), bare_ops(LONG_TEXTS), state]
    return memo_run(kept, fetched(0, 1) + op + fetched(4) + b"b0", count)


SINGLE_BLOCK_MANAGER = op_global("pandas.core.internals.managers", "SingleBlockManager")


def one_block_manager(blocks, count):
    """`count` calls of BlockManager(blocks, axes) on one frame of `blocks`
    columns of one row, each column a block of its own."""
    block_ops = b"".join(fetched(1, 2, 3) + item_ops(i) + item_ops(i + 1) + b"K\x01\x87RK\x02\x87R"
                         for i in range(blocks))
    args = b"(" + block_ops + b"t" + bare_ops([pd.RangeIndex(blocks), pd.RangeIndex(1)]) + b"\x86"
    kept = [op_global("pandas.core.internals.managers", "BlockManager"),
            op_global("pandas._libs.internals", "_unpickle_block"), bare_ops(np.ones((1, 1))),
            op_global("builtins", "slice"), args]
    return memo_run(kept, fetched(0, 4) + b"R0", count)


def backed_call(cls, dtype, values, attributes=b""):
    """The callee, arguments and state of a pandas array over `values`."""
    function, (_, checksum, _), _ = pd.array(["x"], dtype="str").__reduce__()
    return (op_global("pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked"), cls + item_ops(checksum) + b"N\x87",
            b"(" + dtype + values + attributes + b"t")


DATE_ARRAY = op_global("pandas.arrays", "DatetimeArray")
NANOSECONDS = bare_ops(np.dtype("M8[ns]"))
A_DAY_OF_NANOSECONDS = bare_ops(np.array([1_704_153_600 * 10**9], dtype="M8[ns]"))
AN_HOUR_BEFORE_THE_END = bare_ops(np.array([2**63 - 1 - 3600 * 10**9], dtype="M8[ns]"))


def zoned_dtype(zone):
    return op_global("pandas", "DatetimeTZDtype") + b")\x81}(" + op_text("unit") + op_text("ns") + op_text("tz") + zone + b"ub"


def dates_with_own_caches(count):
    """`count` date arrays, each with a state and cache of its own (pandas
    keeps the cache it is given), their parts fetched from the memo."""
    function, args, _ = backed_call(DATE_ARRAY, b"", b"")
    kept = [function, args, NANOSECONDS, A_DAY_OF_NANOSECONDS] + [op_text(text) for text in (
        "_cache", "_can_hold_na", "unit", "ns", "_creso", "_readonly")]
    state = b"(" + fetched(2, 3) + b"}(" + fetched(4) + b"}(" + fetched(5) + b"\x88" + fetched(6, 7, 8) + b"K\x0au"
    return memo_run(kept, fetched(0, 1) + b"R" + state + fetched(9) + b"\x89utb0", count)


def indexes_made(cls, entries, count, function=("pandas.core.indexes.base", "_new_Index")):
    """`count` calls of function(cls, {...}), each with a dict of its own
    (pandas takes from it) of `entries`, (key, value) pairs whose values
    are kept in the memo; they may fetch a Timestamp of fold 1 (memo entry
    2) and a name of 100 fetches of it (memo entry 3): pandas hashes the
    name of each index it makes."""
    kept = [op_global(*function), cls, fold_1_timestamps(1, UNPICKLE_TIMESTAMP, NEW_YORK), b"(" + fetched(2) * 100 + b"t"]
    first = len(kept)
    kept += [op_text(key) for key, _ in entries] + [value for _, value in entries]
    pairs = b"".join(fetched(first + i, first + len(entries) + i) for i in range(len(entries)))
    return memo_run(kept, fetched(0, 1) + b"}(" + pairs + b"u\x86R0", count)


def offsets_made(name, args, count):
    return same_call(op_global("pandas._libs.tslibs.offsets", name), args, count)


WEEKDAYS = op_text("Mon Tue Wed Thu Fri")
NO_OFFSET = bare_ops(datetime.timedelta(0))


def custom_offsets(name, hours, count):
    """`count` calls of a custom business offset (weekmask, holidays, None,
    `hours`, offset) of 1,000 fetches of one holiday, which pandas reads
    one by one at each call."""
    args = b"(K\x01\x89" + WEEKDAYS + b"(" + fetched(1) * 1000 + b"tN" + hours + NO_OFFSET + b"t"
    holiday = bare_ops(np.datetime64("2024-01-03T00:00:00.000000001"))
    return memo_run([op_global("pandas._libs.tslibs.offsets", name), holiday, args], fetched(0, 2) + b"R0", count)


QUARTER_HOURS = [datetime.time(hour, minute) for hour in range(24) for minute in (0, 15, 30, 45)]
# 96 openings of a business hour, and one (starts, ends)
OPENINGS = bare_ops((tuple(QUARTER_HOURS), tuple(time.replace(minute=time.minute + 7) for time in QUARTER_HOURS)))[:-1]
NINE_TO_FIVE = bare_ops(((datetime.time(9),), (datetime.time(17),)))[:-1]

PANDAS_CALLS = {
    **{f"{module}.DataFrame, NEWOBJ and a state of 20,000 attrs": (
        lambda n, module=module: frames_of_one_state(op_global(module, "DataFrame"), n), 50_000)
       for module in ("pandas", "pandas.core.frame")},
    **{f"{module}.Series, NEWOBJ and a state of 20,000 attrs and 10,000 _metadata": (
        lambda n, module=module: frames_of_one_state(op_global(module, "Series"), n), 8_000)
       for module in ("pandas", "pandas.core.series")},
    "copyreg._reconstructor(DataFrame, builtins.object, None), 20,000 attrs": (
        lambda n: frames_of_one_state(op_global("pandas", "DataFrame"), n, reconstructor=True), 50_000),
    "copyreg._reconstructor(Series, builtins.object, None), 20,000 attrs and 10,000 _metadata": (
        lambda n: frames_of_one_state(op_global("pandas", "Series"), n, reconstructor=True), 8_000),
    "copyreg._reconstructor(SingleBlockManager, builtins.object, None) and a state of long texts": (
        lambda n: series_managers(op_global("copyreg", "_reconstructor"),
                                  SINGLE_BLOCK_MANAGER + op_global("builtins", "object") + b"N\x87", b"R",
                                  bare_ops(slice(0, 25, 1)), n), 52_000),
    "copyreg._reconstructor(DatetimeTZDtype, builtins.object, None) and a state": (lambda n: reconstructor_state(
        op_global("pandas", "DatetimeTZDtype"), bare_ops({"unit": "ns", "tz": datetime.timezone.utc}), n), 100_000),
    "SingleBlockManager, NEWOBJ and a state of long texts placed by a slice": (lambda n: series_managers(
        SINGLE_BLOCK_MANAGER, b")", b"\x81", bare_ops(slice(0, 25, 1)), n), 52_000),
    "SingleBlockManager, NEWOBJ and a state of long texts placed by positions": (lambda n: series_managers(
        SINGLE_BLOCK_MANAGER, b")", b"\x81", bare_ops(np.arange(25)), n), 52_000),
    "BlockManager(blocks, axes) of 30,000 blocks": (lambda n: one_block_manager(30_000, n), 300),
    "_unpickle_block(125,000 CJK characters, slice, 2)": (
        lambda n: blocks_made(CJK_CHARACTERS, bare_ops(slice(0, 1, 1)), n), 700),
    "_unpickle_block(125,000 CJK characters, positions, 2)": (
        lambda n: blocks_made(CJK_CHARACTERS, bare_ops(np.array([0])), n), 700),
    "_unpickle_block(a float, positions, 2)": (
        lambda n: blocks_made(bare_ops(np.zeros((1, 1))), bare_ops(np.array([0])), n), 100_000),
    # numpy's dates, which pandas wraps in an array of its own for each
    # block, converting them to seconds when they are in days
    "_unpickle_block(a numpy date, slice, 2)": (
        lambda n: blocks_made(bare_ops(np.zeros((1, 1), dtype="M8[ns]")), bare_ops(slice(0, 1, 1)), n), 150_000),
    "_unpickle_block(50,000 numpy days, slice, 2)": (lambda n: blocks_made(
        bare_ops(np.zeros((1, 50_000), dtype="M8[D]")), bare_ops(slice(0, 1, 1)), n), 20_000),
    "_unpickle_block(zoned dates, slice, 2)": (lambda n: blocks_made(
        bare_ops(pd.array(pd.DatetimeIndex(["2024-01-02"], tz="UTC"))), bare_ops(slice(0, 1, 1)), n), 160_000),
    **{f"{module}.DatetimeArray, NDArrayBacked and a state of naive dates": (
        lambda n, module=module: same_state(*backed_call(op_global(module, "DatetimeArray"), NANOSECONDS,
                                                         A_DAY_OF_NANOSECONDS), n), 100_000)
       for module in ("pandas.arrays", "pandas.core.arrays.datetimes")},
    "pandas.arrays.DatetimeArray and a state of New York dates": (
        lambda n: same_state(*backed_call(DATE_ARRAY, zoned_dtype(NEW_YORK), A_DAY_OF_NANOSECONDS), n), 100_000),
    "pandas.arrays.DatetimeArray and a state of UTC dates within a day of the last": (
        lambda n: same_state(*backed_call(DATE_ARRAY, zoned_dtype(UTC_ZONE), AN_HOUR_BEFORE_THE_END), n), 40_000),
    "pandas.arrays.DatetimeArray and a state with a freq": (lambda n: same_state(*backed_call(
        DATE_ARRAY, NANOSECONDS, A_DAY_OF_NANOSECONDS, bare_ops({"_freq": pd.offsets.Hour(2_562_047_788),
                                                                  "_readonly": False})), n), 100_000),
    "pandas.arrays.DatetimeArray and a state with a cache of its own": (dates_with_own_caches, 25_000),
    **{f"{module}.StringArray, NDArrayBacked and a state of 1,000 texts": (
        lambda n, module=module: same_state(*backed_call(
            op_global(module, "StringArray"), op_global("pandas", "StringDtype") + op_text("python") + NAN + b"\x86R",
            bare_ops(np.array(["x"] * 1000, dtype=object))), n), 100_000)
       for module in ("pandas.arrays", "pandas.core.arrays.string_")},
    **{f"{module}.DatetimeTZDtype, NEWOBJ and a state": (lambda n, module=module: same_state(
        op_global(module, "DatetimeTZDtype"), b")", b"}(" + op_text("unit") + op_text("ns") + op_text("tz") + HEBRON
        + b"u", n, b"\x81"), 100_000) for module in ("pandas", "pandas.core.dtypes.dtypes")},
    **{f"{module}.StringDtype('python', nan)": (lambda n, module=module: same_call(
        op_global(module, "StringDtype"), op_text("python") + NAN + b"\x86", n), 160_000)
       for module in ("pandas", "pandas.core.arrays.string_")},
    "_new_Index(pandas.Index, {data, name}) over 25 texts of 5,000 CJK characters": (
        lambda n: indexes_made(op_global("pandas", "Index"), [("data", bare_ops(LONG_TEXTS)), ("name", b"N")], n),
        27_000),
    **{f"_new_Index({module}.Index, {{data, name}}), named by 100 Timestamps of fold 1": (
        lambda n, module=module: indexes_made(op_global(module, "Index"), [
            ("data", bare_ops(np.arange(1))), ("name", fetched(3))], n), 3_000)
       for module in ("pandas", "pandas.core.indexes.base")},
    **{f"_new_Index({module}.RangeIndex, {{...}}), named by 100 Timestamps of fold 1": (
        lambda n, module=module: indexes_made(op_global(module, "RangeIndex"), [
            ("name", fetched(3)), ("start", b"K\x00"), ("stop", b"K\x01"), ("step", b"K\x01")], n), 3_000)
       for module in ("pandas", "pandas.core.indexes.range")},
    **{f"_new_Index({module}.MultiIndex, {{...}}), levels named by 100 Timestamps of fold 1": (
        lambda n, module=module: indexes_made(op_global(module, "MultiIndex"), [
            ("levels", bare_ops([pd.RangeIndex(1 << 24), pd.Index([1, 2])])),
            ("codes", bare_ops([np.array([0, 1], dtype=np.int8)] * 2)), ("sortorder", b"N"),
            ("names", b"](" + fetched(3) * 2 + b"e")], n), 1_500)
       for module in ("pandas", "pandas.core.indexes.multi")},
    # lists of levels, codes and names every index shares: pandas makes each
    # level again at each index
    "_new_Index(pandas.MultiIndex, {...}) over 1,000 empty levels": (lambda n: indexes_made(
        op_global("pandas", "MultiIndex"), [
            ("levels", b"](" + bare_ops(pd.Index(np.array([], dtype=np.int64))) * 1000 + b"e"),
            ("codes", b"](" + bare_ops(np.array([], dtype=np.int8)) * 1000 + b"e"), ("sortorder", b"N"),
            ("names", b"](" + b"N" * 1000 + b"e")], n), 3_000),
    **{f"_new_DatetimeIndex({module}.DatetimeIndex, {{data, name, freq}})": (
        lambda n, module=module: indexes_made(op_global(module, "DatetimeIndex"), [
            ("data", bare_ops(pd.date_range("2024-01-02", periods=1, freq="h")._data)), ("name", fetched(3)),
            ("freq", bare_ops(pd.offsets.Hour()))], n, function=("pandas.core.indexes.datetimes", "_new_DatetimeIndex")),
        30_000) for module in ("pandas", "pandas.core.indexes.datetimes")},
    **{f"{module}.Timestamp(value, None, None)": (lambda n, module=module: same_call(
        op_global(module, "Timestamp"), item_ops(FOLD_1_MICROS * 1000) + b"NN\x87", n), 160_000)
       for module in ("pandas", "pandas._libs.tslibs.timestamps")},
    "_unpickle_timestamp(value, None, zone, resolution), microseconds in New York": (lambda n: same_call(
        UNPICKLE_TIMESTAMP, b"(" + item_ops(FOLD_1_MICROS) + b"N" + NEW_YORK + b"K\x09t", n), 165_000),
    "_nat_unpickle(None)": (
        lambda n: same_call(op_global("pandas._libs.tslibs.nattype", "_nat_unpickle"), b"N\x85", n), 160_000),
    # offsets (pandas._libs.tslibs.offsets), one class for each form of arguments
    "MonthEnd(n, normalize), as Day and the other offsets of no more arguments": (
        lambda n: offsets_made("MonthEnd", b"K\x03\x89\x86", n), 160_000),
    "Nano(n, normalize), as the other ticks": (
        lambda n: offsets_made("Nano", item_ops(2**62) + b"\x89\x86", n), 160_000),
    "BusinessDay(n, normalize, offset)": (
        lambda n: offsets_made("BusinessDay", b"K\x01\x89" + NO_OFFSET + b"\x87", n), 160_000),
    "CustomBusinessDay(n, normalize, weekmask, 1,000 holidays, None, offset), as the custom months": (
        lambda n: custom_offsets("CustomBusinessDay", b"", n), 1_000),
    "BusinessHour(n, normalize, 96 starts, 96 ends, offset)": (
        lambda n: offsets_made("BusinessHour", b"(K\x01\x89" + OPENINGS + NO_OFFSET + b"t", n), 20_000),
    "CustomBusinessHour(n, normalize, weekmask, 1,000 holidays, None, starts, ends, offset)": (
        lambda n: custom_offsets("CustomBusinessHour", NINE_TO_FIVE, n), 1_000),
    "Week(n, normalize, weekday)": (lambda n: offsets_made("Week", b"(K\x01\x89K\x03t", n), 160_000),
    "WeekOfMonth(n, normalize, week, weekday)": (
        lambda n: offsets_made("WeekOfMonth", b"(K\x01\x89K\x02K\x03t", n), 160_000),
    "LastWeekOfMonth(n, normalize, weekday)": (
        lambda n: offsets_made("LastWeekOfMonth", b"K\x01\x89K\x03\x87", n), 160_000),
    "SemiMonthEnd(n, normalize, day_of_month), as SemiMonthBegin": (
        lambda n: offsets_made("SemiMonthEnd", b"K\x01\x89K\x0f\x87", n), 160_000),
    "BQuarterBegin(n, normalize, month), as the other offsets of a month": (
        lambda n: offsets_made("BQuarterBegin", b"K\x01\x89K\x03\x87", n), 160_000),
    "FY5253(n, normalize, weekday, month, variation)": (
        lambda n: offsets_made("FY5253", b"(K\x01\x89K\x01K\x02" + op_text("nearest") + b"t", n), 160_000),
    "FY5253Quarter(n, normalize, weekday, month, quarter, variation)": (lambda n: offsets_made(
        "FY5253Quarter", b"(K\x01\x89K\x01K\x02K\x03" + op_text("nearest") + b"t", n), 160_000),
}

# name -> (a builder of the reply's payload from a count of repetitions, that count)
REPEATED_THROUGH_THE_MEMO = {**STANDARD_CALLS, **NUMPY_CALLS, **PANDAS_CALLS}


@pytest.mark.parametrize("layer", LAYERS)
@pytest.mark.parametrize("name", REPEATED_THROUGH_THE_MEMO)
def test_a_call_repeated_through_the_memo_costs_what_it_is_charged(replies_in_child, name, layer):
    build, count = REPEATED_THROUGH_THE_MEMO[name]
    payload = build(count)
    assert len(payload) < 1 << 20
    outcome = replies_in_child.read(LAYERS[layer](payload))
    assert not outcome["problems"], outcome
