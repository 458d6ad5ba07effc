// The "select-buyers" command of the chat-analysis group: one verified Ready
// dataset and a buyer selection request in, sealed selection documents (or
// a no_match / ambiguous result) out.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/chatanalysis/shared/fwd.hpp"
#include "app/chatanalysis/selection/select_buyers_schema.hpp"
#include "cobracmd/command.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

struct SelectBuyersOptions {
  std::string ReadyManifestFile;
  std::string ReadyToken;
  std::string RequestFile;
  std::string OutputDir;
};

// Result key holding the skipped exact ids ({conversationId, reason}) for
// in-process callers; selectBuyers removes it.
inline constexpr std::string_view kSelectInternalSkippedKey = "_internalExactConversationSkippedItems";

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisSelectBuyersCommand();

// Reads the request file, runs the selection, drops the internal key.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> selectBuyers(
    std::string_view readyManifestFile, std::string_view readyToken, std::string_view requestFile,
    std::string_view outputDir);

// Validates the request and runs the selection (the reply side calls this
// in process); the result keeps the internal skip list.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> selectBuyersWithRequest(
    std::string_view readyManifestFile, std::string_view readyToken, std::string_view outputDir,
    std::int64_t schemaVersion, std::string_view description, std::string_view selectionMode,
    std::optional<SelectConversationCriteria> conversation,
    std::optional<SelectMessageBehavior> messageBehavior);

// The result of an unsealed outcome (no_match, ambiguous).
[[nodiscard]] jsonstrict::Value selectTerminalPayload(std::string_view status, std::string_view filterID,
                                                                  std::string_view description,
                                                                  std::string_view selectionMode, bool behaviorApplied,
                                                                  const ReadyDataset& dataset,
                                                                  std::int64_t conversationMatchedCount,
                                                                  std::int64_t behaviorMatchedCount);

// The agent-facing projection of a result.
[[nodiscard]] jsonstrict::Value publicSelectBuyersPayload(const jsonstrict::Value& result);

}  // namespace sellbox::app::chatanalysis
