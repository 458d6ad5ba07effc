/*
 * Accepts connections on the thread that calls Serve and gives each its own thread and io_context,
 * where requests are read, handed to the handler and answered one after another.
 * ListenLoopbackHTTP binds the port first; Serve then blocks until Shutdown, called from another
 * thread, or an accept error ends it. The connection list, the stopping flag and the finished
 * marks are shared under mu_. Work on a socket that another thread asks for is posted to the
 * io_context owning it. The destructor joins the workers, so Serve must have returned before the
 * server is destroyed.
 */
#include "transport/loopback_http_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "transport/internal/asio_step.hpp"

namespace sellbox::transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// 65,536 bytes. A longer header fails the read, and the connection is closed without an answer.
constexpr std::size_t kHeaderLimit = 64 * 1024;

// One accepted connection and the task that serves it.
struct ServerConnection {
  // Run by this connection's worker alone, so the stream's handlers need no lock. It stands before
  // `stream`, which is built on it and must be destroyed first.
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  // Ends the network step in progress and is also the source of the token in the handler's
  // context.
  std::stop_source stop;
  std::atomic<bool> idle{true};  // waiting for a request, not inside one
  std::thread worker;
  bool finished = false;  // guarded by the server's mutex
};

class BeastLoopbackServer final : public LoopbackHTTPServer {
 public:
  BeastLoopbackServer(LoopbackHTTPServerOptions options, LoopbackHTTPHandler handler)
      : options_(std::move(options)), handler_(std::move(handler)), acceptor_(acceptIoc_) {}

  // Shuts down without grace if nobody has done so yet, then waits for the workers, which use this
  // object until their last step. A handler that ignores its stop token holds up the destructor
  // until it returns.
  ~BeastLoopbackServer() override {
    {
      std::unique_lock lock(mu_);
      if (!stopping_) {
        // Shutdown locks mu_ itself, and a std::mutex must not be locked twice by one thread.
        lock.unlock();
        (void)Shutdown(std::chrono::milliseconds(0));
        lock.lock();
      }
    }
    std::list<std::shared_ptr<ServerConnection>> all;
    {
      std::lock_guard lock(mu_);
      all = conns_;
    }
    // Joined without holding mu_, because a worker needs that mutex to mark itself finished.
    for (auto& c : all) {
      if (c->worker.joinable()) c->worker.join();
    }
  }

  std::expected<void, errors::Error> listen() {
    beast::error_code ec;
    // make_address reads numeric addresses and resolves no names, so "localhost" is translated
    // here.
    const auto address = asio::ip::make_address(options_.host == "localhost" ? "127.0.0.1" : options_.host, ec);
    if (ec) return std::unexpected(errors::New(fmt::format("listen tcp {}: {}", options_.host, ec.message())));
    unsigned long port = 0;
    try {
      port = std::stoul(options_.port);
    } catch (const std::exception&) {
      // One past the highest port, so text that is not a number falls into the range check below.
      port = 65536;
    }
    if (port > 65535) return std::unexpected(errors::New(fmt::format("listen tcp: invalid port {}", options_.port)));
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    const auto shown = [&] { return fmt::format("listen tcp {}:{}", options_.host, options_.port); };
    acceptor_.open(endpoint.protocol(), ec);
    // Each step runs only if the one before succeeded, so `ec` keeps the first failure for the
    // message.
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(errors::New(fmt::format("{}: {}", shown(), ec.message())));
    // Read back from the socket because port 0 lets the system choose one.
    port_ = acceptor_.local_endpoint().port();
    return {};
  }

  int Port() const override { return port_; }

  std::expected<void, errors::Error> Serve() override {
    for (;;) {
      // Made before the accept, since the new socket is accepted straight into its stream.
      auto conn = std::make_shared<ServerConnection>();
      beast::error_code result;
      bool done = false;
      acceptor_.async_accept(conn->stream.socket(), [&](beast::error_code e) {
        result = e;
        done = true;
      });
      // An io_context that has run out of work stays stopped, and run() would return at once
      // without this.
      acceptIoc_.restart();
      acceptIoc_.run();
      // Checked before the error, because Shutdown ends the accept by closing the acceptor and
      // that counts as a normal end.
      if (stopping()) return {};
      if (!done || result) {
        // Out of descriptors and the like pass; anything else ends the server.
        if (result == asio::error::no_descriptors || result == asio::error::connection_aborted) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        return std::unexpected(errors::New(fmt::format("accept: {}", result.message())));
      }
      std::lock_guard lock(mu_);
      // Checked again in the same lock that adds the connection. Otherwise one could join the list
      // after Shutdown copied it and never be told to close.
      if (stopping_) return {};
      pruneFinished();
      conns_.push_back(conn);
      // The lambda's shared pointer keeps the connection alive while its thread runs. The thread
      // is stored under mu_, so whoever takes it from the list finds it ready to join.
      conn->worker = std::thread([this, conn] { serveConnection(*conn); });
    }
  }

  // Stops accepting, cancels idle connections at once and gives running requests `grace` to
  // finish. A second call returns success immediately, without waiting for the first.
  std::expected<void, errors::Error> Shutdown(std::chrono::milliseconds grace) override {
    std::list<std::shared_ptr<ServerConnection>> all;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return {};
      stopping_ = true;
      all = conns_;
    }
    asio::post(acceptIoc_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
    for (auto& c : all) closeIfIdle(c);

    std::unique_lock lock(mu_);
    // The wait releases mu_, so workers can mark themselves finished. With no connections it
    // succeeds at once.
    const bool drained = cv_.wait_for(lock, grace, [this] { return allFinished(); });
    if (drained) return {};
    for (auto& c : conns_) {
      c->stop.request_stop();
      ServerConnection* raw = c.get();
      asio::post(c->ioc, [raw] { raw->stream.cancel(); });
    }
    // Returned once the stop is requested, not once the requests have ended; joining is left to
    // the destructor.
    return std::unexpected(
        errors::WithCondition("server shutdown: requests still running after the grace period",
                              errors::Condition::DeadlineExceeded));
  }

 private:
  bool allFinished() const {
    for (const auto& c : conns_) {
      if (!c->finished) return false;
    }
    return true;
  }

  // The connections live in conns_ until the server goes, so the posted
  // step may hold a plain pointer.
  static void closeIfIdle(const std::shared_ptr<ServerConnection>& c) {
    ServerConnection* raw = c.get();
    asio::post(c->ioc, [raw] {
      // Evaluated on the connection's own loop. A busy connection is left alone, and its worker
      // sees the stopping flag before it reads another request.
      if (raw->idle.load()) raw->stream.cancel();
    });
  }

  // Under mu_: joins and drops connections whose task has ended, so a
  // long-running server keeps only the live ones.
  void pruneFinished() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->finished) {
        // Joining under mu_ cannot block for long: `finished` is set in the worker's last locked
        // block, after which it needs the mutex no more.
        if ((*it)->worker.joinable()) (*it)->worker.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  template <class Start>
  beast::error_code step(ServerConnection& c, Start start) {
    return internal::runAsioStep(c.ioc, c.stop.get_token(), [&c] { c.stream.cancel(); }, std::move(start));
  }

  // Runs on the worker thread. An exception leaving a thread function would end the whole program,
  // so it is caught here.
  void serveConnection(ServerConnection& c) {
    try {
      serveRequests(c);
    } catch (const std::exception&) {
      // A connection's failure ends that connection only.
    }
    beast::error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    c.stream.socket().close(ignored);
    std::lock_guard lock(mu_);
    // Set after the socket is closed, as it releases Shutdown's wait and allows the connection to
    // be dropped.
    c.finished = true;
    cv_.notify_all();
  }

  void serveRequests(ServerConnection& c) {
    // Outlives the single request, because a read may already bring in the start of the next one.
    beast::flat_buffer buffer;
    bool first = true;
    while (!stopping()) {
      c.idle.store(true);
      const Clock::time_point started = Clock::now();
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      // The cap is applied once the header is in: a declared length past it
      // is answered without reading the body.
      // (Not boost::none: this Beast compares a length with an empty limit
      // as greater.)
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      c.stream.expires_after(first ? options_.readHeaderTimeout : options_.idleTimeout);
      beast::error_code ec = step(c, [&](auto done) {
        http::async_read_header(c.stream, buffer, parser, [done](beast::error_code e, std::size_t) { done(e); });
      });
      if (ec) return;
      // With a cap of 1000, a declared length of 1001 is refused here, before any wait for the
      // body.
      bool tooLarge = parser.content_length() && *parser.content_length() > options_.maxBodyBytes;
      parser.body_limit(options_.maxBodyBytes);
      c.idle.store(false);
      if (stopping()) return;

      const auto& header = parser.get();
      // A client that asks first is told to go on only if its body will be read.
      if (!tooLarge && beast::iequals(header[http::field::expect], "100-continue")) {
        http::response<http::empty_body> proceed{http::status::continue_, header.version()};
        c.stream.expires_after(options_.writeTimeout);
        ec = step(c, [&](auto done) {
          http::async_write(c.stream, proceed, [done](beast::error_code e, std::size_t) { done(e); });
        });
        if (ec) return;
      }
      if (!tooLarge && !parser.is_done()) {
        // For the first request the header's time counts too: with a limit of 10 seconds and a
        // header that took 4, 6 remain for the body. Later requests count from now, so idle
        // waiting costs them nothing.
        c.stream.expires_at((first ? started : Clock::now()) + options_.readTimeout);
        ec = step(c, [&](auto done) {
          http::async_read(c.stream, buffer, parser, [done](beast::error_code e, std::size_t) { done(e); });
        });
        // A chunked body declares no length, so its excess shows up only while reading.
        if (ec == http::error::body_limit) {
          tooLarge = true;
        } else if (ec) {
          return;
        }
      }

      const auto& message = parser.get();
      LoopbackHTTPRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      request.path = request.target.substr(0, request.target.find('?'));
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = message.body();
      if (request.body.size() > options_.maxBodyBytes) request.body.resize(options_.maxBodyBytes);
      request.bodyTooLarge = tooLarge;
      request.context = ctx::Context::Background().WithStopToken(c.stop.get_token());

      LoopbackHTTPResponse answer;
      try {
        // Called on the connection's thread, so the handler must allow several calls at the same
        // time.
        answer = handler_(request);
      } catch (const std::exception&) {
        answer = LoopbackHTTPResponse{500, {{"Content-Type", "text/plain; charset=utf-8"}}, "internal error\n"};
      }
      http::response<http::string_body> res{static_cast<http::status>(answer.status), message.version()};
      for (const auto& [name, value] : answer.headers) res.set(name, value);
      res.body() = std::move(answer.body);
      // After an oversized request the unread rest of its body would be taken for the next
      // request, so the connection has to end.
      const bool keepAlive = message.keep_alive() && !tooLarge && !stopping();
      res.keep_alive(keepAlive);
      // Derives the length header from the body, so it must follow the assignment of the body.
      res.prepare_payload();
      c.stream.expires_after(options_.writeTimeout);
      ec = step(c, [&](auto done) {
        http::async_write(c.stream, res, [done](beast::error_code e, std::size_t) { done(e); });
      });
      if (ec || !keepAlive) return;
      first = false;
    }
  }

  LoopbackHTTPServerOptions options_;
  LoopbackHTTPHandler handler_;
  // Declared before acceptor_, which is constructed from it.
  asio::io_context acceptIoc_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<ServerConnection>> conns_;
  bool stopping_ = false;
};

}  // namespace

std::expected<std::unique_ptr<LoopbackHTTPServer>, errors::Error> ListenLoopbackHTTP(
    const LoopbackHTTPServerOptions& options, LoopbackHTTPHandler handler) {
  auto server = std::make_unique<BeastLoopbackServer>(options, std::move(handler));
  if (auto listened = server->listen(); !listened) return std::unexpected(listened.error());
  return server;
}

}  // namespace sellbox::transport
