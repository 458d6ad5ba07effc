/*
 * Carries devtools commands and events for many page sessions over one WebSocket. Call files a
 * numbered Pending, sends the command and waits; the reader thread matches each reply to its
 * number and hands messages without one to the queues subscribed to their session. When the socket
 * fails or is closed, failAll wakes all waiting callers with an error and closes the queues, and
 * the connection stays closed from then on.
 */
#include "competitoranalysis/devtools/connection.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "strutil/url.hpp"
#include "transport/websocket_client.hpp"
#include "jsonstrict/lenient.hpp"

namespace sellbox::competitoranalysis::devtools {
namespace {

using json = nlohmann::json;

// Replies larger than this are refused; a page script's result travels in
// one message, and the scripts bound what they return well below it.
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

// Shared by the waiting caller and the reader, so it outlives whichever lets go first. reply and
// err mean something only once done is set.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  json reply;
  errors::Error err;
};

class Queue final : public EventQueue {
 public:
  explicit Queue(std::string session) : session_(std::move(session)) {}
  const std::string& session() const { return session_; }

  void push(json event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // An empty result means the time ran out, the context was stopped or the queue was closed;
  // Closed tells the last one apart. Events already queued are still handed out in all three
  // cases.
  std::optional<json> Next(const ctx::Context& context, Clock::time_point until) override {
    // The callback first: registered on a stopped token it runs at once and
    // takes the lock itself.
    std::stop_callback wake(context.StopToken(), [this] {
      // Taking the lock keeps the wake-up from falling between the waiter's check of the stop
      // token and its wait, where it would be lost.
      std::lock_guard inner(mu_);
      cv_.notify_all();
    });
    // Declared after wake so that it is released first: wake's destructor waits for a callback in
    // progress, and that callback needs this lock.
    std::unique_lock lock(mu_);
    while (events_.empty() && !closed_ && !context.StopToken().stop_requested()) {
      // The queue is checked again because an event can arrive just as the time runs out.
      if (cv_.wait_until(lock, until) == std::cv_status::timeout && events_.empty()) return std::nullopt;
    }
    if (events_.empty()) return std::nullopt;
    json e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  bool Closed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::string session_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json> events_;
  bool closed_ = false;
};

// The browser's socket is the program's WebSocket client; a thread of the
// connection's own reads it and hands each message on.
class SocketConnection final : public Connection {
 public:
  explicit SocketConnection(std::unique_ptr<transport::WebSocketConn> socket) : socket_(std::move(socket)) {
    // Started in the body, not the initialiser list, because reader_ is declared before the
    // mutexes and maps that the thread uses.
    reader_ = std::thread([this] { readLoop(); });
  }
  ~SocketConnection() override { Close(); }

  std::expected<json, errors::Error> Call(const ctx::Context& context, const std::string& session_id,
                                          const std::string& method, const json& params,
                                          Clock::time_point deadline) override {
    auto pending = std::make_shared<Pending>();
    std::int64_t id = 0;
    {
      // Filed before sending, so that even an immediate reply finds its entry. The check of
      // closed_ under the same lock means no call can be added after failAll has emptied the map.
      std::lock_guard lock(mu_);
      if (closed_) return std::unexpected(errors::New("devtools connection closed"));
      id = ++nextID_;
      pending_[id] = pending;
    }
    json message = {{"id", id}, {"method", method}, {"params", params.is_null() ? json::object() : params}};
    if (!session_id.empty()) message["sessionId"] = session_id;
    // A failed write ends in failAll, which marks this call done as well, so the wait below
    // returns at once with the error.
    send(message.dump());

    std::stop_callback wake(context.StopToken(), [pending] {
      std::lock_guard inner(pending->mu);
      pending->cv.notify_all();
    });
    std::unique_lock lock(pending->mu);
    while (!pending->done && !context.StopToken().stop_requested()) {
      if (pending->cv.wait_until(lock, deadline) == std::cv_status::timeout && !pending->done) break;
    }
    bool done = pending->done;
    // Released before mu_ is taken below; no path takes mu_ while holding a call's or queue's
    // lock, which rules out a deadlock between them.
    lock.unlock();
    if (!done) {
      std::lock_guard guard(mu_);
      // A late reply then finds no entry and is dropped. The browser is not told, so the command
      // may still take effect there.
      pending_.erase(id);
      // A stop counts as a cancel only while the deadline is still ahead; a stop at or after it is
      // reported as a deadline.
      if (context.StopToken().stop_requested() && Clock::now() < deadline) return std::unexpected(Canceled());
      return std::unexpected(DeadlineExceeded());
    }
    // Read without the lock: whoever completes a call first removes it from the map, so nothing
    // writes to it after done is set.
    if (pending->err) return std::unexpected(pending->err);
    // A message "Not found" with data "node 5" becomes "Not found (node 5)".
    if (pending->reply.contains("error")) {
      const json& e = pending->reply["error"];
      std::string text = e.value("message", std::string("protocol error"));
      if (e.contains("data") && e["data"].is_string()) text += " (" + e["data"].get<std::string>() + ")";
      return std::unexpected(errors::New(text));
    }
    return pending->reply.value("result", json::object());
  }

  // Only events arriving after this call are kept, so subscribe before sending the command that
  // causes them. An empty session id receives the events that carry none. On a closed connection
  // the queue comes back closed, so its reader does not wait.
  std::shared_ptr<EventQueue> Subscribe(const std::string& session_id) override {
    auto q = std::make_shared<Queue>(session_id);
    std::lock_guard lock(mu_);
    if (closed_) {
      q->close();
    } else {
      queues_.push_back(q);
    }
    return q;
  }

  // Only stops delivery: the queue is not closed, and a reader waiting in Next is not woken.
  void Unsubscribe(const std::shared_ptr<EventQueue>& queue) override {
    std::lock_guard lock(mu_);
    std::erase_if(queues_, [&](const std::shared_ptr<Queue>& q) { return q.get() == queue.get(); });
  }

  void Close() override {
    // Comes before the socket is closed so that waiting callers get this message and not the
    // reader's "connection lost".
    failAll(errors::New("devtools connection closed"));
    // The close frame, then the socket; the reader's wait ends with it.
    socket_->Close();
    std::lock_guard closing(closeMu_);
    if (!reader_.joinable()) return;
    // A thread cannot join itself, so a Close running on the reader detaches it instead.
    if (std::this_thread::get_id() == reader_.get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }

  bool IsClosed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  void failAll(const errors::Error& err) {
    std::map<std::int64_t, std::shared_ptr<Pending>> pending;
    std::vector<std::shared_ptr<Queue>> queues;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // Both collections are swapped out under the lock and notified outside it, so a second
      // failAll finds them empty and does not overwrite the first error.
      pending.swap(pending_);
      queues.swap(queues_);
    }
    for (auto& [id, p] : pending) {
      std::lock_guard lock(p->mu);
      p->done = true;
      p->err = err;
      p->cv.notify_all();
    }
    for (auto& q : queues) q->close();
  }

  void send(const std::string& text) {
    // One failed write ends the connection for every session, not just for this call.
    if (auto sent = socket_->WriteText(text); !sent) failAll(errors::New("devtools write: " + sent.error().Text()));
  }

  void readLoop() {
    for (;;) {
      auto message = socket_->Read();
      if (!message) {
        failAll(errors::New("devtools connection lost: " + message.error().Text()));
        return;
      }
      dispatch(message->data);
    }
  }

  void dispatch(const std::string& text) {
    json message = jsonstrict::DecodeOrDiscarded<json>(text);
    // Text that does not parse to an object is dropped without ending the connection.
    if (message.is_discarded() || !message.is_object()) return;
    if (message.contains("id") && message["id"].is_number_integer()) {
      std::shared_ptr<Pending> p;
      {
        std::lock_guard lock(mu_);
        auto it = pending_.find(message["id"].get<std::int64_t>());
        if (it == pending_.end()) return;
        p = it->second;
        pending_.erase(it);
      }
      std::lock_guard lock(p->mu);
      p->done = true;
      p->reply = std::move(message);
      p->cv.notify_all();
      return;
    }
    std::string session = message.value("sessionId", std::string());
    std::vector<std::shared_ptr<Queue>> targets;
    {
      std::lock_guard lock(mu_);
      for (auto& q : queues_) {
        if (q->session() == session) targets.push_back(q);
      }
    }
    // Pushed outside mu_ with the queues kept alive by targets, so an event can still land in a
    // queue that was unsubscribed a moment ago.
    for (auto& q : targets) q->push(message);
  }

  std::unique_ptr<transport::WebSocketConn> socket_;
  std::thread reader_;
  std::mutex closeMu_;  // one Close joins the reader
  mutable std::mutex mu_;
  bool closed_ = false;
  std::int64_t nextID_ = 0;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  std::vector<std::shared_ptr<Queue>> queues_;
};

}  // namespace

// Callers recognise a timeout by the condition, which stays findable when the error is wrapped
// with more text.
errors::Error DeadlineExceeded() {
  return errors::WithCondition("context deadline exceeded", errors::Condition::DeadlineExceeded);
}

errors::Error Canceled() { return errors::WithCondition("context canceled", errors::Condition::Canceled); }

// Accepts plain ws only, so a wss address is refused before anything is dialled. The timeout
// covers the handshake; later calls bring their own deadlines.
std::expected<std::shared_ptr<Connection>, errors::Error> Dial(const ctx::Context& context, const std::string& ws_url,
                                                                std::chrono::milliseconds timeout) {
  auto parsed = strutil::ParseURL(ws_url);
  if (!parsed) return std::unexpected(errors::New(parsed.error().Text()));
  if (parsed->Scheme != "ws") return std::unexpected(errors::New("unsupported websocket scheme " + parsed->Scheme));
  transport::WebSocketDialOptions options;
  options.url = ws_url;
  options.handshakeTimeout = timeout;
  options.maxMessageBytes = kMaxMessageBytes;
  // Pages share the connection past the call that opened it.
  options.stopEndsConnection = false;
  auto socket = transport::DialWebSocket(context, options);
  if (!socket) return std::unexpected(socket.error());
  return std::make_shared<SocketConnection>(std::move(*socket));
}

}  // namespace sellbox::competitoranalysis::devtools
