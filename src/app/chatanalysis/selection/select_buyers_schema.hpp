// The buyer selection request of select-buyers: its records, the strict
// reader of --request-file, validation and normalisation, the JSON form the
// sealed documents embed, and the request schema published to agents with
// its "sha256:" identifier.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

inline constexpr std::string_view kChatAnalysisSelectBuyersRequestSchemaID =
    "sellbox://workflow/chat-analysis/select-buyers/request/v1";
inline constexpr std::size_t kChatAnalysisSelectBuyersDescriptionMax = 2000;

// Conversation criteria. A list held in std::optional is "present" when the
// request carried an array for it, even an empty one.
struct ChatAnalysisSelectConversationCriteria {
  std::optional<std::vector<std::string>> conversationIds;
  std::optional<bool> unread;
  std::optional<bool> buyerUnread;
  std::string stage;
  std::int64_t minUnreadCount = 0;
  double sinceHours = 0;
  double sinceDays = 0;
  std::string sinceDate;
  std::int64_t newInquiryWithinDays = 0;
  std::string country;
  std::optional<std::vector<std::string>> countries;
  std::string contactLevel;
  std::optional<std::vector<std::string>> contactLevels;
  std::string contactName;
  std::optional<std::vector<std::string>> contactNames;
  std::string contactZelId;
  std::optional<std::vector<std::string>> contactZelIds;
  std::string contactLoginId;
  std::optional<std::vector<std::string>> contactLoginIds;
  std::string sellerZelId;
  std::vector<std::string> tags;
  std::string tagMatch;
};

struct ChatAnalysisSelectMessageBehavior {
  std::vector<std::string> behaviorIds;
  std::vector<std::string> behaviorCategories;
  std::string matchMode;  // "any" or "all" once validated
};

struct ChatAnalysisSelectBuyersRequest {
  std::int64_t schemaVersion = 0;
  std::string description;
  std::string selectionMode;  // "set" or "single" once validated
  std::optional<ChatAnalysisSelectConversationCriteria> conversation;
  std::optional<ChatAnalysisSelectMessageBehavior> messageBehavior;
};

// Reads and strictly decodes the request file (exact-case keys, unknown and
// repeated keys refused, one JSON object). Does not validate.
[[nodiscard]] std::expected<ChatAnalysisSelectBuyersRequest, errors::Error> chatAnalysisReadSelectBuyersRequest(
    std::string_view requestFile);

// The same decoding over text already read; `label` is the path shown in
// messages.
[[nodiscard]] std::expected<ChatAnalysisSelectBuyersRequest, errors::Error> chatAnalysisDecodeSelectBuyersRequest(
    std::string_view text, std::string_view label);

// Validates and normalises in place; the first failure is returned.
[[nodiscard]] std::expected<void, errors::Error> chatAnalysisValidateSelectBuyersRequest(
    ChatAnalysisSelectBuyersRequest& request);

// Trimmed entries, exact duplicates removed (first occurrence kept); an
// empty list or a blank entry fails naming conversation.<key>.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> chatAnalysisNormalizeSelectBuyerExactIDs(
    std::string_view key, const std::vector<std::string>& values);
// The same with duplicates decided under Unicode case folding.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> chatAnalysisNormalizeSelectBuyerFoldedValues(
    std::string_view key, const std::vector<std::string>& values);

// JSON forms in table key order; only keys holding a value are written
// (schemaVersion and description always).
[[nodiscard]] jsonstrict::Value chatAnalysisSelectConversationCriteriaJSON(
    const ChatAnalysisSelectConversationCriteria& criteria);
[[nodiscard]] jsonstrict::Value chatAnalysisSelectMessageBehaviorJSON(const ChatAnalysisSelectMessageBehavior& behavior);
[[nodiscard]] jsonstrict::Value chatAnalysisSelectBuyersRequestJSON(const ChatAnalysisSelectBuyersRequest& request);

// The published request schema (a fresh copy per call) and its identifier.
[[nodiscard]] jsonstrict::Value chatAnalysisSelectBuyersRequestJSONSchema();
[[nodiscard]] std::string chatAnalysisSelectBuyersRequestSchemaSHA256();
[[nodiscard]] std::vector<std::string> chatAnalysisSelectBuyerBehaviorIDSchemaValues();
[[nodiscard]] std::vector<std::string> chatAnalysisSelectBuyerBehaviorCategorySchemaValues();

// The request-contract hint shown with decoding and alias-conflict errors.
[[nodiscard]] std::string chatAnalysisSelectBuyersRequestContractHint();

}  // namespace sellbox::app::chatanalysis
