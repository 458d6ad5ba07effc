// Conversation snapshot reuse: when a stored snapshot covers a window, and the
// records it answers with.
#include "chatdownload/snapshot_reuse.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "jsonstrict/json.hpp"
#include "strutil/rfc3339.hpp"

namespace sellbox::chatdownload {
namespace {

using namespace std::chrono;

SnapshotInstant instant(const std::string& text) {
  auto p = strutil::ParseRFC3339(text).value();
  return SnapshotInstant(seconds(p.UnixSeconds));
}

TEST(SnapshotReuse, SnapshotFreshnessAndCoverage) {
  // 11:00 in UTC+08:00 on 2024-05-03.
  const SnapshotInstant now = instant("2024-05-03T11:00:00+08:00");
  const SnapshotInstant rangeStart = instant("2024-05-01T00:00:00+08:00");
  const SnapshotInstant reqEnd = instant("2024-05-03T10:59:00+08:00");
  const SnapshotInstant storedEnd = instant("2024-05-03T10:15:00+08:00");
  const std::string fresh = "2024-05-03T10:20:00+08:00";  // 40 minutes old
  const std::string stale = "2024-05-03T09:59:00+08:00";  // 61 minutes old
  EXPECT_TRUE(conversationSnapshotCovers(rangeStart, storedEnd, rangeStart, reqEnd, fresh, now));
  EXPECT_FALSE(conversationSnapshotCovers(rangeStart, storedEnd, rangeStart, reqEnd, stale, now));
  EXPECT_FALSE(conversationSnapshotCovers(rangeStart, instant("2024-05-03T09:59:00+08:00"), rangeStart, reqEnd, fresh, now));
  EXPECT_FALSE(conversationSnapshotCovers(rangeStart, storedEnd, rangeStart, reqEnd, "not a time", now));
  // Starting later than requested never covers.
  EXPECT_FALSE(conversationSnapshotCovers(rangeStart + hours(1), reqEnd, rangeStart, reqEnd, fresh, now));
  // Covering today's data still needs freshness.
  EXPECT_FALSE(conversationSnapshotCovers(rangeStart, reqEnd + hours(1), rangeStart, reqEnd, stale, now));
  // A window closed by today's midnight needs none.
  const SnapshotInstant midnight = instant("2024-05-03T00:00:00+08:00");
  EXPECT_TRUE(conversationSnapshotCovers(rangeStart, midnight, rangeStart, midnight - hours(2), "", now));
}

TEST(SnapshotReuse, RecordsFilteredByWindowAndSorted) {
  auto parsed = jsonstrict::Decode(R"([
    {"conversationId":"c3","latestMessage":{"sentAt":"2024-05-01T10:00:00.5+08:00"}},
    {"conversationId":"c1","latestMessage":{"sentAt":"2024-05-02T00:00:00+08:00"}},
    {"conversationId":"c2","latestMessage":{"sentAt":"2024-04-30T23:59:59+08:00"}},
    {"conversationId":"c4","latestMessage":{"sentAt":"yesterday"}},
    {"conversationId":"c5","latestMessage":{}},
    {"conversationId":"c6"},
    {"conversationId":"c0","latestMessage":{"sentAt":"2024-05-01T00:00:00+08:00"}}
  ])");
  ASSERT_TRUE(parsed.has_value());
  std::vector<jsonstrict::Value> records(parsed->begin(), parsed->end());
  auto kept = filterConversationRecordsByWindow(records, instant("2024-05-01T00:00:00+08:00"),
                                                instant("2024-05-02T00:00:00+08:00"));
  auto sorted = sortReusedConversationRecords(kept);
  ASSERT_TRUE(sorted.has_value());
  ASSERT_EQ(sorted->size(), 2u);
  EXPECT_EQ((*sorted)[0]["conversationId"], "c0");
  EXPECT_EQ((*sorted)[1]["conversationId"], "c3");
  EXPECT_FALSE(sortReusedConversationRecords({jsonstrict::Value{{"conversationId", 7}}}).has_value());
}

}  // namespace
}  // namespace sellbox::chatdownload
