import pathlib

import pandas as pd
import pytest

from vesmira.mod.korvane.research import research_api


def test_sample_calendar_is_the_shanghai_one():
    days = research_api.get_all_trade_days()
    assert isinstance(days, pd.DatetimeIndex) and days.is_monotonic_increasing
    assert pd.Timestamp("2024-01-02") in days
    assert pd.Timestamp("2024-02-12") not in days  # Spring Festival
    assert (days == days.normalize()).all()


def test_closes_between_dates_inclusive():
    frame = research_api.get_price("000300.SH", start_date="20240102", end_date="20240105", fields=["close"], fq="post")
    assert not frame.empty
    assert list(frame.index.strftime("%Y%m%d")) == ["20240102", "20240103", "20240104", "20240105"]
    assert list(frame.columns) == ["close"]


def test_unknown_code_gives_an_empty_frame():
    frame = research_api.get_price("999999.SH", start_date="20240102", end_date="20240105", fields=["close"])
    assert frame.empty
    assert frame["close"].empty


def test_data_directory_comes_from_the_environment(tmp_path, monkeypatch):
    (tmp_path / "index").mkdir()
    (tmp_path / "trade_days.txt").write_text("20240102\n20240103\n")
    (tmp_path / "index" / "X.SH.csv").write_text("date,close\n20240102,1.5\n20240103,2.5\n")
    monkeypatch.setenv("VESMIRA_DATA", str(tmp_path))
    assert list(research_api.get_all_trade_days().strftime("%Y%m%d")) == ["20240102", "20240103"]
    assert list(research_api.get_price("X.SH", "20240101", "20241231", fields=["close"])["close"]) == [1.5, 2.5]



class Posing(str):
    """A code whose str() and format() give another text than its own."""

    def __str__(self):
        return "../outside"

    def __format__(self, spec):
        return "../outside"


@pytest.mark.parametrize(
    "code, closes",
    [
        ("../outside", []),
        ("./X.SH", []),
        (lambda root: str(root / "outside"), []),
        (pathlib.Path("../outside"), []),
        (Posing("X.SH"), [1.5]),
        ("X.SH", [1.5]),
    ],
    ids=["parent", "dot", "absolute", "path", "posing-str", "plain"],
)
def test_only_a_plain_name_in_the_index_directory_is_read(tmp_path, monkeypatch, code, closes):
    (tmp_path / "index").mkdir()
    (tmp_path / "index" / "X.SH.csv").write_text("date,close\n20240102,1.5\n")
    (tmp_path / "outside.csv").write_text("date,close\n20240102,9.5\n")
    monkeypatch.setenv("VESMIRA_DATA", str(tmp_path))
    code = code(tmp_path) if callable(code) else code
    assert list(research_api.get_price(code, "20240101", "20241231", fields=["close"])["close"]) == closes
