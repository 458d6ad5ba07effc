// The sealed selection documents of select-buyers (.runtime/
// selection_conversation.json and selection_message.json), their loading
// and verification by the reply side, buyer and reply keys, and the private
// atomic write used for every file under .runtime and seller_reply.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include <nlohmann/json.hpp>

#include "app/chatanalysis/shared/fwd.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

inline constexpr std::string_view kChatSelectionConversationSchema = "chat-analysis-selection-conversations/v1";
inline constexpr std::string_view kChatSelectionMessageSchema = "chat-analysis-selection-messages/v1";
inline constexpr std::string_view kChatSelectionConversationFile = "selection_conversation.json";
inline constexpr std::string_view kChatSelectionMessageFile = "selection_message.json";

// The documents are kept as JSON objects whose fixed keys were checked on
// load (unknown keys refused); `selection` is the request as written.
struct SelectionConversationDocument {
  jsonstrict::Value json;
};
struct SelectionMessageDocument {
  jsonstrict::Value json;
};

struct SelectionWriteInput {
  std::string filterRunDir;        // absolute sessions/<filterId>
  std::string sourceConversationFile;
  jsonstrict::Value selection;     // the normalised request (schemaVersion, description, ...)
  std::vector<jsonstrict::Value> conversations;
};

// Writes selection_message.json, then selection_conversation.json; returns
// {filter_id, selection_conversation_file, selection_message_file,
// selectionToken, buyerCount, conversationCount, messageCount, buyers,
// includesMessages}.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> writeSelectionDocuments(
    const SelectionWriteInput& input, const ReadyDataset& dataset);

// Pretty JSON (2 spaces, html escapes) and one newline.
[[nodiscard]] std::string marshalSelectionDocument(const jsonstrict::Value& document);

[[nodiscard]] std::vector<std::string> selectionBuyerKeys(const std::vector<jsonstrict::Value>& conversations);
[[nodiscard]] std::string selectionBuyerKey(const std::vector<jsonstrict::Value>& conversations,
                                                        std::string_view conversationID);
// 16 hex digits of SHA-256(conversationId NUL sellerZelId).
[[nodiscard]] std::string conversationReplyKey(const jsonstrict::Value& conversation);
// <filterRunDir>/seller_reply/<buyerKey>/conversations/<reply key>
[[nodiscard]] std::string conversationReplyDir(std::string_view filterRunDir, std::string_view buyerKey,
                                                           const jsonstrict::Value& conversation);

// Writes `bytes` to `path` (mode 0600, directories 0700) through directory
// handles opened without following any link below the filter-run directory
// (the parent of the nearest .runtime or seller_reply ancestor).
// Makes the folder of `path`, a file below a filter root's .runtime or
// seller_reply, as writePrivateFileAtomic makes it, writing nothing.
[[nodiscard]] std::expected<void, errors::Error> makePrivateParentDir(std::string_view path);
[[nodiscard]] std::expected<void, errors::Error> writePrivateFileAtomic(std::string_view path,
                                                                                    std::string_view bytes);

struct LoadedSelectionConversation {
  std::string path;
  SelectionConversationDocument document;
};
struct LoadedSelectionPair {
  std::string conversationPath;
  std::string messagePath;
  SelectionConversationDocument conversation;
  SelectionMessageDocument message;
};

[[nodiscard]] std::expected<LoadedSelectionConversation, errors::Error>
loadSelectionConversation(std::string_view path, std::string_view token);
[[nodiscard]] std::expected<LoadedSelectionPair, errors::Error> loadSelectionPair(
    std::string_view path, std::string_view token);

struct SelectionFile {
  std::string path;
  std::string content;
};
[[nodiscard]] std::expected<SelectionFile, errors::Error> readSelectionFile(
    std::string_view path, std::string_view expectedName, std::string_view label);

enum class SelectionDocumentKind { Conversation, Message };
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> decodeSelectionDocument(
    std::string_view bytes, SelectionDocumentKind kind);

[[nodiscard]] errors::Error selectionContractError(std::string message);
[[nodiscard]] errors::Error privateOutputPathError(std::string_view path);

}  // namespace sellbox::app::chatanalysis
