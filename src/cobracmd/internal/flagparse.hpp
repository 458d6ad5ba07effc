// Internal to src/cobracmd: do not include from outside the package.
//
// The word-level flag parser shared by Command::ParseFlags, Find and the
// completion request, and the help listing of a list of flags.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

// Named only: the parser sits below the flag types, which the package's top
// defines over it.
namespace sellbox::cobracmd {
struct Flag;
}  // namespace sellbox::cobracmd

namespace sellbox::cobracmd_internal {

using FlagFinder = std::function<cobracmd::Flag*(std::string_view)>;

struct Parsed {
  std::vector<std::string> positional;
  bool terminated = false;  // a "--" ended the flags
};

// Parses words against the flags the finders know, setting their values.
// Fails on the first unknown flag, missing value or value that does not parse.
[[nodiscard]] std::expected<Parsed, errors::Error> ParseArgs(const std::vector<std::string>& args,
                                                             const FlagFinder& byName, const FlagFinder& byShort);

// Sets the flag from text as if typed and marks it changed; the failure reads
// "invalid argument %q for %q flag: %v".
[[nodiscard]] std::expected<void, errors::Error> SetFlag(cobracmd::Flag& flag, std::string_view value);

// A refusal of the command line: a validation error whose reason (and so
// its exit class) is fixed here, where the parser knows what went wrong.
[[nodiscard]] errors::Error Refusal(std::string text, std::string reason, std::string subreason = {},
                                    std::string hint = {});

// Help lines of the visible flags in the given order, usage texts aligned.
[[nodiscard]] std::string FlagUsages(const std::vector<cobracmd::Flag*>& flags);

}  // namespace sellbox::cobracmd_internal
