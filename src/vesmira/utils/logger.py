"""Stand-in for the package's loggers: real `logging` loggers.

`system_log` takes the trading clients' query records, `user_log` the lines
written for the strategy's user. `warn` is bound to `warning` on each
instance, as the callers use it, without a deprecation warning.
"""
import logging

system_log = logging.getLogger("vesmira.system_log")
user_log = logging.getLogger("vesmira.user_log")

for _log in (system_log, user_log):
    _log.warn = _log.warning
