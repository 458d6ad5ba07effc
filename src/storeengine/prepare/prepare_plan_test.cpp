// Pins prepare job planning: day ranges cut into shards while period sources stay whole, touching ranges merged,
// full refreshes in source order, coverage gaps, forced and ready ids, and contradictions refused. saptPlan is
// traffic_flow over 2024-01-01..2024-01-20 plus trade_orders, two logical datasets of one source; SaprepPlanFiles
// writes it to plans/p.json in a workspace to drive the prepare entry and read coverage results bare or wrapped.
#include "storeengine/prepare/prepare.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storeengine/shared/prepare_records.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/sources/source_request.hpp"
#include "ctx/context.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/strutil.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

namespace saptfs = std::filesystem;
using SaptRanges = std::vector<LocalStoreAnalyticsCoverageRange>;
using SaptJobs = std::vector<LocalStoreAnalyticsPrepareJob>;
using SaptIDs = std::vector<std::string>;

// traffic_flow (a day series) over 2024-01-01..2024-01-20 and trade_orders,
// whose two logical datasets (orders, items) share one source.
LocalStoreAnalyticsDataPlan saptPlan() {
  // A plan that fails to build is recorded with EXPECT, because ASSERT cannot be used in a
  // function that returns a value. The caller then goes on with an empty plan. The streamed
  // error() is evaluated only when the expectation fails, so it is never read from a plan that
  // holds a value.
  auto plan = storetest::TrafficAndOrdersPlan("2024-01-20", "2024-02-01");
  EXPECT_TRUE(plan.has_value()) << plan.error().Text();
  return plan.value_or(LocalStoreAnalyticsDataPlan{});
}

// Returns a reference into the given plan, so the plan must outlive the result; passing a
// temporary would leave it dangling. An unknown id fails the test but still yields an empty static
// entry, which lets the caller run on without touching invalid memory.
const LocalStoreAnalyticsPlannedDataset& saptPlanned(const LocalStoreAnalyticsDataPlan& plan, std::string_view id) {
  for (const auto& d : plan.Datasets) {
    if (d.Catalog.ID == id) return d;
  }
  ADD_FAILURE() << "no planned dataset " << id;
  static const LocalStoreAnalyticsPlannedDataset none;
  return none;
}

// A host answer: every planned dataset ready over its window, then edited.
LocalStoreAnalyticsCoverageCheckResult saptAllReady(const LocalStoreAnalyticsDataPlan& plan) {
  // Starts from the full refresh answer, where each dataset has its whole window as one missing
  // range. Those ranges are then turned into covered ones, so the dataset ids and the request id
  // still match the plan.
  auto c = localStoreAnalyticsFullRefreshCoverageFromPlan(plan);
  c.Ready = true;
  for (auto& d : c.Datasets) {
    d.Ready = true;
    // Copy before clearing: the window is held only in Missing at this point, and the reverse
    // order would leave Covered empty, which the planner refuses for a ready dataset.
    d.Covered = d.Missing;
    d.Missing.clear();
  }
  return c;
}

// Hands out a mutable reference so that a test can edit one entry in place. It points into
// c.Datasets, so adding or removing entries afterwards can invalidate it. When the id is not found
// the first entry is returned, which needs a non-empty list.
LocalStoreAnalyticsCoverageDatasetResult& saptEntry(LocalStoreAnalyticsCoverageCheckResult& c, std::string_view id) {
  for (auto& d : c.Datasets) {
    if (d.Dataset == id) return d;
  }
  ADD_FAILURE() << "no coverage entry " << id;
  return c.Datasets.front();
}

// Ranges are half-open: the end day of one shard is the start day of the next, with no day fetched
// twice. A day count of 0 gives the same cut as 7. The 2024-02-28 case crosses a leap day: two
// days on from 02-28 is 03-01, and the one day left forms its own shard. The period source ignores
// the day count and comes back as one range.
TEST(SaprepPlan, ShardsCutDayRangesAndKeepPeriodSourcesWhole) {
  struct Case {
    std::string source, start, end;
    std::int64_t days;
    SaptRanges want;
  };
  const std::vector<Case> cases = {
      {"traffic_flow", "2024-01-01", "2024-01-20", 7,
       {{"2024-01-01", "2024-01-08"}, {"2024-01-08", "2024-01-15"}, {"2024-01-15", "2024-01-20"}}},
      {"traffic_flow", "2024-01-01", "2024-01-20", 0,
       {{"2024-01-01", "2024-01-08"}, {"2024-01-08", "2024-01-15"}, {"2024-01-15", "2024-01-20"}}},
      {"traffic_flow", "2024-02-28", "2024-03-02", 2, {{"2024-02-28", "2024-03-01"}, {"2024-03-01", "2024-03-02"}}},
      {"traffic_flow", "2024-03-05", "2024-03-06", 7, {{"2024-03-05", "2024-03-06"}}},
      {"store_period_summary", "2024-01-01", "2024-02-15", 7, {{"2024-01-01", "2024-02-15"}}},
      // Not a proper range: handed back as it is.
      {"traffic_flow", "2024-01-09", "2024-01-02", 7, {{"2024-01-09", "2024-01-02"}}},
      {"traffic_flow", "2024-1-1", "2024-01-20", 7, {{"2024-1-1", "2024-01-20"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localStoreAnalyticsPrepareShardsForSource(c.source, c.start, c.end, c.days), c.want)
        << c.source << " " << c.start << ".." << c.end << " / " << c.days;
  }
  // 45 days of a day series with 7-day shards: seven jobs, the last three days.
  const auto long45 = localStoreAnalyticsPrepareShardsForSource("traffic_flow", "2024-01-01", "2024-02-15", 7);
  ASSERT_EQ(long45.size(), 7U);
  // Six full shards use 42 of the 45 days and end on 2024-02-12, which leaves 02-12 up to 02-15
  // for the seventh.
  EXPECT_EQ(long45.back(), (LocalStoreAnalyticsCoverageRange{"2024-02-12", "2024-02-15"}));
}

TEST(SaprepPlan, MergeJoinsOverlappingAndTouchingRanges) {
  // The input is out of order on purpose. Sorted by start, 03-01..03-08 absorbs the contained
  // 03-02..03-03 without its end moving back, grows to 03-12 through the overlap with
  // 03-05..03-12, and then to 03-14 because 03-12..03-14 begins exactly where it ends. The days
  // from 03-14 to 03-20 are in no range, so the last one stays separate.
  SaptRanges ranges = {{"2024-03-20", "2024-03-22"},
                       {"2024-03-05", "2024-03-12"},
                       {"2024-03-01", "2024-03-08"},
                       {"2024-03-12", "2024-03-14"},
                       {"2024-03-02", "2024-03-03"}};
  EXPECT_EQ(mergeLocalStoreAnalyticsCoverageRanges(ranges),
            (SaptRanges{{"2024-03-01", "2024-03-14"}, {"2024-03-20", "2024-03-22"}}));
  // An empty list is valid input and merges to an empty list.
  SaptRanges none;
  EXPECT_TRUE(mergeLocalStoreAnalyticsCoverageRanges(none).empty());
}

TEST(SaprepPlan, RangeMustBeProperAndInsideTheRequirement) {
  const LocalStoreAnalyticsHalfOpenWindow w{"2024-03-01", "2024-03-10", ""};
  struct Case {
    std::string start, end;
    bool ok;
  };
  // A range equal to the whole window is accepted. The refused ones are one day early, one day
  // late, empty (start equals end), reversed, not a date, and without an end.
  for (const auto& c : std::vector<Case>{{"2024-03-01", "2024-03-10", true},
                                         {"2024-03-03", "2024-03-04", true},
                                         {"2024-02-29", "2024-03-04", false},
                                         {"2024-03-03", "2024-03-11", false},
                                         {"2024-03-04", "2024-03-04", false},
                                         {"2024-03-05", "2024-03-04", false},
                                         {"2024-03-0x", "2024-03-04", false},
                                         {"2024-03-01", "", false}}) {
    auto got = validateLocalStoreAnalyticsCoverageRange(c.start, c.end, w);
    EXPECT_EQ(got.has_value(), c.ok) << c.start << ".." << c.end;
    if (!got) {
      EXPECT_EQ(storetest::Why(got.error()), "prepare_coverage_range_invalid");
      // The same reason and message are given whatever the cause, so a malformed date is also
      // reported as a gap outside the requirement.
      EXPECT_EQ(got.error().Find()->Message, "coverage gap is outside the planned requirement");
    }
  }
}

TEST(SaprepPlan, FullRefreshFetchesEveryWindowInSourceOrder) {
  const auto plan = saptPlan();
  const auto coverage = localStoreAnalyticsFullRefreshCoverageFromPlan(plan);
  // The request id of a coverage result is the plan hash; that is what ties an answer to one plan.
  EXPECT_EQ(coverage.RequestID, plan.PlanHash);
  EXPECT_EQ(coverage.Namespace, "veltrix_store");
  EXPECT_FALSE(coverage.Ready);
  ASSERT_EQ(coverage.Datasets.size(), plan.Datasets.size());
  for (const auto& d : coverage.Datasets) {
    EXPECT_FALSE(d.Ready);
    const auto& req = saptPlanned(plan, d.Dataset).CoverageRequirement;
    // Nothing is known to be covered in a full refresh, so each dataset reports one gap that runs
    // over its entire planned window.
    EXPECT_EQ(d.Missing, (SaptRanges{{req.Start, req.EndExclusive}})) << d.Dataset;
  }

  auto jobs = localStoreAnalyticsPrepareJobsWithForce(coverage, {}, 7, plan);
  ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
  // Selected ids are logical datasets sorted by bytes, not in source order: after the shared
  // "trade_order", '_' (0x5F) sorts before 's' (0x73), which puts trade_order_items first.
  EXPECT_EQ(jobs->SelectedIDs, (SaptIDs{"trade_order_items", "trade_orders", "traffic_flow"}));
  // traffic_flow comes before trade_orders in the canonical order; indexes
  // run across sources.
  const auto& tradeReq = saptPlanned(plan, "trade_orders").CoverageRequirement;
  // traffic_flow has 19 days and gives three shards of at most 7 days. The two trade datasets
  // share one source and one window, so together they add a single job, not one each: 3 + 1 = 4.
  ASSERT_EQ(jobs->Jobs.size(), 4U);
  EXPECT_EQ(jobs->Jobs[0], (LocalStoreAnalyticsPrepareJob{"traffic_flow", "2024-01-01", "2024-01-08", 0}));
  EXPECT_EQ(jobs->Jobs[2], (LocalStoreAnalyticsPrepareJob{"traffic_flow", "2024-01-15", "2024-01-20", 2}));
  EXPECT_EQ(jobs->Jobs[3].SourceDataset, "trade_orders");
  EXPECT_EQ(jobs->Jobs[3].Start, tradeReq.Start);
  EXPECT_EQ(jobs->Jobs[3].Index, 3);
  // Maps a source back to the logical ids it serves, limited to the selected ones. With
  // trade_orders alone selected, trade_order_items is left out although it comes from the same
  // source.
  EXPECT_EQ(localStoreAnalyticsLogicalDatasetIDsForSource("trade_orders", jobs->SelectedIDs, plan),
            (SaptIDs{"trade_order_items", "trade_orders"}));
  EXPECT_EQ(localStoreAnalyticsLogicalDatasetIDsForSource("trade_orders", {"trade_orders"}, plan),
            (SaptIDs{"trade_orders"}));
}

TEST(SaprepPlan, CoverageGapsForceAndReadyIDs) {
  const auto plan = saptPlan();
  auto coverage = saptAllReady(plan);
  // The top-level flag has to agree with the entries; left true beside a dataset that is not
  // ready, the whole result would be refused before any job is planned.
  coverage.Ready = false;
  auto& flow = saptEntry(coverage, "traffic_flow");
  flow.Ready = false;
  flow.Covered = {{"2024-01-01", "2024-01-03"}};
  // Missing, stale and incomplete ranges all count as gaps and are merged into one list. Here
  // 01-03..01-05 touches 01-05..01-06 and gives 01-03..01-06, while 01-10..01-12 overlaps
  // 01-11..01-13 and gives 01-10..01-13. Both are shorter than 7 days, so each becomes one job.
  flow.Missing = {{"2024-01-10", "2024-01-12"}};
  flow.Stale = {{"2024-01-03", "2024-01-05"}};
  flow.Incomplete = {{"2024-01-05", "2024-01-06"}, {"2024-01-11", "2024-01-13"}};

  auto jobs = localStoreAnalyticsPrepareJobsWithForce(coverage, {}, 7, plan);
  ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
  EXPECT_EQ(jobs->SelectedIDs, (SaptIDs{"traffic_flow"}));
  EXPECT_EQ(jobs->Jobs, (SaptJobs{{"traffic_flow", "2024-01-03", "2024-01-06", 0},
                                  {"traffic_flow", "2024-01-10", "2024-01-13", 1}}));
  // With nothing forced, the ready ids are the planned datasets marked ready, sorted by bytes;
  // traffic_flow has gaps and is absent.
  EXPECT_EQ(localStoreAnalyticsReadyCoverageDatasetIDs(coverage, {}, plan),
            (SaptIDs{"trade_order_items", "trade_orders"}));

  // A forced ready dataset is fetched over its whole window and is no longer
  // ready; forcing an unplanned id changes nothing.
  const std::set<std::string> forced{"trade_orders", "not_planned"};
  auto withForce = localStoreAnalyticsPrepareJobsWithForce(coverage, forced, 7, plan);
  ASSERT_TRUE(withForce.has_value()) << withForce.error().Text();
  // Forcing acts on the logical dataset, not on its source: trade_orders is selected, but
  // trade_order_items is not, although both share a source.
  EXPECT_EQ(withForce->SelectedIDs, (SaptIDs{"trade_orders", "traffic_flow"}));
  ASSERT_EQ(withForce->Jobs.size(), 3U);
  const auto& tradeReq = saptPlanned(plan, "trade_orders").CoverageRequirement;
  // The index continues after the two traffic_flow gap jobs, 0 and 1, so the forced trade job gets
  // 2.
  EXPECT_EQ(withForce->Jobs[2], (LocalStoreAnalyticsPrepareJob{"trade_orders", tradeReq.Start, tradeReq.EndExclusive, 2}));
  EXPECT_EQ(localStoreAnalyticsReadyCoverageDatasetIDs(coverage, forced, plan), (SaptIDs{"trade_order_items"}));

  // Forcing a dataset does not count as a gap for the top-level flag.
  auto ready = saptAllReady(plan);
  // Coverage stays marked ready at the top level while jobs are still planned. The readiness check
  // looks at the gaps the result reports, and forcing adds work without adding a gap. The forced
  // 19-day window is cut into three shards as in a full refresh.
  auto forcedOnly = localStoreAnalyticsPrepareJobsWithForce(ready, {"traffic_flow"}, 7, plan);
  ASSERT_TRUE(forcedOnly.has_value()) << forcedOnly.error().Text();
  EXPECT_EQ(forcedOnly->Jobs.size(), 3U);
  auto nothing = localStoreAnalyticsPrepareJobsWithForce(ready, {}, 7, plan);
  ASSERT_TRUE(nothing.has_value());
  // Full coverage with nothing forced is a success with an empty job list, not an error.
  EXPECT_TRUE(nothing->Jobs.empty());
  EXPECT_TRUE(nothing->SelectedIDs.empty());
}

TEST(SaprepPlan, CoverageContradictionsAreRefused) {
  // The plan is built once and shared, while each case gets its own coverage to edit.
  const auto plan = saptPlan();
  using Edit = std::function<void(LocalStoreAnalyticsCoverageCheckResult&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string subreason, message;
  };
  // Each edit starts from a valid all-ready answer and several show which check comes first.
  // Pushing a copy of an entry also makes the count wrong, yet the duplicate is what gets
  // reported. Renaming traffic_flow keeps the count right, so the lookup by planned id is what
  // fails. In "ready but short" the covered ranges stop at 01-05 and resume at 01-06, leaving a
  // hole of one day although both ends of the window are reached.
  const std::vector<Case> cases = {
      {"duplicate", [](auto& c) { c.Datasets.push_back(c.Datasets.front()); }, "prepare_coverage_duplicate",
       "coverage contains duplicate datasets"},
      {"count", [](auto& c) { c.Datasets.pop_back(); }, "prepare_coverage_dataset_mismatch",
       "coverage dataset set does not match the plan"},
      {"missing", [](auto& c) { saptEntry(c, "traffic_flow").Dataset = "store_overview"; },
       "prepare_coverage_dataset_missing", "coverage result is missing dataset \"traffic_flow\""},
      {"ready with gap",
       [](auto& c) { saptEntry(c, "traffic_flow").Missing = {{"2024-01-02", "2024-01-03"}}; },
       "prepare_coverage_readiness_invalid", "coverage readiness contradicts ranges for dataset \"traffic_flow\""},
      {"not ready without gap", [](auto& c) { saptEntry(c, "traffic_flow").Ready = false; },
       "prepare_coverage_readiness_invalid", "coverage readiness contradicts ranges for dataset \"traffic_flow\""},
      {"ready but short",
       [](auto& c) { saptEntry(c, "traffic_flow").Covered = {{"2024-01-01", "2024-01-05"}, {"2024-01-06", "2024-01-20"}}; },
       "prepare_coverage_readiness_invalid",
       "ready coverage does not span the planned requirement for dataset \"traffic_flow\""},
      {"ready without covered", [](auto& c) { saptEntry(c, "traffic_flow").Covered.clear(); },
       "prepare_coverage_readiness_invalid",
       "ready coverage does not span the planned requirement for dataset \"traffic_flow\""},
      {"covered outside",
       [](auto& c) { saptEntry(c, "traffic_flow").Covered.push_back({"2023-12-30", "2024-01-02"}); },
       "prepare_coverage_range_invalid", "coverage gap is outside the planned requirement"},
      {"gap outside",
       [](auto& c) {
         // Both ready flags are lowered and the covered ranges removed, so that the range itself
         // is the remaining contradiction. It ends on 01-21, one day past the window's exclusive
         // end of 01-20, and shows that stale ranges are checked against the window as well.
         c.Ready = false;
         auto& d = saptEntry(c, "traffic_flow");
         d.Ready = false;
         d.Covered.clear();
         d.Stale = {{"2024-01-15", "2024-01-21"}};
       },
       "prepare_coverage_range_invalid", "coverage gap is outside the planned requirement"},
      {"top-level ready with gap",
       [](auto& c) {
         // The dataset entry is consistent in itself: not ready, nothing covered, and the whole
         // window missing. Only c.Ready, left true, disagrees with it.
         auto& d = saptEntry(c, "traffic_flow");
         d.Ready = false;
         d.Covered.clear();
         d.Missing = {{"2024-01-01", "2024-01-20"}};
       },
       "prepare_coverage_readiness_invalid", "coverage top-level readiness contradicts dataset results"},
      {"top-level not ready", [](auto& c) { c.Ready = false; }, "prepare_coverage_readiness_invalid",
       "coverage top-level readiness contradicts dataset results"},
  };
  for (const auto& c : cases) {
    // Built anew for each case so that one edit cannot leak into the next.
    auto coverage = saptAllReady(plan);
    c.edit(coverage);
    auto got = localStoreAnalyticsPrepareJobsWithForce(coverage, {}, 7, plan);
    // ASSERT, because the lines below read got.error(), which must not be called on a result that
    // holds a value. It leaves the test at once, so later cases do not run after a failure here.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(storetest::Why(got.error()), c.subreason) << c.name;
    EXPECT_EQ(got.error().Find()->Message, c.message) << c.name;
  }
}

TEST(SaprepPlan, IDListHelpersSortByBytes) {
  // Keeps the ids of the first list that occur in the second, then sorts them. Repeats survive:
  // "a" appears twice in the input and twice in the result, while "c" is dropped.
  EXPECT_EQ(localStoreAnalyticsWantedDatasetIDs({"b", "a", "c", "a"}, {"a", "b"}), (SaptIDs{"a", "a", "b"}));
  // Joins several lists, drops repeats and sorts. The order is by byte value, so upper case "C"
  // (0x43) comes before "a" (0x61).
  EXPECT_EQ(localStoreAnalyticsMergeDatasetIDs({{"b", "a"}, {}, {"a", "C"}}), (SaptIDs{"C", "a", "b"}));
}

// Each test gets the plan both in memory and as JSON in its workspace. Coverage built from the
// member therefore carries the hash of the plan that is on disk.
class SaprepPlanFiles : public storetest::WorkspaceTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, ahead of the Abs and WriteText calls that work on its
    // workspace.
    WorkspaceTest::SetUp();
    saptfs::create_directories(Abs("plans"));
    plan = saptPlan();
    WriteText("plans/p.json", jsonstrict::Encode(localStoreAnalyticsDataPlanJSON(plan)));
  }


  // Returns a new value on each call, so a test can change its options freely without affecting
  // the next one. The time budget of 120 seconds lies inside the accepted 0-3600.
  LocalStoreAnalyticsPrepareOptions Options() const {
    LocalStoreAnalyticsPrepareOptions o = storetest::PrepareOptions();
    o.WorkspaceRoot = workspace_.Root;
    o.TimeBudgetSeconds = 120;
    return o;
  }

  // Writes a coverage result in the form the reader parses. Stale and incomplete ranges are not
  // written, so this suits all-ready answers; a coverage with such ranges would lose them here.
  // The reader accepts entries without these two keys.
  jsonstrict::Value CoverageJSON(const LocalStoreAnalyticsCoverageCheckResult& c) const {
    jsonstrict::Value out = jsonstrict::Value::object();
    out["schema"] = c.Schema;
    out["request_id"] = c.RequestID;
    out["namespace"] = c.Namespace;
    out["ready"] = c.Ready;
    out["datasets"] = jsonstrict::Value::array();
    for (const auto& d : c.Datasets) {
      jsonstrict::Value e = jsonstrict::Value::object();
      e["dataset"] = d.Dataset;
      e["ready"] = d.Ready;
      // A fixed value instead of the entry's own, so that the reading test can look for it.
      e["snapshot_id"] = "snap-1";
      auto ranges = [](const SaptRanges& rs) {
        jsonstrict::Value list = jsonstrict::Value::array();
        // The braced pairs form one object with the keys start and end_exclusive, appended as a
        // single element of the list.
        for (const auto& r : rs) list.push_back({{"start", r.Start}, {"end_exclusive", r.EndExclusive}});
        return list;
      };
      e["covered"] = ranges(d.Covered);
      e["missing"] = ranges(d.Missing);
      out["datasets"].push_back(std::move(e));
    }
    return out;
  }

  // Filled in SetUp; before that it is an empty plan.
  LocalStoreAnalyticsDataPlan plan;
};

TEST_F(SaprepPlanFiles, CoverageResultReadsBareAndWrappedAlike) {
  const auto doc = CoverageJSON(saptAllReady(plan));
  WriteText("bare.json", jsonstrict::Encode(doc));
  // The same document inside a success envelope. The reader unwraps data and gives the same
  // datasets as for the bare file.
  WriteText("wrapped.json", jsonstrict::Encode(jsonstrict::Value{{"success", true}, {"data", doc}, {"meta", {}}}));
  auto bare = readLocalStoreAnalyticsCoverageResult(Abs("bare.json"));
  auto wrapped = readLocalStoreAnalyticsCoverageResult(Abs("wrapped.json"));
  ASSERT_TRUE(bare.has_value()) << bare.error().Text();
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error().Text();
  EXPECT_EQ(bare->RequestID, plan.PlanHash);
  EXPECT_EQ(wrapped->Datasets.size(), bare->Datasets.size());
  EXPECT_EQ(wrapped->Datasets.front().SnapshotID, "snap-1");
  EXPECT_EQ(wrapped->Datasets.front().Covered, bare->Datasets.front().Covered);

  struct Case {
    std::string name, text, subreason, message;
  };
  // Every variant is a copy of the valid document with one change, so the error can be traced to
  // that change. This one puts an unknown key inside a covered range, the deepest level, to show
  // that strict reading is not limited to the top.
  auto nested = doc;
  nested["datasets"][0]["covered"][0]["extra"] = 1;
  auto shortID = doc;
  // One character short: a request id of 64 characters, as in the foreign coverage case of the
  // entry test, passes the reader.
  shortID["request_id"] = std::string(63, 'a');
  auto schema = doc;
  schema["schema"] = "local-data-coverage-check/v2";
  auto wrongType = doc;
  wrongType["ready"] = "yes";
  // An envelope with success false is not unwrapped; it is read as a bare document, which is why
  // the message complains about an unknown "success" field. An empty message means that only the
  // subreason is compared. In "trailing", a complete document is followed by a second JSON value,
  // which is refused even though the first one is valid.
  const std::vector<Case> cases = {
      {"failed envelope", jsonstrict::Encode(jsonstrict::Value{{"success", false}, {"data", doc}}),
       "prepare_coverage_invalid", "coverage result is invalid: json: unknown field \"success\""},
      {"nested extra key", jsonstrict::Encode(nested), "prepare_coverage_invalid",
       "coverage result is invalid: json: unknown field \"extra\""},
      {"wrong type", jsonstrict::Encode(wrongType), "prepare_coverage_invalid", ""},
      {"not JSON", "{\"schema\":", "prepare_coverage_invalid", ""},
      {"trailing", jsonstrict::Encode(doc) + " {}", "prepare_coverage_invalid",
       "coverage result contains trailing JSON"},
      {"schema", jsonstrict::Encode(schema), "prepare_coverage_schema_invalid", "coverage result schema is unsupported"},
      {"request id", jsonstrict::Encode(shortID), "prepare_coverage_plan_mismatch", "coverage request_id is invalid"},
  };
  for (const auto& c : cases) {
    WriteText("case.json", c.text);
    auto got = readLocalStoreAnalyticsCoverageResult(Abs("case.json"));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(storetest::Why(got.error()), c.subreason) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().Find()->Message, c.message) << c.name;
    }
  }
  // A file that does not exist is an error, not an empty coverage.
  EXPECT_FALSE(readLocalStoreAnalyticsCoverageResult(Abs("absent.json")).has_value());
}

TEST_F(SaprepPlanFiles, EntryRefusesBeforeAnyRunAndReportsCovered) {
  const ctx::Context context;
  // Everything ready: "covered" with the planned ids in plan order, even
  // with out-of-range options and no source runtime.
  WriteText("cov/ready.json", jsonstrict::Encode(CoverageJSON(saptAllReady(plan))));
  auto options = Options();
  options.CoverageResultPath = "cov/ready.json";
  // Above the limit of 5, yet the call succeeds: when coverage leaves nothing to fetch, the entry
  // returns before it checks option ranges or asks for a source runtime.
  options.MaxParallel = 9;
  auto covered = prepareLocalStoreAnalyticsRequirement(context, options, LocalStoreAnalyticsPlannerDeps{});
  ASSERT_TRUE(covered.has_value()) << covered.error().Text();
  EXPECT_EQ(covered->Status, "covered");
  SaptIDs planned;
  for (const auto& d : plan.Datasets) planned.push_back(d.Catalog.ID);
  // Unlike the sorted id lists of the planning helpers, the reported datasets follow the order of
  // the plan.
  EXPECT_EQ(covered->Datasets, planned);
  // No run took place, so there is no bundle to point to.
  EXPECT_TRUE(covered->BundlePath.empty());

  // Another plan's coverage result.
  auto foreign = CoverageJSON(saptAllReady(plan));
  // Has the length of a valid request id, so the reader accepts it and the refusal comes from the
  // later comparison with the plan hash.
  foreign["request_id"] = std::string(64, 'f');
  WriteText("cov/foreign.json", jsonstrict::Encode(foreign));
  options.CoverageResultPath = "cov/foreign.json";
  // MaxParallel is still 9 in these options, so the binding error also shows that this comparison
  // precedes the option range checks.
  auto unbound = prepareLocalStoreAnalyticsRequirement(context, options, LocalStoreAnalyticsPlannerDeps{});
  ASSERT_FALSE(unbound.has_value());
  EXPECT_EQ(storetest::Why(unbound.error()), "prepare_coverage_plan_mismatch");
  EXPECT_EQ(unbound.error().Find()->Message, "coverage result is not bound to this plan and namespace");

  // Without coverage everything is fetched, so the source runtime is needed.
  auto noRuntime = prepareLocalStoreAnalyticsRequirement(context, Options(), LocalStoreAnalyticsPlannerDeps{});
  ASSERT_FALSE(noRuntime.has_value());
  EXPECT_EQ(noRuntime.error().Find()->Reason, "source_runtime_unavailable");
  EXPECT_EQ(noRuntime.error().Find()->Message, "local store analytics source runtime is not configured");

  // Option ranges, checked once a runtime is there; nothing is written.
  class NeverCalled : public LocalStoreAnalyticsSourceInvoker {
   public:
    std::expected<LocalStoreAnalyticsSourcePage, errors::Error> Invoke(
        const ctx::Context&, const LocalStoreAnalyticsSourceRequest&) override {
      ADD_FAILURE() << "no source call expected";
      return std::unexpected(errors::New("unexpected"));
    }
  };
  LocalStoreAnalyticsPlannerDeps deps;
  deps.SourceInvoker = std::make_shared<NeverCalled>();
  struct Case {
    std::function<void(LocalStoreAnalyticsPrepareOptions&)> edit;
    std::string subreason, message;
  };
  // The values lie just outside the limits: 0 and 6 for 1-5, 32 above 31, -1 and 6 for 0-5, and
  // 3601 above 3600. The last case has no subreason, which marks it for the separate text check in
  // the loop.
  const std::vector<Case> cases = {
      {[](auto& o) { o.MaxParallel = 0; }, "prepare_max_parallel_invalid", "max-parallel must be in 1-5"},
      {[](auto& o) { o.MaxParallel = 6; }, "prepare_max_parallel_invalid", "max-parallel must be in 1-5"},
      {[](auto& o) { o.ShardDays = 32; }, "prepare_shard_days_invalid", "shard-days must be in 1-31"},
      {[](auto& o) { o.ShardDays = -1; }, "prepare_shard_days_invalid", "shard-days must be in 1-31"},
      {[](auto& o) { o.JobRetries = 6; }, "prepare_retries_invalid", "prepare-retries must be in 0-5"},
      {[](auto& o) { o.JobRetries = -1; }, "prepare_retries_invalid", "prepare-retries must be in 0-5"},
      {[](auto& o) { o.TimeBudgetSeconds = 3601; }, "prepare_time_budget_invalid",
       "time-budget-seconds must be in 0-3600"},
      {[](auto& o) { o.ResumeStatePath = "out/prep/prepare-state.json"; }, "", ""},
  };
  for (const auto& c : cases) {
    // Starts from valid options each time, so only the edited field can be the cause of the
    // refusal.
    auto o = Options();
    c.edit(o);
    auto got = prepareLocalStoreAnalyticsRequirement(context, o, deps);
    ASSERT_FALSE(got.has_value()) << c.message;
    if (c.subreason.empty()) {
      // A --resume path that does not exist is refused by path resolution.
      EXPECT_TRUE(strutil::Contains(got.error().Text(), "--resume")) << got.error().Text();
    } else {
      EXPECT_EQ(storetest::Why(got.error()), c.subreason);
      EXPECT_EQ(got.error().Find()->Message, c.message);
    }
  }
  // Checked after all the refusals: none of them may leave an output directory behind in the
  // workspace.
  EXPECT_FALSE(saptfs::exists(Abs("out")));
}

TEST_F(SaprepPlanFiles, CoverageFaultsAreWordedAsBefore) {
  // Messages name the innermost field without a path or list index: a null element of datasets is
  // reported under "datasets", and a wrong start inside a stale range simply as "start". Most
  // inputs lack a schema and still get the decoding message, so the shape of the document is
  // checked before the schema value.
  const std::pair<std::string, std::string> cases[] = {
      {R"([])", "field coverage result: expected object"},
      {R"({"schema":1})", "field schema: expected a text"},
      {R"({"ready":"yes"})", "field ready: expected a boolean"},
      {R"({"datasets":{}})", "field datasets: expected list"},
      {R"({"datasets":[null]})", "field datasets: expected object"},
      {R"({"datasets":[{"x":1}]})", R"(json: unknown field "x")"},
      {R"({"datasets":[{"ready":1}]})", "field ready: expected a boolean"},
      {R"({"datasets":[{"covered":{}}]})", "field covered: expected list"},
      {R"({"datasets":[{"missing":[null]}]})", "field missing: expected object"},
      {R"({"datasets":[{"stale":[{"start":1}]}]})", "field start: expected a text"},
      {R"({"datasets":[{"incomplete":[{"x":1}]}]})", R"(json: unknown field "x")"},
  };
  for (const auto& [input, want] : cases) {
    WriteText("case.json", input);
    auto got = readLocalStoreAnalyticsCoverageResult(Abs("case.json"));
    ASSERT_FALSE(got.has_value()) << input;
    // The reader puts the same prefix before every decoding error in this table.
    EXPECT_EQ(got.error().Find()->Message, "coverage result is invalid: " + want) << input;
  }
  // A bare null is not a decoding error, unlike the empty list above. It reads as a result with no
  // fields set, and the schema check then refuses it, so the message comes without the "coverage
  // result is invalid" prefix.
  WriteText("null.json", "null");
  auto none = readLocalStoreAnalyticsCoverageResult(Abs("null.json"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Find()->Message, "coverage result schema is unsupported");
}

}  // namespace
}  // namespace sellbox::storeengine
