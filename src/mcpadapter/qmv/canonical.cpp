#include "mcpadapter/qmv/canonical.hpp"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "jsonstrict/json.hpp"

namespace sellbox::mcpadapter::qmv::canonical {

std::string NumberText(double value) {
  if (value == 0) return "0";
  std::string out;
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  // Shortest round-trip digits and exponent, then the ECMAScript layout.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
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

std::expected<nlohmann::ordered_json, errors::Error> Value(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const std::string& key : jsonstrict::SortedKeys(value)) {
      auto member = Value(value.at(key));
      if (!member) return member;
      out[key] = std::move(*member);
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& element : value) {
      auto converted = Value(element);
      if (!converted) return converted;
      out.push_back(std::move(*converted));
    }
    return out;
  }
  if (value.is_number() || jsonstrict::IsNumberLiteral(value)) {
    double number = 0;
    if (value.is_number()) {
      number = value.get<double>();
    } else {
      number = std::strtod(jsonstrict::NumberText(value).c_str(), nullptr);
    }
    if (!std::isfinite(number)) return std::unexpected(errors::New("unsupported value: " + jsonstrict::NumberText(value)));
    return jsonstrict::MakeNumberLiteral(NumberText(number));
  }
  return value;
}

std::string Encode(const nlohmann::ordered_json& value) {
  jsonstrict::EncodeOptions options;
  options.escape_html = true;
  return jsonstrict::Encode(value, options);
}

std::expected<std::string, errors::Error> FrozenEntries(const std::vector<FrozenEntry>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const FrozenEntry& entry : entries) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["domain_name"] = entry.DomainName;
    record["rpc_name"] = entry.RPCName;
    record["command"] = entry.Command;
    record["group"] = entry.Group;
    record["cli_name"] = entry.CLIName;
    list.push_back(std::move(record));
  }
  return Encode(list);
}

std::expected<std::string, errors::Error> RawTools(const std::vector<mcp2cli::RawTool>& tools) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const mcp2cli::RawTool& tool : tools) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["name"] = tool.Name;
    if (!tool.Description.empty()) record["description"] = tool.Description;
    const std::pair<const char*, const ir::JSONValue*> objects[] = {
        {"inputSchema", &tool.InputSchema},
        {"outputSchema", &tool.OutputSchema},
        {"meta", &tool.Meta},
        {"_meta", &tool.UnderMeta},
    };
    for (const auto& [key, object] : objects) {
      if (!*object || (*object)->is_null() || ((*object)->is_object() && (*object)->empty())) continue;
      auto converted = Value(**object);
      if (!converted) return std::unexpected(converted.error());
      record[key] = std::move(*converted);
    }
    list.push_back(std::move(record));
  }
  return Encode(list);
}

std::string SHA256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char byte : digest) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0x0f]);
  }
  return hex;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace sellbox::mcpadapter::qmv::canonical
