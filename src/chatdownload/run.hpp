// The single entry point of a chat-analysis download: one request in, one
// committed Ready dataset in the download store out. A run replays the plan
// sealed for its analysisRequestId, returns a complete committed dataset of
// that plan without new work, and otherwise runs the stages, publishes the
// Ready dataset and records the acquisition receipt.
//
// `Run` works on the caller's thread; runs of the same analysisRequestId
// exclude each other only through the store's locks.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "ctx/context.hpp"
#include "jobruntime/analysis_plan.hpp"
#include "jobruntime/ready.hpp"
#include "objectstore/storage.hpp"
#include "chatdownload/ready/ready_builder.hpp"
#include "chatdownload/shared/request.hpp"
#include "chatdownload/source/source_client.hpp"
#include "chatdownload/stage_workflows.hpp"
#include "errors/error.hpp"

namespace sellbox::chatdownload {

struct ReadyPayload {
  std::string Status;
  std::string AnalysisRequestID;
  std::string ReadyManifestRef;
  std::string ReadyToken;
  std::string ConversationsReadyRef;  // "ready/<id>/<file>", empty when the file name is blank
  std::string MessagesReadyRef;
  bool Partial = false;
  std::vector<std::string> Warnings;  // stage warnings, in the order they arose
  // The units the download was to make, the message days (the plan's items
  // when it holds none), and how many of them failed; none when every
  // listing answered without a conversation (nothing to do).
  std::int64_t PlannedUnits = 0;
  std::int64_t FailedUnits = 0;
  friend bool operator==(const ReadyPayload&, const ReadyPayload&) = default;
};

struct RunResult {
  jobruntime::DownloadResult Result;
  ReadyPayload Ready;
  chatdownload::Request Request;  // the workflow's normalised request
};

// "chat-analysis DownloadRuntime context is required" without a context.
[[nodiscard]] std::expected<RunResult, errors::Error> Run(const ctx::Context* context, SourceClientPtr source,
                                                          const chatdownload::Request& request, RunOptions options);

// "analysis plan binding mismatch" is wrapped by the error of a second run
// whose request differs from the one the stored plan was sealed for.
[[nodiscard]] errors::Error runBindingMismatchError(std::string_view analysisRequestID);

// The payload of a result; Partial false and no warnings.
[[nodiscard]] ReadyPayload buildReadyPayload(const jobruntime::DownloadResult& result,
                                             const ReadyMetadata& metadata);

struct CommittedReadyLookup {
  jobruntime::DownloadResult Result;
  ReadyPayload Ready;
  bool Found = false;
};
// A committed dataset of this sealed plan that holds every plan item.
[[nodiscard]] std::expected<CommittedReadyLookup, errors::Error> findCommittedReadyForWorkflow(
    const DownloadWorkflow& workflow, const jobruntime::Storage& control,
    const jobruntime::SealedAnalysisPlan& sealed);

}  // namespace sellbox::chatdownload
