// Date ranges of the chat fetches and their clamp to the messenger's rolling
// recent window (conversations 30 days back, messages 29, never past now).
// All dates and instants are in CST (dates.hpp). Every failure is a
// validation error with reason missing_required_parameter (33) or
// invalid_parameter_value (30).
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "errors/error.hpp"

namespace sellbox::app::chatanalysis {

// from inclusive, to the last instant covered; from < to.
struct ChatTimeWindow {
  std::chrono::system_clock::time_point from;
  std::chrono::system_clock::time_point to;
};

inline constexpr std::string_view kChatWindowBeforeFloorMessage = "IM only supports a rolling recent 30-day window";
inline constexpr std::string_view kChatWindowEmptyMessage = "time range is empty after recent 30-day window clamp";

// now moved back 30 (conversations) or 29 (messages) calendar days.
[[nodiscard]] std::chrono::system_clock::time_point imWindowFloor(std::chrono::system_clock::time_point now);
[[nodiscard]] std::chrono::system_clock::time_point messageSafeWindowFloor(
    std::chrono::system_clock::time_point now);

// Empty error when both texts (trimmed) are present and parse as YYYY-MM-DD.
// The order of the two dates is not checked.
[[nodiscard]] errors::Error validateChatAnalysisDateRange(std::string_view start, std::string_view end);

// (start, end): the seven calendar days ending on now's CST date.
[[nodiscard]] std::pair<std::string, std::string> defaultSevenDayDateRange(
    std::chrono::system_clock::time_point now);

// Trimmed texts; both empty gives the default seven-day range; then validated.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, errors::Error>
resolveConversationDateRange(std::string_view start, std::string_view end,
                                         std::chrono::system_clock::time_point now);

// start date 00:00:00.000 .. end date 23:59:59.999, clamped to [floor, now].
[[nodiscard]] std::expected<ChatTimeWindow, errors::Error> boundRollingWindow(
    std::string_view start, std::string_view end, std::chrono::system_clock::time_point now,
    std::chrono::system_clock::time_point floor, std::string_view beforeFloorMessage, std::string_view emptyMessage);
[[nodiscard]] std::expected<ChatTimeWindow, errors::Error> boundConversationWindow(
    std::string_view start, std::string_view end, std::chrono::system_clock::time_point now);
[[nodiscard]] std::expected<ChatTimeWindow, errors::Error> boundMessageWindow(
    std::string_view start, std::string_view end, std::chrono::system_clock::time_point now);

}  // namespace sellbox::app::chatanalysis
