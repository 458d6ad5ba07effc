"""A loopback fake of the gateway for RFQ search.

It lists the marketplace RFQ search tool and the off-site one with their
seed descriptors and answers each call from a scripted source: a number of
matching RFQs served in pages (with the total the tool reports), a queue of
refusal codes to answer first (4001, 4002, 429, 500, ...), a refusal while a
given argument is present, and a delay per call. Built on the store
analytics fake, whose server, call log and lifecycle it shares."""

import json
import threading
import time

from store_analytics_fake import StoreAnalyticsFake, SEED

INTERNAL = "rfq-tw-search"
EXTERNAL = "external_rfq_search"


def rfq_descriptors():
    doc = json.loads(SEED.read_text(encoding="utf-8"))
    seed = doc["tools"] if isinstance(doc, dict) else doc
    found = [t for t in seed if t["name"] in (INTERNAL, EXTERNAL)]
    assert len(found) == 2, "seed catalog lacks the RFQ search tools"
    return json.loads(json.dumps(found))


class Source:
    """The RFQs one tool finds. `total` items exist; `refusals` are codes
    answered, one per call, before any page; `refuse_with` maps an argument
    name to the code answered while that argument is sent."""

    def __init__(self, prefix, total=0):
        self.prefix = prefix
        self.total = total
        self.refusals = []
        self.refuse_with = {}
        self.buyers = {}  # item number -> (buyer name, country)
        self.no_total = False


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
            if self.delay:
                self._stopping.wait(self.delay)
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
            return {"success": False, "errorCode": code, "errorMsg": f"refused with {code}"}
        page, size = int(args.get("pageNum", 1)), int(args.get("pageSize", 10))
        numbers = range((page - 1) * size, min(page * size, src.total))
        items = [self._item(tool, src, n) for n in numbers]
        data = {"list": items, "pageSize": size}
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
        return {"rfqId": rfq_id, "rfqTitle": f"Off-site LED {n}", "originalRfqLink": f"https://mic.example.com/{rfq_id}",
                "rfqDescription": f"Off-site request {n}", "buyerName": buyer, "buyerCountry": country,
                "sourcePlatform": "MIC", "postTime": "2025-03-07"}
