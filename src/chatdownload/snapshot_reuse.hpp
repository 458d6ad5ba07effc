// Conversation snapshot reuse: whether a stored conversation object may
// answer a requested window, and the reuser that answers a conversation item
// from the store instead of the source.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chatdownload/source/remote_source.hpp"
#include "errors/error.hpp"
#include "jobruntime/store_names.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::chatdownload {

using SnapshotInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

// Whether a stored conversation snapshot over [storedStart, storedEnd) may
// answer the requested window at `now` (freshness of today's data by
// `observedThrough`).
[[nodiscard]] bool conversationSnapshotCovers(SnapshotInstant storedStart, SnapshotInstant storedEnd,
                                              SnapshotInstant requestedStart, SnapshotInstant requestedEnd,
                                              std::string_view observedThrough, SnapshotInstant now);

// Records whose latestMessage.sentAt lies in [start, end); others dropped.
[[nodiscard]] std::vector<jsonstrict::Value> filterConversationRecordsByWindow(
    const std::vector<jsonstrict::Value>& records, SnapshotInstant start, SnapshotInstant end);
// Stable sort by conversationId (byte order); every record must be an
// object with a string conversationId.
[[nodiscard]] std::expected<std::vector<jsonstrict::Value>, errors::Error> sortReusedConversationRecords(
    std::vector<jsonstrict::Value> records);

// Answers a conversation item from the first stored conversation object of
// its account that covers the window and is fresh enough; `now` reads the
// wall clock (empty = system clock). Never fails: unusable objects are
// passed over.
[[nodiscard]] ConversationSnapshotReuser newConversationSnapshotReuser(
    std::string domain, std::shared_ptr<jobruntime::DurableObjectStore> store,
    std::function<SnapshotInstant()> now = {});

}  // namespace sellbox::chatdownload
