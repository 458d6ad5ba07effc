// Compact Markdown renderings of chat-analysis JSON files: a meta line, pipe
// tables with a stable column order, message histories cut to the newest 50
// rows, and a failure table. The renderers never fail: odd values show as
// text, missing ones as "-".
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

inline constexpr std::size_t kChatCompactMessageLimit = 50;

// Renders `inputFile` (read with readJSONFile) to `compactPath`,
// or beside the input with ".compact.md" in place of its extension when that
// is blank; message headers come from `conversationFile` or the document's
// meta.sourceConversationFile. Written in place, 0600. Returns the absolute
// compact path, or the read or write error.
[[nodiscard]] std::expected<std::string, errors::Error> writeCompactFile(
    std::string_view inputFile, std::string_view compactPath, std::string_view conversationFile);

// What writeCompactFile writes, for a caller that holds the
// input's decoded `document` and writes the file itself: the absolute compact
// path (its directory made) and the Markdown.
struct ChatCompactRendering {
  std::string path;
  std::string markdown;
};
[[nodiscard]] std::expected<ChatCompactRendering, errors::Error> renderCompactFile(
    std::string_view inputFile, const jsonstrict::Value& document, std::string_view compactPath,
    std::string_view conversationFile);

// "messages" or "conversations".
[[nodiscard]] std::string detectKind(std::string_view inputPath, const jsonstrict::Value& document);

[[nodiscard]] std::string renderConversations(const jsonstrict::Value& document);
// Headers from the conversation file (given, else meta.sourceConversationFile,
// relative to the input's directory); unreadable gives id-only headers.
[[nodiscard]] std::string renderMessages(const jsonstrict::Value& document, std::string_view inputPath,
                                                     std::string_view conversationFile);
[[nodiscard]] std::string renderMessagesWithConversationData(const jsonstrict::Value& document,
                                                                         const jsonstrict::Value& conversations);

// Conversation records by non-empty conversation id, in source order.
using ChatConversationIndex = std::map<std::string, std::vector<jsonstrict::Value>, std::less<>>;
[[nodiscard]] ChatConversationIndex indexConversationsByOccurrence(
    const std::vector<jsonstrict::Value>& conversations);
[[nodiscard]] std::string renderMessagesWithIndex(const jsonstrict::Value& document,
                                                              const ChatConversationIndex& index);

// Copies with text filled from content, content dropped, the resolved
// sender side stored as `from`, senderRole and sender dropped.
[[nodiscard]] std::vector<jsonstrict::Value> compactMessageRows(
    const std::vector<jsonstrict::Value>& messages);

// Preferred keys present in any row (in order), then the other keys sorted.
[[nodiscard]] std::vector<std::string> chatOrderedKeys(const std::vector<jsonstrict::Value>& rows,
                                                       const std::vector<std::string>& preferred,
                                                       const std::set<std::string, std::less<>>& excluded);
// The header, separator and row lines of a pipe table ("-" for a missing key).
[[nodiscard]] std::vector<std::string> chatMarkdownTable(const std::vector<jsonstrict::Value>& rows,
                                                         const std::vector<std::string>& columns);

[[nodiscard]] std::string chatMetaLine(const jsonstrict::Value& document, std::string_view kind);
// "id=<id>" then the known record fields, joined by " | ".
[[nodiscard]] std::string chatConversationHeader(std::string_view conversationId, const jsonstrict::Value* record);
// Empty when there are no object failures; else "", "## failures", table.
[[nodiscard]] std::vector<std::string> chatRenderFailureTable(const jsonstrict::Value& document);

[[nodiscard]] std::string mdCell(const jsonstrict::Value* value);
[[nodiscard]] std::string mdInline(const jsonstrict::Value* value);
// "-" for null, missing or ""; literal digits for numbers; compact sorted
// JSON with <>& escaped for lists and objects.
[[nodiscard]] std::string stringifyChatValue(const jsonstrict::Value* value);

}  // namespace sellbox::app::chatanalysis
