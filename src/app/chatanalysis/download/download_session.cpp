// The Tarvo session store of a download: the resolver factory, the one
// structured error a resolver failure becomes (with details that carry only
// listed values, never gateway text), the account binding of the session and
// the account check before a retry.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "app/chatanalysis/download/download_input.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "backend/kestrel/calls/trace.hpp"
#include "tarvostorage/resolver.hpp"

namespace sellbox::app::chatanalysis {
namespace {

template <std::size_t N>
bool dlssListed(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

constexpr std::array<std::string_view, 7> kDlssReasons = {
    reasons::kAuthError,           reasons::kTransportError,       reasons::kCliInternalError,     reasons::kDesktopNotAttached,
    reasons::kMcpInvalidResponse, reasons::kMcpUpstreamRejected, reasons::kInvalidParameterValue};

constexpr std::array<std::string_view, 9> kDlssSubreasons = {
    "home_dir_unavailable",         "connector_not_connected",     "invalid_storage_segment",
    "session_context_invalid",      "session_context_unstable",    "invalid_session_connect_id",
    "missing_session_connect_id",   "session_context_unavailable", "session_context_auth_rejected"};

constexpr std::array<std::string_view, 4> kDlssStages = {"space_current", "space_recheck", "connector_accounts",
                                                         "gateway_resolution"};

constexpr std::array<std::string_view, 14> kDlssFailureKinds = {
    "decode",         "timeout",           "canceled",          "transport",           "gateway_5xx",
    "http_status",    "auth_rejected",     "request_build",     "response_read",       "snapshot_changed",
    "account_not_found", "business_response", "response_too_large", "invalid_gateway_url"};

constexpr std::array<std::string_view, 4> kDlssRetryableKinds = {"timeout", "transport", "gateway_5xx",
                                                                 "response_read"};

std::string dlssDetailText(const errors::Structured& record, const char* key) {
  if (!record.Details || !record.Details->is_object()) return {};
  const auto it = record.Details->find(key);
  if (it == record.Details->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string dlssDerivedStage(std::string_view reason, std::string_view subreason) {
  if (reason == reasons::kDesktopNotAttached) return "gateway_auth";
  if (subreason == "home_dir_unavailable" || subreason == "invalid_storage_segment") return "storage_path";
  if (subreason == "connector_not_connected") return "connector_account";
  if (subreason == "invalid_session_connect_id" || subreason == "missing_session_connect_id") return "trace_context";
  if (subreason == "session_context_auth_rejected") return "gateway_auth";
  return {};
}

}  // namespace

SessionResolverFactory& newChatAnalysisSessionResolver() {
  // The resolver needs the invocation's session trace, which the gateway
  // backend owns; the leaf stays the default "chat_analysis".
  static SessionResolverFactory factory = [] {
    return tarvostorage::NewResolver(
        {tarvostorage::WithSessionTraceLoader([] { return backend::kestrel::LoadMcpTraceContext(); })});
  };
  return factory;
}

jsonstrict::Value sessionStorageErrorDetails(const errors::Error& cause) {
  jsonstrict::Value details = jsonstrict::Value::object();
  details["workflow_dispatched"] = false;
  details["retryable"] = false;
  const errors::Structured* record = cause.Find();
  if (!record) return details;
  const std::string& reason = record->Reason;
  const std::string subreason = errors::WrittenSubreason(*record);
  details["cause_reason"] = dlssListed(kDlssReasons, reason) ? reason : std::string("unclassified");
  if (!subreason.empty()) {
    details["cause_subreason"] = dlssListed(kDlssSubreasons, subreason) ? subreason : std::string("unclassified");
  }
  std::string stage = dlssDetailText(*record, "stage");
  if (!dlssListed(kDlssStages, stage)) stage = dlssDerivedStage(reason, subreason);
  if (!stage.empty()) details["stage"] = stage;
  std::string kind = dlssDetailText(*record, "failure_kind");
  if (!dlssListed(kDlssFailureKinds, kind)) kind.clear();
  if (!kind.empty()) details["failure_kind"] = kind;
  details["retryable"] = reason == reasons::kTransportError && subreason == "session_context_unavailable" &&
                         dlssListed(kDlssRetryableKinds, kind);
  return details;
}

errors::Error sessionStorageError(const errors::Error& cause) {
  if (tarvostorage::IsPathResolveError(cause)) return cause;
  return errors::NewValidation(
      "session storage unavailable: " + cause.Text(),
      {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("session_context_unavailable"),
       errors::WithHint("Run from an Tarvo Desktop session, or pass --output-dir for dev/smoke usage."),
       errors::WithRetryable(false), errors::WithCause(cause), errors::WithDetails(sessionStorageErrorDetails(cause))});
}

DownloadAccountBinding toChatAnalysisDownloadAccountBinding(const tarvostorage::AccountBinding& binding) {
  return DownloadAccountBinding{binding.BusinessZelID, binding.Provider, binding.ConnectorAccountID,
                                binding.HasZelID};
}

std::expected<std::pair<DownloadRequest, DownloadAccountBinding>, errors::Error> applySessionAccountBinding(
    const DownloadRequest& request, const tarvostorage::ResolvedStorage& storage) {
  // The session's account is not compared with the request's ids: the
  // binding is stored with the job and compared on retry.
  if (chatdownload::accountIDsContainNoVisibleID(request.Scope.AccountIDs)) {
    return std::unexpected(chatdownload::missingExplicitAccountIDsError());
  }
  DownloadAccountBinding binding;
  binding.BusinessZelID = storage.ZelID;
  binding.HasZelID = !storage.ZelID.empty();
  binding.Provider = storage.Provider;
  binding.ConnectorAccountID = storage.ConnectorAccountID;
  return std::pair{request, binding};
}

errors::Error sessionAccountMismatch(std::string message) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kInvalidParameterValue),
                                                    errors::WithSubreason("session_account_mismatch")});
}

std::expected<void, errors::Error> checkRetryAccountMatch(const std::optional<DownloadAccountBinding>& task,
                                                          const std::optional<DownloadAccountBinding>& current) {
  if (!task) return {};
  if (!current) return std::unexpected(sessionAccountMismatch("current session has no account binding"));
  if (task->HasZelID != current->HasZelID) {
    return std::unexpected(sessionAccountMismatch("current account anchor type differs from the task's"));
  }
  if (task->HasZelID) {
    if (task->BusinessZelID != current->BusinessZelID) {
      return std::unexpected(sessionAccountMismatch("current account differs from the task's account"));
    }
    return {};
  }
  if (task->ConnectorAccountID != current->ConnectorAccountID) {
    return std::unexpected(sessionAccountMismatch("current connector differs from the task's connector"));
  }
  return {};
}

}  // namespace sellbox::app::chatanalysis
