// The session context client over the real HTTP client against a loopback
// server: request line, headers and the reply-size limit as they travel.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "tarvostorage/session_context.hpp"

namespace sellbox::tarvostorage {
namespace {

// Answers each connection from `bodies` by request path (404 otherwise).
class Server {
 public:
  explicit Server(std::map<std::string, std::string> bodies) : bodies_(std::move(bodies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 8) == 0) {
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void serve() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string path = head.substr(head.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      auto it = bodies_.find(path);
      std::string body = it == bodies_.end() ? "" : it->second;
      std::string reply = std::string(it == bodies_.end() ? "HTTP/1.1 404 X" : "HTTP/1.1 200 OK") +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      for (std::string_view rest = reply; !rest.empty();) {
        ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(c);
    }
  }

  std::map<std::string, std::string> bodies_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

std::string spaceOfSize(std::size_t size) {
  std::string body = R"({"success":true,"data":{"storageKey":"key-1"},"pad":")";
  body += std::string(size - body.size() - 2, 'x') + "\"}";
  return body;
}

TEST(SessionContextLoopbackTest, SnapshotAndSizeLimit) {
  const std::string connectors =
      R"({"success":true,"data":{"accounts":[{"accountId":"7","status":"connected","authResult":{"zel_id":42}}]}})";
  for (std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    SCOPED_TRACE(size);
    Server server({{"/space/current", spaceOfSize(size)}, {"/connectors/my%20shop", connectors}});
    std::string base = server.Base();
    auto auth = backend::auth::NewBasicEnvAuth({backend::auth::WithEnvLookup(
        [](const std::string& n) { return n == "TARVO_GATEWAY_TOKEN" ? std::string("tok") : std::string(); })});
    SessionContextClient client(transport::NewCurlClient(), auth, [base](const std::string& n) {
      return n == "TARVO_LOCAL_GATEWAY_URL" ? base : std::string();
    });
    auto got = client.fetch(ctx::Context(), "my shop:7");
    if (size == 65536) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->ZelID, "42");
      auto heads = server.Heads();
      ASSERT_EQ(heads.size(), 3u);
      EXPECT_THAT(heads[1], ::testing::StartsWith("GET /connectors/my%20shop HTTP/1.1\r\n"));
      EXPECT_THAT(heads[1], ::testing::HasSubstr("Accept: application/json\r\n"));
      EXPECT_THAT(heads[1], ::testing::HasSubstr("Authorization: Basic "));
    } else {
      ASSERT_FALSE(got.has_value());
      ASSERT_NE(got.error().Find(), nullptr) << got.error().Text();
      EXPECT_EQ(got.error().Find()->Message, "session context response too large");
    }
  }
}

}  // namespace
}  // namespace sellbox::tarvostorage
