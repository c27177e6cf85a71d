import importlib.util
import itertools
import pathlib
import subprocess
import sys
import time

import pytest

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "stock_account_demo.py"
LABELS = ["账号信息:", "持仓信息:", "成交信息:", "委托信息:"]


def test_the_demo_prints_the_demo_account():
    run = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, check=True)
    lines = run.stdout.splitlines()
    assert [line.split(" ", 1)[0] for line in lines] == LABELS
    assert "'total_value': 500000.0" in lines[0] and "'600519.SH'" in lines[1]
    assert "'secondary_order_id': '1001'" in lines[2] and "'secondary_order_id': '1002'" in lines[3]


_epochs = itertools.count(1)


@pytest.fixture
def demo(monkeypatch):
    from vesmira.mod.korvane.utils import ratelimit
    from vesmira.mod.tradeapi.api.account_desk import TraderRPC

    # A fresh simulated broker, and a clock far past every call that the
    # process-wide limit of secondary_orders has seen.
    monkeypatch.setattr(TraderRPC, "_instance", None)
    offset = next(_epochs) * 1e9
    monkeypatch.setattr(ratelimit, "clock", lambda: time.monotonic() + offset)
    spec = importlib.util.spec_from_file_location("stock_account_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_account_comes_from_the_environment(demo, monkeypatch, capsys):
    from vesmira.mod.tradeapi.api.account_desk import TraderRPC

    monkeypatch.setenv("VESMIRA_STOCK_ACCOUNT", "99999999")
    assert demo.main() == 1
    assert capsys.readouterr() == ("", "stock_account_demo: account '99999999': 获取账户(1)：失败(该账户不存在!).\n")
    TraderRPC().open_account("99999999").cash.append(
        {"AvailableValue": 1, "MarketValue": 0, "TotalAssets": 1, "FrozenValue": 0})
    assert demo.main() == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "账号信息: {'available_cash': 1, 'market_value': 0, 'total_value': 1, 'frozen_cash': 0}"
    assert lines[1:] == ["持仓信息: {}", "成交信息: []", "委托信息: []"]


@pytest.mark.parametrize("account", ["3100\n0001", "31000001\r", "\x1b[2K31000001"])
def test_a_refused_account_is_one_line_quoted(demo, monkeypatch, capsys, account):
    monkeypatch.setenv("VESMIRA_STOCK_ACCOUNT", account)
    assert demo.main() == 1
    out, err = capsys.readouterr()
    assert out == "" and err == f"stock_account_demo: account {account!r}: 获取账户(1)：失败(该账户不存在!).\n"
    assert err[:-1].isprintable()  # one line, no control characters


def test_a_failure_text_never_shows_the_token(demo, capsys):
    from vesmira.mod.tradeapi.api.account_desk import TraderRPC
    from vesmira.mod.tradeapi.sdk.client_lx import DEMO_ACCOUNT

    broker = TraderRPC()
    [account] = [a for a in broker.accounts if a.account_id == DEMO_ACCOUNT]
    answer = broker.call_rpc_json

    def call_rpc_json(request):  # a broker whose refusal quotes the request
        if request["ReqType"] == 1201:
            return {"id": 5, "error": {"message": f"拒绝请求 {request}"}}
        return answer(request)

    broker.call_rpc_json = call_rpc_json
    assert demo.main() == 1
    err = capsys.readouterr().err
    assert account.fund_token not in err and "拒绝请求 {'ReqType': 1201" in err and "******" in err


def test_an_empty_account_variable_means_the_demo_account(demo, monkeypatch, capsys):
    monkeypatch.setenv("VESMIRA_STOCK_ACCOUNT", "")
    assert demo.main() == 0
    lines = capsys.readouterr().out.splitlines()
    assert [line.split(" ", 1)[0] for line in lines] == LABELS
    assert "'total_value': 500000.0" in lines[0]
