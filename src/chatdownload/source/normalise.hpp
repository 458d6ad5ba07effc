// Turns loosely typed rows of the messaging tools into strict chat records,
// canonicalises chat links, and offers the small JSON value readers the
// download pipeline shares. Failures wrap ErrInvalidSourceContract unless
// noted.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "objectcontract/logicalkey.hpp"
#include "objectmodel/publish.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

// Holds JSON values by value (MessageContent), so the full type is needed.
#include <nlohmann/json.hpp>

namespace sellbox::chatdownload {

// An instant; every output time is written in the chat zone (UTC+08:00).
using ChatInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in the chat zone, fraction of up to nine digits without
// trailing zeros: 2026-03-01T09:30:00.25+08:00.
[[nodiscard]] std::string FormatChatTimestamp(ChatInstant instant);

// "chat-analysis source row is outside requested window" (returned bare).
[[nodiscard]] const errors::Error& ErrSourceRowOutsideWindow();

// The latest-message time keys, in the order they are tried.
[[nodiscard]] std::span<const std::string_view> chatAnalysisMessageTimeKeys();

// --- value readers ---
// "" for null/absent; whole doubles as integer digits; other doubles in the
// shortest fixed-point form; number literals as their text; texts as is;
// booleans and integers in their usual form; objects/lists as compact JSON.
[[nodiscard]] std::string stringValue(const jsonstrict::Value* value);
[[nodiscard]] std::string stringValue(const jsonstrict::Value& value);
[[nodiscard]] std::string idString(const jsonstrict::Value* value);
[[nodiscard]] std::expected<std::int64_t, errors::Error> int64Value(const jsonstrict::Value& value);
// A deep copy (nlohmann values are value types; this exists for clarity).
[[nodiscard]] jsonstrict::Value cloneJSONValue(const jsonstrict::Value& value);

// --- times ---
[[nodiscard]] const jsonstrict::Value* firstChatAnalysisTimeValue(const jsonstrict::Value& row,
                                                                  std::span<const std::string_view> keys);
[[nodiscard]] std::expected<ChatInstant, errors::Error> parseChatAnalysisSourceTime(const jsonstrict::Value& value);
[[nodiscard]] std::expected<ChatInstant, errors::Error> chatAnalysisUnixMilli(std::int64_t millis);

// --- records ---
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> normalizeChatAnalysisConversationRecord(
    const jsonstrict::Value& row, ChatInstant activityTime, ChatInstant windowStart, ChatInstant windowEnd);
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> normalizeChatAnalysisConversationTags(
    const jsonstrict::Value* value);
[[nodiscard]] std::expected<std::uint64_t, errors::Error> chatAnalysisNonNegativeInteger(const jsonstrict::Value& value,
                                                                                         std::string_view label);
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> normalizeChatAnalysisMessage(
    const jsonstrict::Value& row, ChatInstant windowStart, ChatInstant windowEnd,
    std::span<const std::string_view> timeKeys);
// nullopt when the row has no usable time (such rows are dropped).
[[nodiscard]] std::optional<jsonstrict::Value> normalizeActiveConversationMessage(const jsonstrict::Value& row);

// --- message content and cards ---
struct MessageContent {
  jsonstrict::Value text;
  std::optional<jsonstrict::Value> card;
};
[[nodiscard]] MessageContent normalizeMessageContent(const jsonstrict::Value& value);
[[nodiscard]] std::optional<jsonstrict::Value> decodeMessageCard(std::string_view text);
[[nodiscard]] std::string cardScalar(const jsonstrict::Value* value);
[[nodiscard]] bool chatAnalysisCardMapsEqual(const jsonstrict::Value& a, const jsonstrict::Value& b);

// --- chat links ---
struct ParsedChatLink {
  std::string Scheme;
  std::string Host;  // as given, without port
  std::string Port;
  std::string Path;
  std::string RawQuery;
  bool ForceQuery = false;  // "?" present with an empty query
  std::string Fragment;
  bool HasFragment = false;
};
// Absolute HTTPS link without user info, port empty or 443, IDNA host,
// query names sorted. Failures wrap ErrInvalidObjectContract.
[[nodiscard]] std::expected<std::pair<std::string, ParsedChatLink>, errors::Error> CanonicalizeChatLink(
    std::string_view link, std::size_t maxBytes);

}  // namespace sellbox::chatdownload

// --- object candidates ---
namespace sellbox::chatdownload {

// Records checked against the record schema (default chat limits), packed
// into the canonical object of the key's kind with a complete-pagination
// proof through window.EndExclusive. The records and bytes are taken over.
// Failures are returned unchanged.
[[nodiscard]] std::expected<objectmodel::LatestObjectCandidate, errors::Error>
buildChatAnalysisConversationCandidate(const objectcontract::LogicalKey& key,
                                       const objectcontract::ObjectWindow& window,
                                       std::string_view dependencyKey, std::vector<jsonstrict::Value> records);
// As buildChatAnalysisConversationCandidate, from each record's compact
// text as jsonstrict::Encode writes it, in the order they are to stand.
[[nodiscard]] std::expected<objectmodel::LatestObjectCandidate, errors::Error>
buildChatAnalysisConversationCandidateFromTexts(const objectcontract::LogicalKey& key,
                                                const objectcontract::ObjectWindow& window,
                                                std::string_view dependencyKey, std::vector<std::string> recordTexts);
[[nodiscard]] std::expected<objectmodel::LatestObjectCandidate, errors::Error>
buildChatAnalysisMessageCandidate(const objectcontract::LogicalKey& key,
                                  const objectcontract::ObjectWindow& window,
                                  std::string_view dependencyKey, std::vector<jsonstrict::Value> records);
[[nodiscard]] std::expected<objectmodel::LatestObjectCandidate, errors::Error>
buildChatAnalysisCandidate(const objectcontract::LogicalKey& key,
                           const objectcontract::ObjectWindow& window, std::string_view dependencyKey,
                           std::string canonicalBytes);

}  // namespace sellbox::chatdownload
