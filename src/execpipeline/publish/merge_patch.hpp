// Merge patches: the operation language that edits a product object (set,
// delete, append, remove, upsert, modify, reorder; list elements chosen by
// content, never by position), the check of a "v2" patch document against
// its base products with a dry run of every patch, and the flow step that
// gates the patch collect flow on it.
//
// Two variants share the engine: the pipeline's, whose documents hold every
// number as a double, and the `validate-patch` command's, whose numbers keep
// their written text. They differ only where `PatchVariant` is read.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"

namespace sellbox::execpipeline {

enum class PatchVariant { Pipeline, Command };

// The problems of one operation's shape, in check order; empty when well
// formed. Sub-operations of a modify are checked to any depth.
[[nodiscard]] std::vector<std::string> patchValidateOpSchema(const nlohmann::ordered_json& op,
                                                             PatchVariant variant = PatchVariant::Pipeline);

// The segments of a dotted operation path; the error text names the fault.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> patchParsePath(std::string_view path);

// Deep equality where numbers compare by value (100 equals 1e2 and 100.0).
[[nodiscard]] bool patchValuesEqual(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

// Positions, in order, of the object elements holding every key of `match`
// with an equal value (a missing key counts as null).
[[nodiscard]] std::vector<std::size_t> patchFindMatches(const nlohmann::ordered_json& list,
                                                        const nlohmann::ordered_json& match);

// Walks every segment but the last from `document` (an object); with
// `create` missing objects are made on the way. Gives the object holding the
// last segment, and that segment.
[[nodiscard]] std::expected<std::pair<nlohmann::ordered_json*, std::string>, errors::Error> patchNavigate(
    nlohmann::ordered_json& document, const std::vector<std::string>& segments, bool create);

// Applies one operation to `document` in place and reports it:
// {"op_index", "action", "path", "status": OK|WARN|FAIL, "error"?}.
[[nodiscard]] nlohmann::ordered_json patchApplyOp(nlohmann::ordered_json& document, const nlohmann::ordered_json& op,
                                                  int index, PatchVariant variant = PatchVariant::Pipeline);

// Applies the operations in order to a copy of `product`; one report each.
[[nodiscard]] std::pair<nlohmann::ordered_json, std::vector<nlohmann::ordered_json>> patchApplyOps(
    const nlohmann::ordered_json& product, const std::vector<nlohmann::ordered_json>& ops,
    PatchVariant variant = PatchVariant::Pipeline);

// "%d ops: %d OK, %d WARN, %d FAIL".
[[nodiscard]] std::string patchSummarizeReports(const std::vector<nlohmann::ordered_json>& reports);

// A copy of `value` with every number as a double, as the pipeline variant
// holds its documents.
[[nodiscard]] nlohmann::ordered_json patchNumbersAsDoubles(const nlohmann::ordered_json& value);

// The verdict on a patch document against its base list:
// {"ok", "schema_version": "v2", "summaries"?, "errors"} with every problem
// of every patch. The command variant reports a wrong "schema_version" as
// its first error and leaves "summaries" out when "merge_patches" is no
// list; the pipeline variant expects the version already fixed.
[[nodiscard]] nlohmann::ordered_json patchValidateDocument(const nlohmann::ordered_json& base,
                                                           const nlohmann::ordered_json& patch, PatchVariant variant);

// The pipeline variant on two files. Unreadable or unparsable inputs fail
// (validation: base_file_read_error, base_file_invalid,
// patch_file_read_error, patch_file_invalid); a "schema_version" other than
// "v2", or a patch file that was not plain UTF-8, is fixed in the file
// first (atomically; internal patch_file_write_error when that fails).
// Every other problem is an entry of the result.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> validateAndFixMergePatch(
    const std::string& basePath, const std::string& patchPath);

// The step "validate-patch-content" on the flow values "work_dir" and
// "patch_file": halts pending the base file, pending a fix for an unusable
// input or a failed verdict; only a failed rewrite is an error.
[[nodiscard]] std::expected<void, errors::Error> stepValidatePatchContent(const ctx::Context& context,
                                                                        FlowState& state);

}  // namespace sellbox::execpipeline
