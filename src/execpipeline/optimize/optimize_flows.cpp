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
namespace {

using FlowStepFunc = std::expected<void, errors::Error> (*)(const ctx::Context&, FlowState&);

FlowStep flowStep(std::string name, FlowStepFunc run) {
  FlowStep step;
  step.Name = std::move(name);
  step.Run = run;
  step.OnFail = std::string(kFailAbort);
  step.SideEffects = true;
  return step;
}

}  // namespace

CommandFlow newOptimizeDiagnoseFlow() {
  CommandFlow flow;
  flow.Steps = {flowStep("fetch-score", stepOptimizeFetchScore),
                flowStep("extract-candidates", stepOptimizeExtractCandidates),
                flowStep("build-diagnose-output", stepOptimizeBuildDiagnoseOutput)};
  return flow;
}

CommandFlow newOptimizePrepareFlow() {
  CommandFlow flow;
  flow.Steps = {flowStep("resolve-items", stepOptimizeResolveItems),
                flowStep("fetch-context", stepOptimizeFetchContext),
                flowStep("validate-assemble", stepOptimizeValidateAssemble),
                flowStep("write-params", stepOptimizeWriteParams),
                flowStep("submit-task", stepOptimizeSubmitTask)};
  return flow;
}

CommandFlow newOptimizeApplyFlow() {
  CommandFlow flow;
  flow.Steps = {flowStep("poll-until-terminal", stepOptimizePollUntilTerminal), flowStep("load-compile-inputs", stepOptimizeLoadCompileInputs),
                flowStep("compile-and-write", stepOptimizeCompileAndWrite), flowStep("apply-draft-groups", stepOptimizeApplyDraftGroups)};
  return flow;
}

std::expected<void, errors::Error> RegisterOptimizeFlows(Registry& registry) {
  if (auto r = registry.RegisterFlow({std::string(kOptimizeDiagnoseFlowKey)}, newOptimizeDiagnoseFlow()); !r) return r;
  if (auto r = registry.RegisterFlow({std::string(kOptimizePrepareFlowKey)}, newOptimizePrepareFlow()); !r) return r;
  return registry.RegisterFlow({std::string(kOptimizeApplyFlowKey)}, newOptimizeApplyFlow());
}

}  // namespace sellbox::execpipeline
