// The invocation's raw and repaired argument lists, carried on the root
// command as annotations so that any command, and the code that runs after a
// parse failure, can see what was typed and what was executed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cobracmd/fwd.hpp"

namespace sellbox::app {

using cobracmd::Command;

// Records the requested arguments (joined with "\n"). No-op without a command.
void setRequestedArgs(Command* cmd, const std::vector<std::string>& args);
// The first non-blank record walking up from `cmd`; blank arguments at the two
// ends of the list are lost by the trim. Empty when none is recorded.
[[nodiscard]] std::vector<std::string> requestedArgsFromCommand(Command* cmd);

// Records the repaired arguments as a JSON array; an absent list is stored as
// "null". No-op without a command.
void setNormalizedArgs(Command* cmd, const std::optional<std::vector<std::string>>& args);
// The first record walking up from `cmd` that decodes as a JSON array of
// strings (undecodable ones are passed over). A stored "null" ends the walk
// with no list.
[[nodiscard]] std::optional<std::vector<std::string>> normalizedArgsFromCommand(Command* cmd);
// Removes the record from `cmd` only.
void clearNormalizedArgs(Command* cmd);

// The normalised arguments when there are any, else the requested ones.
[[nodiscard]] std::vector<std::string> telemetryArgsFromCommand(Command* cmd);
// The command carries kSecretPositionals "true": its positional words are
// recorded as "***".
[[nodiscard]] bool hasSecretPositionals(Command* cmd);

// The output format typed in the requested arguments ("--format x", "-f x",
// "--format=x", "-f=x"; the first match wins), or empty.
[[nodiscard]] std::string requestedFormatFromRawArgs(Command* cmd);

// Whether the command is a catalog tool command.
[[nodiscard]] bool isDynamicCommand(Command* cmd);

}  // namespace sellbox::app
