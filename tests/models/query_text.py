"""The query text's column reference written in plain Python.

The compiled column gives what this model gives, value for value
(tests/robustness/test_query_text_properties.py), and bench/query_text.py
times it as a contender.
"""
import numbers
from collections.abc import Iterable


class PlainColumn:
    """The encoding rules and condition texts written plainly in Python."""

    def __init__(self, name, key):
        self.name = name
        self.key = key

    def _encode(self, o, top=1):
        if isinstance(o, str):
            if top:
                return "'" + str(o).replace("\\", "\\\\").replace("'", "\\'") + "'"
            return str(o)
        if o is None or o is True or o is False:
            return o
        if isinstance(o, numbers.Number):
            return o
        if isinstance(o, Iterable):
            return [self._encode(x, 0) for x in o]
        text = str(o)
        if top:
            return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"
        return text

    def __str__(self):
        return "{}.{}".format(self.name, self.key)

    def condition(self, fmt, obj):
        """The condition text of `fmt` (such as "{}.{}.in_({})") on `obj`."""
        return fmt.format(self.name, self.key, self._encode(obj))
