// The plan record, its field table, the level table, the accessors and the
// validation. The validation never fills defaults: those live only in the
// accessors, so every stage falls back the same way.
#include "competitoranalysis/workflow/workflow_plan.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_codec.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {

namespace {

namespace pf = jsonstrict::fields;

// Trims first and then lower-cases, so " Store_List " and "store_list" compare equal. Whatever is
// compared with the result has to be written in lower case.
std::string planNorm(std::string_view s) { return strutil::Lower(strutil::Trim(s)); }

errors::Error planErr(std::string text) { return errors::New(std::move(text)); }

// The rows are filled by position, in the order of the fields of WorkflowOutputLevelSpec: level,
// allowed modes, seven flags, excluded modules. A flag added or moved in the struct shifts the
// meaning of these columns. Level names, modes and modules must stay trimmed, lower-case and free
// of repeats, because the lookups and sameStringSet normalise only the plan's side of a
// comparison.
const std::vector<WorkflowOutputLevelSpec>& planLevelTable() {
  // A function-local static is built once, on the first call, and lives until the program ends, so
  // handing out a reference is fine.
  static const std::vector<WorkflowOutputLevelSpec> table = {
      {"full_report", {"benchmark", "store", "product"}, true, true, true, true, true, true, true, {}},
      {"data_summary",
       {"benchmark", "store"},
       true,
       true,
       true,
       false,
       false,
       false,
       false,
       {"homepage", "listing", "cross_platform"}},
      {"page_audit",
       {"benchmark", "store", "product"},
       true,
       true,
       false,
       true,
       false,
       false,
       false,
       {"buyer_profile", "cross_platform"}},
      {"store_list",
       {"benchmark", "store"},
       false,
       false,
       false,
       false,
       false,
       false,
       false,
       {"buyer_profile", "product_richness", "top_products", "homepage", "listing", "cross_platform"}},
  };
  return table;
}

// Uses find because the plan is const and a lookup must not add a key. The key is matched exactly:
// a target stored under "Veltrix" is not found for "veltrix" and reads as 0.
std::int64_t planTarget(const WorkflowPlan& plan, std::string_view platform) {
  auto it = plan.Parameters.PlatformTargets.find(std::string(platform));
  return it == plan.Parameters.PlatformTargets.end() ? 0 : it->second;
}

bool planContains(const std::set<std::string>& set, std::string_view v) { return set.contains(std::string(v)); }

}  // namespace

// --- JSON form ---------------------------------------------------------------

const auto& FieldsOf(std::type_identity<WorkflowPlanParameters>) {
  using R = WorkflowPlanParameters;
  constexpr auto omit = pf::Emit::OmitEmpty;
  constexpr auto null = pf::Emit::NullWhenEmpty;
  // The order of the members here is the order in the written file, and the Emit choice decides
  // what an empty value looks like: with omit, a selection_count of 0 leaves no member behind,
  // while an empty requested_platforms is still there as null. Moving a member or changing its
  // Emit changes the bytes of the file.
  static const auto table = pf::Record<R>(
      "parameters", pf::Bytes::Frozen, pf::Member("count", &R::Count),
      pf::Member("selection_count", &R::SelectionCount, omit), pf::Member("analysis_count", &R::AnalysisCount, omit),
      pf::Member("selection_mode", &R::SelectionMode, omit),
      pf::Member("selection_purpose", &R::SelectionPurpose, omit),
      pf::Member("required_rankings", &R::RequiredRankings, omit), pf::Member("request_turn", &R::RequestTurn, omit),
      pf::Member("selection_policy", &R::SelectionPolicy, omit),
      pf::Member("store_list_limit", &R::StoreListLimit, omit), pf::Member("platform_scope", &R::PlatformScope),
      pf::Member("requested_platforms", &R::RequestedPlatforms, null),
      pf::Member("excluded_platforms", &R::ExcludedPlatforms, null),
      pf::Member("platform_targets", &R::PlatformTargets, null), pf::Member("selection_metric", &R::SelectionMetric),
      pf::Member("stat_date", &R::StatDate, omit), pf::Member("target_market", &R::TargetMarket, omit),
      pf::Member("target_market_effect", &R::TargetMarketEffect, omit),
      pf::Member("selection_filter_applied", &R::SelectionFilterApplied),
      pf::Member("include_own_store", &R::IncludeOwnStore),
      pf::Member("include_bound_own_store_data", &R::IncludeBoundOwnStoreData, omit),
      pf::Member("own_store_url", &R::OwnStoreURL, omit), pf::Member("product_url", &R::ProductURL, omit),
      pf::Member("competitor_urls", &R::CompetitorURLs, omit));
  return table;
}

const auto& FieldsOf(std::type_identity<WorkflowFocus>) {
  using R = WorkflowFocus;
  static const auto table =
      pf::Record<R>("focus", pf::Bytes::Frozen, pf::Member("topics", &R::Topics, pf::Emit::NullWhenEmpty),
                    pf::Member("user_text", &R::UserText, pf::Emit::OmitEmpty));
  return table;
}

const auto& FieldsOf(std::type_identity<WorkflowModules>) {
  using R = WorkflowModules;
  static const auto table =
      pf::Record<R>("modules", pf::Bytes::Frozen, pf::Member("include", &R::Include, pf::Emit::NullWhenEmpty),
                    pf::Member("exclude", &R::Exclude, pf::Emit::NullWhenEmpty));
  return table;
}

// The return type is deduced, so code that uses a table has to come after its definition. That is
// why the tables stand before the encode and decode functions, with the nested records ahead of
// the plan that holds them.
const auto& FieldsOf(std::type_identity<WorkflowPlan>) {
  using R = WorkflowPlan;
  constexpr auto omit = pf::Emit::OmitEmpty;
  static const auto table = pf::Record<R>(
      "workflow_plan", pf::Bytes::Frozen, pf::Member("schema_version", &R::SchemaVersion),
      pf::Member("run_id", &R::RunID), pf::Member("mode", &R::Mode), pf::Member("output_level", &R::OutputLevel),
      pf::Member("category_description", &R::CategoryDescription, omit),
      pf::Member("category_id", &R::CategoryID, omit), pf::Member("report_title", &R::ReportTitle),
      pf::Member("report_stem", &R::ReportStem), pf::Member("parameters", &R::Parameters),
      pf::Member("focus", &R::Focus), pf::Member("modules", &R::Modules),
      pf::Member("renderers", &R::Renderers, pf::Emit::NullWhenEmpty),
      pf::Member("open_analysis_enabled", &R::OpenAnalysisEnabled),
      pf::Member("browser_task_version", &R::BrowserTaskVersion, omit), pf::Member("created_at", &R::CreatedAt));
  return table;
}

nlohmann::ordered_json WorkflowPlanJSON(const WorkflowPlan& plan) { return pf::Encode(plan); }

// Reads the shape only and applies none of the plan's rules: an unknown schema_version or a count
// of 9 decodes without error. ValidateCompetitorWorkflowPlan has to run on the result before its
// values are relied on.
std::expected<WorkflowPlan, errors::Error> DecodeWorkflowPlan(const nlohmann::ordered_json& value) {
  WorkflowPlan plan;
  // On a failed read the partly filled plan is dropped and the caller gets just the error, worded
  // by WorkflowFileDialect.
  if (auto read = pf::Decode<WorkflowFileDialect>(value, plan); !read) return std::unexpected(read.error());
  return plan;
}

// --- levels and accessors ------------------------------------------------------

bool WorkflowOutputLevelSpec::AllowsMode(std::string_view mode) const {
  // Only the argument is normalised, since the table already holds its modes in lower case. An
  // empty row, as returned for an unknown level, has no modes and so allows none.
  const std::string m = planNorm(mode);
  return std::find(AllowedModes.begin(), AllowedModes.end(), m) != AllowedModes.end();
}

// Returns a copy of the row, so the caller may keep it. The blank default has to match the one in
// CompetitorWorkflowOutputLevel, or a blank level would be validated as one level and run as
// another.
WorkflowOutputLevelLookup CompetitorWorkflowOutputLevelSpec(std::string_view level) {
  std::string name = planNorm(level);
  if (name.empty()) name = "full_report";
  for (const auto& spec : planLevelTable()) {
    if (spec.Level == name) return {spec, true};
  }
  // The row returned here has every flag false and no excluded modules, much like a real
  // lightweight level. Callers need to look at Found before using Spec.
  return {};
}

// Does not consult the table: an unknown level such as "Brief" comes back as "brief". The
// accessors below then treat it as neither full_report nor store_list.
std::string CompetitorWorkflowOutputLevel(const WorkflowPlan& plan) {
  std::string level = planNorm(plan.OutputLevel);
  return level.empty() ? std::string("full_report") : level;
}

// The URL comes from the caller and the plan's own OwnStoreURL is not looked at. Every condition
// has to hold, so a blank URL is not enough when IncludeOwnStore is set.
bool IncludeBoundOwnStoreForFullReport(std::string_view own_store_url, const WorkflowPlan& plan) {
  return CompetitorWorkflowOutputLevel(plan) == "full_report" && plan.Parameters.IncludeBoundOwnStoreData &&
         strutil::Trim(own_store_url).empty() && !plan.Parameters.IncludeOwnStore;
}

std::string CompetitorWorkflowSelectionMode(const WorkflowPlan& plan) {
  std::string mode = planNorm(plan.Parameters.SelectionMode);
  return mode.empty() ? std::string("legacy") : mode;
}

// A written purpose wins without being checked against the known words. The fallback goes through
// the level accessor, so a plan with both fields blank yields "full_report".
std::string CompetitorWorkflowSelectionPurpose(const WorkflowPlan& plan) {
  std::string purpose = planNorm(plan.Parameters.SelectionPurpose);
  if (!purpose.empty()) return purpose;
  return CompetitorWorkflowOutputLevel(plan) == "full_report" ? "full_report" : "delivery";
}

// Differs from CompetitorWorkflowSelectionLimit only for a store_list plan without a selection
// count and without a positive limit. With count 2 the target is then 2, while the limit is 0.
std::int64_t CompetitorWorkflowSelectionTarget(const WorkflowPlan& plan) {
  const auto& p = plan.Parameters;
  if (p.SelectionCount > 0) return p.SelectionCount;
  if (CompetitorWorkflowOutputLevel(plan) == "store_list" && p.StoreListLimit > 0) return p.StoreListLimit;
  return p.Count;
}

// For store_list a result of 0 means that no limit is set, so a caller must not take it as "select
// nothing".
std::int64_t CompetitorWorkflowSelectionLimit(const WorkflowPlan& plan) {
  const auto& p = plan.Parameters;
  if (p.SelectionCount > 0) return p.SelectionCount;
  // The clamp matters for a plan that has not been validated: a negative limit reads as 0, the
  // same as no limit.
  if (CompetitorWorkflowOutputLevel(plan) == "store_list") return std::max<std::int64_t>(p.StoreListLimit, 0);
  return p.Count;
}

std::int64_t CompetitorWorkflowCandidateRequirement(const WorkflowPlan& plan) {
  // A plain store list is satisfied by one candidate, even when StoreListLimit is 7, because the
  // limit is an upper bound and not a demand. With a selection count of 3 the requirement is 3.
  if (plan.Parameters.SelectionCount == 0 && CompetitorWorkflowOutputLevel(plan) == "store_list") return 1;
  return CompetitorWorkflowSelectionTarget(plan);
}

// --- validation ----------------------------------------------------------------

bool sameStringSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Equal sizes, no repeats in `a` and every entry of `b` found in `a` together make the sets
  // equal. This needs `b` to be free of repeats as well: {"x","y"} against {"x","x"} would pass.
  // Two empty lists are equal.
  if (a.size() != b.size()) return false;
  std::set<std::string> normalised;
  for (const auto& entry : a) {
    std::string n = planNorm(entry);
    // The blank test runs before the move, so n is still intact when it is read. A repeat is
    // caught after normalising, so "Listing" and " listing" count as the same entry.
    if (n.empty() || !normalised.insert(std::move(n)).second) return false;
  }
  return std::all_of(b.begin(), b.end(), [&](const std::string& entry) { return normalised.contains(entry); });
}

std::expected<void, errors::Error> ValidateRequiredSupplierRankings(const std::vector<std::string>& rankings) {
  // Without this check an empty list would pass the loop below and a rankings selection would have
  // nothing to rank by.
  if (rankings.empty())
    return std::unexpected(planErr("rankings selection mode requires at least one required ranking"));
  static const std::set<std::string> known = {"gmv", "order", "inquiry", "visitor"};
  std::set<std::string> seen;
  for (const auto& entry : rankings) {
    std::string n = planNorm(entry);
    // A blank entry normalises to "", which is not a known ranking, and fails here. The insert
    // copies n instead of moving it because the error text still quotes it; the text shows the
    // normalised form, so a repeated " GMV" is reported as "gmv".
    if (!known.contains(n) || !seen.insert(n).second) {
      return std::unexpected(planErr("invalid or duplicate required ranking " + strutil::Quote(n)));
    }
  }
  return {};
}

std::expected<void, errors::Error> validateCompetitorWorkflowPlatformPlan(const WorkflowPlan& plan) {
  const auto& p = plan.Parameters;
  // Comes first, so the scope rules below only need to look at the wexo target. A plan with count
  // 2 and no veltrix entry fails as veltrix=0.
  if (const std::int64_t veltrix = planTarget(plan, "veltrix"); veltrix != p.Count) {
    return std::unexpected(
        planErr(fmt::format("workflow platform target veltrix={} must equal count={}", veltrix, p.Count)));
  }
  // Platform names are compared exactly, unlike modes and levels: "Wexo" is refused, not folded.
  // Collecting the names in sets makes their order and repeats irrelevant to the scope rules.
  auto isPlatform = [](const std::string& v) { return v == "veltrix" || v == "wexo"; };
  std::set<std::string> requested;
  for (const auto& r : p.RequestedPlatforms) {
    if (!isPlatform(r)) return std::unexpected(planErr("unsupported requested platform " + strutil::Quote(r)));
    requested.insert(r);
  }
  std::set<std::string> excluded;
  for (const auto& x : p.ExcludedPlatforms) {
    if (!isPlatform(x)) return std::unexpected(planErr("unsupported excluded platform " + strutil::Quote(x)));
    // The requested set must be complete before this loop starts, because the overlap is looked
    // for from the excluded side only.
    if (requested.contains(x)) {
      return std::unexpected(planErr("platform " + strutil::Quote(x) + " cannot be both requested and excluded"));
    }
    excluded.insert(x);
  }
  const std::int64_t wexo = planTarget(plan, "wexo");
  const bool noExclusions = excluded.empty();
  if (p.PlatformScope == "veltrix_only") {
    // Only two platform names get this far, so holding wexo and not veltrix means that excluded is
    // exactly {wexo}.
    if (wexo != 0 || planContains(excluded, "veltrix") || !planContains(excluded, "wexo") ||
        requested != std::set<std::string>{"veltrix"}) {
      return std::unexpected(planErr("veltrix_only requires requested=[veltrix], excluded=[wexo], and target wexo=0"));
    }
  } else if (p.PlatformScope == "default_cross_platform") {
    // Has the same targets as explicit_multi_platform, veltrix=count and wexo=1. What separates
    // the two scopes is the requested list: empty here, both platforms there.
    if (wexo != 1 || !noExclusions || !requested.empty()) {
      return std::unexpected(
          planErr("default_cross_platform requires targets veltrix=N and wexo=1 with no requested/excluded platforms"));
    }
  } else if (p.PlatformScope == "explicit_multi_platform") {
    if (wexo != 1 || !noExclusions || requested != std::set<std::string>{"veltrix", "wexo"}) {
      return std::unexpected(planErr(
          "explicit_multi_platform requires requested=[veltrix,wexo], no target exclusions, and exactly one wexo "
          "reference"));
    }
  } else {
    // The scope is not normalised and has no default, so a blank value or "Veltrix_only" ends
    // here.
    return std::unexpected(planErr("unsupported workflow platform scope " + strutil::Quote(p.PlatformScope)));
  }

  const std::string mode = planNorm(plan.Mode);
  const bool hasCategory = !strutil::Blank(plan.CategoryDescription);
  const bool hasCompetitors = !p.CompetitorURLs.empty();
  const bool hasProduct = !strutil::Blank(p.ProductURL);
  const bool hasOwnURL = !strutil::Blank(p.OwnStoreURL);
  // A mode outside these three matches no branch and gets no input checks.
  // ValidateCompetitorWorkflowPlan refuses unknown modes before it calls this function; a direct
  // caller has to do the same.
  if (mode == "store") {
    if (!(hasCategory || hasCompetitors) || hasProduct) {
      return std::unexpected(
          planErr("store mode requires a category unless explicit competitor URLs are provided, and does not accept a "
                  "product URL"));
    }
    // Both the flag and the URL are required, since other code reads them separately.
    // IncludeBoundOwnStoreForFullReport, for one, looks at the flag.
    if (!p.IncludeOwnStore || !hasOwnURL) {
      return std::unexpected(planErr("store mode requires one explicit own-store baseline URL"));
    }
  } else if (mode == "product") {
    // Together with the target check at the top, a count of 1 also fixes the veltrix target at 1.
    if (p.Count != 1 || !hasProduct || hasCategory || hasCompetitors) {
      return std::unexpected(
          planErr("product mode requires exactly one product URL and no category or competitor store URLs"));
    }
    if (p.IncludeOwnStore || hasOwnURL)
      return std::unexpected(planErr("product mode does not accept an own-store baseline"));
  } else if (mode == "benchmark") {
    if (!(hasCategory || hasCompetitors) || hasProduct) {
      return std::unexpected(planErr(
          "benchmark mode requires a category unless explicit competitor URLs are provided, and does not accept a "
          "product URL"));
    }
    // The baseline is optional in benchmark mode, but flag and URL must agree: a flag without a
    // URL fails, and so does a URL without the flag.
    if (p.IncludeOwnStore != hasOwnURL) {
      return std::unexpected(planErr("include_own_store must match the presence of own_store_url"));
    }
  }
  // A store_list plan is exempt, so it may name seven URLs while count is 2. For the other levels
  // each explicit URL stands for one counted competitor. The cast avoids comparing an unsigned
  // size with a signed count.
  if (hasCompetitors && CompetitorWorkflowOutputLevel(plan) != "store_list" &&
      static_cast<std::int64_t>(p.CompetitorURLs.size()) != p.Count) {
    return std::unexpected(planErr("explicit competitor URL count must match the workflow plan count"));
  }
  return {};
}

// Stops at the first broken rule, so the order of the checks decides which text a plan with
// several faults gets. Later steps also lean on earlier ones: the level row is read only once it
// has been found, and the platform check expects a known mode.
std::expected<void, errors::Error> ValidateCompetitorWorkflowPlan(const WorkflowPlan& plan) {
  const auto& p = plan.Parameters;
  // Trimmed but not lower-cased: " competitor_workflow_plan/v2 " passes, while a spelling in
  // capitals does not.
  const std::string schema = strutil::Trim(plan.SchemaVersion);
  if (schema != kWorkflowPlanSchemaV1 && schema != kWorkflowPlanSchemaV2) {
    return std::unexpected(planErr("workflow plan schema_version must be " + strutil::Quote(kWorkflowPlanSchemaV1) +
                                   " or " + strutil::Quote(kWorkflowPlanSchemaV2)));
  }
  if (strutil::Blank(plan.RunID)) return std::unexpected(planErr("workflow plan run_id is required"));
  // Accepts 0, 1 and 2. The value 0 is the field's default and is left out of the written file.
  if (plan.BrowserTaskVersion < 0 || plan.BrowserTaskVersion > 2) {
    return std::unexpected(
        planErr(fmt::format("unsupported competitor workflow browser_task_version {}", plan.BrowserTaskVersion)));
  }
  const std::string mode = planNorm(plan.Mode);
  if (mode != "store" && mode != "product" && mode != "benchmark") {
    // Quotes the mode as the plan has it, not the normalised word, so that the text can be found
    // in the file. The level error below does the same.
    return std::unexpected(planErr("unsupported competitor workflow mode " + strutil::Quote(plan.Mode)));
  }
  const WorkflowOutputLevelLookup level = CompetitorWorkflowOutputLevelSpec(plan.OutputLevel);
  if (!level.Found) {
    return std::unexpected(planErr("unsupported competitor workflow output_level " + strutil::Quote(plan.OutputLevel)));
  }
  // Refers into the local `level`, which lives to the end of the function. The name in the row is
  // already normalised, so errors that use quotedLevel show "full_report" for a blank
  // output_level.
  const WorkflowOutputLevelSpec& spec = level.Spec;
  const std::string quotedLevel = strutil::Quote(spec.Level);
  if (!spec.AllowsMode(plan.Mode)) {
    return std::unexpected(
        planErr("workflow output_level " + quotedLevel + " is not supported with mode " + strutil::Quote(plan.Mode)));
  }
  if (p.Count < 1 || p.Count > 5) return std::unexpected(planErr("workflow plan count must be between 1 and 5"));
  if (p.SelectionCount < 0 || p.AnalysisCount < 0) {
    return std::unexpected(planErr("workflow plan selection_count and analysis_count must be non-negative"));
  }
  // With a selection count of 0 this block is skipped, and selection_mode, purpose, policy and
  // rankings may hold any text. With a positive count, mode and purpose must be written out: the
  // accessors' fallbacks "legacy" and blank do not pass here.
  if (p.SelectionCount > 0) {
    // Selection 5, analysis 3 and count 3 pass. Selection 4, analysis 5 and count 5 fail, because
    // no more stores can be analysed than were selected.
    if (p.AnalysisCount < 1 || p.AnalysisCount > 5 || p.AnalysisCount > p.SelectionCount ||
        p.AnalysisCount != p.Count) {
      return std::unexpected(
          planErr("workflow plan analysis_count must equal count and be between 1 and min(selection_count, 5)"));
    }
    const std::string selectionMode = planNorm(p.SelectionMode);
    if (selectionMode != "rankings" && selectionMode != "custom") {
      return std::unexpected(planErr("workflow plan selection_mode must be rankings or custom"));
    }
    const std::string purpose = planNorm(p.SelectionPurpose);
    if (purpose != "delivery" && purpose != "selection" && purpose != "full_report") {
      return std::unexpected(planErr("workflow plan selection_purpose must be delivery, selection, or full_report"));
    }
    // The purpose is tied to the level in both directions for full_report and store_list.
    // data_summary and page_audit take any of the three purposes.
    if (spec.Level == "full_report" && purpose != "full_report") {
      return std::unexpected(planErr("full_report workflow requires selection_purpose full_report"));
    }
    if (spec.Level == "store_list" && purpose == "full_report") {
      return std::unexpected(planErr("store_list workflow does not accept selection_purpose full_report"));
    }
    if (selectionMode == "rankings") {
      // The list belongs to rankings mode alone: there it must be filled and valid, and in custom
      // mode it must be empty.
      if (auto ok = ValidateRequiredSupplierRankings(p.RequiredRankings); !ok) return ok;
    } else if (!p.RequiredRankings.empty()) {
      return std::unexpected(planErr("custom selection mode must not persist required_rankings"));
    }
    const std::string policy = planNorm(p.SelectionPolicy);
    // The policy is optional even with a selection step, so a blank one is accepted.
    if (!policy.empty() && policy != "all" && policy != "frozen_top5" && policy != "explicit_subset") {
      return std::unexpected(planErr("workflow plan selection_policy must be all, frozen_top5, or explicit_subset"));
    }
  }
  if (p.StoreListLimit < 0) return std::unexpected(planErr("workflow plan store_list_limit must be zero or positive"));
  if (p.StoreListLimit > 0 && spec.Level != "store_list") {
    return std::unexpected(planErr("workflow plan store_list_limit is only supported for store_list"));
  }
  // Repeats the conditions of IncludeBoundOwnStoreForFullReport and also looks at the plan's own
  // URL. Store mode requires an explicit own store, so the flag can only pass with product or
  // benchmark mode.
  if (p.IncludeBoundOwnStoreData &&
      (spec.Level != "full_report" || p.IncludeOwnStore || !strutil::Blank(p.OwnStoreURL))) {
    return std::unexpected(
        planErr("bound own-store data is supported only by full_report without an explicit own-store URL"));
  }
  if (auto ok = validateCompetitorWorkflowPlatformPlan(plan); !ok) return ok;
  // After the platform check the wexo target is 0 or 1, and 0 only under veltrix_only. A level
  // without CrossPlatform is therefore limited to that scope.
  if (!spec.CrossPlatform && planTarget(plan, "wexo") > 0) {
    return std::unexpected(
        planErr("workflow output_level " + quotedLevel + " does not support cross-platform evidence"));
  }
  if (strutil::Blank(plan.ReportTitle) || strutil::Blank(plan.ReportStem)) {
    return std::unexpected(planErr("workflow plan report_title and report_stem are required"));
  }
  // The effect is compared exactly, so "Analysis_focus" fails. Both branches refuse
  // SelectionFilterApplied, which means it is false in every plan that passes.
  if (!strutil::Blank(p.TargetMarket)) {
    if (p.TargetMarketEffect != "analysis_focus" || p.SelectionFilterApplied) {
      return std::unexpected(planErr(
          "Workflow v1 target_market is analysis_focus only and is not applied as a supplier selection filter"));
    }
  } else if (!strutil::Blank(p.TargetMarketEffect) || p.SelectionFilterApplied) {
    return std::unexpected(
        planErr("workflow plan without target_market must not claim a market effect or selection filter"));
  }
  const std::string& stem = plan.ReportStem;
  // Blank stems were refused above. A separator would make the stem a path, and "." and ".." name
  // directories. Surrounding spaces are an error here and are not trimmed away.
  if (stem != strutil::Trim(stem) || stem.find_first_of("/\\") != std::string::npos || stem == "." || stem == "..") {
    return std::unexpected(planErr("workflow plan report_stem must be one safe filename stem"));
  }
  if (!sameStringSet(plan.Modules.Include, {"default"})) {
    return std::unexpected(planErr("workflow plan requires the CLI-owned default module set"));
  }
  // The excluded list must equal the row of the level, in any order and letter case. For
  // full_report the row is empty, so a single excluded module is enough to fail.
  if (!sameStringSet(plan.Modules.Exclude, spec.ExcludedModules)) {
    return std::unexpected(planErr("workflow output_level " + quotedLevel + " has an invalid module boundary"));
  }
  if (spec.FormalRenderers) {
    // Order and case do not matter: {"HTML", "md", "xlsx"} passes, while a missing or repeated
    // renderer fails.
    if (!sameStringSet(plan.Renderers, {"md", "html", "xlsx"})) {
      return std::unexpected(planErr("full_report requires exactly the md, html, and xlsx renderers"));
    }
  } else if (!plan.Renderers.empty()) {
    return std::unexpected(planErr("workflow output_level " + quotedLevel + " must not request formal renderers"));
  }
  return {};
}

// Both values are trimmed before they are used, so " delivered " becomes a valid stem although the
// validation would refuse it untrimmed. Setting just one of the two is an error, because title and
// stem replace the plan's pair together.
WorkflowDeliveryPlanResult EffectiveCompetitorWorkflowDeliveryPlan(const WorkflowState& state,
                                                                   const WorkflowPlan& plan) {
  const std::string title = strutil::Trim(state.DeliveryReportTitle);
  const std::string stem = strutil::Trim(state.DeliveryReportStem);
  // With no delivery values the plan goes back as it is, without being validated here.
  if (title.empty() && stem.empty()) return {plan, {}};
  if (title.empty() || stem.empty()) return {plan, planErr("workflow delivery title and stem must be set together")};
  WorkflowPlan delivered = plan;
  delivered.ReportTitle = title;
  delivered.ReportStem = stem;
  // Validates the whole plan and not just the two new values, so a fault that `plan` already had
  // is reported here too, under the same prefix.
  if (auto ok = ValidateCompetitorWorkflowPlan(delivered); !ok) {
    return {plan, errors::Wrapf("validate workflow delivery title", ok.error())};
  }
  return {std::move(delivered), {}};
}

}  // namespace sellbox::competitoranalysis
