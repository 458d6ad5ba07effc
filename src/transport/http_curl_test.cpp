// The curl client against a small HTTP server on 127.0.0.1.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "transport/client.hpp"
#include "transport/hop.hpp"
#include "transport/http.hpp"
#include "transport/test_support.hpp"

namespace sellbox::transport {
namespace {

using ::testing::HasSubstr;

using transporttest::LoopbackServer;

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void respond(int fd, int status, std::string_view body, std::string_view extraHeaders = "") {
  sendAll(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n" + std::string(extraHeaders) + "\r\n" + std::string(body));
}

// Waits until the client hangs up (or 5 s pass).
void awaitHangUp(int fd) {
  pollfd p{fd, POLLIN, 0};
  char buf[256];
  for (int i = 0; i < 50; ++i) {
    if (::poll(&p, 1, 100) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

// One connection at a time; the handler gets the request head and body.
class LoopServer : public LoopbackServer {
 public:
  using Handler = std::function<void(int fd, const std::string& request)>;

  explicit LoopServer(Handler handler) : handler_(std::move(handler)) {
    // A proxy from the test host's environment would stand between the
    // client and this server.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    serveConnections([this](int c) { serve(c); });
  }
  ~LoopServer() { stop(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve(int c) {
    // What was received by the end of the request, or by the peer's close.
    std::string req;
    (void)transporttest::ReadRequest(c, req);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    handler_(c, req);
  }
  Handler handler_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

std::string pathOf(const std::string& request) {
  std::size_t a = request.find(' ');
  std::size_t b = request.find(' ', a + 1);
  return request.substr(a + 1, b - a - 1);
}

NetOp opOf(const errors::Error& err) {
  const auto* n = errors::As<NetError>(err);
  return n ? n->op : static_cast<NetOp>(-1);
}

TEST(CurlClient, PassesStatusHeadersAndBodyThrough) {
  LoopServer server([](int fd, const std::string& req) {
    EXPECT_THAT(req, HasSubstr("POST /x HTTP/1.1"));
    EXPECT_THAT(req, HasSubstr("X-Custom: v"));
    EXPECT_THAT(req, HasSubstr("Authorization: Basic dXNlcjpwYXNz"));
    EXPECT_THAT(req, ::testing::EndsWith("\r\n\r\npayload"));
    respond(fd, 418, "teapot", "X-Reply: r\r\n");
  });
  HTTPRequest req;
  req.method = "POST";
  req.url = server.URL("/x");
  req.headers = {{"X-Custom", "v"}};
  req.body = "payload";
  req.basic_user = "user";
  req.basic_password = "pass";
  auto r = NewCurlClient()->Do(ctx::Context(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, "teapot");
  EXPECT_EQ(HeaderValue(r->headers, "x-reply"), "r");
  EXPECT_EQ(r->final_url, req.url);
}

TEST(CurlClient, RedirectsFollowThePolicyAndDropCredentialsAcrossOrigins) {
  LoopServer other([](int fd, const std::string&) { respond(fd, 200, "other"); });
  std::string otherURL = other.URL("/end");
  LoopServer server([&](int fd, const std::string& req) {
    std::string path = pathOf(req);
    if (path == "/start") return respond(fd, 307, "", "Location: /same\r\n");
    if (path == "/same") return respond(fd, 302, "", "Location: " + otherURL + "\r\n");
    if (path == "/loop") return respond(fd, 302, "", "Location: /loop\r\n");
    respond(fd, 404, "");
  });
  HTTPRequest req;
  req.method = "POST";
  req.url = server.URL("/start");
  req.body = "b";
  req.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
  req.redirect_policy = SafeRedirectPolicy();
  auto client = NewCurlClient();
  auto r = client->Do(ctx::Context(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "other");
  EXPECT_EQ(r->final_url, otherURL);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_THAT(seen[1], HasSubstr("POST /same"));  // 307 keeps the method
  EXPECT_THAT(seen[1], HasSubstr("Authorization: Bearer t"));
  auto away = other.requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_THAT(away[0], HasSubstr("GET /end"));  // 302 after POST becomes GET
  EXPECT_THAT(away[0], ::testing::Not(HasSubstr("Authorization")));  // another port

  // The eleventh redirect stops the exchange.
  req.url = server.URL("/loop");
  auto loop = client->Do(ctx::Context(), req);
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(opOf(loop.error()), NetOp::kRedirect);
  EXPECT_EQ(loop.error().Text(), "too many redirects");
  EXPECT_EQ(server.requests().size(), 2u + 11u);

  // Without a policy the 3xx reply itself comes back.
  req.redirect_policy = nullptr;
  req.url = server.URL("/start");
  auto plain = client->Do(ctx::Context(), req);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 307);
}

TEST(CurlClient, RefusesTooLargeRepliesWholly) {
  LoopServer server([](int fd, const std::string&) { respond(fd, 200, std::string(100, 'a')); });
  HTTPRequest req;
  req.url = server.URL("/");
  req.max_response_bytes = 100;
  auto fits = NewCurlClient()->Do(ctx::Context(), req);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->body.size(), 100u);
  req.max_response_bytes = 99;
  auto big = NewCurlClient()->Do(ctx::Context(), req);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(opOf(big.error()), NetOp::kTooLarge);
  EXPECT_EQ(big.error().Text(), "response too large");
}

// A length announced over the limit is refused before any of the body is
// read: the server here never sends one and keeps the connection open.
TEST(CurlClient, RefusesAnAnnouncedLengthOverTheLimitUnread) {
  LoopServer server([](int fd, const std::string&) {
    sendAll(fd, "HTTP/1.1 200 X\r\nContent-Length: 53687091200\r\n\r\n");
    awaitHangUp(fd);
  });
  HTTPRequest req;
  req.url = server.URL("/");
  req.max_response_bytes = 1 << 20;
  req.timeout = std::chrono::seconds(20);
  auto big = NewCurlClient()->Do(ctx::Context(), req);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(opOf(big.error()), NetOp::kTooLarge) << big.error().Text();
}

TEST(ReplyBody, GrowsNeverPastItsLimit) {
  for (std::size_t limit : {std::size_t{1000}, std::size_t{1} << 20, (std::size_t{1} << 20) + 12345}) {
    std::string body;
    const std::string piece(333, 'x');
    while (body.size() + piece.size() <= limit) transport_internal::appendWithinLimit(body, piece, limit);
    EXPECT_LE(body.capacity(), limit) << limit;
    EXPECT_EQ(body.size(), limit / piece.size() * piece.size());
  }
}

TEST(CurlClient, CutsLongRepliesWhenAsked) {
  LoopServer server([](int fd, const std::string&) { respond(fd, 200, std::string(5000, 'a') + "tail"); });
  HTTPRequest req;
  req.url = server.URL("/");
  req.max_response_bytes = 5000;
  req.truncate_response = true;
  auto cut = NewCurlClient()->Do(ctx::Context(), req);
  ASSERT_TRUE(cut.has_value()) << cut.error().Text();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, std::string(5000, 'a'));
  req.max_response_bytes = 6000;
  auto whole = NewCurlClient()->Do(ctx::Context(), req);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->body.size(), 5004u);
}

TEST(CurlClient, RefusesHeadersWithLineBreaksBeforeSending) {
  LoopServer server([](int fd, const std::string&) { respond(fd, 200, ""); });
  for (auto header : {std::pair<std::string, std::string>{"X-A", "v\r\nX-B: w"}, {"X-A\n", "v"},
                      {"X-A", std::string("v\0w", 3)}}) {
    HTTPRequest req;
    req.url = server.URL("/");
    req.headers = {header};
    auto r = NewCurlClient()->Do(ctx::Context(), req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(opOf(r.error()), NetOp::kBadHeader);
    EXPECT_FALSE(errors::As<NetError>(r.error())->MaybeSent());
  }
  EXPECT_EQ(server.connections.load(), 0);
}

TEST(CurlClient, MapsTransportFailures) {
  const transporttest::RefusedLoopbackPort refused;
  const int closedPort = refused.Port();
  LoopServer silent([](int fd, const std::string&) { awaitHangUp(fd); });
  LoopServer reset([](int fd, const std::string&) {
    linger l{1, 0};  // close with RST
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  LoopServer eof([](int, const std::string&) {});
  LoopServer cut([](int fd, const std::string&) { sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\""); });
  struct Case {
    const char* name;
    std::string url;
    NetOp op;
    std::string text;
    bool bodyCut = false;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/", NetOp::kDial,
       "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": connect: connection refused"},
      {"timeout", silent.URL("/"), NetOp::kTimeout, "timeout"},
      {"reset", reset.URL("/"), NetOp::kReset, "connection reset by peer"},
      {"eof", eof.URL("/"), NetOp::kNoReply, "EOF"},
      // The reply began, then its body broke off.
      {"cut body", cut.URL("/"), NetOp::kNoReply, "EOF", true},
  };
  for (const auto& c : cases) {
    HTTPRequest req;
    req.url = c.url;
    req.timeout = std::chrono::milliseconds(300);
    auto r = NewCurlClient()->Do(ctx::Context(), req);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(opOf(r.error()), c.op) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    EXPECT_EQ(errors::As<NetError>(r.error())->bodyCut, c.bodyCut) << c.name;
  }
}

// Keep-alive: answers every request of a connection until `dropAt`, the
// request it reads whole and then closes the connection on without a reply.
class KeepAliveServer : public LoopbackServer {
 public:
  explicit KeepAliveServer(int dropAt) : dropAt_(dropAt) {
    serveConnections([this](int c) { serve(c); });
  }
  ~KeepAliveServer() { stop(); }
  std::atomic<int> requests{0};

 private:
  void serve(int c) {
    std::string data;
    while (auto request = transporttest::ReadRequest(c, data)) {
      data.erase(0, request->length);
      if (++requests == dropAt_) break;
      sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  }

  int dropAt_;
};

TEST(CurlClient, ReusesConnectionsAndNeverResendsABodyTheServerMayHaveRun) {
  KeepAliveServer server(/*dropAt=*/4);
  auto client = NewCurlClient();
  HTTPRequest req;
  req.url = server.URL();
  for (const char* method : {"GET", "POST", "POST"}) {
    req.method = method;
    req.body = req.method == "POST" ? "{\"call\":1}" : "";
    auto r = client->Do(ctx::Context(), req);
    ASSERT_TRUE(r.has_value()) << method << ": " << r.error().Text();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(server.connections.load(), 1);

  // The fourth request is read whole and the connection then closes
  // unanswered: it fails as a reply that never came, and is not sent again
  // on a fresh connection.
  auto dropped = client->Do(ctx::Context(), req);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(opOf(dropped.error()), NetOp::kNoReply) << dropped.error().Text();
  EXPECT_TRUE(errors::As<NetError>(dropped.error())->MaybeSent());
  EXPECT_EQ(server.requests.load(), 4);

  // The next request goes out on a new connection.
  auto after = client->Do(ctx::Context(), req);
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_EQ(server.requests.load(), 5);
  EXPECT_GE(server.connections.load(), 2);
}

TEST(CurlClient, StopsWhenTheContextIsCanceled) {
  LoopServer silent([](int fd, const std::string&) { awaitHangUp(fd); });
  std::stop_source stop;
  std::thread canceler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  HTTPRequest req;
  req.url = silent.URL("/");
  auto start = std::chrono::steady_clock::now();
  auto r = NewCurlClient()->Do(ctx::Context().WithStopToken(stop.get_token()), req);
  canceler.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(opOf(r.error()), NetOp::kCanceled);
  EXPECT_TRUE(errors::Is(r.error(), errors::Condition::Canceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace sellbox::transport
