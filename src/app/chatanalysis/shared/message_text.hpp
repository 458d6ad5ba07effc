// Message text rules of the message filter: text normalisation (NFKC, simple
// lower case, ß -> ss, final sigma, white space collapsed), text extraction
// from message records, sender roles, and the literal keyword and behaviour
// matchers run over the conversations of one message input.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/chatanalysis/shared/fwd.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

// NFKC, Unicode simple lower-case mapping, "ß" -> "ss", "ς" -> "σ", runs of
// Unicode white space joined by one space and trimmed. Invalid UTF-8 bytes
// read as U+FFFD.
[[nodiscard]] std::string normalizeMessageFilterText(std::string_view text);

// Appends every non-blank text inside `value` (lists in order, objects by
// key in byte order) down to depth 12; null, numbers and booleans add nothing.
void collectMessageFilterTextValues(const jsonstrict::Value& value, std::vector<std::string>& out,
                                                int depth = 0);

// The collected texts joined by one space, normalised; "" when none.
[[nodiscard]] std::string normalizedMessageFilterText(const jsonstrict::Value& value);

// "buyer" (buyer, contact, customer), "seller" (seller, self, supplier) or
// "unknown" for the normalised text form of a value (nullptr = absent).
[[nodiscard]] std::string normalizeMessageFilterSender(const jsonstrict::Value* value);

// resolveMessageFilterSender (the role of a whole message) is
// declared in conversation_filter_support.hpp.

struct NormalizedKeyword {
  std::string original;    // as given, trimmed
  std::string normalized;  // normalizeMessageFilterText(original)
};

struct MessageConversation {
  std::string conversationID;
  std::vector<jsonstrict::Value> messages;  // file order; normally objects
};

struct MessageFilterMatch {
  std::string conversationID;
  // Keyword mode: the original keywords found, in keyword-list order.
  // Intent mode: the behaviour ids found, sorted.
  std::vector<std::string> matchedKeywords;
  std::vector<std::string> matchedSenders;  // sorted
};

struct MessageMatchResult {
  std::map<std::string, MessageFilterMatch> matches;  // by conversation id
  std::int64_t emptyTextMessages = 0;       // messages looked at whose text is empty
  std::int64_t structuredTextMessages = 0;  // messages looked at whose text value is a list/object/number/bool
};

// Keyword mode. `senderScope`: any, buyer, seller or both; `matchMode`: any
// or all (both already normalised). `readyInput` picks "content" before
// "text" (Ready data) instead of "text" before "content" (legacy files).
// Keywords must carry unique non-empty normalised forms.
[[nodiscard]] MessageMatchResult matchMessageConversations(
    const std::vector<MessageConversation>& conversations,
    const std::vector<NormalizedKeyword>& keywords, std::string_view senderScope,
    std::string_view matchMode, bool readyInput);

// Intent mode: only buyer messages count; the selection is the one
// resolveMessageIntentSelection returned. Behaviour keywords are
// normalised once per call.
[[nodiscard]] MessageMatchResult matchMessageIntentConversations(
    const std::vector<MessageConversation>& conversations, const std::vector<std::string>& selectedIDs,
    const std::vector<std::string>& selectedCategories,
    const std::vector<const MessageBehavior*>& selectedBehaviors, std::string_view matchMode,
    bool readyInput);

}  // namespace sellbox::app::chatanalysis
