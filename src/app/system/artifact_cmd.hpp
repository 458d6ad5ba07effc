// The hidden `artifact` group: read a stored result artifact back (whole, or
// through --jq / --fields), show its metadata, list recent artifacts and
// clean the store. Every storage rule belongs to the artifact store; these
// commands settle the selector checks and when a read-back value is
// compacted again.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "output/format.hpp"

namespace sellbox::app {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newArtifactCommand();

// The output flags (default format "json") and the command's own --jq and
// --fields.
void addArtifactOutputFlags(cobracmd::Command& cmd);

// Nothing is checked unless a strict flag is set. Then a blank expression
// fails (subreason strict_selector_requires_jq); otherwise the expression
// runs over the value (its parse or evaluation error is returned) and must
// yield a result (selector_no_match) and, with requireNonNull, no null
// result (selector_null).
[[nodiscard]] std::expected<void, errors::Error> validateArtifactSelector(const nlohmann::ordered_json& value,
                                                                         std::string_view jqExpr,
                                                                         bool requireResult, bool requireNonNull);

// True for json, raw and markdown output without a jq expression or fields,
// unless the compaction mode is "off" (any letter case).
[[nodiscard]] bool shouldCompactArtifactGet(cobracmd::Command* cmd, output::Format format, std::string_view jqExpr,
                                            const std::vector<std::string>& fields);

}  // namespace sellbox::app
