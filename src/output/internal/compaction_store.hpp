// Not for use outside src/output: storing an oversized result as an artifact,
// shared by the JSON and the Markdown receipts, and the receipts themselves.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "artifact/store.hpp"
#include "errors/error.hpp"

// Named only, so that the store sits below the compaction it serves.
namespace sellbox::output {
struct CompactOptions;
}  // namespace sellbox::output

namespace sellbox::output_internal {

// Sweeps expired artifacts (a failed sweep is ignored), then stores `value`
// for 24 hours under the producer named by the options' meta.
[[nodiscard]] std::expected<artifact::StoredArtifact, errors::Error> storeCompactedValue(
    const nlohmann::ordered_json& value, const output::CompactOptions& options);

// CompactIfNeeded and CompactFileReferenceIfNeeded without the copy of an
// unchanged value: nullopt when the value itself is to be printed, else the
// receipt.
[[nodiscard]] std::expected<std::optional<nlohmann::ordered_json>, errors::Error> compactReceipt(
    const nlohmann::ordered_json& value, const output::CompactOptions& options);
[[nodiscard]] std::expected<std::optional<nlohmann::ordered_json>, errors::Error> fileReferenceReceipt(
    const nlohmann::ordered_json& value, std::string_view outputPath, std::int64_t writtenBytes,
    std::string_view sha256, const output::CompactOptions& options);

}  // namespace sellbox::output_internal
