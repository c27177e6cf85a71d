"""The bar module with the engine: a run through the stand-in engine, the
module's imports, and the engine names it reads at each use."""
import datetime
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

from vesmira.mod.stock import bar
from vesmira.mod.stock.bar import BarMap, BarObject
from zvquant.const import BAR_STATUS, EXECUTION_PHASE, RUN_TYPE
from zvquant.data_proxy import DataProxy, Instrument
from zvquant.environment import Environment
from zvquant.execution_context import ExecutionContext

STOCK = Instrument("000001.XSHE", "平安银行", "CS")
ST_STOCK = Instrument("600001.XSHG", "ST邯钢", "CS")
INDEX = Instrument("000905.XSHG", "中证500", "INDX")
FUTURE = Instrument("IC2001", "IC2001", "Future", type="futures", underlying_symbol="IC")


def day(date, close, **more):
    return dict(trade_date=date, close=close, **more)


def minute(time, close, volume):
    return dict(trade_date=time, open=close - 0.5, close=close, volume=volume, turnover=close * volume)


@pytest.fixture
def run():
    proxy = DataProxy([STOCK, ST_STOCK, INDEX, FUTURE])
    proxy.set_bars("000001.XSHE", "1d", [
        day(20191230, 10.0), day(20191231, 11.0),
        day(20200102, 12.0, high_limit=12.1, low_limit=9.9, volume=100.0, turnover=1200.0)])
    proxy.set_bars("000001.XSHE", "1m", [
        minute(20200102093100, 12.0, 10.0), minute(20200102093200, 12.1, 30.0)])
    proxy.set_bars("600001.XSHG", "1d", [day(20191231, 3.0), day(20200102, 3.1, high_limit=3.2, low_limit=3.0)])
    proxy.set_bars("600001.XSHG", "1m", [minute(20200102093100, 3.1, 5.0)])
    proxy.set_st("600001.XSHG", 20200102)
    proxy.set_bars("IC2001", "1d", [day(20191231, 5000.0, settle=4990.0), day(20200102, 5100.0)])
    proxy.set_bars("IC2001", "1m", [minute(20200102093100, 5105.0, 1.0), minute(20200102093200, 5110.0, 2.0)])
    proxy.set_bars("000905.XSHG", "1m", [minute(20200102093100, 5095.0, 1.0), minute(20200102093200, 5098.0, 1.0)])
    config = types.SimpleNamespace(base=types.SimpleNamespace(frequency="1m", run_type=RUN_TYPE.PAPER_TRADING))
    env = Environment(config=config, data_proxy=proxy, universe=["000001.XSHE", "600001.XSHG", "IC2001"])
    bar_map = BarMap(proxy, "1m")

    def step(time):
        env.calendar_dt = time
        bar_map.update_dt(time)
        return bar_map

    yield step
    Environment.reset()


def test_a_minute_run_through_the_stand_in_engine(run):
    with ExecutionContext(EXECUTION_PHASE.ON_BAR):
        bars = run(datetime.datetime(2020, 1, 2, 9, 31))
        stock = bars["平安银行"]
        assert stock is bars["000001.XSHE"]
        assert stock.datetime == datetime.datetime(2020, 1, 2, 9, 31)
        assert (stock.high_limit, stock.low_limit) == (12.1, 9.9)  # from the day bar
        assert stock._bar_status is BAR_STATUS.NORMAL
        assert stock.prev_close == 11.0 and stock.last == 12.0
        assert stock.mavg(2, "day") == 10.5  # the two days before today
        assert stock.vwap(2, "minute") == 12.0
        assert stock.is_st is False and stock.is_paused is False

        st = bars["600001.XSHG"]
        assert st.is_st is True and st._bar_status is BAR_STATUS.ERROR
        assert repr(st).endswith("error: 'DATA UNAVAILABLE' NaN BAR)")

        future = bars["IC2001"]
        assert future.basis_spread == 5105.0 - 5098.0  # against the index's latest minute
        assert future.prev_settle == 4990.0 and future.is_st is False

        assert [b.close for b in bars.values()] == [12.0, 3.1, 5105.0]

        bars = run(datetime.datetime(2020, 1, 2, 9, 32))
        moved = bars["000001.XSHE"]
        assert moved is not stock and moved.close == 12.1 and moved._bar_status is BAR_STATUS.LIMIT_UP
        assert moved.vwap(2, "1m") == pytest.approx((12.0 * 10 + 12.1 * 30) / 40)
        assert moved.mavg(3, "1m") == pytest.approx(12.05)

        bars = run(datetime.datetime(2020, 1, 2, 9, 33))  # no minute row: a bar without data
        empty = bars["000001.XSHE"]
        assert empty._data is bar.NANDict and empty.datetime == datetime.datetime(2020, 1, 2, 9, 33)
        assert np.isnan(empty.close) and np.isnan(empty.high_limit)  # the NaN row holds the limits

    with ExecutionContext(EXECUTION_PHASE.BEFORE_TRADING):
        assert bars["000001.XSHE"].mavg(1, "1d") == 11.0  # the history ends on the previous day


def test_a_daily_run(run):
    Environment.get_instance().config.base.frequency = "1d"
    Environment.get_instance().config.base.run_type = RUN_TYPE.BACKTEST
    bars = BarMap(Environment.get_instance().data_proxy, "1d")
    Environment.get_instance().calendar_dt = datetime.datetime(2020, 1, 2, 15)
    bars.update_dt(datetime.datetime(2020, 1, 2, 15))
    stock = bars["000001.XSHE"]
    assert stock.daily_bar is stock
    assert stock.avg_price == 12.0 and stock.high_limit == 12.1
    assert stock.datetime == datetime.datetime(2020, 1, 2)
    assert repr(stock).startswith("Bar(symbol: '000001.XSHE', datetime: datetime.datetime(2020, 1, 2, 0, 0), "
                                  "high_limit: 12.1, low_limit: 9.9, prev_close: 11.0, avg_price: 12.0, "
                                  "is_st: False, is_paused: False")
    with pytest.raises(KeyError):
        bars["IC2001"].basis_spread  # only paper trading computes it


# ----------------------------------------------------------------- imports

def import_with(prelude):
    code = textwrap.dedent(prelude) + textwrap.dedent("""
        import sys
        try:
            import vesmira.mod.stock.bar
        except BaseException as exc:
            print(type(exc).__name__, exc)
        print(sorted(name for name in sys.modules if name.startswith(("vesmira.mod.stock.", "zvquant."))))
    """)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout


def test_a_failed_import_fails_the_module_and_stops_the_imports():
    out = import_with("""
        import sys
        sys.modules["zvquant.utils.exception"] = None
    """)
    error, imported = out.splitlines()
    assert error.startswith("ModuleNotFoundError") and "zvquant.utils.exception" in error
    assert "'vesmira.mod.stock.utils.i18n'" in imported and "'zvquant.utils.logger'" in imported
    assert "vesmira.mod.stock.model" not in imported and "vesmira.mod.stock.bar" not in imported


def test_a_missing_name_fails_the_import():
    out = import_with("""
        import zvquant.const
        del zvquant.const.BAR_STATUS
    """)
    assert out.startswith("ImportError cannot import name 'BAR_STATUS' from 'zvquant.const'")


# ------------------------------------------------------ names read at each use

def rebinding_cases():
    env = types.SimpleNamespace(config=types.SimpleNamespace(base=types.SimpleNamespace(frequency="1m")))
    return [
        ("np", types.SimpleNamespace(nan="no limit"), lambda: BarObject(STOCK, {"high_limit": 0}).high_limit,
         "no limit"),
        ("pd", types.SimpleNamespace(Timestamp=lambda v: types.SimpleNamespace(to_pydatetime=lambda: ("ts", v))),
         lambda: BarObject(STOCK, {"trade_date": "x"}).datetime, ("ts", "x")),
        ("INST_TYPE_IN_FUTURE_ACCOUNT", {"CS"}, lambda: BarObject(STOCK, {}).is_paused, False),
        ("INST_TYPE_IN_OPTION_ACCOUNT", {"CS"}, lambda: BarObject(STOCK, {"open": 1, "close": 2}).last, 1),
        ("Environment", types.SimpleNamespace(get_instance=lambda: env),
         lambda: BarObject(STOCK, {"open": 1, "close": 2}).last, 2),
        ("BAR_STATUS", types.SimpleNamespace(ERROR="error!"), lambda: BarObject(STOCK, {"is_st": 1})._bar_status,
         "error!"),
        ("patch_user_exc", lambda exc: RuntimeError("patched " + str(exc)), lambda: BarMap(None, "1d")[1],
         RuntimeError("patched invalid key 1 (use order_book_id please)")),
        ("six", types.SimpleNamespace(string_types=(int,)), lambda: BarMap(None, "1d")["x"],
         ValueError("invalid key x (use order_book_id please)")),
    ]


@pytest.mark.parametrize("name, replacement, action, expected", rebinding_cases(),
                         ids=[case[0] for case in rebinding_cases()])
def test_module_names_are_read_at_each_use(engine, monkeypatch, name, replacement, action, expected):
    monkeypatch.setattr(bar, name, replacement)
    if isinstance(expected, BaseException):
        with pytest.raises(type(expected)) as raised:
            action()
        assert str(raised.value) == str(expected)
    else:
        assert action() == expected
