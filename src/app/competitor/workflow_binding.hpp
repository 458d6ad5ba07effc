// Whether an output directory is a workflow run, and the checks that bind a
// fetch or a collection in a run directory to the run's frozen plan, its
// canonical evidence files and the seller store bound when the run began
// fetching.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/competitor/fwd.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"

#include "tarvostorage/fwd.hpp"
namespace sellbox::app::competitor {

struct competitorWorkflowBinding {
  bool Bound = false;
  competitoranalysis::WorkflowState State;
  competitoranalysis::WorkflowPlan Plan;
};

// Not bound when the directory holds neither workflow_state.json nor
// workflow_plan.json; both must be there otherwise, loaded, with one run id.
// The state is not reconciled.
[[nodiscard]] std::expected<competitorWorkflowBinding, errors::Error> loadOptionalCompetitorWorkflowBinding(
    const ctx::Context& context, const std::string& outputDir);

// Nothing outside a run; in a run, the collect flags must match the frozen
// plan and name only the run's canonical inputs. Plain errors.
[[nodiscard]] std::expected<void, errors::Error> validateCompetitorWorkflowCollectBinding(
    const ctx::Context& context, const competitorAnalysisCollectOptions& options);

// Whether a collection in this output directory needs a customer profile:
// true only in a run whose output level takes buyer profiles that its
// modules do not exclude.
[[nodiscard]] bool competitorWorkflowCollectRequiresCustomerProfile(const ctx::Context& context,
                                                                    const competitorAnalysisCollectOptions& options);

[[nodiscard]] std::expected<void, errors::Error> validateCompetitorWorkflowOwnStoreFlag(
    std::string_view ownStoreURL, const competitoranalysis::WorkflowPlan& plan);

// The input must be the run's own file `expectedFile`, or the copy an
// extension receipt lists for it; never a symbolic link.
[[nodiscard]] std::expected<void, errors::Error> validateCompetitorWorkflowBoundPath(const std::string& outputDir,
                                                                                     std::string_view input,
                                                                                     std::string_view expectedFile,
                                                                                     std::string_view flag);

// Both trimmed, absolute and clean, compared ignoring letter case; a path
// that cannot be made absolute matches nothing.
[[nodiscard]] bool sameWorkflowBoundPath(std::string_view a, std::string_view b);

// "sha256:" and the hex digest naming the seller's currently bound store:
// its business account id, or else its connector account.
[[nodiscard]] std::expected<std::string, errors::Error> competitorBoundStoreIdentityRef(const ctx::Context& context);
// The same for an account binding already resolved.
[[nodiscard]] std::expected<std::string, errors::Error> competitorBoundStoreIdentityRefFor(
    const tarvostorage::AccountBinding& binding);

inline constexpr std::string_view kCompetitorBoundStoreUnavailable = "unavailable";
inline constexpr std::string_view kCompetitorBoundStoreUnavailableStatus = "bound_store_identity_unavailable";

// Fills binding.BoundStoreIdentityRef: frozen from `receiptFile` in the
// output directory when one is named (a later change of store is an error),
// else the current store. Returns "" or "bound_store_identity_unavailable"
// when the store cannot be resolved now or was not resolvable when frozen.
[[nodiscard]] std::expected<std::string, errors::Error> bindCompetitorBoundOwnStoreFromReceipt(
    const ctx::Context& context, const std::string& outputDir, competitorFetchBinding& binding,
    std::string_view receiptFile, std::string_view label);
// With `fromShopProductReceipt`, frozen from shop_product_fetch_receipt.json
// ("shop-product collection"); without, the current store.
[[nodiscard]] std::expected<std::string, errors::Error> bindCompetitorBoundOwnStore(const ctx::Context& context,
                                                                                    const std::string& outputDir,
                                                                                    competitorFetchBinding& binding,
                                                                                    bool fromShopProductReceipt);

}  // namespace sellbox::app::competitor
