/*
 * Exercises the client over real loopback connections, with a small peer that accepts one
 * connection, records the upgrade request and then follows a script given by the test. The scripts
 * cover a normal exchange, a silent peer and a peer that ignores the close. Time limits are upper
 * bounds with wide margins, there to show that a wait ended and not how fast. A script that waits
 * on the release flag must be let go before its peer is destroyed, since the destructor joins the
 * thread.
 */
#include "transport/websocket_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sellbox::transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A one-connection WebSocket peer on a thread; `serve` runs after the
// handshake and sees the upgrade request.
class PeerServer {
 public:
  using Serve = std::function<void(websocket::stream<tcp::socket>&)>;
  // Port 0 lets the system choose a free port. The acceptor listens before the thread starts, so a
  // client may dial as soon as the constructor returns, even if accept has not been reached.
  explicit PeerServer(Serve serve) : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      // An exception leaving a thread's function would end the whole test program, and a script
      // can throw simply because the client has gone.
      try {
        tcp::socket socket(ioc_);
        acceptor_.accept(socket);
        websocket::stream<tcp::socket> ws(std::move(socket));
        beast::flat_buffer buffer;
        websocket::request_type request;
        // The request is read by hand and then passed to accept, so that its target and
        // authorization can be noted first.
        beast::http::read(ws.next_layer(), buffer, request);
        {
          // The test thread reads these fields later, so both sides take the mutex.
          std::lock_guard guard(mu);
          target = std::string(request.target());
          authorization = std::string(request[beast::http::field::authorization]);
        }
        ws.accept(request);
        serve(ws);
      } catch (const std::exception&) {
      }
    });
  }
  ~PeerServer() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    // Waits for the script to return.
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] std::string url(std::string_view path = "/ws?x=1") const {
    // Asks the acceptor for its address, because the port is known only after binding.
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
  }

  std::mutex mu;
  std::string target;
  std::string authorization;

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(WebSocketClient, ExchangesTextAndBinaryAnswersPingsAndReportsTheClose) {
  PeerServer peer([](websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer in;
    ws.read(in);
    const std::string got = beast::buffers_to_string(in.data());
    // Sent ahead of the echo, so the client meets the ping inside its first Read and must still
    // return the text message.
    ws.ping({});
    ws.text(true);
    ws.write(asio::buffer("echo:" + got));
    ws.binary(true);
    // The explicit length of 2 makes it a string of exactly these bytes, none of them taken as
    // text.
    ws.write(asio::buffer(std::string("\x01\x02", 2)));
    ws.close(websocket::close_reason(websocket::close_code::going_away, "bye"));
  });
  WebSocketDialOptions options;
  options.url = peer.url();
  options.headers = {{"Authorization", "Basic abc"}};
  auto conn = DialWebSocket(ctx::Context(), options);
  ASSERT_TRUE(conn) << conn.error().Text();
  (*conn)->SetDeadline(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE((*conn)->WriteText("hi"));
  auto first = (*conn)->Read();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->text);
  EXPECT_EQ(first->data, "echo:hi");
  auto second = (*conn)->Read();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->text);
  EXPECT_EQ(second->data, std::string("\x01\x02", 2));
  // The third Read finds no more data, only the close frame, and must report it as an error.
  auto closed = (*conn)->Read();
  ASSERT_FALSE(closed);
  // going_away is code 1001 in the WebSocket standard; the peer's reason follows it in the text.
  EXPECT_NE(closed.error().Text().find("closed by peer (code 1001: bye)"), std::string::npos) << closed.error().Text();
  std::lock_guard guard(peer.mu);
  EXPECT_EQ(peer.target, "/ws?x=1");
  EXPECT_EQ(peer.authorization, "Basic abc");
}

TEST(WebSocketClient, TheDeadlineAndAStopEndAReadThatWouldWaitForever) {
  std::atomic<bool> release{false};
  // Keeps the connection open but sends nothing, so only the deadline or the stop can end the
  // client's Read.
  const auto silent = [&release](websocket::stream<tcp::socket>& ws) {
    while (!release) std::this_thread::sleep_for(10ms);
    beast::error_code ignored;
    ws.next_layer().close(ignored);
  };
  {
    PeerServer peer(silent);
    // The 5000 ms here bound the dial only. Read must end by the 150 ms deadline set below, well
    // inside the 2 s checked.
    auto conn = DialWebSocket(ctx::Context(), {peer.url(), {}, 5000ms});
    ASSERT_TRUE(conn) << conn.error().Text();
    (*conn)->SetDeadline(std::chrono::steady_clock::now() + 150ms);
    const auto began = std::chrono::steady_clock::now();
    auto read = (*conn)->Read();
    ASSERT_FALSE(read);
    EXPECT_TRUE(errors::Is(read.error(), errors::Condition::DeadlineExceeded)) << read.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    // Lets the script finish; the peer's destructor at the end of this block waits for it.
    release = true;
  }
  // The first peer's thread has been joined by now, so the flag can be used again for the second.
  release = false;
  {
    PeerServer peer(silent);
    std::stop_source stop;
    auto conn = DialWebSocket(ctx::Context().WithStopToken(stop.get_token()), {peer.url(), {}, 5000ms});
    ASSERT_TRUE(conn) << conn.error().Text();
    // Read blocks the test thread, so the stop has to come from another one.
    std::thread stopper([&stop] {
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    auto read = (*conn)->Read();
    // Joined ahead of the assertions: a failing ASSERT leaves the function, and destroying a
    // thread that was not joined would end the program.
    stopper.join();
    ASSERT_FALSE(read);
    EXPECT_TRUE(errors::Is(read.error(), errors::Condition::Canceled)) << read.error().Text();
    release = true;
  }
}

TEST(WebSocketClient, OneThreadReadsWhileAnotherWritesAndCloseEndsTheRead) {
  std::atomic<bool> release{false};
  // Echoes two messages, then neither reads nor answers the close.
  PeerServer peer([&release](websocket::stream<tcp::socket>& ws) {
    // Answers just the two messages written below. After that the client's reader has nothing to
    // receive and stays in its third Read.
    for (int i = 0; i < 2; ++i) {
      beast::flat_buffer in;
      ws.read(in);
      ws.text(true);
      ws.write(in.data());
    }
    while (!release) std::this_thread::sleep_for(10ms);
  });
  std::stop_source stop;
  WebSocketDialOptions options;
  options.url = peer.url();
  options.stopEndsConnection = false;
  auto conn = DialWebSocket(ctx::Context().WithStopToken(stop.get_token()), options);
  ASSERT_TRUE(conn) << conn.error().Text();
  stop.request_stop();  // the dial's context only: the connection stays open
  std::vector<std::string> got;
  std::string ended;
  std::thread reader([&] {
    for (;;) {
      auto message = (*conn)->Read();
      // The loop has no other way out than an error, so the thread ends only when the connection
      // does.
      if (!message) {
        ended = message.error().Text();
        return;
      }
      got.push_back(message->data);
    }
  });
  ASSERT_TRUE((*conn)->WriteText("a"));
  ASSERT_TRUE((*conn)->WriteText("b"));
  for (int i = 0; i < 200 && got.size() < 2; ++i) std::this_thread::sleep_for(10ms);
  const auto began = std::chrono::steady_clock::now();
  (*conn)->Close();
  reader.join();
  // The peer never answers the close frame, so the client's own 500 ms limit has to close the
  // socket and free the reader; 3 s leaves ample room.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  // Only the prefix is checked, since the rest depends on whether Close caught the reader waiting
  // or between two reads.
  EXPECT_TRUE(ended.starts_with("read: ")) << ended;
  release = true;
}

TEST(WebSocketClient, DialFailures) {
  // A listener that never answers the handshake.
  asio::io_context ioc;
  // Nothing calls accept, but the system completes the TCP connection for a listening socket.
  // Connecting therefore succeeds, and it is the upgrade that runs out of its 200 ms.
  tcp::acceptor mute(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string url = "ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/";
  const auto began = std::chrono::steady_clock::now();
  auto timedOut = DialWebSocket(ctx::Context(), {url, {}, 200ms});
  ASSERT_FALSE(timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  // The prefix names the step that failed: "handshake: " here, and "dial: " for the refused
  // connection below.
  EXPECT_TRUE(timedOut.error().Text().starts_with("handshake: ")) << timedOut.error().Text();

  auto refused = DialWebSocket(ctx::Context(), {"ws://127.0.0.1:1/", {}, 1000ms});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("dial: ")) << refused.error().Text();
  // Turned down for its scheme alone, before a connection is tried.
  EXPECT_FALSE(DialWebSocket(ctx::Context(), {"http://127.0.0.1:1/", {}, 1000ms}));
}

}  // namespace
}  // namespace sellbox::transport
