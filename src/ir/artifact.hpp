// The well-formed, unambiguous artifact and selector contracts of a tool.
#pragma once

#include "ir/model.hpp"

#include <optional>
#include <vector>

namespace sellbox::ir {

// Active selectors sorted by name, descriptions trimmed.
[[nodiscard]] std::vector<OutputSelector> ActiveOutputSelectors(const Tool& tool);
// nullopt when the tool's spec is missing or not active.
[[nodiscard]] std::optional<ArtifactOutputSpec> ActiveArtifactOutputSpec(const Tool& tool);
[[nodiscard]] std::optional<ArtifactInputSpec> ActiveArtifactInputSpec(const Tool& tool);

}  // namespace sellbox::ir
