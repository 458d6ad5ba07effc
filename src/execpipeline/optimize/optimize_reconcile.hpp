// The middle of the apply flow: gathering the compilation's inputs from the
// product's state directory, compiling and writing the edit files and
// preview.json, and telling for every selected item whether the result
// changed anything for it.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"

namespace sellbox::execpipeline {

// Flow values of the apply flow that these steps set (as nlohmann::ordered_json,
// the product id as std::string); items_payload is kOptimizeItemsPayloadKey.
inline constexpr std::string_view kOptimizeProductIDKey = "product_id";
inline constexpr std::string_view kOptimizeResultPayloadKey = "result_payload";
inline constexpr std::string_view kOptimizeContextPayloadKey = "context_payload";
// Set by the poll step; read for the "completed" output.
inline constexpr std::string_view kOptimizeRequestKeyKey = "request_key";
// A dry run's task result, held in memory instead of result.json.
inline constexpr std::string_view kOptimizeDryRunResultKey = "dry_run_result";

// Step load-compile-inputs: the task result (the `resultFile` parameter or
// result.json), items.json and context.json into the flow values.
[[nodiscard]] std::expected<void, errors::Error> stepOptimizeLoadCompileInputs(const ctx::Context& context,
                                                                               FlowState& state);
// Step compile-and-write: edit-<group>.json for each group with changes and
// preview.json; halts the flow when nothing is to be written or the result
// does not compile.
[[nodiscard]] std::expected<void, errors::Error> stepOptimizeCompileAndWrite(const ctx::Context& context,
                                                                             FlowState& state);

// One outcome per selected item (objects, in order) from the preview
// entries, then one per field written that no item named ("selected":
// false); an empty list for no items.
[[nodiscard]] nlohmann::ordered_json optimizeReconcileItems(const std::vector<nlohmann::ordered_json>& items,
                                                            const nlohmann::ordered_json& preview);
// The outcomes after the draft writes: an "applied" item whose fields lie in
// a group not written (`groups` maps a group to "applied", "failed",
// "unknown" or "not_sent"; a group missing is "not_sent") takes the worst of
// those states as its status, with a note naming the groups.
[[nodiscard]] nlohmann::ordered_json optimizeSettleItemOutcomes(
    const nlohmann::ordered_json& outcomes, const std::map<std::string, std::string, std::less<>>& groups);
// One warning per outcome of a field the selection did not name; `written`
// false words it for a preview that wrote nothing. After the writes a field
// is said to be in the draft only where its settled status is "applied".
[[nodiscard]] std::vector<std::string> optimizeUnselectedFieldWarnings(const nlohmann::ordered_json& outcomes,
                                                                       bool written = true);
// The "group.field" paths an item may change; nullopt for an item type
// that has none.
[[nodiscard]] std::optional<std::vector<std::string>> optimizeItemTargets(const nlohmann::ordered_json& item);

[[nodiscard]] std::string optimizeRenderPreviewMarkdown(const nlohmann::ordered_json& entries);
// "" for no outcomes.
[[nodiscard]] std::string optimizeRenderItemOutcomesMarkdown(const nlohmann::ordered_json& outcomes);
// One table cell: "-" for null (or nullptr), else one line with "|"
// escaped, cut to 80 characters.
[[nodiscard]] std::string optimizePreviewCell(const nlohmann::ordered_json* value);

// The product's edit page on the seller site.
[[nodiscard]] std::string optimizeEditURL(std::string_view productId);

}  // namespace sellbox::execpipeline
