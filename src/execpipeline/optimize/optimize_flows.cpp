#include "execpipeline/optimize/optimize_flows.hpp"

#include <fmt/format.h>

#include <string>

#include "execpipeline/optimize/optimize_diagnose.hpp"
#include "execpipeline/optimize/optimize_poll.hpp"
#include "execpipeline/optimize/optimize_report.hpp"
#include "execpipeline/optimize/optimize_select.hpp"
#include "execpipeline/optimize/optimize_submit.hpp"
#include "execpipeline/registry.hpp"

namespace sellbox::execpipeline {
namespace {

using flowStepFunc = std::expected<void, errors::Error> (*)(const ctx::Context&, FlowState&);

FlowStep flowStep(std::string name, flowStepFunc run) {
  FlowStep step;
  step.Name = std::move(name);
  step.Run = run;
  step.OnFail = std::string(kFailAbort);
  step.SideEffects = true;
  return step;
}

// A step whose code has not landed in this build: it fails closed, doing
// nothing, rather than letting the flow run on without it.
FlowStep flowMissingStep(std::string name) {
  FlowStep step;
  step.Name = name;
  step.OnFail = std::string(kFailAbort);
  step.Run = [name](const ctx::Context&, FlowState&) -> std::expected<void, errors::Error> {
    return std::unexpected(errors::NewInternal(fmt::format("本版本尚未提供流水线步骤 {}", name),
                                               {errors::WithReason("cli_internal_error")}));
  };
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
  flow.Steps = {flowStep("poll-until-terminal", stepOptimizePollUntilTerminal), flowMissingStep("load-compile-inputs"),
                flowMissingStep("compile-and-write"), flowMissingStep("apply-draft-groups")};
  return flow;
}

std::expected<void, errors::Error> RegisterOptimizeFlows(Registry& registry) {
  if (auto r = registry.RegisterFlow({std::string(kOptimizeDiagnoseFlowKey)}, newOptimizeDiagnoseFlow()); !r) return r;
  if (auto r = registry.RegisterFlow({std::string(kOptimizePrepareFlowKey)}, newOptimizePrepareFlow()); !r) return r;
  return registry.RegisterFlow({std::string(kOptimizeApplyFlowKey)}, newOptimizeApplyFlow());
}

}  // namespace sellbox::execpipeline
