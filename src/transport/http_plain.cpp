// Plain HTTP/1.1 to a loopback address over the program's own sockets. Its
// behaviour follows the libcurl road as the client configures it: the same
// request headers, time-outs, reply limits, connection reuse and the same
// failures (NetOp and text), so a caller cannot tell the roads apart.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pathutils/unique_fd.hpp"
#include "strutil/base64.hpp"
#include "strutil/numparse.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "transport/hop.hpp"
#include "transport/proxy_env.hpp"

namespace sellbox::transport_internal {

namespace {

using Clock = std::chrono::steady_clock;
using transport::HeaderValue;

std::atomic<bool> plainRoad{true};

// The longest wait between two looks at the context's stop token.
constexpr std::chrono::milliseconds kStopPoll{100};
constexpr std::size_t kMaxIdle = 16;
// A reply head longer than this is not a reply of a gateway.
constexpr std::size_t kMaxHead = 256 * 1024;


// Whether an idle connection can carry another request: the server has
// neither closed it nor sent anything unasked.
bool stillOpen(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// What one exchange has to work with: the deadline, the stop token and the
// URL its failures name.
class Exchange {
 public:
  Exchange(const ctx::Context& context, const HTTPRequest& req, std::chrono::milliseconds remaining)
      : stop_(context.StopToken()), url_(req.url) {
    if (remaining.count() > 0) deadline_ = Clock::now() + remaining;
  }

  [[nodiscard]] const std::string& URL() const { return url_; }

  // Waits until `fd` is ready for `events`; fails on the deadline or a stop.
  // `until` is a nearer limit of this wait alone (the connect time-out).
  std::expected<void, errors::Error> wait(int fd, short events, std::optional<Clock::time_point> until = {}) {
    std::optional<Clock::time_point> limit = deadline_;
    if (until && (!limit || *until < *limit)) limit = until;
    while (true) {
      if (stop_.stop_requested()) return canceled();
      auto slice = kStopPoll;
      if (limit) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limit - Clock::now());
        if (left.count() <= 0) return std::unexpected(netError(NetOp::kTimeout, url_, "timeout"));
        // Rounded up so that a wait never spins on a zero time-out.
        slice = std::min(slice, left + std::chrono::milliseconds(1));
      }
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, static_cast<int>(slice.count()));
      if (n > 0) return {};
      if (n < 0 && errno != EINTR) return std::unexpected(netError(NetOp::kOther, url_, std::strerror(errno)));
    }
  }

  std::unexpected<errors::Error> canceled() const {
    return std::unexpected(netError(NetOp::kCanceled, url_, "context canceled",
                                    errors::WithCondition("context canceled", errors::Condition::Canceled)));
  }

 private:
  std::stop_token stop_;
  std::string url_;
  std::optional<Clock::time_point> deadline_;
};

// A failed receive or send as libcurl's road reports it.
errors::Error streamError(const std::string& url, int err) {
  if (err == ECONNRESET || err == EPIPE) return netError(NetOp::kReset, url, "connection reset by peer");
  return netError(NetOp::kNoReply, url, "EOF");
}

// Reads a reply from one connection, byte source for the parser below.
class Reader {
 public:
  Reader(int fd, Exchange& ex) : fd_(fd), ex_(ex) {}

  // More bytes into the buffer; false at the end of the stream.
  std::expected<bool, errors::Error> fill() {
    char buf[16384];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        data_.append(buf, static_cast<std::size_t>(n));
        received_ = true;
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(streamError(ex_.URL(), errno));
      if (auto ok = ex_.wait(fd_, POLLIN); !ok) return std::unexpected(ok.error());
    }
  }

  // One line without its CRLF (or LF); nullopt at the end of the stream.
  std::expected<std::optional<std::string>, errors::Error> line(std::size_t max) {
    while (true) {
      std::size_t nl = data_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string out = data_.substr(pos_, nl - pos_);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        pos_ = nl + 1;
        return out;
      }
      if (data_.size() - pos_ > max) return std::unexpected(netError(NetOp::kOther, ex_.URL(), "reply head too long"));
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::optional<std::string>();
    }
  }

  // Up to `n` buffered bytes, filling when none are; empty at the end.
  std::expected<std::string_view, errors::Error> some(std::size_t n) {
    if (pos_ == data_.size()) {
      data_.clear();
      pos_ = 0;
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::string_view();
    }
    std::string_view out = std::string_view(data_).substr(pos_, n);
    pos_ += out.size();
    return out;
  }

  [[nodiscard]] bool received() const { return received_; }
  [[nodiscard]] bool drained() const { return pos_ == data_.size(); }

 private:
  int fd_;
  Exchange& ex_;
  std::string data_;
  std::size_t pos_ = 0;
  bool received_ = false;
};

// The reply body as the caller's limits take it.
struct Body {
  std::string data;
  std::size_t limit = 0;
  bool truncate = false;
  bool cut = false;
  const std::function<bool(std::string_view)>* sink = nullptr;  // set: pieces go there
  std::size_t streamed = 0;
  bool sinkRefused = false;

  // False when the body went past the limit (cut, or too large) or the sink
  // refused a piece.
  bool add(std::string_view bytes) {
    if (sink != nullptr) {
      if (limit != 0 && streamed + bytes.size() > limit) return false;
      streamed += bytes.size();
      if (!(*sink)(bytes)) {
        sinkRefused = true;
        return false;
      }
      return true;
    }
    if (limit != 0 && data.size() + bytes.size() > limit) {
      if (truncate) {
        data.append(bytes.substr(0, limit - data.size()));
        cut = true;
      }
      return false;
    }
    appendWithinLimit(data, bytes, limit);
    return true;
  }
};

std::string requestHead(const HTTPRequest& req, const strutil::URL& u, bool sendsBody) {
  std::string target = u.RawPath.empty() ? "/" : u.RawPath;
  if (u.HasQuery) target += "?" + u.RawQuery;
  std::string host = u.Hostname();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (std::string port = u.Port(); !port.empty() && port != "80") host += ":" + port;
  auto given = [&](std::string_view name) {
    return std::ranges::any_of(req.headers, [&](const auto& h) { return strutil::EqualFold(h.first, name); });
  };
  std::string head = fmt::format("{} {} HTTP/1.1\r\n", req.method, target);
  if (!given("Host")) head += "Host: " + host + "\r\n";
  if (!req.basic_user.empty() && !given("Authorization")) {
    head += "Authorization: Basic " + strutil::Base64Encode(req.basic_user + ":" + req.basic_password) + "\r\n";
  }
  if (!given("Accept")) head += "Accept: */*\r\n";
  for (const auto& [name, value] : req.headers) {
    head += value.empty() ? name + ":\r\n" : name + ": " + value + "\r\n";
  }
  if (sendsBody) {
    if (!given("Content-Length")) head += fmt::format("Content-Length: {}\r\n", req.body.size());
    if (!given("Content-Type")) head += "Content-Type: application/x-www-form-urlencoded\r\n";
  }
  head += "\r\n";
  return head;
}

struct Reply {
  Hop hop;
  bool reusable = false;
};

std::optional<std::size_t> parseSize(std::string_view text, int base) {
  text = strutil::TrimView(text);
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::size_t v = 0;
  for (char c : text) {
    int d = c >= '0' && c <= '9' ? c - '0' : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
          : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * static_cast<std::size_t>(base) + static_cast<std::size_t>(d);
  }
  return v;
}

// Reads one reply (after any 1xx replies) off `reader`.
std::expected<Reply, errors::Error> readReply(Reader& reader, Exchange& ex, const HTTPRequest& req) {
  Reply out;
  auto& response = out.hop.response;
  bool http10 = false;
  while (true) {
    auto status = reader.line(kMaxHead);
    if (!status) return std::unexpected(status.error());
    if (!*status) return std::unexpected(netError(NetOp::kNoReply, ex.URL(), "EOF"));
    std::string_view s = **status;
    if (!s.starts_with("HTTP/1.") || s.size() < 12 || s[8] != ' ') {
      return std::unexpected(netError(NetOp::kOther, ex.URL(), "Unsupported HTTP version in response"));
    }
    http10 = s[7] == '0';
    auto code = parseSize(s.substr(9, 3), 10);
    if (!code || (s.size() > 12 && s[12] != ' ')) {
      return std::unexpected(netError(NetOp::kOther, ex.URL(), "Unsupported response code in HTTP response"));
    }
    response.status = static_cast<int>(*code);
    response.headers.clear();
    std::size_t headBytes = 0;
    while (true) {
      auto line = reader.line(kMaxHead);
      if (!line) return std::unexpected(line.error());
      if (!*line) return std::unexpected(netError(NetOp::kNoReply, ex.URL(), "EOF"));
      if ((*line)->empty()) break;
      headBytes += (*line)->size();
      if (headBytes > kMaxHead) return std::unexpected(netError(NetOp::kOther, ex.URL(), "reply head too long"));
      addHeaderLine(response.headers, **line);
    }
    if (response.status >= 200 || response.status == 101) break;
  }

  // From here on the reply has begun: a connection that ends or resets now
  // cut its body short.
  auto readBody = [&]() -> std::expected<Reply, errors::Error> {
  std::string connection = strutil::Lower(HeaderValue(response.headers, "Connection"));
  out.reusable = http10 ? strutil::Contains(connection, "keep-alive") : !strutil::Contains(connection, "close");
  if (response.status >= 300 && response.status < 400) {
    std::string location = strutil::Trim(HeaderValue(response.headers, "Location"));
    if (!location.empty()) out.hop.redirectURL = strutil::ResolveReference(req.url, location).value_or(location);
  }

  Body body;
  body.limit = req.max_response_bytes;
  body.truncate = req.truncate_response;
  if (req.body_sink && !(response.status >= 300 && response.status < 400)) body.sink = &req.body_sink;
  auto finish = [&]() -> std::expected<Reply, errors::Error> {
    response.body = std::move(body.data);
    return std::move(out);
  };
  auto overLimit = [&]() -> std::expected<Reply, errors::Error> {
    out.reusable = false;
    if (body.cut) return finish();
    if (body.sinkRefused) return std::unexpected(netError(NetOp::kOther, ex.URL(), "write to sink refused"));
    return std::unexpected(netError(NetOp::kTooLarge, ex.URL(), "response too large"));
  };
  if (req.method == "HEAD" || response.status == 204 || response.status == 304 || response.status < 200) {
    return finish();
  }
  // `size` bytes of the body; false when they went past the limit.
  auto take = [&](std::size_t size) -> std::expected<bool, errors::Error> {
    for (std::size_t left = size; left > 0;) {
      auto part = reader.some(left);
      if (!part) return std::unexpected(part.error());
      if (part->empty()) return std::unexpected(netError(NetOp::kNoReply, ex.URL(), "EOF"));
      left -= part->size();
      if (!body.add(*part)) return false;
    }
    return true;
  };
  std::string encoding = strutil::Lower(HeaderValue(response.headers, "Transfer-Encoding"));
  if (strutil::Contains(encoding, "chunked")) {
    while (true) {
      auto sizeLine = reader.line(1024);
      if (!sizeLine) return std::unexpected(sizeLine.error());
      if (!*sizeLine) return std::unexpected(netError(NetOp::kNoReply, ex.URL(), "EOF"));
      std::string_view text = **sizeLine;
      auto size = parseSize(text.substr(0, text.find(';')), 16);
      if (!size) return std::unexpected(netError(NetOp::kOther, ex.URL(), "Illegal or missing hexadecimal sequence in chunked-encoding"));
      if (*size == 0) break;
      auto taken = take(*size);
      if (!taken) return std::unexpected(taken.error());
      if (!*taken) return overLimit();
      auto end = reader.line(2);
      if (!end) return std::unexpected(end.error());
      if (!*end) return std::unexpected(netError(NetOp::kNoReply, ex.URL(), "EOF"));
    }
    while (true) {  // trailers, up to the blank line, join the headers
      auto trailer = reader.line(kMaxHead);
      if (!trailer) return std::unexpected(trailer.error());
      if (!*trailer || (*trailer)->empty()) break;
      addHeaderLine(response.headers, **trailer);
    }
    out.reusable = out.reusable && reader.drained();
    return finish();
  }
  std::string lengthText = HeaderValue(response.headers, "Content-Length");
  if (!lengthText.empty() || std::ranges::any_of(response.headers, [](const auto& h) {
        return strutil::EqualFold(h.first, "Content-Length");
      })) {
    auto length = parseSize(lengthText, 10);
    if (!length) return std::unexpected(netError(NetOp::kOther, ex.URL(), "Invalid Content-Length: value"));
    // A length announced over the limit ends the exchange before any of the
    // body is read (a cut body is never handed on, so none of it would do).
    if (body.limit != 0 && !body.truncate && *length > body.limit) return overLimit();
    if (body.limit != 0 && body.sink == nullptr) body.data.reserve(std::min(*length, body.limit));
    auto taken = take(*length);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return overLimit();
    out.reusable = out.reusable && reader.drained();
    return finish();
  }
  // Neither length nor chunks: the body runs to the end of the stream.
  out.reusable = false;
  while (true) {
    auto part = reader.some(SIZE_MAX);
    if (!part) return std::unexpected(part.error());
    if (part->empty()) break;
    if (!body.add(*part)) return overLimit();
  }
  return finish();
  };
  auto read = readBody();
  if (!read) return std::unexpected(bodyCutError(read.error()));
  return read;
}

std::expected<void, errors::Error> sendAll(int fd, std::string_view data, Exchange& ex) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto ok = ex.wait(fd, POLLOUT); !ok) return ok;
      continue;
    }
    return std::unexpected(streamError(ex.URL(), errno));
  }
  return {};
}

// Connects to the loopback host; "localhost" tries ::1, then 127.0.0.1.
std::expected<int, errors::Error> dial(Exchange& ex, const HTTPRequest& req, const std::string& host,
                                       const std::string& port) {
  std::vector<sockaddr_storage> addresses;
  auto add = [&](const std::string& text) {
    sockaddr_storage ss{};
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto p = static_cast<std::uint16_t>(strutil::ParseInt64(port).value_or(0));
    if (::inet_pton(AF_INET6, text.c_str(), &a6->sin6_addr) == 1) {
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(p);
    } else if (::inet_pton(AF_INET, text.c_str(), &a4->sin_addr) == 1) {
      a4->sin_family = AF_INET;
      a4->sin_port = htons(p);
    } else {
      return;
    }
    addresses.push_back(ss);
  };
  if (host == "localhost") {
    add("::1");
    add("127.0.0.1");
  } else {
    add(host);
  }
  std::optional<Clock::time_point> connectBy;
  if (req.connect_timeout.count() > 0) connectBy = Clock::now() + req.connect_timeout;
  int lastError = ECONNREFUSED;
  for (const sockaddr_storage& ss : addresses) {
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (req.tcp_keepalive_seconds > 0) {
      int secs = static_cast<int>(req.tcp_keepalive_seconds);
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    socklen_t len = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len);
    if (rc != 0 && errno == EINPROGRESS) {
      if (auto ok = ex.wait(fd, POLLOUT, connectBy); !ok) {
        ::close(fd);
        return std::unexpected(ok.error());
      }
      int err = 0;
      socklen_t errLen = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc == 0) return fd;
    lastError = errno;
    ::close(fd);
  }
  return std::unexpected(netError(NetOp::kDial, req.url,
                                  fmt::format("dial tcp {}: connect: {}", dialAddress(req.url),
                                              strutil::Lower(std::strerror(lastError)))));
}

}  // namespace

struct PlainHTTP::Pool {
  struct Idle {
    std::string key;  // "host:port"
    int fd;
  };
  std::mutex mu;
  std::vector<Idle> idle;

  int take(const std::string& key) {
    std::lock_guard lock(mu);
    for (std::size_t i = idle.size(); i-- > 0;) {
      if (idle[i].key != key) continue;
      int fd = idle[i].fd;
      idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
      if (stillOpen(fd)) return fd;
      ::close(fd);
    }
    return -1;
  }

  void give(std::string key, pathutils::UniqueFd&& fd) {
    pathutils::UniqueFd own(std::move(fd));
    std::lock_guard lock(mu);
    if (idle.size() >= kMaxIdle) return;
    idle.push_back({std::move(key), own.Release()});
  }
};

PlainHTTP::PlainHTTP() : pool_(std::make_unique<Pool>()) {}

PlainHTTP::~PlainHTTP() {
  for (const Pool::Idle& i : pool_->idle) ::close(i.fd);
}

bool PlainHTTP::Fits(const HTTPRequest& request) {
  auto u = strutil::ParseURL(request.url);
  if (!u || u->Scheme != "http" || !u->HasAuthority || u->HasUserinfo || !strutil::IsLoopbackHost(u->Hostname())) {
    return false;
  }
  if (!u->Port().empty() && !strutil::ParseInt64(u->Port())) return false;
  // libcurl removes dot segments and encodes what the path holds unencoded;
  // such paths stay with it.
  for (std::string_view seg : {"/./", "/../"}) {
    if (strutil::Contains(u->RawPath + "/", seg)) return false;
  }
  if (u->RawPath.find_first_of(" \"<>\\^`{|}") != std::string::npos) return false;
  switch (request.proxy) {
    case HTTPRequest::Proxy::kNone:
      return true;
    case HTTPRequest::Proxy::kExplicit:
      return false;
    case HTTPRequest::Proxy::kEnvironment:
      // The variables libcurl reads for http: with any of them set it may
      // take even a loopback request through the proxy.
      for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
        if (!strutil::Blank(transport::ProcessEnv(name))) return false;
      }
      return true;
  }
  return false;
}

std::expected<Hop, errors::Error> PlainHTTP::Perform(const ctx::Context& context, const HTTPRequest& req,
                                                     std::chrono::milliseconds remaining) {
  auto u = strutil::ParseURL(req.url);
  if (!u) return std::unexpected(netError(NetOp::kOther, req.url, u.error().Text()));
  Exchange ex(context, req, remaining);
  const std::string host = strutil::Lower(u->Hostname());
  const std::string port = u->Port().empty() ? "80" : u->Port();
  const std::string key = host + ":" + port;

  bool sendsBody = req.method != "GET" && req.method != "HEAD" && (req.method == "POST" || !req.body.empty());
  std::string message = requestHead(req, *u, sendsBody);
  if (sendsBody) message += req.body;

  // A reused connection the server closed before it read the request is
  // tried once more on a new one, as libcurl does, but only without a body:
  // a body may have reached a server that ran it.
  for (int attempt = 0;; ++attempt) {
    int fd = attempt == 0 ? pool_->take(key) : -1;
    const bool reused = fd >= 0;
    if (!reused) {
      auto dialed = dial(ex, req, host, port);
      if (!dialed) return std::unexpected(dialed.error());
      fd = *dialed;
    }
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{fd};

    auto sent = sendAll(fd, message, ex);
    std::expected<Reply, errors::Error> reply = std::unexpected(errors::Error());
    Reader reader(fd, ex);
    if (sent) {
      reply = readReply(reader, ex, req);
    } else {
      reply = std::unexpected(sent.error());
    }
    if (!reply) {
      const auto* net = errors::As<transport::NetError>(reply.error());
      bool died = net && (net->op == NetOp::kNoReply || net->op == NetOp::kReset);
      if (reused && died && !reader.received()) {
        if (!sendsBody) continue;
        return std::unexpected(netError(NetOp::kNoReply, req.url, "EOF"));
      }
      return std::unexpected(reply.error());
    }
    if (reply->reusable) {
      pool_->give(key, pathutils::UniqueFd(std::exchange(closer.fd, -1)));
    }
    return std::move(reply->hop);
  }
}

void SetPlainRoad(bool enabled) { plainRoad.store(enabled); }
bool PlainRoad() { return plainRoad.load(); }

}  // namespace sellbox::transport_internal
