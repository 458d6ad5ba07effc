/*
 * Runs dataset finalisation and the readers around it against small hand-made manifests and checks
 * both the accepted results and the exact refusal subreasons. The first tests use references with
 * no files behind them, because there the manifest alone settles the outcome. The fixture tests
 * write real pages under a temporary workspace, finalise, and read the aggregate back from the
 * last file reference. Several tests call finalisation repeatedly on one manifest, so they depend
 * on a refusal leaving it unchanged. Expected subreasons are compared as text, with the empty
 * string standing for success.
 */
#include "storeengine/collect/finalisation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "storeengine/atomic_files.hpp"
#include "storeengine/collect/watermarks.hpp"
#include "storeengine/shared/recognisers.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

namespace fs = std::filesystem;

// Flattens a result to one comparable string. Success gives the empty string, and an error without
// a structured record gives "?", so such an error cannot be mistaken for success in a comparison
// with "".
std::string safinRefusal(const std::expected<void, errors::Error>& result) {
  if (result) return "";
  return result.error().Find() != nullptr ? result.error().Find()->Subreason : "?";
}

// Builds a reference in memory only, without a file, byte count or hash. It therefore suits checks
// that look at path, adapter, importable flag and lineage, while tests that need page contents use
// the fixture's page() instead.
LocalStoreAnalyticsFileReference safinRef(std::string path, std::string adapter, bool importable,
                                          std::string_view lineage = "{}") {
  LocalStoreAnalyticsFileReference ref;
  ref.Path = std::move(path);
  ref.AdapterName = std::move(adapter);
  ref.Importable = importable;
  ref.Lineage = storetest::ParseJSON(lineage);
  return ref;
}

// In the accepted case only "a" counts: "b" has the right adapter but is not importable, and "c"
// is importable but belongs to another adapter. Two matches and no match are refused with the same
// subreason.
TEST(StoreAnalyticsFinalisation, SingleImportableArtifact) {
  struct Case {
    std::vector<LocalStoreAnalyticsFileReference> files;
    const char* subreason;
  } cases[] = {
      {{safinRef("a", "shop_summary", true), safinRef("b", "shop_summary", false), safinRef("c", "other", true)}, ""},
      {{safinRef("a", "shop_summary", true), safinRef("b", "shop_summary", true)}, "importable_artifact_count_invalid"},
      {{safinRef("b", "shop_summary", false)}, "importable_artifact_count_invalid"},
  };
  for (const auto& c : cases) {
    LocalStoreAnalyticsDatasetManifest dataset;
    dataset.Dataset = "store_overview";
    dataset.Files = LocalStoreAnalyticsFileReferenceList(c.files.begin(), c.files.end());
    // All three paths are listed beforehand, so the test can tell a replaced list (just "a") from
    // one left alone after a refusal (still three).
    dataset.SourcePaths = {"a", "b", "c"};
    auto result = finalizeLocalStoreAnalyticsArtifacts({}, dataset, {});
    EXPECT_EQ(safinRefusal(result), c.subreason);
    if (result) {
      EXPECT_EQ(dataset.SourcePaths, std::vector<std::string>{"a"});
    } else {
      // The message has to quote the adapter name, since the subreason is the same whichever
      // adapter's count is wrong.
      EXPECT_NE(result.error().Find()->Message.find("\"shop_summary\""), std::string::npos);
      EXPECT_EQ(dataset.SourcePaths.size(), 3u);
    }
  }
}

// Trade orders keep every collected path but need at least one: an empty list is refused, and two
// paths stay two. The visitor dataset shows the contrast, as it finalises even with no source path
// at all.
TEST(StoreAnalyticsFinalisation, TradeOrdersNeedPagesAndOthersStayAsCollected) {
  LocalStoreAnalyticsDatasetManifest dataset;
  dataset.Dataset = "trade_orders";
  EXPECT_EQ(safinRefusal(finalizeLocalStoreAnalyticsArtifacts({}, dataset, {})), "source_pages_missing");
  dataset.SourcePaths = {"p1", "p2"};
  EXPECT_EQ(safinRefusal(finalizeLocalStoreAnalyticsArtifacts({}, dataset, {})), "");
  EXPECT_EQ(dataset.SourcePaths.size(), 2u);
  dataset.Dataset = "visitor_detail";
  dataset.SourcePaths = {};
  EXPECT_EQ(safinRefusal(finalizeLocalStoreAnalyticsArtifacts({}, dataset, {})), "");
}

// The manifest grows step by step. With no region page the count is refused, one page naming its
// dimension passes even with blanks around the name, and adding a page whose lineage holds only
// buyerType makes the whole dataset fail.
TEST(StoreAnalyticsFinalisation, BuyerArtifactsNameTheirDimension) {
  LocalStoreAnalyticsDatasetManifest dataset;
  dataset.Dataset = "buyer_distribution";
  EXPECT_EQ(safinRefusal(finalizeLocalStoreAnalyticsArtifacts({}, dataset, {})), "advisor_region_artifact_count_invalid");
  dataset.Files = {safinRef("a", "advisor_region", true, R"({"dimensionType":" shop_uv "})")};
  EXPECT_EQ(safinRefusal(finalizeLocalStoreAnalyticsArtifacts({}, dataset, {})), "");
  dataset.Files.push_back(safinRef("b", "advisor_region", true, R"({"buyerType":1})"));
  EXPECT_EQ(safinRefusal(finalizeLocalStoreAnalyticsArtifacts({}, dataset, {})), "advisor_region_dimension_missing");
}

TEST(StoreAnalyticsFinalisation, DiagnosticAggregateCompleteness) {
  const auto shop = storetest::ParseJSON(R"({"table_1_1":{"replyTime":1}})");
  // The bare 5 in the list is deliberate: an entry that is not an object must not spoil an account
  // table whose other row is complete.
  const auto account = storetest::ParseJSON(R"({"table_2_1":[{"loginId":"a","newBuyerNum":1},5]})");
  // The metric is zero here, so this baseline also pins down that a key counts as carried when its
  // value is 0.
  const auto quality = storetest::ParseJSON(R"({"table_2_2":[{"loginId":"a","onlyHi":0}]})");
  struct Case {
    const char* shop;
    const char* account;
    const char* quality;
    bool want;
  } cases[] = {
      {nullptr, nullptr, nullptr, true},
      {nullptr, nullptr, R"({"table_2_2":"none"})", true},
      {R"({"table_1_1":{"other":1}})", nullptr, nullptr, false},
      {R"({"table_1_1":[]})", nullptr, nullptr, false},
      {nullptr, R"({"table_2_1":[]})", nullptr, false},
      {nullptr, R"({"table_2_1":[{"loginId":" ","replyTime":1}]})", nullptr, false},
      {nullptr, R"({"table_2_1":[{"loginId":"a","other":1}]})", nullptr, false},
      {nullptr, nullptr, R"({"table_2_2":[{"loginId":"a"}]})", false},
  };
  // A null entry in a case stands for the complete baseline, so each failing case breaks exactly
  // one aggregate and the result can be blamed on that one. Blank login ids, empty account lists
  // and rows without a known metric all fail, whereas a quality table holding plain text passes.
  for (const auto& c : cases) {
    EXPECT_EQ(localStoreAnalyticsDiagnosticAggregateComplete(c.shop ? storetest::ParseJSON(c.shop) : shop,
                                                             c.account ? storetest::ParseJSON(c.account) : account,
                                                             c.quality ? storetest::ParseJSON(c.quality) : quality),
              c.want)
        << (c.shop ? c.shop : "") << (c.account ? c.account : "") << (c.quality ? c.quality : "");
  }
}

// Gives each test a real workspace directory with a run inside it, because these paths read pages
// from disk and write an aggregate beside them.
class StoreAnalyticsFinalisationFiles : public storetest::WorkspaceTest {
 protected:
  // The base set-up has to run first, since the run takes its workspace from it. The end date set
  // on the plan is what the product snapshot uses as its metric date; the diagnostics tests set
  // their window on the dataset manifest as well.
  void SetUp() override {
    WorkspaceTest::SetUp();
    run_.Workspace = workspace_;
    run_.RunDir = "runs/r1";
    plan_.EffectiveFetchWindow.EndDate = "2024-05-08";
  }

  // Writes the bytes to disk and returns the matching importable reference. The directory is
  // spelled out here, so it must stay in step with RunDir in SetUp.
  LocalStoreAnalyticsFileReference page(const std::string& name, std::string_view bytes, std::string adapter,
                                        std::string_view lineage = "{}") {
    return storetest::ImportablePage(run_.Workspace.Root, "runs/r1/raw/" + name, bytes, std::move(adapter), lineage);
  }

  // Valid only after a successful finalisation, which appends the aggregate as the last file;
  // before that the last reference is a raw page. A failed read fails the expectation and yields
  // an empty value, so the test goes on without dereferencing an error.
  jsonstrict::Value aggregate(const LocalStoreAnalyticsDatasetManifest& dataset) {
    auto payload = readLocalStoreAnalyticsArtifactPayload(run_.Workspace, dataset.Files.back());
    EXPECT_TRUE(payload.has_value());
    return payload.value_or(jsonstrict::Value());
  }

  LocalStoreAnalyticsArtifactRun run_;
  LocalStoreAnalyticsPlanDataset plan_;
};

TEST_F(StoreAnalyticsFinalisationFiles, ProductSnapshotKeepsOnlyPagesWithProducts) {
  LocalStoreAnalyticsDatasetManifest dataset;
  dataset.Dataset = "product_performance";
  // This page is well formed but holds no product row, so there is nothing to build a snapshot
  // from and no aggregate reference may be appended.
  dataset.Files = {page("p1.json", R"({"data":{"data":{"x":1}}})", "shop_product")};
  EXPECT_EQ(safinRefusal(finalizeLocalStoreAnalyticsArtifacts(run_, dataset, plan_)), "terminal_artifact_missing");
  EXPECT_EQ(dataset.Files.size(), 1u);

  dataset.Files.push_back(page("p2.json", R"({"data":{"data":{"productId":"a","orders":1}}})", "shop_product"));
  // Product rows are now present, so the refusal can only come from the window end, which is not a
  // date. The page must still be importable afterwards, or the next attempt on this manifest would
  // find no pages.
  plan_.EffectiveFetchWindow.EndDate = "later";
  EXPECT_EQ(safinRefusal(finalizeLocalStoreAnalyticsArtifacts(run_, dataset, plan_)), "product_snapshot_date_missing");
  EXPECT_TRUE(dataset.Files[1].Importable);

  // Blanks around the date are accepted, and the metricDate checked below is the trimmed form.
  plan_.EffectiveFetchWindow.EndDate = " 2024-05-08 ";
  ASSERT_EQ(safinRefusal(finalizeLocalStoreAnalyticsArtifacts(run_, dataset, plan_)), "");
  const std::string path = "runs/r1/raw/product_performance/aggregate_advisor_product_snapshot_v1.json";
  EXPECT_EQ(dataset.SourcePaths, std::vector<std::string>{path});
  ASSERT_EQ(dataset.Files.size(), 3u);
  // Both raw pages lose their importable flag, including the one without products that is left out
  // of data and raw_sources. The aggregate is then the only file the builder can import.
  EXPECT_FALSE(dataset.Files[0].Importable || dataset.Files[1].Importable);
  EXPECT_TRUE(dataset.Files[2].Importable);
  EXPECT_EQ(dataset.Files[2].AdapterName, "workflow_aggregate");
  EXPECT_EQ(dataset.Files[2].AdapterRole, "primary");
  const auto document = aggregate(dataset);
  EXPECT_EQ(document["metricDate"], "2024-05-08");
  EXPECT_EQ(document["data"], storetest::ParseJSON(R"([{"data":{"data":{"orders":1,"productId":"a"}}}])"));
  EXPECT_EQ(document["meta"]["raw_sources"].size(), 1u);
  EXPECT_EQ(document["meta"]["raw_sources"][0]["path"], "runs/r1/raw/p2.json");
  EXPECT_EQ(document["meta"]["raw_sources"][0]["sha256"], dataset.Files[1].SHA256);
}

TEST_F(StoreAnalyticsFinalisationFiles, ProductSnapshotWrittenPageByPageHasTheWholeDocumentsBytes) {
  // Pages of other shapes, a secret-like key, exact numbers, nesting and
  // text that would be escaped elsewhere: written page by page, the file
  // holds the very bytes of the whole document's canonical encoding.
  const char* pages[] = {
      R"({"data":{"data":{"productId":"a","orders":12345678901234567890,"token":"s3cret"}},"z":[[],{}]})",
      R"({"data":{"data":{"productId":"b<&>","orders":2,"price":1.50,"tags":["x","é\n"]}}})",
      R"({"data":{"data":{"x":1}}})",
      R"({"data":{"data":{"productId":"c","orders":3,"nested":{"b":[1,{"a":null}],"a":true}}}})",
  };
  LocalStoreAnalyticsDatasetManifest dataset;
  dataset.Dataset = "product_performance";
  jsonstrict::Value data = jsonstrict::Value::array();
  jsonstrict::Value sources = jsonstrict::Value::array();
  // Each reference joins the manifest before the product test is applied, so finalisation also
  // meets the page it must drop. Of the four pages three hold products, and only those enter the
  // expected data and sources, in page order.
  for (std::size_t i = 0; i < std::size(pages); ++i) {
    dataset.Files.push_back(page("p" + std::to_string(i) + ".json", pages[i], "shop_product"));
    jsonstrict::Value payload = storetest::ParseJSON(pages[i]);
    if (!localStoreAnalyticsHasAdvisorProductRows(payload)) continue;
    data.push_back(std::move(payload));
    sources.push_back(jsonstrict::Value{{"path", dataset.Files.back().Path}, {"sha256", dataset.Files.back().SHA256}});
  }
  ASSERT_EQ(data.size(), 3u);
  jsonstrict::Value document = jsonstrict::Value::object();
  document["schema"] = "advisor_product_snapshot_v1";
  document["metricDate"] = "2024-05-08";
  document["data"] = std::move(data);
  document["meta"] = jsonstrict::Value{{"source", "data-compass-shop-product"}, {"raw_sources", std::move(sources)}};
  const auto want = encodeLocalStoreAnalyticsJSON(document);
  ASSERT_TRUE(want.has_value());

  ASSERT_EQ(safinRefusal(finalizeLocalStoreAnalyticsArtifacts(run_, dataset, plan_)), "");
  // Read in binary and compared as bytes, because comparing parsed values would hide differences
  // in key order, escaping or number spelling.
  std::ifstream in(run_.Workspace.Root + "/" + dataset.Files.back().Path, std::ios::binary);
  const std::string got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(got, *want);
  EXPECT_EQ(dataset.Files.back().Bytes, static_cast<std::int64_t>(want->size()));
}

TEST_F(StoreAnalyticsFinalisationFiles, ProductSnapshotSummaryJudgesAsTheSnapshotReadBack) {
  // The watermark of a snapshot judged from what its pages showed while it
  // was built must be the one read back from the whole snapshot: the same
  // date, or the same refusal.
  struct Case {
    const char* name;
    std::vector<const char*> pages;
  };
  const Case cases[] = {
      {"complete pages", {R"({"data":{"data":{"productId":"a","orders":1}}})",
                          R"({"data":{"data":[{"productId":"b","clicks":2},{"productName":"c","uvCnt":3}]}})"}},
      {"a page with a row lacking a metric",
       {R"({"data":{"data":{"productId":"a","orders":1}}})",
        R"({"data":{"data":[{"productId":"b","clicks":2},{"productId":"c"}]}})"}},
      {"a named list with an incomplete row",
       {R"({"data":{"data":{"productId":"a","orders":1},"items":[{"name":"x"}]}})"}},
      {"a page without products beside a complete one",
       {R"({"data":{"data":{"x":1}}})", R"({"data":{"data":{"productId":"a","orders":1}}})"}},
  };
  // Dates and refusals get different prefixes, so a date can never compare equal to a refusal that
  // happens to have the same text.
  auto outcome = [](const std::expected<std::string, errors::Error>& got) {
    return got ? "date " + *got : "refused " + storetest::ReasonPath(got.error());
  };
  // The counter runs on across cases because they share one workspace: the first case writes c0
  // and c1, the second c2 and c3. Every page thus gets its own file name.
  int n = 0;
  for (const Case& c : cases) {
    LocalStoreAnalyticsDatasetManifest dataset;
    dataset.Dataset = "product_performance";
    for (const char* bytes : c.pages) {
      dataset.Files.push_back(page("c" + std::to_string(n++) + ".json", bytes, "shop_product"));
    }
    LocalStoreAnalyticsArtifactSummary summary;
    ASSERT_EQ(safinRefusal(finalizeLocalStoreAnalyticsArtifacts(run_, dataset, plan_, &summary)), "") << c.name;
    ASSERT_TRUE(summary.ProductSnapshot) << c.name;
    // The first call judges from the summary, the second has none and must go to the stored
    // snapshot. Comparing their outcomes keeps the shortcut honest for refusals as well as dates.
    EXPECT_EQ(outcome(observedLocalStoreAnalyticsDatasetWatermark(run_.Workspace, dataset, &summary)),
              outcome(observedLocalStoreAnalyticsDatasetWatermark(run_.Workspace, dataset)))
        << c.name;
  }
}

TEST_F(StoreAnalyticsFinalisationFiles, DiagnosticsAggregateOneDayWindow) {
  // A shop reply covers the seven days up to its query date.
  std::string shopRows = R"({"success":true,"data":[)";
  // Produces seven rows, 2024-05-02 to 2024-05-08. The leading zero is part of the literal, so the
  // days must stay single digits.
  for (int day = 2; day <= 8; ++day) {
    if (day > 2) shopRows += ",";
    shopRows += R"({"statDate":"2024-05-0)" + std::to_string(day) + R"(","replyRate":1})";
  }
  shopRows += "]}";
  const std::string accountRows =
      R"({"success":true,"data":[{"statDate":"2024-05-08","loginId":"a","newBuyerNum":1}]})";
  const std::string qualityRows = R"({"success":true,"data":[{"statDate":"2024-05-08","loginId":"a","onlyHi":2}]})";
  LocalStoreAnalyticsDatasetManifest dataset;
  dataset.Dataset = "service_diagnostics";
  dataset.EffectiveFetchWindow.EndDate = "2024-05-08";
  // These are the five calls a one-day window expects: shop and account for buyer types 0 and 1,
  // and quality once. The lineages vary on purpose, with the call's values at the top level or
  // under params, and the buyer type as a number or as text.
  dataset.Files = {
      page("s0.json", shopRows, "shop_diagnostics", R"({"queryDate":"2024-05-08","buyerType":0})"),
      page("s1.json", shopRows, "shop_diagnostics", R"({"params":{"queryDate":"2024-05-08","buyerType":"1"}})"),
      page("a0.json", accountRows, "account_diagnostics", R"({"queryDate":"2024-05-08","buyerType":0})"),
      page("a1.json", accountRows, "account_diagnostics", R"({"queryDate":"2024-05-08","buyerType":1})"),
      page("q.json", qualityRows, "quality_diagnostics", R"({"queryDate":"2024-05-08","params":{"x":1}})"),
  };
  auto coverage = validateLocalStoreAnalyticsDiagnosticSourceCoverage(run_.Workspace, dataset);
  ASSERT_TRUE(coverage.has_value()) << coverage.error().Find()->Subreason;
  EXPECT_EQ(*coverage, std::vector<std::string>{"2024-05-08"});

  // A copy gets a second quality page for the same date. Every call is present, but one is seen
  // twice, which is refused just like a missing call; the original manifest stays usable for the
  // success below.
  auto repeated = dataset;
  repeated.Files.push_back(page("q2.json", qualityRows, "quality_diagnostics", R"({"queryDate":"2024-05-08"})"));
  EXPECT_EQ(safinRefusal(finalizeLocalStoreAnalyticsArtifacts(run_, repeated, plan_)),
            "diagnostic_call_coverage_incomplete");

  ASSERT_EQ(safinRefusal(finalizeLocalStoreAnalyticsArtifacts(run_, dataset, plan_)), "");
  EXPECT_EQ(dataset.SourcePaths,
            std::vector<std::string>{"runs/r1/raw/service_diagnostics/aggregate_diag_data.json"});
  // The loop stops before the last entry, which is the aggregate itself.
  for (std::size_t i = 0; i + 1 < dataset.Files.size(); ++i) EXPECT_FALSE(dataset.Files[i].Importable);
  const auto document = aggregate(dataset);
  EXPECT_EQ(document["statDate"], "2024-05-08");
  // Only the end of the window was set, so the start is recorded as null, not as an empty string.
  EXPECT_TRUE(document["meta"]["startDate"].is_null());
  EXPECT_EQ(document["meta"]["partial"], false);
  // One summary per page, in file order: index 0 is a shop page with its seven rows, and index 4
  // is the quality page with the params from its lineage.
  ASSERT_EQ(document["meta"]["responseSummaries"].size(), 5u);
  EXPECT_EQ(document["meta"]["responseSummaries"][4]["params"], storetest::ParseJSON(R"({"x":1})"));
  EXPECT_EQ(document["meta"]["responseSummaries"][0]["recordCount"], 7);
  EXPECT_TRUE(document["shop"].contains("table_1_1_l1plus"));
  EXPECT_TRUE(document["account"]["table_2_1"].is_array());
  EXPECT_TRUE(document["qualityCheck"]["table_2_2"].is_array());
}

// For the week 2024-05-02 to 2024-05-08, a quality call dated the day before the start is refused.
// A shop call for 2024-05-07 is refused too although that day lies inside the window, because a
// shop reply covers the seven days up to its query date and this date is not an expected one.
TEST_F(StoreAnalyticsFinalisationFiles, DiagnosticsCallsOfAWeek) {
  LocalStoreAnalyticsDatasetManifest dataset;
  dataset.Dataset = "service_diagnostics";
  dataset.EffectiveFetchWindow = {"2024-05-02", "2024-05-08"};
  dataset.Files = {page("q.json", "{}", "quality_diagnostics", R"({"queryDate":"2024-05-01"})")};
  EXPECT_EQ(safinRefusal(finalizeLocalStoreAnalyticsArtifacts(run_, dataset, plan_)),
            "diagnostic_call_outside_expected_window");
  dataset.Files = {page("s.json", "{}", "shop_diagnostics", R"({"queryDate":"2024-05-07","buyerType":0})")};
  EXPECT_EQ(safinRefusal(finalizeLocalStoreAnalyticsArtifacts(run_, dataset, plan_)),
            "diagnostic_call_outside_expected_window");
}

}  // namespace
}  // namespace sellbox::storeengine
