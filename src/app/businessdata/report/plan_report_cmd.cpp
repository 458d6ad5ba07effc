// `workflow business-data plan-report`: freezes the complete store report
// (requirement, plan and plan-bound coverage request) into one isolated
// report directory, so the agent never writes the report's dataset JSON
// itself, and prints the exact coverage call it makes next.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <memory>
#include <string>

#include "app/businessdata/commands.hpp"
#include "app/businessdata/files.hpp"
#include "app/businessdata/flags.hpp"
#include "app/businessdata/group_cmd.hpp"
#include "app/businessdata/next_action.hpp"
#include "app/businessdata/query_compiler.hpp"
#include "app/businessdata/question_resolution.hpp"
#include "app/businessdata/report/report_plan.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "storeengine/atomic_files.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/workspace.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::businessdata {

namespace {

namespace engine = storeengine;

constexpr std::string_view bdprDefaultDir = kDefaultReportDir;
// A question must resolve to this profile as well as to the full report workflow; bdprCheckRoute
// refuses it if either differs.
constexpr std::string_view bdprReportProfile = "legacy_parity_report";

// Filled by the flag set and read when the command runs. The window comes from start and
// endExclusive if either is given, and otherwise from days.
struct BdprFlags {
  std::string workspaceRoot;
  std::string outputDir;
  std::string asOf;
  std::string question;
  std::string start;
  std::string endExclusive;
  // The defaults of this field and the next are repeated where the flags are registered, so change
  // both places together.
  std::int64_t days = 7;
  bool includeComparison = true;
};

StaticCommandContract bdprContract() {
  StaticCommandContract contract;
  contract.Mutating = true;
  // A repeat that arrives at the same plan may run again in the same directory; one that arrives
  // at a different plan is refused.
  contract.Idempotent = true;
  contract.Constraints = {
      {"required",
       {"output-dir"},
       "The CLI owns the canonical workspace root, complete legacy-parity report requirement, and frozen plan."},
  };
  contract.OutputFields = {
      {"workspace_root", "string", "CLI-canonicalized absolute workspace root for every subsequent command"},
      {"requirement_path", "string", "CLI-authored complete report DataRequirement"},
      {"plan_path", "string", "Frozen report plan"},
      {"next", "object", std::string(kCoverageNextText)},
      {"schema", "string", "Schema of this answer"},
      {"plan_hash", "string", "Digest of the frozen plan"},
      {"coverage_request_path", "string", "The coverage request to check"},
      {"coverage_result_path", "string", "Where the coverage result goes"},
  };
  return contract;
}

// The question must lead to the full report over the same window this run
// plans, so the frozen plan cannot answer a different question.
std::expected<void, errors::Error> bdprCheckRoute(const QueryResolution& resolution, bool explicitWindow,
                                                  const QueryWindow& window, std::int64_t days) {
  // Checked first, because the period and day fields compared below matter only for a question
  // that leads to this report.
  if (resolution.Terminal || resolution.Workflow != kWorkflowFullReport ||
      resolution.Profile != bdprReportProfile) {
    return std::unexpected(engine::invalidLocalStoreAnalyticsRequirement(
        "question does not resolve to the full report workflow", "report_query_route_mismatch"));
  }
  // A non-empty start means the question names fixed dates, and the run must then give the same
  // dates explicitly. If it resolves to [2026-11-01,2026-12-01), a run with 30 days is refused
  // even if those days happen to coincide.
  if (!resolution.PeriodStart.empty()) {
    if (!explicitWindow || window.Start != resolution.PeriodStart ||
        window.EndExclusive != resolution.PeriodEndExclusive) {
      return std::unexpected(engine::invalidLocalStoreAnalyticsRequirement(
          fmt::format("report period must equal resolve-query period [{},{})", resolution.PeriodStart,
                      resolution.PeriodEndExclusive),
          "report_period_route_mismatch"));
    }
    return {};
  }
  // The question asks for a number of recent days, so explicit dates are refused here even when
  // they span that number. With 7 resolved, only a run by days with 7 passes.
  if (explicitWindow || days != resolution.ReportDays) {
    return std::unexpected(engine::invalidLocalStoreAnalyticsRequirement(
        fmt::format("report days must equal resolve-query report_days={}", resolution.ReportDays),
        "report_days_route_mismatch"));
  }
  return {};
}

cobracmd::Result bdprRun(cobracmd::Command& c, const BdprFlags& f, const GroupDeps& deps) {
  // One of the two flags is enough to select explicit dates, so a lone start or end goes to the
  // window check and is not silently replaced by the days default.
  const bool explicitWindow = !strutil::Blank(f.start) || !strutil::Blank(f.endExclusive);
  // Stays empty when the report is planned by days; bdprCheckRoute reads it only after testing
  // explicitWindow.
  QueryWindow window;
  if (explicitWindow) {
    auto checked = explicitBusinessDataQueryWindow("current", "", 0, f.start, f.endExclusive);
    if (!checked) return std::unexpected(checked.error());
    window = std::move(*checked);
  } else if (f.days < 1 || f.days > 90) {
    // Both limits are allowed: 1 and 90 pass, 0 and 91 do not. With explicit dates the days value
    // is neither checked nor used for planning.
    return std::unexpected(
        engine::invalidLocalStoreAnalyticsRequirement("report days must be between 1 and 90", "report_days_invalid"));
  }

  auto entry = openBusinessDataEntryDir(f.workspaceRoot, f.outputDir);
  if (!entry) return std::unexpected(entry.error());
  // This reference and the next point into entry, which therefore has to stay alive and unmoved
  // until the function returns.
  const engine::LocalStoreAnalyticsWorkspace& ws = entry->Workspace;
  const engine::LocalStoreAnalyticsResolvedPath& outDir = entry->Dir;

  // Explicit dates are planned as "strict", with the preset and day count left blank. A run by
  // days passes "latest_complete" and leaves the dates blank, so the planner works out the window
  // from the planning date.
  const auto requirement =
      explicitWindow
          ? reportRequirementForSources("", 0, window.Start, window.EndExclusive, "strict",
                                                    f.includeComparison, reportSourceDatasets())
          : reportRequirementForSources("last_complete_days", f.days, "", "", "latest_complete",
                                                    f.includeComparison, reportSourceDatasets());
  // The file is optional because a first run has not written it yet. Resolving the path here
  // brings out a bad path before any write.
  auto reqOut = ws.resolveRelative(joinRelative(outDir.Relative, "requirement.json"),
                                    "report requirement output", storeengine::PathPresence::Optional);
  if (!reqOut) return std::unexpected(reqOut.error());

  // Read once and used both for today's date and for resolving the question, so the two cannot
  // fall on different sides of midnight.
  const auto now = nowFrom(deps);
  std::string asOf = strutil::Trim(f.asOf);
  // A blank planning date means today in Shanghai, not the machine's local date, which can be a
  // day off near midnight.
  if (asOf.empty()) {
    auto today = shanghaiDate(now);
    if (!today) return std::unexpected(today.error());
    asOf = std::move(*today);
  }
  auto planned = engine::planLocalStoreAnalyticsRequirement(requirement, asOf);
  if (!planned) return std::unexpected(planned.error());

  const std::string question = strutil::Trim(f.question);
  // Without a question there is no route to compare, and the plan keeps the question, limitation
  // and report kind fields as the planner left them.
  if (!question.empty()) {
    auto resolution = resolveBusinessDataQuery(question, now);
    if (!resolution) return std::unexpected(resolution.error());
    auto routed = bdprCheckRoute(*resolution, explicitWindow, window, f.days);
    if (!routed) return std::unexpected(routed.error());
    // These fields are set before the namespace is bound, because everything from there on,
    // including the freeze and the printed hash, uses the bound plan.
    planned->OriginalQuestion = question;
    planned->AnalysisLimitations = resolution->UnsupportedRequirements;
    planned->ReportKind = resolveBusinessDataReportKind(question);
  }

  auto plan = engine::bindLocalStoreAnalyticsPlanNamespace(*planned, kNamespace);
  if (!plan) return std::unexpected(plan.error());

  // Every refusal comes before the first write: a refused step leaves the
  // directory as it was.
  const std::string_view frozenOther = "business-data report directory already contains a different frozen plan";
  // Looks for a conflicting plan before requirement.json is written. Left to the freeze below, the
  // refusal would come after the requirement of the earlier plan had been overwritten.
  if (auto open = refuseBusinessDataPlanFrozenOtherwise(ws, outDir.Relative, *plan, "report plan output", frozenOther);
      !open) {
    return std::unexpected(open.error());
  }
  auto wroteReq = engine::writeLocalStoreAnalyticsJSONAtomic(reqOut->Absolute, requirementJSON(requirement));
  if (!wroteReq) return std::unexpected(wroteReq.error());
  // Takes the same refusal text as the check above, so a conflict reads the same at either point.
  // The requirement is already on disk by now, and a failure here leaves it there.
  auto frozen = freezeBusinessDataPlan(ws, outDir.Relative, *plan, "report plan output",
                                       "report coverage request output", frozenOther);
  if (!frozen) return std::unexpected(frozen.error());

  // An ordered object prints its fields in the order they are added, where the plain JSON type
  // would sort them by name.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema"] = plan->Schema;
  out["workspace_root"] = ws.Root;
  out["requirement_path"] = reqOut->Relative;
  // Only three of the declared output fields are set here; the plan hash and the frozen result are
  // handed on for the rest of the answer.
  return writeBusinessDataFrozenPlanResult(c, std::move(out), plan->PlanHash, *frozen);
}

}  // namespace

std::unique_ptr<cobracmd::Command> newBusinessDataPlanReportCommand(const GroupDeps& deps) {
  // Shared ownership is needed because the flag set writes through pointers into this struct, and
  // the run function reads it, long after this function has returned.
  auto flags = std::make_shared<BdprFlags>();
  auto cmd = newNoArgsCommand(
      "plan-report",
      "Freeze the complete legacy-parity business report requirement without Agent-authored dataset JSON");
  cobracmd::FlagSet& fs = cmd->Flags();
  fs.StringVar(&flags->workspaceRoot, flagnames::kFlagWorkspaceRoot, "", "",
               "Tarvo workspace root; empty or '.' resolves to the current workspace");
  fs.StringVar(&flags->outputDir, flagnames::kFlagOutputDir, "", std::string(bdprDefaultDir),
               "Workspace-relative isolated report directory");
  fs.StringVar(&flags->asOf, flagnames::kFlagAsOf, "", "",
               "Planning date in Asia/Shanghai (YYYY-MM-DD; defaults to today)");
  fs.StringVar(&flags->question, flagnames::kFlagQuestion, "", "",
               "Original user query; binds resolver route and explicit limitations into the frozen report");
  fs.StringVar(&flags->start, flagnames::kFlagStart, "", "",
               "Exact report start date (inclusive); use only when resolve-query returns period_start");
  fs.StringVar(&flags->endExclusive, flagnames::kFlagEndExclusive, "", "",
               "Exact report end date (exclusive); use only when resolve-query returns period_end_exclusive");
  fs.Int64Var(&flags->days, "days", "", 7, "Complete report window in latest complete days (1-90)");
  fs.BoolVar(&flags->includeComparison, "include-comparison", "", true,
             "Include the equal-length previous period for overview, period summary, and channels");
  // The lambda holds its own reference to the flags and a copy of deps, so neither depends on the
  // caller's objects when the command runs.
  return finishBusinessDataCommand(
      std::move(cmd), bdprContract,
      [flags, deps](cobracmd::Command& c) -> cobracmd::Result { return bdprRun(c, *flags, deps); });
}

}  // namespace sellbox::app::businessdata
