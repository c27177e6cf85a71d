"""sync_trade_api: the engine API that has the trade proxy synchronise the
live portfolio with the bound broker account."""
import logging
import types

import pytest

from vesmira.mod.realtime import live_stock_api
from vesmira.mod.tradeapi.api.account_desk import TradeAPI
from zvquant.environment import Environment

USER, SYSTEM = "zvquant.user_system_log", "zvquant.system_log"
NOT_BOUND = "暂未绑定trade_api接口, 同步不生效."
NOT_SIGNAL = "非signal_mode时, 同步不生效."
FAILED = "同步资金和持仓失败,请检查绑定trade_api是否正常."


class Proxy:
    """A trade proxy whose sync answers `synced`, or raises it."""

    def __init__(self, trade_api=object(), signal_mode=True, synced=None):
        self.trade_api = trade_api
        self.signal_mode = signal_mode
        self.synced = synced
        self.synced_from = []

    def sync_to_portfolio(self, portfolio):
        self.synced_from.append(portfolio)
        if isinstance(self.synced, BaseException):
            raise self.synced
        return self.synced


class SignalTradeProxy:
    """The engine's trade proxy in signal mode over a bound stock account
    client: a sync rebuilds the portfolio's cash and positions from it."""

    signal_mode = True

    def __init__(self, trade_api):
        self.trade_api = trade_api

    def sync_to_portfolio(self, portfolio):
        cash = self.trade_api.portfolio
        positions = {symbol: p["amount"] for symbol, p in self.trade_api.positions.items()}
        return types.SimpleNamespace(cash=cash["available_cash"], total_value=cash["total_value"],
                                     positions=positions, previous=portfolio)


@pytest.fixture
def environment():
    yield lambda proxy, portfolio="before": Environment(portfolio=portfolio, trade_proxy=proxy)
    Environment.reset()


def warnings(caplog):
    return [(r.name, r.levelno, r.getMessage()) for r in caplog.records]


def test_module_names():
    assert live_stock_api.__all__ == ["sync_trade_api"]
    names = [n for n in vars(live_stock_api) if not n.startswith("__") or n == "__all__"]
    assert names == ["decorate_api_exc", "Environment", "user_system_log", "system_log", "__all__", "export_as_api",
                     "sync_trade_api"]
    assert live_stock_api.sync_trade_api.__name__ == "sync_trade_api"
    assert live_stock_api.sync_trade_api.__wrapped__ is not live_stock_api.sync_trade_api  # the engine's wrapper


def test_export_lists_the_name_before_wrapping(monkeypatch):
    def refusing(func):
        raise RuntimeError("no wrapper")

    def api_function():
        pass

    monkeypatch.setattr(live_stock_api, "__all__", [])
    monkeypatch.setattr(live_stock_api, "decorate_api_exc", lambda func: ("wrapped", func))
    assert live_stock_api.export_as_api(api_function) == ("wrapped", api_function)
    monkeypatch.setattr(live_stock_api, "decorate_api_exc", refusing)
    with pytest.raises(RuntimeError):
        live_stock_api.export_as_api(api_function)
    assert live_stock_api.__all__ == ["api_function", "api_function"]


@pytest.mark.parametrize("signal_mode", [True, False, None])
def test_nothing_bound(environment, caplog, signal_mode):
    env = environment(Proxy(trade_api=None, signal_mode=signal_mode))
    with caplog.at_level(logging.DEBUG):
        assert live_stock_api.sync_trade_api() is False
    assert warnings(caplog) == [(USER, logging.WARNING, NOT_BOUND)]
    assert env.portfolio == "before" and env._trade_proxy.synced_from == []


@pytest.mark.parametrize("signal_mode", [False, None, 0])
def test_not_in_signal_mode(environment, caplog, signal_mode):
    env = environment(Proxy(signal_mode=signal_mode))
    with caplog.at_level(logging.DEBUG):
        assert live_stock_api.sync_trade_api() is False
    assert warnings(caplog) == [(USER, logging.WARNING, NOT_SIGNAL)]
    assert env._trade_proxy.synced_from == []


@pytest.mark.parametrize("bound", [[], 0, ""])  # a false object is still bound
def test_a_sync_installs_what_the_proxy_returns(environment, caplog, bound):
    new = object()
    env = environment(Proxy(trade_api=bound, synced=new))
    with caplog.at_level(logging.DEBUG):
        assert live_stock_api.sync_trade_api() is True
    assert env.portfolio is new and env._trade_proxy.synced_from == ["before"]
    assert caplog.records == []


@pytest.mark.parametrize(
    "synced, reason",
    [
        (ValueError("broker says no"), "broker says no"),
        (RuntimeError(""), ""),
        # A sync that brings back no portfolio installs nothing.
        (None, "未返回同步后的portfolio"),
    ],
)
def test_a_failed_sync_keeps_the_portfolio(environment, caplog, synced, reason):
    env = environment(Proxy(synced=synced))
    with caplog.at_level(logging.DEBUG):
        assert live_stock_api.sync_trade_api() is False
    assert warnings(caplog) == [(USER, logging.WARNING, FAILED),
                                (SYSTEM, logging.WARNING, "同步资金和持仓失败,失败原因: " + reason)]
    assert env.portfolio == "before"


def test_a_portfolio_that_cannot_be_installed_is_a_failed_sync(environment, caplog):
    class Sealed(Environment):
        def __setattr__(self, name, value):
            if name == "portfolio" and hasattr(self, "portfolio"):
                raise AttributeError("read-only portfolio")
            super().__setattr__(name, value)

    Sealed(portfolio="before", trade_proxy=Proxy(synced="after"))
    assert live_stock_api.sync_trade_api() is False
    assert warnings(caplog)[-1][2] == "同步资金和持仓失败,失败原因: read-only portfolio"


def test_an_interrupt_in_the_sync_passes_through(environment, caplog):
    environment(Proxy(synced=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        live_stock_api.sync_trade_api()
    assert caplog.records == []


def test_failures_before_the_sync_reach_the_caller(environment):
    Environment.reset()
    with pytest.raises(RuntimeError, match="no engine environment"):
        live_stock_api.sync_trade_api()
    environment(object())
    with pytest.raises(AttributeError):
        live_stock_api.sync_trade_api()


def test_a_warning_that_fails_is_chained_to_the_sync_error(environment, monkeypatch):
    class Broken:
        def warn(self, text):
            raise OSError("log full")

    monkeypatch.setattr(live_stock_api, "user_system_log", Broken())
    environment(Proxy(synced=ValueError("no")))
    with pytest.raises(OSError) as raised:
        live_stock_api.sync_trade_api()
    assert isinstance(raised.value.__context__, ValueError)


def test_the_function_takes_no_arguments(environment):
    environment(Proxy(synced="after"))
    with pytest.raises(TypeError):
        live_stock_api.sync_trade_api(1)


def test_the_proxy_is_looked_up_at_each_use(environment):
    first, second = Proxy(synced="from first"), Proxy(synced="from second")

    class Switching(Environment):
        reads = 0

        @property
        def _trade_proxy(self):
            Switching.reads += 1
            return first if Switching.reads < 3 else second

        @_trade_proxy.setter
        def _trade_proxy(self, value):
            pass

    env = Switching(portfolio="before")
    assert live_stock_api.sync_trade_api() is True
    assert Switching.reads == 3 and env.portfolio == "from second"


def test_the_whole_road_through_a_trade_proxy_over_a_stock_client(environment, broker, account, rows, caplog):
    caplog.set_level(logging.INFO)
    account.positions.extend([rows.position(), rows.position(SecurityID="000001", ActualAmt=2000)])
    env = environment(SignalTradeProxy(TradeAPI("31000001")), portfolio="stale")
    assert live_stock_api.sync_trade_api() is True
    assert env.portfolio.cash == 1000.5 and env.portfolio.total_value == 3000.5
    assert env.portfolio.positions == {"600000.SH": 100, "000001.SZ": 2000}
    assert env.portfolio.previous == "stale"
    assert [r.getMessage() for r in caplog.records if r.name == "vesmira.system_log"] == [
        "portfolio_success", "positions_success"]

    broker.answer_next(ConnectionError("broker unreachable"))
    synced = env.portfolio
    assert live_stock_api.sync_trade_api() is False
    assert env.portfolio is synced
    assert "账号资金查询失败: Traceback" in warnings(caplog)[-1][2]
