// The public store selection of a run: `store_selection_handoff.json`, the
// ranked stores of its frozen supplier selection that a later run may take
// as input, and `store_selection_handoff_receipt.json`, which binds it by
// SHA-256 to the run and to the run's supplier selection receipt.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/shared/fwd.hpp"
#include "competitoranalysis/workflow/workflow_artifact_binding.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

inline constexpr std::string_view kStoreSelectionHandoffSchema = "competitor_store_selection_handoff/v1";
inline constexpr std::string_view kStoreSelectionHandoffReceiptSchema =
    "competitor_store_selection_handoff_receipt/v1";
inline constexpr std::string_view kStoreSelectionHandoffFile = "store_selection_handoff.json";
inline constexpr std::string_view kStoreSelectionHandoffReceiptFile = "store_selection_handoff_receipt.json";

struct StoreSelectionHandoffSupplier {
  std::int64_t Rank = 0;        // "rank", 1-based
  std::string StoreName;        // "store_name"
  std::string Domain;           // "domain"
  std::string StoreURL;         // "store_url"
  std::string SelectionReason;  // "selection_reason", left out when empty
};

struct StoreSelectionHandoff {
  std::string SchemaVersion;                       // "schema_version"
  std::int64_t TargetCount = 0;                    // "target_count"
  std::int64_t SelectedCount = 0;                  // "selected_count"
  std::string SelectionStatus;                     // "selection_status"
  std::vector<std::string> UnavailableCriteria;    // "unavailable_criteria", left out when empty
  std::vector<std::int64_t> MissingReasonIndexes;  // "missing_reason_indexes", left out when empty
  std::vector<StoreSelectionHandoffSupplier> Suppliers;  // "suppliers"
};

struct StoreSelectionHandoffReceipt {
  std::string SchemaVersion;                        // "schema_version"
  std::string RunID;                                // "run_id"
  std::string SelectionPath;                        // "selection_path"
  std::string SelectionSHA256;                      // "selection_sha256"
  WorkflowDeliveryArtifact SourceSelectionReceipt;  // "source_selection_receipt"
};

[[nodiscard]] nlohmann::ordered_json toJSON(const StoreSelectionHandoff& handoff);
[[nodiscard]] nlohmann::ordered_json toJSON(const StoreSelectionHandoffReceipt& receipt);
// Fails when the value is no handoff or receipt record (a member of another
// type); unknown keys are ignored.
[[nodiscard]] std::expected<StoreSelectionHandoff, errors::Error> decodeStoreSelectionHandoff(std::string_view bytes);
[[nodiscard]] std::expected<StoreSelectionHandoffReceipt, errors::Error> decodeStoreSelectionHandoffReceipt(
    std::string_view bytes);

// The handoff of a frozen selection (ranks from 1, a blank name taken from
// the domain, a blank status read as "complete").
[[nodiscard]] StoreSelectionHandoff newStoreSelectionHandoff(const SupplierCandidateSelection& selection);
// The shape every public selection has: counts, canonical store identities
// in rank order, names and reasons, no store twice.
[[nodiscard]] std::expected<void, errors::Error> validatePublicStoreSelection(const StoreSelectionHandoff& handoff);
// The handoff lists the source selection's stores, in its order, with its
// URLs and reasons (names may differ).
[[nodiscard]] std::expected<void, errors::Error> validateStoreSelectionIdentityBinding(
    const StoreSelectionHandoff& handoff, const SupplierCandidateSelection& source);
// The binding of a run's supplier selection receipt, checked against the run
// and against the selection it binds; the selection is stored in `selection`
// when given.
[[nodiscard]] std::expected<WorkflowDeliveryArtifact, errors::Error> readStoreSelectionSourceContext(
    const ctx::Context& context, const std::string& receiptPath, const std::string& runID,
    SupplierCandidateSelection* selection = nullptr);

struct StoreSelectionHandoffPaths {
  std::string Handoff, Receipt;
};
// Writes the handoff of `selection` and its receipt into the run directory;
// `selectionReceiptPath` must be the run's own supplier selection receipt.
[[nodiscard]] std::expected<StoreSelectionHandoffPaths, errors::Error> WriteStoreSelectionHandoffContext(
    const ctx::Context& context, const std::string& runDir, const std::string& runID,
    const std::string& selectionReceiptPath, const SupplierCandidateSelection& selection);
// Reads another run's handoff for reuse: it must be that run's own file, the
// run delivered (or resting with a frozen selection), and the handoff, the
// source receipt and the frozen selection unchanged. With `selection`, the
// source selection overlaid with the handoff's counts, names and reasons is
// stored there.
[[nodiscard]] std::expected<StoreSelectionHandoffReceipt, errors::Error> ReadStoreSelectionHandoffContext(
    const ctx::Context& context, const std::string& handoffPath, SupplierCandidateSelection* selection = nullptr);

}  // namespace sellbox::competitoranalysis
