// Pins the combine of a prepare run's part bundles into the final bundle: later shards win equal keys, one coverage
// segment per shard, a rerun never leaves the bundle naming another run's rows, and refusals stop the combine.
// SabundleCombineTest is a workspace with part bundles written by hand, as shards leave them (rows as raw text), and
// a frozen plan of store_overview and trade_orders.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "storeengine/atomic_files.hpp"
#include "storeengine/bundle/bundle_build.hpp"
#include "storeengine/shared/prepare_records.hpp"
#include "output/files.hpp"
#include "storeengine/test_support.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::storeengine {
namespace {

namespace fs = std::filesystem;
using SacombTestValue = jsonstrict::Value;

// Returns a copy, so tests can alter it freely. An unknown ID marks the test as failed but still
// returns an empty entry, since a fatal assertion cannot be used in a function that returns a
// value.
LocalStoreAnalyticsCatalogDataset sacombTestCatalog(const std::string& id) {
  for (const auto& dataset : localStoreAnalyticsCatalog().Datasets) {
    if (dataset.ID == id) return dataset;
  }
  ADD_FAILURE() << "no catalog dataset " << id;
  return {};
}

// A workspace with hand-written part bundles (as shards leave them) and a
// frozen plan of store_overview and trade_orders.
class SabundleCombineTest : public storetest::WorkspaceTest {
 public:
  void SetUp() override {
    WorkspaceTest::SetUp();
    // A fatal assertion in the base SetUp leaves just that function, so without this check the
    // plan would be built on a workspace that is not ready.
    if (HasFatalFailure()) return;

    LocalStoreAnalyticsPlannedDataset overview;
    overview.Catalog = sacombTestCatalog("store_overview");
    // Two adjoining windows, listed with the later one first: together they span 2024-02-23 to
    // 2024-03-08, which makes 2024-03-07 the last requested day.
    overview.RequestedWindows = {{"2024-03-01", "2024-03-08", "primary"}, {"2024-02-23", "2024-03-01", "comparison"}};
    LocalStoreAnalyticsPlannedDataset orders;
    orders.Catalog = sacombTestCatalog("trade_orders");
    // Ends two days after store_overview, so a test can tell whether the bounds took in a dataset
    // that was not required.
    orders.RequestedWindows = {{"2024-03-05", "2024-03-10", "primary"}};
    plan_.Datasets = {overview, orders};
  }

  // One dataset entry of a part under `dir`, its rows written as given
  // (raw text, so a test can write anything).
  LocalStoreAnalyticsBundleDataset Entry(const std::string& dir, const std::string& id, const std::string& rowsText,
                                         const std::string& start, std::int64_t rowCount, const std::string& hash) {
    // The contract fields are copied from the catalog, so two entries of the same dataset agree
    // unless a test changes one of them.
    const auto catalog = sacombTestCatalog(id);
    LocalStoreAnalyticsBundleDataset entry;
    entry.ID = id;
    entry.View = catalog.View;
    entry.SchemaVersion = catalog.SchemaVersion;
    entry.ImporterVersion = "sellbox-local-store-analytics/v1";
    entry.Source = {{"type", "sellbox:" + catalog.SourceDataset}, {"schema", "local-store-analytics-manifest/v3"},
                    {"hash", hash}};
    entry.ApplyMode = catalog.ApplyMode;
    entry.BusinessKeys = catalog.BusinessKeys;
    entry.PartitionField = catalog.PartitionField;
    entry.Coverage = localStoreAnalyticsBundleCoverageForGrain(catalog.TimeGrain);
    LocalStoreAnalyticsBundleCoverageSegment segment;
    segment.Start = start;
    segment.EndExclusive = "2024-03-08";
    segment.FetchedAt = "2024-03-11T02:20:30Z";
    // Carries the directory of the part, e.g. "run-parts/1", by which a test can trace a combined
    // segment back to its shard.
    segment.SourceRunID = "run-" + dir;
    segment.SourceHash = hash;
    segment.RowCount = rowCount;
    entry.Coverage.Segments = {segment};
    entry.Columns = catalog.Columns;
    entry.RowsPath = localStoreAnalyticsBundleRowsPath(dir, id);
    // An empty text writes no file and leaves RowsPath pointing at nothing, whereas "[]" writes a
    // file with an empty list. The two lead to different results: a stale part, or a dataset
    // without rows.
    if (!rowsText.empty()) {
      auto written = writeLocalStoreAnalyticsBytesAtomic(Abs(entry.RowsPath), rowsText);
      EXPECT_TRUE(written.has_value()) << written.error().Text();
    }
    return entry;
  }

  // Writes the entries as bundle.json under dir and returns just what a combine needs to find it.
  // The entries' rows files were already written by Entry, so changing an entry between the two
  // calls affects the bundle alone.
  LocalStoreAnalyticsPrepareResult Part(const std::string& dir, std::vector<LocalStoreAnalyticsBundleDataset> entries) {
    LocalStoreAnalyticsBundle bundle;
    bundle.Namespace = "veltrix_store";
    bundle.ProviderVersion = "pv1";
    bundle.Datasets = std::move(entries);
    auto written = writeLocalStoreAnalyticsJSONAtomic(Abs(dir + "/bundle.json"), localStoreAnalyticsBundleJSON(bundle));
    EXPECT_TRUE(written.has_value()) << written.error().Text();
    LocalStoreAnalyticsPrepareResult part;
    part.Status = "ready";
    part.BundlePath = dir + "/bundle.json";
    // Reads from the bundle because entries was moved into it above.
    for (const auto& entry : bundle.Datasets) part.Datasets.push_back(entry.ID);
    return part;
  }

  // Two shards of store_overview that share the day 2024-03-04, the later
  // one also carrying a dataset that is not required (its rows file absent).
  std::vector<LocalStoreAnalyticsPrepareResult> TwoShards() {
    // Visitors is spelled 1.50 on purpose, to show that the combine rewrites numbers; the value 4
    // for the shared day is the one that must lose.
    auto first = Part("parts/0", {Entry("parts/0", "store_overview",
                                        R"([{"metric_date":"2024-03-01","visitors":1.50},
                                            {"metric_date":"2024-03-04","visitors":4}])",
                                        "2024-03-01", 2, hash0_)});
    // Comes later in the list but starts earlier, so the order of parts and the order of dates
    // disagree: winning rows must follow the former, sorted segments the latter.
    auto second = Part("parts/1", {Entry("parts/1", "store_overview",
                                         R"([{"metric_date":"2024-02-24","visitors":24},
                                             {"metric_date":"2024-03-04","visitors":40}])",
                                         "2024-02-23", 2, hash1_),
                                   Entry("parts/1", "traffic_channels", "", "2024-02-23", 0, hash1_)});
    return {first, second};
  }

  // The provider version "pv2" differs from the "pv1" in the parts, so a test can see that the
  // bundle takes it from the argument.
  std::expected<LocalStoreAnalyticsPrepareResult, errors::Error> Combine(
      const std::vector<LocalStoreAnalyticsPrepareResult>& parts, const std::vector<std::string>& required) {
    return combineLocalStoreAnalyticsPrepareResults(workspace_, parts, "final", "pv2", required, plan_);
  }

  // Public like the rest of the fixture, because the refusal cases change it through a reference
  // to this class, which protected access would not allow from the generated test classes.
  LocalStoreAnalyticsDataPlan plan_;
  // The first shard has the hash that sorts last, so a combined hash built in part order would
  // differ from one built in sorted order.
  const std::string hash0_ = std::string(64, 'b');
  const std::string hash1_ = std::string(64, 'a');
};

// Four rows go in and three come out, as both shards hold 2024-03-04. The test follows that one
// combine through each file it writes: rows, bundle, manifest and validation.
TEST_F(SabundleCombineTest, MergesShardsWithLaterPartsWinningEqualKeys) {
  const auto parts = TwoShards();
  auto got = Combine(parts, {"store_overview"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Status, "ready");
  EXPECT_EQ(got->BundlePath, "final/bundle.json");
  EXPECT_EQ(got->ManifestPath, "final/manifest.json");
  EXPECT_EQ(got->ValidationPath, "final/validation.json");
  EXPECT_EQ(got->Datasets, std::vector<std::string>{"store_overview"});
  EXPECT_EQ(got->Rows, 3);

  // The shared day comes from the later shard; numbers are written again
  // in their shortest form.
  const std::string rowsPath = ReadJSON("final/bundle.json")["datasets"][0]["rowsPath"].get<std::string>();
  // The name of the run directory differs from run to run, so just its beginning and end are
  // pinned.
  EXPECT_TRUE(rowsPath.starts_with("final/runs/combined-") &&
              rowsPath.ends_with("/canonical/store_overview.rows.json"))
      << rowsPath;
  const std::string rowsText = ReadText(rowsPath);
  // Lists compare in order, so this also pins the rows as ascending by date, although the parts
  // brought them as 03-01, 03-04, 02-24, 03-04.
  EXPECT_EQ(storetest::ParseJSON(rowsText), storetest::ParseJSON(R"([{"metric_date":"2024-02-24","visitors":24},
      {"metric_date":"2024-03-01","visitors":1.5},{"metric_date":"2024-03-04","visitors":40}])"));
  // Searched in the raw text, because the spelling of the number is the point here and not its
  // value.
  EXPECT_EQ(rowsText.find("1.50"), std::string::npos);

  // The 'a' hash goes first, as sorted. The separator is built as a string of length one, since
  // appending the literal "\0" would add nothing.
  const std::string combined = strutil::SHA256Hex(hash1_ + std::string(1, '\0') + hash0_);
  const SacombTestValue bundle = ReadJSON("final/bundle.json");
  EXPECT_EQ(bundle["namespace"], "veltrix_store");
  EXPECT_EQ(bundle["providerVersion"], "pv2");
  // The end date is the day before the exclusive end 2024-03-08. The trade_orders window, which
  // runs to 2024-03-10, must not widen it, as that dataset is not required here.
  EXPECT_EQ(bundle["collection"], storetest::ParseJSON(R"({"activation":"patch",
      "requestedWindow":{"endDate":"2024-03-07","startDate":"2024-02-23"},
      "requiredDatasets":["store_overview"],"workflowVersion":"local-store-analytics-data-plan/v1"})"));
  // The second shard's traffic_channels entry is left out, and its absent rows file did not stop
  // the combine.
  ASSERT_EQ(bundle["datasets"].size(), 1U);
  const SacombTestValue& entry = bundle["datasets"][0];
  EXPECT_EQ(entry["source"]["hash"], combined);
  EXPECT_EQ(entry["source"]["type"], "sellbox:store_overview");
  const SacombTestValue& coverage = entry["coverage"];
  EXPECT_EQ(coverage["requestedStartDate"], "2024-02-23");
  EXPECT_EQ(coverage["requestedEndDate"], "2024-03-07");
  // One segment per shard, by start; each keeps its own row count.
  ASSERT_EQ(coverage["segments"].size(), 2U);
  // The second shard comes first now, because its start is the earlier one.
  EXPECT_EQ(coverage["segments"][0]["start"], "2024-02-23");
  EXPECT_EQ(coverage["segments"][0]["sourceRunId"], "run-parts/1");
  EXPECT_EQ(coverage["segments"][1]["start"], "2024-03-01");
  // The counts add up to 4 although the bundle holds 3 rows: a segment tells what its shard
  // fetched, not what survived the merge.
  for (const auto& segment : coverage["segments"]) {
    EXPECT_EQ(segment["sourceHash"], combined);
    EXPECT_EQ(segment["rowCount"], 2);
  }

  const SacombTestValue manifest = ReadJSON("final/manifest.json");
  // Computed from the file on disk, so the size and hash in the manifest are checked against the
  // bundle as it was really stored.
  auto bundleRef = readLocalStoreAnalyticsFileReference(Abs("final/bundle.json"));
  ASSERT_TRUE(bundleRef.has_value());
  SacombTestValue want = {
      {"schema", "local-store-analytics-prepare-manifest/v1"},
      {"status", "ready"},
      {"inputs",
       {{{"path", "parts/0/bundle.json"}, {"sha256", strutil::SHA256Hex(ReadText("parts/0/bundle.json"))}},
        {{"path", "parts/1/bundle.json"}, {"sha256", strutil::SHA256Hex(ReadText("parts/1/bundle.json"))}}}},
      {"bundle", {{"path", "final/bundle.json"}, {"bytes", bundleRef->Bytes}, {"sha256", bundleRef->SHA256}}},
      {"datasets", {"store_overview"}},
      {"rows", 3}};
  // Both sides are encoded with sorted keys, so the order in which the manifest's fields were set
  // plays no part.
  EXPECT_EQ(jsonstrict::Encode(manifest, {.sort_keys = true}), jsonstrict::Encode(want, {.sort_keys = true}));
  EXPECT_EQ(ReadJSON("final/validation.json"),
            storetest::ParseJSON(R"({"bundle_path":"final/bundle.json","datasets":["store_overview"],
                "manifest_path":"final/manifest.json","rows":3,"schema":"local-store-analytics-validation/v1",
                "status":"ready"})"));
}

// The other tests leave the plan's namespace unset and get the default; this one shows that a
// given name replaces it, without its surrounding blanks.
TEST_F(SabundleCombineTest, PlanNamespaceIsTrimmed) {
  plan_.Namespace = "  shop_a ";
  auto got = Combine(TwoShards(), {"store_overview"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(ReadJSON("final/bundle.json")["namespace"], "shop_a");
}

// The rows files a bundle names, with their bytes.
std::map<std::string, std::string> sacombTestNamedRows(const SabundleCombineTest& t, const std::string& bundlePath) {
  std::map<std::string, std::string> out;
  const SacombTestValue bundle = t.ReadJSON(bundlePath);
  for (const auto& dataset : bundle["datasets"]) {
    const std::string path = dataset["rowsPath"].get<std::string>();
    // Reading the file is part of the check: comparing two such maps finds a changed path as well
    // as changed bytes under the same path.
    out.emplace(path, t.ReadText(path));
  }
  return out;
}

// Runs three combines into the same output directory: one that succeeds, one that fails halfway
// and one that succeeds again. After each of them, bundle.json must name rows files that exist and
// belong to the run that wrote it.
TEST_F(SabundleCombineTest, ARerunNeverLeavesTheBundleNamingRowsOfAnotherRun) {
  // Writes the same part paths again with another visitors value, so the runs differ in their rows
  // and not in their inputs' names.
  const auto shards = [&](const std::string& visitors) {
    return std::vector<LocalStoreAnalyticsPrepareResult>{
        Part("parts/0", {Entry("parts/0", "store_overview", R"([{"metric_date":"2024-03-01","visitors":)" + visitors + "}]",
                               "2024-03-01", 1, hash0_),
                         Entry("parts/0", "trade_orders", "[]", "2024-03-05", 0, hash0_)})};
  };
  const std::vector<std::string> required = {"store_overview", "trade_orders"};
  auto first = Combine(shards("1"), required);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // Snapshot of paths and bytes after the first run, which the later runs are compared with.
  const auto published = sacombTestNamedRows(*this, first->BundlePath);
  ASSERT_EQ(published.size(), 2U);
  const std::string bundleBytes = ReadText(first->BundlePath);
  // Counts what lies under final/runs, which shows whether a run left its directory behind.
  const auto runDirs = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(Abs("final/runs"))) ++n;
    return n;
  };

  // A rerun with other rows that fails after store_overview's rows were
  // written (trade_orders, later in the order, is no longer planned).
  const LocalStoreAnalyticsDataPlan plan = plan_;
  // Removes trade_orders from the plan but not from the parts. The check for missing datasets
  // therefore passes, and store_overview alone still gives valid bounds, so the refusal comes from
  // inside the loop over the datasets.
  plan_.Datasets.pop_back();
  auto failed = Combine(shards("2"), required);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(storetest::Why(failed.error()), "prepare_plan_dataset_invalid");
  // The failed run stopped before its bundle write, so the file must still be the first run's,
  // byte for byte.
  EXPECT_EQ(ReadText(first->BundlePath), bundleBytes);
  EXPECT_EQ(sacombTestNamedRows(*this, first->BundlePath), published);
  EXPECT_EQ(runDirs(), 1U);  // the failed run left nothing

  // A rerun that succeeds publishes its own rows and retires the old ones.
  plan_ = plan;
  auto second = Combine(shards("3"), required);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  // No path is shared with the first run, so the new rows were not written over files that the old
  // bundle was still naming.
  for (const auto& [path, bytes] : sacombTestNamedRows(*this, second->BundlePath)) {
    EXPECT_FALSE(published.contains(path)) << path;
  }
  for (const auto& [path, bytes] : published) EXPECT_FALSE(Exists(path)) << path;
  EXPECT_EQ(runDirs(), 1U);
}

// Each case starts from the two good shards, applies one change and expects a refusal with its own
// subreason and message. Cases that need other input, such as a shorter plan or further parts,
// make it inside their change.
TEST_F(SabundleCombineTest, RefusalsStopTheCombine) {
  struct Case {
    std::string name;
    std::vector<std::string> required;
    std::function<void(SabundleCombineTest&, std::vector<LocalStoreAnalyticsPrepareResult>&)> change;
    std::string subreason;
    std::string message;
  } cases[] = {
      {"required dataset in no part",
       {"trade_orders", "store_overview", "trade_order_items"},
       [](auto&, auto&) {},
       "prepare_output_incomplete",
       "prepared bundles are missing datasets: trade_order_items, trade_orders"},
      {"business keys in another order",
       {"store_overview"},
       [](SabundleCombineTest& t, auto& parts) {
         // Both entries have valid, empty rows, so the order of the keys is the one thing that can
         // be refused.
         auto entry = t.Entry("parts/2", "store_overview", "[]", "2024-03-06", 0, t.hash0_);
         entry.BusinessKeys = {"metric_date", "extra"};
         auto reordered = t.Entry("parts/3", "store_overview", "[]", "2024-03-06", 0, t.hash0_);
         reordered.BusinessKeys = {"extra", "metric_date"};
         // Replaces the two shards instead of adding to them: their catalog keys would already
         // disagree with the first of these entries, and the swapped order would never be reached.
         parts = {t.Part("parts/2", {entry}), t.Part("parts/3", {reordered})};
       },
       "prepare_part_contract_mismatch",
       "prepare part dataset contracts disagree"},
      {"another view",
       {"store_overview"},
       [](SabundleCombineTest& t, auto& parts) {
         auto entry = t.Entry("parts/2", "store_overview", "[]", "2024-03-06", 0, t.hash0_);
         // Changed after Entry wrote the rows, so the third part is readable and fails just on the
         // comparison with the first shard's view.
         entry.View = "local_other";
         parts.push_back(t.Part("parts/2", {entry}));
       },
       "prepare_part_contract_mismatch",
       "prepare part dataset contracts disagree"},
      {"part rows deleted",
       {"store_overview"},
       [](SabundleCombineTest& t, auto&) { fs::remove(t.Abs("parts/1/canonical/store_overview.rows.json")); },
       "prepare_part_stale",
       "prepare part rows \"parts/1/canonical/store_overview.rows.json\" are missing; stale prepare artifact will be "
       "ignored"},
      {"part bundle deleted",
       {"store_overview"},
       [](SabundleCombineTest& t, auto&) { fs::remove(t.Abs("parts/0/bundle.json")); },
       "prepare_part_stale",
       "prepare part bundle \"parts/0/bundle.json\" is missing; stale prepare artifact will be ignored"},
      {"rows not a list of objects",
       {"store_overview"},
       [](SabundleCombineTest& t, auto&) { t.WriteText("parts/0/canonical/store_overview.rows.json", "[1]"); },
       "prepare_part_rows_invalid",
       "prepare part rows are invalid"},
      {"rows not JSON",
       {"store_overview"},
       [](SabundleCombineTest& t, auto&) { t.WriteText("parts/0/canonical/store_overview.rows.json", "[{"); },
       "prepare_part_rows_invalid",
       "prepare part rows are invalid"},
      {"no planned dataset at all",
       {"store_overview"},
       [](SabundleCombineTest& t, auto&) { t.plan_.Datasets.clear(); },
       "prepare_plan_invalid",
       "planned requested windows are missing"},
      {"planned window ending on its start",
       {"store_overview"},
       [](SabundleCombineTest& t, auto&) { t.plan_.Datasets[0].RequestedWindows[0].EndExclusive = "2024-03-01"; },
       "prepare_plan_invalid",
       "planned requested window end is invalid"},
  };
  // Kept aside because some cases empty the plan or alter a window in it.
  const LocalStoreAnalyticsDataPlan plan = plan_;
  for (const auto& c : cases) {
    // Clears what the previous case wrote or damaged. Clearing the output as well makes the check
    // for bundle.json below speak for this case alone.
    fs::remove_all(Abs("parts"));
    fs::remove_all(Abs("final"));
    plan_ = plan;
    auto parts = TwoShards();
    // Runs after the shards are on disk, since several changes delete or overwrite their files.
    c.change(*this, parts);
    auto got = Combine(parts, c.required);
    // Fatal, because the lines below read the error, which a successful result does not have.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(storetest::Why(got.error()), c.subreason) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got.error().Find()->Message, c.message) << c.name;
    // Checks the bundle and not the directory: cases refused over the planned windows get as far
    // as creating the output directory.
    EXPECT_FALSE(Exists("final/bundle.json")) << c.name;
  }
}

// Covers the lookup of a single dataset in the plan, which the overall bounds cannot replace.
TEST_F(SabundleCombineTest, DatasetMissingFromThePlanIsRefused) {
  // The bounds of the other required dataset exist, but store_overview has
  // no planned entry of its own.
  plan_.Datasets[0].Catalog.ID = "store_overview_old";
  // One part brings both datasets, so the check for missing ones passes and the plan is the
  // remaining obstacle. Empty row lists are enough to count as present.
  auto orders = Part("parts/0", {Entry("parts/0", "trade_orders", "[]", "2024-03-09", 0, hash0_),
                                 Entry("parts/0", "store_overview", "[]", "2024-03-01", 0, hash0_)});
  auto got = Combine({orders}, {"trade_orders", "store_overview"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(storetest::Why(got.error()), "prepare_plan_dataset_invalid");
  EXPECT_EQ(got.error().Find()->Message, "prepared bundle dataset is absent from its frozen plan");
}

// Needs no workspace, as the function works on the plan alone, so it is a plain test without the
// fixture.
TEST(SabundleCombine, RequestedBoundsSpanTheChosenPlannedDatasets) {
  LocalStoreAnalyticsDataPlan plan;
  const auto planned = [](std::string id, std::vector<LocalStoreAnalyticsHalfOpenWindow> windows) {
    LocalStoreAnalyticsPlannedDataset d;
    d.Catalog.ID = std::move(id);
    d.RequestedWindows = std::move(windows);
    return d;
  };
  // The window of "c" encloses the other two. Were it not filtered out, the result would be
  // 2024-01-01 to 2024-04-01.
  plan.Datasets = {planned("a", {{"2024-03-01", "2024-03-08", "primary"}}),
                   planned("b", {{"2024-02-23", "2024-03-01", "primary"}}),
                   planned("c", {{"2024-01-01", "2024-04-01", "primary"}})};
  auto got = localStoreAnalyticsRequestedBounds({"a", "b"}, plan);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The start comes from "b" and the end from "a", so neither dataset's window alone would give
  // this result.
  EXPECT_EQ(got->Start, "2024-02-23");
  EXPECT_EQ(got->EndExclusive, "2024-03-08");

  // An ID that matches no planned dataset gives an error and not empty bounds.
  auto none = localStoreAnalyticsRequestedBounds({"zzz"}, plan);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(storetest::Why(none.error()), "prepare_plan_invalid");
}

}  // namespace
}  // namespace sellbox::storeengine
