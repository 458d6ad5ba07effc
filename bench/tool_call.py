#!/usr/bin/python3
"""Times tool commands against baselines in one run, over the 206-tool
built-in catalog served by a loopback stand-in of the gateway. A benchmark,
not a test.

(a) a dry run of a tool command vs `jq -c .` over the same catalog file
    (aim: no slower);
(b) a real call, with the catalog cache warm, vs `curl` making the same
    requests in one process: the listing, then the call (aim: within 1.5x);
(c) the dry run vs `curl` fetching the listing alone (aim: within 1.5x);
(d) a group's `--help` vs `curl` fetching the listing alone.

The stand-in answers each request in one write: a reply written as headers
and body apart can wait out a delayed ACK, which would swamp the figures.
Each sample is one spawn; the medians and their ratio are printed."""

import json
import os
import pathlib
import statistics
import sys
import tempfile
import threading
import time

import loopback

ROOT = pathlib.Path(__file__).resolve().parents[1]
SEED = ROOT / "src" / "backend" / "kestrel" / "seed_tools.json"
TOOL = ["ulvo", "qk", "query-recent-conversation", "--limitTimeStamp", "1765000000000", "--count", "5",
        "--format", "json"]
GROUP_HELP = ["ulvo", "qk", "--help"]


class StandIn(loopback.LoopbackServer):
    """Keep-alive HTTP/1.1 over loopback; replies are fixed bytes per method and path."""

    def __init__(self, replies):
        self.replies = replies  # (method, path) -> body bytes
        self.bodies = {}        # (method, path) -> last request body
        super().__init__()

    def respond(self, method, path, body):
        self.bodies[(method, path)] = body
        reply = self.replies.get((method, path))
        return None if reply is None else (200, reply)


def median_ns(argv, runs, env):
    devnull = os.open(os.devnull, os.O_WRONLY)
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
    samples = []
    for _ in range(runs):
        t0 = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
        _, status = os.waitpid(pid, 0)
        samples.append(time.perf_counter_ns() - t0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{argv[0]} failed with status {status}")
    os.close(devnull)
    return statistics.median(samples)


def report(label, ours, base, base_label, aim):
    print(f"{base_label:<40} median {base / 1e6:8.3f} ms")
    print(f"{label:<40} median {ours / 1e6:8.3f} ms")
    print(f"ratio                                    {ours / base:8.2f}x (aim: {aim})")
    print()


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/cmd/sellbox/sellbox")
    runs = int(os.environ.get("RUNS", "40"))
    tools = json.loads(SEED.read_text())["tools"]
    # A complete listing (total matches), so the first call leaves a warm cache.
    server = StandIn({
        ("GET", "/mcp/proxy/tools"): json.dumps({"success": True, "data": {"tools": tools,
                                                                           "total": len(tools)}}).encode(),
        ("POST", "/mcp/proxy"): json.dumps({"success": True,
                                            "data": {"conversations": [], "hasMore": False}}).encode(),
        ("POST", "/trace"): b"{}",
    })
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        with tempfile.TemporaryDirectory() as home:
            env = {"PATH": "/usr/bin:/bin", "HOME": home, "SELLBOX_CONFIG_DIR": os.path.join(home, "config"),
                   "SELLBOX_TELEMETRY_DISABLED": "1", "TARVO_LOCAL_GATEWAY_URL": server.url,
                   "TARVO_GATEWAY_TOKEN": "test-token"}
            jq = ["/usr/bin/jq", "-c", ".", str(SEED)]
            dry = [binary, *TOOL, "--dry-run"]
            call = [binary, *TOOL]
            group_help = [binary, *GROUP_HELP]
            # The first real call warms the catalog cache; its body is what curl sends.
            median_ns(call, 3, env)
            body_file = os.path.join(home, "body.json")
            pathlib.Path(body_file).write_bytes(server.bodies[("POST", "/mcp/proxy")])
            auth = ["-H", "Authorization: Bearer test-token"]
            curl_listing = ["/usr/bin/curl", "-s", "-o", "/dev/null", *auth, "-H", "Accept: application/json",
                            server.url + "/mcp/proxy/tools"]
            curl_both = [*curl_listing, "--next", "-s", "-o", "/dev/null", "-X", "POST", *auth,
                         "-H", "Content-Type: application/json", "--data-binary", "@" + body_file,
                         server.url + "/mcp/proxy"]
            for argv in (jq, dry, call, group_help, curl_listing, curl_both):
                median_ns(argv, 5, env)  # warm the page cache
            report("sellbox tool --dry-run", median_ns(dry, runs, env), median_ns(jq, runs, env),
                   "jq -c . seed_tools.json", "no slower")
            report("sellbox tool call (warm cache)", median_ns(call, runs, env), median_ns(curl_both, runs, env),
                   "curl GET listing + POST call", "within 1.5x")
            curl_listing_ns = median_ns(curl_listing, runs, env)
            report("sellbox tool --dry-run", median_ns(dry, runs, env), curl_listing_ns,
                   "curl GET listing", "within 1.5x")
            report("sellbox ulvo qk --help", median_ns(group_help, runs, env), curl_listing_ns,
                   "curl GET listing", "none set")
    finally:
        server.shutdown()


if __name__ == "__main__":
    main()
