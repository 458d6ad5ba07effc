#!/usr/bin/python3
"""Fails when a tool call can reach the gateway's proxy endpoint by any road
but the door's own sends.

That every write leaves claimed is the type's to enforce: the single-attempt
send of the proxy client (transport::ProxyClient::CallToolProxyOnce), the
kestrel runner's send of a write (Runner::RunWrite) and the workflows' write
(execpipeline::SendClaimedWrite) take a writeclaim::SentUnderClaim, which only
the store's claiming functions make, and the reads refuse a call that writes.
This check keeps anything from going round those sends:

  1. Only the sends below name the proxy endpoint "/mcp/proxy" beside an HTTP
     exchange (`.Do(`), and the kestrel runner makes that exchange once.
  2. Only execpipeline/shared/proxycall.cpp makes a proxy client, calls its
     sends (CallToolProxy, CallToolProxyOnce), and calls the replaceable
     transports under the door (CallMCPProxy(), CallMCPProxyNoRetry()); every
     other source reads by ReadThroughProxy and writes by SendClaimedWrite.

Sources under src/, tests and test support left out.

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
# The door of the workflow road, over the one proxy client of the process.
DOOR = "execpipeline/shared/proxycall.cpp"
CLIENT = ("transport/proxy_client.cpp", "transport/proxy_client.hpp")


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
            problems.append(f"{rel}: an HTTP exchange with the proxy endpoint outside the door's sends")
        if rel == "backend/kestrel/calls/proxy_call.cpp" and len(re.findall(r"httpClient\(\)\.Do\(", code)) != 1:
            problems.append(f"{rel}: the kestrel runner exchanges with the proxy in more than one place")
        if rel in (DOOR,) + CLIENT:
            continue
        if re.search(r"\bNewProxyClient\(", code):
            problems.append(f"{rel}: makes a proxy client of its own")
        if re.search(r"\.\s*CallToolProxy(Once)?\(", code):
            problems.append(f"{rel}: calls the proxy client's send past the door (ReadThroughProxy, SendClaimedWrite)")
        if re.search(r"\bCallMCPProxy(NoRetry)?\(\)\s*\(", code):
            problems.append(f"{rel}: calls the transport under the door (use ReadThroughProxy or SendClaimedWrite)")
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
