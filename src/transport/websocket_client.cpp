// The WebSocket client behind DialWebSocket: one connection (plain or TLS, the certificate checked against the
// system's trust store for the host dialled) driven on a loop thread of its own. Each read, write or close waits on
// the caller's thread for its asynchronous step; a stop request cancels it, and a close waits only briefly.
#include "transport/websocket_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "strutil/strutil.hpp"
#include "strutil/url.hpp"

namespace sellbox::transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace ssl = asio::ssl;
using PlainStream = websocket::stream<beast::tcp_stream>;
using TLSStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Serves twice in Close: as the socket's expiry and as the length of the separate timer.
constexpr std::chrono::milliseconds kCloseWait{500};

errors::Error canceledError() { return errors::WithCondition("context canceled", errors::Condition::Canceled); }

// The peer's certificate is checked against the system's trust store (or
// SSL_CERT_FILE / SSL_CERT_DIR) and must name the host dialled.
std::unique_ptr<ssl::context> clientTLSContext() {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  context->set_default_verify_paths();
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

template <class Stream>
class BeastWebSocketConn final : public WebSocketConn {
  // Picks the default port and compiles the TLS steps in or out, so the plain variant never names
  // members that only an SSL stream has.
  static constexpr bool kTLS = std::is_same_v<Stream, TLSStream>;

 public:
  explicit BeastWebSocketConn(ctx::Context context)
      : context_(std::move(context)), work_(asio::make_work_guard(ioc_)), ws_(makeStream()) {
    // Started in the constructor's body, when every member is built, including those declared
    // after the thread.
    loop_ = std::thread([this] { ioc_.run(); });
  }
  // The order matters. Close still needs the running loop for its steps; then the work guard is
  // dropped, the loop stopped and its thread joined, so no handler can touch the stream once the
  // members are destroyed.
  ~BeastWebSocketConn() override {
    Close();
    work_.reset();
    ioc_.stop();
    loop_.join();
  }

  // Resolves, connects, does the TLS handshake where needed and then the WebSocket upgrade, each
  // as one run() step that must succeed before the next starts. A failure names its step in the
  // error text, and open_ stays false until the upgrade is done.
  std::expected<void, errors::Error> dial(const WebSocketDialOptions& options, const strutil::URL& parsed) {
    const strutil::URL* url = &parsed;
    const std::string host = url->Hostname();
    const std::string port = url->Port().empty() ? std::string(kTLS ? "443" : "80") : url->Port();
    std::string target = url->RawPath.empty() ? std::string("/") : url->RawPath;
    if (url->HasQuery) target += "?" + url->RawQuery;

    tcp::resolver resolver(ioc_);
    tcp::resolver::results_type endpoints;
    beast::error_code ec = run([&](auto done) {
      // The expiry is set once and not renewed, so connecting, the TLS handshake and the upgrade
      // draw on one shared allowance instead of getting the full time-out each.
      beast::get_lowest_layer(ws_).expires_after(options.handshakeTimeout);
      resolver.async_resolve(host, port, [&endpoints, done](beast::error_code e, tcp::resolver::results_type r) {
        endpoints = std::move(r);
        done(e);
      });
    });
    if (ec) return std::unexpected(failure("dial", ec));
    ec = run([&](auto done) {
      beast::get_lowest_layer(ws_).async_connect(endpoints,
                                                 [done](beast::error_code e, const tcp::endpoint&) { done(e); });
    });
    if (ec) return std::unexpected(failure("dial", ec));

    if constexpr (kTLS) {
      auto& tls = ws_.next_layer();
      // SNI, and the name the certificate must carry.
      if (!SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
        return std::unexpected(errors::New("tls: cannot set the server name"));
      }
      // Must be installed before the handshake below, which is when the certificate is examined.
      // The context demands a valid chain; this callback adds the match with the host name.
      tls.set_verify_callback(ssl::host_name_verification(host));
      ec = run([&](auto done) { tls.async_handshake(ssl::stream_base::client, [done](beast::error_code e) { done(e); }); });
      if (ec) return std::unexpected(failure("tls handshake", ec));
    }

    ws_.read_message_max(options.maxMessageBytes);
    // The decorator is stored in the stream, so it captures a copy of the headers and not a
    // reference to the caller's options.
    Headers headers = options.headers;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      // set replaces a field of the same name, so when a name is listed twice the last value is
      // the one sent.
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    // The upgrade request carries url->Host, while name lookup and the certificate check use
    // Hostname().
    const std::string hostHeader = url->Host;
    ec = run([&](auto done) { ws_.async_handshake(hostHeader, target, [done](beast::error_code e) { done(e); }); });
    if (ec) return std::unexpected(failure("handshake", ec));
    open_ = true;
    (void)run([&](auto done) {
      // Ends the dial's allowance, which must not run on into the open connection; from here
      // armDeadline sets the expiry for each read and write. It runs as a step because the
      // stream's timer belongs to the loop thread.
      beast::get_lowest_layer(ws_).expires_never();
      done({});
    });
    // run() asks context_ for its stop token at every step, so swapping in the background context
    // detaches all later steps from the caller's stop request.
    if (!options.stopEndsConnection) context_ = ctx::Context::Background();
    return {};
  }

  // Only stores the value. It reaches the socket when the next read or write starts and calls
  // armDeadline.
  void SetDeadline(Clock::time_point deadline) override {
    std::lock_guard lock(deadlineMu_);
    deadline_ = deadline;
  }

  std::expected<void, errors::Error> WriteText(std::string_view data) override {
    // Held until the write has finished, since the stream allows one write at a time. The open_
    // test comes after the lock, so a write that queued behind Close sees the connection closed
    // and sends nothing after the close frame.
    std::lock_guard writing(writeMu_);
    if (!open_) return std::unexpected(errors::New("write: connection closed"));
    try {
      beast::error_code ec = run([&](auto done) {
        armDeadline();
        ws_.text(true);
        // The buffer only points at the caller's bytes. They stay valid because run() does not
        // return before the write has completed.
        ws_.async_write(asio::buffer(data.data(), data.size()),
                        [done](beast::error_code e, std::size_t) { done(e); });
      });
      if (ec) return std::unexpected(failure("write", ec));
    } catch (const std::exception& e) {
      // Here an exception came out of the step itself and not as an error code; the connection is
      // given up in the same way.
      open_ = false;
      return std::unexpected(errors::New(fmt::format("write: {}", e.what())));
    }
    return {};
  }

  std::expected<WebSocketMessage, errors::Error> Read() override {
    std::lock_guard reading(readMu_);
    if (!open_) return std::unexpected(errors::New("read: connection closed"));
    try {
      beast::flat_buffer buffer;
      WebSocketMessage message;
      beast::error_code ec = run([&](auto done) {
        armDeadline();
        // Capturing locals by reference works because run() keeps this frame alive until done is
        // called. The text flag is taken on the loop thread, before done wakes the reader.
        ws_.async_read(buffer, [this, &message, done](beast::error_code e, std::size_t) {
          message.text = ws_.got_text();
          done(e);
        });
      });
      if (ec) return std::unexpected(failure("read", ec));
      message.data = beast::buffers_to_string(buffer.data());
      return message;
    } catch (const std::exception& e) {
      open_ = false;
      return std::unexpected(errors::New(fmt::format("read: {}", e.what())));
    }
  }

  void Close() override {
    // The exchange lets one caller through. A repeated Close returns at once, and so does one
    // after a failed step, because failure() has already cleared the flag.
    if (!open_.exchange(false)) return;
    // A close frame is a write: it waits for the write in flight.
    std::lock_guard writing(writeMu_);
    // A short, bounded goodbye; the socket goes either way. A read in flight
    // holds the close until the peer answers, so a timer of its own ends the
    // wait for a peer that never does.
    try {
      (void)run([&](auto done) {
        beast::get_lowest_layer(ws_).expires_after(kCloseWait);
        auto timer = std::make_shared<asio::steady_timer>(ioc_, kCloseWait);
        timer->async_wait([this](beast::error_code e) {
          beast::error_code ignored;
          // A cancelled wait arrives with an error set and leaves the socket alone; only a timer
          // that ran its full time closes it, which also ends a read still waiting.
          if (!e) beast::get_lowest_layer(ws_).socket().close(ignored);
        });
        // The handler shares ownership of the timer, keeping it alive after the starting lambda
        // has returned.
        ws_.async_close(websocket::close_code::normal, [done, timer](beast::error_code e) {
          timer->cancel();
          done(e);
        });
      });
    } catch (const std::exception&) {
    }
    (void)run([&](auto done) {
      beast::error_code ignored;
      // Runs even if the goodbye failed or threw; closing a socket that is already closed does no
      // harm, and the error is dropped.
      beast::get_lowest_layer(ws_).socket().close(ignored);
      done({});
    });
  }

 private:
  // Called while ws_ is being initialised and fills tlsContext_ on the way. That member is
  // declared earlier, so it is already constructed and is not reset afterwards.
  Stream makeStream() {
    if constexpr (kTLS) {
      tlsContext_ = clientTLSContext();
      return Stream(ioc_, *tlsContext_);
    } else {
      return Stream(ioc_);
    }
  }

  // Called from inside the read and write steps, so it runs on the loop thread. Without a deadline
  // the expiry is switched off and the step may wait without limit.
  void armDeadline() {
    std::lock_guard lock(deadlineMu_);
    if (deadline_) {
      beast::get_lowest_layer(ws_).expires_at(*deadline_);
    } else {
      beast::get_lowest_layer(ws_).expires_never();
    }
  }

  // Starts one asynchronous step on the connection's loop thread and waits
  // for it; a stop request cancels it. A read and a write may wait at once,
  // each on a thread of its own.
  template <class Start>
  beast::error_code run(Start start) {
    struct Step {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      beast::error_code ec;
      std::exception_ptr thrown;  // rethrown on the waiting thread
    };
    // Shared with the handler, which still has to release the mutex after it has woken the waiter;
    // by then run() may have returned.
    auto state = std::make_shared<Step>();
    // start is captured by reference: run() waits for done, and done can come only after start has
    // been entered.
    asio::post(ioc_, [&start, state] {
      try {
        start([state](beast::error_code e) {
          std::lock_guard lock(state->mu);
          state->ec = e;
          state->done = true;
          state->cv.notify_all();
        });
      } catch (...) {
        std::lock_guard lock(state->mu);
        state->thrown = std::current_exception();
        state->done = true;
        state->cv.notify_all();
      }
    });
    // If the stop was requested earlier, the callback runs right here and its cancel is queued
    // behind the step posted above, so the step is started first and then cancelled. The cancel is
    // posted because it touches the stream, and it hits a waiting read and a waiting write alike.
    std::stop_callback onStop(context_.StopToken(),
                              [this] { asio::post(ioc_, [this] { beast::get_lowest_layer(ws_).cancel(); }); });
    std::unique_lock lock(state->mu);
    // The predicate covers a step that finished before this thread began to wait, as the ones that
    // call done at once may do.
    state->cv.wait(lock, [&] { return state->done; });
    if (state->thrown) std::rethrow_exception(state->thrown);
    return state->ec;
  }

  errors::Error failure(std::string_view step, const beast::error_code& ec) {
    // One failed step finishes the connection: later reads and writes are refused without touching
    // the socket.
    open_ = false;
    // Asked first, because a cancelled step reports only a general aborted error; the token tells
    // that a stop was behind it.
    if (context_.StopToken().stop_requested()) return canceledError();
    if (ec == beast::error::timeout) {
      return errors::WithCondition(fmt::format("{}: i/o timeout", step), errors::Condition::DeadlineExceeded);
    }
    if (ec == websocket::error::closed) {
      // The peer's code and reason go into the text, as in "read: connection closed by peer (code
      // 1001: bye)". With an empty reason the colon is left out too.
      const auto& reason = ws_.reason();
      return errors::New(fmt::format("{}: connection closed by peer (code {}{}{})", step, static_cast<int>(reason.code),
                                     reason.reason.empty() ? "" : ": ", std::string(reason.reason.c_str())));
    }
    return errors::New(fmt::format("{}: {}", step, ec.message()));
  }

  ctx::Context context_;
  asio::io_context ioc_;
  // Keeps the loop running between steps.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<ssl::context> tlsContext_;  // before ws_, which refers to it
  Stream ws_;
  std::thread loop_;
  std::mutex readMu_, writeMu_;  // one read and one write at a time
  std::mutex deadlineMu_;
  std::optional<Clock::time_point> deadline_;
  std::atomic<bool> open_ = false;
};

}  // namespace

std::expected<std::unique_ptr<WebSocketConn>, errors::Error> DialWebSocket(const ctx::Context& context,
                                                                           const WebSocketDialOptions& options) {
  // A stop that came before the call is answered without parsing the address or starting a thread.
  if (context.StopToken().stop_requested()) return std::unexpected(canceledError());
  auto url = strutil::ParseURL(options.url);
  if (!url) return std::unexpected(errors::New(url.error().Text()));
  try {
    if (url->Scheme == "ws") {
      auto conn = std::make_unique<BeastWebSocketConn<PlainStream>>(context);
      // On failure conn goes out of scope here, and its destructor stops and joins the loop thread
      // before the caller sees the error.
      if (auto dialed = conn->dial(options, *url); !dialed) return std::unexpected(dialed.error());
      return conn;
    }
    if (url->Scheme == "wss") {
      auto conn = std::make_unique<BeastWebSocketConn<TLSStream>>(context);
      if (auto dialed = conn->dial(options, *url); !dialed) return std::unexpected(dialed.error());
      return conn;
    }
  } catch (const std::exception& e) {
    // Catches what is thrown outside the error codes, such as a thread that cannot be started or
    // an exception run() passes on from a step.
    return std::unexpected(errors::New(fmt::format("dial: {}", e.what())));
  }
  return std::unexpected(errors::New(fmt::format("unsupported WebSocket scheme {}", strutil::Quote(url->Scheme))));
}

}  // namespace sellbox::transport
