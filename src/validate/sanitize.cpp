/*
 * Walks the text from left to right and copies the pieces that may stay into a new string.
 * SanitizeForTerminal steps over a whole escape sequence before it decodes a code point, so the
 * printable tail of a sequence goes with its ESC. StripSpoofingCharacters only decodes and
 * filters.
 */
#include "validate/sanitize.hpp"

#include "validate/internal/text.hpp"

namespace sellbox::validate {

namespace in = validate_internal;

namespace {

// Bytes of the escape sequence that starts at `at` (t[at] == ESC).
std::size_t skipEscapeSequence(std::string_view t, std::size_t at) {
  if (at + 1 >= t.size()) return 1;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
  if (t[at + 1] == '[') {
    // For ESC [31m at offset 0, i starts at 2, passes the digits to 4 and takes the final m,
    // giving 5. Without a final byte, only the bytes matched so far are skipped.
    std::size_t i = at + 2;
    while (i < t.size() && byte(i) >= 0x30 && byte(i) <= 0x3F) ++i;
    while (i < t.size() && byte(i) >= 0x20 && byte(i) <= 0x2F) ++i;
    if (i < t.size() && byte(i) >= 0x40 && byte(i) <= 0x7E) ++i;
    return i - at;
  }
  if (t[at + 1] == ']') {
    for (std::size_t i = at + 2; i < t.size(); ++i) {
      if (t[i] == '\x07') return i + 1 - at;
      if (t[i] == '\x1b' && i + 1 < t.size() && t[i + 1] == '\\') return i + 2 - at;
    }
    // With no terminator, the rest of the text counts as part of the sequence.
    return t.size() - at;
  }
  return 2;
}

// ESC (0x1B) is absent from these ranges because SanitizeForTerminal has already consumed it.
bool dropped(char32_t cp) {
  return cp <= 0x08 || (cp >= 0x0B && cp <= 0x1A) || (cp >= 0x1C && cp <= 0x1F) || cp == 0x7F ||
         in::IsDangerousRune(cp);
}

}  // namespace

std::string SanitizeForTerminal(std::string_view text) {
  if (text.empty()) return {};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      i += skipEscapeSequence(text, i);
      continue;
    }
    const in::Rune r = in::DecodeRune(text, i);
    if (!dropped(r.cp)) {
      if (!r.valid) {
        in::AppendRune(out, in::kReplacement);
      } else {
        out.append(text.substr(i, r.size));
      }
    }
    i += r.size;
  }
  return out;
}

std::string StripSpoofingCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const in::Rune r = in::DecodeRune(text, i);
    if (!r.valid || !in::IsDangerousRune(r.cp)) out.append(text.substr(i, r.size));
    i += r.size;
  }
  return out;
}

}  // namespace sellbox::validate
