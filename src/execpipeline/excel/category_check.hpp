// The category check before a template pack: the marketplace predicts a
// category from the texts and image addresses of the seller's materials and
// templates, and the prediction is compared with the template's category. A
// failed or empty prediction skips the check rather than holding up the
// publish.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"

namespace sellbox::execpipeline {

// gather-inputs and predict-and-compare, each aborting on failure.
// Parameters: work_dir, template_category_id, text.
[[nodiscard]] CommandFlow newCheckCategoryFlow();

// Halts for a missing work directory, template category id or text; else
// stores work_dir, template_category_id, text_info and image_info.
[[nodiscard]] std::expected<void, errors::Error> stepGatherCategoryInputs(const ctx::Context& context,
                                                                        FlowState& state);
// Calls predict_category and sets the compared payload; a failed call or an
// empty prediction ends the flow with a "skipped" payload. Never an error.
[[nodiscard]] std::expected<void, errors::Error> stepPredictAndCompareCategory(const ctx::Context& context,
                                                                             FlowState& state);

// The first category id of the directory's *.json files in name order.
[[nodiscard]] std::string scanTemplateCategoryID(const std::string& dir);
// The non-empty trimmed `content` texts of an extracted-texts file.
[[nodiscard]] std::vector<std::string> readExtractedContents(const std::string& path);
// The remote image addresses of result/ and template/result/ image lists,
// each once, material first.
[[nodiscard]] std::vector<std::string> collectCategoryImages(const std::string& workDir);
// (category id, category path) of a prediction reply; both "" when nothing
// was predicted.
[[nodiscard]] std::pair<std::string, std::string> parsePredictCategory(std::string_view text);
[[nodiscard]] std::string extractPredictCateID(const nlohmann::ordered_json& object);

}  // namespace sellbox::execpipeline
