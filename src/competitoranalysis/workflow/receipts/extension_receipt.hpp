// The extension of a delivered run: a child run that reuses the parent's
// evidence through private copies in its `.competitor-workflow/inherited`
// directory, and `workflow_extension_receipt.json`, which binds the parent's
// plan and scope, every copy and the parent file it came from. A check
// reaches back through the parent's own receipt, so a chain of extensions is
// proved down to its first run.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "competitoranalysis/shared/fwd.hpp"
#include "competitoranalysis/workflow/workflow_artifact_binding.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

inline constexpr std::string_view kWorkflowExtensionReceiptSchemaV1 = "competitor_workflow_extension_receipt/v1";
inline constexpr std::string_view kWorkflowExtensionReceiptSchemaV2 = "competitor_workflow_extension_receipt/v2";
inline constexpr std::string_view kWorkflowExtensionReceiptFile = "workflow_extension_receipt.json";
inline constexpr std::string_view kWorkflowInheritedDir = "inherited";

struct WorkflowExtensionReceipt {
  std::string SchemaVersion;      // "schema_version"
  std::string ChildRunID;         // "child_run_id"
  std::string ParentRunID;        // "parent_run_id"
  std::string ParentOutputLevel;  // "parent_output_level"
  std::string TargetOutputLevel;  // "target_output_level"
  WorkflowDeliveryArtifact ParentPlan;   // "parent_plan"
  WorkflowDeliveryArtifact ParentScope;  // "parent_scope"
  // v2: the copies in the child; v1: the parent files used in place.
  std::map<std::string, WorkflowDeliveryArtifact> Artifacts;        // "artifacts"
  std::map<std::string, WorkflowDeliveryArtifact> SourceArtifacts;  // "source_artifacts", v2, left out when empty
  std::string CreatedAt;                                            // "created_at"
};

// Imports every parent file of `artifacts` (key -> parent path) and, for
// "shop_product_status", the raw evidence it names, then writes the receipt;
// returns its path. Copies made before a failure stay; the receipt is
// written only when every import succeeded.
[[nodiscard]] std::expected<std::string, errors::Error> WriteCompetitorWorkflowExtensionReceiptContext(
    const ctx::Context& context, const std::string& childDir, const std::string& parentDir,
    const std::map<std::string, std::string>& artifacts, const WorkflowPlan& childPlan,
    const WorkflowPlan& parentPlan);
// The receipt, only while the parent is still the delivered run it was and
// every source and copy keeps its bytes.
[[nodiscard]] std::expected<WorkflowExtensionReceipt, errors::Error>
LoadAndValidateCompetitorWorkflowExtensionReceiptContext(const ctx::Context& context, const std::string& childDir,
                                                         const WorkflowPlan& childPlan);

// Whether a parent file may serve as a source: inside the parent run, or
// listed at that path under `key` by the parent's own valid receipt.
[[nodiscard]] std::expected<void, errors::Error> validateCompetitorWorkflowExtensionSource(
    const ctx::Context& context, const std::string& parentDir, std::string_view key, const std::string& sourcePath,
    const WorkflowPlan& parentPlan);
// The copy "<key>.artifact" in the child's inherited directory.
[[nodiscard]] std::expected<std::string, errors::Error> copyCompetitorWorkflowInheritedArtifactContext(
    const ctx::Context& context, const std::string& childDir, std::string_view key, const std::string& sourcePath);
struct WorkflowInheritedEvidence {
  std::map<std::string, WorkflowDeliveryArtifact> Copies, Sources;
};
// The raw files a parent shop-product status file names, copied to the same
// relative places in the child's inherited directory.
[[nodiscard]] std::expected<WorkflowInheritedEvidence, errors::Error>
copyCompetitorWorkflowInheritedShopProductRawEvidenceContext(const ctx::Context& context, const std::string& childDir,
                                                             const std::string& parentDir,
                                                             const std::string& statusPath,
                                                             const WorkflowPlan& parentPlan);
// Streams `source` into a new file at `destination` (which must not exist)
// through a temporary renamed into place; 0600, directories 0700.
[[nodiscard]] std::expected<void, errors::Error> copyCompetitorWorkflowInheritedFileContext(
    const ctx::Context& context, const std::string& destination, const std::string& source);
// Lexical containment; the base itself is not inside.
[[nodiscard]] bool competitorWorkflowPathWithin(std::string_view base, std::string_view path);

}  // namespace sellbox::competitoranalysis
