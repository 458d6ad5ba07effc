/*
 * Repairs mistyped command lines: flags in the wrong letter case or with underscores, values glued
 * to a flag name, and near misses of a known flag; it also tidies boolean and numeric parameter
 * values. Three handlers rewrite the argument tokens and a fourth the parsed values, all guided by
 * the flag list in the shared context. They leave registered names and everything after a bare
 * "--" alone, and never produce the confirmation flag from a misspelling. Their order matters,
 * since each works on what the earlier ones left.
 */
#include "pipeline/handlers/handlers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "strutil/casemap.hpp"
#include "strutil/edit_distance.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::pipeline::handlers {
namespace {

// A token that starts with "--" and names a flag; "--" alone ends the flags
// and is never one of them.
struct LongFlagToken {
  // Both views point into the token they were cut from, so they must not be used once that token
  // is reassigned or moved.
  std::string_view name;
  std::string_view valuePart;  // "=" and the rest, or empty
};

// "--limit=10" gives name "limit" and valuePart "=10"; keeping the "=" lets flagToken rebuild the
// token by plain joining. "--=10" is accepted with an empty name, so callers check for that.
bool asLongFlagToken(std::string_view token, LongFlagToken& out) {
  if (token.size() <= 2 || !token.starts_with("--")) return false;
  std::string_view body = token.substr(2);
  size_t eq = body.find('=');
  out.name = body.substr(0, eq);
  out.valuePart = eq == std::string_view::npos ? std::string_view{} : body.substr(eq);
  return true;
}

// Exact, case-sensitive match. The pointer refers into `specs` and is valid only while that vector
// is unchanged.
const FlagInfo* registeredFlag(const std::vector<FlagInfo>& specs, std::string_view name) {
  for (const FlagInfo& f : specs) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

std::string flagToken(std::string_view name, std::string_view valuePart) {
  std::string out = "--";
  out.append(name);
  out.append(valuePart);
  return out;
}

// Decodes UTF-8; an invalid byte stands for itself so no text is lost.
std::vector<char32_t> decodeRunes(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    const strutil::Rune r = strutil::DecodeRune(s, i);
    // Invalid byte 0xFF becomes 0xDCFF. That lies in the surrogate range, which valid UTF-8 never
    // encodes, so it can't be confused with a real character.
    out.push_back(r.valid ? r.cp : (0xDC00 | static_cast<unsigned char>(s[i])));  // lone byte, re-emitted as is
    i += r.size;
  }
  return out;
}

void appendRune(std::string& out, char32_t c) {
  // Turns the markers made by decodeRunes back into single bytes. This test must come first, or
  // the three-byte branch below would encode them as characters.
  if (c >= 0xDC80 && c <= 0xDCFF) {
    out.push_back(static_cast<char>(c & 0xFF));
  } else if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // Two-byte form: U+00E9 gives 0xC3 0xA9, the top bits in the first byte and the low six in the
    // second.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool parsesSigned(std::string_view s) {
  if (s.empty()) return false;
  std::string text(s);
  errno = 0;
  char* end = nullptr;
  (void)std::strtoll(text.c_str(), &end, 10);
  const bool sign = text[0] == '+' || text[0] == '-';
  // strtoll skips leading spaces, so a digit is demanded at the start or right after the sign; a
  // lone "+" is refused too.
  if (text.size() == (sign ? 1u : 0u) || !std::isdigit(static_cast<unsigned char>(text[sign ? 1 : 0]))) return false;
  // The whole text must be consumed, which refuses "12a", and must fit 64 bits:
  // 9223372036854775808 sets errno to ERANGE.
  return errno == 0 && end == text.c_str() + text.size();
}

bool parsesUnsigned(std::string_view s) {
  if (s.empty()) return false;
  const bool plus = s[0] == '+';
  std::string_view digits = plus ? s.substr(1) : s;
  if (digits.empty()) return false;
  // Digits are checked by hand because strtoull accepts a minus sign and wraps the value around.
  // After this loop only overflow can still fail.
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  std::string text(digits);
  errno = 0;
  (void)std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

// The registered flag a glued prefix names, directly or in kebab form.
const FlagInfo* stickyKnownFlag(const std::vector<FlagInfo>& specs, std::string_view prefix) {
  if (const FlagInfo* f = registeredFlag(specs, prefix)) return f;
  return registeredFlag(specs, toKebabCase(prefix));
}

}  // namespace

bool isConfirmationFlagName(std::string_view name) { return name == "yes"; }

// Separators become dashes, and a capital starts a new word: "pageSize" gives "page-size" and
// "HTTPServer" gives "http-server". Dashes are not merged, so "a__b" becomes "a--b".
std::string toKebabCase(std::string_view text) {
  const std::vector<char32_t> runes = decodeRunes(text);
  std::string out;
  out.reserve(text.size() + 4);
  for (size_t i = 0; i < runes.size(); ++i) {
    const char32_t c = runes[i];
    if (c == '_' || c == '-') {
      out.push_back('-');
      continue;
    }
    if (strutil::IsUpperRune(c)) {
      if (i > 0) {
        const char32_t prev = runes[i - 1];
        const bool prevSeparatorOrUpper = prev == '_' || prev == '-' || strutil::IsUpperRune(prev);
        // The last capital of a run belongs to the next word when a lowercase letter follows: in
        // "HTTPServer" the dash goes before "S", not before "P".
        const bool endsCapitalRun = strutil::IsUpperRune(prev) && i + 1 < runes.size() && strutil::IsLowerRune(runes[i + 1]);
        if (!prevSeparatorOrUpper || endsCapitalRun) out.push_back('-');
      }
    }
    appendRune(out, strutil::LowerRune(c));
  }
  return out;
}

// Drops grouping marks wherever they stand, so "1,000" and "1_000" both become "1000". It doesn't
// check that the rest is a number.
std::string normalizeNumber(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ',' && c != '_') out.push_back(c);
  }
  return out;
}

std::string normalizeBool(std::string_view text) {
  const std::string lower = strutil::Lower(text);
  if (lower == "0" || lower == "no" || lower == "off" || lower == "false") return "false";
  if (lower == "1" || lower == "on" || lower == "yes" || lower == "true") return "true";
  // Unrecognised text is returned as typed, not forced to a truth value.
  return std::string(text);
}

bool canParseStickyFloat(std::string_view text) {
  if (text.empty() || text == ".") return false;
  const char first = text.front();
  // Requiring a digit or a dot first keeps out signs and the words strtod also accepts, such as
  // "inf" and "nan".
  if (!std::isdigit(static_cast<unsigned char>(first)) && first != '.') return false;
  std::string s(text);
  errno = 0;
  char* end = nullptr;
  (void)std::strtod(s.c_str(), &end);
  // A glued value is a decimal number; hexadecimal forms are not split off.
  for (char c : s) {
    if (c == 'x' || c == 'X') return false;
  }
  // "1.5" and "1e5" pass; "1.5kg" leaves text over, and "1e999" is out of range.
  return errno == 0 && end == s.c_str() + s.size();
}

// Decides whether text glued to a flag may be its value. Only numeric types qualify: for a string
// flag any tail would fit, so an ordinary typo could be torn into a flag and a value.
bool canSplitStickyValue(std::string_view type, std::string_view value) {
  value = strutil::TrimView(value);
  if (value.empty() || value.front() == '-') return false;
  const std::string t = strutil::Lower(strutil::TrimView(type));
  if (t == "int" || t == "int8" || t == "int16" || t == "int32" || t == "int64" || t == "integer") {
    return parsesSigned(value);
  }
  if (t == "uint" || t == "uint8" || t == "uint16" || t == "uint32" || t == "uint64") return parsesUnsigned(value);
  if (t == "float" || t == "float32" || t == "float64" || t == "number") return canParseStickyFloat(value);
  return false;
}

// Rewrites a token only when its kebab form is a registered flag, so "--Page_Size=10" becomes
// "--page-size=10" if "page-size" exists. The value part is carried over untouched, and no warning
// is added.
std::expected<void, errors::Error> AliasHandler::Handle(Context& ctx) {
  for (std::string& token : ctx.Args) {
    if (token == "--") break;
    LongFlagToken flag;
    if (!asLongFlagToken(token, flag) || flag.name.empty()) continue;
    if (registeredFlag(ctx.FlagSpecs, flag.name)) continue;
    std::string kebab = toKebabCase(flag.name);
    // A confirmation counts only when typed exactly: --Yes stays unknown.
    if (kebab == flag.name || isConfirmationFlagName(kebab)) continue;
    if (registeredFlag(ctx.FlagSpecs, kebab)) token = flagToken(kebab, flag.valuePart);
  }
  return {};
}

// Splits a token such as "--limit10" into "--limit" and "10". Since one token can become two, it
// builds a new list and swaps it in at the end.
std::expected<void, errors::Error> StickyHandler::Handle(Context& ctx) {
  std::vector<std::string> out;
  out.reserve(ctx.Args.size() + 1);
  bool delimited = false;
  for (std::string& token : ctx.Args) {
    if (delimited || token == "--") {
      delimited = true;
      out.push_back(std::move(token));
      continue;
    }
    LongFlagToken flag;
    // A token with "=" already separates its value, and a registered name is taken as it stands
    // even if it ends in digits.
    if (!asLongFlagToken(token, flag) || !flag.valuePart.empty() || flag.name.empty() ||
        registeredFlag(ctx.FlagSpecs, flag.name)) {
      out.push_back(std::move(token));
      continue;
    }
    bool split = false;
    // Tries the longest prefix first, so with integer flags "v" and "v2", "--v25" is read as "--v2
    // 5" and not "--v 25". A one-letter name gives i = 0 and skips the loop, because both halves
    // must be non-empty.
    for (size_t i = flag.name.size() - 1; i >= 1 && !split; --i) {
      // A value can't begin with a dash, so there is no split in front of one.
      if (flag.name[i] == '-') continue;
      const FlagInfo* known = stickyKnownFlag(ctx.FlagSpecs, flag.name.substr(0, i));
      if (!known || isConfirmationFlagName(known->Name)) continue;
      std::string_view value = flag.name.substr(i);
      if (!canSplitStickyValue(known->Type, value)) continue;
      // Copied out because `value` only views the token's text, while the output list needs a
      // string of its own.
      std::string valueText(value);
      ctx.Warnings.push_back(fmt::format("read --{} as --{} {}", flag.name, known->Name, valueText));
      out.push_back("--" + known->Name);
      out.push_back(std::move(valueText));
      split = true;
    }
    if (!split) out.push_back(std::move(token));
  }
  ctx.Args = std::move(out);
  return {};
}

// Replaces an unknown flag by the closest registered one: "--lmit=5" becomes "--limit=5" at
// distance 1. Two passes are needed, since a flag typed correctly later on the line must already
// be known when an earlier token is judged.
std::expected<void, errors::Error> ParamNameHandler::Handle(Context& ctx) {
  // Flags typed as they are: a near miss is never turned into one of them,
  // which would override the value the user gave it.
  std::vector<std::string> typed;
  for (const std::string& token : ctx.Args) {
    if (token == "--") break;
    LongFlagToken flag;
    if (!asLongFlagToken(token, flag)) continue;
    if (const FlagInfo* known = registeredFlag(ctx.FlagSpecs, flag.name)) typed.push_back(known->Name);
  }
  for (std::string& token : ctx.Args) {
    if (token == "--") break;
    LongFlagToken flag;
    if (!asLongFlagToken(token, flag) || flag.name.empty()) continue;
    if (registeredFlag(ctx.FlagSpecs, flag.name)) continue;
    const FlagInfo* best = nullptr;
    // One more than the largest distance allowed, so any candidate within its limit can become the
    // first best.
    size_t bestDistance = 3;
    for (const FlagInfo& candidate : ctx.FlagSpecs) {
      if (candidate.Name.empty()) continue;
      const size_t d = static_cast<size_t>(strutil::EditDistance(flag.name, candidate.Name));
      // Short names get a tighter limit: two edits in a name of three letters could turn it into
      // almost any other.
      const size_t limit = candidate.Name.size() <= 3 ? 1 : 2;
      // The strict comparison keeps the earlier entry of FlagSpecs when two candidates are equally
      // close.
      if (d < bestDistance && d <= limit) {
        best = &candidate;
        bestDistance = d;
      }
    }
    // A near miss of the confirmation flag (--ye, --yess) stays unknown, so
    // a typo never confirms a mutation.
    if (!best || isConfirmationFlagName(best->Name)) continue;
    if (std::find(typed.begin(), typed.end(), best->Name) != typed.end()) continue;
    // The warning is built before the token is overwritten, because flag.name points into the
    // token's text.
    ctx.Warnings.push_back(fmt::format("corrected unknown flag --{} to --{}", flag.name, best->Name));
    token = flagToken(best->Name, flag.valuePart);
  }
  return {};
}

std::expected<void, errors::Error> ParamValueHandler::Handle(Context& ctx) {
  // Parameters are absent before parsing, and then there is nothing to do.
  if (!ctx.Params) return {};
  for (auto& [name, value] : *ctx.Params) {
    // Values whose name matches no flag are left exactly as given, as are those of other types.
    const FlagInfo* info = registeredFlag(ctx.FlagSpecs, name);
    if (!info) continue;
    if (info->Type == "boolean") {
      value = normalizeBool(value);
    } else if (info->Type == "integer" || info->Type == "number") {
      value = normalizeNumber(value);
    }
  }
  return {};
}

// StickyHandler must come before ParamNameHandler: "--limit5" is one edit away from "limit", so
// correcting the name first would give "--limit" and lose the 5. AliasHandler comes first so that
// plain spelling variants are settled without a guess.
std::vector<std::unique_ptr<Handler>> DefaultHandlers() {
  std::vector<std::unique_ptr<Handler>> handlers;
  handlers.push_back(std::make_unique<AliasHandler>());
  handlers.push_back(std::make_unique<StickyHandler>());
  handlers.push_back(std::make_unique<ParamNameHandler>());
  handlers.push_back(std::make_unique<ParamValueHandler>());
  return handlers;
}

void RegisterDefaultHandlers(Engine& engine) { engine.RegisterAll(DefaultHandlers()); }

}  // namespace sellbox::pipeline::handlers
