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

inline constexpr std::string_view kSelectBuyersRequestSchemaID =
    "sellbox://workflow/chat-analysis/select-buyers/request/v1";
inline constexpr std::size_t kSelectBuyersDescriptionMax = 2000;

// Conversation criteria. A list held in std::optional is "present" when the
// request carried an array for it, even an empty one.
struct SelectConversationCriteria {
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

struct SelectMessageBehavior {
  std::vector<std::string> behaviorIds;
  std::vector<std::string> behaviorCategories;
  std::string matchMode;  // "any" or "all" once validated
};

struct SelectBuyersRequest {
  std::int64_t schemaVersion = 0;
  std::string description;
  std::string selectionMode;  // "set" or "single" once validated
  std::optional<SelectConversationCriteria> conversation;
  std::optional<SelectMessageBehavior> messageBehavior;
};

// Reads and strictly decodes the request file (exact-case keys, unknown and
// repeated keys refused, one JSON object). Does not validate.
[[nodiscard]] std::expected<SelectBuyersRequest, errors::Error> readSelectBuyersRequest(
    std::string_view requestFile);

// The same decoding over text already read; `label` is the path shown in
// messages.
[[nodiscard]] std::expected<SelectBuyersRequest, errors::Error> decodeSelectBuyersRequest(
    std::string_view text, std::string_view label);

// Validates and normalises in place; the first failure is returned.
[[nodiscard]] std::expected<void, errors::Error> validateSelectBuyersRequest(
    SelectBuyersRequest& request);

// Trimmed entries, exact duplicates removed (first occurrence kept); an
// empty list or a blank entry fails naming conversation.<key>.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> normalizeSelectBuyerExactIDs(
    std::string_view key, const std::vector<std::string>& values);
// The same with duplicates decided under Unicode case folding.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> normalizeSelectBuyerFoldedValues(
    std::string_view key, const std::vector<std::string>& values);

// JSON forms in table key order; only keys holding a value are written
// (schemaVersion and description always).
[[nodiscard]] jsonstrict::Value selectConversationCriteriaJSON(
    const SelectConversationCriteria& criteria);
[[nodiscard]] jsonstrict::Value selectMessageBehaviorJSON(const SelectMessageBehavior& behavior);
[[nodiscard]] jsonstrict::Value selectBuyersRequestJSON(const SelectBuyersRequest& request);

// The published request schema (a fresh copy per call) and its identifier.
[[nodiscard]] jsonstrict::Value selectBuyersRequestJSONSchema();
[[nodiscard]] std::string selectBuyersRequestSchemaSHA256();
[[nodiscard]] std::vector<std::string> selectBuyerBehaviorIDSchemaValues();
[[nodiscard]] std::vector<std::string> selectBuyerBehaviorCategorySchemaValues();

// The request-contract hint shown with decoding and alias-conflict errors.
[[nodiscard]] std::string selectBuyersRequestContractHint();

}  // namespace sellbox::app::chatanalysis
