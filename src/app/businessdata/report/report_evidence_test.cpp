// Pins report evidence end to end: decoding rows into stamped records, refusing results that are not complete and
// bound, availability checked against plan and snapshots, datasets degraded by coverage or missing window rows,
// statements cut at a character boundary, and evidence items and limitations in order. BdretResult builds a
// plan's saved result: one availability row per dataset (ready unless told) and one snapshot per ready dataset.
#include "app/businessdata/report/report_evidence.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>

#include "app/businessdata/group_cmd.hpp"
#include "app/businessdata/test_support.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/plans/requirement.hpp"

namespace sellbox::app::businessdata {
namespace {

namespace engine = storeengine;
using BdretJSON = jsonstrict::Value;

// Compared whole with the last limitation of a plan without advertising data, so a changed
// character in the production wording fails LimitationsInOrderWithoutRepeats. It is also counted
// to prove the line is absent once advertising is planned.
constexpr std::string_view bdretAdLine =
    "新版 LocalData 报告未采集广告效果或广告地域数据；不得基于其他数据生成 P4P、速推宝或广告投放结论和行动建议";

using bdtest::ReportPlan;

// Returns a reference into the plan, so the plan must outlive the result. The first window with a
// matching purpose wins. On a miss the test is marked failed but keeps running with an empty
// window.
const engine::LocalStoreAnalyticsHalfOpenWindow& bdretWindow(const engine::LocalStoreAnalyticsDataPlan& plan,
                                                         std::string_view dataset, std::string_view purpose) {
  for (const auto& planned : plan.Datasets) {
    if (planned.Catalog.ID != dataset) continue;
    for (const auto& window : planned.Windows) {
      if (window.Purpose == purpose) return window;
    }
  }
  // Static so the reference returned on a miss stays valid after the function ends.
  static const engine::LocalStoreAnalyticsHalfOpenWindow none;
  ADD_FAILURE() << "no " << purpose << " window for " << dataset;
  return none;
}

// One section row before it becomes JSON. The payload stays text because the decoder refuses a
// payload_json that is already an object.
struct BdretRow {
  std::string Section;
  std::string Label;
  std::string Type;
  std::string Payload;  // JSON text
};

// The saved report result of a plan: one availability row per planned
// dataset (ready unless `states` says otherwise) and the given section rows,
// with one snapshot per ready dataset.
struct BdretResult {
  // Drives the availability rows: Build writes one for each dataset here, so removing a dataset
  // from the plan also removes its manifest record.
  engine::LocalStoreAnalyticsDataPlan Plan;
  // A dataset not listed counts as ready. A state other than "ready" gets the reason "missing" and
  // no snapshot.
  std::map<std::string, std::string> States;  // dataset -> state
  // Section rows only. Build adds the availability rows itself, so putting one here would repeat a
  // dataset in the manifest.
  std::vector<BdretRow> Rows;

  // Makes a fresh result on each call, so a test may damage what it gets without touching the
  // fixture. Changes to Plan, States or Rows made after a call show up only in the next one.
  ReportQueryResult Build() const {
    ReportQueryResult out;
    out.Namespace = std::string(kNamespace);
    // The decoder checks names, order and count: swapping the first two or adding a fifth makes
    // the result incomplete.
    out.Columns = {"section", "period_label", "record_type", "payload_json"};
    auto addRow = [&](const BdretRow& row) {
      BdretJSON value = BdretJSON::object();
      value["section"] = row.Section;
      value["period_label"] = row.Label;
      value["record_type"] = row.Type;
      value["payload_json"] = row.Payload;
      out.Rows.push_back(std::move(value));
    };
    // Availability rows go in first, in plan order. The case that erases Rows.begin() relies on
    // this to remove a manifest record and not a section row.
    for (const auto& planned : Plan.Datasets) {
      const auto found = States.find(planned.Catalog.ID);
      const std::string state = found == States.end() ? "ready" : found->second;
      const std::string reason = state == "ready" ? "" : "missing";
      // The doubled braces are fmt escapes for single JSON braces. A ready dataset yields
      // {"records":[{"dataset":"store_overview","state":"ready","reason":""}]} as the payload
      // text.
      addRow({"availability", "current", planned.Catalog.ID,
              fmt::format(R"({{"records":[{{"dataset":"{}","state":"{}","reason":"{}"}}]}})", planned.Catalog.ID,
                          state, reason)});
      // Keeps the manifest and the query evidence in step: the number of distinct, non-blank
      // snapshot IDs has to equal the number of ready datasets, or decoding reports a mismatch.
      if (state == "ready") out.Evidence.SnapshotIDs.push_back("snap-" + planned.Catalog.ID);
    }
    for (const auto& row : Rows) addRow(row);
    // Counted after the last row is added, since a count above the real number is refused as
    // incomplete. A test that adds or removes rows afterwards has to update it too.
    out.RowCount = static_cast<std::int64_t>(out.Rows.size());
    out.Evidence.ID = "ev-1";
    out.Evidence.ResultHash = "hash-1";
    out.Evidence.DurationMs = 12;
    return out;
  }

  // Returns the first match in Rows, or nullptr. Generated availability rows are not searched. The
  // pointer goes stale once Rows grows or has an element erased, so look it up again after such an
  // edit.
  BdretRow* Find(std::string_view section, std::string_view label, std::string_view type) {
    for (auto& row : Rows) {
      if (row.Section == section && row.Label == label && row.Type == type) return &row;
    }
    return nullptr;
  }
};

// A result that decodes with no dataset degraded: overview, period summary and channels each have
// rows for both windows, and both coverage rows agree with their counts. Row order matters to the
// tests: comparison comes before current, and the two store_overview rows stand first so one test
// can erase them by position.
BdretResult bdretGood(bool withAds = false) {
  BdretResult r;
  r.Plan = ReportPlan(withAds);
  r.Rows = {
      {"store_overview", "comparison", "daily", R"({"records":[{"metric_date":"2026-04-26","visitors":10}]})"},
      {"store_overview", "current", "daily",
       R"({"records":[{"metric_date":"2026-05-03","visitors":12},{"metric_date":"2026-05-04","visitors":15}]})"},
      {"store_period_summary", "comparison", "coverage", R"({"records":[{"source_state":"ready","returned_rows":1}]})"},
      {"store_period_summary", "comparison", "period", R"({"records":[{"visitors":60}]})"},
      {"store_period_summary", "current", "coverage", R"({"records":[{"source_state":"ready","returned_rows":1}]})"},
      {"store_period_summary", "current", "period", R"({"records":[{"visitors":70}]})"},
      {"traffic_channels", "comparison", "channel", R"({"records":[{"channel_type":"search","visitors":4}]})"},
      {"traffic_channels", "current", "channel", R"({"records":[{"channel_type":"search","visitors":5}]})"},
  };
  // "ready_empty" with 0 returned rows is a consistent pair, so advertising stays ready although
  // it has no data rows.
  if (withAds) {
    r.Rows.push_back({"ad_performance", "current", "coverage",
                      R"({"records":[{"source_state":"ready_empty","returned_rows":0}]})"});
  }
  return r;
}

// Joins subreason and message so one comparison checks both. An error without structured details
// gets the "<plain>" prefix, which cannot match an expected subreason and still shows the text.
std::string bdretSubreason(const errors::Error& err) {
  const auto* s = err.Find();
  return s == nullptr ? "<plain>: " + err.Text() : s->Subreason + ": " + s->Message;
}

// Names come out in the container's sorted order, not in the order the rows arrived, so expected
// lists must be sorted.
std::vector<std::string> bdretKeys(const ReportSections& sections) {
  std::vector<std::string> out;
  for (const auto& [name, records] : sections) out.push_back(name);
  return out;
}

std::string bdretReason(const ReportSections& sections, std::string_view dataset) {
  for (const auto& record : sections.at("availability")) {
    if (reportText(&record, "dataset") == dataset) return reportText(&record, "reason");
  }
  return "<none>";
}

TEST(BizReportEvidenceDecode, UnpacksRowsIntoStampedRecordsPerSection) {
  auto fixture = bdretGood();
  // The payload has no "records" array and holds 2.0, covering the single-record form and the
  // whole-number reading in one row.
  fixture.Rows.push_back({"visitor_detail", "current", "visitor", R"({"visitor_id":"v1","visits":2.0,"share":0.25})"});
  auto decoded = decodeBusinessDataReportSections(fixture.Plan, fixture.Build());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  // The period is expected from the plan's primary window. The dates inside the rows play no part
  // in it.
  const auto& primary = bdretWindow(fixture.Plan, "store_period_summary", "primary");
  EXPECT_EQ(decoded->PeriodStart, primary.Start);
  EXPECT_EQ(decoded->PeriodEndExclusive, primary.EndExclusive);
  EXPECT_EQ(decoded->Purpose, "primary");
  EXPECT_EQ(bdretKeys(decoded->Sections), (std::vector<std::string>{"availability", "store_overview",
                                                                    "store_period_summary", "traffic_channels",
                                                                    "visitor_detail"}));
  EXPECT_EQ(decoded->Sections.at("availability").size(), fixture.Plan.Datasets.size());
  const auto& overview = decoded->Sections.at("store_overview");
  // One comparison record plus two current ones. Records keep row order, then payload order, so
  // index 2 is the second current day. The two stamp keys are appended after the payload's own
  // keys.
  ASSERT_EQ(overview.size(), 3U);
  EXPECT_EQ(jsonstrict::Encode(overview[2]),
            R"({"metric_date":"2026-05-04","visitors":15,"_period_label":"current","_record_type":"daily"})");
  // A payload without "records" is itself the record; whole numbers the
  // host wrote as 2.0 read back as 2.
  EXPECT_EQ(jsonstrict::Encode(decoded->Sections.at("visitor_detail").front()),
            R"({"visitor_id":"v1","visits":2,"share":0.25,"_period_label":"current","_record_type":"visitor"})");
  for (const auto& record : decoded->Sections.at("availability")) {
    EXPECT_EQ(reportText(&record, "state"), "ready");
    EXPECT_EQ(reportText(&record, "reason"), "");
  }
}

TEST(BizReportEvidenceDecode, RefusesResultsThatAreNotCompleteAndBound) {
  using Mutate = std::function<void(ReportQueryResult&)>;
  // Each case breaks one condition of a good result, and all of them must give the same error, so
  // the case name is what tells a failure apart.
  const std::pair<std::string, Mutate> cases[] = {
      {"truncated", [](auto& r) { r.Truncated = true; }},
      {"row count above the rows", [](auto& r) { r.RowCount = static_cast<std::int64_t>(r.Rows.size()) + 1; }},
      {"blank result hash", [](auto& r) { r.Evidence.ResultHash = " \t"; }},
      {"blank evidence id", [](auto& r) { r.Evidence.ID = ""; }},
      {"another namespace", [](auto& r) { r.Namespace = "veltrix_store"; }},
      {"columns reordered", [](auto& r) { std::swap(r.Columns[0], r.Columns[1]); }},
      {"extra column", [](auto& r) { r.Columns.push_back("extra"); }},
  };
  const auto fixture = bdretGood();
  for (const auto& [name, mutate] : cases) {
    // Rebuilt for each case so one mutation cannot carry over into the next.
    auto result = fixture.Build();
    mutate(result);
    auto decoded = decodeBusinessDataReportSections(fixture.Plan, result);
    ASSERT_FALSE(decoded.has_value()) << name;
    EXPECT_EQ(bdretSubreason(decoded.error()),
              "report_query_result_incomplete: report query result must be complete and evidence-bound")
        << name;
  }
}

TEST(BizReportEvidenceDecode, RefusesMalformedRows) {
  const std::string missing = "report_query_row_invalid: report row is missing section or payload_json";
  const std::string invalid = "report_query_row_invalid: report payload_json is invalid";
  // The first case is a JSON null in place of a row object. Blank or null fields count as missing,
  // while text that does not parse, parses to a non-object, or is not text at all counts as
  // invalid. One bad element in "records" refuses the whole result, even after a good one.
  const std::pair<BdretJSON, std::string> cases[] = {
      {BdretJSON(), missing},
      {BdretJSON{{"section", " "}, {"payload_json", "{}"}}, missing},
      {BdretJSON{{"section", "store_overview"}, {"payload_json", nullptr}}, missing},
      {BdretJSON{{"section", "store_overview"}, {"payload_json", "  "}}, missing},
      {BdretJSON{{"section", "store_overview"}, {"payload_json", "[1]"}}, invalid},
      {BdretJSON{{"section", "store_overview"}, {"payload_json", "{\"a\":"}}, invalid},
      {BdretJSON{{"section", "store_overview"}, {"payload_json", BdretJSON{{"records", BdretJSON::array()}}}}, invalid},
      {BdretJSON{{"section", "store_overview"}, {"payload_json", R"({"records":{"a":1}})"}},
       "report_query_row_invalid: report partition records must be an array"},
      {BdretJSON{{"section", "store_overview"}, {"payload_json", R"({"records":[{"a":1},2]})"}},
       "report_query_row_invalid: report partition record must be an object"},
  };
  const auto fixture = bdretGood();
  for (const auto& [row, want] : cases) {
    auto result = fixture.Build();
    result.Rows.push_back(row);
    // Keeps the count equal to the rows, so the completeness check passes and the bad row itself
    // is what gets refused.
    ++result.RowCount;
    auto decoded = decodeBusinessDataReportSections(fixture.Plan, result);
    ASSERT_FALSE(decoded.has_value()) << row.dump();
    EXPECT_EQ(bdretSubreason(decoded.error()), want) << row.dump();
  }
}

TEST(BizReportEvidenceAvailability, ManifestMustMatchPlanAndSnapshots) {
  const std::string invalid = "report_availability_invalid: report availability manifest is invalid";
  const std::string mismatch =
      "report_availability_mismatch: report availability does not match the frozen plan or query evidence";
  using Mutate = std::function<void(BdretResult&, ReportQueryResult&)>;
  // Two kinds of failure: a manifest wrong in itself (unplanned, repeated or unknown state) is
  // invalid, and one that disagrees with the planned datasets or the snapshots is a mismatch. Each
  // case receives both the fixture and its built result.
  const std::pair<std::string, Mutate> cases[] = {
      {"unplanned dataset",
       [](auto&, auto& r) {
         // The default fixture plan has no advertising, so ad_performance is a dataset outside the
         // plan.
         r.Rows.push_back(BdretJSON{{"section", "availability"},
                                    {"payload_json", R"({"records":[{"dataset":"ad_performance","state":"ready"}]})"}});
       }},
      {"repeated dataset",
       [](auto&, auto& r) {
         // Build has already written a store_overview record, so this is the second one for the
         // same dataset.
         r.Rows.push_back(BdretJSON{{"section", "availability"},
                                    {"payload_json", R"({"records":[{"dataset":"store_overview","state":"ready"}]})"}});
       }},
      {"state outside the two",
       [](auto& f, auto& r) {
         f.States["visitor_detail"] = "partial";
         // The state is read while building, so the result must be built again to carry it.
         r = f.Build();
       }},
      {"a planned dataset without a record", [](auto&, auto& r) { r.Rows.erase(r.Rows.begin()); }},
      {"two ready datasets share one snapshot",
       [](auto&, auto& r) { r.Evidence.SnapshotIDs[1] = r.Evidence.SnapshotIDs[0]; }},
      {"a blank snapshot does not count", [](auto&, auto& r) { r.Evidence.SnapshotIDs[0] = " "; }},
      {"a snapshot more than ready datasets",
       [](auto& f, auto& r) {
         f.States["visitor_detail"] = "unavailable";
         r = f.Build();
         // Build gives no snapshot to an unavailable dataset. With N planned datasets this leaves
         // N-1 ready against N snapshots.
         r.Evidence.SnapshotIDs.push_back("snap-visitor_detail");
       }},
  };
  for (const auto& [name, mutate] : cases) {
    auto fixture = bdretGood();
    auto result = fixture.Build();
    mutate(fixture, result);
    // The cases add and remove rows, so the count is set again here. Otherwise the completeness
    // check would refuse the result before availability is looked at.
    result.RowCount = static_cast<std::int64_t>(result.Rows.size());
    auto decoded = decodeBusinessDataReportSections(fixture.Plan, result);
    ASSERT_FALSE(decoded.has_value()) << name;
    // The expected error hangs on how the case name begins. Renaming a case, or adding an
    // invalid-manifest case with another first word, changes what is expected.
    const std::string want = name.starts_with("unplanned") || name.starts_with("repeated") ||
                                     name.starts_with("state")
                                 ? invalid
                                 : mismatch;
    EXPECT_EQ(bdretSubreason(decoded.error()), want) << name;
  }

  // The ready set is what the manifest declared.
  auto fixture = bdretGood();
  fixture.States["visitor_detail"] = "unavailable";
  fixture.States["trade_orders"] = "unavailable";
  auto decoded = decodeBusinessDataReportSections(fixture.Plan, fixture.Build());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  // Called on sections that decoding has already reconciled. This works because nothing was
  // degraded here: a dataset turned unavailable would leave more snapshots than ready datasets.
  auto ready = validateBusinessDataReportAvailability(decoded->Sections, fixture.Build().Evidence.SnapshotIDs,
                                                      fixture.Plan);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->size(), fixture.Plan.Datasets.size() - 2);
  EXPECT_FALSE(ready->contains("visitor_detail"));
  EXPECT_TRUE(ready->contains("store_overview"));
}

struct BdretOutcome {
  std::vector<std::string> Sections;
  std::string State;
  std::string Reason;
  std::vector<std::string> Labels;  // period labels left in the section
};

// Runs the full decode, so State and Reason are those left after both the coverage and the
// window-row pass. If decoding fails, the test is marked failed and an empty outcome is returned.
BdretOutcome bdretDecodeOutcome(const BdretResult& fixture, std::string_view dataset) {
  auto decoded = decodeBusinessDataReportSections(fixture.Plan, fixture.Build());
  EXPECT_TRUE(decoded.has_value()) << decoded.error().Text();
  if (!decoded) return {};
  BdretOutcome out{bdretKeys(decoded->Sections), reportAvailabilityState(decoded->Sections, dataset),
                   bdretReason(decoded->Sections, dataset), {}};
  // A degraded section may be gone altogether, in which case Labels stays empty.
  if (const auto found = decoded->Sections.find(std::string(dataset)); found != decoded->Sections.end()) {
    for (const auto& record : found->second) out.Labels.push_back(reportText(&record, "_period_label"));
  }
  return out;
}

TEST(BizReportEvidenceCoverage, InconsistentPeriodAggregateWindowsDegradeTheDataset) {
  struct Case {
    std::string name;
    std::string currentCoverage;     // payload; empty drops the row
    std::string comparisonCoverage;  // payload; empty drops the row
    std::string state;
    std::string reason;
    std::vector<std::string> labels;
  };
  // The row count is pasted in unquoted, so a case can pass null, -1 or a quoted "3" as well as a
  // plain number.
  auto cover = [](std::string_view state, std::string_view rows) {
    return fmt::format(R"({{"records":[{{"source_state":"{}","returned_rows":{}}}]}})", state, rows);
  };
  // One coverage row holding two records. Each is fine alone, but a window needs exactly one, so
  // the repeat makes it inconsistent.
  const std::string twice = R"({"records":[{"source_state":"ready","returned_rows":1},)"
                            R"({"source_state":"ready","returned_rows":1}]})";
  // A window is consistent when "ready" comes with a positive count or "ready_empty" with zero. An
  // inconsistent window loses all its records, the period record included, so four labels shrink
  // to two. Losing the comparison window keeps the dataset ready, and losing the current one makes
  // it unavailable. When both fail, the coverage reason stays because the dataset is already
  // unavailable.
  const Case cases[] = {
      {"both consistent", cover("ready", "1"), cover("ready_empty", "0"), "ready", "",
       {"comparison", "comparison", "current", "current"}},
      {"returned rows as text", cover("ready", "\"3\""), cover("ready", "2"), "ready", "",
       {"comparison", "comparison", "current", "current"}},
      // The partial reason is then replaced by the window-row pass.
      {"comparison ready but empty", cover("ready", "1"), cover("ready", "0"), "ready",
       "comparison_window_rows_missing", {"current", "current"}},
      {"comparison empty with rows", cover("ready", "1"), cover("ready_empty", "2"), "ready",
       "comparison_window_rows_missing", {"current", "current"}},
      {"comparison coverage repeated", cover("ready", "1"), twice, "ready", "comparison_window_rows_missing",
       {"current", "current"}},
      {"comparison coverage missing", cover("ready", "1"), "", "ready", "comparison_window_rows_missing",
       {"current", "current"}},
      {"negative returned rows", cover("ready", "-1"), cover("ready", "1"), "unavailable",
       "primary_window_rows_missing", {}},
      {"both inconsistent", cover("ready", "0"), cover("stale", "1"), "unavailable", "exact_aggregate_window_missing",
       {}},
      {"no returned rows", cover("ready", "null"), "", "unavailable", "exact_aggregate_window_missing", {}},
  };
  for (const auto& c : cases) {
    auto fixture = bdretGood();
    const std::pair<std::string, std::string> coverage[] = {{"current", c.currentCoverage},
                                                            {"comparison", c.comparisonCoverage}};
    for (const auto& [label, payload] : coverage) {
      // Looked up afresh for each label, because erasing the current row in the first round moves
      // the rows behind it.
      BdretRow* row = fixture.Find("store_period_summary", label, "coverage");
      if (payload.empty()) {
        // Turns the pointer into an index to get an iterator for erase. It must point into this
        // fixture's Rows, which holds since both coverage rows exist in the good fixture.
        fixture.Rows.erase(fixture.Rows.begin() + (row - fixture.Rows.data()));
      } else {
        row->Payload = payload;
      }
    }
    const auto got = bdretDecodeOutcome(fixture, "store_period_summary");
    EXPECT_EQ(got.State, c.state) << c.name;
    EXPECT_EQ(got.Reason, c.reason) << c.name;
    EXPECT_EQ(got.Labels, c.labels) << c.name;
    const bool present =
        std::find(got.Sections.begin(), got.Sections.end(), "store_period_summary") != got.Sections.end();
    // A section with no records left is removed, not kept as an empty list, so presence and labels
    // must agree.
    EXPECT_EQ(present, !c.labels.empty()) << c.name;
  }
}

TEST(BizReportEvidenceCoverage, PartialReasonAndMissingAvailabilityRecord) {
  auto fixture = bdretGood();
  fixture.Find("store_period_summary", "comparison", "coverage")->Payload =
      R"({"records":[{"source_state":"ready","returned_rows":0}]})";
  auto decoded = decodeBusinessDataReportSections(fixture.Plan, fixture.Build());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  // The window-row pass has replaced the coverage reason; clear it and run
  // the coverage pass alone over the kept records plus the bad comparison
  // coverage record it removed.
  auto sections = decoded->Sections;
  // With makeUnavailable false only the reason is replaced, here with an empty one, and the state
  // stays "ready". True means the dataset's record was found.
  ASSERT_TRUE(degradeBusinessDataReportAvailability(sections, "store_period_summary", "", false));
  const std::set<std::string> ready{"store_period_summary"};
  // "ready" with 0 rows contradicts itself, which makes the comparison window inconsistent again
  // while the current one stays good.
  sections["store_period_summary"].push_back(
      BdretJSON{{"source_state", "ready"}, {"returned_rows", 0}, {"_period_label", "comparison"},
                {"_record_type", "coverage"}});
  ASSERT_TRUE(reconcileBusinessDataReportSemanticCoverage(sections, ready, fixture.Plan).has_value());
  // The "partial_" prefix marks that one window failed and the other held. With both failed the
  // reason has no prefix and the state becomes unavailable.
  EXPECT_EQ(bdretReason(sections, "store_period_summary"), "partial_exact_aggregate_window_missing");
  EXPECT_EQ(reportAvailabilityState(sections, "store_period_summary"), "ready");
  // What is left is the current window's coverage and period records. The comparison record just
  // added has been removed.
  EXPECT_EQ(sections.at("store_period_summary").size(), 2U);

  // Degrading a dataset the manifest does not hold is a mismatch.
  sections.erase("availability");
  sections["store_period_summary"].push_back(
      BdretJSON{{"source_state", "ready"}, {"returned_rows", 0}, {"_period_label", "comparison"},
                {"_record_type", "coverage"}});
  // The pass again finds a bad window, but there is no availability record to write the reason to,
  // so it returns an error and does not drop data silently.
  auto failed = reconcileBusinessDataReportSemanticCoverage(sections, ready, fixture.Plan);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(bdretSubreason(failed.error()),
            "report_availability_mismatch: report semantic coverage cannot be reconciled with availability");
  EXPECT_FALSE(degradeBusinessDataReportAvailability(sections, "store_period_summary", "x", true));
  // An empty state means the dataset has no record, which differs from "unavailable".
  EXPECT_EQ(reportAvailabilityState(sections, "store_period_summary"), "");
}

TEST(BizReportEvidenceCoverage, AdvertisingAggregateIsCheckedWhenPlanned) {
  auto fixture = bdretGood(true);
  // The fixture has no comparison coverage for advertising and the reason is still empty, so the
  // current window alone decides.
  EXPECT_EQ(bdretDecodeOutcome(fixture, "ad_performance").Reason, "");
  // "ready_empty" claims no data while the count says 4. With no other window to fall back on, the
  // dataset becomes unavailable and its records are dropped.
  fixture.Find("ad_performance", "current", "coverage")->Payload =
      R"({"records":[{"source_state":"ready_empty","returned_rows":4}]})";
  const auto got = bdretDecodeOutcome(fixture, "ad_performance");
  EXPECT_EQ(got.State, "unavailable");
  EXPECT_EQ(got.Reason, "exact_aggregate_window_missing");
  EXPECT_TRUE(got.Labels.empty());
}

TEST(BizReportEvidenceWindows, MissingWindowRowsDegradeTheDataset) {
  struct Case {
    std::string name;
    std::string dataset;
    std::vector<std::pair<std::string, std::string>> drop;  // (label, type) rows removed
    std::string state;
    std::string reason;
    bool sectionKept;
  };
  // Missing primary rows outweigh everything: the section is removed even when comparison rows
  // exist. Missing comparison rows only add a reason. In the last case the comparison coverage
  // record is still there and counts as a row of that window, so nothing is degraded.
  const Case cases[] = {
      {"overview only comparison", "store_overview", {{"current", "daily"}}, "unavailable",
       "primary_window_rows_missing", false},
      {"overview only current", "store_overview", {{"comparison", "daily"}}, "ready",
       "comparison_window_rows_missing", true},
      {"channels without rows", "traffic_channels", {{"current", "channel"}, {"comparison", "channel"}},
       "unavailable", "primary_window_rows_missing", false},
      {"period summary without comparison", "store_period_summary", {{"comparison", "period"}}, "ready", "", true},
  };
  for (const auto& c : cases) {
    auto fixture = bdretGood();
    for (const auto& [label, type] : c.drop) {
      BdretRow* row = fixture.Find(c.dataset, label, type);
      ASSERT_NE(row, nullptr) << c.name;
      // The pointer becomes an index for erase and is not used again. The next round searches the
      // shortened Rows.
      fixture.Rows.erase(fixture.Rows.begin() + (row - fixture.Rows.data()));
    }
    const auto got = bdretDecodeOutcome(fixture, c.dataset);
    EXPECT_EQ(got.State, c.state) << c.name;
    EXPECT_EQ(got.Reason, c.reason) << c.name;
    EXPECT_EQ(std::find(got.Sections.begin(), got.Sections.end(), c.dataset) != got.Sections.end(), c.sectionKept)
        << c.name;
  }

  // A dataset the manifest already marks unavailable is left as it is.
  auto fixture = bdretGood();
  fixture.States["store_overview"] = "unavailable";
  // Removes the two store_overview rows, which have to stay first in bdretGood for this to hit the
  // right ones.
  fixture.Rows.erase(fixture.Rows.begin(), fixture.Rows.begin() + 2);
  const auto got = bdretDecodeOutcome(fixture, "store_overview");
  EXPECT_EQ(got.State, "unavailable");
  // The reason Build wrote is kept. The window-row pass would have put
  // "primary_window_rows_missing" here had it treated the dataset as ready.
  EXPECT_EQ(got.Reason, "missing");
}

TEST(BizReportEvidenceDecode, PlanWithoutPeriodSummaryFails) {
  auto fixture = bdretGood();
  // Dropped from both the plan and the rows. Availability rows follow the plan, so the manifest
  // still matches and the failure comes from the absent dataset alone.
  std::erase_if(fixture.Plan.Datasets, [](const auto& d) { return d.Catalog.ID == "store_period_summary"; });
  std::erase_if(fixture.Rows, [](const auto& r) { return r.Section == "store_period_summary"; });
  auto decoded = decodeBusinessDataReportSections(fixture.Plan, fixture.Build());
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(bdretSubreason(decoded.error()),
            "query_dataset_not_planned: frozen plan is missing dataset store_period_summary");
}

TEST(BizReportEvidenceStatement, KeyValuePartsInByteOrder) {
  // The two stamp fields lead and lose their underscore. The other keys follow sorted, and
  // raw_payload is left out.
  const auto record = BdretJSON::parse(R"({
    "visitors": 12, "metric_date": "2026-05-01", "raw_payload": {"x": 1}, "_period_label": "current",
    "_record_type": "daily"
  })");
  EXPECT_EQ(evidenceStatement(record),
            "period_label=current；record_type=daily；metric_date=2026-05-01；visitors=12");

  // Covers the value kinds. Null and empty values are skipped, as is an underscore key other than
  // the two stamps. Byte order puts "Z" (0x5A) before "b" (0x62).
  const auto mixed = BdretJSON::parse(R"({
    "b": "<a&b>", "a": null, "Z": true, "quoted": "\"x\"", "empty": "", "quotes": "\"\"", "list": [1, "二"],
    "obj": {"k": "v"}, "big": 1000000, "rate": 0.05, "_hidden": 1
  })");
  EXPECT_EQ(evidenceStatement(mixed),
            "Z=true；b=\\u003ca\\u0026b\\u003e；big=1000000；list=[1,\"二\"]；obj={\"k\":\"v\"}；"
            "quoted=\\\"x\\；quotes=\\\"\\；rate=0.05");
  // With its one field null and its stamp empty, the record has nothing to state. The item builder
  // leaves such a record out.
  EXPECT_EQ(evidenceStatement(BdretJSON::parse(R"({"a":null,"_period_label":""})")), "");

  // The value text is plain decimal; the statement keeps the JSON encoding.
  const auto amount = BdretJSON::parse(R"({"visitors": 1000000, "gmv_usd": 1500000.5})");
  EXPECT_EQ(reportText(&amount, "visitors"), "1000000");
  EXPECT_EQ(evidenceStatement(amount), "gmv_usd=1500000.5；visitors=1000000");
}

TEST(BizReportEvidenceStatement, LongStatementIsCutAtACharacterBoundary) {
  // Grows 12 bytes at a time and stops at 109 repeats, 1308 bytes, which is past the limit before
  // the keys are added.
  std::string text;
  while (text.size() < 1300) text += "经营数据";  // 3 bytes a character
  const BdretJSON record{{"a", "x"}, {"note", text}};
  const std::string statement = evidenceStatement(record);
  ASSERT_TRUE(statement.ends_with("…"));
  // Removes the marker by its byte length, since the 1200-byte limit applies to the kept text
  // without it.
  const std::string kept = statement.substr(0, statement.size() - std::string("…").size());
  EXPECT_LE(kept.size(), 1200U);
  // The lead "a=x；note=" takes 11 bytes, leaving 1189 for text. That fits 396 characters of 3
  // bytes, so 1199 bytes are kept. A cut at exactly 1200 would split a character.
  EXPECT_GT(kept.size(), 1197U);
  EXPECT_TRUE(jsonstrict::ValidUTF8(kept));
  EXPECT_TRUE(kept.starts_with("a=x；note=经营数据"));

  const BdretJSON exact{{"n", std::string(1198, 'x')}};  // "n=" + 1198 bytes
  // Exactly 1200 bytes is still within the limit, so nothing is cut and no marker is added.
  EXPECT_EQ(evidenceStatement(exact).size(), 1200U);
}

TEST(BizReportEvidenceBuild, ItemsCategoriesAndHeader) {
  auto fixture = bdretGood();
  fixture.Plan.OriginalQuestion = "上周店铺经营怎么样？";
  fixture.Plan.ReportKind = "  ";
  // Blank label and type leave no stamp text in the statement, and the item label falls back to
  // "record". The first record has only a null, so it produces no item.
  fixture.Rows.push_back({"visitor_detail", "", "", R"({"records":[{"visitor_id":null},{"visitor_id":"v2"}]})"});
  // A section name without a category of its own, carried through decoding to show it ends up
  // under data_quality.
  fixture.Rows.push_back({"zz_extra", "current", "", R"({"note":"n"})"});
  const auto result = fixture.Build();
  auto decoded = decodeBusinessDataReportSections(fixture.Plan, result);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  const auto evidence = buildBusinessDataReportEvidence(decoded->Sections, decoded->PeriodStart,
                                                        decoded->PeriodEndExclusive, fixture.Plan, result);
  EXPECT_EQ(evidence.Schema, "business-data-report-evidence/v1");
  EXPECT_EQ(evidence.EvidenceID, "ev-1");
  EXPECT_EQ(evidence.ResultHash, "hash-1");
  EXPECT_EQ(evidence.Question, "上周店铺经营怎么样？");
  EXPECT_EQ(evidence.ReportKind, "analysis");
  EXPECT_EQ(evidence.PeriodStart, bdretWindow(fixture.Plan, "store_period_summary", "primary").Start);
  // The availability section is listed here but gives no items. Its content reaches the evidence
  // through the limitations instead.
  EXPECT_EQ(evidence.AvailableSections,
            (std::vector<std::string>{"availability", "store_overview", "store_period_summary", "traffic_channels",
                                      "visitor_detail", "zz_extra"}));

  std::vector<std::string> ids;
  for (const auto& item : evidence.Items) ids.push_back(item.ID);
  // visitor_detail.1 has nothing to state, so its position stays empty.
  EXPECT_EQ(ids, (std::vector<std::string>{"store_overview.1", "store_overview.2", "store_overview.3",
                                           "store_period_summary.1", "store_period_summary.2",
                                           "store_period_summary.3", "store_period_summary.4",
                                           "traffic_channels.1", "traffic_channels.2", "visitor_detail.2",
                                           "zz_extra.1"}));
  // The number counts records across the whole section, not within a row: the comparison row
  // supplies .1, so the first current day is .2.
  EXPECT_EQ(evidence.Items[1], (ReportEvidenceItem{"store_overview.2", "overview", "store_overview / daily",
                                                               "period_label=current；record_type=daily；"
                                                               "metric_date=2026-05-03；visitors=12"}));
  // The fixed indexes 7, 9 and 10 below follow the ID list checked above, so adding a record to an
  // earlier section shifts them.
  const ReportEvidenceItem* visitor = &evidence.Items[9];
  EXPECT_EQ(visitor->Section, "leads");
  EXPECT_EQ(visitor->Label, "visitor_detail / record");
  EXPECT_EQ(visitor->Statement, "visitor_id=v2");
  EXPECT_EQ(evidence.Items[7].Section, "traffic");
  EXPECT_EQ(evidence.Items[10].Section, "data_quality");
}

TEST(BizReportEvidenceBuild, CategoryOfEverySection) {
  // Category goes by exact name: trade_orders is "leads", while trade_order_items falls to
  // "data_quality".
  const std::pair<std::string, std::string> cases[] = {
      {"store_overview", "overview"},     {"store_period_summary", "overview"}, {"traffic_channels", "traffic"},
      {"traffic_channel", "traffic"},     {"buyer_distribution", "traffic"},    {"product_performance", "products"},
      {"trade_orders", "leads"},          {"visitor_detail", "leads"},          {"account_performance", "leads"},
      {"communication_summary", "leads"}, {"ad_performance", "ads"},            {"trade_order_items", "data_quality"},
  };
  ReportSections sections;
  // Filled by hand, without decoding, so sections the plan does not hold can be tested too.
  for (const auto& [section, category] : cases) sections[section].push_back(BdretJSON{{"v", 1}});
  const auto evidence = buildBusinessDataReportEvidence(sections, "", "", ReportPlan(), {});
  ASSERT_EQ(evidence.Items.size(), std::size(cases));
  for (const auto& item : evidence.Items) {
    // An item ID is the section name, a dot and the position, so the name is what stands before
    // the first dot. The items follow sorted section names, not the table, hence the search.
    const auto section = item.ID.substr(0, item.ID.find('.'));
    const auto it = std::find_if(std::begin(cases), std::end(cases), [&](const auto& c) { return c.first == section; });
    ASSERT_NE(it, std::end(cases)) << item.ID;
    EXPECT_EQ(item.Section, it->second) << item.ID;
  }
}

TEST(BizReportEvidenceBuild, LimitationsInOrderWithoutRepeats) {
  auto fixture = bdretGood();
  // The blank entry must vanish, and the last one also appears in each dataset's catalog below to
  // show it is stated once, at its first place.
  fixture.Plan.AnalysisLimitations = {"不支持竞品对比", "  ", "共享说明"};
  for (auto& planned : fixture.Plan.Datasets) {
    planned.Catalog.Limitations = {planned.Catalog.ID + " 限制", "共享说明"};
  }
  fixture.States["visitor_detail"] = "unavailable";
  fixture.Find("store_period_summary", "comparison", "coverage")->Payload =
      R"({"records":[{"source_state":"ready","returned_rows":0}]})";
  // Relabelling the current days leaves the primary window without rows, which makes
  // store_overview unavailable even though its comparison rows are there.
  fixture.Find("store_overview", "current", "daily")->Label = "comparison";
  const auto result = fixture.Build();
  auto decoded = decodeBusinessDataReportSections(fixture.Plan, result);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  const auto evidence = buildBusinessDataReportEvidence(decoded->Sections, decoded->PeriodStart,
                                                        decoded->PeriodEndExclusive, fixture.Plan, result);
  // Expected order: the plan's own limitations, then those of the datasets, then one line per
  // degraded dataset, then the advertising line.
  std::vector<std::string> want{"不支持竞品对比", "共享说明"};
  for (const auto& planned : fixture.Plan.Datasets) {
    const std::string& id = planned.Catalog.ID;
    // An unavailable dataset does not state its catalog limitations. store_period_summary is only
    // partly affected and keeps its own.
    if (id != "visitor_detail" && id != "store_overview") want.push_back(id + " 限制");
  }
  want.insert(want.end(), {"数据集 store_overview 不可用：primary_window_rows_missing",
                           "数据集 store_period_summary 部分可用：comparison_window_rows_missing",
                           "数据集 visitor_detail 不可用：missing", std::string(bdretAdLine)});
  EXPECT_EQ(evidence.Limitations, want);
  EXPECT_EQ(std::count(evidence.AvailableSections.begin(), evidence.AvailableSections.end(), "store_overview"), 0);

  // A plan with advertising data drops the advertising line.
  auto ads = bdretGood(true);
  const auto adsResult = ads.Build();
  auto adsDecoded = decodeBusinessDataReportSections(ads.Plan, adsResult);
  ASSERT_TRUE(adsDecoded.has_value()) << adsDecoded.error().Text();
  const auto adsEvidence = buildBusinessDataReportEvidence(adsDecoded->Sections, "", "", ads.Plan, adsResult);
  EXPECT_EQ(std::count(adsEvidence.Limitations.begin(), adsEvidence.Limitations.end(), bdretAdLine), 0);
  // Other limitations remain, so the zero count above is not simply the result of an empty list.
  EXPECT_FALSE(adsEvidence.Limitations.empty());
}

TEST(BizReportEvidenceJSON, DocumentOrderAndOmittedLimitations) {
  ReportEvidence evidence;
  // Question is left unset to show it is written as an empty string. Limitations is the key that
  // disappears when empty.
  evidence.EvidenceID = "ev";
  evidence.ResultHash = "h";
  evidence.ReportKind = "weekly";
  evidence.PeriodStart = "2026-05-03";
  evidence.PeriodEndExclusive = "2026-05-10";
  evidence.AvailableSections = {"availability"};
  evidence.Items = {{"store_overview.1", "overview", "store_overview / daily", "visitors=1"}};
  EXPECT_EQ(jsonstrict::Encode(reportEvidenceJSON(evidence)),
            R"({"schema":"business-data-report-evidence/v1","evidence_id":"ev","result_hash":"h","question":"",)"
            R"("report_kind":"weekly","period_start":"2026-05-03","period_end_exclusive":"2026-05-10",)"
            R"("available_sections":["availability"],"items":[{"id":"store_overview.1","section":"overview",)"
            R"("label":"store_overview / daily","statement":"visitors=1"}]})");
  evidence.Limitations = {"l1"};
  // Once filled, the limitations become the last key of the document.
  EXPECT_TRUE(jsonstrict::Encode(reportEvidenceJSON(evidence)).ends_with(R"(,"limitations":["l1"]})"));

  ReportSections sections;
  sections["b"].push_back(BdretJSON{{"v", 1}});
  // Indexing alone creates the section with no records. It is written as an empty array, and
  // before "b" although it was added later.
  sections["a"];
  EXPECT_EQ(jsonstrict::Encode(reportSectionsJSON(sections)), R"({"a":[],"b":[{"v":1}]})");

  auto plan = ReportPlan();
  // Only the outer spaces are removed. The fallback "analysis" applies to a blank kind, as the
  // header test above shows.
  plan.ReportKind = " monthly ";
  EXPECT_EQ(reportKindOf(plan), "monthly");
}

}  // namespace
}  // namespace sellbox::app::businessdata
