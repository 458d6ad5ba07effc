// Socket helpers shared by the transport tests' hand-made loopback servers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace sellbox::transport::transporttest {

// A TCP socket listening on 127.0.0.1 at a port the system picks; -1 when
// none can be had.
inline int ListenLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The local port of a bound socket.
inline int PortOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// The life of a hand-made loopback server: a socket listening on
// 127.0.0.1 and one thread that serves it until the socket is shut down. A
// server starts its thread last in its constructor and stops it first in its
// destructor, so the thread never sees it half built or half gone.
class LoopbackServer {
 public:
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] std::string URL(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  [[nodiscard]] int Port() const { return port_; }
  // Connections accepted so far.
  std::atomic<int> connections{0};

 protected:
  LoopbackServer() : fd_(ListenLoopback()), port_(PortOf(fd_)) {}
  ~LoopbackServer() { stop(); }

  void start(std::function<void()> serve) { thread_ = std::thread(std::move(serve)); }
  // Starts the thread on the accept loop: each connection is counted, handed
  // to `serve` and closed once `serve` returns.
  void serveConnections(std::function<void(int fd)> serve) {
    start([this, serve = std::move(serve)] {
      while (true) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++connections;
        serve(c);
        ::close(c);
      }
    });
  }
  // Ends the accept loop (accept fails once the socket is shut down) and
  // waits for the thread.
  void stop() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int listening() const { return fd_; }

 private:
  int fd_;
  int port_;
  std::thread thread_;
};

// Where one request stands at the start of a connection's received bytes:
// its head up to the blank line, and the head, the blank line and the body
// its Content-Length names.
struct RequestSpan {
  std::size_t head = 0;
  std::size_t length = 0;
};

// Reads from the connection `fd` onto `pending` until `pending` starts with
// one whole request; none once the peer closes (or fails) first.
inline std::optional<RequestSpan> ReadRequest(int fd, std::string& pending) {
  while (true) {
    const std::size_t head = pending.find("\r\n\r\n");
    if (head != std::string::npos) {
      std::string lower = pending.substr(0, head);
      std::ranges::transform(lower, lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
      std::size_t len = 0;
      if (auto p = lower.find("content-length: "); p != std::string::npos) len = std::stoul(lower.substr(p + 16));
      if (pending.size() >= head + 4 + len) return RequestSpan{head, head + 4 + len};
    }
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

// A loopback port with nothing listening on it, for tests of a refused
// connection. The port stays bound (without listening) for the object's life,
// so a server the same test or another process starts meanwhile cannot be
// given it.
class RefusedLoopbackPort {
 public:
  RefusedLoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RefusedLoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusedLoopbackPort(const RefusedLoopbackPort&) = delete;
  RefusedLoopbackPort& operator=(const RefusedLoopbackPort&) = delete;

  int Port() const { return fd_ >= 0 ? PortOf(fd_) : 0; }

 private:
  int fd_;
};

}  // namespace sellbox::transport::transporttest
