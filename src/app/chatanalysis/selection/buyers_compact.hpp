// The buyers overview that select-buyers writes for the agent
// (buyers.compact.md): one row per selected buyer, then, when message
// behaviours were requested, up to three buyer messages per buyer showing
// the matched behaviours.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include <nlohmann/json.hpp>

#include "app/chatanalysis/shared/fwd.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

struct BuyerCompactEvidence {
  std::string ConversationID;
  jsonstrict::Value Time;  // the message's time value as the document has it
  std::vector<std::string> BehaviorIDs;  // sorted
  std::string Text;
};

struct BuyerCompactGroup {
  std::string Key;
  std::string ContactName;
  std::string ContactZelID;
  std::set<std::string> Countries;
  std::set<std::string> ContactLevels;
  std::set<std::string> SellerZelIDs;
  std::vector<std::string> ConversationIDs;
  std::int64_t UnreadCount = 0;
  std::string LastActive;
  std::set<std::string> BehaviorIDs;
  std::vector<BuyerCompactEvidence> Evidence;  // at most 3
};

// `request` is the normalised select-buyers request as JSON (only
// `description` and `messageBehavior` are read); `matchResult` is the
// behaviour match result ({"matches":[{conversationId, matchedKeywords}]}),
// nullptr without behaviours. Fails only when the behaviour selection cannot
// be resolved.
[[nodiscard]] std::expected<std::vector<BuyerCompactGroup>, errors::Error>
buildBuyerCompactGroups(const jsonstrict::Value& request, const std::vector<jsonstrict::Value>& selected,
                                    const jsonstrict::Value* matchResult, const ReadyDataset& dataset);

// `payload` is the select-buyers payload at that moment.
[[nodiscard]] std::string renderBuyersCompact(const jsonstrict::Value& request,
                                                          const std::vector<BuyerCompactGroup>& groups,
                                                          const jsonstrict::Value& payload);

// Writes <dir>/buyers.compact.md (mode 0600) and returns its path; nothing is
// written on failure.
[[nodiscard]] std::expected<std::string, errors::Error> writeBuyersCompact(
    std::string_view dir, const jsonstrict::Value& request, const std::vector<jsonstrict::Value>& selected,
    const jsonstrict::Value* matchResult, const jsonstrict::Value& payload, const ReadyDataset& dataset);

// The sorted ids of the selected behaviours that the conversation matched
// and whose keywords occur in this message.
[[nodiscard]] std::vector<std::string> buyerCompactMessageBehaviors(
    const jsonstrict::Value& message, const std::vector<const MessageBehavior*>& behaviors,
    const std::set<std::string>& matched);

// content (when present) else text; white space collapsed; at most 360 code
// points (357 and "..." when longer).
[[nodiscard]] std::string buyerCompactMessageText(const jsonstrict::Value& message);

// Members in byte order joined by ", "; "—" when empty.
[[nodiscard]] std::string buyerCompactDisplaySet(const std::set<std::string>& values);

}  // namespace sellbox::app::chatanalysis
