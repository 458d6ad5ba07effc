// What the business-data commands share around their workspace files: the
// entry workspace of the commands that open a road, private directories, the
// business date, the plan's namespace, and the strict readers of the
// coverage request and the query request.
#pragma once

#include <chrono>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/businessdata/query_compiler.hpp"
#include "cobracmd/fwd.hpp"
#include "storeengine/fwd.hpp"
#include "storeengine/workspace.hpp"
#include "errors/error.hpp"

namespace sellbox::storeengine {
struct LocalStoreAnalyticsDataRequirement;
}  // namespace sellbox::storeengine

namespace sellbox::app {
struct StaticCommandContract;
}  // namespace sellbox::app

namespace sellbox::app::businessdata {

// The input files of a step that reads a frozen plan and what the host's
// coverage tool answered for it: the plan (`planWhat` says which and who
// wrote it), then the coverage result.
void setPlanAndCoverageResultInputs(StaticCommandContract& contract, std::string planWhat);

// A later step's examples name the files of a round where the step that
// starts it writes them, in `dir` (plan.json, coverage-request.json,
// query.json, and coverage.json, which the host's coverage tool writes
// there); `madeBy` is that step's example line, named as the maker of each
// file but coverage.json. `flags` are the step's flags that read them.
void nameBusinessDataRoundFiles(StaticCommandContract& contract, std::string_view dir, std::string_view madeBy,
                                std::initializer_list<std::string_view> flags);

// The workspace of start-query and plan-report: the trimmed flag value; when
// empty TARVO_WORKSPACE_ROOT when set and non-blank, else the current
// directory; "." is the current directory. The chosen directory must be
// absolute and exist (a relative value other than "." is refused).
[[nodiscard]] std::expected<storeengine::LocalStoreAnalyticsWorkspace, errors::Error>
resolveBusinessDataEntryWorkspace(std::string_view flagValue);

// The entry workspace and its isolated output directory (--output-dir,
// workspace-relative), made private when missing.
struct EntryDir {
  storeengine::LocalStoreAnalyticsWorkspace Workspace;
  storeengine::LocalStoreAnalyticsResolvedPath Dir;
};
[[nodiscard]] std::expected<EntryDir, errors::Error> openBusinessDataEntryDir(
    std::string_view workspaceRootFlag, std::string_view outputDirFlag);

// Whether the question, trimmed and lower-cased, names the local business
// data query explicitly (本地经营数据查询, 本地经营分析, localdata, sqlite).
[[nodiscard]] bool isExplicitLocalBusinessQuery(std::string_view question);

// mkdir -p; the directories it creates get mode 0700.
[[nodiscard]] std::expected<void, errors::Error> makeBusinessDataPrivateDirs(const std::string& absoluteDir);

// The calendar date of `now` in Asia/Shanghai as YYYY-MM-DD; fails only when
// the zone cannot be loaded.
[[nodiscard]] std::expected<std::string, errors::Error> shanghaiDate(
    std::chrono::system_clock::time_point now);

// The plan's trimmed namespace, or "veltrix_store" when blank.
[[nodiscard]] std::string namespaceOfPlan(const storeengine::LocalStoreAnalyticsDataPlan& plan);

// `dir` + "/" + `name` for workspace-relative paths ("" or "." give `name`).
[[nodiscard]] std::string joinRelative(std::string_view dir, std::string_view name);

// The coverage request file, decoded strictly (unknown keys refused) by the
// group's JSON reader. Errors are the reader's plain messages; callers add
// their own subreason.
[[nodiscard]] std::expected<storeengine::LocalStoreAnalyticsCoverageRequest, errors::Error>
decodeBusinessDataCoverageRequestFile(const std::string& absolutePath);

// The same for a query request file (business-data-query/v1).
[[nodiscard]] std::expected<QueryRequest, errors::Error> decodeBusinessDataQueryRequestFile(
    const std::string& absolutePath);

// The requirement as written to requirement.json: schema, timezone,
// date_policy, needs (dataset, period, comparison when set); empty period
// members are left out.
[[nodiscard]] jsonstrict::Value requirementJSON(const storeengine::LocalStoreAnalyticsDataRequirement& r);

// Where a frozen plan and its coverage request were written (workspace-relative).
struct FrozenPlanPaths {
  std::string PlanPath;
  std::string CoverageRequestPath;
  std::string CoverageResultPath;  // only named: the host writes it
};

// Freezes `plan` into the directory `outDir` (workspace-relative, existing):
// a plan.json that reads as a valid plan with another hash refuses the run
// (plan_already_frozen with `frozenMessage`); anything else there is
// replaced. Then writes coverage-request.json, whose output_path is the
// directory's coverage.json. `planLabel` and `requestLabel` name the two
// outputs in path errors.
// The refusal freezeBusinessDataPlan would give, found before anything is
// written: a refused step leaves the directory as it was.
[[nodiscard]] std::expected<void, errors::Error> refuseBusinessDataPlanFrozenOtherwise(
    const storeengine::LocalStoreAnalyticsWorkspace& workspace, std::string_view outDir,
    const storeengine::LocalStoreAnalyticsDataPlan& plan, std::string_view planLabel, std::string_view frozenMessage);

[[nodiscard]] std::expected<FrozenPlanPaths, errors::Error> freezeBusinessDataPlan(
    const storeengine::LocalStoreAnalyticsWorkspace& workspace, std::string_view outDir,
    const storeengine::LocalStoreAnalyticsDataPlan& plan, std::string_view planLabel, std::string_view requestLabel,
    std::string_view frozenMessage);

// A --query-result path with no file behind it is the host's answer not yet
// saved: the error keeps its reason, subreason and message and gains the hint
// to make the call `step` printed and pass where its answer was saved. Any
// other error is returned unchanged.
[[nodiscard]] errors::Error withBusinessDataQueryResultHint(errors::Error err, std::string_view step);

// Writes `out` followed by plan_hash, the frozen plan's paths and the next
// action, the coverage check of its request, in the success envelope.
[[nodiscard]] std::expected<void, errors::Error> writeBusinessDataFrozenPlanResult(
    cobracmd::Command& c, nlohmann::ordered_json out, std::string_view planHash,
    const FrozenPlanPaths& frozen);

}  // namespace sellbox::app::businessdata
