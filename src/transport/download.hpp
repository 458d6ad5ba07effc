// Downloads from remotes (site archives, images, pages, material files): a
// slow host must not hold a command past the invocation's --timeout, nor a
// large answer fill its memory. Each download has one deadline for all its
// attempts together and a byte cap that is never "none".
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "transport/http.hpp"

namespace sellbox::transport {

// The invocation's --timeout; the root sets it once its flags are read.
// 60 seconds until then.
void SetDownloadTimeout(std::chrono::milliseconds timeout);
[[nodiscard]] std::chrono::milliseconds DownloadTimeout();

// When one download, all its attempts and pauses included, must be over:
// DownloadTimeout() from its start, or `own` when that is shorter.
class DownloadDeadline {
 public:
  explicit DownloadDeadline(std::chrono::milliseconds own = std::chrono::milliseconds{0});
  // The time left; zero once the deadline has passed.
  [[nodiscard]] std::chrono::milliseconds Left() const;

 private:
  std::chrono::steady_clock::time_point end_;
};

// One attempt of a download: `request` sent with its whole-exchange time-out
// cut to what is left before `deadline` and its body refused past `maxBytes`
// (at least one byte). A time-out NetError, without sending, once the
// deadline has passed.
[[nodiscard]] std::expected<HTTPResponse, errors::Error> Download(HTTPClient& http, const ctx::Context& context,
                                                                  HTTPRequest request, std::size_t maxBytes,
                                                                  const DownloadDeadline& deadline);

}  // namespace sellbox::transport
