// render-selection-messages: the sealed selection's latest messages, per
// conversation the current account may answer, as reply_messages.md.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

struct LoadedSelectionPair;

struct RenderSelectionOptions {
  std::string SelectionConversationFile;
  std::string SelectionToken;
  std::string IdentitySHA256;
  std::vector<std::string> ContactZelIDs;
  bool AllSelected = false;
};

inline constexpr int kChatReplyMessageRenderLimit = 20;

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisRenderSelectionMessagesCommand();

// Exactly one of ContactZelIDs and AllSelected.
[[nodiscard]] std::expected<void, errors::Error> validateRenderSelectionOptions(
    const RenderSelectionOptions& options);
// Trimmed, first occurrence kept: every selected buyer, or the given IDs.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> renderRequestedBuyers(
    const RenderSelectionOptions& options, const jsonstrict::Value& selectedConversations);

// The current seller from the delivery's resolvedId/account_identity.json,
// bound by options.IdentitySHA256.
[[nodiscard]] std::expected<std::string, errors::Error> loadRenderCurrentSellerZelID(
    const RenderSelectionOptions& options, std::string_view selectionConversationPath);
// Loads the selection pair and renders; the command's payload.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> renderSelectionMessages(
    const RenderSelectionOptions& options, std::string_view currentSellerZelID);
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> renderLoadedSelectionMessages(
    const RenderSelectionOptions& options, std::string_view currentSellerZelID,
    std::string_view selectionConversationPath, const LoadedSelectionPair& selection);
// The same with the run time given (one clock reading per run).
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> renderLoadedSelectionMessagesAt(
    const RenderSelectionOptions& options, std::string_view currentSellerZelID,
    std::string_view selectionConversationPath, const LoadedSelectionPair& selection,
    std::chrono::system_clock::time_point now);

// scenarioStatus and either the silence of the latest buyer message or a
// scenarioReason; and its one-line Markdown form.
[[nodiscard]] jsonstrict::Value replySilenceFields(const std::vector<jsonstrict::Value>& messages,
                                                               std::chrono::system_clock::time_point now);
[[nodiscard]] std::string replySilenceMarkdown(const jsonstrict::Value& record);

}  // namespace sellbox::app::chatanalysis
