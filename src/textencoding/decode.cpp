#include <fmt/format.h>

#include "textencoding/internal/common.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"

namespace sellbox::textencoding {

namespace in = textencoding_internal;

namespace {

enum class Order { Little, Big };

struct InvalidJSONTextEncoding {};

bool startsWith(std::string_view data, std::string_view mark) { return data.substr(0, mark.size()) == mark; }

constexpr std::string_view kUTF8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kLEMark = "\xFF\xFE";
constexpr std::string_view kBEMark = "\xFE\xFF";
constexpr std::string_view kOddLength = "UTF-16 text has odd byte length";

char16_t unitAt(std::string_view data, std::size_t i, Order order) {
  const auto lo = static_cast<unsigned char>(data[order == Order::Little ? i : i + 1]);
  const auto hi = static_cast<unsigned char>(data[order == Order::Little ? i + 1 : i]);
  return static_cast<char16_t>(hi << 8 | lo);
}

bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Even length assumed. A surrogate without its partner becomes U+FFFD.
std::string decodeUTF16(std::string_view data, Order order) {
  std::string out;
  out.reserve(data.size() * 3 / 2);
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const char16_t u = unitAt(data, i, order);
    if (isHigh(u) && i + 3 < data.size()) {
      const char16_t next = unitAt(data, i + 2, order);
      if (isLow(next)) {
        in::AppendUTF8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (next - 0xDC00));
        i += 2;
        continue;
      }
    }
    in::AppendUTF8(out, isHigh(u) || isLow(u) ? 0xFFFD : u);
  }
  return out;
}

std::expected<std::string, errors::Error> lenientUTF16(std::string_view data, Order order) {
  if (data.size() % 2 != 0) return std::unexpected(errors::New(std::string(kOddLength)));
  return decodeUTF16(data, order);
}

bool decodedLooksTextual(std::string_view data, Order order) {
  const std::string text = decodeUTF16(data, order);
  if (text.empty() || !in::ValidUTF8(text)) return false;
  const in::CharCount n = in::CountChars(text);
  return n.chars >= 10 * n.controls;
}

// UTF-16 without a byte-order mark: most code units of ASCII-range text have
// a zero byte on one side and almost none on the other.
bool looksLikeUTF16NoBOM(std::string_view data, Order& order) {
  const std::size_t n = data.size();
  if (n < 8 || n % 2 != 0) return false;
  std::size_t even = 0;
  std::size_t odd = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (data[i] != '\0') continue;
    (i % 2 == 0 ? even : odd) += 1;
  }
  const std::size_t units = n / 2;
  const std::size_t minDominantNULs = std::max<std::size_t>(units * 6 / 10, 2);
  const std::size_t maxOppositeNULs = units / 20;
  Order candidate;
  if (odd >= minDominantNULs && even <= maxOppositeNULs) {
    candidate = Order::Little;
  } else if (even >= minDominantNULs && odd <= maxOppositeNULs) {
    candidate = Order::Big;
  } else {
    return false;
  }
  if (!decodedLooksTextual(data, candidate)) return false;
  order = candidate;
  return true;
}

errors::Error wrapSentinel(std::string_view detail) {
  const errors::Error sentinel = ErrInvalidJSONTextEncoding();
  return errors::Wrap(fmt::format("{}: {}", sentinel.Text(), detail), sentinel);
}

std::expected<std::string, errors::Error> decodeJSONUTF16(std::string_view data, Order order) {
  if (data.size() % 2 != 0) return std::unexpected(wrapSentinel(kOddLength));
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const char16_t u = unitAt(data, i, order);
    if (isHigh(u)) {
      if (i + 3 >= data.size() || !isLow(unitAt(data, i + 2, order))) {
        return std::unexpected(wrapSentinel("UTF-16 contains an unpaired high surrogate"));
      }
      i += 2;
    } else if (isLow(u)) {
      return std::unexpected(wrapSentinel("UTF-16 contains an unpaired low surrogate"));
    }
  }
  return decodeUTF16(data, order);
}

}  // namespace

errors::Error ErrInvalidJSONTextEncoding() {
  static const errors::Error sentinel = errors::Typed("invalid JSON text encoding", InvalidJSONTextEncoding{});
  return sentinel;
}

bool IsInvalidJSONTextEncoding(const errors::Error& err) { return errors::As<InvalidJSONTextEncoding>(err) != nullptr; }

std::expected<std::string, errors::Error> DecodeToUTF8(std::string_view data) {
  return DecodeInForm(data, TextFormOf(data));
}

std::expected<std::string, errors::Error> DecodeInForm(std::string_view data, TextForm form) {
  switch (form) {
    case TextForm::AsIs: return std::string(data);
    case TextForm::UTF8Mark: return std::string(data.substr(kUTF8Mark.size()));
    case TextForm::UTF16LEMark: return lenientUTF16(data.substr(2), Order::Little);
    case TextForm::UTF16BEMark: return lenientUTF16(data.substr(2), Order::Big);
    case TextForm::UTF16LE: return decodeUTF16(data, Order::Little);
    case TextForm::UTF16BE: return decodeUTF16(data, Order::Big);
  }
  return std::string(data);
}

std::expected<std::string, errors::Error> DecodeStringToUTF8(std::string_view text) { return DecodeToUTF8(text); }

TextForm TextFormOf(std::string_view data) {
  if (startsWith(data, kUTF8Mark)) return TextForm::UTF8Mark;
  if (startsWith(data, kLEMark)) return TextForm::UTF16LEMark;
  if (startsWith(data, kBEMark)) return TextForm::UTF16BEMark;
  if (Order order; looksLikeUTF16NoBOM(data, order)) {
    return order == Order::Little ? TextForm::UTF16LE : TextForm::UTF16BE;
  }
  return TextForm::AsIs;
}

std::string EncodeInForm(std::string_view utf8, TextForm form) {
  switch (form) {
    case TextForm::AsIs: return std::string(utf8);
    case TextForm::UTF8Mark: return std::string(kUTF8Mark) + std::string(utf8);
    default: break;
  }
  const bool little = form == TextForm::UTF16LE || form == TextForm::UTF16LEMark;
  std::string out;
  if (form == TextForm::UTF16LEMark) out = kLEMark;
  if (form == TextForm::UTF16BEMark) out = kBEMark;
  out.reserve(out.size() + utf8.size() * 2);
  auto unit = [&](char32_t u) {
    const auto lo = static_cast<char>(u & 0xFF);
    const auto hi = static_cast<char>((u >> 8) & 0xFF);
    out += little ? lo : hi;
    out += little ? hi : lo;
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const strutil::Rune r = strutil::DecodeRune(utf8, i);
    i += r.size;
    if (r.cp >= 0x10000) {
      unit(0xD800 + ((r.cp - 0x10000) >> 10));
      unit(0xDC00 + ((r.cp - 0x10000) & 0x3FF));
    } else {
      unit(r.cp);
    }
  }
  return out;
}

bool LegacyDecodeToUTF8WouldFail(std::string_view data) {
  return (startsWith(data, kLEMark) || startsWith(data, kBEMark)) && (data.size() - 2) % 2 != 0;
}

std::expected<std::string, errors::Error> DecodeJSONToUTF8(std::string_view data, const JSONDecodeOptions& options) {
  if (startsWith(data, kUTF8Mark)) {
    const std::string_view rest = data.substr(kUTF8Mark.size());
    // A UTF-8 mark settles the encoding: no legacy guess after it.
    if (!in::ValidUTF8(rest)) return std::unexpected(ErrInvalidJSONTextEncoding());
    return std::string(rest);
  }
  if (startsWith(data, kLEMark)) return decodeJSONUTF16(data.substr(2), Order::Little);
  if (startsWith(data, kBEMark)) return decodeJSONUTF16(data.substr(2), Order::Big);
  if (Order order; looksLikeUTF16NoBOM(data, order)) return decodeJSONUTF16(data, order);
  if (in::ValidUTF8(data)) return std::string(data);
  if (options.AllowGB18030Fallback) {
    auto decoded = in::DecodeGB18030Strict(data);
    if (!decoded) return std::unexpected(wrapSentinel(decoded.error().Text()));
    return decoded;
  }
  return std::unexpected(ErrInvalidJSONTextEncoding());
}

std::expected<std::string, errors::Error> DecodeNegotiatedGB18030ToUTF8(std::string_view data) {
  auto decoded = in::DecodeGB18030Strict(data);
  if (!decoded) return std::unexpected(wrapSentinel(decoded.error().Text()));
  return decoded;
}

}  // namespace sellbox::textencoding
