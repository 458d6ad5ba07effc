// The reference product query: a product of the seller's store, fetched by
// id through the gateway proxy, reduced to its reference template and saved
// as <work_dir>/template/ref_<productId>.json beside the workbook templates.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"

namespace sellbox::execpipeline {

// validate-input, query-product and filter-and-save, each aborting on
// failure. Parameters: product_id, work_dir.
[[nodiscard]] CommandFlow newQueryTemplateInfoFlow();

// Halts pending_fix for an empty or non-digit id (or one past the signed
// 64-bit range) and an empty work_dir, pending_dependency for a work_dir
// that is no directory; else stores both, trimmed, in the values.
[[nodiscard]] std::expected<void, errors::Error> stepValidateTemplateQueryInput(const ctx::Context& context,
                                                                              FlowState& state);
// Calls query_product_by_id (retrying) and keeps the reply as raw_response.
// Fails with mcp_tool_not_found when the gateway lacks the tool, else with
// gateway_error for any failure or a blank reply.
[[nodiscard]] std::expected<void, errors::Error> stepQueryProductByID(const ctx::Context& context, FlowState& state);
// Builds the template from raw_response and writes it (temporary file and
// rename, 0644); halts pending_fix when no product or an incomplete one
// came back.
[[nodiscard]] std::expected<void, errors::Error> stepFilterAndSaveTemplateInfo(const ctx::Context& context,
                                                                             FlowState& state);

struct LocatedProduct {
  std::shared_ptr<nlohmann::ordered_json> Product;
  std::shared_ptr<nlohmann::ordered_json> Description;  // null when none
};
// The product document (and its description component) inside the tool's
// text, whatever envelope and `data`/`model` nesting surrounds it; nullopt
// when the reply says success false or holds no product with a title or a
// category id.
[[nodiscard]] std::optional<LocatedProduct> locateProductQueryResult(std::string_view text);

// The first JSON value of `bytes`, numbers kept as written; what follows it
// is not looked at.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> decodeJSONPreservingNumbers(std::string_view bytes);

// The member as an object: itself when it is one, or the non-empty object
// its text decodes to; nullopt otherwise.
[[nodiscard]] std::optional<nlohmann::ordered_json> jsonKeyAsObject(const nlohmann::ordered_json& object,
                                                                    std::string_view key);

}  // namespace sellbox::execpipeline
