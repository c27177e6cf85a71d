"""Stand-in for the package's user-path functions.

Serves vesmira.mod.tradeapi.api.futures_desk, which stores the current
user's id on each desk.
"""
import getpass


def get_user_id():
    """The current user's id: the login name."""
    return getpass.getuser()
