// Pins page-by-page query collection: one page completing with brief and files, truncated pages continuing by
// offset, facts counted apart from coverage rows, repeated, changed or edited pages refused with the state kept,
// and the state file bound to the frozen query. BizCollectQuery lays out a workspace with a frozen plan over
// three datasets, its coverage request and a trade_order_items query, pages saved under pages/.
#include "app/businessdata/query/collect_query.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/businessdata/group_cmd.hpp"
#include "app/businessdata/test_support.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/workspace.hpp"
#include "cobracmd/command.hpp"
#include "output/files.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::app::businessdata {
namespace {

namespace fs = std::filesystem;
namespace engine = storeengine;
using BdcqtJson = jsonstrict::Value;

// Four needs over the same seven days, 2025-06-01 up to but not including 2025-06-08. Most tests
// query trade_order_items; store_period_summary is needed by PeriodSummaryBriefCountsFactsOnly.
constexpr std::string_view kBdcqtRequirement =
    R"({"schema":"local-store-analytics-requirement/v1","timezone":"","needs":[)"
    R"({"dataset":"traffic_channels","period":{"start":"2025-06-01","end_exclusive":"2025-06-08"}},)"
    R"({"dataset":"trade_orders","period":{"start":"2025-06-01","end_exclusive":"2025-06-08"}},)"
    R"({"dataset":"trade_order_items","period":{"start":"2025-06-01","end_exclusive":"2025-06-08"}},)"
    R"({"dataset":"store_period_summary","period":{"start":"2025-06-01","end_exclusive":"2025-06-08"}}]})";

// Renders an error as "subreason: message" so one string comparison pins both. An error without a
// structured part becomes "plain: ...", which cannot match an expected subreason by accident.
std::string bdcqtOutcome(const errors::Error& err) {
  const auto* s = err.Find();
  return s == nullptr ? "plain: " + err.Text() : s->Subreason + ": " + s->Message;
}

// For checks that pin the subreason and leave the message wording free.
std::string bdcqtSubreason(const errors::Error& err) {
  const auto* s = err.Find();
  return s == nullptr ? "plain: " + err.Text() : s->Subreason;
}

// What one saved local_data_query page holds.
struct BdcqtPage {
  // Written both as the number of row objects and as rowCount, so a saved page agrees with itself
  // until a test edits the file.
  int rows = 0;
  bool truncated = false;
  // Identifies the page within a collection: a second page that keeps this default is refused as a
  // duplicate, so follow-up pages set "ev-2". The result hash alone may repeat between pages.
  std::string evidenceID = "ev-1";
  std::string resultHash = "hash-1";
  std::vector<std::string> snapshots = {"snap-items", "snap-orders"};
  std::vector<std::string> columns = {"period_label", "order_id", "item_index"};
  int firstRow = 0;  // order ids continue across pages
  // Has to equal the namespace SetUp binds the plan to, otherwise the page is refused with
  // query_result_namespace_mismatch.
  std::string nameSpace = "veltrix_store_business_v3";
};

// A workspace with a frozen plan over three datasets, its coverage request
// and a trade_order_items query; pages are saved under pages/.
class BizCollectQuery : public ::testing::Test {
  strutil::ScopedTempDir tempDir_{"bdcqt"};

 protected:
  // Builds the inputs in the order the workflow freezes them: requirement, plan, namespace
  // binding, coverage request, query. GoogleTest makes a new fixture for each test, so a test may
  // change request_, plan_ or coverage_ without affecting the others.
  void SetUp() override {
    root_ = tempDir_.path();
    auto ws = engine::resolveLocalStoreAnalyticsWorkspace(root_.string());
    ASSERT_TRUE(ws) << ws.error().Text();
    ws_ = *ws;

    auto requirement = engine::decodeLocalStoreAnalyticsRequirement(std::string(kBdcqtRequirement));
    ASSERT_TRUE(requirement) << bdcqtOutcome(requirement.error());
    auto planned = engine::planLocalStoreAnalyticsRequirement(*requirement, "2025-06-10");
    ASSERT_TRUE(planned) << bdcqtOutcome(planned.error());
    // Added before the namespace is bound so that the bound plan carries it;
    // OnePageCompletesWithBriefAndFiles then expects the same list in the brief's Limitations.
    planned->AnalysisLimitations.push_back("只含本地已导入数据");
    auto bound = engine::bindLocalStoreAnalyticsPlanNamespace(*planned, kNamespace);
    ASSERT_TRUE(bound) << bdcqtOutcome(bound.error());
    plan_ = *bound;
    // Derived from the bound plan, which is what ties the two together. Changing the request ID or
    // a namespace afterwards gives query_coverage_plan_mismatch.
    coverage_ = engine::buildLocalStoreAnalyticsCoverageRequestWithOutputPath("round/coverage.json", plan_);

    request_.Schema = std::string(businessDataQueryRequestSchema);
    request_.Profile = "trade_order_items";
    // The outer spaces are deliberate: the question in the next-page request is expected without
    // them.
    request_.Question = " 最近7天订单明细 ";
    saveInputs();
  }

  // Only the command test decodes these files. collect() hands over the objects in memory and
  // merely names the paths, so a test that changes request_ after SetUp leaves query.json with the
  // earlier request.
  void saveInputs() {
    strutil::WriteTestFile(root_ / "round/plan.json", engine::localStoreAnalyticsDataPlanJSON(plan_).dump());
    strutil::WriteTestFile(root_ / "round/coverage-request.json",
                           engine::localStoreAnalyticsCoverageRequestJSON(coverage_).dump());
    strutil::WriteTestFile(root_ / "round/query.json", queryRequestJSON(request_).dump());
  }

  // Writes one page in the shape the host tool returns and gives back its workspace-relative path.
  // The name may contain slashes: "round/case0-p1" becomes pages/round/case0-p1.json.
  std::string savePage(const std::string& name, const BdcqtPage& page) {
    BdcqtJson rows = BdcqtJson::array();
    for (int i = 0; i < page.rows; ++i) {
      BdcqtJson row = BdcqtJson::object();
      for (const auto& column : page.columns) {
        if (column == "order_id") {
          // Numbered from firstRow, so a second page with firstRow = 100 starts at "o-0100" and a
          // joined result can be checked by position.
          row[column] = fmt::format("o-{:04}", page.firstRow + i);
        } else if (column == "item_index") {
          row[column] = 1;
        } else {
          row[column] = "current";
        }
      }
      rows.push_back(std::move(row));
    }
    BdcqtJson doc = {{"namespace", page.nameSpace},
                     {"columns", page.columns},
                     {"rows", rows},
                     {"rowCount", page.rows},
                     {"truncated", page.truncated},
                     {"evidence",
                      {{"id", page.evidenceID},
                       {"resultHash", page.resultHash},
                       {"snapshotIds", page.snapshots},
                       {"durationMs", 3}}}};
    // An empty result carries no column names. Such a page leaves Columns out of the state file
    // when it comes first, and passes the column check when it comes later.
    if (page.rows == 0) doc["columns"] = BdcqtJson::array();
    const std::string rel = "pages/" + name + ".json";
    strutil::WriteTestFile(root_ / rel, doc.dump());
    return rel;
  }

  // Follows the command's path from the decoded page onwards, without its error wrapping. Each
  // outDir holds its own state file, so calls with the same outDir continue one collection and
  // calls with different ones are independent.
  std::expected<QueryCollectionResult, errors::Error> collect(const std::string& pagePath,
                                                                          const std::string& outDir = "round/out") {
    auto page = decodeBusinessDataReportQueryResultFile((root_ / pagePath).string());
    if (!page) return std::unexpected(page.error());
    const QueryCollectionPaths paths{"round/query.json", pagePath, "round/plan.json",
                                                 "round/coverage-request.json", outDir};
    return collectBusinessDataQueryPage(ws_, paths, request_, *page, plan_, coverage_);
  }

  BdcqtJson readJSON(const std::string& rel) { return BdcqtJson::parse(strutil::ReadTestFile(root_ / rel)); }

  fs::path root_;
  engine::LocalStoreAnalyticsWorkspace ws_;
  engine::LocalStoreAnalyticsDataPlan plan_;
  engine::LocalStoreAnalyticsCoverageRequest coverage_;
  QueryRequest request_;
};

// A first page that is not truncated is also the last, so a single call records it, writes both
// artifact files and returns the brief.
TEST_F(BizCollectQuery, OnePageCompletesWithBriefAndFiles) {
  const auto got = collect(savePage("p1", {.rows = 2}));
  ASSERT_TRUE(got) << bdcqtOutcome(got.error());
  EXPECT_EQ(got->Status, "ready");
  EXPECT_TRUE(got->Next.empty());
  EXPECT_EQ(got->StatePath, "round/out/query-collection.json");
  EXPECT_EQ(got->ReceivedRows, 2);
  EXPECT_EQ(got->PageCount, 1);
  ASSERT_TRUE(got->Brief);
  const ReportBrief& brief = *got->Brief;
  EXPECT_EQ(got->Summary, brief.Summary);
  EXPECT_EQ(brief.Schema, "business-data-brief/v1");
  EXPECT_EQ(brief.Profile, "trade_order_items");
  EXPECT_EQ(brief.RowCount, 2);
  // The collection's evidence ID is "collection:" plus the digest of all page IDs joined by NUL.
  // One ID has no separator, so the digest equals the plain SHA-256 of "ev-1"; the result hash
  // works the same way without the prefix.
  EXPECT_EQ(brief.EvidenceID, "collection:" + strutil::SHA256Hex("ev-1"));
  EXPECT_EQ(brief.EvidenceIDs, (std::vector<std::string>{"ev-1"}));
  EXPECT_EQ(brief.ResultHash, strutil::SHA256Hex("hash-1"));
  EXPECT_EQ(brief.Limitations, plan_.AnalysisLimitations);
  EXPECT_FALSE(brief.Markdown.empty());
  EXPECT_EQ(brief.Summary,
            "本地经营数据事实底稿已就绪：profile=trade_order_items，状态=ready，共 2 行/1 页；"
            "最终章节、结论、归因和行动建议由 Agent 根据原始 Query 生成。");
  // The brief points to its files by absolute path, unlike StatePath, which stays relative to the
  // workspace.
  const std::string outAbs = (root_ / "round/out").string();
  EXPECT_EQ(brief.Tier2Paths, (std::vector<std::pair<std::string, std::string>>{
                                  {"query_detail", outAbs + "/query-detail.json"},
                                  {"query_evidence", outAbs + "/query-evidence.json"}}));

  // The comparison is on text, so it also pins the key order: the file holds the keys of a page
  // sorted by name, not in the order of the struct members.
  const BdcqtJson state = readJSON("round/out/query-collection.json");
  EXPECT_EQ(state["pages"].dump(),
            R"([{"evidence_id":"ev-1","offset":0,"path":"pages/p1.json","result_hash":"hash-1","row_count":2,)"
            R"("truncated":false}])");
  EXPECT_EQ(state["snapshot_ids"].dump(), R"(["snap-items","snap-orders"])");
  EXPECT_EQ(state["plan_hash"], plan_.PlanHash);

  const BdcqtJson detail = readJSON("round/out/query-detail.json");
  EXPECT_EQ(detail["schema"], "business-data-focused-brief-detail/v1");
  EXPECT_EQ(detail["query_path"], "round/query.json");
  EXPECT_EQ(detail["plan_path"], "round/plan.json");
  EXPECT_EQ(detail["request"]["profile"], "trade_order_items");
  ASSERT_EQ(detail["windows"].size(), 1U);
  EXPECT_EQ(detail["windows"][0]["label"], "current");
  EXPECT_EQ(detail["result"]["rowCount"], 2);
  EXPECT_EQ(detail["result"]["truncated"], false);
  EXPECT_EQ(detail["result"]["evidence"]["id"], brief.EvidenceID);
  // The page was saved with durationMs 3. The joined result stands for a whole collection and
  // reports 0 instead of the time of one page.
  EXPECT_EQ(detail["result"]["evidence"]["durationMs"], 0);
  EXPECT_EQ(detail["result"]["rows"][1]["order_id"], "o-0001");

  const BdcqtJson evidence = readJSON("round/out/query-evidence.json");
  EXPECT_EQ(evidence["schema"], "business-data-query-collection/v1");
  EXPECT_EQ(evidence["query_hash"], state["query_hash"]);
  EXPECT_EQ(evidence["pages"], state["pages"]);

  // The mask drops the file type bits from st_mode, leaving the permissions: the artifacts are
  // readable and writable by the owner only.
  for (const char* file : {"query-collection.json", "query-detail.json", "query-evidence.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "round/out" / file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600U) << file;
  }
}

// No rows is still a completed collection: the page is recorded, PageCount is 1 and a brief is
// returned, with the status telling the two outcomes apart.
TEST_F(BizCollectQuery, EmptyFirstPageIsReadyEmpty) {
  const auto got = collect(savePage("p1", {.rows = 0}));
  ASSERT_TRUE(got) << bdcqtOutcome(got.error());
  EXPECT_EQ(got->Status, "ready_empty");
  EXPECT_EQ(got->ReceivedRows, 0);
  EXPECT_EQ(got->PageCount, 1);
  ASSERT_TRUE(got->Brief);
  EXPECT_EQ(got->Brief->Status, "ready_empty");
  EXPECT_EQ(got->Brief->RowCount, 0);
  EXPECT_FALSE(readJSON("round/out/query-collection.json").contains("columns"));
}

// Covers the whole continuation: page one has 100 rows and is truncated, page two has 3 and closes
// the collection. The truncation flag decides whether to go on, not the row count, since 100 is
// well below the page size of 1000.
TEST_F(BizCollectQuery, TruncatedPagesContinueByOffsetUntilComplete) {
  const auto first = collect(savePage("p1", {.rows = 100, .truncated = true}));
  ASSERT_TRUE(first) << bdcqtOutcome(first.error());
  EXPECT_EQ(first->Status, "in_progress");
  EXPECT_FALSE(first->Brief);
  EXPECT_EQ(first->ReceivedRows, 100);
  EXPECT_EQ(first->Summary,
            "已程序化收集 100 行（1 页）；结果仍有后续页。原样执行 next，再用新的 query-result 路径重复 collect-query。");
  const BdcqtJson next = nextActionJSON(first->Next);
  EXPECT_EQ(next["kind"], "builtin_tool");
  EXPECT_EQ(next["name"], "local_data_query");
  EXPECT_FALSE(next.contains("argv"));
  EXPECT_FALSE(next.contains("serial_barrier"));
  const BdcqtJson& args = next["arguments"];
  // Pins the exact argument set, because the agent executes the call unchanged; an added argument
  // has to be added here on purpose.
  EXPECT_EQ(args.size(), 5U);
  EXPECT_EQ(args["request_path"], "round/coverage-request.json");
  EXPECT_EQ(args["max_rows"], 1000);
  EXPECT_EQ(args["mode"], "json");
  // The trimmed question gets the offset appended, so the requests for different pages of one
  // query differ in their question as well as in their SQL.
  EXPECT_EQ(args["question"], "最近7天订单明细 [deterministic page offset=100]");
  const std::string sql = args["sql"];
  ASSERT_NE(sql.rfind('\n'), std::string::npos);
  // The offset is the number of rows received so far, 100 here, and not a page number times the
  // page size. A short truncated page is therefore continued at the next row without a gap.
  EXPECT_EQ(sql.substr(sql.rfind('\n') + 1), "LIMIT 1001 OFFSET 100");
  // The ordering must stand directly before LIMIT. Each page is a separate statement, and without
  // a fixed row order OFFSET could repeat rows of an earlier page or skip some.
  EXPECT_NE(sql.find("ORDER BY period_label, created_date DESC, order_id, item_index\nLIMIT"), std::string::npos);

  // Same snapshots listed in another order and repeated.
  const auto second = collect(savePage("p2", {.rows = 3,
                                              .evidenceID = "ev-2",
                                              .resultHash = "hash-2",
                                              .snapshots = {" snap-orders", "snap-items", "snap-orders", ""},
                                              .firstRow = 100}));
  // The snapshot list is trimmed, emptied of blanks, made unique and sorted before it is compared,
  // so the four entries above reduce to snap-items and snap-orders, the set of the first page.
  ASSERT_TRUE(second) << bdcqtOutcome(second.error());
  EXPECT_EQ(second->Status, "ready");
  EXPECT_EQ(second->ReceivedRows, 103);
  EXPECT_EQ(second->PageCount, 2);
  ASSERT_TRUE(second->Brief);
  EXPECT_EQ(second->Brief->RowCount, 103);
  EXPECT_EQ(second->Brief->EvidenceIDs, (std::vector<std::string>{"ev-1", "ev-2"}));
  // The digests follow page order: the hashed text is "ev-1", one NUL byte, "ev-2". Swapping the
  // pages would give another collection ID.
  EXPECT_EQ(second->Brief->EvidenceID, "collection:" + stringDigest({"ev-1", "ev-2"}));
  EXPECT_EQ(second->Brief->ResultHash, stringDigest({"hash-1", "hash-2"}));

  const BdcqtJson state = readJSON("round/out/query-collection.json");
  // The final page advances the offset too: 100 + 3 = 103, although no further request is made.
  EXPECT_EQ(state["next_offset"], 103);
  EXPECT_EQ(state["pages"][1]["offset"], 100);
  const BdcqtJson detail = readJSON("round/out/query-detail.json");
  ASSERT_EQ(detail["result"]["rows"].size(), 103U);
  // Index 100 is the first row of the second page, which shows that the rows are joined in page
  // order without loss or overlap.
  EXPECT_EQ(detail["result"]["rows"][100]["order_id"], "o-0100");
  EXPECT_EQ(detail["result"]["evidence"]["snapshotIds"].dump(), R"(["snap-items","snap-orders"])");
}

// Coverage rows travel beside the facts of a period aggregate: they are
// collected like any row but neither reach the detail file nor count as facts.
TEST_F(BizCollectQuery, PeriodSummaryBriefCountsFactsOnly) {
  // Changed in memory only, which is enough because collect() does not decode query.json.
  request_.Profile = "store_period_summary";
  // Takes each row as JSON text, so coverage and fact rows can be mixed freely. The evidence ID
  // comes from the name and rowCount from the number of rows; savePage cannot be used here because
  // it fills fixed trade_order_items columns.
  const auto save = [&](const std::string& name, const std::vector<std::string>& rows) {
    BdcqtJson doc = {{"namespace", "veltrix_store_business_v3"},
                     {"columns", {"period_label", "record_type", "source_state", "returned_rows", "visitors"}},
                     {"rows", BdcqtJson::array()},
                     {"rowCount", rows.size()},
                     {"truncated", false},
                     {"evidence", {{"id", "ev-" + name}, {"resultHash", "h"}, {"snapshotIds", {"s"}}, {"durationMs", 1}}}};
    for (const auto& row : rows) doc["rows"].push_back(BdcqtJson::parse(row));
    strutil::WriteTestFile(root_ / "pages" / (name + ".json"), doc.dump());
    return "pages/" + name + ".json";
  };
  // Doubled braces are literal braces to fmt; only the two single pairs are filled, with the
  // source state and the returned row count.
  const auto coverageRow = [](const char* state, int returned) {
    return fmt::format(
        R"({{"period_label":"current","record_type":"coverage","source_state":"{}","returned_rows":{},"visitors":null}})",
        state, returned);
  };

  // One row is received but it is a coverage row, so there are zero facts. ReceivedRows counts it
  // while the status and the brief's RowCount do not.
  const auto empty = collect(save("empty", {coverageRow("ready_empty", 0)}), "round/empty");
  ASSERT_TRUE(empty) << bdcqtOutcome(empty.error());
  EXPECT_EQ(empty->ReceivedRows, 1);
  EXPECT_EQ(empty->Status, "ready_empty");
  EXPECT_EQ(empty->Brief->RowCount, 0);

  // Two rows are received, one coverage and one fact, so the brief counts 1. Each call uses its
  // own output directory because the state of the previous collection would otherwise be
  // continued.
  const auto facts = collect(
      save("facts", {coverageRow("ready", 1),
                     R"({"period_label":"current","record_type":"fact","source_state":null,"returned_rows":null,"visitors":9})"}),
      "round/facts");
  ASSERT_TRUE(facts) << bdcqtOutcome(facts.error());
  EXPECT_EQ(facts->ReceivedRows, 2);
  EXPECT_EQ(facts->Status, "ready");
  EXPECT_EQ(facts->Brief->RowCount, 1);
  // The coverage row is gone, and so are the columns record_type, source_state and returned_rows;
  // the fact keeps only its label and measure.
  const BdcqtJson result = readJSON("round/facts/query-detail.json")["result"];
  EXPECT_EQ(result["columns"].dump(), R"(["period_label","visitors"])");
  EXPECT_EQ(result["rows"].dump(), R"([{"period_label":"current","visitors":9}])");

  // A coverage row that says "ready" with 0 returned rows and no fact beside it is refused. The
  // check comes before the files are written, hence no query-detail.json.
  const auto inconsistent = collect(save("bad", {coverageRow("ready", 0)}), "round/bad");
  ASSERT_FALSE(inconsistent);
  EXPECT_EQ(bdcqtSubreason(inconsistent.error()), "query_semantic_coverage_invalid");
  EXPECT_FALSE(fs::exists(root_ / "round/bad/query-detail.json"));
}

// A question of spaces only is empty once trimmed, so the request is labelled with the profile
// name. One row was received, which makes the offset 1.
TEST_F(BizCollectQuery, BlankQuestionPagesByProfile) {
  request_.Question = "  ";
  const auto got = collect(savePage("p1", {.rows = 1, .truncated = true}));
  ASSERT_TRUE(got) << bdcqtOutcome(got.error());
  EXPECT_EQ(nextActionJSON(got->Next)["arguments"]["question"],
            "trade_order_items [deterministic page offset=1]");
}

// Repeating a call cannot count rows twice: the evidence ID is already recorded, so the page is
// refused and the state file stays the same byte for byte.
TEST_F(BizCollectQuery, RepeatedPageIsRefusedAndStateKept) {
  const std::string p1 = savePage("p1", {.rows = 5, .truncated = true});
  ASSERT_TRUE(collect(p1));
  const std::string before = strutil::ReadTestFile(root_ / "round/out/query-collection.json");
  const auto again = collect(p1);
  ASSERT_FALSE(again);
  EXPECT_EQ(bdcqtOutcome(again.error()),
            "query_collection_duplicate_page: query page evidence was already collected");
  EXPECT_EQ(strutil::ReadTestFile(root_ / "round/out/query-collection.json"), before);

  // The final page too: the state is never closed, a repeat is a duplicate.
  const std::string p2 = savePage("p2", {.rows = 1, .evidenceID = "ev-2", .firstRow = 5});
  ASSERT_TRUE(collect(p2));
  const auto repeat = collect(p2);
  ASSERT_FALSE(repeat);
  EXPECT_EQ(bdcqtSubreason(repeat.error()), "query_collection_duplicate_page");
}

// Each case opens a collection with a truncated page of 4 rows and offers one altered second page.
// The snapshot set, the column order and the namespace must match; the order of the snapshots and
// the columns of an empty page need not.
TEST_F(BizCollectQuery, LaterPageMustMatchTheFirst) {
  const struct {
    const char* name;
    BdcqtPage page;
    // Holds the expected status when the page is accepted, or the full "subreason: message" text
    // when it is refused.
    const char* want;
  } cases[] = {
      {"snapshots reordered", {.rows = 2, .evidenceID = "ev-2", .snapshots = {"snap-orders", "snap-items"}}, "ready"},
      {"other snapshot set",
       {.rows = 2, .evidenceID = "ev-2", .snapshots = {"snap-items", "snap-orders-2"}},
       "query_collection_snapshot_changed: query page snapshots changed during collection"},
      {"columns reordered",
       {.rows = 2, .evidenceID = "ev-2", .columns = {"order_id", "period_label", "item_index"}},
       "query_collection_columns_changed: query page columns changed during collection"},
      {"empty page skips the column check", {.rows = 0, .evidenceID = "ev-2"}, "ready"},
      {"first page again under another file", {.rows = 2, .evidenceID = "ev-1"},
       "query_collection_duplicate_page: query page evidence was already collected"},
      {"page from another namespace",
       {.rows = 2, .evidenceID = "ev-2", .nameSpace = "veltrix_store"},
       "query_result_namespace_mismatch: focused query namespace is not bound to the frozen plan"},
  };
  // Gives each case its own directory, so no case meets the state another one left behind.
  int n = 0;
  for (const auto& c : cases) {
    const std::string dir = fmt::format("round/case{}", n++);
    ASSERT_TRUE(collect(savePage(dir + "-p1", {.rows = 4, .truncated = true}), dir)) << c.name;
    const std::string before = strutil::ReadTestFile(root_ / dir / "query-collection.json");
    const auto got = collect(savePage(dir + "-p2", c.page), dir);
    // An accepted page must end with the wanted status. A refusal must match the wanted text,
    // which no status equals, so a case cannot pass on the wrong branch; it must also leave the
    // state unchanged.
    if (got) {
      EXPECT_EQ(got->Status, c.want) << c.name;
    } else {
      EXPECT_EQ(bdcqtOutcome(got.error()), c.want) << c.name;
      EXPECT_EQ(strutil::ReadTestFile(root_ / dir / "query-collection.json"), before) << c.name;
    }
  }
}

// The final call reads the recorded pages again, so an edit to page one shows up only then. ID,
// hash, row count and truncation flag are compared with what was recorded. Removing a row changes
// none of these, but the join then has 3 + 1 = 4 rows against 5 recorded, so the total catches it.
// An unknown key already fails decoding.
TEST_F(BizCollectQuery, AcceptedPageEditedBeforeTheFinalCall) {
  const struct {
    const char* name;
    std::function<void(BdcqtJson&)> edit;
    const char* want;
  } cases[] = {
      {"evidence id", [](BdcqtJson& p) { p["evidence"]["id"] = "ev-9"; },
       "query_collection_page_changed: collected query page changed after validation"},
      {"result hash", [](BdcqtJson& p) { p["evidence"]["resultHash"] = "hash-9"; },
       "query_collection_page_changed: collected query page changed after validation"},
      {"row count", [](BdcqtJson& p) { p["rowCount"] = 3; },
       "query_collection_page_changed: collected query page changed after validation"},
      {"truncation flag", [](BdcqtJson& p) { p["truncated"] = false; },
       "query_collection_page_changed: collected query page changed after validation"},
      {"a row removed", [](BdcqtJson& p) { p["rows"].erase(0); },
       "query_collection_row_count_mismatch: collected query row total is inconsistent"},
      {"unknown key", [](BdcqtJson& p) { p["extra"] = true; },
       "query_collection_page_invalid: collected query page is invalid"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string dir = fmt::format("round/edit{}", n++);
    const std::string p1 = savePage(dir + "-p1", {.rows = 4, .truncated = true});
    ASSERT_TRUE(collect(p1, dir)) << c.name;
    BdcqtJson edited = readJSON(p1);
    c.edit(edited);
    // The edit must come after page one is accepted and before the final call; earlier, it would
    // simply be the page that gets recorded.
    strutil::WriteTestFile(root_ / p1, edited.dump());
    const auto got = collect(savePage(dir + "-p2", {.rows = 1, .evidenceID = "ev-2", .firstRow = 4}), dir);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(bdcqtOutcome(got.error()), c.want) << c.name;
    // The final page stays recorded; no brief files were written.
    EXPECT_EQ(readJSON(dir + "/query-collection.json")["pages"].size(), 2U) << c.name;
    EXPECT_FALSE(fs::exists(root_ / dir / "query-detail.json")) << c.name;
  }
}

// Edits the state file between two pages. Schema, both hashes and the coverage request path must
// equal those of the current call. The stored profile is not compared by itself; the request,
// profile included, is covered by the query hash.
TEST_F(BizCollectQuery, StateFileBoundToTheFrozenQuery) {
  const struct {
    const char* name;
    std::function<void(BdcqtJson&)> edit;
    const char* want;
  } cases[] = {
      {"profile is not compared", [](BdcqtJson& s) { s["profile"] = "other"; }, "ok"},
      {"query hash", [](BdcqtJson& s) { s["query_hash"] = std::string(64, 'a'); },
       "query_collection_state_mismatch: query collection state belongs to a different frozen query"},
      {"plan hash", [](BdcqtJson& s) { s["plan_hash"] = std::string(64, 'b'); },
       "query_collection_state_mismatch: query collection state belongs to a different frozen query"},
      {"coverage request path", [](BdcqtJson& s) { s["coverage_request_path"] = "other/coverage-request.json"; },
       "query_collection_state_mismatch: query collection state belongs to a different frozen query"},
      {"schema", [](BdcqtJson& s) { s["schema"] = "business-data-query-collection/v0"; },
       "query_collection_state_mismatch: query collection state belongs to a different frozen query"},
      {"unknown key", [](BdcqtJson& s) { s["closed"] = true; },
       "query_collection_state_invalid: query collection state is invalid"},
      {"wrong type", [](BdcqtJson& s) { s["next_offset"] = "4"; },
       "query_collection_state_invalid: query collection state is invalid"},
      {"unknown page key", [](BdcqtJson& s) { s["pages"][0]["sha256"] = "x"; },
       "query_collection_state_invalid: query collection state is invalid"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string dir = fmt::format("round/state{}", n++);
    ASSERT_TRUE(collect(savePage(dir + "-p1", {.rows = 4, .truncated = true}), dir)) << c.name;
    BdcqtJson state = readJSON(dir + "/query-collection.json");
    c.edit(state);
    const std::string edited = state.dump();
    strutil::WriteTestFile(root_ / dir / "query-collection.json", edited);
    const auto got = collect(savePage(dir + "-p2", {.rows = 1, .evidenceID = "ev-2", .firstRow = 4}), dir);
    // Folds success into "ok", so accepted and refused cases share one expectation.
    EXPECT_EQ(got ? std::string("ok") : bdcqtOutcome(got.error()), c.want) << c.name;
    if (!got) {
      // A state that does not fit is left exactly as found; it is neither repaired nor replaced by
      // a fresh one.
      EXPECT_EQ(strutil::ReadTestFile(root_ / dir / "query-collection.json"), edited) << c.name;
    }
  }

  // Trailing JSON after the state is refused too.
  const std::string dir = "round/trailing";
  ASSERT_TRUE(collect(savePage("trailing-p1", {.rows = 4, .truncated = true}), dir));
  strutil::WriteTestFile(root_ / dir / "query-collection.json",
                         strutil::ReadTestFile(root_ / dir / "query-collection.json") + "{}");
  const auto got = collect(savePage("trailing-p2", {.rows = 1, .evidenceID = "ev-2"}), dir);
  ASSERT_FALSE(got);
  EXPECT_EQ(bdcqtSubreason(got.error()), "query_collection_state_invalid");
}

// Refusals that concern the request, plan and coverage rather than the page. They come before the
// state is recorded, as the check for the absent state file below shows.
TEST_F(BizCollectQuery, RequestBindingRefusals) {
  const std::string page = savePage("p1", {.rows = 1});
  {
    request_.Profile = "no_such_profile";
    const auto got = collect(page);
    ASSERT_FALSE(got);
    EXPECT_EQ(bdcqtOutcome(got.error()), "query_profile_invalid: query profile is unsupported");
    request_.Profile = " trade_order_items ";  // trimmed for the lookup
  }
  // Applies one edit, collects and then puts coverage_ and plan_ back, so each edit starts from a
  // bound pair. Returning "ok" for success makes a missing refusal fail the comparison.
  const auto unbound = [&](std::function<void()> edit) {
    const auto saved = coverage_;
    const auto savedPlan = plan_;
    edit();
    const auto got = collect(page);
    coverage_ = saved;
    plan_ = savedPlan;
    return got ? std::string("ok") : bdcqtOutcome(got.error());
  };
  const std::string mismatch =
      "query_coverage_plan_mismatch: query coverage request is not bound to the frozen plan";
  EXPECT_EQ(unbound([&] { coverage_.RequestID = std::string(64, 'c'); }), mismatch);
  EXPECT_EQ(unbound([&] { coverage_.Namespace = "veltrix_store"; }), mismatch);
  // One space is not the same as no namespace: it is refused here, while the empty string further
  // down is accepted with the default store.
  EXPECT_EQ(unbound([&] { plan_.Namespace = " "; }), mismatch);
  EXPECT_FALSE(fs::exists(root_ / "round/out/query-collection.json"));

  // A plan without a namespace is bound to the default store.
  plan_.Namespace = "";
  coverage_.Namespace = "veltrix_store";
  // The page must name the default store as well. The profile still has its surrounding spaces
  // from above, so this success also covers the trimmed lookup.
  const auto got = collect(savePage("p-default", {.rows = 1, .nameSpace = "veltrix_store"}));
  ASSERT_TRUE(got) << bdcqtOutcome(got.error());
  EXPECT_EQ(got->Status, "ready");
  EXPECT_EQ(readJSON("round/out/query-detail.json")["result"]["namespace"], "veltrix_store");
}

// Pins the digest format and which inputs make up a query's identity. Stored state files carry the
// collection hash, so a change in how it is computed would make a collection in progress fail as
// belonging to another query.
TEST(BizCollectQueryDigest, StringDigestAndCollectionHash) {
  EXPECT_EQ(stringDigest({}), strutil::SHA256Hex(""));
  // The length 3 is passed explicitly because a string built from the bare literal would end at
  // the embedded NUL and hold only "a".
  EXPECT_EQ(stringDigest({"a", "b"}), strutil::SHA256Hex(std::string("a\0b", 3)));
  // The separator keeps list boundaries visible: {"a", "b"} and {"ab"} hash differently, and so do
  // {"a", ""} and {"a"}, since the former ends in a NUL byte.
  EXPECT_NE(stringDigest({"a", "b"}), stringDigest({"ab"}));
  EXPECT_NE(stringDigest({"a", ""}), stringDigest({"a"}));

  QueryRequest request;
  request.Schema = std::string(businessDataQueryRequestSchema);
  request.Profile = "traffic_channels";
  const auto base = queryCollectionHash("plan", "request-id", request);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->size(), 64U);
  EXPECT_EQ(base->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*base, *queryCollectionHash("plan", "request-id", request));
  // The question takes part in the identity although it does not select the data, so rewording it
  // midway through a collection makes the state belong to a different query.
  auto other = request;
  other.Question = "另一个问题";
  EXPECT_NE(*base, *queryCollectionHash("plan", "request-id", other));
  EXPECT_NE(*base, *queryCollectionHash("plan2", "request-id", request));
  EXPECT_NE(*base, *queryCollectionHash("plan", "request-id2", request));
}

// Checks that encoding and decoding round-trip, and that decoding fills the given state in place
// instead of resetting it.
TEST(BizCollectQueryState, JSONAndStrictDecodeOverFresh) {
  QueryCollectionState state;
  state.QueryHash = "q";
  state.PlanHash = "p";
  state.Profile = "traffic_channels";
  state.CoverageRequestPath = "round/coverage-request.json";
  state.SnapshotIDs = {"s1"};
  state.NextOffset = 7;
  // Positional values in member order: path, offset 0, row count 7, evidence ID, result hash,
  // truncated. Offset plus row count gives the NextOffset of 7 set above.
  state.Pages = {{"pages/p1.json", 0, 7, "ev-1", "h-1", true}};
  const BdcqtJson json = queryCollectionStateJSON(state);
  std::vector<std::string> keys;
  for (const auto& [key, _] : json.items()) keys.push_back(key);
  // The in-memory document keeps this key order. "columns" is missing because the list is empty,
  // which the decoder accepts since absent keys are allowed.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "query_hash", "plan_hash", "profile", "coverage_request_path",
                                            "snapshot_ids", "next_offset", "pages"}));

  QueryCollectionState decoded;
  ASSERT_TRUE(decodeBusinessDataQueryCollectionState(json, decoded));
  EXPECT_EQ(decoded, state);

  // Keys left out keep the fresh values.
  QueryCollectionState fresh;
  fresh.QueryHash = "fresh";
  ASSERT_TRUE(decodeBusinessDataQueryCollectionState(BdcqtJson::parse(R"({"next_offset":3})"), fresh));
  EXPECT_EQ(fresh.QueryHash, "fresh");
  EXPECT_EQ(fresh.NextOffset, 3);

  // One bad value for each kind of check: a negative offset, a number among the column names, text
  // in place of a boolean inside a page, and a top level that is not an object.
  for (const char* bad : {R"({"next_offset":-1})", R"({"columns":[1]})", R"({"pages":[{"truncated":"yes"}]})",
                          R"([])"}) {
    QueryCollectionState into;
    EXPECT_FALSE(decodeBusinessDataQueryCollectionState(BdcqtJson::parse(bad), into)) << bad;
  }
}

// The command reads the four files, reports each decoding failure under its
// own subreason and prints the result document in the success envelope.
TEST_F(BizCollectQuery, CommandDecodesInputsAndPrintsTheDocument) {
  // Runs the command through its group with the fixture's files and returns "ok" or the subreason.
  // What was printed is copied out only when the caller asks for it.
  const auto run = [&](const std::string& page, std::optional<std::string>* out = nullptr) {
    bdtest::GroupRun ran = bdtest::RunGroup(
        bdtest::DepsAt(), {"collect-query", "--workspace-root", root_.string(), "--query", "round/query.json",
                           "--query-result", page, "--plan", "round/plan.json", "--coverage-request",
                           "round/coverage-request.json", "--output-dir", "round/cmd"});
    if (out != nullptr) *out = ran.out;
    return ran.error ? bdcqtSubreason(ran.error) : std::string("ok");
  };
  // The value is copied into a string at once, because the setenv call below may invalidate the
  // pointer getenv returned. It is put back at the end, since the environment is shared by all
  // tests of the process.
  const char* agentMode = std::getenv("SELLBOX_AGENT_MODE");
  const std::optional<std::string> savedMode = agentMode ? std::optional<std::string>(agentMode) : std::nullopt;
  ::setenv("SELLBOX_AGENT_MODE", "off", 1);

  std::optional<std::string> printed;
  EXPECT_EQ(run(savePage("p1", {.rows = 2, .truncated = true}), &printed), "ok");
  ASSERT_TRUE(printed);
  const BdcqtJson doc = BdcqtJson::parse(*printed);
  const BdcqtJson& data = doc["data"];
  // Sorted so that only the set of keys is pinned. "brief" is absent while the collection is in
  // progress.
  std::vector<std::string> keys;
  for (const auto& [key, _] : data.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"next", "page_count", "received_rows", "schema", "state_path", "status",
                                            "summary"}));
  EXPECT_EQ(data["status"], "in_progress");
  EXPECT_EQ(data["state_path"], "round/cmd/query-collection.json");

  strutil::WriteTestFile(root_ / "pages/bad.json", R"({"namespace":"veltrix_store_business_v3","extra":1})");
  EXPECT_EQ(run("pages/bad.json"), "query_result_invalid");
  // The broken files stay in place, so the checks below also show the order of decoding: once
  // query.json is broken too, its error is reported ahead of the coverage request's.
  strutil::WriteTestFile(root_ / "round/coverage-request.json", R"({"schema":"x","unknown":1})");
  EXPECT_EQ(run(savePage("p2", {.rows = 1, .evidenceID = "ev-2"})), "query_coverage_request_invalid");
  strutil::WriteTestFile(root_ / "round/query.json", "{} {}");
  EXPECT_EQ(run(savePage("p3", {.rows = 1, .evidenceID = "ev-3"})), "query_request_invalid");
  // Paths are resolved before any file is decoded, so the missing page is reported although
  // query.json and the coverage request are both broken by now.
  EXPECT_EQ(run("pages/missing.json"), "workspace_path_invalid");

  if (savedMode) {
    ::setenv("SELLBOX_AGENT_MODE", savedMode->c_str(), 1);
  } else {
    ::unsetenv("SELLBOX_AGENT_MODE");
  }
}

}  // namespace
}  // namespace sellbox::app::businessdata
