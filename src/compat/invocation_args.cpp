/*
 * Walks the command tree and the argument vector side by side, keeping the command reached so far,
 * because that command decides which flags are known and which of them take the next token.
 * normalizeCommandPathArgs joins the steps in a fixed order: dash repair, dotted-path expansion,
 * the caller's rewrite, then canonical command names. The order matters: the expansion recognises
 * flags by an ASCII dash alone, so the dashes have to be repaired first. The functions change
 * copies of the arguments and leave the tree as it is.
 */
#include "compat/invocation_args.hpp"

#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "compat/lexical.hpp"
#include "compat/value_normalise.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::compat {

namespace invocation_args_detail {

constexpr std::string_view kAgentDiscoveryHiddenKey = "sellbox.agent_discovery_hidden";

// The command or an ancestor is marked hidden from agent discovery. The
// application's own test lives above this package, so the annotation is read
// here directly.
bool hiddenFromAgentDiscovery(const Command* cmd) {
  for (const Command* c = cmd; c; c = c->Parent()) {
    auto it = c->Annotations.find(std::string(kAgentDiscoveryHiddenKey));
    // A value other than true does not settle the question: the search goes on upwards, so a child
    // cannot undo an ancestor's mark.
    if (it != c->Annotations.end() && strutil::EqualFold(strutil::TrimView(it->second), "true")) return true;
  }
  return false;
}

// Counts characters, not bytes, so a two-byte letter gives 1. The loop relies on DecodeRune
// reporting a size of at least one byte.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += strutil::DecodeRune(s, i).size) ++n;
  return n;
}

bool isBoolTypeName(std::string_view type) {
  const std::string t = strutil::Lower(strutil::TrimView(type));
  return t == "bool" || t == "boolean";
}

// A flag without a value object gives an empty name, which is not boolean, so
// normalizeInvocationFlagArgs treats it as taking the next token.
std::string flagTypeName(const cobracmd::Flag* flag) { return flag && flag->value ? flag->value->Type() : std::string{}; }

// A child that matches the whole token wins over reading the token as a dotted path.
SubcommandMatch childFor(Command* cmd, std::string_view token) {
  SubcommandMatch m = matchingSubcommand(cmd, token);
  if (!m.found) m = matchingDottedSubcommand(cmd, token);
  return m;
}

}  // namespace invocation_args_detail

std::vector<std::string> splitCommandPathLiteral(std::string_view text) {
  std::vector<std::string> out;
  std::string_view rest = strutil::TrimView(text);
  if (rest.empty()) return out;
  while (true) {
    const size_t dot = rest.find('.');
    std::string segment = normalizeCommandPathToken(rest.substr(0, dot));
    if (!segment.empty()) out.push_back(std::move(segment));
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return out;
}

bool commandTokenMatches(std::string_view nameOrAlias, std::string_view rawToken, std::string_view normalizedToken) {
  const std::string_view candidate = strutil::TrimView(nameOrAlias);
  // A blank alias must not reach the last comparison, where it could equal a token that normalises
  // to nothing.
  if (candidate.empty()) return false;
  if (candidate == rawToken || strutil::EqualFold(candidate, rawToken)) return true;
  return normalizeCommandPathToken(candidate) == normalizedToken;
}

SubcommandMatch matchingDottedSubcommand(Command* cmd, std::string_view token) {
  if (!cmd || token.find('.') == std::string_view::npos) return {};
  const std::vector<std::string> segments = splitCommandPathLiteral(token);
  // Empty pieces are already dropped, so "list." has one segment and is not a dotted path.
  if (segments.size() < 2) return {};
  SubcommandMatch reached;
  Command* current = cmd;
  for (const std::string& segment : segments) {
    // Hidden commands are matched here too; commandPathSegmentsExist is the walk that refuses
    // them.
    reached = matchingSubcommand(current, segment);
    if (!reached.found) return {};
    current = reached.child;
  }
  return reached;
}

cobracmd::Flag* lookupFlag(Command* cmd, std::string_view name, bool shorthand) {
  if (!cmd || name.empty()) return nullptr;
  // One byte, not one character: a two-byte letter passes as a single rune in
  // normalizeInvocationFlagArgs and is turned away here.
  if (shorthand && name.size() != 1) return nullptr;
  auto find = [&](cobracmd::FlagSet& set) { return shorthand ? set.ShorthandLookup(name) : set.Lookup(name); };
  if (cobracmd::Flag* f = find(cmd->Flags())) return f;
  // The nearest ancestor wins when several declare the same persistent flag. The command's own
  // persistent set comes last, so it decides nothing that an ancestor already answers.
  for (Command* a = cmd->Parent(); a; a = a->Parent()) {
    if (cobracmd::Flag* f = find(a->PersistentFlags())) return f;
  }
  return find(cmd->PersistentFlags());
}

bool preParseBoolFlagConsumesValue(Command* cmd, std::string_view token, std::string_view next) {
  if (!token.starts_with("--") || token == "--" || token.find('=') != std::string_view::npos) return false;
  const cobracmd::Flag* flag = lookupFlag(cmd, token.substr(2), false);
  if (!flag) return false;
  const std::string type = invocation_args_detail::flagTypeName(flag);
  if (!invocation_args_detail::isBoolTypeName(type)) return false;
  // The value rules decide: for a boolean --all, "Off" is a boolean word and belongs to the flag,
  // while "delete" is not and stays free to be read as a command.
  return normalizePreParseFlagValue(type, next).changed;
}

bool isFlagToken(std::string_view token) {
  const std::string_view t = strutil::TrimView(token);
  return t.starts_with('-') || startsWithUnicodeDash(t);
}

// Drops the whole run of leading dashes and picks a new prefix from the length of the name, so the
// number of dashes typed does not count: one character gets "-", anything else "--". A token of
// nothing but typographic dashes therefore gives "--". A name that already starts with an ASCII
// dash keeps its prefix and has just its inner dashes replaced.
std::string normalizeFlagTokenDashes(std::string_view token) {
  const size_t eq = token.find('=');
  const std::string_view name = token.substr(0, eq);
  std::string out;
  if (startsWithUnicodeDash(name)) {
    size_t i = 0;
    while (i < name.size()) {
      const strutil::Rune r = strutil::DecodeRune(name, i);
      if (!r.valid || !isDashLikeRune(r.cp)) break;
      i += r.size;
    }
    const std::string rest = replaceUnicodeDashes(name.substr(i));
    out = (invocation_args_detail::runeCount(rest) == 1 ? "-" : "--") + rest;
  } else {
    out = replaceUnicodeDashes(name);
  }
  if (eq != std::string_view::npos) out.append(token.substr(eq));
  return out;
}

std::vector<std::string> normalizeInvocationFlagArgs(Command* root, const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  if (!root) return out;
  Command* current = root;
  bool value = false;
  for (std::string& token : out) {
    // Tested before value, so "--" ends the walk even right after a flag that is waiting for its
    // value.
    if (token == "--") break;
    if (value) {
      value = false;
      continue;
    }
    if (compat::isFlagToken(token)) {
      const std::string rewritten = normalizeFlagTokenDashes(token);
      const bool hasInline = rewritten.find('=') != std::string::npos;
      std::string_view body = rewritten;
      while (body.starts_with('-')) body.remove_prefix(1);
      const std::string_view name = body.substr(0, body.find('='));
      const bool shorthand = !rewritten.starts_with("--") && invocation_args_detail::runeCount(name) == 1;
      // A token made of dashes alone has an empty name, which lookupFlag does not find, so two em
      // dashes are not turned into the "--" terminator.
      if (const cobracmd::Flag* flag = lookupFlag(current, name, shorthand)) {
        // A confirmation typed with typographic dashes is never made valid:
        // the parser refuses it as typed.
        if (flag->Name == "yes" && rewritten != token) continue;
        token = rewritten;
        value = !hasInline && !invocation_args_detail::isBoolTypeName(invocation_args_detail::flagTypeName(flag));
      } else {
        // Below the root an unknown flag is assumed to take the next token: in "ulvo --nope
        // product" the last word is skipped. At the root the next token is still tried as a
        // command, so "--nope ulvo" reaches ulvo.
        value = current != root && token.find('=') == std::string::npos;
      }
      continue;
    }
    if (SubcommandMatch m = invocation_args_detail::childFor(current, token); m.found) current = m.child;
  }
  return out;
}

Command* commandForPreParseArgs(Command* root, const std::vector<std::string>& args) {
  if (!root) return nullptr;
  const std::vector<std::string> v = normalizeInvocationFlagArgs(root, args);
  Command* current = root;
  bool matched = false;
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string& token = v[i];
    if (token == "--") break;
    if (compat::isFlagToken(token)) {
      if (i + 1 < v.size() &&
          (flagConsumesValue(current, token) || preParseBoolFlagConsumesValue(current, token, v[i + 1]))) {
        // Steps over the value, so that in "--format ulvo ulvo product" the first ulvo is not
        // taken for a command.
        ++i;
      }
      continue;
    }
    if (SubcommandMatch m = invocation_args_detail::childFor(current, token); m.found) {
      current = m.child;
      matched = true;
    } else if (matched) {
      // Once a command has matched, the first word that names no child is an operand and ends the
      // walk. Before that, unknown words are passed over.
      break;
    }
  }
  return current;
}

bool commandPathSegmentsExist(Command* cmd, const std::vector<std::string>& segments) {
  if (!cmd) return false;
  Command* current = cmd;
  for (const std::string& segment : segments) {
    SubcommandMatch m = matchingSubcommand(current, segment);
    if (!m.found || invocation_args_detail::hiddenFromAgentDiscovery(m.child)) return false;
    current = m.child;
  }
  return true;
}

std::vector<std::string> expandDottedCommandPathArg(Command* root, const std::vector<std::string>& args) {
  if (!root || args.empty()) return args;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    if (token == "--") break;
    if (token.starts_with('-')) {
      // No command has been reached yet, so the root's flags are the ones that apply.
      if (flagConsumesValue(root, token) && i + 1 < args.size()) ++i;
      continue;
    }
    if (token.find('.') != std::string::npos) {
      std::vector<std::string> segments = splitCommandPathLiteral(token);
      if (segments.size() >= 2 && commandPathSegmentsExist(root, segments)) {
        std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
        out.insert(out.end(), segments.begin(), segments.end());
        out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        return out;
      }
    }
    // The first word that is not a flag decides: "ulvo product.list" is left alone because ulvo
    // has no dot.
    break;
  }
  return args;
}

std::vector<std::string> normalizeCommandPathArgs(Command& root, const std::vector<std::string>& args,
                                                  const DynamicArgsRewrite& dynamicRewrite) {
  if (args.empty()) return args;
  std::vector<std::string> v = normalizeInvocationFlagArgs(&root, args);
  v = expandDottedCommandPathArg(&root, v);
  if (dynamicRewrite) v = dynamicRewrite(&root, std::move(v));
  Command* current = &root;
  bool matched = false;
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string& token = v[i];
    if (token == "--") break;
    if (compat::isFlagToken(token)) {
      if (flagConsumesValue(current, token) && i + 1 < v.size()) ++i;
      continue;
    }
    // Dotted words are not followed here: a visible path in first place was split above, and any
    // other dotted word stays as typed.
    SubcommandMatch m = matchingSubcommand(current, token);
    if (!m.found) {
      if (matched) break;
      continue;
    }
    // Stops before the name is written back, so a hidden command and the words after it keep their
    // typed spelling.
    if (invocation_args_detail::hiddenFromAgentDiscovery(m.child)) break;
    v[i] = m.name;
    current = m.child;
    matched = true;
  }
  return v;
}

}  // namespace sellbox::compat
