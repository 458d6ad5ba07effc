"""A loopback fake of the gateway for the market buyer fetch.

It lists the four Data Compass tools of fetch-buyer (buyer profile, buyer
channel, crowd insight, category inference) with their seed descriptors and
answers each by category: profile rows per `indexName`, channel rows, crowd
items (flat or grouped), inference candidates; empty lists for a category it
does not know. Switches make one tool answer a business failure, an HTML
page or an empty text, or answer slowly. Built on the store analytics fake,
whose server, call log and lifecycle it shares."""

import json

from store_analytics_fake import SEED, StoreAnalyticsFake, arguments_of

PROFILE = "data_compass_industry_buyer_profile"
CHANNEL = "data_compass_industry_buyer_channel"
CROWD = "data_compass_industry_crowd_insight"
INFER = "data_compass_category_infer"
TOOLS = (PROFILE, CHANNEL, CROWD, INFER)
REFUSAL = {"success": False, "errorMsg": "额度不足"}


def market_descriptors():
    doc = json.loads(SEED.read_text(encoding="utf-8"))
    seed = doc["tools"] if isinstance(doc, dict) else doc
    found = [t for t in seed if t["name"] in TOOLS]
    assert len(found) == len(TOOLS), "seed catalog lacks the buyer data tools"
    return json.loads(json.dumps(found))


def text_reply(text):
    return {"content": [{"type": "text", "text": text}]}


class MarketFake(StoreAnalyticsFake):
    """Attributes a test may set:

    - profile: {cateId: {indexName: [rows]}}; channel / crowd: {cateId: [items]};
      cateId as the tool receives it ("cateId", or "industryId" for the crowd);
    - infer: [candidates] answered to every category inference;
    - modes: {tool: "fail" | "html" | "blank"} answered instead of data, or a
      refusal of "额度不足" as "refuse_text" (the tool's text), "refuse_result"
      (the tool result itself), "refuse_iserror" (an isError result),
      "refuse_envelope" (the gateway's envelope), or "limit" (a 429 naming
      retryAfterMs 4000);
    - slow_tools: {tool: seconds} before each answer of that tool.
    """

    def __init__(self):
        super().__init__()
        self.descriptors = market_descriptors()
        self.profile = {}
        self.channel = {}
        self.crowd = {}
        self.infer = []
        self.modes = {}
        self.slow_tools = {}

    def drop_tool(self, name):
        self.descriptors = [d for d in self.descriptors if d["name"] != name]

    def _delay_of(self, tool, args):
        return self.slow_tools.get(tool, 0.0)

    def _answer(self, request):
        if request.method == "POST" and request.path.split("?", 1)[0] == "/mcp/proxy":
            call = request.json()
            name = call.get("name")
            with self._lock:
                mode = self.modes.get(self._listing_names.get(name, name))
            if mode in ("refuse_envelope", "limit"):
                with self._lock:
                    self.calls.append((name, arguments_of(call)))
                if mode == "limit":
                    return 429, {"success": False, "errorCode": "RATE_LIMITED", "errorMsg": "请求过于频繁",
                                 "retryAfterMs": 4000}, 0
                return 200, REFUSAL, 0
        return super()._answer(request)

    def _tool_answer(self, tool, args):
        mode = self.modes.get(tool)
        if mode == "refuse_text":
            return text_reply(json.dumps(REFUSAL, ensure_ascii=False))
        if mode == "refuse_result":
            return dict(REFUSAL)
        if mode == "refuse_iserror":
            return {"isError": True, "content": [{"type": "text", "text": REFUSAL["errorMsg"]}]}
        if mode == "fail":
            return text_reply(json.dumps({"success": False, "errorMsg": "upstream refused"}))
        if mode == "html":
            return text_reply("<!DOCTYPE html><html><body>login</body></html>")
        if mode == "blank":
            return text_reply("   ")
        if tool == PROFILE:
            rows = self.profile.get(str(args.get("cateId")), {}).get(args.get("indexName"), [])
        elif tool == CHANNEL:
            rows = self.channel.get(str(args.get("cateId")), [])
        elif tool == CROWD:
            rows = self.crowd.get(str(args.get("industryId")), [])
        else:
            rows = self.infer
        return text_reply(json.dumps({"success": True, "data": rows}))
