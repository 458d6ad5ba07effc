// The safe conversation predicates shared by filter-conversations and
// select-buyers: option normalisation, the Ready capability check, the filter
// itself, its human description, and the time rules they read.
//
// All functions are pure (no files, no tools) and safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/chatanalysis/shared/conversation_filter_support.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

// Empty text, zero or false: the predicate is not requested.
struct ConversationFilterOptions {
  bool Unread = false;
  bool BuyerUnread = false;
  std::string Stage;
  double SinceHours = 0;
  double SinceDays = 0;
  std::string SinceDate;
  std::int64_t NewInquiryWithinDays = 0;
  std::string Country;
  std::string ContactLevel;
  std::string ContactName;
  std::string ContactZelID;
  std::string ContactLoginID;
  std::string SellerName;
  std::string SellerZelID;
  std::string SellerLoginID;
  std::vector<std::string> Tags;
  std::string TagMatch;
  std::int64_t MinUnreadCount = 0;
  // Conversations come from a verified Ready dataset: country and buyer name
  // are read from their canonical fields only.
  bool ReadyCanonical = false;
};

// Whether the user supplied a parameter ("unread", "since-hours", "tag", ...).
// An empty function skips every check that depends on it.
using ChangedPredicate = std::function<bool(std::string_view parameterName)>;

// Trims, upper-cases the stage, lower-cases the tag match, de-duplicates tags.
// Failures: validation, reason invalid_parameter_value, subreason
// conversation_filter_value_invalid.
[[nodiscard]] std::expected<ConversationFilterOptions, errors::Error>
normalizeConversationFilterOptions(const ChangedPredicate& changed,
                                               ConversationFilterOptions options);

// Ready input only: a requested buyer-unread or stage predicate needs at least
// one conversation carrying the field (subreason
// conversation_filter_field_unavailable). Nothing is checked for no input.
[[nodiscard]] std::expected<void, errors::Error> validateReadyConversationFilterCapabilities(
    const std::vector<jsonstrict::Value>& conversations, const ConversationFilterOptions& options);

[[nodiscard]] errors::Error readyConversationFilterFieldUnavailable(std::string_view field,
                                                                                std::string_view filter);

// The kept conversations, in input order, as copies of the same records.
// Fails (invalid_parameter_value) only on option problems, never on content.
[[nodiscard]] std::expected<std::vector<jsonstrict::Value>, errors::Error> applyConversationFilters(
    const std::vector<jsonstrict::Value>& conversations, const ConversationFilterOptions& options);
// The same with an explicit current time (tests, and callers that hold one).
[[nodiscard]] std::expected<std::vector<jsonstrict::Value>, errors::Error> applyConversationFiltersAt(
    const std::vector<jsonstrict::Value>& conversations, const ConversationFilterOptions& options,
    std::int64_t nowMillis);

// "unread messages only; country US", or "all conversations in source scope".
[[nodiscard]] std::string describeConversationFilters(const ConversationFilterOptions& options);

// conversationModifyTime as Unix milliseconds; nullopt when absent or unparseable.
[[nodiscard]] std::optional<std::int64_t> conversationFilterActivityTimestamp(
    const jsonstrict::Value& conversation);

// conversationSourceTime, firstSourceTimeValue and
// parseSourceTime are declared in conversation_filter_support.hpp.

// Lower case of every code point (Unicode simple mapping); invalid bytes kept.
[[nodiscard]] std::string unicodeLower(std::string_view text);

// Any of the keys' texts, trimmed and lower-cased, contains the trimmed,
// lower-cased needle; an empty needle always matches.
[[nodiscard]] bool anyTextContains(const jsonstrict::Value& conversation, std::string_view needle,
                                               const std::vector<std::string>& keys);
// Tag test: "all" needs every requested tag, otherwise one is enough.
[[nodiscard]] bool tagsMatch(const jsonstrict::Value* tagsValue, const std::vector<std::string>& tags,
                                         std::string_view tagMatch);

}  // namespace sellbox::app::chatanalysis
