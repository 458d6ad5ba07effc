"""The desktop agent gateway stand-in (tests/mcp-servers/desktop-gateway.cjs,
Node.js with the npm `ws` package) started for one test, and what it saw."""

import json
import pathlib
import shutil
import subprocess
import time

import pytest
from e2e_support import SLOWDOWN

ROOT = pathlib.Path(__file__).resolve().parents[2]
PEERS = ROOT / "tests" / "mcp-servers"
STANDIN = PEERS / "desktop-gateway.cjs"


def finished(*texts):
    """Steps that append `texts` and finish."""
    return [{"send": {"method": "append", "payload": {"content": t}}} for t in texts] + [
        {"send": {"method": "finished", "payload": {}}}]


class DesktopGateway:
    def __init__(self, tmp: pathlib.Path, steps=None, conversation=None):
        if shutil.which("node") is None or shutil.which("npm") is None:
            pytest.skip("node and npm are not installed")
        # Always through the script: it waits for an install another worker
        # is running, where a look at node_modules could catch it half done.
        subprocess.run([str(ROOT / "scripts" / "install-test-peers.sh")], check=True)
        self.dir = tmp / "standin"
        self.dir.mkdir(exist_ok=True)
        self.record = self.dir / "record.jsonl"
        script = {"steps": steps if steps is not None else finished("ok")}
        if conversation is not None:
            script["conversation"] = conversation
        (self.dir / "script.json").write_text(json.dumps(script))
        self.proc = subprocess.Popen(["node", str(STANDIN), str(self.dir / "script.json"), str(self.record)],
                                     cwd=PEERS, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        try:
            self.port = json.loads(line)["port"]
        except (ValueError, KeyError):
            self.stop()
            pytest.fail(f"stand-in did not start: {line}{self.proc.stdout.read()}")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def env(self):
        return {"TARVO_LOCAL_GATEWAY_URL": self.url, "TARVO_GATEWAY_TOKEN": "test-token"}

    def entries(self, kind=None):
        if not self.record.exists():
            return []
        rows = [json.loads(line) for line in self.record.read_text().splitlines() if line.strip()]
        return [r for r in rows if kind is None or r["kind"] == kind]

    def frames(self, method=None):
        return [r["frame"] for r in self.entries("frame")
                if r["frame"] is not None and (method is None or r["frame"].get("method") == method)]

    def conversations(self):
        return [json.loads(r["body"]) for r in self.entries("http") if r["url"] == "/conversation"]

    def wait_for_frames(self, method, count=1, timeout=10 * SLOWDOWN):
        deadline = time.monotonic() + timeout
        while len(self.frames(method)) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"no {method} frame: {self.entries()}")
            time.sleep(0.02)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5 * SLOWDOWN)
        except subprocess.TimeoutExpired:
            self.proc.kill()
