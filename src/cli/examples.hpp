// Usage examples of a tool command: the base command line with its required
// flags, then the variants an agent most often needs (dry run, confirmation,
// JSON output, a first page).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ir/model.hpp"
#include "overlay/metadata.hpp"

namespace sellbox::cli {

// The examples of the tool joined by line feeds.
[[nodiscard]] std::string dynamicCommandExample(const ir::Product& product, const ir::Tool& tool);
[[nodiscard]] std::vector<std::string> commandExamples(std::string_view path, const ir::Product& product,
                                                       const ir::Tool& tool,
                                                       const overlay::ResolvedCommandMetadata& metadata);
// The file an example passes for --params-file.
inline constexpr std::string_view kParamsFileExample = "params.json";
// The files the examples name, by flag: each @file.json a required object
// or array flag reads and the params file of required parameters no flag
// takes, each with content the tool's checks take.
[[nodiscard]] nlohmann::ordered_json commandInputFiles(const ir::Product& product, const ir::Tool& tool,
                                                       const overlay::ResolvedCommandMetadata& metadata);
// Trimmed, blanks and repeats dropped, first-seen order kept.
[[nodiscard]] std::vector<std::string> uniqueExamples(const std::vector<std::string>& examples);

// The one example of the message-send tool (a JSON request piped in); ""
// for every other tool.
[[nodiscard]] std::string sendMsgStdinCommandExample(std::string_view path, const ir::Tool& tool,
                                                     const overlay::ResolvedCommandMetadata& metadata);
// The placeholder written after a required flag in an example.
[[nodiscard]] std::string exampleValueForAgentFlag(std::string_view flag, const ir::Property& property);

}  // namespace sellbox::cli
