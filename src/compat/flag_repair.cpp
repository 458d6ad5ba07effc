/*
 * Repairs flag tokens of an argument vector once the command spec is known: wrong letter case,
 * typographic dashes, and leaf flags typed ahead of the command words. The repairs work on copies
 * and record a transformation for what they change. The case repair walks the tokens itself, while
 * the other two rely on parseCommandArgs and give the input back when it finds no valid parse. One
 * rule runs through the code: a repair must not create a confirmation, so such tokens are removed,
 * left as typed or reported, and preservesConfirmationIntent can compare the final vector with the
 * typed one.
 */
#include "compat/flag_repair.hpp"

#include <map>
#include <set>

#include "compat/lexical.hpp"
#include "compat/command_line_parse.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::compat {

namespace flag_repair_detail {

// Plain range checks do not depend on the locale, and they refuse every byte of a multi-byte UTF-8
// letter.
bool asciiCompatibilityNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool asciiCompatibilityNamePart(char c) { return asciiCompatibilityNameStart(c) || c == '-'; }

// Keeps the first flag of each name in list order and drops unnamed ones; a later duplicate with
// another shorthand or value setting is ignored.
std::vector<FlagSpec> distinctNamed(const std::vector<FlagSpec>& flags) {
  std::vector<FlagSpec> out;
  std::set<std::string> names;
  for (const FlagSpec& f : flags) {
    if (f.Name.empty() || !names.insert(f.Name).second) continue;
    out.push_back(f);
  }
  return out;
}

std::vector<FlagSpec> leafThenRoot(const CommandSpec& spec, const std::vector<FlagSpec>& rootFlags) {
  std::vector<FlagSpec> all = spec.Flags;
  all.insert(all.end(), rootFlags.begin(), rootFlags.end());
  return all;
}

Transformation makeTransformation(const TransformationType& type, std::vector<std::string> from,
                                  std::vector<std::string> to, std::string_view evidence) {
  return Transformation{type, kProofA, std::move(from), std::move(to), std::string(evidence)};
}

// The confirmation names a repair must never produce: the record's own
// confirmation flag and the program-wide "yes".
bool isConfirmationName(std::string_view name, std::string_view confirmation) {
  // An empty confirmation means that none is declared, so it must not match an empty name.
  return name == "yes" || (!confirmation.empty() && name == confirmation);
}

bool isYesToken(std::string_view token) {
  // Without "=" find gives npos and the whole token is the name. "--yes=false" therefore counts as
  // a yes token, while "--yesterday" does not.
  const std::string_view name = token.substr(0, token.find('='));
  return name == "--yes" || name == "-y";
}

}  // namespace flag_repair_detail

// A dash may not come first: "page-size" passes and "-limit" fails. Folding applies this test to
// the typed and to the registered name.
bool validCaseFoldLongFlagName(std::string_view name) {
  if (name.empty() || !flag_repair_detail::asciiCompatibilityNameStart(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!flag_repair_detail::asciiCompatibilityNamePart(c)) return false;
  }
  return true;
}

std::vector<VisibleLongFlag> exactVisibleLongFlags(std::string_view name, const std::vector<FlagSpec>& leafFlags,
                                                   const std::vector<FlagSpec>& rootFlags) {
  std::vector<VisibleLongFlag> out;
  if (!name.starts_with("--") || name.starts_with("---")) return out;
  // The group is part of the key, so a name that is both a leaf and a root flag gives two entries,
  // while a repeat within one group gives one.
  std::set<std::pair<bool, std::string>> listed;
  auto scan = [&](const std::vector<FlagSpec>& flags, bool root) {
    for (const FlagSpec& f : flags) {
      if ("--" + f.Name != name || !listed.emplace(root, f.Name).second) continue;
      out.push_back({f, root});
    }
  };
  scan(leafFlags, false);
  scan(rootFlags, true);
  return out;
}

const VisibleLongFlag& selectVisibleLongFlag(const std::vector<VisibleLongFlag>& flags, bool afterCommand) {
  for (const VisibleLongFlag& f : flags) {
    // Before the command, afterCommand is false and an entry with root true differs from it, so
    // the root flag wins; after the command the leaf flag wins by the same test. The reference
    // points into the caller's vector, which must outlive it.
    if (f.root != afterCommand) return f;
  }
  return flags.front();
}

FoldedFlags foldedVisibleLongFlags(std::string_view name, const std::vector<FlagSpec>& leafFlags,
                                   const std::vector<FlagSpec>& rootFlags, bool afterCommand) {
  FoldedFlags result;
  if (!validCaseFoldLongFlagName(name)) {
    result.confusable = true;
    return result;
  }
  std::map<std::string, std::vector<VisibleLongFlag>> byName;
  auto scan = [&](const std::vector<FlagSpec>& flags, bool root) {
    for (const FlagSpec& f : flag_repair_detail::distinctNamed(flags)) {
      if (!unicodeEqualFold(f.Name, name)) continue;
      // A registered name that only folds onto the typed one through a
      // look-alike letter (the Kelvin sign as k) is no safe match.
      if (!validCaseFoldLongFlagName(f.Name)) return false;
      byName[f.Name].push_back({f, root});
    }
    return true;
  };
  // The first look-alike name stops the scan. What was gathered so far is dropped, so a confusable
  // result carries no flags.
  if (!scan(leafFlags, false) || !scan(rootFlags, true)) {
    result.confusable = true;
    return result;
  }
  // A name known to both leaf and root gives one entry, picked by position. Registered "limit" and
  // "LIMIT" give two, which the caller treats as ambiguous.
  for (const auto& [registered, flags] : byName) result.flags.push_back(selectVisibleLongFlag(flags, afterCommand));
  return result;
}

std::vector<std::string> removeProtectedConfirmation(const std::vector<std::string>& args, int index,
                                                     bool hasInlineValue) {
  std::vector<std::string> out = args;
  // An index outside the vector returns an unchanged copy.
  if (index < 0 || static_cast<size_t>(index) >= out.size()) return out;
  const auto at = static_cast<size_t>(index);
  // An inline value leaves with its token. Otherwise a boolean word right behind belongs to the
  // flag and must go too, or it would stay as a stray argument: at index 2 the range erased is 2
  // to 3 with such a word and just 2 without.
  const bool dropValue = !hasInlineValue && at + 1 < out.size() && isExplicitBoolValue(out[at + 1]);
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + (dropValue ? 2 : 1)));
  return out;
}

bool confirmationShorthandMatches(const std::vector<FlagSpec>& flags, std::string_view confirmation,
                                  std::string_view name) {
  for (const FlagSpec& f : flags) {
    // Folding makes "-Y" match the shorthand "y". The wide match suits its use here, which is to
    // find confirmations that have to be removed.
    if (f.Name == confirmation && !f.Shorthand.empty() && unicodeEqualFold(name, "-" + f.Shorthand)) return true;
  }
  return false;
}

// Walks the tokens once, stepping over flag values so that they are not mistaken for command
// words. Case rewrites are made in place, whereas a finding returns at once with a vector built
// from the typed one. Earlier rewrites of the same call are then discarded together with their
// transformations.
FlagCaseRepair normalizeSelectedLongFlagCase(const std::vector<std::string>& args,
                                             const std::vector<FlagSpec>& rootFlags, bool protect,
                                             const CommandSpec& spec) {
  const std::string confirmation = strutil::Trim(spec.ConfirmationFlag);
  const std::vector<FlagSpec> allFlags = flag_repair_detail::leafThenRoot(spec, rootFlags);
  FlagCaseRepair result;
  result.args = args;
  auto removed = [&](size_t i, bool hasInline) {
    FlagCaseRepair r;
    // Starts from the typed vector, not the partly rewritten one. The index fits both, because
    // rewrites replace tokens one for one.
    r.args = removeProtectedConfirmation(args, static_cast<int>(i), hasInline);
    r.confirmationRemoved = true;
    return r;
  };
  // Turns true at the first token that is neither a flag nor a skipped value, and decides whether
  // a root or a leaf flag is preferred when both share a name.
  bool afterCommand = false;
  for (size_t i = 0; i < result.args.size(); ++i) {
    const std::string token = result.args[i];
    // What follows "--" is not flags, so nothing behind it is rewritten.
    if (token == "--") break;
    if (!isFlagLikeToken(token)) {
      afterCommand = true;
      continue;
    }
    const size_t eq = token.find('=');
    const std::string name = token.substr(0, eq);
    const bool hasInline = eq != std::string::npos;
    const std::string value = hasInline ? token.substr(eq + 1) : std::string{};

    // This has to come before the lookups below, which only know names with ASCII dashes and would
    // let such a token pass by. A confirmation typed with plain dashes is not changed by the
    // normalizer and so is not removed here.
    if (protect && !confirmation.empty()) {
      const UnicodeFlagToken repaired = normalizeUnicodeFlagToken(token);
      if (repaired.changed) {
        const std::string repairedName = repaired.token.substr(0, repaired.token.find('='));
        if (unicodeEqualFold(repairedName, "--" + confirmation) ||
            confirmationShorthandMatches(allFlags, confirmation, repairedName)) {
          return removed(i, hasInline);
        }
      }
    }

    const std::vector<VisibleLongFlag> exact = exactVisibleLongFlags(name, spec.Flags, rootFlags);
    if (!exact.empty()) {
      const FlagSpec& f = selectVisibleLongFlag(exact, afterCommand).spec;
      // The loop's own increment then moves past the index returned here, so a bound value is not
      // looked at as a token.
      i = static_cast<size_t>(
          skipBoundFlagValue(result.args, static_cast<int>(i), f.Name, f.Shorthand, f.TakesValue, hasInline));
      continue;
    }

    if (name.size() > 2 && name.starts_with("--") && !name.starts_with("---")) {
      const FoldedFlags folded = foldedVisibleLongFlags(std::string_view(name).substr(2), spec.Flags, rootFlags,
                                                        afterCommand);
      // A look-alike name ends the whole repair, even if other tokens could have been fixed.
      if (folded.confusable) {
        FlagCaseRepair r;
        r.args = args;
        r.confusable = true;
        return r;
      }
      // Looked at before the ambiguity test, so a confirmation among several candidates is removed
      // and not just reported as unclear.
      for (const VisibleLongFlag& f : folded.flags) {
        // --YES is no confirmation: the agent did not type the flag.
        if (!confirmation.empty() && f.spec.Name == confirmation) return removed(i, hasInline);
      }
      if (folded.flags.size() > 1) {
        FlagCaseRepair r;
        r.args = args;
        r.ambiguous = true;
        return r;
      }
      if (folded.flags.size() == 1) {
        const FlagSpec& f = folded.flags.front().spec;
        // Without a declared confirmation flag, "yes" is still never made
        // out of another spelling.
        if (flag_repair_detail::isConfirmationName(f.Name, confirmation)) continue;
        std::string rewritten = "--" + f.Name;
        // Only the name changes: "--LIMIT=5" becomes "--limit=5". The transformation records the
        // two names and leaves the value out.
        if (hasInline) rewritten += "=" + value;
        result.args[i] = rewritten;
        result.transformations.push_back(flag_repair_detail::makeTransformation(
            kTransformCaseInsensitiveFlag, {name}, {"--" + f.Name}, kEvidenceFlagCasefold));
        i = static_cast<size_t>(
            skipBoundFlagValue(result.args, static_cast<int>(i), f.Name, f.Shorthand, f.TakesValue, hasInline));
        continue;
      }
      // The name is unknown here, so whether it takes a value is unknown too. The next token is
      // presumed to be its value and skipped, which keeps "x" in "--foo x" from counting as the
      // first command word. An exactly written known flag is not skipped but handled in the next
      // round.
      if (!hasInline && i + 1 < result.args.size() &&
          exactVisibleLongFlags(result.args[i + 1], spec.Flags, rootFlags).empty()) {
        ++i;
      }
    }
  }
  return result;
}

// Only tokens the parser bound as flags are touched, so a typographic dash inside a value or a
// plain argument stays.
FlagDashRepair normalizeBoundFlagDashes(const std::vector<std::string>& args, const std::vector<FlagSpec>& rootFlags,
                                        const CommandSpec& spec) {
  FlagDashRepair result;
  result.args = args;
  const ParsedCommandArgs parsed = parseCommandArgs(args, rootFlags, spec);
  if (!parsed.valid) return result;
  const std::string confirmation = strutil::Trim(spec.ConfirmationFlag);
  for (const BoundFlag& bound : parsed.boundFlags) {
    // A confirmation typed with typographic dashes stays as typed, so the
    // parser refuses it rather than the repair confirming for the agent.
    if (flag_repair_detail::isConfirmationName(bound.name, confirmation)) continue;
    const auto at = static_cast<size_t>(bound.start);
    const UnicodeFlagToken repaired = normalizeUnicodeFlagToken(result.args[at]);
    if (!repaired.changed) continue;
    // Recorded before the overwrite below, since the typed spelling is read from the same slot.
    result.transformations.push_back(flag_repair_detail::makeTransformation(
        kTransformUnicodeDash, {result.args[at]}, {repaired.token}, kEvidenceLeafFlagDash));
    result.args[at] = repaired.token;
  }
  return result;
}

// For {"--limit", "5", "ulvo", "orders", "list"} the last command word is at 4 and the flag covers
// 0 to 1, so the result is {"ulvo", "orders", "list", "--limit", "5"}.
LeafFlagRelocation relocateLeafFlags(const std::vector<std::string>& args, const std::vector<FlagSpec>& rootFlags,
                                     const CommandSpec& spec) {
  LeafFlagRelocation result;
  result.args = args;
  const ParsedCommandArgs parsed = parseCommandArgs(args, rootFlags, spec);
  // The spec must belong to the command that was typed, or its leaf flags would say nothing about
  // these tokens.
  if (!parsed.valid || !commandSpecMatchesPath(parsed.commandTokens, spec)) return result;
  const std::string confirmation = strutil::Trim(spec.ConfirmationFlag);
  std::vector<const BoundFlag*> leaves;
  for (const BoundFlag& b : parsed.boundFlags) {
    if (!b.leaf) continue;
    leaves.push_back(&b);
    // Set before the early returns below, so the caller learns of it even when nothing has to
    // move.
    if (!confirmation.empty() && b.name == confirmation) result.confirmationIsLeafFlag = true;
  }
  // Without a command word there is no place to move flags to, and back() on an empty list would
  // be undefined.
  if (parsed.commandPositions.empty()) return result;
  const int last = parsed.commandPositions.back();
  bool misplaced = false;
  std::vector<bool> taken(args.size(), false);
  for (const BoundFlag* b : leaves) {
    if (b->start < last) misplaced = true;
    // The end index is inclusive and covers the value. Once one flag is misplaced, well-placed
    // ones move as well: {"--limit", "5", "list", "x", "--all"} becomes {"list", "--limit", "5",
    // "--all", "x"}, with the flags in typed order.
    for (int k = b->start; k <= b->end; ++k) taken[static_cast<size_t>(k)] = true;
  }
  if (!misplaced) return result;
  std::vector<std::string> moved;
  for (size_t k = 0; k < args.size(); ++k) {
    if (taken[k]) moved.push_back(args[k]);
  }
  std::vector<std::string> out;
  out.reserve(args.size());
  for (size_t k = 0; k < args.size(); ++k) {
    if (taken[k]) continue;
    out.push_back(args[k]);
    // Compared by position in the input, because positions in the output have already shifted.
    if (static_cast<int>(k) == last) out.insert(out.end(), moved.begin(), moved.end());
  }
  // Both whole vectors are recorded, and this must happen before the output is moved away below.
  result.transformations.push_back(
      flag_repair_detail::makeTransformation(kTransformRelocateLocalFlag, args, out, kEvidenceRelocateLocalFlag));
  result.args = std::move(out);
  return result;
}

bool hasCanonicalYesFlag(const std::vector<std::string>& args) {
  for (const std::string& token : args) {
    // Behind "--" a "--yes" is an ordinary argument and confirms nothing.
    if (token == "--") break;
    if (flag_repair_detail::isYesToken(token)) return true;
  }
  return false;
}

// Intent needs the exact spelling: a "--YES" or one with typographic dashes does not count as
// having confirmed.
bool hasYesIntent(const std::vector<std::string>& args) { return hasCanonicalYesFlag(args); }

// Losing a confirmation is allowed; gaining one is not. Typed {"--YES"} with resolved {"--yes"}
// gives false. Only "--yes" and "-y" are compared, not a confirmation flag of another name from
// the spec.
bool preservesConfirmationIntent(const std::vector<std::string>& original, const std::vector<std::string>& resolved) {
  return !hasCanonicalYesFlag(resolved) || hasYesIntent(original);
}

}  // namespace sellbox::compat
