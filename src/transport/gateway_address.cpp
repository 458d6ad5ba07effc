#include "transport/gateway_address.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "strutil/strutil.hpp"
#include "strutil/url.hpp"

#include "transport/reasons.hpp"
namespace sellbox::transport::gateway {

namespace {

constexpr std::string_view kDefaultPrimary = "http://127.0.0.1:4097";
constexpr std::string_view kDefaultSecondary = "http://127.0.0.1:4098";

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal TCP port 1-65535. Anything else would let the variable steer the
// host part of the URL ("1@evil.example").
bool validPort(std::string_view s) {
  // Five digits at most keep the sum below 100000, so the int cannot overflow; 70000 passes here
  // and fails the range check.
  if (!isDigits(s) || s.size() > 5) return false;
  int value = 0;
  for (char c : s) value = value * 10 + (c - '0');
  return value >= 1 && value <= 65535;
}

}  // namespace

std::string LookupEnv(const EnvLookup& lookup, const std::string& name) {
  if (lookup) return lookup(name);
  const char* value = std::getenv(name.c_str());
  // An unset variable reads as empty, so the callers treat both alike.
  return value ? std::string(value) : std::string();
}

std::string normalizeGatewayURL(std::string_view url) {
  std::string_view s = strutil::TrimView(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> ResolveURLs(const EnvLookup& lookup) {
  // The order is the precedence. A blank value counts as unset and the next name is tried.
  for (const char* name : {"TARVO_LOCAL_GATEWAY_URL", "KESTREL_TELEMETRY_DEBUG_GATEWAY_URL"}) {
    std::string value = LookupEnv(lookup, name);
    if (!strutil::TrimView(value).empty()) return {normalizeGatewayURL(value)};
  }
  std::string port = strutil::Trim(LookupEnv(lookup, "GATEWAY_PORT"));
  // An unusable port is not reported; the defaults below apply instead.
  if (validPort(port)) return {fmt::format("http://127.0.0.1:{}", port)};
  return {std::string(kDefaultPrimary), std::string(kDefaultSecondary)};
}

// front() needs a non-empty list, and each return of ResolveURLs holds one or two entries.
std::string ResolveURL(const EnvLookup& lookup) { return ResolveURLs(lookup).front(); }

std::vector<std::string> gatewayURLCandidates(std::string_view explicit_url, const EnvLookup& lookup) {
  if (strutil::TrimView(explicit_url).empty()) return ResolveURLs(lookup);
  return {normalizeGatewayURL(explicit_url)};
}

std::expected<void, errors::Error> ValidateGatewayURL(std::string_view url) {
  // The texts are shown and logged: the address appears without the
  // credentials, query or fragment written into it.
  const std::string shown = strutil::URLForDisplay(url);
  auto parsed = strutil::ParseURL(url);
  if (!parsed) {
    strutil::URLError refused = parsed.error();
    // The parser's error carries the raw input, so it is replaced before the text is built.
    refused.input = shown;
    return std::unexpected(errors::Wrapf("invalid gateway URL", errors::New(refused.Text())));
  }
  if (parsed->Scheme == "http") {
    const std::string host = parsed->Hostname();
    if (host == "127.0.0.1" || host == "localhost" || host == "::1") return {};
    return std::unexpected(errors::New(fmt::format(
        "gateway URL {} uses plain HTTP on non-loopback host; use HTTPS or a loopback address",
        strutil::Quote(shown))));
  }
  if (parsed->Scheme == "https") return {};
  return std::unexpected(errors::New(fmt::format("gateway URL {} has unsupported scheme {}; expected http or https",
                                                 strutil::Quote(shown), strutil::Quote(parsed->Scheme))));
}

std::expected<void, errors::Error> CheckGatewayURLCandidates(std::string_view explicit_url,
                                                             const EnvLookup& lookup) {
  return CheckGatewayURLs(gatewayURLCandidates(explicit_url, lookup));
}

std::expected<void, errors::Error> CheckGatewayURLs(const std::vector<std::string>& candidates) {
  // One bad candidate fails the whole list, even when another would be accepted.
  for (const std::string& candidate : candidates) {
    auto valid = ValidateGatewayURL(candidate);
    if (valid) continue;
    return std::unexpected(errors::NewDiscovery(
        "invalid gateway address: " + valid.error().Text(),
        {errors::WithReason(reasons::kBackendUrlInvalid),
         errors::WithHint("Set TARVO_LOCAL_GATEWAY_URL (or KESTREL_TELEMETRY_DEBUG_GATEWAY_URL) to an https:// "
                          "address or to http:// on 127.0.0.1, localhost or [::1], for example "
                          "http://127.0.0.1:4097, or unset it to use the desktop gateway."),
         errors::WithCause(valid.error())}));
  }
  return {};
}

}  // namespace sellbox::transport::gateway
