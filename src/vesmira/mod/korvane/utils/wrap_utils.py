"""Stand-in for the package's function decorators."""
import copy
import functools


def copy_val(func):
    """Hands every caller its own copy of the result, so a cached result is never shared."""

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return copy.copy(func(*args, **kwargs))

    return wrapper


def retry_on_result(except_result=None, except_return=None, tries=2, logger=None):
    """Calls the decorated function again, with no wait, while its result is
    `except_result` (an identity test), up to `tries` calls in all. Hands
    back the first other result unchanged, or else a fresh copy of
    `except_return`, so a caller that fills it changes no later result.

    `logger` is where the package's decorator reports; this stand-in has
    nothing of its own to report (the decorated function warns of each
    failed attempt itself).
    """

    def decorator(func):
        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            for _ in range(tries):
                result = func(*args, **kwargs)
                if result is not except_result:
                    return result
            return copy.deepcopy(except_return)

        return wrapper

    return decorator
