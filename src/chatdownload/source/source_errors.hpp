// Classification of chat source failures into the few runtime errors the
// download worker understands (retry or stop), plus the source sentinel.
#pragma once

#include <functional>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "chatdownload/shared/reasons.hpp"
#include "errors/error.hpp"

namespace sellbox::chatdownload {

// "invalid Source contract": every failure where a remote reply breaks the
// expected shape wraps it. Test with objectcontract::HasErrorKind.
[[nodiscard]] const errors::Error& ErrInvalidSourceContract();

// WrapErrorKind(ErrInvalidSourceContract(), detail): "invalid Source contract: <detail>".
[[nodiscard]] errors::Error SourceContractError(std::string_view detail);

// Runtime error codes of the source family.
inline constexpr std::string_view kCodeSourceContractInvalid = reasons::kSourceContractInvalid;
inline constexpr std::string_view kCodeSourceRateLimited = "source_rate_limited";
inline constexpr std::string_view kCodeSourceTransportUnavailable = "source_transport_unavailable";
inline constexpr std::string_view kCodeSourceRetryable = "source_retryable";
inline constexpr std::string_view kCodeSourceAuthFailed = "source_auth_failed";
inline constexpr std::string_view kCodeSourceResourceLimitExceeded = "source_resource_limit_exceeded";
// The source answered and refused the call (success false, an error text):
// its word is final, so waiting and trying again does not help.
inline constexpr std::string_view kCodeSourceRequestRejected = "source_request_rejected";

// Maps a source failure to a retryable or final runtime error; see the .cpp
// for the rule order. Empty stays empty; the bare cancellation value passes
// unchanged. Idempotent.
[[nodiscard]] errors::Error NormalizeSourceError(const errors::Error& err);

// The cause behind a runtime code that ended a work item (what broke the
// source's contract, which local limit was met), kept in this process only:
// persisted runtime errors hold no free text, so a run that fails on such a
// code reads its cause back here to show it. The first cause of a code is
// kept; taking it clears it. Thread-safe; the text is redacted and cut.
void RememberSourceFailureCause(std::string_view code, std::string_view cause);
[[nodiscard]] std::string TakeSourceFailureCause(std::string_view code);
// The error itself behind a code that names no reason of its own (a failed
// adapter), kept aside and taken as its cause is: the run's answer carries
// the reason the source's failure had.
void RememberSourceFailureError(std::string_view code, const errors::Error& err);
[[nodiscard]] errors::Error TakeSourceFailureError(std::string_view code);
// The delay the last rate limit of the source asked for (its Retry-After or
// retryAfterMs), kept aside as the cause is, and taken once.
void RememberSourceRateLimitDelay(long long ms);
[[nodiscard]] std::optional<long long> TakeSourceRateLimitDelay();
// The same delay, left in place for the run's final error.
[[nodiscard]] std::optional<long long> PeekSourceRateLimitDelay();

// The worker adapter's classification of a failed fetch: authentication
// and validation failures become final runtime errors, the rest goes
// through NormalizeSourceError.
[[nodiscard]] errors::Error normalizeCandidateSourceFetchError(const errors::Error& err);

// A failure reading a record list: object-contract failures become the bare
// ErrInvalidSourceContract; everything else is returned unchanged.
[[nodiscard]] errors::Error chatAnalysisSourceContractError(const errors::Error& err);

// Classifiers (pure functions of the error value).
[[nodiscard]] bool isChatAnalysisAuthenticationSourceError(const errors::Error& err);
[[nodiscard]] bool isChatAnalysisExplicitNonRetryableSourceError(const errors::Error& err);
[[nodiscard]] bool isChatAnalysisRateLimitError(const errors::Error& err);
[[nodiscard]] bool isChatAnalysisRetryableTransportError(const errors::Error& err);
[[nodiscard]] bool isChatAnalysisStructuredRetryableSourceError(const errors::Error& err);

// Whether `err` is the bare context cancellation/deadline value (not a wrapper of it).
[[nodiscard]] bool isBareContextError(const errors::Error& err);

// Internal steps, exposed for tests.
// Depth first over the chain, at most 64 nodes.
void visitChatAnalysisSourceErrorChain(const errors::Error& err, const std::function<void(const errors::Error&)>& visit);
[[nodiscard]] std::vector<std::string> chatAnalysisSourceErrorTextParts(const errors::Error& err);
[[nodiscard]] bool hasChatAnalysisStructuredHTTPStatus(std::string_view value, std::string_view status);
[[nodiscard]] bool hasChatAnalysisHTTPStatus(std::string_view text, std::string_view status);

}  // namespace sellbox::chatdownload
