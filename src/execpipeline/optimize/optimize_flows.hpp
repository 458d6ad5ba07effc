// The three local flows of product optimisation (diagnose, prepare, apply)
// and their registration under the catalog command paths. Every step aborts
// the flow when it fails; a step that stops the flow early stores its result
// under _output and returns the flow-halted sentinel.
//
// Each step is a function of the form
//   [[nodiscard]] std::expected<void, errors::Error> stepOptimizeX(const ctx::Context&, FlowState&);
// declared beside the code that implements it in this folder.
#pragma once

#include <expected>
#include <string_view>

#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"

#include "execpipeline/shared/fwd.hpp"
namespace sellbox::execpipeline {

inline constexpr std::string_view kOptimizeDiagnoseFlowKey = "ulvo.product.optimize-diagnose";
inline constexpr std::string_view kOptimizePrepareFlowKey = "ulvo.product.optimize-prepare";
inline constexpr std::string_view kOptimizeApplyFlowKey = "ulvo.product.optimize-apply";

// fetch-score, extract-candidates, build-diagnose-output.
[[nodiscard]] CommandFlow newOptimizeDiagnoseFlow();
// resolve-items, fetch-context, validate-assemble, write-params, submit-task.
[[nodiscard]] CommandFlow newOptimizePrepareFlow();
// poll-until-terminal, load-compile-inputs, compile-and-write, apply-draft-groups.
[[nodiscard]] CommandFlow newOptimizeApplyFlow();

// Registers the three flows under their keys; fails when a key is taken.
[[nodiscard]] std::expected<void, errors::Error> RegisterOptimizeFlows(Registry& registry);

}  // namespace sellbox::execpipeline
