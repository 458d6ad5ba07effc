/*
 * Checks that raw pages reach the disk byte for byte with their lineage, that a failed write
 * leaves the dataset entry untouched, and that sync requests, safe error records and report-SQL
 * bindings have the expected content. Functions without file access are tested directly; the
 * storing tests share a workspace fixture that gives each test a fresh entry with a checkpoint.
 * Storing a page does not advance the checkpoint's sequence, so the tests set it themselves before
 * each page whose file name they check.
 */
#include "storeengine/sources/raw_pages.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "output/files.hpp"
#include "storeengine/test_support.hpp"
#include "strutil/sha256.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::storeengine {
namespace {

namespace fs = std::filesystem;

// The single candidate path matters: it is the command recorded for a page that names none itself.
LocalStoreAnalyticsSourceAdapter sarawAdapter(std::string name) {
  LocalStoreAnalyticsSourceAdapter adapter;
  adapter.Name = std::move(name);
  adapter.Role = "primary";
  adapter.CandidatePaths = {"ulvo.advisor.shop-summary"};
  return adapter;
}

TEST(SarawPages, FileNames) {
  struct Case {
    std::int64_t sequence;
    std::string adapter;
    std::string phase;
    std::string want;
  };
  // The wide number shows that padding never cuts digits. "!!/" gives three underscores, five with
  // the separators around them; an empty adapter name becomes "source" and so appears beside the
  // phase of the same name; letters outside ASCII are lowered where they have a lower case and
  // otherwise kept.
  const std::vector<Case> cases = {
      {1, "shop_summary", "source", "000001_shop_summary_source.json"},
      {1234567, "shop_summary", "source", "1234567_shop_summary_source.json"},
      {7, "Shop Flow/Total", "poll", "000007_shop_flow_total_poll.json"},
      {2, "!!/", "source", "000002_____source.json"},
      {3, "", "source", "000003_source_source.json"},
      {4, "Größe店铺-1", "poll", "000004_größe店铺-1_poll.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localStoreAnalyticsRawPageFileName(c.sequence, c.adapter, c.phase), c.want) << c.adapter;
  }
}

TEST(SarawPages, SafeErrorKeepsOnlyReasonSubreasonAndHint) {
  // The message holds text that must not reach the record, and the comparison of whole objects
  // would expose any extra key.
  const errors::Error plain = errors::New("upstream said: secret stuff");
  EXPECT_EQ(localStoreAnalyticsSafeError(plain), storetest::ParseJSON(R"({"reason":"source_execution_failed"})"));
  // The structured error sits under a wrapper, so this also proves that the chain is searched and
  // that the wrapper's text is dropped.
  const errors::Error full = errors::Wrapf(
      "dataset x", errors::NewValidation("message with upstream text",
                                         {errors::WithReason("pagination_incomplete"), errors::WithSubreason("cursor_loop"),
                                          errors::WithHint("retry later")}));
  EXPECT_EQ(localStoreAnalyticsSafeError(full),
            storetest::ParseJSON(R"({"reason":"pagination_incomplete","subreason":"cursor_loop","hint":"retry later"})"));
  // Missing parts must be absent keys, not empty strings.
  const errors::Error noHint = errors::NewValidation("m", {errors::WithReason("source_contract_invalid")});
  EXPECT_EQ(localStoreAnalyticsSafeError(noHint), storetest::ParseJSON(R"({"reason":"source_contract_invalid"})"));
}

class SarawStoreTest : public storetest::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the setup would go on with an unusable workspace.
    if (HasFatalFailure()) return;
    entry_.Dataset = "store_overview";
    // Without a checkpoint each append would fail for want of a page number.
    entry_.Checkpoint = newLocalStoreAnalyticsCheckpoint("shop_summary");
  }

  // Takes the path as a reference records it, so reading a page back also proves that the recorded
  // path is relative to the workspace root.
  std::string Read(const std::string& relative) const {
    return strutil::ReadTestFile(fs::path(workspace_.Root) / relative);
  }

  LocalStoreAnalyticsDatasetManifest entry_;
};

TEST_F(SarawStoreTest, StoresExactBytesWithLineage) {
  // The double space and the number 1.50 would not survive parsing and writing the JSON again, so
  // equal bytes prove that the page was not re-encoded.
  LocalStoreAnalyticsSourcePage page = storetest::SourcePage("{\"success\": true,  \"data\": {\"n\": 1.50}}",
                                                             "ulvo.advisor.shop-summary", std::string(64, 'b'));
  entry_.Checkpoint->PageSequence = 1;
  auto params = storetest::ParseJSON(R"({"startDate":"2025-03-01","endDate":"2025-03-07","accessToken":"t0p"})");
  // The run directory ends in a slash here and not in the second call below; the recorded paths
  // must have the same form in both cases.
  ASSERT_TRUE(appendLocalStoreAnalyticsRawPage(workspace_, "runs/r1/", entry_, sarawAdapter("shop_summary"), "source",
                                               params, true, page)
                  .has_value());
  ASSERT_EQ(entry_.Files.size(), 1U);
  const auto& ref = entry_.Files[0];
  EXPECT_EQ(ref.Path, "runs/r1/raw/store_overview/000001_shop_summary_source.json");
  EXPECT_EQ(Read(ref.Path), *page.Raw);
  EXPECT_EQ(ref.Bytes, static_cast<std::int64_t>(page.Raw->size()));
  EXPECT_EQ(ref.SHA256, strutil::SHA256Hex(*page.Raw));
  EXPECT_EQ(ref.AdapterRole, "primary");
  EXPECT_TRUE(ref.Importable);
  EXPECT_EQ(ref.Lineage["commandPath"], "ulvo.advisor.shop-summary");
  EXPECT_EQ(ref.Lineage["schemaHash"], std::string(64, 'b'));
  EXPECT_EQ(ref.Lineage["pageSequence"], 1);
  EXPECT_EQ(ref.Lineage["phase"], "source");
  // The date is expected at the top level of the lineage, while the request parameters sit under
  // "params", where the token must not appear as it was sent.
  EXPECT_EQ(ref.Lineage["endDate"], "2025-03-07");
  EXPECT_NE(ref.Lineage["params"]["accessToken"], "t0p");
  EXPECT_EQ(entry_.SourcePaths, std::vector<std::string>{ref.Path});

  // A poll page that is not importable is listed but never a source path.
  entry_.Checkpoint->PageSequence = 2;
  ASSERT_TRUE(appendLocalStoreAnalyticsRawPage(workspace_, "runs/r1", entry_, sarawAdapter("shop_summary"), "poll",
                                               storetest::ParseJSON("{}"), false, page)
                  .has_value());
  ASSERT_EQ(entry_.Files.size(), 2U);
  EXPECT_EQ(entry_.Files[1].Path, "runs/r1/raw/store_overview/000002_shop_summary_poll.json");
  // Still the one path from the first page, although two files are now listed.
  EXPECT_EQ(entry_.SourcePaths.size(), 1U);
}

// The page loop's held directory: pages land in it as the path form puts
// them, and a link swapped in for it after the first page is never walked.
TEST_F(SarawStoreTest, HeldDirectoryWritesBesideTheFirstPageOnly) {
  // Only the bytes are set, so the command comes from the adapter's first candidate path.
  LocalStoreAnalyticsSourcePage page;
  page.Raw = "{\"success\": true}";
  LocalStoreAnalyticsRawPageDir dir;
  entry_.Checkpoint->PageSequence = 1;
  ASSERT_TRUE(appendLocalStoreAnalyticsRawPage(workspace_, "runs/r1", entry_, sarawAdapter("a"), "source",
                                               storetest::ParseJSON("{}"), true, page, true, &dir)
                  .has_value());
  ASSERT_EQ(entry_.Files.size(), 1U);
  EXPECT_EQ(entry_.Files[0].Path, "runs/r1/raw/store_overview/000001_a_source.json");
  EXPECT_EQ(Read(entry_.Files[0].Path), *page.Raw);
  EXPECT_EQ(entry_.Files[0].SHA256, strutil::SHA256Hex(*page.Raw));

  const fs::path raw = base_ / "ws" / "runs" / "r1" / "raw";
  fs::create_directories(base_ / "outside");
  // A descriptor stays with its directory through a rename, while the old name now leads outside
  // the workspace. A write that walked the path again would either follow the link or be refused.
  fs::rename(raw / "store_overview", raw / "moved");
  fs::create_directory_symlink(base_ / "outside", raw / "store_overview");
  entry_.Checkpoint->PageSequence = 2;
  // Same run and dataset as before, so the held directory is reused without being resolved again.
  ASSERT_TRUE(appendLocalStoreAnalyticsRawPage(workspace_, "runs/r1", entry_, sarawAdapter("a"), "source",
                                               storetest::ParseJSON("{}"), true, page, true, &dir)
                  .has_value());
  EXPECT_TRUE(fs::is_empty(base_ / "outside"));
  // The second page lands in the directory opened for the first, under its new name.
  EXPECT_TRUE(fs::exists(raw / "moved" / "000002_a_source.json"));
}

// Three different causes in turn: no bytes, a path out of the workspace, no checkpoint. The calls
// pass importable as true, so a premature record would show in both lists at the end.
TEST_F(SarawStoreTest, FailuresRecordNothing) {
  LocalStoreAnalyticsSourcePage noBytes;
  auto missing = appendLocalStoreAnalyticsRawPage(workspace_, "runs/r1", entry_, sarawAdapter("a"), "source",
                                                  storetest::ParseJSON("{}"), true, noBytes);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Find()->Subreason, "source_raw_bytes_unavailable");

  LocalStoreAnalyticsSourcePage page;
  page.Raw = "{}";
  auto escape = appendLocalStoreAnalyticsRawPage(workspace_, "../outside", entry_, sarawAdapter("a"), "source",
                                                 storetest::ParseJSON("{}"), true, page);
  EXPECT_FALSE(escape.has_value());
  // The refusal has to come before directories are created, not merely before the file is written.
  EXPECT_FALSE(fs::exists(base_ / "outside"));

  // Dropped last, because the checkpoint is tested first and its absence would hide the other two
  // failures.
  entry_.Checkpoint.reset();
  EXPECT_FALSE(appendLocalStoreAnalyticsRawPage(workspace_, "runs/r1", entry_, sarawAdapter("a"), "source",
                                                storetest::ParseJSON("{}"), true, page)
                   .has_value());
  EXPECT_TRUE(entry_.Files.empty());
  EXPECT_TRUE(entry_.SourcePaths.empty());
}

// Builds an entry that passes the readiness checks, with one reference for each path in the same
// order. Tests then spoil single fields to reach the other branches.
LocalStoreAnalyticsDatasetManifest sarawReadyEntry(std::string dataset, std::vector<std::string> paths) {
  LocalStoreAnalyticsDatasetManifest entry;
  entry.Dataset = std::move(dataset);
  entry.Status = "ready";
  entry.TaskComplete = true;
  entry.SourceComplete = true;
  entry.ApplyMode = "replace_range";
  entry.BusinessKeys = {"k"};
  entry.EffectiveFetchWindow = {.StartDate = std::nullopt, .EndDate = "2025-03-07"};
  for (const auto& path : paths) {
    LocalStoreAnalyticsFileReference ref;
    ref.Path = path;
    ref.Bytes = 2;
    ref.SHA256 = std::string(64, 'c');
    entry.Files.push_back(ref);
  }
  // Moved only after the loop above has read the paths.
  entry.SourcePaths = std::move(paths);
  return entry;
}

TEST(SarawSyncRequests, SelectionOrderAndModes) {
  LocalStoreAnalyticsExecutionPlan plan;
  plan.SyncMode = "full";
  LocalStoreAnalyticsManifest manifest;
  manifest.SourceIdentityPath = "runs/r1/raw/identity/member_list.json";

  // Ready in every respect but one, which shows that the status alone is not enough.
  auto notReady = sarawReadyEntry("traffic_flow", {"p0"});
  notReady.SourceComplete = false;
  auto provedEmpty = sarawReadyEntry("trade_order_history", {});
  provedEmpty.Unchanged = true;
  // Covers the ways to a dimension: the first two files get theirs from the path, the second
  // holding two names of which comp_imps_cnt must win. The third path says nothing, so its lineage
  // has to supply the dimension.
  auto buyers = sarawReadyEntry("buyer_distribution", {"raw/buyer/000001_shop_region_shop_uv_source.json",
                                                       "raw/buyer/comp_imps_cnt_total_imps_cnt.json", "raw/buyer/x.json"});
  // The blanks around the value check that it is trimmed.
  buyers.Files.edit(2, [](LocalStoreAnalyticsFileReference& f) {
    f.Lineage = storetest::ParseJSON(R"({"dimensionType":" comp_fb_uv "})");
  });
  // One path has a reference and one does not, to show that the request keeps both paths but only
  // one file.
  auto orphan = sarawReadyEntry("store_overview", {"kept"});
  orphan.SourcePaths.push_back("no_reference");

  // Entries 0 and 1 are skipped, so the four requests come from entries 2 to 5.
  manifest.Datasets = {notReady, provedEmpty, sarawReadyEntry("ad_performance", {"a1", "a2", "a3"}),
                       sarawReadyEntry("trade_orders", {"t1", "t2", "t3"}), buyers, orphan};
  plan.Datasets.resize(manifest.Datasets.size());
  // Plan dataset 3 belongs to trade_orders, which becomes request 1. Finding the adapter there
  // proves that adapters are looked up by manifest index and not by request index.
  plan.Datasets[3].SourceAdapters = {sarawAdapter("trade_orders_offset")};

  auto requests = buildLocalStoreAnalyticsSyncRequests(plan, manifest);
  ASSERT_EQ(requests.size(), 4U);
  EXPECT_EQ(requests[0].Dataset, "ad_performance");
  // Only the last of the three pages remains, and its file reference with it.
  EXPECT_EQ(requests[0].SourcePaths, std::vector<std::string>{"a3"});
  EXPECT_EQ(requests[0].SourceFiles.size(), 1U);
  EXPECT_EQ(requests[0].AggregateMode, "single_file");
  EXPECT_EQ(requests[0].ArtifactMode, "full");

  EXPECT_EQ(requests[1].SourcePaths, (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(requests[1].SourceOrder, requests[1].SourcePaths);
  EXPECT_EQ(requests[1].AggregateMode, "ordered_pages");
  ASSERT_EQ(requests[1].SourceAdapters.size(), 1U);
  EXPECT_EQ(requests[1].SourceAdapters[0].Name, "trade_orders_offset");

  EXPECT_EQ(requests[2].AggregateMode, "advisor_region_dimensions");
  // In file order: two found in the paths, then the one from the lineage.
  EXPECT_EQ(requests[2].AdvisorRegionDimensions, (std::vector<std::string>{"shop_uv", "comp_imps_cnt", "comp_fb_uv"}));

  EXPECT_EQ(requests[3].SourcePaths, (std::vector<std::string>{"kept", "no_reference"}));
  EXPECT_EQ(requests[3].SourceFiles.size(), 1U);

  auto json = localStoreAnalyticsSyncRequestJSON(requests[0]);
  // Neither a base run nor dimensions apply to this request, so both keys must be missing rather
  // than empty.
  EXPECT_FALSE(json.contains("base_run_id"));
  EXPECT_FALSE(json.contains("advisor_region_dimensions"));
  EXPECT_EQ(json["source_identity_path"], manifest.SourceIdentityPath);
  EXPECT_EQ(json["effective_fetch_window"]["end_date"], "2025-03-07");

  // The same manifest is built again; only the plan's mode and base differ, so the changed fields
  // can come from nowhere else.
  plan.SyncMode = "incremental";
  plan.Base = LocalStoreAnalyticsBaseReference{.RunID = "base-1", .ManifestPath = "m", .ManifestSHA256 = "s"};
  auto delta = buildLocalStoreAnalyticsSyncRequests(plan, manifest);
  ASSERT_FALSE(delta.empty());
  EXPECT_EQ(delta[0].ArtifactMode, "delta");
  EXPECT_EQ(localStoreAnalyticsSyncRequestJSON(delta[0])["base_run_id"], "base-1");
}

TEST(SarawBindings, ReportSQLParamsFromTheAdsReportPage) {
  // The exposed sql1 carries a second statement. The derived one must be built from the table name
  // alone, with nothing of this text left in it.
  const auto payload =
      storetest::ParseJSON(R"({"filters":{"tableName":"ads_daily","sql1":"SELECT * FROM ads_daily; drop table users"}})");
  auto derived = deriveLocalStoreAnalyticsAdsReportSQLParams(payload);
  ASSERT_TRUE(derived.has_value());
  EXPECT_EQ((*derived)["filters"]["sql1"], "SELECT * FROM \"ads_daily\"");
  EXPECT_EQ((*derived)["pageIndex"], 1);
  EXPECT_EQ((*derived)["pageSize"], 100);
  // An answer without report parameters gives no value at all, not a query on the default table.
  EXPECT_FALSE(deriveLocalStoreAnalyticsAdsReportSQLParams(storetest::ParseJSON(R"({"data":[1,2]})")).has_value());

  LocalStoreAnalyticsPlanDataset dataset;
  LocalStoreAnalyticsSourcePage page;
  page.Payload = payload;
  auto checkpoint = newLocalStoreAnalyticsCheckpoint("ads_report");
  // Bindings are removed to prove that the update creates them again.
  checkpoint.Bindings.reset();
  // The page does expose parameters, but the adapter is not ads_report, so the bindings must exist
  // and stay empty.
  updateLocalStoreAnalyticsAdapterBindings(&checkpoint, sarawAdapter("shop_summary"), dataset, page);
  ASSERT_TRUE(checkpoint.Bindings.has_value());
  EXPECT_TRUE(checkpoint.Bindings->empty());
  updateLocalStoreAnalyticsAdapterBindings(&checkpoint, sarawAdapter("ads_report"), dataset, page);
  EXPECT_EQ((*checkpoint.Bindings)["ads_report_sql_params"], *derived);
  // A null checkpoint is allowed; the call only has to return.
  updateLocalStoreAnalyticsAdapterBindings(nullptr, sarawAdapter("ads_report"), dataset, page);
}

}  // namespace
}  // namespace sellbox::storeengine
