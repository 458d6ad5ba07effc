// The receipt that freezes a category-discovery run's inferred category
// (`category_infer_receipt.json`): it binds the plan, the request and the
// exact response of the category tool by SHA-256. Beside it, the readers of
// that tool's raw response, which the parent attempts and the candidate
// fetch share.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

inline constexpr std::string_view kWorkflowCategoryReceiptSchema = "competitor_workflow_category_receipt/v1";
inline constexpr std::string_view kWorkflowCategoryReceiptFile = "category_infer_receipt.json";
inline constexpr std::string_view kWorkflowCategoryRequestFile = "mcp-requests/category-infer.json";
inline constexpr std::string_view kWorkflowCategoryResponseFile = "category-infer-response.json";

struct WorkflowCategoryReceipt {
  std::string schema_version;           // always kWorkflowCategoryReceiptSchema
  std::string run_id;                   // the plan's
  std::string plan_sha256;              // workflow_plan.json
  std::string request_sha256;           // mcp-requests/category-infer.json
  std::string response_sha256;          // category-infer-response.json
  std::int64_t category_id = 0;         // the inferred leaf, > 0
  std::int64_t parent_category_id = 0;  // left out when 0
  std::int64_t category_level = 0;      // left out when 0
  std::string completed_at;             // UTC, RFC 3339
};

// The receipt as the file holds it (two-space indentation and a final line
// feed come from the writer).
[[nodiscard]] nlohmann::ordered_json toJSON(const WorkflowCategoryReceipt& receipt);

// The receipt for `response`, which the caller then publishes byte for byte
// as category-infer-response.json beside it. Writes nothing.
[[nodiscard]] std::expected<WorkflowCategoryReceipt, errors::Error> BuildCompetitorWorkflowCategoryReceiptContext(
    const ctx::Context& context, const std::string& output_dir, const WorkflowPlan& plan, std::int64_t category_id,
    std::string_view response);

// The run's receipt, only while its identity and its three bindings hold.
[[nodiscard]] std::expected<WorkflowCategoryReceipt, errors::Error>
LoadAndValidateCompetitorWorkflowCategoryReceiptContext(const ctx::Context& context, const std::string& output_dir,
                                                        const WorkflowPlan& plan);

// --- readers of the category tool's raw response --------------------------
// Every reader answers 0 (or "") when it finds nothing.

// True, with `data` set, only when `raw` decodes as an object whose
// `success` is true.
[[nodiscard]] bool competitorWorkflowCategoryEnvelopeData(std::string_view raw, nlohmann::ordered_json& data);
// A number > 0 without fraction within 64 bits, or a text that trims to
// such a decimal; 0 otherwise.
[[nodiscard]] std::int64_t competitorWorkflowPositiveInt(const nlohmann::ordered_json& value);
[[nodiscard]] std::int64_t competitorWorkflowCategoryIDFromRaw(std::string_view raw);
[[nodiscard]] std::int64_t competitorWorkflowCategoryLevel(std::string_view raw, std::int64_t category_id);
[[nodiscard]] std::int64_t competitorWorkflowParentCategoryID(std::string_view raw, std::int64_t category_id);
// The id just before the category's first appearance past the head of a
// path (an array of ids or category objects).
[[nodiscard]] std::int64_t parentFromCategoryPath(
    const nlohmann::ordered_json& value, std::int64_t category_id,
    const std::function<std::int64_t(const nlohmann::ordered_json&)>& positive_int);
[[nodiscard]] std::string CompetitorWorkflowCategoryDescriptionFromRaw(std::string_view raw, std::int64_t category_id);

}  // namespace sellbox::competitoranalysis
