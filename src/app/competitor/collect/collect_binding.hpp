// The checks that bind a collection in a workflow run directory to the run's
// frozen plan: its mode, counts, report stem, target and canonical evidence
// inputs.
#pragma once

#include <expected>

#include "app/competitor/shared/fwd.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

// Nothing outside a run; in a run, the collect flags must match the frozen
// plan and name only the run's canonical inputs. Plain errors.
[[nodiscard]] std::expected<void, errors::Error> validateCompetitorWorkflowCollectBinding(
    const ctx::Context& context, const AnalysisCollectOptions& options);

// Whether a collection in this output directory needs a customer profile:
// true only in a run whose output level takes buyer profiles that its
// modules do not exclude.
[[nodiscard]] bool workflowCollectRequiresCustomerProfile(const ctx::Context& context,
                                                                    const AnalysisCollectOptions& options);

}  // namespace sellbox::app::competitor
