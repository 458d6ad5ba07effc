/*
 * Splits an argument vector into command words, flags and flag values in two ways.
 * parseCommandArgs knows the command's record, so each flag has one reading and an unknown one
 * ends the parse. parseSuffixCommandPaths knows only the root flags and follows both readings of
 * an unknown flag through a queue of branches. Both look flags up by the repaired name from
 * lookupNameOf but keep the caller's text in what they return.
 */
#include "compat/command_line_parse.hpp"

#include <deque>
#include <set>

#include "compat/lexical.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::compat {

namespace command_line_parse_detail {

struct FlagNamePart {
  std::string name;
  bool hasInlineValue = false;
};

// The name part of a flag token after the lookup-only dash repair.
FlagNamePart lookupNameOf(std::string_view token) {
  const UnicodeFlagToken repaired = normalizeUnicodeFlagToken(token);
  const size_t eq = repaired.token.find('=');
  // Without "=", eq is npos and substr yields the whole token; "--format=json" gives the name
  // "--format" and an inline value.
  return {repaired.token.substr(0, eq), eq != std::string::npos};
}

// One reading in progress: parsed holds what was gathered so far, index is the next argument to
// look at.
struct Branch {
  size_t index = 0;
  ParsedCommandArgs parsed;
};

// Each unknown flag with a word it could take doubles the readings, so five such pairs (2^5 = 32)
// still fit.
constexpr size_t kMaxBranches = 32;

}  // namespace command_line_parse_detail

bool isExplicitBoolValue(std::string_view token) {
  const std::string v = strutil::Lower(strutil::TrimView(token));
  return v == "0" || v == "1" || v == "no" || v == "on" || v == "off" || v == "yes" || v == "true" || v == "false";
}

int skipBoundFlagValue(const std::vector<std::string>& args, int index, std::string_view, std::string_view,
                       bool takesValue, bool hasInlineValue) {
  // Returning index itself means that no further token belongs to the flag; a negative index comes
  // back unchanged.
  if (hasInlineValue || index < 0 || static_cast<size_t>(index) + 1 >= args.size()) return index;
  if (takesValue) return index + 1;
  return isExplicitBoolValue(args[static_cast<size_t>(index) + 1]) ? index + 1 : index;
}

bool knownRootASCIIFlagToken(std::string_view token, const std::vector<FlagSpec>& rootFlags) {
  if (!token.starts_with('-')) return false;
  return findFlagSpec(rootFlags, token.substr(0, token.find('='))) != nullptr;
}

ParsedCommandArgs parseCommandArgs(const std::vector<std::string>& args, const std::vector<FlagSpec>& rootFlags,
                                   const CommandSpec& spec) {
  ParsedCommandArgs parsed;
  parsed.valid = true;
  // There is no increment here: each path through the body must advance i or break, or the loop
  // would not end.
  for (size_t i = 0; i < args.size();) {
    const std::string& token = args[i];
    if (token == "--") {
      parsed.valid = false;
      break;
    }
    if (!isFlagLikeToken(token)) {
      parsed.commandTokens.push_back(token);
      parsed.commandPositions.push_back(static_cast<int>(i));
      ++i;
      continue;
    }
    const command_line_parse_detail::FlagNamePart part = command_line_parse_detail::lookupNameOf(token);
    const FlagSpec* leaf = findFlagSpec(spec.Flags, part.name);
    const FlagSpec* root = findFlagSpec(rootFlags, part.name);
    if (!leaf && !root) {
      parsed.valid = false;
      break;
    }
    // A flag declared at both levels is the root's until the path begins.
    const bool bindRoot = root && (!leaf || parsed.commandTokens.empty());
    const FlagSpec& flag = bindRoot ? *root : *leaf;
    size_t end = i;
    if (!part.hasInlineValue) {
      if (flag.TakesValue) {
        if (i + 1 >= args.size()) {
          parsed.valid = false;
          break;
        }
        // The next word is the value even when it begins with a dash.
        end = i + 1;
      } else if (i + 1 < args.size() && isExplicitBoolValue(args[i + 1])) {
        end = i + 1;
      }
    }
    // With an inline value, or no value at all, end equals the flag's own index.
    parsed.boundFlags.push_back({flag.Name, static_cast<int>(i), static_cast<int>(end), token, !bindRoot});
    i = end + 1;
  }
  return parsed;
}

std::optional<std::vector<ParsedCommandArgs>> parseSuffixCommandPaths(const std::vector<std::string>& args,
                                                                     const std::vector<FlagSpec>& rootFlags) {
  using command_line_parse_detail::Branch;
  std::deque<Branch> queue;
  // Starts valid because failures here are reported as nullopt, not through the valid field.
  queue.push_back({0, ParsedCommandArgs{{}, {}, {}, true}});
  std::vector<ParsedCommandArgs> complete;
  while (!queue.empty()) {
    Branch b = std::move(queue.front());
    queue.pop_front();
    if (b.index >= args.size()) {
      complete.push_back(std::move(b.parsed));
      continue;
    }
    const std::string& token = args[b.index];
    if (token == "--") return std::nullopt;
    if (!isFlagLikeToken(token)) {
      b.parsed.commandTokens.push_back(token);
      b.parsed.commandPositions.push_back(static_cast<int>(b.index));
      ++b.index;
      // Going to the back of the queue advances the branches in turn rather than finishing one
      // first.
      queue.push_back(std::move(b));
      continue;
    }
    const command_line_parse_detail::FlagNamePart part = command_line_parse_detail::lookupNameOf(token);
    if (const FlagSpec* root = findFlagSpec(rootFlags, part.name)) {
      size_t next = b.index + 1;
      if (!part.hasInlineValue) {
        if (root->TakesValue) {
          if (next >= args.size()) return std::nullopt;
          ++next;
        } else if (next < args.size() && isExplicitBoolValue(args[next])) {
          ++next;
        }
      }
      b.index = next;
      queue.push_back(std::move(b));
      continue;
    }
    // An unknown flag may be boolean or take the next word as its value.
    const size_t next = b.index + 1;
    // A following root flag is never swallowed: in "--nope --format json" only the reading where
    // --nope stands alone is kept.
    const bool canTakeValue = !part.hasInlineValue && next < args.size() && args[next] != "--" &&
                              !knownRootASCIIFlagToken(args[next], rootFlags);
    if (canTakeValue) {
      Branch withValue = b;
      withValue.index = next + 1;
      b.index = next;
      queue.push_back(std::move(b));
      queue.push_back(std::move(withValue));
    } else {
      b.index = next;
      queue.push_back(std::move(b));
    }
    // Finished readings count as well as waiting ones, since duplicates are removed only after the
    // loop; the limit therefore applies to readings, not to distinct results.
    if (queue.size() + complete.size() > command_line_parse_detail::kMaxBranches) return std::nullopt;
  }
  std::vector<ParsedCommandArgs> distinct;
  std::set<std::vector<std::string>> seen;
  for (ParsedCommandArgs& p : complete) {
    // The set copies the words before p is moved from. Only the words are compared, so the first
    // finished reading also supplies the positions.
    if (seen.insert(p.commandTokens).second) distinct.push_back(std::move(p));
  }
  return distinct;
}

}  // namespace sellbox::compat
