// The group hooks around native commands: capture, then pass through or
// advance the command's run.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include "app/competitor/shared/command_errors.hpp"
#include "app/frame/annotations.hpp"
#include "app/competitor/orchestrator/next_action.hpp"
#include "app/competitor/orchestrator/workflow_advance.hpp"
#include "app/competitor/orchestrator/workflow_payload.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/competitor/shared/workflow_run_load.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;

// What a captured command printed to, and the buffer that replaced it.
struct CapturedOutput {
  cobracmd::Stream writer;
  std::shared_ptr<std::ostringstream> buffer;
  bool inRun = false;  // the command names a run, whose payload is printed in place of its own
};

class CapturedOutputTable {
 public:
  void put(const cobracmd::Command* cmd, CapturedOutput entry) {
    std::lock_guard lock(mu_);
    entries_[cmd] = std::move(entry);
  }
  std::optional<CapturedOutput> take(const cobracmd::Command* cmd) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(cmd);
    if (it == entries_.end()) return std::nullopt;
    CapturedOutput out = std::move(it->second);
    entries_.erase(it);
    return out;
  }

 private:
  std::mutex mu_;
  std::map<const cobracmd::Command*, CapturedOutput> entries_;
};

// The captured bytes, unchanged, on the writer the command had before.
cobracmd::Result hooksPassThrough(cobracmd::Command& cmd, const CapturedOutput& entry) {
  std::ostream& out = cmd.OutOrStdout();
  out << entry.buffer->str();
  out.flush();
  if (!out) return std::unexpected(errors::New("write captured command output"));
  return {};
}

// Whether `dir` has no state file, as a status query that reports it
// missing; any other outcome counts as a run.
bool hooksNoStateFile(const std::string& dir) {
  struct stat st {};
  const std::string path = pathutils::JoinPath(dir, ca::kWorkflowStateFile);
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// A native command's run that hands back the captured bytes on failure.
struct HooksCapturedRun {
  cobracmd::RunFunc inner;
  std::shared_ptr<CapturedOutputTable> table;

  cobracmd::Result operator()(cobracmd::Command& cmd, const cobracmd::Args& args) const {
    cobracmd::Result r = inner(cmd, args);
    if (!r) {
      if (std::optional<CapturedOutput> entry = table->take(&cmd)) {
        cmd.Annotations.erase(std::string(kOutputFiltersDeferred));
        cmd.SetOut(entry->writer);
        (void)hooksPassThrough(cmd, *entry);
      }
    }
    return r;
  }
};

// The warnings of the step's own answer (stores it went on without, ...):
// the run's payload that replaces the answer keeps them.
nlohmann::ordered_json hooksStepWarnings(const std::string& captured) {
  auto doc = jsonstrict::Decode(captured);
  if (!doc || !doc->is_object()) return nullptr;
  // The step's members are at the top of its answer, or under "data".
  const nlohmann::ordered_json* data = jsonstrict::Member(*doc, "data");
  const nlohmann::ordered_json* warnings = jsonstrict::Member(*doc, "warnings");
  if (warnings == nullptr && data != nullptr) warnings = jsonstrict::Member(*data, "warnings");
  if (warnings == nullptr || !warnings->is_array() || warnings->empty()) return nullptr;
  return *warnings;
}

cobracmd::Result hooksAdvance(cobracmd::Command& cmd, const std::string& dir, const std::string& captured) {
  const ctx::Context context = cli::CommandContext();
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  ca::WorkflowStateLoad before = ca::LoadCompetitorWorkflowStateContext(context, ec ? dir : absolute.string());
  if (before.Err) {
    return std::unexpected(analysisValidationError(
        "load competitor-analysis workflow state before native advancement", reasons::kInvalidData, before.Err));
  }
  auto run = loadAndReconcileCompetitorWorkflow(context, dir);
  if (!run) return std::unexpected(run.error());
  ca::WorkflowState after = std::move(run->State);
  if (workflowNativeActionMadeNoProgress(cmd.Name(), before.State, after, run->Plan)) {
    after.Status = "continuation_failed";
    after.Stage = "blocked";
    after.BlockReason = "workflow_no_progress: native action completed without stage or artifact advancement";
    after.NextAction = ca::WorkflowNextAction{};
    after.NextAction.ID = reasons::kWorkflowNoProgress;
    after.NextAction.Description =
        "This run is blocked and has no executable continuation. Do not retry the same action.";
    if (auto saved = ca::SaveCompetitorWorkflowStateContext(context, after); !saved) {
      return std::unexpected(runSaveError("persist workflow_no_progress terminal state", saved.error(), dir));
    }
    return std::unexpected(analysisValidationError(
        "workflow_no_progress: native action completed but reconciliation returned the same executable action "
        "without stage or artifact advancement",
        reasons::kWorkflowNoProgress,
        "do not retry this command; inspect the immutable receipt and workflow_state artifacts"));
  }
  auto saved = workflowAdvanceState(context, std::move(after), run->Plan);
  if (!saved) {
    return std::unexpected(
        runSaveError("persist native competitor-analysis workflow advancement", saved.error(), dir));
  }
  nlohmann::ordered_json payload = workflowPublicPayload(*saved, run->Plan);
  payload["completed_action"] = cmd.Name();
  if (nlohmann::ordered_json warnings = hooksStepWarnings(captured); !warnings.is_null()) {
    payload["step_warnings"] = std::move(warnings);
  }
  return writeCompetitorWorkflowPayload(cmd, payload);
}

}  // namespace

std::string workflowRunDirFromNativeCommand(cobracmd::Command& cmd) {
  if (cobracmd::Flag* f = cmd.LookupFlag("run-dir")) return strutil::Trim(f->value->String());
  if (cobracmd::Flag* f = cmd.LookupFlag("output-dir")) return strutil::Trim(f->value->String());
  if (cmd.Name() == "select-suppliers") {
    if (cobracmd::Flag* f = cmd.LookupFlag("output")) {
      const std::string value = strutil::Trim(f->value->String());
      return value.empty() ? "." : pathutils::SlashDir(value);
    }
  }
  return "";
}

bool workflowNativeActionMadeNoProgress(std::string_view commandName, const ca::WorkflowState& before,
                                                  const ca::WorkflowState& after, const ca::WorkflowPlan& plan) {
  if (before.Stage != after.Stage) return false;
  if (before.Artifacts.size() != after.Artifacts.size()) return false;
  for (const auto& [key, path] : before.Artifacts) {
    auto it = after.Artifacts.find(key);
    if ((it == after.Artifacts.end() ? std::string() : it->second) != path) return false;
  }
  const ca::WorkflowNextAction next = workflowNextAction(after, plan);
  const auto& args = next.CommandArgs;
  for (std::size_t i = 0; i + 2 < args.size(); ++i) {
    if (args[i] == "workflow" && args[i + 1] == "competitor-analysis") {
      return strutil::EqualFold(args[i + 2], commandName);
    }
  }
  return false;
}

void attachCompetitorWorkflowNativeAdvance(cobracmd::Command& group,
                                           const std::unordered_map<std::string, bool>& native) {
  auto table = std::make_shared<CapturedOutputTable>();
  group.PersistentPreRun = [&native, table](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    if (!native.contains(c.Name())) return {};
    // Outside a run the command's own answer is the one printed; inside one
    // the run's payload replaces it, and the filters apply to that.
    const std::string dir = workflowRunDirFromNativeCommand(c);
    const bool inRun = !dir.empty() && !hooksNoStateFile(dir);
    auto buffer = std::make_shared<std::ostringstream>();
    table->put(&c, CapturedOutput{c.Out(), buffer, inRun});
    c.SetOut(cobracmd::Stream{buffer.get(), -1});
    if (inRun) c.Annotations[std::string(kOutputFiltersDeferred)] = "true";
    // The post-run hook does not run after a failure: the command's run is
    // wrapped (once, however often the tree runs it) so that a failing
    // command gets its writer and its bytes back before the frame prints the
    // error there.
    if (c.Run.target<HooksCapturedRun>() == nullptr) c.Run = HooksCapturedRun{c.Run, table};
    return {};
  };
  group.PersistentPostRun = [table](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    std::optional<CapturedOutput> entry = table->take(&c);
    if (!entry) return {};
    c.SetOut(entry->writer);
    c.Annotations.erase(std::string(kOutputFiltersDeferred));
    // Decided before the command ran: its output was written unfiltered
    // only for the run's payload to replace it.
    if (!entry->inRun) return hooksPassThrough(c, *entry);
    return hooksAdvance(c, workflowRunDirFromNativeCommand(c), entry->buffer->str());
  };
}

}  // namespace sellbox::app::competitor
