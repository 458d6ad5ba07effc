// The working steps of buyer selection between a validated request and the
// sealed selection documents: the conversation-criteria filter step, the
// bookkeeping of exact conversation ids, candidate buyers for a single-buyer
// selection, their compact files, and the behaviour match projection.
//
// Conversation criteria are passed as the normalised `conversation` object
// of the select-buyers request (JSON).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include <nlohmann/json.hpp>

#include "app/chatanalysis/shared/fwd.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

struct SelectFilterResult {
  std::string path;  // the conversation filter document
  std::int64_t count = 0;
};

// Filters the conversations that carry messages by the criteria and writes
// <root>/<filterID>/filters/conversations_convfilter_<key>.json plus its
// compact file. A count of 0 is a result.
[[nodiscard]] std::expected<SelectFilterResult, errors::Error> selectFilterConversations(
    const std::vector<jsonstrict::Value>& withMessages, std::string_view sessionsRoot, std::string_view filterID,
    std::string_view description, const ReadyDataset& dataset, const jsonstrict::Value& criteria);

// The active criterion names ("unread", "conversation-ids", ...).
[[nodiscard]] std::set<std::string> selectConversationChanged(const jsonstrict::Value& criteria);

// Plural filters; each returns its input unchanged for an empty value list.
[[nodiscard]] std::vector<jsonstrict::Value> filterConversationsByConversationIDs(
    const std::vector<jsonstrict::Value>& conversations, const std::vector<std::string>& ids);
[[nodiscard]] std::vector<jsonstrict::Value> filterConversationsByContactZelIDs(
    const std::vector<jsonstrict::Value>& conversations, const std::vector<std::string>& ids);
// The trimmed `key` text equals one value under case folding, or, with
// `substring`, the lower-cased text contains one lower-cased value.
[[nodiscard]] std::vector<jsonstrict::Value> filterConversationsByFoldedValues(
    const std::vector<jsonstrict::Value>& conversations, std::string_view key, const std::vector<std::string>& values,
    bool substring = false);

// id -> "not_found", "messages_missing" or "eligible"; nullopt without ids.
[[nodiscard]] std::optional<std::map<std::string, std::string>> resolveExactConversationStates(
    const std::vector<std::string>& ids, const std::vector<jsonstrict::Value>& all,
    const std::vector<jsonstrict::Value>& withMessages);

// Records exactConversation* keys in `result`; returns the skipped count.
std::int64_t applyExactConversationOutcome(
    jsonstrict::Value* result, const std::vector<std::string>& ids,
    const std::optional<std::map<std::string, std::string>>& states, const std::vector<jsonstrict::Value>& finals);

// Moves the skip items under "_internalExactConversationSkippedItems" and
// writes the skip compact file when there are any (its failure is dropped).
void materializeExactConversationSkipped(jsonstrict::Value& result, std::string_view sessionsRoot,
                                                     std::string_view filterID);

struct SelectCandidate {
  std::string ContactZelID;
  std::string ContactName;
  std::string SellerZelID;
  std::string Country;
  std::string ContactLevel;
  std::optional<jsonstrict::Value> LastActive;
  std::int64_t ConversationN = 0;
};

[[nodiscard]] jsonstrict::Value selectCandidateJSON(const SelectCandidate& candidate);

// One candidate per buyer key, in buyer-key byte order.
[[nodiscard]] std::vector<SelectCandidate> selectCandidates(
    const std::vector<jsonstrict::Value>& finals);

// <root>/<filterID>/exact-conversation-skipped.compact.md and
// <root>/<filterID>/candidates.compact.md; return their paths.
[[nodiscard]] std::expected<std::string, errors::Error> writeExactConversationSkippedCompact(
    std::string_view sessionsRoot, std::string_view filterID, const std::vector<jsonstrict::Value>& items);
[[nodiscard]] std::expected<std::string, errors::Error> writeSelectCandidatesCompact(
    std::string_view sessionsRoot, std::string_view filterID, const std::vector<SelectCandidate>& candidates);

// [{conversationId, matchedBehaviorIds}] from a message-filter `matches`.
[[nodiscard]] jsonstrict::Value selectBehaviorMatches(const jsonstrict::Value* matches);

}  // namespace sellbox::app::chatanalysis
