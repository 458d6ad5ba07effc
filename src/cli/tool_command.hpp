// The command of one catalog tool: name, aliases, examples, annotations,
// local flags and one flag per input property with the aliases its flag
// plan allows.
#pragma once

#include <string_view>

#include "cli/tree.hpp"

namespace sellbox::cli {

inline constexpr std::string_view kAnnotationCompatibilityIdempotent = "sellbox.compatibility_idempotent";
inline constexpr std::string_view kAnnotationCompatibilityRPCName = "sellbox.compatibility_rpc_name";
inline constexpr std::string_view kAnnotationCompatibilityServiceIdentity = "sellbox.compatibility_service_identity";
inline constexpr std::string_view kAnnotationCompatibilityServiceName = "sellbox.compatibility_service_name";
inline constexpr std::string_view kAnnotationCompatibilityActionVersion = "sellbox.compatibility_action_version";
inline constexpr std::string_view kAnnotationCompatibilityLegacyPaths = "sellbox.compatibility_legacy_paths";

// Has the shape of ToolCommandFactory. A tool that is not one of
// product->Tools is copied for the command's run.
[[nodiscard]] CommandPtr newToolCommand(const RunnerPtr& runner, const SharedProduct& product, const ir::Tool& tool);

}  // namespace sellbox::cli
