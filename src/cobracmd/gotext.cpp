/*
 * Turns text into booleans, integers and floating-point numbers, and quotes text for messages. The
 * parsers report failures through numError, which quotes the input exactly as the caller passed
 * it, sign and underscores included. ParseInt strips the sign, lets parseUint handle base and
 * digits, and then applies the signed limits. ParseFloat handles the infinity and NaN words first,
 * then has floatSyntax check the grammar and produce the underscore-free copy that strtod
 * converts.
 */
#include "cobracmd/internal/gotext.hpp"

#include <fmt/format.h>

#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace sellbox::cobracmd_internal {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Sets bit 0x20, which turns 'X' into 'x' but also alters characters that are not letters. A
// result lies in a to z only if the input was a letter, so compare it with letters and nothing
// else.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

errors::Error numError(std::string_view fn, std::string_view num, std::string_view what) {
  return errors::New(fmt::format("strconv.{}: parsing {}: {}", fn, Quote(num), what));
}

// Underscores only between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  // Holds the kind of the previous character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. An underscore needs '0' before it and a digit
  // after it, so "1_000" passes while "_1", "1__0" and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is what allows "0x_1f".
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class UintStatus { Ok, Syntax, Range };

// Expects text without a sign and writes out only when it returns Ok.
UintStatus parseUint(std::string_view s, int bitSize, std::uint64_t& out) {
  if (s.empty()) return UintStatus::Syntax;
  const std::string_view s0 = s;
  unsigned base = 10;
  // A prefix needs at least one character after it. "0x" alone therefore falls through to octal,
  // where 'x' is no valid digit and gives Syntax. A lone "0" leaves no digits to read and yields
  // 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width is handled separately.
  const std::uint64_t maxVal = bitSize >= 64 ? std::numeric_limits<std::uint64_t>::max()
                                             : (std::uint64_t{1} << bitSize) - 1;
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162, and ten times that already exceeds the maximum.
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return UintStatus::Syntax;
    }
    if (d >= base) return UintStatus::Syntax;
    if (n >= cutoff) return UintStatus::Range;
    n *= base;
    const std::uint64_t n1 = n + d;
    // The first test catches the addition wrapping around, the second a value beyond the requested
    // width.
    if (n1 < n || n1 > maxVal) return UintStatus::Range;
    n = n1;
  }
  // Placement is checked on the text with its prefix, since underscoreOK has to see "0x" to accept
  // hex digits and an underscore right after the prefix.
  if (underscores && !underscoreOK(s0)) return UintStatus::Syntax;
  out = n;
  return UintStatus::Ok;
}

// Checks float syntax (decimal with exponent, or hex with a binary exponent,
// digit underscores allowed) and returns the text without underscores.
bool floatSyntax(std::string_view s, std::string& clean) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (s.size() - i >= 2 && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool digits = false;
  bool dot = false;
  bool underscores = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (dot) return false;
      dot = true;
      continue;
    }
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      digits = true;
      continue;
    }
    break;
  }
  // The mantissa needs a digit on at least one side of the point, so "." and "e5" fail here while
  // "1." and ".5" pass.
  if (!digits) return false;
  const std::size_t mantissaEnd = i;
  // Hex uses 'p' because 'e' is itself a hex digit and was already consumed by the mantissa loop.
  if (i < s.size() && lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool expDigits = false;
    for (; i < s.size(); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      if (s[i] < '0' || s[i] > '9') break;
      expDigits = true;
    }
    if (!expDigits) return false;
  } else if (hex) {
    return false;  // a hex mantissa needs its binary exponent
  }
  if (i != s.size()) return false;
  if (underscores && !underscoreOK(s.substr(0, mantissaEnd))) return false;
  clean.clear();
  for (const char c : s)
    if (c != '_') clean += c;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) { return strutil::QuotePrintable(s); }

std::string QuoteRune(char32_t r) { return strutil::QuoteRune(r); }

std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    // Without the unsigned conversion, bytes from 0x80 up could be negative and would miss the
    // range test. Each byte is escaped by itself, so a two-byte character such as the micro sign
    // becomes \xc2\xb5.
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || b < ' ') {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      continue;
    }
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

std::string BracketList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  out += ']';
  return out;
}

std::expected<bool, errors::Error> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::unexpected(numError("ParseBool", s, "invalid syntax"));
}

// bitSize must lie between 1 and 64. Only one sign is removed, so "+-5" reaches parseUint with a
// '-' and fails as syntax, as does a sign with nothing after it.
std::expected<std::int64_t, errors::Error> ParseInt(std::string_view s, int bitSize) {
  const std::string_view s0 = s;
  if (s.empty()) return std::unexpected(numError("ParseInt", s0, "invalid syntax"));
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  std::uint64_t un = 0;
  switch (parseUint(s, bitSize, un)) {
    case UintStatus::Syntax: return std::unexpected(numError("ParseInt", s0, "invalid syntax"));
    case UintStatus::Range: return std::unexpected(numError("ParseInt", s0, "value out of range"));
    case UintStatus::Ok: break;
  }
  // The negative side reaches one further than the positive: with 32 bits the cutoff is
  // 2147483648, which is accepted after '-' and is out of range otherwise.
  const std::uint64_t cutoff = std::uint64_t{1} << (bitSize - 1);
  if ((!neg && un >= cutoff) || (neg && un > cutoff))
    return std::unexpected(numError("ParseInt", s0, "value out of range"));
  // Negating in unsigned arithmetic avoids signed overflow for the lowest value: 2^63 maps to
  // itself and converts to the int64 minimum.
  if (neg) return static_cast<std::int64_t>(0 - un);
  return static_cast<std::int64_t>(un);
}

std::expected<double, errors::Error> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  const bool signed_ = !body.empty() && (body[0] == '+' || body[0] == '-');
  if (signed_) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string word(body);
  std::ranges::transform(word, word.begin(), [](char c) { return static_cast<char>(c | 0x20); });
  if (word == "inf" || word == "infinity")
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // A signed "nan" is not accepted; it goes on to floatSyntax, which finds no digits and rejects
  // it.
  if (word == "nan" && !signed_) return std::numeric_limits<double>::quiet_NaN();

  std::string clean;
  // Must run before strtod, which by itself would skip leading blanks and stop quietly at trailing
  // text.
  if (!floatSyntax(s, clean)) return std::unexpected(numError("ParseFloat", s, "invalid syntax"));
  // strtod sets errno on a range error but never clears it, so an old ERANGE could otherwise be
  // taken for this call's.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::unexpected(numError("ParseFloat", s, "invalid syntax"));
  // Underflow to zero is accepted; overflow is not.
  if (errno == ERANGE && std::isinf(v)) return std::unexpected(numError("ParseFloat", s, "value out of range"));
  return v;
}

}  // namespace sellbox::cobracmd_internal
