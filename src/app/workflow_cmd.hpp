// The `workflow` group, where every business workflow of the program hangs,
// and its generic `run` command: the steps of a batch file run one after
// another, stopping at the first failure, and the outputs are stored as one
// artifact (or written to the --output file).
//
// Workflow families join the group through the ordered child list in
// workflow_cmd.cpp: each entry builds its group from the invocation's inputs,
// or gives nullptr when that family is not part of this build.
#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "app/calls/batch_cmd.hpp"
#include "app/frame/fwd.hpp"
#include "app/frame/commands/workflow_inputs.hpp"
#include "cache/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"
#include "executor/fwd.hpp"

namespace sellbox::app {

// The group with every child of this build, in attachment order (help lists
// them sorted by name).
[[nodiscard]] std::unique_ptr<cobracmd::Command> newWorkflowCommand(std::shared_ptr<cache::Store> store,
                                                                    GlobalFlags& flags,
                                                                    std::shared_ptr<executor::Runner> runner,
                                                                    BatchCommandDeps runDeps = {});

// The group `analysis-brief` over the analysis-brief commands of this build;
// nullptr when none of them is.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newAnalysisBriefWorkflowCommand(const WorkflowGroupInputs& inputs);

[[nodiscard]] std::unique_ptr<cobracmd::Command> newWorkflowRunCommand(std::shared_ptr<cache::Store> store,
                                                                       GlobalFlags& flags,
                                                                       std::shared_ptr<executor::Runner> runner,
                                                                       BatchCommandDeps deps = {});

// Runs the steps in order and stops after the first failed one, which gives
// the only failure record. Fails only when there are no steps ("workflow
// spec must contain at least one step") or when mutating steps lack
// confirmation; a failed step is a result, not an error.
[[nodiscard]] std::expected<BatchResult, errors::Error> runWorkflowSpec(const ctx::Context& context,
                                                                       const ir::Catalog& catalog,
                                                                       executor::Runner* runner,
                                                                       const std::vector<BatchStep>& steps,
                                                                       const BatchMutationPolicy& policy);

// The whole record to the --output file, else a reference to the stored
// artifact; a store failure is returned as the command's error.
[[nodiscard]] std::expected<void, errors::Error> writeWorkflowRunResult(cobracmd::Command& cmd,
                                                                      const BatchResult& result);

}  // namespace sellbox::app
