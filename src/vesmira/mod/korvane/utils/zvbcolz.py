"""Stand-in for the package's column store of bars, as the bar reader
(vesmira.mod.korvane.data.bar_chunk_store) uses it.

A store is a directory of plain files under the data directory
(vesmira.data.data_dir, read at each call):

    store/<bar_type>/fields.json          the column names, a JSON list
    store/<bar_type>/<order_book_id>.npy  one instrument's bars: a 2-D numeric
                                          array, a row per bar in ascending
                                          time, a column per field

The first column is the bar's time as a number, YYYYMMDD for daily bars or
YYYYMMDDhhmmss for intraday ones (exact in float64). `write_bars` is the one
writer of this layout.

Bar types and instrument ids become file names, so both are checked before
any path is built, and arrays are loaded without unpickling.
"""
import json
import os
import tempfile

import numpy as np

from vesmira.data import data_dir, file_name


def _checked_name(kind, value):
    """The exact text of a name that is a single safe file name (paths are
    built from it and nothing else)."""
    text = file_name(value)
    if text is None:
        shown = str.__str__(value) if isinstance(value, str) else value
        raise ValueError("invalid {}: {!r}".format(kind, shown))
    return text


def _store_dir(bar_type):
    return data_dir() / "store" / _checked_name("bar type", bar_type)


def _bars_path(bar_type, order_book_id):
    return _store_dir(bar_type) / (_checked_name("order book id", order_book_id) + ".npy")


class ZvBcolz:
    """The stored bars of one bar type."""

    def __init__(self, bar_type):
        bar_type = _checked_name("bar type", bar_type)
        fields_path = _store_dir(bar_type) / "fields.json"
        if not fields_path.is_file():
            raise FileNotFoundError("unknown bar type {!r}: {} does not exist".format(bar_type, fields_path))
        self.bar_type = bar_type
        self.fields = json.loads(fields_path.read_text(encoding="utf-8"))

    def attach(self, order_book_id, mode="r"):
        """The instrument's rows, mapped read-only from its file."""
        if mode != "r":
            raise ValueError("the bar store is read-only: mode {!r}".format(mode))
        path = _bars_path(self.bar_type, order_book_id)
        if not path.is_file():
            raise FileNotFoundError(
                "no stored bars of {!r} for bar type {!r}: {} does not exist".format(order_book_id, self.bar_type, path))
        return np.load(path, mmap_mode="r", allow_pickle=False)


def _replace(path, write):
    """Writes a file whole under a temporary name, then moves it into place:
    a reader never sees half a file, and rows already mapped by a reader keep
    the old file's contents."""
    fd, temporary = tempfile.mkstemp(dir=path.parent, prefix=".", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as out:
            write(out)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def write_bars(bar_type, fields, bars):
    """Writes a store: its column names `fields`, and for each order book id
    of the mapping `bars` its rows (anything numpy reads as a 2-D array of
    len(fields) columns, or an empty sequence for no rows), in ascending time.
    An instrument already stored is replaced; others are left as they are."""
    directory = _store_dir(bar_type)
    fields = list(fields)
    if not fields:
        raise ValueError("a bar store needs at least the time column")
    arrays = {}
    for order_book_id, rows in bars.items():
        name = _checked_name("order book id", order_book_id)
        array = np.asarray(rows, dtype=np.float64)
        if array.size == 0:
            array = array.reshape(0, len(fields))
        if array.ndim != 2 or array.shape[1] != len(fields):
            raise ValueError("rows of {!r} must have {} columns, got shape {}".format(
                order_book_id, len(fields), array.shape))
        times = array[:, 0]
        if not (np.all(np.isfinite(times)) and np.all(np.diff(times) > 0)):
            raise ValueError("rows of {!r} are not in ascending time".format(order_book_id))
        arrays[name] = array
    directory.mkdir(parents=True, exist_ok=True)
    _replace(directory / "fields.json", lambda out: out.write(json.dumps(fields).encode("utf-8")))
    for order_book_id, array in arrays.items():
        _replace(_bars_path(bar_type, order_book_id), lambda out, array=array: np.save(out, array))
