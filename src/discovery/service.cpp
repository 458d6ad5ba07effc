// The discovery service: fetches the registry and each server's detail over HTTP and keeps them in the cache
// (detail snapshots, versions, tools). The bearer token goes only to a trusted host over HTTPS or loopback,
// and a cached detail serves until revalidation is due, when the network is asked first.
#include "discovery/service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "discovery/reasons.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "transport/client.hpp"

namespace sellbox::discovery {
namespace service_internal {

// Bounds how much of a received body ErrorMessage looks at. The reply limit below is a different
// one: it is handed to the HTTP client with the request.
constexpr std::size_t kMaxErrorBodyBytes = 1024 * 1024;
// Registry lists and detail documents of many tools run to megabytes.
constexpr std::size_t kMaxReplyBytes = 32 * 1024 * 1024;
constexpr int kMaxRedirects = 10;

// Common shape of the authentication errors: a reason id for programs to match, a hint to read and
// one command to run next.
errors::Error authError(std::string message, std::string reason, std::string_view hint, std::string action) {
  return errors::NewAuth(std::move(message), {errors::WithReason(std::move(reason)),
                                              errors::WithHint(std::string(hint)),
                                              errors::WithActions({std::move(action)})});
}

errors::Error authExpired(std::string message) {
  return authError(std::move(message), reasons::kAuthExpired, kAuthExpiredHint, "sellbox auth login");
}

// Suggests checking the login status and not logging in again: the account is known here but lacks
// the permission.
errors::Error authForbidden(std::string message) {
  return authError(std::move(message), reasons::kAuthForbidden, kAuthForbiddenHint, "sellbox auth status");
}

// Any hop: http or https, at most ten. Credentialed requests are held to the
// transport's rule (every hop HTTPS or loopback); the HTTP client itself drops
// Authorization whenever a hop changes scheme, host or port.
transport::RedirectPolicy plainRedirectPolicy() {
  return [](const std::string& next, const std::vector<std::string>& via) -> std::expected<void, errors::Error> {
    if (via.size() > static_cast<std::size_t>(kMaxRedirects)) return std::unexpected(errors::New("too many redirects"));
    auto url = strutil::ParseURL(next);
    if (!url) return std::unexpected(errors::Wrapf("redirect refused", errors::New(url.error().Text())));
    // Stops a redirect from leading the client to another kind of address, such as a file: URL.
    if (url->Scheme != "http" && url->Scheme != "https") {
      return std::unexpected(errors::New(fmt::format("redirect refused: unsupported scheme {}",
                                                     strutil::Quote(url->Scheme))));
    }
    return {};
  };
}

using VersionMap = std::map<std::string, std::string>;

// All or nothing: a single value that is not a string discards the whole map. {"a":"1","b":2}
// gives nullopt, not a map with a alone.
std::optional<VersionMap> decodeVersions(std::string_view text) {
  auto doc = jsonstrict::Decode(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  VersionMap out;
  for (const auto& [k, v] : doc->items()) {
    if (!v.is_string()) return std::nullopt;
    out[k] = v.get<std::string>();
  }
  return out;
}

std::string encodeVersions(const VersionMap& versions) {
  // Starts as an object so that an empty map is written as "{}", which decodeVersions accepts, and
  // not as null, which it rejects.
  jsonstrict::Value out = jsonstrict::Value::object();
  for (const auto& [k, v] : versions) out[k] = v;
  return jsonstrict::Encode(out);
}

}  // namespace service_internal

// Trimming comes first, so outer blanks vanish while inner ones become "_": " a/b c " gives
// "a_b_c".
std::string SanitizeCacheKey(std::string_view domain) {
  std::string out = strutil::Trim(domain);
  for (char& c : out) {
    switch (c) {
      case '/': case '\\': case ':': case ' ': case '?': case '&': case '=':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

std::string DetailEntryName(std::string_view domain) { return "detail_" + SanitizeCacheKey(domain); }
std::string VersionsEntryName(std::string_view serverKey) { return "versions_" + std::string(serverKey); }
std::string ToolsEntryName(std::string_view serverKey) { return "tools_" + std::string(serverKey); }

Option WithAuthToken(std::string_view token) {
  // The lambda keeps its own trimmed copy, because the view passed in may be gone by the time the
  // constructor runs the option.
  return [t = strutil::Trim(token)](Service& s) { s.authToken_ = t; };
}

Option WithHTTPClient(std::shared_ptr<transport::HTTPClient> client) {
  return [c = std::move(client)](Service& s) { s.http_ = c; };
}

Service::Service(std::optional<cache::Store> store, std::vector<std::string> trustedDomains,
                 const std::vector<Option>& options)
    : cache_(std::move(store)), trustedDomains_(std::move(trustedDomains)) {
  // Options run in the order given, so of two that set the same member the later one wins. Empty
  // functions are skipped, since calling one would throw.
  for (const auto& option : options) {
    if (option) option(*this);
  }
  // Has to follow the options: the curl client is created just when none of them supplied a
  // client, and get() uses http_ without a null check.
  if (!http_) http_ = transport::NewCurlClient();
}

Service NewService(std::optional<cache::Store> store, std::vector<std::string> trustedDomains,
                   const std::vector<Option>& options) {
  return Service(std::move(store), std::move(trustedDomains), options);
}

void Service::applyAuthorization(transport::HTTPRequest& request) const {
  // Set before the checks so that each early return below leaves a request without the token but
  // with a working redirect policy.
  request.redirect_policy = service_internal::plainRedirectPolicy();
  if (strutil::Blank(authToken_)) return;
  auto url = strutil::ParseURL(request.url);
  if (!url || !transport::IsTrustedDomain(url->Hostname(), trustedDomains_)) return;
  // Detail addresses come from the registry reply: a trusted name alone does
  // not justify sending the token in the clear.
  if (!transport::ValidateEndpoint(request.url)) return;
  request.headers.emplace_back("Authorization", "Bearer " + authToken_);
  // The header and the stricter policy belong together: a request that carries the token must not
  // keep the plain policy, which also admits http hops to other hosts.
  request.redirect_policy = transport::SafeRedirectPolicy();
}

std::expected<transport::HTTPResponse, errors::Error> Service::get(const ctx::Context& context, std::string_view url,
                                                                   std::string_view what,
                                                                   std::string_view unauthorized) const {
  // Parsing here gives a malformed address its own "create ... request" error, apart from the
  // "fetch ..." errors of a request that was sent.
  if (auto parsed = strutil::ParseURL(url); !parsed) {
    return std::unexpected(
        errors::Wrapf(fmt::format("create {} request", what), errors::New(parsed.error().Text())));
  }
  transport::HTTPRequest request;
  request.method = "GET";
  request.url = std::string(url);
  request.max_response_bytes = service_internal::kMaxReplyBytes;
  request.max_redirects = service_internal::kMaxRedirects;
  // Needs request.url to be set already, since the decision about the token rests on it. It also
  // fills in the redirect policy.
  applyAuthorization(request);
  auto response = http_->Do(context, request);
  if (!response) return std::unexpected(errors::Wrapf(fmt::format("fetch {}", what), response.error()));
  if (response->status != 200) {
    // AuthHTTPError gives an empty error for anything but 401 and 403, which tests as false and
    // leads on to the plain status error.
    if (auto err = AuthHTTPError(response->status, response->body, unauthorized)) return std::unexpected(err);
    return std::unexpected(errors::New(fmt::format("fetch {}: HTTP {}", what, response->status)));
  }
  return response;
}

std::expected<RegistryServers, errors::Error> Service::FetchRegistry(const ctx::Context& context,
                                                                     std::string_view registryURL) const {
  auto response = get(context, registryURL, "registry", "dynamic catalog discovery unauthorized");
  if (!response) return std::unexpected(response.error());
  auto reply = DecodeRegistryList(response->body);
  if (!reply) return std::unexpected(errors::Wrapf("parse registry", reply.error()));
  if (!reply->Success) {
    std::string message = strutil::Trim(reply->Message);
    if (!message.empty()) {
      // A registry can answer HTTP 200 and still refuse in the reply's message. The wording is
      // checked first, so that "token expired" becomes an authentication error and not a general
      // fetch failure.
      if (auto err = AuthMessageError(message)) return std::unexpected(err);
      return std::unexpected(errors::New("fetch registry: " + message));
    }
  }
  return NormalizeRegistryServers(*reply);
}

// Yields a snapshot just when it is fresh, decodes and reports success; a failure of any of these
// counts as no snapshot. With needNoRevalidation it must also not yet be due for revalidation,
// which is a tighter limit than freshness.
std::optional<DetailResponse> Service::freshDetailSnapshot(std::string_view domain, bool needNoRevalidation) const {
  if (!cache_ || strutil::Blank(domain)) return std::nullopt;
  auto snapshot = cache_->LoadDetailSnapshot(domain);
  if (!snapshot || snapshot->Freshness != cache::kFresh) return std::nullopt;
  if (needNoRevalidation && cache_->ShouldRevalidateSnapshot(snapshot->SavedAt)) return std::nullopt;
  auto detail = DecodeDetail(snapshot->Payload);
  if (!detail || !detail->Success) return std::nullopt;
  return std::move(*detail);
}

std::expected<DetailResponse, errors::Error> Service::fetchDetail(const ctx::Context& context,
                                                                  std::string_view domain,
                                                                  std::string_view detailURL, bool force) const {
  if (strutil::Blank(detailURL)) return std::unexpected(errors::New("detail URL is empty"));
  // With force set both cached forms are skipped, so the caller gets a network reply or an error.
  if (!force) {
    // A cached detail without tools never serves: it would only hide the
    // server's tools until the next revalidation.
    if (auto snapshot = freshDetailSnapshot(domain, false); snapshot && !snapshot->Data.Tools.empty()) {
      return std::move(*snapshot);
    }
    if (cache_) {
      // The plain entry serves whatever its age; freshness is the snapshot's.
      if (auto entry = cache_->Get(DetailEntryName(domain))) {
        if (auto detail = DecodeDetail(entry->Data); detail && detail->Success && !detail->Data.Tools.empty()) {
          return std::move(*detail);
        }
      }
    }
  }
  auto response = get(context, detailURL, "detail", "dynamic catalog detail unauthorized");
  if (!response) return std::unexpected(response.error());
  auto detail = DecodeDetail(response->body);
  if (!detail) return std::unexpected(errors::Wrapf("parse detail", detail.error()));
  if (!detail->Success) {
    std::string message = strutil::Trim(detail->Message);
    // An error without words still has to say something: code 42 and a blank message give "detail
    // failed: code 42", and a missing code is shown as 0.
    if (message.empty()) message = fmt::format("code {}", detail->Code.value_or(0));
    if (auto err = AuthMessageError(message)) return std::unexpected(err);
    return std::unexpected(errors::New("detail failed: " + message));
  }
  if (cache_) {
    // Best effort: a reply that could not be stored is still good.
    (void)cache_->Set(DetailEntryName(domain), detail->Encoded);
    if (!domain.empty()) (void)cache_->SaveDetailSnapshot(domain, detail->Encoded);
  }
  return detail;
}

// True just for a fresh snapshot that is due. False does not mean the detail is recent: it is also
// the answer when there is no store, no domain or no fresh snapshot, and fetchDetail then looks at
// the cache for itself.
bool Service::shouldRevalidateDetail(std::string_view domain) const {
  if (!cache_ || strutil::Blank(domain)) return false;
  auto snapshot = cache_->LoadDetailSnapshot(domain);
  if (!snapshot || snapshot->Freshness != cache::kFresh) return false;
  return cache_->ShouldRevalidateSnapshot(snapshot->SavedAt);
}

std::expected<std::vector<ir::Tool>, errors::Error> Service::FetchTools(const ctx::Context& context, bool force,
                                                                        const ServerConfig& server) const {
  const std::string& domain = server.Locator.DomainName;
  const std::string& detailURL = server.Locator.DetailURL;
  if (detailURL.empty()) return std::vector<ir::Tool>{};

  // Turns an overdue snapshot into a forced fetch; otherwise fetchDetail would serve it, as it
  // asks for freshness alone.
  bool refresh = force || shouldRevalidateDetail(domain);
  auto detail = fetchDetail(context, domain, detailURL, refresh);
  if (!detail) return std::unexpected(detail.error());

  // One tool per name, the last one winning, in the order names first appear.
  std::vector<const DetailTool*> collected;
  std::map<std::string, std::size_t> index;
  service_internal::VersionMap versions;
  for (const auto& tool : detail->Data.Tools) {
    if (auto it = index.find(tool.ToolName); it != index.end()) {
      // Replaces the earlier tool in its own slot. For tools a, b, a the result is the second a
      // followed by b.
      collected[it->second] = &tool;
    } else {
      index.emplace(tool.ToolName, collected.size());
      collected.push_back(&tool);
    }
  }
  for (const auto* tool : collected) {
    // Taken from the tools that won, so the version of a replaced duplicate is not recorded. Tools
    // without a version are left out of the map.
    if (!tool->ActionVersion.empty()) versions[tool->ToolName] = tool->ActionVersion;
  }

  if (cache_) {
    // A missing or unreadable map counts as an empty one.
    service_internal::VersionMap stored;
    if (auto entry = cache_->Get(VersionsEntryName(server.Key))) {
      stored = service_internal::decodeVersions(entry->Data).value_or(service_internal::VersionMap{});
    }
    // Whole maps are compared, so a versioned tool that appears or disappears counts as a change
    // just like a new version. If neither side has versions, the maps are equal and the stored
    // tools stay.
    if (stored != versions) {
      // A changed action version voids the tools built from the old detail.
      (void)cache_->Delete(ToolsEntryName(server.Key));
      (void)cache_->DeleteToolsSnapshot(server.Key);
    }
    (void)cache_->Set(VersionsEntryName(server.Key), service_internal::encodeVersions(versions));
  }

  auto tools = EffectiveToolMap(server.CLI);
  std::vector<ir::Tool> out;
  out.reserve(collected.size());
  for (const auto* tool : collected) out.push_back(BuildToolFromDetail(tools, *tool, server));
  return out;
}

// Tries the detail snapshot, then the plain detail entry, then FetchTools. A cached detail that
// yields no tools does not end the search, since an empty list there may merely hide what the
// server now offers.
std::expected<ToolsFetch, errors::Error> Service::FetchToolsCacheFirst(const ctx::Context& context,
                                                                       const ServerConfig& server) const {
  const std::string& domain = server.Locator.DomainName;
  if (auto snapshot = freshDetailSnapshot(domain, true)) {
    auto tools = BuildToolsFromDetail(*snapshot, server);
    if (!tools.empty()) return ToolsFetch{std::move(tools), true};
  }
  if (cache_ && !strutil::Blank(server.Locator.DetailURL)) {
    if (auto entry = cache_->Get(DetailEntryName(domain))) {
      // The plain entry is checked by its own save time. Force is needed for the fetch, because
      // fetchDetail would otherwise accept this same entry whatever its age.
      if (cache::ShouldRevalidate(cache_->Now(), entry->SavedAt)) {
        auto tools = FetchTools(context, true, server);
        if (!tools) return std::unexpected(tools.error());
        return ToolsFetch{std::move(*tools), false};
      }
      if (auto detail = DecodeDetail(entry->Data); detail && detail->Success) {
        auto tools = BuildToolsFromDetail(*detail, server);
        if (!tools.empty()) return ToolsFetch{std::move(tools), true};
      }
    }
  }
  auto tools = FetchTools(context, false, server);
  if (!tools) return std::unexpected(tools.error());
  return ToolsFetch{std::move(*tools), false};
}

std::expected<void, errors::Error> Service::CacheRegistry(const std::vector<ServerConfig>& servers) const {
  if (!cache_) return {};
  // A failed write is returned to the caller here, unlike the best-effort writes made while
  // fetching tools.
  return cache_->Set(kRegistryEntry, EncodeServerConfigs(servers));
}

std::string ErrorMessage(std::string_view body) {
  // The cut comes before parsing, so a JSON body longer than the limit no longer parses and its
  // trimmed beginning is returned as plain text.
  std::string text = strutil::Trim(body.substr(0, std::min(body.size(), service_internal::kMaxErrorBodyBytes)));
  if (text.empty()) return "";
  auto doc = jsonstrict::Decode(text);
  if (!doc || !doc->is_object()) return text;
  // The first text found wins: message, then error as a string, then error.message.
  // {"error":{"message":"expired"}} gives "expired", and an object with none of them gives the
  // whole body text.
  if (auto m = jsonstrict::NonBlankText(jsonstrict::Member(*doc, "message")); !m.empty()) return m;
  const jsonstrict::Value* error = jsonstrict::Member(*doc, "error");
  if (auto m = jsonstrict::NonBlankText(error); !m.empty()) return m;
  if (error != nullptr && error->is_object()) {
    if (auto m = jsonstrict::NonBlankText(jsonstrict::Member(*error, "message")); !m.empty()) return m;
  }
  return text;
}

errors::Error AuthHTTPError(int status, std::string_view body, std::string_view fallback) {
  if (status != 401 && status != 403) return {};
  std::string message = ErrorMessage(body);
  if (message.empty()) message = std::string(fallback);
  return status == 401 ? service_internal::authExpired(std::move(message))
                       : service_internal::authForbidden(std::move(message));
}

// Matches on a lower-case copy but keeps the original spelling in the error. The expiry words are
// tried first, so "Forbidden: token expired" is reported as an expired login, not as a missing
// permission.
errors::Error AuthMessageError(std::string_view message) {
  std::string kept = strutil::Trim(message);
  std::string lower = strutil::Lower(kept);
  for (std::string_view word : {"unauthorized", "token expired", "authorization required", "auth required"}) {
    if (strutil::Contains(lower, word)) return service_internal::authExpired(kept);
  }
  for (std::string_view word : {"forbidden", "permission denied", "access denied"}) {
    if (strutil::Contains(lower, word)) return service_internal::authForbidden(kept);
  }
  return {};
}

}  // namespace sellbox::discovery
