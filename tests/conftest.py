import functools
import importlib.util
import pathlib

import pytest

TESTS = pathlib.Path(__file__).parent


@functools.cache
def load_module(relative_path):
    """The module at `relative_path` in the test tree, loaded by its path once:
    test folders are not on sys.path, so test files cannot import it."""
    path = TESTS / relative_path
    name = "vesmira_tests_" + "_".join(pathlib.PurePath(relative_path).with_suffix("").parts)
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


loopback = load_module("servers/loopback.py")
reply_reader = load_module("servers/reply_reader.py")


@pytest.fixture(scope="session")
def reference_model():
    """Loads a plain-Python reference model of tests/models/ by name, as in
    reference_model("bar_store"); the benchmarks time the same models."""
    return lambda name: load_module(f"models/{name}.py")


@pytest.fixture(scope="session")
def loopback_server():
    server = loopback.LoopbackServer()
    yield server
    server.close()


@pytest.fixture(scope="session")
def replies_in_child():
    """Reads cloud replies in a child interpreter (tests/servers/reply_reader.py)."""
    reader = reply_reader.ReplyReader()
    yield reader
    reader.close()


@pytest.fixture
def http_server(loopback_server, monkeypatch):
    """The loopback HTTP server (tests/servers/loopback.py), emptied for each
    test, with the proxy variables cleared so requests reach it directly."""
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    loopback_server.reset()
    yield loopback_server
    loopback_server.reset()
