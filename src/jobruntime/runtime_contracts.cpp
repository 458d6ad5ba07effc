/*
 * Checks and normalizes the values that runtime records carry: statuses, modes, error codes, work
 * item keys with their windows, and job identity segments. The validators return an error for a
 * bad value, while the sanitizer replaces an unknown error code with a known one and builds the
 * message from the code alone. Failures of a dependency object are mapped to a small set of codes
 * with a retry flag, except for cancellation, which passes through. The functions keep no changing
 * state and can be called in any order.
 */
#include "jobruntime/runtime_contracts.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "objectstore/durable_root.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectstore/storage.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::jobruntime {

namespace {

namespace oc = objectcontract;
namespace om = objectmodel;

// The complete list of accepted statuses, compared as exact text without trimming or case folding.
// The array size is written out, so a new status needs both changed.
constexpr std::array<std::string_view, 7> kRtcStatuses = {
    RuntimeStatusAccepted, RuntimeStatusRunning, RuntimeStatusReady, RuntimeStatusPartialReady,
    RuntimeStatusFailed,   RuntimeStatusBlocked, RuntimeStatusStale,
};

om::RuntimeError rtcDependencyError(std::string_view code, std::string_view message, om::Retry retry) {
  return om::RuntimeError{std::string(code), std::string(message), retry == om::Retry::Yes};
}

}  // namespace

std::expected<void, errors::Error> ValidateRuntimeStatus(std::string_view status) {
  if (std::find(kRtcStatuses.begin(), kRtcStatuses.end(), status) != kRtcStatuses.end()) return {};
  return std::unexpected(errors::New("invalid runtime status " + QuoteText(status)));
}

// Blocked and stale are valid statuses but not terminal ones, so a job in either is not treated as
// finished.
bool isTerminalJobStatus(std::string_view status) {
  return status == RuntimeStatusReady || status == RuntimeStatusPartialReady || status == RuntimeStatusFailed;
}

std::expected<void, errors::Error> ValidateRuntimeMode(std::string_view mode) {
  if (mode == RuntimeModeNewDefault) return {};
  return std::unexpected(errors::New("invalid runtime mode " + QuoteText(mode)));
}

bool isPersistedRuntimeErrorCode(std::string_view code) {
  return std::find(kPersistedRuntimeErrorCodes.begin(), kPersistedRuntimeErrorCodes.end(), code) !=
         kPersistedRuntimeErrorCodes.end();
}

// Turns a code into words: runs of separators become one space, and those at either end disappear.
// For "__a-.b_" the leading run adds nothing, "-." becomes one space before b, and the last "_"
// stays pending and is not written, which gives "a b".
std::string persistedRuntimeErrorMessage(std::string_view code) {
  std::string out;
  bool pendingSpace = false;
  for (std::size_t i = 0; i < code.size();) {
    const strutil::Rune rune = strutil::DecodeRune(code, i);
    const char32_t cp = rune.cp;
    // Bytes that are not valid UTF-8 do not count as separators and are copied as they are.
    const bool separator = rune.valid && (cp == U'_' || cp == U'-' || cp == U'.' || strutil::IsSpaceRune(cp));
    if (separator) {
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out += ' ';
      pendingSpace = false;
      out.append(code.substr(i, rune.size));
    }
    i += rune.size;
  }
  return out;
}

// Tries the trimmed code, then the trimmed fallback, then kCodeRuntimeError, so the stored code is
// a listed one or that last default. The retry flag is kept from the raised error even when its
// code is replaced.
std::optional<om::RuntimeError> sanitizeRuntimeErrorForPersistence(const std::optional<om::RuntimeError>& err,
                                                                   std::string_view fallbackCode) {
  if (!err) return std::nullopt;
  std::string code(strutil::TrimSpace(err->Code));
  if (!isPersistedRuntimeErrorCode(code)) {
    code = std::string(strutil::TrimSpace(fallbackCode));
    if (!isPersistedRuntimeErrorCode(code)) code = std::string(kCodeRuntimeError);
  }
  // The raised message is dropped: persisted files never hold free text.
  std::string message = persistedRuntimeErrorMessage(code);
  // The message was built from the code beforehand, as the code is moved away here.
  return om::RuntimeError{std::move(code), std::move(message), err->Retryable};
}

std::optional<om::RuntimeError> SanitizeRuntimeErrorForPersistence(const std::optional<om::RuntimeError>& err,
                                                                   std::string_view fallbackCode) {
  return sanitizeRuntimeErrorForPersistence(err, fallbackCode);
}

// The order of the checks decides the result when an error matches several kinds: cancellation
// first, then failed verification, then absence, and a general read failure for the rest.
errors::Error NormalizeDependencyObjectError(const errors::Error& err) {
  if (!err) return {};
  // The caller's own cancellation must reach it as such, never as a code.
  if (errors::Is(err, errors::Condition::Canceled) || errors::Is(err, errors::Condition::DeadlineExceeded)) {
    return err;
  }
  // Tested before NotExist, so an error that carries both kinds is reported as unverified and not
  // retryable. Reading the same bad object again would not help.
  if (oc::HasErrorKind(err, ErrUnsafeDownloadRuntimePath()) || oc::HasErrorKind(err, ErrChecksumMismatch()) ||
      oc::HasErrorKind(err, ErrInvalidDownloadRuntimeObject()) ||
      oc::HasErrorKind(err, oc::ErrInvalidObjectContract())) {
    return om::RuntimeErrorValue(rtcDependencyError(kCodeDependencyObjectUnverified,
                                                    "required Conversation object is not verified", om::Retry::No));
  }
  if (errors::Is(err, errors::Condition::NotExist)) {
    return om::RuntimeErrorValue(rtcDependencyError(kCodeDependencyObjectMissing,
                                                    "required Conversation object is unavailable", om::Retry::Yes));
  }
  return om::RuntimeErrorValue(rtcDependencyError(kCodeDependencyObjectReadFailed,
                                                  "required Conversation object could not be read", om::Retry::Yes));
}

// Built on first use and then shared, which C++ guarantees to be thread-safe for a local static.
const errors::Error& ErrCommitIdentityMismatch() {
  static const errors::Error kind = oc::NewErrorKind("commit identity mismatch");
  return kind;
}

// "message/qk/a1/20240501" becomes "qk/a1/20240501". A key that is nothing but the prefix is
// refused too, so the result is not empty.
std::expected<std::string, errors::Error> logicalKeyWithoutObjectKind(const oc::LogicalKey& key) {
  const std::string& raw = key.String();
  const std::string prefix = key.ObjectKind() + "/";
  if (raw.size() <= prefix.size() || raw.compare(0, prefix.size(), prefix) != 0) {
    return std::unexpected(
        oc::WrapErrorKind(ErrInvalidDownloadRuntimeObject(), "logicalKey has no object-kind prefix"));
  }
  return raw.substr(prefix.size());
}

// A work item stores its key without the kind, so the kind is put back in front before parsing,
// the reverse of logicalKeyWithoutObjectKind. Each failure is reported as an invalid plan.
std::expected<WorkItemCoverage, errors::Error> workItemCoverage(const om::WorkItem& item) {
  auto key = oc::ParseLogicalKey(item.ObjectType + "/" + item.LogicalKey);
  if (!key) {
    return std::unexpected(
        oc::WrapErrorKind(ErrInvalidDownloadRuntimePlan(), "work item logicalKey: " + key.error().Text()));
  }
  auto window = oc::NewObjectWindow(item.TimeRangeStart, item.TimeRangeEnd);
  if (!window) {
    return std::unexpected(
        oc::WrapErrorKind(ErrInvalidDownloadRuntimePlan(), "work item exact window: " + window.error().Text()));
  }
  oc::ObjectCoverage coverage{*key, key->ObjectKind(), key->Scope(), *window};
  // A coverage equals itself only when its window has the kind's shape and
  // is the very window the key's leaf names.
  if (oc::CompareObjectCoverage(coverage, coverage) != oc::CoverageComparison::Equal) {
    return std::unexpected(
        oc::WrapErrorKind(ErrInvalidDownloadRuntimePlan(), "work item window does not match logicalKey"));
  }
  // The coverage holds its own copy of the key, so the parsed key can be moved out.
  return WorkItemCoverage{std::move(*key), std::move(coverage)};
}

// Adds no separator between detail and cause, so a detail has to end with its own, such as
// "stageId: ". Joining both errors keeps the kind and the original cause matchable.
errors::Error WrapKindWithCause(const errors::Error& kind, std::string_view detail, const errors::Error& cause) {
  std::string text = kind.Text();
  text += ": ";
  text.append(detail);
  text += cause.Text();
  return errors::Wrap(std::move(text), errors::Join({kind, cause}));
}

// Checks the segments in the order listed and reports the first bad one by name. An empty Error
// means that all three passed.
errors::Error JobIdentitySegmentsError(const errors::Error& kind, std::string_view analysisRequestID,
                                       std::string_view downloadJobID, std::string_view stageID) {
  const std::pair<std::string_view, std::string_view> segments[] = {
      {"analysisRequestId", analysisRequestID},
      {"downloadJobId", downloadJobID},
      {"stageId", stageID},
  };
  for (const auto& [name, value] : segments) {
    if (errors::Error err = validatePathSegment(value)) return WrapKindWithCause(kind, std::string(name) + ": ", err);
  }
  return {};
}

}  // namespace sellbox::jobruntime
