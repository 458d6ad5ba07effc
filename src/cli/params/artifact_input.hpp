// Artifacts chaining tool commands: --input-artifact binds the declared
// selector's value of a stored artifact to one business parameter, and a
// tool declaring an artifact output gets the provenance manifest that makes
// its stored output acceptable to such a consumer.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "artifact/provenance.hpp"
#include "cobracmd/command.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"
#include "ir/model.hpp"

namespace sellbox::cli {

// Only when --input-artifact was set as a semantic flag: refuses other
// parameter sources, reads the artifact from the default store (of the
// folder `context` carries) under the declared use contract, evaluates the stored selector and stores the one
// value, converted to the target property, in `params`. On failure `params`
// is unchanged; read-for-use errors pass through, the rest are validation
// errors (reason invalid_parameter_value or invalid_flag_combination).
[[nodiscard]] std::expected<void, errors::Error> bindDeclaredArtifactInput(const ctx::Context& context,
                                                                         cobracmd::Command* cmd,
                                                                         nlohmann::ordered_json* params,
                                                                         const ir::Tool& tool);

// Whether the command's input holds parameter data. A reader other than the
// process's standard input is read (up to the size cap) and put back, so
// later readers still see its bytes.
[[nodiscard]] bool artifactInputStdinHasData(cobracmd::Command* cmd);

// The text of a context parameter, unchanged; "" for an empty name. Fails
// (artifact_use_context_missing) when the value is not a non-blank string.
[[nodiscard]] std::expected<std::string, errors::Error> requiredArtifactContext(const nlohmann::ordered_json& params,
                                                                                std::string_view name);

// The value checked against the property and converted to its type
// (integers to int64). Fails with artifact_input_schema_mismatch naming the
// value path of the first mismatch.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> strictArtifactValue(
    std::string_view path, const nlohmann::ordered_json& value, const ir::Property& property);

// The manifest for a tool with an active artifact output, or nullopt when
// any step fails (dry run, missing context, completeness not one boolean).
[[nodiscard]] std::optional<artifact::ProvenanceManifest> buildArtifactOutputProvenance(
    cobracmd::Command* cmd, const ir::Tool& tool, const nlohmann::ordered_json& params,
    const nlohmann::ordered_json& output);

}  // namespace sellbox::cli
