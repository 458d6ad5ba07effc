/*
 * Trims, splits, folds and quotes text byte by byte, with no locale involved. The trimming
 * functions and Fields share one notion of white space, and the case functions change ASCII
 * letters only, which leaves multi-byte UTF-8 intact. The double-quoted and single-quoted literals
 * pass their characters through one escaping routine, which asks a printability test whether to
 * write a character or its escape. Nothing here keeps state between calls, and views returned by
 * trimming point into the caller's text.
 */
#include "strutil/strutil.hpp"

#include <algorithm>
#include <cstdlib>

#include "strutil/html_escape.hpp"
#include "strutil/utf8.hpp"

#include <cstdio>

namespace sellbox::strutil {
namespace {

// Printable in the sense of the quoting rules: letters, marks, numbers,
// punctuation, symbols and the ASCII space; not controls, format characters,
// other spaces or private use.
bool isPrintableRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Covers the controls U+0080 to U+009F, the no-break space U+00A0 and the soft hyphen U+00AD.
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000)
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF)
    return false;
  // The two highest planes, from U+F0000 on, are private use.
  if (r >= 0xF0000) return false;
  return true;
}

// Appends `c` escaped for a literal quoted by `quote`.
void appendQuotedRune(std::string& out, char32_t c, char quote) {
  // Only the quote in use is escaped: a double quote inside a single-quoted literal stays bare,
  // and the reverse.
  if (c == static_cast<char32_t>(quote) || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
    return;
  }
  if (isPrintableRune(c)) {
    AppendRune(out, c);
    return;
  }
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  // The longest escape is \U with eight digits, 10 characters and the terminator, so 16 bytes
  // suffice.
  char buf[16];
  if (c < ' ' || c == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
  } else if (c < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
  }
  out += buf;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

// The result is a view into `s` and lives no longer than its text. For all-blank input `b` reaches
// `e` and the second loop does not run, giving an empty view.
std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

std::string FirstNonBlank(std::initializer_list<std::string_view> texts) {
  for (const std::string_view text : texts)
    if (!Blank(text)) return std::string(text);
  return {};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// substr cuts the length to what is there, so an `s` shorter than the prefix compares unequal and
// is not read past its end.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool ContainsNumber(std::string_view s, std::string_view number) {
  // find matches an empty text at offset 0, so without this check an empty number could count as
  // found.
  if (number.empty()) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // A match inside a longer number is passed over and the search goes on: in "port 14290, then
  // code 429." the match at offset 6 follows a "1" and is refused, the later one stands alone.
  for (std::size_t at = s.find(number); at != std::string_view::npos; at = s.find(number, at + 1)) {
    const std::size_t end = at + number.size();
    if ((at == 0 || !digit(s[at - 1])) && (end == s.size() || !digit(s[end]))) return true;
  }
  return false;
}

bool EqualFold(std::string_view a, std::string_view b) { return a.size() == b.size() && Lower(a) == Lower(b); }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // With an empty separator find would return `start` each time and the loop below would not end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  // N separators give N + 1 parts, empty ones included: "a,,b" gives "a", "", "b", and an empty
  // text gives one empty part.
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    // After trailing white space `i` is already at the end and `b` equals it, so no empty field is
    // added.
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string POSIXShellWord(std::string_view s) {
  const auto plain = [](unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
  };
  // Any byte of a multi-byte character is above 0x7F, so non-ASCII always quotes.
  if (!s.empty() && std::all_of(s.begin(), s.end(), [&](char c) { return plain(static_cast<unsigned char>(c)); })) {
    return std::string(s);
  }
  return POSIXShellQuote(s);
}

std::string POSIXShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, writes the quote within
      // double quotes and opens them again.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const Rune r = DecodeRune(s, i);
    // Size 0 marks an invalid sequence. Its first byte alone is written as \xNN and decoding
    // resumes at the next byte, so valid text after it survives.
    const size_t n = r.valid ? r.size : 0;
    if (n == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    // Multi-byte characters are copied without the printability test that QuotePrintable applies:
    // a no-break space stays as it is here.
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // One ASCII byte: escaped as any quoted character is.
    appendQuotedRune(out, c, '"');
    ++i;
  }
  out += "\"";
  return out;
}

std::string QuotePrintable(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (!r.valid) {
      char buf[8];
      // The cast prevents sign extension where char is signed; byte 0xFF would otherwise print as
      // more than two digits.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    appendQuotedRune(out, r.cp, '"');
    i += r.size;
  }
  out += "\"";
  return out;
}

std::string QuoteRune(char32_t c) {
  // Surrogates and values past the last code point have no UTF-8 form, so they are replaced before
  // quoting.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementRune;
  std::string out = "'";
  appendQuotedRune(out, c, '\'');
  out += "'";
  return out;
}

std::string EnvTrimmed(std::string_view name) {
  // getenv needs a terminated string, which a view does not promise, hence the copy. The null it
  // returns for an unset name must not reach Trim.
  const char* raw = std::getenv(std::string(name).c_str());
  return raw ? Trim(raw) : std::string();
}

std::string HTMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  // A single pass over the input means the ampersand of an inserted entity is not escaped a second
  // time.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace sellbox::strutil
