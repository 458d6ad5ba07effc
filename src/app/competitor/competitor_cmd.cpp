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

namespace sellbox::app::competitor {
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
  attachCompetitorWorkflowNativeAdvance(*group, competitorAnalysisNativeCommands());
  addCompetitorAnalysisOrchestratorCommands(*group);
  // In the group's order; the commands of this build that are not here yet
  // are left out.
  // Each child is built when an invocation reaches it or something lists
  // the group, so one command's run or help pays only for itself.
  group->AddLazyCommand("infer-category", {}, [inputs] { return newCompetitorWorkflowInferCategoryCommand(inputs); });
  group->AddLazyCommand("infer-parent-category", {},
                        [inputs] { return newCompetitorWorkflowInferParentCategoryCommand(inputs); });
  group->AddLazyCommand("check-env", {}, [] { return newCompetitorAnalysisCheckEnvCommand(); });
  group->AddLazyCommand("fetch-supplier-candidates", {},
                        [inputs] { return newCompetitorAnalysisFetchSupplierCandidatesCommand(inputs); });
  group->AddLazyCommand("discover-product-supplier-candidates", {},
                        newCompetitorAnalysisDiscoverProductSupplierCandidatesCommand);
  group->AddLazyCommand("discover-keyword-suppliers", {}, newCompetitorAnalysisDiscoverKeywordSuppliersCommand);
  group->AddLazyCommand("select-suppliers", {}, newCompetitorAnalysisSelectSuppliersCommand);
  group->AddLazyCommand("fetch-supplier-metrics", {},
                        [inputs] { return newCompetitorAnalysisFetchSupplierMetricsCommand(inputs); });
  group->AddLazyCommand("prepare-suppliers", {}, newCompetitorAnalysisPrepareSuppliersCommand);
  group->AddLazyCommand("fetch-shop-products", {},
                        [inputs] { return newCompetitorAnalysisFetchShopProductsCommand(inputs); });
  group->AddLazyCommand("fetch-customer-profiles", {},
                        [inputs] { return newCompetitorAnalysisFetchCustomerProfilesCommand(inputs); });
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
