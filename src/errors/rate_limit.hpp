// One reading of a rate limit, however the service reports it: an HTTP 429
// with its Retry-After, an answer whose error code or status names a limit,
// or one that names a delay (retryAfterMs); its words count only when it
// carries no error code of its own. Every path that meets one makes the same
// error: retryable, with the service's delay when it gave one.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::errors {

// The one decision, from what a refusal says of itself: its HTTP status
// (429), its own error code or status (one that names a limit), whether it
// named a retry delay (Retry-After, retryAfterMs), and its words. The words
// ("rate limit", "too many requests", "throttled", "qps limit", "限流") count only when there is no
// code, or one that only marks the failure (a negative status, "FAILED"): a
// refusal coded TITLE_FORBIDDEN_WORD is that, whatever its text quotes.
[[nodiscard]] bool IsRateLimit(std::string_view code, std::string_view text, bool delayNamed = false,
                               int httpStatus = 0);
// Whether an error code or status names a rate limit (RATE_LIMITED,
// TOO_MANY_REQUESTS, 429, throttling, 限流; case and separators ignored).
[[nodiscard]] bool CodeNamesRateLimit(std::string_view code);
// IsRateLimit over a refusing answer object: its code (errorCode, code,
// statusCode, a non-boolean status) and words (errorMsg, message, msg, a
// string error), at its top or in its "error" or "errorDTO" object, and its
// delay (AnswerRetryAfterMS).
[[nodiscard]] bool AnswerIsRateLimit(const nlohmann::ordered_json& answer);
// Whether an error record is a rate limit, however it was made: a reason
// whose registry row marks one (mcp_rate_limited), subreason rate_limit, or
// an HTTP 429 a service other than the gateway reported as a
// gateway_http_error of that status.
[[nodiscard]] bool IsRateLimitRecord(const Structured& record);
// The same of a failure known only by its reason and subreason words.
[[nodiscard]] bool IsRateLimitRecord(std::string_view reason, std::string_view subreason);

// A Retry-After header (delay seconds or an HTTP date) in milliseconds, at
// most a day; nullopt when blank or unreadable.
[[nodiscard]] std::optional<long long> RetryAfterHeaderMS(std::string_view value,
                                                          std::chrono::system_clock::time_point now);

// The delay an HTTP 429 reply asks for: its Retry-After header, else the
// retryAfterMs its JSON body names; nullopt when neither does.
[[nodiscard]] std::optional<long long> RateLimitReplyDelayMS(std::string_view retryAfterHeader, std::string_view body);

// The delay an answer names (retryAfterMs or retry_after_ms, at its top or in
// its "error" or "data" object), in milliseconds; nullopt when none.
[[nodiscard]] std::optional<long long> AnswerRetryAfterMS(const nlohmann::ordered_json& answer);

// The rate-limited error: reason mcp_rate_limited, subreason rate_limit,
// retryable, the service's words kept, and details.retry_after_ms when known;
// `extra` options (operation, server diagnostics) go after these.
[[nodiscard]] Error NewRateLimited(std::string_view upstreamText, std::optional<long long> delayMS,
                                   Options extra = {});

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
// The error a command ends with when `err` holds a rate limit it does not
// say itself (a step that wrapped the limit it met in its own failure):
// the limit, with `err`'s message and details and the delay; `err` as it is
// when it already says the limit, has no limit in its chain, or is an
// unknown outcome (a write that may have run is no limit).
[[nodiscard]] Error EndingOfRateLimit(const Error& err);

// The longest delay a rate limit may ask for that a run waits out itself
// before its next attempt; a longer one ends the attempt with the limit and
// its delay, for the caller to wait.
inline constexpr long long kLongestInRunWaitMS = 5000;

// The one text that says what to do about a rate limit.
inline constexpr std::string_view kRateLimitedNextAction =
    "Rate limited: nothing was done; retry the same command after error.retry_after_ms milliseconds (a few seconds "
    "when it is absent).";

}  // namespace sellbox::errors
