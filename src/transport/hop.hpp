// Not for use outside src/transport: what both roads of the HTTP client
// share, so that a failure reads the same whichever road carried it.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "transport/http.hpp"

namespace sellbox::transport_internal {

using transport::HTTPRequest;
using transport::HTTPResponse;
using transport::NetOp;

[[nodiscard]] errors::Error netError(NetOp op, std::string url, std::string text, errors::Error cause = {});
// `err` marked as a body cut short (NetError::bodyCut) when it is a
// connection that ended or was reset; any other error unchanged.
[[nodiscard]] errors::Error bodyCutError(const errors::Error& err);

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Scheme, lower-case host and port (the scheme's default when none is given).
[[nodiscard]] Origin originOf(std::string_view url);

// "host:port" as a dial error shows it.
[[nodiscard]] std::string dialAddress(std::string_view url);

// Adds a reply's header line as both roads keep it: the name as sent, the
// value trimmed; a line without a colon is passed over.
void addHeaderLine(transport::Headers& headers, std::string_view line);
// `bytes` appended to the body `body` whose limit is `limit` (0: none): the
// capacity grows by doubling but never past the limit, so a body refused at
// its cap never held more than the cap (and a copy of half of it while
// growing). The caller has checked the limit.
void appendWithinLimit(std::string& body, std::string_view bytes, std::size_t limit);

// One request and its reply, without following redirects.
struct Hop {
  HTTPResponse response;
  std::string redirectURL;  // where a 3xx points, resolved; "" when none
};

// The built-in client for plain http:// to a loopback address: it spares a
// gateway call the mapping of libcurl and its libraries. Connections are
// kept open between requests to the same host and port.
class PlainHTTP {
 public:
  PlainHTTP();
  ~PlainHTTP();
  PlainHTTP(const PlainHTTP&) = delete;
  PlainHTTP& operator=(const PlainHTTP&) = delete;

  // Whether `request` goes this road: plain http to a loopback host, sent
  // where libcurl would send it without a proxy, and a path libcurl sends
  // as written.
  [[nodiscard]] static bool Fits(const HTTPRequest& request);

  // One hop; `remaining` is the time left of the whole exchange (zero: none).
  [[nodiscard]] std::expected<Hop, errors::Error> Perform(const ctx::Context& context, const HTTPRequest& request,
                                                          std::chrono::milliseconds remaining);

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// Whether clients made from now on send loopback requests over PlainHTTP
// (the default) or over libcurl alone; tests run both roads.
void SetPlainRoad(bool enabled);
[[nodiscard]] bool PlainRoad();

// A client over libcurl that takes the plain road where it fits when
// `plainRoad` is set.
[[nodiscard]] std::shared_ptr<transport::HTTPClient> NewClient(bool plainRoad);

}  // namespace sellbox::transport_internal
