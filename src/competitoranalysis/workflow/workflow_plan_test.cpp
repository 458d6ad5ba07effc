/*
 * Checks the plan's written bytes, its validation texts, the accessor defaults and the delivery
 * override. The tests start mostly from the shared StorePlan fixture, a valid full_report plan in
 * store mode with count 2 and scope veltrix_only, and change as little as needed to reach one
 * rule. Validation stops at the first failure, so an expected text also pins the order of the
 * checks. A change to the fixture can therefore move a case to another rule.
 */
#include "competitoranalysis/workflow/workflow_plan.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_test_fixtures.hpp"

namespace sellbox::competitoranalysis {
namespace {

using workflowtest::StorePlan;

// Turns the result into plain text, with "" for a valid plan, so that one comparison covers both
// outcomes and a failing test prints the actual message.
std::string planTestCheck(const WorkflowPlan& plan) {
  auto ok = ValidateCompetitorWorkflowPlan(plan);
  return ok ? std::string() : ok.error().Text();
}

// A data_summary plan of the fixture: no renderers, no Wexo, its modules out.
WorkflowPlan planTestSummary() {
  // The level, the renderers and the excluded modules have to change together, or the plan would
  // fail on a rule that the calling case is not about.
  WorkflowPlan plan = StorePlan();
  plan.OutputLevel = "data_summary";
  plan.Renderers.clear();
  // The capital in "Homepage" is deliberate input: a valid result shows that the excluded modules
  // are normalised before they are compared.
  plan.Modules.Exclude = {"Homepage", "listing", "cross_platform"};
  return plan;
}

TEST(WorkflowPlan, FileBytesRoundTrip) {
  // The fixture is what the writer writes: member order, omitted members and
  // empty required lists as null are all part of the file.
  EXPECT_EQ(competitorJSONBytes(WorkflowPlanJSON(StorePlan())), workflowtest::kStorePlanJSON);
  EXPECT_EQ(planTestCheck(StorePlan()), "");

  // The count is a string where the field is an integer, and that is what makes the reading fail.
  // The schema "x" plays no part, because decoding does not check it.
  auto doc = jsonstrict::Decode(R"({"schema_version":"x","parameters":{"count":"2"}})");
  auto bad = DecodeWorkflowPlan(*doc);
  ASSERT_FALSE(bad.has_value());
}

// Each case edits a fresh fixture and names the exact error, or "" when the edited plan must still
// pass. The texts are compared in full, so rewording a message means changing it here as well.
TEST(WorkflowPlan, ValidationOrderAndTexts) {
  using Edit = std::function<void(WorkflowPlan&)>;
  struct Case {
    const char* label;
    Edit edit;
    std::string error;  // "" = valid
  };
  const std::vector<Case> cases = {
      {"blank level is full_report", [](WorkflowPlan& p) { p.OutputLevel = " "; }, ""},
      {"v2 schema", [](WorkflowPlan& p) { p.SchemaVersion = " competitor_workflow_plan/v2 "; }, ""},
      {"schema", [](WorkflowPlan& p) { p.SchemaVersion = "v3"; },
       R"(workflow plan schema_version must be "competitor_workflow_plan/v1" or "competitor_workflow_plan/v2")"},
      {"run id", [](WorkflowPlan& p) { p.RunID = "  "; }, "workflow plan run_id is required"},
      {"browser task -1", [](WorkflowPlan& p) { p.BrowserTaskVersion = -1; },
       "unsupported competitor workflow browser_task_version -1"},
      {"browser task 3", [](WorkflowPlan& p) { p.BrowserTaskVersion = 3; },
       "unsupported competitor workflow browser_task_version 3"},
      {"mode", [](WorkflowPlan& p) { p.Mode = "shop"; }, R"(unsupported competitor workflow mode "shop")"},
      {"level", [](WorkflowPlan& p) { p.OutputLevel = "Brief"; },
       R"(unsupported competitor workflow output_level "Brief")"},
      {"mode not allowed, quoted as written",
       [](WorkflowPlan& p) {
         // Replaces the fixture, since full_report allows all three modes and could not show this
         // error.
         p = planTestSummary();
         // Normalises to "product", a known mode, so the general mode check passes and the level's
         // own list refuses it. The trailing space and capitals must survive in the message.
         p.Mode = "PRODUCT ";
       },
       R"(workflow output_level "data_summary" is not supported with mode "PRODUCT ")"},
      {"count", [](WorkflowPlan& p) { p.Parameters.Count = 6; }, "workflow plan count must be between 1 and 5"},
      {"negative analysis", [](WorkflowPlan& p) { p.Parameters.AnalysisCount = -1; },
       "workflow plan selection_count and analysis_count must be non-negative"},
      {"no selection step: any mode word", [](WorkflowPlan& p) { p.Parameters.SelectionMode = "Whatever"; }, ""},
      {"analysis above selection",
       [](WorkflowPlan& p) {
         // Assigns right to left, so target and count both become 5 and the rule that they must be
         // equal stays satisfied.
         p.Parameters.Count = p.Parameters.PlatformTargets["veltrix"] = 5;
         p.Parameters.SelectionCount = 4;
         // Equals count and is within 1 to 5, so the only broken part is that 5 exceeds the
         // selection of 4.
         p.Parameters.AnalysisCount = 5;
       },
       "workflow plan analysis_count must equal count and be between 1 and min(selection_count, 5)"},
      {"selection 5 analysis 3",
       [](WorkflowPlan& p) {
         // The valid counterpart of the case above: analysis 3 equals count 3 and stays below
         // selection 5.
         p.Parameters.Count = p.Parameters.PlatformTargets["veltrix"] = 3;
         p.Parameters.SelectionCount = 5;
         p.Parameters.AnalysisCount = 3;
         p.Parameters.SelectionMode = "custom";
         // Has to be spelled out: with a selection count set, a full_report plan accepts no other
         // purpose and no blank one.
         p.Parameters.SelectionPurpose = "full_report";
       },
       ""},
      {"rankings repeat after case folding",
       [](WorkflowPlan& p) {
         p.Parameters.SelectionCount = 2;
         // Matches the fixture's count of 2, so the analysis rule passes and the rankings are
         // reached.
         p.Parameters.AnalysisCount = 2;
         p.Parameters.SelectionMode = "rankings";
         p.Parameters.SelectionPurpose = "full_report";
         // Both entries become "gmv". The first is stored, the second is refused as a repeat, and
         // the message shows the normalised word.
         p.Parameters.RequiredRankings = {"GMV", " gmv"};
       },
       R"(invalid or duplicate required ranking "gmv")"},
      {"full report purpose",
       [](WorkflowPlan& p) {
         p.Parameters.SelectionCount = 2;
         p.Parameters.AnalysisCount = 2;
         p.Parameters.SelectionMode = "custom";
         // A known purpose, so it passes the check of the word itself and fails only against the
         // full_report level.
         p.Parameters.SelectionPurpose = "delivery";
       },
       "full_report workflow requires selection_purpose full_report"},
      {"store list limit elsewhere", [](WorkflowPlan& p) { p.Parameters.StoreListLimit = 10; },
       "workflow plan store_list_limit is only supported for store_list"},
      {"bound own store with explicit baseline", [](WorkflowPlan& p) { p.Parameters.IncludeBoundOwnStoreData = true; },
       "bound own-store data is supported only by full_report without an explicit own-store URL"},
      {"missing veltrix target counts as 0", [](WorkflowPlan& p) { p.Parameters.PlatformTargets.erase("veltrix"); },
       "workflow platform target veltrix=0 must equal count=2"},
      {"requested and excluded",
       [](WorkflowPlan& p) {
         // The fixture already excludes wexo, so requesting it creates the overlap. That is
         // reported before the scope rule, which this list would break as well.
         p.Parameters.RequestedPlatforms = {"veltrix", "wexo"};
       },
       R"(platform "wexo" cannot be both requested and excluded)"},
      {"veltrix only needs wexo excluded", [](WorkflowPlan& p) { p.Parameters.ExcludedPlatforms.clear(); },
       "veltrix_only requires requested=[veltrix], excluded=[wexo], and target wexo=0"},
      {"default cross platform",
       [](WorkflowPlan& p) {
         // All four edits are needed for a valid plan: this scope wants both platform lists empty
         // and a wexo target of exactly 1.
         p.Parameters.PlatformScope = "default_cross_platform";
         p.Parameters.RequestedPlatforms.clear();
         p.Parameters.ExcludedPlatforms.clear();
         p.Parameters.PlatformTargets["wexo"] = 1;
       },
       ""},
      {"scope compared exactly", [](WorkflowPlan& p) { p.Parameters.PlatformScope = "Veltrix_only"; },
       R"(unsupported workflow platform scope "Veltrix_only")"},
      {"store mode without baseline", [](WorkflowPlan& p) { p.Parameters.OwnStoreURL = " "; },
       "store mode requires one explicit own-store baseline URL"},
      {"product mode with category",
       [](WorkflowPlan& p) {
         p.Mode = "product";
         // Count and product URL are made right for product mode, so what remains wrong is the
         // category input left from the fixture. The fixture's own-store baseline would be refused
         // too, but that check comes later.
         p.Parameters.Count = p.Parameters.PlatformTargets["veltrix"] = 1;
         p.Parameters.ProductURL = "https://x.en.veltrix.com/product/1.html";
       },
       "product mode requires exactly one product URL and no category or competitor store URLs"},
      {"benchmark baseline flag",
       [](WorkflowPlan& p) {
         p.Mode = "benchmark";
         // Only the flag is cleared. The URL stays, because the fixture needs one for store mode,
         // and the two no longer agree.
         p.Parameters.IncludeOwnStore = false;
       },
       "include_own_store must match the presence of own_store_url"},
      {"competitor URL count",
       [](WorkflowPlan& p) {
         p = planTestSummary();
         // Three entries against a count of 2. Their content does not matter, as the validation
         // only counts them.
         p.Parameters.CompetitorURLs = {"a", "b", "c"};
       },
       "explicit competitor URL count must match the workflow plan count"},
      {"store list takes any URL count",
       [](WorkflowPlan& p) {
         // Starts from the summary plan because store_list also refuses renderers. The excluded
         // modules are then replaced by the six of the store_list row.
         p = planTestSummary();
         p.OutputLevel = "store_list";
         p.Modules.Exclude = {"buyer_profile", "product_richness", "top_products",
                              "homepage",      "listing",          "cross_platform"};
         // Seven URLs pass with a count of 2, more than count itself could ever be, since its
         // upper bound is 5.
         p.Parameters.CompetitorURLs = {"a", "b", "c", "d", "e", "f", "g"};
       },
       ""},
      {"wexo on a lightweight level",
       [](WorkflowPlan& p) {
         p = planTestSummary();
         // The platform settings are valid in themselves, so the platform check passes and the
         // error comes from the level, which has no cross-platform part.
         p.Parameters.PlatformScope = "default_cross_platform";
         p.Parameters.RequestedPlatforms.clear();
         p.Parameters.ExcludedPlatforms.clear();
         p.Parameters.PlatformTargets["wexo"] = 1;
       },
       R"(workflow output_level "data_summary" does not support cross-platform evidence)"},
      {"title", [](WorkflowPlan& p) { p.ReportTitle = ""; }, "workflow plan report_title and report_stem are required"},
      {"market effect is case-sensitive",
       [](WorkflowPlan& p) {
         p.Parameters.TargetMarket = "US";
         // Differs from the accepted word only by its capital letter. Modes and levels are folded,
         // but this field is not.
         p.Parameters.TargetMarketEffect = "Analysis_focus";
       },
       "Workflow v1 target_market is analysis_focus only and is not applied as a supplier selection filter"},
      {"effect without market", [](WorkflowPlan& p) { p.Parameters.SelectionFilterApplied = true; },
       "workflow plan without target_market must not claim a market effect or selection filter"},
      {"stem with a slash", [](WorkflowPlan& p) { p.ReportStem = "a/b"; },
       "workflow plan report_stem must be one safe filename stem"},
      {"stem untrimmed", [](WorkflowPlan& p) { p.ReportStem = "a "; },
       "workflow plan report_stem must be one safe filename stem"},
      {"include set",
       [](WorkflowPlan& p) {
         // Two entries against the single expected one, so the set fails on its size.
         p.Modules.Include = {"default", "default"};
       },
       "workflow plan requires the CLI-owned default module set"},
      {"exclude repeat",
       [](WorkflowPlan& p) {
         p = planTestSummary();
         // Has three entries like the data_summary row, so the size matches and the repeated
         // "homepage" is what fails.
         p.Modules.Exclude = {"homepage", "homepage", "listing"};
       },
       R"(workflow output_level "data_summary" has an invalid module boundary)"},
      {"full report excludes nothing", [](WorkflowPlan& p) { p.Modules.Exclude = {"listing"}; },
       R"(workflow output_level "full_report" has an invalid module boundary)"},
      {"renderers",
       [](WorkflowPlan& p) {
         // Leaves out xlsx. A full report needs the complete set, not just some of it.
         p.Renderers = {"md", "html"};
       },
       "full_report requires exactly the md, html, and xlsx renderers"},
      {"renderers on a lightweight level",
       [](WorkflowPlan& p) {
         p = planTestSummary();
         // Even one valid renderer name is too many for a level without formal renderers.
         p.Renderers = {"md"};
       },
       R"(workflow output_level "data_summary" must not request formal renderers)"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that an edit cannot leak into the next one.
    WorkflowPlan plan = StorePlan();
    c.edit(plan);
    EXPECT_EQ(planTestCheck(plan), c.error) << c.label;
  }
}

// The accessors are called on plans that would not pass validation, which shows that they fall
// back on their own and do not depend on it.
TEST(WorkflowPlan, AccessorDefaults) {
  WorkflowPlan plan = StorePlan();
  plan.OutputLevel = " Store_List ";
  // No known mode, yet the accessor returns it in lower case: it normalises and does not judge.
  plan.Parameters.SelectionMode = " Whatever";
  EXPECT_EQ(CompetitorWorkflowOutputLevel(plan), "store_list");
  EXPECT_EQ(CompetitorWorkflowSelectionMode(plan), "whatever");
  // The fixture has no purpose, so the result follows from the level, here store_list.
  EXPECT_EQ(CompetitorWorkflowSelectionPurpose(plan), "delivery");
  // No selection step and no limit: nothing bounds the list, one candidate
  // is enough, and the target falls back to count.
  EXPECT_EQ(CompetitorWorkflowSelectionLimit(plan), 0);
  EXPECT_EQ(CompetitorWorkflowSelectionTarget(plan), 2);
  EXPECT_EQ(CompetitorWorkflowCandidateRequirement(plan), 1);
  plan.Parameters.StoreListLimit = 7;
  EXPECT_EQ(CompetitorWorkflowSelectionLimit(plan), 7);
  EXPECT_EQ(CompetitorWorkflowSelectionTarget(plan), 7);
  // From here the selection count outranks the limit of 7 and also lifts the requirement from 1 to
  // 3.
  plan.Parameters.SelectionCount = 3;
  EXPECT_EQ(CompetitorWorkflowCandidateRequirement(plan), 3);

  WorkflowPlan full = StorePlan();
  // A blank level has to act as full_report in each accessor, which the purpose and the limit,
  // here the count of 2, show.
  full.OutputLevel = "";
  EXPECT_EQ(CompetitorWorkflowSelectionMode(full), "legacy");
  EXPECT_EQ(CompetitorWorkflowSelectionPurpose(full), "full_report");
  EXPECT_EQ(CompetitorWorkflowSelectionLimit(full), 2);

  EXPECT_TRUE(CompetitorWorkflowOutputLevelSpec("").Found);
  EXPECT_EQ(CompetitorWorkflowOutputLevelSpec(" PAGE_AUDIT").Spec.Level, "page_audit");
  EXPECT_FALSE(CompetitorWorkflowOutputLevelSpec("page_audit").Spec.CustomerProfiles);
  // Names must match in full; a prefix of "full_report" is not enough.
  EXPECT_FALSE(CompetitorWorkflowOutputLevelSpec("full").Found);
  EXPECT_TRUE(CompetitorWorkflowOutputLevelSpec("data_summary").Spec.AllowsMode(" Store"));
  EXPECT_FALSE(CompetitorWorkflowOutputLevelSpec("data_summary").Spec.AllowsMode("product"));
}

TEST(WorkflowPlan, BoundOwnStoreJoinsOnlyAFullReportWithoutAnOwnStore) {
  // Needs no fixture: the level of an empty plan is blank and so counts as full_report, and
  // IncludeOwnStore is false.
  WorkflowPlan plan;
  plan.Parameters.IncludeBoundOwnStoreData = true;
  EXPECT_TRUE(IncludeBoundOwnStoreForFullReport("  ", plan));
  EXPECT_FALSE(IncludeBoundOwnStoreForFullReport("https://own.en.veltrix.com/", plan));
  plan.OutputLevel = " Store_List ";
  EXPECT_FALSE(IncludeBoundOwnStoreForFullReport("", plan));
  // Restores an accepted level, in capitals, so that the false result below can only come from
  // IncludeOwnStore.
  plan.OutputLevel = "FULL_REPORT";
  plan.Parameters.IncludeOwnStore = true;
  EXPECT_FALSE(IncludeBoundOwnStoreForFullReport("", plan));
}

TEST(WorkflowPlan, DeliveryTitleAndStem) {
  struct Case {
    const char* title;
    const char* stem;
    std::string error;
    // On an error the plan must come back unchanged, so the failing rows expect the fixture's stem
    // "competitor_report". Only the last row expects the delivered one, trimmed.
    std::string wantStem;
  };
  const std::vector<Case> cases = {
      {"", " ", "", "competitor_report"},
      {"交付标题", "", "workflow delivery title and stem must be set together", "competitor_report"},
      {"交付标题", "a/b", "validate workflow delivery title: workflow plan report_stem must be one safe filename stem",
       "competitor_report"},
      {" 交付标题 ", " delivered ", "", "delivered"},
  };
  for (const Case& c : cases) {
    WorkflowState state;
    state.DeliveryReportTitle = c.title;
    state.DeliveryReportStem = c.stem;
    const auto result = EffectiveCompetitorWorkflowDeliveryPlan(state, StorePlan());
    // An empty error converts to false, so "" stands for success here as it does in planTestCheck.
    EXPECT_EQ(result.Err ? result.Err.Text() : std::string(), c.error) << c.stem;
    EXPECT_EQ(result.Plan.ReportStem, c.wantStem) << c.stem;
  }
}

}  // namespace
}  // namespace sellbox::competitoranalysis
