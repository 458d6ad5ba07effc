// The "finalize-filter-buyers" command of the chat-analysis group: checks
// the final conversation result of one filter run and its message source,
// then materialises the per-buyer snapshot.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/chatanalysis/shared/fwd.hpp"
#include "cobracmd/command.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

struct FinalizeFilterBuyersOptions {
  std::string ConversationFile;
  std::string MessageFile;
  std::string ReadyManifestFile;
  std::string ReadyToken;
  std::string FilterID;
};

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisFinalizeFilterBuyersCommand();

// The success payload, or the first failing check's error.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> finalizeFilterBuyers(
    std::string_view conversationFile, std::string_view messageFile, std::string_view readyManifestFile,
    std::string_view readyToken, std::string_view expectedFilterID);

// The first non-blank of meta.filter_id, filterId, session_id, sessionId,
// scope must be absent or equal `filterID`; `label` names the document.
[[nodiscard]] std::expected<void, errors::Error> validateFilterMeta(const jsonstrict::Value& document,
                                                                               std::string_view filterID,
                                                                               std::string_view label);

// The conversations a snapshot is built from; a legacy conversations_msg_*
// result maps onto the base records of filters/conversations.json.
[[nodiscard]] std::expected<std::vector<jsonstrict::Value>, errors::Error> canonicalFinalConversations(
    std::string_view filtersDir, std::string_view conversationFileName, const jsonstrict::Value& document,
    std::string_view filterID);

// The conversation file came from this dataset, names each of its
// conversations once, and those conversations hold at least one message.
[[nodiscard]] std::expected<void, errors::Error> validateReadyFinalizeSource(
    const jsonstrict::Value& conversationDocument, const std::vector<jsonstrict::Value>& canonical,
    const ReadyDataset& dataset);

}  // namespace sellbox::app::chatanalysis
