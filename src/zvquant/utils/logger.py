"""Stand-in for the engine's loggers: real `logging` loggers.

The compiled modules call `warn(text)` and `info(text)`; `warn` is bound to
`warning` on the instance so no deprecation warning is raised.
"""
import logging

system_log = logging.getLogger("zvquant.system_log")
system_log.warn = system_log.warning

# The log of messages shown to the strategy's user.
user_system_log = logging.getLogger("zvquant.user_system_log")
user_system_log.warn = user_system_log.warning
