#include "chatdownload/analysis_plan_keys.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "chatdownload/test_support.hpp"
#include "errors/error.hpp"

namespace sellbox::chatdownload {
namespace {

using namespace std::chrono_literals;
namespace apktoc = objectcontract;

// A China Standard Time wall clock instant.
Instant apktCST(int y, unsigned m, unsigned d, std::chrono::nanoseconds timeOfDay = {}) {
  return Instant(std::chrono::sys_days(std::chrono::year(y) / m / d)) - 8h + timeOfDay;
}

Request apktRequest(std::vector<std::string> accounts = {"1001"}, std::string start = "2026-08-05",
                    std::string end = "2026-08-11", bool messages = true) {
  return downloadtest::RunRequest("req-1", std::move(accounts), std::move(start), std::move(end), messages);
}

std::vector<std::string> apktKeys(const jobruntime::AnalysisPlan& plan) {
  std::vector<std::string> keys;
  for (const auto& item : plan.Items) keys.push_back(item.LogicalKey.String());
  return keys;
}

std::string apktMessage(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  return s != nullptr ? s->Message : err.Text();
}

TEST(ApktPlan, OpenTailAndFullDays) {
  auto plan = BuildAnalysisPlan(apktCST(2026, 8, 11, 14h + 35min + 20s + 750ms), apktRequest());
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ(plan->SchemaVersion, 1);
  EXPECT_EQ(plan->AnalysisRequestID, "req-1");
  EXPECT_EQ(apktKeys(*plan), (std::vector<std::string>{
                                 "conversation/ulvo/1001/20260805_2026081114",
                                 "message/ulvo/1001/20260805",
                                 "message/ulvo/1001/20260806",
                                 "message/ulvo/1001/20260807",
                                 "message/ulvo/1001/20260808",
                                 "message/ulvo/1001/20260809",
                                 "message/ulvo/1001/20260810",
                                 "message/ulvo/1001/20260811_2026081114",
                             }));
  EXPECT_EQ(plan->Items[0].Window, (apktoc::ObjectWindow{"2026-08-05T00:00:00+08:00", "2026-08-11T14:35:20+08:00"}));
  EXPECT_EQ(plan->Items[1].Window, (apktoc::ObjectWindow{"2026-08-05T00:00:00+08:00", "2026-08-06T00:00:00+08:00"}));
  EXPECT_EQ(plan->Items[7].Window, (apktoc::ObjectWindow{"2026-08-11T00:00:00+08:00", "2026-08-11T14:35:20+08:00"}));
  for (const auto& item : plan->Items) EXPECT_FALSE(item.ExpectedConversationIDsFromLogicalKey.has_value());
}

TEST(ApktPlan, ShapesByCutoffAndRequest) {
  struct Case {
    const char* name;
    Instant cutoff;
    Request request;
    std::size_t items;
    std::string conversationKey;
  };
  std::vector<Case> cases = {
      {"cutoff at midnight", apktCST(2026, 8, 11), apktRequest(), 7, "conversation/ulvo/1001/20260805_20260810"},
      {"no messages", apktCST(2026, 8, 11, 14h), apktRequest({"1001"}, "2026-08-05", "2026-08-11", false), 1,
       "conversation/ulvo/1001/20260805_2026081114"},
      {"end before today", apktCST(2026, 8, 11, 9h), apktRequest({"1001"}, "2026-08-05", "2026-08-10"), 7,
       "conversation/ulvo/1001/20260805_2026081109"},
      {"two accounts sorted", apktCST(2026, 8, 11, 9h), apktRequest({"2002", "1001"}, "2026-08-11", "2026-08-11"), 4,
       "conversation/ulvo/1001/20260811_2026081109"},
  };
  for (const auto& c : cases) {
    auto plan = BuildAnalysisPlan(c.cutoff, c.request);
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().Text();
    EXPECT_EQ(plan->Items.size(), c.items) << c.name;
    EXPECT_EQ(plan->Items[0].LogicalKey.String(), c.conversationKey) << c.name;
    EXPECT_EQ(analysisPlanItemCount(*parseAnalysisDate(c.request.TimeRange.StartDate),
                                    *parseAnalysisDate(c.request.TimeRange.EndDate), c.cutoff, c.request),
              static_cast<std::int64_t>(c.items))
        << c.name;
  }
}

TEST(ApktPlan, Failures) {
  std::vector<std::string> forty, thirtyNine;
  for (int i = 0; i < 40; ++i) forty.push_back(std::to_string(1000 + i));
  thirtyNine.assign(forty.begin(), forty.end() - 1);
  const Instant cutoff = apktCST(2026, 8, 11, 10h);
  struct Case {
    const char* name;
    Instant cutoff;
    Request request;
    std::string message;
  };
  std::vector<Case> cases = {
      {"zero cutoff", Instant{}, apktRequest(), "storage planning cutoff is required"},
      {"invalid request", cutoff, apktRequest({"1001"}, "2026-08-05", "2026-08-12"),
       "timeRange.endDate must not be in the future"},
      {"91 days", cutoff, apktRequest({"1001"}, "2026-05-13", "2026-08-11"),
       "timeRange spans 91 days but the maximum allowed is 90 days"},
      {"item limit", cutoff, apktRequest(forty, "2026-05-14", "2026-08-11"),
       "request expands beyond the 3600-item AnalysisPlan safety limit"},
      {"empty at cutoff", apktCST(2026, 8, 11), apktRequest({"1001"}, "2026-08-11", "2026-08-11"),
       "storage conversation window is empty at planning cutoff"},
  };
  for (const auto& c : cases) {
    auto plan = BuildAnalysisPlan(c.cutoff, c.request);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(apktMessage(plan.error()), c.message) << c.name;
  }
  auto big = BuildAnalysisPlan(cutoff, apktRequest(forty, "2026-05-14", "2026-08-11"));
  EXPECT_EQ(errors::ExitCode(big.error()), 30);
  // 90 days pass; 39 accounts x 91 items stay below the limit.
  auto ok = BuildAnalysisPlan(cutoff, apktRequest(thirtyNine, "2026-05-14", "2026-08-11"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Items.size(), 3549u);
}

TEST(ApktPlan, SameStaticRequest) {
  auto build = [](Instant cutoff, Request r) {
    auto plan = BuildAnalysisPlan(cutoff, r);
    EXPECT_TRUE(plan) << plan.error().Text();
    return *plan;
  };
  const auto base = build(apktCST(2026, 8, 11, 9h), apktRequest({"1001", "2002"}));
  EXPECT_TRUE(SameStaticRequest(base, build(apktCST(2026, 8, 11, 18h), apktRequest({"1001", "2002"}))));
  EXPECT_TRUE(SameStaticRequest(base, build(apktCST(2026, 8, 11, 18h), apktRequest({"2002", "1001"}))));
  EXPECT_FALSE(SameStaticRequest(base, build(apktCST(2026, 8, 12, 9h), apktRequest({"1001", "2002"}))));
  EXPECT_FALSE(SameStaticRequest(base, build(apktCST(2026, 8, 11, 9h), apktRequest({"1001", "2002", "3003"}))));
  EXPECT_FALSE(SameStaticRequest(
      base, build(apktCST(2026, 8, 11, 9h), apktRequest({"1001", "2002"}, "2026-08-05", "2026-08-11", false))));
  auto otherID = base;
  otherID.AnalysisRequestID = "req-2";
  EXPECT_FALSE(SameStaticRequest(base, otherID));

  auto sig = deriveStaticPlanSignature(base);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->AccountIDs, (std::vector<std::string>{"1001", "2002"}));
  EXPECT_EQ(sig->StartDate, "2026-08-05");
  EXPECT_EQ(sig->EndDate, "2026-08-11");
  EXPECT_TRUE(sig->HasMessages);
  // A midnight cutoff ends the conversation on the day before.
  auto midnight = deriveStaticPlanSignature(build(apktCST(2026, 8, 11), apktRequest({"1001"}, "2026-08-05", "2026-08-10")));
  ASSERT_TRUE(midnight);
  EXPECT_EQ(midnight->EndDate, "2026-08-10");

  auto onlyMessages = base;
  std::erase_if(onlyMessages.Items, [](const auto& i) { return i.LogicalKey.ObjectKind() == "conversation"; });
  auto none = deriveStaticPlanSignature(onlyMessages);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "AnalysisPlan has no Conversation item");
  auto dup = base;
  dup.Items.push_back(base.Items[0]);
  EXPECT_EQ(deriveStaticPlanSignature(dup).error().Text(), "duplicate Conversation account \"1001\"");
}

TEST(ApktKeys, ScopeAndKeyChecks) {
  EXPECT_TRUE(newChatObjectScope("ulvo", std::string(128, '9')));
  struct ScopeCase {
    std::string domain, account, text;
  };
  for (const auto& c : std::vector<ScopeCase>{
           {"ULVO", "1", "unsupported or non-canonical domain \"ULVO\""},
           {"ulvo", "", "accountId: value must contain 1..128 ASCII digits"},
           {"ulvo", std::string(129, '9'), "accountId: value must contain 1..128 ASCII digits"},
           {"ulvo", "12a", "accountId: value \"12a\" must contain ASCII digits only"}}) {
    auto scope = newChatObjectScope(c.domain, c.account);
    ASSERT_FALSE(scope) << c.account;
    EXPECT_EQ(scope.error().Text(), c.text);
  }

  const auto scope = *newChatObjectScope("ulvo", "1001");
  const Instant snapshot = apktCST(2026, 8, 11, 14h + 35min);
  struct KeyCase {
    std::string start, end, result;
  };
  for (const auto& c : std::vector<KeyCase>{
           {"2026-08-10T00:00:00+08:00", "2026-08-11T00:00:00+08:00", "message/ulvo/1001/20260810"},
           {"2026-08-11T00:00:00+08:00", "2026-08-11T14:35:00+08:00", "message/ulvo/1001/20260811_2026081114"},
           {"2026-08-10T00:00:00+08:00", "2026-08-10T12:00:00+08:00",
            "historical Message windows must be complete natural days"},
           {"2026-08-12T00:00:00+08:00", "2026-08-12T01:00:00+08:00", "future Message windows cannot be planned"},
           {"2026-08-11T01:00:00+08:00", "2026-08-11T02:00:00+08:00",
            "current-day Message window must start at the day boundary"},
           {"2026-08-11T00:00:00+08:00", "2026-08-11T15:00:00+08:00",
            "current-day Message window must end after start and no later than snapshotAsOf"},
       }) {
    auto key = newMessageLogicalKey(scope, c.start, c.end, snapshot);
    EXPECT_EQ(key ? key->String() : key.error().Text(), c.result) << c.start << " " << c.end;
  }
  // A snapshot late on the day lets a window reach the next midnight, which it must not cross.
  auto crossing = newMessageLogicalKey(scope, "2026-08-11T00:00:00+08:00", "2026-08-12T00:00:00+08:00",
                                       apktCST(2026, 8, 12));
  ASSERT_TRUE(crossing);  // on the 12th the 11th is a complete past day
  EXPECT_EQ(crossing->String(), "message/ulvo/1001/20260811");
  EXPECT_FALSE(newMessageLogicalKey(scope, "2026-08-11T00:00:00+08:00", "2026-08-11T00:00:00+08:00", snapshot));

  auto conv = newConversationLogicalKey(scope, "2026-08-05T00:00:00+08:00", "2026-08-11T00:00:00+08:00");
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->String(), "conversation/ulvo/1001/20260805_20260810");
  EXPECT_EQ(inclusiveEndDate(apktCST(2026, 8, 11)), "2026-08-10");
  EXPECT_EQ(inclusiveEndDate(apktCST(2026, 8, 11, 1ns)), "2026-08-11");
}

}  // namespace
}  // namespace sellbox::chatdownload
