#include "app/chatanalysis/shared/conversation_filter_support.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "biztime/dates.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/test_support.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

using jsonstrict::testing::MustDecode;

using namespace std::chrono;

TEST(ChatConversationSourceTimeTest, FirstNonBlankKeyDecidesInEveryForm) {
  const ChatInstant ms = chatInstantFromUnixMillis(1767225600000);  // 2026-01-01 08:00 CST
  struct Case {
    const char* json;
    ChatInstant want;
  } cases[] = {
      {R"({"latestMessageTimestamp": 1767225600000, "lastActiveTime": 5})", ms},
      {R"({"latestMessageTimestamp": "  ", "latestMessage": {"sendTime": "1767225600000"}})", ms},
      {R"({"latestMessage": "not an object", "gmtModified": 1767225600000.0})", ms},
      {R"({"conversationModifyTime": "2026-01-01T00:00:00Z"})", ms},
      {R"({"lastMsgTime": "2026-01-01T08:00:00.5+08:00"})", ms + milliseconds(500)},
      {R"({"modifyTime": "2026-01-01 08:00:00"})", ms},
      {R"({"modifyTime": "2026-01-01 08:00"})", ms},
  };
  for (const Case& c : cases) {
    auto got = conversationSourceTime(MustDecode(c.json));
    ASSERT_TRUE(got) << c.json << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

TEST(ChatConversationSourceTimeTest, FailuresWrapTheSourceContractError) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"({"latestMessage": {"time": "yesterday"}, "lastActiveTime": 1767225600000})",
       "invalid Source contract: latestMessage.time must be a positive timestamp or supported time string"},
      {R"({"lastActiveTime": 9223372036854775807})",
       "invalid Source contract: lastActiveTime must be a positive timestamp or supported time string"},
      {R"({"lastActiveTime": -5})",
       "invalid Source contract: lastActiveTime must be a positive timestamp or supported time string"},
      {R"({"lastActiveTime": "2026-02-30 10:00"})",
       "invalid Source contract: lastActiveTime must be a positive timestamp or supported time string"},
      {R"({"conversationId": "c1", "lastActiveTime": null})",
       "invalid Source contract: conversation has no parseable activity time"},
  };
  for (const Case& c : cases) {
    auto got = conversationSourceTime(MustDecode(c.json));
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_TRUE(chatIsInvalidSourceContract(got.error()));
  }
  EXPECT_FALSE(chatIsInvalidSourceContract(errors::New("invalid Source contract")));
}

TEST(ChatMessageSenderTest, FirstFieldNamingASideWins) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"from": " Self ", "senderRole": "buyer"})", "seller"},
      {R"({"from": "system", "senderRole": "CUSTOMER"})", "buyer"},
      {R"({"sender": "supplier"})", "seller"},
      {R"({"sender": "contact"})", "buyer"},
      {R"({"from": "bot", "sender": 3})", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolveMessageFilterSender(MustDecode(c.json)), c.want) << c.json;
}

TEST(ChatSilenceTest, LevelBoundsAreInclusive) {
  const ChatInstant now = chatCSTMidnight(2026, 3, 31) + hours(12);
  const std::int64_t nowMs = chatUnixMillis(now);
  constexpr std::int64_t hour = 3600000, day = 24 * hour;
  struct Case {
    std::int64_t ago;
    const char* level;
  } cases[] = {
      {12 * hour, "active"},  {12 * hour + 1, "light"}, {3 * day, "light"},       {3 * day + 1, "medium"},
      {7 * day, "medium"},    {7 * day + 1, "heavy"},   {30 * day, "heavy"},      {30 * day + 1, "dormant"},
      {-5 * hour, "active"},  {nowMs - 1767225600, "dormant"},  // seconds taken as milliseconds
  };
  for (const Case& c : cases) {
    const ChatSilence s = CalculateSilence(nowMs - c.ago, now);
    EXPECT_EQ(s.level, c.level) << c.ago;
    EXPECT_EQ(s.scenario, s.level == "active" ? "deal-assist" : "activate-marketing");
  }
  const ChatSilence future = CalculateSilence(nowMs + 5 * hour, now);
  EXPECT_DOUBLE_EQ(future.hours, -5);
  EXPECT_EQ(future.label, "活跃（≤12h）");
  EXPECT_EQ(CalculateSilence(nowMs - 8 * day, now).label, "重度沉寂（7~30天）");
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
