#include "errors/rate_limit.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <initializer_list>
#include <string>

#include "errors/reasons.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::errors {

bool IsRateLimitText(std::string_view text) {
  const std::string lower = strutil::Lower(text);
  for (std::string_view part : {"rate limit", "too many requests", "限流"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

std::optional<long long> RetryAfterHeaderMS(std::string_view value, std::chrono::system_clock::time_point now) {
  const std::string text = strutil::Trim(value);
  if (text.empty()) return std::nullopt;
  // A day at most: a longer wait is no retry advice an agent can follow.
  constexpr long long kMaxSeconds = 24 * 60 * 60;
  long long seconds = 0;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (text.size() > 9) return kMaxSeconds * 1000;
    seconds = std::stoll(text);
  } else {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (end == nullptr || *end != '\0') return std::nullopt;
    const auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
    seconds = at > now ? std::chrono::duration_cast<std::chrono::seconds>(at - now).count() : 0;
  }
  return std::min(seconds, kMaxSeconds) * 1000;
}

namespace {

std::optional<long long> delayMember(const nlohmann::ordered_json& object) {
  if (!object.is_object()) return std::nullopt;
  for (const char* key : {"retryAfterMs", "retry_after_ms"}) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    if (it->is_number_unsigned() || it->is_number_integer()) {
      const long long ms = it->get<long long>();
      if (ms >= 0) return std::min(ms, 24LL * 60 * 60 * 1000);
    }
    if (it->is_number_float() && it->get<double>() >= 0) {
      return std::min(static_cast<long long>(it->get<double>()), 24LL * 60 * 60 * 1000);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<long long> AnswerRetryAfterMS(const nlohmann::ordered_json& answer) {
  if (auto top = delayMember(answer)) return top;
  if (!answer.is_object()) return std::nullopt;
  for (const char* key : {"error", "data"}) {
    auto it = answer.find(key);
    if (it == answer.end()) continue;
    if (auto inner = delayMember(*it)) return inner;
  }
  return std::nullopt;
}

Error NewRateLimited(std::string_view upstreamText, std::optional<long long> delayMS) {
  Options options{WithReason(reasons::kMcpRateLimited), WithSubreason("rate_limit"), WithRetryable(true),
                  WithHint(std::string(kRateLimitedNextAction))};
  if (!strutil::TrimSpace(upstreamText).empty()) options.push_back(WithUpstreamMessage(std::string(upstreamText)));
  if (delayMS) options.push_back(WithDetails(nlohmann::ordered_json{{"retry_after_ms", *delayMS}}));
  return NewAPI("the service rate limited the request", options);
}

namespace {

bool limitedRecord(const Structured& s) {
  return s.Reason == reasons::kMcpRateLimited || s.Subreason == "rate_limit" ||
         (s.Reason == reasons::kGatewayHttpError && s.Subreason == "http_status_429");
}

std::optional<RateLimit> findIn(const Error& err, int depth) {
  if (!err || depth > 32) return std::nullopt;
  if (const Structured* s = err.Self(); s != nullptr) {
    if (limitedRecord(*s)) {
      RateLimit out{s->UpstreamMessage, std::nullopt};
      if (s->Details && s->Details->is_object()) out.DelayMS = delayMember(*s->Details);
      return out;
    }
    if (auto inner = findIn(s->Cause, depth + 1)) return inner;
  }
  for (const Error& cause : err.Causes()) {
    if (auto inner = findIn(cause, depth + 1)) return inner;
  }
  return std::nullopt;
}

}  // namespace

std::optional<RateLimit> FindRateLimit(const Error& err) { return findIn(err, 0); }

Options RateLimitOptions(const RateLimit& limit) {
  Options options{WithSubreason("rate_limit"), WithRetryable(true), WithHint(std::string(kRateLimitedNextAction))};
  if (!limit.Upstream.empty()) options.push_back(WithUpstreamMessage(limit.Upstream));
  if (limit.DelayMS) options.push_back(WithDetails(nlohmann::ordered_json{{"retry_after_ms", *limit.DelayMS}}));
  return options;
}

}  // namespace sellbox::errors
