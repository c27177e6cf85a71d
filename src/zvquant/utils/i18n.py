"""Stand-in for the engine's translation service, which the result chart
calls for its English captions and curve labels: no catalogue is loaded, so
every text is its own translation."""


def gettext(txt):
    """The translation of `txt`: here the text unchanged."""
    return txt
