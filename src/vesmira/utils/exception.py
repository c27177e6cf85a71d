"""Stand-in for the package's exceptions: each carries one message text."""


class TradeException(Exception):
    """A query of a trading client failed."""


class OrderException(Exception):
    """An order of a trading client failed."""


class APIException(Exception):
    """A call of the cloud research service failed."""
