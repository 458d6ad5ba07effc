// send-message: validates and sends a reply draft, a reply plan, a single
// reply file or a legacy buyer directory, each message at most once.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/chatanalysis/reply/reply_contract.hpp"
#include "app/frame/fwd.hpp"
#include "cache/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "executor/fwd.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisSendMessageCommand(
    std::shared_ptr<cache::Store> store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner);

// The single-reply modes: selection (--selection-token with --reply-file)
// or a legacy buyer directory; the options come back with the conversation,
// both accounts and the reply text filled in.
[[nodiscard]] std::expected<SendMessageOptions, errors::Error> resolveDirectorySendMessage(
    const SendMessageOptions& options);
[[nodiscard]] std::expected<SendMessageOptions, errors::Error> resolveSelectionSendMessage(
    const SendMessageOptions& options);

struct SelectionReplyFile {
  std::string replyFile;  // resolved and cleaned
  std::string replyDir;
  std::string schemeID;
  std::string filterRoot;
};
// sessions/<filterId>/seller_reply/<buyerKey>/conversations/<16 hex>/reply_<scheme>.txt
[[nodiscard]] std::expected<SelectionReplyFile, errors::Error> resolveSelectionReplyFile(
    std::string_view replyFile);

[[nodiscard]] std::expected<SendMessageOptions, errors::Error> resolveSendMessageInputs(
    std::string_view buyerDir, std::string_view replyDir, const std::vector<jsonstrict::Value>& conversations,
    const SendMessageOptions& options);

// The trimmed value made absolute; it must name an existing directory.
[[nodiscard]] std::expected<std::string, errors::Error> requiredDirectoryForFlag(std::string_view value,
                                                                                            std::string_view flag);

}  // namespace sellbox::app::chatanalysis
