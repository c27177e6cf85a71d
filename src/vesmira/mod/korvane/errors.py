"""Stand-in for the package's service errors."""


class ContactServerError(Exception):
    """A service answered with an HTTP status other than success; `code` is that status."""

    def __init__(self, code=None):
        super().__init__(code)
        self.code = code
