"""Stand-in for the package's enumerations of the gateway SDK.

Serves the payload codec registry (``compress``), which keys its codecs by
``CompressType`` member.
"""

from enum import Enum


class CompressType(Enum):
    """Payload compression types of the gateway protocol."""

    Normal = 0
    Snappy = 1
    Zip = 2
    LZ = 3
