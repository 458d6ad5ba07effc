/*
 * Decides whether a failure was a rate limit, reads how long the service asked to wait, and builds
 * the errors that report it. The evidence comes as loose fields (IsRateLimit), as a JSON answer
 * whose fields readSignals collects for the same decision, or as a finished error whose chain
 * findIn searches. Delays read from a header or JSON are milliseconds capped at a day. They are
 * stored as details.retry_after_ms, a key delayMember also reads, so a limit built here can be
 * recovered later from deep inside a chain.
 */
#include "errors/rate_limit.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <initializer_list>
#include <string>

#include "errors/reasons.hpp"
#include "errors/registry.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::errors {

namespace {

bool limitWords(std::string_view text) {
  const std::string lower = strutil::Lower(text);
  for (std::string_view part : {"rate limit", "ratelimit", "too many requests", "throttl", "qps limit", "限流"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Separators are dropped before matching, so "TOO_MANY_REQUESTS" becomes "toomanyrequests" and
// contains "toomanyrequest". The number is compared whole: "HTTP 429" folds to "http429" and
// matches, while "4290" does not.
bool CodeNamesRateLimit(std::string_view code) {
  std::string folded;
  for (char c : strutil::Lower(strutil::Trim(code))) {
    if (c == '_' || c == '-' || c == ' ' || c == '.') continue;
    folded.push_back(c);
  }
  if (folded.empty()) return false;
  if (folded == "429" || folded == "http429") return true;
  for (std::string_view part : {"ratelimit", "toomanyrequest", "throttl", "flowcontrol", "flowlimit", "qpslimit",
                                "限流"}) {
    if (folded.find(part) != std::string::npos) return true;
  }
  return false;
}

namespace {

// A code that only marks the failure (a negative status, "FAILED") names no
// condition of its own, so the words still say what it was.
bool failureMarkOnly(std::string_view code) {
  const std::string lower = strutil::Lower(strutil::Trim(code));
  if (lower.empty() || lower == "failed" || lower == "fail" || lower == "failure" || lower == "error" ||
      lower == "false") {
    return true;
  }
  // Only a minus sign followed by digits counts: "-1" is a mere mark, while "-" alone and a
  // positive "500" are not.
  if (lower.size() < 2 || lower.front() != '-') return false;
  return std::all_of(lower.begin() + 1, lower.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool IsRateLimit(std::string_view code, std::string_view text, bool delayNamed, int httpStatus) {
  if (httpStatus == 429 || delayNamed) return true;
  if (CodeNamesRateLimit(code)) return true;
  // The words are the weakest evidence and come last: "Too many requests" counts with code "-1" or
  // no code, but not with code "500".
  return failureMarkOnly(code) && limitWords(text);
}

bool IsRateLimitRecord(std::string_view reason, std::string_view subreason) {
  reason = strutil::TrimSpace(reason);
  subreason = strutil::TrimSpace(subreason);
  if (subreason == "rate_limit") return true;
  const ReasonSpec* spec = LookupReason(reason);
  return spec != nullptr && spec->RateLimit;
}

bool IsRateLimitRecord(const Structured& record) {
  if (IsRateLimitRecord(record.Reason, record.Subreason)) return true;
  return strutil::TrimSpace(record.Reason) == reasons::kGatewayHttpError && record.HttpStatus == 429;
}

std::optional<long long> RetryAfterHeaderMS(std::string_view value, std::chrono::system_clock::time_point now) {
  const std::string text = strutil::Trim(value);
  if (text.empty()) return std::nullopt;
  // A day at most: a longer wait is no retry advice an agent can follow.
  constexpr long long kMaxSeconds = 24 * 60 * 60;
  long long seconds = 0;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // More than nine digits is already far beyond a day, and returning here keeps std::stoll from
    // throwing on a number too long for it. Shorter values are capped at the end: "120" gives
    // 120000, "1000000" gives 86400000.
    if (text.size() > 9) return kMaxSeconds * 1000;
    seconds = std::stoll(text);
  } else {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // Text left over after the date makes the whole header unreadable rather than half accepted.
    if (end == nullptr || *end != '\0') return std::nullopt;
    // timegm reads the fields as UTC, as the GMT in the header demands; mktime would shift the
    // delay by the local zone. A date already past gives 0, meaning retry now, not nullopt.
    const auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
    seconds = at > now ? std::chrono::duration_cast<std::chrono::seconds>(at - now).count() : 0;
  }
  return std::min(seconds, kMaxSeconds) * 1000;
}

namespace {

std::optional<long long> delayMember(const nlohmann::ordered_json& object) {
  if (!object.is_object()) return std::nullopt;
  // A negative or non-numeric value does not end the search: the other spelling is still tried. A
  // fraction is cut, so 1500.7 gives 1500.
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

// A member's text when it is a string or a number; "" otherwise.
std::string scalarText(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer() || it->is_number_unsigned()) return std::to_string(it->get<long long>());
  return {};
}

// Fills only what is still blank, so keys listed earlier win and a second call on a nested object
// cannot replace what the first one found. A boolean status reads as "" and the search moves on.
void readSignals(const nlohmann::ordered_json& object, std::string& code, std::string& text) {
  if (!object.is_object()) return;
  for (const char* key : {"errorCode", "code", "statusCode", "status"}) {
    if (!strutil::TrimSpace(code).empty()) break;
    code = scalarText(object, key);
  }
  for (const char* key : {"errorMsg", "errorMessage", "message", "msg", "error", "detail", "reason"}) {
    if (!strutil::TrimSpace(text).empty()) break;
    text = scalarText(object, key);
  }
}

}  // namespace

bool AnswerIsRateLimit(const nlohmann::ordered_json& answer) {
  if (!answer.is_object()) return false;
  std::string code;
  std::string text;
  readSignals(answer, code, text);
  for (const char* key : {"error", "errorDTO"}) {
    if (auto it = answer.find(key); it != answer.end() && it->is_object()) readSignals(*it, code, text);
  }
  return IsRateLimit(code, text, AnswerRetryAfterMS(answer).has_value());
}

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

std::optional<long long> RateLimitReplyDelayMS(std::string_view retryAfterHeader, std::string_view body) {
  // The test is for presence, not value: a header delay of 0 is an answer and keeps the body from
  // being read.
  if (auto header = RetryAfterHeaderMS(retryAfterHeader, std::chrono::system_clock::now())) return header;
  const nlohmann::ordered_json answer = nlohmann::ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) return std::nullopt;
  return AnswerRetryAfterMS(answer);
}

Error NewRateLimited(std::string_view upstreamText, std::optional<long long> delayMS, Options extra) {
  Options options{WithReason(reasons::kMcpRateLimited), WithSubreason("rate_limit"), WithRetryable(true),
                  WithHint(std::string(kRateLimitedNextAction))};
  if (!strutil::TrimSpace(upstreamText).empty()) options.push_back(WithUpstreamMessage(std::string(upstreamText)));
  if (delayMS) options.push_back(WithDetails(nlohmann::ordered_json{{"retry_after_ms", *delayMS}}));
  // Extra options run last, so they can override the ones set above.
  for (Option& o : extra) options.push_back(std::move(o));
  return NewAPI("the service rate limited the request", options);
}

namespace {

// Looks depth first, from the outside in, and stops at the first record that is a limit, so an
// outer limit hides an inner one. The depth bound ends the recursion on very long chains; links
// more than 32 below the start are not examined.
std::optional<RateLimit> findIn(const Error& err, int depth) {
  if (!err || depth > 32) return std::nullopt;
  if (const Structured* s = err.Self(); s != nullptr) {
    if (IsRateLimitRecord(*s)) {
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

// Sets no reason, so the one the step chose for itself stays.
Options RateLimitOptions(const RateLimit& limit) {
  Options options{WithSubreason("rate_limit"), WithRetryable(true), WithHint(std::string(kRateLimitedNextAction))};
  if (!limit.Upstream.empty()) options.push_back(WithUpstreamMessage(limit.Upstream));
  if (limit.DelayMS) options.push_back(WithDetails(nlohmann::ordered_json{{"retry_after_ms", *limit.DelayMS}}));
  return options;
}

Error EndingOfRateLimit(const Error& err) {
  const Structured* s = err.Find();
  // Find gives the outermost record, the one that decides how the error is reported. If that
  // already is a limit there is nothing to rewrite, and without any record there can be no limit
  // below.
  if (s == nullptr || IsRateLimitRecord(*s)) return err;
  // This must come before the rewrite: the limit's hint says nothing was done and advises a retry,
  // which could repeat a write that did run.
  if (ImpliedOutcomeOf(s->Reason) == ImpliedOutcome::Unknown) return err;
  const std::optional<RateLimit> limit = FindRateLimit(err);
  if (!limit) return err;
  // Works on a copy because the record's details are const and shared between handles. The limit's
  // delay overwrites a retry_after_ms the step already had, and its other details survive.
  nlohmann::ordered_json details =
      s->Details && s->Details->is_object() ? *s->Details : nlohmann::ordered_json::object();
  if (limit->DelayMS) details["retry_after_ms"] = *limit->DelayMS;
  // The original error stays reachable as the cause, while the new record takes over its message:
  // a step failing with "save failed" over a limit of 2000 ms still says "save failed", now
  // retryable and with retry_after_ms 2000.
  Options options{WithReason(reasons::kMcpRateLimited), WithSubreason("rate_limit"), WithRetryable(true),
                  WithHint(std::string(kRateLimitedNextAction)), WithCause(err)};
  // The service's words beside the step's own message, which stays.
  if (!limit->Upstream.empty()) options.push_back(WithSafeUpstreamMessage(limit->Upstream));
  if (!details.empty()) options.push_back(WithDetails(std::move(details)));
  return NewAPI(s->Message, options);
}

}  // namespace sellbox::errors
