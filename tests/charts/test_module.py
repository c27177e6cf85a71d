"""The module itself: what importing it does, and how plot_result binds its
arguments."""
import inspect
import json
import subprocess
import sys
import textwrap

import matplotlib.pyplot as plt
import pytest

from vesmira.mod.analyser import plot
from zvquant.utils import i18n

pytestmark = pytest.mark.filterwarnings("ignore:Glyph .* missing from font")  # no CJK font is set up here

MODULE = "vesmira.mod.analyser.plot"


def run_isolated(code):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def test_import_binds_gettext_and_loads_no_plotting_library():
    report = run_isolated(f"""
        import json, sys
        import {MODULE} as plot
        from zvquant.utils import i18n
        print(json.dumps({{
            "names": sorted(n for n in vars(plot) if not n.startswith("__")),
            "gettext": plot.gettext is i18n.gettext,
            "loaded": [m for m in ("matplotlib", "numpy", "pandas") if m in sys.modules],
        }}))
    """)
    assert report == {"names": ["gettext", "plot_result"], "gettext": True, "loaded": []}


def test_import_fails_without_the_translation_function():
    report = run_isolated(f"""
        import json, sys, types
        sys.modules["zvquant.utils.i18n"] = types.ModuleType("zvquant.utils.i18n")
        try:
            import {MODULE}
            print(json.dumps("imported"))
        except ImportError as exc:
            print(json.dumps(str(exc)))
    """)
    assert report == "cannot import name 'gettext' from 'zvquant.utils.i18n'"


def test_the_translation_stand_in_returns_its_text():
    assert i18n.gettext("Sharpe") == "Sharpe"


def test_signature():
    assert plot.plot_result.__qualname__ == "plot_result"
    assert str(inspect.signature(plot.plot_result)) == "(result_dict, show_windows=True, savefile=None)"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "missing required argument 'result_dict'"),
        (({}, False, None, 1), {}, "at most 3 arguments"),
        (({},), {"colour": "red"}, "'colour' is an invalid keyword argument"),
        (({}, False), {"show_windows": True}, "given by name .*'show_windows'.* and position"),
        ((), {"savefile": None}, "missing required argument 'result_dict'"),
    ],
)
def test_argument_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        plot.plot_result(*args, **kwargs)


def test_arguments_by_keyword(make_record, tmp_path):
    shown = []
    record = make_record([1.0, 1.1])
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(plt, "show", lambda: shown.append(True))
        plot.plot_result(savefile=str(tmp_path), result_dict=record)
    assert shown == [True] and (tmp_path / "s1.png").exists()
