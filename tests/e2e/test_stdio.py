"""The stdio service mode: one JSON response line per request line, over a
pipe, until the host closes standard input."""

import json
import os
import subprocess
from e2e_support import SLOWDOWN

HANDSHAKE = {"version": 1, "id": "h1", "method": "system.handshake", "payload": {"client_name": "e2e"}}
HEALTH = {"version": 1, "id": "h2", "method": "system.health", "payload": {}}


def _line(request) -> bytes:
    return (json.dumps(request) + "\n").encode()


def _run(sellbox, data: bytes):
    return subprocess.run([str(sellbox.binary), "stdio"], env=sellbox.env, input=data, capture_output=True,
                          timeout=30 * SLOWDOWN)


def _responses(stdout: bytes):
    return [json.loads(line) for line in stdout.decode().splitlines()]


def test_handshake_health_and_a_bad_line(sellbox):
    r = _run(sellbox, _line(HANDSHAKE) + b"not json\n\n" + _line(HEALTH))
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    hello, bad, health = _responses(r.stdout)
    assert hello["id"] == "h1" and hello["success"] is True
    assert hello["data"]["methods"] == ["system.handshake", "system.health"]
    assert hello["data"]["selected_input_encoding"] == "utf-8"
    assert hello["meta"] == {"stdio_output_contract": "v1"}
    assert bad["success"] is False and "id" not in bad
    assert bad["error"]["reason"] == "invalid_input"
    assert bad["error"]["subreason"] == "stdio_invalid_json"
    assert health == {"version": 1, "id": "h2", "success": True, "data": {"status": "ok"},
                      "meta": {"stdio_output_contract": "v1"}}


def test_each_request_is_answered_before_the_next_is_sent(sellbox):
    proc = subprocess.Popen([str(sellbox.binary), "stdio"], env=sellbox.env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        for request in (HANDSHAKE, HEALTH):
            proc.stdin.write(_line(request))
            proc.stdin.flush()
            assert json.loads(proc.stdout.readline())["id"] == request["id"]
        proc.stdin.close()
        assert proc.wait(timeout=30 * SLOWDOWN) == 0
        assert proc.stdout.read() == b""
    finally:
        proc.kill()
        proc.wait()


def test_utf16le_input_is_answered_in_utf8(sellbox):
    data = "\ufeff" + json.dumps(HANDSHAKE) + "\r\n" + json.dumps(HEALTH) + "\r\n"
    r = _run(sellbox, data.encode("utf-16-le"))
    assert r.returncode == 0, r.stderr
    hello, health = _responses(r.stdout)
    assert hello["data"]["selected_input_encoding"] == "utf-16le"
    assert health["data"] == {"status": "ok"}


def test_empty_input_gives_no_output(sellbox):
    r = _run(sellbox, b"")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")


def test_unwritable_output_fails_with_one_line(sellbox):
    r = subprocess.run(["bash", "-c", f'"{sellbox.binary}" stdio >&-'], env=sellbox.env, input=_line(HEALTH),
                       capture_output=True, timeout=30 * SLOWDOWN)
    assert r.returncode == 70
    assert r.stderr.decode().startswith("sellbox stdio: ")
    assert len(r.stderr.decode().splitlines()) == 1


def test_output_whose_reader_went_away_fails_with_one_line(sellbox):
    # The host closed its reading end: the write fails and the service ends
    # with that failure, the process is not killed by SIGPIPE.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        r = subprocess.run([str(sellbox.binary), "stdio"], env=sellbox.env, input=_line(HANDSHAKE) + _line(HEALTH),
                           stdout=write_end, stderr=subprocess.PIPE, timeout=30 * SLOWDOWN)
    finally:
        os.close(write_end)
    assert r.returncode == 70, r.returncode
    err = r.stderr.decode()
    assert err.startswith("sellbox stdio: ") and len(err.splitlines()) == 1, err
