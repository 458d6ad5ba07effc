#include "strutil/utf8.hpp"

namespace sellbox::strutil {

namespace {

bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

Rune DecodeRune(std::string_view s, std::size_t pos) {
  const Rune invalid{};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !isCont(byte(1))) return invalid;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (byte(1) & 0x3F)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return invalid;
    const unsigned char b1 = byte(1);
    // The second byte's range excludes overlong forms (E0) and surrogates (ED).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || !isCont(byte(2))) return invalid;
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (byte(2) & 0x3F)), 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return invalid;
    const unsigned char b1 = byte(1);
    // Likewise overlong forms (F0) and code points past U+10FFFF (F4).
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !isCont(byte(2)) || !isCont(byte(3))) return invalid;
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                                  (byte(3) & 0x3F)),
            4, true};
  }
  return invalid;
}

void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t ValidUTF8Prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Rune r = DecodeRune(s, i);
    if (!r.valid) break;
    i += r.size;
  }
  return i;
}

bool ValidUTF8(std::string_view s) { return ValidUTF8Prefix(s) == s.size(); }

std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      out.append(kReplacementUTF8);
    }
    i += r.size;
  }
  return out;
}

std::string TruncateUTF8(std::string_view s, std::size_t max_bytes) {
  std::size_t end = 0;
  while (end < s.size()) {
    const Rune r = DecodeRune(s, end);
    if (!r.valid || end + r.size > max_bytes) break;
    end += r.size;
  }
  return std::string(s.substr(0, end));
}

bool IsSpaceRune(char32_t cp) {
  switch (cp) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case U'\u0085': case U'\u00A0': case U'\u1680': case U'\u2028': case U'\u2029':
    case U'\u202F': case U'\u205F': case U'\u3000':
      return true;
    default:
      return cp >= U'\u2000' && cp <= U'\u200A';
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Rune r = DecodeRune(s, begin);
    if (!r.valid || !IsSpaceRune(r.cp)) break;
    begin += r.size;
  }
  // Trailing space is trimmed from the back. An ASCII byte is always a
  // character of its own. So is a valid character found by stepping back
  // over its continuation bytes: a forward scan, which takes an invalid
  // byte alone, always lands on a lead byte, never inside a valid
  // character. Invalid bytes at the back are left to the forward scan, as a
  // backward one cannot tell how they group.
  for (std::size_t back = s.size(); back > begin;) {
    const auto c = static_cast<unsigned char>(s[back - 1]);
    if (c < 0x80) {
      if (!IsSpaceRune(c)) return s.substr(begin, back - begin);
      --back;
      continue;
    }
    std::size_t lead = back - 1;
    while (lead > begin && back - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    const Rune r = DecodeRune(s, lead);
    if (!r.valid || lead + r.size != back) break;
    if (!IsSpaceRune(r.cp)) return s.substr(begin, back - begin);
    back = lead;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    i += r.size;
    if (!r.valid || !IsSpaceRune(r.cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).size;
  return n;
}

std::string RunePrefix(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < s.size() && seen < count; ++seen) i += DecodeRune(s, i).size;
  return std::string(s.substr(0, i));
}

std::vector<std::string> SpaceFields(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (r.valid && IsSpaceRune(r.cp)) {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

}  // namespace sellbox::strutil
