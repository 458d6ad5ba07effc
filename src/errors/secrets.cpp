#include "errors/secrets.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

constexpr std::string_view kSecretMarker = "[REDACTED]";

// Every form of every secret, found in one pass over a text: each position's
// first four bytes are hashed into a bit filter; only a hit looks the four
// bytes up and compares the forms that begin with them. A text without any
// secret costs a load, a multiply and a bit test per byte.
struct SecretMatcher {
  static constexpr unsigned kFilterBits = 16;
  std::vector<std::string> forms;
  std::vector<std::uint64_t> filter = std::vector<std::uint64_t>((1u << kFilterBits) / 64, 0);
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> byPrefix;  // form indexes, longest first
  std::size_t maxLength = 0;

  static std::uint32_t prefixAt(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static std::uint32_t slot(std::uint32_t prefix) { return (prefix * 0x9E3779B1u) >> (32 - kFilterBits); }
  bool mayStart(std::uint32_t prefix) const {
    const std::uint32_t s = slot(prefix);
    return (filter[s >> 6] >> (s & 63)) & 1u;
  }

  explicit SecretMatcher(std::vector<std::string> all) : forms(std::move(all)) {
    for (std::uint32_t i = 0; i < forms.size(); ++i) {
      const std::uint32_t prefix = prefixAt(forms[i].data());
      const std::uint32_t s = slot(prefix);
      filter[s >> 6] |= std::uint64_t{1} << (s & 63);
      byPrefix[prefix].push_back(i);
      maxLength = std::max(maxLength, forms[i].size());
    }
    for (auto& [prefix, list] : byPrefix) {
      std::sort(list.begin(), list.end(), [&](std::uint32_t a, std::uint32_t b) {
        return forms[a].size() > forms[b].size();
      });
    }
  }
};

struct SecretRegistry {
  std::shared_mutex mu;
  std::vector<std::string> values;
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
  if (!r.matcher && !r.values.empty()) r.matcher = std::make_shared<const SecretMatcher>(r.values);
  return r.matcher;
}

// Appends `text` to `out` with every form of a secret replaced by the
// marker (overlapping or touching forms become one marker) and returns how
// many bytes of `text` it took. With `final` all of them; otherwise it stops
// where a form could begin that runs past the end of `text`, and before a
// masked range that such a form could still extend, so the caller keeps that
// tail for the next piece and the pieces mask as the whole text would.
std::size_t maskInto(const SecretMatcher& m, std::string_view text, bool final, std::string& out) {
  const std::size_t n = text.size();
  // Forms starting before `complete` end inside `text`.
  const std::size_t complete = final ? n : (n >= m.maxLength ? n - m.maxLength + 1 : 0);
  std::size_t pos = 0;  // bytes of `text` already handed to `out`
  bool open = false;    // a masked range [start, end) not yet written
  bool growing = false;  // the open range may go on in the next piece
  std::size_t start = 0, end = 0;
  auto closeRange = [&] {
    out.append(text.substr(pos, start - pos));
    out.append(kSecretMarker);
    pos = end;
    open = false;
  };
  for (std::size_t i = 0; i + 4 <= n && !growing; ++i) {
    if (i >= complete && !(open && i <= end)) break;
    const std::uint32_t prefix = SecretMatcher::prefixAt(text.data() + i);
    if (!m.mayStart(prefix)) continue;
    const auto hit = m.byPrefix.find(prefix);
    if (hit == m.byPrefix.end()) continue;
    std::size_t length = 0;
    for (const std::uint32_t index : hit->second) {
      const std::string& form = m.forms[index];
      if (i + form.size() > n) {
        // Only short of the end of a piece: a form touching the open range
        // that the next piece may complete.
        if (!final && open && i <= end && std::string_view(form).starts_with(text.substr(i))) {
          growing = true;
          break;
        }
        continue;
      }
      if (text.compare(i, form.size(), form) == 0) {
        length = form.size();
        break;
      }
    }
    if (length == 0) continue;
    if (open && i <= end) {
      end = std::max(end, i + length);
      continue;
    }
    if (open) closeRange();
    open = true;
    start = i;
    end = i + length;
  }
  // A form too short here to be looked up (under four bytes) may also begin
  // inside the open range.
  if (!final && open && end + 3 >= n) growing = true;
  if (growing) {
    out.append(text.substr(pos, start - pos));
    return start;
  }
  if (open) closeRange();
  const std::size_t taken = std::max(pos, complete);
  out.append(text.substr(pos, taken - pos));
  return taken;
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
  if (text.empty()) return false;
  const std::shared_ptr<const SecretMatcher> m = currentMatcher();
  if (!m) return false;
  std::string masked;
  maskInto(*m, text, true, masked);
  return masked.size() != text.size() || masked != text;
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
  forms.push_back(std::string(trimmed));
  forms.push_back(secretPercentEncoded(trimmed));
  // Bytes that are no text reach JSON only as replacement characters, which
  // would make a form that masks every such run.
  if (strutil::ValidUTF8(trimmed)) forms.push_back(secretJSONEscaped(trimmed));
  std::unique_lock lock(r.mu);
  for (std::string& form : forms) {
    // The matcher keys forms by their first four bytes.
    if (form.size() < 4) continue;
    if (std::find(r.values.begin(), r.values.end(), form) == r.values.end()) r.values.push_back(std::move(form));
  }
  r.matcher.reset();
  r.any.store(true, std::memory_order_release);
}

std::string MaskRegisteredSecrets(std::string_view text) {
  if (text.empty()) return std::string(text);
  const std::shared_ptr<const SecretMatcher> m = currentMatcher();
  if (!m) return std::string(text);
  std::string out;
  out.reserve(text.size());
  maskInto(*m, text, true, out);
  return out;
}

std::size_t MaskRegisteredSecretsPrefix(std::string_view text, std::string& out) {
  const std::shared_ptr<const SecretMatcher> m = currentMatcher();
  if (!m) {
    out.append(text);
    return text.size();
  }
  return maskInto(*m, text, false, out);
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
  r.matcher.reset();
  r.any.store(false, std::memory_order_release);
}

}  // namespace sellbox::errors
