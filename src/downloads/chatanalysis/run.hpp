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
#include "downloadruntime/analysis_plan.hpp"
#include "downloadruntime/ready.hpp"
#include "downloadruntime/storage.hpp"
#include "downloads/chatanalysis/ready_builder.hpp"
#include "downloads/chatanalysis/request.hpp"
#include "downloads/chatanalysis/source_client.hpp"
#include "downloads/chatanalysis/stage_workflows.hpp"
#include "errors/error.hpp"

namespace sellbox::downloads::chatanalysis {

struct ReadyPayload {
  std::string Status;
  std::string AnalysisRequestID;
  std::string ReadyManifestRef;
  std::string ReadyToken;
  std::string ConversationsReadyRef;  // "ready/<id>/<file>", empty when the file name is blank
  std::string MessagesReadyRef;
  bool Partial = false;
  std::vector<std::string> Warnings;  // stage warnings, in the order they arose
  friend bool operator==(const ReadyPayload&, const ReadyPayload&) = default;
};

struct RunResult {
  downloadruntime::DownloadResult Result;
  ReadyPayload Ready;
  chatanalysis::Request Request;  // the workflow's normalised request
};

// "chat-analysis DownloadRuntime context is required" without a context.
[[nodiscard]] std::expected<RunResult, errors::Error> Run(const ctx::Context* context, SourceClientPtr source,
                                                          const chatanalysis::Request& request, RunOptions options);

// "analysis plan binding mismatch" is wrapped by the error of a second run
// whose request differs from the one the stored plan was sealed for.
[[nodiscard]] errors::Error runBindingMismatchError(std::string_view analysisRequestID);

// The payload of a result; Partial false and no warnings.
[[nodiscard]] ReadyPayload buildReadyPayload(const downloadruntime::DownloadResult& result,
                                             const ReadyMetadata& metadata);

struct CommittedReadyLookup {
  downloadruntime::DownloadResult Result;
  ReadyPayload Ready;
  bool Found = false;
};
// A committed dataset of this sealed plan that holds every plan item.
[[nodiscard]] std::expected<CommittedReadyLookup, errors::Error> findCommittedReadyForWorkflow(
    const DownloadWorkflow& workflow, const downloadruntime::Storage& control,
    const downloadruntime::SealedAnalysisPlan& sealed);

}  // namespace sellbox::downloads::chatanalysis
