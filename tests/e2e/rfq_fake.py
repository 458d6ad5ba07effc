"""A loopback fake of the gateway for the RFQ workflows.

It lists the marketplace RFQ search tool and the off-site one with their
seed descriptors and answers each call from a scripted source: a number of
matching RFQs served in pages (with the total the tool reports), a queue of
refusal codes to answer first (4001, 4002, 429, 500, ...), a refusal while a
given argument is present, and a delay per call.

It also lists the six lookup tools (RFQ detail single, batch and off-site,
quote detail single and batch, quote history) and answers them from a
Lookups script: details for every asked target, business codes per value
(4005, 4004, ...), batch replies as lists in order, as success and failed
maps, or ambiguous (one detail short), quote items echoing their query with
one-time rate limits per id, and quote history pages over a list of
records with failing pages. Built on the store analytics fake, whose
server, call log and lifecycle it shares."""

import json
import threading
import time

from store_analytics_fake import StoreAnalyticsFake, SEED

INTERNAL = "rfq-tw-search"
EXTERNAL = "external_rfq_search"
DETAIL = "rfq-detail-search"
DETAIL_BATCH = "rfq-detail-search-batch"
EXTERNAL_DETAIL = "external_rfq_detail_search"
QUOTE = "rfq-quote-detail"
QUOTE_BATCH = "rfq-quote-detail-batch"
HISTORY = "rfq-quote-history-search"
LOOKUP_TOOLS = (DETAIL, DETAIL_BATCH, EXTERNAL_DETAIL, QUOTE, QUOTE_BATCH, HISTORY)


def rfq_descriptors():
    doc = json.loads(SEED.read_text(encoding="utf-8"))
    seed = doc["tools"] if isinstance(doc, dict) else doc
    names = (INTERNAL, EXTERNAL) + LOOKUP_TOOLS
    found = [t for t in seed if t["name"] in names]
    assert len(found) == len(names), "seed catalog lacks RFQ tools"
    return json.loads(json.dumps(found))


class Lookups:
    """What the lookup tools answer. `codes` maps a target value (as text)
    to the business code its lookup is refused with; `batch_mode` is "list",
    "maps" or "ambiguous"; `rate_limited` holds quote ids refused with 429
    on their first request; `history` is the list of quote history records,
    `history_failures` maps a page to the code it is refused with ("no_data":
    answered without a data object), and
    `history_total_page` says whether pages carry totalPage."""

    def __init__(self):
        self.codes = {}
        self.batch_mode = "list"
        self.rate_limited = set()
        self.contacts = False
        self.history = []
        self.history_failures = {}
        self.history_total_page = True
        self.delays = {}  # tool -> seconds


def _single_value(args):
    for key in ("rfqId", "encRfqId", "rfqUrl", "quoteId", "quoteUrl"):
        if key in args:
            return key, args[key]
    return None, None


def _list_value(args):
    for key in ("rfqIds", "encRfqIds", "rfqUrls", "quoteIds", "quoteUrls"):
        if key in args:
            return key[:-1], args[key]
    return None, []


class Source:
    """The RFQs one tool finds. `total` items exist; `refusals` are codes
    answered, one per call, before any page; `refuse_with` maps an argument
    name to the code answered while that argument is sent. `messages` gives
    a code its own refusal text, `retryable` the codes whose refusal says it
    may be tried again, `attached` the item numbers that carry an
    attachment; `refusals_as_text` answers a refusal as a tool result whose
    text is the refusal's JSON."""

    def __init__(self, prefix, total=0):
        self.prefix = prefix
        self.total = total
        self.refusals = []
        self.refuse_with = {}
        self.messages = {}
        self.retryable = set()
        self.buyers = {}  # item number -> (buyer name, country)
        self.attached = set()
        self.refusals_as_text = False  # a refusal as the JSON text of a tool result
        self.no_total = False
        self.repeats = False  # every page answers the first page again, without its page size


class RFQFake(StoreAnalyticsFake):
    def __init__(self):
        super().__init__()
        self.descriptors = rfq_descriptors()
        self.sources = {INTERNAL: Source("R", 0), EXTERNAL: Source("E", 0)}
        self.delay = 0.0
        self.active = 0
        self.peak = 0
        self.in_flight = []        # calls in flight when each call arrived, itself included
        self.first_arrival = None  # monotonic time of the first tool call
        self.last_answer = None    # and of the last answer
        self.lookups = Lookups()
        self._gauge = threading.Lock()

    def internal(self):
        return self.sources[INTERNAL]

    def external(self):
        return self.sources[EXTERNAL]

    def drop_tool(self, name):
        self.descriptors = [d for d in self.descriptors if d["name"] != name]

    def calls_of(self, tool):
        with self._lock:
            return [args for name, args in self.calls if name == tool]

    # Calls in flight are counted so tests can see the gate's width.
    def _delay_of(self, tool, args):
        return 0.0

    def _tool_answer(self, tool, args):
        with self._gauge:
            self.active += 1
            self.peak = max(self.peak, self.active)
            self.in_flight.append(self.active)
            if self.first_arrival is None:
                self.first_arrival = time.monotonic()
        try:
            delay = self.lookups.delays.get(tool, self.delay)
            if delay:
                self._stopping.wait(delay)
            if tool in LOOKUP_TOOLS:
                return self._lookup(tool, args)
            return self._page(tool, args)
        finally:
            with self._gauge:
                self.active -= 1
                self.last_answer = time.monotonic()

    def _page(self, tool, args):
        src = self.sources.get(tool)
        if src is None:
            return {}
        with self._lock:
            code = src.refusals.pop(0) if src.refusals else None
        if code is None:
            for name, refusal in src.refuse_with.items():
                if name in args:
                    code = refusal
        if code is not None:
            refusal = {"success": False, "errorCode": code, "errorMsg": src.messages.get(code, f"refused with {code}")}
            if code in src.retryable:
                refusal["retryable"] = True
            if src.refusals_as_text:
                return {"content": [{"type": "text", "text": json.dumps(refusal)}]}
            return refusal
        page, size = int(args.get("pageNum", 1)), int(args.get("pageSize", 10))
        if src.repeats:
            page = 1
        numbers = range((page - 1) * size, min(page * size, src.total))
        items = [self._item(tool, src, n) for n in numbers]
        data = {"list": items} if src.repeats else {"list": items, "pageSize": size}
        if not src.no_total:
            data["totalCount"] = src.total
        return {"success": True, "data": data}

    @staticmethod
    def _item(tool, src, n):
        rfq_id = f"{src.prefix}{n:04d}"
        buyer, country = src.buyers.get(n, (f"Buyer {src.prefix}{n}", "Germany"))
        if tool == INTERNAL:
            return {"rfqId": rfq_id, "rfqName": f"LED panels {n}", "rfqDetailUrl": f"https://rfq.example.com/{rfq_id}",
                    "detail": f"Need <b>LED</b> panels &amp; drivers, lot {n}", "countryName": country,
                    "buyerName": buyer, "quantity": 100 + n, "quantityUnit": "pieces",
                    "buyerBehaviorInfo": {"loginDays": n % 20, "validRfqCount": n % 5}}
        item = {"rfqId": rfq_id, "rfqTitle": f"Off-site LED {n}", "originalRfqLink": f"https://mic.example.com/{rfq_id}",
                "rfqDescription": f"Off-site request {n}", "buyerName": buyer, "buyerCountry": country,
                "sourcePlatform": "MIC", "postTime": "2025-03-07"}
        if n in src.attached:
            item["attachmentAvailable"] = True
        return item

    # --- lookups ----------------------------------------------------------

    def _refusal(self, value):
        code = self.lookups.codes.get(str(value))
        if code is None:
            return None
        return {"success": False, "errorCode": code, "errorMsg": f"refused with {code}"}

    @staticmethod
    def _rfq_detail(key, value):
        return {"rfqId": value if key == "rfqId" else 100, "rfqName": f"RFQ {value}", "buyerName": "Buyer",
                "detail": f"Detail of {value}"}

    def _quote_detail(self, value):
        detail = {"quotationTime": "2025-03-07 10:00", "unitPrice": "2.50", "productTitle": f"Quote {value}"}
        if self.lookups.contacts:
            detail.update({"buyerEmail": "buyer@example.com", "buyerPhone": "+86 555 0100"})
        return detail

    def _lookup(self, tool, args):
        lk = self.lookups
        if tool in (DETAIL, QUOTE):
            key, value = _single_value(args)
            refused = self._refusal(value)
            if refused:
                return refused
            detail = self._rfq_detail(key, value) if tool == DETAIL else self._quote_detail(value)
            return {"success": True, "data": detail}
        if tool == EXTERNAL_DETAIL:
            key, value = _single_value(args)
            refused = self._refusal(value)
            if refused:
                return refused
            return {"success": True, "data": {"rfqId": value if key == "rfqId" else "X1",
                                              "rfqTitle": f"Off-site RFQ {value}", "sourcePlatform": "TRADEWHEEL",
                                              "buyerCountry": "Kenya"}}
        if tool == DETAIL_BATCH:
            key, values = _list_value(args)
            if lk.batch_mode == "maps":
                success, failed = {}, {}
                for v in values:
                    code = lk.codes.get(str(v))
                    if code is None:
                        success[str(v)] = self._rfq_detail(key, v)
                    else:
                        failed[str(v)] = f"{code}: rfq not found"
                return {"success": True, "data": {"successMap": success, "failedMap": failed}}
            details = [self._rfq_detail(key, v) for v in values]
            if lk.batch_mode == "ambiguous":
                details = details[1:]
            return {"success": True, "data": {"items": details}}
        if tool == QUOTE_BATCH:
            key, values = _list_value(args)
            items = []
            for v in values:
                with self._lock:
                    limited = v in lk.rate_limited
                    lk.rate_limited.discard(v)
                if limited:
                    items.append({"success": False, "query": {key: v}, "errorCode": "429", "errorMsg": "rate limit"})
                else:
                    items.append({"success": True, "query": {key: v}, "data": self._quote_detail(v)})
            return {"success": True, "data": {"list": items}}
        if tool == HISTORY:
            page, size = int(args.get("currentPage", 1)), int(args.get("pageSize", 20))
            code = lk.history_failures.get(page)
            if code == "no_data":
                return {"success": True, "notice": "nothing to show"}
            if code is not None:
                return {"success": False, "errorCode": code, "errorMsg": f"refused with {code}"}
            rows = lk.history[(page - 1) * size:page * size]
            data = {"totalNum": len(lk.history), "list": rows}
            if lk.history_total_page:
                data["totalPage"] = max(1, -(-len(lk.history) // size))
            return {"success": True, "data": data}
        return {}
