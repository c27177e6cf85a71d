"""Where the stand-in data services read from.

The directory is the environment variable VESMIRA_DATA, read at each call so
tests can point it elsewhere, or else the sample data shipped in this package.
The services build file names from the codes and ids they are asked for, and
only from those that `file_name` passes.
"""
import os
import pathlib
import re

SAMPLE_DIR = pathlib.Path(__file__).resolve().parent / "sample"


def data_dir():
    return pathlib.Path(os.environ.get("VESMIRA_DATA") or SAMPLE_DIR)


# A single file name: no separator, no "..", no leading dot, nothing outside
# ASCII, and short enough for any file system once a suffix is added.
_NAME = re.compile(r"[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}")


def file_name(value):
    """The exact text of `value` when it is a single safe file name, else
    None. A str subclass can answer `+` or `str()` with other text than the
    one checked, so a path is built from the plain str returned here and
    nothing else."""
    if not isinstance(value, str):
        return None
    text = str.__str__(value)
    return text if _NAME.fullmatch(text) else None
