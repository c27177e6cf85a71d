"""Tests marked `fresh_interpreter` run in a child interpreter of their own:
the same test, by its node id, in a new pytest process, so that nothing an
earlier test of the run left behind (objects, threads still winding down,
filled caches, the allocator's arenas) counts in what they measure. The
test in the parent passes or fails with the child's, whose output a failure
shows."""
import os
import subprocess
import sys

import pytest

CHILD = "VESMIRA_FRESH_INTERPRETER"


def pytest_configure(config):
    config.addinivalue_line("markers", "fresh_interpreter: run the test in a child interpreter of its own")


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    if pyfuncitem.get_closest_marker("fresh_interpreter") is None or os.environ.get(CHILD):
        return None  # run here
    child = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-n", "0",
                            pyfuncitem.nodeid],
                           cwd=pyfuncitem.config.rootpath, env={**os.environ, CHILD: "1"}, capture_output=True,
                           text=True, timeout=1800)
    if child.returncode != 0:
        pytest.fail(f"in a child interpreter (exit status {child.returncode}):\n{child.stdout[-8000:]}"
                    f"{child.stderr[-2000:]}", pytrace=False)
    return True
