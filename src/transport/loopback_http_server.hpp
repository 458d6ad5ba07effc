// A small HTTP/1.1 server for a loopback address: one task per connection,
// keep-alive, time-outs on every phase and a graceful stop. The handler gets
// each request whole (its body read up to a cap) and returns the answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "transport/http.hpp"

namespace sellbox::transport {

struct LoopbackHTTPRequest {
  std::string method;  // as sent ("GET", "POST", ...)
  std::string target;  // path and query as sent
  std::string path;    // target without its query
  Headers headers;
  std::string body;          // at most maxBodyBytes
  bool bodyTooLarge = false;  // the body went past the cap (and was cut)
  ctx::Context context;       // stopped when the server is forced down
};

struct LoopbackHTTPResponse {
  int status = 200;
  Headers headers;
  std::string body;
};

using LoopbackHTTPHandler = std::function<LoopbackHTTPResponse(const LoopbackHTTPRequest&)>;

struct LoopbackHTTPServerOptions {
  std::string host;  // an address literal or "localhost"
  std::string port;  // decimal; "0" picks a free one
  std::chrono::milliseconds readTimeout{10000};       // a whole request, from its first byte
  std::chrono::milliseconds readHeaderTimeout{5000};  // the request line and headers
  std::chrono::milliseconds writeTimeout{10000};      // writing one answer
  std::chrono::milliseconds idleTimeout{30000};       // between requests on one connection
  std::size_t maxBodyBytes = 1024 * 1024;
};

class LoopbackHTTPServer {
 public:
  virtual ~LoopbackHTTPServer() = default;
  // The bound port (useful with port "0").
  [[nodiscard]] virtual int Port() const = 0;
  // Accepts and serves until Shutdown; an accept failure ends it with that
  // error. After Shutdown it returns success.
  [[nodiscard]] virtual std::expected<void, errors::Error> Serve() = 0;
  // Stops accepting, closes idle connections at once and waits up to
  // `grace` for requests in progress; past it their contexts are stopped,
  // their connections closed, and the result is a time-out error. Safe from
  // any thread, once.
  [[nodiscard]] virtual std::expected<void, errors::Error> Shutdown(std::chrono::milliseconds grace) = 0;
};

// Binds and listens; a bind failure ("address already in use") is returned.
[[nodiscard]] std::expected<std::unique_ptr<LoopbackHTTPServer>, errors::Error> ListenLoopbackHTTP(
    const LoopbackHTTPServerOptions& options, LoopbackHTTPHandler handler);

}  // namespace sellbox::transport
