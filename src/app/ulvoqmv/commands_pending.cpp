/*
 * Builds three commands that carry a name, a short text and the RPC they depend on, and that end
 * every run with an error.
 */
#include "app/ulvoqmv/flow.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::ulvoqmv {
namespace {
std::unique_ptr<Command> pendingCommand(const Dependencies& deps, std::string use, std::string shortText,
                                        std::string_view rpc) {
  auto cmd = newFlowCommand(std::move(use), std::move(shortText));
  // The closure copies deps, but rpc is only a view, so its characters must outlive the command;
  // the three callers pass kRPC constants.
  cmd->Run = [deps, rpc](Command&, const cobracmd::Args&) -> cobracmd::Result {
    // A dependency problem is reported first; the non-retryable error appears only when this check
    // passes.
    if (auto ok = checkDependencies(deps, rpc); !ok) return ok;
    return std::unexpected(errors::NewInternal("not available in this build", {errors::WithRetryable(false)}));
  };
  return cmd;
}
}  // namespace
std::unique_ptr<Command> newFetchMaterialResultCommand(const Dependencies& deps) {
  return pendingCommand(deps, "fetch-material-result", "Query one QMV material-analysis task",
                        kRPCQueryMaterialAnalysisResult);
}
std::unique_ptr<Command> newCheckCategoryCommand(const Dependencies& deps) {
  return pendingCommand(deps, "check-category", "Predict a category with QMV text and image arrays",
                        kRPCPredictCategory);
}
std::unique_ptr<Command> newQueryTemplateInfoByIDCommand(const Dependencies& deps) {
  return pendingCommand(deps, "query-template-info-by-id", "Query one QMV product and save its template JSON",
                        kRPCQueryProductByID);
}
}  // namespace sellbox::app::ulvoqmv
