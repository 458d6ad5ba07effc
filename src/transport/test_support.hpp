// Socket helpers shared by the transport tests' hand-made loopback servers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A loopback port that was just free and has nothing listening on it, for
// tests of a refused connection.
inline int RefusedLoopbackPort() {
  const int fd = ListenLoopback();
  const int port = PortOf(fd);
  ::close(fd);
  return port;
}

}  // namespace sellbox::transport::transporttest
