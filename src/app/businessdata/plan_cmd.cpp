// `workflow business-data catalog` and `plan`: the dataset catalog, and the
// freezing of one requirement into one isolated round directory with the
// exact coverage call the agent makes next.
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/businessdata/commands.hpp"
#include "app/businessdata/files.hpp"
#include "app/businessdata/flags.hpp"
#include "app/businessdata/group_cmd.hpp"
#include "app/businessdata/next_action.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "storeengine/atomic_files.hpp"
#include "storeengine/catalog/catalog.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/workspace.hpp"
#include "biztime/zone.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::businessdata {

namespace {

namespace engine = storeengine;
namespace fs = std::filesystem;

// The flag set writes into these fields through plain pointers, so newBusinessDataPlanCommand
// keeps the struct in a shared_ptr that the run handler also holds. An empty asOf asks for today's
// date in the requirement's timezone.
struct BdplanFlags {
  std::string requirements;
  std::string workspaceRoot;
  std::string outputDir;
  std::string asOf;
};

// Shifts the instant by the zone's offset and then cuts it to a calendar day. With an offset of +8
// hours, 2026-01-07 17:00 UTC becomes 2026-01-08 01:00 local time, so the result is 2026-01-08
// although the UTC date is still the 7th.
std::string bdplanToday(std::chrono::system_clock::time_point now, const biztime::Zone& zone) {
  using namespace std::chrono;
  const std::int64_t utc = duration_cast<seconds>(now.time_since_epoch()).count();
  // The offset is looked up for this very instant, because a zone with daylight saving has
  // different offsets during the year.
  const std::int64_t local = utc + zone.OffsetAt(utc);
  const sys_days day = floor<days>(sys_seconds{seconds{local}});
  return engine::formatLocalStoreAnalyticsDate(year_month_day{day});
}

// Joins with a forward slash and does no checks of its own. The plan and coverage request paths
// built here go through the workspace resolver before they are used.
std::string bdplanJoin(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// Declares the command's inputs, constraints and outputs for readers of the contract. The run
// itself is in bdplanRun, so a change to the flags or the response there has to be repeated here
// by hand.
StaticCommandContract bdplanContract() {
  StaticCommandContract contract;
  contract.InputFiles = {{"requirements", "json",
                          "The DataRequirement the agent writes: its schema, timezone and date_policy, and one need per "
                          "dataset with its period (and an optional comparison period), dates as YYYY-MM-DD",
                          staticInputSchema(R"({"type":"object","required":["schema","needs"],"properties":{
  "schema":{"const":"local-store-analytics-requirement/v1"},"timezone":{"type":"string"},
  "date_policy":{"type":"string"},"needs":{"type":"array","items":{"type":"object","required":["dataset","period"]}}},
  "example":{"schema":"local-store-analytics-requirement/v1","timezone":"Asia/Shanghai","date_policy":"strict",
             "needs":[{"dataset":"store_overview","period":{"start":"2026-01-01","end_exclusive":"2026-01-08"}}]}})"),
                          ""}};
  // The command writes files, yet it can be repeated: a rerun that yields the same plan hash
  // passes the frozen-plan check and writes both files again, while a different plan is refused.
  contract.Mutating = true;
  contract.Idempotent = true;
  contract.Constraints = {
      {"required",
       {"requirements", "workspace-root", "output-dir"},
       "Freeze one requirement into one isolated workspace round."},
  };
  contract.OutputFields = {
      {"plan_path", "string", "Frozen plan path"},
      {"coverage_request_path", "string", "Pass this path unchanged to local_data_check_coverage"},
      {"coverage_result_path", "string", "PC atomically writes coverage here"},
      {"next", "object", std::string("Authoritative next builtin-tool call; do not reconstruct arguments. ") + std::string(kCoverageNextText)},
  };
  // Appended rather than assigned, so exit codes the contract already holds are kept.
  contract.ExitCodes.push_back(workspaceContextMissingExit());
  contract.ExampleNeeds = std::string(kWorkspaceExampleNeeds);
  return contract;
}

// Runs in a fixed order: read and decode the requirement, settle the planning date, plan, bind the
// namespace, and only then touch the output directory. A requirement that fails to decode or plan
// therefore leaves no new directory behind.
cobracmd::Result bdplanRun(cobracmd::Command& c, const BdplanFlags& f, const GroupDeps& deps) {
  auto ws = engine::resolveLocalStoreAnalyticsWorkspace(f.workspaceRoot);
  if (!ws) return std::unexpected(ws.error());
  auto reqPath = ws->resolveRelative(f.requirements, "--requirements", storeengine::PathPresence::Required);
  if (!reqPath) return std::unexpected(reqPath.error());
  // Read through the opened descriptor, whose real path is checked, so a link
  // swapped in after the path check cannot lead outside the workspace.
  auto reqFD = engine::openLocalStoreAnalyticsWorkspaceFile(*ws, reqPath->Absolute, "--requirements", O_RDONLY);
  if (!reqFD) return std::unexpected(reqFD.error());
  auto reqBytes = pathutils::ReadDescriptor(pathutils::UniqueFd(*reqFD), reqPath->Absolute);
  if (!reqBytes) return std::unexpected(reqBytes.error());
  auto requirement = engine::decodeLocalStoreAnalyticsRequirement(*reqBytes);
  if (!requirement) return std::unexpected(requirement.error());

  // A date given with --as-of goes to the planner as trimmed text, and the timezone is not loaded
  // here. Without one, a blank requirement timezone falls back to the engine's default zone.
  std::string asOf = strutil::Trim(f.asOf);
  if (asOf.empty()) {
    std::string zoneName = strutil::Trim(requirement->Timezone);
    if (zoneName.empty()) zoneName = std::string(engine::localStoreAnalyticsDefaultTimezone);
    auto zone = biztime::LoadZone(zoneName);
    if (!zone) {
      return std::unexpected(invalidBusinessDataParameter("timezone is invalid", "requirement_timezone_invalid"));
    }
    // The clock comes from deps instead of being read directly, so the caller that supplies deps
    // can decide what today is.
    const auto now = nowFrom(deps);
    asOf = bdplanToday(now, *zone);
  }

  auto planned = engine::planLocalStoreAnalyticsRequirement(*requirement, asOf);
  if (!planned) return std::unexpected(planned.error());
  // The bound plan is the one that counts from here on: its hash is compared with the frozen plan,
  // and it is what gets written and what the coverage request is built from. The unbound plan is
  // not used again.
  auto plan = engine::bindLocalStoreAnalyticsPlanNamespace(*planned, kNamespace);
  if (!plan) return std::unexpected(plan.error());

  auto outDir = ws->resolveRelative(f.outputDir, "--output-dir", storeengine::PathPresence::Optional);
  if (!outDir) return std::unexpected(outDir.error());
  auto made = makeBusinessDataPrivateDirs(outDir->Absolute);
  if (!made) return std::unexpected(made.error());

  // Both file names are resolved through the workspace again instead of being appended to the
  // absolute directory, so they pass the same resolver as paths that come from flags. Optional is
  // needed because neither file exists in a fresh round.
  auto planOut = ws->resolveRelative(bdplanJoin(outDir->Relative, "plan.json"), "plan output", storeengine::PathPresence::Optional);
  if (!planOut) return std::unexpected(planOut.error());
  auto requestOut =
      ws->resolveRelative(bdplanJoin(outDir->Relative, "coverage-request.json"), "coverage request output", storeengine::PathPresence::Optional);
  if (!requestOut) return std::unexpected(requestOut.error());
  // Only a relative name is needed here, because this command does not write the file. The path is
  // put into the coverage request and repeated in the response.
  const std::string coverageResult = bdplanJoin(outDir->Relative, "coverage.json");

  struct stat st {};
  // lstat looks at the entry itself, so even a dangling link named plan.json counts as present and
  // has to read back as the same plan. This check must stay ahead of the write below, which would
  // otherwise replace another round's plan.
  if (::lstat(planOut->Absolute.c_str(), &st) == 0) {
    auto existing = engine::readLocalStoreAnalyticsDataPlan(planOut->Absolute);
    // An existing plan that cannot be read is refused just like one with another hash, since it
    // cannot be shown to be the same plan.
    if (!existing || existing->PlanHash != plan->PlanHash) {
      return std::unexpected(invalidBusinessDataParameter(
          "business-data output directory already contains a different frozen plan", "plan_already_frozen"));
    }
  } else if (errno != ENOENT) {
    return std::unexpected(errors::FromErrno("stat", planOut->Absolute, errno));
  }

  // The plan is written before the request derived from it. If the second write fails, a rerun
  // with the same plan finds a matching hash and goes on to write the request.
  auto wrotePlan =
      engine::writeLocalStoreAnalyticsJSONAtomic(planOut->Absolute, engine::localStoreAnalyticsDataPlanJSON(*plan));
  if (!wrotePlan) return std::unexpected(errors::Wrapf("write business-data plan", wrotePlan.error()));
  const engine::LocalStoreAnalyticsCoverageRequest request =
      engine::buildLocalStoreAnalyticsCoverageRequestWithOutputPath(coverageResult, *plan);
  auto wroteRequest = engine::writeLocalStoreAnalyticsJSONAtomic(
      requestOut->Absolute, engine::localStoreAnalyticsCoverageRequestJSON(request));
  if (!wroteRequest) return std::unexpected(errors::Wrapf("write local data coverage request", wroteRequest.error()));

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema"] = std::string(engine::localStoreAnalyticsDataPlanSchema);
  out["plan_hash"] = plan->PlanHash;
  // The response gives workspace-relative paths, while the writes above use the absolute ones. The
  // next action carries the same request path as coverage_request_path, so the two cannot
  // disagree.
  out["plan_path"] = planOut->Relative;
  out["coverage_request_path"] = requestOut->Relative;
  out["coverage_result_path"] = coverageResult;
  out["next"] = nextActionJSON(checkCoverageAction(requestOut->Relative));
  return writeSuccessEnvelopeJSON(&c, out);
}

}  // namespace

std::unique_ptr<cobracmd::Command> newBusinessDataCatalogCommand() {
  // The flag is registered through a plain pointer, and the handler below captures the shared_ptr,
  // which keeps the bool alive after this function returns.
  auto planning = std::make_shared<bool>(false);
  auto cmd = newNoArgsCommand("catalog", "Describe canonical SQLite business datasets");
  cmd->Flags().BoolVar(planning.get(), "planning", "", false, "Return compact dataset-selection metadata");
  const StaticContractFunc describe = [] {
    StaticCommandContract contract;
    contract.Idempotent = true;
    contract.OutputFields = {
        {"schema", "string", "Dataset catalog schema"},
        {"datasets", "array", "Canonical datasets, columns, keys, source adapters, freshness, and limitations"},
    };
    // Printed as a receipt in agent mode; --jq still reads the whole catalog.
    contract.JQExample = ".data.schema";
    return contract;
  };
  return finishBusinessDataCommand(std::move(cmd), describe, [planning](cobracmd::Command& c) -> cobracmd::Result {
    // The flag is read when the command runs, not when it is built, because parsing sets it only
    // after registration. Either form is printed in the same success envelope.
    const jsonstrict::Value data =
        *planning
            ? engine::localStoreAnalyticsPlanningCatalogJSON(engine::localStoreAnalyticsPlanningCatalogSummary())
            : engine::localStoreAnalyticsCatalogJSON(engine::localStoreAnalyticsCatalog());
    return writeSuccessEnvelopeJSON(&c, data);
  });
}

std::unique_ptr<cobracmd::Command> newBusinessDataPlanCommand(const GroupDeps& deps) {
  auto flags = std::make_shared<BdplanFlags>();
  auto cmd = newNoArgsCommand("plan", "Freeze a business data requirement and emit the exact PC coverage call");
  // Inside this function fs is the flag set and hides the namespace alias for std::filesystem.
  cobracmd::FlagSet& fs = cmd->Flags();
  fs.StringVar(&flags->requirements, "requirements", "", "", "Workspace-relative DataRequirement v1 JSON file");
  fs.StringVar(&flags->workspaceRoot, flagnames::kFlagWorkspaceRoot, "", "", "Absolute Tarvo workspace root");
  fs.StringVar(&flags->outputDir, flagnames::kFlagOutputDir, "", std::string(kDefaultPlanDir),
               "Workspace-relative isolated round directory");
  fs.StringVar(&flags->asOf, flagnames::kFlagAsOf, "", "",
               "Planning date in requirement timezone (YYYY-MM-DD; defaults to today)");
  (void)cmd->MarkFlagRequired("requirements");
  (void)describeInputFileFlag(*cmd, "requirements", "JSON");
  // The handler holds its own copy of deps and a share of the flags, so neither depends on the
  // caller's objects outliving this call.
  return finishBusinessDataCommand(
      std::move(cmd), bdplanContract,
      [flags, deps](cobracmd::Command& c) -> cobracmd::Result { return bdplanRun(c, *flags, deps); });
}

}  // namespace sellbox::app::businessdata
