#include "app/competitor/competitor_cmd.hpp"

#include "app/competitor/collect/check_env_cmd.hpp"
#include "app/competitor/collect/collect_cmd.hpp"
#include "app/competitor/fetch/infer_category_cmd.hpp"
#include "app/competitor/fetch/select_suppliers_cmd.hpp"
#include "app/competitor/fetch/store_fetch_cmds.hpp"
#include "app/competitor/fetch/supplier_candidates_cmd.hpp"
#include "app/competitor/fetch/supplier_discovery_cmd.hpp"
#include "app/competitor/fetch/supplier_metrics_cmd.hpp"
#include "app/competitor/monitor/monitor_cmds.hpp"
#include "app/competitor/orchestrator/orchestrator_cmd.hpp"
#include "app/competitor/orchestrator/workflow_advance.hpp"
#include "app/competitor/report/render_report_cmd.hpp"
#include "app/competitor/supplier_cmds.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/version.hpp"
#include "cobracmd/command.hpp"
#include "errors/reasons.hpp"

#include <algorithm>
#include <functional>

namespace sellbox::app::competitor {
const std::unordered_map<std::string, bool>& analysisNativeCommands() {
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

namespace {

// Whether a native step calls the gateway's tools (and so meets its exits).
// A step that keeps an answer it cannot read as that request's failure
// (and goes on without it) never ends with that answer's shape.
enum class NativeStepTools { Calls, CallsKeepingUnreadable, None };

// How a step that calls the tools ends when no request was answered: as
// collection_failed, or (the store and supplier fetches) by the failures'
// own reasons, which the gateway and answer exits declare, or with the
// failures kept as its answer.
enum class NothingAnswered { CollectionFailed, ByTheFailures };

// Exits every native step can end with besides its own: inside a run the
// group advances the run after the step (its payload is the step's answer), and a
// step that calls the gateway's tools meets the gateway and the tools'
// answers.
std::unique_ptr<cobracmd::Command> withNativeStepExits(std::unique_ptr<cobracmd::Command> cmd, NativeStepTools tools,
                                                       NothingAnswered nothing,
                                                       std::function<std::unique_ptr<cobracmd::Command>()> make) {
  // Built on the contract's first read, like every contract: the step's
  // own contract is read from a second copy of the step then, since a
  // contract is built without reading the command that holds it.
  attachStaticContract(cmd.get(), [make = std::move(make), tools, nothing] {
    const std::unique_ptr<cobracmd::Command> fresh = make();
    StaticCommandContract contract = staticCommandContractFor(fresh.get()).contract;
    std::vector<StaticExitCode> extra = {
        stateUpdateHeldExit(),
        {30, errors::reasons::kWorkflowNoProgress,
         "The step finished without moving its run on: the run is blocked for good; do not run the step again"},
        {70, errors::reasons::kWriteOutputFailed,
         "A file the step writes, or its run's state, could not be written: error.details.cause names it"},
    };
    if (tools != NativeStepTools::None) {
      extra.push_back(gatewayTokenMissingExit());
      extra.push_back(gatewayUnreachableExit());
    }
    if (tools == NativeStepTools::Calls) {
      extra.push_back({12, errors::reasons::kMcpInvalidResponse,
                       "Every answer of the tool has a shape this command does not read: error.details.shape names it"});
    }
    if (tools == NativeStepTools::Calls && nothing == NothingAnswered::ByTheFailures) {
      extra.push_back({10, errors::reasons::kGatewayTimeout,
                       "--timeout ran out before any request was answered: nothing was published; run the same "
                       "command again, with a longer --timeout when the service is slow"});
    }
    if (tools != NativeStepTools::None && nothing == NothingAnswered::CollectionFailed) {
      extra.push_back({70, errors::reasons::kCollectionFailed,
                       "No request was answered: error.next_action lists each request's failure"});
    }
    for (StaticExitCode& e : extra) {
      const bool given = std::ranges::any_of(
          contract.ExitCodes, [&](const StaticExitCode& x) { return x.Code == e.Code && x.Reason == e.Reason; });
      if (!given) contract.ExitCodes.push_back(std::move(e));
    }
    return contract;
  });
  return cmd;
}

// The native step `make` builds, with the exits above.
std::function<std::unique_ptr<cobracmd::Command>()> nativeStep(
    std::function<std::unique_ptr<cobracmd::Command>()> make, NativeStepTools tools,
    NothingAnswered nothing = NothingAnswered::CollectionFailed) {
  return [make = std::move(make), tools, nothing] { return withNativeStepExits(make(), tools, nothing, make); };
}

}  // namespace

std::unique_ptr<cobracmd::Command> newCompetitorAnalysisWorkflowCommand(const WorkflowGroupInputs& inputs) {
  std::unique_ptr<cobracmd::Command> group =
      newCommandGroup("competitor-analysis", "Veltrix competitor analysis workflow");
  group->Aliases = {"veltrix-competitor-analysis"};
  attachStaticContract(group.get(), StaticCommandContract{});
  attachCompetitorWorkflowNativeAdvance(*group, analysisNativeCommands());
  addCompetitorAnalysisOrchestratorCommands(*group);
  // In the group's order; the commands of this build that are not here yet
  // are left out.
  // Each child is built when an invocation reaches it or something lists
  // the group, so one command's run or help pays only for itself.
  group->AddLazyCommand(
      "infer-category", {},
      nativeStep([inputs] { return newCompetitorWorkflowInferCategoryCommand(inputs); },
                 NativeStepTools::CallsKeepingUnreadable));
  group->AddLazyCommand(
      "infer-parent-category", {},
      nativeStep([inputs] { return newCompetitorWorkflowInferParentCategoryCommand(inputs); }, NativeStepTools::Calls));
  group->AddLazyCommand("check-env", {}, [] { return newCompetitorAnalysisCheckEnvCommand(); });
  group->AddLazyCommand("fetch-supplier-candidates", {},
                        nativeStep([inputs] { return newCompetitorAnalysisFetchSupplierCandidatesCommand(inputs); },
                                   NativeStepTools::CallsKeepingUnreadable, NothingAnswered::ByTheFailures));
  group->AddLazyCommand(
      "discover-product-supplier-candidates", {},
      nativeStep(newCompetitorAnalysisDiscoverProductSupplierCandidatesCommand, NativeStepTools::Calls));
  group->AddLazyCommand("discover-keyword-suppliers", {},
                        nativeStep(newCompetitorAnalysisDiscoverKeywordSuppliersCommand, NativeStepTools::Calls));
  group->AddLazyCommand("select-suppliers", {},
                        nativeStep(newCompetitorAnalysisSelectSuppliersCommand, NativeStepTools::None));
  group->AddLazyCommand("fetch-supplier-metrics", {},
                        nativeStep([inputs] { return newCompetitorAnalysisFetchSupplierMetricsCommand(inputs); },
                                   NativeStepTools::Calls, NothingAnswered::ByTheFailures));
  group->AddLazyCommand("prepare-suppliers", {}, newCompetitorAnalysisPrepareSuppliersCommand);
  group->AddLazyCommand(
      "fetch-shop-products", {},
      nativeStep([inputs] { return newCompetitorAnalysisFetchShopProductsCommand(inputs); }, NativeStepTools::Calls,
                 NothingAnswered::ByTheFailures));
  group->AddLazyCommand("fetch-customer-profiles", {},
                        nativeStep([inputs] { return newCompetitorAnalysisFetchCustomerProfilesCommand(inputs); },
                                   NativeStepTools::Calls, NothingAnswered::ByTheFailures));
  group->AddLazyCommand("summarize-shop-product", {}, newCompetitorAnalysisSummarizeShopProductCommand);
  group->AddLazyCommand("monitor", {}, [inputs] {
    std::unique_ptr<cobracmd::Command> monitor = newCompetitorAnalysisMonitorCommand(inputs);
    // A listed group without a contract of its own is not reachable by `schema`.
    if (!staticCommandContractFor(monitor.get()).found) attachStaticContract(monitor.get(), StaticCommandContract{});
    return monitor;
  });
  group->AddLazyCommand(
      "collect", {},
      nativeStep([inputs] { return newCompetitorAnalysisCollectCommandWithRuntime(inputs); }, NativeStepTools::None));
  group->AddLazyCommand("render-report", {}, newCompetitorAnalysisRenderReportCommand);
  return group;
}

}  // namespace sellbox::app::competitor
