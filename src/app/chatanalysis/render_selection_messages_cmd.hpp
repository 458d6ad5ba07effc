// render-selection-messages: the sealed selection's latest messages, per
// conversation the current account may answer, as reply_messages.md.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::cobracmd {
class Command;
}

namespace sellbox::app::chatanalysis {

struct ChatAnalysisLoadedSelectionPair;

struct ChatAnalysisRenderSelectionOptions {
  std::string SelectionConversationFile;
  std::string SelectionToken;
  std::string IdentitySHA256;
  std::vector<std::string> ContactZelIDs;
  bool AllSelected = false;
};

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisRenderSelectionMessagesCommand();

// The current seller from the delivery's resolvedId/account_identity.json,
// bound by options.IdentitySHA256.
[[nodiscard]] std::expected<std::string, errors::Error> chatAnalysisLoadRenderCurrentSellerZelID(
    const ChatAnalysisRenderSelectionOptions& options, std::string_view selectionConversationPath);
// Loads the selection pair and renders; the command's payload.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> chatAnalysisRenderSelectionMessages(
    const ChatAnalysisRenderSelectionOptions& options, std::string_view currentSellerZelID);
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> chatAnalysisRenderLoadedSelectionMessages(
    const ChatAnalysisRenderSelectionOptions& options, std::string_view currentSellerZelID,
    std::string_view selectionConversationPath, const ChatAnalysisLoadedSelectionPair& selection);

}  // namespace sellbox::app::chatanalysis
