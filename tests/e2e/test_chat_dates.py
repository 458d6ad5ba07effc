"""Date anchors and buyer silence of the chat-analysis group: what an agent
gets from `get-date` and `calc-silence` for the current time in China
Standard Time, and how bad input is refused."""

import datetime
import json
import re
import time

import pytest

from e2e_support import lifted_data as _data

CST = datetime.timezone(datetime.timedelta(hours=8))


def _error(result):
    return json.loads(result.stdout)["error"]


def _cst_date(ms, days_back=0):
    t = datetime.datetime.fromtimestamp(ms / 1000, CST) - datetime.timedelta(days=days_back)
    return t.strftime("%Y-%m-%d")


def test_get_date_anchors_follow_its_own_timestamp(sellbox):
    before = int(time.time() * 1000)
    data = _data(sellbox.run("workflow", "chat-analysis", "get-date"))
    after = int(time.time() * 1000)
    ms = int(data["timestamp_ms"])
    assert re.fullmatch(r"\d{13}", data["timestamp_ms"]) and before <= ms <= after
    for key, back in [("today", 0), ("yesterday", 1), ("seven_days_ago", 7), ("thirty_days_ago", 30)]:
        assert data[key] == _cst_date(ms, back), key
    now = datetime.datetime.fromtimestamp(ms / 1000, CST)
    assert data["weekday"] == now.strftime("%A")
    assert re.fullmatch(r"\d{4}年闰?[正二三四五六七八九十冬腊]月(初|十|廿|二十|三十)[一二三四五六七八九十]?",
                        data["lunar_date"]), data["lunar_date"]
    assert re.fullmatch(r"[甲乙丙丁戊己庚辛壬癸][子丑寅卯辰巳午未申酉戌亥]年（.年）", data["lunar_ganzhi"])
    assert data["current_time"] == (f"{now:%Y-%m-%d %H:%M:%S} {data['weekday']} "
                                    f"农历{data['lunar_date']} {data['lunar_ganzhi']}")
    assert "n_days_ago" not in data


def test_get_date_day_offsets(sellbox):
    data = _data(sellbox.run("workflow", "chat-analysis", "get-date", "--days", "1,3", "--days", "3",
                             "--days=-2"))
    ms = int(data["timestamp_ms"])
    assert data["n_days_ago"] == {"1": _cst_date(ms, 1), "3": _cst_date(ms, 3), "-2": _cst_date(ms, -2)}

    bad = sellbox.run("workflow", "chat-analysis", "get-date", "--days", "x")
    assert bad.returncode != 0


def test_calc_silence_classifies_one_timestamp_and_a_buyer_map(sellbox):
    now = int(time.time() * 1000)
    hour = 3600 * 1000
    data = _data(sellbox.run("workflow", "chat-analysis", "calc-silence", "--timestamp-ms", f" {now - 13 * hour} "))
    assert (data["silence_level"], data["scenario"]) == ("light", "activate-marketing")
    assert data["silence_label"] == "轻度沉寂（12h~3天）"
    assert data["buyer_last_msg_timestamp_ms"] == str(now - 13 * hour)
    assert isinstance(data["now_timestamp_ms"], str) and 13.0 <= data["diff_hours"] <= 13.1
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", data["now"])

    buyers = {"ann": now - 2 * hour, "bob": str(now - 10 * 24 * hour), "cy": True, "dee": 1767225600}
    data = _data(sellbox.run("workflow", "chat-analysis", "calc-silence", "--stdin", input=json.dumps(buyers)))
    assert set(data) == set(buyers)
    assert (data["ann"]["silence_level"], data["ann"]["scenario"]) == ("active", "deal-assist")
    assert data["bob"]["silence_level"] == "heavy"
    assert data["cy"] == {"error": "not an integer: bool"}
    assert data["dee"]["silence_level"] == "dormant"  # seconds read as milliseconds

    assert _data(sellbox.run("workflow", "chat-analysis", "calc-silence", "--stdin", input="null")) == {}


def test_calc_silence_writes_into_a_new_output_directory(sellbox, tmp_path):
    target = tmp_path / "out" / "nested" / "silence.json"
    r = sellbox.run("workflow", "chat-analysis", "calc-silence", "--timestamp-ms", "1767225600000",
                    "--output", str(target))
    assert r.returncode == 0, r.stdout + r.stderr
    written = json.loads(target.read_text())
    assert written["data"]["silence_level"] == "dormant"


@pytest.mark.parametrize("args, stdin, code, reason", [
    (["--timestamp-ms", "1", "--stdin"], None, 39, "conflicting_flags"),
    ([], None, 33, "missing_required_parameter"),
    (["--timestamp-ms", "   "], None, 33, "missing_required_parameter"),
    (["--timestamp-ms", "17e11"], None, 30, "invalid_parameter_value"),
    (["--stdin"], "[1, 2]", 30, "invalid_parameter_value"),
    (["--stdin"], "{", 30, "invalid_parameter_value"),
])
def test_calc_silence_input_errors(sellbox, args, stdin, code, reason):
    r = sellbox.run("workflow", "chat-analysis", "calc-silence", *args, input=stdin)
    assert r.returncode == code, r.stdout + r.stderr
    assert _error(r)["reason"] == reason
    if "--stdin" in args and "--timestamp-ms" not in args:
        assert ("calc-silence stdin must contain a JSON object mapping buyer names to timestamp_ms: "
                in _error(r)["message"])
