"""A fake of the two messenger tools that a chat-analysis download calls,
served over the loopback fake gateway of conftest.py.

The fake holds conversations and their messages per account and day (days
are calendar days of the business zone, UTC+8) and answers:

- `query_recent_conversation` (path ulvo.qk.query-recent-conversation):
  every conversation of the account whose last message is older than the
  `limitTimeStamp` cursor, newest first, in one page;
- `query_active_conversation_msg` (path ulvo.qk.list-active-conversation-msg):
  the conversations with messages inside [activeStartTime, activeEndTime)
  and those messages.

Every call is counted per (tool, account, day): the day is the one the
call's time window starts on for the message tool, and None for the
conversation tool, whose window is the whole period.

Scripted behaviour:
- `fail(tool, reply, account=, day=, times=)` answers matching calls with
  `reply`, a (status, body) pair, `times` times (None: for ever);
- `stall(tool)` makes matching calls wait until `release()` (the fixture
  releases at teardown, so no handler thread outlives the test);
  `held` is set once a stalled call has arrived;
- `latency` delays every tool call by that many seconds.

The catalog listing is the program's own seed catalog, so the download
resolves its tool paths as it would against the real gateway. The fake
installs its own request handler on the gateway's server: the gateway's
callable replies are handed the newest recorded request, which under
concurrent calls need not be the one being answered."""

import collections
import datetime
import json
import pathlib
import socket
import struct
import threading
import time

from e2e_support import send_json
from fake_gateway import FakeGateway, Recorded

ROOT = pathlib.Path(__file__).resolve().parents[2]
SEED_TOOLS = json.loads((ROOT / "src" / "backend" / "kestrel" / "seed_tools.json").read_text())["tools"]

CST = datetime.timezone(datetime.timedelta(hours=8))
RECENT = "query_recent_conversation"
ACTIVE = "query_active_conversation_msg"


def today():
    return datetime.datetime.now(CST).date()


def day_start_ms(day):
    return int(datetime.datetime(day.year, day.month, day.day, tzinfo=CST).timestamp() * 1000)


def ms_day(millis):
    return datetime.datetime.fromtimestamp(millis / 1000, CST).date()


def _message_time(day):
    """10:00 of the day, or for today a minute ago (but never before midnight)."""
    at = day_start_ms(day) + 10 * 3600 * 1000
    if day == today():
        at = min(at, int(time.time() * 1000) - 60_000)
        at = max(at, day_start_ms(day) + 1000)
    return at


class Messenger:
    """The data, scripting and answers of the two tools, without a server."""

    def __init__(self):
        self.lock = threading.Lock()
        self.conversations = collections.defaultdict(list)  # account -> [row]
        self.messages = collections.defaultdict(list)  # account -> [(conversationId, message)]
        self.calls = collections.Counter()  # (tool, account, day)
        self.failures = []
        self.stalled = set()
        self.latency = 0.0
        self._open = threading.Event()
        self._open.set()
        self.held = threading.Event()

    # --- data -------------------------------------------------------------

    def add(self, account, day, conversations=1, messages=1):
        """`conversations` conversations of `account` active on `day`, each
        with `messages` messages from the buyer on that day."""
        account = str(account)
        base = _message_time(day)
        for i in range(conversations):
            cid = f"{account}-{day:%Y%m%d}-{i}"
            at = base + i * 1000
            self.conversations[account].append({
                "conversationId": cid, "contactZelId": f"9{i:04d}", "contactName": f"Buyer {i}",
                "lastMessageTime": at + messages - 1, "unreadCount": 0})
            for m in range(messages):
                self.messages[account].append((cid, {
                    "messageId": f"{cid}-m{m}", "senderZelId": f"9{i:04d}", "timestamp": at + m,
                    "content": f"hello {m}"}))

    def say(self, account, suffix, content):
        """Every message of the conversations of `account` whose id ends with
        `suffix` says `content`."""
        with self.lock:
            rows = self.messages[str(account)]
            for i, (cid, message) in enumerate(rows):
                if cid.endswith(suffix):
                    rows[i] = (cid, dict(message, content=content))

    def drop_messages(self, account, suffix):
        """The conversations of `account` whose id ends with `suffix` lose
        their messages."""
        with self.lock:
            self.messages[str(account)] = [(c, m) for c, m in self.messages[str(account)] if not c.endswith(suffix)]

    # --- scripting --------------------------------------------------------

    def fail(self, tool, reply, account=None, day=None, times=None):
        with self.lock:
            self.failures.append({"tool": tool, "account": None if account is None else str(account),
                                  "day": day, "reply": reply, "times": times})

    def clear_failures(self):
        with self.lock:
            self.failures.clear()

    def stall(self, tool):
        self.stalled.add(tool)
        self._open.clear()

    def release(self):
        self.stalled.clear()
        self._open.set()

    def count(self, tool=None, account=None, day=None):
        with self.lock:
            return sum(n for (t, a, d), n in self.calls.items()
                       if (tool is None or t == tool) and (account is None or a == str(account))
                       and (day is None or d == day))

    def snapshot(self):
        with self.lock:
            return collections.Counter(self.calls)

    # --- answers ----------------------------------------------------------

    @staticmethod
    def _arguments(call):
        args = call.get("arguments") or {}
        inner = args.get("request")
        return inner if isinstance(inner, dict) else args

    def answer(self, call):
        """(status, body) for one tool call, or (status, body, headers)."""
        tool = call.get("name")
        args = self._arguments(call)
        account = str(args.get("selfZelId", ""))
        day = ms_day(int(args["activeStartTime"])) if tool == ACTIVE and "activeStartTime" in args else None
        with self.lock:
            self.calls[(tool, account, day)] += 1
            scripted = None
            for failure in self.failures:
                if failure["tool"] == tool and failure["account"] in (None, account) \
                        and failure["day"] in (None, day) and failure["times"] != 0:
                    if failure["times"] is not None:
                        failure["times"] -= 1
                    scripted = failure["reply"]
                    break
        if self.latency:
            time.sleep(self.latency)
        if tool in self.stalled:
            self.held.set()
            self._open.wait(120)
        if scripted is not None:
            return scripted
        if tool == RECENT:
            cursor = int(args.get("limitTimeStamp") or 2 ** 62)
            rows = sorted((r for r in self.conversations.get(account, []) if r["lastMessageTime"] < cursor),
                          key=lambda r: -r["lastMessageTime"])
            return 200, {"success": True, "data": {"conversations": rows, "hasMore": False}}
        if tool == ACTIVE:
            start, end = int(args["activeStartTime"]), int(args["activeEndTime"])
            grouped = collections.OrderedDict()
            for cid, message in self.messages.get(account, []):
                if start <= message["timestamp"] < end:
                    grouped.setdefault(cid, []).append(message)
            conversations = [{"conversationId": cid, "messages": msgs} for cid, msgs in grouped.items()]
            return 200, {"success": True, "data": {"conversations": conversations}}
        return 404, {"success": False, "errorMsg": f"unknown tool {tool}"}


class MessengerFake(Messenger):
    """The messenger served by a FakeGateway of conftest.py."""

    def __init__(self, gateway):
        super().__init__()
        self.gateway = gateway
        gateway.serve_tools(SEED_TOOLS)
        self._install()

    def _install(self):
        gateway = self.gateway
        server = gateway._server
        base = server.RequestHandlerClass
        fake = self

        class Handler(base):
            def do_POST(self):
                if self.path.split("?", 1)[0] != "/mcp/proxy":
                    return base.do_POST(self)
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with gateway._lock:
                    gateway.requests.append(Recorded(self.command, self.path, dict(self.headers), body))
                status, payload, *extra = fake.answer(json.loads(body or b"{}"))
                try:
                    if status == FakeGateway.RESET:
                        # Linger 0: closing sends RST instead of FIN.
                        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        self.close_connection = True
                        self.connection.close()
                        return
                    if extra:  # (status, body, headers): the headers sent as they are
                        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
                        self.send_response(status)
                        for name, value in extra[0].items():
                            self.send_header(name, value)
                        self.send_header("Content-Type", "application/json")
                        self.send_header("Content-Length", str(len(data)))
                        self.end_headers()
                        self.wfile.write(data)
                        return
                    fake.write_reply(self, status, payload)
                except OSError:
                    pass  # the caller went away (a killed worker or sender)

        server.RequestHandlerClass = Handler

    def write_reply(self, handler, status, payload):
        """Sends one answer on the request's handler; a subclass may send
        some answers another way."""
        send_json(handler, status, payload if isinstance(payload, bytes) else json.dumps(payload).encode())
