import pandas as pd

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
