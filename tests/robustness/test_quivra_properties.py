"""Arbitrary replies of the screening service: the caller always gets a dict
of text lists or an empty dict, never an exception, and exactly what a
plain-Python reading of the same reply gives, with the same warnings."""
import datetime
import json
import logging
import os

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

quivra = pytest.importorskip("vesmira.mod.stock.utils.quivra")
from vesmira.mod.korvane import setting  # noqa: E402

SCALE = float(os.environ.get("VESMIRA_FUZZ_SCALE", "1"))
PATH = "/screen"
FAILED = "初始化quivra股票池失败."


def model_attempt(status, body):
    """One attempt read plainly: (result or None, warning or None)."""
    try:
        if status != 200:
            raise ValueError(status)
        reply = json.loads(body.decode("utf-8").strip())
        if reply.get("status_code", -1) == 0:
            return {k: (v.strip(",").split(",") if v else []) for k, v in reply.get("result", {}).items()}, None
        return None, "初始化quivra股票池失败: %s." % reply.get("status_msg")
    except Exception:
        return None, FAILED


json_values = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(), st.floats(), st.text(max_size=8)),
    lambda children: st.one_of(st.lists(children, max_size=3), st.dictionaries(st.text(max_size=4), children,
                                                                               max_size=3)),
    max_leaves=8,
)
pool_texts = st.lists(st.sampled_from([",", "600000.SH", "000001.SZ", " ", "", "股", "\n"]), max_size=6).map("".join)
result_values = st.one_of(pool_texts, pool_texts, json_values)


@st.composite
def replies(draw):
    reply = {}
    if draw(st.booleans()):
        reply["status_code"] = draw(st.one_of(st.sampled_from([0, 0, 0, 0.0, 1, -1, "0", None, False, True]),
                                              json_values))
    if draw(st.booleans()):
        reply["status_msg"] = draw(json_values)
    if draw(st.integers(0, 4)):
        reply["result"] = draw(st.one_of(st.dictionaries(st.text(max_size=6), result_values, max_size=5),
                                         json_values))
    return reply


@st.composite
def bodies(draw):
    kind = draw(st.sampled_from(["reply", "reply", "reply", "json", "bytes"]))
    if kind == "bytes":
        return draw(st.binary(max_size=40))
    document = draw(replies()) if kind == "reply" else draw(json_values)
    text = draw(st.sampled_from(["", " ", "\n\t", "\ufeff", "\u3000"])) + json.dumps(
        document, ensure_ascii=draw(st.booleans())) + draw(st.sampled_from(["", " \r\n", "x"]))
    return text.encode("utf-8")


@settings(max_examples=int(300 * SCALE), deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(status=st.sampled_from([200, 200, 200, 200, 500, 404, 302]), body=bodies(), second_good=st.booleans())
def test_any_reply_gives_a_dict_of_text_lists(http_server, monkeypatch, caplog, status, body, second_good):
    monkeypatch.setattr(setting, "QUIVRA_URL", http_server.url + PATH.lstrip("/"))
    caplog.set_level(logging.WARNING, logger="vesmira.recorder")
    http_server.reset()
    caplog.clear()
    second = (200, b'{"status_code": 0, "result": {"k": "a,b"}}') if second_good else (status, body)
    http_server.reply(PATH, status, body)
    http_server.reply(PATH, *second)

    got = quivra.Quivra("online").question("问句", datetime.date(2024, 1, 2), datetime.date(2024, 2, 3))

    expected, warnings = None, []
    for attempt in ((status, body), second):
        expected, warning = model_attempt(*attempt)
        warnings += [warning] if warning else []
        if expected is not None:
            break
    assert type(got) is dict
    assert all(type(v) is list and all(type(i) is str for i in v) for v in got.values())
    assert got == (expected if expected is not None else {})
    assert list(got) == list(expected or {})
    assert [r.getMessage() for r in caplog.records if r.name == "vesmira.recorder"] == warnings
