// Completing a command path typed without its leading segments (or the
// middle one of three), and the candidate bookkeeping shared with the
// service-alias step: command identity across duplicate records, catalog
// evidence priority and which evidence supports a unique candidate.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compat/decision.hpp"

namespace sellbox::compat {

struct StructuralPathCompletion {
  std::vector<std::string> path;     // the full path (canonical or alias) matched
  std::vector<std::string> missing;  // segments to insert
  int insertBeforeCommand = 0;       // index into the typed words
};

struct UniqueCompletionCandidate {
  CommandSpec spec;
  StructuralPathCompletion completion;
  std::vector<std::string> commandTokens;
  std::vector<int> commandPositions;
};

struct CandidateIdentity {
  std::string text;
  bool counts = false;  // all four parts present
};
// Folded path, then RPC name, service identity and action version, NUL-separated.
[[nodiscard]] CandidateIdentity uniqueCompletionCandidateIdentity(const CommandSpec& spec);
// The identity when it counts, else a positional key (the word "spec", NUL, index).
[[nodiscard]] std::string uniqueCompletionCandidateKey(const CommandSpec& spec, std::size_t index);
// 40 live/complete, 30 other live, 20 fresh last_good, 10 seed, else 0.
[[nodiscard]] int catalogEvidencePriority(const CatalogEvidence& evidence);
// Both set: and; either unset: unset.
[[nodiscard]] std::optional<bool> mergeIdempotencyEvidence(std::optional<bool> a, std::optional<bool> b);
// Keeps `existing` unless `incoming` has strictly higher evidence priority;
// the kept record's Mutating is or-ed, Idempotent merged, CandidateOnly and-ed.
[[nodiscard]] UniqueCompletionCandidate mergeUniqueCompletionCandidate(const UniqueCompletionCandidate& existing,
                                                                       const UniqueCompletionCandidate& incoming);

// Adds the candidate of the record's `index`th path under its key, merged into
// the one already there.
void addUniqueCompletionCandidate(std::map<std::string, UniqueCompletionCandidate>& candidates,
                                  const CommandSpec& spec, std::size_t index, UniqueCompletionCandidate candidate);
[[nodiscard]] std::optional<StructuralPathCompletion> matchStructuralPathCompletion(
    const std::vector<std::string>& path, const std::vector<std::string>& typed);
[[nodiscard]] bool evidenceSupportsUniqueCompletionCandidate(std::string_view revision, const CatalogStatus& status,
                                                             const CatalogSource& source, bool fresh);
[[nodiscard]] bool evidenceSupportsUniqueCompletionCandidate(const CatalogEvidence& evidence);
// Not mutating and declared idempotent.
[[nodiscard]] bool readOnlyIdempotentForUniqueCompletion(const CommandSpec& spec);
// "catalog_unique_contiguous_suffix:<source>:<status>:<risk>".
[[nodiscard]] std::string uniqueCompletionEvidence(const CommandSpec& spec);

// A path repair that selected a command: legacy path, service alias or
// completion.
struct PathRepair {
  std::optional<CommandSpec> spec;  // none: no repair
  std::string target;               // the typed command words joined with "."
  std::vector<std::string> args;    // the repaired vector (the typed one when none)
  int inserted = 0;                 // completion only: segments inserted
  std::vector<Transformation> transformations;
};

[[nodiscard]] PathRepair completeUniqueSuffix(const std::vector<std::string>& args,
                                              const std::vector<CommandSpec>& specs,
                                              const std::vector<FlagSpec>& rootFlags);

}  // namespace sellbox::compat
