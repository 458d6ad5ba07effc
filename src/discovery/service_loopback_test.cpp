// The service over the real HTTP client against servers on 127.0.0.1: the
// bearer token must not follow a redirect to another origin.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/service.hpp"

namespace sellbox::discovery {
namespace {

// Serves each connection with `reply` (given the request head) until stopped.
class StubServer {
 public:
  using Reply = std::function<std::string(const std::string& head)>;

  explicit StubServer(Reply reply) : reply_(std::move(reply)) {
    // Proxy settings in the environment could send the client's requests elsewhere instead of to
    // this loopback server.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at zero, so the system picks a free one, which getsockname reads back for
    // URL(). On failure no thread is started, and the destructor allows for that.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the thread must have ended before the socket is closed, or serve() could go
  // on polling a closed descriptor.
  ~StubServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  [[nodiscard]] std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  [[nodiscard]] std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop_ even when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        // Recorded before the reply is sent, so a client that has its answer will find its request
        // in heads(). The lock ends before reply_ runs.
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      std::string out = reply_(head);
      ::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  Reply reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> heads_;
};

// Each header line in extra must bring its own line ending, because the blank line that closes the
// head follows directly.
std::string httpReply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

TEST(Loopback, TokenStaysWithTheDetailOrigin) {
  // Declared before registry, whose reply refers to it, and so destroyed after it. The two servers
  // differ in port alone, which already makes them different origins.
  StubServer target([](const std::string&) {
    return httpReply(200, R"({"success":true,"data":{"tools":[{"toolName":"list_orders"}]}})");
  });
  StubServer registry([&](const std::string&) { return httpReply(302, "", "Location: " + target.URL("/moved") + "\r\n"); });

  ServerConfig server;
  server.Key = server.DomainName = "orders";
  server.Locator = {"orders", registry.URL("/detail/orders")};
  // The shared host is trusted, so trust by name cannot be what keeps the token from the second
  // server.
  Service service = NewService(std::nullopt, {"127.0.0.1"}, {WithAuthToken("secret-token")});
  auto tools = service.FetchTools(ctx::Context(), true, server);
  ASSERT_TRUE(tools.has_value()) << tools.error().Text();
  ASSERT_EQ(tools->size(), 1u);

  auto first = registry.heads();
  ASSERT_EQ(first.size(), 1u);
  // Shows that the token was sent at all; without this the check on the redirected request would
  // prove nothing.
  EXPECT_NE(first[0].find("Authorization: Bearer secret-token"), std::string::npos);
  auto moved = target.heads();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].find("secret-token"), std::string::npos) << moved[0];
}

}  // namespace
}  // namespace sellbox::discovery
