#include "app/competitor/competitor_cmd.hpp"

#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "app/competitor/check_env_cmd.hpp"
#include "app/competitor/collect_cmd.hpp"
#include "app/competitor/monitor_cmds.hpp"
#include "app/competitor/render_report_cmd.hpp"
#include "app/competitor/supplier_cmds.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/version.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::competitor {
namespace {

// What a captured command printed to, and the buffer that replaced it.
struct capturedOutput {
  cobracmd::Stream previous;
  std::shared_ptr<std::ostringstream> buffer;
};

class capturedOutputTable {
 public:
  void put(const cobracmd::Command* cmd, capturedOutput entry) {
    std::lock_guard lock(mu_);
    entries_[cmd] = std::move(entry);
  }
  std::optional<capturedOutput> take(const cobracmd::Command* cmd) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(cmd);
    if (it == entries_.end()) return std::nullopt;
    capturedOutput out = std::move(it->second);
    entries_.erase(it);
    return out;
  }

 private:
  std::mutex mu_;
  std::map<const cobracmd::Command*, capturedOutput> entries_;
};

// Restores the command's writer and hands it what the command printed.
void releaseCaptured(cobracmd::Command& cmd, capturedOutputTable& table) {
  std::optional<capturedOutput> entry = table.take(&cmd);
  if (!entry) return;
  cmd.SetOut(entry->previous);
  cmd.OutOrStdout() << entry->buffer->str();
  cmd.OutOrStdout().flush();
}

// Captures the output of a native command. Its run is wrapped so that a
// failure restores the writer too: the frame prints the error envelope to
// the command's writer, and the post-run hook does not run after a failure.
void attachCompetitorWorkflowNativeAdvance(cobracmd::Command& group,
                                           const std::unordered_map<std::string, bool>& native,
                                           std::shared_ptr<capturedOutputTable> table) {
  group.PersistentPreRun = [&native, table](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    if (!native.contains(c.Name())) return {};
    auto buffer = std::make_shared<std::ostringstream>();
    table->put(&c, capturedOutput{c.Out(), buffer});
    c.SetOut(cobracmd::Stream{buffer.get(), -1});
    cobracmd::RunFunc inner = c.Run;
    c.Run = [inner, table](cobracmd::Command& cmd, const cobracmd::Args& args) -> cobracmd::Result {
      cobracmd::Result r = inner(cmd, args);
      if (!r) releaseCaptured(cmd, *table);
      return r;
    };
    return {};
  };
  // No run binding advances a run yet: the captured bytes pass through.
  group.PersistentPostRun = [table](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    releaseCaptured(c, *table);
    return {};
  };
}

}  // namespace

const std::unordered_map<std::string, bool>& competitorAnalysisNativeCommands() {
  static const std::unordered_map<std::string, bool> kNative = {
      {"infer-category", true},
      {"infer-parent-category", true},
      {"fetch-supplier-candidates", true},
      {"discover-product-supplier-candidates", true},
      {"discover-keyword-suppliers", true},
      {"select-suppliers", true},
      {"fetch-supplier-metrics", true},
      {"fetch-shop-products", true},
      {"fetch-customer-profiles", true},
      {"collect", true},
  };
  return kNative;
}

std::unique_ptr<cobracmd::Command> newCompetitorAnalysisWorkflowCommand(const WorkflowGroupInputs& inputs) {
  std::unique_ptr<cobracmd::Command> group =
      newCommandGroup("competitor-analysis", "Veltrix competitor analysis workflow");
  group->Aliases = {"veltrix-competitor-analysis"};
  attachStaticContract(group.get(), staticCommandContract{});
  attachCompetitorWorkflowNativeAdvance(*group, competitorAnalysisNativeCommands(),
                                        std::make_shared<capturedOutputTable>());
  // In the group's order; the commands of this build that are not here yet
  // are left out.
  // Each child is built when an invocation reaches it or something lists
  // the group, so one command's run or help pays only for itself.
  group->AddLazyCommand("check-env", {}, [] { return newCompetitorAnalysisCheckEnvCommand(); });
  group->AddLazyCommand("prepare-suppliers", {}, newCompetitorAnalysisPrepareSuppliersCommand);
  group->AddLazyCommand("summarize-shop-product", {}, newCompetitorAnalysisSummarizeShopProductCommand);
  group->AddLazyCommand("monitor", {}, [inputs] {
    std::unique_ptr<cobracmd::Command> monitor = newCompetitorAnalysisMonitorCommand(inputs);
    // A listed group without a contract of its own is not reachable by `schema`.
    if (!staticCommandContractFor(monitor.get()).found) attachStaticContract(monitor.get(), staticCommandContract{});
    return monitor;
  });
  group->AddLazyCommand("collect", {}, [inputs] { return newCompetitorAnalysisCollectCommandWithRuntime(inputs); });
  group->AddLazyCommand("render-report", {}, newCompetitorAnalysisRenderReportCommand);
  return group;
}

}  // namespace sellbox::app::competitor
