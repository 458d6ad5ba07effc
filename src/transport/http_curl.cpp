// The libcurl HTTP client. Redirects are followed here rather than by libcurl
// so that the caller's policy sees every hop and credentials can be dropped
// when a hop leaves the origin of the first request. A hop of plain http to a
// loopback host that goes without a proxy is sent by PlainHTTP instead, so a
// gateway call never maps libcurl and its libraries.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "ctx/write_window.hpp"
#include "strutil/numparse.hpp"
#include "strutil/strutil.hpp"
#include "transport/client.hpp"
#include "transport/http.hpp"
#include "transport/internal/curllib.hpp"
#include "transport/hop.hpp"
#include "strutil/url.hpp"

namespace sellbox::transport {

namespace {

using transport_internal::CurlLib;
using transport_internal::curllib;
using transport_internal::dialAddress;
using transport_internal::Hop;
using transport_internal::netError;
using transport_internal::Origin;
using transport_internal::originOf;
using Clock = std::chrono::steady_clock;

struct Transfer {
  std::string_view upload;  // the request body still to send
  std::string body;
  std::size_t limit = 0;
  bool tooLarge = false;
  bool truncate = false;  // keep the first `limit` bytes and stop reading
  bool cut = false;
  bool headOnly = false;  // a HEAD request: the announced length is no body
  Headers headers;
  std::stop_token stop;
  const std::function<bool(std::string_view)>* sink = nullptr;
  int status = 0;           // of the reply being read, from its status line
  std::size_t streamed = 0;  // bytes handed to the sink
  bool sinkRefused = false;
};

std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->sink != nullptr && *t->sink && !(t->status >= 300 && t->status < 400)) {
    if (t->limit != 0 && t->streamed + n > t->limit) {
      t->tooLarge = true;
      return 0;
    }
    t->streamed += n;
    if (!(*t->sink)(std::string_view(data, n))) {
      t->sinkRefused = true;
      return 0;
    }
    return n;
  }
  if (t->limit != 0 && t->body.size() + n > t->limit) {
    if (t->truncate) {
      t->body.append(data, t->limit - t->body.size());
      t->cut = true;
      return 0;  // stops the transfer; the kept part is the reply
    }
    t->tooLarge = true;
    return 0;  // aborts the transfer: a cut body is never handed on
  }
  transport_internal::appendWithinLimit(t->body, std::string_view(data, n), t->limit);
  return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new reply (after 100 Continue) starts afresh
    if (const auto space = line.find(' '); space != std::string_view::npos) {
      t->status = static_cast<int>(strutil::ParseInt64(strutil::TrimView(line.substr(space + 1, 3))).value_or(0));
    }
    return n;
  }
  transport_internal::addHeaderLine(t->headers, line);
  // A length announced over the limit ends the exchange before any of the
  // body is read (a cut body is never handed on, so none of it would do).
  if (t->limit != 0 && !t->truncate && !t->headOnly && !t->headers.empty() &&
      strutil::EqualFold(t->headers.back().first, "Content-Length")) {
    const auto length = strutil::ParseInt64(t->headers.back().second);
    if (length && *length > 0 && static_cast<std::uint64_t>(*length) > t->limit) {
      t->tooLarge = true;
      return 0;
    }
    if (length && *length > 0 && t->body.empty() && (t->sink == nullptr || !*t->sink)) t->body.reserve(static_cast<std::size_t>(*length));
  }
  return n;
}

// The request body goes through a read callback rather than as
// CURLOPT_POSTFIELDS so that libcurl cannot send it twice: when a reused
// connection dies after the body went out, libcurl would silently resend it
// on a fresh connection, and a tool call that the server had already run
// would then run again. A body read through a callback without a seek
// function cannot be rewound, so that case fails as a reply that never came.
std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = std::min(size * count, t->upload.size());
  std::memcpy(buffer, t->upload.data(), n);
  t->upload.remove_prefix(n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

bool hasBadHeaderByte(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

errors::Error mapCurlError(CURLcode code, const std::string& url, const char* errbuf, long osErrno,
                           const Transfer& t, const CurlLib& lib) {
  std::string detail = errbuf && *errbuf ? errbuf : lib.curl_easy_strerror(code);
  std::string lowered = strutil::Lower(detail);
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
      return netError(NetOp::kCanceled, url, "context canceled",
                      errors::WithCondition("context canceled", errors::Condition::Canceled));
    case CURLE_WRITE_ERROR:
      if (t.tooLarge) return netError(NetOp::kTooLarge, url, "response too large");
      if (t.sinkRefused) return netError(NetOp::kOther, url, "write to sink refused");
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      return netError(NetOp::kDial, url, fmt::format("dial tcp: lookup {}: no such host", originOf(url).host));
    case CURLE_COULDNT_CONNECT: {
      std::string why = osErrno != 0 ? strutil::Lower(std::strerror(static_cast<int>(osErrno))) : lowered;
      return netError(NetOp::kDial, url, fmt::format("dial tcp {}: connect: {}", dialAddress(url), why));
    }
    case CURLE_OPERATION_TIMEDOUT:
      return netError(NetOp::kTimeout, url, "timeout");
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_FAIL_REWIND:  // a reused connection died after the body was sent
      return netError(NetOp::kNoReply, url, "EOF");
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (osErrno == ECONNRESET || osErrno == EPIPE || strutil::Contains(lowered, "reset by peer")) {
        return netError(NetOp::kReset, url, "connection reset by peer");
      }
      return netError(NetOp::kNoReply, url, "EOF");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return netError(NetOp::kTLS, url, fmt::format("tls: {}", detail));
    default:
      break;
  }
  return netError(NetOp::kOther, url, detail);
}

struct EasyDeleter {
  const CurlLib* lib;
  void operator()(CURL* h) const { lib->curl_easy_cleanup(h); }
};
struct SlistDeleter {
  const CurlLib* lib;
  void operator()(curl_slist* l) const { lib->curl_slist_free_all(l); }
};

class CurlClient final : public HTTPClient {
 public:
  explicit CurlClient(bool plainRoad) : plainRoad_(plainRoad) {}
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;
  ~CurlClient() override {
    if (idle_.empty()) return;  // nothing was sent: libcurl need not be loaded
    const CurlLib& lib = curllib();
    for (CURL* h : idle_) lib.curl_easy_cleanup(h);
  }

  std::expected<HTTPResponse, errors::Error> Do(const ctx::Context& context, const HTTPRequest& request) override {
    for (const auto& [name, value] : request.headers) {
      if (hasBadHeaderByte(name) || hasBadHeaderByte(value)) {
        return std::unexpected(netError(NetOp::kBadHeader, request.url,
                                        fmt::format("invalid header {}: CR, LF or NUL in name or value",
                                                    strutil::Quote(name))));
      }
    }
    std::optional<Clock::time_point> deadline;
    if (request.timeout.count() > 0) deadline = Clock::now() + request.timeout;

    HTTPRequest current = request;
    const Origin first = originOf(request.url);
    std::vector<std::string> via;
    while (true) {
      via.push_back(current.url);
      std::chrono::milliseconds remaining{0};
      if (deadline) {
        remaining = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        if (remaining.count() <= 0) return std::unexpected(netError(NetOp::kTimeout, current.url, "timeout"));
      }
      auto hop = perform(context, current, remaining);
      if (!hop) return std::unexpected(hop.error());
      if (!request.redirect_policy || !isRedirectStatus(hop->response.status) || hop->redirectURL.empty()) {
        hop->response.final_url = current.url;
        return std::move(hop->response);
      }
      const std::string& next = hop->redirectURL;
      if (auto ok = request.redirect_policy(next, via); !ok) {
        return std::unexpected(netError(NetOp::kRedirect, next, ok.error().Text(), ok.error()));
      }
      if (static_cast<int>(via.size()) > request.max_redirects) {
        return std::unexpected(
            netError(NetOp::kRedirect, next, fmt::format("stopped after {} redirects", request.max_redirects)));
      }
      int status = hop->response.status;
      bool toGet = status == 303 ? current.method != "HEAD" : ((status == 301 || status == 302) && current.method == "POST");
      // Each hop starts from the caller's headers, as the first request had them.
      current.headers = request.headers;
      if (toGet) {
        current.method = "GET";
        current.body.clear();
        std::erase_if(current.headers, [](const auto& h) {
          return strutil::EqualFold(h.first, "Content-Type") || strutil::EqualFold(h.first, "Content-Length");
        });
      }
      // Credentials stay with the origin they were meant for.
      if (!(originOf(next) == first)) {
        std::erase_if(current.headers, [](const auto& h) { return strutil::EqualFold(h.first, "Authorization"); });
        current.basic_user.clear();
        current.basic_password.clear();
      } else {
        current.basic_user = request.basic_user;
        current.basic_password = request.basic_password;
      }
      current.url = next;
    }
  }

 private:
  // Each easy handle keeps its connections open after a transfer; handing
  // handles back to a pool lets the next request to the same origin skip
  // the connect (and the TLS handshake). Concurrent requests take handles of
  // their own. Beyond kMaxIdle idle handles the extra ones are closed.
  static constexpr std::size_t kMaxIdle = 16;

  std::unique_ptr<CURL, EasyDeleter> take(const CurlLib& lib) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return std::unique_ptr<CURL, EasyDeleter>(h, EasyDeleter{&lib});
      }
    }
    return std::unique_ptr<CURL, EasyDeleter>(lib.curl_easy_init(), EasyDeleter{&lib});
  }

  // Back to the pool with its options cleared (its connections stay).
  void give(const CurlLib& lib, std::unique_ptr<CURL, EasyDeleter> handle) {
    lib.curl_easy_reset(handle.get());
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(handle.release());
  }

  std::expected<Hop, errors::Error> perform(const ctx::Context& context, const HTTPRequest& req,
                                            std::chrono::milliseconds remaining) {
    if (plainRoad_ && transport_internal::PlainHTTP::Fits(req)) return plain_.Perform(context, req, remaining);
    // libcurl is loaded only when a hop needs it.
    const CurlLib& lib = curllib();
    if (!lib.loaded) {
      return std::unexpected(netError(NetOp::kOther, req.url, fmt::format("HTTP client unavailable: {}", lib.error)));
    }
    std::unique_ptr<CURL, EasyDeleter> handle = take(lib);
    if (!handle) return std::unexpected(netError(NetOp::kOther, req.url, "curl_easy_init failed"));
    auto hop = performOn(lib, handle.get(), context, req, remaining);
    // A failed transfer's handle is dropped with its connection.
    if (hop) give(lib, std::move(handle));
    return hop;
  }

  static std::expected<Hop, errors::Error> performOn(const CurlLib& lib, CURL* h, const ctx::Context& context,
                                                     const HTTPRequest& req, std::chrono::milliseconds remaining) {
    Transfer t;
    t.limit = req.max_response_bytes;
    t.truncate = req.truncate_response;
    t.sink = &req.body_sink;
    t.headOnly = req.method == "HEAD";
    t.stop = context.StopToken();
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* raw = nullptr;
    std::unique_ptr<curl_slist, SlistDeleter> list(nullptr, SlistDeleter{&lib});
    auto append = [&](const std::string& line) {
      raw = lib.curl_slist_append(raw, line.c_str());
      list.release();
      list.reset(raw);
    };
    for (const auto& [name, value] : req.headers) {
      // "Name;" is libcurl's way of sending a header with an empty value.
      append(value.empty() ? name + ";" : name + ": " + value);
    }
    append("Expect:");  // no 100-continue round trip for larger bodies

    lib.curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    lib.curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    lib.curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    lib.curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    lib.curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    lib.curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    if (remaining.count() > 0) lib.curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    if (req.connect_timeout.count() > 0) {
      lib.curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
    }
    if (req.tcp_keepalive_seconds > 0) {
      lib.curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
      lib.curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, req.tcp_keepalive_seconds);
      lib.curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, req.tcp_keepalive_seconds);
    }
    if (req.proxy == HTTPRequest::Proxy::kNone) {
      lib.curl_easy_setopt(h, CURLOPT_PROXY, "");
    } else if (req.proxy == HTTPRequest::Proxy::kExplicit) {
      lib.curl_easy_setopt(h, CURLOPT_PROXY, req.proxy_url.c_str());
      lib.curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    }
    if (req.method == "GET") {
      lib.curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      lib.curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (req.method != "POST") lib.curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      if (req.method == "POST" || !req.body.empty()) {
        t.upload = req.body;
        lib.curl_easy_setopt(h, CURLOPT_POST, 1L);
        lib.curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        lib.curl_easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
        lib.curl_easy_setopt(h, CURLOPT_READDATA, &t);
      }
    }
    if (!req.basic_user.empty()) {
      lib.curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      lib.curl_easy_setopt(h, CURLOPT_USERNAME, req.basic_user.c_str());
      lib.curl_easy_setopt(h, CURLOPT_PASSWORD, req.basic_password.c_str());
    }
    lib.curl_easy_setopt(h, CURLOPT_HTTPHEADER, raw);
    lib.curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onWrite);
    lib.curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    lib.curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    lib.curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    lib.curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    lib.curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    lib.curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    CURLcode code = lib.curl_easy_perform(h);
    if (code == CURLE_WRITE_ERROR && t.cut) code = CURLE_OK;
    if (code != CURLE_OK) {
      long osErrno = 0;
      lib.curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
      errors::Error failed = mapCurlError(code, req.url, errbuf, osErrno, t, lib);
      // Headers already in hand mean the body, not the exchange, broke off.
      if (!t.headers.empty()) failed = transport_internal::bodyCutError(failed);
      return std::unexpected(failed);
    }
    long status = 0;
    lib.curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    lib.curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    Hop hop;
    hop.response.status = static_cast<int>(status);
    hop.response.headers = std::move(t.headers);
    hop.response.body = std::move(t.body);
    if (location) hop.redirectURL = location;
    return hop;
  }

  std::mutex mu_;
  std::vector<CURL*> idle_;
  bool plainRoad_;
  transport_internal::PlainHTTP plain_;
};

}  // namespace

std::shared_ptr<HTTPClient> NewCurlClient() { return transport_internal::NewClient(transport_internal::PlainRoad()); }

}  // namespace sellbox::transport

namespace sellbox::transport_internal {

std::shared_ptr<transport::HTTPClient> NewClient(bool plainRoad) {
  return std::make_shared<transport::CurlClient>(plainRoad);
}

}  // namespace sellbox::transport_internal
