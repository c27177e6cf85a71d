import importlib.util
import pathlib

import pytest


def _load_loopback():
    path = pathlib.Path(__file__).parent / "servers" / "loopback.py"
    spec = importlib.util.spec_from_file_location("vesmira_tests_loopback", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


loopback = _load_loopback()


@pytest.fixture(scope="session")
def loopback_server():
    server = loopback.LoopbackServer()
    yield server
    server.close()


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
