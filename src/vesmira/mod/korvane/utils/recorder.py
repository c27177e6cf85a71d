"""Stand-in for the package's recorder log, through which the stock screening
client warns: a real `logging` logger, with `warn` bound to `warning` on the
instance as the callers use it, without a deprecation warning."""
import logging

log = logging.getLogger("vesmira.recorder")
log.warn = log.warning
