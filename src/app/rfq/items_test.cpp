#include <gtest/gtest.h>

#include "app/rfq/search.hpp"
#include "app/rfq/test_support.hpp"

namespace sellbox::app::rfq {
namespace {

using testing::parse;

TEST(RFQParse, ItemsAndPagingInAnyWrapper) {
  const Json nested = parse(R"({"success":true,"data":{"result":{"rfqList":[{"rfqId":"a"},7],"totalCount":35,"pageSize":20}}})");
  ParsedResponse r = parseResponse(&nested);
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.meta.TotalCount, 35);
  EXPECT_EQ(r.meta.TotalPage, 2);
  EXPECT_TRUE(r.meta.HasTotalPage);

  // The MCP text content decides, even when a later wrapper holds items.
  const Json content = parse(R"({"content":[{"type":"image"},{"type":"text","text":"{\"x\":1}"}],"result":{"items":[{}]}})");
  EXPECT_EQ(parseResponse(&content).error, "missing_items");
  const Json notList = parse(R"({"items":{"a":1},"data":{"list":[{"rfqId":"b"}],"totalCount":"35","totalPage":"3"}})");
  r = parseResponse(&notList);
  EXPECT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.meta.TotalCount, 0);
  EXPECT_EQ(r.meta.TotalPage, 3);

  const Json refused = parse(R"({"errorCode":"top","data":{"success":false,"errorCode":"4001"}})");
  r = parseResponse(&refused);
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.meta.HasSuccess && !r.meta.Success);
  EXPECT_EQ(r.meta.ErrorCode, "4001");
  const Json text = parse(R"("x")");
  EXPECT_EQ(parseResponse(&text).error, "invalid_response_type");
  EXPECT_EQ(parseResponse(nullptr).error, "nil_response");
  Json deep = parse(R"({"list":[]})");
  for (int i = 0; i < 9; ++i) deep = Json{{"data", deep}};
  // Too deep under data counts as not found there; under MCP text content the
  // inner answer is final.
  EXPECT_EQ(parseResponse(&deep).error, "missing_items");
  const Json viaContent = Json{{"content", Json::array({Json{{"type", "text"}, {"text", deep.dump()}}})}};
  EXPECT_EQ(parseResponse(&viaContent).error, "missing_items");
  Json tooDeep = parse(R"({"list":[]})");
  for (int i = 0; i < 9; ++i) tooDeep = Json{{"content", Json::array({Json{{"type", "text"}, {"text", tooDeep.dump()}}})}};
  EXPECT_EQ(parseResponse(&tooDeep).error, "max_unwrap_depth");
}

TEST(RFQNormalize, InternalItemRecordAndChecks) {
  const Json raw = parse(R"({"id":12345,"title":"LED","detailUrl":"https://h/1","quoteUrl":"https://h/{id}",
                             "quantity":"5","buyerBehaviorInfo":{"loginDays":16},"source_call_id":"raw"})");
  NormalizedItem item = normalizeItem(raw, Json{{"source_call_id", "q1"}, {"dimension", "keyword"}});
  EXPECT_TRUE(item.Displayable);
  EXPECT_EQ(item.Record["rfqId"], "12345");
  EXPECT_TRUE(item.Record["quoteUrl"].is_null());
  EXPECT_EQ(item.Record["source_call_id"], "q1");
  EXPECT_EQ(item.Record["source_platform"], "VELTRIX");
  EXPECT_TRUE(item.Record["countryName"].is_null());
  EXPECT_EQ(item.Record["buyer_signals"]["login_days"], 16);
  EXPECT_EQ(item.Warnings, (std::vector<std::string>{"invalid_quote_url_removed", "missing_detail"}));

  NormalizedItem bad = normalizeItem(parse(R"({"rfqId":"id7_p2_3","rfqDetailUrl":"ftp://x"})"), Json::object());
  EXPECT_FALSE(bad.Displayable);
  EXPECT_EQ(bad.Errors, (std::vector<std::string>{"placeholder_rfq_id", "missing_rfq_name", "invalid_rfq_detail_url"}));
}

TEST(RFQNormalize, DedupKeysAndRunCounts) {
  const Json a = parse(R"({"rfqName":"x","countryCode":"DE","quantity":5,"gmtCreateText":"1天前","detail":"d"})");
  const Json b = parse(R"({"rfqName":"x","countryCode":"DE","quantity":"5","gmtCreateText":"1天前","detail":"d"})");
  EXPECT_EQ(dedupKey(a), dedupKey(b));
  EXPECT_EQ(dedupKey(a).rfind("hash:", 0), 0u);
  EXPECT_EQ(dedupKey(parse(R"({"rfqId":" 9 "})")), "id:9");

  CallResult r;
  r.CallID = "q1";
  r.Status = "ok";
  r.BuyerFilters = {{"login_days", "gte", parse("3")}};
  const std::string ok = R"({"rfqId":"1","rfqName":"n","rfqDetailUrl":"https://h/1","buyerBehaviorInfo":{"loginDays":5}})";
  r.Items = {parse(ok), parse(ok), parse(R"({"rfqId":"2","buyerBehaviorInfo":{"loginDays":1}})"),
             parse(R"({"rfqId":"3","buyerBehaviorInfo":{"loginDays":9}})"), parse(R"({"rfqId":"4"})")};
  CallResult failed;
  failed.Status = "failed";
  failed.Items = {parse(ok)};
  CallSpec relaxed;
  relaxed.MatchLevel = "related";
  auto [items, v] = normalize({r, failed}, {relaxed});
  EXPECT_EQ(v.RawItemCount, 5);
  EXPECT_EQ(v.DuplicateCount, 1);
  EXPECT_EQ(v.FilteredByBuyer, 2);  // loginDays 1, and the item without signals
  EXPECT_EQ(items.size(), 2u);
  EXPECT_EQ(v.DisplayableCount, 1);
  EXPECT_EQ(v.InvalidCount, 1);
  EXPECT_EQ(v.InvalidReasons["missing_rfq_name"], 1);
  EXPECT_TRUE(v.HasRelaxedResult);
  ASSERT_EQ(v.BuyerFilters.size(), 1u);
  EXPECT_EQ(v.BuyerFilters[0].Evaluated, 5);
  EXPECT_EQ(v.BuyerFilters[0].Matched, 3);
  EXPECT_EQ(v.BuyerFilters[0].Missing, 1);
  EXPECT_EQ(v.BuyerFilters[0].Filtered, 2);
}

TEST(RFQNormalize, BuyerSignalsAndTheirCompactForm) {
  const Json raw = parse(R"({"buyerBehaviorInfo":{"login_days":"12","searchCount":12.5,"validRfqCount":15},
    "inquiryProducts":["a","b","c","d","e","f","g"],
    "searchKeywords":["k1","k2",")" + std::string(61, 'x') + R"("],
    "purchaseInfo":{"businessType":"Retailer, Wholesaler, retailer, , Wholesaler"}})");
  const Json signals = normalizeBuyerSignals(raw);
  EXPECT_EQ(signals["login_days"], 12);
  EXPECT_FALSE(signals.contains("search_count"));
  EXPECT_EQ(signals["business_type"], "Retailer, Wholesaler, retailer");
  auto [compact, diags] = compactBuyerSignalsWithDiagnostics(signals);
  EXPECT_FALSE(compact.contains("active"));  // 15 is not above 15
  EXPECT_TRUE(compact["intent"].get<bool>());
  EXPECT_EQ(compact["inq"].size(), 5u);
  EXPECT_EQ(compact["kw"][2].get<std::string>().size(), 60u);
  ASSERT_EQ(diags.size(), 2u);
  EXPECT_EQ(diags[0].Field, "inquiry_products");
  EXPECT_EQ((std::vector<std::int64_t>{diags[0].Original, diags[0].Kept}), (std::vector<std::int64_t>{7, 5}));
  EXPECT_EQ((std::vector<std::int64_t>{diags[1].Original, diags[1].Kept, diags[1].Overlong}),
            (std::vector<std::int64_t>{3, 3, 1}));
}

TEST(RFQNormalize, ExternalItemsAndPostingTimes) {
  const auto now = std::chrono::sys_days{std::chrono::year{2025} / 3 / 20} + std::chrono::hours(12);
  const Json raw = parse(R"({"rfqTitle":"T","title":"other","originalRfqLink":"https://mic/1","rfq_id":"E1",
    "buyerCountry":null,"countryName":"Germany","budgetMin":"  ","budgetMax":0,"attachmentAvailable":"Yes",
    "postTime":"2025-03-07","sourcePlatform":" abc "})");
  NormalizedItem item = normalizeExternalItem(raw, Json::object(), now);
  EXPECT_EQ(item.Record["rfqName"], "T");
  EXPECT_EQ(item.Record["countryName"], "Germany");
  EXPECT_FALSE(item.Record.contains("budget_min"));
  EXPECT_EQ(item.Record["budget_max"], 0);
  EXPECT_EQ(item.Record["attachments"][0]["type"], "FILE");
  EXPECT_EQ(item.Record["source_platform"], "ABC");
  EXPECT_EQ(item.Record["gmtCreateText"], "2025-03-07");
  EXPECT_EQ(item.Warnings, std::vector<std::string>{"missing_detail"});

  EXPECT_EQ(externalParseDayMillis("2025-03-07").first, 1741305600000);
  EXPECT_EQ(externalParseDayMillis("2025-03-07T10:00:00+08:00").first, 1741305600000 + 2 * 3600000);
  EXPECT_EQ(externalParseDayMillis("1741305600").first, 1741305600000);
  EXPECT_EQ(externalParseDayMillis("1741305600123").first, 1741305600123);
  EXPECT_EQ(externalParseDayMillis("2025/03/07 ").first, 1741305600000);
  EXPECT_EQ(externalParseDayMillis("2025-03-07 14:05:00.5").first, 1741305600000 + (14 * 3600 + 5 * 60) * 1000 + 500);
  EXPECT_FALSE(externalParseDayMillis("174130560").second);
  const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  EXPECT_EQ(externalRelativeTime(nowMs - 30 * 60000, now), "刚刚");
  EXPECT_EQ(externalRelativeTime(nowMs + 60000, now), "刚刚");
  EXPECT_EQ(externalRelativeTime(nowMs - (23 * 60 + 59) * 60000LL, now), "23小时前");
  EXPECT_EQ(externalRelativeTime(nowMs - (6 * 24 + 23) * 3600000LL, now), "6天前");
  EXPECT_EQ(externalRelativeTime(0, now), "");

  NormalizedItem unparsable = normalizeExternalItem(parse(R"({"postTime":"soon"})"), Json::object(), now);
  EXPECT_EQ(unparsable.Record["gmtCreateText"], "soon");
  EXPECT_EQ(unparsable.Warnings.front(), "unparsable_post_time");
}

TEST(RFQNormalize, AttachmentFallbackKeepsOnlyItemsWithAttachments) {
  CallResult r;
  r.CallID = "x1";
  r.Status = "ok";
  r.FallbackType = "external_attachment_filter";
  r.DroppedParamValues = Json{{"attachmentAvailable", true}};
  const std::string base = R"("rfqTitle":"t","originalRfqLink":"https://mic/)";
  r.Items = {parse("{\"rfqId\":\"1\"," + base + "1\",\"attachmentAvailable\":true}"),
             parse("{\"rfqId\":\"2\"," + base + "2\"}"),
             parse("{\"rfqId\":\"1\"," + base + "1\",\"attachmentAvailable\":1}")};
  auto [items, v] = normalizeExternal({r}, std::chrono::system_clock::now());
  EXPECT_EQ(items.size(), 1u);
  EXPECT_EQ(v.FilteredByQuality, 1);
  EXPECT_EQ(v.DuplicateCount, 1);
  EXPECT_EQ(v.RawItemCount, 3);
  r.DroppedParamValues = Json{{"attachmentAvailable", false}};
  EXPECT_EQ(normalizeExternal({r}, std::chrono::system_clock::now()).first.size(), 2u);
}

NormalizedItem shown(const char* platform) {
  NormalizedItem i;
  i.Displayable = true;
  i.Record = Json{{"source_platform", platform}};
  return i;
}

TEST(RFQSelect, SourceQuotasAndLimits) {
  struct Case {
    int market, offsite;
    std::int64_t limit;
    int wantMarket, wantOffsite;
  };
  for (const Case& c : std::vector<Case>{{12, 5, 10, 8, 2}, {3, 20, 10, 3, 7}, {20, 1, 10, 9, 1}, {4, 4, 10, 4, 4},
                                         {5, 5, 7, 5, 2}, {5, 5, 1, 1, 0}}) {
    std::vector<NormalizedItem> m(c.market, shown("VELTRIX"));
    std::vector<NormalizedItem> e(c.offsite, shown("MIC"));
    Selection s = selectBySourceQuota(m, e, c.limit, "max_display");
    int gotMarket = 0;
    for (const auto& i : s.items) gotMarket += i.Record["source_platform"] == "VELTRIX" ? 1 : 0;
    EXPECT_EQ(gotMarket, c.wantMarket) << c.market << "/" << c.offsite << " limit " << c.limit;
    EXPECT_EQ(static_cast<int>(s.items.size()) - gotMarket, c.wantOffsite);
    EXPECT_EQ(s.dropped, c.market + c.offsite - c.wantMarket - c.wantOffsite);
    EXPECT_EQ(s.truncated, s.dropped > 0);
  }
  WorkflowOptions o;
  o.MaxDisplay = 50;
  o.TargetCount = 20;
  o.DisplayLimit = 30;
  std::vector<NormalizedItem> many(25, shown("MIC"));
  many.push_back(NormalizedItem{});  // not displayable
  Selection s = selectItems(many, o);
  EXPECT_EQ(s.limitName, "target_count");
  EXPECT_EQ(s.items.size(), 20u);
  EXPECT_EQ(s.dropped, 5);
  o.DisplayLimit = 5;
  EXPECT_EQ(selectItems(many, o).limitName, "display_limit");
}

TEST(RFQSelect, QualityQuantityAndRenderPlan) {
  Json copper = parse(R"({"rfqType":"copper","detail":")" + std::string(49, 'd') + R"(","buyerTags":[]})");
  EXPECT_TRUE(isLowQuality(copper));
  Json tagged = copper;
  tagged["buyerTags"] = Json::array({"RFQ有成交"});
  EXPECT_FALSE(isLowQuality(tagged));
  Json longer = copper;
  longer["detail"] = std::string(50, 'd');
  EXPECT_FALSE(isLowQuality(longer));

  std::vector<NormalizedItem> items = {{copper, true, {}, {}}, {copper, false, {"missing_rfq_id"}, {}}, {longer, true, {}, {}}};
  Validation v;
  v.FilteredByQuality = 9;
  applyQualityFilter(items, v);
  EXPECT_EQ(items.size(), 2u);
  EXPECT_EQ(v.FilteredByQuality, 1);
  EXPECT_EQ(v.DisplayableCount, 1);

  Json acres = parse(R"({"quantity":2,"quantityUnit":"Acres"})");
  markQuantitySuspect(acres);
  EXPECT_EQ(acres["quality_note"], "quantity_suspect");
  Json text = parse(R"({"quantity":"2","quantityUnit":"Acres"})");
  markQuantitySuspect(text);
  EXPECT_FALSE(text.contains("quality_note"));

  EXPECT_EQ(buildRenderPlan(10, "run")["display_mode"], "inline_all");
  const Json big = buildRenderPlan(11, "run");
  EXPECT_EQ(big["main_table_limit"], 5);
  EXPECT_EQ(big["full_report_path"], "run/RFQ商机搜索结果.md");
}

TEST(RFQCoverage, CompleteIncompleteAndDegraded) {
  Spec spec;
  spec.Calls = {CallSpec{"c1", "keyword", "", 1, 1, {}, Json()}, CallSpec{"c2", "", "", 1, 1, {}, Json()},
                CallSpec{"c3", "", "", 1, 1, {}, Json()}};
  auto result = [](std::string id, std::string status, std::string reason, std::int64_t items) {
    CallResult r;
    r.CallID = std::move(id);
    r.Status = std::move(status);
    r.Reason = std::move(reason);
    r.ItemCount = items;
    return r;
  };
  std::vector<CallResult> results = {result("c1", "ok", "", 10), result("c1_p02", "failed", "upstream_timeout", 0),
                                        result("c1_p03", "ok", "", 4), result("c2", "failed", "empty_result", 0)};
  results[2].FallbackType = "tag_permission_4001";
  results[2].DroppedParams = {"mixRfqTags"};
  auto cov = buildCoverage(spec, results);
  ASSERT_TRUE(cov);
  ASSERT_EQ(cov->Complete.size(), 1u);
  EXPECT_EQ(cov->Complete[0].CallID, "c2");
  ASSERT_EQ(cov->Incomplete.size(), 2u);
  EXPECT_EQ(cov->Incomplete[0].Reason, "upstream_timeout");
  EXPECT_EQ(cov->Incomplete[0].ItemsGot, 14);
  EXPECT_EQ(cov->Incomplete[1].Reason, "not_dispatched");
  auto degraded = collectDegraded(spec, results);
  ASSERT_EQ(degraded.size(), 1u);
  EXPECT_EQ(degraded[0].CallID, "c1");
  EXPECT_TRUE(degraded[0].DisclosureRequired);
  EXPECT_FALSE(buildCoverage(Spec{}, results));
  EXPECT_EQ(baseCallID("c1_p02", {"c1_p02"}), "c1_p02");
  EXPECT_EQ(baseCallID("rfq_q01_p01_p03", {"rfq_q01_p01"}), "rfq_q01_p01");
}

TEST(RFQCrossSource, BuyerIdentityDeduplication) {
  auto item = [](const char* buyer, const char* country) {
    NormalizedItem i;
    i.Displayable = true;
    i.Record = Json{{"buyerName", buyer}, {"countryName", country}};
    return i;
  };
  auto [merged, dups] = mergeCrossSource({item("Acme  Ltd", "Germany"), item("Acme Ltd", "Germany")},
                                            {item(" acme ltd ", "GERMANY"), item("", "x"), item("", "x"), item("New", "")});
  EXPECT_EQ(dups, 1);
  EXPECT_EQ(merged.size(), 5u);
}

}  // namespace
}  // namespace sellbox::app::rfq
