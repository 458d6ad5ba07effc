/*
 * These functions build the step lists of the three optimisation flows and register each under its
 * catalog key. A list only names its steps in run order; the steps themselves hand work on through
 * the shared flow state and the product's state folder. Preparing and applying are separate flows,
 * joined by the request key kept in submit.json.
 */
#include "execpipeline/optimize/optimize_flows.hpp"

#include <string>

#include "execpipeline/optimize/optimize_apply.hpp"
#include "execpipeline/optimize/optimize_diagnose.hpp"
#include "execpipeline/optimize/optimize_poll.hpp"
#include "execpipeline/optimize/optimize_reconcile.hpp"
#include "execpipeline/optimize/optimize_report.hpp"
#include "execpipeline/optimize/optimize_select.hpp"
#include "execpipeline/optimize/optimize_submit.hpp"
#include "execpipeline/shared/registry.hpp"

namespace sellbox::execpipeline {
CommandFlow newOptimizeDiagnoseFlow() {
  return AbortingFlow({{"fetch-score", stepOptimizeFetchScore, true},
                       {"extract-candidates", stepOptimizeExtractCandidates, true},
                       {"build-diagnose-output", stepOptimizeBuildDiagnoseOutput, true}});
}

CommandFlow newOptimizePrepareFlow() {
  // submit-task comes last, so a failure while items are resolved or parameters written aborts
  // before any task is submitted.
  return AbortingFlow({{"resolve-items", stepOptimizeResolveItems, true},
                       {"fetch-context", stepOptimizeFetchContext, true},
                       {"validate-assemble", stepOptimizeValidateAssemble, true},
                       {"write-params", stepOptimizeWriteParams, true},
                       {"submit-task", stepOptimizeSubmitTask, true}});
}

CommandFlow newOptimizeApplyFlow() {
  // Polling goes first because it takes the product's lock for the later steps and obtains the
  // result they compile.
  return AbortingFlow({{"poll-until-terminal", stepOptimizePollUntilTerminal, true},
                       {"load-compile-inputs", stepOptimizeLoadCompileInputs, true},
                       {"compile-and-write", stepOptimizeCompileAndWrite, true},
                       {"apply-draft-groups", stepOptimizeApplyDraftGroups, true}});
}

std::expected<void, errors::Error> RegisterOptimizeFlows(Registry& registry) {
  // The first failed registration returns at once, and nothing here takes back the flows already
  // registered.
  if (auto r = registry.RegisterFlow({std::string(kOptimizeDiagnoseFlowKey)}, newOptimizeDiagnoseFlow()); !r) return r;
  if (auto r = registry.RegisterFlow({std::string(kOptimizePrepareFlowKey)}, newOptimizePrepareFlow()); !r) return r;
  return registry.RegisterFlow({std::string(kOptimizeApplyFlowKey)}, newOptimizeApplyFlow());
}

}  // namespace sellbox::execpipeline
