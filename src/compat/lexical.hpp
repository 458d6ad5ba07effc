// Repairs that look only at the text of a command line (typographic dashes on
// root flags, the program name typed again, the root name inside a schema
// path, a dotted path typed as one word, "schema" typed after its path), and
// the small primitives every repair step uses to compare path segments,
// recognise flags and find the first command word. All functions are pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "compat/decision.hpp"

namespace sellbox::compat {

// --- primitives -----------------------------------------------------------

// The ten typographic dashes treated as "-": U+2010..U+2015, U+2212, U+FE58,
// U+FE63, U+FF0D.
[[nodiscard]] bool isUnicodeDashRune(char32_t cp);
// "-" or one of the ten typographic dashes.
[[nodiscard]] bool isDashLikeRune(char32_t cp);
// The text with each typographic dash replaced by "-".
[[nodiscard]] std::string replaceUnicodeDashes(std::string_view text);
[[nodiscard]] bool startsWithUnicodeDash(std::string_view token);
[[nodiscard]] bool containsUnicodeDash(std::string_view text);
// Not empty and begins with "-" or a typographic dash.
[[nodiscard]] bool isFlagLikeToken(std::string_view token);

// Equal under Unicode simple case folding (ASCII and beyond: the Kelvin sign
// equals k). Invalid bytes compare byte for byte.
[[nodiscard]] bool unicodeEqualFold(std::string_view a, std::string_view b);
// Lower-cased code point by code point (Unicode case mapping).
[[nodiscard]] std::string unicodeLower(std::string_view text);

// The trimmed text split at every "."; each segment trimmed; empty when any
// segment is empty.
[[nodiscard]] std::vector<std::string> splitPath(std::string_view text);
// Trimmed, dashes made "-", then equal under case folding.
[[nodiscard]] bool equalPathSegment(std::string_view a, std::string_view b);
[[nodiscard]] bool pathsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b);
// The path equals the record's Path or one of its Aliases.
[[nodiscard]] bool commandSpecMatchesPath(const std::vector<std::string>& path, const CommandSpec& spec);
[[nodiscard]] bool isKnownPath(std::string_view text, const std::vector<std::vector<std::string>>& knownPaths);
[[nodiscard]] bool startsKnownCommand(const std::vector<std::string>& tokens,
                                      const std::vector<std::vector<std::string>>& knownPaths);

// The first flag written exactly "--" + Name or "-" + Shorthand, or null.
[[nodiscard]] const FlagSpec* findFlagSpec(const std::vector<FlagSpec>& flags, std::string_view name);
// Index of the first command word after the root flags, or -1 (an unknown
// flag, "--", a value-taking flag without its value, or no word at all).
[[nodiscard]] int firstCommandTokenIndex(const std::vector<std::string>& args, const std::vector<FlagSpec>& rootFlags);
// Whether the tokens from the first "--" on reach the resolved vector intact.
[[nodiscard]] bool delimiterSuffixPreserved(const std::vector<std::string>& original,
                                            const std::vector<std::string>& resolved);

struct UnicodeFlagToken {
  std::string token;
  bool changed = false;
};
// The flag token with its typographic dashes made ASCII ("—limit" becomes
// "--limit", "–v" becomes "-v"); the "=value" part is never changed.
[[nodiscard]] UnicodeFlagToken normalizeUnicodeFlagToken(std::string_view token);

// The declared legacy path of some record, joined with ".", equals the text
// byte for byte.
[[nodiscard]] bool isExactDeclaredLegacyDottedPath(std::string_view text, const std::vector<CommandSpec>& specs);

// --- repairs (each takes the vector head before "--") ----------------------

struct LexicalRepair {
  std::vector<std::string> args;
  int count = 0;  // tokens removed or added, as the repair reports them
  std::vector<Transformation> transformations;
};

// Root flags typed with typographic dashes; one "unicode_dash" per token.
[[nodiscard]] LexicalRepair normalizeUnicodeFlagDashes(const std::vector<std::string>& args,
                                                       const std::vector<FlagSpec>& rootFlags);
// Leading copies of the root name dropped when the rest names a command;
// count is the number removed.
[[nodiscard]] LexicalRepair removeDuplicateRoot(const std::vector<std::string>& args, const ResolverInput& input);
// "schema <root>.<path>" made "schema <path>".
[[nodiscard]] LexicalRepair normalizeSchemaRootPrefix(const std::vector<std::string>& args,
                                                      const ResolverInput& input);
// A dotted known path split into words; count is segments minus one.
[[nodiscard]] LexicalRepair expandKnownDottedPath(const std::vector<std::string>& args, const ResolverInput& input);
// "a b schema" made "schema a.b"; count is the command words minus two.
[[nodiscard]] LexicalRepair normalizeSchemaOperator(const std::vector<std::string>& args,
                                                    const std::vector<CommandSpec>& specs,
                                                    const ResolverInput& input);

}  // namespace sellbox::compat
