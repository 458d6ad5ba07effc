#include "transport/websocket_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <optional>
#include <stop_token>
#include <utility>

#include "strutil/strutil.hpp"
#include "transport/internal/asio_step.hpp"
#include "strutil/url.hpp"

namespace sellbox::transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

errors::Error canceledError() { return errors::WithCondition("context canceled", errors::Condition::Canceled); }

class beastWebSocketConn final : public WebSocketConn {
 public:
  explicit beastWebSocketConn(ctx::Context context) : context_(std::move(context)), ws_(ioc_) {}
  ~beastWebSocketConn() override { Close(); }

  std::expected<void, errors::Error> dial(const WebSocketDialOptions& options) {
    auto url = strutil::ParseURL(options.url);
    if (!url) return std::unexpected(errors::New(url.error().Text()));
    if (url->Scheme != "ws") {
      return std::unexpected(errors::New(fmt::format("unsupported WebSocket scheme {}", strutil::Quote(url->Scheme))));
    }
    const std::string host = url->Hostname();
    const std::string port = url->Port().empty() ? std::string("80") : url->Port();
    std::string target = url->RawPath.empty() ? std::string("/") : url->RawPath;
    if (url->HasQuery) target += "?" + url->RawQuery;

    beast::get_lowest_layer(ws_).expires_after(options.handshakeTimeout);
    tcp::resolver resolver(ioc_);
    tcp::resolver::results_type endpoints;
    beast::error_code ec = run([&](auto done) {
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

    ws_.read_message_max(options.maxMessageBytes);
    Headers headers = options.headers;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    const std::string hostHeader = url->Host;
    ec = run([&](auto done) { ws_.async_handshake(hostHeader, target, [done](beast::error_code e) { done(e); }); });
    if (ec) return std::unexpected(failure("handshake", ec));
    open_ = true;
    beast::get_lowest_layer(ws_).expires_never();
    return {};
  }

  void SetDeadline(Clock::time_point deadline) override {
    deadline_ = deadline;
  }

  std::expected<void, errors::Error> WriteText(std::string_view data) override {
    if (!open_) return std::unexpected(errors::New("write: connection closed"));
    try {
      armDeadline();
      ws_.text(true);
      beast::error_code ec = run([&](auto done) {
        ws_.async_write(asio::buffer(data.data(), data.size()),
                        [done](beast::error_code e, std::size_t) { done(e); });
      });
      if (ec) return std::unexpected(failure("write", ec));
    } catch (const std::exception& e) {
      open_ = false;
      return std::unexpected(errors::New(fmt::format("write: {}", e.what())));
    }
    return {};
  }

  std::expected<WebSocketMessage, errors::Error> Read() override {
    if (!open_) return std::unexpected(errors::New("read: connection closed"));
    try {
      armDeadline();
      beast::flat_buffer buffer;
      beast::error_code ec = run([&](auto done) {
        ws_.async_read(buffer, [done](beast::error_code e, std::size_t) { done(e); });
      });
      if (ec) return std::unexpected(failure("read", ec));
      WebSocketMessage message;
      message.text = ws_.got_text();
      message.data = beast::buffers_to_string(buffer.data());
      return message;
    } catch (const std::exception& e) {
      open_ = false;
      return std::unexpected(errors::New(fmt::format("read: {}", e.what())));
    }
  }

  void Close() override {
    if (!open_) return;
    open_ = false;
    // A short, bounded goodbye; the socket goes either way.
    beast::get_lowest_layer(ws_).expires_after(std::chrono::milliseconds(500));
    try {
      (void)run([&](auto done) {
        ws_.async_close(websocket::close_code::normal, [done](beast::error_code e) { done(e); });
      });
    } catch (const std::exception&) {
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void armDeadline() {
    if (deadline_) {
      beast::get_lowest_layer(ws_).expires_at(*deadline_);
    } else {
      beast::get_lowest_layer(ws_).expires_never();
    }
  }

  // Starts one asynchronous step and runs the loop until it completes; a
  // stop request cancels it.
  template <class Start>
  beast::error_code run(Start start) {
    return internal::runAsioStep(ioc_, context_.StopToken(), [this] { beast::get_lowest_layer(ws_).cancel(); },
                                 std::move(start));
  }

  errors::Error failure(std::string_view step, const beast::error_code& ec) {
    open_ = false;
    if (context_.StopToken().stop_requested()) return canceledError();
    if (ec == beast::error::timeout) {
      return errors::WithCondition(fmt::format("{}: i/o timeout", step), errors::Condition::DeadlineExceeded);
    }
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      return errors::New(fmt::format("{}: connection closed by peer (code {}{}{})", step, static_cast<int>(reason.code),
                                     reason.reason.empty() ? "" : ": ", std::string(reason.reason.c_str())));
    }
    return errors::New(fmt::format("{}: {}", step, ec.message()));
  }

  ctx::Context context_;
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  std::optional<Clock::time_point> deadline_;
  bool open_ = false;
};

}  // namespace

std::expected<std::unique_ptr<WebSocketConn>, errors::Error> DialWebSocket(const ctx::Context& context,
                                                                           const WebSocketDialOptions& options) {
  if (context.StopToken().stop_requested()) return std::unexpected(canceledError());
  auto conn = std::make_unique<beastWebSocketConn>(context);
  try {
    if (auto dialed = conn->dial(options); !dialed) return std::unexpected(dialed.error());
  } catch (const std::exception& e) {
    return std::unexpected(errors::New(fmt::format("dial: {}", e.what())));
  }
  return conn;
}

}  // namespace sellbox::transport
