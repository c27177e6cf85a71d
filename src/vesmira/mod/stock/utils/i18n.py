"""Stand-in for the package's translation of user-facing texts: the identity,
as in a run without a translation catalogue."""


def gettext(message):
    return message
