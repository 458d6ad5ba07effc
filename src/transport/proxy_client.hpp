// One tool call through the desktop gateway's proxy endpoint (<base>/mcp/proxy)
// with the gateway token as Basic credentials; the reply text is returned
// unparsed. The desktop app may serve on loopback port 4097 or 4098, so after
// failures on its configured address a call tries the same address with the
// other of the two ports: reads after their retries, writes only when the
// gateway cannot have executed the request.
//
// A ProxyClient is immutable once SetCallTrace has run (call it before the
// client is shared); calls may then run from several threads at once.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "transport/client.hpp"
#include "transport/http.hpp"
#include "writeclaim/request_claim.hpp"

namespace sellbox::transport {

// Where NewProxyClient takes its inputs from; every empty member means the
// real one (process environment, the user's home directory, the curl client,
// standard error).
struct ProxyClientSetup {
  std::function<std::string(const std::string& name)> lookup;
  std::function<std::expected<std::string, errors::Error>()> home;
  std::shared_ptr<HTTPClient> http;
  std::function<void(std::string_view text)> warn;
};

class ProxyClient {
 public:
  // Stores `trace` (a JSON object) when it has at least one member, else
  // removes the call trace.
  void SetCallTrace(const nlohmann::ordered_json& trace);

  // A read: up to three attempts on the endpoint (waits of 10 and 20 ms) for
  // missing replies and statuses 401, 403 and 5xx, then the other port.
  [[nodiscard]] std::expected<std::string, errors::Error> CallToolProxy(const ctx::Context& context,
                                                                      std::string_view name,
                                                                      const nlohmann::ordered_json& params) const;
  // A write: the request `ticket` was claimed for, its bytes as they are;
  // one attempt, the other port only after 401/403 or a failed connect. On
  // failure the error of the configured endpoint is returned. A ticket
  // already spent is refused, nothing sent.
  [[nodiscard]] std::expected<std::string, errors::Error> CallToolProxyOnce(
      const ctx::Context& context, const writeclaim::SentUnderClaim& ticket) const;

  // {"name", "arguments"[, "trace"]} as JSON.
  [[nodiscard]] std::expected<std::string, errors::Error> buildProxyBody(std::string_view name,
                                                                         const nlohmann::ordered_json& params) const;
  // One exchange. HTTPStatusError for statuses of 400 and more (retryable for
  // 401, 403 and 5xx); "proxy request: ..." (retryable) without a reply;
  // "read proxy response: ..." for a reply over 10 MiB, which is never cut.
  [[nodiscard]] std::expected<std::string, errors::Error> doProxyRequest(const ctx::Context& context,
                                                                         const std::string& url,
                                                                         const std::string& body) const;
  [[nodiscard]] std::expected<std::string, errors::Error> tryAlternatePort(const ctx::Context& context,
                                                                           const std::string& body) const;

  [[nodiscard]] const Client& client() const { return client_; }
  [[nodiscard]] const std::string& basicUser() const { return basicUser_; }
  [[nodiscard]] const std::string& basicPass() const { return basicPass_; }

 private:
  friend std::expected<ProxyClient, errors::Error> NewProxyClient(const ProxyClientSetup& setup);
  void warn(const ctx::Context& context, std::string_view text) const;

  Client client_;
  std::string basicUser_;
  std::string basicPass_;
  std::shared_ptr<const nlohmann::ordered_json> callTrace_;
  std::function<void(std::string_view)> warn_;
};

// Reads TARVO_LOCAL_GATEWAY_URL (else KESTREL_TELEMETRY_DEBUG_GATEWAY_URL,
// else http://127.0.0.1:4097) and the token (TARVO_GATEWAY_TOKEN, else
// KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD, else ~/.tarvo/gateway-token).
// Fails when the address is neither HTTPS nor loopback HTTP, or without a
// token (GatewayTokenMissing).
[[nodiscard]] std::expected<ProxyClient, errors::Error> NewProxyClient(const ProxyClientSetup& setup = {});

// What tells the user how to get a gateway token.
inline constexpr std::string_view kGatewayTokenHint = "Launch Tarvo Desktop and run sellbox from a process it spawned.";

// The failure of a gateway call for want of a token: an authentication error,
// reason desktop_not_attached, with `message` (which names the variable) and
// the one hint. Every road to the gateway fails with it, so a wrapper shows
// the same fix.
[[nodiscard]] errors::Error GatewayTokenMissing(std::string message);
// Whether a proxy call that failed so was never sent: no gateway token, or
// no connection to the gateway. A wait that only ever meets these has
// nothing to wait for.
[[nodiscard]] bool ProxyCallNeverSent(const errors::Error& err);

// The URL with its first ":4097" made ":4098" or else its first ":4098" made
// ":4097"; "" when it has neither.
[[nodiscard]] std::string alternatePortURL(std::string_view url);

// The trimmed content of a regular file at `path`; "" when it is missing, a
// symbolic link (with a warning), not a regular file or unreadable. A file
// readable by group or others is used with a warning.
[[nodiscard]] std::string readGatewayTokenFile(const std::string& path,
                                               const std::function<void(std::string_view)>& warn = {});

}  // namespace sellbox::transport
