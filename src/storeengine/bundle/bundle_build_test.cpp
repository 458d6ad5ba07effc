// Pins the part bundle build: a later sync request supplies window and hash and wins equal keys, an unfinished
// manifest or any refusal leaves no bundle, a rerun never leaves bundle.json naming another run's rows, and tolerant
// or proved-empty datasets give partial or empty entries. SabundleBuildTest is a workspace with one ready collect run
// (runs/r1) and its member list; each test adds datasets, pages and sync requests, then writes the manifest and builds.
#include "storeengine/bundle/bundle_build.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "storeengine/atomic_files.hpp"
#include "storeengine/shared/collect_manifest.hpp"
#include "storeengine/shared/prepare_records.hpp"
#include "output/files.hpp"
#include "storeengine/test_support.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::storeengine {
namespace {

namespace fs = std::filesystem;
using SabuildTestValue = jsonstrict::Value;

// A store-summary page whose overview rows are (day, visitors) pairs.
std::string sabuildTestSummaryPage(const std::vector<std::pair<std::string, int>>& days) {
  // Times are appended here because the raw page carries "2024-03-02 00:00:00" while the built row
  // is expected to hold the plain day "2024-03-02" in metric_date. The uvCnt value comes back out
  // as visitors.
  SabuildTestValue rows = SabuildTestValue::array();
  for (const auto& [day, visitors] : days) {
    rows.push_back({{"statDate", day + " 00:00:00"}, {"statisticsType", "day"}, {"uvCnt", visitors}});
  }
  return R"({"data":{"STORE_DATA_OVERVIEW":)" + jsonstrict::Encode(rows) + "}}";
}

// Channel rows sit under data.rows instead of data.STORE_DATA_OVERVIEW, and differ from each other
// by day alone, so the tests using them can tell rows apart just by date.
std::string sabuildTestChannelPage(const std::vector<std::string>& days) {
  SabuildTestValue rows = SabuildTestValue::array();
  for (const auto& day : days) rows.push_back({{"statDate", day + " 00:00:00"}, {"channelType", "ads"}});
  return R"({"data":{"rows":)" + jsonstrict::Encode(rows) + "}}";
}

// A workspace holding one ready collect run (runs/r1) with its member list;
// each test adds datasets, pages and sync requests, then writes the
// manifest and builds.
class SabundleBuildTest : public storetest::WorkspaceTest {
 public:
  void SetUp() override {
    // The run directory goes under base_ before the base SetUp runs, while workspace_ is read
    // further down, after it. Keep that order when adding setup steps.
    fs::create_directories(base_ / "ws" / "runs" / "r1");
    WorkspaceTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone. Without this check the
    // lines below would go on with a workspace that was not set up.
    if (HasFatalFailure()) return;

    // From here on the manifest is filled to the state a build accepts, so each refusal test has
    // to spoil just one thing and can expect one particular subreason.
    manifest_.Schema = std::string(localStoreAnalyticsManifestSchema);
    manifest_.RunID = "r1";
    manifest_.SyncMode = "full";
    manifest_.Status = "ready";
    manifest_.PlanHash = std::string(64, 'a');
    // The sum is 2024-03-11 02:20:30.5 UTC, as 30500 ms is 30.5 s. The half second shows up in
    // coverage as "fetchedAt":"2024-03-11T02:20:30.5Z", which pins that fractions are kept and
    // written without trailing zeros.
    const auto completed = std::chrono::sys_days{std::chrono::year{2024} / 3 / 11} + std::chrono::hours{2} +
                           std::chrono::minutes{20} + std::chrono::milliseconds{30500};
    manifest_.CreatedAt = manifest_.UpdatedAt = completed;
    manifest_.CompletedAt = completed;
    // Both days are inclusive. Coverage segments use an exclusive end instead, so the end day
    // 2024-03-10 appears there as endExclusive 2024-03-11.
    manifest_.RequestedWindow = {std::string("2024-03-01"), "2024-03-10"};
    manifest_.WorkspaceBinding = {workspace_.Fingerprint, "runs/r1"};
    const std::string identity = "runs/r1/raw/identity/member_list.json";
    auto ref = writeLocalStoreAnalyticsBytesAtomic(Abs(identity), R"({"data":[{"self":true,"zelId":"42"}]})");
    ASSERT_TRUE(ref.has_value()) << ref.error().Text();
    // The writer was given an absolute path, but the manifest names files relative to the
    // workspace, so the path is set again before the reference is stored. Page does the same for
    // its files.
    ref->Path = identity;
    manifest_.SourceIdentityFile = *ref;
    manifest_.SourceIdentityPath = identity;
  }

  LocalStoreAnalyticsFileReference Page(const std::string& dataset, const std::string& name, const std::string& bytes) {
    const std::string rel = "runs/r1/raw/" + dataset + "/" + name;
    auto ref = writeLocalStoreAnalyticsBytesAtomic(Abs(rel), bytes);
    // EXPECT is used because ASSERT returns without a value and would not compile in a function
    // that returns a reference record. On a failed write the test goes on with an empty record
    // that has just its path and import flag set.
    EXPECT_TRUE(ref.has_value()) << ref.error().Text();
    LocalStoreAnalyticsFileReference out = ref ? *ref : LocalStoreAnalyticsFileReference{};
    out.Path = rel;
    out.Importable = true;
    return out;
  }

  // A ready, complete time series observed through `watermark`.
  LocalStoreAnalyticsDatasetManifest& Dataset(const std::string& id, const std::string& shape,
                                              const std::string& watermark) {
    // The reference returned at the end points into manifest_.Datasets. Another call may
    // reallocate that vector, and assigning manifest_ replaces its contents, so finish changing
    // one entry before adding the next.
    LocalStoreAnalyticsDatasetManifest entry;
    entry.Dataset = id;
    entry.DataShape = shape;
    entry.Status = "ready";
    entry.TaskComplete = entry.SourceComplete = true;
    entry.StopReason = "exhausted";
    // This copies the window as it stands now. A test that later changes manifest_.RequestedWindow
    // leaves the entry's own window as it was.
    entry.EffectiveFetchWindow = manifest_.RequestedWindow;
    // An empty watermark leaves the field unset, which is how the snapshot datasets are declared.
    // Time series pass the last day observed.
    if (!watermark.empty()) entry.WatermarkAfter = LocalStoreAnalyticsWatermark{"observed_date", watermark};
    manifest_.Datasets.push_back(entry);
    return manifest_.Datasets.back();
  }

  void Request(const std::string& dataset, const std::vector<LocalStoreAnalyticsFileReference>& files,
               std::optional<std::string> start = std::string("2024-03-01"), std::string end = "2024-03-10") {
    LocalStoreAnalyticsSyncRequest request;
    request.Dataset = dataset;
    request.ArtifactMode = "full";
    for (const auto& file : files) {
      // Paths and file references are filled in step, one of each per page. The build refuses a
      // path that has no reference, which one refusal case brings about by emptying source_files.
      request.SourcePaths.push_back(file.Path);
      request.SourceFiles.push_back(file);
    }
    request.EffectiveFetchWindow = {std::move(start), std::move(end)};
    // Requests are kept in the manifest as JSON, not as structs, so a test can damage a single
    // field of the last one before the manifest is written.
    manifest_.SyncRequests.push_back(localStoreAnalyticsSyncRequestJSON(request));
  }

  // Where out/bundle.json says the rows of `id` are.
  std::string RowsPath(const std::string& id) const {
    // The bundle is read afresh on each call because the rows directory gets a generated name per
    // build. Call this while out/bundle.json still exists. The local also keeps the parsed value
    // alive for the loop that refers into it.
    const SabuildTestValue bundle = ReadJSON("out/bundle.json");
    for (const auto& dataset : bundle["datasets"]) {
      if (dataset["id"] == id) return dataset["rowsPath"].get<std::string>();
    }
    // The failure is recorded without stopping the test, and the caller carries on with an empty
    // path.
    ADD_FAILURE() << "no rows of " << id << " in out/bundle.json";
    return {};
  }

  std::expected<LocalStoreAnalyticsPrepareResult, errors::Error> Build() {
    // The manifest is rewritten on each call, so a test can change manifest_ and build again.
    // Changes made after the call have no effect on the result already returned.
    const std::string rel = "runs/r1/manifest.json";
    auto written = writeLocalStoreAnalyticsJSONAtomic(Abs(rel), localStoreAnalyticsManifestJSON(manifest_));
    EXPECT_TRUE(written.has_value()) << written.error().Text();
    // Both forms name the same file: the absolute one locates it, and the relative one is what
    // comes back as ManifestPath and in validation.json.
    return buildLocalStoreAnalyticsBundleFromManifestForNamespace(workspace_, Abs(rel), rel, "out", "pv1", "ns");
  }

  LocalStoreAnalyticsManifest manifest_;
};

std::string sabuildTestSourceHash(const std::vector<LocalStoreAnalyticsFileReference>& files) {
  std::string input;
  // Each file adds its path, a NUL, its hash and a NUL, in request order, so the order of pages
  // matters to the result. The NUL is built as a one-character string because appending the
  // literal "\0" would add nothing.
  for (const auto& file : files) input += file.Path + std::string(1, '\0') + file.SHA256 + std::string(1, '\0');
  return strutil::SHA256Hex(input);
}

TEST_F(SabundleBuildTest, LaterRequestSuppliesWindowAndHashAndWinsEqualKeys) {
  Dataset("store_overview", "time_series", "2024-03-10");
  // Six rows go in over the two pages and two come out. 2024-02-29 and 2024-03-11 lie outside both
  // requests' windows, so they would be dropped whichever request supplied the bounds.
  const auto first = Page("store_overview", "000001_shop_summary_source.json",
                          sabuildTestSummaryPage({{"2024-02-29", 9}, {"2024-03-01", 1}, {"2024-03-02", 2}}));
  const auto second = Page("store_overview", "000002_shop_summary_source.json",
                           sabuildTestSummaryPage({{"2024-03-02", 20}, {"2024-03-03", 3}, {"2024-03-11", 11}}));
  Request("store_overview", {first});
  // Just the start moves; the end stays at the default 2024-03-10. That makes 2024-03-01 the day
  // that tells the two windows apart.
  Request("store_overview", {second}, std::string("2024-03-02"));

  auto got = Build();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Status, "ready");
  EXPECT_EQ(got->BundlePath, "out/bundle.json");
  EXPECT_EQ(got->ManifestPath, "runs/r1/manifest.json");
  EXPECT_EQ(got->ValidationPath, "out/validation.json");
  EXPECT_EQ(got->Datasets, std::vector<std::string>{"store_overview"});
  EXPECT_EQ(got->Rows, 2);

  // The second request's window starts on 2024-03-02, so 2024-03-01 of the
  // first request is dropped; its 2024-03-02 row replaces the first one's.
  const std::string rowsPath = RowsPath("store_overview");
  // The directory name is partly generated, so the test fixes its prefix and its ending and leaves
  // the middle open.
  EXPECT_TRUE(rowsPath.starts_with("out/runs/bundle-") && rowsPath.ends_with("/canonical/store_overview.rows.json"))
      << rowsPath;
  const SabuildTestValue rows = ReadJSON(rowsPath);
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0]["metric_date"], "2024-03-02");
  // 20 comes from the second page and would be 2 if the first request's row had won. Reading it as
  // a double makes the check independent of whether the number was stored as an integer.
  EXPECT_EQ(rows[0]["visitors"].get<double>(), 20);
  EXPECT_EQ(rows[1]["metric_date"], "2024-03-03");

  // Both pages are read for their rows, yet the expected source hash covers the second page alone,
  // in step with the window.
  const std::string hash = sabuildTestSourceHash({second});
  const SabuildTestValue bundle = ReadJSON("out/bundle.json");
  EXPECT_EQ(bundle["version"], 2);
  EXPECT_EQ(bundle["namespace"], "ns");
  EXPECT_EQ(bundle["providerVersion"], "pv1");
  // The collection reports the manifest's whole requested window from 2024-03-01, while the
  // coverage segment below starts on 2024-03-02, the later request's start. The two are separate
  // statements and need not agree.
  EXPECT_EQ(bundle["collection"], storetest::ParseJSON(R"({"activation":"patch",
      "requestedWindow":{"endDate":"2024-03-10","startDate":"2024-03-01"},
      "requiredDatasets":["store_overview"],"workflowVersion":"local-store-analytics-manifest/v3"})"));
  ASSERT_EQ(bundle["datasets"].size(), 1U);
  // A copy is taken so that columns can be removed from it. The column list is checked just for
  // being there, and everything else is compared as one object, so an added or renamed field fails
  // the test.
  SabuildTestValue entry = bundle["datasets"][0];
  EXPECT_FALSE(entry["columns"].empty());
  entry.erase("columns");
  // rowCount is 2, counted after filtering and de-duplication, not the number of rows read. The
  // same hash has to appear in the segment and in the source record.
  EXPECT_EQ(entry, storetest::ParseJSON(R"({"applyMode":"replace_range","businessKeys":["metric_date"],
      "coverage":{"kind":"time_series","segments":[{"complete":true,"endExclusive":"2024-03-11",
        "fetchedAt":"2024-03-11T02:20:30.5Z","rowCount":2,"sourceHash":")" + hash + R"(",
        "sourceRunId":"r1","start":"2024-03-02","watermark":"2024-03-10"}],"timeGrain":"day"},
      "id":"store_overview","importerVersion":"sellbox-local-store-analytics/v1","partitionField":"metric_date",
      "rowsPath":")" + rowsPath + R"(","schemaVersion":"veltrix-local-v6",
      "source":{"hash":")" + hash + R"(","schema":"local-store-analytics-manifest/v3",
        "type":"sellbox:store_overview"},"view":"local_store_overview"})"));

  EXPECT_EQ(ReadJSON("out/validation.json"),
            storetest::ParseJSON(R"({"bundle_path":"out/bundle.json","datasets":["store_overview"],
                "manifest_path":"runs/r1/manifest.json","rows":2,"schema":"local-store-analytics-validation/v1",
                "status":"ready"})"));
}

TEST_F(SabundleBuildTest, UnfinishedManifestIsRefusedBeforeAnyPageIsRead) {
  struct Case {
    std::string name;
    std::function<void(LocalStoreAnalyticsManifest&)> change;
    std::string subreason;
  } cases[] = {
      {"not ready", [](auto& m) { m.Status = "partial"; }, "prepare_manifest_not_ready"},
      {"no completion time", [](auto& m) { m.CompletedAt.reset(); }, "prepare_manifest_not_ready"},
      {"unknown sync mode", [](auto& m) { m.SyncMode = "delta"; }, "prepare_sync_mode_invalid"},
  };
  Dataset("store_overview", "time_series", "2024-03-10");
  auto page = Page("store_overview", "000001_shop_summary_source.json", sabuildTestSummaryPage({{"2024-03-01", 1}}));
  page.SHA256 = std::string(64, 'b');  // reading it would fail on its hash
  Request("store_overview", {page});
  // Each case starts again from this copy, so the change made by one case does not carry over into
  // the next.
  const LocalStoreAnalyticsManifest ready = manifest_;
  for (const auto& c : cases) {
    manifest_ = ready;
    c.change(manifest_);
    auto got = Build();
    // This has to stop the test, since asking an expected that holds a value for its error is
    // undefined behaviour.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(storetest::Why(got.error()), c.subreason) << c.name;
    // Even the output directory must be absent, a stricter demand than in the next test, where a
    // refusal may come after work in out has begun.
    EXPECT_FALSE(Exists("out")) << c.name;
  }
}

TEST_F(SabundleBuildTest, RefusalsLeaveNoBundle) {
  struct Case {
    std::string name;
    // The setup functions reach manifest_, Page and Dataset through a reference to the fixture
    // class, while the test body runs in a class derived from it. Protected members could not be
    // used that way, so the fixture keeps them public.
    std::function<void(SabundleBuildTest&)> setUp;
    std::string subreason;
  } cases[] = {
      {"source path without file reference",
       [](SabundleBuildTest& t) {
         t.Dataset("store_overview", "time_series", "2024-03-10");
         auto page = t.Page("store_overview", "p.json", sabuildTestSummaryPage({{"2024-03-01", 1}}));
         t.Request("store_overview", {page});
         // source_paths still lists the page; just its matching file reference is gone.
         t.manifest_.SyncRequests.back()["source_files"] = SabuildTestValue::array();
       },
       "prepare_source_metadata_missing"},
      {"tampered page",
       [](SabundleBuildTest& t) {
         t.Dataset("store_overview", "time_series", "2024-03-10");
         auto page = t.Page("store_overview", "p.json", sabuildTestSummaryPage({{"2024-03-01", 1}}));
         t.Request("store_overview", {page});
         // One trailing space leaves the page valid JSON but changes its bytes, so the refusal
         // comes from the recorded hash and not from parsing. The stream is a temporary, closed at
         // the end of the statement, so the byte is on disk before the build reads it.
         std::ofstream(t.Abs(page.Path), std::ios::app) << " ";
       },
       "file_hash_mismatch"},
      {"request without a dataset manifest",
       [](SabundleBuildTest& t) {
         // Dataset is deliberately not called here: the request names store_overview, but
         // manifest_.Datasets stays empty.
         t.Request("store_overview", {t.Page("store_overview", "p.json", sabuildTestSummaryPage({{"2024-03-01", 1}}))});
       },
       "prepare_manifest_dataset_missing"},
      {"nothing to import", [](SabundleBuildTest&) {}, "prepare_no_datasets"},
      {"day rows all outside the window",
       [](SabundleBuildTest& t) {
         // 2024-02-01 is a month before the window, which leaves store_overview with no rows. That
         // is a refusal for this dataset, whereas traffic_channel in the same position is left out
         // and the bundle becomes partial.
         t.Dataset("store_overview", "time_series", "2024-03-10");
         t.Request("store_overview", {t.Page("store_overview", "p.json", sabuildTestSummaryPage({{"2024-02-01", 1}}))});
       },
       "prepare_window_rows_missing"},
      {"time series observed short of its end",
       [](SabundleBuildTest& t) {
         // The row is inside the window, so the missing-rows refusal does not apply and the
         // watermark decides: 2024-03-05 is before the end day 2024-03-10. A traffic_channel with
         // the same watermark is accepted with a shorter segment.
         t.Dataset("store_overview", "time_series", "2024-03-05");
         t.Request("store_overview", {t.Page("store_overview", "p.json", sabuildTestSummaryPage({{"2024-03-01", 1}}))});
       },
       "observed_watermark_before_window_end"},
  };
  const LocalStoreAnalyticsManifest bare = manifest_;
  for (const auto& c : cases) {
    manifest_ = bare;
    // Several cases write the same p.json, one of them damaged afterwards, so pages and output are
    // cleared to keep a case from seeing files left by another.
    fs::remove_all(Abs("runs/r1/raw/store_overview"));
    fs::remove_all(Abs("out"));
    c.setUp(*this);
    auto got = Build();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(storetest::Why(got.error()), c.subreason) << c.name << ": " << got.error().Text();
    EXPECT_FALSE(Exists("out/bundle.json")) << c.name;
    EXPECT_FALSE(Exists("out/validation.json")) << c.name;
  }
}

TEST_F(SabundleBuildTest, ARerunNeverLeavesTheBundleNamingRowsOfAnotherRun) {
  // Maps each rows path named by the current bundle to that file's text. Comparing two of these
  // maps catches both a bundle that names other files and a named file whose contents changed.
  const auto namedRows = [&] {
    std::map<std::string, std::string> out;
    const SabuildTestValue bundle = ReadJSON("out/bundle.json");
    for (const auto& dataset : bundle["datasets"]) {
      const std::string path = dataset["rowsPath"].get<std::string>();
      out.emplace(path, ReadText(path));
    }
    return out;
  };
  // Counts the entries of out/runs whatever their names. The iterator throws when the directory
  // does not exist, so this is called after a first successful build.
  const auto runDirs = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(Abs("out/runs"))) ++n;
    return n;
  };
  Dataset("store_overview", "time_series", "2024-03-10");
  // Taken after the dataset entry is added but before any request, so restoring it drops the
  // requests and keeps store_overview declared.
  const LocalStoreAnalyticsManifest bare = manifest_;
  Request("store_overview", {Page("store_overview", "p1.json", sabuildTestSummaryPage({{"2024-03-01", 1}}))});
  ASSERT_TRUE(Build().has_value());
  const auto published = namedRows();
  ASSERT_EQ(published.size(), 1U);
  const std::string bundleBytes = ReadText("out/bundle.json");

  // A rerun with other rows that fails after store_overview's rows were
  // written (traffic_channels, later in the order, has no dataset entry).
  manifest_ = bare;
  Request("store_overview", {Page("store_overview", "p2.json", sabuildTestSummaryPage({{"2024-03-01", 2}}))});
  // The request has a valid page but no dataset entry, which makes the build fail part way instead
  // of at the start.
  Request("traffic_channel", {Page("traffic_channel", "p2.json", sabuildTestChannelPage({"2024-03-01"}))});
  auto failed = Build();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(storetest::Why(failed.error()), "prepare_manifest_dataset_missing");
  EXPECT_EQ(ReadText("out/bundle.json"), bundleBytes);
  EXPECT_EQ(namedRows(), published);
  // With the published rows still readable, a count of one also means that the failed run's own
  // directory was removed.
  EXPECT_EQ(runDirs(), 1U);  // the failed run left nothing

  // A rerun that succeeds publishes its own rows and retires the old ones,
  // and only those: a collect run kept under out/runs stays.
  fs::create_directories(Abs("out/runs/lsa_20240311T022030Z_0a1b2c3d"));
  // Taking away the traffic_channel request removes the cause of the failure, leaving p2 as the
  // one source for the next build.
  manifest_.SyncRequests.pop_back();
  ASSERT_TRUE(Build().has_value());
  // The new bundle must use paths that the old one did not, since reusing a path would put new
  // rows under a bundle still published with the old ones.
  for (const auto& [path, bytes] : namedRows()) EXPECT_FALSE(published.contains(path)) << path;
  for (const auto& [path, bytes] : published) EXPECT_FALSE(Exists(path)) << path;
  EXPECT_TRUE(Exists("out/runs/lsa_20240311T022030Z_0a1b2c3d"));
  // The two entries are the new rows directory and the collect run created above; the first
  // build's directory is gone.
  EXPECT_EQ(runDirs(), 2U);
}

TEST_F(SabundleBuildTest, TolerantTimeSeriesEndsOnItsWatermark) {
  // The watermark is five days short of the window's end. Rows are given for 4, 5 and 6 March, so
  // the last one is inside the window but past the watermark and has to be dropped.
  Dataset("traffic_channel", "time_series", "2024-03-05");
  Request("traffic_channel",
          {Page("traffic_channel", "p.json", sabuildTestChannelPage({"2024-03-04", "2024-03-05", "2024-03-06"}))});
  auto got = Build();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Status, "ready");
  // The collected dataset is called traffic_channel and the bundle dataset traffic_channels.
  // Requests and manifest entries use the first name, results and rows files the second.
  EXPECT_EQ(got->Datasets, std::vector<std::string>{"traffic_channels"});
  const SabuildTestValue rows = ReadJSON(RowsPath("traffic_channels"));
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[1]["metric_date"], "2024-03-05");
  const SabuildTestValue segment = ReadJSON("out/bundle.json")["datasets"][0]["coverage"]["segments"][0];
  EXPECT_EQ(segment["start"], "2024-03-01");
  // The exclusive end is the day after the watermark, not the day after the window's end, so the
  // segment does not claim 6 to 10 March as covered.
  EXPECT_EQ(segment["endExclusive"], "2024-03-06");
  EXPECT_EQ(segment["watermark"], "2024-03-05");
  EXPECT_EQ(segment["rowCount"], 2);
}

TEST_F(SabundleBuildTest, TolerantDatasetWithoutRowsIsLeftOutAsPartial) {
  Dataset("store_overview", "time_series", "2024-03-10");
  Request("store_overview", {Page("store_overview", "p.json", sabuildTestSummaryPage({{"2024-03-01", 1}}))});
  Dataset("traffic_channel", "time_series", "2024-03-10");
  Request("traffic_channel", {Page("traffic_channel", "p.json", sabuildTestChannelPage({"2024-02-01"}))});
  auto got = Build();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Status, "partial");
  EXPECT_EQ(got->Datasets, std::vector<std::string>{"store_overview"});
  // The whole tree is searched because the rows directory has a generated name. No file may be
  // left for the omitted dataset, not even an empty one.
  for (const auto& file : fs::recursive_directory_iterator(Abs("out"))) {
    EXPECT_NE(file.path().filename(), "traffic_channels.rows.json");
  }
  EXPECT_EQ(ReadJSON("out/validation.json")["status"], "partial");
  // A dataset that was left out must not be listed as required, or the bundle would demand
  // something it does not hold.
  EXPECT_EQ(ReadJSON("out/bundle.json")["collection"]["requiredDatasets"], storetest::ParseJSON(R"(["store_overview"])"));
}

TEST_F(SabundleBuildTest, SourceProvedEmptyGivesEmptySnapshotEntries) {
  auto& entry = Dataset("trade_orders", "snapshot", "");
  // These two fields join the completeness flags already set by Dataset to prove that the source
  // had nothing. No request or page is added, so the entries rest on that proof alone.
  entry.StopReason = "no_data";
  entry.Unchanged = true;
  // With no start, the bundle's requested window begins on its end day, giving 2024-03-10 for both
  // dates.
  manifest_.RequestedWindow.StartDate.reset();

  auto got = Build();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Status, "ready");
  // One collected dataset yields two bundle datasets. They come in byte order, where "_" sorts
  // before "s", so trade_order_items is first and trade_orders is at index 1 below.
  EXPECT_EQ(got->Datasets, (std::vector<std::string>{"trade_order_items", "trade_orders"}));
  EXPECT_EQ(got->Rows, 0);
  // An empty dataset still gets a rows file, holding an empty array and a newline, so a reader can
  // open each path the bundle names.
  EXPECT_EQ(ReadText(RowsPath("trade_orders")), "[]\n");
  const SabuildTestValue bundle = ReadJSON("out/bundle.json");
  EXPECT_EQ(bundle["collection"]["requestedWindow"],
            storetest::ParseJSON(R"({"endDate":"2024-03-10","startDate":"2024-03-10"})"));
  const SabuildTestValue& orders = bundle["datasets"][1];
  EXPECT_EQ(orders["id"], "trade_orders");
  EXPECT_FALSE(orders.contains("partitionField"));
  EXPECT_EQ(orders["source"]["type"], "sellbox:trade_orders");
  EXPECT_EQ(orders["source"]["hash"], strutil::SHA256Hex(""));
  // A snapshot covers its end day only, whatever the window's start.
  EXPECT_EQ(orders["coverage"], storetest::ParseJSON(R"({"kind":"records","segments":[
      {"complete":true,"endExclusive":"2024-03-11","fetchedAt":"2024-03-11T02:20:30.5Z","rowCount":0,
       "sourceHash":")" + strutil::SHA256Hex("") + R"(","sourceRunId":"r1","start":"2024-03-10"}],
      "timeGrain":"records"})"));

  // Without every proof of emptiness the dataset gives nothing.
  manifest_.Datasets[0].SourceComplete = false;
  fs::remove_all(Abs("out"));
  auto refused = Build();
  ASSERT_FALSE(refused.has_value());
  // The subreason is the same as for a manifest with no datasets at all: an unproved empty dataset
  // is skipped, and then nothing remains to bundle.
  EXPECT_EQ(storetest::Why(refused.error()), "prepare_no_datasets");
}

TEST_F(SabundleBuildTest, PartCheckFindsStaleAndInvalidParts) {
  auto& entry = Dataset("trade_orders", "snapshot", "");
  entry.StopReason = "no_data";
  entry.Unchanged = true;
  auto built = Build();
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  ASSERT_TRUE(validateLocalStoreAnalyticsPreparePart(workspace_, *built).has_value());

  // These bytes hold the first build's rows paths, which may no longer exist when the version case
  // writes them back. That case still expects prepare_part_invalid and not a stale part, so the
  // version has to be judged before rows files are looked up.
  const std::string bundleBytes = ReadText("out/bundle.json");
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string subreason;
    std::string message;
  } cases[] = {
      {"rows file deleted", [&] { fs::remove(Abs(RowsPath("trade_orders"))); }, "prepare_part_stale",
       "prepare part rows \"{rows}\" are missing; stale prepare artifact will be ignored"},
      {"bundle deleted", [&] { fs::remove(Abs("out/bundle.json")); }, "prepare_part_stale",
       "prepare part bundle \"out/bundle.json\" is missing; stale prepare artifact will be ignored"},
      {"version 1",
       [&] {
         SabuildTestValue old = storetest::ParseJSON(bundleBytes);
         old["version"] = 1;
         std::ofstream(Abs("out/bundle.json"), std::ios::trunc) << jsonstrict::Encode(old);
       },
       "prepare_part_invalid", "prepare part bundle is invalid"},
  };
  for (const auto& c : cases) {
    // Each case damages the output, so it is removed and built again to leave one fault at a time.
    fs::remove_all(Abs("out"));
    ASSERT_TRUE(Build().has_value()) << c.name;
    std::string message = c.message;
    // The real path is known only after this case's build, and it has to be looked up before the
    // damage, which may delete the bundle RowsPath reads. The 6 is the length of "{rows}".
    if (auto at = message.find("{rows}"); at != std::string::npos) message.replace(at, 6, RowsPath("trade_orders"));
    c.damage();
    // The result of the first build still serves, because its bundle path is the same for each
    // build. The rows paths are taken from the bundle on disk, as the expected message naming the
    // newest build's file shows.
    auto got = validateLocalStoreAnalyticsPreparePart(workspace_, *built);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(storetest::Why(got.error()), c.subreason) << c.name;
    EXPECT_EQ(got.error().Find()->Message, message) << c.name;
  }
}

LocalStoreAnalyticsCatalogDataset sabuildTestCatalog(std::string partition, std::string applyMode) {
  LocalStoreAnalyticsCatalogDataset d;
  // The ID matters just for error texts such as "dataset \"demo\" row has an invalid d"; the
  // partition field and apply mode are what steer the filter.
  d.ID = "demo";
  d.PartitionField = std::move(partition);
  d.ApplyMode = std::move(applyMode);
  return d;
}

TEST(SabundleBuild, WindowFilterKeepsInclusiveDaysOfPartitionedRows) {
  // The second day has spaces around it. It is trimmed for the comparison, but the row is returned
  // as it came, spaces included, as the equality with rows[1] below requires.
  const std::vector<SabuildTestValue> rows = {
      storetest::ParseJSON(R"({"d":"2024-02-29"})"), storetest::ParseJSON(R"({"d":" 2024-03-01 "})"),
      storetest::ParseJSON(R"({"d":"2024-03-05"})"), storetest::ParseJSON(R"({"d":"2024-03-06"})")};
  auto got = filterLocalStoreAnalyticsBundleRowsToWindow(rows, std::string("2024-03-01"), "2024-03-05",
                                                         sabuildTestCatalog("d", "replace_range"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 2U);
  EXPECT_EQ((*got)[0], rows[1]);
  EXPECT_EQ((*got)[1], rows[2]);

  // Without a start only the end day is kept.
  got = filterLocalStoreAnalyticsBundleRowsToWindow(rows, std::nullopt, "2024-03-05",
                                                    sabuildTestCatalog("d", "merge_upsert"));
  ASSERT_TRUE(got.has_value());
  // Start falls back to the end day, so the range is 2024-03-05 to 2024-03-05. The mode is
  // merge_upsert this time, which shows that filtering is not limited to replace_range.
  EXPECT_EQ(*got, std::vector<SabuildTestValue>{rows[2]});

  // Unpartitioned and snapshot datasets keep every row, dated or not.
  const std::vector<SabuildTestValue> odd = {storetest::ParseJSON(R"({"x":1})"), storetest::ParseJSON(R"({"d":"2020-01-01"})")};
  // Either condition alone turns filtering off: no partition field, or the replace_snapshot mode
  // even with one. The bounds passed are not dates, so the call also shows that they are not
  // parsed in these cases.
  for (const auto& dataset : {sabuildTestCatalog("", "replace_range"), sabuildTestCatalog("d", "replace_snapshot")}) {
    got = filterLocalStoreAnalyticsBundleRowsToWindow(odd, std::string("bad"), "bad", dataset);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, odd);
  }
}

TEST(SabundleBuild, WindowFilterRefusals) {
  struct Case {
    std::string name;
    std::optional<std::string> start;
    std::string end;
    // Each case has one wrong value and is otherwise valid. Days must be text in full
    // year-month-day form and exist in the calendar, so 2024-3-01, 2024-02-30, the number 20240302
    // and a day with a time are all refused. One such row fails the whole call instead of being
    // skipped.
    std::string row;
    std::string subreason;
    std::string message;
  } cases[] = {
      {"bad start", std::string("2024-3-01"), "2024-03-05", R"({"d":"2024-03-02"})", "prepare_window_invalid",
       "effective fetch window start is invalid"},
      {"bad end", std::string("2024-03-01"), "2024-02-30", R"({"d":"2024-03-02"})", "prepare_window_invalid",
       "effective fetch window end is invalid"},
      {"missing partition value", std::string("2024-03-01"), "2024-03-05", R"({"x":"2024-03-02"})",
       "prepare_partition_invalid", "dataset \"demo\" row has an invalid d"},
      {"numeric partition value", std::string("2024-03-01"), "2024-03-05", R"({"d":20240302})",
       "prepare_partition_invalid", "dataset \"demo\" row has an invalid d"},
      {"timestamp partition value", std::string("2024-03-01"), "2024-03-05", R"({"d":"2024-03-02 00:00:00"})",
       "prepare_partition_invalid", "dataset \"demo\" row has an invalid d"},
  };
  for (const auto& c : cases) {
    auto got = filterLocalStoreAnalyticsBundleRowsToWindow({storetest::ParseJSON(c.row)}, c.start, c.end,
                                                           sabuildTestCatalog("d", "replace_range"));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(storetest::Why(got.error()), c.subreason) << c.name;
    EXPECT_EQ(got.error().Find()->Message, c.message) << c.name;
  }
}

TEST(SabundleBuild, UniqueRowsKeepTheLastPerKeyInKeyTextOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    // Result order follows the key text, not first appearance: "10" comes before "2" because "1"
    // sorts before "2". A missing key equals an explicit null, and with no keys all rows share one
    // empty key, so the last replaces the rest.
    std::string rows;
    std::string want;
  } cases[] = {
      {"later row replaces an equal key", {"k"}, R"([{"k":"a","v":1},{"k":"b","v":2},{"k":"a","v":3}])",
       R"([{"k":"a","v":3},{"k":"b","v":2}])"},
      {"text keys sort by bytes", {"k"}, R"([{"k":"2"},{"k":"10"}])", R"([{"k":"10"},{"k":"2"}])"},
      {"dates sort by day", {"d"}, R"([{"d":"2024-03-02"},{"d":"2024-02-28"}])",
       R"([{"d":"2024-02-28"},{"d":"2024-03-02"}])"},
      {"a missing key is null", {"k", "j"}, R"([{"k":"a","j":null,"v":1},{"k":"a","v":2}])",
       R"([{"k":"a","v":2}])"},
      {"keys compare in key order", {"j", "k"}, R"([{"j":"2","k":"a"},{"j":"1","k":"b"}])",
       R"([{"j":"1","k":"b"},{"j":"2","k":"a"}])"},
      {"no keys leaves the last row", {}, R"([{"v":1},{"v":2}])", R"([{"v":2}])"},
  };
  for (const auto& c : cases) {
    const SabuildTestValue rows = storetest::ParseJSON(c.rows);
    auto got = uniqueLocalStoreAnalyticsBundleRows(std::vector<SabuildTestValue>(rows.begin(), rows.end()), c.keys);
    ASSERT_TRUE(got.has_value()) << c.name;
    // Starting from an array value makes an empty result compare as [] and not as null.
    SabuildTestValue list = SabuildTestValue::array();
    for (const auto& row : *got) list.push_back(row);
    EXPECT_EQ(list, storetest::ParseJSON(c.want)) << c.name;
  }
}

TEST(SabundleBuild, BuyerCoverageProvesEmptinessOnlyForEveryDimension) {
  const std::string emptyUV = R"({"dimension":"shop_uv","source_state":"ready_empty","returned_rows":0})";
  // This row has no returned_rows, yet the first case counts it as proof, so a missing count is
  // taken as zero. A count of 2 cancels the proof even when the state is ready_empty.
  const std::string emptyPay = R"({"dimension":"pay","source_state":"ready_empty"})";
  struct Case {
    std::string name;
    std::vector<std::string> rows;
    // An empty list gives false, although "every dimension is empty" would hold trivially for it.
    // Having nothing to check is not taken as proof, and neither is a dimension without a coverage
    // row.
    std::vector<std::string> dimensions;
    bool want;
  } cases[] = {
      {"every dimension empty", {emptyUV, emptyPay}, {"shop_uv", "pay"}, true},
      {"one dimension unproved", {emptyUV}, {"shop_uv", "pay"}, false},
      {"rows returned", {R"({"dimension":"shop_uv","source_state":"ready_empty","returned_rows":2})"}, {"shop_uv"},
       false},
      {"state ready", {R"({"dimension":"shop_uv","source_state":"ready","returned_rows":0})"}, {"shop_uv"}, false},
      {"no dimensions asked", {emptyUV}, {}, false},
      {"no rows", {}, {"shop_uv"}, false},
  };
  for (const auto& c : cases) {
    std::vector<SabuildTestValue> rows;
    for (const auto& row : c.rows) rows.push_back(storetest::ParseJSON(row));
    EXPECT_EQ(localStoreAnalyticsBuyerCoverageProvesEmpty(rows, c.dimensions), c.want) << c.name;
  }
}

}  // namespace
}  // namespace sellbox::storeengine
