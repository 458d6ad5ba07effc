// The download workflow of a chat-analysis request: one job runtime workflow
// description per stage, all bound to the canonical bytes of the normalised request,
// and the recovery of the request from a built workflow.
//
// Thread safety: all functions are pure.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobruntime/job_manager.hpp"
#include "chatdownload/shared/request.hpp"
#include "errors/error.hpp"

namespace sellbox::chatdownload {

inline constexpr std::string_view kStageConversationSnapshot = "conversation_snapshot";
inline constexpr std::string_view kStageMessageShard = "message_shard";

// The options of one download run.
// The bytes of objects a run's calls may hold at once (see jobruntime::FetchByteBudget):
// about four days of 8,000 messages each. Half of it cost a quarter more
// wall time on large days for a few MiB less at the peak, which the Ready
// build bounds then.
inline constexpr std::size_t kDefaultFetchBudgetBytes = std::size_t{8} << 20;

struct RunOptions {
  std::string StorageRoot;  // canonical absolute store root (required)
  std::string RuntimeMode;  // empty means "new_default"
  Instant Now{};            // zero means the current time
  std::string LockOwner;    // blank means "chat-analysis-download-runner"; unused by the workflow builder
  std::string LaunchID;     // empty for blocking runs
  std::optional<jobruntime::AccountBinding> AccountBinding;
  std::size_t FetchBudgetBytes = kDefaultFetchBudgetBytes;  // 0: no bound but the count of calls
};

struct StageSpec {
  std::string StageID;
  jobruntime::WorkflowSpec Spec;
};

struct DownloadWorkflow {
  std::string AnalysisRequestID;
  std::string RunID;  // equal to AnalysisRequestID
  std::string LaunchID;
  std::string RuntimeMode;
  std::string StorageRoot;
  std::vector<StageSpec> Stages;  // conversation stage first
};

struct BuiltWorkflow {
  DownloadWorkflow Workflow;
  Request Normalized;  // with resolved (deduplicated, sorted) account ids
};

// "<analysisRequestId>__<stageId>".
[[nodiscard]] std::string stageDownloadJobID(std::string_view analysisRequestID, std::string_view stageID);
// "<analysisRequestId>__run": the lock a run holds from its store's opening
// to its dataset's publication, so that its owner is on record between two
// stages' jobs too.
[[nodiscard]] std::string runOwnerLockName(std::string_view analysisRequestID);

[[nodiscard]] std::expected<BuiltWorkflow, errors::Error> buildWorkflow(const RunOptions& options,
                                                                        const Request& request);

// The request stored in the first stage, checked against the workflow.
[[nodiscard]] std::expected<Request, errors::Error> requestFromWorkflow(const DownloadWorkflow& workflow);

}  // namespace sellbox::chatdownload
