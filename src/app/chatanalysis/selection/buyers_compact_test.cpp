/*
 * Exercises the buyers snapshot from grouping to the written file, and separately the silence
 * classes of CalculateSilence. The grouping and text tests call the builder and the text helper
 * directly. The render test goes through writeBuyersCompact and reads the file back, which covers
 * evidence, escaping and file mode together. Its behaviour and keyword come from
 * messageBehaviors(), so a change of that list needs no edit here. The silence test passes its own
 * current instant and does not depend on the clock.
 */
#include "app/chatanalysis/selection/buyers_compact.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/chatanalysis/shared/conversation_filter_support.hpp"
#include "biztime/dates.hpp"
#include "app/chatanalysis/shared/message_intents.hpp"
#include "app/chatanalysis/ready/ready_context.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

using jsonstrict::testing::MustDecode;

// The text must be a JSON array. Its elements are copied out, so the list outlives the decoded
// document.
std::vector<jsonstrict::Value> bcTestList(std::string_view text) {
  const jsonstrict::Value v = MustDecode(text);
  return {v.begin(), v.end()};
}

// The rows cover each source of the group key: a zel id shared by two conversations, names
// differing in case and spaces, and a lone conversation id.
TEST(BuyersCompactGroupsTest, GroupsByBuyerKeyAndOrdersByName) {
  const auto selected = bcTestList(R"([
    {"conversationId":"c3","contactName":"zed","unreadMessageCount":"x"},
    {"conversationId":"c2","contactZelId":"Z1","contactName":"Alice","country":"US","unreadMessageCount":2,
     "conversationModifyTime":"2026-01-01 10:00"},
    {"conversationId":"c1","contactZelId":"Z1","contactName":"Other","country":" CN ","sellerZelId":"S1",
     "unreadMessageCount":3,"lastActiveTime":"2026-02-01 10:00"},
    {"conversationId":"c4","contactName":"BOB"},
    {"conversationId":"c5","contactName":" bob "},
    {"conversationId":" c6 "},
    {"conversationId":"c7","contactZelId":"aaa"}
  ])");
  // The dataset can stay empty because a request without messageBehavior does not read messages.
  ReadyDataset dataset;
  auto groups = buildBuyerCompactGroups(MustDecode(R"({"description":"d"})"), selected, nullptr, dataset);
  ASSERT_TRUE(groups);
  std::vector<std::string> keys;
  // The texts compared are "aaa", "alice", "bob", "c6" and "zed", which is why Z1 comes second
  // although its key starts with a capital Z.
  for (const auto& g : *groups) keys.push_back(g.Key);
  // Sorted by lower-cased name, else zel id, else key; "c6" has neither.
  EXPECT_EQ(keys, (std::vector<std::string>{"aaa", "Z1", "bob", "c6", "zed"}));
  const auto& alice = (*groups)[1];
  // c2 precedes c1 in the input, so its name stays and "Other" is ignored, while the conversation
  // ids come out sorted.
  EXPECT_EQ(alice.ContactName, "Alice");
  EXPECT_EQ(alice.ConversationIDs, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(alice.UnreadCount, 5);
  // The two candidates come from different fields: conversationModifyTime of c2 and lastActiveTime
  // of c1.
  EXPECT_EQ(alice.LastActive, "2026-02-01 10:00");
  EXPECT_EQ(buyerCompactDisplaySet(alice.Countries), "CN, US");
  EXPECT_EQ(buyerCompactDisplaySet(alice.ContactLevels), "—");
  EXPECT_EQ((*groups)[2].ConversationIDs.size(), 2u);
  // The unread count "x" of c3 is not a number and adds 0.
  EXPECT_EQ((*groups)[4].UnreadCount, 0);
}

TEST(BuyersCompactTextTest, CollapsesSpaceAndCutsAt360CodePoints) {
  const std::string exact(360, 'a');
  // A limit counted in bytes would cut this text; one counted in code points leaves it whole.
  const std::string longer = std::string(358, 'a') + "éé";  // 360 code points, 362 bytes
  struct Case {
    jsonstrict::Value message;
    std::string want;
  } cases[] = {
      {{{"content", "  hi \n\t there "}, {"text", "ignored"}}, "hi there"},
      {{{"text", "plain"}}, "plain"},
      {{{"content", {{"k", 1}}}}, R"({"k":1})"},
      {{{"text", exact}}, exact},
      {{{"text", longer}}, longer},
      {{{"text", exact + "b"}}, std::string(357, 'a') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(buyerCompactMessageText(c.message), c.want);
}

// Covers one matched and one unmatched buyer, so the presence and the absence of evidence are
// checked on the same file.
TEST(BuyersCompactRenderTest, TableEscapesCellsAndEvidenceKeepsLastThreeBuyerMessages) {
  const MessageBehavior& behavior = messageBehaviors().front();
  const std::string keyword = behavior.keywords.front();
  // The pipe and the line break would each split a table row if they were written as they are.
  const auto selected = bcTestList(R"([{"conversationId":"c1","contactZelId":"Z|1","contactName":"Ann\nLee"},
                                       {"conversationId":"c2","contactZelId":"Z2","contactName":"Bo"}])");
  jsonstrict::Value messages = jsonstrict::Value::array();
  // Five messages against a limit of three: t1 and t2 must drop out.
  for (int i = 1; i <= 5; ++i) {
    messages.push_back({{"from", "buyer"}, {"time", "t" + std::to_string(i)}, {"content", keyword + " #" + std::to_string(i)}});
  }
  // The seller message comes last and holds the keyword, so if it were counted it would push out
  // t3 and show up as t9.
  messages.push_back({{"from", "seller"}, {"time", "t9"}, {"content", keyword}});
  ReadyDataset dataset;
  dataset.Messages = {{"conversations",
                       {{{"conversationId", "c1"}, {"messages", messages}},
                        // c2 did not match the behaviour in the selection: no evidence
                        {{"conversationId", "c2"}, {"messages", {{{"from", "buyer"}, {"content", keyword}}}}}}}};
  const jsonstrict::Value request = {{"description", "pick | them"},
                                     {"messageBehavior", {{"behaviorIds", {behavior.id}}, {"matchMode", "any"}}}};
  // Only c1 is listed, so c2 gives no evidence although its message contains the keyword.
  const jsonstrict::Value match = {{"matches", {{{"conversationId", "c1"}, {"matchedKeywords", {behavior.id}}}}}};
  // The number among the warnings is not counted, hence a warningCount of 1. Two counts are left
  // out on purpose of the expected zeros below.
  const jsonstrict::Value payload = MustDecode(R"({"filter_id":"abcd1234","status":"selected","conversationMatchedCount":2,
      "partial":false,"warnings":["w", 3],"failures":[]})");

  const strutil::ScopedTempDir tmp("bc");
  const std::string dir = tmp.child("bc_render");
  auto path = writeBuyersCompact(dir, request, selected, &match, payload, dataset);
  ASSERT_TRUE(path) << path.error().Text();
  const std::string md = strutil::ReadTestFile(*path);
  // The mask keeps just the owner, group and other permission bits for the comparison.
  EXPECT_EQ(std::filesystem::status(*path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));

  const std::string head = "# Buyer Selection Snapshot\n\n- filterId: abcd1234\n- status: selected\n"
                           "- description: pick \\| them\n- buyerCount: 2\n- conversationMatchedCount: 2\n"
                           "- discardedNoMessageConversationCount: 0\n- behaviorCriteria: " + behavior.id +
                           "\n- behaviorMatchedConversationCount: 0\n- partial: false\n- warningCount: 1\n"
                           "- failureCount: 0\n";
  EXPECT_EQ(md.substr(0, head.size()), head);
  // The line break in the name is written as a backslash and an "n", keeping the row on one line.
  // Empty sets show "—", the empty last active time shows "-".
  EXPECT_NE(md.find("|1|Ann\\nLee|Z\\|1|—|—|—|1|0|-|" + behavior.id + "|\n|2|Bo|Z2|"), std::string::npos) << md;
  EXPECT_NE(md.find("### Ann\\nLee (Z\\|1)\n"), std::string::npos);
  EXPECT_EQ(md.find("|c1|t2|"), std::string::npos) << "only the last three rows stay";
  EXPECT_NE(md.find("|c1|t3|" + behavior.id + "|"), std::string::npos);
  EXPECT_NE(md.find("|c1|t5|"), std::string::npos);
  EXPECT_EQ(md.find("t9"), std::string::npos) << "seller messages give no evidence";
  EXPECT_EQ(md.find("### Bo"), std::string::npos);
  // The blank line after the evidence table is trimmed, so the file ends with a table row and one
  // newline.
  EXPECT_TRUE(md.ends_with("|\n"));

  // Without behaviours: criteria "—" and no evidence section.
  const std::string plain = renderBuyersCompact(MustDecode(R"({"description":"d"})"), {}, payload);
  EXPECT_NE(plain.find("- behaviorCriteria: —\n"), std::string::npos);
  EXPECT_EQ(plain.find("Evidence"), std::string::npos);

  // An unknown behaviour id fails while the groups are built, which is before the write, so no
  // file may appear.
  const jsonstrict::Value badRequest = {{"description", "d"},
                                        {"messageBehavior", {{"behaviorIds", {"no_such_behavior"}}, {"matchMode", "any"}}}};
  const std::string badDir = dir + "/bad";
  EXPECT_FALSE(writeBuyersCompact(badDir, badRequest, selected, &match, payload, dataset));
  EXPECT_FALSE(std::filesystem::exists(badDir + "/buyers.compact.md"));
}

// Each limit is tested at its exact value, which belongs to the less silent class, and two of them
// also one millisecond beyond: 12 hours is "active", 12 hours and 1 ms is "light".
TEST(BuyerSilenceTest, BoundsBelongToTheLowerClassAndTimesShowInCST) {
  const ChatInstant now = chatInstantFromUnixMillis(1767225600000);  // 2026-01-01 00:00 UTC
  const std::int64_t nowMs = chatUnixMillis(now);
  // `ago` is in milliseconds, so these units are too.
  constexpr std::int64_t hour = 3600000, day = 24 * hour;
  struct Case {
    std::int64_t ago;
    const char* level;
    const char* label;
  } cases[] = {
      {12 * hour, "active", "活跃（≤12h）"},
      {12 * hour + 1, "light", "轻度沉寂（12h~3天）"},
      {3 * day, "light", "轻度沉寂（12h~3天）"},
      {7 * day, "medium", "中度沉寂（3~7天）"},
      {30 * day, "heavy", "重度沉寂（7~30天）"},
      {30 * day + 1, "dormant", "长期沉寂（超过30天）"},
      {-2 * hour, "active", "活跃（≤12h）"},
  };
  // The last case lies two hours in the future: it counts as active, and its hours stay negative
  // at -2 instead of being cut to 0.
  for (const Case& c : cases) {
    const ChatSilence s = CalculateSilence(nowMs - c.ago, now);
    EXPECT_EQ(s.level, c.level) << c.ago;
    EXPECT_EQ(s.label, c.label) << c.ago;
    EXPECT_DOUBLE_EQ(s.hours, static_cast<double>(c.ago) / hour) << c.ago;
    EXPECT_DOUBLE_EQ(s.days, s.hours / 24);
  }
  // Ninety minutes before 00:00 UTC is 22:30 UTC, which is 06:30 in a zone eight hours ahead.
  const ChatSilence s = CalculateSilence(nowMs - 90 * 60000, now);
  EXPECT_EQ(chatCSTClock(s.now).hour, 8);  // 00:00 UTC is 08:00 in the silence zone
  EXPECT_EQ(chatCSTClock(s.buyerTime).hour, 6);
  EXPECT_EQ(chatCSTClock(s.buyerTime).minute, 30);
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
