// The public view of one competitor-analysis run, which every orchestrator
// command prints as the data of its success envelope, and the cleaning of
// store names that the payload, the level summary and the delivery title
// share.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/fwd.hpp"
#include "competitoranalysis/shared/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

// The payload of a reconciled state and its plan: identity, position, the
// stored next action, the run's files while it is in progress, and the
// customer links and handoff once it is settled. Never fails: an unreadable
// candidate summary shows inside `supplier_discovery`, a bad handoff leaves
// `selection_handoff` out. Callers put a freshly chosen next action into the
// state first when it is not stored yet, and may add `delivery` or
// `completed_action` before printing.
[[nodiscard]] nlohmann::ordered_json workflowPublicPayload(const competitoranalysis::WorkflowState& state,
                                                                     const competitoranalysis::WorkflowPlan& plan);

// A contract's own output fields followed by the payload's fields it does
// not describe itself: what a command that prints the payload declares.
[[nodiscard]] std::vector<StaticOutputField> withCompetitorWorkflowPayloadFields(std::vector<StaticOutputField> own);

// The run's own published store selection, when its handoff, receipt and
// frozen selection are intact and bound to this run; nothing otherwise.
[[nodiscard]] std::optional<nlohmann::ordered_json> workflowSelectionHandoffPayload(
    const competitoranalysis::WorkflowState& state);

// What the candidate summary in use says about supplier discovery (parent
// summary first); nothing when the run has none yet.
[[nodiscard]] std::optional<nlohmann::ordered_json> workflowSupplierDiscoveryDiagnostics(
    const competitoranalysis::WorkflowState& state);

// Line breaks as spaces, white space runs as one space, spaces and full
// stops trimmed from both ends.
[[nodiscard]] std::string workflowDisplayStoreName(std::string_view text);
// The cleaned name, else the cleaned domain, else the cleaned host of the
// store URL, else "本次未取得".
[[nodiscard]] std::string workflowCustomerStoreName(std::string_view name, std::string_view domain,
                                                              std::string_view storeURL);

// Prints a payload as the command's success envelope (its format and output
// flags honoured), top-level keys in byte order.
[[nodiscard]] std::expected<void, errors::Error> writeCompetitorWorkflowPayload(cobracmd::Command& cmd,
                                                                                const nlohmann::ordered_json& payload);

}  // namespace sellbox::app::competitor
