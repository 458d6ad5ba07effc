// Dropping of long flags that the command an invocation targets does not
// define, and the warnings about them. Flags are dropped only where the
// target is known without doubt and runs no mutation; the dropped names are
// recorded on the root and printed by its pre-run hook.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "compat/decision.hpp"

namespace sellbox::app {

// Before the pipeline the vector may not reach a command yet (an unknown
// flag can hide the path), so these filters try every executable dynamic
// record and act only when exactly one fits. When that one is a mutating
// tool nothing is found: its unknown flags stay for the parser to refuse.
struct UniqueLeafFilterResult {
  std::vector<std::string> args;
  std::vector<std::string> ignored;
  compat::Decision decision;  // the kept vector's resolution, where one was made
  bool found = false;
};

// The remaining command words name the record exactly.
[[nodiscard]] UniqueLeafFilterResult filterUnknownFlagsForUniqueDynamicLeaf(cobracmd::Command* root,
                                                                            const std::vector<std::string>& args);
// The same over records and root flags the caller built from this root.
[[nodiscard]] UniqueLeafFilterResult filterUnknownFlagsForUniqueDynamicLeaf(cobracmd::Command* root,
                                                                            const std::vector<std::string>& args,
                                                                            const compat::ResolverInput& input);
// The remaining command words are a declared legacy path of the record. Outside
// mode "safe" only the decision is taken over; the vector keeps every flag.
[[nodiscard]] UniqueLeafFilterResult filterUnknownFlagsForUniqueDeclaredLegacyLeaf(cobracmd::Command* root,
                                                                                   const std::vector<std::string>& args,
                                                                                   const compat::Mode& mode,
                                                                                   const compat::ResolverInput& input);
// The remaining command words complete to the record by a unique missing
// prefix (mode "safe" only).
[[nodiscard]] UniqueLeafFilterResult filterUnknownFlagsForUniqueCompletedDynamicLeaf(
    cobracmd::Command* root, const std::vector<std::string>& args, const compat::ResolverInput& input);

struct CandidateFilterResult {
  std::vector<std::string> args;
  std::vector<std::string> ignored;
};
// Splits off the long flags that neither the root nor the record defines.
[[nodiscard]] CandidateFilterResult filterUnknownFlagsForCandidate(const std::vector<std::string>& args,
                                                                   const std::vector<compat::FlagSpec>& rootFlags,
                                                                   const std::vector<compat::FlagSpec>& specFlags);
// The command words of the vector (up to "--"), known flags' values skipped.
[[nodiscard]] std::vector<std::string> candidateCommandTokens(const std::vector<std::string>& args,
                                                              const std::vector<compat::FlagSpec>& rootFlags,
                                                              const std::vector<compat::FlagSpec>& specFlags);
[[nodiscard]] bool candidateArgsResolveDynamicLeaf(cobracmd::Command* root, cobracmd::Command* leaf,
                                                   const std::vector<std::string>& args,
                                                   const compat::CommandSpec& spec);
// The command reached by exact child names (no aliases, no normalisation).
[[nodiscard]] cobracmd::Command* commandAtCanonicalPath(cobracmd::Command* root, const std::vector<std::string>& path);

struct LeafFlagFilterResult {
  std::vector<std::string> args;     // the kept vector
  std::vector<std::string> ignored;  // "--name" per dropped flag, first seen first
};

// Dynamic leaves that run no mutation, and static leaves whose contract says
// they are read-only. A mutating leaf keeps its unknown flags so the parser
// refuses them: a misspelt business flag must never be lost silently.
[[nodiscard]] bool shouldFilterUnknownLeafFlags(cobracmd::Command* leaf);
[[nodiscard]] bool isExecutableLeafCommand(cobracmd::Command* cmd);
// A dynamic tool command that changes remote state (its catalog marks it so,
// or it takes a confirmation flag).
[[nodiscard]] bool isMutatingDynamicLeaf(cobracmd::Command* cmd);

// The index of the first token after the word that reaches `leaf`, or -1.
[[nodiscard]] int leafArgsStart(cobracmd::Command* root, cobracmd::Command* leaf, const std::vector<std::string>& args);
[[nodiscard]] bool isKnownRawASCIIFlag(cobracmd::Command* leaf, std::string_view token);
// Whether the leaf's argument validator accepts the positionals of `args`
// (the tokens after the command path).
[[nodiscard]] bool staticLeafPositionalsValid(cobracmd::Command* leaf, const std::vector<std::string>& args);

// Drops the long flags after the command path that `leaf` does not define
// (with the next token as their value when written without "="). A static
// leaf keeps the whole vector when the drop would leave positionals its
// validator refuses.
[[nodiscard]] LeafFlagFilterResult filterUnknownLeafFlags(cobracmd::Command* root, cobracmd::Command* leaf,
                                                          const std::vector<std::string>& args);

// Merges `ignored` into the root's record of dropped flags.
void setIgnoredUnknownFlags(cobracmd::Command* root, const std::vector<std::string>& ignored);
void clearIgnoredUnknownFlags(cobracmd::Command* root);
// The recorded dropped flags; empty when none or the record does not decode.
[[nodiscard]] std::vector<std::string> ignoredUnknownFlags(cobracmd::Command* root);

}  // namespace sellbox::app
