"""Stand-in for the package's rate limiter.

Serves account_desk.rate_limit: `limits` counts the calls that went through
it on the limiter object itself, so every function it is applied to (it is
applied afresh on each call there) shares one record; `sleep_and_retry` waits
out a refusal and calls again; `wraps` is functools.wraps.

The clock and the sleep are read from this module at each call, so tests can
replace them.
"""
import collections
import time
from functools import wraps

clock = time.monotonic
sleep = time.sleep


class RateLimitException(Exception):
    """A call was refused by its limiter; the text is the limiter's message."""

    def __init__(self, message, period_remaining):
        super().__init__(message)
        self.period_remaining = period_remaining


class limits:
    """At most `calls` calls within any `period` seconds through this limiter.

    A call over the limit raises RateLimitException carrying `raise_message`
    while `raise_on_limit` is true, and is skipped (the result is None)
    otherwise.
    """

    def __init__(self, calls=15, period=900, raise_on_limit=True, raise_message=None):
        self.calls = calls
        self.period = period
        self.raise_on_limit = raise_on_limit
        self.raise_message = raise_message
        self._passed = collections.deque()  # clock readings of the calls that went through

    def __call__(self, func):
        @wraps(func)
        def limited(*args, **kwargs):
            now = clock()
            # A reading older than the period is done with; so is one ahead of
            # now, left by a clock that has since been replaced.
            while self._passed and not 0 <= now - self._passed[0] < self.period:
                self._passed.popleft()
            if len(self._passed) >= self.calls:
                if self.raise_on_limit:
                    remaining = self.period - (now - self._passed[0])
                    raise RateLimitException(self.raise_message or "too many calls", remaining)
                return None
            self._passed.append(now)
            return func(*args, **kwargs)

        return limited


def sleep_and_retry(func):
    """Calls `func`; each time its limiter refuses, sleeps the rest of the
    period and calls it again."""

    @wraps(func)
    def retrying(*args, **kwargs):
        while True:
            try:
                return func(*args, **kwargs)
            except RateLimitException as refused:
                sleep(refused.period_remaining)

    return retrying
