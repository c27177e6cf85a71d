import importlib.util
import pathlib
import subprocess
import sys

import pytest

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "stock_account_demo.py"
LABELS = ["账号信息:", "持仓信息:", "成交信息:", "委托信息:"]


def test_the_demo_prints_the_demo_account():
    run = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, check=True)
    lines = run.stdout.splitlines()
    assert [line.split(" ", 1)[0] for line in lines] == LABELS
    assert "'total_value': 500000.0" in lines[0] and "'600519.SH'" in lines[1]
    assert "'secondary_order_id': '1001'" in lines[2] and "'secondary_order_id': '1002'" in lines[3]


@pytest.fixture
def demo():
    spec = importlib.util.spec_from_file_location("stock_account_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_account_comes_from_the_environment(demo, monkeypatch, capsys):
    from vesmira.mod.tradeapi.api.account_desk import TraderRPC
    from vesmira.utils.exception import TradeException

    monkeypatch.setattr(TraderRPC, "_instance", None)
    monkeypatch.setenv("VESMIRA_STOCK_ACCOUNT", "99999999")
    with pytest.raises(TradeException, match="该账户不存在"):
        demo.main()
    TraderRPC().open_account("99999999").cash.append(
        {"AvailableValue": 1, "MarketValue": 0, "TotalAssets": 1, "FrozenValue": 0})
    assert demo.main() == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "账号信息: {'available_cash': 1, 'market_value': 0, 'total_value': 1, 'frozen_cash': 0}"
    assert lines[1:] == ["持仓信息: {}", "成交信息: []", "委托信息: []"]
