/*
 * Maps an older or alternative spelling of a command path to the one command that declares it, and
 * rewrites the command words to that command's own path. Both resolvers start from a result that
 * holds the arguments as typed and fill in the spec and a transformation only when exactly one
 * command fits. The command words are found by parsing, because which tokens are flag values
 * depends on the flags of the command being tried. replaceCommandWords then makes the change for
 * both.
 */
#include "compat/legacy_paths.hpp"

#include <algorithm>
#include <map>

#include "compat/flag_repair.hpp"
#include "compat/lexical.hpp"
#include "compat/command_line_parse.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::compat {

namespace {

// specIndex points into the caller's specs and positions into its args, so neither list may change
// while a match is held.
struct LegacyPathMatch {
  std::size_t specIndex = 0;
  std::vector<std::string> path;
  std::vector<int> positions;
};

}  // namespace

// Puts the whole canonical path where the first command word stood and drops the other command
// words, so flags typed between them end up behind the path. With positions 0 and 3, "old --limit
// 5 path" and canonical "a b c" become "a b c --limit 5".
std::vector<std::string> replaceCommandWords(const std::vector<std::string>& args, const std::vector<int>& positions,
                                             const std::vector<std::string>& canonical) {
  // Without this return the minimum below would be read from an empty range.
  if (positions.empty()) return args;
  const int first = *std::min_element(positions.begin(), positions.end());
  std::vector<std::string> out;
  out.reserve(args.size() + canonical.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const int pos = static_cast<int>(i);
    if (pos == first) out.insert(out.end(), canonical.begin(), canonical.end());
    if (std::find(positions.begin(), positions.end(), pos) == positions.end()) out.push_back(args[i]);
  }
  return out;
}

PathRepair resolveDeclaredLegacyPath(const std::vector<std::string>& args, const std::vector<CommandSpec>& specs,
                                     const std::vector<FlagSpec>& rootFlags) {
  PathRepair out{std::nullopt, {}, args, 0, {}};
  bool targetFixed = false;
  std::vector<LegacyPathMatch> matches;
  for (std::size_t s = 0; s < specs.size(); ++s) {
    const CommandSpec& spec = specs[s];
    if (!spec.Executable || spec.LegacyPaths.empty()) continue;
    const ParsedCommandArgs parsed = parseCommandArgs(args, rootFlags, spec);
    if (!parsed.valid) continue;
    // The first spec that parses with some command words fixes the target; later specs may read
    // the arguments differently but do not replace it. It is set even when no legacy path matches.
    if (!targetFixed && !parsed.commandTokens.empty()) {
      out.target = strutil::Join(parsed.commandTokens, ".");
      targetFixed = true;
    }
    // Legacy paths are declared spellings: byte-equal, case included.
    for (const LegacyPathSpec& legacy : spec.LegacyPaths) {
      if (legacy.Path == parsed.commandTokens) matches.push_back({s, legacy.Path, parsed.commandPositions});
    }
  }
  // No match and several matches end alike: the arguments go back as typed, with the target as the
  // one thing learned.
  if (matches.size() != 1) return out;
  const LegacyPathMatch& match = matches.front();
  const CommandSpec& spec = specs[match.specIndex];
  out.spec = spec;
  out.args = replaceCommandWords(args, match.positions, spec.Path);
  out.transformations.push_back(Transformation{kTransformDeclaredLegacyPath, kProofB, match.path, spec.Path,
                                               std::string(kEvidenceDeclaredLegacyPath)});
  return out;
}

PathRepair resolveMCPServiceAlias(const std::vector<std::string>& args, const std::vector<CommandSpec>& specs,
                                  const std::vector<FlagSpec>& rootFlags) {
  PathRepair out{std::nullopt, {}, args, 0, {}};
  // Parsed with the root flags alone, since no command is known yet. That can give more than one
  // reading of the command words, and each is tried below.
  const std::optional<std::vector<ParsedCommandArgs>> sequences = parseSuffixCommandPaths(args, rootFlags);
  if (!sequences || sequences->empty()) return out;

  bool targetFixed = false;
  std::map<std::string, UniqueCompletionCandidate> candidates;
  for (std::size_t s = 0; s < specs.size(); ++s) {
    const CommandSpec& spec = specs[s];
    if (!spec.Executable || spec.ServiceAliases.empty()) continue;
    for (const ParsedCommandArgs& sequence : *sequences) {
      if (!targetFixed && !sequence.commandTokens.empty()) {
        out.target = strutil::Join(sequence.commandTokens, ".");
        targetFixed = true;
      }
      const auto alias = std::find(spec.ServiceAliases.begin(), spec.ServiceAliases.end(), sequence.commandTokens);
      if (alias == spec.ServiceAliases.end()) continue;
      UniqueCompletionCandidate candidate;
      candidate.spec = spec;
      candidate.completion.path = *alias;
      addUniqueCompletionCandidate(candidates, spec, s, std::move(candidate));
    }
  }
  if (candidates.size() != 1) return out;
  const CommandSpec& spec = candidates.begin()->second.spec;
  if (spec.CandidateOnly) return out;

  // A flag the command would not take as typed makes the alias unprovable.
  const FlagCaseRepair flagCase = normalizeSelectedLongFlagCase(args, rootFlags, true, spec);
  // The call above asks for protection, so a confirmation typed with typographic dashes is also
  // removed and ends the attempt here.
  if (flagCase.ambiguous || flagCase.confusable || flagCase.confirmationRemoved) return out;
  // The readings above were made without the command's own flags. This parse uses them, and the
  // alias has to hold again before it is accepted.
  const ParsedCommandArgs parsed = parseCommandArgs(flagCase.args, rootFlags, spec);
  if (!parsed.valid) return out;
  const auto alias = std::find(spec.ServiceAliases.begin(), spec.ServiceAliases.end(), parsed.commandTokens);
  out.target = strutil::Join(parsed.commandTokens, ".");
  if (alias == spec.ServiceAliases.end()) return out;

  out.spec = spec;
  // The positions come from the case-repaired arguments but are applied to the typed ones. That
  // relies on the repair keeping one token for one, as removals have already returned. Flags
  // therefore keep their typed case in the result.
  out.args = replaceCommandWords(args, parsed.commandPositions, spec.Path);
  out.transformations.push_back(Transformation{kTransformMCPServiceAlias, kProofB, *alias, spec.Path,
                                               std::string(kEvidenceMCPServiceAlias)});
  return out;
}

}  // namespace sellbox::compat
