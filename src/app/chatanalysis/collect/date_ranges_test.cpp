/*
 * Pins the date resolution and the window clamp against a fixed current time, so results do not
 * depend on the day the tests run. The first test covers defaults, trimming and the reason and
 * text of validation errors; the second covers both floors, the cap at the current time and the
 * ways a window can end up empty.
 */
#include "app/chatanalysis/collect/date_ranges.hpp"

#include <gtest/gtest.h>

#include "biztime/dates.hpp"
#include "errors/error.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using namespace std::chrono;
using namespace biztime;

// Starts from CST midnight and adds the clock time, so expected instants are built in the same
// zone as the code under test.
ChatInstant dateRangesTestCST(int y, int m, int d, int h = 0, int mi = 0, int s = 0) {
  return chatCSTMidnight(y, m, d) + hours(h) + minutes(mi) + seconds(s);
}

struct DatesRangeCase {
  const char* start;
  const char* end;
  const char* reason;   // empty: success
  const char* message;  // expected error text
};

TEST(ChatDateRangesTest, ResolutionDefaultsAndValidates) {
  // Noon, not midnight, so the tests can tell a floor that keeps the time of day from one cut to
  // the day.
  const ChatInstant now = dateRangesTestCST(2026, 3, 31, 12);
  auto def = resolveConversationDateRange("  ", "", now);
  ASSERT_TRUE(def) << def.error().Text();
  EXPECT_EQ(def->first, "2026-03-25");
  EXPECT_EQ(def->second, "2026-03-31");
  auto trimmed = resolveConversationDateRange(" 2026-03-01 ", "2026-03-02\n", now);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->first, "2026-03-01");
  EXPECT_EQ(trimmed->second, "2026-03-02");

  // 2026-02-30 has the right shape but is no calendar day, and 2026-3-5 lacks the zero padding;
  // both must fail as format errors.
  const DatesRangeCase cases[] = {
      {"2026-03-01", "", "missing_required_parameter", "--start-date and --end-date are required"},
      {"2026/03/01", "2026-03-05", "invalid_parameter_value", "--start-date must use YYYY-MM-DD"},
      {"2026-02-30", "2026-03-05", "invalid_parameter_value", "--start-date must use YYYY-MM-DD"},
      {"2026-03-01", "2026-3-5", "invalid_parameter_value", "--end-date must use YYYY-MM-DD"},
  };
  for (const DatesRangeCase& c : cases) {
    auto got = resolveConversationDateRange(c.start, c.end, now);
    ASSERT_FALSE(got) << c.start << " " << c.end;
    EXPECT_EQ(got.error().Text(), c.message);
    EXPECT_EQ(got.error().Find()->Reason, c.reason);
  }
  // Called directly, without the trimming step, to show that blanks alone count as missing.
  const errors::Error blanks = validateChatAnalysisDateRange("2026-03-01", "   ");
  ASSERT_TRUE(blanks);
  EXPECT_EQ(errors::ExitCode(blanks), 33);
}

TEST(ChatDateRangesTest, RollingWindowClamp) {
  const ChatInstant now = dateRangesTestCST(2026, 3, 31, 12);
  auto conv = boundConversationWindow("2026-02-20", "2026-03-01", now);
  ASSERT_TRUE(conv) << conv.error().Text();
  // The start moves up from 02-20 to the floor, while the end stays at the last millisecond of its
  // day.
  EXPECT_EQ(conv->from, dateRangesTestCST(2026, 3, 1, 12));
  EXPECT_EQ(conv->to, dateRangesTestCST(2026, 3, 1, 23, 59, 59) + milliseconds(999));

  auto future = boundMessageWindow("2026-03-30", "2026-04-02", now);
  ASSERT_TRUE(future);
  EXPECT_EQ(future->from, dateRangesTestCST(2026, 3, 30));
  EXPECT_EQ(future->to, now);

  // In order: the end falls before the floor of 03-01 12:00, the dates are reversed, and a format
  // error passes through the window function unchanged.
  const DatesRangeCase failures[] = {
      {"2026-02-20", "2026-02-28", "invalid_parameter_value", "IM only supports a rolling recent 30-day window"},
      {"2026-03-05", "2026-03-04", "invalid_parameter_value", "time range is empty after recent 30-day window clamp"},
      {"2026-03-01", "2026/03/02", "invalid_parameter_value", "--end-date must use YYYY-MM-DD"},
  };
  for (const DatesRangeCase& c : failures) {
    auto got = boundConversationWindow(c.start, c.end, now);
    ASSERT_FALSE(got) << c.start;
    EXPECT_EQ(got.error().Text(), c.message);
    EXPECT_EQ(got.error().Find()->Reason, c.reason);
  }
  // The message floor is a day later: the same range ends before it.
  auto msg = boundMessageWindow("2026-02-20", "2026-03-01", now);
  // The message floor is 03-02 12:00 here, past the end of 03-01, although the conversation window
  // accepted these dates above.
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().Text(), "IM only supports a rolling recent 30-day window");
  // Today at exactly midnight: from equals to.
  auto midnight = boundConversationWindow("2026-03-31", "2026-03-31", dateRangesTestCST(2026, 3, 31));
  ASSERT_FALSE(midnight);
  EXPECT_EQ(midnight.error().Text(), "time range is empty after recent 30-day window clamp");
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
