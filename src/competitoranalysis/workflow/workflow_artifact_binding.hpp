// The binding of one run file that every receipt and stage check of a
// competitor-analysis run uses: its absolute path, its size and its SHA-256,
// hashed through the very handle that was checked, so a later check can bind
// the file afresh and compare.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

struct WorkflowDeliveryArtifact {
  std::string Path;       // "path": absolute and cleaned, links in its directories kept
  std::int64_t Size = 0;  // "size"
  std::string SHA256;     // "sha256": 64 lower-case hex digits
  bool operator==(const WorkflowDeliveryArtifact&) const = default;
};

[[nodiscard]] nlohmann::ordered_json toJSON(const WorkflowDeliveryArtifact& artifact);

// Refuses links, anything but a non-empty regular file, and a file whose
// kind or size changes between the look-up and the open. Errors of the
// system pass through unchanged, so a missing file stays recognisable.
[[nodiscard]] std::expected<WorkflowDeliveryArtifact, errors::Error> competitorWorkflowDeliveryArtifact(
    const std::string& path);

}  // namespace sellbox::competitoranalysis
