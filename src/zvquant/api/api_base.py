"""Stand-in for the engine's API registration helpers.

Serves vesmira.mod.realtime.live_stock_api, which wraps its API functions
with decorate_api_exc.
"""
import functools


def decorate_api_exc(func):
    """The engine's wrapper around a strategy API function. The stand-in calls
    the function and lets whatever it raises through."""

    @functools.wraps(func)
    def api(*args, **kwargs):
        return func(*args, **kwargs)

    return api
