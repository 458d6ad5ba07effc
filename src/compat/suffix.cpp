/*
 * Finds the one catalog command that a shortened command line can mean and puts the missing path
 * segments back. A first pass matches every reading of the typed words against the executable
 * specs and collects the hits in a map keyed by command identity, so duplicate records merge into
 * one entry. If exactly one entry is left and its evidence is strong enough, the arguments are
 * normally parsed again with that command's own spec and matched once more. Every early exit
 * returns the typed arguments with no spec set.
 */
#include "compat/suffix.hpp"

#include <map>

#include "compat/flag_repair.hpp"
#include "compat/lexical.hpp"
#include "compat/command_line_parse.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::compat {

namespace {

using strutil::TrimView;

// Records that differ just in case, dash character or outer blanks fold to the same text, so they
// can share an identity.
std::string suffixFoldedSegment(std::string_view segment) {
  return unicodeLower(replaceUnicodeDashes(TrimView(segment)));
}

bool suffixHasWords(const ParsedCommandArgs& parsed) { return !parsed.commandTokens.empty(); }

}  // namespace

CandidateIdentity uniqueCompletionCandidateIdentity(const CommandSpec& spec) {
  std::string path;
  for (std::size_t i = 0; i < spec.Path.size(); ++i) {
    if (i > 0) path.push_back('.');
    path += suffixFoldedSegment(spec.Path[i]);
  }
  const std::string_view rpc = TrimView(spec.RPCName);
  const std::string_view service = TrimView(spec.MCPServiceIdentity);
  const std::string_view version = TrimView(spec.ActionVersion);
  std::string text = path;
  for (std::string_view part : {rpc, service, version}) {
    // NUL keeps the parts apart: without it, service "ab" with version "c" would read the same as
    // "a" with "bc".
    text.push_back('\0');
    text.append(part);
  }
  const bool counts = !path.empty() && !rpc.empty() && !service.empty() && !version.empty();
  return {std::move(text), counts};
}

// A record lacking any identity part is keyed by its index, so it merges with nothing but further
// matches of itself. The two forms do not clash: an identity holds at least three NULs, while a
// positional key is built with one.
std::string uniqueCompletionCandidateKey(const CommandSpec& spec, std::size_t index) {
  CandidateIdentity identity = uniqueCompletionCandidateIdentity(spec);
  if (identity.counts) return std::move(identity.text);
  std::string key = "spec";
  key.push_back('\0');
  key += std::to_string(index);
  return key;
}

// A stale last_good copy ranks below the seed, 0 against 10. Fresh has no effect on the other
// sources.
int catalogEvidencePriority(const CatalogEvidence& evidence) {
  if (evidence.Source == kCatalogSourceLive) return evidence.Status == kCatalogStatusComplete ? 40 : 30;
  if (evidence.Source == kCatalogSourceLastGood) return evidence.Fresh ? 20 : 0;
  if (evidence.Source == kCatalogSourceSeed) return 10;
  return 0;
}

// Unset outranks false as well as true: false with unset gives unset, which
// readOnlyIdempotentForUniqueCompletion treats like false.
std::optional<bool> mergeIdempotencyEvidence(std::optional<bool> a, std::optional<bool> b) {
  if (!a || !b) return std::nullopt;
  return *a && *b;
}

UniqueCompletionCandidate mergeUniqueCompletionCandidate(const UniqueCompletionCandidate& existing,
                                                         const UniqueCompletionCandidate& incoming) {
  // A tie keeps the existing copy, so the first match stands when several readings fit one record.
  // The winner brings its completion, tokens and positions as a set, since the positions belong to
  // that reading's words. Live partial (30) replaces seed (10).
  UniqueCompletionCandidate kept =
      catalogEvidencePriority(incoming.spec.Evidence) > catalogEvidencePriority(existing.spec.Evidence) ? incoming
                                                                                                         : existing;
  // The merged candidate carries the riskier view of both copies.
  kept.spec.Mutating = existing.spec.Mutating || incoming.spec.Mutating;
  kept.spec.Idempotent = mergeIdempotencyEvidence(existing.spec.Idempotent, incoming.spec.Idempotent);
  kept.spec.CandidateOnly = existing.spec.CandidateOnly && incoming.spec.CandidateOnly;
  return kept;
}

void addUniqueCompletionCandidate(std::map<std::string, UniqueCompletionCandidate>& candidates,
                                  const CommandSpec& spec, std::size_t index, UniqueCompletionCandidate candidate) {
  const std::string key = uniqueCompletionCandidateKey(spec, index);
  auto it = candidates.find(key);
  if (it == candidates.end()) {
    candidates.emplace(key, std::move(candidate));
  } else {
    it->second = mergeUniqueCompletionCandidate(it->second, candidate);
  }
}

// The typed words must be fewer than the path's segments, which also keeps the subtraction below
// in range. With path a, b, c, typing b, c gives missing a before word 0, and typing a, c gives
// missing b before word 1. Typing a, b matches nothing.
std::optional<StructuralPathCompletion> matchStructuralPathCompletion(const std::vector<std::string>& path,
                                                                      const std::vector<std::string>& typed) {
  const std::size_t n = typed.size(), L = path.size();
  if (n == 0 || n >= L) return std::nullopt;
  const std::vector<std::string> tail(path.end() - static_cast<long>(n), path.end());
  if (pathsEqual(tail, typed)) {
    return StructuralPathCompletion{path, std::vector<std::string>(path.begin(), path.end() - static_cast<long>(n)), 0};
  }
  if (L == 3 && n == 2 && equalPathSegment(path[0], typed[0]) && equalPathSegment(path[2], typed[1])) {
    return StructuralPathCompletion{path, {path[1]}, 1};
  }
  return std::nullopt;
}

// A blank revision rules out every source. Partial status counts for live alone, fallback for seed
// and fresh last_good but not for live, and a source not listed is refused.
bool evidenceSupportsUniqueCompletionCandidate(std::string_view revision, const CatalogStatus& status,
                                               const CatalogSource& source, bool fresh) {
  if (TrimView(revision).empty()) return false;
  if (source == kCatalogSourceLive) return status == kCatalogStatusComplete || status == kCatalogStatusPartial;
  if (source == kCatalogSourceSeed) return status == kCatalogStatusComplete || status == kCatalogStatusFallback;
  if (source == kCatalogSourceLastGood) {
    return fresh && (status == kCatalogStatusComplete || status == kCatalogStatusFallback);
  }
  return false;
}

bool evidenceSupportsUniqueCompletionCandidate(const CatalogEvidence& evidence) {
  return evidenceSupportsUniqueCompletionCandidate(evidence.Revision, evidence.Status, evidence.Source, evidence.Fresh);
}

bool readOnlyIdempotentForUniqueCompletion(const CommandSpec& spec) {
  return !spec.Mutating && spec.Idempotent.has_value() && *spec.Idempotent;
}

std::string uniqueCompletionEvidence(const CommandSpec& spec) {
  return std::string(kEvidenceUniqueSuffixPrefix) + spec.Evidence.Source.str() + ":" + spec.Evidence.Status.str() +
         ":" + (readOnlyIdempotentForUniqueCompletion(spec) ? "read_only_idempotent" : "risk_blocked");
}

PathRepair completeUniqueSuffix(const std::vector<std::string>& args, const std::vector<CommandSpec>& specs,
                                const std::vector<FlagSpec>& rootFlags) {
  PathRepair none{std::nullopt, {}, args, 0, {}};
  const std::optional<std::vector<ParsedCommandArgs>> sequences = parseSuffixCommandPaths(args, rootFlags);
  if (!sequences || sequences->empty()) return none;

  std::map<std::string, UniqueCompletionCandidate> candidates;
  for (std::size_t s = 0; s < specs.size(); ++s) {
    const CommandSpec& spec = specs[s];
    if (!spec.Executable) continue;
    for (const ParsedCommandArgs& sequence : *sequences) {
      if (!suffixHasWords(sequence)) continue;
      std::optional<StructuralPathCompletion> completion = matchStructuralPathCompletion(spec.Path, sequence.commandTokens);
      // Aliases are tried in order only after the canonical path fails, and the first hit ends the
      // search. The completion then spells out the alias, not the canonical path.
      for (std::size_t a = 0; !completion && a < spec.Aliases.size(); ++a) {
        completion = matchStructuralPathCompletion(spec.Aliases[a], sequence.commandTokens);
      }
      if (!completion) continue;
      UniqueCompletionCandidate candidate{spec, std::move(*completion), sequence.commandTokens,
                                          sequence.commandPositions};
      addUniqueCompletionCandidate(candidates, spec, s, std::move(candidate));
    }
  }
  // Counts distinct keys, not matches: two records with the same full identity are one entry,
  // while two different commands ending in the same words make the input ambiguous.
  if (candidates.size() != 1) return none;
  const UniqueCompletionCandidate& unique = candidates.begin()->second;
  if (unique.spec.CandidateOnly || !evidenceSupportsUniqueCompletionCandidate(unique.spec.Evidence)) return none;

  const FlagCaseRepair flagCase = normalizeSelectedLongFlagCase(args, rootFlags, true, unique.spec);
  std::vector<std::string> from;
  std::vector<std::string> to;
  std::vector<std::string> missing;
  std::size_t insertAt = 0;
  if (flagCase.ambiguous || flagCase.confusable || flagCase.confirmationRemoved) {
    // The flag problem is reported by the resolver against this command, so
    // the completion stands on the candidate's own reading.
    const int before = unique.completion.insertBeforeCommand;
    if (before < 0 || static_cast<std::size_t>(before) >= unique.commandPositions.size()) return none;
    insertAt = static_cast<std::size_t>(unique.commandPositions[before]);
    from = unique.commandTokens;
    to = unique.completion.path;
    missing = unique.completion.missing;
  } else {
    // The candidate came from a parse that knew the root flags but not this command's spec.
    // Parsing with the spec can yield other command words, so the match is repeated on them.
    const ParsedCommandArgs parsed = parseCommandArgs(flagCase.args, rootFlags, unique.spec);
    if (!parsed.valid || parsed.commandTokens.empty()) return none;
    std::optional<StructuralPathCompletion> completion =
        matchStructuralPathCompletion(unique.spec.Path, parsed.commandTokens);
    for (std::size_t a = 0; !completion && a < unique.spec.Aliases.size(); ++a) {
      completion = matchStructuralPathCompletion(unique.spec.Aliases[a], parsed.commandTokens);
    }
    if (!completion) {
      // The target is reported even though nothing is repaired; the unset spec still marks the
      // failure.
      none.target = strutil::Join(parsed.commandTokens, ".");
      return none;
    }
    const int before = completion->insertBeforeCommand;
    if (before < 0 || static_cast<std::size_t>(before) >= parsed.commandPositions.size()) return none;
    // Positions in the flag-case result match the typed vector: without a
    // finding that step only rewrites tokens in place.
    insertAt = static_cast<std::size_t>(parsed.commandPositions[before]);
    from = parsed.commandTokens;
    to = completion->path;
    missing = completion->missing;
  }
  // An index equal to the size appends; a larger one would form an iterator past the end.
  if (insertAt > args.size()) return none;

  PathRepair out;
  out.spec = unique.spec;
  // Starts from the typed arguments, not flagCase.args, so flag spelling stays as typed. With path
  // a, b, c and words a and c at positions 0 and 2, b goes in at 2 and c moves to 3; inserted is 1
  // and target "a.c".
  out.args = args;
  out.args.insert(out.args.begin() + static_cast<long>(insertAt), missing.begin(), missing.end());
  out.inserted = static_cast<int>(missing.size());
  out.target = strutil::Join(from, ".");
  // This moves from out, so the join above has to come first.
  out.transformations.push_back(Transformation{kTransformUniqueMissingPrefix, kProofC, std::move(from), std::move(to),
                                               uniqueCompletionEvidence(unique.spec)});
  return out;
}

}  // namespace sellbox::compat
