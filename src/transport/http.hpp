// The one HTTP client of the program. Every outgoing request (tool endpoints,
// the desktop gateway, its session queries) goes through an HTTPClient so
// that TLS, time-outs, redirect rules, header checks and reply limits live in
// one place. Tests substitute the interface; production uses NewCurlClient.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::transport {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (case-insensitive), or "".
[[nodiscard]] std::string HeaderValue(const Headers& headers, std::string_view name);

// Decides whether a redirect is followed. `next_url` is the target, `via` the
// URLs requested so far (the first request first). Returning an error stops
// the exchange with that error.
using RedirectPolicy =
    std::function<std::expected<void, errors::Error>(const std::string& next_url,
                                                     const std::vector<std::string>& via)>;

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Whole-exchange time-out; zero means none.
  std::chrono::milliseconds timeout{0};
  // Reply bodies longer than this fail with a "response too large" NetError
  // rather than being cut; zero means no limit.
  std::size_t max_response_bytes = 10 * 1024 * 1024;
  // With a limit: keep the first max_response_bytes bytes of a longer body
  // and end the exchange there, as a success, instead of failing.
  bool truncate_response = false;
  // When set, the body of every reply but a redirect goes here piece by
  // piece as it arrives, and HTTPResponse::body stays empty: a large body is
  // never held. The limit counts what was handed on; a false return ends
  // the exchange with a "write to sink refused" NetError.
  std::function<bool(std::string_view)> body_sink;
  // Empty policy: redirects are not followed and the 3xx reply is returned.
  RedirectPolicy redirect_policy;
  // Hard cap on hops even when the policy accepts.
  int max_redirects = 10;
  // Where the exchange goes: by libcurl's own reading of the environment
  // (the default), straight to the host, or through `proxy_url`.
  enum class Proxy { kEnvironment, kNone, kExplicit };
  Proxy proxy = Proxy::kEnvironment;
  std::string proxy_url;
  // Limit of the connection set-up alone; zero means only `timeout` applies.
  std::chrono::milliseconds connect_timeout{0};
  // Seconds between TCP keep-alive probes; zero leaves keep-alive off.
  long tcp_keepalive_seconds = 0;
  // HTTP Basic credentials, sent only when `basic_user` is not empty.
  std::string basic_user;
  std::string basic_password;
};

struct HTTPResponse {
  int status = 0;
  Headers headers;
  std::string body;
  // The URL that produced this reply (after redirects).
  std::string final_url;
};

// How a request failed below HTTP. Carried as a typed record on the error
// (errors::As<NetError>) so callers classify failures without parsing text;
// the error text still reads like "dial tcp 127.0.0.1:4097: connect:
// connection refused" for the text-based rules of older callers.
enum class NetOp {
  kDial,      // the connection was never established (refused, unreachable, DNS)
  kTimeout,   // the time-out elapsed (connect or reply)
  kCanceled,  // the context was stopped
  kReset,     // the peer reset the connection
  kNoReply,   // the connection closed before a complete reply (EOF)
  kTLS,       // handshake or certificate failure
  kTooLarge,  // the reply exceeded max_response_bytes
  kBadHeader, // a header name or value holds CR, LF or NUL; nothing was sent
  kRedirect,  // the redirect policy or the hop limit stopped the exchange
  kOther,
};

struct NetError {
  NetOp op = NetOp::kOther;
  std::string url;
  // The reply had begun (status and headers arrived) when its body was cut
  // short: the server answered, so asking again need not wait.
  bool bodyCut = false;
  [[nodiscard]] bool Timeout() const { return op == NetOp::kTimeout; }
  // True when the request may have reached the server.
  [[nodiscard]] bool MaybeSent() const {
    return op != NetOp::kDial && op != NetOp::kBadHeader && op != NetOp::kTLS;
  }
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // Sends one request. Any HTTP status is a success of Do; only failures
  // below HTTP (and the checks above) are errors, each with a NetError.
  [[nodiscard]] virtual std::expected<HTTPResponse, errors::Error> Do(
      const ctx::Context& context, const HTTPRequest& request) = 0;
};

// The libcurl client. Safe to share between threads.
[[nodiscard]] std::shared_ptr<HTTPClient> NewCurlClient();

}  // namespace sellbox::transport
