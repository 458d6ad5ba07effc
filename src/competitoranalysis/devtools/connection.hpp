// One DevTools protocol connection to a browser over its WebSocket: commands
// with their replies matched by id, and events handed to the subscribers of
// the session they belong to (flattened target sessions, "" for the browser
// itself). The socket lives on a thread of its own; every method may be
// called from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis::devtools {

using Clock = std::chrono::steady_clock;

// The events of one session, in arrival order, from the moment of the
// subscription on.
class EventQueue {
 public:
  virtual ~EventQueue() = default;
  // The next event; nullopt once `until` has passed, the context stopped or
  // the connection closed (`Closed` then tells).
  [[nodiscard]] virtual std::optional<nlohmann::json> Next(const ctx::Context& context, Clock::time_point until) = 0;
  [[nodiscard]] virtual bool Closed() const = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Sends one command and waits for its reply's result. A protocol error
  // reply becomes an error with its message; a stopped context, a passed
  // deadline or a lost connection end the wait.
  [[nodiscard]] virtual std::expected<nlohmann::json, errors::Error> Call(const ctx::Context& context,
                                                                          const std::string& session_id,
                                                                          const std::string& method,
                                                                          const nlohmann::json& params,
                                                                          Clock::time_point deadline) = 0;
  [[nodiscard]] virtual std::shared_ptr<EventQueue> Subscribe(const std::string& session_id) = 0;
  virtual void Unsubscribe(const std::shared_ptr<EventQueue>& queue) = 0;
  // Closes the socket; pending calls fail and queues close. Idempotent.
  virtual void Close() = 0;
  [[nodiscard]] virtual bool IsClosed() const = 0;
};

// Connects to a "ws://host:port/path" URL (no Origin header is sent, so the
// browser needs no allowed-origins switch) within `timeout`.
[[nodiscard]] std::expected<std::shared_ptr<Connection>, errors::Error> Dial(const ctx::Context& context,
                                                                              const std::string& ws_url,
                                                                              std::chrono::milliseconds timeout);

// The deadline error and the cancellation error every waiting operation of
// this package reports.
[[nodiscard]] errors::Error DeadlineExceeded();
[[nodiscard]] errors::Error Canceled();

}  // namespace sellbox::competitoranalysis::devtools
