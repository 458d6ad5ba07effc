/*
 * Turns start and end date texts into checked calendar ranges, and those into instant windows that
 * fit between a rolling floor and the current time. Texts are validated first, then widened to
 * whole days, then clamped, and a window with nothing left is an error. The conversation and
 * message variants share one clamp and differ in the floor they pass. The current time is a
 * parameter throughout, so results depend on the arguments alone.
 */
#include "app/chatanalysis/collect/date_ranges.hpp"

#include "app/chatanalysis/shared/reasons.hpp"
#include "biztime/dates.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

errors::Error rangesValidation(std::string_view reason, std::string_view message) {
  return errors::NewValidation(std::string(message), {errors::WithReason(std::string(reason))});
}

}  // namespace

// The floor keeps the time of day: noon on 2026-03-31 gives noon on 2026-03-01, so the first day
// is covered from noon on.
std::chrono::system_clock::time_point imWindowFloor(std::chrono::system_clock::time_point now) {
  return chatCSTAddDays(now, -30);
}

std::chrono::system_clock::time_point messageSafeWindowFloor(std::chrono::system_clock::time_point now) {
  return chatCSTAddDays(now, -29);
}

errors::Error validateChatAnalysisDateRange(std::string_view start, std::string_view end) {
  // Blank is tested before format, so an absent date is reported as missing and not as malformed.
  if (strutil::Blank(start) || strutil::Blank(end)) {
    return rangesValidation(reasons::kMissingRequiredParameter, "--start-date and --end-date are required");
  }
  // The date parser itself takes no surrounding blanks; callers that accept
  // them trim first (resolveConversationDateRange).
  if (!chatParseCSTDate(start)) return rangesValidation(reasons::kInvalidParameterValue, "--start-date must use YYYY-MM-DD");
  if (!chatParseCSTDate(end)) return rangesValidation(reasons::kInvalidParameterValue, "--end-date must use YYYY-MM-DD");
  return {};
}

std::pair<std::string, std::string> defaultSevenDayDateRange(std::chrono::system_clock::time_point now) {
  // Minus six, because both end dates count: 2026-03-25 to 2026-03-31 is seven days.
  return {chatCSTDateText(chatCSTAddDays(now, -6)), chatCSTDateText(now)};
}

std::expected<std::pair<std::string, std::string>, errors::Error> resolveConversationDateRange(
    std::string_view start, std::string_view end, std::chrono::system_clock::time_point now) {
  std::pair<std::string, std::string> range{strutil::Trim(start), strutil::Trim(end)};
  // One date alone gets no default; it falls through to validation and fails as missing.
  if (range.first.empty() && range.second.empty()) range = defaultSevenDayDateRange(now);
  if (errors::Error err = validateChatAnalysisDateRange(range.first, range.second)) return std::unexpected(err);
  return range;
}

std::expected<ChatTimeWindow, errors::Error> boundRollingWindow(
    std::string_view start, std::string_view end, std::chrono::system_clock::time_point now,
    std::chrono::system_clock::time_point floor, std::string_view beforeFloorMessage, std::string_view emptyMessage) {
  // Must come first: the parsed dates are dereferenced below without a check.
  if (errors::Error err = validateChatAnalysisDateRange(start, end)) return std::unexpected(err);
  const ChatInstant startAt = *chatParseCSTDate(start);
  // The end date's last millisecond: the tools take millisecond bounds.
  const ChatInstant endAt =
      chatCSTAddDays(*chatParseCSTDate(end), 1) - std::chrono::milliseconds(1);
  // Tested on the unclamped end, so a range wholly before the floor gets its own message instead
  // of the empty-window one.
  if (endAt < floor) return std::unexpected(rangesValidation(reasons::kInvalidParameterValue, beforeFloorMessage));
  ChatTimeWindow window{startAt < floor ? floor : startAt, endAt > now ? now : endAt};
  // Strict, so reversed dates, a start in the future and a zero-length window end in the error
  // below.
  if (window.from < window.to) return window;
  return std::unexpected(rangesValidation(reasons::kInvalidParameterValue, emptyMessage));
}

std::expected<ChatTimeWindow, errors::Error> boundConversationWindow(
    std::string_view start, std::string_view end, std::chrono::system_clock::time_point now) {
  return boundRollingWindow(start, end, now, imWindowFloor(now), kChatWindowBeforeFloorMessage,
                                        kChatWindowEmptyMessage);
}

std::expected<ChatTimeWindow, errors::Error> boundMessageWindow(
    std::string_view start, std::string_view end, std::chrono::system_clock::time_point now) {
  return boundRollingWindow(start, end, now, messageSafeWindowFloor(now),
                                        kChatWindowBeforeFloorMessage, kChatWindowEmptyMessage);
}

}  // namespace sellbox::app::chatanalysis
