// The command-line resolver: runs every repair against the caller's command
// records in a fixed order and returns one decision that records what was
// repaired, the resolved command's evidence and whether the repaired line
// may run unattended. Never executes, prints or fails.
#pragma once

#include <string>
#include <vector>

#include "compat/decision.hpp"

namespace sellbox::compat {

// The decision for `args` (program name excluded). Pure: `args` and `input`
// are not changed; every vector in the decision is a copy. Tokens after the
// first "--" reach ResolvedArgs unchanged.
[[nodiscard]] Decision Resolve(const std::vector<std::string>& args, const ResolverInput& input);

// The records the resolver works on: a deep copy of input.Commands, or, when
// that is empty, one record per known path with the default flags.
[[nodiscard]] std::vector<CommandSpec> commandSpecs(const ResolverInput& input);

struct ExactSpecMatch {
  int index = -1;    // into the record list; -1 when not found
  std::string text;  // the parsed command words joined with "."
  bool found = false;
};
// The first non-candidate record whose path or alias the vector names exactly,
// every flag known.
[[nodiscard]] ExactSpecMatch findExactCommandSpec(const std::vector<std::string>& args,
                                                  const std::vector<CommandSpec>& specs,
                                                  const std::vector<FlagSpec>& rootFlags);
// The one non-candidate record that some reading of the vector names exactly,
// unknown flags read either way; not found when zero or several records fit.
[[nodiscard]] ExactSpecMatch findExactCommandSpecIgnoringUnboundFlags(const std::vector<std::string>& args,
                                                                      const std::vector<CommandSpec>& specs,
                                                                      const std::vector<FlagSpec>& rootFlags);

}  // namespace sellbox::compat
