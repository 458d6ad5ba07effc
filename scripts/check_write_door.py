#!/usr/bin/python3
"""Fails when a tool call reaches the gateway's proxy endpoint by any road but
the two sends that the claimed writes go through, or when a source sends a
write by the workflow road without taking the request's claim in the
configuration folder's store.

The sends:
  - the catalog road: the kestrel runner's one HTTP exchange with the proxy
    (backend/kestrel/calls/proxy_call.cpp, runOnceWithSeedRoute), reached by a
    catalog write only through its claim (executor::RunClaimedWrite, the tool
    command's write account);
  - the workflow road: the one proxy client of the process
    (execpipeline/shared/proxycall.cpp over transport/proxy_client.cpp), whose
    single attempt (CallMCPProxyNoRetry) is the workflows' write.

Rules (sources under src/, tests and test support left out):
  1. Only the senders below name the proxy endpoint "/mcp/proxy" beside an HTTP
     exchange (`.Do(`), and the kestrel runner makes that exchange once.
  2. Only execpipeline/shared/proxycall.cpp makes a proxy client.
  3. A source that calls CallMCPProxyNoRetry() takes the request's claim
     (writeclaim::BeginRequest, or SendUnderRequest around it), unless it is
     listed below with its reason.

    scripts/check_write_door.py
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
SRC = ROOT / "src"

SENDERS = {
    "backend/kestrel/calls/proxy_call.cpp",
    "transport/proxy_client.cpp",
    # The token fetch of `auth`: no tool call.
    "auth/proxy_client.cpp",
}
CLIENT_MAKER = "execpipeline/shared/proxycall.cpp"
# Single attempts of the workflow road that are no request claim's, each
# with its reason. A write listed here keeps only its folder's claim.
UNCLAIMED = {
    "app/competitor/collect/collect_run.cpp": "a read of the home page sent once",
}


def sources():
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        rel = path.relative_to(SRC).as_posix()
        if rel.endswith("_test.cpp") or "/test_support" in rel or "/testdata/" in rel or "testing_" in rel:
            continue
        yield rel, path.read_text(encoding="utf-8", errors="replace")


def code_of(text):
    """The text without // comments, so a comment naming a call is no call."""
    return "\n".join(line.split("//", 1)[0] for line in text.splitlines())


def main():
    problems = []
    for rel, text in sources():
        code = code_of(text)
        names_proxy = re.search(r'"/mcp/proxy"', code) is not None
        exchanges = len(re.findall(r"\.Do\(", code))
        if names_proxy and exchanges and rel not in SENDERS:
            problems.append(f"{rel}: an HTTP exchange with the proxy endpoint outside the senders")
        if rel == "backend/kestrel/calls/proxy_call.cpp" and len(re.findall(r"httpClient\(\)\.Do\(", code)) != 1:
            problems.append(f"{rel}: the kestrel runner exchanges with the proxy in more than one place")
        if re.search(r"\bNewProxyClient\(", code) and rel not in (CLIENT_MAKER, "transport/proxy_client.cpp",
                                                                  "transport/proxy_client.hpp"):
            problems.append(f"{rel}: makes a proxy client of its own")
        if re.search(r"\bCallMCPProxyNoRetry\(\)\s*\(", code) and rel not in UNCLAIMED:
            if not re.search(r"\b(BeginRequest|SendUnderRequest)\(", code):
                problems.append(f"{rel}: sends a write by the workflow road without the request's claim "
                                "(writeclaim::BeginRequest)")
    for rel in UNCLAIMED:
        if not (SRC / rel).exists():
            problems.append(f"{rel}: listed as unclaimed but gone; drop it from UNCLAIMED")
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
