// The shared tail of the collect flows: the archive's upload through the
// gateway's object-store tool, the submission of the cloud material
// analysis for it, and the flows' output payload.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"

namespace sellbox::execpipeline {

// Uploads `archive` as `filename` with "obx_upload_file" and returns its URL.
// The upload is a write, sent once under its request's claim
// (SendClaimedRequest): a lost answer is its unknown outcome
// (obx_upload_outcome_unknown, the claim kept), and another run's claim of
// the same upload is told as it is. Otherwise fails "mcp obx_upload_file
// failed: ...", "parse obx_upload_file response: ... (raw: ...)",
// "obx_upload_file returned empty URL (raw: ...)" or "obx_upload_file error:
// <error JSON>" (a refusal, mcp_upstream_rejected with the service's words).
[[nodiscard]] std::expected<std::string, errors::Error> uploadViaMCP(const ctx::Context& context,
                                                                   std::string_view archive,
                                                                   std::string_view filename);

// Keeps the uploaded package in the flow state: its URL ("obx_url") and the
// digest of what it holds, which names the submission's kept answer beside
// its request's claim (an upload service may answer one URL for every
// package of one file name).
void recordUploadedPackage(FlowState& state, std::string url, std::string_view archive);

// An upload error as the pack-and-upload steps report it: "upload to OBX:
// ..." with reason upload_tool_not_found when the gateway does not know the
// tool, mcp_upstream_rejected when the service refused it, obx_upload_failed
// otherwise; the claim's own errors (a lost answer, another run's claim)
// pass unchanged.
[[nodiscard]] errors::Error uploadFailureError(const errors::Error& uploadError);

// Step "submit-material-analysis": with the parameter "submit", submits the
// analysis of the value "obx_url" with the plan of result_dir's
// decoration_plan.json and stores the task key in "unique_request_id".
// Halts when the plan is missing; fails material_submit_failed or
// material_submit_no_key (both naming the uploaded archive).
// The submission is claimed by kMaterialSubmitClaim in the work directory
// and, in the configuration folder's store, by its request as the service
// reads it (the claim the catalog command sending the same request meets),
// its answer kept beside the folder's claim by the package's content: a
// claim left by a run killed during the call stops a rerun with the
// outcome-unknown error instead of creating a second cloud task. Identical
// submissions of one run (WithSameWrites) are sent once, each answered by
// its task.
[[nodiscard]] std::expected<void, errors::Error> stepSubmitMaterialAnalysis(const ctx::Context& context,
                                                                          FlowState& state);
// The same without the work directory's claim, for callers that record the
// submission in their own state before it (the batch state's intent).
[[nodiscard]] std::expected<void, errors::Error> stepSubmitMaterialAnalysisUnclaimed(const ctx::Context& context,
                                                                                   FlowState& state);
inline constexpr std::string_view kMaterialSubmitClaim = ".material-submit.claim";
// The subreason of a material_submit_failed the service refused outright:
// no task was made.
inline constexpr std::string_view kMaterialSubmitRefused = "material_submit_refused";

// The task key of an analysis reply, trimmed; "" when it holds none.
[[nodiscard]] std::string extractUniqueKey(std::string_view reply);

// Step "build-output": the value "_output" becomes {obxUrl, workDir[,
// uniqueRequestId]}; fails flow_state_corrupted without "obx_url".
[[nodiscard]] std::expected<void, errors::Error> stepBuildProductMaterialOutput(const ctx::Context& context,
                                                                              FlowState& state);

}  // namespace sellbox::execpipeline
