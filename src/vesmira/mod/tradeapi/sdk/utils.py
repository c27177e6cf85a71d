"""Stand-in for the trading SDK's record type.

Serves the trading clients (account_desk, futures_desk): every record they
return is a NameDict, built from one dict and used like one.
"""


class NameDict(dict):
    """A record of a trading client: a dict of its fields."""
