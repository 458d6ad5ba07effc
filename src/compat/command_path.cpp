/*
 * Rewrites the command words of an argument vector to the registered names of a command tree, so
 * that spellings such as "listItems", "list_items" or a dotted path reach the same command.
 * normalizeCommandPathArgs walks the arguments and the tree together, asking matchingSubcommand
 * for each word and flagConsumesValue for each flag. Matching rests on normalizeCommandPathToken,
 * which is applied to candidate and token alike, so both sides are compared in the same form.
 */
#include "compat/command_path.hpp"

#include <array>

#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::compat {

namespace {

using strutil::TrimView;

// These helpers know ASCII only and ignore the locale; bytes of multi-byte characters match none
// of them and pass through unchanged.
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lowerChar(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Puts a dash where a new word starts: "listItems" becomes "list-items", and "HTTPServer" becomes
// "http-server" because the S ends a run of capitals before a lower-case letter.
std::string kebabCase(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 4);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (isUpper(c) && i > 0) {
      const char prev = s[i - 1];
      const bool afterLowerOrDigit = isLower(prev) || isDigit(prev);
      const bool endsCapitalRun = isUpper(prev) && i + 1 < s.size() && isLower(s[i + 1]);
      if (afterLowerOrDigit || endsCapitalRun) out.push_back('-');
    }
    out.push_back(c == '_' ? '-' : lowerChar(c));
  }
  // One left-to-right pass, as a plain replace-all of "--" by "-" does.
  std::string collapsed;
  collapsed.reserve(out.size());
  // A pair becomes one dash and the scan moves past it, so longer runs only shrink: "a---b" gives
  // "a--b".
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '-' && i + 1 < out.size() && out[i + 1] == '-') {
      collapsed.push_back('-');
      ++i;
      continue;
    }
    collapsed.push_back(out[i]);
  }
  auto b = collapsed.find_first_not_of('-');
  // Nothing but dashes, or no input at all; normalizeCommandPathToken handles this result
  // separately.
  if (b == std::string::npos) return {};
  auto e = collapsed.find_last_not_of('-');
  return collapsed.substr(b, e - b + 1);
}

// A lone "-" is a word, not a flag.
bool isFlagToken(std::string_view token) { return token.size() > 1 && token.front() == '-'; }

// The segments are views into the caller's text, which must outlive them. Empty ones are dropped,
// so "a..b." yields a and b.
std::vector<std::string_view> dottedSegments(std::string_view token) {
  std::vector<std::string_view> segments;
  std::string_view rest = TrimView(token);
  while (true) {
    auto dot = rest.find('.');
    std::string_view seg = TrimView(rest.substr(0, dot));
    if (!seg.empty()) segments.push_back(seg);
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return segments;
}

std::string joinDotted(const std::vector<std::string_view>& segments, size_t from) {
  std::string out;
  for (size_t i = from; i < segments.size(); ++i) {
    if (i > from) out.push_back('.');
    out.append(segments[i]);
  }
  return out;
}

// The caller passes the normalized token in, so it is computed once for a whole loop over children
// and aliases. The cheap comparisons come first; the candidate is normalized only when they fail.
bool nameMatches(std::string_view candidate, std::string_view token, const std::string& normalizedToken) {
  candidate = TrimView(candidate);
  if (candidate.empty()) return false;
  if (candidate == token || strutil::EqualFold(candidate, token)) return true;
  // The empty check keeps a blank token from matching a name by its normalized form.
  return !normalizedToken.empty() && normalizeCommandPathToken(candidate) == normalizedToken;
}

}  // namespace

bool commandNameMatches(std::string_view candidate, std::string_view token) {
  return nameMatches(candidate, token, normalizeCommandPathToken(token));
}

std::vector<std::string_view> commandPathSegments(std::string_view token) { return dottedSegments(token); }

std::string normalizeDashRunes(std::string_view text) {
  // UTF-8 forms of the dash look-alikes.
  static constexpr std::array<std::string_view, 10> kDashes = {
      "\xE2\x80\x90", "\xE2\x80\x91", "\xE2\x80\x92", "\xE2\x80\x93", "\xE2\x80\x94",
      "\xE2\x80\x95", "\xE2\x88\x92", "\xEF\xB9\x98", "\xEF\xB9\xA3", "\xEF\xBC\x8D",
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    // Every table entry begins with a byte of at least 0xE0, so plain ASCII text skips the table.
    if (static_cast<unsigned char>(text[i]) >= 0xE0) {
      for (std::string_view dash : kDashes) {
        // Near the end of the text substr returns fewer bytes, so a cut-off sequence does not
        // match and is copied byte by byte.
        if (text.substr(i, dash.size()) == dash) {
          out.push_back('-');
          i += dash.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

std::string normalizeCommandPathToken(std::string_view token) {
  std::string_view trimmed = TrimView(token);
  if (trimmed.empty()) return {};
  std::string dashed = normalizeDashRunes(trimmed);
  std::string kebab = kebabCase(dashed);
  // A token made only of dashes would lose everything in kebabCase; it keeps its dashes here, so
  // the result is empty only for blank input.
  if (kebab.empty()) return strutil::Lower(dashed);
  return kebab;
}

// The first matching child in Commands() order wins, by name or alias. The match carries the
// child's Name() even when an alias matched, which is how aliases are replaced in the output.
SubcommandMatch matchingSubcommand(Command* cmd, std::string_view token) {
  if (!cmd) return {};
  const std::string normalizedToken = normalizeCommandPathToken(token);
  for (Command* child : cmd->Commands()) {
    bool matched = nameMatches(child->Name(), token, normalizedToken);
    for (size_t i = 0; !matched && i < child->Aliases.size(); ++i) {
      matched = nameMatches(child->Aliases[i], token, normalizedToken);
    }
    if (matched) return {child, child->Name(), true};
  }
  return {};
}

bool flagConsumesValue(Command* cmd, std::string_view token) {
  // With "=" the value is already inside the token, so the next word is not consumed.
  if (!cmd || token.size() < 2 || token.find('=') != std::string_view::npos) return false;
  cobracmd::Flag* flag = nullptr;
  if (token.starts_with("--")) {
    std::string_view name = token.substr(2);
    if (name.empty()) return false;
    flag = cmd->LookupFlag(name);
  } else if (token.size() == 2 && token[0] == '-') {
    flag = cmd->LookupShorthand(token.substr(1));
  }
  // A flag that is not found, or has no value object, also counts as consuming nothing.
  return flag && flag->value && flag->value->Type() != "bool";
}

Command* findCommandByName(Command* parent, std::string_view name) {
  // By name alone, so a lazy child is built only when it is the one named.
  return parent ? parent->ChildNamed(name, false) : nullptr;
}

std::vector<std::string> normalizeCommandPathArgs(Command& root, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  Command* current = &root;
  bool matching = true;  // the parser stops descending at the first word that names no subcommand
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    if (token == "--") {
      // Everything from "--" onward is copied as it stands.
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (isFlagToken(token)) {
      out.push_back(token);
      // Looked up on the command reached so far. Copying the value along with its flag keeps a
      // value that happens to equal a subcommand name from being taken for one.
      if (flagConsumesValue(current, token) && i + 1 < args.size()) out.push_back(args[++i]);
      continue;
    }
    if (!matching) {
      out.push_back(token);
      continue;
    }
    if (token.find('.') != std::string::npos && current->HasSubCommands()) {
      auto segments = dottedSegments(token);
      // A dotted word is split only if its first segment names a subcommand here; otherwise
      // something like "report.json" goes on whole to the plain match below.
      if (segments.size() > 1 && matchingSubcommand(current, segments.front()).found) {
        for (size_t s = 0; s < segments.size(); ++s) {
          // Cannot be true for the first segment, as the outer condition has checked it. For
          // "schema.ulvo.list", with schema a leaf, the output is "schema" and then "ulvo.list".
          if (!current->HasSubCommands()) {
            // A leaf takes the rest of the path as one argument (a schema path, say).
            out.push_back(joinDotted(segments, s));
            matching = false;
            break;
          }
          SubcommandMatch m = matchingSubcommand(current, segments[s]);
          if (!m.found) {
            // Left as words so the parser names the segment it does not know.
            for (size_t r = s; r < segments.size(); ++r) out.emplace_back(segments[r]);
            matching = false;
            break;
          }
          out.push_back(m.name);
          current = m.child;
        }
        continue;
      }
    }
    SubcommandMatch m = matchingSubcommand(current, token);
    if (m.found) {
      out.push_back(m.name);
      current = m.child;
    } else {
      out.push_back(token);
      // From here on words are arguments and are copied untouched, even if they spell a
      // subcommand; flags are still paired with their values.
      matching = false;
    }
  }
  return out;
}

}  // namespace sellbox::compat
