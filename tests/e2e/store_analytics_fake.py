"""A loopback fake of the gateway for store analytics collection.

It lists the member list tool and the read-only source tools that store
analytics collects from, with the descriptors of the embedded seed catalog
(so their input properties are the ones the collector sends), and answers
each tool by name with a small page that passes the collector's payload
checks: one self member, a daily store summary over the asked window, a
paged product ranking, one trade page. Switches turn single answers bad
(a business failure, another or a second self member, a trade page without
total, a tool listed under a mutating name) or slow.

Every answer is written in one piece, headers and body together, after the
page's delay, so that a client never waits on a half-written reply. Every
tool call is logged as (tool, arguments) for tests that count refetches."""

import datetime
import json
import pathlib
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from fake_gateway import FakeGateway, Recorded

ROOT = pathlib.Path(__file__).resolve().parents[2]
SEED = ROOT / "src" / "backend" / "kestrel" / "seed_tools.json"

SELF_ZEL_ID = 2233445566
OTHER_ZEL_ID = 9988776655

# Command path -> (toolkit service, tool name) of the descriptor listed for it.
TOOLS = {
    "ulvo.member.list": ("ulvomember", "subaccount_query"),
    "ulvo.advisor.data-compass-shop-summary": ("data-compass-server", "data_compass_shop_summary"),
    "ulvo.advisor.data-compass-account-summary": ("data-compass-server", "data_compass_account_summary"),
    "ulvo.advisor.data-compass-shop-product": ("data-compass-server", "data_compass_shop_product"),
    "ulvo.advisor.data-compass-shop-flow": ("data-compass-server", "data_compass_shop_flow"),
    "ulvo.advisor.data-compass-shop-channel": ("data-compass-server", "data_compass_shop_channel"),
    "ulvo.advisor.data-compass-shop-region": ("data-compass-server", "data_compass_shop_region"),
    "ulvo.advisor.data-compass-shop-flow-profile": ("data-compass-server", "data_compass_shop_flow_profile"),
    "ulvo.advisor.data-compass-to-product": ("data-compass-server", "data_compass_to_product"),
    "ulvo.advisor.data-compass-visitor-detail": ("data-compass-server", "data_compass_visitor_detail"),
    "ulvo.ads.list": ("ulvo-ads-ai-support", "ulvo_ads_hateoas_query"),
    "ulvo.trade.list-trade-list-mcp": ("tradelist", "queryTradeListMcp"),
    "ulvo.qk.query-recent-conversation": ("ulvo-im-server", "query_recent_conversation"),
    "ulvo.qk.list-contact": ("ulvo-im-page-server", "im_page_conversation_list_recent_contact_detail"),
    "ulvo.qk.query-contact": ("ulvo-im-server", "query_contact"),
    "ulvo.qk.list-seller-shop-dim-diag-data": ("ulvo-im-server", "query_seller_shop_dim_diag_data"),
    "ulvo.qk.list-seller-acct-dim-diag-data": ("ulvo-im-server", "query_seller_acct_dim_diag_data"),
    "ulvo.qk.list-seller-chat-quality-check": ("ulvo-im-server", "query_seller_chat_quality_check_detail"),
}
MEMBER, SUMMARY, PRODUCT, VISITOR, TRADE = (TOOLS[p][1] for p in (
    "ulvo.member.list", "ulvo.advisor.data-compass-shop-summary", "ulvo.advisor.data-compass-shop-product",
    "ulvo.advisor.data-compass-visitor-detail", "ulvo.trade.list-trade-list-mcp"))
# The page parameter of each paged tool, as its descriptor names it.
PAGE_PARAMS = {PRODUCT: "pageNo", VISITOR: "pageNO"}


def seed_descriptors():
    """The seed descriptor of every tool in TOOLS, in TOOLS order."""
    doc = json.loads(SEED.read_text(encoding="utf-8"))
    seed = doc["tools"] if isinstance(doc, dict) else doc
    by_key = {(t.get("_meta", {}).get("toolkit_service"), t["name"]): t for t in seed}
    missing = [key for key in TOOLS.values() if key not in by_key]
    assert not missing, f"seed catalog lacks {missing}"
    return [json.loads(json.dumps(by_key[key])) for key in TOOLS.values()]


def arguments_of(call):
    """The tool's own parameters: the one wrapper object unwrapped."""
    args = call.get("arguments") or {}
    if len(args) == 1:
        (only,) = args.values()
        if isinstance(only, dict):
            return only
    return args


def days(start, end):
    first, last = datetime.date.fromisoformat(start), datetime.date.fromisoformat(end)
    return [str(first + datetime.timedelta(n)) for n in range((last - first).days + 1)]


class StoreAnalyticsFake:
    """The gateway of one test. Attributes a test may change at any time:

    - self_ids: the zelIds of the self members in the member list (one by default);
    - failing: tool names that answer {"success": "0"};
    - shapeless: tool names that answer a page without the rows their dataset needs;
    - trade_total: False drops the total from trade pages;
    - products / visitors: the sizes of the product ranking and the visitor list (pages as asked);
    - delay: seconds before every tool answer; slow: {(tool, page): seconds} for single pages.
    """

    def __init__(self):
        self.descriptors = seed_descriptors()
        self.self_ids = [SELF_ZEL_ID]
        self.failing = set()
        self.shapeless = set()
        self.trade_total = True
        self.products = 45
        self.visitors = 25
        self.delay = 0.0
        self.slow = {}
        self.calls = []        # (tool name, arguments), in arrival order
        self.requests = []     # every HTTP request, as the shared fake records them
        self._listing_names = {}
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                recorded = Recorded(self.command, self.path, dict(self.headers), body)
                with fake._lock:
                    fake.requests.append(recorded)
                status, payload, wait = fake._answer(recorded)
                if wait > 0 and fake._stopping.wait(wait):
                    return  # the test is over: nobody waits for this answer
                data = b"" if payload is None else json.dumps(payload, ensure_ascii=False).encode()
                head = [f"HTTP/1.0 {status} {self.responses.get(status, ('',))[0]}",
                        f"Content-Length: {len(data)}", "Connection: close"]
                if data:
                    head.append("Content-Type: application/json")
                self.close_connection = True
                try:
                    # One write: a client never sees headers without their body.
                    self.wfile.write(("\r\n".join(head) + "\r\n\r\n").encode() + data)
                    self.wfile.flush()
                except OSError:
                    pass  # the client was killed while it waited

            do_GET = _serve
            do_POST = _serve

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    # --- switches ---------------------------------------------------------

    def rename(self, path, new_name):
        """Lists the tool of `path` under another tool name from now on."""
        service, name = TOOLS[path]
        with self._lock:
            for d in self.descriptors:
                if d["name"] == name and d["_meta"]["toolkit_service"] == service:
                    d["name"] = new_name
                    d["_meta"]["aggregator_original_tool_name"] = new_name
                    self._listing_names[new_name] = name

    # --- the call log -----------------------------------------------------

    def calls_of(self, tool):
        with self._lock:
            return [args for name, args in self.calls if name == tool]

    def tool_names(self):
        with self._lock:
            return [name for name, _ in self.calls]

    # --- answers ----------------------------------------------------------

    def _answer(self, request):
        path = request.path.split("?", 1)[0]
        if request.method == "GET" and path == "/mcp/proxy/tools":
            with self._lock:
                tools = json.loads(json.dumps(self.descriptors))
            return 200, {"success": True, "data": {"tools": tools, "total": len(tools)}}, 0
        if request.method == "POST" and path == "/mcp/proxy":
            call = request.json()
            name, args = call.get("name"), arguments_of(call)
            with self._lock:
                self.calls.append((name, args))
                tool = self._listing_names.get(name, name)
                failing = tool in self.failing
                shapeless = tool in self.shapeless
            if shapeless:
                answer = {"success": True, "data": {"notice": "no rows here"}}
            elif failing:
                # The gateway's own envelope must hold a boolean; the tool's
                # answer travels as MCP text content inside it.
                refusal = json.dumps({"success": "0", "errorMsg": "upstream refused"})
                answer = {"success": True, "data": {"content": [{"type": "text", "text": refusal}]}}
            else:
                answer = {"success": True, "data": self._tool_answer(tool, args)}
            return 200, answer, self._delay_of(tool, args)
        if request.method == "GET" and path.startswith("/connectors/"):
            return 200, FakeGateway.default_connectors(request), 0
        status, payload = FakeGateway.DEFAULTS.get((request.method, path), (404, {"error": "not found"}))
        return status, payload, 0

    def _delay_of(self, tool, args):
        page = args.get(PAGE_PARAMS.get(tool, ""), 1)
        return self.slow.get((tool, page), self.delay)

    @staticmethod
    def _page(args, tool, default_size, count):
        page, size = int(args.get(PAGE_PARAMS[tool], 1)), int(args.get("pageSize", default_size))
        return range((page - 1) * size, min(page * size, count))

    def _tool_answer(self, tool, args):
        """The `data` of the gateway envelope that answers the tool."""
        if tool == MEMBER:
            members = [{"self": True, "zelId": zel, "loginId": f"seller{n}", "admin": n == 0}
                       for n, zel in enumerate(self.self_ids)]
            members.append({"self": False, "zelId": 1000001, "loginId": "colleague", "admin": False})
            return members
        if tool == SUMMARY:
            rows = [{"statDate": d, "uvCnt": 10 + n, "pvCnt": 30 + n, "fbCnt": n % 3, "impsCnt": 200 + n}
                    for n, d in enumerate(days(args["startDate"], args["endDate"]))]
            return {"STORE_DATA_OVERVIEW": rows}
        if tool == PRODUCT:
            items = [{"productId": f"P{n:06d}", "productName": f"Product {n}", "uvCnt": n % 7 + 1}
                     for n in self._page(args, tool, 20, self.products)]
            return {"data": items, "recordCount": self.products}
        if tool == VISITOR:
            items = [{"visitorId": f"V{n:05d}", "statDate": args.get("endDate", "2026-06-03"), "country": "US"}
                     for n in self._page(args, tool, 10, self.visitors)]
            return {"data": {"data": items, "total": self.visitors}}
        if tool == TRADE:
            trades = [{"id": f"T{n}", "createDate": "2026-06-02 10:00:00", "status": "paid"} for n in range(3)]
            data = {"tradeList": trades}
            if self.trade_total:
                data["totalCount"] = len(trades)
            return data
        return {}

    # --- lifecycle --------------------------------------------------------

    @property
    def url(self):
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def env(self):
        return {"TARVO_LOCAL_GATEWAY_URL": self.url, "TARVO_GATEWAY_TOKEN": "test-token"}

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
