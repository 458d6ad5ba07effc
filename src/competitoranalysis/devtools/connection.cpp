#include "competitoranalysis/devtools/connection.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "strutil/url.hpp"

namespace sellbox::competitoranalysis::devtools {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

// Replies larger than this are refused; a page script's result travels in
// one message, and the scripts bound what they return well below it.
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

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

  std::optional<json> Next(const ctx::Context& context, Clock::time_point until) override {
    // The callback first: registered on a stopped token it runs at once and
    // takes the lock itself.
    std::stop_callback wake(context.StopToken(), [this] {
      std::lock_guard inner(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    while (events_.empty() && !closed_ && !context.StopToken().stop_requested()) {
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

class BeastConnection final : public Connection {
 public:
  BeastConnection() : work_(asio::make_work_guard(ioc_)), ws_(ioc_) {}
  ~BeastConnection() override { Close(); }

  std::expected<void, errors::Error> open(const ctx::Context& context, const std::string& host,
                                          const std::string& port, const std::string& target,
                                          std::chrono::milliseconds timeout) {
    std::promise<beast::error_code> ready;
    auto result = ready.get_future();
    beast::get_lowest_layer(ws_).expires_after(timeout);
    auto resolver = std::make_shared<tcp::resolver>(ioc_);
    resolver->async_resolve(
        host, port, [this, resolver, &ready, host, port, target](beast::error_code ec, tcp::resolver::results_type r) {
          if (ec) return ready.set_value(ec);
          beast::get_lowest_layer(ws_).async_connect(
              r, [this, &ready, host, port, target](beast::error_code ec2, const tcp::endpoint&) {
                if (ec2) return ready.set_value(ec2);
                beast::get_lowest_layer(ws_).expires_never();
                ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
                ws_.read_message_max(kMaxMessageBytes);
                ws_.async_handshake(host + ":" + port, target,
                                    [&ready](beast::error_code ec3) { ready.set_value(ec3); });
              });
        });
    thread_ = std::thread([this] { ioc_.run(); });
    std::stop_callback stop(context.StopToken(), [this] { shutdown(); });
    beast::error_code ec = result.get();
    if (ec) {
      shutdown();
      if (context.StopToken().stop_requested()) return std::unexpected(Canceled());
      return std::unexpected(errors::New(ec.message()));
    }
    asio::post(ioc_, [this] { readLoop(); });
    return {};
  }

  std::expected<json, errors::Error> Call(const ctx::Context& context, const std::string& session_id,
                                          const std::string& method, const json& params,
                                          Clock::time_point deadline) override {
    auto pending = std::make_shared<Pending>();
    std::int64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return std::unexpected(errors::New("devtools connection closed"));
      id = ++nextID_;
      pending_[id] = pending;
    }
    json message = {{"id", id}, {"method", method}, {"params", params.is_null() ? json::object() : params}};
    if (!session_id.empty()) message["sessionId"] = session_id;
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
    lock.unlock();
    if (!done) {
      std::lock_guard guard(mu_);
      pending_.erase(id);
      if (context.StopToken().stop_requested() && Clock::now() < deadline) return std::unexpected(Canceled());
      return std::unexpected(DeadlineExceeded());
    }
    if (pending->err) return std::unexpected(pending->err);
    if (pending->reply.contains("error")) {
      const json& e = pending->reply["error"];
      std::string text = e.value("message", std::string("protocol error"));
      if (e.contains("data") && e["data"].is_string()) text += " (" + e["data"].get<std::string>() + ")";
      return std::unexpected(errors::New(text));
    }
    return pending->reply.value("result", json::object());
  }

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

  void Unsubscribe(const std::shared_ptr<EventQueue>& queue) override {
    std::lock_guard lock(mu_);
    std::erase_if(queues_, [&](const std::shared_ptr<Queue>& q) { return q.get() == queue.get(); });
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (!closed_ && thread_.joinable()) {
        // A polite close frame first; the stop below ends whatever is left.
        asio::post(ioc_, [this] {
          beast::error_code ignored;
          if (ws_.is_open()) {
            beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(1));
            ws_.async_close(websocket::close_code::normal, [this](beast::error_code) { ioc_.stop(); });
          } else {
            ioc_.stop();
          }
        });
      }
    }
    failAll(errors::New("devtools connection closed"));
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) {
      // The close handshake gets a moment; then the loop is stopped for good.
      for (int i = 0; i < 20 && !ioc_.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      work_.reset();
      ioc_.stop();
      thread_.join();
    } else if (thread_.joinable()) {
      thread_.detach();
    }
  }

  bool IsClosed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  void shutdown() {
    asio::post(ioc_, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

  void failAll(const errors::Error& err) {
    std::map<std::int64_t, std::shared_ptr<Pending>> pending;
    std::vector<std::shared_ptr<Queue>> queues;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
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

  void send(std::string text) {
    asio::post(ioc_, [self = this, text = std::move(text)]() mutable {
      self->outbox_.push_back(std::move(text));
      if (self->outbox_.size() == 1) self->writeNext();
    });
  }

  void writeNext() {
    ws_.text(true);
    ws_.async_write(asio::buffer(outbox_.front()), [self = this](beast::error_code ec, std::size_t) {
      if (ec) {
        self->failAll(errors::New("devtools write: " + ec.message()));
        return;
      }
      self->outbox_.pop_front();
      if (!self->outbox_.empty()) self->writeNext();
    });
  }

  void readLoop() {
    ws_.async_read(inbox_, [self = this](beast::error_code ec, std::size_t) {
      if (ec) {
        self->failAll(errors::New("devtools connection lost: " + ec.message()));
        return;
      }
      std::string text = beast::buffers_to_string(self->inbox_.data());
      self->inbox_.consume(self->inbox_.size());
      self->dispatch(text);
      self->readLoop();
    });
  }

  void dispatch(const std::string& text) {
    json message = json::parse(text, nullptr, false);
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
    for (auto& q : targets) q->push(message);
  }

  asio::io_context ioc_;
  // Keeps the loop alive between messages; dropped when the connection closes.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer inbox_;
  std::deque<std::string> outbox_;
  std::thread thread_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::int64_t nextID_ = 0;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  std::vector<std::shared_ptr<Queue>> queues_;
};

}  // namespace

errors::Error DeadlineExceeded() {
  return errors::WithCondition("context deadline exceeded", errors::Condition::DeadlineExceeded);
}

errors::Error Canceled() { return errors::WithCondition("context canceled", errors::Condition::Canceled); }

std::expected<std::shared_ptr<Connection>, errors::Error> Dial(const ctx::Context& context, const std::string& ws_url,
                                                                std::chrono::milliseconds timeout) {
  auto parsed = strutil::ParseURL(ws_url);
  if (!parsed) return std::unexpected(errors::New(parsed.error().Text()));
  if (parsed->Scheme != "ws") return std::unexpected(errors::New("unsupported websocket scheme " + parsed->Scheme));
  std::string host = parsed->Hostname();
  std::string port = parsed->Port().empty() ? "80" : parsed->Port();
  std::string target = parsed->RawPath.empty() ? "/" : parsed->RawPath;
  if (parsed->HasQuery) target += "?" + parsed->RawQuery;
  auto conn = std::make_shared<BeastConnection>();
  auto opened = conn->open(context, host, port, target, timeout);
  if (!opened) return std::unexpected(opened.error());
  return std::static_pointer_cast<Connection>(conn);
}

}  // namespace sellbox::competitoranalysis::devtools
