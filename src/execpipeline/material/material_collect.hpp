// The collect stage: after extraction, the work directory's result files
// are checked (complete, every picture a remote link that answers), packed
// into an archive in memory, uploaded and, on request, submitted for the
// cloud material analysis. Three modes, each a flow: analysis (the
// extracted material), url-publish (product page links with the seller's
// requests) and patch (one merge patch of the edit-merge flow).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"

namespace sellbox::execpipeline {

// The flows of the three modes, every step aborting on failure; the upload,
// the submission and the output are skipped in a dry run.
[[nodiscard]] CommandFlow newProductMaterialCollectFlow();
[[nodiscard]] CommandFlow newMaterialCollectURLPublishFlow();
[[nodiscard]] CommandFlow newMaterialCollectPatchFlow();

// Step "seed-result-inputs": writes the parameters user_query (or the text
// of user_query_file) and decoration_plan into <work_dir>/result; halts on
// an unreadable query file, a plan outside the four, or no work_dir.
[[nodiscard]] std::expected<void, errors::Error> stepSeedResultInputs(const ctx::Context& context, FlowState& state);

// The query to seed: the text of the parameter user_query_file (made
// absolute, a leading UTF-8 byte-order mark dropped, trimmed) when set, else
// user_query; halts pending_fix when the file cannot be read.
[[nodiscard]] std::expected<std::string, errors::Error> seedQueryParam(FlowState& state);

// Creates `resultDir` (0755, with parents) and writes user_query.json and
// decoration_plan.json (0644) for the non-empty texts; nothing when both are
// empty. The plan is not checked here.
[[nodiscard]] std::expected<void, errors::Error> seedResultDir(const std::string& resultDir, std::string_view query,
                                                             std::string_view plan);

// Step "validate-work-dir" of the analysis mode: the work directory, the
// required result files, the CDN readiness of the picture lists, and the
// pruning of unreachable links; sets work_dir and result_dir.
[[nodiscard]] std::expected<void, errors::Error> stepValidateProductMaterialWorkDir(const ctx::Context& context,
                                                                                  FlowState& state);

// True when the file is a JSON list of texts with an entry that is not a
// remote link; false otherwise, also when it cannot be read or parsed.
[[nodiscard]] bool hasLocalEntries(const std::string& path);

// Probes every link of the list file at `path` (8 at a time), halts when
// more than a quarter are refused (4xx), else removes the refused ones and
// rewrites the file atomically. Probes that fail otherwise only warn. A
// missing file passes; `label` names the file in messages.
[[nodiscard]] std::expected<void, errors::Error> validateAndPruneRemoteImageList(const ctx::Context& context,
                                                                               FlowState& state,
                                                                               const std::string& path,
                                                                               std::string_view label);

// Step "pack-and-upload" of the analysis mode: uploads the archive of
// result_dir as material_upload.zip and sets obx_url.
[[nodiscard]] std::expected<void, errors::Error> stepPackAndUploadProductMaterial(const ctx::Context& context,
                                                                                FlowState& state);

// The analysis archive: the required files, then the optional ones that
// exist, each as UTF-8 under its bare name. Fails "add <name>: ...".
[[nodiscard]] std::expected<std::string, errors::Error> packProductMaterialResult(const std::string& resultDir);

// The url-publish mode's steps "validate-url-publish-dir" and
// "pack-and-upload".
[[nodiscard]] std::expected<void, errors::Error> stepValidateURLPublishWorkDir(const ctx::Context& context,
                                                                             FlowState& state);
[[nodiscard]] std::expected<void, errors::Error> stepPackAndUploadURLPublish(const ctx::Context& context,
                                                                           FlowState& state);

// The patch mode's steps "validate-patch-dir" (finds the one
// *merge_patch*.json of the work directory, sets patch_file) and
// "pack-and-upload-patch" (uploads merge_patch.zip, then removes the patch).
[[nodiscard]] std::expected<void, errors::Error> stepValidatePatchWorkDir(const ctx::Context& context,
                                                                        FlowState& state);
[[nodiscard]] std::expected<void, errors::Error> stepPackAndUploadPatch(const ctx::Context& context, FlowState& state);

// The patch archive: the one entry merge_patch/merge_patch.json holding the
// file as UTF-8. Fails "read <path>: ..." or with the archive writer's error.
[[nodiscard]] std::expected<std::string, errors::Error> packMergePatch(const std::string& patchFile);

// Checks 1 to 4 of every mode's directory step: work_dir given, absolute,
// examinable and a directory. Returns the absolute path (also stored as
// the value work_dir) or the halt; a directory still absent after the short
// wait for a late file system is refused (missing_required_file).
// `workDirHint` names the directory in the next steps ("--work_dir <...>").
[[nodiscard]] std::expected<std::string, errors::Error> resolveCollectWorkDir(const ctx::Context& context,
                                                                            FlowState& state,
                                                                            std::string_view workDirHint);

// An archive of the collect flows built in memory: the entries in order,
// DEFLATE-compressed, without modification times. The writer's error.
[[nodiscard]] std::expected<std::string, errors::Error> writeCollectArchive(
    const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace sellbox::execpipeline
