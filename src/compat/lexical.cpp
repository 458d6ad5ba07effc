// The lexical repairs and comparisons of the resolver: Unicode dashes in flags, case folding by simple folding
// orbits, a duplicated root, the schema root prefix, dotted paths expanded into words. Each repair reports the
// transformation it made, so the decision can show exactly what changed in the typed line.
#include "compat/lexical.hpp"

#include <algorithm>

#include "compat/command_line_parse.hpp"
#include "strutil/casemap.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::compat {

namespace {

using strutil::TrimView;

// Two code points in one simple case-folding orbit: one maps onto the other,
// or they share a lower or upper form (so the Kelvin sign equals k and K).
bool lexRunesFoldEqual(char32_t a, char32_t b) {
  // The order of the tests goes from cheap to rare. U+017F, the long s, is its own lower form and
  // so differs from s there, but both have S as upper form.
  if (a == b) return true;
  const char32_t la = strutil::LowerRune(a), lb = strutil::LowerRune(b);
  if (la == lb) return true;
  const char32_t ua = strutil::UpperRune(a), ub = strutil::UpperRune(b);
  if (ua == ub) return true;
  // Some orbits meet only after two steps. U+03F4 and U+03D1 differ in lower form and in upper
  // form, yet the upper form of each lowers to U+03B8, so they are equal here.
  return strutil::LowerRune(ua) == strutil::LowerRune(ub);
}

// An empty list is refused before the search. splitPath returns one for malformed text, and
// pathsEqual holds two empty paths equal, so without this test an empty entry in knownPaths would
// match bad input.
bool lexKnownPathSegments(const std::vector<std::string>& segments,
                         const std::vector<std::vector<std::string>>& knownPaths) {
  if (segments.empty()) return false;
  for (const auto& known : knownPaths) {
    if (pathsEqual(segments, known)) return true;
  }
  return false;
}

// Each repair in this file builds its record here, so they share the proof level kProofA and
// differ in type, tokens and evidence.
Transformation lexTransformation(const TransformationType& type, std::vector<std::string> from,
                              std::vector<std::string> to, std::string_view evidence) {
  return Transformation{type, kProofA, std::move(from), std::move(to), std::string(evidence)};
}

// With no "=" in the token, find gives npos and substr returns the whole token.
std::string_view lexFlagNamePart(std::string_view token) { return token.substr(0, token.find('=')); }

}  // namespace

bool isUnicodeDashRune(char32_t cp) {
  return (cp >= 0x2010 && cp <= 0x2015) || cp == 0x2212 || cp == 0xFE58 || cp == 0xFE63 || cp == 0xFF0D;
}

bool isDashLikeRune(char32_t cp) { return cp == U'-' || isUnicodeDashRune(cp); }

std::string replaceUnicodeDashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const strutil::Rune r = strutil::DecodeRune(text, i);
    if (r.valid && isUnicodeDashRune(r.cp)) {
      out.push_back('-');
    } else {
      // Other code points and invalid bytes are copied as they came, so the result differs from
      // the input in its dashes alone. The loop relies on a nonzero size for each decoded rune.
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

bool startsWithUnicodeDash(std::string_view token) {
  if (token.empty()) return false;
  const strutil::Rune r = strutil::DecodeRune(token, 0);
  return r.valid && isUnicodeDashRune(r.cp);
}

bool containsUnicodeDash(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const strutil::Rune r = strutil::DecodeRune(text, i);
    if (r.valid && isUnicodeDashRune(r.cp)) return true;
    i += r.size;
  }
  return false;
}

bool isFlagLikeToken(std::string_view token) {
  return !token.empty() && (token.front() == '-' || startsWithUnicodeDash(token));
}

// Two indexes are needed because equal code points can differ in length: the Kelvin sign takes
// three bytes and k takes one.
bool unicodeEqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const strutil::Rune ra = strutil::DecodeRune(a, i);
    const strutil::Rune rb = strutil::DecodeRune(b, j);
    if (!ra.valid || !rb.valid) {
      // Bytes that do not decode have no case, so when either side is invalid the raw bytes must
      // be the same.
      if (a.substr(i, ra.size) != b.substr(j, rb.size)) return false;
    } else if (!lexRunesFoldEqual(ra.cp, rb.cp)) {
      return false;
    }
    i += ra.size;
    j += rb.size;
  }
  // Both texts must be used up. "list" against "lists" leaves the loop with one letter over and is
  // unequal.
  return i == a.size() && j == b.size();
}

std::string unicodeLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const strutil::Rune r = strutil::DecodeRune(text, i);
    if (r.valid) {
      // The lower form may have another length than the typed one, so byte offsets into the input
      // do not carry over to the result.
      strutil::AppendRune(out, strutil::LowerRune(r.cp));
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::vector<std::string> splitPath(std::string_view text) {
  std::vector<std::string> segments;
  std::string_view rest = TrimView(text);
  while (true) {
    const auto dot = rest.find('.');
    const std::string_view seg = TrimView(rest.substr(0, dot));
    // One empty segment voids the whole path, including those already collected. Empty text,
    // "ulvo..product" and "ulvo." all end here, the last on the extra turn taken after its final
    // dot.
    if (seg.empty()) return {};
    segments.emplace_back(seg);
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return segments;
}

bool equalPathSegment(std::string_view a, std::string_view b) {
  // Folding alone does not make a typographic dash equal "-", so the dashes are replaced on both
  // sides first. "Page", U+2013, "Size" then equals "page-size".
  return unicodeEqualFold(replaceUnicodeDashes(TrimView(a)), replaceUnicodeDashes(TrimView(b)));
}

bool pathsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // The lengths must agree before the loop, which indexes b by the size of a. A path is therefore
  // not equal to its own prefix.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!equalPathSegment(a[i], b[i])) return false;
  }
  return true;
}

// LegacyPaths are not looked at, so a word list that matches only a legacy path gives false.
bool commandSpecMatchesPath(const std::vector<std::string>& path, const CommandSpec& spec) {
  if (pathsEqual(path, spec.Path)) return true;
  for (const auto& alias : spec.Aliases) {
    if (pathsEqual(path, alias)) return true;
  }
  return false;
}

bool isKnownPath(std::string_view text, const std::vector<std::vector<std::string>>& knownPaths) {
  return lexKnownPathSegments(splitPath(text), knownPaths);
}

bool startsKnownCommand(const std::vector<std::string>& tokens,
                        const std::vector<std::vector<std::string>>& knownPaths) {
  if (tokens.empty()) return false;
  // A dotted first token has to be a known path as a whole, while a plain word needs only to match
  // the first segment of one. With "ulvo product" known, "ulvo" passes but "ulvo.nothing" does
  // not.
  if (tokens.front().find('.') != std::string::npos) return isKnownPath(tokens.front(), knownPaths);
  for (const auto& known : knownPaths) {
    if (!known.empty() && equalPathSegment(known.front(), tokens.front())) return true;
  }
  return false;
}

// The result points into the caller's vector and is valid only while that vector lives unchanged.
// When two entries match, the earlier one wins.
const FlagSpec* findFlagSpec(const std::vector<FlagSpec>& flags, std::string_view name) {
  for (const auto& flag : flags) {
    if (name.size() == flag.Name.size() + 2 && name.starts_with("--") && name.substr(2) == flag.Name) return &flag;
    // The shorthand is not empty, so the size test also proves that name has at least two bytes
    // before front() is read.
    if (!flag.Shorthand.empty() && name.size() == flag.Shorthand.size() + 1 && name.front() == '-' &&
        name.substr(1) == flag.Shorthand) {
      return &flag;
    }
  }
  return nullptr;
}

int firstCommandTokenIndex(const std::vector<std::string>& args, const std::vector<FlagSpec>& rootFlags) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    if (token == "--") return -1;
    // An empty token counts as a word. So does one that begins with a typographic dash, since its
    // first byte is not "-"; such a flag is seen as a flag only after normalizeUnicodeFlagDashes
    // has rewritten it.
    if (token.empty() || token.front() != '-') return static_cast<int>(i);
    const auto eq = token.find('=');
    const FlagSpec* flag = findFlagSpec(rootFlags, std::string_view(token).substr(0, eq));
    // It is not known whether an unknown flag takes the next token as its value, so no later token
    // can be called the first word with certainty.
    if (!flag) return -1;
    // A value after "=" is part of the same token; otherwise the next token is stepped over. For
    // "--format json ulvo" the index goes from 0 past 1, and the answer is 2.
    if (flag->TakesValue && eq == std::string::npos) {
      if (i + 1 >= args.size()) return -1;
      ++i;
    }
  }
  return -1;
}

bool delimiterSuffixPreserved(const std::vector<std::string>& original, const std::vector<std::string>& resolved) {
  const auto o = std::find(original.begin(), original.end(), "--");
  // With no delimiter in the original there is no suffix to keep, and the resolved vector is not
  // examined.
  if (o == original.end()) return true;
  const auto r = std::find(resolved.begin(), resolved.end(), "--");
  if (r == resolved.end()) return false;
  // The four-iterator form of equal compares lengths too, so a token added after the suffix fails
  // as surely as one changed or lost.
  return std::equal(o, original.end(), r, resolved.end());
}

UnicodeFlagToken normalizeUnicodeFlagToken(std::string_view token) {
  const auto eq = token.find('=');
  const std::string_view name = token.substr(0, eq);
  // A token such as "=x" has an empty name, and front() is read from the name further down.
  if (name.empty()) return {std::string(token), false};
  std::string repaired;
  // A leading typographic dash says nothing reliable about how many dashes were meant. The whole
  // leading run, mixed with "-" or not, is dropped and the count is chosen anew from the name's
  // length.
  if (startsWithUnicodeDash(name)) {
    std::size_t i = 0;
    while (i < name.size()) {
      const strutil::Rune r = strutil::DecodeRune(name, i);
      if (!r.valid || !isDashLikeRune(r.cp)) break;
      i += r.size;
    }
    // The name is made of dashes only, so no flag name is left to put a prefix on.
    if (i == name.size()) return {std::string(token), false};
    const std::string rest = replaceUnicodeDashes(name.substr(i));
    const strutil::Rune first = strutil::DecodeRune(rest, 0);
    // One code point is taken as a shorthand and gets "-"; a longer name gets "--". Two U+FF0D
    // before x thus give "-x", and one U+2014 before limit gives "--limit".
    repaired = (first.size == rest.size() ? "-" : "--") + rest;
  } else {
    // A name that already begins with "-" keeps its dash count, and only typographic dashes
    // further in are replaced one for one.
    if (name.front() != '-' || !containsUnicodeDash(name)) return {std::string(token), false};
    repaired = replaceUnicodeDashes(name);
  }
  if (eq != std::string_view::npos) repaired.append(token.substr(eq));
  return {std::move(repaired), true};
}

bool isExactDeclaredLegacyDottedPath(std::string_view text, const std::vector<CommandSpec>& specs) {
  for (const auto& spec : specs) {
    for (const auto& legacy : spec.LegacyPaths) {
      // No trimming, folding or dash replacement takes place here, unlike the comparison
      // isKnownPath makes.
      if (!legacy.Path.empty() && dottedPath(legacy.Path) == text) return true;
    }
  }
  return false;
}

LexicalRepair normalizeUnicodeFlagDashes(const std::vector<std::string>& args, const std::vector<FlagSpec>& rootFlags) {
  LexicalRepair out{args, 0, {}};
  bool skipNext = false;
  for (auto& token : out.args) {
    if (skipNext) {
      skipNext = false;
      continue;
    }
    // This must be a copy: token refers into out.args and may be overwritten before the typed form
    // is recorded.
    const std::string typed = token;
    UnicodeFlagToken repaired = normalizeUnicodeFlagToken(typed);
    // The lookup uses the repaired name, but the repair is kept only if a root flag has that name.
    // Other tokens stay as typed.
    const FlagSpec* flag = findFlagSpec(rootFlags, lexFlagNamePart(repaired.token));
    const bool inlineValue = typed.find('=') != std::string::npos;
    if (flag) {
      if (repaired.changed) {
        token = repaired.token;
        out.transformations.push_back(
            lexTransformation(kTransformUnicodeDash, {typed}, {repaired.token}, kEvidenceRootFlagDash));
      }
      // The next token is this flag's value, and a value that begins with a typographic dash must
      // not be rewritten as a flag.
      if (flag->TakesValue && !inlineValue) skipNext = true;
    } else if (isFlagLikeToken(typed) && !inlineValue) {
      // An unknown flag may own the next word; leave it unexamined.
      skipNext = true;
    }
  }
  return out;
}

LexicalRepair removeDuplicateRoot(const std::vector<std::string>& args, const ResolverInput& input) {
  LexicalRepair out{args, 0, {}};
  const std::string_view root = TrimView(input.RootName);
  if (root.empty()) return out;
  const int d = firstCommandTokenIndex(args, input.RootFlags);
  // The root name is compared byte for byte, so a copy typed in another case is not removed.
  if (d < 0 || args[d] != root) return out;
  std::vector<std::string> run;
  for (std::size_t i = d; i < args.size() && !isFlagLikeToken(args[i]); ++i) run.push_back(args[i]);
  // The root word may itself begin a command. The words up to the next flag are joined and looked
  // up, and if they are a known path the first word is not a duplicate.
  if (isKnownPath(strutil::Join(run, "."), input.KnownPaths)) return out;
  std::size_t k = d;
  while (k < args.size() && args[k] == root) ++k;
  // Only copies of the root name were left, so dropping them would leave no command.
  if (k == args.size()) return out;
  const std::vector<std::string> rest(args.begin() + static_cast<long>(k), args.end());
  if (!startsKnownCommand(rest, input.KnownPaths)) return out;
  // The removed words are copied before the erase for the record. Until then args and out.args are
  // equal, so d and k index both.
  std::vector<std::string> removed(args.begin() + d, args.begin() + static_cast<long>(k));
  out.args.erase(out.args.begin() + d, out.args.begin() + static_cast<long>(k));
  out.count = static_cast<int>(removed.size());
  out.transformations.push_back(lexTransformation(kTransformDuplicateRoot, std::move(removed), {}, kEvidenceDuplicateRoot));
  return out;
}

LexicalRepair normalizeSchemaRootPrefix(const std::vector<std::string>& args, const ResolverInput& input) {
  LexicalRepair out{args, 0, {}};
  const int i = firstCommandTokenIndex(args, input.RootFlags);
  if (i < 0 || !unicodeEqualFold(args[i], "schema") || static_cast<std::size_t>(i) + 1 >= args.size()) return out;
  const std::string prefix = std::string(TrimView(input.RootName)) + ".";
  // A blank root name leaves only the dot, which is no prefix to remove.
  if (prefix == ".") return out;
  const std::string& token = args[i + 1];
  if (!token.starts_with(prefix)) return out;
  const std::string rest = token.substr(prefix.size());
  // The prefix goes only when what follows it is a known path, so "schema sellbox.nothing" stays
  // as typed.
  if (!isKnownPath(rest, input.KnownPaths)) return out;
  out.args[i + 1] = rest;
  out.transformations.push_back(lexTransformation(kTransformSchemaRootPrefix, {token}, {rest}, kEvidenceSchemaRootPrefix));
  return out;
}

LexicalRepair expandKnownDottedPath(const std::vector<std::string>& args, const ResolverInput& input) {
  LexicalRepair out{args, 0, {}};
  const int i = firstCommandTokenIndex(args, input.RootFlags);
  if (i < 0 || static_cast<std::size_t>(i) >= args.size()) return out;
  // The reference is into args, not out.args, so it still holds the typed token when the
  // transformation is recorded after the erase.
  const std::string& token = args[i];
  if (token.find('.') == std::string::npos) return out;
  if (!isKnownPath(token, input.KnownPaths) && !isExactDeclaredLegacyDottedPath(token, input.Commands)) return out;
  std::vector<std::string> segments = splitPath(token);
  if (segments.size() <= 1) return out;
  out.args.erase(out.args.begin() + i);
  // The segments go in where the token stood, in their typed spelling and case. Flags before and
  // after keep their order.
  out.args.insert(out.args.begin() + i, segments.begin(), segments.end());
  // The count has to be read before segments is moved into the transformation below.
  out.count = static_cast<int>(segments.size()) - 1;
  out.transformations.push_back(
      lexTransformation(kTransformDottedCommandPath, {token}, std::move(segments), kEvidenceDottedPath));
  return out;
}

LexicalRepair normalizeSchemaOperator(const std::vector<std::string>& args, const std::vector<CommandSpec>& specs,
                                      const ResolverInput& input) {
  LexicalRepair out{args, 0, {}};
  // Words after "--" are operands, and this repair moves words about, so a line with the delimiter
  // is left alone.
  if (std::find(args.begin(), args.end(), "--") != args.end()) return out;
  const std::vector<std::string> schemaPath{"schema"};
  if (!lexKnownPathSegments(schemaPath, input.KnownPaths)) return out;

  // Parsing needs a set of flags even if no record matches "schema"; the default flags then stand
  // in.
  CommandSpec fallback;
  fallback.Flags = input.DefaultFlags;
  const CommandSpec* spec = &fallback;
  for (const auto& candidate : specs) {
    if (commandSpecMatchesPath(schemaPath, candidate)) {
      spec = &candidate;
      break;
    }
  }
  const ParsedCommandArgs parsed = parseCommandArgs(args, input.RootFlags, *spec);
  if (!parsed.valid) return out;

  int schemaIndex = -1;
  std::vector<std::string> collected;
  for (std::size_t k = 0; k < parsed.commandTokens.size(); ++k) {
    if (unicodeEqualFold(parsed.commandTokens[k], "schema")) {
      // With "schema" typed twice it is unclear which one is the operator, so nothing is moved.
      if (schemaIndex >= 0) return out;
      schemaIndex = static_cast<int>(k);
    } else {
      collected.push_back(parsed.commandTokens[k]);
    }
  }
  // Index 0 means "schema" already comes first and -1 that it was not typed; neither needs a move.
  if (schemaIndex <= 0 || collected.empty()) return out;
  const std::string joined = strutil::Join(collected, ".");
  if (!isKnownPath(joined, input.KnownPaths)) return out;

  std::vector<std::string> rebuilt{"schema", joined};
  for (std::size_t k = 0; k < args.size(); ++k) {
    // Tokens that are not command words follow in their typed order. A flag typed before the path
    // therefore ends up behind it.
    if (std::find(parsed.commandPositions.begin(), parsed.commandPositions.end(), static_cast<int>(k)) ==
        parsed.commandPositions.end()) {
      rebuilt.push_back(args[k]);
    }
  }
  out.args = std::move(rebuilt);
  // For "ulvo product schema" this is 3 - 2 = 1. For "ulvo.product schema" it is 0 though the line
  // did change, so transformations, not count, tells whether a repair was made.
  out.count = std::max(0, static_cast<int>(parsed.commandTokens.size()) - 2);
  out.transformations.push_back(
      lexTransformation(kTransformSchemaOperatorPosition, parsed.commandTokens, {"schema", joined}, kEvidenceSchemaOperator));
  return out;
}

}  // namespace sellbox::compat
