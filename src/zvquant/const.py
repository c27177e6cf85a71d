"""Stand-in for the engine's constants and its enumeration base."""
from enum import Enum


class CustomEnum(Enum):
    """The engine's base of its enumerations."""

    def __repr__(self):
        return "{}.{}".format(self.__class__.__name__, self.name)


class RUN_TYPE(CustomEnum):
    BACKTEST = "BACKTEST"
    PAPER_TRADING = "PAPER_TRADING"
    LIVE_TRADING = "LIVE_TRADING"


class EXECUTION_PHASE(CustomEnum):
    GLOBAL = "GLOBAL"
    ON_INIT = "ON_INIT"
    BEFORE_TRADING = "BEFORE_TRADING"
    OPEN_AUCTION = "OPEN_AUCTION"
    ON_BAR = "ON_BAR"
    ON_TICK = "ON_TICK"
    AFTER_TRADING = "AFTER_TRADING"
    FINALIZED = "FINALIZED"


class BAR_STATUS(CustomEnum):
    LIMIT_UP = "LIMIT_UP"
    LIMIT_DOWN = "LIMIT_DOWN"
    NORMAL = "NORMAL"
    ERROR = "ERROR"
