// Command-path matching shared by the argument repair and the failure
// guidance: how a typed word names a subcommand, and which flag tokens take
// the next word as their value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/fwd.hpp"

namespace sellbox::compat {

using cobracmd::Command;

struct SubcommandMatch {
  Command* child = nullptr;
  std::string name;  // the child's canonical name
  bool found = false;
};

// The first subcommand of `cmd` (hidden ones included, in the parser's order)
// whose name or alias, trimmed and not empty, equals `token` exactly, without
// regard to case, or in normalised form. Not found for a null command.
[[nodiscard]] SubcommandMatch matchingSubcommand(Command* cmd, std::string_view token);

// Whether a subcommand name or alias, trimmed and not empty, names `token`:
// equal exactly, without regard to case, or in normalised form.
[[nodiscard]] bool commandNameMatches(std::string_view candidate, std::string_view token);

// The dot-separated segments of `token`, each trimmed, blanks dropped.
[[nodiscard]] std::vector<std::string_view> commandPathSegments(std::string_view token);

// Trimmed, dash look-alikes made "-", then kebab case; the lower-case text
// when the kebab form is empty. Empty for blank input.
[[nodiscard]] std::string normalizeCommandPathToken(std::string_view token);

// Replaces U+2010..U+2015, U+2212, U+FE58, U+FE63 and U+FF0D by "-".
[[nodiscard]] std::string normalizeDashRunes(std::string_view text);

// Whether `token` ("--name" or "-x", no "=") names a non-bool flag in force
// for `cmd`, so that the next argument is its value.
[[nodiscard]] bool flagConsumesValue(Command* cmd, std::string_view token);

// The direct child whose name is exactly `name` (aliases not considered), or
// nullptr.
[[nodiscard]] Command* findCommandByName(Command* parent, std::string_view name);

// The argument list with the command path repaired: a dotted path naming
// subcommands is expanded into words, and every word that names a subcommand
// (by name, alias or normalised form) becomes its canonical name. Flag values
// are skipped and "--" ends the repair. Never fails.
[[nodiscard]] std::vector<std::string> normalizeCommandPathArgs(Command& root, const std::vector<std::string>& args);

}  // namespace sellbox::compat
