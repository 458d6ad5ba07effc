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
using CatalogLoader = std::function<std::expected<catalogrun::LoadedCatalog, errors::Error>(const ctx::Context&)>;
// The message collection of one input file (fetchMessages by default).
using MessageFetch = std::function<std::expected<jsonstrict::Value, errors::Error>(
    const Executor&, const FetchMessagesOptions&)>;

struct AllPendingDeps {
  CatalogLoader loadCatalog;  // required
  MessageFetch fetch;         // empty: fetchMessages
};

struct AllPendingResult {
  jsonstrict::Value payload;
  std::shared_ptr<WorkflowMetrics> metrics;
};

// --resume-manifest without --all-pending: the manifest report, or with
// --part N the locked run of that part. Writes its own result.
[[nodiscard]] std::expected<void, errors::Error> runChatAnalysisFetchMessagesResume(
    cobracmd::Command& cmd, const AllPendingDeps& deps, const FetchMessagesOptions& options);

// --all-pending with the command's context; the caller writes the payload.
[[nodiscard]] std::expected<AllPendingResult, errors::Error> runChatAnalysisFetchMessagesAllPending(
    cobracmd::Command& cmd, const AllPendingDeps& deps, const FetchMessagesOptions& options);

// The all-pending service: source validation, catalog load, one run. Errors
// are the failures an agent cannot continue from (flags, catalog, unreadable
// manifest, initial fetch); everything else is a payload.
[[nodiscard]] std::expected<AllPendingResult, errors::Error> runChatAnalysisFetchMessagesAllPendingService(
    const ctx::Context& context, const AllPendingDeps& deps, const FetchMessagesOptions& options);

// One part of a manifest whose lock the caller already holds. A part that is
// not pending fails with reason part_not_pending.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> runLockedManifestPart(
    cobracmd::Command* cmd, std::string_view manifestPath, std::int64_t partNumber,
    const Executor& executor, const FetchMessagesOptions& options,
    const MessageFetch& fetch = {});

// --- small operations ---------------------------------------------------

// The manifest on disk when it still matches the input (same conversations,
// dates, scope, chunk size and part files); nullopt otherwise.
[[nodiscard]] std::optional<jsonstrict::Value> reusableFreshManifest(std::string_view inputFile,
                                                                                std::string_view manifestPath,
                                                                                std::int64_t chunkSize);
// The manifest with `sourceConversationFile` pointing at the input (written
// to disk); unchanged when it already does or the write fails.
[[nodiscard]] jsonstrict::Value refreshFreshManifestSource(std::string_view manifestPath,
                                                                       const jsonstrict::Value& manifest,
                                                                       std::string_view inputFile);
[[nodiscard]] bool sameConversationSlice(const std::vector<jsonstrict::Value>& a,
                                                     const std::vector<jsonstrict::Value>& b);
// At least one input conversation, all of them failed, nothing collected.
[[nodiscard]] bool allConversationsFailed(const jsonstrict::Value& payload);
[[nodiscard]] jsonstrict::Value terminalManifestFailurePayload(std::string_view manifestPath,
                                                                           const jsonstrict::Value& manifest,
                                                                           std::string_view reason,
                                                                           std::int64_t failedPart,
                                                                           const errors::Error& cause);
// The first part record whose `part` is N; invalid_parameter_value
// "manifest part not found" otherwise.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> manifestPartByNumber(
    const jsonstrict::Value& manifest, std::int64_t partNumber);
// "<absolute cleaned manifest>#N".
[[nodiscard]] std::string manifestPartAttemptKey(std::string_view manifestPath, std::int64_t partNumber);
// "failed" when failedParts >= 1, else "partial_success".
[[nodiscard]] std::string allPendingStatusFromManifest(const jsonstrict::Value& manifestStatus);
// output_file then compact_file: "%s is empty" or "%s missing: <cause>".
[[nodiscard]] std::expected<void, errors::Error> verifyFinalArtifacts(const jsonstrict::Value& payload);
// Reads source as UTF-8 (BOM/UTF-16 handled), writes destination 0600.
[[nodiscard]] std::expected<void, errors::Error> copyUTF8File(std::string_view source,
                                                                         std::string_view destination);
[[nodiscard]] std::string manifestOutputDir(std::string_view manifestPath,
                                                        const FetchMessagesOptions& options);
// The command that continues the run; empty for a blank manifest.
[[nodiscard]] std::vector<std::string> nextAllPendingCommandArgs(std::string_view manifestPath,
                                                                             double maxRunSeconds);
// Plain decimal with the fewest digits that read back exactly (90, 12.5).
[[nodiscard]] std::string formatSeconds(double seconds);

}  // namespace sellbox::app::chatanalysis
