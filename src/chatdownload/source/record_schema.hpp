// The closed schema of chat records (Conversation and Message records)
// checked before records become part of a stored chat object.
//
// Every failure wraps objectcontract::ErrInvalidObjectContract(). Pure.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/logicalkey.hpp"
#include "errors/error.hpp"

namespace sellbox::chatdownload {

// The object store's resource limits plus the chat limits.
struct ChatResourceLimits {
  objectcontract::ResourceLimits Store;
  std::int64_t MaxMessagesPerRecord = 0;
  std::int64_t MaxMessagesTotal = 0;
  std::int64_t MaxChatLinks = 0;
  std::int64_t MaxChatLinkURLBytes = 0;
};

// Store defaults, then 10000 messages per record, 100000 per object,
// 10000 chat links, 4096 bytes per chat link URL.
[[nodiscard]] ChatResourceLimits chatResourceLimits();

// The records (JSON array bytes) of one object of `kind` ("conversation" or
// "message") against the object's window and the limits.
[[nodiscard]] std::expected<void, errors::Error> validateChatRecords(
    std::string_view kind, std::string_view records, const objectcontract::ObjectWindow& window,
    const ChatResourceLimits& limits);

// The same checks over records that are each one element of such an array,
// as the writer of the array gives them (valid JSON): they are decoded one
// at a time, so the tree of a whole object is never held.
[[nodiscard]] std::expected<void, errors::Error> validateChatRecordElements(
    std::string_view kind, std::span<const std::string_view> records, const objectcontract::ObjectWindow& window,
    const ChatResourceLimits& limits);

}  // namespace sellbox::chatdownload
