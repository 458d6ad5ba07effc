// Turns a start's options into the frozen workflow plan and its recorded scope: title, counts, rankings,
// platforms, stat date and, for competitor URLs, an explicit selection in user order. Every value is checked
// and normalised here, before any run exists; at most five stores are analysed whatever the selection count.
#include "app/competitor/orchestrator/plan_builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "app/competitor/shared/competitor_paths.hpp"
#include "errors/reasons.hpp"
#include "competitoranalysis/evidence/shop_products.hpp"
#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/shared/platform.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
using json = nlohmann::json;

// Checks a start's options in sequence and returns at the first refusal, so the order of the
// checks decides which error a caller sees. The small helpers trim, lower and deduplicate; the
// builder relies on them for the metric, then the rankings derived from it, the stat date and the
// platforms. Creating the run ID is the last step that can fail, and the same ID goes into the
// plan and the explicit selection. Plan and scope are then filled from the same local values,
// which keeps their counts and platform lists in agreement.
constexpr std::array<std::string_view, 12> kPlanBuilderFocusTopics = {
    "business_metrics", "buyer_profile",  "price_band",    "moq",          "product_structure", "homepage",
    "listing_title",    "listing_images", "listing_video", "trust_assets", "conversion_path",   "cross_platform"};
// The order is the canonical one: workflowRequiredRankings emits names in this sequence, and
// having all of them is what "balanced" stands for.
constexpr std::array<std::string_view, 4> kPlanBuilderRankings = {"gmv", "order", "inquiry", "visitor"};
// Counted in bytes through size(), so a turn written in Chinese reaches the limit with far fewer
// than 512 characters.
constexpr std::size_t kPlanBuilderRequestTurnLimit = 512;
// Applied by capping, not by refusing: a selection count of 8 is accepted and 5 are analysed.
constexpr std::int64_t kPlanBuilderAnalysisLimit = 5;

errors::Error planBuilderFail(std::string text) { return errors::New(std::move(text)); }

std::string planBuilderLower(std::string_view s) { return strutil::Lower(strutil::Trim(s)); }

bool planBuilderContains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A platform name as its canonical form; empty when it names none.
std::string planBuilderCanonicalPlatform(std::string_view name) {
  const std::string v = planBuilderLower(name);
  // The input is already lower case here, so kVeltrixDomain has to be lower case as well to match.
  // The comparison is exact: a full store URL is not a platform name.
  if (v == "veltrix" || v == ca::kVeltrixDomain) return "veltrix";
  if (v == "wexo") return "wexo";
  // The empty result is the signal both callers test: validation turns it into an error,
  // normalisation skips the name.
  return {};
}

std::string planBuilderCollapseSpaces(std::string_view text) { return strutil::Join(strutil::SpaceFields(text), " "); }

struct PlanBuilderTitle {
  std::string Title;
  std::string Stem;
};

// A title given by the user wins; otherwise the text depends on whether stores were named and on
// the level. For category "yoga mat", a selection count of 7 and level full_report, it starts
// "yoga mat Top7".
PlanBuilderTitle planBuilderReportTitle(const WorkflowStartOptions& o, const std::string& level,
                                        const std::string& mode, const std::string& category, std::size_t urlCount) {
  // Uses the selection count before capping, so the title can say Top7 while the plan's
  // AnalysisCount is 5. With URLs it is the number of URLs.
  const std::int64_t titleCount = urlCount > 0 ? static_cast<std::int64_t>(urlCount) : o.SelectionCount;
  std::string title = strutil::Trim(o.ReportTitle);
  if (title.empty()) {
    if (urlCount > 0) {
      title = "指定店铺竞品分析报告";
    } else if (level == "store_list") {
      title = category + " 标杆店铺清单";
    } else {
      title = fmt::format("{} Top{} 标杆商家竞品分析报告", category, titleCount);
    }
  }
  // This reaches the user's own title too: "Yoga mats" with a count of 5 becomes "Yoga mats Top5".
  // Runs on named stores are left alone, since they rank nothing.
  if (level == "full_report" && urlCount == 0) title = workflowReportTitleWithScope(title, titleCount);
  // Has to come before the stem is built, so that title and stem derive from the same text.
  title = planBuilderCollapseSpaces(title);
  std::string stem = analysisReportStem(title, mode, category, static_cast<int>(titleCount));
  return {std::move(title), std::move(stem)};
}

}  // namespace

// Comparison is case-sensitive, so "md" and "MD" both stay. The linear search suits the short
// option lists passed in.
std::vector<std::string> normalizedUniqueStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    std::string v = strutil::Trim(value);
    if (v.empty() || planBuilderContains(out, v)) continue;
    out.push_back(std::move(v));
  }
  return out;
}

// `expected` must itself be trimmed and free of repeats, because the sizes are compared. Values
// {"html", " md", "xlsx", "md"} shrink to three entries and match {"md", "html", "xlsx"} in any
// order.
bool sameWorkflowStringSet(const std::vector<std::string>& values, const std::vector<std::string>& expected) {
  const std::vector<std::string> got = normalizedUniqueStrings(values);
  if (got.size() != expected.size()) return false;
  return std::all_of(expected.begin(), expected.end(),
                     [&](const std::string& e) { return planBuilderContains(got, e); });
}

bool nonEmptyPath(std::string_view path) {
  const std::string trimmed = strutil::Trim(path);
  // A blank path answers false without asking the file system.
  return !trimmed.empty() && ca::nonEmptyRegularFile(trimmed);
}

// Stops at the first bad name and quotes it as the user typed it. An empty string is refused too,
// since its canonical form is empty.
std::expected<void, errors::Error> validateWorkflowPlatformNames(const std::vector<std::string>& names,
                                                                 std::string_view flag) {
  for (const std::string& name : names) {
    if (planBuilderCanonicalPlatform(name).empty()) {
      return std::unexpected(
          planBuilderFail(fmt::format("{} contains unsupported platform {}", flag, strutil::Quote(name))));
    }
  }
  return {};
}

// Unknown names vanish without an error, so a caller that wants them refused must run
// validateWorkflowPlatformNames first, as the plan builder does.
std::vector<std::string> normalizedWorkflowPlatforms(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    std::string canonical = planBuilderCanonicalPlatform(name);
    if (canonical.empty() || planBuilderContains(out, canonical)) continue;
    out.push_back(std::move(canonical));
  }
  return out;
}

std::string workflowReportTitleWithScope(std::string_view title, std::int64_t count) {
  std::string compact;
  // Spaces are removed only for the comparison, so "Mats TOP 5" with a count of 5 counts as
  // already stating its scope and comes back unchanged. Working byte by byte is fine for UTF-8,
  // where a space byte never occurs inside a longer character.
  for (char c : title) {
    if (c != ' ') compact.push_back(c);
  }
  if (strutil::Contains(strutil::Lower(compact), fmt::format("top{}", count))) return strutil::Trim(title);
  return strutil::Trim(fmt::format("{} Top{}", title, count));
}

std::expected<void, errors::Error> validateCompetitorWorkflowValues(const std::vector<std::string>& focusTopics,
                                                                    const std::vector<std::string>& excludedModules,
                                                                    const std::vector<std::string>& renderers) {
  for (const std::string& topic : focusTopics) {
    const std::string v = strutil::Trim(topic);
    // Matched after trimming but with case kept: " homepage " passes and "Homepage" is refused.
    if (std::find(kPlanBuilderFocusTopics.begin(), kPlanBuilderFocusTopics.end(), v) == kPlanBuilderFocusTopics.end()) {
      return std::unexpected(planBuilderFail("unsupported --focus " + strutil::Quote(topic)));
    }
  }
  for (const std::string& module : excludedModules) {
    // Blank entries are let through here; the plan builder has a stricter check of its own after
    // this call.
    if (!strutil::Blank(module)) {
      return std::unexpected(planBuilderFail(
          "--exclude-module is reserved for a later Workflow version; v1 always renders the full report"));
    }
  }
  // Required at every output level, although the plan keeps the renderers only for full_report.
  if (!sameWorkflowStringSet(renderers, {"md", "html", "xlsx"})) {
    return std::unexpected(planBuilderFail("Workflow v1 requires exactly --renderer md,html,xlsx"));
  }
  return {};
}

// Expects a metric that has already been normalised, as it is compared with "balanced" and split
// on commas. In rankings mode, explicit rankings replace the metric as the source, and the metric
// to store is then rebuilt from the result.
std::expected<WorkflowRankings, errors::Error> workflowRequiredRankings(
    std::string_view selectionMode, const std::vector<std::string>& requiredRankings, std::string_view metric) {
  const std::string mode = planBuilderLower(selectionMode);
  if (mode != "rankings" && mode != "custom") {
    return std::unexpected(planBuilderFail("--selection-mode must be rankings or custom"));
  }
  if (mode == "custom") {
    if (!requiredRankings.empty()) {
      return std::unexpected(planBuilderFail("--required-ranking is only valid with --selection-mode rankings"));
    }
    // Custom mode requires no rankings and hands the metric back unchanged.
    return WorkflowRankings{{}, std::string(metric)};
  }
  std::vector<std::string> source;
  if (!requiredRankings.empty()) {
    source = requiredRankings;
  } else if (metric == "balanced") {
    source.assign(kPlanBuilderRankings.begin(), kPlanBuilderRankings.end());
  } else {
    source = strutil::Split(metric, ",");
  }
  std::vector<std::string> seen;
  for (const std::string& entry : source) {
    std::string v = planBuilderLower(entry);
    if (v.empty()) continue;  // a stray comma names nothing
    // Repeats are refused, not merged, and are compared after trimming and lowering, so "GMV" and
    // "gmv" clash.
    if (planBuilderContains(seen, v)) return std::unexpected(planBuilderFail("duplicate --required-ranking " + v));
    seen.push_back(std::move(v));
  }
  WorkflowRankings out;
  // Walking the canonical list instead of the input makes the result independent of the order
  // typed: {"visitor", "gmv"} becomes gmv, visitor.
  for (std::string_view ranking : kPlanBuilderRankings) {
    if (planBuilderContains(seen, ranking)) out.Required.emplace_back(ranking);
  }
  if (auto ok = ca::ValidateRequiredSupplierRankings(out.Required); !ok) {
    return std::unexpected(errors::Wrapf("--required-ranking", ok.error()));
  }
  // Sets that are equal give the same stored metric however they were named: all four give
  // "balanced", while visitor and gmv give "gmv,visitor".
  out.Metric =
      out.Required.size() == kPlanBuilderRankings.size() ? std::string("balanced") : strutil::Join(out.Required, ",");
  return out;
}

// Reads the clock once, so the default stat date and created_at come from the same instant.
std::expected<WorkflowPlanAndScope, errors::Error> buildCompetitorWorkflowPlanAndScope(
    const WorkflowStartOptions& options, bool countGiven) {
  return buildCompetitorWorkflowPlanAndScope(options, countGiven, std::chrono::system_clock::now());
}

std::expected<WorkflowPlanAndScope, errors::Error> buildCompetitorWorkflowPlanAndScope(
    const WorkflowStartOptions& o, bool countGiven, std::chrono::system_clock::time_point now) {
  const std::string requestTurn = strutil::Trim(o.RequestTurn);
  if (requestTurn.size() > kPlanBuilderRequestTurnLimit) {
    return std::unexpected(planBuilderFail("--request-turn must not exceed 512 bytes"));
  }
  const std::int64_t selectionCount = o.SelectionCount;
  // A count of 8 settles at 5 and a count of 3 stays 3. The uncapped number is kept beside it for
  // the plan and the title.
  const std::int64_t settledCount = std::min(selectionCount, kPlanBuilderAnalysisLimit);
  const std::string level = planBuilderLower(o.OutputLevel);
  if (o.StoreListLimit < 0) return std::unexpected(planBuilderFail("--store-list-limit must be zero or positive"));
  // Zero means no limit was asked for, so it is accepted at every level.
  if (o.StoreListLimit != 0 && level != "store_list") {
    return std::unexpected(planBuilderFail("--store-list-limit is only supported with --output-level store_list"));
  }
  // Blank URLs are dropped before counting. A list holding nothing else therefore counts as no
  // URLs, and a category is then required.
  const std::vector<std::string> urls = [&] {
    std::vector<std::string> out;
    for (const std::string& u : o.CompetitorURLs) {
      if (!strutil::Blank(u)) out.push_back(strutil::Trim(u));
    }
    return out;
  }();
  const std::size_t n = urls.size();
  const std::string category = strutil::Trim(o.Category);
  if (n == 0 && category.empty()) {
    // A required flag left out, as every other: 33, not a refused value.
    return std::unexpected(errors::NewValidation(
        "--category is required for benchmark/store discovery and must be one concise core category term",
        {errors::WithReason(errors::reasons::kMissingRequiredParameter),
         errors::WithHint("Pass --category with one concise core category term (e.g. --category \"yoga mat\"), or "
                          "--competitor-url, then retry.")}));
  }
  // Must run before the rankings are worked out, because they are derived from the normalised
  // metric.
  auto metric = ca::NormalizeSupplierSelectionMetric(o.SelectionMetric);
  if (!metric) {
    return std::unexpected(errors::Wrapf(
        "--selection-metric must be balanced, one metric, or a comma-separated subset of gmv,order,inquiry,visitor",
        metric.error()));
  }
  auto rankings = workflowRequiredRankings(o.SelectionMode, o.RequiredRankings, *metric);
  if (!rankings) return std::unexpected(rankings.error());
  const std::string purpose = planBuilderLower(o.SelectionPurpose);
  if (purpose != "delivery" && purpose != "selection" && purpose != "full_report") {
    return std::unexpected(planBuilderFail("--selection-purpose must be delivery, selection, or full_report"));
  }
  // Level and purpose constrain each other at both ends: full_report needs the matching purpose
  // and store_list rejects it. Other levels accept any of the three purposes here.
  if (level == "full_report" && purpose != "full_report") {
    return std::unexpected(planBuilderFail("--output-level full_report requires --selection-purpose full_report"));
  }
  if (level == "store_list" && purpose == "full_report") {
    return std::unexpected(
        planBuilderFail("--output-level store_list does not accept --selection-purpose full_report"));
  }
  if (auto ok = validateCompetitorWorkflowValues(o.FocusTopics, o.ExcludedModules, o.Renderers); !ok) {
    return std::unexpected(ok.error());
  }
  // A list of blank entries passes the check above and is refused here, because only an empty list
  // is accepted.
  if (!o.ExcludedModules.empty()) {
    return std::unexpected(
        planBuilderFail("--exclude-module is not supported; output_level owns the fixed module boundary"));
  }
  std::string statDate = strutil::Trim(o.StatDate);
  // Blank and "latest", in any case, resolve against `now`, so the plan stores a fixed date and
  // never the word itself. The resolved date goes through the same format check as one typed by
  // the user.
  if (statDate.empty() || strutil::EqualFold(statDate, "latest")) {
    auto frozen = ca::FrozenShopProductDate(now);
    if (!frozen) return std::unexpected(errors::Wrapf("resolve frozen T-2 shop-product date", frozen.error()));
    statDate = *frozen;
  }
  if (!strutil::ParseISODate(statDate))
    return std::unexpected(planBuilderFail("--stat-date must be a valid yyyy-MM-dd date"));
  if (auto ok = validateWorkflowPlatformNames(o.RequestedPlatform, "--requested-platform"); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = validateWorkflowPlatformNames(o.ExcludedPlatform, "--excluded-platform"); !ok) {
    return std::unexpected(ok.error());
  }
  // Safe to drop unknown names at this point, as both lists have just been validated.
  const std::vector<std::string> requested = normalizedWorkflowPlatforms(o.RequestedPlatform);
  std::vector<std::string> excluded = normalizedWorkflowPlatforms(o.ExcludedPlatform);
  const std::string platformScope = strutil::Trim(o.PlatformScope);
  if (platformScope != "veltrix_only") {
    return std::unexpected(
        planBuilderFail("--platform-scope must be default_cross_platform, veltrix_only, or explicit_multi_platform"));
  }
  if (planBuilderContains(requested, "wexo") || planBuilderContains(excluded, "veltrix")) {
    return std::unexpected(planBuilderFail("veltrix_only cannot request Wexo or exclude Veltrix"));
  }
  // Wexo ends up excluded whether or not the user said so, and the test keeps it from being listed
  // twice.
  if (!planBuilderContains(excluded, "wexo")) excluded.emplace_back("wexo");

  std::shared_ptr<ca::SupplierCandidateSelection> selection;
  if (n > 0) {
    auto built = ca::BuildExplicitSupplierSelection(urls, "");
    if (!built) return std::unexpected(built.error());
    selection = std::make_shared<ca::SupplierCandidateSelection>(std::move(*built));
  }
  // Created after the option checks and the explicit selection, so a refused option never uses up
  // an ID.
  auto runID = ca::NewCompetitorWorkflowRunID();
  if (!runID) return std::unexpected(runID.error());
  if (selection) {
    selection->run_id = *runID;
    selection->purpose = purpose;
    // Counted from the suppliers actually built. Target and selected counts are equal because the
    // user named the stores, which is also why the status is complete from the start.
    selection->target_count = static_cast<std::int64_t>(selection->suppliers.size());
    selection->selected_count = selection->target_count;
    selection->selection_status = "complete";
    selection->selection_source = "explicit_url";
    selection->selection_method = "user_order";
  }

  const std::string mode = planBuilderLower(o.Mode);
  // The number every count in the scope and the platform targets start from: two URLs give 2, and
  // a category search with a selection count of 8 gives 5.
  const std::int64_t target = n > 0 ? static_cast<std::int64_t>(n) : settledCount;
  // The level's spec decides which modules are left out and whether open analysis is possible at
  // all.
  const ca::WorkflowOutputLevelSpec spec = ca::CompetitorWorkflowOutputLevelSpec(level).Spec;
  PlanBuilderTitle title = planBuilderReportTitle(o, level, mode, category, n);

  ca::WorkflowPlan plan;
  plan.SchemaVersion = std::string(ca::kWorkflowPlanSchemaV1);
  plan.RunID = *runID;
  plan.Mode = mode;
  plan.OutputLevel = level;
  plan.CategoryDescription = category;
  plan.ReportTitle = std::move(title.Title);
  plan.ReportStem = std::move(title.Stem);
  ca::WorkflowPlanParameters& p = plan.Parameters;
  // Three counts that can differ: without URLs and with a selection count of 8, Count is 5,
  // SelectionCount 8 and AnalysisCount 5. With URLs, Count is the number of URLs instead.
  p.Count = target;
  p.SelectionCount = selectionCount;
  p.AnalysisCount = settledCount;
  p.SelectionMode = planBuilderLower(o.SelectionMode);
  p.SelectionPurpose = purpose;
  p.RequiredRankings = rankings->Required;
  p.RequestTurn = requestTurn;
  p.StoreListLimit = o.StoreListLimit;
  p.PlatformScope = platformScope;
  // Set outright, not copied from `requested`: the checks above leave veltrix as the only name
  // possible there, and the list may also be empty.
  p.RequestedPlatforms = {"veltrix"};
  p.ExcludedPlatforms = excluded;
  p.PlatformTargets = {{"veltrix", target}, {"wexo", 0}};
  p.SelectionMetric = rankings->Metric;
  p.StatDate = statDate;
  p.TargetMarket = strutil::Trim(o.TargetMarket);
  // A target market steers the analysis only; the filter flag below stays false whether or not one
  // is given.
  if (!p.TargetMarket.empty()) p.TargetMarketEffect = "analysis_focus";
  p.SelectionFilterApplied = false;
  p.IncludeOwnStore = false;
  p.IncludeBoundOwnStoreData = level == "full_report";
  p.CompetitorURLs = urls;
  plan.Focus.Topics = normalizedUniqueStrings(o.FocusTopics);
  plan.Focus.UserText = strutil::Trim(o.FocusText);
  plan.Modules.Include = {"default"};
  plan.Modules.Exclude = spec.ExcludedModules;
  if (level == "full_report") plan.Renderers = normalizedUniqueStrings(o.Renderers);
  // Needs both the user's option and a level that supports it, so asking for it at another level
  // is ignored, not refused.
  plan.OpenAnalysisEnabled = o.OpenAnalysis && spec.AgentAnalysis;
  plan.BrowserTaskVersion = 2;
  plan.CreatedAt = strutil::FormatRFC3339(now, 0);

  const std::string evidence = strutil::Trim(o.PlatformEvidence);
  json scope = json::object();
  scope["mode"] = mode;
  scope["required_count"] = target;
  // With URLs, a missing --count falls back to the number of URLs. Without them it is recorded as
  // null, which keeps a default apart from a number the user gave.
  if (n > 0) {
    scope["requested_count"] = countGiven ? settledCount : static_cast<std::int64_t>(n);
  } else {
    // Both branches are wrapped in json because the conditional operator needs one common type for
    // a number and null.
    scope["requested_count"] = countGiven ? json(target) : json(nullptr);
  }
  scope["effective_total_count"] = target;
  // An explicit --count takes precedence over the URLs as the recorded source.
  scope["count_source"] = countGiven ? "explicit_number" : (n > 0 ? "url_count" : "default");
  scope["count_limit_applied"] = false;
  scope["platform_targets"] = {{"veltrix", target}, {"wexo", 0}};
  scope["platform_scope"] = platformScope;
  scope["requested_platforms"] = p.RequestedPlatforms;
  scope["excluded_platforms"] = p.ExcludedPlatforms;
  // The basis for the platform decision is taken from the strongest source present: the user's own
  // words, then the URLs, then the default, whose evidence is null.
  if (!evidence.empty()) {
    scope["platform_keyword_evidence"] = evidence;
    scope["decision_basis"] = "依据用户原话限定平台范围：" + evidence;
  } else if (n > 0) {
    scope["platform_keyword_evidence"] = strutil::Join(urls, "；");
    scope["decision_basis"] = "用户直接指定 Veltrix 店铺链接；仅分析指定店铺，不自动补充 Wexo 参考";
  } else {
    scope["platform_keyword_evidence"] = nullptr;
    scope["decision_basis"] =
        fmt::format("用户未明确指定平台；默认仅采集 {} 家博易站对象，不自动补充 Wexo 或 MIC 参考", target);
  }
  scope["cross_platform_required"] = false;

  WorkflowPlanAndScope out;
  // Held as const through a shared pointer, so copies of the result share one scope and none of
  // them can alter it.
  out.Scope = std::make_shared<const json>(std::move(scope));
  // Left null when URLs are given, even if a category came with them; the category still reaches
  // the plan as its description.
  if (n == 0) out.CategoryInput = std::make_shared<const json>(json{{"categoryDesc", category}});
  out.ExplicitSelection = std::move(selection);
  out.Plan = std::move(plan);
  return out;
}

}  // namespace sellbox::app::competitor
