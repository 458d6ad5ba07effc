// Test support of the telemetry tests: a loopback HTTP receiver, a recording
// HTTP client and an environment from a map.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "telemetry/telemetry.hpp"
#include "transport/http.hpp"

namespace sellbox::telemetry::testing {

inline EnvLookup env(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  };
}

// The environment of a report that is allowed to go out.
inline std::map<std::string, std::string> tokenEnv() { return {{"TARVO_GATEWAY_TOKEN", "tok"}}; }

inline nlohmann::ordered_json decode(const std::string& text) {
  auto value = jsonstrict::Decode(text);
  return value ? *value : nlohmann::ordered_json("<undecodable>");
}

// Records every request and answers with `status`, or fails with `failure`.
class RecordingClient : public transport::HTTPClient {
 public:
  std::expected<transport::HTTPResponse, errors::Error> Do(const ctx::Context&,
                                                           const transport::HTTPRequest& request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (failure) return std::unexpected(failure);
    transport::HTTPResponse response;
    response.status = status;
    return response;
  }
  std::vector<transport::HTTPRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  nlohmann::ordered_json lastBody() const {
    std::lock_guard lock(mu_);
    return requests_.empty() ? nlohmann::ordered_json() : decode(requests_.back().body);
  }

  int status = 204;
  errors::Error failure;

 private:
  mutable std::mutex mu_;
  std::vector<transport::HTTPRequest> requests_;
};

// An HTTP/1.1 receiver on 127.0.0.1 that serves one connection at a time,
// records each request and answers with the configured status, or, when
// silent, never answers.
class Receiver {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  Receiver() {
    // A proxy from the test host's environment would stand in between.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0) {
      socklen_t len = sizeof addr;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~Receiver() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void setStatus(int status) { status_ = status; }
  void setSilent(bool silent) { silent_ = silent; }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      handle(conn);
      ::close(conn);
    }
  }

  // Appends what arrives within 2 s; false on hang-up or silence.
  bool readMore(int conn, std::string& data) {
    char buf[4096];
    pollfd p{conn, POLLIN, 0};
    for (int i = 0; i < 100 && !stop_; ++i) {
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }

  void handle(int conn) {
    std::string data;
    std::size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(conn, data)) return;
    }
    Request request;
    const std::vector<std::string> lines = strutil::Split(data.substr(0, headEnd), "\r\n");
    const std::vector<std::string> first = strutil::Fields(lines.front());
    if (first.size() >= 2) {
      request.method = first[0];
      request.path = first[1];
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::size_t colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      request.headers[strutil::Lower(lines[i].substr(0, colon))] = strutil::Trim(lines[i].substr(colon + 1));
    }
    const std::size_t length = std::strtoul(request.headers["content-length"].c_str(), nullptr, 10);
    while (data.size() < headEnd + 4 + length) {
      if (!readMore(conn, data)) break;
    }
    request.body = data.substr(headEnd + 4, length);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    if (silent_) {
      std::string rest;
      while (!stop_ && readMore(conn, rest)) {
      }
      return;
    }
    const std::string reply = "HTTP/1.1 " + std::to_string(status_.load()) +
                              " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> status_{204};
  std::atomic<bool> silent_{false};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace sellbox::telemetry::testing
