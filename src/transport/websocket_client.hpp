// A small WebSocket client (RFC 6455, client role: every frame masked) over
// TCP (ws://) or TLS (wss://, the peer's certificate checked against the
// system's trust store and the host name), for peers such as the desktop
// agent gateway and the browser's DevTools socket. Control frames (ping,
// pong, close) are answered inside; the caller sees data messages only. Every
// operation honours the context's stop token and the connection's deadline:
// past either it fails and the connection is closed. One read and one write
// may wait at the same time, on two threads.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "transport/http.hpp"

namespace sellbox::transport {

struct WebSocketMessage {
  bool text = true;  // false: a binary message
  std::string data;
};

class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  // One deadline for every later read and write.
  virtual void SetDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // One text message.
  [[nodiscard]] virtual std::expected<void, errors::Error> WriteText(std::string_view data) = 0;
  // The next data message; a close frame, a broken connection, the deadline
  // and a stopped context are errors.
  [[nodiscard]] virtual std::expected<WebSocketMessage, errors::Error> Read() = 0;
  // Sends a close frame when still open; never fails.
  virtual void Close() = 0;
};

struct WebSocketDialOptions {
  std::string url;  // ws:// or wss://host[:port]/path?query
  Headers headers;  // added to the opening handshake
  std::chrono::milliseconds handshakeTimeout{10000};
  std::size_t maxMessageBytes = 16 * 1024 * 1024;
  // false: the context's stop token bounds only the dial, and the open
  // connection lives until it is closed (one shared past the call that
  // opened it).
  bool stopEndsConnection = true;
};

// Connects and completes the opening handshake within the time-out; the
// stop token of `context` is followed by the connection for its whole life
// unless the options say otherwise.
[[nodiscard]] std::expected<std::unique_ptr<WebSocketConn>, errors::Error> DialWebSocket(
    const ctx::Context& context, const WebSocketDialOptions& options);

}  // namespace sellbox::transport
