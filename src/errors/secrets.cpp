#include "errors/secrets.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "errors/text.hpp"
#include "strutil/base64.hpp"

namespace sellbox::errors {
namespace {

constexpr std::string_view kSecretMarker = "[REDACTED]";

struct SecretRegistry {
  std::shared_mutex mu;
  std::vector<std::string> values;
  // Lets every masking call skip the lock while nothing is registered.
  std::atomic<bool> any{false};
};

// Never destroyed: a record logged while the process exits may still mask.
SecretRegistry& secretRegistry() {
  static SecretRegistry* r = new SecretRegistry();
  return *r;
}

// The value as a URL query or path component carries it.
std::string secretPercentEncoded(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The value as it reads between the quotes of a JSON string.
std::string secretJSONEscaped(std::string_view value) {
  const std::string quoted =
      nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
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
  SecretRegistry& r = secretRegistry();
  if (text.empty() || !r.any.load(std::memory_order_acquire)) return false;
  std::shared_lock lock(r.mu);
  return std::any_of(r.values.begin(), r.values.end(),
                     [&](const std::string& v) { return text.find(v) != std::string_view::npos; });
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
  for (std::string form : {std::string(trimmed), secretPercentEncoded(trimmed), secretJSONEscaped(trimmed)}) {
    forms.push_back(std::move(form));
  }
  std::unique_lock lock(r.mu);
  for (std::string& form : forms) {
    if (std::find(r.values.begin(), r.values.end(), form) == r.values.end()) r.values.push_back(std::move(form));
  }
  r.any.store(true, std::memory_order_release);
}

std::string MaskRegisteredSecrets(std::string_view text) {
  SecretRegistry& r = secretRegistry();
  if (text.empty() || !r.any.load(std::memory_order_acquire)) return std::string(text);
  // Every occurrence of every form as a byte range, then the ranges merged,
  // so that two secrets sharing characters leave no tail of either behind.
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  {
    std::shared_lock lock(r.mu);
    for (const std::string& value : r.values) {
      for (std::size_t at = text.find(value); at != std::string_view::npos; at = text.find(value, at + 1)) {
        ranges.emplace_back(at, at + value.size());
      }
    }
  }
  if (ranges.empty()) return std::string(text);
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t i = 0; i < ranges.size();) {
    const std::size_t start = ranges[i].first;
    std::size_t end = ranges[i].second;
    for (++i; i < ranges.size() && ranges[i].first <= end; ++i) end = std::max(end, ranges[i].second);
    out.append(text.substr(pos, start - pos));
    out.append(kSecretMarker);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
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
  r.any.store(false, std::memory_order_release);
}

}  // namespace sellbox::errors
