// The held secrets and the multi-pattern search that masks them. The one
// idea: every form of every secret is at least `stride` + 3 bytes long, so
// any occurrence covers one of the four-byte windows taken every `stride`
// bytes, and only those windows are hashed and looked up.
#include "errors/secrets.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errors/text.hpp"
#include "strutil/base64.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::errors {
namespace {

// Every form of every secret, found in one pass over a text. Every form is
// at least `minLength` bytes long, so an occurrence covers a four-byte window
// at a multiple of `stride` (minLength - 3): only those windows are hashed
// into a bit filter, and only a hit looks the window up among every window
// of every form and compares the forms it may belong to. A text without any
// secret costs a load, a multiply and a bit test per `stride` bytes.
struct SecretMatcher {
  static constexpr unsigned kFilterBits = 17;
  struct Window {
    std::uint32_t form;
    std::uint32_t offset;  // of the window in the form
  };
  std::vector<std::string> forms;
  // Whether a form may be found broken by white space (see
  // kMinSpacedSecretLength); the others only as written or escaped, or
  // broken by invisible characters.
  std::vector<bool> spaced;
  std::vector<std::uint64_t> filter = std::vector<std::uint64_t>((1u << kFilterBits) / 64, 0);
  std::unordered_map<std::uint32_t, std::vector<Window>> windows;
  std::size_t maxLength = 0;
  // Every pair of bytes that stand next to each other in a form that may be
  // broken by white space: white space between two bytes that are no such
  // pair breaks no secret.
  std::vector<std::uint64_t> pairs = std::vector<std::uint64_t>(65536 / 64, 0);
  bool adjacent(unsigned char a, unsigned char b) const {
    const unsigned k = (unsigned{a} << 8) | b;
    return (pairs[k >> 6] >> (k & 63)) & 1u;
  }
  std::size_t stride = 1;

  static std::uint32_t windowAt(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static std::uint32_t slot(std::uint32_t window) { return (window * 0x9E3779B1u) >> (32 - kFilterBits); }
  bool mayHold(std::uint32_t window) const {
    const std::uint32_t s = slot(window);
    return (filter[s >> 6] >> (s & 63)) & 1u;
  }

  // `all`: at least four bytes each; `spacedForms`: one flag for each.
  SecretMatcher(std::vector<std::string> all, std::vector<bool> spacedForms)
      : forms(std::move(all)), spaced(std::move(spacedForms)) {
    std::size_t minLength = SIZE_MAX;
    for (std::uint32_t i = 0; i < forms.size(); ++i) {
      const std::string& form = forms[i];
      for (std::uint32_t at = 0; at + 4 <= form.size(); ++at) {
        const std::uint32_t window = windowAt(form.data() + at);
        const std::uint32_t s = slot(window);
        filter[s >> 6] |= std::uint64_t{1} << (s & 63);
        windows[window].push_back({i, at});
      }
      for (std::size_t at = 0; spaced[i] && at + 1 < form.size(); ++at) {
        const unsigned k = (unsigned{static_cast<unsigned char>(form[at])} << 8) |
                           static_cast<unsigned char>(form[at + 1]);
        pairs[k >> 6] |= std::uint64_t{1} << (k & 63);
      }
      maxLength = std::max(maxLength, form.size());
      minLength = std::min(minLength, form.size());
    }
    if (!forms.empty()) stride = minLength - 3;
  }

  // The byte ranges [start, end) of `text` that occurrences of a form cover,
  // those that overlap or touch merged, in order. Only occurrences that
  // start before `before`, and that `accept` (form index, start, end) takes,
  // count.
  template <typename Accept>
  void find(std::string_view text, std::size_t before, std::vector<std::pair<std::size_t, std::size_t>>& out,
            Accept&& accept) const {
    out.clear();
    const std::size_t n = text.size();
    if (before == 0) return;
    // The last window of an occurrence starting before `before` begins
    // before before + maxLength - 4.
    const std::size_t windowEnd = std::min(n, before - 1 + maxLength);
    for (std::size_t i = 0; i + 4 <= windowEnd; i += stride) {
      const std::uint32_t window = windowAt(text.data() + i);
      if (!mayHold(window)) continue;
      const auto hit = windows.find(window);
      if (hit == windows.end()) continue;
      for (const Window& w : hit->second) {
        if (w.offset > i) continue;
        const std::size_t start = i - w.offset;
        const std::string& form = forms[w.form];
        if (start >= before || start + form.size() > n) continue;
        if (text.compare(start, form.size(), form) == 0 && accept(w.form, start, start + form.size())) {
          out.emplace_back(start, start + form.size());
        }
      }
    }
    if (out.size() < 2) return;
    // One occurrence is met through each of its sampled windows. Those
    // that only touch stay apart here: in a text read with its white space
    // taken out they may not touch as written.
    std::sort(out.begin(), out.end());
    std::size_t kept = 0;
    for (std::size_t k = 1; k < out.size(); ++k) {
      if (out[k].first < out[kept].second) {
        out[kept].second = std::max(out[kept].second, out[k].second);
      } else {
        out[++kept] = out[k];
      }
    }
    out.resize(kept + 1);
  }
};

struct SecretRegistry {
  std::shared_mutex mu;
  std::vector<std::string> values;
  std::vector<bool> spaced;  // one for each value
  // Built from `values` when first needed after a change.
  std::shared_ptr<const SecretMatcher> matcher;
  // Lets every masking call skip the lock while nothing is registered.
  std::atomic<bool> any{false};
};

// Never destroyed: a record logged while the process exits may still mask.
SecretRegistry& secretRegistry() {
  static SecretRegistry* r = new SecretRegistry();
  return *r;
}

// The current matcher, or none while nothing is registered.
std::shared_ptr<const SecretMatcher> currentMatcher() {
  SecretRegistry& r = secretRegistry();
  if (!r.any.load(std::memory_order_acquire)) return nullptr;
  {
    std::shared_lock lock(r.mu);
    if (r.matcher) return r.matcher;
  }
  std::unique_lock lock(r.mu);
  if (!r.matcher && !r.values.empty()) r.matcher = std::make_shared<const SecretMatcher>(r.values, r.spaced);
  return r.matcher;
}

// A text as its reader may take it: each escape of a URL (`%XX`, either
// case), of JSON (`\uXXXX` with surrogate pairs, `\"`, `\/` and the other
// one-character escapes) and of HTML (`&#NN;`, `&#xNN;`, with or without the
// semicolon, and the named `&amp;`, `&lt;`, `&gt;`, `&quot;`, `&apos;`)
// read as the bytes it stands for, in one left-to-right pass, so that a
// secret spelled with any of its bytes escaped, in any mix, reads as itself.
// What decodes to no text (a lone surrogate, a code point past U+10FFFF)
// reads as U+FFFD.
constexpr std::size_t kIncompleteEscape = SIZE_MAX;
// More digits than this in an entity is no entity (its leading zeros are
// bounded, so a cut text holds back a bounded tail).
constexpr std::size_t kMaxEntityDigits = 10;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::size_t putRune(char32_t cp, char (&out)[4]) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = strutil::kReplacementRune;
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// `count` hex digits at `at`: their value, -1 when one is no hex digit, or
// -2 when the text ends first after hex digits only.
long hexRun(std::string_view text, std::size_t at, std::size_t count) {
  long v = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (at + k >= text.size()) return -2;
    const int h = hexDigit(text[at + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The escape at `p` (an introducer): its length in `text`, with the bytes
// it stands for in `out`; 0 when it is none; kIncompleteEscape when the text
// ends inside what may still become one and more text is to come.
std::size_t escapeAt(std::string_view text, std::size_t p, bool final, char (&out)[4], std::size_t& outLen) {
  const std::size_t n = text.size();
  const std::size_t incomplete = final ? 0 : kIncompleteEscape;
  if (text[p] == '%') {
    const long v = hexRun(text, p + 1, 2);
    if (v == -2) return incomplete;
    if (v < 0) return 0;
    out[0] = static_cast<char>(v);
    outLen = 1;
    return 3;
  }
  if (text[p] == '\\') {
    if (p + 1 >= n) return incomplete;
    static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
    if (const std::size_t k = kFrom.find(text[p + 1]); k != std::string_view::npos) {
      out[0] = kTo[k];
      outLen = 1;
      return 2;
    }
    if (text[p + 1] != 'u') return 0;
    const long hi = hexRun(text, p + 2, 4);
    if (hi == -2) return incomplete;
    if (hi < 0) return 0;
    if (hi >= 0xD800 && hi < 0xDC00) {
      // A high surrogate reads with the low one that follows it.
      const std::string_view tail = text.substr(p + 6, 2);
      if (tail.size() < 2 && std::string_view("\\u").starts_with(tail) && !final) return kIncompleteEscape;
      if (tail == "\\u") {
        const long lo = hexRun(text, p + 8, 4);
        if (lo == -2 && !final) return kIncompleteEscape;
        if (lo >= 0xDC00 && lo < 0xE000) {
          outLen = putRune(0x10000 + ((static_cast<char32_t>(hi) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00),
                           out);
          return 12;
        }
      }
    }
    outLen = putRune(static_cast<char32_t>(hi), out);
    return 6;
  }
  // '&'
  if (p + 1 >= n) return incomplete;
  if (text[p + 1] != '#') {
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
    const std::string_view rest = text.substr(p + 1, 5);
    for (const auto& [name, ch] : kNamed) {
      if (rest.starts_with(name)) {
        out[0] = ch;
        outLen = 1;
        return 1 + name.size();
      }
      if (rest.size() < name.size() && name.starts_with(rest) && !final) return kIncompleteEscape;
    }
    return 0;
  }
  std::size_t at = p + 2;
  const bool hex = at < n && (text[at] == 'x' || text[at] == 'X');
  if (hex) ++at;
  const std::size_t digitsStart = at;
  char32_t cp = 0;
  while (at < n && at - digitsStart <= kMaxEntityDigits) {
    const int d = hex ? hexDigit(text[at]) : (text[at] >= '0' && text[at] <= '9' ? text[at] - '0' : -1);
    if (d < 0) break;
    cp = std::min<char32_t>(cp * (hex ? 16 : 10) + static_cast<char32_t>(d), 0x110000);
    ++at;
  }
  if (at - digitsStart > kMaxEntityDigits) return 0;
  // The digits (or the semicolon after them) may go on in the next piece.
  if (at >= n) return incomplete;
  if (at == digitsStart) return 0;
  if (text[at] == ';') ++at;
  outLen = putRune(cp, out);
  return at - p;
}

// One escape met: text bytes [src, src + srcLen) read as the decoded bytes
// [dec, dec + decLen).
struct Escape {
  std::size_t src;
  std::size_t dec;
  std::uint16_t srcLen;
  std::uint16_t decLen;
  // White space (or '+') read as nothing: only a spaced form may be found
  // across it.
  bool spaced;
};

struct Decoded {
  std::string_view text;  // the decoded bytes: `buffer`, or the source itself when it held no escape
  std::string buffer;
  std::vector<Escape> escapes;
  std::size_t end = 0;  // source bytes read; short of the whole at an escape the next piece may complete
  bool escapesAgain = false;  // an escape read as '%', '\\' or '&' that begins an escape in the decoded text

  // Where the unit holding decoded byte `d` starts and ends in the source
  // (for `d` at the end of the decoded bytes, `end`).
  std::size_t sourceStart(std::size_t d) const {
    auto it = std::upper_bound(escapes.begin(), escapes.end(), d,
                               [](std::size_t v, const Escape& e) { return v < e.dec; });
    if (it == escapes.begin()) return d;
    const Escape& e = *--it;
    if (d < e.dec + e.decLen) return e.src;
    return e.src + e.srcLen + (d - e.dec - e.decLen);
  }
  std::size_t sourceEnd(std::size_t d) const {
    auto it = std::upper_bound(escapes.begin(), escapes.end(), d,
                               [](std::size_t v, const Escape& e) { return v < e.dec; });
    if (it != escapes.begin()) {
      const Escape& e = *std::prev(it);
      if (d < e.dec + e.decLen) return e.src + e.srcLen;
    }
    return sourceStart(d) + 1;
  }
};

// Characters that draw nothing: the format characters (Unicode Cf: the soft
// hyphen, zero-width space and joiners, direction marks and isolates, the
// word joiner and invisible operators, the byte-order mark, tags) and the
// other zero-width fillers and selectors. Between two bytes of a secret they
// leave it shown whole, so they never break one.
bool isHiddenRune(char32_t cp) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
      {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
  };
  for (const auto& [lo, hi] : kRanges) {
    if (cp < lo) return false;
    if (cp <= hi) return true;
  }
  return false;
}

// Bytes that may begin an escape ('%', '\\', '&'), a white-space
// character (ASCII, or the lead byte of a Unicode one: U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), the
// '+' that stands for a blank in a form-encoded text, or a hidden character
// (the lead bytes of isHiddenRune's ranges).
struct SpecialBytes {
  bool at[256] = {};
  constexpr SpecialBytes() {
    for (const unsigned char c : {'%', '\\', '&', '+', ' ', '\t', '\n', '\v', '\f', '\r'}) at[c] = true;
    for (const unsigned char c : {0xC2, 0xCD, 0xD8, 0xDB, 0xDC, 0xE0, 0xE1, 0xE2, 0xE3, 0xEF, 0xF0, 0xF3}) at[c] = true;
  }
};
constexpr SpecialBytes kSpecialBytes;

// The bytes after a run of white space that may still go on to a byte of a
// form: an escape, a '+', or (past the longest run read as one) more white
// space.
struct BreakAfterBytes {
  bool at[256] = {};
  constexpr BreakAfterBytes() {
    for (const unsigned char c : {'%', '\\', '&', '+', ' ', '\t', '\n', '\v', '\f', '\r'}) at[c] = true;
    for (const unsigned char c : {0xC2, 0xE1, 0xE2, 0xE3}) at[c] = true;
  }
};
constexpr BreakAfterBytes kBreakAfter;

// The next byte at or after `from` that kSpecialBytes flags (passing over
// some that cannot begin a separator). Sixteen bytes are looked at a time,
// their flags kept as bits for the calls that follow.
struct SpecialScan {
  std::string_view text;
  std::size_t base = 0;     // of the block whose flags `bits` holds
  std::uint32_t bits = 0;   // bit k: byte base + k is special
  bool loaded = false;

  // `more`: the byte after the sixteen may be read too.
  static std::uint32_t flagsOf(const unsigned char* p, bool more) {
    using Bytes = unsigned char __attribute__((vector_size(16)));
    Bytes v;
    std::memcpy(&v, p, sizeof v);
    Bytes hit = (v == ' ') | (static_cast<Bytes>(v - '%') < 2) | (v == '+') | (v == '\\') |
                (static_cast<Bytes>(v - 9) < 5);
    std::uint64_t high[2];
    const Bytes top = v & 0x80;
    std::memcpy(high, &top, sizeof high);
    if ((high[0] | high[1]) != 0) {
      // Full-width punctuation and emoji share their lead bytes with hidden
      // characters: their second byte tells them apart (maySeparate).
      Bytes wide = (v == 0xEF) | (v == 0xF0);
      if (more) {
        Bytes second;
        std::memcpy(&second, p + 1, sizeof second);
        wide = ((v == 0xEF) & ((second == 0xB8) | (second == 0xBB) | (static_cast<Bytes>(second - 0xBE) < 2))) |
               ((v == 0xF0) & ((second == 0x91) | (second == 0x93) | (second == 0x9B) | (second == 0x9D)));
      }
      hit |= (v == 0xC2) | (v == 0xCD) | (v == 0xD8) | (static_cast<Bytes>(v - 0xDB) < 2) |
             (static_cast<Bytes>(v - 0xE0) < 4) | wide | (v == 0xF3);
    }
    std::uint64_t words[2];
    std::memcpy(words, &hit, sizeof words);
    static_assert(std::endian::native == std::endian::little, "the first byte is the lowest of a word");
    // One bit a byte: 0xFF or 0 in each byte, gathered into the top byte.
    constexpr std::uint64_t kLow = 0x0101010101010101u, kGather = 0x0102040810204080u;
    const auto gather = [](std::uint64_t w) { return static_cast<std::uint32_t>(((w & kLow) * kGather) >> 56); };
    return gather(words[0]) | (gather(words[1]) << 8);
  }

  std::size_t next(std::size_t from) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (;;) {
      if (loaded && from >= base && from < base + 16) {
        const std::uint32_t left = bits & (~0u << (from - base));
        if (left != 0) return base + static_cast<std::size_t>(std::countr_zero(left));
        from = base + 16;
      }
      if (from + 16 > n) break;
      base = from;
      bits = flagsOf(p + from, from + 16 < n);
      loaded = true;
    }
    for (; from < n; ++from) {
      if (kSpecialBytes.at[p[from]]) return from;
    }
    return std::string_view::npos;
  }
};

// A percent-encoded lead byte at `p` (its "%XX" read into `unit`) with the
// continuation bytes that follow it percent-encoded too, when together they
// spell one separator character (white space or a hidden one, such as
// "%E2%80%8B"): the escapes' length, the character in `unit`. Otherwise 3,
// the lead byte alone; kIncompleteEscape when the text ends inside the
// escapes and more is to come.
std::size_t percentCharacterAt(std::string_view text, std::size_t p, bool final, char (&unit)[4],
                               std::size_t& unitLen);

// What a character does between two bytes of a secret: nothing, break it
// the way white space does, or hide inside it.
enum class Separator : std::uint8_t { None, Space, Hidden };

Separator separatorOf(const char* unit, std::size_t len) {
  const strutil::Rune rune = strutil::DecodeRune(std::string_view(unit, len), 0);
  if (!rune.valid || rune.size != len) return Separator::None;
  if (strutil::IsSpaceRune(rune.cp)) return Separator::Space;
  return isHiddenRune(rune.cp) ? Separator::Hidden : Separator::None;
}

std::size_t percentCharacterAt(std::string_view text, std::size_t p, bool final, char (&unit)[4],
                               std::size_t& unitLen) {
  const auto lead = static_cast<unsigned char>(unit[0]);
  if (unitLen != 1 || !kSpecialBytes.at[lead] || lead < 0x80) return 3;
  const std::size_t need = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char bytes[4] = {unit[0]};
  for (std::size_t k = 1; k < need; ++k) {
    const std::size_t at = p + 3 * k;
    if (at >= text.size()) return final ? 3 : kIncompleteEscape;
    if (text[at] != '%') return 3;
    const long v = hexRun(text, at + 1, 2);
    if (v == -2) return final ? 3 : kIncompleteEscape;
    if (v < 0x80 || v > 0xBF) return 3;
    bytes[k] = static_cast<char>(v);
  }
  if (separatorOf(bytes, need) == Separator::None) return 3;
  std::memcpy(unit, bytes, need);
  unitLen = need;
  return 3 * need;
}

// Whether a character that begins with bytes `lead` and `second` may be
// white space or hidden: most text with the same lead bytes (full-width
// punctuation, emoji) is told apart at its second byte.
bool maySeparate(unsigned char lead, unsigned char second) {
  switch (lead) {
    case 0xC2: return second == 0x85 || second == 0xA0 || second == 0xAD;
    case 0xCD: return second == 0x8F;
    case 0xD8: return second <= 0x85 || second == 0x9C;
    case 0xDB: return second == 0x9D;
    case 0xDC: return second == 0x8F;
    case 0xE0: return second == 0xA2 || second == 0xA3;
    case 0xE1: return second == 0x85 || second == 0x9A || second == 0x9E || second == 0xA0;
    case 0xE2: return second == 0x80 || second == 0x81;
    case 0xE3: return second == 0x80 || second == 0x85;
    case 0xEF: return second == 0xB8 || second == 0xBB || second == 0xBE || second == 0xBF;
    case 0xF0: return second == 0x91 || second == 0x93 || second == 0x9B || second == 0x9D;
    case 0xF3: return second == 0xA0;
    default: return false;
  }
}

// The run of separators (white space and hidden characters, or one '+') at `p`: its
// length in bytes; 0 when none starts there; kIncompleteEscape when the
// text ends inside a character that may be one and more text is to come.
// `visible` tells whether the run holds any but hidden characters.
std::size_t spaceRunAt(std::string_view text, std::size_t p, bool final, bool& visible) {
  std::size_t at = p;
  visible = false;
  // A longer run is read as several (the length of each must fit an Escape).
  while (at < text.size() && at - p < 0xFFF0) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      // A '+' is a unit of its own: one inside a secret is kept by its
      // neighbours while white space beside it is read out.
      if (c == '+') {
        if (at == p) {
          visible = true;
          ++at;
        }
        break;
      }
      if (c != ' ' && (c < '\t' || c > '\r')) break;
      visible = true;
      ++at;
      continue;
    }
    if (!kSpecialBytes.at[c]) break;
    if (at + 1 < text.size() && !maySeparate(c, static_cast<unsigned char>(text[at + 1]))) break;
    const std::size_t need = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (at + need > text.size()) {
      if (!final) return kIncompleteEscape;
      break;
    }
    const Separator kind = separatorOf(text.data() + at, need);
    if (kind == Separator::None) break;
    visible = visible || kind == Separator::Space;
    at += need;
  }
  return at - p;
}

// White space, as written or escaped (and '+'), reads as nothing wherever it
// may break a secret that may be found so (between two bytes that stand
// together in one of `m`'s spaced forms, or before an escape or the end of a
// piece that more text follows): a secret broken across lines or by blanks
// is still itself, and still is once a display folds the break into one
// blank. A hidden character reads as nothing wherever it stands after a byte.
void decode(const SecretMatcher& m, std::string_view text, bool final, Decoded& d) {
  d.escapes.clear();
  d.buffer.clear();
  d.end = text.size();
  d.escapesAgain = false;
  std::size_t pos = 0;
  SpecialScan scan{text};
  for (std::size_t p = scan.next(0); p != std::string_view::npos;) {
    const char c = text[p];
    // The common case first: one ASCII white-space byte (or '+') between
    // two plain bytes that no form joins.
    if ((c == ' ' || c == '+' || (c >= '\t' && c <= '\r')) && p > pos && p + 1 < text.size()) {
      const auto before = static_cast<unsigned char>(text[p - 1]);
      const auto after = static_cast<unsigned char>(text[p + 1]);
      const bool special = kSpecialBytes.at[after] &&
                           (after < 0x80 || p + 2 >= text.size() ||
                            maySeparate(after, static_cast<unsigned char>(text[p + 2])));
      if (!special && !m.adjacent(before, after)) {
        p = scan.next(p + 2);
        continue;
      }
    }
    char unit[4];
    std::size_t unitLen = 0;
    bool visible = false;
    const bool escape = c == '%' || c == '\\' || c == '&';
    std::size_t len = escape ? escapeAt(text, p, final, unit, unitLen) : spaceRunAt(text, p, final, visible);
    if (c == '%' && len == 3) len = percentCharacterAt(text, p, final, unit, unitLen);
    if (len == kIncompleteEscape) {
      d.end = p;
      break;
    }
    if (len == 0) {
      p = scan.next(p + 1);
      continue;
    }
    const bool raw = !escape;
    const Separator kind =
        raw ? (visible ? Separator::Space : Separator::Hidden) : separatorOf(unit, unitLen);
    bool spaced = false;
    if (kind != Separator::None) {
      // The bytes around it, as read; after it, what may be an escape or
      // more white space counts as a byte of a form.
      bool breaks = false;
      if (p > pos || !d.buffer.empty()) {
        if (kind == Separator::Hidden) {
          breaks = true;
        } else {
          const auto before = static_cast<unsigned char>(p > pos ? text[p - 1] : d.buffer.back());
          breaks = !final;
          if (p + len < text.size()) {
            const auto after = static_cast<unsigned char>(text[p + len]);
            // A '+' is judged by the very bytes around it (white space or
            // an escape after it is judged by its own neighbours).
            breaks = (c != '+' && kBreakAfter.at[after]) || m.adjacent(before, after);
          }
          spaced = breaks;
        }
      }
      if (breaks) {
        unitLen = 0;
      } else if (raw) {
        p = scan.next(p + len);
        continue;
      }
    }
    if (d.escapes.empty()) d.buffer.reserve(text.size());
    d.buffer.append(text.substr(pos, p - pos));
    d.escapes.push_back({p, d.buffer.size(), static_cast<std::uint16_t>(len),
                         static_cast<std::uint16_t>(unitLen), spaced});
    d.buffer.append(unit, unitLen);
    pos = p + len;
    p = scan.next(pos);
  }
  if (d.escapes.empty()) {
    d.text = text.substr(0, d.end);
    return;
  }
  d.buffer.append(text.substr(pos, d.end - pos));
  d.text = d.buffer;
  for (const Escape& e : d.escapes) {
    if (e.decLen != 1) continue;
    const char c = d.buffer[e.dec];
    if (c != '%' && c != '\\' && c != '&') continue;
    char unit[4];
    std::size_t unitLen = 0;
    if (escapeAt(d.text, e.dec, final, unit, unitLen) != 0) {
      d.escapesAgain = true;
      break;
    }
  }
}

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// Sorted ranges with those that overlap or touch made one.
void mergeRanges(Ranges& ranges) {
  if (ranges.size() < 2) return;
  std::sort(ranges.begin(), ranges.end());
  std::size_t kept = 0;
  for (std::size_t k = 1; k < ranges.size(); ++k) {
    if (ranges[k].first <= ranges[kept].second) {
      ranges[kept].second = std::max(ranges[kept].second, ranges[k].second);
    } else {
      ranges[++kept] = ranges[k];
    }
  }
  ranges.resize(kept + 1);
}

// A text read back again, as long as an escape stood for an escape's
// first character (an entity or a percent-encoding inside JSON text that
// escapes '&' or '%', as JSON written for HTML does; JSON text quoted inside
// JSON), up to this many times.
constexpr std::size_t kDecodeLevels = 3;

// Whether a text is all there is, or the start of one that may go on.
enum class TextEnd { Open, Final };

// The source ranges that forms of a secret cover in `text`, read as written
// and with its escapes read back; only occurrences that start before what
// `text` may still be extended by count unless its end is final. `complete`
// gets the source offset before which every occurrence is known.
void findInText(const SecretMatcher& m, std::string_view text, TextEnd end, Ranges& out, std::size_t& complete) {
  const bool final = end == TextEnd::Final;
  // Reused: a text is read a window at a time, so these stay small and warm.
  thread_local Decoded levels[kDecodeLevels];
  thread_local Ranges found;
  const std::size_t n = text.size();
  const auto bound = [&](std::size_t size) { return final ? size : (size >= m.maxLength ? size - m.maxLength + 1 : 0); };
  out.clear();
  complete = final ? n : bound(n);
  std::size_t depth = 0;
  // Where decoded byte `d` of level `k` starts and ends in `text`.
  const auto startOf = [&](std::size_t k, std::size_t d) {
    for (std::size_t j = k + 1; j-- > 0;) d = levels[j].sourceStart(d);
    return d;
  };
  const auto endOf = [&](std::size_t k, std::size_t d) {
    std::size_t e = levels[k].sourceEnd(d);
    for (std::size_t j = k; j-- > 0;) e = levels[j].sourceEnd(e - 1);
    return e;
  };
  // Whether decoded bytes [s, e) of level `k` hold white space read as
  // nothing, at that level or any below it.
  const auto crossesSpace = [&](std::size_t k, std::size_t s, std::size_t e) {
    for (std::size_t j = k + 1; j-- > 0;) {
      const std::vector<Escape>& escapes = levels[j].escapes;
      auto it = std::upper_bound(escapes.begin(), escapes.end(), s,
                                 [](std::size_t v, const Escape& esc) { return v < esc.dec; });
      for (; it != escapes.end() && it->dec < e; ++it) {
        if (it->spaced) return true;
      }
      if (j == 0) break;
      const std::size_t below = levels[j].sourceStart(s);
      e = levels[j].sourceEnd(e - 1);
      s = below;
    }
    return false;
  };
  for (std::string_view reading = text; depth < kDecodeLevels; ++depth) {
    Decoded& level = levels[depth];
    decode(m, reading, final, level);
    if (level.escapes.empty() && level.end == reading.size()) break;
    const std::size_t levelComplete = bound(level.text.size());
    // A form too short to be told from words broken apart is taken only
    // where no white space was read out of it.
    m.find(level.text, levelComplete, found, [&](std::uint32_t form, std::size_t start, std::size_t end) {
      return m.spaced[form] || !crossesSpace(depth, start, end);
    });
    for (const auto& [start, end] : found) out.emplace_back(startOf(depth, start), endOf(depth, end - 1));
    if (!final) complete = std::min(complete, startOf(depth, levelComplete));
    if (!level.escapesAgain) {
      ++depth;
      break;
    }
    reading = level.text;
  }
  // As written: a secret whose own bytes look like an escape, or one that
  // an escape-like run before it would swallow, is still itself.
  m.find(text, bound(n), found, [](std::uint32_t, std::size_t, std::size_t) { return true; });
  out.insert(out.end(), found.begin(), found.end());
  mergeRanges(out);
}

// Passes `text` to `emit` in pieces, with every spelling of a secret
// replaced by the marker (overlapping or touching ones become one marker),
// and returns how many bytes of `text` it took. At a final end all of them;
// otherwise it stops where a secret could begin that runs past the end of
// `text`, and before a masked range that such a secret could still extend,
// so the caller keeps that tail for the next piece and the pieces mask as
// the whole text would.
template <typename Emit>
std::size_t maskWindow(const SecretMatcher& m, std::string_view text, TextEnd end, Emit&& emit) {
  thread_local Ranges ranges;
  std::size_t taken = 0;
  findInText(m, text, end, ranges, taken);
  if (end == TextEnd::Open) {
    // The last range starting before the cut may go on past it.
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
      if (it->first >= taken) continue;
      if (it->second >= taken) taken = it->first;
      break;
    }
  }
  std::size_t pos = 0;
  for (const auto& [start, end] : ranges) {
    if (start >= taken) break;
    if (start > pos) emit(text.substr(pos, start - pos));
    emit(kRedactedMarker);
    pos = end;
  }
  if (taken > pos) emit(text.substr(pos, taken - pos));
  return taken;
}

// A long text is masked a window at a time, each window handing its
// untaken tail to the next, as a stream of pieces would: the decoded copy
// stays the size of a window.
constexpr std::size_t kMaskWindow = 64 * 1024;

template <typename Emit>
std::size_t maskPieces(const SecretMatcher& m, std::string_view text, TextEnd end, Emit&& emit) {
  const std::size_t n = text.size();
  std::size_t pos = 0;
  std::size_t size = kMaskWindow;
  for (;;) {
    const bool last = n - pos <= size;
    const std::size_t taken =
        maskWindow(m, text.substr(pos, std::min(size, n - pos)), last ? end : TextEnd::Open, emit);
    if (last) return pos + taken;
    if (taken == 0) {
      // One run of touching secrets fills the window: widen it.
      size *= 2;
      continue;
    }
    pos += taken;
    size = kMaskWindow;
  }
}

// The value as a reply or an error may re-encode it: standard and URL-safe
// Base64 (padded or not) and hexadecimal in either case.
std::vector<std::string> secretReencoded(std::string_view value) {
  static constexpr char kLowerHex[] = "0123456789abcdef";
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string lower, upper;
  lower.reserve(value.size() * 2);
  upper.reserve(value.size() * 2);
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    lower += kLowerHex[c >> 4];
    lower += kLowerHex[c & 0xF];
    upper += kUpperHex[c >> 4];
    upper += kUpperHex[c & 0xF];
  }
  std::string standard = strutil::Base64Encode(value);
  std::string urlSafe = strutil::Base64URLEncode(value);
  std::string unpadded = standard.substr(0, standard.find('='));
  std::string urlPadded = urlSafe + std::string(standard.size() - unpadded.size(), '=');
  return {std::move(standard), std::move(unpadded), std::move(urlSafe), std::move(urlPadded), std::move(lower),
          std::move(upper)};
}

// What withoutSeparators takes out of a text besides hidden characters.
enum class Separators { Hidden, HiddenAndSpace };

// `text` without its hidden characters, and its white space too with
// Separators::HiddenAndSpace.
std::string withoutSeparators(std::string_view text, Separators dropped) {
  const bool space = dropped == Separators::HiddenAndSpace;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const strutil::Rune rune = strutil::DecodeRune(text, i);
    const bool drop = rune.valid && ((space && strutil::IsSpaceRune(rune.cp)) || isHiddenRune(rune.cp));
    if (!drop) out.append(text.substr(i, rune.size));
    i += rune.size;
  }
  return out;
}

constexpr std::string_view kSecretEnvironmentNames[] = {
    "TARVO_GATEWAY_TOKEN", "KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD",
    "SELLBOX_FORCE_CHAT_TOKEN", "SELLBOX_DEBUG_TOKEN",
    "SELLBOX_TOKEN", "ZEL_WEXO_AK",
    "OPENCLAW_GATEWAY_TOKEN",
};

}  // namespace

bool IsSecretEnvironmentName(std::string_view name) {
  return std::find(std::begin(kSecretEnvironmentNames), std::end(kSecretEnvironmentNames), name) !=
         std::end(kSecretEnvironmentNames);
}

void RegisterEnvironmentSecrets() {
  for (std::string_view name : kSecretEnvironmentNames) {
    if (const char* v = std::getenv(std::string(name).c_str()); v != nullptr) RegisterSecret(v, kMinNamedSecretLength);
  }
}

bool ContainsRegisteredSecret(std::string_view text) {
  if (text.empty()) return false;
  const std::shared_ptr<const SecretMatcher> m = currentMatcher();
  if (!m) return false;
  Ranges ranges;
  std::size_t complete = 0;
  findInText(*m, text, TextEnd::Final, ranges, complete);
  return !ranges.empty();
}

void RegisterSecret(std::string_view value) { RegisterSecret(value, kMinSecretLength); }

void RegisterSecret(std::string_view value, std::size_t minLength) {
  const std::string_view trimmed = detail::trimSpace(value);
  if (trimmed.empty() || trimmed.size() < minLength) return;
  SecretRegistry& r = secretRegistry();
  {
    std::shared_lock lock(r.mu);
    if (std::find(r.values.begin(), r.values.end(), trimmed) != r.values.end()) return;
  }
  std::vector<std::string> forms = secretReencoded(trimmed);
  // Escaped spellings (URL, JSON, HTML) are read back to these when a text
  // is masked.
  forms.push_back(std::string(trimmed));
  // A text is also read with its hidden characters (and, for a spaced
  // secret, its white space) taken out: a value that holds some is found
  // that way too.
  const bool ownSpace = withoutSeparators(trimmed, Separators::HiddenAndSpace).size() !=
                        withoutSeparators(trimmed, Separators::Hidden).size();
  const bool spaced = trimmed.size() >= kMinSpacedSecretLength || ownSpace;
  for (const Separators dropped : {Separators::Hidden, Separators::HiddenAndSpace}) {
    if (std::string bare = withoutSeparators(trimmed, dropped); bare.size() != trimmed.size()) {
      forms.push_back(std::move(bare));
    }
  }
  std::unique_lock lock(r.mu);
  for (std::string& form : forms) {
    // The matcher finds forms by their four-byte windows.
    if (form.size() < 4) continue;
    const auto known = std::find(r.values.begin(), r.values.end(), form);
    if (known != r.values.end()) {
      if (spaced) r.spaced[known - r.values.begin()] = true;
      continue;
    }
    r.values.push_back(std::move(form));
    r.spaced.push_back(spaced);
  }
  r.matcher.reset();
  r.any.store(true, std::memory_order_release);
}

void RegisterBasicCredential(std::string_view user, std::string_view secret) {
  if (detail::trimSpace(secret).empty()) return;
  RegisterSecret(strutil::Base64Encode(std::string(user) + ":" + std::string(secret)));
}

std::string MaskRegisteredSecrets(std::string_view text) {
  if (text.empty()) return std::string(text);
  const std::shared_ptr<const SecretMatcher> m = currentMatcher();
  if (!m) return std::string(text);
  std::string out;
  out.reserve(text.size());
  maskPieces(*m, text, TextEnd::Final, [&](std::string_view piece) { out.append(piece); });
  return out;
}

std::size_t MaskRegisteredSecretsPrefix(std::string_view text, std::string& out) {
  return MaskRegisteredSecretsPrefix(text, [&](std::string_view piece) { out.append(piece); });
}

std::size_t MaskRegisteredSecretsPrefix(std::string_view text, const std::function<void(std::string_view)>& emit) {
  const std::shared_ptr<const SecretMatcher> m = currentMatcher();
  if (!m) {
    if (!text.empty()) emit(text);
    return text.size();
  }
  return maskPieces(*m, text, TextEnd::Open, emit);
}

void MaskRegisteredSecretsIn(nlohmann::ordered_json& value) {
  if (!secretRegistry().any.load(std::memory_order_acquire)) return;
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    text = MaskRegisteredSecrets(text);
  } else if (value.is_object() || value.is_array()) {
    for (auto& member : value) MaskRegisteredSecretsIn(member);
  }
}

void ForgetRegisteredSecrets() {
  SecretRegistry& r = secretRegistry();
  std::unique_lock lock(r.mu);
  r.values.clear();
  r.spaced.clear();
  r.matcher.reset();
  r.any.store(false, std::memory_order_release);
}

}  // namespace sellbox::errors
