// Pins the fetch-all parity bundle: the source hash over only the named sections present, rows kept to their
// requirement's days, window and snapshot bounds, and a build that writes every table, leaves empty ones out and
// never names rows of another run. BdpbtFixture holds a workspace, the legacy report's seven requirements over
// November 2026 planned on 2026-12-10, and a fixed set of source sections.
#include "app/businessdata/report/parity_bundle.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/businessdata/report/report_plan.hpp"
#include "storeengine/catalog/catalog.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/workspace.hpp"
#include "errors/error.hpp"
#include "output/files.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::app::businessdata {
namespace {

namespace engine = storeengine;
namespace fs = std::filesystem;
using BdpbtJSON = jsonstrict::Value;

// The legacy report's seven requirement names over November 2026, planned
// on 2026-12-10 and bound to the business namespace.
engine::LocalStoreAnalyticsDataPlan bdpbtPlan() {
  // The seven names grow to eight tables once planned: trade_order_items is never named here, yet
  // later tests look it up in the plan and expect one row from each of eight tables.
  engine::LocalStoreAnalyticsDataRequirement requirement;
  requirement.Schema = std::string(engine::localStoreAnalyticsRequirementSchema);
  requirement.Timezone = std::string(engine::localStoreAnalyticsDefaultTimezone);
  requirement.DatePolicy = "strict";
  for (const char* name : {"store_overview", "store_period_summary", "account_performance", "traffic_channel",
                           "buyer_distribution", "trade_orders", "communication_summary"}) {
    engine::LocalStoreAnalyticsRequirementNeed need;
    need.Dataset = name;
    need.Period.Start = "2026-11-01";
    // The end day is exclusive, so the last day asked for is 2026-11-30.
    need.Period.EndExclusive = "2026-12-01";
    requirement.Needs.push_back(need);
  }
  // The planning date is a fixed argument, not the clock, so the planned windows come out the same
  // on every day the tests run.
  auto planned = engine::planLocalStoreAnalyticsRequirement(requirement, "2026-12-10");
  EXPECT_TRUE(planned) << planned.error().Text();
  // The build compares this namespace with its own and refuses a mismatch, so an unbound or
  // otherwise bound plan would fail each success test.
  auto bound = engine::bindLocalStoreAnalyticsPlanNamespace(*planned, "veltrix_store_business_v3");
  EXPECT_TRUE(bound) << bound.error().Text();
  return *bound;
}

// Renders an error as "subreason: message", the form the expected strings below are written in. An
// error without a structured part falls back to its full text, so a mismatch still prints
// something readable.
std::string bdpbtFailure(const errors::Error& err) {
  const auto* s = err.Find();
  return s == nullptr ? err.Text() : s->Subreason + ": " + s->Message;
}

// A decode failure is recorded without ending the test, and the caller gets a default value.
// Checks that follow may therefore fail as well; the first failure, which prints the path, is the
// one to read.
BdpbtJSON bdpbtReadJSON(const fs::path& path) {
  auto decoded = jsonstrict::Decode(strutil::ReadTestFile(path));
  EXPECT_TRUE(decoded) << path;
  return decoded ? *decoded : BdpbtJSON();
}

// Each test, or each case of a table-driven test, builds its own fixture, so no output directory
// is shared between them. The members are open on purpose of use: refusal cases change the plan
// before calling build, and tests hash the same sources the build was given.
struct BdpbtFixture {
  // Declared first, so it is destroyed last and the directory outlives the members that refer to
  // it.
  strutil::ScopedTempDir tempDir_{"bdpbt"};
  std::string root;
  engine::LocalStoreAnalyticsWorkspace workspace;
  engine::LocalStoreAnalyticsDataPlan plan = bdpbtPlan();
  // A braced list of name and value pairs turns into a JSON object, so the array sections need an
  // explicit array() call. Without it, the member section would not be a list holding one object.
  BdpbtJSON sources = {{"advisor", {{"uvCnt", 120}}},
                       {"advisor_week_prev", {{"uvCnt", 90}}},
                       {"orders", {{"tradeList", BdpbtJSON::array()}}},
                       {"member", BdpbtJSON::array({{{"zelId", 7}}})},
                       {"im", {{"total", 3}}},
                       {"_summary", {{"status", "success"}}}};
  // This is 2026-12-10T03:00:00.250Z. The quarter second is there to be seen in the output, where
  // fetchedAt must read 03:00:00.25Z with the trailing zero dropped.
  std::chrono::system_clock::time_point runTime =
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 10} + std::chrono::hours{3} + std::chrono::milliseconds{250};

  BdpbtFixture() {
    root = tempDir_.str();
    auto ws = engine::resolveLocalStoreAnalyticsWorkspace(root);
    EXPECT_TRUE(ws) << ws.error().Text();
    workspace = *ws;
  }

  // Finds a table by its catalog ID with a linear scan. The reference points into plan.Datasets,
  // so it must not be kept across an edit that adds or removes tables.
  const engine::LocalStoreAnalyticsPlannedDataset& planned(std::string_view id) const {
    for (const auto& d : plan.Datasets) {
      if (d.Catalog.ID == id) return d;
    }
    ADD_FAILURE() << "not planned: " << id;
    // The function has to return a reference to something, so an unknown ID marks the test as
    // failed and hands back the first table. This needs a plan with at least one table.
    return plan.Datasets.front();
  }

  // A row of the table with its business keys (`key` in each) and its
  // partition day.
  BdpbtJSON row(std::string_view id, std::string_view day, std::string_view key = "k1") const {
    const auto& catalog = planned(id).Catalog;
    BdpbtJSON out = BdpbtJSON::object();
    // All business keys of a row get the same text. Two rows made with the default key and the
    // same day therefore collide and are merged by the build, while a row made with "k2" differs
    // from them.
    for (const auto& k : catalog.BusinessKeys) out[k] = std::string(key);
    // Set after the keys, so when the partition field is itself a business key the day replaces
    // the key text. A table without a partition field gets no day, and the argument is ignored.
    if (!catalog.PartitionField.empty()) out[catalog.PartitionField] = std::string(day);
    return out;
  }

  // One row per parity table, dated inside its requirement.
  engine::LocalStoreAnalyticsNormalizedRows allRows() const {
    engine::LocalStoreAnalyticsNormalizedRows rows;
    for (const auto& id : legacyReportCanonicalDatasets()) {
      // Uses the start of the table's own requirement, because tables in one plan need not share a
      // window. The start day is inclusive, so the row survives the coverage filter.
      rows[id].push_back(row(id, planned(id).CoverageRequirement.Start));
    }
    return rows;
  }

  // Output directory, provider version and run time are constant, and sources stay as the fixture
  // set them. Two calls on one fixture therefore yield the same source hash and the same run ID,
  // whatever rows are passed.
  std::expected<FetchAllBundleOutcome, errors::Error> build(
      const engine::LocalStoreAnalyticsNormalizedRows& rows) const {
    return buildBusinessDataFetchAllBundle(workspace, sources, rows, "out/fetch-all", "provider/v9", runTime, plan);
  }
  fs::path file(std::string_view relative) const { return fs::path(root) / relative; }
};

TEST(BizParityBundleHash, CoversOnlyTheNamedSectionsThatArePresent) {
  // The advisor members are listed as b, a here and as a, b in neverHadAds, so equal hashes show
  // that the input's member order has no effect.
  const BdpbtJSON withAds = {{"advisor", {{"b", 1}, {"a", 2}}}, {"ads", {{"x", 1}}}, {"ads_report_sql", 5}};
  BdpbtJSON stripped = withAds;
  stripped.erase("ads");
  stripped.erase("ads_report_sql");
  const BdpbtJSON neverHadAds = {{"advisor", {{"a", 2}, {"b", 1}}}};
  const auto& run = fetchAllRunSections();

  // All three use the same section selection, so a difference between the hashes can come only
  // from the sections present in each value.
  auto strippedHash = hashBusinessDataFetchAllSources(stripped, run);
  auto neverHash = hashBusinessDataFetchAllSources(neverHadAds, run);
  auto adsHash = hashBusinessDataFetchAllSources(withAds, run);
  ASSERT_TRUE(strippedHash && neverHash && adsHash);
  EXPECT_EQ(*strippedHash, *neverHash) << "member order and removed sections must not matter";
  // Guards against a hash that ignores the ads sections altogether: at least one of the two must
  // be part of the run's selection.
  EXPECT_NE(*adsHash, *neverHash);
  // A SHA-256 digest has 32 bytes, written as 64 lowercase hex digits. The run ID below takes a
  // prefix of this text, so its alphabet matters too.
  EXPECT_EQ(strippedHash->size(), 64U);
  EXPECT_EQ(strippedHash->find_first_not_of("0123456789abcdef"), std::string::npos);

  // Nothing selected, or only absent sections: the empty object.
  const std::string empty = strutil::SHA256Hex("{}");
  // An error becomes an empty string, which can never equal a 64-digit digest, so a failed hash
  // shows up as a failed check.
  EXPECT_EQ(hashBusinessDataFetchAllSources(withAds, {}).value_or(""), empty);
  EXPECT_EQ(hashBusinessDataFetchAllSources(withAds, {"orders", "im"}).value_or(""), empty);
  // Sections outside the selection never reach the hash.
  EXPECT_EQ(hashBusinessDataFetchAllSources(withAds, {"advisor"}).value_or(""),
            hashBusinessDataFetchAllSources(neverHadAds, {"advisor"}).value_or("x"));
}

TEST(BizParityBundleFilter, KeepsPartitionDaysInsideTheRequirement) {
  engine::LocalStoreAnalyticsCoverageRequirement requirement;
  requirement.Dataset = "t";
  requirement.Start = "2026-11-01";
  requirement.EndExclusive = "2026-11-08";
  // The four rows sit around both edges of [2026-11-01, 2026-11-08): the day before the start, the
  // start, the last day inside and the exclusive end. The start day is padded with blanks and must
  // still be kept, so the filter has to tolerate surrounding space. The field n only identifies a
  // row in the result.
  const std::vector<BdpbtJSON> rows = {{{"d", "2026-10-31"}, {"n", 1}},
                                       {{"d", " 2026-11-01 "}, {"n", 2}},
                                       {{"d", "2026-11-07"}, {"n", 3}},
                                       {{"d", "2026-11-08"}, {"n", 4}}};
  // Filtering by day needs both a partition field and an apply mode other than replace_snapshot.
  // The second and third cases each take away one of these conditions and get all four rows back.
  struct Case {
    const char* name;
    const char* partition;
    const char* applyMode;
    std::vector<int> kept;
  } cases[] = {
      {"daily keeps [start, end_exclusive)", "d", "merge_upsert", {2, 3}},
      {"replace_snapshot keeps every row", "d", "replace_snapshot", {1, 2, 3, 4}},
      {"no partition field keeps every row", "", "merge_upsert", {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    engine::LocalStoreAnalyticsCatalogDataset dataset;
    dataset.ID = "t";
    dataset.PartitionField = c.partition;
    dataset.ApplyMode = c.applyMode;
    dataset.TimeGrain = "day";
    auto got = filterLocalStoreAnalyticsBundleRowsToCoverage(rows, requirement, dataset);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    // Collects the identifiers in result order, so the comparison also fails if the filter
    // reorders rows.
    std::vector<int> kept;
    for (const auto& r : *got) kept.push_back(r["n"].get<int>());
    EXPECT_EQ(kept, c.kept) << c.name;
  }

  engine::LocalStoreAnalyticsCatalogDataset daily;
  daily.ID = "t";
  daily.PartitionField = "d";
  // With this mode the day check applies, as it does for merge_upsert; a snapshot mode would not
  // exercise it through this function.
  daily.ApplyMode = "replace_range";
  // A timestamp, a number and an absent field must each give the same error. The first two stand
  // for a day inside the window, which shows that a malformed day is refused and not quietly
  // dropped or rounded to its date.
  for (const BdpbtJSON& bad : {BdpbtJSON{{"d", "2026-11-02 10:00:00"}}, BdpbtJSON{{"d", 20261102}},
                               BdpbtJSON{{"other", "2026-11-02"}}}) {
    auto got = filterLocalStoreAnalyticsBundleRowsToCoverage({bad}, requirement, daily);
    ASSERT_FALSE(got) << bad.dump();
    EXPECT_EQ(bdpbtFailure(got.error()), "translation_partition_invalid: dataset \"t\" row has invalid d");
  }
}

TEST(BizParityBundleSegment, WindowAndSnapshotBounds) {
  // The dataset name is left unset, yet the expected messages name "t", so they take the name from
  // the catalog entry and not from the requirement.
  engine::LocalStoreAnalyticsCoverageRequirement requirement;
  requirement.Start = "2026-11-01";
  requirement.EndExclusive = "2026-11-08";
  struct Case {
    const char* name;
    const char* timeGrain;
    const char* applyMode;
    std::vector<std::string> days;
    // The watermark is the last day covered, one day before the exclusive end. With snapshot days
    // 2026-11-05 and 2026-11-09, the newest day pushes the end from 2026-11-08 to 2026-11-10, and
    // the watermark becomes 2026-11-09. A snapshot is stale when even its newest day is before the
    // start: 2026-10-31 against 2026-11-01 is refused, while 2026-10-20 together with 2026-11-02
    // is accepted and only moves the start back.
    std::string want;  // "start end watermark" or "subreason: message"
  } cases[] = {
      {"daily stays on the requirement", "day", "merge_upsert", {"2026-11-03"}, "2026-11-01 2026-11-08 2026-11-07"},
      {"snapshot after the window widens the end", "point", "replace_snapshot", {"2026-11-05", "2026-11-09"},
       "2026-11-01 2026-11-10 2026-11-09"},
      {"snapshot rows before the window widen the start", "records", "replace_snapshot",
       {"2026-10-20", "2026-11-02"}, "2026-10-20 2026-11-08 2026-11-07"},
      {"point table filtered first stays inside", "point", "merge_upsert", {"2026-11-02"},
       "2026-11-01 2026-11-08 2026-11-07"},
      {"empty snapshot keeps the requirement", "point", "replace_snapshot", {}, "2026-11-01 2026-11-08 2026-11-07"},
      {"stale snapshot", "point", "replace_snapshot", {"2026-10-30", "2026-10-31"},
       "report_snapshot_stale: dataset \"t\" returned snapshot 2026-10-31 older than requested point 2026-11-01"},
      {"timestamp partition", "point", "replace_snapshot", {"2026-11-02T00:00:00Z"},
       "translation_partition_invalid: dataset \"t\" row has invalid d"},
  };
  for (const Case& c : cases) {
    engine::LocalStoreAnalyticsCatalogDataset dataset;
    dataset.ID = "t";
    dataset.PartitionField = "d";
    dataset.TimeGrain = c.timeGrain;
    dataset.ApplyMode = c.applyMode;
    std::vector<BdpbtJSON> rows;
    for (const auto& day : c.days) rows.push_back({{"d", day}});
    auto got = fetchAllCoverageSegment(requirement, rows, dataset);
    // Success and failure are folded into one text, so a case that should fail but succeeds prints
    // the segment it got, and the other way round.
    const std::string text =
        got ? got->Start + " " + got->EndExclusive + " " + got->Watermark : bdpbtFailure(got.error());
    EXPECT_EQ(text, c.want) << c.name;
  }

  // No rows and no partition field are given, so the error can come only from reading the
  // requirement's end. The end has to be a date even when there is nothing to widen it, because
  // the watermark is computed from it.
  engine::LocalStoreAnalyticsCoverageRequirement badEnd = requirement;
  badEnd.EndExclusive = "soon";
  engine::LocalStoreAnalyticsCatalogDataset records;
  records.ID = "t";
  records.TimeGrain = "records";
  auto got = fetchAllCoverageSegment(badEnd, {}, records);
  ASSERT_FALSE(got);
  EXPECT_EQ(bdpbtFailure(got.error()), "report_plan_window_invalid: report bundle coverage end is invalid");
}

TEST(BizParityBundleBuild, WritesEveryParityTableWithItsSourcesAndCoverage) {
  BdpbtFixture fx;
  auto rows = fx.allRows();
  // Two rows share account_performance's business key: the later one wins.
  BdpbtJSON later = fx.row("account_performance", fx.planned("account_performance").CoverageRequirement.Start);
  // The marker is not a business key, so it tells the two colliding rows apart without stopping
  // them from colliding.
  later["marker"] = "later";
  // The position in the list decides which row wins, so this one has to be appended after the row
  // from allRows.
  rows["account_performance"].push_back(later);
  // A daily row outside its requirement is left out.
  rows["store_overview"].push_back(fx.row("store_overview", "2026-10-01", "k2"));

  auto built = fx.build(rows);
  ASSERT_TRUE(built) << bdpbtFailure(built.error());
  const std::vector<std::string> required = legacyReportCanonicalDatasets();
  EXPECT_TRUE(built->MissingDatasets.empty());
  EXPECT_EQ(built->Result.Status, "ready");
  EXPECT_EQ(built->Result.BundlePath, "out/fetch-all/bundle.json");
  EXPECT_EQ(built->Result.ValidationPath, "out/fetch-all/validation.json");
  // Compares order as well as content: the result lists the tables in the canonical order.
  EXPECT_EQ(built->Result.Datasets, required);
  // Ten rows go in: eight from allRows, one duplicate and one outside its window. The duplicate is
  // merged and the outsider filtered, which leaves 8.
  EXPECT_EQ(built->Result.Rows, 8);

  auto runHash = hashBusinessDataFetchAllSources(fx.sources, fetchAllRunSections());
  ASSERT_TRUE(runHash);
  // The run ID is a fixed prefix and the first 16 of the 64 hash digits, so it depends on the
  // sources alone and not on the rows or the run time.
  const std::string runID = "fetch_all_" + runHash->substr(0, 16);

  const BdpbtJSON bundle = bdpbtReadJSON(fx.file(built->Result.BundlePath));
  EXPECT_EQ(bundle["version"], 2);
  EXPECT_EQ(bundle["namespace"], "veltrix_store_business_v3");
  EXPECT_EQ(bundle["providerVersion"], "provider/v9");
  const BdpbtJSON& collection = bundle["collection"];
  EXPECT_EQ(collection["workflowVersion"], "analysis-brief-fetch-all-data/v1");
  EXPECT_EQ(collection["activation"], "patch");
  EXPECT_EQ(collection["sourceRunId"], runID);
  EXPECT_EQ(collection["requiredDatasets"], BdpbtJSON(required));
  // ISO dates of equal length sort as text in date order. "9999" is greater than any date planned
  // here, and the empty maxEnd is less than any, so the first table replaces both.
  std::string minStart = "9999";
  std::string maxEnd;
  for (const auto& d : fx.plan.Datasets) {
    minStart = std::min(minStart, d.CoverageRequirement.Start);
    maxEnd = std::max(maxEnd, d.CoverageRequirement.EndExclusive);
  }
  // The collection's window spans all tables, from the earliest start to the latest end, and so
  // can be wider than the window of a single table.
  EXPECT_EQ(collection["requestedWindow"]["startDate"], minStart);
  // The bundle writes inclusive end dates while the plan holds exclusive ones, hence the step back
  // by a day: 2026-12-01 becomes 2026-11-30.
  EXPECT_EQ(collection["requestedWindow"]["endDate"],
            engine::formatLocalStoreAnalyticsDate(
                engine::addLocalStoreAnalyticsDays(*strutil::ParseISODate(maxEnd), -1)));

  ASSERT_EQ(bundle["datasets"].size(), required.size());
  for (const BdpbtJSON& entry : bundle["datasets"]) {
    const std::string id = entry["id"].get<std::string>();
    const auto& planned = fx.planned(id);
    const auto& requirement = planned.CoverageRequirement;
    EXPECT_EQ(entry["view"], planned.Catalog.View) << id;
    EXPECT_EQ(entry["importerVersion"], "sellbox-business-data/fetch-all-data-v1") << id;
    EXPECT_EQ(entry["applyMode"], planned.Catalog.ApplyMode) << id;
    EXPECT_EQ(entry["source"]["schema"], "analysis-brief-fetch-all-data/v1") << id;
    const std::vector<std::string>& sections = fetchAllLegacySections().at(id);
    // Each table is hashed over just the sections it is built from, not over the run's whole
    // selection. A change in one section then alters the hash of the tables that use it and leaves
    // the others alone.
    EXPECT_EQ(entry["source"]["hash"], hashBusinessDataFetchAllSources(fx.sources, sections).value_or("")) << id;
    const BdpbtJSON& coverage = entry["coverage"];
    // The kind follows from the time grain: a daily table is a time series, and every other grain
    // counts as records.
    EXPECT_EQ(coverage["kind"], planned.Catalog.TimeGrain == "day" ? "time_series" : "records") << id;
    EXPECT_EQ(coverage["requestedStartDate"], requirement.Start) << id;
    const std::string lastDay = engine::formatLocalStoreAnalyticsDate(
        engine::addLocalStoreAnalyticsDays(*strutil::ParseISODate(requirement.EndExclusive), -1));
    EXPECT_EQ(coverage["requestedEndDate"], lastDay) << id;
    ASSERT_EQ(coverage["segments"].size(), 1U) << id;
    const BdpbtJSON& segment = coverage["segments"][0];
    // Derived from the segment's own end and not from the requirement's, since a snapshot may
    // carry the segment past the requested window.
    EXPECT_EQ(segment["watermark"],
              engine::formatLocalStoreAnalyticsDate(engine::addLocalStoreAnalyticsDays(
                  *strutil::ParseISODate(segment["endExclusive"].get<std::string>()), -1)))
        << id;
    EXPECT_EQ(segment["complete"], true) << id;
    EXPECT_EQ(segment["fetchedAt"], "2026-12-10T03:00:00.25Z") << id;
    EXPECT_EQ(segment["sourceRunId"], runID) << id;
    // The segment repeats the table's source hash, so the two must be written from the same value.
    EXPECT_EQ(segment["sourceHash"], entry["source"]["hash"]) << id;
    // Also holds for account_performance, which was given two rows, and for store_overview, whose
    // second row was filtered out. The count is taken after both steps.
    EXPECT_EQ(segment["rowCount"], 1) << id;
    const std::string rowsPath = entry["rowsPath"].get<std::string>();
    // The directory name goes on after the run ID. That extra part keeps reruns over identical
    // sources apart, as their run IDs are equal.
    EXPECT_TRUE(rowsPath.starts_with("out/fetch-all/runs/" + runID + "-") &&
                rowsPath.ends_with("/canonical/" + id + ".rows.json"))
        << rowsPath;
    const BdpbtJSON written = bdpbtReadJSON(fx.file(entry["rowsPath"].get<std::string>()));
    ASSERT_EQ(written.size(), 1U) << id;
    if (id == "account_performance") {
      EXPECT_EQ(written[0]["marker"], "later");
    }
    if (id == "store_overview") {
      // The type ends in the table's section names joined by "+", so it shows which sections the
      // hash covers.
      EXPECT_EQ(entry["source"]["type"], "sellbox:analysis-brief:fetch-all-data:advisor+advisor_week_prev");
    }
    if (id == "trade_order_items") {
      EXPECT_EQ(entry["source"]["type"], "sellbox:analysis-brief:fetch-all-data:orders");
    }
  }

  const BdpbtJSON validation = bdpbtReadJSON(fx.file(built->Result.ValidationPath));
  // Compares the whole document, so an added or renamed field fails here. With nothing missing,
  // the list is still written, as an empty array.
  EXPECT_EQ(validation, (BdpbtJSON{{"bundle_path", "out/fetch-all/bundle.json"},
                                   {"datasets", required},
                                   {"missing_datasets", BdpbtJSON::array()},
                                   {"rows", 8},
                                   {"schema", "business-data-fetch-all-validation/v1"},
                                   {"source_run_id", runID},
                                   {"status", "ready"},
                                   {"translated_datasets", 8}}));
  // Masks off bits outside the ordinary permission set, then asks for exactly 0700: the owner has
  // full access, group and others have none.
  EXPECT_EQ(fs::status(fx.file("out/fetch-all")).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(BizParityBundleBuild, MissingOrEmptyTablesAndNothingToImport) {
  {
    BdpbtFixture fx;
    auto rows = fx.allRows();
    rows.erase("communication_summary");
    // Produced without rows, or with none inside the requirement: nothing
    // proves their window, so they must not reach the host as covered.
    rows["trade_order_items"].clear();
    // Replaces the valid row, so the table reaches the build with a row but has none after
    // filtering. Together with the erased and the cleared table, this covers three different ways
    // to end up missing.
    rows["store_overview"] = {fx.row("store_overview", "2026-10-01")};
    // Kept in sorted order, because it is compared with the reported list element by element and
    // searched with binary_search below.
    const std::vector<std::string> missing = {"communication_summary", "store_overview", "trade_order_items"};
    auto built = fx.build(rows);
    ASSERT_TRUE(built) << bdpbtFailure(built.error());
    EXPECT_EQ(built->MissingDatasets, missing);
    EXPECT_EQ(built->Result.Status, "partial");
    // Eight tables less the three missing ones leaves five, each with its single row.
    EXPECT_EQ(built->Result.Datasets.size(), 5U);
    EXPECT_EQ(built->Result.Rows, 5);
    const BdpbtJSON validation = bdpbtReadJSON(fx.file(built->Result.ValidationPath));
    EXPECT_EQ(validation["status"], "partial");
    EXPECT_EQ(validation["missing_datasets"], BdpbtJSON(missing));
    EXPECT_EQ(validation["translated_datasets"], 5);
    const BdpbtJSON bundle = bdpbtReadJSON(fx.file(built->Result.BundlePath));
    ASSERT_EQ(bundle["datasets"].size(), 5U);
    for (const BdpbtJSON& entry : bundle["datasets"]) {
      const std::string id = entry["id"].get<std::string>();
      EXPECT_FALSE(std::ranges::binary_search(missing, id)) << id;
      EXPECT_EQ(entry["coverage"]["segments"][0]["rowCount"], 1) << id;
    }
    // The required list shrinks to the tables actually written, so the bundle never requires a
    // table it does not carry.
    EXPECT_EQ(bundle["collection"]["requiredDatasets"], BdpbtJSON(built->Result.Datasets));
    // Looks at all files under the output directory, not only those the bundle names, so a rows
    // file written for an empty table would be caught even if unreferenced.
    for (const auto& file : fs::recursive_directory_iterator(fx.file("out/fetch-all"))) {
      const std::string name = file.path().filename().string();
      for (const auto& id : missing) EXPECT_NE(name, id + ".rows.json");
    }
  }
  // The first pass leaves the parity tables out of the map, the second puts them in with no rows.
  // Both must count as nothing to import.
  for (bool producedEmpty : {false, true}) {
    BdpbtFixture fx;
    engine::LocalStoreAnalyticsNormalizedRows rows;
    rows["ad_performance"].push_back(BdpbtJSON{{"x", 1}});  // never part of this bundle
    if (producedEmpty) {
      // Indexing the map is enough to insert the ID with an empty list.
      for (const auto& id : legacyReportCanonicalDatasets()) rows[id];
    }
    auto built = fx.build(rows);
    ASSERT_FALSE(built) << producedEmpty;
    EXPECT_EQ(bdpbtFailure(built.error()),
              "report_translation_empty: fetch-all-data returned no translatable report datasets");
    // With no table to publish, the build fails before it writes either of the two top-level
    // files.
    EXPECT_FALSE(fs::exists(fx.file("out/fetch-all/bundle.json")));
    EXPECT_FALSE(fs::exists(fx.file("out/fetch-all/validation.json")));
  }
}

// Every file a bundle names, with its bytes.
std::map<std::string, std::string> bdpbtNamedFiles(BdpbtFixture& fx, const std::string& bundlePath) {
  // Maps each rows path to its content, so comparing two of these maps detects a renamed file as
  // well as a changed one.
  std::map<std::string, std::string> out;
  const BdpbtJSON bundle = bdpbtReadJSON(fx.file(bundlePath));
  for (const BdpbtJSON& entry : bundle["datasets"]) {
    const std::string path = entry["rowsPath"].get<std::string>();
    out[path] = strutil::ReadTestFile(fx.file(path));
  }
  return out;
}

// Counts the direct entries under runs, which tells whether a failed or replaced run left its
// directory behind.
std::size_t bdpbtRunDirs(BdpbtFixture& fx) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fx.file("out/fetch-all/runs"))) ++n;
  return n;
}

TEST(BizParityBundleBuild, ARerunNeverLeavesTheBundleNamingRowsOfAnotherRun) {
  BdpbtFixture fx;
  auto first = fx.build(fx.allRows());
  ASSERT_TRUE(first) << bdpbtFailure(first.error());
  // The bytes are copied now, since the later builds work in the same directory and the last one
  // removes these files.
  const auto published = bdpbtNamedFiles(fx, first->Result.BundlePath);
  ASSERT_EQ(published.size(), 8U);
  const std::string bundleBytes = strutil::ReadTestFile(fx.file(first->Result.BundlePath));

  // A rerun with other rows that fails after some of its rows files were
  // written (store_overview comes late in the sorted order).
  auto rows = fx.allRows();
  for (auto& [id, list] : rows) {
    // Gives the rerun content that differs from the first run, so any file it overwrote would no
    // longer match the saved bytes.
    for (auto& row : list) row["marker"] = "rerun";
  }
  // A timestamp is not a valid partition day, so the build fails when it reaches this table, after
  // the tables sorted before it.
  rows["store_overview"] = {fx.row("store_overview", "2026-11-03 08:00:00")};
  ASSERT_FALSE(fx.build(rows));
  // The bundle is compared byte for byte and then the files it names, since an unchanged bundle
  // would be of no use if its rows had been replaced.
  EXPECT_EQ(strutil::ReadTestFile(fx.file(first->Result.BundlePath)), bundleBytes);
  EXPECT_EQ(bdpbtNamedFiles(fx, first->Result.BundlePath), published);
  EXPECT_EQ(bdpbtRunDirs(fx), 1U);  // the failed run left nothing

  // A rerun that succeeds publishes its own rows and retires the old ones.
  auto second = fx.build(fx.allRows());
  ASSERT_TRUE(second) << bdpbtFailure(second.error());
  for (const auto& [path, bytes] : bdpbtNamedFiles(fx, second->Result.BundlePath)) {
    // Sources and rows equal those of the first run, and still no path may be reused. Overwriting
    // a path in place would change rows that the old bundle still names until the new one is
    // published.
    EXPECT_FALSE(published.contains(path)) << path;
  }
  for (const auto& [path, bytes] : published) EXPECT_FALSE(fs::exists(fx.file(path))) << path;
  // One directory again: the new run's is added and the old run's is removed, not merely emptied.
  EXPECT_EQ(bdpbtRunDirs(fx), 1U);
}

TEST(BizParityBundleBuild, RefusesPlansAndRowsItCannotBundle) {
  struct Case {
    const char* name;
    // Runs after the rows are made and before the build, and may change the plan, the rows or
    // both.
    std::function<void(BdpbtFixture&, engine::LocalStoreAnalyticsNormalizedRows&)> edit;
    std::string want;
  } cases[] = {
      {"foreign namespace",
       [](BdpbtFixture& fx, auto&) { fx.plan.Namespace = "veltrix_store"; },
       "report_plan_namespace_mismatch: fetch-all-data bundle plan namespace mismatch"},
      {"too few planned tables",
       [](BdpbtFixture& fx, auto&) { fx.plan.Datasets.pop_back(); },
       "report_plan_dataset_mismatch: prepare-report requires all 8 fetch-all-data parity tables"},
      {"a parity table not planned",
       [](BdpbtFixture& fx, auto&) {
         // Renaming a table keeps the count at eight, and the copy added below makes nine. The
         // count check then passes, and the refusal has to come from looking for each parity table
         // by name.
         for (auto& d : fx.plan.Datasets) {
           if (d.Catalog.ID == "buyer_distribution") d.Catalog.ID = "visitor_detail";
         }
         fx.plan.Datasets.push_back(fx.plan.Datasets.front());
         fx.plan.Datasets.back().Catalog.ID = "product_performance";
       },
       "report_plan_dataset_mismatch: prepare-report plan is missing buyer_distribution"},
      {"timestamp partition",
       [](BdpbtFixture& fx, auto& rows) {
         rows["store_overview"] = {fx.row("store_overview", "2026-11-03 08:00:00")};
       },
       "translation_partition_invalid: dataset \"store_overview\" row has invalid metric_date"},
      {"stale communication snapshot",
       [](BdpbtFixture& fx, auto& rows) {
         const auto& requirement = fx.planned("communication_summary").CoverageRequirement;
         // Three days before the requirement's start, so the only snapshot day is older than the
         // window and the stale check applies whatever start the planner chose.
         const auto before = engine::addLocalStoreAnalyticsDays(
             *strutil::ParseISODate(requirement.Start), -3);
         rows["communication_summary"] = {
             fx.row("communication_summary", engine::formatLocalStoreAnalyticsDate(before))};
       },
       "report_snapshot_stale: dataset \"communication_summary\" returned snapshot"},
  };
  for (const Case& c : cases) {
    BdpbtFixture fx;
    // Built before the edit, because allRows looks up each parity table in the plan and would
    // record failures on a plan that had lost one.
    auto rows = fx.allRows();
    c.edit(fx, rows);
    auto built = fx.build(rows);
    ASSERT_FALSE(built) << c.name;
    // Compares only the beginning, since the stale message goes on with dates that depend on the
    // planned window.
    EXPECT_TRUE(bdpbtFailure(built.error()).starts_with(c.want)) << c.name << ": " << bdpbtFailure(built.error());
    // A refusal must leave no bundle behind, whichever stage it came from.
    EXPECT_FALSE(fs::exists(fx.file("out/fetch-all/bundle.json"))) << c.name;
  }
}

}  // namespace
}  // namespace sellbox::app::businessdata
