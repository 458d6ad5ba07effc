/*
 * Turns a JSON value into one fixed text, so that equal values give equal text whatever the order
 * of their object keys. AppendFingerprintJSON hands the value to fpWrite, which calls itself for
 * nested values and sends strings and floats to their own writers. The text is appended to the
 * caller's string, and what it held before stays. The plain flag goes down unchanged and decides
 * whether numbers pass through double or keep their own digits. After an error the string may hold
 * a partial value.
 */
#include "jsonstrict/fingerprint.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "jsonstrict/internal/common.hpp"

namespace sellbox::jsonstrict {
namespace {

constexpr char kFpHex[] = "0123456789abcdef";

void fpWriteString(std::string& out, std::string_view s) {
  out += '"';
  // Runs of characters that need no escape are copied whole.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative and be taken for
    // control characters; as it is, they are copied unchanged.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != 0x7F && c != '"' && c != '\\') continue;
    out.append(s, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        out += "\\u00";
        out += kFpHex[c >> 4];
        out += kFpHex[c & 0x0F];
    }
  }
  out.append(s, plain, s.size() - plain);
  out += '"';
}

void fpWriteFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  // The bound is 1e308 and not the largest double, so 1.5e308 is written as Infinity too.
  if (v > 1e308) {
    out += "Infinity";
    return;
  }
  if (v < -1e308) {
    out += "-Infinity";
    return;
  }
  constexpr double kMaxExact = 9007199254740992.0;  // 2^53
  // Whole numbers up to 2^53 in size print as plain integers: 3.0 gives 3, and -0.0 gives 0.
  if (std::trunc(v) == v && v >= -kMaxExact && v <= kMaxExact) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
    out.append(buf, end);
    return;
  }
  const bool negative = v < 0;
  const auto [digits, exponent] = jsonstrict_internal::ShortestRoundTripDigits(negative ? -v : v);
  if (negative) out += '-';
  // The exponent belongs to the first digit. Digits "12345" with exponent 2 give 123.45, and
  // 0.0001 is the smallest power of ten written out; 0.00001 becomes 1e-05.
  if (exponent >= -4 && exponent <= 5) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (digits.size() > static_cast<std::size_t>(exponent) + 1) {
      out.append(digits, 0, exponent + 1);
      out += '.';
      out.append(digits, exponent + 1);
    } else {
      out += digits;
      out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
}

// A whole number as its digits, or as the double it rounds to when `plain`.
template <class Int>
void fpWriteInteger(std::string& out, Int n, bool plain) {
  // Rounding can merge neighbours: 9007199254740993 is written as 9007199254740992.
  if (plain) {
    fpWriteFloat(out, static_cast<double>(n));
  } else {
    out += std::to_string(n);
  }
}

std::expected<void, FingerprintError> fpWrite(std::string& out, const Value& v, bool plain) {
  // Comes before the switch so that a number kept as text is not written by its storage type.
  // Without plain its spelling counts, so 1.50 and 1.5 differ.
  if (IsNumberLiteral(v)) {
    std::string text = NumberText(v);
    if (plain) {
      fpWriteFloat(out, std::strtod(text.c_str(), nullptr));
      return {};
    }
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::unexpected(FingerprintError{"canonicalJSON: empty json.Number"});
    out += text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    return {};
  }
  switch (v.type()) {
    case Value::value_t::null: out += "null"; return {};
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return {};
    case Value::value_t::number_integer: fpWriteInteger(out, v.get<std::int64_t>(), plain); return {};
    case Value::value_t::number_unsigned: fpWriteInteger(out, v.get<std::uint64_t>(), plain); return {};
    case Value::value_t::number_float: fpWriteFloat(out, v.get<double>()); return {};
    case Value::value_t::string: fpWriteString(out, v.get_ref<const std::string&>()); return {};
    case Value::value_t::object: {
      // Members sorted with their values: a lookup by key is linear in an
      // ordered object.
      std::vector<std::pair<const std::string*, const Value*>> members;
      members.reserve(v.size());
      for (const auto& item : v.items()) members.emplace_back(&item.key(), &item.value());
      // Sorts by bytes, so "B" comes before "a".
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ", ";
        fpWriteString(out, *members[i].first);
        out += ": ";
        if (auto r = fpWrite(out, *members[i].second, plain); !r) return r;
      }
      out += '}';
      return {};
    }
    case Value::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ", ";
        if (auto r = fpWrite(out, v[i], plain); !r) return r;
      }
      out += ']';
      return {};
    }
    default: return std::unexpected(FingerprintError{"canonicalJSON: unsupported type"});
  }
}

}  // namespace

void AppendFingerprintString(std::string& out, std::string_view text) { fpWriteString(out, text); }

std::expected<void, FingerprintError> AppendFingerprintJSON(std::string& out, const Value& value, bool plainNumbers) {
  return fpWrite(out, value, plainNumbers);
}

}  // namespace sellbox::jsonstrict
