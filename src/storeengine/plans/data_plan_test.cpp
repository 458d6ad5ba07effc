// Pins data planning and the plan file: strict and latest-complete date policies, aliases, snapshots and source
// order, planning refusals, round trips through the success envelope and the bare file, reader refusals and their
// exact wording. SaplanPlanFileTest plans traffic_flow and trade_orders over the last seven days as of 2025-06-11,
// and saplanPlanFile writes a plan as the plan command does: enveloped, keys sorted.
#include "storeengine/plans/data_plan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

using SaplanPlanPeriod = LocalStoreAnalyticsRequirementPeriod;
using SaplanPlanWindows = std::vector<LocalStoreAnalyticsHalfOpenWindow>;

// An empty policy behaves as strict: StrictRefusesIncompleteDays passes none and is refused, while
// the same period under latest_complete is moved back and planned. The time zone is left unset
// here too, and the planner then fills in Asia/Shanghai.
LocalStoreAnalyticsDataRequirement saplanPlanReq(std::vector<LocalStoreAnalyticsRequirementNeed> needs,
                                                 std::string policy = "") {
  LocalStoreAnalyticsDataRequirement r;
  r.Schema = std::string(localStoreAnalyticsRequirementSchema);
  r.DatePolicy = std::move(policy);
  r.Needs = std::move(needs);
  return r;
}

// Looks up by catalog id, not by the name a need used, so "traffic_channels" is found where the
// alias "traffic_channel" would give null. The pointer reaches into plan.Datasets: the plan must
// outlive it, and the vector must not be resized while it is held.
const LocalStoreAnalyticsPlannedDataset* saplanPlanFind(const LocalStoreAnalyticsDataPlan& plan, std::string_view id) {
  for (const auto& d : plan.Datasets) {
    if (d.Catalog.ID == id) return &d;
  }
  return nullptr;
}

// The plan as the plan command writes it: a success envelope, sorted keys.
std::string saplanPlanFile(const LocalStoreAnalyticsDataPlan& plan) {
  // Sorting the keys makes the file differ from the declared order that the hash is taken over.
  // The plan still reads back because the reader hashes the decoded plan, not the bytes of the
  // file.
  jsonstrict::Value envelope = jsonstrict::Value::object();
  envelope["success"] = true;
  envelope["data"] = localStoreAnalyticsDataPlanJSON(plan);
  return jsonstrict::Encode(envelope, {.indent = 2, .sort_keys = true});
}

// The members are kind, day count, start and exclusive end; a relative period fills the first two,
// an explicit one the last two. As of 2025-06-11 this one resolves to [2025-06-04, 2025-06-11),
// since the as-of day itself is not counted.
const SaplanPlanPeriod saplanLast7{"last_complete_days", 7, "", ""};

// For traffic_flow, data as of 06-11 is complete only up to 06-10, exclusive. The requested window
// ends at 06-11, one day too late, and strict refuses it instead of moving it.
TEST(SaplanDataPlan, StrictRefusesIncompleteDays) {
  auto plan = planLocalStoreAnalyticsRequirement(saplanPlanReq({{"traffic_flow", saplanLast7, std::nullopt}}), "2025-06-11");
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(storetest::Why(plan.error()), "requirement_data_not_ready");
}

TEST(SaplanDataPlan, LatestCompleteMovesWindowsAndSetsFreshStretch) {
  // The padded as-of date and the mixed-case "Previous_Period" are deliberate: both must be
  // normalized before anything is hashed, which the second planning at the end of this test relies
  // on.
  auto plan = planLocalStoreAnalyticsRequirement(
      saplanPlanReq({{"traffic_flow", saplanLast7, SaplanPlanPeriod{"Previous_Period", 0, "", ""}}}, "latest_complete"),
      " 2025-06-11 ");
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  EXPECT_EQ(plan->Schema, localStoreAnalyticsDataPlanSchema);
  EXPECT_EQ(plan->Timezone, "Asia/Shanghai");
  EXPECT_EQ(plan->AsOf, "2025-06-11");
  // The fallback flag is true because the requested end, 06-11, lies past the latest complete end,
  // 06-10.
  EXPECT_EQ(plan->DateResolution, (LocalStoreAnalyticsDateResolution{"latest_complete", "2025-06-11", "2025-06-10", true}));
  ASSERT_EQ(plan->Datasets.size(), 1u);
  const auto& d = plan->Datasets[0];
  // The previous period has the length of the primary and ends where the primary starts: seven
  // days back from 06-04 is 05-28. Windows are listed by start date, so the comparison comes
  // before the primary.
  EXPECT_EQ(d.RequestedWindows, (SaplanPlanWindows{{"2025-05-28", "2025-06-04", "comparison"},
                                                   {"2025-06-04", "2025-06-11", "primary"}}));
  // Both windows move back by the same single day, so they keep their seven-day length and still
  // meet, now at 06-03.
  EXPECT_EQ(d.Windows, (SaplanPlanWindows{{"2025-05-27", "2025-06-03", "comparison"},
                                          {"2025-06-03", "2025-06-10", "primary"}}));
  // The requirement spans both windows, from the comparison's start to the primary's end. The
  // fresh stretch is the last planned day, 06-09. FreshAfter is midnight in Shanghai at the start
  // of the as-of day: 2025-06-11 00:00 at UTC+8 is 2025-06-10 16:00 UTC.
  EXPECT_EQ(d.CoverageRequirement, (LocalStoreAnalyticsCoverageRequirement{"traffic_flow", "2025-05-27", "2025-06-10",
                                                                           "2025-06-10T16:00:00Z", "2025-06-09",
                                                                           "2025-06-10"}));
  EXPECT_EQ(plan->SourceDatasets, (std::vector<std::string>{"traffic_flow"}));
  EXPECT_EQ(plan->PlanHash.size(), 64u);
  // The stored hash can be recomputed from the finished plan, because the hash field is blanked
  // before encoding and so does not feed into itself.
  EXPECT_EQ(*hashLocalStoreAnalyticsDataPlan(*plan), plan->PlanHash);
  // The same request spelled cleanly must give the same hash. That hash also covers
  // requirement_hash, so the requirement has to be normalized before its own hash is taken, not
  // just before its windows are resolved.
  auto again = planLocalStoreAnalyticsRequirement(
      saplanPlanReq({{"traffic_flow", saplanLast7, SaplanPlanPeriod{"previous_period", 0, "", ""}}}, "latest_complete"),
      "2025-06-11");
  EXPECT_EQ(again->PlanHash, plan->PlanHash);
}

// latest_complete moves a window only when it runs past the complete data. This one ends on 05-08,
// well before 06-10, so it keeps its dates, no fallback is recorded and the three fresh fields
// stay empty together.
TEST(SaplanDataPlan, OldExplicitWindowStaysWithoutFreshFields) {
  auto plan = planLocalStoreAnalyticsRequirement(
      saplanPlanReq({{"traffic_flow", {"", 0, "2025-05-01", "2025-05-08"}, std::nullopt}}, "latest_complete"),
      "2025-06-11");
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  EXPECT_FALSE(plan->DateResolution.FallbackApplied);
  EXPECT_EQ(plan->Datasets[0].CoverageRequirement,
            (LocalStoreAnalyticsCoverageRequirement{"traffic_flow", "2025-05-01", "2025-05-08", "", "", ""}));
}

// No policy is given, yet planning succeeds because the windows end at 06-10 or earlier and
// nothing has to move. The third need repeats the second one's primary period and adds an explicit
// comparison, which exercises the merging of needs for one dataset.
TEST(SaplanDataPlan, AliasesSnapshotsAndSourceOrder) {
  auto plan = planLocalStoreAnalyticsRequirement(
      saplanPlanReq({{"traffic_channel", {"", 0, "2025-06-01", "2025-06-10"}, std::nullopt},
                     {"product_performance", {"", 0, "2025-06-01", "2025-06-10"}, std::nullopt},
                     {"product_performance", {"", 0, "2025-06-01", "2025-06-10"}, SaplanPlanPeriod{"", 0, "2025-05-01", "2025-05-03"}}}),
      "2025-06-11");
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  std::vector<std::string> ids;
  for (const auto& d : plan->Datasets) ids.push_back(d.Catalog.ID);
  // Two requested names become three datasets: traffic_channel resolves to traffic_channels, and
  // product_performance brings product_health_layers with it.
  EXPECT_EQ(ids, (std::vector<std::string>{"product_health_layers", "product_performance", "traffic_channels"}));
  // Source names stay as the needs spelled them, aliases included, but are sorted and listed once:
  // traffic_channel came first in the request and product_performance came twice.
  EXPECT_EQ(plan->SourceDatasets, (std::vector<std::string>{"product_performance", "traffic_channel"}));
  const auto* product = saplanPlanFind(*plan, "product_performance");
  ASSERT_NE(product, nullptr);
  // Both needs' windows, the identical primary once.
  EXPECT_EQ(product->Windows, (SaplanPlanWindows{{"2025-05-01", "2025-05-03", "comparison"},
                                                 {"2025-06-01", "2025-06-10", "primary"}}));
  // A snapshot asks the store only for the last day.
  EXPECT_EQ(product->CoverageRequirement.Start, "2025-06-09");
  EXPECT_EQ(product->CoverageRequirement.EndExclusive, "2025-06-10");
  // Unlike the snapshot above, this dataset must be covered from the start of its window, 06-01.
  // The lookup is dereferenced unchecked and relies on the id list compared earlier in the test.
  EXPECT_EQ(saplanPlanFind(*plan, "traffic_channels")->CoverageRequirement.Start, "2025-06-01");
}

// trade_orders is complete through the day before the as-of date, so its latest end is 06-11
// itself, a day later than for traffic_flow. current_day therefore means 06-10, the last complete
// day, and not 06-11.
TEST(SaplanDataPlan, OneDayDelayKeepsAsOfAsLatestEnd) {
  auto plan = planLocalStoreAnalyticsRequirement(
      saplanPlanReq({{"trade_orders", {"current_day", 0, "", ""}, std::nullopt}}, "latest_complete"), "2025-06-11");
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  EXPECT_EQ(plan->DateResolution.LatestCompleteEndExclusive, "2025-06-11");
  ASSERT_EQ(plan->Datasets.size(), 2u);
  // trade_orders also plans its items dataset. That one sorts first because '_' comes before 's'
  // in byte order.
  EXPECT_EQ(plan->Datasets[0].Catalog.ID, "trade_order_items");
  EXPECT_EQ(plan->Datasets[1].Windows, (SaplanPlanWindows{{"2025-06-10", "2025-06-11", "primary"}}));
}

TEST(SaplanDataPlan, PlanningRefusals) {
  // One more than the limit of 32; the needs are identical, so this also shows that repeats are
  // counted before any merging.
  std::vector<LocalStoreAnalyticsRequirementNeed> many(33, {"traffic_flow", saplanLast7, std::nullopt});
  struct Case {
    LocalStoreAnalyticsDataRequirement req;
    std::string asOf, subreason, message;
  };
  auto badSchema = saplanPlanReq({{"traffic_flow", saplanLast7, std::nullopt}});
  // The schema is matched exactly. A trailing space is enough to refuse it, whereas the as-of date
  // is trimmed.
  badSchema.Schema += " ";
  auto badZone = saplanPlanReq({{"traffic_flow", saplanLast7, std::nullopt}});
  badZone.Timezone = "Mars/Base";
  // Some rows hold a finer rule. "2025-6-11" fails because months need two digits. The unknown
  // dataset is quoted in the message with its leading space kept and its quote escaped.
  // previous_period cannot be a primary, as it has nothing to be measured from. "ads" is reported
  // under its catalog id, ad_performance, and its 120 days exceed that dataset's 90.
  const std::vector<Case> cases = {
      {badSchema, "2025-06-11", "requirement_schema_invalid", "unsupported requirement schema"},
      {saplanPlanReq({}), "2025-06-11", "requirement_needs_invalid", "needs must contain 1-32 entries"},
      {saplanPlanReq(many), "2025-06-11", "requirement_needs_invalid", "needs must contain 1-32 entries"},
      {badZone, "2025-06-11", "requirement_timezone_invalid", "timezone is invalid"},
      {saplanPlanReq({{"traffic_flow", saplanLast7, std::nullopt}}), "2025-6-11", "requirement_as_of_invalid",
       "as-of must use YYYY-MM-DD"},
      {saplanPlanReq({{"traffic_flow", saplanLast7, std::nullopt}}, "newest"), "2025-06-11",
       "requirement_date_policy_invalid", "date_policy must be strict or latest_complete"},
      {saplanPlanReq({{" Ads\"", saplanLast7, std::nullopt}}), "2025-06-11", "requirement_dataset_unknown",
       R"(unknown dataset " Ads\"")"},
      {saplanPlanReq({{"traffic_flow", {"previous_period", 0, "", ""}, std::nullopt}}), "2025-06-11",
       "requirement_comparison_invalid", "previous_period requires a primary period"},
      {saplanPlanReq({{"ads", {"last_complete_days", 120, "", ""}, std::nullopt}}, "latest_complete"), "2025-06-11",
       "requirement_span_exceeded", "dataset ad_performance exceeds the 90-day maximum span"},
  };
  for (const auto& c : cases) {
    auto got = planLocalStoreAnalyticsRequirement(c.req, c.asOf);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(storetest::Why(got.error()), c.subreason);
    EXPECT_EQ(got.error().Find()->Message, c.message);
  }
}

// Datasets come out as trade_order_items, trade_orders, traffic_flow, and the tests index them in
// that order. One end date is shared by the whole plan: trade_orders alone could reach 06-11, but
// traffic_flow holds all three back to 06-10, giving [2025-06-03, 2025-06-10).
class SaplanPlanFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = planLocalStoreAnalyticsRequirement(
        saplanPlanReq({{"traffic_flow", saplanLast7, std::nullopt}, {"trade_orders", saplanLast7, std::nullopt}},
                      "latest_complete"),
        "2025-06-11");
    // A fatal failure here returns before the result is dereferenced, and GoogleTest then skips
    // the test body, so no test runs on an empty plan.
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    plan = *made;
  }
  // Tests copy this before changing it, so that each case differs from a valid plan in one
  // respect.
  LocalStoreAnalyticsDataPlan plan;
};

TEST_F(SaplanPlanFileTest, RoundTripsThroughEnvelopeAndBareFile) {
  auto read = decodeLocalStoreAnalyticsDataPlan(saplanPlanFile(plan));
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(*read, plan);
  auto bare = decodeLocalStoreAnalyticsDataPlan(jsonstrict::Encode(localStoreAnalyticsDataPlanJSON(plan)));
  ASSERT_TRUE(bare.has_value()) << bare.error().Text();

  // The hash is compared without regard to letter case. The cast to unsigned char is needed
  // because toupper is undefined for negative char values.
  auto upper = plan;
  for (auto& ch : upper.PlanHash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(decodeLocalStoreAnalyticsDataPlan(saplanPlanFile(upper)).has_value());

  // Binding changes the hash, as the namespace is part of the hashed content, and the bound copy
  // must pass the reader by itself. A namespace that is blank after trimming is refused.
  auto bound = bindLocalStoreAnalyticsPlanNamespace(plan, "  shop_ns ");
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->Namespace, "shop_ns");
  EXPECT_NE(bound->PlanHash, plan.PlanHash);
  EXPECT_TRUE(decodeLocalStoreAnalyticsDataPlan(saplanPlanFile(*bound)).has_value());
  EXPECT_EQ(storetest::Why(bindLocalStoreAnalyticsPlanNamespace(plan, "  ").error()), "plan_namespace_invalid");
}

TEST_F(SaplanPlanFileTest, ReaderRefusals) {
  // Recomputes the hash after an edit, so that a mismatch cannot be the reason for refusal and the
  // check under test has to catch the fault. The cases added without it are the ones that expect
  // the mismatch.
  auto rehash = [](LocalStoreAnalyticsDataPlan p) {
    p.PlanHash = *hashLocalStoreAnalyticsDataPlan(p);
    return p;
  };
  struct Case {
    std::string name, text, subreason;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, const LocalStoreAnalyticsDataPlan& p, std::string sub) {
    cases.push_back({std::move(name), saplanPlanFile(p), std::move(sub)});
  };
  auto edited = plan;
  // The window is still a valid interval, now [06-02, 06-10), so nothing but the hash gives the
  // edit away.
  edited.Datasets[0].Windows[0].Start = "2025-06-02";
  add("edited window", edited, "prepare_plan_hash_mismatch");
  auto question = plan;
  // The question has no effect on the windows but is bound by the hash all the same.
  question.OriginalQuestion = "why?";
  add("question added", question, "prepare_plan_hash_mismatch");
  auto ns = plan;
  // Setting the field directly is not enough; bindLocalStoreAnalyticsPlanNamespace also renews the
  // hash.
  ns.Namespace = "other";
  add("namespace unbound", ns, "prepare_plan_hash_mismatch");
  auto shortHash = plan;
  shortHash.PlanHash = "abc";
  add("short hash", shortHash, "prepare_plan_hash_mismatch");
  auto oldCatalog = plan;
  // The plan carries a copy of its catalog entry, which must equal the current one. A matching
  // hash does not help a plan made against other catalog values.
  oldCatalog.Datasets[0].Catalog.MaxSpanDays += 1;
  add("catalog changed", rehash(oldCatalog), "prepare_plan_catalog_mismatch");
  auto schema = plan;
  schema.CatalogSchema = "local-store-analytics-dataset-catalog/v1";
  add("catalog schema", rehash(schema), "prepare_plan_schema_invalid");
  auto repeated = plan;
  // The copy lands after traffic_flow, so it breaks the ascending id order as well as uniqueness.
  repeated.Datasets.push_back(repeated.Datasets[0]);
  add("repeated dataset", rehash(repeated), "prepare_plan_dataset_invalid");
  auto coverage = plan;
  // This names a dataset that is in the plan, but not the one the requirement belongs to: entry 0
  // is trade_order_items, and the two ids must agree.
  coverage.Datasets[0].CoverageRequirement.Dataset = "traffic_flow";
  add("coverage id", rehash(coverage), "prepare_plan_dataset_invalid");
  auto empty = plan;
  empty.Datasets.clear();
  add("no datasets", rehash(empty), "prepare_plan_dataset_invalid");
  auto badWindow = plan;
  // With an exclusive end, equal dates make a window of no days.
  badWindow.Datasets[0].Windows[0].EndExclusive = badWindow.Datasets[0].Windows[0].Start;
  add("empty window", rehash(badWindow), "prepare_plan_invalid");
  auto asOf = plan;
  // The requested date must repeat the plan's AsOf, 2025-06-11.
  asOf.DateResolution.RequestedAsOf = "2025-06-10";
  add("requested as-of", rehash(asOf), "prepare_plan_invalid");
  auto policy = plan;
  // The reader takes the policy in its exact lowercase form.
  policy.DateResolution.Policy = "Strict";
  add("policy", rehash(policy), "prepare_plan_invalid");
  cases.push_back({"failed envelope", R"({"success":false,"error":{"message":"x"}})", "prepare_plan_failed_output"});
  // The presence of an error key marks failed output, even when its value is null and there is no
  // success key.
  cases.push_back({"null error", R"({"error":null})", "prepare_plan_failed_output"});
  // The plan itself is valid here; a second JSON value after it is what gets refused.
  cases.push_back({"trailing", jsonstrict::Encode(localStoreAnalyticsDataPlanJSON(plan)) + " {}", "prepare_plan_invalid"});
  cases.push_back({"array", "[]", "prepare_plan_invalid"});
  {
    // The hash is taken over the decoded plan, which has no place for an unknown key, so it could
    // not reveal this edit. Decoding has to refuse such keys itself, at nested levels too.
    auto v = localStoreAnalyticsDataPlanJSON(plan);
    v["datasets"][0]["catalog"]["extra"] = 1;
    cases.push_back({"unknown catalog key", jsonstrict::Encode(v), "prepare_plan_invalid"});
  }
  for (const auto& c : cases) {
    auto got = decodeLocalStoreAnalyticsDataPlan(c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(storetest::Why(got.error()), c.subreason) << c.name << ": " << got.error().Text();
  }
}

TEST_F(SaplanPlanFileTest, SummaryAndCoverageRequest) {
  auto summary = summarizeLocalStoreAnalyticsDataPlan(" plans/plan.json ", plan);
  EXPECT_EQ(summary.PlanPath, "plans/plan.json");
  EXPECT_EQ(summary.Datasets, (std::vector<std::string>{"trade_order_items", "trade_orders", "traffic_flow"}));
  EXPECT_EQ(summary.NextAction, localStoreAnalyticsPlanNextAction);
  auto request = buildLocalStoreAnalyticsCoverageRequestWithOutputPath(" out/coverage.json", plan);
  // The fixture's plan has no namespace, so the request falls back to the default one.
  EXPECT_EQ(request.Namespace, "veltrix_store");
  // Using the plan hash as request id ties the request to the exact plan content: the same plan
  // gives the same id.
  EXPECT_EQ(request.RequestID, plan.PlanHash);
  EXPECT_EQ(request.OutputPath, "out/coverage.json");
  ASSERT_EQ(request.Requirements.size(), 3u);
  // Requirements follow the plan's dataset order, so index 2 is traffic_flow here and in the JSON
  // below.
  EXPECT_EQ(request.Requirements[2], plan.Datasets[2].CoverageRequirement);
  auto json = localStoreAnalyticsCoverageRequestJSON(request);
  EXPECT_EQ(json["schema"], "local-data-coverage-request/v1");
  ASSERT_EQ(json["requirements"].size(), 3u);
  EXPECT_EQ(json["requirements"][2]["fresh_after"], "2025-06-10T16:00:00Z");
}

TEST(SaplanDataPlanBounds, WindowBounds) {
  // The primary is listed first on purpose: the start comes from the second window and the end
  // from the first, so taking the first start and the last end would fail. Comparing as text is
  // sound because zero-padded YYYY-MM-DD dates sort in calendar order.
  auto ok = localStoreAnalyticsHalfOpenWindowBounds(
      {{"2025-06-03", "2025-06-10", "primary"}, {"2025-05-27", "2025-06-03", "comparison"}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Start, "2025-05-27");
  EXPECT_EQ(ok->EndExclusive, "2025-06-10");
  struct Case {
    SaplanPlanWindows windows;
    std::string message;
  };
  // An end that equals the start and an end that is missing are both reported as an invalid end;
  // an empty list has its own message.
  const std::vector<Case> cases = {
      {{}, "planned requested windows are missing"},
      {{{"2025-6-1", "2025-06-10", "primary"}}, "planned requested window start is invalid"},
      {{{"2025-06-10", "2025-06-10", "primary"}}, "planned requested window end is invalid"},
      {{{"2025-06-01", "", "primary"}}, "planned requested window end is invalid"},
  };
  for (const auto& c : cases) {
    auto got = localStoreAnalyticsHalfOpenWindowBounds(c.windows);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().Find()->Message, c.message);
    EXPECT_EQ(storetest::Why(got.error()), "prepare_plan_invalid");
  }
}

TEST_F(SaplanPlanFileTest, StoredBytesStayAsTheyAre) {
  // Fills the optional members so that their keys appear in the expected text; empty ones would be
  // left out. The hash depends on this encoding, so renaming or reordering a key would make plan
  // files already written fail their hash check.
  auto full = plan;
  full.Namespace = "ns";
  full.OriginalQuestion = "why?";
  full.AnalysisLimitations = {"one", "two"};
  full.ReportKind = "weekly";
  // Keeps trade_order_items alone, while the source names still list both requested datasets; the
  // reader accepts that further down.
  full.Datasets.resize(1);
  full.Datasets[0].RequestedWindows = {{"2025-06-01", "2025-06-04", "requested"}};
  full.Datasets[0].CoverageRequirement.FreshAfter = "2025-06-10T00:00:00Z";
  full.Datasets[0].CoverageRequirement.FreshStart = "2025-06-09";
  full.Datasets[0].CoverageRequirement.FreshEndExclusive = "2025-06-10";
  auto v = localStoreAnalyticsDataPlanJSON(full);
  // Replaces the catalog entry in the JSON copy to keep the expected text short; the plan itself
  // is untouched. The hashes below still cover the real entry, so a change to that catalog entry
  // changes them.
  v["datasets"][0]["catalog"] = "CATALOG";
  // The plan_hash in this text is still the fixture's, as the edits above have not been hashed
  // yet.
  EXPECT_EQ(jsonstrict::Encode(v), R"({"schema":"local-store-analytics-data-plan/v1","plan_hash":"547e5afb98d835aff357efd2fca22f244dd9be9732653b3e12df5c93ae2b65da","namespace":"ns","catalog_schema":"local-store-analytics-dataset-catalog/v2","requirement_hash":"3e3e5197b678cc833c8600c4754dd40399c1fdb2984db48292b415b14aadab64","timezone":"Asia/Shanghai","as_of":"2025-06-11","date_resolution":{"policy":"latest_complete","requested_as_of":"2025-06-11","latest_complete_end_exclusive":"2025-06-10","fallback_applied":true},"source_datasets":["traffic_flow","trade_orders"],"datasets":[{"catalog":"CATALOG","requested_windows":[{"start":"2025-06-01","end_exclusive":"2025-06-04","purpose":"requested"}],"windows":[{"start":"2025-06-03","end_exclusive":"2025-06-10","purpose":"primary"}],"coverage_requirement":{"dataset":"trade_order_items","start":"2025-06-09","end_exclusive":"2025-06-10","fresh_after":"2025-06-10T00:00:00Z","fresh_start":"2025-06-09","fresh_end_exclusive":"2025-06-10"}}],"original_question":"why?","analysis_limitations":["one","two"],"report_kind":"weekly"})");
  EXPECT_EQ(hashLocalStoreAnalyticsDataPlan(full).value(), "ea56a1e66dad607dd413a7ccd3a4eae4fdd8ccd2ef6a35881e6d968fce6438be");
  // Must come before decoding, or the reader would refuse the edited plan for its old hash.
  full.PlanHash = hashLocalStoreAnalyticsDataPlan(full).value();
  auto back = decodeLocalStoreAnalyticsDataPlan(jsonstrict::Encode(localStoreAnalyticsDataPlanJSON(full)));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, full);
  // With a namespace set in the plan, the request uses it instead of the default.
  EXPECT_EQ(jsonstrict::Encode(localStoreAnalyticsCoverageRequestJSON(buildLocalStoreAnalyticsCoverageRequestWithOutputPath("out.json", full))), R"({"schema":"local-data-coverage-request/v1","namespace":"ns","request_id":"ea56a1e66dad607dd413a7ccd3a4eae4fdd8ccd2ef6a35881e6d968fce6438be","output_path":"out.json","requirements":[{"dataset":"trade_order_items","start":"2025-06-09","end_exclusive":"2025-06-10","fresh_after":"2025-06-10T00:00:00Z","fresh_start":"2025-06-09","fresh_end_exclusive":"2025-06-10"}]})");
  EXPECT_EQ(jsonstrict::Encode(localStoreAnalyticsDataPlanSummaryJSON(summarizeLocalStoreAnalyticsDataPlan("p.json", full))), R"({"schema":"local-store-analytics-data-plan/v1","plan_hash":"ea56a1e66dad607dd413a7ccd3a4eae4fdd8ccd2ef6a35881e6d968fce6438be","timezone":"Asia/Shanghai","as_of":"2025-06-11","date_resolution":{"policy":"latest_complete","requested_as_of":"2025-06-11","latest_complete_end_exclusive":"2025-06-10","fallback_applied":true},"plan_path":"p.json","datasets":["trade_order_items"],"next_action":"Run sellbox workflow local-store-analytics prepare with --plan set to plan_path; do not call local_data_check_coverage or reconstruct requirements."})");
}

// The reader's own words for each fault, after "plan file is invalid: ".
TEST_F(SaplanPlanFileTest, FaultsAreWordedAsBefore) {
  // These inputs lack nearly the whole plan, yet the message names the wrong type or unknown key,
  // so such faults are reported ahead of missing content. A bad list element is reported under the
  // list's name without an index, and an unknown key by its bare name without a path. The top
  // level is called "plan".
  const std::pair<std::string, std::string> cases[] = {
      {R"([])", "json: cannot unmarshal array into field plan of type object"},
      {R"("x")", "json: cannot unmarshal string into field plan of type object"},
      {R"({"schema":1})", "json: cannot unmarshal number into field schema of type string"},
      {R"({"extra":1})", R"(json: unknown field "extra")"},
      {R"({"source_datasets":"x"})", "json: cannot unmarshal string into field source_datasets of type list"},
      {R"({"source_datasets":[1]})", "json: cannot unmarshal number into field source_datasets of type string"},
      {R"({"date_resolution":[]})", "json: cannot unmarshal array into field date_resolution of type object"},
      {R"({"date_resolution":{"x":1}})", R"(json: unknown field "x")"},
      {R"({"date_resolution":{"fallback_applied":"yes"}})", "json: cannot unmarshal string into field fallback_applied of type bool"},
      {R"({"date_resolution":{"policy":2}})", "json: cannot unmarshal number into field policy of type string"},
      {R"({"datasets":{}})", "json: cannot unmarshal object into field datasets of type list"},
      {R"({"datasets":[null]})", "json: cannot unmarshal null into field datasets of type object"},
      {R"({"datasets":[3]})", "json: cannot unmarshal number into field datasets of type object"},
      {R"({"datasets":[{"x":1}]})", R"(json: unknown field "x")"},
      {R"({"datasets":[{"catalog":[]}]})", "json: cannot unmarshal array into field catalog of type object"},
      {R"({"datasets":[{"catalog":{"x":1}}]})", R"(json: unknown field "x")"},
      {R"({"datasets":[{"windows":{}}]})", "json: cannot unmarshal object into field windows of type list"},
      {R"({"datasets":[{"windows":[null]}]})", "json: cannot unmarshal null into field windows of type object"},
      {R"({"datasets":[{"requested_windows":[1]}]})", "json: cannot unmarshal number into field requested_windows of type object"},
      {R"({"datasets":[{"windows":[{"x":1}]}]})", R"(json: unknown field "x")"},
      {R"({"datasets":[{"windows":[{"start":1}]}]})", "json: cannot unmarshal number into field start of type string"},
      {R"({"datasets":[{"coverage_requirement":1}]})", "json: cannot unmarshal number into field coverage_requirement of type object"},
      {R"({"datasets":[{"coverage_requirement":{"x":1}}]})", R"(json: unknown field "x")"},
      {R"({"datasets":[{"coverage_requirement":{"fresh_after":1}}]})", "json: cannot unmarshal number into field fresh_after of type string"},
      {R"({"analysis_limitations":[{}]})", "json: cannot unmarshal object into field analysis_limitations of type string"},
  };
  for (const auto& [input, want] : cases) {
    auto got = decodeLocalStoreAnalyticsDataPlan(input);
    ASSERT_FALSE(got.has_value()) << input;
    EXPECT_EQ(got.error().Find()->Message, "plan file is invalid: " + want) << input;
  }
  // Nulls read as empty members.
  auto v = localStoreAnalyticsDataPlanJSON(plan);
  // A null member counts as empty, and so does a null in a list of strings. A null in a list of
  // objects is an error, as the datasets and windows rows above show.
  v["original_question"] = nullptr;
  v["datasets"][0]["requested_windows"] = nullptr;
  v["datasets"][0]["windows"][0]["purpose"] = nullptr;
  v["source_datasets"].push_back(nullptr);
  auto nulls = decodeLocalStoreAnalyticsDataPlan(jsonstrict::Encode(v));
  ASSERT_FALSE(nulls.has_value());
  // Reaching the hash check shows that decoding accepted the nulls. The mismatch follows because
  // the emptied members, such as the lost "primary" purpose, encode differently from the plan that
  // was hashed.
  EXPECT_EQ(nulls.error().Find()->Subreason, "prepare_plan_hash_mismatch");
}

}  // namespace
}  // namespace sellbox::storeengine
