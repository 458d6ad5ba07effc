// Output flags of hand-written commands and the lookups that tell what the
// user asked for: a parsed flag of the command, an ancestor or the root, or a
// word of the requested arguments.
#pragma once

#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app {

using cobracmd::Command;

void registerOutputFlagsWithDefault(Command& cmd, std::string defaultFormat);
// Only the checked --format flag, for a command whose --output is its own.
void registerFormatFlagWithDefault(Command& cmd, std::string defaultFormat);

struct FoundString {
  std::string value;
  bool found = false;
};
[[nodiscard]] FoundString parsedStringFlag(Command* cmd, std::string_view name);
[[nodiscard]] std::string requestedStringFlagFromRawArgs(Command* cmd, std::string_view longName,
                                                         std::string_view shortName);
[[nodiscard]] std::string commandFormatValue(Command* cmd);
[[nodiscard]] std::string commandJQExpr(Command* cmd);
[[nodiscard]] std::string commandFieldsValue(Command* cmd);
[[nodiscard]] bool commandHasStructuredFilters(Command* cmd);
[[nodiscard]] bool commandRequestsJSONForFormat(Command* cmd, std::string_view format);
[[nodiscard]] bool commandRequestsJSON(Command* cmd);
[[nodiscard]] std::string rawParsedOutputPath(Command* cmd);
[[nodiscard]] std::string rawRequestedOutputPathFromRawArgs(Command* cmd);
[[nodiscard]] std::string rawCommandOutputPath(Command* cmd);
[[nodiscard]] std::string commandOutputPath(Command* cmd);

// A writer for the command's output: the output file when one is in force,
// else the command's standard output. `finish` closes the file.
struct OutputTarget {
  std::ostream* os = nullptr;
  std::function<std::expected<void, errors::Error>()> finish;
  std::shared_ptr<void> keep;  // owns the file stream
};
[[nodiscard]] std::expected<OutputTarget, errors::Error> commandOutputWriter(Command* cmd);
[[nodiscard]] std::expected<void, errors::Error> writeAndFinalizeCommandOutput(OutputTarget target,
                                                                               std::string_view text);
[[nodiscard]] std::expected<void, errors::Error> writeCommandOutput(Command* cmd, std::string_view text);

}  // namespace sellbox::app
