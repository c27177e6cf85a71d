"""Stand-in for the package's function decorators."""
import copy
import functools


def copy_val(func):
    """Hands every caller its own copy of the result, so a cached result is never shared."""

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return copy.copy(func(*args, **kwargs))

    return wrapper
