/*
 * Turns HTML character references in a text into the UTF-8 they stand for. One left-to-right pass
 * copies plain bytes and, at each "&", takes either the numeric path, which computes a code point
 * and checks it against the repair and invalid tables, or the name path, which searches the sorted
 * entity table. Text that forms no known reference is kept as written. Output is not scanned
 * again, so "&amp;lt;" becomes "&lt;" and stops there.
 */
#include <algorithm>
#include <cstring>

#include "docs/internal/html_entities.hpp"
#include "docs/structured_text.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::docs {
namespace {

using docs_internal::HTMLEntity;

const char* htmlEntityLookup(std::string_view name) {
  const HTMLEntity* begin = docs_internal::kHTMLEntities;
  const HTMLEntity* end = begin + docs_internal::kHTMLEntityCount;
  // The binary search relies on the table being sorted by bytes; an entry out of order could
  // become unfindable. Names are case-sensitive, and a trailing ";" is part of the name.
  const HTMLEntity* it = std::lower_bound(begin, end, name, [](const HTMLEntity& e, std::string_view n) {
    return std::string_view(e.Name) < n;
  });
  if (it != end && std::string_view(it->Name) == name) return it->Value;
  return nullptr;
}

void htmlAppendNumeric(std::string& out, std::string_view digits, bool hex) {
  // Anything past the last code point decodes the same, so larger values
  // are clamped rather than parsed.
  std::uint64_t num = 0;
  for (char c : digits) {
    // The caller passes checked digits only. Setting bit 0x20 lowers a letter, so both "F" and "f"
    // give 15.
    const int v = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    num = num * (hex ? 16 : 10) + static_cast<std::uint64_t>(v);
    if (num > 0x10FFFF) num = 0x110000;
  }
  // Repairs go first, so a code listed there gets its replacement even if a later test would also
  // catch it.
  for (std::size_t i = 0; i < docs_internal::kHTMLCharrefRepairCount; ++i) {
    if (docs_internal::kHTMLCharrefRepairs[i].Code == num) {
      out += docs_internal::kHTMLCharrefRepairs[i].Value;
      return;
    }
  }
  if ((num >= 0xD800 && num <= 0xDFFF) || num > 0x10FFFF) {
    out += strutil::kReplacementUTF8;
    return;
  }
  const char32_t* inv = docs_internal::kHTMLInvalidCodepoints;
  if (std::find(inv, inv + docs_internal::kHTMLInvalidCodepointCount, static_cast<char32_t>(num)) !=
      inv + docs_internal::kHTMLInvalidCodepointCount) {
    // Nothing is appended: the whole reference vanishes from the output.
    return;
  }
  strutil::AppendRune(out, static_cast<char32_t>(num));
}

bool htmlIsDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

}  // namespace

std::string decodeHTMLEntities(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    const std::size_t start = i + 1;
    if (start < s.size() && s[start] == '#') {
      // For "&#x41;" the digits "41" are read as hex and give "A". The closing ";" is optional and
      // is swallowed when present.
      bool hex = start + 1 < s.size() && (s[start + 1] == 'x' || s[start + 1] == 'X');
      std::size_t d = start + (hex ? 2 : 1);
      std::size_t e = d;
      while (e < s.size() && htmlIsDigit(s[e], hex)) ++e;
      if (e > d) {
        htmlAppendNumeric(out, s.substr(d, e - d), hex);
        if (e < s.size() && s[e] == ';') ++e;
        i = e;
        continue;
      }
      // "&#" without digits, or "&#x" without hex digits: no reference.
      out.push_back('&');
      i = start;
      continue;
    }
    // A name: up to 32 characters other than tab, LF, FF, blank, <, &, # and ;.
    std::size_t e = start;
    while (e < s.size() && e - start < 32) {
      const char c = s[e];
      if (c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';') break;
      ++e;
    }
    if (e == start) {
      out.push_back('&');
      i = start;
      continue;
    }
    // The ";" joins the name because the table distinguishes names with and without it; it may
    // come on top of the 32 characters.
    if (e < s.size() && s[e] == ';') ++e;
    const std::string_view ref = s.substr(start, e - start);
    if (const char* v = htmlEntityLookup(ref)) {
      out += v;
      i = e;
      continue;
    }
    // The longest known name that the text starts with; the rest stays.
    bool matched = false;
    // Prefixes are tried from long to short, down to two characters. "&notit;" fails as "notit;",
    // "notit" and "noti", then matches "not", which leaves "it;" as text.
    for (std::size_t x = ref.size() - 1; x > 1; --x) {
      if (const char* v = htmlEntityLookup(ref.substr(0, x))) {
        out += v;
        out.append(ref.substr(x));
        matched = true;
        break;
      }
    }
    if (!matched) {
      out.push_back('&');
      out.append(ref);
    }
    i = e;
  }
  return out;
}

}  // namespace sellbox::docs
