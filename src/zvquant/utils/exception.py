"""Stand-in for the engine's exception helpers: marking an exception as
caused by the user's strategy rather than by the engine."""


def patch_user_exc(exc):
    """Sets `exc.user_exc = True` (the engine reports such errors as the
    strategy's own) and returns `exc` for the caller to raise."""
    exc.user_exc = True
    return exc
