"""A loopback fake of the gateway for the Jungle Scout research round.

It lists the six Jungle Scout tools with their seed descriptors (so they
appear under tool.jungle-scout.<name>) and answers each by tool name with a
small page in the shapes the tools use: keywords and products under
`attributes`, share of voice as a nested `result` text, daily sales under
`data`. Per tool a queue of failures can be scripted ("transient": a gateway
timeout the fetch retries; "retryable": a refusal that says it may be retried;
"final": a refusal it does not), and every call
is logged with its arguments. `delay` holds every answer back, so tests can
see the calls overlap."""

import json
import threading
import time

from store_analytics_fake import SEED, StoreAnalyticsFake

KEYWORDS = "js_keywords_by_keyword"
HISTORICAL = "js_historical_search_volume"
PRODUCTS = "js_product_database_query"
SOV = "js_share_of_voice"
ASIN_KEYWORDS = "js_keywords_by_asin"
SALES = "js_sales_estimates"
ALL = (KEYWORDS, HISTORICAL, PRODUCTS, SOV, ASIN_KEYWORDS, SALES)

ASINS = ["B0CQ2RT5LM", "B0DK7WNP3Z", "B0BX9HJ4QA", "B0C8MV2TKE", "B0D3FZQ8RW"]


def js_descriptors():
    doc = json.loads(SEED.read_text(encoding="utf-8"))
    seed = doc["tools"] if isinstance(doc, dict) else doc
    found = [t for t in seed if t["name"] in ALL]
    assert len(found) == len(ALL), "seed catalog lacks the Jungle Scout tools"
    return json.loads(json.dumps(found))


def keyword_page(args):
    term = args.get("search_terms", "")
    rows = [(term, 52000, 0.95), (f"{term} portable", 18000, 1.35), (f"best {term}", 9000, 0.0)]
    return {"success": True, "data": {"keywords": [
        {"id": f"us/{name}", "type": "keywords_by_keyword_result",
         "attributes": {"name": name, "monthly_search_volume_exact": volume, "monthly_search_volume_broad": volume * 2,
                        "ppc_bid_exact": bid, "ease_of_ranking_score": 4, "organic_product_count": 1200}}
        for name, volume, bid in rows]}}


def historical_page(args):
    months = [f"{2025 + (m // 12)}-{m % 12 + 1:02d}-01" for m in range(12)]
    return {"data": [{"attributes": {"estimate_start_date": d, "estimated_exact_search_volume": 40000 + 1000 * n}}
                     for n, d in enumerate(months)]}


def product_page(args):
    brands = ["Amazon", "Blendo", "Mixa", "Zesto", "Vorta"]
    return {"data": [
        {"id": f"us/{asin}", "attributes": {
            "title": f"Portable blender {n}", "brand": brands[n], "price": round(29.99 + n, 2), "reviews": 1500 - 100 * n,
            "rating": 4.5, "approximate_30_day_units_sold": 900 - 50 * n, "approximate_30_day_revenue": None,
            "listing_quality_score": 7, "seller_type": "FBA", "weight_value": 1.2, "weight_unit": "pounds",
            "length_value": 9, "width_value": 3, "height_value": 3, "dimensions_unit": "inches",
            "category": "Home & Kitchen", "image_url": f"https://images.example.com/{asin}.jpg"}}
        for n, asin in enumerate(ASINS)]}


def sov_page(args):
    brands = [{"brand": "Amazon", "combined_weighted_sov": 0.22, "organic_products": 4, "sponsored_products": 2,
               "organic_weighted_sov": 0.15, "sponsored_weighted_sov": 0.07},
              {"brand": "Blendo", "combined_weighted_sov": 0.18, "organic_products": 3, "sponsored_products": 1,
               "organic_weighted_sov": 0.12, "sponsored_weighted_sov": 0.06}]
    # The tool's payload travels as JSON text inside `result`.
    return {"result": json.dumps({"success": True, "data": {"attributes": {"brands": brands}}})}


def asin_keyword_page(args):
    return {"data": [{"attributes": {"name": "portable blender", "monthly_search_volume_exact": 52000,
                                     "organic_rank": 3, "sponsored_rank": 1, "overall_rank": 2}}]}


def sales_page(args):
    return {"data": [{"attributes": {"data": [
        {"date": "2026-01-01", "estimated_units_sold": 30, "last_known_price": 29.99},
        {"date": "2026-01-02", "estimated_units_sold": 32, "last_known_price": 29.99}]}}]}


PAGES = {KEYWORDS: keyword_page, HISTORICAL: historical_page, PRODUCTS: product_page, SOV: sov_page,
         ASIN_KEYWORDS: asin_keyword_page, SALES: sales_page}


class JungleScoutFake(StoreAnalyticsFake):
    def __init__(self):
        super().__init__()
        self.descriptors = js_descriptors()
        self.failures = {}  # tool -> ["transient" | "final", ...], one per call
        self.delay = 0.0
        self.active = 0
        self.peak = 0
        self.first_arrival = None  # monotonic time of the first tool call
        self.last_answer = None    # and of the last answer
        self._gauge = threading.Lock()

    def fail(self, tool, *kinds):
        with self._lock:
            self.failures[tool] = list(kinds)

    def _delay_of(self, tool, args):
        return 0.0

    def _answer(self, request):
        path = request.path.split("?", 1)[0]
        if request.method == "POST" and path == "/mcp/proxy":
            call = request.json()
            name = call.get("name")
            with self._lock:
                queue = self.failures.get(name)
                kind = queue.pop(0) if queue and queue[0] == "transient" else None
            if kind == "transient":
                with self._lock:
                    self.calls.append((name, call.get("arguments") or {}))
                return 504, {"success": False, "errorCode": "gateway_timeout", "errorMsg": "upstream timeout"}, 0
        return super()._answer(request)

    def _tool_answer(self, tool, args):
        with self._gauge:
            self.active += 1
            self.peak = max(self.peak, self.active)
            if self.first_arrival is None:
                self.first_arrival = time.monotonic()
        try:
            if self.delay:
                self._stopping.wait(self.delay)
            with self._lock:
                queue = self.failures.get(tool)
                kind = queue.pop(0) if queue else None
            if kind == "timeout":
                return {"success": False, "errorCode": "gateway_timeout", "errorMsg": "upstream timed out"}
            if kind == "final":
                return {"success": False, "errorCode": "invalid_parameter_value", "errorMsg": "refused: bad keyword"}
            if kind == "retryable":
                # A refusal that says itself that it may be tried again.
                return {"success": False, "errorCode": "BUSY", "errorMsg": "busy, try again", "retryable": True}
            return PAGES[tool](args)
        finally:
            with self._gauge:
                self.active -= 1
                self.last_answer = time.monotonic()
