// Canonical JSON: a copy or text with object members sorted by their bytes, two-space indent, and numbers in
// canonical decimal form (or ECMAScript form for doubles), each bounded in size and exponent. Failures are
// values telling a number fault from any other; a hand-built value is walked only to a fixed depth.
#include "jsonstrict/canonical.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "jsonstrict/internal/common.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::jsonstrict {

namespace {

constexpr std::size_t kCanonMaxNumberChars = 256;
constexpr std::int64_t kCanonMaxExponent = 256;
// Guards recursion over hand-built values; decoded ones are far shallower.
constexpr int kCanonMaxDepth = 10000;

using Container = Value::object_t::Container;

std::unexpected<CanonicalError> canonFail(std::string text) { return std::unexpected(CanonicalError{false, std::move(text)}); }
std::unexpected<CanonicalError> numberFail(std::string text) { return std::unexpected(CanonicalError{true, std::move(text)}); }

// A copy of `value`: objects sorted by member name, numbers rewritten when
// `numbers` is given.
std::expected<Value, CanonicalError> canonCopy(const Value& value, const CanonicalNumbers* numbers, int depth) {
  if (depth > kCanonMaxDepth) return canonFail("JSON value nests too deeply");
  if (value.is_object()) {
    std::vector<const Container::value_type*> members;
    members.reserve(value.size());
    for (const auto& member : value.get_ref<const Value::object_t&>()) members.push_back(&member);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
    Value out = Value::object();
    auto& container = static_cast<Container&>(out.get_ref<Value::object_t&>());
    container.reserve(members.size());
    for (const auto* member : members) {
      auto child = canonCopy(member->second, numbers, depth + 1);
      if (!child) return child;
      container.emplace_back(member->first, std::move(*child));
    }
    return out;
  }
  if (value.is_array()) {
    Value out = Value::array();
    auto& arr = out.get_ref<Value::array_t&>();
    arr.reserve(value.size());
    for (const auto& element : value) {
      auto child = canonCopy(element, numbers, depth + 1);
      if (!child) return child;
      arr.push_back(std::move(*child));
    }
    return out;
  }
  if (numbers == nullptr || !IsNumber(value)) return value;
  if (*numbers == CanonicalNumbers::ECMAScript) {
    // Every number as the double it reads as, integers included.
    const double number = value.is_number() ? value.get<double>() : std::strtod(NumberText(value).c_str(), nullptr);
    if (!std::isfinite(number)) return canonFail("unsupported value: " + NumberText(value));
    return MakeNumberLiteral(ECMAScriptNumber(number));
  }
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    return canonFail("JSON number is not finite");
  }
  auto text = CanonicalDecimalNumber(value.is_number_float() ? fmt::format("{}", value.get<double>()) : NumberText(value));
  if (!text) return std::unexpected(text.error());
  return MakeNumberLiteral(*text);
}

void canonWriteString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

void canonIndent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

std::expected<void, CanonicalError> canonWrite(std::string& out, const Value& value, int level, bool sorted) {
  if (level > kCanonMaxDepth) return canonFail("value nests too deeply");
  switch (value.type()) {
    case nlohmann::json::value_t::null: out += "null"; return {};
    case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return {};
    case nlohmann::json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (!strutil::ValidUTF8(s)) return canonFail("string is not valid UTF-8");
      canonWriteString(out, s);
      return {};
    }
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
    case nlohmann::json::value_t::binary: {
      if (!IsNumber(value)) return canonFail("unsupported binary value");
      std::string text;
      if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d)) return canonFail(fmt::format("unsupported value: {}", d));
        text = fmt::format("{}", d);
      } else {
        text = NumberText(value);
      }
      auto canonical = CanonicalDecimalNumber(text);
      if (!canonical) return std::unexpected(canonical.error());
      out += *canonical;
      return {};
    }
    case nlohmann::json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return {};
      }
      out += "[\n";
      std::size_t i = 0;
      for (const auto& element : value) {
        canonIndent(out, level + 1);
        if (auto r = canonWrite(out, element, level + 1, sorted); !r) return r;
        out += ++i < value.size() ? ",\n" : "\n";
      }
      canonIndent(out, level);
      out += ']';
      return {};
    }
    case nlohmann::json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return {};
      }
      std::vector<const Container::value_type*> members;
      members.reserve(value.size());
      for (const auto& member : value.get_ref<const Value::object_t&>()) members.push_back(&member);
      if (sorted) std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += "{\n";
      std::size_t i = 0;
      for (const auto* member : members) {
        if (!strutil::ValidUTF8(member->first)) return canonFail("member name is not valid UTF-8");
        canonIndent(out, level + 1);
        canonWriteString(out, member->first);
        out += ": ";
        if (auto r = canonWrite(out, member->second, level + 1, sorted); !r) return r;
        out += ++i < members.size() ? ",\n" : "\n";
      }
      canonIndent(out, level);
      out += '}';
      return {};
    }
    default:
      return canonFail("unsupported value");
  }
}

}  // namespace

std::expected<std::string, CanonicalError> CanonicalDecimalNumber(std::string_view text) {
  if (text.empty() || text.size() > kCanonMaxNumberChars) return numberFail("JSON number exceeds canonical size limit");
  if (!jsonstrict_internal::IsJSONNumber(text)) return numberFail("invalid JSON number " + Encode(Value(std::string(text))));
  const bool negative = text.front() == '-';
  std::string_view rest = negative ? text.substr(1) : text;

  std::int64_t exponent = 0;
  std::string_view mantissa = rest;
  if (const auto e = rest.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = rest.substr(0, e);
    std::string_view exp = rest.substr(e + 1);
    bool expNegative = false;
    if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
      expNegative = exp.front() == '-';
      exp.remove_prefix(1);
    }
    // Saturate: any magnitude past the limit fails the same way, and a
    // 32-bit parse of a longer exponent would fail too.
    for (const char c : exp) {
      exponent = exponent * 10 + (c - '0');
      if (exponent > kCanonMaxExponent) break;
    }
    if (expNegative) exponent = -exponent;
    if (exponent < -kCanonMaxExponent || exponent > kCanonMaxExponent) {
      return numberFail("JSON number exponent exceeds canonical limit");
    }
  }

  std::string_view intDigits = mantissa;
  std::string_view fracDigits;
  if (const auto dot = mantissa.find('.'); dot != std::string_view::npos) {
    intDigits = mantissa.substr(0, dot);
    fracDigits = mantissa.substr(dot + 1);
  }
  std::string digits;
  digits.reserve(intDigits.size() + fracDigits.size());
  digits.append(intDigits);
  digits.append(fracDigits);
  const auto n = static_cast<std::int64_t>(digits.size());
  const auto z = static_cast<std::int64_t>(std::min(digits.find_first_not_of('0'), digits.size()));
  if (z == n) return std::string("0");

  const std::int64_t p = exponent + static_cast<std::int64_t>(intDigits.size());
  const std::string_view significant = std::string_view(digits).substr(static_cast<std::size_t>(z));
  const std::int64_t len = n - z;
  const std::int64_t q = p - z;
  const std::int64_t untrimmed = (q > 0 && q < len) ? len + 1 : (q >= len ? q : n - p + 2);
  if (untrimmed + (negative ? 1 : 0) > static_cast<std::int64_t>(kCanonMaxNumberChars)) {
    return numberFail("canonical JSON number exceeds size limit");
  }

  std::string out;
  out.reserve(static_cast<std::size_t>(untrimmed) + 1);
  if (negative) out += '-';
  if (q <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-q), '0');
    out.append(significant);
  } else if (q < len) {
    out.append(significant.substr(0, static_cast<std::size_t>(q)));
    out += '.';
    out.append(significant.substr(static_cast<std::size_t>(q)));
  } else {
    out.append(significant);
    out.append(static_cast<std::size_t>(q - len), '0');
  }
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return out;
}

std::string ECMAScriptNumber(double value) {
  if (value == 0) return "0";
  std::string out;
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  // Shortest round-trip digits and exponent, then the ECMAScript layout.
  const auto [digits, exponent] = jsonstrict_internal::ShortestRoundTripDigits(value);
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // position of the decimal point
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

std::expected<Value, CanonicalError> CanonicalValue(const Value& value, CanonicalNumbers numbers) {
  return canonCopy(value, &numbers, 0);
}

Value SortedObjects(const Value& value) {
  auto copy = canonCopy(value, nullptr, 0);
  return copy ? std::move(*copy) : value;
}

std::expected<std::string, CanonicalError> EncodeCanonical(const Value& value, CanonicalMemberOrder order) {
  std::string out;
  if (auto r = canonWrite(out, value, 0, order == CanonicalMemberOrder::Sorted); !r) return std::unexpected(r.error());
  out += '\n';
  return out;
}

std::expected<void, CanonicalError> AppendCanonical(std::string& out, const Value& value, int level,
                                                    CanonicalMemberOrder order) {
  return canonWrite(out, value, level, order == CanonicalMemberOrder::Sorted);
}

void AppendCanonicalString(std::string& out, std::string_view s) { canonWriteString(out, s); }

}  // namespace sellbox::jsonstrict
