// seal-reply-preview: replies generated in one go from a Ready dataset are
// sealed into the whole reply batch without remote calls.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/chatanalysis/reply/reply_contract.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

inline constexpr std::string_view kChatSealReplyPreviewRequestSchema = "chat-analysis-seal-reply-preview-request/v1";
inline constexpr std::int64_t kChatSealReplyPreviewMaxBytes = 16777216;

struct SealReplyPreviewOptions {
  std::string ReadyManifestFile;
  std::string ReadyToken;
  std::string IdentitySHA256;
  std::string RequestFile;
  std::string OutputDir;
};

// One conversation with the replies written for it, as in reply_draft.json.
using SealReplyPreviewItem = ReplyPlanItem;

struct SealReplyPreviewRequest {
  std::string schemaVersion;
  std::string sourceReadyToken;
  std::string sourceIdentitySha256;
  std::string description;  // trimmed
  std::vector<SealReplyPreviewItem> items;
};

struct ReplyPreviewPreflight {
  std::string status;
  std::int64_t sendableCount = 0;
  std::int64_t failureCount = 0;
};

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisSealReplyPreviewCommand();

[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> sealReplyPreview(
    std::string_view readyManifestFile, std::string_view readyToken, std::string_view identitySHA256,
    std::string_view requestFile, std::string_view outputDir);

// The request's published input schema (a fresh copy per call).
[[nodiscard]] jsonstrict::Value sealReplyPreviewRequestJSONSchema();

// <delivery root>/.runtime/chat-analysis/params/seal-reply-preview.json for
// the delivery whose sessions directory is given.
[[nodiscard]] std::expected<std::string, errors::Error> sealReplyPreviewExpectedRequestPath(
    std::string_view sessionsDir);

// Only the request at the delivery's fixed path is read.
[[nodiscard]] std::expected<SealReplyPreviewRequest, errors::Error> readSealReplyPreviewRequest(
    std::string_view requestFile, std::string_view sessionsDir);

// The trimmed, non-empty conversationId values of the render result's
// eligibleTargets.
[[nodiscard]] std::set<std::string> sealReplyPreviewEligibleIDs(const jsonstrict::Value& renderResult);

// {conversationId, reason} of every request item that is not eligible, in
// request order; without eligible IDs every item is skipped.
[[nodiscard]] std::vector<jsonstrict::Value> sealReplyPreviewSkippedItems(
    const std::vector<SealReplyPreviewItem>& items, const jsonstrict::Value& selectionResult,
    const jsonstrict::Value* renderResult, const std::set<std::string>* eligibleIDs);

// Sets skippedCount, skippedDetailAvailable and skipped_file; the detail
// file is a convenience whose failure is not reported.
void applyReplyPreviewSkipped(jsonstrict::Value& payload, std::string_view sessionsDir,
                                          std::string_view filterID, const std::vector<jsonstrict::Value>& skipped);
[[nodiscard]] std::expected<std::string, errors::Error> writeReplyPreviewSkippedCompact(
    std::string_view sessionsDir, std::string_view filterID, const std::vector<jsonstrict::Value>& skipped);

// The chat-only reply_context.json and its fixed reply_context.md.
[[nodiscard]] std::expected<void, errors::Error> writeMinimalReplyContext(std::string_view messageFile,
                                                                                      std::string_view selectionToken);
// <filter root>/.runtime/chat-analysis/reply_draft.json; returns its path.
[[nodiscard]] std::expected<std::string, errors::Error> writeSealedReplyPreviewDraft(
    std::string_view messageFile, const std::vector<SealReplyPreviewItem>& items,
    const std::vector<jsonstrict::Value>& skippedItems);

// The local checks of a send-message dry run over the sealed plan.
[[nodiscard]] std::expected<ReplyPreviewPreflight, errors::Error> preflightSealedReplyPreview(
    std::string_view planFile, std::string_view selectionToken);

}  // namespace sellbox::app::chatanalysis
