// Parsing a command line against command records: which tokens are command
// words, which are flags and which are flag values. Both parsers see only the
// part of the vector before "--" and are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compat/decision.hpp"

namespace sellbox::compat {

// One flag recognised by parseCommandArgs.
struct BoundFlag {
  std::string name;   // the record's registered Name, not the typed text
  int start = 0;      // index of the flag token
  int end = 0;        // index of its last token (its value when that was the next token)
  std::string token;  // the flag token as typed, before any dash repair
  bool leaf = false;  // bound to one of the command's own flags, not a root flag
};

struct ParsedCommandArgs {
  std::vector<std::string> commandTokens;  // command words as typed
  std::vector<int> commandPositions;       // index of each command word
  std::vector<BoundFlag> boundFlags;       // filled by parseCommandArgs only
  bool valid = false;
};

// Trimmed and lower-cased: "0", "1", "no", "on", "off", "yes", "true", "false".
[[nodiscard]] bool isExplicitBoolValue(std::string_view token);

// Index of the last token that belongs to the flag at `index`: the flag
// itself with an inline value or at the end; the next token when the flag
// takes a value, or, for a flag without value, when the next token is an
// explicit boolean word.
[[nodiscard]] int skipBoundFlagValue(const std::vector<std::string>& args, int index, std::string_view name,
                                     std::string_view shorthand, bool takesValue, bool hasInlineValue);

// Begins with ASCII "-" and its name part (before "=") names a root flag.
[[nodiscard]] bool knownRootASCIIFlagToken(std::string_view token, const std::vector<FlagSpec>& rootFlags);

// Parses against one record whose flags and the root flags are all known;
// invalid on an unknown flag, a value-taking flag without value, or "--".
[[nodiscard]] ParsedCommandArgs parseCommandArgs(const std::vector<std::string>& args,
                                                 const std::vector<FlagSpec>& rootFlags, const CommandSpec& spec);

// Every distinct sequence of command words the vector can mean when each
// unknown flag may or may not take the next word as its value; nullopt on
// "--", a root flag missing its value, or more than 32 branches.
[[nodiscard]] std::optional<std::vector<ParsedCommandArgs>> parseSuffixCommandPaths(
    const std::vector<std::string>& args, const std::vector<FlagSpec>& rootFlags);

}  // namespace sellbox::compat
