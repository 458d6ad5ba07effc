// Message collection of a conversation file: the direct run that the
// fetch-messages command, the all-pending runner and the background worker
// share, plus its per-conversation fetch and small helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/chatanalysis/collect/fetch_conversations.hpp"
#include "app/chatanalysis/shared/fwd.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

// Filled from the fetch-messages flags; drives every mode of that command.
struct FetchMessagesOptions {
  std::string InputFile;
  std::string OutputDir = "data";
  bool OutputDirChanged = false;
  // Zero means the system clock.
  std::chrono::system_clock::time_point Now{};
  int MaxParallel = 16;
  double MaxRunSeconds = 0;
  std::string ResumeManifest;
  int Part = 0;
  int ChunkSize = 20;
  bool RenderCompact = true;
  std::string ConversationOut;
  std::string BuyerFilterID;
  bool GenerateSidecars = true;
  bool AllPending = false;
  bool Background = false;
  std::string JobStatus;
  bool BackgroundWorker = false;
  std::string JobFile;
  std::string JobResultFile;
};

// The direct collection of one input file. The result is the command's
// `data` object (a collection result or, for a large input, a split result).
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> fetchMessages(const Executor& executor,
                                                                        const FetchMessagesOptions& options);

// The same with the tool call and cancellation context given directly.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> fetchMessagesWithTool(
    const ToolCall& call, const ctx::Context& context, const FetchMessagesOptions& options);

// One conversation; std::nullopt (no error) when the window holds no message.
[[nodiscard]] std::expected<std::optional<jsonstrict::Value>, errors::Error> fetchMessagesForConversation(
    const ToolCall& call, const jsonstrict::Value& conversation,
    std::chrono::system_clock::time_point windowStart, std::chrono::system_clock::time_point windowEnd,
    const std::string& checkpointDir);

// Inclusive (from ms, to ms) slices covering [start, end] in time order.
[[nodiscard]] std::vector<std::pair<std::int64_t, std::int64_t>> splitTimeRangeMS(
    std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end, int n);

[[nodiscard]] jsonstrict::Value messageFailure(const jsonstrict::Value& conversation, const std::string& errorType,
                                                        const std::string& errorText);

// meta.part and meta.totalParts both integers greater than 0.
// The .temp_msgs checkpoint file name of a conversation for that window.
[[nodiscard]] std::string messageCheckpointName(const jsonstrict::Value& conversation,
                                                            std::chrono::system_clock::time_point windowStart,
                                                            std::chrono::system_clock::time_point windowEnd);

[[nodiscard]] bool isConversationPart(const jsonstrict::Value& document);

}  // namespace sellbox::app::chatanalysis
