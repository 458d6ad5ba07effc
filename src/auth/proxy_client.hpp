// The client that asks the desktop gateway's local MCP proxy for a saved
// login: the tool call "get_auth_token" for a business provider and an
// optional account selector. It picks the proxy's base URLs, allows plain
// HTTP only on the loopback interface, sends the gateway's Basic credentials
// only there, and accepts the three reply shapes a proxy may give. Nothing
// is stored here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "transport/http.hpp"

namespace sellbox::auth {

inline constexpr std::string_view kBackendURLEnv = "SELLBOX_AUTH_BACKEND_URL";
inline constexpr std::string_view kLocalGatewayURLEnv = "TARVO_LOCAL_GATEWAY_URL";
inline constexpr std::string_view kDebugGatewayURLEnv = "KESTREL_TELEMETRY_DEBUG_GATEWAY_URL";
inline constexpr std::string_view kGatewayPortEnv = "GATEWAY_PORT";
inline constexpr std::string_view kProxyTool = "get_auth_token";
inline constexpr std::string_view kProxyPath = "/mcp/proxy";
inline constexpr std::size_t kProxyMaxReplyBytes = 1024 * 1024;
inline constexpr std::chrono::seconds kProxyDefaultTimeout{30};

// The token a proxy hands out.
struct ProxyResult {
  std::string provider;
  std::string tarvo_id;
  std::optional<std::string> account_ref;  // absent when missing or null
  std::string access_token;
  std::string token_type;
  std::int64_t zel_id = 0;
  std::string created_at;
  std::optional<std::string> expires_at;  // absent when missing or null
};

// How one login talks to the proxy.
struct ProxyCall {
  ctx::Context context;
  std::shared_ptr<transport::HTTPClient> http;  // null: the program's curl client
  std::chrono::milliseconds timeout = kProxyDefaultTimeout;
};

// Base URLs in the order to try: `backendURLFlag` or else
// SELLBOX_AUTH_BACKEND_URL (the first non-blank, alone), else the gateway's
// addresses (transport::gateway::ResolveURLs). Each passes
// validateAuthProxyBaseURL; the first failure is returned.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> resolveAuthBackendURLs(
    std::string_view backendURLFlag);

// The text trimmed and without trailing "/" when it is HTTPS, or HTTP on
// 127.0.0.1, localhost or ::1. Otherwise a discovery error with reason
// backend_url_missing.
[[nodiscard]] std::expected<std::string, errors::Error> validateAuthProxyBaseURL(std::string_view text);

// Tries the base URLs in order and returns the first token. Only a failure
// with reason transport_error moves on to the next URL; any other failure,
// and the last URL's, is returned.
[[nodiscard]] std::expected<ProxyResult, errors::Error> fetchTokenFromAuthProxy(
    const ProxyCall& call, const std::vector<std::string>& baseURLs, std::string_view provider,
    std::string_view accountRef);

// One POST of the tool call to `baseURL` + "/mcp/proxy".
[[nodiscard]] std::expected<ProxyResult, errors::Error> fetchTokenFromSingleAuthProxy(
    const ProxyCall& call, std::string_view baseURL, std::string_view provider, std::string_view accountRef);

// Puts the gateway's Basic credentials (TARVO_GATEWAY_TOKEN, else
// KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD; user TARVO_GATEWAY_USERNAME,
// else "kestrel") on the request, only when a password is set and the base
// URL is a loopback one: a remote proxy never receives the gateway password.
void applyLocalGatewayBasicAuth(transport::HTTPRequest& request, std::string_view baseURL);
[[nodiscard]] bool isLoopbackBaseURL(std::string_view baseURL);

// The token of a reply body: a token result at the top level, a gateway
// reply wrapping one in its first content text, or a JSON-RPC envelope. The
// status only matters for the error mapping.
[[nodiscard]] std::expected<ProxyResult, errors::Error> parseAuthProxyResponse(int status,
                                                                                   std::string_view body);
// 401 or an authorization text: authentication error auth_not_found; else an
// MCP error mcp_upstream_rejected with the message.
[[nodiscard]] errors::Error mapAuthProxyError(int status, std::string_view message);

}  // namespace sellbox::auth
