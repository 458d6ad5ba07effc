/*
 * Holds the file and path steps that business data commands share, from finding the workspace to
 * freezing a plan and describing the files a round uses. A command resolves the workspace and
 * output directory, reads its request file, and freezes the plan as plan.json beside a
 * coverage-request.json that names where coverage.json is expected. The result envelope then gives
 * the caller those paths and the next action. The plan hash decides whether a directory can be
 * reused: the same plan may be written again, a different one is refused. Failures travel back as
 * error values, and the first one ends the step.
 */
#include "app/businessdata/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "app/businessdata/flags.hpp"
#include "app/businessdata/group_cmd.hpp"
#include "app/businessdata/next_action.hpp"
#include "app/businessdata/reasons.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "storeengine/atomic_files.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/plans/requirement.hpp"
#include "biztime/zone.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::businessdata {

namespace {

namespace engine = storeengine;

// Uses the error_code overload so that a failure, such as a deleted working directory, comes back
// as an error value instead of an exception.
std::expected<std::string, errors::Error> bdfilesCurrentDir() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(errors::WithErrno("get the current directory: " + ec.message(), ec));
  return cwd.string();
}

std::expected<engine::LocalStoreAnalyticsCoverageRequirement, errors::Error> bdfilesRequirement(
    const nlohmann::ordered_json& value) {
  // This key list and the table below must stay in step. A key missing here is refused before it
  // is read; a key present here but missing from the table is accepted and silently dropped.
  auto known = refuseUnknownKeys(
      value, {"dataset", "start", "end_exclusive", "fresh_after", "fresh_start", "fresh_end_exclusive"});
  if (!known) return std::unexpected(known.error());
  engine::LocalStoreAnalyticsCoverageRequirement out;
  // Pairs each JSON key with the member it fills, so one loop reads them all and stops at the
  // first field that fails.
  std::pair<const char*, std::string*> fields[] = {
      {"dataset", &out.Dataset},       {"start", &out.Start},
      {"end_exclusive", &out.EndExclusive}, {"fresh_after", &out.FreshAfter},
      {"fresh_start", &out.FreshStart}, {"fresh_end_exclusive", &out.FreshEndExclusive},
  };
  for (auto& [key, target] : fields) {
    if (auto ok = readBusinessDataText(value, key, *target); !ok) return std::unexpected(ok.error());
  }
  return out;
}

// Writes only the members that are set: empty strings and a day count of 0 are left out. A period
// with just Days 7 becomes {"days": 7}, and one with nothing set becomes an empty object.
jsonstrict::Value bdfilesPeriodJSON(const engine::LocalStoreAnalyticsRequirementPeriod& p) {
  jsonstrict::Value out = jsonstrict::Value::object();
  if (!p.Preset.empty()) out["preset"] = p.Preset;
  if (p.Days != 0) out["days"] = p.Days;
  if (!p.Start.empty()) out["start"] = p.Start;
  if (!p.EndExclusive.empty()) out["end_exclusive"] = p.EndExclusive;
  return out;
}

}  // namespace

// Picks the workspace root in order: a non-blank flag, then the environment variable, then the
// current directory. The flag is trimmed first, so one made of spaces counts as not given.
std::expected<storeengine::LocalStoreAnalyticsWorkspace, errors::Error> resolveBusinessDataEntryWorkspace(
    std::string_view flagValue) {
  const std::string value = strutil::Trim(flagValue);
  if (value.empty()) {
    const char* env = std::getenv("TARVO_WORKSPACE_ROOT");
    // The variable's text is only tested for being non-blank; the engine receives an empty value
    // here, not that text. A variable holding only spaces falls through to the current directory.
    if (env != nullptr && !strutil::Trim(env).empty()) return engine::resolveLocalStoreAnalyticsWorkspace("");
    auto cwd = bdfilesCurrentDir();
    if (!cwd) return std::unexpected(cwd.error());
    return engine::resolveLocalStoreAnalyticsWorkspace(*cwd);
  }
  // A dot explicitly asks for the current directory, and so wins over the environment variable,
  // unlike an empty flag.
  if (value == ".") {
    auto cwd = bdfilesCurrentDir();
    if (!cwd) return std::unexpected(cwd.error());
    return engine::resolveLocalStoreAnalyticsWorkspace(*cwd);
  }
  return engine::resolveLocalStoreAnalyticsWorkspace(value);
}

// The output directory is resolved against the workspace before anything is created, so a path
// that fails to resolve leaves no directories behind. It need not exist yet, hence Optional; on
// success it does exist.
std::expected<EntryDir, errors::Error> openBusinessDataEntryDir(std::string_view workspaceRootFlag,
                                                                          std::string_view outputDirFlag) {
  auto ws = resolveBusinessDataEntryWorkspace(workspaceRootFlag);
  if (!ws) return std::unexpected(ws.error());
  auto outDir = ws->resolveRelative(outputDirFlag, "--output-dir", storeengine::PathPresence::Optional);
  if (!outDir) return std::unexpected(outDir.error());
  auto made = makeBusinessDataPrivateDirs(outDir->Absolute);
  if (!made) return std::unexpected(made.error());
  return EntryDir{std::move(*ws), std::move(*outDir)};
}

// Looks for a marker anywhere in the question. The text is lowered first, so "SQLite" matches
// "sqlite"; a new Latin marker must therefore be written in lower case or it can never match.
bool isExplicitLocalBusinessQuery(std::string_view question) {
  const std::string text = strutil::Lower(strutil::Trim(question));
  for (std::string_view marker : {"本地经营数据查询", "本地经营分析", "localdata", "sqlite"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Creates the path one component at a time, as mkdir makes only the last level: for /a/b it tries
// /, /a and /a/b. Directories it creates ask for mode 0700, while those already there keep their
// mode. A failure midway leaves the earlier levels in place.
std::expected<void, errors::Error> makeBusinessDataPrivateDirs(const std::string& absoluteDir) {
  std::filesystem::path current;
  for (const std::filesystem::path& part : std::filesystem::path(absoluteDir)) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    // Trying mkdir first and accepting EEXIST avoids a gap between checking and creating, so
    // another process making the same directory at that moment does no harm.
    if (errno != EEXIST) return std::unexpected(errors::FromErrno("mkdir", current.string(), errno));
    struct stat st {};
    // EEXIST says only that the name is taken. stat follows symbolic links, so a link to a
    // directory is accepted, while a regular file is reported as ENOTDIR.
    if (::stat(current.c_str(), &st) != 0) return std::unexpected(errors::FromErrno("stat", current.string(), errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(errors::FromErrno("mkdir", current.string(), ENOTDIR));
  }
  return {};
}

// Gives the calendar date of an instant in the engine's default time zone, whatever zone the
// machine is set to.
std::expected<std::string, errors::Error> shanghaiDate(std::chrono::system_clock::time_point now) {
  auto zone = biztime::LoadZone(engine::localStoreAnalyticsDefaultTimezone);
  if (!zone) return std::unexpected(zone.error());
  using namespace std::chrono;
  const std::int64_t utc = duration_cast<seconds>(now.time_since_epoch()).count();
  // Adds the zone's offset at that instant before cutting to whole days; cutting first would give
  // the UTC date. With an offset of 28800 seconds, 16:30 UTC on 1 March becomes 00:30 on 2 March,
  // so the result is 2 March.
  const sys_days day = floor<days>(sys_seconds{seconds{utc + zone->OffsetAt(utc)}});
  return engine::formatLocalStoreAnalyticsDate(year_month_day{day});
}

// A blank namespace in the plan stands for the default one, and surrounding spaces are dropped
// from any other.
std::string namespaceOfPlan(const storeengine::LocalStoreAnalyticsDataPlan& plan) {
  std::string ns = strutil::Trim(plan.Namespace);
  if (ns.empty()) ns = std::string(engine::localStoreAnalyticsDefaultNamespace);
  return ns;
}

// Joins without doubling the slash: "out//" and "plan.json" give "out/plan.json". An empty
// directory, "." or "./" gives the bare name, so the result has no "./" in front.
std::string joinRelative(std::string_view dir, std::string_view name) {
  std::string base(dir);
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  if (base.empty() || base == ".") return std::string(name);
  return base + "/" + std::string(name);
}

// Reads a coverage request strictly: an unknown key, a field that fails to read or a bad
// requirement fails the whole file, and the partly filled request is not returned.
std::expected<storeengine::LocalStoreAnalyticsCoverageRequest, errors::Error>
decodeBusinessDataCoverageRequestFile(const std::string& absolutePath) {
  engine::LocalStoreAnalyticsCoverageRequest out;
  auto decoded = decodeBusinessDataJSONFile(absolutePath, [&](const nlohmann::ordered_json& value)
                                                              -> std::expected<void, errors::Error> {
    auto known = refuseUnknownKeys(value, {"schema", "namespace", "request_id", "output_path", "requirements"});
    if (!known) return known;
    std::pair<const char*, std::string*> fields[] = {
        {"schema", &out.Schema}, {"namespace", &out.Namespace}, {"request_id", &out.RequestID},
        {"output_path", &out.OutputPath}};
    for (auto& [key, target] : fields) {
      if (auto ok = readBusinessDataText(value, key, *target); !ok) return ok;
    }
    const auto reqs = value.find("requirements");
    // A missing or null list is accepted and leaves Requirements empty; any other value that is
    // not an array is an error.
    if (reqs == value.end() || reqs->is_null()) return {};
    if (!reqs->is_array()) return std::unexpected(errors::New("field requirements must be an array"));
    for (const auto& item : *reqs) {
      auto requirement = bdfilesRequirement(item);
      if (!requirement) return std::unexpected(requirement.error());
      out.Requirements.push_back(std::move(*requirement));
    }
    return {};
  });
  if (!decoded) return std::unexpected(decoded.error());
  return out;
}

std::expected<QueryRequest, errors::Error> decodeBusinessDataQueryRequestFile(
    const std::string& absolutePath) {
  return decodeBusinessDataJSONFileAs(absolutePath, decodeBusinessDataQueryRequest);
}

jsonstrict::Value requirementJSON(const storeengine::LocalStoreAnalyticsDataRequirement& r) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["schema"] = r.Schema;
  out["timezone"] = r.Timezone;
  out["date_policy"] = r.DatePolicy;
  // Set to an array before the loop, so a requirement without needs is written as [] and not as
  // null.
  out["needs"] = jsonstrict::Value::array();
  for (const auto& need : r.Needs) {
    jsonstrict::Value n = jsonstrict::Value::object();
    n["dataset"] = need.Dataset;
    n["period"] = bdfilesPeriodJSON(need.Period);
    // The comparison key appears only when the need has one, whereas period is written even if it
    // is an empty object.
    if (need.Comparison) n["comparison"] = bdfilesPeriodJSON(*need.Comparison);
    out["needs"].push_back(std::move(n));
  }
  return out;
}

// Makes the same check as freezeBusinessDataPlan but writes nothing, so a caller can learn of a
// conflict before doing further work. It passes when no readable plan is there or when the hashes
// agree.
std::expected<void, errors::Error> refuseBusinessDataPlanFrozenOtherwise(
    const storeengine::LocalStoreAnalyticsWorkspace& workspace, std::string_view outDir,
    const storeengine::LocalStoreAnalyticsDataPlan& plan, std::string_view planLabel, std::string_view frozenMessage) {
  auto planOut = workspace.resolveRelative(joinRelative(outDir, "plan.json"), planLabel,
                                           storeengine::PathPresence::Optional);
  if (!planOut) return std::unexpected(planOut.error());
  if (auto existing = engine::readLocalStoreAnalyticsDataPlan(planOut->Absolute);
      existing && existing->PlanHash != plan.PlanHash) {
    return std::unexpected(invalidBusinessDataParameter(std::string(frozenMessage), "plan_already_frozen"));
  }
  return {};
}

// Writes the plan and then its coverage request, and returns workspace-relative paths. If the
// second write fails, the plan stays on disk; calling again with the same plan passes the hash
// check and writes both.
std::expected<FrozenPlanPaths, errors::Error> freezeBusinessDataPlan(
    const storeengine::LocalStoreAnalyticsWorkspace& workspace, std::string_view outDir,
    const storeengine::LocalStoreAnalyticsDataPlan& plan, std::string_view planLabel, std::string_view requestLabel,
    std::string_view frozenMessage) {
  auto planOut = workspace.resolveRelative(joinRelative(outDir, "plan.json"), planLabel, storeengine::PathPresence::Optional);
  if (!planOut) return std::unexpected(planOut.error());
  // A valid plan already here freezes the directory; a file that does not
  // read as a plan is no frozen plan and is replaced.
  if (auto existing = engine::readLocalStoreAnalyticsDataPlan(planOut->Absolute);
      existing && existing->PlanHash != plan.PlanHash) {
    return std::unexpected(invalidBusinessDataParameter(std::string(frozenMessage), "plan_already_frozen"));
  }
  // The write must follow the hash check, since it replaces whatever plan.json holds.
  auto wrotePlan =
      engine::writeLocalStoreAnalyticsJSONAtomic(planOut->Absolute, engine::localStoreAnalyticsDataPlanJSON(plan));
  if (!wrotePlan) return std::unexpected(wrotePlan.error());

  FrozenPlanPaths out;
  out.PlanPath = planOut->Relative;
  // This file is only named here, not written. The path has to be known before the request is
  // built, because the request carries it as its output path.
  out.CoverageResultPath = joinRelative(outDir, "coverage.json");
  const auto request = engine::buildLocalStoreAnalyticsCoverageRequestWithOutputPath(out.CoverageResultPath, plan);
  auto requestOut =
      workspace.resolveRelative(joinRelative(outDir, "coverage-request.json"), requestLabel, storeengine::PathPresence::Optional);
  if (!requestOut) return std::unexpected(requestOut.error());
  auto wroteRequest = engine::writeLocalStoreAnalyticsJSONAtomic(
      requestOut->Absolute, engine::localStoreAnalyticsCoverageRequestJSON(request));
  if (!wroteRequest) return std::unexpected(wroteRequest.error());
  out.CoverageRequestPath = requestOut->Relative;
  return out;
}

// Adds the frozen plan's fields to the members the caller already put in the object. The caller's
// keys keep their place at the front, and a key with one of these names is overwritten.
std::expected<void, errors::Error> writeBusinessDataFrozenPlanResult(cobracmd::Command& c,
                                                                   nlohmann::ordered_json out,
                                                                   std::string_view planHash,
                                                                   const FrozenPlanPaths& frozen) {
  out["plan_hash"] = planHash;
  out["plan_path"] = frozen.PlanPath;
  out["coverage_request_path"] = frozen.CoverageRequestPath;
  out["coverage_result_path"] = frozen.CoverageResultPath;
  // The next step is handed the coverage request's path, since that file in turn names the plan's
  // coverage output.
  out["next"] = nextActionJSON(checkCoverageAction(frozen.CoverageRequestPath));
  return writeSuccessEnvelopeJSON(&c, out);
}

// Replaces the hint only when the error is structured and means that a file does not exist. Other
// errors, such as malformed JSON, come back unchanged, because running the tool again is advice
// for a missing answer only.
errors::Error withBusinessDataQueryResultHint(errors::Error err, std::string_view step) {
  const errors::Structured* found = err.Find();
  if (found == nullptr || !errors::Is(err, errors::Condition::NotExist)) return err;
  // Works on a copy, as Find gives a pointer to const; the other fields of the error are carried
  // over.
  errors::Structured told = *found;
  told.Hint = fmt::format(
      "No answer of the host is saved there: call the host's own tool local_data_query with the next.arguments {} "
      "printed, unchanged, save what it returns in the workspace and pass that path as --query-result",
      step);
  return errors::FromStructured(std::move(told));
}

// Assigns the whole input list but appends to the exit codes. Call it before
// nameBusinessDataRoundFiles, because calling it afterwards would discard the input files added or
// marked there.
void setPlanAndCoverageResultInputs(StaticCommandContract& contract, std::string planWhat) {
  contract.InputFiles = {
      producedInputFile("plan", "json", std::move(planWhat)),
      {"coverage-result", "json", std::string(kCoverageResultText), staticInputSchema(kCoverageResultSchema), ""}};
  contract.ExitCodes.push_back({30, std::string(reasons::kMissingRequiredFile),
                                "The --coverage-result file is not there: the host's local_data_check_coverage "
                                "has not run (subreason coverage_result_missing)"});
}

// Gives each listed flag a sample path under the round's directory: with dir "round", the query
// flag gets "round/query.json". Flags outside the table are skipped without an error.
void nameBusinessDataRoundFiles(StaticCommandContract& contract, std::string_view dir, std::string_view madeBy,
                                std::initializer_list<std::string_view> flags) {
  static constexpr std::pair<std::string_view, std::string_view> kFiles[] = {
      {flagnames::kFlagPlan, "plan.json"},
      {flagnames::kFlagCoverageRequest, "coverage-request.json"},
      {flagnames::kFlagQuery, "query.json"},
      {flagnames::kFlagCoverageResult, "coverage.json"}};
  for (std::string_view flag : flags) {
    const auto* file = std::ranges::find(kFiles, flag, &std::pair<std::string_view, std::string_view>::first);
    if (file == std::end(kFiles)) continue;
    contract.Samples[std::string(flag)] = fmt::format("{}/{}", dir, file->second);
    // The coverage result gets a sample path only. The round's first step does not write that
    // file, so it must not be marked as made by it.
    if (flag == flagnames::kFlagCoverageResult) continue;
    auto given = std::ranges::find(contract.InputFiles, flag, &StaticInputFile::Flag);
    if (given == contract.InputFiles.end()) {
      contract.InputFiles.push_back(producedInputFile(
          std::string(flag), "json", fmt::format("The workspace-relative {} the round's first step wrote", file->second)));
      // push_back can move the vector's storage and leave the earlier iterator invalid, so it is
      // taken again from the new last element.
      given = std::prev(contract.InputFiles.end());
    }
    // Reached for both an entry that was already declared and one just added, so an existing entry
    // keeps its other fields and gains only the maker.
    given->MadeBy = std::string(madeBy);
  }
}

}  // namespace sellbox::app::businessdata
