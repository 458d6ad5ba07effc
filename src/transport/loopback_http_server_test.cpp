/*
 * Drives the loopback server over real TCP sockets with hand-written HTTP text, so a test sees the
 * raw bytes of an answer and when the connection ends. The fixture binds a free port and runs
 * Serve on a second thread, whose result comes back through a future. A test starts the server,
 * talks to it through the raw client and leaves the stop to TearDown. A test that stops the server
 * itself must collect the future and empty the server pointer, or TearDown would do both a second
 * time.
 */
#include "transport/loopback_http_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace sellbox::transport {
namespace {

using namespace std::chrono_literals;

// A raw client: sends `text`, reads until the peer closes or `timeout`.
std::string exchange(int port, const std::string& text, std::chrono::milliseconds timeout = 3000ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // A text of its own, because the slow-header test expects an empty reply and a failed connect
    // must not pass for one.
    return "connect failed";
  }
  // The limit holds for each read, not for the whole exchange. 3250 ms would become 3 s and 250000
  // us.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::write(fd, text.data(), text.size());
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero is the peer's close, a negative result a time-out or another failure. Either way the
    // bytes that came before it are returned.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

class LoopbackServerTest : public ::testing::Test {
 protected:
  void start(LoopbackHTTPHandler handler, LoopbackHTTPServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = "0";
    auto server = ListenLoopbackHTTP(options, std::move(handler));
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    // Serve blocks until Shutdown, hence the thread. It reaches the server through server_, which
    // must stay set until serving_ has been collected.
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void TearDown() override {
    if (server_) {
      (void)server_->Shutdown(1s);
      (void)serving_.get();
    }
  }

  // Declared before serving_ and so destroyed after it: a future from std::async waits for its
  // thread, which still uses the server.
  std::unique_ptr<LoopbackHTTPServer> server_;
  std::future<std::expected<void, errors::Error>> serving_;
};

TEST_F(LoopbackServerTest, ServesKeepAliveRequestsAndCapsTheBody) {
  LoopbackHTTPServerOptions options;
  // The 3 bytes of the first request fit under this cap, the 20 of the later one do not.
  options.maxBodyBytes = 8;
  start(
      [](const LoopbackHTTPRequest& r) {
        std::string text = r.method + " " + r.path + " [" + r.body + "]" + (r.bodyTooLarge ? " large" : "") + " " +
                           HeaderValue(r.headers, "X-Test");
        return LoopbackHTTPResponse{201, {{"X-Reply", "yes"}}, text};
      },
      options);
  // Both requests go out in one write on one connection, so the second answer proves keep-alive.
  // The close asked for by the second ends the client's read without waiting for its time-out.
  const std::string two = exchange(server_->Port(),
                                   "POST /a?q=1 HTTP/1.1\r\nHost: x\r\nX-Test: t\r\nContent-Length: 3\r\n\r\nabc"
                                   "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(two.find("HTTP/1.1 201 Created"), std::string::npos) << two;
  EXPECT_NE(two.find("X-Reply: yes"), std::string::npos);
  EXPECT_NE(two.find("POST /a [abc] t"), std::string::npos) << two;
  EXPECT_NE(two.find("GET /b [] "), std::string::npos) << two;

  const std::string large =
      exchange(server_->Port(), "POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n01234567890123456789");
  EXPECT_NE(large.find("POST /c ["), std::string::npos) << large;
  EXPECT_NE(large.find("] large"), std::string::npos) << large;
  // The request did not ask for this close; the server announces it by itself after a body past
  // the cap.
  EXPECT_NE(large.find("Connection: close"), std::string::npos) << large;
}

TEST_F(LoopbackServerTest, SlowHeadersAreCutOffAndAPortInUseFails) {
  LoopbackHTTPServerOptions options;
  options.readHeaderTimeout = 200ms;
  start([](const LoopbackHTTPRequest&) { return LoopbackHTTPResponse{}; }, options);
  const auto began = std::chrono::steady_clock::now();
  // The header line is left open, so only readHeaderTimeout can end the request. The client's own
  // time-out would give an empty text too; its 5 s against the 3 s bound below tells the two
  // apart.
  EXPECT_EQ(exchange(server_->Port(), "GET / HTTP/1.1\r\nHost:", 5000ms), "");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);

  LoopbackHTTPServerOptions taken;
  taken.host = "127.0.0.1";
  taken.port = std::to_string(server_->Port());
  auto second = ListenLoopbackHTTP(taken, [](const LoopbackHTTPRequest&) { return LoopbackHTTPResponse{}; });
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Text().find("listen tcp 127.0.0.1:"), std::string::npos) << second.error().Text();
}

TEST_F(LoopbackServerTest, ShutdownWaitsForARunningRequestThenStopsItsContextPastTheGrace) {
  std::atomic<bool> inside{false};
  std::atomic<bool> sawStop{false};
  std::atomic<int> holdMs{300};
  start([&](const LoopbackHTTPRequest& r) {
    inside = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdMs.load());
    while (std::chrono::steady_clock::now() < until) {
      // Polled every 5 ms, so a stop during the first shutdown would be noticed and recorded.
      if (r.context.StopToken().stop_requested()) {
        sawStop = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    return LoopbackHTTPResponse{200, {}, "finished"};
  });
  auto reply = std::async(std::launch::async,
                          [this] { return exchange(server_->Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"); });
  while (!inside) std::this_thread::sleep_for(5ms);
  // The handler is known to be running by now, so there is a request to wait for. Its 300 ms fit
  // well within the 2 s of grace.
  EXPECT_TRUE(server_->Shutdown(2s));
  EXPECT_NE(reply.get().find("finished"), std::string::npos);
  EXPECT_FALSE(sawStop);
  EXPECT_TRUE(serving_.get());
  server_.reset();

  // Past the grace the request's context is stopped and Shutdown says so.
  inside = false;
  holdMs = 10000;
  start([&](const LoopbackHTTPRequest& r) {
    inside = true;
    while (!r.context.StopToken().stop_requested()) std::this_thread::sleep_for(5ms);
    sawStop = true;
    return LoopbackHTTPResponse{};
  });
  auto stuck = std::async(std::launch::async,
                          [this] { return exchange(server_->Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"); });
  while (!inside) std::this_thread::sleep_for(5ms);
  // This handler returns only once its context is stopped, so the 100 ms are sure to run out.
  auto outcome = server_->Shutdown(100ms);
  EXPECT_FALSE(outcome);
  (void)stuck.get();
  EXPECT_TRUE(sawStop);
  EXPECT_TRUE(serving_.get());
  server_.reset();
}

}  // namespace
}  // namespace sellbox::transport
