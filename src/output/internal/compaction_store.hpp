// Not for use outside src/output: storing an oversized result as an artifact,
// shared by the JSON and the Markdown receipts.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>

#include "artifact/store.hpp"
#include "errors/error.hpp"
#include "output/compact.hpp"

namespace sellbox::output_internal {

// Sweeps expired artifacts (a failed sweep is ignored), then stores `value`
// for 24 hours under the producer named by the options' meta.
[[nodiscard]] std::expected<artifact::StoredArtifact, errors::Error> storeCompactedValue(
    const nlohmann::ordered_json& value, const output::CompactOptions& options);

}  // namespace sellbox::output_internal
