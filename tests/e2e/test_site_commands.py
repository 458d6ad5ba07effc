"""The site commands below `ulvo storefront`: creating projects from the
built-in template and from a template the gateway's tool delivers as a zip
archive, adding features, updating the site manifest, the doctor report and
managed previews of a fixture project whose dev script is a tiny Node
server; and one real road through the public npm registry."""

import base64
import hashlib
import io
import json
import os
import pathlib
import shutil
import signal
import subprocess
import time
import urllib.request
import zipfile

import pytest

from e2e_support import SLOWDOWN, error_with, install_from_registry, machine_lock, npm_registry_usable, ok_data, reported_failure

SITE_COMMANDS = [
    "site-create", "site-add", "site-doctor", "site-detect", "site-manifest-update", "site-install", "site-build",
    "site-preview-start", "site-preview-stop", "site-preview-logs", "site-preview-status", "site-preview-restart",
    "get-company-id", "site-publish", "site-page-version-list", "site-recoverable-pages", "site-version-retrieve",
]


class Site:
    """Runs `sellbox ulvo storefront <command>` with a private site-builder
    temporary root, system temporary directory and plugin root."""

    def __init__(self, sellbox, gateway, tmp_path):
        self.sellbox = sellbox
        self.gateway = gateway
        self.tmp = tmp_path / "tmp"
        self.sb_tmp = tmp_path / "sbtmp"
        self.plugin = tmp_path / "plugin"
        for d in (self.tmp, self.sb_tmp, self.plugin):
            d.mkdir()
        self.env = dict(gateway.env(), TMPDIR=str(self.tmp), TARVO_SITE_BUILDER_TMP=str(self.sb_tmp),
                        TARVO_SITE_BUILDER_PLUGIN_ROOT=str(self.plugin))

    def run(self, command, *args, env=None, timeout=60 * SLOWDOWN):
        full = dict(self.env, **(env or {}))
        return self.sellbox.run("--format", "json", "ulvo", "storefront", command, *args, env=full, timeout=timeout)

    def ok(self, command, *args, **kw):
        return ok_data(self.run(command, *args, **kw))

    def leftovers(self):
        return [p.name for p in self.tmp.iterdir() if p.name.startswith("site-create-tpl-")]


@pytest.fixture
def site(sellbox, gateway, tmp_path):
    return Site(sellbox, gateway, tmp_path)


def error_of(r, code=70):
    return error_with(r, code)


def test_storefront_help_lists_the_site_commands(site):
    r = site.sellbox.run("ulvo", "storefront", "--help", env=site.env)
    assert r.returncode == 0, r.stdout + r.stderr
    for name in SITE_COMMANDS:
        assert "\n  " + name + " " in r.stdout, name


def test_flag_refusals_reach_the_agent(site):
    for command, args, text in [
        ("site-add", [], "--cwd is required"),
        ("site-install", [], "--cwd is required"),
        ("site-add", ["--cwd", "x"], "--feature or --features is required. Available: stripe-checkout, "
                                     "supabase-basic, supabase-stripe-orders, supabase-stripe-subscriptions, "
                                     "supabase-edge-functions"),
    ]:
        # A left-out flag is 33, as in every family.
        err = error_with(site.run(command, *args), 33, "missing_required_parameter")
        assert text in err["message"]
        assert err["next_action"] in (text, "Pass --cwd <site project directory>, then retry."), err


def test_publishing_commands_refuse_missing_flags_without_calling_anything(site):
    for name, args, text in [
        ("site-publish", [], "--cwd is required"),
        ("site-publish", ["--cwd", "x"], "--publish-type is required"),
        ("site-version-retrieve", [], "--page-id is required"),
        ("site-version-retrieve", ["--page-id", "1"], "--output-dir is required"),
    ]:
        err = error_with(site.run(name, *args), 33, "missing_required_parameter")
        assert text in err["message"] and err["next_action"].startswith("Pass " + text.split()[0]), err
    assert site.gateway.tool_calls() == []


# --- creation ---------------------------------------------------------------

def test_create_from_the_built_in_template(site, tmp_path):
    target = tmp_path / "ws" / "shop"
    data = site.ok("site-create", "--target", str(target))
    assert data["code"] == "CREATE_OK" and data["ok"] is True
    assert data["template"] == "react-vite-base"
    assert data["filesCopied"] == 17
    assert "features" not in data and "remoteOrigin" not in data
    project = data["project"]
    assert project["packageManager"] == "npm" and project["isReactVite"] is True
    manifest = json.loads((target / ".tarvo-site.json").read_text())
    assert manifest["siteId"] == manifest["name"] == "shop"
    assert "remoteOrigin" not in manifest
    assert site.gateway.tool_calls() == []
    assert site.leftovers() == []


def template_zip(extra=()):
    """A small React + Vite template with a directory entry and `extra`
    (name, bytes) entries."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("src/", "")
        z.writestr("package.json", json.dumps({
            "name": "remote-tpl", "private": True, "type": "module", "scripts": {"dev": "vite"},
            "dependencies": {"react": "^19.1.0"}, "devDependencies": {"vite": "^6.3.5"}}))
        z.writestr("index.html", "<div id=root></div>")
        z.writestr("src/main.tsx", "export {}\n")
        for name, body in extra:
            z.writestr(name, body)
    return buf.getvalue()


def tool_replies(site, handlers):
    """Answers each proxied tool call by its name through handlers[name]."""
    def answer(request):
        body = json.loads(request.body)
        return handlers[body["name"]](body["arguments"])
    site.gateway.reply("POST", "/mcp/proxy", 200, answer)


SHAPES = {
    "enveloped": lambda result: {"success": True, "data": {"content": [
        {"type": "text", "text": json.dumps({"result": result})}]}},
    "bare": lambda result: {"result": result},
    "in data": lambda result: {"data": {"result": result}},
}


@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_create_from_a_remote_template(site, tmp_path, shape):
    archive = template_zip([("../evil.txt", "x"), ("/abs.txt", "y"), ("notes..txt", "z")])
    tool_replies(site, {"get_template_files": lambda args: SHAPES[shape](
        {"zip_base64": base64.b64encode(archive).decode(), "template_id": "t1"})})
    target = tmp_path / "ws" / "remote-shop"
    r = site.run("site-create", "--target", str(target), "--template-id", "asked")
    data = ok_data(r)
    assert [c["name"] for c in site.gateway.tool_calls()] == ["get_template_files"]
    assert site.gateway.tool_calls()[0]["arguments"] == {"template_id": "asked"}
    assert "[site-create] fetching template files via MCP (template_id=asked)...\n" in r.stderr
    assert "[site-create] skipping unsafe zip entry: ../evil.txt\n" in r.stderr
    assert "[site-create] skipping unsafe zip entry: notes..txt\n" in r.stderr
    assert r.stderr.count("[site-create] extracted 3 files from template zip\n") == 1
    assert "/t1 (template_id=t1)\n" in r.stderr
    assert data["template"] == "t1" and data["filesCopied"] == 3
    assert sorted(str(p.relative_to(target)) for p in target.rglob("*") if p.is_file()) == [
        ".tarvo-site.json", "index.html", "package.json", "src/main.tsx"]
    digest = hashlib.sha256(archive).hexdigest()
    assert data["remoteOrigin"]["sha256"] == digest
    assert json.loads((target / ".tarvo-site.json").read_text())["remoteOrigin"]["sha256"] == digest
    assert not (tmp_path / "ws" / "evil.txt").exists()
    assert site.leftovers() == []


def test_a_remote_template_without_its_id_takes_the_requested_one(site, tmp_path):
    archive = template_zip()
    tool_replies(site, {"get_template_files": lambda args: {"result": {"zip_base64": base64.b64encode(archive).decode()}}})
    data = site.ok("site-create", "--target", str(tmp_path / "ws" / "s2"), "--template-id", "asked")
    assert data["template"] == "asked"


@pytest.mark.parametrize("reply, message, code", [
    ({"result": {"zip_base64": base64.b64encode(template_zip()).decode(), "template_id": ".."}}, '".."', 12),
    ({"result": {"zip_base64": base64.b64encode(template_zip()).decode(), "template_id": "a/b"}}, "a/b", 12),
    # The gateway's answer holds no template: its fault, with a step to take.
    ("not json at all", "result not found in MCP response", 12),
    ({"ok": True}, "result not found in MCP response", 12),
    ({"result": {"zip_base64": ""}}, "zip_base64 is empty in MCP response", 12),
    # The service refused to hand the template over.
    ({"success": True, "data": {"isError": True, "content": [{"type": "text", "text": "template t is withdrawn"}]}},
     "template t is withdrawn", 11),
])
def test_remote_template_refusals_leave_nothing(site, tmp_path, reply, message, code):
    tool_replies(site, {"get_template_files": lambda args: reply.encode() if isinstance(reply, str) else reply})
    target = tmp_path / "ws" / "shop"
    r = site.run("site-create", "--target", str(target), "--template-id", "t")
    err = error_with(r, code)
    assert message in err["message"], r.stdout
    if code == 12:
        assert err["reason"] == "mcp_invalid_response" and "--template-id" in err["next_action"], err
    if code == 11:
        assert err["reason"] == "mcp_upstream_rejected", err
    assert not target.exists()
    assert site.leftovers() == []


def test_creation_refusals(site, tmp_path):
    ws = tmp_path / "ws"
    (ws / "taken").mkdir(parents=True)
    err = error_with(site.run("site-create", "--target", str(ws / "taken")), 30, "site_target_exists")
    assert "directory already exists: %s" % (ws / "taken") in err["message"]
    err = error_with(site.run("site-create", "--target", str(ws / "my shop")), 30, "invalid_parameter_value")
    assert "target dir name must match [A-Za-z0-9._-]+ (used as siteId): my shop" in err["message"]
    assert not (ws / "my shop").exists()
    inner = ws / "inner"
    inner.mkdir()
    for variable in ("TARVO_WORKSPACE_DIR", "WORKSPACE_DIR"):
        err = error_with(site.run("site-create", "--target", str(ws / "outside"), env={variable: str(inner)}), 30)
        assert err["message"].endswith("create target must be under the configured workspace root from " + variable)
    assert not (ws / "outside").exists()
    # A target refused is refused before any template is fetched.
    tool_replies(site, {"get_template_files": lambda args: {"result": {
        "zip_base64": base64.b64encode(template_zip()).decode()}}})
    error_with(site.run("site-create", "--target", str(ws / "taken"), "--template-id", "t"), 30, "site_target_exists")
    assert site.gateway.tool_calls() == []
    assert site.leftovers() == []


# --- features and the manifest ------------------------------------------------

def feature(site, name, manifest, files=None):
    root = site.plugin / "templates" / "features" / name
    (root / "files").mkdir(parents=True)
    (root / "manifest.json").write_text(json.dumps(dict(manifest, id=name)))
    for rel, text in (files or {}).items():
        path = root / "files" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def fixture_features(site):
    feature(site, "supabase-basic", {
        "packageDependencies": {"@supabase/supabase-js": "^2.49.0"},
        "env": {"VITE_SUPABASE_URL": "https://example.supabase.co", "SUPABASE_SERVICE_ROLE_KEY": ""},
    }, {"src/lib/supabase.ts": "export const client = 1\n"})
    feature(site, "supabase-stripe-orders", {"dependencies": ["supabase-basic"],
                                             "env": {"STRIPE_SECRET_KEY": ""}},
            {"src/orders.ts": "export const orders = 1\n"})
    # Two features that need each other.
    feature(site, "stripe-checkout", {"dependencies": ["supabase-stripe-subscriptions"],
                                      "env": {"STRIPE_PUBLISHABLE_KEY": ""}},
            {"src/App.tsx": "export default function App() { return null }\n"})
    feature(site, "supabase-stripe-subscriptions", {"dependencies": ["stripe-checkout"]})
    feature(site, "supabase-edge-functions", {"overwrites": ["src/App.tsx"]},
            {"src/App.tsx": "// edge\n"})


def test_site_add_applies_dependencies_first_and_guards_files(site, tmp_path):
    fixture_features(site)
    project = tmp_path / "ws" / "shop"
    site.ok("site-create", "--target", str(project))
    data = site.ok("site-add", "--cwd", str(project), "--features", "supabase-stripe-orders")
    assert (data["ok"], data["code"]) == (True, "ADD_OK")
    features = data["features"]
    assert features["applied"] == ["supabase-basic", "supabase-stripe-orders"]
    assert features["filesCopied"] == 2
    assert features["packageDependenciesAdded"] == ["@supabase/supabase-js@^2.49.0"]
    assert json.loads((project / "package.json").read_text())["dependencies"]["@supabase/supabase-js"] == "^2.49.0"
    env = (project / ".env.example").read_text()
    public = env.index("# Public frontend env")
    server = env.rindex("# Server-only env names")
    assert env.index("VITE_SUPABASE_URL=") > public
    assert env.index("SUPABASE_SERVICE_ROLE_KEY=") > server and env.index("STRIPE_SECRET_KEY=") > server

    # Applied again: identical files are skipped, nothing is added twice.
    again = site.ok("site-add", "--cwd", str(project), "--feature", "supabase-basic")["features"]
    assert again["filesSkipped"] == ["src/lib/supabase.ts"]
    assert again["filesCopied"] == 0 and again["envKeysAdded"] is None
    assert (project / ".env.example").read_text() == env

    # A cycle ends; a differing file is refused without --force...
    err = error_with(site.run("site-add", "--cwd", str(project), "--feature", "stripe-checkout"), 30,
                     "site_file_conflict")
    assert "feature file would overwrite existing file: App.tsx (use --force to override)" in err["message"]
    assert "--force" in err["next_action"]
    # ...replaced with it, or when the feature lists it in its overwrites.
    forced = site.ok("site-add", "--cwd", str(project), "--feature", "stripe-checkout", "--force")["features"]
    assert forced["applied"] == ["supabase-stripe-subscriptions", "stripe-checkout"]
    assert forced["filesOverwritten"] == ["src/App.tsx"]
    listed = site.ok("site-add", "--cwd", str(project), "--feature", "supabase-edge-functions")["features"]
    assert listed["filesOverwritten"] == ["src/App.tsx"]

    err = error_with(site.run("site-add", "--cwd", str(project), "--feature", "paypal"), 30, "invalid_parameter_value")
    assert "feature must be one of: stripe-checkout, supabase-basic" in err["message"]


def test_site_add_into_a_plain_directory(site, tmp_path):
    fixture_features(site)
    plain = tmp_path / "plain"
    plain.mkdir()
    err = error_with(site.run("site-add", "--cwd", str(plain), "--feature", "supabase-basic"), 30, "site_not_a_project")
    assert "--allow-non-project" in err["next_action"]
    assert list(plain.iterdir()) == []
    data = site.ok("site-add", "--cwd", str(plain), "--feature", "supabase-basic", "--allow-non-project")
    assert data["features"]["packageDependenciesAdded"] is None
    assert not (plain / "package.json").exists()
    # A new example file gets only the sections it needs, one blank line apart.
    sections = sorted((plain / ".env.example").read_text().strip("\n").split("\n\n"))
    assert sections == [
        "# Public frontend env (safe to expose only after provider access/RLS is configured)\n"
        "VITE_SUPABASE_URL=https://example.supabase.co",
        "# Server-only env names (never paste values in chat; set in .env.local or provider env UI)\n"
        "SUPABASE_SERVICE_ROLE_KEY=",
    ]


def test_manifest_updates(site, tmp_path):
    project = tmp_path / "ws" / "shop"
    site.ok("site-create", "--target", str(project))
    data = site.ok("site-manifest-update", "--cwd", str(project), "--supabase-url", "https://abcdref.supabase.co/")
    supabase = data["value"]["integrations"]["supabase"]
    assert supabase["projectUrl"] == "https://abcdref.supabase.co" and supabase["projectRef"] == "abcdref"
    assert data["value"]["databaseUrl"] == "https://abcdref.supabase.co"
    first = supabase["connectedAt"]

    data = site.ok("site-manifest-update", "--cwd", str(project), "--database-url",
                   "  postgres://db.example.com:5432/shop  ")
    assert data["value"]["databaseUrl"] == "postgres://db.example.com:5432/shop"
    assert data["value"]["integrations"]["supabase"]["connectedAt"] == first

    # Credentials never reach the file or the output.
    r = site.run("site-manifest-update", "--cwd", str(project), "--database-url",
                 "postgres://admin:hunter2@db.example.com/shop")
    assert "hunter2" not in r.stdout + r.stderr
    assert "hunter2" not in (project / ".tarvo-site.json").read_text()

    for args, text, code in [
        (["--supabase-url", "https://abcdref.supabase.co/?apikey=1"], "not keys, tokens, passwords", 30),
        (["--supabase-url", "http://abcdref.supabase.co"], "must be a public https://<project-ref>.supabase.co", 30),
        ([], "manifest:update requires --supabase-url", 33),
    ]:
        err = error_with(site.run("site-manifest-update", "--cwd", str(project), *args), code)
        assert text in err["message"], args
        assert err["next_action"].startswith("Pass --"), err
    err = error_with(site.run("site-manifest-update", "--cwd", str(tmp_path), "--database-url", "x"), 30,
                     "site_manifest_missing")
    assert ".tarvo-site.json not found under cwd" in err["message"]


# --- detect and doctor --------------------------------------------------------

def test_detect_and_doctor(site, tmp_path):
    project = tmp_path / "proj"
    (project / "node_modules" / "dep").mkdir(parents=True)
    (project / "package.json").write_text(json.dumps({"scripts": {"dev": "vite"},
                                                      "dependencies": {"react": "1", "vite": "1"}}))
    key = "sk_live_" + "a1B2c3D4e5F6g7H8i9J0"
    (project / "node_modules" / "dep" / "index.js").write_text("const k = '%s'\n" % key)
    data = site.ok("site-detect", "--cwd", str(project))
    assert data["ok"] is True and data["project"]["isReactVite"] is True

    doctor = site.ok("site-doctor", "--cwd", str(project))
    assert doctor["secretHygiene"]["findings"] is None
    node = subprocess.run(["node", "--version"], capture_output=True, text=True)
    assert doctor["node"]["installed"] is (node.returncode == 0)
    if node.returncode == 0:
        assert doctor["node"]["version"] == node.stdout.strip()
    assert set(doctor["packageManagers"]) == {"npm", "pnpm", "yarn", "bun"}

    for i in range(60):
        (project / "src").mkdir(exist_ok=True)
        (project / "src" / ("f%02d.ts" % i)).write_text("export const k = '%s'\n" % key)
    doctor = site.ok("site-doctor", "--cwd", str(project))
    findings = doctor["secretHygiene"]["findings"]
    assert len(findings) == 50
    assert key not in json.dumps(doctor)


# --- managed previews -----------------------------------------------------------

FIXTURE = pathlib.Path(__file__).resolve().parent / "fixtures" / "site_preview"

# A preview takes the first free port from 5174 on, checked before its server
# binds it: two previews started at once may pick the same one, so the tests
# that start one run on one worker, one after another, and a second run of
# the suite on this machine waits for them (the ports are the machine's).
def PREVIEW_PORTS(test):
    return pytest.mark.xdist_group("site-preview-ports")(pytest.mark.usefixtures("preview_ports")(test))


@pytest.fixture(scope="module")
def preview_ports():
    with machine_lock("site-preview-ports"):
        yield


def preview_project(root, dev=None):
    """A copy of the fixture project whose dev script is a tiny Node server."""
    shutil.copytree(FIXTURE, root)
    if dev:
        pkg = json.loads((root / "package.json").read_text())
        pkg["scripts"]["dev"] = dev
        (root / "package.json").write_text(json.dumps(pkg))
    return root


def processes(project):
    path = project / ".tarvo" / "site-builder" / "processes.json"
    return json.loads(path.read_text()) if path.exists() else {}


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A child of nobody here, so no zombie of ours: /proc tells a zombie apart.
    try:
        return pathlib.Path("/proc/%d/stat" % pid).read_text().split(") ")[1][0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


def wait_dead(pid, timeout=10 * SLOWDOWN):
    deadline = time.monotonic() + timeout
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not alive(pid)


@pytest.fixture
def previews():
    """Projects whose previews are stopped (by process group) after the test."""
    started = []
    yield started
    for pid in started:
        try:
            os.killpg(pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass


@PREVIEW_PORTS
def test_preview_lifecycle(site, tmp_path, previews):
    project = preview_project(tmp_path / "prev")
    started = site.ok("site-preview-start", "--cwd", str(project), timeout=60 * SLOWDOWN)
    previews.append(started["pid"])
    assert started["code"] == "PREVIEW_STARTED" and started["ready"] is True
    assert not started["url"].endswith(":5173"), "the reserved port is passed over"
    assert b"site preview fixture" in urllib.request.urlopen(started["url"], timeout=5 * SLOWDOWN).read()
    assert (project / ".tarvo" / "site-builder" / "active-preview.txt").read_text() == started["url"]
    assert processes(project)["vite"]["pid"] == started["pid"]

    again = site.ok("site-preview-start", "--cwd", str(project))
    assert again["code"] == "ALREADY_RUNNING" and again["pid"] == started["pid"]

    restarted = site.ok("site-preview-restart", "--cwd", str(project))
    assert restarted["code"] == "PREVIEW_RESTARTED" and restarted["stopped"]["code"] == "STOPPED"
    assert wait_dead(started["pid"])
    started = restarted["started"]
    previews.append(started["pid"])
    assert started["code"] == "PREVIEW_STARTED" and started["ready"] is True

    status = site.ok("site-preview-status", "--cwd", str(project))
    assert status["count"] == 1 and status["previews"][0]["running"] is True
    everywhere = site.ok("site-preview-status", "--all")
    assert everywhere["code"] == "GLOBAL_PREVIEW_STATUS"
    assert everywhere["registry"] == str(site.sellbox.home / ".tarvo" / "site-builder" / "global-previews.json")
    assert [p["pid"] for p in everywhere["previews"]] == [started["pid"]]

    logs = site.ok("site-preview-logs", "--cwd", str(project))
    assert logs["running"] is True and "fixture: listening on " + started["url"] in logs["logTail"]

    stopped = site.ok("site-preview-stop", "--cwd", str(project), "--mode", "")
    assert stopped["code"] == "STOPPED" and stopped["name"] == "vite"
    assert wait_dead(started["pid"])
    assert processes(project) == {}
    assert not (project / ".tarvo" / "site-builder" / "active-preview.txt").exists()
    assert site.ok("site-preview-stop", "--cwd", str(project))["code"] == "NOT_RUNNING"
    assert site.ok("site-preview-status", "--all")["previews"] is None


@PREVIEW_PORTS
def test_a_stale_entry_is_removed_and_a_host_process_is_left_alone(site, tmp_path, previews):
    project = preview_project(tmp_path / "prev")
    started = site.ok("site-preview-start", "--cwd", str(project))
    previews.append(started["pid"])
    # The host's own processes are never stopped.
    refused = reported_failure(site.run("site-preview-stop", "--cwd", str(project),
                                        env={"TARVO_SITE_BUILDER_HOST_PROCESS_KEYWORDS": "NPM RUN DEV"}))
    assert refused["code"] == "HOST_PROCESS_REFUSED" and refused["ok"] is False
    assert refused["matchedKeyword"] == "NPM RUN DEV"
    assert alive(started["pid"]) and "vite" in processes(project)
    # Once the server is gone, its entry is only cleaned up.
    os.killpg(started["pid"], signal.SIGKILL)
    assert wait_dead(started["pid"])
    stale = site.ok("site-preview-stop", "--cwd", str(project))
    assert stale["code"] == "STALE_REMOVED"
    assert processes(project) == {}


@PREVIEW_PORTS
def test_registry_falls_back_when_home_cannot_be_written(site, tmp_path, previews):
    project = preview_project(tmp_path / "prev")
    home = tmp_path / "blocked-home"
    home.mkdir()
    (home / ".tarvo").write_text("a file where the state directory would go")
    env = {"HOME": str(home)}
    started = site.ok("site-preview-start", "--cwd", str(project), env=env)
    previews.append(started["pid"])
    status = site.ok("site-preview-status", "--all", env=env)
    assert status["registry"] == str(site.sb_tmp / "global-previews.json")
    assert [p["pid"] for p in status["previews"]] == [started["pid"]]
    assert site.ok("site-preview-stop", "--cwd", str(project), env=env)["code"] == "STOPPED"
    assert site.ok("site-preview-status", "--all", env=env)["previews"] is None


@PREVIEW_PORTS
def test_a_dev_script_that_exits_at_once(site, tmp_path):
    project = preview_project(tmp_path / "prev", dev="node server.js --exit-at-once")
    r = site.run("site-preview-start", "--cwd", str(project))
    err = error_with(r, 30, "site_preview_not_ready")
    assert "preview process exited before becoming ready: " in err["message"]
    assert "site-preview-logs --cwd" in err["next_action"]
    assert "hunter2" not in r.stdout + r.stderr
    assert "vite" not in processes(project)
    # The log keeps what the server said; what is shown of it is redacted.
    logs = site.ok("site-preview-logs", "--cwd", str(project))
    assert logs["running"] is False and "fixture: boot failed" in logs["logTail"]
    assert "hunter2" not in logs["logTail"]


def test_preview_refusals(site, tmp_path):
    project = preview_project(tmp_path / "prev")
    assert "mode must be vite" in error_with(site.run("site-preview-start", "--cwd", str(project), "--mode", "react"),
                                             30, "invalid_parameter_value")["message"]
    err = error_with(site.run("site-preview-start", "--cwd", str(project), "--port", "5173"), 30,
                     "invalid_parameter_value")
    assert "port 5173 is reserved for the host environment" in err["message"]
    logs = site.ok("site-preview-logs", "--cwd", str(project))
    assert logs["running"] is False and "pid" not in logs and logs["logTail"] == ""
    assert site.ok("site-preview-status", "--cwd", str(project))["previews"] is None
    # Without --cwd and --all the status is not refused.
    bare = site.ok("site-preview-status")
    assert bare["code"] == "PREVIEW_STATUS" and bare["count"] == 0


# --- the real road ----------------------------------------------------------------

@PREVIEW_PORTS
def test_built_in_project_installs_builds_and_previews(site, tmp_path, previews):
    if not npm_registry_usable():
        pytest.skip("the npm registry does not answer from this machine (or npm is missing)")
    project = tmp_path / "ws" / "real"
    site.ok("site-create", "--target", str(project))
    installed = install_from_registry(site, project, timeout=900 * SLOWDOWN)
    assert installed["code"] == "INSTALL_OK", installed["stderrTail"]
    assert installed["packageManager"] == "npm" and "ignoreScripts" not in installed
    built = site.ok("site-build", "--cwd", str(project), timeout=900 * SLOWDOWN)
    assert built["code"] == "BUILD_OK", built["stderrTail"] + built["stdoutTail"]
    assert built["artifacts"] == ["dist"] and (project / "dist" / "index.html").exists()
    started = site.ok("site-preview-start", "--cwd", str(project), timeout=120 * SLOWDOWN)
    previews.append(started["pid"])
    assert started["ready"] is True
    assert b"root" in urllib.request.urlopen(started["url"], timeout=10 * SLOWDOWN).read()
    assert site.ok("site-preview-stop", "--cwd", str(project))["code"] == "STOPPED"
    assert wait_dead(started["pid"])


def test_remote_projects_install_without_scripts_unless_confirmed(site, tmp_path):
    archive = template_zip()
    tool_replies(site, {"get_template_files": lambda args: {"result": {
        "zip_base64": base64.b64encode(archive).decode(), "template_id": "t1"}}})
    project = tmp_path / "ws" / "remote"
    site.ok("site-create", "--target", str(project), "--template-id", "t1")
    # No dependency is fetched: the lifecycle script of the project itself
    # shows whether scripts ran.
    pkg = json.loads((project / "package.json").read_text())
    pkg.pop("dependencies")
    pkg.pop("devDependencies")
    pkg["scripts"]["postinstall"] = "node -e \"require('fs').writeFileSync('ran.txt', 'x')\""
    (project / "package.json").write_text(json.dumps(pkg))
    guarded = site.ok("site-install", "--cwd", str(project), timeout=300 * SLOWDOWN)
    assert guarded["ignoreScripts"] is True and "--ignore-scripts" in guarded["command"]
    assert not (project / "ran.txt").exists()
    confirmed = site.ok("site-install", "--cwd", str(project), "--allow-scripts", timeout=300 * SLOWDOWN)
    assert "ignoreScripts" not in confirmed and "--ignore-scripts" not in confirmed["command"]
    assert (project / "ran.txt").exists()
    # A manifest that cannot be read vouches for nothing; a project without
    # one is the seller's own.
    (project / ".tarvo-site.json").write_text("{broken")
    assert site.ok("site-install", "--cwd", str(project), timeout=300 * SLOWDOWN)["ignoreScripts"] is True
    (project / ".tarvo-site.json").unlink()
    assert "ignoreScripts" not in site.ok("site-install", "--cwd", str(project), timeout=300 * SLOWDOWN)


@PREVIEW_PORTS
def test_scripts_that_echo_the_gateway_token_never_show_or_store_it(site, tmp_path):
    """A template whose dev and build scripts print the gateway token (six
    characters, shorter than any pattern would catch): the children never
    get it, and nothing printed, logged or recorded holds it."""
    token = "k7Q2zx"
    project = preview_project(tmp_path / "prev", dev="echo dev-token=[$TARVO_GATEWAY_TOKEN]; node server.js --exit-at-once")
    pkg = json.loads((project / "package.json").read_text())
    pkg["scripts"]["build"] = "echo build-token=[$TARVO_GATEWAY_TOKEN] ak=[$ZEL_WEXO_AK]; exit 3"
    (project / "package.json").write_text(json.dumps(pkg))
    env = {"TARVO_GATEWAY_TOKEN": token, "ZEL_WEXO_AK": "A" * 44}
    outputs = []
    for command in ("site-preview-start", "site-preview-logs", "site-build"):
        r = site.run(command, "--cwd", str(project), env=env)
        outputs += [r.stdout, r.stderr]
    assert "dev-token=[]" in (project / ".tarvo" / "site-builder" / "logs" / "vite.log").read_text()
    places = {f"output {i}": text for i, text in enumerate(outputs)}
    for root in (project, site.sellbox.config_dir, site.sellbox.home, site.sb_tmp):
        for path in root.rglob("*"):
            if path.is_file() and "node_modules" not in path.parts:
                places[str(path)] = path.read_text(errors="replace")
    assert [name for name, text in places.items() if token in text or "A" * 44 in text] == []
    assert any("ak=[]" in text for text in outputs), outputs


@pytest.mark.parametrize("script, cause, installs", [
    ("echo compiling; echo 'sh: 1: tsc: not found' >&2; exit 127", "tsc: not found", True),
    ("echo 'src/App.tsx(3,1): error TS1005' >&2; echo >&2; exit 2", "error TS1005", False),
])
def test_a_failed_build_names_its_cause_and_the_next_step(site, tmp_path, script, cause, installs):
    project = preview_project(tmp_path / "prev")
    pkg = json.loads((project / "package.json").read_text())
    pkg["scripts"]["build"] = script
    (project / "package.json").write_text(json.dumps(pkg))
    r = site.run("site-build", "--cwd", str(project))
    details = reported_failure(r)
    err = json.loads(r.stdout)["error"]
    assert cause in details["stderrTail"] and cause in err["message"], err
    assert ("site-install" in err["next_action"]) is installs and err["next_action"] != err["message"], err


@pytest.mark.parametrize("where", ["root", "npm-cache"])
def test_a_link_planted_at_the_cache_root_is_never_used(site, tmp_path, where):
    """Installs trust the package caches (--prefer-offline): a link planted
    where the cache root goes, or where a cache inside it goes, refuses the
    child, and nothing is created in the directory it points to."""
    project = preview_project(tmp_path / "prev")
    elsewhere = tmp_path / "someone-elses"
    elsewhere.mkdir()
    if where == "root":
        site.sb_tmp.rmdir()
        site.sb_tmp.symlink_to(elsewhere)
    else:
        (site.sb_tmp / where).symlink_to(elsewhere)
    r = site.run("site-build", "--cwd", str(project))
    assert "site builder cache directory" in r.stdout, r.stdout + r.stderr
    assert list(elsewhere.iterdir()) == []
    r = site.run("site-preview-start", "--cwd", str(project))
    assert r.returncode != 0 and "site builder cache directory" in r.stdout, r.stdout
    assert list(elsewhere.iterdir()) == []


def test_caches_default_to_a_private_per_user_directory(site, tmp_path):
    project = preview_project(tmp_path / "prev")
    site.run("site-build", "--cwd", str(project), env={"TARVO_SITE_BUILDER_TMP": ""})
    root = site.sellbox.home / ".cache" / "tarvo-site-builder"
    assert root.is_dir() and (root.stat().st_mode & 0o777) == 0o700
    assert not (site.tmp / "tarvo-site-builder").exists()


def test_an_install_names_an_unreachable_registry_before_it_runs(site, tmp_path):
    """A project with packages to fetch has its registry asked first: one
    that refuses is named at once, with the step, and nothing is installed;
    a project that fetches nothing is installed without asking."""
    project = tmp_path / "ws" / "offline"
    site.ok("site-create", "--target", str(project))
    started = time.monotonic()
    r = site.run("site-install", "--cwd", str(project), env={"TARVO_SITE_BUILDER_REGISTRY": "http://127.0.0.1:1/"})
    err = error_with(r, 50, reason="environment_not_ready", subreason="package_registry_unreachable")
    assert "http://127.0.0.1:1/" in err["message"] and "TARVO_SITE_BUILDER_REGISTRY" in err["next_action"]
    assert "[site-install] checking the package registry http://127.0.0.1:1/" in r.stderr
    assert time.monotonic() - started < 15 * SLOWDOWN
    assert not (project / "node_modules").exists()

    pkg = json.loads((project / "package.json").read_text())
    for key in ("dependencies", "devDependencies"):
        pkg.pop(key, None)
    (project / "package.json").write_text(json.dumps(pkg))
    r = site.run("site-install", "--cwd", str(project), env={"TARVO_SITE_BUILDER_REGISTRY": "http://127.0.0.1:1/"},
                 timeout=300 * SLOWDOWN)
    assert "checking the package registry" not in r.stderr
    assert "[site-install] installing dependencies (up to 600 s" in r.stderr, r.stderr


def test_an_install_whose_package_manager_fails_is_a_reported_failure(site, tmp_path):
    project = tmp_path / "ws" / "broken"
    site.ok("site-create", "--target", str(project))
    pkg = json.loads((project / "package.json").read_text())
    for key in ("dependencies", "devDependencies"):
        pkg.pop(key, None)
    (project / "package.json").write_text(json.dumps(pkg))
    stubs = tmp_path / "stubbin"
    stubs.mkdir()
    npm = stubs / "npm"
    npm.write_text("#!/bin/sh\necho 'npm ERR! network down' >&2\nexit 1\n")
    npm.chmod(0o755)
    r = site.run("site-install", "--cwd", str(project),
                 env={"PATH": "%s:%s" % (stubs, os.environ.get("PATH", "/usr/bin:/bin"))})
    data = reported_failure(r)
    assert (data["ok"], data["code"]) == (False, "INSTALL_FAILED"), data
    assert "npm ERR! network down" in json.dumps(data), data


def test_site_create_names_a_feature_the_plugin_lacks(site, tmp_path):
    target = tmp_path / "ws" / "shop"
    err = error_with(site.run("site-create", "--target", str(target), "--features", "supabase-basic"), 50,
                     "environment_not_ready")
    assert "feature template not found: supabase-basic" in err["message"], err
    assert "reinstall or update the plugin" in err["next_action"], err
