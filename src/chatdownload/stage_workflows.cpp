/*
 * Turns a run's options and request into a workflow of one or two stages, and reads the request
 * back out of such a workflow. Building normalises the request, resolves its accounts and
 * validates it before encoding it once; each stage's spec then carries those same bytes. Reading
 * back decodes the first stage's copy and checks it against the workflow's own id. Nothing is
 * written to the store here: failures come back as errors and no partial workflow is returned.
 */
#include "chatdownload/stage_workflows.hpp"

#include <chrono>

#include "chatdownload/shared/reasons.hpp"
#include "jobruntime/runtime_contracts.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::chatdownload {

namespace {

errors::Error wfInvalid(std::string message) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kInvalidParameterValue)});
}

// Request fields come from the normalised request, while the storage root and account binding are
// taken from the options unchanged.
jobruntime::WorkflowSpec wfStageSpec(const RunOptions& options, const Request& normalized,
                                          std::string_view stageID, const std::string& canonical,
                                          const std::string& runtimeMode) {
  jobruntime::WorkflowSpec spec;
  spec.SchemaVersion = std::string(jobruntime::kWorkflowSpecSchemaVersion);
  spec.AnalysisRequestID = normalized.AnalysisRequestID;
  spec.DownloadJobID = stageDownloadJobID(normalized.AnalysisRequestID, stageID);
  spec.StageID = std::string(stageID);
  spec.NormalizedRequest = canonical;  // each stage owns its copy
  spec.RuntimeMode = runtimeMode;
  spec.StorageRoot = options.StorageRoot;
  spec.AccountBinding = options.AccountBinding;
  spec.PolicyProfile = normalized.PolicyProfile;
  return spec;
}

}  // namespace

std::string stageDownloadJobID(std::string_view analysisRequestID, std::string_view stageID) {
  std::string id(analysisRequestID);
  id += "__";
  id += stageID;
  return id;
}

// "run" takes the place of a stage id, so request "r1" gives "r1__run", which differs from the job
// ids of both stages.
std::string runOwnerLockName(std::string_view analysisRequestID) { return stageDownloadJobID(analysisRequestID, "run"); }

std::expected<BuiltWorkflow, errors::Error> buildWorkflow(const RunOptions& options, const Request& request) {
  // The time is used only to validate the request; it is not stored in the workflow.
  Instant now = options.Now;
  if (now == Instant{}) now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());

  Request normalized = NormalizeRequest(request);
  // Accounts are resolved before validation and encoding, so both see the final ids. Encoding
  // earlier would store unresolved ids in the stages.
  auto resolved = resolveAccountIDs(normalized.Scope.AccountIDs);
  if (!resolved) return std::unexpected(resolved.error());
  normalized.Scope.AccountIDs = std::move(*resolved);
  if (auto ok = validateNormalizedRequest(now, normalized); !ok) return std::unexpected(ok.error());

  std::string runtimeMode = options.RuntimeMode.empty() ? std::string(kDefaultRuntimeMode) : options.RuntimeMode;
  if (!jobruntime::ValidateRuntimeMode(runtimeMode)) return std::unexpected(wfInvalid("runtime mode is invalid"));
  // A size change after trimming means surrounding whitespace. Such a root, for example "/data ",
  // is rejected rather than trimmed, since the specs carry it exactly as given.
  if (options.StorageRoot.empty() || strutil::TrimSpace(options.StorageRoot).size() != options.StorageRoot.size()) {
    return std::unexpected(wfInvalid("storage root must be canonical and non-empty"));
  }
  auto canonical = marshalNormalizedRequest(normalized);
  if (!canonical) return std::unexpected(canonical.error());

  BuiltWorkflow built;
  DownloadWorkflow& wf = built.Workflow;
  // The conversation stage must be added first to keep the order DownloadWorkflow states; with
  // messages alone, the message stage is the front one.
  if (normalized.Include.Conversations) {
    wf.Stages.push_back({std::string(kStageConversationSnapshot),
                         wfStageSpec(options, normalized, kStageConversationSnapshot, *canonical, runtimeMode)});
  }
  if (normalized.Include.Messages) {
    wf.Stages.push_back({std::string(kStageMessageShard),
                         wfStageSpec(options, normalized, kStageMessageShard, *canonical, runtimeMode)});
  }
  if (wf.Stages.empty()) return std::unexpected(wfInvalid("include must enable conversations or messages"));

  wf.AnalysisRequestID = normalized.AnalysisRequestID;
  wf.RunID = normalized.AnalysisRequestID;
  wf.LaunchID = std::string(strutil::TrimSpace(options.LaunchID));
  wf.RuntimeMode = runtimeMode;
  wf.StorageRoot = options.StorageRoot;
  // Moved last, because the ids above are still read from it.
  built.Normalized = std::move(normalized);
  return built;
}

// Reading the front stage is enough for a workflow from buildWorkflow, where the stages share
// identical request bytes.
std::expected<Request, errors::Error> requestFromWorkflow(const DownloadWorkflow& workflow) {
  if (workflow.Stages.empty()) return std::unexpected(errors::New("chat-analysis workflow has no stages"));
  auto request = DecodeNormalizedRequest(workflow.Stages.front().Spec.NormalizedRequest);
  if (!request) return std::unexpected(request.error());
  // Guards against a stage carrying another request's bytes under this workflow's id.
  if (request->AnalysisRequestID != workflow.AnalysisRequestID) {
    return std::unexpected(errors::New("normalized request analysisRequestId differs from workflow"));
  }
  // Resolved ids are sorted, so an empty one would come first and checking the front finds it.
  if (request->Scope.AccountIDs.empty() || request->Scope.AccountIDs.front().empty()) {
    return std::unexpected(errors::New("normalized request has no resolved accountIds"));
  }
  return request;
}

}  // namespace sellbox::chatdownload
