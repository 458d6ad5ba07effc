#include "mcp2cli/action_version.hpp"

#include "ir/codec.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/sha256.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace sellbox::mcp2cli {

using Json = nlohmann::ordered_json;

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::unexpected<errors::Error> fail(const char* text) { return std::unexpected(errors::New(text)); }

void writeString(std::string& out, std::string_view s) {
  out += '"';
  // Runs of characters that need no escape are copied whole.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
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
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
  }
  out.append(s, plain, s.size() - plain);
  out += '"';
}

void writeFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (v > 1e308) {
    out += "Infinity";
    return;
  }
  if (v < -1e308) {
    out += "-Infinity";
    return;
  }
  constexpr double kMaxExact = 9007199254740992.0;  // 2^53
  if (std::trunc(v) == v && v >= -kMaxExact && v <= kMaxExact) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
    out.append(buf, end);
    return;
  }
  // Shortest round-trip digits, read back out of the scientific form.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (negative) out += '-';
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

// `plain` writes every number as the double a decoder without exact numbers
// would yield: descriptors are fingerprinted as plain JSON, and writing them
// so spares a converted copy of each schema.
std::expected<void, errors::Error> writeCanonical(std::string& out, const Json& v, bool plain = false) {
  if (jsonstrict::IsNumberLiteral(v)) {
    std::string text = jsonstrict::NumberText(v);
    if (plain) {
      writeFloat(out, std::strtod(text.c_str(), nullptr));
      return {};
    }
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return fail("canonicalJSON: empty json.Number");
    out += text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    return {};
  }
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return {};
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return {};
    case Json::value_t::number_integer:
      if (plain) {
        writeFloat(out, static_cast<double>(v.get<std::int64_t>()));
      } else {
        out += std::to_string(v.get<std::int64_t>());
      }
      return {};
    case Json::value_t::number_unsigned:
      if (plain) {
        writeFloat(out, static_cast<double>(v.get<std::uint64_t>()));
      } else {
        out += std::to_string(v.get<std::uint64_t>());
      }
      return {};
    case Json::value_t::number_float: writeFloat(out, v.get<double>()); return {};
    case Json::value_t::string: writeString(out, v.get_ref<const std::string&>()); return {};
    case Json::value_t::object: {
      // Members sorted with their values: a lookup by key is linear in an
      // ordered object.
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(v.size());
      for (const auto& item : v.items()) members.emplace_back(&item.key(), &item.value());
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ", ";
        writeString(out, *members[i].first);
        out += ": ";
        if (auto r = writeCanonical(out, *members[i].second, plain); !r) return r;
      }
      out += '}';
      return {};
    }
    case Json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ", ";
        if (auto r = writeCanonical(out, v[i], plain); !r) return r;
      }
      out += ']';
      return {};
    }
    default: return fail("canonicalJSON: unsupported type");
  }
}

// Unicode white space at either end, as the other tool texts are trimmed.
std::string_view trimUnicodeSpace(std::string_view s) {
  auto spaceAt = [](std::string_view t, std::size_t i, bool fromEnd) -> std::size_t {
    static constexpr std::string_view kMultiByte[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    std::string_view rest = fromEnd ? t.substr(0, i) : t.substr(i);
    if (!rest.empty()) {
      char c = fromEnd ? rest.back() : rest.front();
      if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    }
    for (std::string_view m : kMultiByte) {
      if (fromEnd ? rest.ends_with(m) : rest.starts_with(m)) return m.size();
    }
    // U+2000..U+200A
    if (rest.size() >= 3) {
      std::string_view three = fromEnd ? rest.substr(rest.size() - 3) : rest.substr(0, 3);
      if (three[0] == '\xE2' && three[1] == '\x80' && static_cast<unsigned char>(three[2]) >= 0x80 &&
          static_cast<unsigned char>(three[2]) <= 0x8A) {
        return 3;
      }
    }
    return 0;
  };
  std::size_t begin = 0;
  while (std::size_t n = spaceAt(s, begin, false)) begin += n;
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t n = spaceAt(s.substr(begin), end - begin, true);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

// The key's value in `meta`, or in `_meta` only when `meta` lacks the key;
// nullptr when missing or null.
const Json* metadataValue(const RawTool& tool, std::string_view key) {
  for (const ir::JSONValue* source : {&tool.Meta, &tool.UnderMeta}) {
    if (!*source || !(*source)->is_object()) continue;
    auto it = (*source)->find(key);
    if (it == (*source)->end()) continue;
    return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

template <class T>
std::optional<T> decodeRawToolMetadata(const RawTool& tool, std::string_view key) {
  const Json* value = metadataValue(tool, key);
  if (value == nullptr) return std::nullopt;
  T record;
  if (!ir::FromJSON(*value, record)) return std::nullopt;
  return record;
}

}  // namespace

std::expected<std::string, errors::Error> CanonicalJSON(const Json& value) {
  std::string out;
  if (auto r = writeCanonical(out, value); !r) return std::unexpected(r.error());
  return out;
}

std::expected<std::string, errors::Error> ComputeActionVersion(std::string_view name, std::string_view description,
                                                               const Json* inputSchema, const Json* cliInputSchema,
                                                               std::string_view flattenedWrapper,
                                                               std::string_view cliName, std::string_view group) {
  // The canonical text of {name, description, inputSchema, cliInputSchema,
  // flattenedWrapper, cliName, group}, written in key order directly.
  std::string text;
  auto member = [&text](std::string_view key) {
    text += text.empty() ? "{" : ", ";
    writeString(text, key);
    text += ": ";
  };
  auto schema = [&text](const Json* value) -> std::expected<void, errors::Error> {
    if (value == nullptr) {
      text += "{}";
      return {};
    }
    return writeCanonical(text, *value, true);
  };
  member("cliInputSchema");
  if (auto r = schema(cliInputSchema); !r) return std::unexpected(r.error());
  member("cliName");
  writeString(text, cliName);
  member("description");
  writeString(text, trimUnicodeSpace(description));
  member("flattenedWrapper");
  if (flattenedWrapper.empty()) {
    text += "null";
  } else {
    writeString(text, flattenedWrapper);
  }
  member("group");
  writeString(text, group);
  member("inputSchema");
  if (auto r = schema(inputSchema); !r) return std::unexpected(r.error());
  member("name");
  writeString(text, name);
  text += '}';

  return strutil::SHA1Hex(text).substr(0, 12);
}

std::optional<ir::CompatibilityMetadata> CompatibilityMetadataFromRawTool(const RawTool& tool) {
  return decodeRawToolMetadata<ir::CompatibilityMetadata>(tool, "compatibility");
}

std::optional<ir::ArtifactInputSpec> ArtifactInputFromRawTool(const RawTool& tool) {
  return decodeRawToolMetadata<ir::ArtifactInputSpec>(tool, "artifact_input");
}

std::optional<ir::ArtifactOutputSpec> ArtifactOutputFromRawTool(const RawTool& tool) {
  return decodeRawToolMetadata<ir::ArtifactOutputSpec>(tool, "artifact_output");
}

std::optional<ir::OutputSelectorMetadata> SelectorsFromRawTool(const RawTool& tool) {
  return decodeRawToolMetadata<ir::OutputSelectorMetadata>(tool, "selectors");
}

}  // namespace sellbox::mcp2cli
