// The client of a tool endpoint: MCP JSON-RPC calls (tools/call, tools/list)
// and the plain-JSON API-mode call, posted straight to the endpoint.
//
// Every request is checked first: HTTPS unless the host is a loopback
// address, a bearer token without control characters and sent only to a
// trusted host. Redirects are checked hop by hop. A call is retried (three
// attempts, waits of 10 ms and 20 ms) only when the server answered 5xx and
// the caller said the call is safe to repeat (see CallOptions).
//
// A Client is set up once and then only read; all members may be called from
// several threads at once.
#pragma once

#include <nlohmann/json_fwd.hpp>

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
#include "logging/logging.hpp"
#include "transport/http.hpp"
#include "transport/trace.hpp"

namespace sellbox::transport {

// --- error records, found with errors::As<T> -------------------------------

// A reply with an unexpected HTTP status. Text "HTTP <status>: <body>", the
// body redacted, then cut to 256 characters and "…" (errors::QuoteUpstream).
struct HTTPStatusError {
  std::string Endpoint;
  int StatusCode = 0;
  std::string Body;  // the whole reply body
  [[nodiscard]] std::string Text() const;
};

// A JSON-RPC error member. Text "RPC error <code>: <message>".
struct RPCError {
  std::int64_t Code = 0;
  std::string Message;
  std::optional<std::string> Data;  // raw JSON of "data", when present
  std::string TraceID;              // from the reply headers
  [[nodiscard]] std::string Text() const;
};

// An API-mode reply that is not a result object. Text
// "parse api response: invalid payload".
struct APIInvalidPayloadError {
  std::string Body;
  [[nodiscard]] std::string Text() const;
};

[[nodiscard]] errors::Error NewHTTPStatusError(HTTPStatusError record);
[[nodiscard]] errors::Error NewRPCError(RPCError record);
[[nodiscard]] errors::Error NewAPIInvalidPayloadError(APIInvalidPayloadError record);

// A write refused before it was sent because the run was interrupted
// (request_canceled, subreason errors::reasons::kWriteNotSent): it proves
// nothing reached the service, so a claim taken for it is settled.
[[nodiscard]] errors::Error NewWriteNotSentError();

// The retry mark: same text as `err`, which stays reachable, so As<T> on the
// marked error answers as on `err`.
[[nodiscard]] errors::Error MarkRetryable(errors::Error err);
[[nodiscard]] bool IsRetryable(const errors::Error& err);

// --- wire records ------------------------------------------------------------

struct ContentBlock {
  std::string Type;
  std::string Text;
};

struct ToolCallResult {
  std::vector<ContentBlock> Content;
  bool IsError = false;  // the result's "isError" member
};

struct ToolDescriptor {
  std::string Name;
  std::string Description;
  std::string InputSchema;  // raw JSON bytes of "inputSchema"; "" when absent
};

struct APIToolCallResult {
  bool Success = false;
  // "data" with numbers kept as their decimal text; null when missing or null.
  std::shared_ptr<const nlohmann::ordered_json> Data;
  std::string Message;
  std::string MessageAlt;  // "msg"
  std::int64_t Code = 0;
  std::string Category;
  std::optional<bool> Retryable;
  std::string TraceID;  // from the reply headers when the body has none
  std::string RequestID;
  std::string RequestIDAlt;  // "request_id"
  std::string RawRequest;    // the request body sent
  std::string RawBody;       // the reply body

  // The trimmed message, else the trimmed "msg".
  [[nodiscard]] std::string EffectiveMessage() const;
};

// What only the caller knows about a call: whether it changes state and
// whether the server can recognise a repeat. A 5xx reply is retried only when
// the call is not mutating or carries an idempotency key (sent as the
// Idempotency-Key header). The default is the safe one: mutating, no key.
struct CallOptions {
  bool mutating = true;
  std::string idempotency_key;
};

}  // namespace sellbox::transport

namespace sellbox::transport_internal {
struct Session;
[[nodiscard]] std::shared_ptr<Session> NewSession();
}  // namespace sellbox::transport_internal

namespace sellbox::transport {

struct Client {
  std::string Endpoint;
  std::string AuthToken;  // empty: no Authorization header
  std::shared_ptr<HTTPClient> HTTP;
  std::chrono::milliseconds Timeout{0};  // per request; zero means none
  std::vector<std::string> TrustedDomains;
  std::shared_ptr<const TraceContext> Trace;  // optional
  logging::Logger Logger;                     // absent: no records
  std::string CLIVersion;

  // A copy with another token (and its own MCP session).
  [[nodiscard]] Client WithAuth(std::string token) const;

  [[nodiscard]] std::expected<ToolCallResult, errors::Error> CallTool(const ctx::Context& context,
                                                                      std::string_view name,
                                                                      const nlohmann::ordered_json& arguments,
                                                                      const CallOptions& options = {}) const;

  // Every page: follows nextCursor until the server gives none.
  [[nodiscard]] std::expected<std::vector<ToolDescriptor>, errors::Error> ListTools(
      const ctx::Context& context) const;

  [[nodiscard]] std::expected<APIToolCallResult, errors::Error> CallToolAPI(
      const ctx::Context& context, std::string_view domainName, std::string_view toolName,
      const nlohmann::ordered_json& arguments, std::string_view requestID, const CallOptions& options = {}) const;

  // The MCP session negotiated with a server that asks for one; shared by
  // copies of this client, not by WithAuth.
  std::shared_ptr<transport_internal::Session> session = transport_internal::NewSession();
};

// A client of `endpoint` with the curl HTTP client (or `http` when given), the
// trace of LoadTraceContext, no trusted domains, logger or version.
[[nodiscard]] Client NewClientWithTimeout(std::string endpoint, std::string token, std::chrono::milliseconds timeout,
                                          std::shared_ptr<HTTPClient> http = nullptr);

// --- checks shared with the other clients of this package --------------------

// HTTPS, or HTTP to 127.0.0.1, ::1 or localhost. Errors: "invalid endpoint
// URL: ...", "HTTP not allowed for non-loopback host \"h\" — use HTTPS",
// "unsupported scheme \"s\" — use HTTPS".
[[nodiscard]] std::expected<void, errors::Error> ValidateEndpoint(std::string_view url);

// Fails on the first byte below 0x20 or equal to 0x7F.
[[nodiscard]] std::expected<void, errors::Error> SanitizeBearerToken(std::string_view token);

// Exact host or "*.suffix" patterns (matching the bare suffix too); a lone
// "*" matches nothing.
[[nodiscard]] bool IsTrustedDomain(std::string_view host, const std::vector<std::string>& patterns);

// At most 10 redirects, every target passing ValidateEndpoint. The HTTP
// client drops Authorization itself when a hop changes scheme, host or port.
[[nodiscard]] RedirectPolicy SafeRedirectPolicy();

// The JSON-RPC response carried by an event-stream body: the first event
// whose data is a response with an id, else all "data: " lines joined.
[[nodiscard]] std::string ExtractSSEData(std::string_view body);

// The execution id of the context, else "<kind>-<request counter>".
[[nodiscard]] std::string ResolveExecID(const ctx::Context& context, std::string_view kind);

// The process-wide request counter: NextRequestID increments it and returns
// the new value (the first is 1).
[[nodiscard]] std::int64_t NextRequestID();
[[nodiscard]] std::int64_t CurrentRequestCounter();

}  // namespace sellbox::transport
