// Context for the parser's unknown-flag and unknown-command failures: which
// subcommand word was not registered and what exists instead, and the
// catalog-load failure of this invocation when the unknown command would have
// been a dynamic one.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app {

using cobracmd::Command;

// The flag an unknown-flag text names ("--x", or the letter cluster "-xyz"),
// or empty.
[[nodiscard]] std::string unknownFlagFromMessage(std::string_view text);

struct UnknownFlagContext {
  std::string commandPath;  // "sellbox" when there is no command
  std::string matchedPath;  // canonical names joined with "."
  std::string requested;    // the first word that named no subcommand
  std::vector<std::string> available;  // visible subcommand names, sorted
};

// The walk of the root's requested arguments down the tree.
[[nodiscard]] UnknownFlagContext commandContextForUnknownFlag(Command* cmd);
[[nodiscard]] UnknownFlagContext unknownFlagContextFromCommand(Command* cmd, const std::vector<std::string>& matched,
                                                               std::string_view requested);

// Rewrites message, actions and hint of a structured unknown-flag error in
// place; nothing changes when the flag or the command path is unknown.
void augmentUnknownFlagWithCommandContext(Command* cmd, const errors::Error& err);

// Stores the catalog-load failure on the root (its payload JSON when it is
// structured, its text otherwise). No-op without root or error.
void setDynamicBootstrapError(Command* root, const errors::Error& err);

[[nodiscard]] bool isUnknownCommandError(const errors::Error& err);
[[nodiscard]] bool isUnknownFlagError(const errors::Error& err);

// Rebuilds the stored failure: a payload object with a message becomes an
// error of its category; anything else goes through normalizeSchemaLoadError.
// Empty for blank text.
[[nodiscard]] errors::Error decodeDynamicBootstrapError(std::string_view text);

// A catalog-load failure as a structured error: recognised plain texts as
// normalizeExecutionError builds them, any other `catalog_load_failed`.
// Structured input and empty input come back unchanged.
[[nodiscard]] errors::Error normalizeSchemaLoadError(const errors::Error& err);

// An integer read from a decoded JSON value (numbers truncated toward zero);
// 0 for anything that is not a number.
[[nodiscard]] std::int64_t intPayload(const nlohmann::ordered_json& value);

// Adds the `sellbox health` action and hint sentence once; returns the
// structured error itself. Plain errors come back unchanged.
[[nodiscard]] errors::Error ensureCatalogHealthGuidance(const errors::Error& err);

// The stored catalog failure in place of an unknown-command failure, or an
// empty error when it does not apply.
[[nodiscard]] errors::Error dynamicBootstrapError(Command* cmd, const errors::Error& err);
[[nodiscard]] bool shouldUseDynamicBootstrapError(Command* root);
[[nodiscard]] bool staticCommandPrefixOwnsUnknownCommand(Command* root, const std::vector<std::string>& tokens);
[[nodiscard]] bool allowsDynamicBootstrapShadow(Command* cmd);

// The catalog's hint added to an `unknown_command` error when the one
// requested word is not near any root command.
[[nodiscard]] errors::Error augmentUnknownCommandWithDynamicBootstrapContext(Command* cmd, const errors::Error& err);
[[nodiscard]] bool shouldAddDynamicBootstrapHint(Command* root);

// The non-flag words of the command's own requested arguments.
[[nodiscard]] std::vector<std::string> requestedNonFlagArgs(Command* cmd);

// The nearest name (edit distance at most 3, ties to the first in byte
// order), or empty.
[[nodiscard]] std::string closestRootSubcommandSuggestion(Command* root, std::string_view token);
[[nodiscard]] std::string closestCommandSuggestion(std::string_view token, const std::vector<std::string>& candidates);

}  // namespace sellbox::app
