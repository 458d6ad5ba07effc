// Small services of the conversation filtering and buyer selection that the
// collection, rendering and silence commands already need: a conversation's
// activity time, the sender role of a message, the message file name of a
// filtered conversation file (declared in values.hpp) and the buyer silence classification.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <initializer_list>
#include <utility>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

// The one "invalid Source contract" error value; failures wrap it so that
// callers recognise them by identity (chatIsInvalidSourceContract).
[[nodiscard]] errors::Error chatErrInvalidSourceContract();
[[nodiscard]] bool chatIsInvalidSourceContract(const errors::Error& err);

// The conversation's activity time: the first non-blank of
// latestMessageTimestamp; latestMessage.timestamp/sendTime/sentAt/time;
// conversationModifyTime, lastActiveTime, lastMessageTime, lastMsgTime,
// modifyTime, gmtModified, read as positive epoch milliseconds, RFC 3339, or
// "YYYY-MM-DD HH:MM[:SS]" in CST. Errors wrap chatErrInvalidSourceContract().
[[nodiscard]] std::expected<std::chrono::system_clock::time_point, errors::Error>
conversationSourceTime(const jsonstrict::Value& conversation);

// The first key whose value is present: not null and not blank as text.
[[nodiscard]] std::optional<std::pair<std::string, const jsonstrict::Value*>> firstSourceTimeValue(
    const jsonstrict::Value& object, std::initializer_list<std::string_view> keys);

// One time value: positive epoch milliseconds (an integer, an integral
// float, a base-10 integer literal or digits text), RFC 3339 with an offset,
// or "YYYY-MM-DD HH:MM[:SS]" in CST. The error names `name` and wraps
// chatErrInvalidSourceContract().
[[nodiscard]] std::expected<std::chrono::system_clock::time_point, errors::Error> parseSourceTime(
    const jsonstrict::Value& value, std::string_view name);

// "buyer", "seller" or "unknown" from the first of from, senderRole, sender
// that names a side (self/seller/supplier, buyer/contact/customer).
[[nodiscard]] std::string resolveMessageFilterSender(const jsonstrict::Value& message);

// chatAnalysisConvFilterMessageNameFromConversation is declared in values.hpp.

struct ChatSilence {
  std::chrono::system_clock::time_point now;
  std::chrono::system_clock::time_point buyerTime;
  std::string level;     // active, light, medium, heavy, dormant
  std::string label;     // the Chinese label of the level
  std::string scenario;  // deal-assist or activate-marketing
  double hours = 0;      // negative when the buyer time lies in the future
  double days = 0;
};

// Classifies the silence since the buyer's last message (epoch ms); the
// bounds 12 h, 3, 7 and 30 days are inclusive. Never fails.
[[nodiscard]] ChatSilence CalculateSilence(std::int64_t buyerLastMsgMillis, std::chrono::system_clock::time_point now);

}  // namespace sellbox::app::chatanalysis
