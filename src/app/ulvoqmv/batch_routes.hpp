// The parts of the batch state and route handling that the batch commands
// use beneath batch_state.hpp: the state's codec and checks, the route-name
// rule and the manifest and route-list readers.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/ulvoqmv/batch_state.hpp"
#include "app/ulvoqmv/publishflow.hpp"
#include "errors/error.hpp"

namespace sellbox::app::ulvoqmv {

inline constexpr std::int64_t kBatchManifestReadLimit = 4 * 1024 * 1024;
inline constexpr std::int64_t kBatchRouteListReadLimit = 1024 * 1024;
inline constexpr std::int64_t kBatchTaskMapReadLimit = 4 * 1024 * 1024;
inline constexpr std::int64_t kBatchStateReadLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kBatchManifestMaxRoutes = 5000;

[[nodiscard]] bool isPortableBatchRouteName(std::string_view name);

// The state as written (keys in file order).
[[nodiscard]] nlohmann::ordered_json encodeBatchPipelineState(const BatchPipelineState& state);
// Duplicate keys, shape, then validateBatchPipelineState.
[[nodiscard]] std::expected<BatchPipelineState, errors::Error> decodeBatchPipelineState(
    std::string_view bytes, const ReceiptIdentity& identity);
[[nodiscard]] std::expected<void, errors::Error> validateBatchPipelineState(const BatchPipelineState& state,
                                                                            const ReceiptIdentity& identity);

// The manifest's checks on an already decoded document.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> batchManifestRoutesOf(
    const nlohmann::ordered_json& manifest);

// A route list value: no list when blank, "@path" to a JSON array of texts,
// else names separated by commas; `label` names the flag in errors.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> parseBatchRouteList(const Dependencies& deps,
                                                                                       std::string_view value,
                                                                                       std::string_view label);

}  // namespace sellbox::app::ulvoqmv
