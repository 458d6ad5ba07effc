// The stage checks of a competitor-analysis run: whether the files a fetch
// stage left in the run directory are still the bytes its receipt bound (the
// run id, the exact plan, the input the fetch consumed, every request file
// and every output), and why not. Reconcile runs them on every call; a check
// never deletes or repairs anything.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/shared/fwd.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

struct SupplierCandidateSummary;
struct ShopProductFetchPlan;
struct ShopProductFetchSpec;

// Under "binding" in every fetch receipt.
struct WorkflowFetchBinding {
  std::string workflow_run_id, workflow_plan_sha256, input_sha256;
  std::string bound_store_identity_ref;  // left out when empty
};

struct WorkflowFetchRequestPath {
  std::string request_file;  // absolute, or relative to the run directory
};

struct WorkflowSupplierDiscoverySource {
  std::string phase, source, status, note;
};

struct WorkflowSupplierDiscoveryReceipt {
  std::string schema_version, run_id, stage, query;
  std::int64_t requested_count = 0, candidate_count = 0;
  std::string status;
  std::vector<std::string> warnings;
  std::vector<WorkflowSupplierDiscoverySource> sources;
  std::string completed_at;
};

// An empty error means healthy.
[[nodiscard]] errors::Error competitorWorkflowFetchBindingHealth(const std::string& output_dir,
                                                                 const std::string& input_path,
                                                                 const WorkflowFetchBinding& binding,
                                                                 const WorkflowPlan& plan);

// SHA-256 over each request file's checksum followed by one zero byte, in
// list order; a file outside the run directory is refused.
[[nodiscard]] std::expected<std::string, errors::Error> competitorWorkflowRequestSetSHA256(
    const std::string& output_dir, const std::vector<WorkflowFetchRequestPath>& requests);

// Stage "leaf" (or empty) or "parent".
[[nodiscard]] errors::Error competitorWorkflowSupplierCandidateHealthForStage(const ctx::Context& context,
                                                                              const std::string& output_dir,
                                                                              std::string_view stage,
                                                                              const WorkflowPlan& plan);

[[nodiscard]] std::expected<SupplierCandidateSummary, errors::Error> readCompetitorWorkflowCandidateSummary(
    const std::string& path);

// The receipt check shared by the status-plus-summary fetches.
[[nodiscard]] errors::Error competitorWorkflowStatusSummaryFetchHealth(
    const std::string& output_dir, const std::string& input_path, std::string_view status_name,
    std::string_view summary_name, std::string_view receipt_name, const std::vector<std::string>& allowed_schemas,
    const WorkflowPlan& plan);

[[nodiscard]] errors::Error competitorWorkflowBoundStoreReceiptHealth(const std::string& receipt_path,
                                                                      const WorkflowPlan& plan);

// `input_path` is the supplier_selection_results.json the shop products
// were fetched for.
[[nodiscard]] errors::Error competitorWorkflowShopProductExecutionHealth(const ctx::Context& context,
                                                                         const std::string& output_dir,
                                                                         const std::string& input_path,
                                                                         const WorkflowPlan& plan);

// Equal canonical JSON (members in record order, map keys sorted).
[[nodiscard]] bool sameWorkflowShopProductPlan(const ShopProductFetchPlan& a, const ShopProductFetchPlan& b);
[[nodiscard]] bool sameWorkflowShopProductSpecs(const std::vector<ShopProductFetchSpec>& a,
                                                const std::vector<ShopProductFetchSpec>& b);

[[nodiscard]] errors::Error competitorWorkflowSupplierMetricsHealth(const ctx::Context& context,
                                                                    const std::string& output_dir,
                                                                    const WorkflowPlan& plan);

struct WorkflowCustomerProfileHealth {
  bool partial = false;
  std::vector<std::string> warnings;
};
[[nodiscard]] std::expected<WorkflowCustomerProfileHealth, errors::Error> competitorWorkflowCustomerProfileHealth(
    const std::string& status_path, const std::string& summary_path, const WorkflowPlan& plan);

// Summarises a parent run's shop-product status file into the run's own
// buyer_behavior_summary.json (rewritten on every call); returns its path.
[[nodiscard]] std::expected<std::string, errors::Error> materializeInheritedShopProductSummary(
    const ctx::Context& context, const std::string& output_dir, const std::string& inherited_status_path);

// The decoded receipt comes back in every case, with the error if any.
struct WorkflowSupplierDiscoveryReceiptLoad {
  WorkflowSupplierDiscoveryReceipt receipt;
  errors::Error err;
};
[[nodiscard]] WorkflowSupplierDiscoveryReceiptLoad LoadCompetitorWorkflowSupplierDiscoveryReceiptContext(
    const ctx::Context& context, const std::string& output_dir, std::string_view stage, const WorkflowPlan& plan);

// Empty when the summary can satisfy the run, else a reason beginning
// "no_qualified_candidates:". An unreadable summary gives an empty reason.
[[nodiscard]] std::string competitorWorkflowCandidateBlockReasonForPlan(const std::string& summary_path,
                                                                        const WorkflowPlan& plan);
// Whether `required` suppliers are counted over all rankings together or
// asked of each ranking (a parent-stage summary is always counted overall).
enum class CandidateQuota { Overall, EachRanking };
[[nodiscard]] std::string competitorWorkflowCandidateBlockReasonWithPolicy(const std::string& summary_path,
                                                                           std::int64_t required,
                                                                           std::string_view metric,
                                                                           CandidateQuota quota);

}  // namespace sellbox::competitoranalysis
