// The small contracts of a tool command's parameter flags: which business
// parameter a flag feeds, which flags accept an empty value, their help
// texts, the known defaults added after collection, and the runtime flags
// (--backend, --async, --wait, ...) as a tool command reads them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/command.hpp"
#include "errors/error.hpp"
#include "executor/invocation.hpp"
#include "ir/model.hpp"

namespace sellbox::cli {

inline constexpr std::string_view kFlagAnnotationBusinessParam = "sellbox.business_param";
inline constexpr std::string_view kFlagAnnotationEmptyStringSentinel = "sellbox.empty_string_sentinel";

// Both do nothing when the command or the flag is missing (or, for the
// first, when a name is blank).
void markBusinessParamFlag(cobracmd::Command* cmd, std::string_view flag_name, std::string_view property);
void enableStringFlagEmptySentinel(cobracmd::Command* cmd, std::string_view flag_name);
// The first non-blank entry of the business-parameter mark, trimmed; "" when none.
[[nodiscard]] std::string businessParamNameForFlag(const cobracmd::Flag* flag);
[[nodiscard]] bool flagHasEmptyStringSentinel(const cobracmd::Flag* flag);
// Names (without dashes, ascending) of the command's own changed flags whose
// business-parameter mark holds exactly `property`.
[[nodiscard]] std::vector<std::string> changedBusinessParamFlagNames(cobracmd::Command* cmd,
                                                                     std::string_view property);

[[nodiscard]] std::string flagDescription(const ir::Property& property, bool required);
[[nodiscard]] std::optional<std::int64_t> defaultLimitForTool(const ir::Tool& tool);

// Defaults of a few known tools, written into the object `params` in place.
void applyKnownArgumentDefaults(std::string_view product, nlohmann::ordered_json* params, const ir::Tool& tool);
// Every default a tool call gets before its runtime defaults, on every road
// to the call: the page limit `limit_param` names (when the schema has it
// and none was given), then the known argument defaults.
void applyToolCallDefaults(std::string_view product, const std::string& limit_param, nlohmann::ordered_json* params,
                           const ir::Tool& tool);
void normalizeSendMsgReceiverZelIDs(nlohmann::ordered_json* send_request);
[[nodiscard]] std::optional<std::string> normalizeZelIDKey(const nlohmann::ordered_json& value);

// Turns a missing required parameter whose name is taken by a local flag
// into advice to pass it through --json-file; other errors pass unchanged.
[[nodiscard]] errors::Error augmentDynamicParamValidationError(cobracmd::Command* cmd,
                                                               const nlohmann::ordered_json& params,
                                                               errors::Error err, const ir::Tool& tool);
[[nodiscard]] std::string firstMissingRequiredParameter(const ir::Schema& schema,
                                                        const nlohmann::ordered_json& params);
[[nodiscard]] bool dynamicParamNameConflictsWithLocalFlag(cobracmd::Command* cmd, std::string_view name);

// Runtime flags: a parameter flag of the same name never shadows them.
[[nodiscard]] cobracmd::Flag* dynamicRuntimeFlag(cobracmd::Command* cmd, std::string_view name);
[[nodiscard]] std::optional<bool> dynamicRuntimeBoolFlagValue(cobracmd::Command* cmd, std::string_view name);
[[nodiscard]] std::optional<cobracmd::Duration> dynamicRuntimeDurationFlagValue(cobracmd::Command* cmd,
                                                                               std::string_view name);
[[nodiscard]] executor::AsyncOptions resolveAsyncOptions(cobracmd::Command* cmd);
[[nodiscard]] std::expected<void, errors::Error> validateDynamicRuntimeBackendFlag(cobracmd::Command* cmd);

}  // namespace sellbox::cli
