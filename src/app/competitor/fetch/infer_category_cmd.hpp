// `infer-category`: runs a category-discovery run's frozen category request
// once and freezes the answer with a run-bound receipt, or blocks the run
// when the category service fails or finds no category.
// `infer-parent-category`: when the leaf category's rankings fall short,
// asks the same service for one broader term the agent proposes, at most
// twice per run, each attempt kept with its own receipt.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/competitor/fetch/fetch_frame.hpp"
#include "app/frame/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

inline constexpr std::string_view kCategoryInferTransaction = "category-infer";
inline constexpr std::chrono::seconds kCategoryInferDeadline{60};

// The loaded catalog with the runner that calls its tools.
struct FetchCatalog {
  ir::Catalog Catalog;
  std::shared_ptr<executor::Runner> Runner;
};
using FetchCatalogLoader =
    std::function<std::expected<FetchCatalog, errors::Error>(const ctx::Context&)>;

// The catalog of the invocation (cache store, flags and runner of the group).
[[nodiscard]] FetchCatalogLoader fetchCatalogLoaderFor(const WorkflowGroupInputs& inputs);

// One call of the category service (the same tool for the leaf and the
// broader category): the catalog loaded, the tool resolved, `params` fitted to
// its schema and checked, then the call with its attempts under the deadline.
// The call's own failure is the result's Err.
[[nodiscard]] std::expected<FetchInvocationResult, errors::Error> callCompetitorCategoryService(
    const ctx::Context& context, const FetchCatalogLoader& loader, const nlohmann::ordered_json& params);

[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorWorkflowInferCategoryCommand(
    const WorkflowGroupInputs& inputs);
// The same over another catalog (tests).
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorWorkflowInferCategoryCommandWithLoader(
    FetchCatalogLoader loader);

[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorWorkflowInferParentCategoryCommand(
    const WorkflowGroupInputs& inputs);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorWorkflowInferParentCategoryCommandWithLoader(
    FetchCatalogLoader loader);

}  // namespace sellbox::app::competitor
