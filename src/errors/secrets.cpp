#include "errors/secrets.hpp"

#include <algorithm>
#include <atomic>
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

constexpr std::string_view kSecretMarker = "[REDACTED]";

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
  std::vector<std::uint64_t> filter = std::vector<std::uint64_t>((1u << kFilterBits) / 64, 0);
  std::unordered_map<std::uint32_t, std::vector<Window>> windows;
  std::size_t maxLength = 0;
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

  // `all`: at least four bytes each.
  explicit SecretMatcher(std::vector<std::string> all) : forms(std::move(all)) {
    std::size_t minLength = SIZE_MAX;
    for (std::uint32_t i = 0; i < forms.size(); ++i) {
      const std::string& form = forms[i];
      for (std::uint32_t at = 0; at + 4 <= form.size(); ++at) {
        const std::uint32_t window = windowAt(form.data() + at);
        const std::uint32_t s = slot(window);
        filter[s >> 6] |= std::uint64_t{1} << (s & 63);
        windows[window].push_back({i, at});
      }
      maxLength = std::max(maxLength, form.size());
      minLength = std::min(minLength, form.size());
    }
    if (!forms.empty()) stride = minLength - 3;
  }

  // The byte ranges [start, end) of `text` that occurrences of a form cover,
  // those that overlap or touch merged, in order. Only occurrences that
  // start before `before` count.
  void find(std::string_view text, std::size_t before, std::vector<std::pair<std::size_t, std::size_t>>& out) const {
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
        if (text.compare(start, form.size(), form) == 0) out.emplace_back(start, start + form.size());
      }
    }
    if (out.size() < 2) return;
    // One occurrence is met through each of its sampled windows.
    std::sort(out.begin(), out.end());
    std::size_t kept = 0;
    for (std::size_t k = 1; k < out.size(); ++k) {
      if (out[k].first <= out[kept].second) {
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

// Passes `text` to `emit` in pieces, with every form of a secret replaced by
// the marker (overlapping or touching forms become one marker), and returns
// how many bytes of `text` it took. With `final` all of them; otherwise it
// stops where a form could begin that runs past the end of `text`, and
// before a masked range that such a form could still extend, so the caller
// keeps that tail for the next piece and the pieces mask as the whole text
// would.
template <typename Emit>
std::size_t maskPieces(const SecretMatcher& m, std::string_view text, bool final, Emit&& emit) {
  const std::size_t n = text.size();
  // Occurrences starting before `complete` end inside `text`; one starting
  // later may not, and may touch a range ending at or after it.
  const std::size_t complete = final ? n : (n >= m.maxLength ? n - m.maxLength + 1 : 0);
  thread_local std::vector<std::pair<std::size_t, std::size_t>> ranges;
  m.find(text, complete, ranges);
  std::size_t taken = complete;
  if (!final && !ranges.empty() && ranges.back().second >= complete) taken = ranges.back().first;
  std::size_t pos = 0;
  for (const auto& [start, end] : ranges) {
    if (start >= taken) break;
    if (start > pos) emit(text.substr(pos, start - pos));
    emit(kSecretMarker);
    pos = end;
  }
  if (taken > pos) emit(text.substr(pos, taken - pos));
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
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  m->find(text, text.size(), ranges);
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
  forms.push_back(std::string(trimmed));
  forms.push_back(secretPercentEncoded(trimmed));
  // Bytes that are no text reach JSON only as replacement characters, which
  // would make a form that masks every such run.
  if (strutil::ValidUTF8(trimmed)) forms.push_back(secretJSONEscaped(trimmed));
  std::unique_lock lock(r.mu);
  for (std::string& form : forms) {
    // The matcher finds forms by their four-byte windows.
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
  maskPieces(*m, text, true, [&](std::string_view piece) { out.append(piece); });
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
  return maskPieces(*m, text, false, emit);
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
