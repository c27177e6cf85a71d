"""Showing and writing the chart, the image file's name, and the figures a
chart leaves open."""
import os

import matplotlib.image as mpimg
import matplotlib.pyplot as plt
import numpy as np
import pytest

from vesmira.mod.analyser import plot

pytestmark = pytest.mark.filterwarnings("ignore:Glyph .* missing from font")  # no CJK font is set up here


def colours(path):
    pixels = mpimg.imread(path)
    return len(np.unique(pixels.reshape(-1, pixels.shape[-1]), axis=0))


def files(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


def test_a_directory_gets_the_strategy_name_as_file_name(make_record, tmp_path):
    assert plot.plot_result(make_record([1.0, 1.2, 1.1]), False, str(tmp_path)) is None
    assert files(tmp_path) == ["s1.png"]
    assert colours(tmp_path / "s1.png") > 20
    assert plt.get_fignums() == []


# matplotlib sees no extension in "...png" or ".png" (a leading dot starts
# no extension) and appends one of its own.
@pytest.mark.parametrize("name, file_name", [("策略 1", "策略 1.png"), ("..", "...png.png"), (42, "42.png"),
                                             ("", ".png.png")])
def test_names_that_stay_in_the_directory(make_record, tmp_path, name, file_name):
    plot.plot_result(make_record([1.0, 1.1], summary={"strategy_name": name}), False, str(tmp_path))
    assert files(tmp_path) == [file_name]


@pytest.mark.parametrize("name", ["../escaped", "/tmp/absolute", "sub/name", "a/../../b", "../"])
def test_names_with_a_separator_are_refused(make_record, tmp_path, name):
    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(ValueError, match="strategy name") as raised:
        plot.plot_result(make_record([1.0, 1.1], summary={"strategy_name": name}), False, str(out))
    assert repr(name) in str(raised.value)
    assert files(tmp_path) == ["out"]
    assert not os.path.exists("/tmp/absolute.png")


def test_a_separator_is_no_concern_outside_a_directory(make_record, tmp_path):
    target = tmp_path / "sub" / "chart.png"
    target.parent.mkdir()
    plot.plot_result(make_record([1.0, 1.1], summary={"strategy_name": "../x"}), False, str(target))
    assert files(tmp_path) == ["sub", "sub/chart.png"]


@pytest.mark.parametrize("file_name, magic", [("new.png", b"\x89PNG"), ("new.pdf", b"%PDF"), ("new.svg", b"<?xml")])
def test_a_file_path_is_used_unchanged(make_record, tmp_path, file_name, magic):
    record = make_record([1.0, 1.1])
    del record["summary"]["strategy_name"]  # read only for a directory
    plot.plot_result(record, False, tmp_path / file_name)
    assert files(tmp_path) == [file_name]
    assert (tmp_path / file_name).read_bytes().startswith(magic)


def test_a_missing_directory_fails_to_write(make_record, tmp_path):
    with pytest.raises(FileNotFoundError):
        plot.plot_result(make_record([1.0, 1.1]), False, str(tmp_path / "missing" / "chart.png"))


def test_a_directory_without_strategy_name_writes_nothing(make_record, tmp_path):
    record = make_record([1.0, 1.1])
    del record["summary"]["strategy_name"]
    with pytest.raises(KeyError, match="strategy_name"):
        plot.plot_result(record, False, str(tmp_path))
    assert files(tmp_path) == []


@pytest.mark.parametrize("savefile", [None, "", 0])
def test_nothing_written_leaves_the_figure_open(make_record, tmp_path, monkeypatch, savefile):
    monkeypatch.chdir(tmp_path)
    plot.plot_result(make_record([1.0, 1.1]), False, savefile)
    assert files(tmp_path) == []
    assert [plt.figure(n).get_label() for n in plt.get_fignums()] == ["strategy.py"]


class ClosingShow:
    """A window closed by its user: show() returns with every figure closed.
    Records whether the image was already written when it was called."""

    def __init__(self, path=None):
        self.path, self.calls = path, []

    def __call__(self, *args, **kwargs):
        self.calls.append(self.path is not None and self.path.exists())
        plt.close("all")


def test_the_image_is_written_before_the_show(make_record, tmp_path, monkeypatch):
    show = ClosingShow(tmp_path / "s1.png")
    monkeypatch.setattr(plt, "show", show)
    plot.plot_result(make_record([1.0, 1.2, 1.1]), True, str(tmp_path))
    assert show.calls == [True]
    assert colours(tmp_path / "s1.png") > 20


@pytest.mark.parametrize(
    "show_windows, interactive, savefile, stays_open",
    [
        (True, False, "chart.png", False),
        (False, False, "chart.png", False),
        (True, True, "chart.png", True),  # the window keeps its figure
        (False, True, "chart.png", False),
        (True, False, None, True),
        (True, True, None, True),
    ],
)
def test_which_figures_stay_open(make_record, tmp_path, monkeypatch, show_windows, interactive, savefile,
                                 stays_open):
    shown = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: shown.append(True))
    monkeypatch.chdir(tmp_path)
    plt.interactive(interactive)
    try:
        plot.plot_result(make_record([1.0, 1.1]), show_windows, savefile)
    finally:
        plt.interactive(False)
    assert shown == ([True] if show_windows else [])
    assert len(plt.get_fignums()) == (1 if stays_open else 0)


@pytest.mark.filterwarnings("ignore:No artists with labels found")
def test_the_same_title_twice_gets_a_fresh_figure(make_record):
    import pandas as pd

    plot.plot_result(make_record([1.0, 1.1], plots=pd.DataFrame()), False)
    first = plt.gcf()
    plot.plot_result(make_record([1.0, 1.2]), False)
    second = plt.gcf()
    assert second is not first and plt.get_fignums() == [second.number]
    assert tuple(second.get_size_inches()) == (18, 6) and len(second.axes) == 2


def test_figures_of_other_titles_are_left_alone(make_record):
    other = plt.figure("other")
    plot.plot_result(make_record([1.0, 1.1]), False)
    assert plt.fignum_exists("other") and other.axes == []
    assert sorted(plt.get_figlabels()) == ["other", "strategy.py"]
