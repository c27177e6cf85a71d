"""Where the stand-in data services read from.

The directory is the environment variable VESMIRA_DATA, read at each call so
tests can point it elsewhere, or else the sample data shipped in this package.
"""
import os
import pathlib

SAMPLE_DIR = pathlib.Path(__file__).resolve().parent / "sample"


def data_dir():
    return pathlib.Path(os.environ.get("VESMIRA_DATA") or SAMPLE_DIR)
