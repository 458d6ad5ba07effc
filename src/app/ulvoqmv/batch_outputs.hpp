// What both batch commands share: the files and directories a batch manages
// (which the command's own --output must not hit), the output checks of the
// route files and the summary both batch runs render.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/ulvoqmv/batch_state.hpp"
#include "app/ulvoqmv/publishflow.hpp"
#include "errors/error.hpp"

namespace sellbox::app::ulvoqmv {

struct BatchManagedOutputs {
  std::vector<std::string> files;
  std::vector<std::string> directories;
};

// Over all manifest routes: the state and its claim, split_manifest.json,
// each route's product.json, its receipt and the receipt's claim; the state
// directory and each route's publish_items directory.
[[nodiscard]] BatchManagedOutputs batchManagedOutputPaths(const std::string& workDir,
                                                          const std::vector<std::string>& routes);

// <work_dir>/<route>/product.json
[[nodiscard]] std::string batchProductPath(const std::string& workDir, std::string_view route);

// The trimmed rest of a trimmed value starting with "@"; "" otherwise.
[[nodiscard]] std::string referencedJSONPath(std::string_view value);

// The output collision guard over the state path and the product paths, then
// ValidateBusiness of each product path.
[[nodiscard]] std::expected<void, errors::Error> validateBatchOutputPaths(Command& cmd, const Dependencies& deps,
                                                                         const std::string& statePath,
                                                                         const std::vector<std::string>& productPaths);

// status "checkpointed", ready, stage ("fetch" or "publish"), batchIndex,
// batchTotal, selectedCount and counts for the selected routes.
[[nodiscard]] nlohmann::ordered_json batchSummary(const BatchPipelineState& state,
                                                  const std::vector<std::string>& selected, std::string_view stage,
                                                  int batchIndex, int batchTotal);

}  // namespace sellbox::app::ulvoqmv
