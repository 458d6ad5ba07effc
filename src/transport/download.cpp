/*
 * Bounds a download by a process-wide time limit, held in an atomic, and by a byte cap. A
 * DownloadDeadline fixes its end once, on the steady clock, so attempts that pass the same object
 * to Download share one span of time. Each attempt is cut to what is left before it reaches the
 * client.
 */
#include "transport/download.hpp"

#include <algorithm>
#include <atomic>

#include "transport/hop.hpp"

namespace sellbox::transport {
namespace {

std::atomic<std::int64_t>& downloadTimeoutMs() {
  static std::atomic<std::int64_t> ms{60'000};
  return ms;
}

}  // namespace

void SetDownloadTimeout(std::chrono::milliseconds timeout) {
  if (timeout.count() > 0) downloadTimeoutMs().store(timeout.count());
}

std::chrono::milliseconds DownloadTimeout() { return std::chrono::milliseconds{downloadTimeoutMs().load()}; }

DownloadDeadline::DownloadDeadline(std::chrono::milliseconds own) {
  std::chrono::milliseconds limit = DownloadTimeout();
  if (own.count() > 0) limit = std::min(limit, own);
  end_ = std::chrono::steady_clock::now() + limit;
}

std::chrono::milliseconds DownloadDeadline::Left() const {
  // Rounded up, so 0.3 ms left gives 1 ms and not a zero that would read as expired.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds{0});
}

std::expected<HTTPResponse, errors::Error> Download(HTTPClient& http, const ctx::Context& context, HTTPRequest request,
                                                    std::size_t maxBytes, const DownloadDeadline& deadline) {
  const std::chrono::milliseconds left = deadline.Left();
  if (left.count() <= 0) {
    return std::unexpected(transport_internal::netError(NetOp::kTimeout, request.url, "timeout"));
  }
  // An unset time-out takes all that is left; 10 s with 4 s left becomes 4 s.
  request.timeout = request.timeout.count() > 0 ? std::min(request.timeout, left) : left;
  if (request.connect_timeout.count() > 0) request.connect_timeout = std::min(request.connect_timeout, left);
  request.max_response_bytes = std::max<std::size_t>(maxBytes, 1);
  return http.Do(context, request);
}

}  // namespace sellbox::transport
