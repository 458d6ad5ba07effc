// The semantic local flags of a tool command, whose meaning the catalog
// declares: --input-artifact (a stored artifact bound to one business
// parameter) and --select (a declared output view turned into --jq). A
// business parameter of the same name always wins over them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/command.hpp"
#include "errors/error.hpp"
#include "ir/model.hpp"

namespace sellbox::cli {

// Keyed flag annotation, set to {"true"} on the flags registered here.
inline constexpr std::string_view kFlagAnnotationSemanticLocal = "sellbox.semantic_local";
inline constexpr std::string_view kInputArtifactFlag = "input-artifact";
inline constexpr std::string_view kSelectFlag = "select";

// nullopt when a business parameter occupies "input-artifact" or no
// declaration is active.
[[nodiscard]] std::optional<ir::ArtifactInputSpec> activeArtifactInputForCommand(const ir::Tool& tool);
// Empty when a business parameter occupies "select".
[[nodiscard]] std::vector<ir::OutputSelector> activeOutputSelectorsForCommand(const ir::Tool& tool);

// Called after every other flag is registered; no-op without a command.
void registerSemanticLocalFlags(cobracmd::Command* cmd, const ir::Tool& tool);
// A hidden text flag that accepts a value; the checks decide whether it is usable.
void registerRejectOnlySemanticFlag(cobracmd::Command* cmd, std::string_view name);
[[nodiscard]] bool semanticLocalFlagChanged(cobracmd::Command* cmd, std::string_view name);

// The first check of a tool command run: refuses unusable semantic flags
// and sets --jq from the selected output view. Errors are validation errors
// (invalid_parameter_value or invalid_flag_combination); parameter-file
// errors and a failure to set --jq pass through unchanged.
[[nodiscard]] std::expected<void, errors::Error> validateSemanticLocalFlags(cobracmd::Command* cmd,
                                                                          const ir::Tool& tool);

// invalid_flag_combination / artifact_input_source_conflict.
[[nodiscard]] errors::Error artifactInputConflict(std::string message);

}  // namespace sellbox::cli
