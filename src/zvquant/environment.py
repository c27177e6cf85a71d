"""Stand-in for the engine's environment: the one running environment of a
strategy run, which engine services read at each use.

The engine stand-in (or a test) makes an Environment and sets what its
callers read on it: `config` (with `base.frequency` and `base.run_type`),
`calendar_dt`, `data_proxy`, `portfolio`, `_trade_proxy`, and the universe.
"""
import types


class Environment:
    _env = None

    def __init__(self, config=None, data_proxy=None, calendar_dt=None, portfolio=None, trade_proxy=None,
                 universe=()):
        self.config = config if config is not None else types.SimpleNamespace(
            base=types.SimpleNamespace(frequency="1d", run_type=None))
        self.data_proxy = data_proxy
        self.calendar_dt = calendar_dt
        self.portfolio = portfolio
        self._trade_proxy = trade_proxy
        self._universe = list(universe)
        Environment._env = self

    @classmethod
    def get_instance(cls):
        """The running environment; the engine has made one before any strategy code runs."""
        if Environment._env is None:
            raise RuntimeError("no engine environment is running")
        return Environment._env

    @classmethod
    def reset(cls):
        """Ends the running environment (between tests)."""
        Environment._env = None

    def get_universe(self):
        return list(self._universe)

    def update_universe(self, order_book_ids):
        self._universe = list(order_book_ids)
