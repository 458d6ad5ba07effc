// `workflow business-data start-query`: opens one focused query. From an
// allowlisted profile, explicit dates (or the morning brief's own windows)
// and the user's question it writes every document the later steps read
// (requirement, frozen plan, coverage request, query request) into one
// isolated workspace directory, so the agent never authors that JSON.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/businessdata/flags.hpp"
#include "app/businessdata/capabilities.hpp"
#include "app/businessdata/commands.hpp"
#include "app/businessdata/files.hpp"
#include "app/businessdata/group_cmd.hpp"
#include "app/businessdata/next_action.hpp"
#include "app/businessdata/query_compiler.hpp"
#include "app/businessdata/query_profiles.hpp"
#include "app/businessdata/question_resolution.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "storeengine/atomic_files.hpp"
#include "storeengine/catalog/catalog.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/plans/requirement.hpp"
#include "biztime/zone.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::businessdata {

namespace {

namespace engine = storeengine;

// These two names switch on special handling in bdstartRun. The first derives its own windows and
// refuses date flags, and the second insists on a comparison window. Other profiles take explicit
// dates, with an optional comparison.
constexpr std::string_view kBdstartMorningBrief = "morning_brief";
constexpr std::string_view kBdstartTrafficComparison = "store_traffic_comparison";
constexpr std::string_view kBdstartDefaultOutputDir = kDefaultQueryDir;
// The business day rolls over at 08:00 in Shanghai: before that the previous
// day's sources are not complete yet.
constexpr std::int64_t kBdstartMorningCutoffHour = 8;

// Holds the flag text as typed. Nothing is trimmed or parsed here, so code that reads a field has
// to treat a value made of blanks as not given.
struct BdstartFlags {
  std::string profile;
  std::string start;
  std::string endExclusive;
  std::string comparisonStart;
  std::string comparisonEndExclusive;
  std::string question;
  std::string workspaceRoot;
  std::string outputDir;
  std::string asOf;
};

// Both windows are half-open: Start is included and EndExclusive is not. An empty comparison means
// that neither the requirement nor the query will carry one.
struct BdstartWindows {
  QueryWindow primary;
  std::optional<QueryWindow> comparison;
};

// Expects seconds already shifted to local time and reads them as if they were UTC. floor rounds
// towards the past, so -1 gives 1969-12-31, where a plain cast to days would truncate to
// 1970-01-01.
std::string bdstartFormatDay(std::int64_t localSeconds) {
  using namespace std::chrono;
  const sys_days day = floor<days>(sys_seconds{seconds{localSeconds}});
  return engine::formatLocalStoreAnalyticsDate(year_month_day{day});
}

// Today in Shanghai, or yesterday before the morning cutoff; the current
// time's own (UTC) date when the zone cannot be loaded.
std::string bdstartMorningBriefAsOf(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  std::int64_t local = duration_cast<seconds>(now.time_since_epoch()).count();
  if (auto zone = biztime::LoadZone(engine::localStoreAnalyticsDefaultTimezone)) {
    // After the shift, plain arithmetic reads the Shanghai wall clock. For example 2025-06-09
    // 23:59 UTC becomes 06-10 07:59, which is 28740 seconds into the day, so hour 7, and the date
    // steps back to 06-09. One minute later the hour is 8 and the date stays 06-10.
    local += zone->OffsetAt(local);
    // The second modulo keeps the result in 0..86399 for times before 1970 too, because % takes
    // the sign of its left operand: -1 becomes 86399 instead of -1.
    const std::int64_t secondsOfDay = ((local % 86400) + 86400) % 86400;
    if (secondsOfDay / 3600 < kBdstartMorningCutoffHour) local -= 86400;
  }
  return bdstartFormatDay(local);
}

// Sorting makes the order of needs in the requirement independent of the order in the profile
// table. A list such as "b", " a", "b", "" comes out as "a", "b".
std::vector<std::string> bdstartDatasets(const QueryProfile& profile) {
  std::vector<std::string> out;
  for (const auto& raw : profile.Datasets) {
    std::string id = strutil::Trim(raw);
    // The duplicate test compares trimmed ids, so trimming has to come first. Otherwise " a" and
    // "a" would become two needs for one dataset.
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(std::move(id));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// As the end is exclusive, the plain difference is the number of days: 2025-06-01 to 2025-06-08
// gives 7. A date that does not parse gives 0, which cannot be told from an empty window, so call
// this on windows that were already accepted.
std::int64_t bdstartWindowDays(const QueryWindow& w) {
  const auto from = strutil::ParseISODate(w.Start);
  const auto to = strutil::ParseISODate(w.EndExclusive);
  if (!from || !to) return 0;
  return (std::chrono::sys_days(*to) - std::chrono::sys_days(*from)).count();
}

// Derives both windows from the planning date and the catalog's freshness delays. With delays of 1
// and 2 days and a planning date of 2025-06-10, the day is 06-08, the primary window is 06-08 to
// 06-09 and the comparison is 06-01 to 06-08.
std::expected<BdstartWindows, errors::Error> bdstartMorningBriefWindows(const BdstartFlags& f,
                                                                        std::chrono::year_month_day planningDate) {
  // One date flag with text in it is enough to refuse. Failing loudly keeps a caller from
  // believing that the dates passed were used.
  for (const std::string* flag : {&f.start, &f.endExclusive, &f.comparisonStart, &f.comparisonEndExclusive}) {
    if (!strutil::Trim(*flag).empty()) {
      return std::unexpected(invalidBusinessDataParameter(
          "morning_brief owns the latest complete day and prior seven-day windows; do not pass date flags",
          "query_period_invalid"));
    }
  }
  // Optionals keep "not in the catalog" apart from a delay of zero. The check below refuses both
  // cases.
  std::optional<std::int64_t> overviewDelay, channelsDelay;
  for (const auto& dataset : engine::localStoreAnalyticsCatalog().Datasets) {
    if (dataset.ID == "store_overview") overviewDelay = dataset.FreshnessDelayDays;
    if (dataset.ID == "traffic_channels") channelsDelay = dataset.FreshnessDelayDays;
  }
  // With a delay of zero the brief would report the planning date itself, which is still running,
  // and a negative delay would point to a later day.
  if (!overviewDelay || !channelsDelay || *overviewDelay <= 0 || *channelsDelay <= 0) {
    return std::unexpected(invalidBusinessDataParameter("morning_brief dataset freshness contract is unavailable",
                                                        "query_profile_invalid"));
  }
  // One day serves both datasets, so the slower of the two decides how far back it lies.
  const auto day = engine::addLocalStoreAnalyticsDays(planningDate, -std::max(*overviewDelay, *channelsDelay));
  const auto fmt = [](std::chrono::year_month_day d) { return engine::formatLocalStoreAnalyticsDate(d); };
  BdstartWindows out;
  out.primary = {"current", fmt(day), fmt(engine::addLocalStoreAnalyticsDays(day, 1))};
  // The comparison ends where the primary day begins, so the reported day is never part of its own
  // baseline. It spans seven days against one, and the equal-length rule in bdstartRun is not
  // applied to this profile.
  out.comparison = QueryWindow{"comparison", fmt(engine::addLocalStoreAnalyticsDays(day, -7)), fmt(day)};
  return out;
}

// The primary window is mandatory and is checked first, so its error is the one reported when both
// windows are bad.
std::expected<BdstartWindows, errors::Error> bdstartExplicitWindows(const BdstartFlags& f) {
  auto primary = explicitBusinessDataQueryWindow("current", "", 0, f.start, f.endExclusive);
  if (!primary) return std::unexpected(primary.error());
  BdstartWindows out{*primary, std::nullopt};
  // Either comparison flag is enough to ask for the whole window. A lone --comparison-start
  // therefore reaches the window builder and is refused there, instead of being dropped silently.
  if (!strutil::Trim(f.comparisonStart).empty() || !strutil::Trim(f.comparisonEndExclusive).empty()) {
    auto comparison =
        explicitBusinessDataQueryWindow("comparison", "", 0, f.comparisonStart, f.comparisonEndExclusive);
    if (!comparison) return std::unexpected(comparison.error());
    out.comparison = *comparison;
  }
  return out;
}

// Passes on the explicit dates alone and leaves the first two fields empty and zero. The window's
// own name, "current" or "comparison", does not reach the requirement.
engine::LocalStoreAnalyticsRequirementPeriod bdstartPeriod(const QueryWindow& w) {
  return {"", 0, w.Start, w.EndExclusive};
}

// Builds one need per dataset, in the order given, and each need repeats the primary period. The
// datasets should come from bdstartDatasets, since blanks and duplicates are not filtered again
// here.
engine::LocalStoreAnalyticsDataRequirement bdstartRequirement(const std::string& profile,
                                                                 const std::vector<std::string>& datasets,
                                                                 const BdstartWindows& windows) {
  engine::LocalStoreAnalyticsDataRequirement req;
  req.Schema = std::string(engine::localStoreAnalyticsRequirementSchema);
  req.Timezone = std::string(engine::localStoreAnalyticsDefaultTimezone);
  req.DatePolicy = "strict";
  for (const auto& dataset : datasets) {
    engine::LocalStoreAnalyticsRequirementNeed need;
    need.Dataset = dataset;
    need.Period = bdstartPeriod(windows.primary);
    // The morning brief compares only the store overview with its prior week;
    // its channel figures are read for the latest day alone.
    const bool compares = windows.comparison && (profile != kBdstartMorningBrief || dataset == "store_overview");
    if (compares) need.Comparison = bdstartPeriod(*windows.comparison);
    req.Needs.push_back(std::move(need));
  }
  return req;
}

// The output fields listed here have to stay in step with the real answer. bdstartRun sets five of
// them (schema, profile, workspace_root, requirement_path, query_path), and
// writeBusinessDataFrozenPlanResult adds the other five.
StaticCommandContract bdstartContract() {
  StaticCommandContract contract;
  contract.Mutating = true;
  // A repeat that leads to the same plan is accepted and reproduces its hash. One that leads to
  // another plan in the same directory is refused, so a frozen plan is not swapped under later
  // steps.
  contract.Idempotent = true;
  contract.Constraints = {
      {"required",
       {"profile", "output-dir"},
       "CLI owns requirement/query JSON, capability metrics, dimensions, the canonical workspace root, and the "
       "frozen plan. Explicit dates are required except for morning_brief, which owns its T+N windows."},
  };
  contract.OutputFields = {
      {"workspace_root", "string", "CLI-canonicalized absolute workspace root for every subsequent command"},
      {"requirement_path", "string", "CLI-authored minimal DataRequirement"},
      {"query_path", "string", "CLI-authored capability-bound query request"},
      {"plan_path", "string", "Frozen LocalData plan"},
      {"next", "object", std::string("Only executable output: exact coverage check. ") + std::string(kCoverageNextText)},
      {"schema", "string", "Schema of this answer"},
      {"profile", "string", "The query profile the plan was frozen for"},
      {"plan_hash", "string", "Digest of the frozen plan"},
      {"coverage_request_path", "string", "The coverage request to check"},
      {"coverage_result_path", "string", "Where the coverage result goes"},
  };
  // The one profile that runs without dates: an example of it runs as written.
  contract.Samples["profile"] = "morning_brief";
  return contract;
}

// The order of steps matters. Checks that need just the flags, the clock and the catalog come
// before the workspace is opened, so a refusal there leaves no directory behind. Writing then goes
// requirement, plan with coverage request, and query last.
cobracmd::Result bdstartRun(cobracmd::Command& c, const BdstartFlags& f, const GroupDeps& deps) {
  // Read once, so that question routing and the planning date work from the same instant even when
  // the run crosses midnight or the morning cutoff.
  const auto now = nowFrom(deps);

  // 1. Profile: in the profile table and in the capability list.
  const std::string profile = strutil::Trim(f.profile);
  // Kept in a local variable because found points into it and is read again when the datasets are
  // collected in step 8.
  auto profiles = queryProfiles();
  const auto found = profiles.find(profile);
  // The capability is needed as well as the table entry, because step 13 copies its metrics and
  // dimensions into the query request.
  const auto capability = queryCapabilityFor(profile);
  if (profile.empty() || found == profiles.end() || !capability) {
    return std::unexpected(invalidBusinessDataParameter("query profile is unsupported", "query_profile_invalid"));
  }

  // 2. A question that names the local query explicitly must route here.
  std::vector<std::string> limitations;
  // Other questions skip routing and are merely recorded, so a question that would fit another
  // profile does not stop the run unless it names the local query.
  if (isExplicitLocalBusinessQuery(f.question)) {
    auto resolution = resolveBusinessDataQuery(f.question, now);
    if (!resolution) return std::unexpected(resolution.error());
    if (resolution->Terminal || resolution->Workflow != kWorkflowFocusedQuery ||
        resolution->Profile != profile) {
      return std::unexpected(
          invalidBusinessDataParameter("question/profile does not match resolve-query", "query_route_mismatch"));
    }
    // Carried to step 13, where they go into query.json, so the parts of the question that cannot
    // be answered stay visible to the later steps.
    limitations = resolution->UnsupportedRequirements;
  }

  // 3. Planning date.
  std::string asOf = strutil::Trim(f.asOf);
  // An explicit --as-of wins over the morning cutoff. At 07:59 on 2025-06-10 the brief plans from
  // 06-09 by default, but from 06-10 when that date is passed. Profiles other than the brief fall
  // through to the plain Shanghai date below, without a cutoff.
  if (asOf.empty() && profile == kBdstartMorningBrief) asOf = bdstartMorningBriefAsOf(now);
  if (asOf.empty()) {
    auto today = shanghaiDate(now);
    if (!today) return std::unexpected(today.error());
    asOf = *today;
  }
  // Computed dates go through the same parser as typed ones, so planningDate is known to be set
  // from here on. The strict form matters: 2025-6-10 is refused.
  const auto planningDate = strutil::ParseISODate(asOf);
  if (!planningDate) {
    return std::unexpected(
        invalidBusinessDataParameter("--as-of must be YYYY-MM-DD in Asia/Shanghai", "query_period_invalid"));
  }

  // 4-5. Windows.
  auto windows = profile == kBdstartMorningBrief ? bdstartMorningBriefWindows(f, *planningDate)
                                                 : bdstartExplicitWindows(f);
  if (!windows) return std::unexpected(windows.error());
  if (profile == kBdstartTrafficComparison) {
    if (!windows->comparison) {
      return std::unexpected(invalidBusinessDataParameter(
          "store_traffic_comparison requires an explicit comparison window", "query_comparison_required"));
    }
    // Totals over windows of different length would not compare like with like. For example 06-01
    // to 06-08 is 7 days and 05-25 to 05-31 is 6, so that pair is refused.
    if (bdstartWindowDays(windows->primary) != bdstartWindowDays(*windows->comparison)) {
      return std::unexpected(invalidBusinessDataParameter("store_traffic_comparison requires equal-length windows",
                                                          "query_comparison_window_mismatch"));
    }
  }

  // 6-7. Workspace and the isolated directory.
  auto entry = openBusinessDataEntryDir(f.workspaceRoot, f.outputDir);
  if (!entry) return std::unexpected(entry.error());
  // Both references point into entry, which therefore has to stay alive and unmoved until the end
  // of the function.
  const engine::LocalStoreAnalyticsWorkspace& ws = entry->Workspace;
  const engine::LocalStoreAnalyticsResolvedPath& outDir = entry->Dir;
  // Output names are resolved below the isolated directory, through the workspace's own path
  // check. Optional presence lets a path resolve before its file exists, as on a first run.
  const auto outPath = [&](std::string_view name, std::string_view label) {
    return ws.resolveRelative(joinRelative(outDir.Relative, name), label, storeengine::PathPresence::Optional);
  };

  // 8. Requirement.
  const std::vector<std::string> datasets = bdstartDatasets(found->second);
  const auto requirement = bdstartRequirement(profile, datasets, *windows);
  // This resolves the path and writes nothing yet. The write waits until the frozen-plan check
  // below has passed.
  auto requirementOut = outPath("requirement.json", "focused requirement output");
  if (!requirementOut) return std::unexpected(requirementOut.error());

  // 9. Plan, bound to the business namespace.
  auto planned = engine::planLocalStoreAnalyticsRequirement(
      requirement, engine::formatLocalStoreAnalyticsDate(*planningDate));
  if (!planned) return std::unexpected(planned.error());
  // The bound plan is the one that is checked, frozen and reported from here on. Using planned
  // after this point would leave out the namespace.
  auto plan = engine::bindLocalStoreAnalyticsPlanNamespace(*planned, kNamespace);
  if (!plan) return std::unexpected(plan.error());
  // A directory frozen for another plan refuses the run before its
  // requirement is replaced.
  const std::string_view frozenOther = "business-data query directory already contains a different frozen plan";
  // An identical plan passes, which is what lets the same start be repeated. The message is shared
  // with the freeze below, so both refusals read the same.
  if (auto open = refuseBusinessDataPlanFrozenOtherwise(ws, outDir.Relative, *plan, "focused plan output", frozenOther);
      !open) {
    return std::unexpected(open.error());
  }
  auto wroteRequirement = engine::writeLocalStoreAnalyticsJSONAtomic(requirementOut->Absolute,
                                                                        requirementJSON(requirement));
  if (!wroteRequirement) return std::unexpected(wroteRequirement.error());

  // 10-12. The frozen plan and its coverage request, answered by the host
  // into coverage.json.
  auto frozen = freezeBusinessDataPlan(ws, outDir.Relative, *plan, "focused plan output",
                                       "focused coverage request output", frozenOther);
  if (!frozen) return std::unexpected(frozen.error());

  // 13-15. The capability-bound query request.
  QueryRequest query;
  query.Schema = std::string(businessDataQueryRequestSchema);
  query.Profile = profile;
  // Taken from the same windows as the requirement, so the query and the frozen plan cannot
  // describe different dates.
  query.Period = {"", 0, windows->primary.Start, windows->primary.EndExclusive};
  if (windows->comparison) {
    // For the morning brief this is set for the query as a whole, although in the requirement just
    // the store overview carries a comparison.
    query.Comparison = QueryPeriod{"", 0, windows->comparison->Start, windows->comparison->EndExclusive};
  }
  query.RequiredMetrics = capability->Metrics;
  query.RequiredDimensions = capability->Dimensions;
  query.Question = strutil::Trim(f.question);
  // query.json always carries a question. Without one, a store_overview run records "Execute the
  // frozen store_overview business-data query."
  if (query.Question.empty()) query.Question = "Execute the frozen " + profile + " business-data query.";
  query.Limitations = std::move(limitations);
  // A refusal at this point comes after the plan is frozen, so the requirement, plan and coverage
  // request stay on disk while query.json is not written by this run.
  auto capable = validateBusinessDataQueryCapabilityRequest(query);
  if (!capable) return std::unexpected(capable.error());
  auto queryOut = outPath("query.json", "focused query output");
  if (!queryOut) return std::unexpected(queryOut.error());
  auto wroteQuery =
      engine::writeLocalStoreAnalyticsJSONAtomic(queryOut->Absolute, queryRequestJSON(query));
  if (!wroteQuery) return std::unexpected(wroteQuery.error());

  // 16. The result and its one next action.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema"] = "business-data-start-query/v1";
  out["profile"] = profile;
  out["workspace_root"] = ws.Root;
  // This path and the query path are relative to the workspace, and workspace_root above is the
  // base to join them with.
  out["requirement_path"] = requirementOut->Relative;
  out["query_path"] = queryOut->Relative;
  return writeBusinessDataFrozenPlanResult(c, std::move(out), plan->PlanHash, *frozen);
}

}  // namespace

std::unique_ptr<cobracmd::Command> newBusinessDataStartQueryCommand(const GroupDeps& deps) {
  // The flag set stores raw pointers to these fields, and the handler below captures the shared
  // pointer. That keeps the fields alive until the command runs, long after this function has
  // returned.
  auto flags = std::make_shared<BdstartFlags>();
  auto cmd = newNoArgsCommand(
      "start-query",
      "Create a frozen focused-query requirement, plan, and capability contract without Agent-authored JSON");
  cobracmd::FlagSet& fs = cmd->Flags();
  fs.StringVar(&flags->profile, "profile", "", "", "Allowlisted focused query profile");
  fs.StringVar(&flags->start, flagnames::kFlagStart, "", "", "Primary start date (inclusive)");
  fs.StringVar(&flags->endExclusive, flagnames::kFlagEndExclusive, "", "", "Primary end date (exclusive)");
  fs.StringVar(&flags->comparisonStart, "comparison-start", "", "", "Comparison start date (inclusive)");
  fs.StringVar(&flags->comparisonEndExclusive, "comparison-end-exclusive", "", "",
               "Comparison end date (exclusive)");
  fs.StringVar(&flags->question, flagnames::kFlagQuestion, "", "", "Original user question for evidence only");
  fs.StringVar(&flags->workspaceRoot, flagnames::kFlagWorkspaceRoot, "", "",
               "Tarvo workspace root; empty or '.' resolves to the current workspace");
  fs.StringVar(&flags->outputDir, flagnames::kFlagOutputDir, "", std::string(kBdstartDefaultOutputDir),
               "Workspace-relative isolated query directory");
  fs.StringVar(&flags->asOf, flagnames::kFlagAsOf, "", "", "Planning date in Asia/Shanghai (defaults to today)");
  (void)cmd->MarkFlagRequired("profile");
  return finishBusinessDataCommand(
      std::move(cmd), bdstartContract,
      [flags, deps](cobracmd::Command& c) -> cobracmd::Result { return bdstartRun(c, *flags, deps); });
}

}  // namespace sellbox::app::businessdata
