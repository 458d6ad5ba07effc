// What a store-list run delivers (the Markdown list, its workbook, the
// public handoff and its receipt, bound together by
// `store_list_delivery_receipt.json`), the complete frozen selection that a
// full report appends to its Markdown and workbook, and the recovery of a
// parent run's public selection for an extension.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/shared/fwd.hpp"
#include "competitoranalysis/workflow/receipts/store_selection_handoff.hpp"
#include "competitoranalysis/workflow/workflow_artifact_binding.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

inline constexpr std::string_view kStoreListDeliveryReceiptSchema = "competitor_store_list_delivery_receipt/v1";
inline constexpr std::string_view kStoreListDeliveryReceiptFile = "store_list_delivery_receipt.json";
inline constexpr std::string_view kFullSelectionMarker = "<!-- competitor-full-selection/v1 -->";
inline constexpr std::string_view kFullSelectionSheet = "入选店铺清单";

struct StoreListDeliveryReceipt {
  std::string SchemaVersion;    // "schema_version"
  std::string RunID;            // "run_id"
  std::string DeliveryStatus;   // "delivery_status"
  std::int64_t TargetCount = 0;    // "target_count"
  std::int64_t SelectedCount = 0;  // "selected_count"
  std::string SelectionStatus;  // "selection_status"
  WorkflowDeliveryArtifact Markdown;          // "markdown"
  WorkflowDeliveryArtifact Workbook;          // "workbook"
  WorkflowDeliveryArtifact SelectionHandoff;  // "selection_handoff"
  WorkflowDeliveryArtifact HandoffReceipt;    // "handoff_receipt"
};

struct StoreSelectionExtendFallback {
  std::string FallbackSource;  // "validated_handoff" or "revalidated_canonical_urls"
  std::string ParentRunID;
  std::shared_ptr<const StoreSelectionHandoff> Handoff;  // "validated_handoff" only
  std::string SelectionPath;
  std::string SHA256;
  std::vector<std::string> CanonicalURLs;
};

// The store list as a new workbook of one sheet, replacing `path` whole.
[[nodiscard]] std::expected<void, errors::Error> WriteStoreListWorkbookContext(
    const ctx::Context& context, const std::string& path, const SupplierCandidateSelection& selection);
// Binds the four delivered files and writes the receipt; returns its path.
[[nodiscard]] std::expected<std::string, errors::Error> WriteStoreListDeliveryReceiptContext(
    const ctx::Context& context, const std::string& runDir, const std::string& runID, const std::string& markdownPath,
    const std::string& workbookPath, const std::string& handoffPath, const std::string& handoffReceiptPath,
    const SupplierCandidateSelection& selection);
// The receipt while the whole delivery is intact and bound to the run's own
// public handoff. On failure `decoded`, when given, holds what was read
// before the failing check.
[[nodiscard]] std::expected<StoreListDeliveryReceipt, errors::Error> LoadAndValidateStoreListDeliveryReceiptContext(
    const ctx::Context& context, const std::string& runDir, const std::string& runID,
    StoreListDeliveryReceipt* decoded = nullptr);

// A full report working from a frozen selection gets the complete list once:
// a marked Markdown section, and a sheet that replaces its earlier copy.
// Other plans leave the files untouched.
[[nodiscard]] std::expected<void, errors::Error> AppendFullSelectionReportContext(const ctx::Context& context,
                                                                                  const std::string& runDir,
                                                                                  const std::string& reportPath,
                                                                                  const WorkflowPlan& plan);
[[nodiscard]] std::expected<void, errors::Error> AppendFullSelectionWorkbookContext(const ctx::Context& context,
                                                                                    const std::string& runDir,
                                                                                    const std::string& workbookPath,
                                                                                    const WorkflowPlan& plan);

// The parent's public selection: its handoff when it is still reusable,
// else the store URLs of its intact store-list delivery.
[[nodiscard]] std::expected<StoreSelectionExtendFallback, errors::Error> LoadStoreSelectionExtendFallbackContext(
    const ctx::Context& context, const std::string& parentRunDir);

// A table cell of the report: trimmed, backslash and "|" escaped, line
// breaks as spaces.
[[nodiscard]] std::string markdownSelectionCell(std::string_view text);

}  // namespace sellbox::competitoranalysis
