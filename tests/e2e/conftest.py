"""Shared fixtures of the end-to-end tests: the built binary, an isolated
home and configuration directory per test, a private workspace, and loopback
fakes of the desktop gateway, of the store analytics services and of the RFQ
tools."""

import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

import declared_exits
from e2e_support import SLOWDOWN
from fake_gateway import FakeGateway
from messenger_fake import MessengerFake
from rfq_fake import RFQFake
from store_analytics_fake import StoreAnalyticsFake

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    """Every test's folder (tmp_path) and every temporary file of the suite
    lies under one private folder of this run, removed when it ends: runs
    side by side never meet, and the system's temporary folder keeps nothing
    of them. Workers are given their folders below it; a --basetemp given on
    the command line is kept as given."""
    config.sellbox_exits_dir = declared_exits.records_dir(config)
    declared_exits.install(os.environ.get("SELLBOX_BIN") or ROOT / "build" / "cmd" / "sellbox" / "sellbox")
    if hasattr(config, "workerinput") or config.option.basetemp:
        return
    root = pathlib.Path(tempfile.mkdtemp(prefix="sellbox-e2e-"))
    config.option.basetemp = str(root / "tests")
    # Short: a browser keeps its lock socket below it, and a socket's path
    # has room for about a hundred bytes.
    os.environ["TMPDIR"] = str(root)
    tempfile.tempdir = None  # gettempdir() reads TMPDIR again
    config.sellbox_run_root = root


def pytest_sessionfinish(session, exitstatus):
    """The exits the session's runs ended with, against those `schema`
    declares for each command: an undeclared one fails the session."""
    config = session.config
    folder = getattr(config, "sellbox_exits_dir", None)
    if hasattr(config, "workerinput") or not folder or not any(pathlib.Path(folder).glob("exits-*.jsonl")):
        return
    gateway = FakeGateway()
    gateway.serve_tools([])  # the seed catalog stands in
    gateway.start()
    try:
        scratch = pathlib.Path(tempfile.mkdtemp(prefix="sellbox-e2e-schema-"))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(scratch),
               "SELLBOX_CONFIG_DIR": str(scratch / "config"), "SELLBOX_AGENT_MODE": "1",
               "SELLBOX_TELEMETRY_DISABLED": "1", "LANG": "C.UTF-8", "TARVO_LOCAL_GATEWAY_URL": gateway.url,
               "TARVO_GATEWAY_TOKEN": "test-token"}
        binary = _binary()
        nodes = declared_exits.command_tree(binary, env)
        missing = declared_exits.undeclared(folder, nodes,
                                            lambda path: declared_exits.declared_codes(binary, env, path))
        unsaid, owed = [], []
        if whole_suite_ran(session, exitstatus):
            from unprovoked_exits import NOT_YET, UNPROVOKED
            unsaid = declared_exits.unprovoked(folder, nodes, lambda path: declared_exits.declared_exits(binary, env, path),
                                               {**UNPROVOKED, **NOT_YET})
            owed = ["%s %d: %s" % (path, code, why) for (path, code), why in sorted(NOT_YET.items())]
    finally:
        gateway.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    lines = ["%s ended %d, which its schema does not declare (e.g. sellbox %s)" % (path, code, " ".join(argv))
             for path, code, argv in missing]
    for title, found, fails in (("undeclared exits", lines, True), ("declared exits no test provokes", unsaid, True),
                                ("declared exits owed a test (unprovoked_exits.NOT_YET)", owed, False)):
        if not found:
            continue
        reporter = config.pluginmanager.get_plugin("terminalreporter")
        text = "\n%s:\n" % title + "\n".join(found)
        if reporter is not None:
            reporter.write_line(text, red=fails, yellow=not fails)
        else:
            print(text)
        if fails:
            session.exitstatus = pytest.ExitCode.TESTS_FAILED


REVERSE_ENV = "SELLBOX_E2E_REVERSE_EXITS"


def whole_suite_ran(session, exitstatus):
    """Whether every test of this folder ran, so that an exit no run ended
    with is one no test provokes: no file, node id, -k, -m, --deselect,
    --lf or stepwise narrowing, no early stop, every test passed or skipped.
    SELLBOX_E2E_REVERSE_EXITS=1 asks for the check whatever ran, =0 never."""
    forced = os.environ.get(REVERSE_ENV, "").strip()
    if forced in ("0", "1"):
        return forced == "1"
    config, option = session.config, session.config.option
    if exitstatus != pytest.ExitCode.OK or session.shouldstop or session.shouldfail:
        return False
    if getattr(option, "keyword", "") or getattr(option, "markexpr", "") or getattr(option, "deselect", None):
        return False
    if getattr(option, "lf", False) or getattr(option, "stepwise", False):
        return False
    here = pathlib.Path(__file__).resolve().parent
    invoked = pathlib.Path(config.invocation_params.dir)
    if not config.args or any("::" in str(a) for a in config.args):
        return False
    # This folder, or one above it (pytest then collects all of it).
    for target in config.args:
        path = (invoked / str(target)).resolve()
        if path != here and path not in here.parents:
            return False
    return True


def pytest_unconfigure(config):
    root = getattr(config, "sellbox_run_root", None)
    if root is not None:
        shutil.rmtree(root, ignore_errors=True)
    folder = getattr(config, "sellbox_exits_dir", None)
    if folder and not hasattr(config, "workerinput"):
        shutil.rmtree(folder, ignore_errors=True)


def _binary() -> pathlib.Path:
    env = os.environ.get("SELLBOX_BIN")
    path = pathlib.Path(env) if env else ROOT / "build" / "cmd" / "sellbox" / "sellbox"
    if not path.exists():
        pytest.exit(f"sellbox binary not found at {path}; run `make build` first", returncode=2)
    return path


class Sellbox:
    """Runs the binary with a private HOME and SELLBOX_CONFIG_DIR.

    Agent mode is pinned on unless a test says otherwise, and standard output
    is always a pipe, so the automatic format resolves to JSON."""

    def __init__(self, binary: pathlib.Path, tmp: pathlib.Path):
        self.binary = binary
        self.home = tmp / "home"
        self.config_dir = tmp / "config"
        self.home.mkdir()
        # Relative paths a command writes land here, never in the checkout.
        self.work = tmp / "run-cwd"
        self.work.mkdir()
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "SELLBOX_CONFIG_DIR": str(self.config_dir),
            "SELLBOX_AGENT_MODE": "1",
            "SELLBOX_TELEMETRY_DISABLED": "1",
            "LANG": "C.UTF-8",
            # The run's own temporary folder: what a killed run could not
            # remove goes with the run.
            "TMPDIR": tempfile.gettempdir(),
            # A browser's start stretches with every other bound of the suite.
            "SELLBOX_CHROME_LAUNCH_SECONDS": str(int(20 * SLOWDOWN)),
        }

    def run(self, *args, env=None, input=None, timeout=30 * SLOWDOWN, cwd=None):
        full_env = dict(self.env)
        if env:
            full_env.update(env)
        return subprocess.run(
            [str(self.binary), *args],
            env=full_env,
            cwd=cwd or self.work,
            input=input,
            capture_output=True,
            text=True,
            timeout=timeout,
        )


@pytest.fixture
def sellbox(tmp_path):
    return Sellbox(_binary(), tmp_path)


@pytest.fixture
def gateway():
    server = FakeGateway()
    server.start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def messenger(gateway):
    """The chat messenger fake on the test's gateway; its stalled calls are
    released at the end."""
    fake = MessengerFake(gateway)
    yield fake
    fake.release()


@pytest.fixture
def store_fake():
    server = StoreAnalyticsFake().start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def rfq_fake():
    server = RFQFake().start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def ws(tmp_path):
    """A private workspace root, resolved so that it compares with the paths
    the program prints."""
    root = tmp_path / "ws"
    root.mkdir()
    return root.resolve()
