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

  3. Outside src/writeclaim a source names of writeclaim only the door
     (writeclaim::Perform over a writeclaim::Door, its Outcome), Write and
     the few names listed in DOOR_NAMES; the claim's parts (Settle,
     SettleMade, ReadKeptAnswer, RecentAnswer, KeepAnswer, StandingRequestOf,
     BeginRequest, ClaimFile, ...) are the door's own. The callers not yet
     moved onto the door are listed in NOT_YET_ON_THE_DOOR, a list that only
     shrinks: a listed file that no longer needs listing fails the check too.

Sources under src/, tests and test support left out.

    scripts/check_write_door.py [SRC_DIR]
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


# What a caller outside writeclaim may name: the door, what it is given and
# what it answers, the errors' reasons callers read, and the run's frame.
DOOR_NAMES = {
    # The door and its one value.
    "Perform", "Door", "DoorSend", "DoorRead", "Reading", "Verdict", "Outcome", "Happened",
    # The door built from the request (by the roads' namer), the folder's
    # slot it takes, and what a caller's Decide or Reconcile answers.
    "DoorOf", "Namer", "Slot", "SlotAt", "AnswerName", "Decision",
    # A write an ended run made and could not record, for a caller's own record.
    "MadeEarlierOf",
    # What a write is, what leaves, its words when its outcome is unknown,
    # and the ticket the sends take (only the door makes one).
    "Write", "Outgoing", "UnknownOutcome", "SentUnderClaim",
    # Reasons and classifiers of the errors callers read.
    "kReasonOutcomeUnknown", "kReasonInProgress", "kReasonUnrecorded", "kReasonUnavailable", "kReasonDamaged",
    "kAnsweredInThisRun", "kAnsweredByStoppedRun", "IsOutcomeUnknown", "RefusedOutright",
    # A local fault of the state a write command keeps: not the claim's.
    "StateUnwritableError",
    # The run's frame: what a run's end or stop says of its writes.
    "EndRun", "StoppedInFlightError", "NoteStepMade", "HoldAnswersUntilPrinted", "ReleaseHeldAnswers",
}

# Callers still assembling the claimed sequence from its parts. Only
# shrinks: each moved onto the door leaves this list in the same commit.
NOT_YET_ON_THE_DOOR = {
    "catalogrun/catalog_command.cpp": "notes a spec step's answer for its claim (NoteAnswer)",
    "execpipeline/shared/proxycall.cpp": "the workflow door's caller still names the request's claim (RequestClaimOf, "
    "NameRequest, Guard) and notes its answer (NoteAnswer)",
    "executor/write_outcome.cpp": "the catalog road: ClaimOfWrite names the claim (NameRequest, RequestClaimStem, ClaimFile) and its "
    "errors (MadeByRunLaunchedWithError, LostAnswerError, UnsettledWriteError)",
    "executor/write_outcome.hpp": "CatalogClaim carries the claim (ClaimFile)",
}


def door_problems(rel, code):
    """What `code` of the source `rel` names of writeclaim past the door."""
    if rel.startswith("writeclaim/"):
        return []
    problems = []
    if re.search(r"\busing\s+namespace\s+(sellbox::)?writeclaim\b|\bnamespace\s+\w+\s*=\s*(sellbox::)?writeclaim\b", code):
        problems.append(f"{rel}: brings writeclaim's names in unqualified (name the door as writeclaim::Perform)")
    past = sorted(set(re.findall(r"\bwriteclaim::([A-Za-z_]\w*)", code)) - DOOR_NAMES)
    if past and rel not in NOT_YET_ON_THE_DOOR:
        problems.append(f"{rel}: names writeclaim's parts past the door ({', '.join(past)}); call writeclaim::Perform")
    if not past and rel in NOT_YET_ON_THE_DOOR:
        problems.append(f"{rel}: is on the door now; take it off NOT_YET_ON_THE_DOOR")
    return problems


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
    global SRC
    # A tree to check in place of src/ (the check's own test).
    if len(sys.argv) > 1:
        SRC = pathlib.Path(sys.argv[1])
    problems = []
    present = {rel for rel, _ in sources()}
    for rel in sorted(set(NOT_YET_ON_THE_DOOR) - present):
        problems.append(f"{rel}: listed in NOT_YET_ON_THE_DOOR but no longer a source; take it off")
    for rel, text in sources():
        code = code_of(text)
        names_proxy = re.search(r'"/mcp/proxy"', code) is not None
        exchanges = len(re.findall(r"\.Do\(", code))
        if names_proxy and exchanges and rel not in SENDERS:
            problems.append(f"{rel}: an HTTP exchange with the proxy endpoint outside the door's sends")
        if rel == "backend/kestrel/calls/proxy_call.cpp" and len(re.findall(r"httpClient\(\)\.Do\(", code)) != 1:
            problems.append(f"{rel}: the kestrel runner exchanges with the proxy in more than one place")
        problems.extend(door_problems(rel, code))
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
