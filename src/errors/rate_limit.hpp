// One reading of a rate limit, however the service reports it: an HTTP 429
// with its Retry-After, or an answer that says so in its own words and may
// name the delay (retryAfterMs). Every path that meets one makes the same
// error: retryable, with the service's delay when it gave one.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::errors {

// Whether an answer's text says it was rate limited ("rate limit", "too many
// requests", "限流"; case ignored).
[[nodiscard]] bool IsRateLimitText(std::string_view text);

// A Retry-After header (delay seconds or an HTTP date) in milliseconds, at
// most a day; nullopt when blank or unreadable.
[[nodiscard]] std::optional<long long> RetryAfterHeaderMS(std::string_view value,
                                                          std::chrono::system_clock::time_point now);

// The delay an answer names (retryAfterMs or retry_after_ms, at its top or in
// its "error" or "data" object), in milliseconds; nullopt when none.
[[nodiscard]] std::optional<long long> AnswerRetryAfterMS(const nlohmann::ordered_json& answer);

// The rate-limited error: reason mcp_rate_limited, subreason rate_limit,
// retryable, the service's words kept, and details.retry_after_ms when known.
[[nodiscard]] Error NewRateLimited(std::string_view upstreamText, std::optional<long long> delayMS);

// A rate limit met somewhere in an error's chain.
struct RateLimit {
  std::string Upstream;              // the service's words, when any
  std::optional<long long> DelayMS;  // the delay it asked for, when any
};
// The rate limit an error carries anywhere in its chain (NewRateLimited's,
// an HTTP 429's, a business rate_limit), or nullopt.
[[nodiscard]] std::optional<RateLimit> FindRateLimit(const Error& err);
// What marks a step's own error as the rate limit it met: subreason
// rate_limit, retryable, the delay and the one text, so the step keeps its
// reason and the agent still reads when to try again.
[[nodiscard]] Options RateLimitOptions(const RateLimit& limit);

// The one text that says what to do about a rate limit.
inline constexpr std::string_view kRateLimitedNextAction =
    "Rate limited: nothing was done; retry the same command after error.retry_after_ms milliseconds (a few seconds "
    "when it is absent).";

}  // namespace sellbox::errors
