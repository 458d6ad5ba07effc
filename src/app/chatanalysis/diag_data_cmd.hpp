// `sellbox workflow chat-analysis collect-diag-data`: seven days of chat
// service diagnostics, aggregated into diag_data.json.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/chatanalysis/collect/fetch_conversations.hpp"
#include "app/chatanalysis/shared/fwd.hpp"
#include "app/frame/fwd.hpp"
#include "cache/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "executor/fwd.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisCollectDiagDataCommand(
    std::shared_ptr<cache::Store> store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner);

// The diagnostic services publish a day two days late and answer only for
// whole seven-day windows. Start defaults to six days before the end. Gives
// the CST midnights of both ends, or a validation error.
[[nodiscard]] std::expected<std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>,
                            errors::Error>
validateDiagWindow(std::string_view start, std::string_view end, std::chrono::system_clock::time_point now);

// Every day from start to end inclusive as YYYY-MM-DD; empty when either
// does not parse or start is after end.
[[nodiscard]] std::vector<std::string> dateRange(std::string_view start, std::string_view end);

// Compact JSON with sorted keys and <>& escaped, as 40 lower-case hex digits
// of its SHA-1.
[[nodiscard]] std::string sha1JSON(const jsonstrict::Value& value);

// Whether a tool failure means that the service holds no data for the query.
[[nodiscard]] bool isNoDataError(const errors::Error& err);

// The call summary of a failed call: {tool, params, status, recordCount 0,
// errorMsg}.
[[nodiscard]] jsonstrict::Value diagErrorSummary(std::string_view label, const jsonstrict::Value& params,
                                                             const errors::Error& err);

// All 23 calls one after another, then diag_data.json in `outputDir`.
// Tool failures only mark the run partial; directory and write failures
// are the errors. Gives the result payload.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> collectDiagData(const Executor& executor,
                                                                             std::string_view start,
                                                                             std::string_view end,
                                                                             std::string_view outputDir);
// The same with any tool call and a given clock (for generatedAt).
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> collectDiagDataWithTool(
    const ToolCall& call, std::string_view start, std::string_view end, std::string_view outputDir,
    std::chrono::system_clock::time_point now);

}  // namespace sellbox::app::chatanalysis
