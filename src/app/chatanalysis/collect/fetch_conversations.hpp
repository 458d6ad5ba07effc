// Conversation-list collection of seller accounts into conversations_<scope>.json
// (the `fetch-conversations` command and its building blocks).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/chatanalysis/shared/fwd.hpp"
#include "app/frame/fwd.hpp"
#include "cache/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "executor/fwd.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

struct FetchConversationsOptions {
  std::vector<std::string> AccountIDs;
  std::string StartDate;
  std::string EndDate;
  std::string OutputDir = "data";
  // Zero means the system clock.
  std::chrono::system_clock::time_point Now{};
  int MaxParallel = 8;
  int MaxPages = 75;
  bool GenerateSidecars = false;
};

// One tool call by dotted command path: the executor's runTool in a run,
// a stand-in in tests.
using ToolCall =
    std::function<std::expected<jsonstrict::Value, errors::Error>(std::string_view path, const jsonstrict::Value& params)>;
[[nodiscard]] ToolCall executorToolCall(const Executor& executor);

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisFetchConversationsCommand(
    std::shared_ptr<cache::Store> store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner);

// Flag values followed by the all-digit tokens of the positional arguments.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> mergeAccountIDArgs(
    const std::vector<std::string>& flagValues, const std::vector<std::string>& args);

// Comma-split, trimmed, blanks dropped, order kept.
[[nodiscard]] std::vector<std::string> parseAccounts(const std::vector<std::string>& values);

// The whole collection; the result is the command's `data` object.
// `whileFlushing`, when given, is run once every call has been made, while
// the output file's bytes are being flushed: work the caller has left that
// needs no call (letting the catalog go) is done in that wait.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> fetchConversations(
    const Executor& executor, const FetchConversationsOptions& options,
    const std::function<void()>& whileFlushing = {});
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> fetchConversationsWithTool(
    const ToolCall& call, const FetchConversationsOptions& options,
    const std::function<void()>& whileFlushing = {});

// One account, from its checkpoint when that matches the window.
[[nodiscard]] std::expected<std::vector<jsonstrict::Value>, errors::Error> fetchConversationsForAccount(
    const ToolCall& call, const std::string& accountID, std::chrono::system_clock::time_point windowStart,
    std::chrono::system_clock::time_point windowEnd, int pageLimit, const std::string& checkpointDir,
    std::chrono::system_clock::time_point now);

// The checkpoint form of a window bound: RFC 3339 in +08:00 with up to nine
// fractional digits, trailing zeros dropped.
[[nodiscard]] std::string checkpointTime(std::chrono::system_clock::time_point t);

// The page's nextTimeStamp when it moves the cursor back inside the window
// and was not used yet.
[[nodiscard]] bool nextConversationCursor(const jsonstrict::Value& page, std::int64_t cursorMS,
                                                      std::int64_t windowStartMS, const std::set<std::int64_t>& used,
                                                      std::int64_t& next);

[[nodiscard]] bool hasExplicitEmptyLatestMessageTimestamp(const jsonstrict::Value& item);

[[nodiscard]] errors::Error validateConversationStringFields(const jsonstrict::Value& item);

[[nodiscard]] bool conversationCheckpointMatches(const jsonstrict::Value& checkpoint,
                                                             const std::string& accountID,
                                                             std::chrono::system_clock::time_point windowStart,
                                                             std::chrono::system_clock::time_point windowEnd);

}  // namespace sellbox::app::chatanalysis
