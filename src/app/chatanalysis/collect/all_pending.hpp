// The runs that drive a parts manifest of fetch-messages in one invocation:
// the report or single-part run of --resume-manifest, and the all-pending
// runner (split, every pending part in order within a time budget, child
// manifests, merge, final check). The background worker runs the same
// service. Every outcome an agent must act on is a payload (exit 0) whose
// `status`, `error_reason` and `next_command_args` say what to do next.
#pragma once

#include <nlohmann/json.hpp>  // the result record holds a value

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/chatanalysis/collect/fetch_messages_core.hpp"
#include "app/chatanalysis/shared/fwd.hpp"
#include "catalogrun/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

// Loads the catalog and the runner bound to it for one run.
using ChatAnalysisCatalogLoader = std::function<std::expected<catalogrun::LoadedCatalog, errors::Error>(const ctx::Context&)>;
// The message collection of one input file (fetchMessages by default).
using ChatAnalysisMessageFetch = std::function<std::expected<jsonstrict::Value, errors::Error>(
    const ChatAnalysisExecutor&, const ChatAnalysisFetchMessagesOptions&)>;

struct ChatAnalysisAllPendingDeps {
  ChatAnalysisCatalogLoader loadCatalog;  // required
  ChatAnalysisMessageFetch fetch;         // empty: fetchMessages
};

struct ChatAnalysisAllPendingResult {
  jsonstrict::Value payload;
  std::shared_ptr<ChatAnalysisWorkflowMetrics> metrics;
};

// --resume-manifest without --all-pending: the manifest report, or with
// --part N the locked run of that part. Writes its own result.
[[nodiscard]] std::expected<void, errors::Error> runChatAnalysisFetchMessagesResume(
    cobracmd::Command& cmd, const ChatAnalysisAllPendingDeps& deps, const ChatAnalysisFetchMessagesOptions& options);

// --all-pending with the command's context; the caller writes the payload.
[[nodiscard]] std::expected<ChatAnalysisAllPendingResult, errors::Error> runChatAnalysisFetchMessagesAllPending(
    cobracmd::Command& cmd, const ChatAnalysisAllPendingDeps& deps, const ChatAnalysisFetchMessagesOptions& options);

// The all-pending service: source validation, catalog load, one run. Errors
// are the failures an agent cannot continue from (flags, catalog, unreadable
// manifest, initial fetch); everything else is a payload.
[[nodiscard]] std::expected<ChatAnalysisAllPendingResult, errors::Error> runChatAnalysisFetchMessagesAllPendingService(
    const ctx::Context& context, const ChatAnalysisAllPendingDeps& deps, const ChatAnalysisFetchMessagesOptions& options);

// One part of a manifest whose lock the caller already holds. A part that is
// not pending fails with reason part_not_pending.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> chatAnalysisRunLockedManifestPart(
    cobracmd::Command* cmd, std::string_view manifestPath, std::int64_t partNumber,
    const ChatAnalysisExecutor& executor, const ChatAnalysisFetchMessagesOptions& options,
    const ChatAnalysisMessageFetch& fetch = {});

// --- small operations ---------------------------------------------------

// The manifest on disk when it still matches the input (same conversations,
// dates, scope, chunk size and part files); nullopt otherwise.
[[nodiscard]] std::optional<jsonstrict::Value> chatAnalysisReusableFreshManifest(std::string_view inputFile,
                                                                                std::string_view manifestPath,
                                                                                std::int64_t chunkSize);
// The manifest with `sourceConversationFile` pointing at the input (written
// to disk); unchanged when it already does or the write fails.
[[nodiscard]] jsonstrict::Value chatAnalysisRefreshFreshManifestSource(std::string_view manifestPath,
                                                                       const jsonstrict::Value& manifest,
                                                                       std::string_view inputFile);
[[nodiscard]] bool chatAnalysisSameConversationSlice(const std::vector<jsonstrict::Value>& a,
                                                     const std::vector<jsonstrict::Value>& b);
// At least one input conversation, all of them failed, nothing collected.
[[nodiscard]] bool chatAnalysisAllConversationsFailed(const jsonstrict::Value& payload);
[[nodiscard]] jsonstrict::Value chatAnalysisTerminalManifestFailurePayload(std::string_view manifestPath,
                                                                           const jsonstrict::Value& manifest,
                                                                           std::string_view reason,
                                                                           std::int64_t failedPart,
                                                                           const errors::Error& cause);
// The first part record whose `part` is N; invalid_parameter_value
// "manifest part not found" otherwise.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> chatAnalysisManifestPartByNumber(
    const jsonstrict::Value& manifest, std::int64_t partNumber);
// "<absolute cleaned manifest>#N".
[[nodiscard]] std::string chatAnalysisManifestPartAttemptKey(std::string_view manifestPath, std::int64_t partNumber);
// "failed" when failedParts >= 1, else "partial_success".
[[nodiscard]] std::string chatAnalysisAllPendingStatusFromManifest(const jsonstrict::Value& manifestStatus);
// output_file then compact_file: "%s is empty" or "%s missing: <cause>".
[[nodiscard]] std::expected<void, errors::Error> chatAnalysisVerifyFinalArtifacts(const jsonstrict::Value& payload);
// Reads source as UTF-8 (BOM/UTF-16 handled), writes destination 0644.
[[nodiscard]] std::expected<void, errors::Error> chatAnalysisCopyUTF8File(std::string_view source,
                                                                         std::string_view destination);
[[nodiscard]] std::string chatAnalysisManifestOutputDir(std::string_view manifestPath,
                                                        const ChatAnalysisFetchMessagesOptions& options);
// The command that continues the run; empty for a blank manifest.
[[nodiscard]] std::vector<std::string> chatAnalysisNextAllPendingCommandArgs(std::string_view manifestPath,
                                                                             double maxRunSeconds);
// Plain decimal with the fewest digits that read back exactly (90, 12.5).
[[nodiscard]] std::string chatAnalysisFormatSeconds(double seconds);

}  // namespace sellbox::app::chatanalysis
