// Flag repairs once the command a vector names is known: long flags in the
// wrong letter case, flags typed with typographic dashes, and leaf flags typed
// in front of the command path. A confirmation that only arises through a
// repair is never passed on: it is removed and reported. All functions are
// pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "compat/decision.hpp"

namespace sellbox::compat {

struct VisibleLongFlag {
  FlagSpec spec;
  bool root = false;  // a root flag, not one of the command's own
};

struct FlagCaseRepair {
  std::vector<std::string> args;
  std::vector<Transformation> transformations;  // empty whenever a finding is set
  bool ambiguous = false;
  bool confusable = false;
  bool confirmationRemoved = false;
};

struct FoldedFlags {
  std::vector<VisibleLongFlag> flags;
  bool confusable = false;
};

struct FlagDashRepair {
  std::vector<std::string> args;
  std::vector<Transformation> transformations;
};

struct LeafFlagRelocation {
  std::vector<std::string> args;
  bool confirmationIsLeafFlag = false;
  std::vector<Transformation> transformations;  // at most one
};

// Not empty; first an ASCII letter, digit or "_", then letters, digits, "_" or "-".
[[nodiscard]] bool validCaseFoldLongFlagName(std::string_view name);

// Rewrites long flags typed in another letter case to their registered
// name; "protect" also removes a confirmation typed with typographic dashes.
[[nodiscard]] FlagCaseRepair normalizeSelectedLongFlagCase(const std::vector<std::string>& args,
                                                           const std::vector<FlagSpec>& rootFlags, bool protect,
                                                           const CommandSpec& spec);

// The command's own flags, then the root flags, written exactly as `name`
// ("--" + Name); empty unless the name begins with "--" and not "---".
[[nodiscard]] std::vector<VisibleLongFlag> exactVisibleLongFlags(std::string_view name,
                                                                 const std::vector<FlagSpec>& leafFlags,
                                                                 const std::vector<FlagSpec>& rootFlags);

// Registered long flags equal to `name` (without dashes) under case folding,
// one per registered name in byte order; confusable when either side is not
// safe for folding.
[[nodiscard]] FoldedFlags foldedVisibleLongFlags(std::string_view name, const std::vector<FlagSpec>& leafFlags,
                                                 const std::vector<FlagSpec>& rootFlags, bool afterCommand);

// Root flags before the first command word, leaf flags after it; the first
// entry when none fits. Precondition: `flags` is not empty.
[[nodiscard]] const VisibleLongFlag& selectVisibleLongFlag(const std::vector<VisibleLongFlag>& flags,
                                                           bool afterCommand);

// The vector without the token at index and, when it has no inline value,
// without a following explicit boolean word.
[[nodiscard]] std::vector<std::string> removeProtectedConfirmation(const std::vector<std::string>& args, int index,
                                                                   bool hasInlineValue);

// Some flag named exactly as the confirmation has a shorthand and `name`
// equals "-" + that shorthand under case folding.
[[nodiscard]] bool confirmationShorthandMatches(const std::vector<FlagSpec>& flags, std::string_view confirmation,
                                                std::string_view name);

// Bound flags (root or leaf) typed with typographic dashes made ASCII.
[[nodiscard]] FlagDashRepair normalizeBoundFlagDashes(const std::vector<std::string>& args,
                                                      const std::vector<FlagSpec>& rootFlags, const CommandSpec& spec);

// Leaf flags typed before the last command word moved, with their values,
// right after it; root flags keep their places.
[[nodiscard]] LeafFlagRelocation relocateLeafFlags(const std::vector<std::string>& args,
                                                   const std::vector<FlagSpec>& rootFlags, const CommandSpec& spec);

// The resolved vector carries "--yes"/"-y" only when the typed one did.
[[nodiscard]] bool preservesConfirmationIntent(const std::vector<std::string>& original,
                                               const std::vector<std::string>& resolved);
// Some token before "--" whose name part is exactly "--yes" or "-y".
[[nodiscard]] bool hasCanonicalYesFlag(const std::vector<std::string>& args);
[[nodiscard]] bool hasYesIntent(const std::vector<std::string>& args);

}  // namespace sellbox::compat
