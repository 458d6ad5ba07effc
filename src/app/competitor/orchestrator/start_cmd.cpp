// The start command of the competitor-analysis workflow: builds the plan, makes or finds the run, and advances
// it. Under --output-parent the parent's lock is held from the search for an earlier start until the run is in
// place, so concurrent starts of one request turn share one run instead of picking two names.
#include "app/competitor/orchestrator/start_cmd.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/shared/flags.hpp"
#include "app/competitor/orchestrator/plan_builder.hpp"
#include "app/competitor/orchestrator/platform_scope.hpp"
#include "app/competitor/orchestrator/workflow_advance.hpp"
#include "app/competitor/orchestrator/workflow_payload.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/competitor/shared/workflow_run_load.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/workflow/state/workflow_state_init.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::app::competitor {

namespace ca = competitoranalysis;

namespace {

errors::Error startCheckRefusal(std::string message) {
  return analysisValidationError(std::move(message), reasons::kInvalidParameterValue);
}

StaticCommandContract startContract() {
  StaticCommandContract contract;
  contract.Mutating = true;
  contract.Idempotent = true;
  contract.Constraints = {
      {"one_of",
       {"request-text", "request-file", "request-base64"},
       "Provide --request-text, or --request-file. Managed desktop starts may additionally bind the same request "
       "with --request-base64."},
      {"one_of",
       {"output-parent", "output-dir"},
       "Prefer --output-parent so the CLI creates a unique run directory; --output-dir remains supported."},
  };
  contract.OutputFields = withCompetitorWorkflowPayloadFields({
      {"run_id", "string", "Stable workflow run identity"},
      {"stage", "string", "Current durable workflow stage"},
      {"state_path", "string", "Canonical workflow_state.json path"},
      {"plan_path", "string", "Canonical workflow_plan.json path"},
      {"next_action", "object", "Only allowed next action and exact command arguments"},
  });
  contract.Constraints.push_back(
      {"required_when",
       {"category"},
       "--category is required unless --competitor-url names the stores to compare: without them the stores are "
       "discovered by category."});
  contract.InputFiles = {{"request-file", "text",
                          "The seller's original request, as UTF-8 text (at most 128 KiB), written by the agent or "
                          "the desktop; the whole file is the request",
                          nullptr, "Compare my top 3 competitors selling yoga mats\n"}};
  contract.Samples["request-text"] = "Compare my top 3 competitors";
  contract.Samples["category"] = "yoga mat";
  contract.ExitCodes.push_back(stateUpdateHeldExit());
  return contract;
}

bool startFlagGiven(cobracmd::Command& cmd, std::string_view name) {
  const cobracmd::Flag* flag = cmd.Flags().Lookup(name);
  return flag != nullptr && flag->Changed;
}

// Advances the run a start made or found. Starts of one request turn that
// run at once advance the same run: one of them saves, the others meet its
// lock or its newer revision, and what it saved is their answer too.
std::expected<ca::WorkflowState, errors::Error> advanceStartedRun(const ctx::Context& context,
                                                                  const ca::WorkflowState& state,
                                                                  const ca::WorkflowPlan& plan) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  ca::WorkflowState current = state;
  for (;;) {
    auto advanced = workflowAdvanceState(context, current, plan);
    if (advanced) return advanced;
    auto reloaded = loadAndReconcileCompetitorWorkflow(context, state.OutputDir);
    if (reloaded && reloaded->State.Revision > state.Revision && !reloaded->State.NextAction.ID.empty()) {
      return std::move(reloaded->State);
    }
    // Only another writer is waited out; any other failure is the answer.
    const bool contended = reloaded && (reloaded->State.Revision > current.Revision ||
                                        advanced.error().Text().find("already active") != std::string::npos);
    if (!contended || std::chrono::steady_clock::now() >= until) return advanced;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    current = std::move(reloaded->State);
  }
}

// The lock of an --output-parent while a start looks for an earlier run and
// makes its own. A parent the start had to create goes again when the start
// makes no run there, so a refused start leaves nothing behind.
class StartParentLock {
 public:
  StartParentLock() = default;
  StartParentLock(StartParentLock&&) = default;
  StartParentLock& operator=(StartParentLock&&) = delete;
  ~StartParentLock() { release(); }

  static std::expected<StartParentLock, errors::Error> take(const WorkflowStartOptions& options);

  // A run is in place under the parent: it stays.
  void keep() { made_.clear(); }
  void release() {
    lock_.reset();
    // Deepest first; a directory another start has used by now is not empty.
    for (const std::string& dir : made_) {
      if (::rmdir(dir.c_str()) != 0) break;
    }
    made_.clear();
  }

 private:
  std::optional<pathutils::FileLock> lock_;
  std::vector<std::string> made_;
};

std::expected<StartParentLock, errors::Error> StartParentLock::take(const WorkflowStartOptions& options) {
  StartParentLock out;
  if (strutil::Trim(options.OutputParent).empty()) return out;
  auto parent = validate::SafeOutputPathForFlag(options.OutputParent, "--output-parent");
  if (!parent) return std::unexpected(parent.error());
  // Another start that created the parent may remove it again between our
  // making it and locking in it: then make it once more.
  for (int attempt = 0;; ++attempt) {
    std::vector<std::string> missing;
    for (std::string dir = *parent; !dir.empty() && dir != "/"; dir = pathutils::SlashDir(dir)) {
      struct stat st {};
      if (::lstat(dir.c_str(), &st) == 0 || errno != ENOENT) break;
      missing.push_back(dir);
    }
    if (auto made = pathutils::MkdirAll(*parent, 0755); !made) {
      return std::unexpected(analysisValidationError("create --output-parent", reasons::kWriteOutputFailed,
                                                               made.error()));
    }
    out.made_.insert(out.made_.end(), missing.begin(), missing.end());
    auto lock = pathutils::FileLock::Acquire(pathutils::JoinPath(*parent, ".competitor-analysis-start.lock"));
    if (lock) {
      out.lock_ = std::move(*lock);
      return out;
    }
    struct stat st {};
    if (attempt >= 3 || ::lstat(parent->c_str(), &st) == 0) {
      return std::unexpected(
          analysisValidationError("lock --output-parent", reasons::kWriteOutputFailed, lock.error()));
    }
  }
}

cobracmd::Result runStart(cobracmd::Command& cmd, const ctx::Context& context, WorkflowStartOptions& options,
                          const WorkflowStartGiven& given) {
  auto request = workflowStartChecks(context, options, given);
  if (!request) return std::unexpected(request.error());
  if (auto platform = normalizeCompetitorWorkflowPlatformInput(options, *request, given.PlatformScope); !platform) {
    return std::unexpected(startCheckRefusal(platform.error().Text()));
  }
  auto built = buildCompetitorWorkflowPlanAndScope(options, given.Count);
  if (!built) {
    const errors::Structured* record = built.error().Self();
    const bool missing = record != nullptr && record->Reason == errors::reasons::kMissingRequiredParameter;
    return std::unexpected(missing ? built.error() : startCheckRefusal(built.error().Text()));
  }
  const ca::WorkflowPlan& plan = built->Plan;

  const auto resumeEarlier = [&](const auto& found) -> cobracmd::Result {
    auto advanced = advanceStartedRun(context, found->State, found->Plan);
    if (!advanced) {
      return std::unexpected(
          runSaveError("resume idempotent competitor-analysis start", advanced.error(), found->State.OutputDir));
    }
    return writeCompetitorWorkflowPayload(cmd, workflowPublicPayload(*advanced, found->Plan));
  };
  // Under --output-parent, looking for an earlier start and choosing a free
  // run name hold the parent's lock until the run is in place: otherwise a
  // start that looked before another's run appeared picks the next name and
  // one request turn gets two runs.
  auto parentLock = StartParentLock::take(options);
  if (!parentLock) return std::unexpected(parentLock.error());
  auto earlier = workflowExistingStart(context, *request, options, plan);
  if (!earlier) return std::unexpected(earlier.error());
  if (*earlier) {
    parentLock->release();
    return resumeEarlier(*earlier);
  }

  auto dir = workflowStartOutputDir(options, plan);
  if (!dir) return std::unexpected(dir.error());
  auto created = ca::InitializeCompetitorWorkflowRunContext(
      context, *dir, *request, *built->Scope, built->ExplicitSelection ? nullptr : built->CategoryInput.get(),
      built->ExplicitSelection.get(), plan);
  if (created) parentLock->keep();
  parentLock->release();
  if (!created) {
    // A concurrent start of the same request turn may have made the run
    // first: that run is this start's too.
    auto winner = workflowExistingStart(context, *request, options, plan);
    if (winner && *winner) return resumeEarlier(*winner);
    if (!winner) return std::unexpected(winner.error());
    return std::unexpected(analysisValidationError("initialize competitor-analysis workflow", reasons::kInvalidData,
                                                             created.error()));
  }
  // The run engine has just written what this state records.
  auto advanced = advanceStartedRun(context, *created, plan);
  if (!advanced) {
    return std::unexpected(
        runSaveError("persist competitor-analysis workflow next action", advanced.error(), created->OutputDir));
  }
  return writeCompetitorWorkflowPayload(cmd, workflowPublicPayload(*advanced, plan));
}

}  // namespace

std::expected<std::string, errors::Error> workflowStartChecks(const ctx::Context& context,
                                                                        WorkflowStartOptions& o,
                                                                        const WorkflowStartGiven& given) {
  if (strutil::Lower(strutil::Trim(o.Mode)) != "benchmark") {
    return std::unexpected(startCheckRefusal(
        "new competitor-analysis Workflow runs require --mode benchmark; specified products use atomic commands"));
  }
  const std::string level = strutil::Lower(strutil::Trim(o.OutputLevel));
  if (level != "store_list" && level != "full_report") {
    return std::unexpected(startCheckRefusal(
        "new competitor-analysis Workflow runs expose only --output-level store_list or full_report"));
  }
  std::int64_t urls = 0;
  for (const std::string& url : o.CompetitorURLs) {
    if (!strutil::Trim(url).empty()) ++urls;
  }
  if (!strutil::Trim(o.OwnStoreURL).empty() || !strutil::Trim(o.ProductURL).empty() ||
      !strutil::Trim(o.TargetURL).empty() || o.IncludeOwnStore) {
    return std::unexpected(startCheckRefusal(
        "own-store, product, and generic target URLs use atomic competitor-analysis commands, not Workflow start"));
  }
  if (!o.CompetitorURLs.empty() && urls == 0) {
    return std::unexpected(startCheckRefusal("--competitor-url requires one non-empty Veltrix store URL"));
  }
  if (urls > 0 && level != "full_report") {
    return std::unexpected(startCheckRefusal("--competitor-url is supported only with --output-level full_report"));
  }
  if (urls > 5) {
    return std::unexpected(startCheckRefusal("full_report accepts at most five explicit --competitor-url values"));
  }
  auto request = workflowStartRequestText(context, o);
  if (!request) return std::unexpected(request.error());
  if (!given.SelectionCount) {
    if (given.StoreListLimit && o.StoreListLimit > 0) {
      o.SelectionCount = o.StoreListLimit;
    } else if (given.Count) {
      o.SelectionCount = o.Count;
    }
  }
  if (urls > 0) {
    o.Count = urls;
    o.SelectionCount = urls;
    o.SelectionMode = "custom";
    o.RequiredRankings.clear();
  }
  if (o.SelectionCount < 1) return std::unexpected(startCheckRefusal("--selection-count must be positive"));
  if (strutil::Trim(o.SelectionPurpose).empty())
    o.SelectionPurpose = level == "full_report" ? "full_report" : "delivery";
  return request;
}

std::unique_ptr<cobracmd::Command> newCompetitorWorkflowStartCommand() {
  auto cmd = newNoArgsCommand("start", "Initialize one durable competitor-analysis workflow run");
  auto options = std::make_shared<WorkflowStartOptions>();
  registerCompetitorWorkflowStartFlags(*cmd, *options);
  registerOutputFlagsWithDefault(*cmd, "json");
  (void)describeInputFileFlag(*cmd, "request-file", "Text");
  attachStaticContract(cmd.get(), startContract);
  cmd->Run = [options](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    const ctx::Context context = cli::CommandContext();
    WorkflowStartGiven given{startFlagGiven(c, flagnames::kFlagSelectionCount),
                                       startFlagGiven(c, flagnames::kFlagStoreListLimit),
                                       startFlagGiven(c, flagnames::kFlagCount),
                                       startFlagGiven(c, flagnames::kFlagPlatformScope)};
    return runStart(c, context, *options, given);
  };
  return cmd;
}

}  // namespace sellbox::app::competitor
