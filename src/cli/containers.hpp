// Product and group commands: run on their own they describe their children
// (help at a terminal, a listing for programs); an unknown child word fails
// with the closest child name as suggestion.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/command.hpp"
#include "errors/error.hpp"

namespace sellbox::cli {

void attachDynamicContainerRun(cobracmd::Command* cmd);
[[nodiscard]] cobracmd::Result runDynamicContainer(cobracmd::Command& cmd, const cobracmd::Args& args);

[[nodiscard]] nlohmann::ordered_json dynamicContainerPayload(const cobracmd::Command& cmd);
[[nodiscard]] nlohmann::ordered_json dynamicContainerMeta(const cobracmd::Command& cmd);

[[nodiscard]] errors::Error unknownDynamicSubcommandError(std::string_view arg, cobracmd::Command& cmd);
[[nodiscard]] std::string closestDynamicChildSuggestion(std::string_view arg, const cobracmd::Command* cmd);
// The candidate (as written) within 3 byte edits of the input, letter case
// ignored; ties go to the one first in byte order; "" for none.
[[nodiscard]] std::string closestSuggestion(std::string_view input, const std::vector<std::string>& candidates);

}  // namespace sellbox::cli
