"""No child outlives the run that started it: the browser of a competitor
collect and the package manager of a site build, stood in for by a static
program that kills its parent, or the run, as its very first act, or that
sends a grandchild out of its session before the run is killed. Nothing of
them is left five seconds later."""

import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

from e2e_support import SLOWDOWN
from test_site_commands import Site, preview_project

FAKE = r"""
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long parent_of(long pid) {
  char path[64], buf[512];
  snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  char *close_paren = strrchr(buf, ')');
  return close_paren ? strtol(close_paren + 4, NULL, 10) : -1;
}

static int is_run(long pid, const char *run) {
  char path[64], exe[PATH_MAX];
  snprintf(path, sizeof path, "/proc/%ld/exe", pid);
  ssize_t n = readlink(path, exe, sizeof exe - 1);
  if (n < 0) return 0;
  exe[n] = 0;
  return strcmp(exe, run) == 0;
}

int main(void) {
  const char *mode = getenv("FAKE_CHILD_MODE");
  const char *run = getenv("FAKE_CHILD_RUN");
  if (strcmp(mode, "kill-parent") == 0) {
    kill(getppid(), SIGKILL);
  } else if (strcmp(mode, "kill-run") == 0) {
    /* The run: the last ancestor that is the program, below what started it. */
    long pid = getppid();
    while (is_run(parent_of(pid), run)) pid = parent_of(pid);
    kill(pid, SIGKILL);
  } else {
    /* A grandchild in a session of its own whose parent has gone. */
    if (fork() == 0) {
      setsid();
      if (fork() == 0) {
        char tmp[PATH_MAX], mark[PATH_MAX];
        snprintf(tmp, sizeof tmp, "%s.t", getenv("FAKE_CHILD_MARK"));
        snprintf(mark, sizeof mark, "%s", getenv("FAKE_CHILD_MARK"));
        FILE *f = fopen(tmp, "w");
        fprintf(f, "%d", getpid());
        fclose(f);
        rename(tmp, mark);
        for (;;) pause();
      }
      _exit(0);
    }
  }
  for (;;) pause();
}
"""


@pytest.fixture(scope="module")
def fake(tmp_path_factory):
    """The stand-in, linked statically where the toolchain can, so it runs
    its first act before any loader work."""
    gcc = shutil.which("gcc") or shutil.which("cc")
    if gcc is None:
        pytest.skip("no C compiler")
    build = tmp_path_factory.mktemp("fake-child")
    (build / "fake.c").write_text(FAKE)
    binary = build / "fake"
    for static in (["-static"], []):
        if subprocess.run([gcc, *static, "-O1", "-o", str(binary), str(build / "fake.c")]).returncode == 0:
            return binary
    pytest.fail("the stand-in does not build")


def survivors(program):
    """Live processes running `program`."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if os.readlink(entry / "exe") != str(program):
                continue
            if (entry / "stat").read_text().rsplit(")", 1)[1].split()[0] in "ZX":
                continue
        except OSError:
            continue
        found.append(int(entry.name))
    return found


def none_left(program):
    """Waits (at most five seconds, stretched like every wait) for no
    process of `program` to run; the pids still running."""
    deadline = time.monotonic() + 5 * SLOWDOWN
    while survivors(program) and time.monotonic() < deadline:
        time.sleep(0.02)
    left = survivors(program)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    return left


def browser_road(sellbox, gateway, tmp_path, program):
    """A collect that launches `program` as its browser."""
    return [str(sellbox.binary), "--format", "json", "workflow", "competitor-analysis", "collect", "--chrome-path",
            str(program), "--cdp-url", "http://127.0.0.1:9", "--product-url",
            "https://www.veltrix.com/product-detail/led-strip-1.html", "--output-dir", str(tmp_path / "out")], {}


def npm_road(sellbox, gateway, tmp_path, program):
    """A site build whose npm is `program`."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    shutil.copy(program, bin_dir / "npm")
    project = preview_project(tmp_path / "prev")
    site = Site(sellbox, gateway, tmp_path)
    return ([str(sellbox.binary), "--format", "json", "ulvo", "storefront", "site-build", "--cwd", str(project)],
            dict(site.env, PATH=str(bin_dir) + ":" + os.environ.get("PATH", "/usr/bin:/bin")))


ROADS = {"browser": browser_road, "npm": npm_road}


def launched(sellbox, road_env, mode, mark=None):
    env = dict(sellbox.env, **road_env, FAKE_CHILD_MODE=mode, FAKE_CHILD_RUN=str(sellbox.binary))
    if mark:
        env["FAKE_CHILD_MARK"] = str(mark)
    return env


@pytest.mark.parametrize("mode", ["kill-parent", "kill-run"])
@pytest.mark.parametrize("road", sorted(ROADS))
def test_a_child_that_kills_its_parent_or_the_run_at_once_never_survives(sellbox, gateway, fake, tmp_path, road,
                                                                         mode):
    argv, road_env = ROADS[road](sellbox, gateway, tmp_path, fake)
    program = pathlib.Path(road_env["PATH"].split(":")[0]) / "npm" if road == "npm" else fake
    env = launched(sellbox, road_env, mode)
    for _ in range(24):
        run = subprocess.run(argv, env=env, cwd=str(sellbox.work), capture_output=True, text=True,
                             timeout=120 * SLOWDOWN)
        assert run.returncode != 0, run.stdout
        assert none_left(program) == [], (road, mode, run.returncode, run.stdout[-400:])
        if mode == "kill-parent":
            # The text says what the child did and what to do.
            assert "killed its parent process" in run.stdout, run.stdout[-600:]
            assert "run the command again" in run.stdout.lower(), run.stdout[-600:]


@pytest.mark.parametrize("road", sorted(ROADS))
def test_a_grandchild_sent_out_of_the_session_ends_with_the_killed_run(sellbox, gateway, fake, tmp_path, road):
    argv, road_env = ROADS[road](sellbox, gateway, tmp_path, fake)
    program = pathlib.Path(road_env["PATH"].split(":")[0]) / "npm" if road == "npm" else fake
    for round_ in range(3):
        mark = tmp_path / ("escaped-%d" % round_)
        proc = subprocess.Popen(argv, env=launched(sellbox, road_env, "setsid", mark), cwd=str(sellbox.work),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60 * SLOWDOWN
        while not mark.exists() and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        assert mark.exists(), "the grandchild never started"
        assert int(mark.read_text()) in survivors(program)
        proc.kill()
        proc.wait(timeout=60 * SLOWDOWN)
        assert none_left(program) == [], road


def run_folders(tmp):
    """The browser folders a collect made in its temporary folder."""
    return sorted(p.name for p in tmp.iterdir()
                  if p.name.startswith(("sellbox-competitor-analysis-chrome-", "sellbox-chrome-")))


SCRIPT = """#!/bin/sh
# A browser that sends a child out of its session, then waits.
setsid sh -c 'echo $$ > "$0.t" && mv "$0.t" "$0" && exec sleep 300' "$FAKE_CHILD_MARK" &
wait
"""


def alive(pid):
    try:
        return pathlib.Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()[0] not in "ZX"
    except OSError:
        return False


def gone_in_5s(pid):
    """Waits (at most five seconds, stretched like every wait) for `pid` to
    end; kills it when it has not."""
    deadline = time.monotonic() + 5 * SLOWDOWN
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    if alive(pid):
        os.kill(pid, signal.SIGKILL)
        return False
    return True


def start_escaping_browser(sellbox, gateway, browser, tmp_path, name, tmp=None):
    """A collect whose browser sends a grandchild out of its session, once
    that grandchild runs (its pid); with a temporary folder of its own (or
    `tmp`)."""
    argv, road_env = browser_road(sellbox, gateway, tmp_path, browser)
    if tmp is None:
        tmp = tmp_path / ("tmp-" + name)
        tmp.mkdir()
    mark = tmp_path / ("escaped-" + name)
    env = dict(launched(sellbox, road_env, "setsid", mark), TMPDIR=str(tmp))
    proc = subprocess.Popen(argv, env=env, cwd=str(sellbox.work), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    deadline = time.monotonic() + 60 * SLOWDOWN
    while not mark.exists() and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    assert mark.exists(), "the grandchild never started"
    pid = int(mark.read_text())
    assert alive(pid)
    return proc, tmp, pid


@pytest.mark.parametrize("kind", ["program", "script"])
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGKILL], ids=lambda s: s.name)
def test_a_browser_grandchild_out_of_the_session_ends_however_the_run_ends(sellbox, gateway, fake, tmp_path, sig,
                                                                           kind):
    """Stopped by a signal it can catch, the run ends with its signal's code
    and leaves neither a process nor a folder; killed outright, the folders it
    could not remove are removed by the next collect that starts a browser."""
    browser = fake
    if kind == "script":
        browser = tmp_path / "browser.sh"
        browser.write_text(SCRIPT)
        browser.chmod(0o755)
    proc, tmp, pid = start_escaping_browser(sellbox, gateway, browser, tmp_path, sig.name)
    assert run_folders(tmp) != []
    proc.send_signal(sig)
    out, _ = proc.communicate(timeout=60 * SLOWDOWN)
    assert proc.returncode == (-sig if sig == signal.SIGKILL else 128 + sig), out[-400:]
    assert gone_in_5s(pid), "the browser's grandchild outlived the run"
    assert none_left(fake) == []
    if sig != signal.SIGKILL:
        assert run_folders(tmp) == []
        return
    left = run_folders(tmp)
    assert left != []
    again, tmp_again, pid = start_escaping_browser(sellbox, gateway, browser, tmp_path, sig.name + "-again", tmp)
    assert not set(left) & set(run_folders(tmp_again)), "the killed run's folders are still there"
    again.kill()
    again.communicate(timeout=60 * SLOWDOWN)
    assert gone_in_5s(pid)
    assert none_left(fake) == []
