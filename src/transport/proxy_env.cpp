/*
 * Chooses the proxy for one URL from an environment lookup passed in by the caller. Loopback hosts
 * leave first, then the scheme picks the variable, and the `NO_PROXY` entries are tried in turn
 * until one covers the host. An empty string means a direct connection; an error means the URL or
 * the chosen proxy value could not be used.
 */
#include "transport/proxy_env.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <string>

#include "strutil/strutil.hpp"
#include "strutil/url.hpp"

namespace sellbox::transport {
namespace {

// A variable set to "" counts as unset, so the lower-case name then decides.
std::string firstEnv(const EnvLookup& env, std::string_view upper, std::string_view low) {
  std::string v = env(upper);
  if (v.empty()) v = env(low);
  return v;
}

// Whether one NO_PROXY entry covers host (and port).
bool noProxyMatches(std::string entry, const std::string& host, const std::string& port) {
  entry = strutil::Lower(strutil::Trim(entry));
  if (entry.empty()) return false;
  if (entry == "*") return true;
  std::string entryPort;
  // Only a single colon marks a port, so an unbracketed IPv6 address is not cut at its last group.
  if (entry.front() != '[') {
    auto colon = entry.rfind(':');
    if (colon != std::string::npos && entry.find(':') == colon) {
      entryPort = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
  }
  if (!entryPort.empty() && entryPort != port) return false;
  if (entry.front() == '.') entry.erase(0, 1);
  if (host == entry) return true;
  // The suffix must start at a dot: `example` covers `a.example` but not `myexample`.
  return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

std::string ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

std::expected<std::string, errors::Error> ProxyForURL(std::string_view url, const EnvLookup& env) {
  auto parsed = strutil::ParseURL(url);
  if (!parsed) return std::unexpected(errors::New(parsed.error().Text()));
  std::string host = strutil::Lower(parsed->Hostname());
  if (host.empty() || strutil::IsLoopbackHost(host)) return std::string();
  std::string value;
  if (parsed->Scheme == "https") {
    value = firstEnv(env, "HTTPS_PROXY", "https_proxy");
  } else if (parsed->Scheme == "http") {
    value = firstEnv(env, "HTTP_PROXY", "http_proxy");
  }
  value = strutil::Trim(value);
  if (value.empty()) return std::string();
  std::string port = parsed->Port();
  if (port.empty()) port = parsed->Scheme == "https" ? "443" : "80";
  std::string noProxy = firstEnv(env, "NO_PROXY", "no_proxy");
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', start);
    std::string entry = noProxy.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (noProxyMatches(entry, host, port)) return std::string();
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::string candidate = value.find("://") == std::string::npos ? "http://" + value : value;
  auto proxy = strutil::ParseURL(candidate);
  if (!proxy || proxy->Hostname().empty()) return std::unexpected(errors::New("invalid proxy address " + value));
  return candidate;
}

}  // namespace sellbox::transport
