/*
 * Sorts gateway call failures and decides which may be tried again. A raw transport error is first
 * classed by its NetError or its text and mapped to a structured error with a reason. The later
 * decisions, whether to move to the next gateway and whether the failure is transient, read that
 * reason rather than the text. Only an error without a structured record is still judged transient
 * by its wording.
 */
#include "backend/kestrel/calls/retry.hpp"

#include <charconv>
#include <string>

#include "backend/kestrel/shared/reasons.hpp"
#include "strutil/strutil.hpp"
#include "transport/http.hpp"

namespace sellbox::backend::kestrel {
namespace {

const transport::NetError* netError(const errors::Error& err) { return errors::As<transport::NetError>(err); }

// Only the error text is lowered, so the needles must be written in lower case or they never
// match.
bool chainTextContains(const errors::Error& err, std::initializer_list<std::string_view> needles) {
  const std::string text = strutil::Lower(err.Text());
  for (auto needle : needles) {
    if (strutil::Contains(text, needle)) return true;
  }
  return false;
}

// An error without a structured record yields an empty reason, so the next-gateway choices need
// the mapped error, not the raw one.
std::string structuredReason(const errors::Error& err) {
  const errors::Structured* record = err.Find();
  return record ? record->Reason : std::string();
}

}  // namespace

bool isGatewayConnectionError(const errors::Error& err) {
  if (!err) return false;
  if (const auto* net = netError(err); net && net->op == transport::NetOp::kDial) return true;
  return chainTextContains(err, {"connection refused", "connect: ", "dial tcp", "dial unix"});
}

bool isCanceledError(const errors::Error& err) {
  if (!err) return false;
  if (errors::Is(err, errors::Condition::Canceled)) return true;
  const auto* net = netError(err);
  return net && net->op == transport::NetOp::kCanceled;
}

bool isTimeoutError(const errors::Error& err) {
  if (!err) return false;
  if (errors::Is(err, errors::Condition::DeadlineExceeded)) return true;
  if (const auto* net = netError(err); net && net->Timeout()) return true;
  return chainTextContains(err, {"context deadline exceeded", "client.timeout", "timed out", "timeout"});
}

errors::Error mapTransportError(const errors::Error& err) {
  using errors::WithCause, errors::WithHint, errors::WithReason, errors::WithRetryable;
  // The order matters: a text such as "dial tcp: i/o timeout" fits both the connection and the
  // timeout test. Tested first, it becomes unreachable, which lets even a write move to the next
  // gateway; as a timeout it would stop there.
  if (isGatewayConnectionError(err)) {
    return errors::NewAPI("Tarvo Desktop gateway unreachable",
                          {WithReason(reasons::kGatewayUnreachable), WithRetryable(true),
                           WithHint("Launch Tarvo Desktop and retry, or set TARVO_LOCAL_GATEWAY_URL to a different "
                                    "gateway."),
                           WithCause(err)});
  }
  if (isCanceledError(err)) {
    return errors::NewAPI("Request to Tarvo Desktop gateway was canceled",
                          {WithReason(reasons::kRequestCanceled), WithRetryable(false),
                           WithHint("The caller canceled the request. Retry only if the operation is still needed."),
                           WithCause(err)});
  }
  if (isTimeoutError(err)) {
    return errors::NewAPI("Request to Tarvo Desktop gateway timed out",
                          {WithReason(reasons::kGatewayTimeout), WithRetryable(true),
                           WithHint("Tarvo Desktop did not answer this gateway request before the deadline. Check "
                                    "that Desktop is responsive, then retry."),
                           WithCause(err)});
  }
  // The link failed with the request under way (a reset, a torn reply):
  // a read is sent again as it was; a write's caller decides for itself.
  return errors::NewAPI("Tarvo Desktop gateway error",
                        {WithReason(reasons::kGatewayTransportError), WithRetryable(true), WithCause(err)});
}

bool shouldTryNextGatewayForRead(const errors::Error& err) {
  const std::string reason = structuredReason(err);
  return reason == reasons::kGatewayUnreachable || reason == reasons::kGatewayTimeout || reason == reasons::kGatewayTransportError;
}

// A write moves on only when no connection was made. After a timeout or a torn link the first
// gateway may already have run it, and a second one could run it again.
bool shouldTryNextGatewayForRun(const errors::Error& err, bool mutating) {
  const std::string reason = structuredReason(err);
  if (reason == reasons::kGatewayUnreachable) return true;
  if (mutating) return false;
  return reason == reasons::kGatewayTimeout || reason == reasons::kGatewayTransportError;
}

std::optional<int> parseGatewayHTTPStatus(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  // from_chars takes no leading plus, so it is dropped here: "+503" gives 503. "503x", a lone "+"
  // and a number too large for int give nothing.
  if (digits.front() == '+') digits.remove_prefix(1);
  int value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec != std::errc() || ptr != end || digits.empty()) return std::nullopt;
  return value;
}

// The two sources must not contradict each other: code "503" with HttpStatus 502 gives nothing,
// while code "503" with HttpStatus 0 (unset) gives 503. A code that is not a number also gives
// nothing, even when HttpStatus is set.
std::optional<int> structuredGatewayHTTPStatus(const errors::Structured& record) {
  std::optional<int> fromCode;
  const std::string code = strutil::Trim(record.ServerDiag.ServerErrorCode);
  if (!code.empty()) {
    fromCode = parseGatewayHTTPStatus(code);
    if (!fromCode) return std::nullopt;
  }
  std::optional<int> fromRecord;
  if (record.HttpStatus != 0) fromRecord = record.HttpStatus;
  if (fromCode && fromRecord) {
    if (*fromCode != *fromRecord) return std::nullopt;
    return fromCode;
  }
  return fromCode ? fromCode : fromRecord;
}

bool isRetryableGatewayHTTPStatus(int status) {
  return status == 500 || status == 502 || status == 503 || status == 504;
}

bool isTransientError(const errors::Error& err) {
  if (!err) return false;
  const errors::Structured* record = err.Find();
  if (!record) {
    const std::string text = err.Text();
    // Unlike chainTextContains, this match is case-sensitive.
    for (std::string_view needle :
         {"context deadline exceeded", "Client.Timeout", "connection reset by peer", "broken pipe"}) {
      if (strutil::Contains(text, needle)) return true;
    }
    return false;
  }
  const std::string& reason = record->Reason;
  if (reason == reasons::kGatewayTimeout || reason == reasons::kUpstreamTimeout || reason == reasons::kGatewayUnreachable ||
      reason == reasons::kReadResponseError || reason == reasons::kDecodeEnvelopeError || reason == reasons::kGatewayTransportError) {
    return true;
  }
  // An HTTP failure must pass twice: the record is marked retryable, and its agreed status is 500,
  // 502, 503 or 504.
  if (reason == reasons::kGatewayHttpError) {
    if (!record->Retryable) return false;
    const auto status = structuredGatewayHTTPStatus(*record);
    return status && isRetryableGatewayHTTPStatus(*status);
  }
  return false;
}

}  // namespace sellbox::backend::kestrel
