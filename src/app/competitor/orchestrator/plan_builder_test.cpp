// Pins what a start's options freeze into the workflow plan and its scope: counts, titles, rankings, platforms
// and the explicit selection competitor URLs make. Plans are built at a fixed clock (20:00 in Shanghai), so the
// frozen shop-product date is always two days earlier there.
#include "app/competitor/orchestrator/plan_builder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/competitor/shared/competitor_paths.hpp"
#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
using json = nlohmann::json;
using Strings = std::vector<std::string>;

// 20:00 in Shanghai: the frozen shop-product date is two days earlier there.
std::chrono::system_clock::time_point planTestClock() { return *strutil::ParseRFC3339Time("2026-03-10T12:00:00.25Z"); }

// These two fields are all a build needs; the rest stay at the struct's defaults. The purpose has
// to be full_report because the default output level is full_report and any other purpose is
// refused with it, as RefusalsNameTheFlag shows.
WorkflowStartOptions planTestOptions() {
  WorkflowStartOptions o;
  o.Category = "户外灯";
  o.SelectionPurpose = "full_report";
  return o;
}

// A refusal is recorded as a non-fatal failure and an empty value is returned, because gtest's
// fatal assertions can't be used in a function that returns a value. The calling test goes on
// running after that.
WorkflowPlanAndScope planTestBuild(const WorkflowStartOptions& o, bool countGiven = false) {
  auto built = buildCompetitorWorkflowPlanAndScope(o, countGiven, planTestClock());
  if (!built) ADD_FAILURE() << built.error().Text();
  return built ? std::move(*built) : WorkflowPlanAndScope{};
}

// Selection and analysis carry separate counts. With 8 selected, the title and stem say 8, while
// Count, AnalysisCount, the platform target and the scope's required_count all stop at 5.
TEST(CompetitorWorkflowPlanBuilder, FullReportOfEightFreezesFiveForAnalysis) {
  WorkflowStartOptions o = planTestOptions();
  o.SelectionCount = 8;
  const WorkflowPlanAndScope built = planTestBuild(o);
  const ca::WorkflowPlan& plan = built.Plan;
  const auto& p = plan.Parameters;
  EXPECT_TRUE(ca::ValidateCompetitorWorkflowPlan(plan).has_value());
  EXPECT_EQ(plan.SchemaVersion, "competitor_workflow_plan/v1");
  EXPECT_TRUE(plan.RunID.starts_with("ca_")) << plan.RunID;
  EXPECT_EQ(plan.Mode, "benchmark");
  EXPECT_EQ(plan.OutputLevel, "full_report");
  EXPECT_EQ(plan.ReportTitle, "户外灯 Top8 标杆商家竞品分析报告");
  // The stem is compared with the helper's own result, so this pins the arguments handed to it
  // (final title, mode, category, selection count 8) and not the spelling of the stem.
  EXPECT_EQ(plan.ReportStem, analysisReportStem(plan.ReportTitle, "benchmark", "户外灯", 8));
  EXPECT_EQ(p.Count, 5);
  EXPECT_EQ(p.SelectionCount, 8);
  EXPECT_EQ(p.AnalysisCount, 5);
  EXPECT_EQ(p.SelectionMode, "rankings");
  // No ranking was asked for, so the default metric, balanced, stands for all four rankings, in
  // this fixed order.
  EXPECT_EQ(p.RequiredRankings, (Strings{"gmv", "order", "inquiry", "visitor"}));
  EXPECT_EQ(p.SelectionMetric, "balanced");
  EXPECT_EQ(p.StatDate, "2026-03-08");
  EXPECT_EQ(p.PlatformTargets, (std::map<std::string, std::int64_t>{{"veltrix", 5}, {"wexo", 0}}));
  EXPECT_EQ(p.RequestedPlatforms, Strings{"veltrix"});
  EXPECT_EQ(p.ExcludedPlatforms, Strings{"wexo"});
  EXPECT_TRUE(p.IncludeBoundOwnStoreData);
  EXPECT_FALSE(p.IncludeOwnStore);
  EXPECT_EQ(plan.Renderers, (Strings{"md", "html", "xlsx"}));
  EXPECT_TRUE(plan.Modules.Exclude.empty());
  EXPECT_TRUE(plan.OpenAnalysisEnabled);
  EXPECT_EQ(plan.BrowserTaskVersion, 2);
  // CreatedAt keeps the clock's UTC instant with its fraction of a second, unlike StatDate, which
  // is a plain Shanghai calendar date.
  EXPECT_EQ(plan.CreatedAt, "2026-03-10T12:00:00.25Z");

  // The dereference below needs a value, so this check is fatal, while the plain comparisons
  // around it let the test run on.
  ASSERT_TRUE(built.CategoryInput);
  EXPECT_EQ(*built.CategoryInput, (json{{"categoryDesc", "户外灯"}}));
  // Only a start with competitor URLs freezes its suppliers here; a category start leaves the
  // selection empty.
  EXPECT_FALSE(built.ExplicitSelection);
  ASSERT_TRUE(built.Scope);
  // The whole object is compared, so an added, missing or renamed key fails the test. Fields
  // without a value must be present as null: requested_count is null because countGiven is false,
  // which also makes count_source "default".
  EXPECT_EQ(*built.Scope,
            (json{{"mode", "benchmark"},
                  {"required_count", 5},
                  {"requested_count", nullptr},
                  {"effective_total_count", 5},
                  {"count_source", "default"},
                  {"count_limit_applied", false},
                  {"platform_targets", {{"veltrix", 5}, {"wexo", 0}}},
                  {"platform_scope", "veltrix_only"},
                  {"requested_platforms", {"veltrix"}},
                  {"excluded_platforms", {"wexo"}},
                  {"platform_keyword_evidence", nullptr},
                  {"cross_platform_required", false},
                  {"decision_basis", "用户未明确指定平台；默认仅采集 5 家博易站对象，不自动补充 Wexo 或 MIC 参考"}}));
}

// The output level is matched without regard to case and stored in lower case, and the category is
// trimmed before it enters the title. Unlike a full report, the title gets no Top7 although seven
// stores are selected.
TEST(CompetitorWorkflowPlanBuilder, StoreListLeavesOutTheReportModules) {
  WorkflowStartOptions o = planTestOptions();
  o.OutputLevel = "Store_List";
  o.Category = " 宠物窝 ";
  // A store list does not accept the full_report purpose that planTestOptions sets, so it has to
  // change together with the level.
  o.SelectionPurpose = "delivery";
  o.StoreListLimit = 7;
  o.SelectionCount = 7;
  const ca::WorkflowPlan plan = planTestBuild(o).Plan;
  EXPECT_TRUE(ca::ValidateCompetitorWorkflowPlan(plan).has_value());
  EXPECT_EQ(plan.OutputLevel, "store_list");
  EXPECT_EQ(plan.ReportTitle, "宠物窝 标杆店铺清单");
  EXPECT_TRUE(plan.Renderers.empty());
  // The options never switch open analysis off here; the store_list level alone does it, just as
  // it empties the renderers and drops the bound own-store data.
  EXPECT_FALSE(plan.OpenAnalysisEnabled);
  EXPECT_FALSE(plan.Parameters.IncludeBoundOwnStoreData);
  EXPECT_EQ(plan.Parameters.StoreListLimit, 7);
  EXPECT_EQ(plan.Modules.Exclude,
            (Strings{"buyer_profile", "product_richness", "top_products", "homepage", "listing", "cross_platform"}));
}

// URLs take the place of a category: the build succeeds with the category cleared, uses a fixed
// title and leaves CategoryInput unset.
TEST(CompetitorWorkflowPlanBuilder, CompetitorURLsFreezeAnExplicitSelection) {
  WorkflowStartOptions o = planTestOptions();
  o.Category.clear();
  // The padded and blank entries check the clean-up: the first URL is trimmed and the empty one
  // dropped, so four entries give three suppliers, in the order the user gave them.
  o.CompetitorURLs = {" https://a.en.veltrix.com/ ", "", "https://b.en.veltrix.com/", "https://c.en.veltrix.com/"};
  o.Count = o.SelectionCount = 3;  // as start settles them
  o.SelectionMode = "custom";
  // Whether the user typed a count changes only where the scope says the count came from.
  // requested_count is 3 both times, whereas a category start without a typed count records null.
  for (bool countGiven : {false, true}) {
    const WorkflowPlanAndScope built = planTestBuild(o, countGiven);
    const ca::WorkflowPlan& plan = built.Plan;
    EXPECT_TRUE(ca::ValidateCompetitorWorkflowPlan(plan).has_value());
    EXPECT_EQ(plan.ReportTitle, "指定店铺竞品分析报告");
    EXPECT_EQ(plan.Parameters.Count, 3);
    // Custom mode takes no part in the rankings, so none may be required.
    EXPECT_TRUE(plan.Parameters.RequiredRankings.empty());
    EXPECT_EQ(plan.Parameters.CompetitorURLs,
              (Strings{"https://a.en.veltrix.com/", "https://b.en.veltrix.com/", "https://c.en.veltrix.com/"}));
    EXPECT_FALSE(built.CategoryInput);
    const json& scope = *built.Scope;
    EXPECT_EQ(scope["count_source"], countGiven ? "explicit_number" : "url_count");
    EXPECT_EQ(scope["requested_count"], 3);
    // With no evidence text in the options, the URLs themselves serve as the evidence, joined by
    // the full-width semicolon.
    EXPECT_EQ(scope["platform_keyword_evidence"],
              "https://a.en.veltrix.com/；https://b.en.veltrix.com/；https://c.en.veltrix.com/");
    EXPECT_EQ(scope["decision_basis"], "用户直接指定 Veltrix 店铺链接；仅分析指定店铺，不自动补充 Wexo 参考");
    ASSERT_TRUE(built.ExplicitSelection);
    const ca::SupplierCandidateSelection& s = *built.ExplicitSelection;
    // The selection must carry the run ID of the plan built in the same call, or the two could not
    // be matched later.
    EXPECT_EQ(s.run_id, plan.RunID);
    EXPECT_EQ(s.purpose, "full_report");
    EXPECT_EQ(s.suppliers.size(), 3u);
    // Target and selected count both equal the number of URLs, so the selection is complete from
    // the start and no supplier is left to be found.
    EXPECT_EQ(s.target_count, 3);
    EXPECT_EQ(s.selected_count, 3);
    EXPECT_EQ(s.selection_status, "complete");
    EXPECT_EQ(s.selection_source, "explicit_url");
    EXPECT_EQ(s.selection_method, "user_order");
  }
}

// The evidence is trimmed once and used twice, as its own field and at the end of decision_basis,
// where it replaces the sentence for an unspecified platform.
TEST(CompetitorWorkflowPlanBuilder, ScopeRecordsCountAndEvidence) {
  WorkflowStartOptions o = planTestOptions();
  o.PlatformEvidence = " 只看博易站 ";
  const json scope = *planTestBuild(o, true).Scope;
  EXPECT_EQ(scope["count_source"], "explicit_number");
  // No count is set in this test, so 3 is the options' default; countGiven alone turns it from
  // null into a recorded request.
  EXPECT_EQ(scope["requested_count"], 3);
  EXPECT_EQ(scope["platform_keyword_evidence"], "只看博易站");
  EXPECT_EQ(scope["decision_basis"], "依据用户原话限定平台范围：只看博易站");
}

// " TopN" is appended unless the title already names that same count. "top 3" counts as a match
// despite its case and space, but Top10 does not pass for Top2, so "Top10 汇总" with count 2 becomes
// "Top10 汇总 Top2". Runs of blanks and tabs shrink to one space and the ends are trimmed.
TEST(CompetitorWorkflowPlanBuilder, TitlesCarryTheirCount) {
  struct Case {
    std::string given;
    std::int64_t count;
    std::string want;
  } cases[] = {
      {"春季选品", 3, "春季选品 Top3"},
      {"My top 3 list", 3, "My top 3 list"},
      {"  旺季   TOP2 \t 盘点 ", 2, "旺季 TOP2 盘点"},
      {"Top10 汇总", 2, "Top10 汇总 Top2"},
  };
  for (const Case& c : cases) {
    WorkflowStartOptions o = planTestOptions();
    o.ReportTitle = c.given;
    o.SelectionCount = c.count;
    EXPECT_EQ(planTestBuild(o).Plan.ReportTitle, c.want) << c.given;
  }
}

// An explicit list wins over the metric, and the metric is then rewritten from the list: {visitor,
// gmv} with balanced gives gmv,visitor in the fixed ranking order, and all four rankings are
// stored as balanced even when the metric said gmv. Unknown names are dropped as long as a valid
// one remains. Duplicates are found after trimming and lower-casing, so gmv and GMV collide.
TEST(CompetitorWorkflowPlanBuilder, RequiredRankingsAndTheStoredMetric) {
  struct Case {
    std::string mode;
    Strings required;
    std::string metric;
    Strings want;
    std::string wantMetric;  // or the refusal when want is empty
  } cases[] = {
      {"rankings", {}, "gmv,order", {"gmv", "order"}, "gmv,order"},
      {"Rankings", {"visitor", "gmv"}, "balanced", {"gmv", "visitor"}, "gmv,visitor"},
      {"rankings", {"visitor", "order", "gmv", "inquiry"}, "gmv", {"gmv", "order", "inquiry", "visitor"}, "balanced"},
      {"rankings", {"bogus", " GMV "}, "balanced", {"gmv"}, "gmv"},
      {"rankings", {"gmv", "GMV"}, "balanced", {}, "duplicate --required-ranking gmv"},
      {"rankings",
       {"bogus"},
       "balanced",
       {},
       "--required-ranking: rankings selection mode requires at least one required ranking"},
      {"custom", {"gmv"}, "balanced", {}, "--required-ranking is only valid with --selection-mode rankings"},
      {"legacy", {}, "balanced", {}, "--selection-mode must be rankings or custom"},
  };
  for (const Case& c : cases) {
    auto got = workflowRequiredRankings(c.mode, c.required, c.metric);
    if (c.want.empty()) {
      // Fatal on purpose, since calling error() on a result that holds a value is undefined.
      ASSERT_FALSE(got.has_value()) << c.wantMetric;
      EXPECT_EQ(got.error().Text(), c.wantMetric);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Required, c.want) << c.wantMetric;
    EXPECT_EQ(got->Metric, c.wantMetric);
  }
  // Custom mode succeeds with an empty list, which the table reads as a refusal, so it is checked
  // on its own. The metric comes back unchanged.
  auto custom = workflowRequiredRankings("custom", {}, "gmv,order");
  ASSERT_TRUE(custom.has_value());
  EXPECT_TRUE(custom->Required.empty());
  EXPECT_EQ(custom->Metric, "gmv,order");

  // The builder normalises the metric before the rankings replace it.
  WorkflowStartOptions o = planTestOptions();
  // The blanks and the capital go, and the parts take the ranking order, so " Order,GMV " ends up
  // as gmv,order in both fields.
  o.SelectionMetric = " Order,GMV ";
  const ca::WorkflowPlan plan = planTestBuild(o).Plan;
  EXPECT_EQ(plan.Parameters.RequiredRankings, (Strings{"gmv", "order"}));
  EXPECT_EQ(plan.Parameters.SelectionMetric, "gmv,order");
}

TEST(CompetitorWorkflowPlanBuilder, AcceptedVariantsAreNormalised) {
  // An empty date, or "latest" in any case and with blanks around it, falls back to the date
  // derived from the clock. A valid explicit date, as below, is kept as it is.
  for (const char* date : {"latest", " LATEST ", ""}) {
    WorkflowStartOptions o = planTestOptions();
    o.StatDate = date;
    EXPECT_EQ(planTestBuild(o).Plan.Parameters.StatDate, "2026-03-08") << date;
  }
  WorkflowStartOptions o = planTestOptions();
  o.StatDate = "2026-01-05";
  // Entries are trimmed and repeats and blanks dropped, keeping first-seen order. What remains
  // must be the complete set of three, but its order is free: the plan keeps xlsx first.
  o.Renderers = {"xlsx", "md", " html", "md", ""};
  // The .com form and the capitals both reduce to the short platform name that the plan stores.
  o.RequestedPlatform = {"Veltrix.com"};
  o.ExcludedPlatform = {"WEXO"};
  o.FocusTopics = {" moq", "price_band", "moq"};
  o.FocusText = " 看起订量 ";
  o.TargetMarket = " 中东 ";
  // 512 bytes is the longest value accepted; the refusal table below tries 513.
  o.RequestTurn = std::string(512, 't');
  o.OpenAnalysis = false;
  const ca::WorkflowPlan plan = planTestBuild(o).Plan;
  EXPECT_TRUE(ca::ValidateCompetitorWorkflowPlan(plan).has_value());
  EXPECT_EQ(plan.Parameters.StatDate, "2026-01-05");
  EXPECT_EQ(plan.Renderers, (Strings{"xlsx", "md", "html"}));
  EXPECT_EQ(plan.Parameters.RequestedPlatforms, Strings{"veltrix"});
  EXPECT_EQ(plan.Parameters.ExcludedPlatforms, Strings{"wexo"});
  EXPECT_EQ(plan.Focus.Topics, (Strings{"moq", "price_band"}));
  EXPECT_EQ(plan.Focus.UserText, "看起订量");
  EXPECT_EQ(plan.Parameters.TargetMarket, "中东");
  // Naming a target market also sets its effect: here it steers the analysis focus.
  EXPECT_EQ(plan.Parameters.TargetMarketEffect, "analysis_focus");
  EXPECT_EQ(plan.Parameters.RequestTurn.size(), 512u);
  EXPECT_FALSE(plan.OpenAnalysisEnabled);
}

// Every case starts from options that build cleanly and applies one edit, so the refusal can be
// put down to that edit. The texts are compared because they tell the user which flag to change.
TEST(CompetitorWorkflowPlanBuilder, RefusalsNameTheFlag) {
  using Edit = void (*)(WorkflowStartOptions&);
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing; their auto&
    // parameter resolves to WorkflowStartOptions on conversion.
    Edit edit;
    std::string want;  // the whole text, or its beginning when it ends in "..."
  } cases[] = {
      {[](auto& o) { o.RequestTurn = " " + std::string(513, 't') + " "; }, "--request-turn must not exceed 512 bytes"},
      {[](auto& o) { o.StoreListLimit = -1; }, "--store-list-limit must be zero or positive"},
      {[](auto& o) { o.StoreListLimit = 3; }, "--store-list-limit is only supported with --output-level store_list"},
      {[](auto& o) { o.Category = "  "; },
       "--category is required for benchmark/store discovery and must be one concise core category term"},
      {[](auto& o) { o.SelectionMetric = "gmv,likes"; },
       "--selection-metric must be balanced, one metric, or a comma-separated subset of gmv,order,inquiry,visitor: "
       "..."},
      {[](auto& o) { o.SelectionPurpose = "fun"; }, "--selection-purpose must be delivery, selection, or full_report"},
      {[](auto& o) { o.SelectionPurpose = "delivery"; },
       "--output-level full_report requires --selection-purpose full_report"},
      {[](auto& o) { o.OutputLevel = "store_list"; },
       "--output-level store_list does not accept --selection-purpose full_report"},
      {[](auto& o) {
         // The message quotes the topic as typed, blanks included, although topics are trimmed
         // before they are accepted.
         o.FocusTopics = {"moq", " bogus "};
       },
       "unsupported --focus \" bogus \""},
      {[](auto& o) { o.ExcludedModules = {"homepage"}; },
       "--exclude-module is reserved for a later Workflow version; v1 always renders the full report"},
      {[](auto& o) { o.ExcludedModules = {" "}; },
       "--exclude-module is not supported; output_level owns the fixed module boundary"},
      {[](auto& o) {
         o.Renderers = {"md", "html"};
       },
       "Workflow v1 requires exactly --renderer md,html,xlsx"},
      {[](auto& o) {
         // Renderer names are case-sensitive, unlike platforms and rankings, so MD does not stand
         // for md.
         o.Renderers = {"MD", "html", "xlsx"};
       },
       "Workflow v1 requires exactly --renderer md,html,xlsx"},
      {[](auto& o) {
         // A store list's plan has no renderers, yet a list given in the options must still be the
         // full set. The purpose changes too, as the level would otherwise be refused for its
         // purpose.
         o.OutputLevel = "store_list";
         o.SelectionPurpose = "delivery";
         o.Renderers = {"md"};
       },
       "Workflow v1 requires exactly --renderer md,html,xlsx"},
      {[](auto& o) { o.StatDate = "2026-02-30"; }, "--stat-date must be a valid yyyy-MM-dd date"},
      {[](auto& o) { o.StatDate = "2026/03/01"; }, "--stat-date must be a valid yyyy-MM-dd date"},
      {[](auto& o) { o.RequestedPlatform = {"MIC"}; }, "--requested-platform contains unsupported platform \"MIC\""},
      {[](auto& o) { o.ExcludedPlatform = {"taobao"}; },
       "--excluded-platform contains unsupported platform \"taobao\""},
      {[](auto& o) { o.RequestedPlatform = {"wexo"}; }, "veltrix_only cannot request Wexo or exclude Veltrix"},
      {[](auto& o) { o.ExcludedPlatform = {"veltrix.com"}; }, "veltrix_only cannot request Wexo or exclude Veltrix"},
      {[](auto& o) { o.PlatformScope = "VELTRIX_ONLY"; },
       "--platform-scope must be default_cross_platform, veltrix_only, or explicit_multi_platform"},
      {[](auto& o) {
         // The message counts URLs from 1, so the second of the two equal entries is reported as
         // URL 2.
         o.CompetitorURLs = {"https://a.en.veltrix.com/", "https://a.en.veltrix.com/"};
         o.SelectionMode = "custom";
       },
       "explicit supplier URL 2 duplicates ..."},
  };
  for (const Case& c : cases) {
    // Fresh options for each case keep one edit from leaking into the next.
    WorkflowStartOptions o = planTestOptions();
    c.edit(o);
    auto got = buildCompetitorWorkflowPlanAndScope(o, false, planTestClock());
    ASSERT_FALSE(got.has_value()) << c.want;
    if (c.want.ends_with("...")) {
      // Dropping the last three characters removes the "..." marker and leaves the prefix to
      // compare.
      EXPECT_TRUE(got.error().Text().starts_with(c.want.substr(0, c.want.size() - 3))) << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

// Presence means a regular file of at least one byte. Links are followed, so a link to "one"
// counts and a dangling link does not; /dev/null exists but is not a regular file. Blanks and
// newlines around the path are trimmed first.
TEST(CompetitorWorkflowPlanBuilder, ArtifactPresenceNeedsAByteInARegularFile) {
  namespace fs = std::filesystem;
  strutil::ScopedTempDir dir("presence");
  const fs::path root = dir.path();
  strutil::WriteTestFile(root / "empty", "");
  strutil::WriteTestFile(root / "one", "x");
  fs::create_directory(root / "dir");
  fs::create_symlink(root / "one", root / "link");
  // The target is never created, so the link itself exists but leads nowhere.
  fs::create_symlink(root / "missing", root / "dangling");
  struct Case {
    std::string path;
    bool present;
  } cases[] = {
      {(root / "one").string(), true},
      {"  " + (root / "one").string() + "\n", true},
      {(root / "link").string(), true},
      {(root / "empty").string(), false},
      {(root / "dir").string(), false},
      {(root / "missing").string(), false},
      {(root / "dangling").string(), false},
      {"/dev/null", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(nonEmptyPath(c.path), c.present) << c.path;
}

TEST(CompetitorWorkflowPlanBuilder, StringListHelpers) {
  // Values are trimmed before they are compared, so " b" and "b " are one entry, and the first
  // appearance fixes the order.
  EXPECT_EQ(normalizedUniqueStrings({" b", "a", "", "b ", "a", "  "}), (Strings{"b", "a"}));
  // Neither order nor repeats matter: four entries with md twice equal the set of three. A missing
  // member or a foreign one, as in the next two checks, makes the sets differ.
  EXPECT_TRUE(sameWorkflowStringSet({"xlsx", "md", "html", "md"}, {"md", "html", "xlsx"}));
  EXPECT_FALSE(sameWorkflowStringSet({"md", "html"}, {"md", "html", "xlsx"}));
  EXPECT_FALSE(sameWorkflowStringSet({"md", "html", "pdf"}, {"md", "html", "xlsx"}));
  // The helper silently drops a platform it doesn't know, here mic. The builder instead refuses
  // such a name with an error, as RefusalsNameTheFlag shows for "MIC".
  EXPECT_EQ(normalizedWorkflowPlatforms({"WEXO", "veltrix.com", "Veltrix", "mic", "wexo"}),
            (Strings{"wexo", "veltrix"}));
}

}  // namespace
}  // namespace sellbox::app::competitor
