// Merge of the message files of a parts manifest into one message file.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::app::chatanalysis {

// Joins the base message file (pending manifests) and every expected message
// file, writes the merged file, its compact Markdown and, when there are
// failures, the failure summary. Returns the merge result. Fails before
// writing anything when the manifest is blank, lacks expectedMessageFiles, is
// not ready to merge or names missing message files.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> mergeMessages(
    std::string_view manifestPath, std::string_view outputDir, std::string_view outputFile);

}  // namespace sellbox::app::chatanalysis
