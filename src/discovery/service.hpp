// Discovery against the remote registry: fetches the registry list and each
// server's detail document, builds the server's catalog tools, and keeps the
// replies in the catalog cache so later invocations can start from it.
//
// A detail saved less than an hour ago is used without a request; an older
// one (up to the store's seven-day window) is fetched again. A change of any
// tool's action version voids the server's stored tools. Authentication
// failures of the registry become authentication errors that tell the agent
// to log in again.
//
// The bearer token goes only to trusted hosts over HTTPS or to a loopback
// host, and never across a redirect to another origin.
//
// One service per catalog load. It is only read after construction, so
// several threads may fetch different servers at once.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/store.hpp"
#include "ctx/context.hpp"
#include "discovery/wire.hpp"
#include "errors/error.hpp"
#include "ir/model.hpp"
#include "transport/http.hpp"

namespace sellbox::discovery {

inline constexpr std::string_view kAuthExpiredHint =
    "[remote-registry backend] Run sellbox auth login to refresh credentials, then execute a new sellbox command "
    "to reload dynamic commands.";
inline constexpr std::string_view kAuthForbiddenHint =
    "[remote-registry backend] The current account is authenticated but does not have permission to load this "
    "dynamic catalog. Verify account access or switch to an authorized account.";

// Cache entry names.
inline constexpr std::string_view kRegistryEntry = "registry";
[[nodiscard]] std::string DetailEntryName(std::string_view domain);
[[nodiscard]] std::string VersionsEntryName(std::string_view serverKey);
[[nodiscard]] std::string ToolsEntryName(std::string_view serverKey);

// The trimmed domain with "/", "\", ":", blank, "?", "&" and "=" replaced
// by "_".
[[nodiscard]] std::string SanitizeCacheKey(std::string_view domain);

struct ToolsFetch {
  std::vector<ir::Tool> Tools;
  bool FromCache = false;
};

class Service;
using Option = std::function<void(Service&)>;

// The trimmed bearer token; blank sends none.
[[nodiscard]] Option WithAuthToken(std::string_view token);
// Replaces the process-wide HTTP client (tests).
[[nodiscard]] Option WithHTTPClient(std::shared_ptr<transport::HTTPClient> client);

class Service {
 public:
  // Without a store nothing is read from or written to a cache.
  Service(std::optional<cache::Store> store, std::vector<std::string> trustedDomains,
          const std::vector<Option>& options = {});

  // The registry's servers, normalised. Requests carry no time-out of their
  // own: the caller bounds them by stopping the context.
  [[nodiscard]] std::expected<RegistryServers, errors::Error> FetchRegistry(const ctx::Context& context,
                                                                          std::string_view registryURL) const;

  // The server's tools from a fresh cached detail when one serves, else from
  // the network.
  [[nodiscard]] std::expected<ToolsFetch, errors::Error> FetchToolsCacheFirst(const ctx::Context& context,
                                                                            const ServerConfig& server) const;

  // The fetch the bootstrap retries: a cached detail with tools serves only
  // while it is under an hour old and `force` is off, else the network. The
  // detail's order, one tool per name (the last wins). Records the tools'
  // action versions and drops the server's stored tools when one changed.
  // A server without a detail URL has no tools and no error.
  [[nodiscard]] std::expected<std::vector<ir::Tool>, errors::Error> FetchTools(const ctx::Context& context,
                                                                             bool force,
                                                                             const ServerConfig& server) const;

  // Stores the server list as the `registry` entry; no-op without a cache.
  [[nodiscard]] std::expected<void, errors::Error> CacheRegistry(const std::vector<ServerConfig>& servers) const;

 private:
  friend Option WithAuthToken(std::string_view token);
  friend Option WithHTTPClient(std::shared_ptr<transport::HTTPClient> client);

  [[nodiscard]] std::expected<DetailResponse, errors::Error> fetchDetail(const ctx::Context& context,
                                                                         std::string_view domain,
                                                                         std::string_view detailURL,
                                                                         bool force) const;
  [[nodiscard]] bool shouldRevalidateDetail(std::string_view domain) const;
  [[nodiscard]] std::optional<DetailResponse> freshDetailSnapshot(std::string_view domain, bool needNoRevalidation) const;
  // Bearer header when allowed, and a redirect policy matching it.
  void applyAuthorization(transport::HTTPRequest& request) const;
  // GET `url`; an answer other than HTTP 200 fails as the auth failure it
  // stands for (`unauthorized` when its body words none) or as its status.
  [[nodiscard]] std::expected<transport::HTTPResponse, errors::Error> get(const ctx::Context& context,
                                                                        std::string_view url, std::string_view what,
                                                                        std::string_view unauthorized) const;

  std::optional<cache::Store> cache_;
  std::shared_ptr<transport::HTTPClient> http_;
  std::string authToken_;
  std::vector<std::string> trustedDomains_;
};

[[nodiscard]] Service NewService(std::optional<cache::Store> store, std::vector<std::string> trustedDomains,
                                 const std::vector<Option>& options = {});

// The mappings of registry failures to authentication errors; an empty
// error when the status or message maps to nothing.
[[nodiscard]] errors::Error AuthHTTPError(int status, std::string_view body, std::string_view fallback);
[[nodiscard]] errors::Error AuthMessageError(std::string_view message);
// The error text of a reply body (at most 1 MiB read): a JSON object's
// message, error or error.message, else the trimmed text; "" for none.
[[nodiscard]] std::string ErrorMessage(std::string_view body);

}  // namespace sellbox::discovery
