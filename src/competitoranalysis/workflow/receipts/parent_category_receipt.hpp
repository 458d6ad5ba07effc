// The receipts of a run's parent-category attempts: when the leaf category's
// response names no parent, the agent may propose a broader term at most
// twice, and each attempt is frozen with its request and response. Here too
// the one parent category the parent-ranking stage works under.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

inline constexpr std::string_view kWorkflowParentCategoryReceiptSchema =
    "competitor_workflow_parent_category_receipt/v1";
inline constexpr std::int64_t kWorkflowParentCategoryAttempts = 2;
inline constexpr std::size_t kWorkflowParentCategoryTermMax = 80;  // code points

struct WorkflowParentCategoryReceipt {
  std::string schema_version;  // always kWorkflowParentCategoryReceiptSchema
  std::string run_id;
  std::string plan_sha256;
  std::string leaf_receipt_sha256;  // category_infer_receipt.json
  std::int64_t attempt = 0;         // 1 or 2
  std::string parent_category_description;
  std::string request_sha256;
  std::string response_sha256;
  std::int64_t leaf_category_id = 0;
  std::int64_t leaf_category_level = 0;    // always written
  std::int64_t parent_category_id = 0;     // left out when 0
  std::int64_t parent_category_level = 0;  // left out when 0
  std::string status;                      // "accepted" or "rejected"
  std::string reason;                      // left out when empty
  std::string completed_at;
};

[[nodiscard]] nlohmann::ordered_json toJSON(const WorkflowParentCategoryReceipt& receipt);

// Files of attempt n, relative to the run directory.
[[nodiscard]] std::string competitorWorkflowParentCategoryRequestName(std::int64_t attempt);
[[nodiscard]] std::string competitorWorkflowParentCategoryResponseName(std::int64_t attempt);
[[nodiscard]] std::string competitorWorkflowParentCategoryReceiptName(std::int64_t attempt);
// Trimmed, inner runs of white space as one blank.
[[nodiscard]] std::string normalizeCompetitorWorkflowParentCategoryTerm(std::string_view term);

// The record of one attempt, whose request and response files the caller
// has already written; a rejected attempt is a result, not an error.
[[nodiscard]] std::expected<WorkflowParentCategoryReceipt, errors::Error>
BuildCompetitorWorkflowParentCategoryReceiptContext(const ctx::Context& context, const std::string& output_dir,
                                                    const WorkflowPlan& plan, std::int64_t attempt,
                                                    std::string_view term, std::string_view response);

// Every attempt on disk, validated, in attempt order (possibly none).
[[nodiscard]] std::expected<std::vector<WorkflowParentCategoryReceipt>, errors::Error>
LoadCompetitorWorkflowParentCategoryReceiptsContext(const ctx::Context& context, const std::string& output_dir,
                                                    const WorkflowPlan& plan);
// The first accepted attempt: "no accepted parent category receipt" else.
[[nodiscard]] std::expected<WorkflowParentCategoryReceipt, errors::Error>
LoadAcceptedCompetitorWorkflowParentCategoryReceiptContext(const ctx::Context& context, const std::string& output_dir,
                                                           const WorkflowPlan& plan);

struct WorkflowParentCategoryResolution {
  std::int64_t parent_category_id = 0;
  std::string receipt_name;  // the receipt that establishes it, relative to the run directory
};
// The leaf receipt's own parent when it names one, else the accepted attempt's.
[[nodiscard]] std::expected<WorkflowParentCategoryResolution, errors::Error>
ResolveCompetitorWorkflowParentCategoryContext(const ctx::Context& context, const std::string& output_dir,
                                               const WorkflowPlan& plan);

}  // namespace sellbox::competitoranalysis
