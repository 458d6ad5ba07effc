// Pins the analysis brief's advertising section: tab-separated report text, report rows found wherever the answer
// carries them, the report SQL link and its business failures, distinct campaigns counted across pages, the section
// states, and how a listing error is classified. AbtrimAdsFixture runs an analysis brief executor over a one-tool
// catalog whose scripted runner answers the calls with the given replies in order (nullopt fails a call).
#include "storedata/trim/trim_ads.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "errors/error.hpp"
#include "executor/result.hpp"
#include "executor/runner.hpp"
#include "executor/test_support.hpp"
#include "ir/model.hpp"
#include "ir/test_support.hpp"
#include "jsonstrict/test_support.hpp"

namespace sellbox::storedata {
namespace {

using AbtrimAdsTJSON = jsonstrict::Value;

using AbtrimAdsReplies = std::vector<std::optional<AbtrimAdsTJSON>>;

// Answers the calls with `replies` in order (nullopt fails the call).
executor::testing::ScriptedRunner::Answer abtrimAdsInTurn(AbtrimAdsReplies replies) {
  // The closure owns the replies, so the caller's list may go away. A call past the end fails with
  // its own text, which sets an unexpected extra call apart from a scripted failure.
  return [replies = std::move(replies)](const executor::Invocation& invocation,
                                        std::size_t call) -> executor::RunResult {
    if (call >= replies.size()) return executor::testing::failure(invocation, errors::New("no scripted reply"));
    if (!replies[call]) return executor::testing::failure(invocation, errors::New("upstream down"));
    return executor::testing::payloadReply(invocation, *replies[call], replies[call]->dump());
  };
}

// What `pick` finds in each case's listing, against the case's JSON text
// (nullptr: nothing found).
template <typename Cases>
void abtrimAdsExpectPicks(std::optional<AbtrimAdsTJSON> (*pick)(const AbtrimAdsTJSON&), const Cases& cases) {
  for (const auto& [listing, want] : cases) {
    auto got = pick(jsonstrict::testing::MustDecode(listing));
    if (want == nullptr) {
      EXPECT_FALSE(got.has_value()) << listing;
    } else {
      // A fatal assertion leaves only this helper, so the cases after a missing result are not
      // checked in that run.
      ASSERT_TRUE(got.has_value()) << listing;
      EXPECT_EQ(*got, jsonstrict::testing::MustDecode(want));
    }
  }
}

// Until a test replaces the runner's fallback, any call fails with "no scripted reply". The runner
// is shared with the executors that exec() hands out, so replies set later also reach an executor
// made earlier.
struct AbtrimAdsFixture {
  ir::Catalog catalog = ir::testing::ulvoCatalog({ir::testing::objectTool("ads", "list", "ads_list")});
  std::shared_ptr<executor::testing::ScriptedRunner> runner =
      std::make_shared<executor::testing::ScriptedRunner>(abtrimAdsInTurn({}));
  AnalysisBriefExecutor exec() const {
    AnalysisBriefExecutor e;
    // The executor holds a pointer into the fixture, so the fixture must outlive it.
    e.cat = &catalog;
    e.runner = runner;
    return e;
  }
};

// A campaign page of `count` campaigns numbered from `first`, all with the
// given status, with an optional total.
AbtrimAdsTJSON abtrimAdsCampaignPage(int first, int count, std::optional<int> total, const char* status = "2") {
  AbtrimAdsTJSON items = AbtrimAdsTJSON::array();
  for (int i = 0; i < count; ++i) {
    // Ids run from first upward, so pages built with 0 and 50 do not overlap and the snapshot
    // finds no repeats.
    items.push_back({{"campaignId", first + i}, {"campaignName", "c"}, {"onlineStatus", status}});
  }
  AbtrimAdsTJSON data = {{"items", items}};
  // Without a total the member is absent, not null or zero.
  if (total) data["total"] = *total;
  // The success flag makes unwrapping step into data, so the rows are found at "items" and the
  // figure at "total".
  return {{"success", true}, {"data", data}};
}

// Covers the byte order mark, both line endings, a short row, blank lines, and texts that yield
// nothing because they have only a header, no tab or no dimension column.
TEST(AbtrimAdsTest, TabSeparatedText) {
  struct Case {
    std::string text;
    const char* rows;  // expected rows as JSON
  } cases[] = {
      {"\xEF\xBB\xBF日期\t花费\r\n2025-01-01\t12.5\r\n2025-01-02\t3\r\n",
       R"([{"日期":"2025-01-01","花费":"12.5"},{"日期":"2025-01-02","花费":"3"}])"},
      {"日期\t花费\t点击量\n2025-01-01\t5\n", R"([{"日期":"2025-01-01","花费":"5"}])"},
      // A leading empty cell is trimmed away, so the line reads from its
      // first non-empty cell against the first header names.
      {"日期\t花费\n\t7\n", R"([{"日期":"7"}])"},
      {"日期\t花费\n", "[]"},
      {"日期,花费\n2025-01-01,5\n", "[]"},
      {"", "[]"},
      {"other\tname\nx\ty\n", "[]"},  // no dimension column holds a value
      {"日期\t花费\n\n \t \n2025-01-03\t1\n", R"([{"日期":"2025-01-03","花费":"1"}])"},
  };
  for (const auto& c : cases) {
    AbtrimAdsTJSON got = analysisBriefAdsRowsFromTSV(c.text);
    // Cells are compared as strings: the 5 in the text must come back as "5", not as a number.
    EXPECT_EQ(got, jsonstrict::testing::MustDecode(c.rows)) << c.text;
  }
}

// Feeds whole answers through unwrapping and the row search, as the section builder does, and
// compares only the number of rows.
TEST(AbtrimAdsTest, ReportRowsAreFoundWhereverTheAnswerCarriesThem) {
  struct Case {
    const char* answer;
    // In the mixed list, the values and row wrappers each give one row, while the entry with a
    // null cost and the bare 5 give none, so 2 are expected. An order count of 0 is a value; an
    // empty cost text is not.
    std::size_t rows;
  } cases[] = {
      {R"({"data": "日期\t花费\n2025-01-01\t1\n2025-01-02\t2"})", 2},
      {R"({"data": [{"tableMeta": {"total_rows": 3}}, {"schema": []}]})", 0},
      {R"({"data": [{"tableMeta": {}, "tsvData": "日期\t花费\nd\t1\nd2\t2"}]})", 2},
      {R"({"data": [{"values": {"花费": 3}}, {"花费": null, "other": 1}, 5, {"row": {"订单量": 0}}]})", 2},
      {R"({"data": {"records": [{"曝光量": 10}]}})", 1},
      {R"({"result": {"content": "x"}, "sql1": [{"点击量": 4}]})", 1},
      {R"({"data": {"list": []}, "items": [{"花费": ""}]})", 0},
      {R"({"jsonrpc": "2.0", "result": {"structuredContent": {"rows": [{"花费": 1}]}}})", 1},
  };
  for (const auto& c : cases) {
    // The jsonrpc case depends on the unwrapping: its rows member comes into reach only after two
    // envelopes are removed.
    auto rows = analysisBriefAdsDataRows(unwrapAnalysisBriefAds(jsonstrict::testing::MustDecode(c.answer)));
    EXPECT_EQ(rows.size(), c.rows) << c.answer;
  }
}

TEST(AbtrimAdsTest, SampleRowsKeepOnlyDimensionColumns) {
  std::vector<AbtrimAdsTJSON> rows;
  // Twelve rows against a limit of 10 show that the limit applies to the rows read. The null click
  // count must be dropped, and the extra column is not a dimension.
  for (int i = 0; i < 12; ++i) rows.push_back({{"花费", i}, {"extra", "x"}, {"点击量", nullptr}});
  rows[1] = AbtrimAdsTJSON{{"extra", "only"}};
  auto picked = analysisBriefPickAdsRows(rows, 10);
  // Ten rows are read and one is empty after reduction; rows 10 and 11 are not pulled in to
  // replace it.
  ASSERT_EQ(picked.size(), 9u);  // row 1 has nothing left
  // A cost of 0 counts as a value, so the first row survives with that single column.
  EXPECT_EQ(picked[0], jsonstrict::testing::MustDecode(R"({"花费": 0})"));
}

// Shows what makes a link usable: a boolean false rules it out, the text "no" does not, and an
// invoke that is not an object is passed over. An outer links member of the wrong type hides a
// usable nested one, so that case expects nothing.
TEST(AbtrimAdsTest, ReportSQLLinkSelection) {
  struct Case {
    const char* listing;
    const char* params;  // nullptr: not found
  } cases[] = {
      {R"({"links": [{"available": false, "invoke": {"entityType": "report_sql", "id": 1}},
                     {"name": "sql", "invoke": {"id": 2}}]})",
       R"({"id": 2})"},
      {R"({"success": true, "data": {"links": [{"available": "no", "invoke": {"entityType": "report_sql", "q": [1]}}]}})",
       R"({"entityType": "report_sql", "q": [1]})"},
      {R"({"links": [{"name": "other", "invoke": {"entityType": "report"}}, {"name": "sql", "invoke": "x"}]})", nullptr},
      {R"({"links": {"name": "sql"}, "data": {"links": [{"name": "sql", "invoke": {}}]}})", nullptr},
      {R"({"data": {}})", nullptr},
  };
  abtrimAdsExpectPicks(analysisBriefAdsReportSQLParams, cases);
}

// Walks through each way the fetch can end: no link, a good answer, a failure entry with a text, a
// failure entry without one, and a failed call.
TEST(AbtrimAdsTest, FetchReportSQLSendsTheLinkAndJudgesBusinessFailure) {
  AbtrimAdsFixture fx;
  const auto listing = jsonstrict::testing::MustDecode(R"({"links": [{"invoke": {"entityType": "report_sql", "sql": "S", "page": 1}}]})");

  auto missing = fetchAdsReportSQL(fx.exec(), jsonstrict::testing::MustDecode(R"({"links": []})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "no available report_sql link in ads report response");
  // Nothing was sent for the listing without a link, so the replies set next are used from the
  // first one on.
  EXPECT_TRUE(fx.runner->calls().empty());

  // One reply for each of the four fetches below, in this order; adding or moving a fetch shifts
  // which reply it gets.
  fx.runner->fallback = abtrimAdsInTurn(
      {jsonstrict::testing::MustDecode(R"({"data": "日期\t花费\nd\t1"})"),
       jsonstrict::testing::MustDecode(R"({"data": [{"success": true}, {"success": false, "errorMsg": "  bad sql "}]})"),
       jsonstrict::testing::MustDecode(R"({"data": [{"success": false, "message": " "}]})"), std::nullopt});
  auto ok = fetchAdsReportSQL(fx.exec(), listing);
  ASSERT_TRUE(ok.has_value());
  // The invoke object must arrive as the parameters with nothing added or removed.
  EXPECT_EQ(fx.runner->params().at(0), jsonstrict::testing::MustDecode(R"({"entityType": "report_sql", "sql": "S", "page": 1})"));

  auto business = fetchAdsReportSQL(fx.exec(), listing);
  ASSERT_FALSE(business.has_value());
  // The entry with success true is passed over, and the text of the failing one is trimmed.
  EXPECT_EQ(business.error().Text(), "bad sql");
  auto generic = fetchAdsReportSQL(fx.exec(), listing);
  ASSERT_FALSE(generic.has_value());
  // The entry's message is a single space, which counts as no text, so the fixed text is used.
  EXPECT_EQ(generic.error().Text(), "ads report_sql business query failed");
  auto failed = fetchAdsReportSQL(fx.exec(), listing);
  ASSERT_FALSE(failed.has_value());
  // The failed call's error is passed on, so the runner's own text must still be in it.
  EXPECT_NE(failed.error().Text().find("upstream down"), std::string::npos);
}

// Five entries go through the count: one online, one repeat that is dropped, one non-online, one
// with an empty status and one that is not an object.
TEST(AbtrimAdsTest, CampaignSnapshotCountsDistinctCampaigns) {
  std::vector<AbtrimAdsTJSON> entries = {
      jsonstrict::testing::MustDecode(R"({"campaignId": 1, "campaignName": "a", "onlineStatus": "1", "budget": 9})"),
      jsonstrict::testing::MustDecode(R"({"campaignId": null, "id": 1, "onlineStatus": 1})"),  // same key "1": dropped
      jsonstrict::testing::MustDecode(R"({"onlineStatus": "-2"})"),                              // key row-3
      jsonstrict::testing::MustDecode(R"({"campaignName": null, "onlineStatus": ""})"),          // key row-4, unknown
      jsonstrict::testing::MustDecode(R"("junk")"),
  };
  // Three campaigns are kept and the total is 3, yet complete is false because of the repeat. The
  // empty status and the non-object make the unknown count 2. The budget member must not appear in
  // the kept campaign.
  auto snap = analysisBriefAdsCampaignSnapshot(entries, 3, true);
  EXPECT_EQ(snap, jsonstrict::testing::MustDecode(R"({"total": 3, "complete": false, "online_count": 1, "non_online_count": 1,
      "unknown_count": 2, "campaigns": [{"campaignId": 1, "campaignName": "a", "onlineStatus": "1"},
      {"onlineStatus": "-2"}, {"onlineStatus": ""}]})"));
  // A total of -1 is replaced by the kept count of 2, which also lets complete stay true.
  EXPECT_EQ(analysisBriefAdsCampaignSnapshot({entries[0], entries[2]}, -1, true)["total"], 2);
  EXPECT_EQ(analysisBriefAdsCampaignSnapshot({entries[0], entries[2]}, -1, true)["complete"], true);
}

// Each case gives the first page, the replies to the later page calls and the pages that must be
// asked for. The complete run of 120 adds 50, 50 and 20 rows, and its middle page states no total,
// which is accepted.
TEST(AbtrimAdsTest, CampaignPaging) {
  struct Case {
    const char* name;
    AbtrimAdsTJSON first;
    std::vector<std::optional<AbtrimAdsTJSON>> pages;
    // Starts at 2, since the first page is handed in. An empty list means that no call may be
    // made, as with 49 rows and no total or with a total of 0.
    std::vector<int> requestedPages;
    // The figure stated in the snapshot, not the rows received: the run that ends early holds 100
    // rows and still states 120.
    std::int64_t total;
    bool complete;
    const char* error;  // nullptr: none
  } cases[] = {
      {"49 without total", abtrimAdsCampaignPage(0, 49, std::nullopt), {}, {}, 49, true, nullptr},
      {"50 without total", abtrimAdsCampaignPage(0, 50, std::nullopt), {}, {}, 0, false,
       "ads campaign snapshot completeness could not be proven"},
      {"120 ends early", abtrimAdsCampaignPage(0, 50, 120),
       {abtrimAdsCampaignPage(50, 50, 120), abtrimAdsCampaignPage(100, 0, 120)}, {2, 3}, 120, false,
       "ads campaign pagination ended at 100 of 120 rows"},
      {"120 complete", abtrimAdsCampaignPage(0, 50, 120),
       {abtrimAdsCampaignPage(50, 50, std::nullopt), abtrimAdsCampaignPage(100, 20, 120)}, {2, 3}, 120, true,
       nullptr},
      {"total changed", abtrimAdsCampaignPage(0, 50, 60), {abtrimAdsCampaignPage(50, 10, 61)}, {2}, 60, false,
       "ads campaign total changed from 60 to 61"},
      {"page failed", abtrimAdsCampaignPage(0, 50, 60), {std::nullopt}, {2}, 60, false,
       "ads campaign page 2: upstream down"},
      {"overshoot", abtrimAdsCampaignPage(0, 50, 60), {abtrimAdsCampaignPage(50, 20, 60)}, {2}, 60, false,
       "ads campaign snapshot completeness could not be proven"},
      {"zero total", abtrimAdsCampaignPage(0, 0, 0), {}, {}, 0, true, nullptr},
  };
  for (auto& c : cases) {
    // A new fixture for each case gives it a runner of its own, so the replies are read from the
    // first one and the recorded calls are those of this case.
    AbtrimAdsFixture fx;
    fx.runner->fallback = abtrimAdsInTurn(c.pages);
    auto got = collectAnalysisBriefAdsCampaigns(c.first, std::nullopt, fx.exec());
    // Once a first page has arrived there is a snapshot even when paging fails.
    ASSERT_TRUE(got.snapshot.has_value()) << c.name;
    EXPECT_EQ((*got.snapshot)["total"], c.total) << c.name;
    EXPECT_EQ((*got.snapshot)["complete"], c.complete) << c.name;
    if (c.error == nullptr) {
      EXPECT_FALSE(got.err.has_value()) << c.name << ": " << got.err->Text();
    } else {
      ASSERT_TRUE(got.err.has_value()) << c.name;
      EXPECT_NE(got.err->Text().find(c.error), std::string::npos) << c.name << ": " << got.err->Text();
    }
    std::vector<AbtrimAdsTJSON> sent = fx.runner->params();
    // Checked as fatal, because the loop below indexes the sent parameters by the expected pages.
    ASSERT_EQ(sent.size(), c.requestedPages.size()) << c.name;
    for (std::size_t i = 0; i < c.requestedPages.size(); ++i) {
      const auto& p = sent[i];
      EXPECT_EQ(p["page"], (AbtrimAdsTJSON{{"index", c.requestedPages[i]}, {"size", 50}})) << c.name;
      EXPECT_EQ(p["entityType"], "campaign");
      EXPECT_EQ(p["filters"], jsonstrict::testing::MustDecode(R"({"productLineId": "110106", "summaryTypes": "wholeSite"})"));
    }
  }

  // Without a first page there is no snapshot, whether an error came with it or just a null value.
  // A given error is passed on as it is and wins over the null.
  AbtrimAdsFixture fx;
  auto failedFirst = collectAnalysisBriefAdsCampaigns(AbtrimAdsTJSON(), errors::New("boom"), fx.exec());
  EXPECT_FALSE(failedFirst.snapshot.has_value());
  EXPECT_EQ(failedFirst.err->Text(), "boom");
  auto nullFirst = collectAnalysisBriefAdsCampaigns(AbtrimAdsTJSON(), std::nullopt, fx.exec());
  EXPECT_FALSE(nullFirst.snapshot.has_value());
  EXPECT_EQ(nullFirst.err->Text(), "ads campaign snapshot was not returned");
}

// Each case combines a report, a snapshot and the two errors, and pins the state, code and message
// that result. The order in which the reasons outrank each other is what the cases with several
// inputs test.
TEST(AbtrimAdsTest, SectionStates) {
  const auto noRows = jsonstrict::testing::MustDecode(R"({"data": []})");
  const auto rows = jsonstrict::testing::MustDecode(R"({"data": "日期\t花费\nd\t1"})");
  const auto complete0 = jsonstrict::testing::MustDecode(R"({"total": 0, "complete": true, "online_count": 0, "non_online_count": 0,
      "unknown_count": 0, "campaigns": []})");
  const auto offline3 = jsonstrict::testing::MustDecode(R"({"total": 3, "complete": true, "online_count": 0, "non_online_count": 3,
      "unknown_count": 0})");
  // One campaign online and one not: the online one prevents the no_delivery state.
  const auto online1 = jsonstrict::testing::MustDecode(R"({"total": 2, "complete": true, "online_count": 1, "non_online_count": 1,
      "unknown_count": 0})");
  const auto unknown1 = jsonstrict::testing::MustDecode(R"({"total": 1, "complete": true, "online_count": 0, "non_online_count": 0,
      "unknown_count": 1})");
  // The counts alone would mean no delivery, 3 of 3 non-online. The false complete flag must stop
  // that conclusion.
  const auto incomplete = jsonstrict::testing::MustDecode(R"({"total": 3, "complete": false, "online_count": 0, "non_online_count": 3,
      "unknown_count": 0})");
  // The spaces around the text must be gone from the section's message.
  const errors::Error reportErr = errors::New(" timeout ");
  const errors::Error campaignErr = errors::New("ads campaign page 2: down");
  struct Case {
    // Null pointers stand for inputs that were not obtained, as in the builder's own parameters.
    const AbtrimAdsTJSON* report;
    const AbtrimAdsTJSON* snapshot;
    const errors::Error* reportErr;
    const errors::Error* campaignErr;
    const char* state;
    const char* code;
    const char* message;  // nullptr: no message key
  } cases[] = {
      {&rows, &online1, nullptr, &campaignErr, "available", "ADS_AVAILABLE", nullptr},
      {nullptr, &complete0, &reportErr, &campaignErr, "unavailable", "ADS_REPORT_SQL_UNAVAILABLE",
       "广告指标明细获取失败：timeout"},
      {&noRows, &complete0, nullptr, &campaignErr, "unavailable", "ADS_CAMPAIGN_SNAPSHOT_UNAVAILABLE",
       "广告指标明细为空，且计划状态获取不完整：ads campaign page 2: down"},
      {&noRows, nullptr, nullptr, nullptr, "unavailable", "ADS_CAMPAIGN_SNAPSHOT_INCOMPLETE",
       "广告指标明细为空，但未取得完整的广域推计划状态，无法判断是否未投放"},
      {&noRows, &incomplete, nullptr, nullptr, "unavailable", "ADS_CAMPAIGN_SNAPSHOT_INCOMPLETE",
       "广告指标明细为空，但未取得完整的广域推计划状态，无法判断是否未投放"},
      {&noRows, &complete0, nullptr, nullptr, "no_delivery", "ADS_NO_DELIVERY", "报告期内无广告投放，当前未创建广域推计划"},
      {&noRows, &offline3, nullptr, nullptr, "no_delivery", "ADS_NO_DELIVERY",
       "报告期内无广告投放，3 个广域推计划均处于非在线状态"},
      {&noRows, &unknown1, nullptr, nullptr, "unavailable", "ADS_CAMPAIGN_STATUS_UNKNOWN",
       "广告指标明细为空，且存在无法识别的计划状态，无法判断是否未投放"},
      {&noRows, &online1, nullptr, nullptr, "unavailable", "ADS_METRICS_EMPTY_WITH_ONLINE_CAMPAIGNS",
       "广告报表查询成功但报告期内无指标明细；当前有 1 个广域推计划处于投放中"},
  };
  // Unwrapping removes the success envelope, so tableMeta is found at the top level. The count is
  // a text with a fraction and must come out as 7.
  const auto listing = jsonstrict::testing::MustDecode(R"({"success": true, "data": {"tableMeta": {"total_rows": "7.9"}}})");
  for (const auto& c : cases) {
    auto s = trimAnalysisBriefAdsReportState(listing, c.report, c.snapshot, c.reportErr, c.campaignErr);
    EXPECT_EQ(s["state"], c.state) << c.code;
    EXPECT_EQ(s["code"], c.code);
    // No delivery is not availability: the flag is true for the available state alone.
    EXPECT_EQ(s["available"], std::string(c.state) == "available") << c.code;
    EXPECT_EQ(s["dimensions"].size(), 12u);
    // The summary depends on the snapshot being given, not on its being complete or on the state.
    EXPECT_EQ(s.contains("campaign_summary"), c.snapshot != nullptr) << c.code;
    if (c.message == nullptr) {
      EXPECT_FALSE(s.contains("message"));
      EXPECT_EQ(s["source"], "hateoas_report_sql");
      EXPECT_EQ(s["total_rows"], 1);
      EXPECT_EQ(s["sample_rows"], jsonstrict::testing::MustDecode(R"([{"日期": "d", "花费": "1"}])"));
      // The stated count is reported only when no rows were found, even though the listing has one
      // in every case.
      EXPECT_FALSE(s.contains("metadata_rows"));
    } else {
      EXPECT_EQ(s["message"], c.message) << c.code;
      EXPECT_EQ(s["source"], "hateoas_query");
      EXPECT_EQ(s["data_rows_available"], false);
      EXPECT_EQ(s["metadata_rows"], 7);
    }
  }
  // The whole summary is compared, which shows that the campaigns list of the snapshot is not
  // carried over.
  auto summary = trimAnalysisBriefAdsReportState(listing, &noRows, &complete0, nullptr, nullptr)["campaign_summary"];
  EXPECT_EQ(summary, jsonstrict::testing::MustDecode(R"({"total": 0, "complete": true, "online_count": 0, "non_online_count": 0,
      "unknown_count": 0})"));
}

// A null total_rows gives way to totalRows, the page's total comes before total_count, and in a
// data list the bare number is skipped to reach the object. Metadata without a count gives
// nothing.
TEST(AbtrimAdsTest, ListingMetadataRows) {
  struct Case {
    const char* listing;
    const char* value;  // nullptr: none
  } cases[] = {
      {R"({"tableMeta": {"total_rows": null, "totalRows": 4}})", "4"},
      {R"({"page": {"total": "12"}, "total_count": 3})", R"("12")"},
      {R"({"data": [1, {"table_meta": {"total_rows": 8}}]})", "8"},
      {R"({"data": [{"tableMeta": {}}]})", nullptr},
  };
  // The text "12" must come back as a text, because this step does not convert.
  abtrimAdsExpectPicks(analysisBriefAdsReportMetadataRows, cases);
}

// Deprecation is recognized by a word, by the tool's name in any letter case, or by 410 standing
// as a number of its own. The port 34102 contains those digits and must not match.
TEST(AbtrimAdsTest, UnavailableIssueClassifiesTheListingError) {
  struct Case {
    const char* text;
    const char* code;
    const char* message;
  } cases[] = {
      {"HTTP 410 Gone", "ADS_API_DEPRECATED", "HTTP 410 Gone"},
      {"  tool is DEPRECATED  ", "ADS_API_DEPRECATED", "tool is DEPRECATED"},
      {"unknown tool ULVO_ADS_HATEOAS_QUERY", "ADS_API_DEPRECATED", "unknown tool ULVO_ADS_HATEOAS_QUERY"},
      {"timeout", "ADS_UNAVAILABLE", "timeout"},
      {"dial tcp 127.0.0.1:34102: connection refused", "ADS_UNAVAILABLE",
       "dial tcp 127.0.0.1:34102: connection refused"},
      {"   ", "ADS_UNAVAILABLE", "广告数据不可用"},
  };
  for (const auto& c : cases) {
    auto issue = analysisBriefAdsUnavailableIssue(errors::New(c.text));
    // The whole object is compared, so an extra member would fail too. The blank text is replaced
    // by the fixed message.
    EXPECT_EQ(issue, (AbtrimAdsTJSON{{"module", "ads"}, {"code", c.code}, {"message", c.message}})) << c.text;
  }
}

}  // namespace
}  // namespace sellbox::storedata
