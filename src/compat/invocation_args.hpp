// Command-tree walks over an invocation's arguments: flag lookup as the
// parser does it, flag tokens typed with typographic dashes written in ASCII,
// dotted command paths expanded into words, and the command a vector reaches.
// Every walk stops at the first "--"; later tokens are never changed. None of
// these functions fails: an absent command gives the neutral answer.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "compat/command_path.hpp"

namespace sellbox::compat {

// The trimmed text split at "."; each piece normalised as a command-path
// token, empty pieces dropped.
[[nodiscard]] std::vector<std::string> splitCommandPathLiteral(std::string_view text);

// A command name or alias (trimmed, not empty) names the token: equal to the
// raw token, equal ignoring case, or equal in normalised form.
[[nodiscard]] bool commandTokenMatches(std::string_view nameOrAlias, std::string_view rawToken,
                                       std::string_view normalizedToken);

// For a dotted token of at least two segments: the command reached by
// matching every segment in turn; not found when any segment fails.
[[nodiscard]] SubcommandMatch matchingDottedSubcommand(Command* cmd, std::string_view token);

// The flag in force for cmd (local, inherited, own persistent): by long name
// through the set's normaliser, or by one-byte shorthand. Null when none.
[[nodiscard]] cobracmd::Flag* lookupFlag(Command* cmd, std::string_view name, bool shorthand);

// "--name" (no "=") of a boolean long flag followed by a boolean word that
// the value normalisation would rewrite: the flag takes that word.
[[nodiscard]] bool preParseBoolFlagConsumesValue(Command* cmd, std::string_view token, std::string_view next);

// Trimmed, the token starts with "-" or a typographic dash.
[[nodiscard]] bool isFlagToken(std::string_view token);

// The flag token with an ASCII dash prefix ("—limit" -> "--limit", "–v" ->
// "-v"); the "=value" part is never changed.
[[nodiscard]] std::string normalizeFlagTokenDashes(std::string_view token);

// Flag tokens the command they reach knows, rewritten to ASCII dashes; the
// confirmation flag typed with typographic dashes is left as typed so the
// parser rejects it.
[[nodiscard]] std::vector<std::string> normalizeInvocationFlagArgs(Command* root, const std::vector<std::string>& args);

// The command the vector reaches from root; null for no root.
[[nodiscard]] Command* commandForPreParseArgs(Command* root, const std::vector<std::string>& args);

// The first command word, when it is a dotted path of visible commands,
// replaced by its segments.
[[nodiscard]] std::vector<std::string> expandDottedCommandPathArg(Command* root, const std::vector<std::string>& args);

// Every segment names a child, walking down, and none reached is hidden from
// agent discovery.
[[nodiscard]] bool commandPathSegmentsExist(Command* cmd, const std::vector<std::string>& segments);

// The dynamic tool command's rewrite of empty-string and JSON-file flag
// values; supplied by the command layer, which sits above this package.
using DynamicArgsRewrite = std::function<std::vector<std::string>(Command* root, std::vector<std::string> args)>;

// normalizeCommandPathArgs(root, args) with the dynamic rewrite applied after
// the dotted-path expansion; an empty rewrite is skipped.
[[nodiscard]] std::vector<std::string> normalizeCommandPathArgs(Command& root, const std::vector<std::string>& args,
                                                                const DynamicArgsRewrite& dynamicRewrite);

}  // namespace sellbox::compat
