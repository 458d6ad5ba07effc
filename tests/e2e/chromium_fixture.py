"""Headless Chromium for the collection tests: started on a DevTools port it
chooses itself and a private profile, its host resolver pointed at the fixture site. Tests
skip with "chromium not installed" when there is no browser."""

import contextlib
import json
import os
import pathlib
import shutil
import socket
import subprocess
import time
import urllib.request

import pytest
from e2e_support import SLOWDOWN


def chromium_path() -> str:
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    pytest.skip("chromium not installed")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def browser_flags(resolver_rules: str):
    # CI runs as root, where Chromium refuses its sandbox.
    return ["--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--ignore-certificate-errors",
            f"--host-resolver-rules={resolver_rules}"]


def write_wrapper(tmp: pathlib.Path, resolver_rules: str) -> pathlib.Path:
    """A --chrome-path for managed launches: the engine's own flags plus
    ours."""
    wrapper = tmp / "chromium-wrapper.sh"
    flags = " ".join(f"'{f}'" for f in browser_flags(resolver_rules))
    wrapper.write_text(f"#!/bin/sh\nexec '{chromium_path()}' {flags} \"$@\"\n")
    wrapper.chmod(0o755)
    return wrapper


# Only against a browser that hangs for good: a slow start on a busy machine
# is waited for, since Chromium says when its port is open.
HUNG_AFTER = 600


def devtools_port(profile: pathlib.Path, proc, port: int) -> int:
    """The port Chromium bound: for port 0, from the DevToolsActivePort file
    it writes into its profile once the DevTools server listens; a fixed
    port (no such file then) once it answers."""
    marker = profile / "DevToolsActivePort"
    started = time.monotonic()
    while True:
        try:
            if port:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/version", timeout=5 * SLOWDOWN) as r:
                    json.load(r)
                return port
            first = marker.read_text().splitlines()[0]
            if first.strip():
                return int(first)
        except (OSError, IndexError, ValueError):
            pass  # not listening or not written yet, or written halfway
        if proc.poll() is not None:
            raise RuntimeError(f"chromium exited ({proc.returncode}) before opening its DevTools port")
        if time.monotonic() - started > HUNG_AFTER:
            raise RuntimeError("chromium did not open its DevTools port")
        time.sleep(0.05)


@contextlib.contextmanager
def running_chromium(tmp: pathlib.Path, resolver_rules: str, port: int = 0):
    """Yields the DevTools URL of a running headless Chromium. Port 0 (the
    default) lets Chromium choose one, so no other process can take it first."""
    exe = chromium_path()
    profile = tmp / "chromium-profile"
    proc = subprocess.Popen(
        [exe, *browser_flags(resolver_rules), f"--remote-debugging-port={port}", f"--user-data-dir={profile}",
         "--no-first-run", "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        url = f"http://127.0.0.1:{devtools_port(profile, proc, port)}"
        # The port file comes once the socket listens; the version answer shows it serves.
        with urllib.request.urlopen(url + "/json/version", timeout=30 * SLOWDOWN) as r:
            json.load(r)
        yield url
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10 * SLOWDOWN)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(profile, ignore_errors=True)
