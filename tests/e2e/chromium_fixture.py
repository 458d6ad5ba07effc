"""Headless Chromium for the collection tests: started with a DevTools port
and a private profile, its host resolver pointed at the fixture site. Tests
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


@contextlib.contextmanager
def running_chromium(tmp: pathlib.Path, resolver_rules: str):
    """Yields the DevTools URL of a running headless Chromium."""
    exe = chromium_path()
    port = free_port()
    profile = tmp / "chromium-profile"
    proc = subprocess.Popen(
        [exe, *browser_flags(resolver_rules), f"--remote-debugging-port={port}", f"--user-data-dir={profile}",
         "--no-first-run", "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    url = f"http://127.0.0.1:{port}"
    try:
        deadline = time.time() + 30
        while True:
            try:
                with urllib.request.urlopen(url + "/json/version", timeout=1) as r:
                    json.load(r)
                break
            except OSError:
                if proc.poll() is not None or time.time() > deadline:
                    raise RuntimeError("chromium did not open its DevTools port")
                time.sleep(0.2)
        yield url
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(profile, ignore_errors=True)
