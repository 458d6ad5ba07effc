// One structured error for every failure of the download pipeline: the
// platform conditions first, then the store's binding and lock sentinels,
// then the runtime error code, then structured errors by category.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "app/chatanalysis/download/download.hpp"
#include "app/chatanalysis/download/download_run.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "jobruntime/analysis_plan.hpp"
#include "jobruntime/job_manager.hpp"
#include "objectstore/lock.hpp"
#include "objectcontract/errorkind.hpp"
#include "jobruntime/ready.hpp"
#include "jobruntime/succeeded_checkpoint.hpp"
#include "chatdownload/source/source_errors.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "errors/rate_limit.hpp"
#include "errors/display.hpp"
#include "errors/registry.hpp"
#include "pathutils/beneath.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace dlerr_dr = jobruntime;
namespace dlerr_oc = objectcontract;
namespace dlerr_om = objectmodel;

constexpr std::string_view kDlerrTimeoutHint =
    "Increase --max-run-seconds, reduce the time window, or reduce the number of accounts.";
constexpr std::string_view kDlerrTimeoutMessage = "chat-analysis download exceeded the requested time limit";
constexpr std::string_view kDlerrCanceledHint =
    "Rerun the same command with the same analysisRequestId; work items that already succeeded are not downloaded "
    "again.";
constexpr std::string_view kDlerrCanceledMessage = "chat-analysis download was interrupted before it finished";
constexpr std::string_view kDlerrStoppedHint =
    "Continue it with `sellbox workflow chat-analysis retry --analysis-request-id <analysisRequestId> --store-root "
    "<storeRoot>` (the values this status shows); work items that already succeeded are not downloaded again.";
constexpr std::string_view kDlerrResourceLimitHint =
    "Narrow the time window or split the accounts over several requests, so that each account and window stays "
    "within the local limit.";
constexpr std::string_view kDlerrStageFailedMessage = "chat-analysis download stage failed";
constexpr std::string_view kDlerrAuthHint =
    "Refresh authentication with `sellbox auth login`, then retry with the same analysisRequestId; work items that "
    "already succeeded are not downloaded again.";

// Fresh platform conditions: the normalised error keeps the condition, not
// the pipeline's chain around it.
errors::Error dlerrDeadlineCondition() {
  return errors::WithCondition("context deadline exceeded", errors::Condition::DeadlineExceeded);
}
errors::Error dlerrCanceledCondition() {
  return errors::WithCondition("context canceled", errors::Condition::Canceled);
}

errors::Error dlerrTimeout(std::string_view subreason, dlerr_om::Retry retry) {
  return errors::NewAPI(std::string(kDlerrTimeoutMessage),
                        {errors::WithReason(reasons::kTimeout), errors::WithSubreason(std::string(subreason)),
                         errors::WithRetryable(retry == dlerr_om::Retry::Yes), errors::WithHint(std::string(kDlerrTimeoutHint)),
                         errors::WithCause(dlerrDeadlineCondition())});
}

// An interrupt is no time-out: it is reported as an interrupted wait, which
// a signal's exit code (130, 143) then marks as such.
errors::Error dlerrCanceled(std::string_view subreason, dlerr_om::Retry retry) {
  return errors::NewInternal(std::string(kDlerrCanceledMessage),
                             {errors::WithReason(reasons::kCliWaitCancelled), errors::WithSubreason(std::string(subreason)),
                              errors::WithRetryable(retry == dlerr_om::Retry::Yes), errors::WithHint(std::string(kDlerrCanceledHint)),
                              errors::WithCause(dlerrCanceledCondition())});
}

errors::Error dlerrValidation(std::string message, std::string subreason, dlerr_om::Retry retry, std::string hint) {
  return errors::NewValidation(std::move(message),
                               {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason(std::move(subreason)),
                                errors::WithRetryable(retry == dlerr_om::Retry::Yes), errors::WithHint(std::move(hint))});
}

bool dlerrSourceDataCode(std::string_view code) {
  return code == reasons::kSourceContractInvalid || strutil::StartsWith(code, "source_row_") ||
         code == "conversation_pagination_incomplete" || code == "message_window_incomplete" ||
         code == "message_window_split_budget_exhausted";
}

// The cause behind a record's code: kept aside by this process when it met
// it (persisted records hold only the code's fixed text); empty otherwise.
std::string dlerrRecordDetail(const dlerr_om::RuntimeError& record) {
  return chatdownload::TakeSourceFailureCause(strutil::Trim(record.Code));
}

// The reasons a stage's source failure keeps as they are, each declared by
// the download commands; any other failure of the service is told by its
// exit class. Empty: a local fault, which stays unclassified.
std::string dlerrCarriedReason(const errors::Structured& s) {
  static constexpr std::array<std::string_view, 6> kKept = {
      reasons::kGatewayHttpError, reasons::kMcpInvalidResponse, reasons::kMcpUpstreamRejected,
      reasons::kMcpRateLimited,   reasons::kTransportError,     reasons::kMcpUnclassifiedError};
  if (s.Category == errors::Category::Internal) return {};
  const std::string reason = strutil::Trim(s.Reason);
  // A 4xx status other than a missing route, a time-out or a limit is the
  // service turning the request down, its words kept: a refusal, not a
  // failed link.
  if (reason == reasons::kGatewayHttpError && s.HttpStatus >= 400 && s.HttpStatus < 500 && s.HttpStatus != 404 &&
      s.HttpStatus != 405 && s.HttpStatus != 408 && s.HttpStatus != 429) {
    return reasons::kMcpUpstreamRejected;
  }
  if (std::find(kKept.begin(), kKept.end(), reason) != kKept.end()) return reason;
  switch (errors::reasonExitCode(s.Category, reason)) {
    case 10: return reasons::kMcpUnclassifiedError;
    case 11: return reasons::kMcpUpstreamRejected;
    case 12: return reasons::kMcpInvalidResponse;
    case 13: return reasons::kTransportError;
    default: return {};
  }
}

// A stage that failed on the service's answer with no code of its own: the
// reason of the error the source met, its cause in the message. Empty when
// this process did not meet it or it was a local fault.
errors::Error dlerrFromSourceFailure(std::string_view code, dlerr_om::Retry retry, std::string_view cause) {
  const errors::Error under = chatdownload::TakeSourceFailureError(code);
  const errors::Structured* s = under.Find();
  if (s == nullptr) return {};
  const std::string reason = dlerrCarriedReason(*s);
  if (reason.empty()) return {};
  std::string message(kDlerrStageFailedMessage);
  if (!cause.empty()) message += ": " + std::string(cause);
  errors::Options options{
      errors::WithReason(reason), errors::WithSubreason(std::string(code)),
      errors::WithRetryable(retry == dlerr_om::Retry::Yes || s->Retryable),
      errors::WithHint(!strutil::Blank(s->Hint)
                           ? strutil::Trim(s->Hint)
                           : "Read error.message for what the source answered; once its cause is fixed, rerun with the "
                             "same analysisRequestId (work items that already succeeded are not downloaded again).")};
  if (!s->UpstreamMessage.empty()) options.push_back(errors::WithUpstreamMessage(s->UpstreamMessage));
  if (!cause.empty()) options.push_back(errors::WithDetails(nlohmann::ordered_json{{"cause", std::string(cause)}}));
  return errors::NewAPI(std::move(message), options);
}

errors::Error dlerrFromRuntimeError(const dlerr_om::RuntimeError& record) {
  const std::string code = strutil::Trim(record.Code);
  const bool retryable = record.Retryable;
  const dlerr_om::Retry retry = retryable ? dlerr_om::Retry::Yes : dlerr_om::Retry::No;
  const auto api = [&](std::string_view reason, std::string_view message) {
    return errors::NewAPI(std::string(message), {errors::WithReason(std::string(reason)), errors::WithSubreason(code),
                                                 errors::WithRetryable(retryable)});
  };
  if (code == "context_canceled") return dlerrCanceled(code, retry);
  if (code == "async_worker_exited" || code == "async_worker_deadline_exceeded" || code == "download_run_stopped") {
    // The process that ran the download is gone: a stopped run, which retry
    // continues, not a fault to look for in the logs.
    return errors::NewAPI(
        "chat-analysis download stopped before it finished: the process that ran it is gone",
        {errors::WithReason(reasons::kRequestCanceled), errors::WithSubreason(code), errors::WithRetryable(true),
         errors::WithHint(std::string(kDlerrStoppedHint))});
  }
  if (code == "deadline_exceeded") return dlerrTimeout(code, retry);
  if (code == "source_auth_failed") {
    return errors::NewAuth("chat-analysis source authentication failed",
                           {errors::WithReason(reasons::kAuthError), errors::WithSubreason(code),
                            errors::WithRetryable(retryable), errors::WithHint(std::string(kDlerrAuthHint))});
  }
  if (code == "source_transport_unavailable") return api(reasons::kTransportError, "chat-analysis source is unavailable");
  if (code == "source_request_rejected") {
    // The source's own refusal: its text leads, as a catalog command shows it.
    std::string message = "chat-analysis source refused the request";
    errors::Options options{errors::WithReason(reasons::kMcpUpstreamRejected), errors::WithSubreason(code),
                            errors::WithRetryable(false),
                            errors::WithHint("Read the source's refusal, fix its cause (account, permission or "
                                             "parameters), then rerun with the same analysisRequestId.")};
    if (std::string cause = dlerrRecordDetail(record); !cause.empty()) {
      message += ": " + cause;
      options.push_back(errors::WithUpstreamMessage(cause));
    }
    return errors::NewAPI(std::move(message), options);
  }
  if (code == "source_rate_limited") {
    // The delay the source asked for, not a guess.
    errors::Options options{errors::WithReason(reasons::kMcpRateLimited), errors::WithSubreason(code),
                            errors::WithRetryable(retryable),
                            errors::WithHint(std::string(errors::kRateLimitedNextAction))};
    if (auto delay = chatdownload::TakeSourceRateLimitDelay()) {
      options.push_back(errors::WithDetails(nlohmann::ordered_json{{"retry_after_ms", *delay}}));
    }
    return errors::NewAPI("chat-analysis source rate limit exceeded", options);
  }
  if (dlerrSourceDataCode(code)) {
    // The record's text says what in the source's answer broke the contract;
    // no trace ID is kept for a source failure, so the hint does not ask for one.
    errors::Options options{errors::WithReason(reasons::kMcpInvalidResponse), errors::WithSubreason(code),
                            errors::WithRetryable(retryable),
                            errors::WithHint(retryable ? "Retry once; if the source's answer stays invalid, report "
                                                         "details.cause to the MCP owner."
                                                       : "Do not retry as it is: the source's answer broke the "
                                                         "contract; report details.cause to the MCP owner.")};
    if (std::string cause = dlerrRecordDetail(record); !cause.empty()) {
      options.push_back(errors::WithDetails(nlohmann::ordered_json{{"cause", std::move(cause)}}));
    }
    return errors::NewAPI("chat-analysis source returned unsupported data", options);
  }
  if (code == "source_resource_limit_exceeded") {
    // A limit of this program, not a refusal of the source.
    std::string message = "chat-analysis source request exceeded a local resource limit";
    if (std::string detail = dlerrRecordDetail(record); !detail.empty()) message += ": " + detail;
    return errors::NewValidation(std::move(message),
                                 {errors::WithReason(reasons::kResourceLimitExceeded), errors::WithSubreason(code),
                                  errors::WithRetryable(false), errors::WithHint(std::string(kDlerrResourceLimitHint))});
  }
  if (code == "source_retryable") return api(reasons::kMcpUnclassifiedError, "chat-analysis source request should be retried");
  if (strutil::StartsWith(code, "dependency_object_")) {
    return errors::NewInternal("chat-analysis dependency is unavailable",
                               {errors::WithReason(reasons::kCliInternalError), errors::WithSubreason(code),
                                errors::WithRetryable(retryable)});
  }
  if (code == "stage_ready_policy_failed" || code == "stage_not_terminal") {
    return errors::NewAPI("chat-analysis download partially failed: some work items did not succeed",
                          {errors::WithReason("partial_stage_failure"), errors::WithSubreason(code),
                           errors::WithRetryable(retryable),
                           errors::WithHint("Retry with the same analysisRequestId; only failed work items will "
                                            "re-execute.")});
  }
  std::string cause = dlerrRecordDetail(record);
  if (errors::Error source = dlerrFromSourceFailure(code, retry, cause)) return source;
  errors::Options options{errors::WithReason(reasons::kCliUnclassifiedError), errors::WithSubreason(code),
                          errors::WithRetryable(retryable)};
  // The fixed text stays; what failed behind it is told beside it.
  if (!cause.empty()) options.push_back(errors::WithDetails(nlohmann::ordered_json{{"cause", std::move(cause)}}));
  return errors::NewInternal(std::string(kDlerrStageFailedMessage), options);
}

// The fields a copied structured error keeps, trimmed and set when present;
// `reason` replaces the record's own when given.
errors::Options dlerrCopiedOptions(const errors::Structured& from, std::string_view reasonOverride) {
  errors::Options options;
  std::string reason = reasonOverride.empty() ? strutil::Trim(from.Reason) : std::string(reasonOverride);
  if (!reason.empty()) options.push_back(errors::WithReason(std::move(reason)));
  if (std::string sub = strutil::Trim(from.Subreason); !sub.empty()) options.push_back(errors::WithSubreason(sub));
  if (std::string hint = strutil::Trim(from.Hint); !hint.empty()) options.push_back(errors::WithHint(hint));
  options.push_back(errors::WithRetryable(from.Retryable));
  return options;
}

}  // namespace

bool isChatAnalysisRequestBindingConflict(const errors::Error& err) {
  if (!err) return false;
  for (const errors::Error* kind :
       {&dlerr_dr::ErrAnalysisPlanBindingMismatch(), &dlerr_dr::ErrDownloadRuntimeRequestDigestMismatch(),
        &dlerr_dr::ErrAnalysisPlanAlreadySealed(), &dlerr_dr::ErrSucceededCheckpointAlreadyCommitted(),
        &dlerr_dr::ErrReadyDatasetAlreadyCommitted()}) {
    if (dlerr_oc::HasErrorKind(err, *kind)) return true;
  }
  return false;
}

errors::Error copyChatAnalysisDownloadValidationError(const errors::Error& err) {
  const errors::Structured* from = err.Find();
  if (from == nullptr) return newChatAnalysisDownloadStageFailedError();
  return errors::NewValidation(from->Message, dlerrCopiedOptions(*from, ""));
}

errors::Error newChatAnalysisReadyInconsistentError() {
  return dlerrValidation(
      "chat-analysis Ready dataset does not match its committed manifest", "ready_dataset_inconsistent", dlerr_om::Retry::No,
      "Likely an interrupted Ready republish. Delete the ready/<analysisRequestId>/ directory under the store root and "
      "retry (succeeded work items are reused from checkpoints), or rerun with a new analysisRequestId (object-level "
      "reuse keeps the re-download cost low).");
}

errors::Error newChatAnalysisReadyManifestDamagedError() {
  return dlerrValidation(
      "chat-analysis Ready manifest is damaged and cannot be verified", "ready_manifest_damaged", dlerr_om::Retry::No,
      "The committed ready/<analysisRequestId>/dataset_manifest.json is truncated, edited or not a file, and nothing "
      "repairs it. Delete the ready/<analysisRequestId>/ directory under the store root and retry (succeeded work "
      "items are reused from checkpoints), or rerun with a new analysisRequestId.");
}

errors::Error readyIntegrityError(const errors::Error& err) {
  if (!err) return {};
  if (dlerr_oc::HasErrorKind(err, dlerr_dr::ErrReadyManifestDamaged())) return newChatAnalysisReadyManifestDamagedError();
  if (dlerr_oc::HasErrorKind(err, dlerr_dr::ErrReadyDatasetInconsistent())) return newChatAnalysisReadyInconsistentError();
  return {};
}

errors::Error newChatAnalysisDownloadStageFailedError() {
  return errors::NewInternal(std::string(kDlerrStageFailedMessage), {errors::WithReason(reasons::kCliUnclassifiedError)});
}

errors::Error normalizeChatAnalysisDownloadRuntimeError(const errors::Error& err) {
  if (!err) return {};
  if (errors::Is(err, errors::Condition::DeadlineExceeded)) return dlerrTimeout("max_run_seconds_exceeded", dlerr_om::Retry::Yes);
  if (errors::Is(err, errors::Condition::Canceled)) return dlerrCanceled("context_canceled", dlerr_om::Retry::Yes);
  if (isChatAnalysisRequestBindingConflict(err)) {
    return dlerrValidation("analysisRequestId is already bound to a different request", "request_binding_mismatch",
                           dlerr_om::Retry::No,
                           "Reuse of an analysisRequestId requires an identical request; use a new analysisRequestId "
                           "for a different scope/time window.");
  }
  if (dlerr_oc::HasErrorKind(err, dlerr_dr::ErrDownloadRuntimeLockHeld())) {
    return dlerrValidation("a run for this analysisRequestId is currently in progress", "download_in_progress", dlerr_om::Retry::Yes,
                           "Wait for the in-flight run to finish (poll status), then retry.");
  }
  if (errors::Error integrity = readyIntegrityError(err)) return integrity;
  // The store's directories are opened without following links: a link
  // met on the way (one swapped in after the flags were checked) is the
  // same refusal as one found by the check.
  if (const pathutils::BeneathRefusal* why = pathutils::AsBeneathRefusal(err);
      why != nullptr && why->kind == pathutils::BeneathRefusal::Kind::Link) {
    return symlinkOutputError(why->path, err);
  }
  if (const dlerr_om::RuntimeError* record = dlerr_om::FindRuntimeError(err)) return dlerrFromRuntimeError(*record);
  if (const errors::Structured* structured = err.Find()) {
    if (structured->Category == errors::Category::Validation) return copyChatAnalysisDownloadValidationError(err);
    // An authentication failure keeps its exit code and next action; the
    // catch-all below would report it as an internal fault.
    if (structured->Category == errors::Category::Auth) {
      return errors::NewAuth(structured->Message, dlerrCopiedOptions(*structured, reasons::kAuthError));
    }
  }
  return newChatAnalysisDownloadStageFailedError();
}

std::optional<jsonstrict::Value> unifyDownloadRuntimeErrorPayload(
    const std::optional<dlerr_om::RuntimeError>& error) {
  if (!error) return std::nullopt;
  jsonstrict::Value out = jsonstrict::Value::object();
  out["code"] = error->Code;
  out["message"] = error->Message;
  out["retryable"] = error->Retryable;
  const errors::Error normalized = normalizeChatAnalysisDownloadRuntimeError(dlerr_om::RuntimeErrorValue(*error));
  const nlohmann::ordered_json payload = errors::Payload(normalized);
  for (const char* key : {"reason", "next_action"}) {
    if (auto it = payload.find(key); it != payload.end()) out[key] = *it;
  }
  if (const errors::Structured* s = normalized.Find(); s != nullptr && !errors::WrittenSubreason(*s).empty()) {
    out["subreason"] = errors::WrittenSubreason(*s);
  }
  return out;
}

}  // namespace sellbox::app::chatanalysis
