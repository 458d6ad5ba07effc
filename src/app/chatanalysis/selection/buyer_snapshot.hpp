// The per-buyer snapshot of one filter run: <filter-run dir>/buyers/<buyer>/
// with .runtime/conversations.json, .runtime/messages.json and their compact
// renderings. A snapshot is built whole in a ".buyers-stage-" sibling and
// swapped in by renames, so readers see the old snapshot or the new one and
// a failed run leaves the old one in place.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/chatanalysis/shared/fwd.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

inline constexpr std::string_view kChatBuyersDirName = "buyers";
inline constexpr std::string_view kChatBuyersStagePrefix = ".buyers-stage-";

// Inputs of one materialisation; every check has already passed.
struct BuyerSnapshotInput {
  std::string filterRunDir;      // absolute <sessions root>/<filter id>
  std::string filterID;
  std::string conversationFile;  // absolute
  const jsonstrict::Value* conversationMeta = nullptr;  // the conversation file's meta, when it has one
  const std::vector<jsonstrict::Value>* conversations = nullptr;  // canonical final conversations
  const jsonstrict::Value* messageDocument = nullptr;  // none without a message source
  std::string messageFile;                             // absolute; empty for Ready input or none
  const ReadyDataset* ready = nullptr;
};

// Final paths (under buyers/), per buyer in ascending folder-name order.
struct BuyerSnapshotResult {
  std::vector<std::string> buyers;
  std::vector<std::string> conversationFiles;
  std::vector<std::string> conversationCompactFiles;
  std::vector<std::string> messageFiles;         // empty without a message source
  std::vector<std::string> messageCompactFiles;  // empty without a message source
};

[[nodiscard]] std::expected<BuyerSnapshotResult, errors::Error> materializeBuyerSnapshot(
    const BuyerSnapshotInput& input);

// Object elements of document[key] (a list) by their non-empty conversationId
// text, in document order; anything else gives an empty map.
[[nodiscard]] std::map<std::string, std::vector<jsonstrict::Value>> groupByConversationID(
    const jsonstrict::Value* document, std::string_view key);

// Moves an existing `buyersDir` to a ".buyers-backup-<ns>" sibling, renames
// `stageDir` to `buyersDir` (restoring the backup when that fails), then
// removes the backup.
[[nodiscard]] std::expected<void, errors::Error> replaceBuyerSnapshot(std::string_view stageDir,
                                                                                 std::string_view buyersDir);

}  // namespace sellbox::app::chatanalysis
