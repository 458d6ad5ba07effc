// Tests of the message collection: time slices that cover the window, per-conversation entries and checkpoints,
// checkpoint names of windows cut at now, and whole runs (mixed outcomes, all failed, splitting, spent budget).
// FmsgtFake stands in for the message-range tool: it answers a conversation's first slice with its messages and
// later slices with nothing, and fails the ids in `fail`; fmsgtNow fixes the clock at 2026-03-31 12:00 CST.
#include "app/chatanalysis/collect/fetch_messages_core.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>

#include "app/chatanalysis/collect/chat_error_type.hpp"
#include "app/chatanalysis/shared/test_support.hpp"
#include "biztime/dates.hpp"
#include "errors/error.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

using FmsgtJSON = jsonstrict::Value;
using FmsgtTime = std::chrono::system_clock::time_point;

FmsgtTime fmsgtNow() { return chatInstantFromUnixMillis(1774929600000); }  // 2026-03-31 12:00 CST
FmsgtTime fmsgtDay(const char* date) { return *chatParseCSTDate(date); }
FmsgtTime fmsgtDayEnd(const char* date) { return chatCSTAddDays(fmsgtDay(date), 1) - std::chrono::milliseconds(1); }
std::int64_t fmsgtMS(FmsgtTime t) { return chatUnixMillis(t); }



// Answers each conversation with the same messages on its first slice and
// an empty list afterwards; conversation IDs in `fail` fail.
struct FmsgtFake {
  std::map<std::string, std::vector<FmsgtJSON>> messages;
  std::set<std::string> fail;
  std::vector<FmsgtJSON> calls;
  std::mutex mu;

  ToolCall call() {
    return [this](std::string_view path, const FmsgtJSON& params) -> std::expected<FmsgtJSON, errors::Error> {
      std::lock_guard lock(mu);
      EXPECT_EQ(path, "ulvo.qk.list-conversation-msg-time-range");
      const std::string id = params.at("conversationId");
      std::size_t before = 0;
      for (const FmsgtJSON& c : calls) before += c.at("conversationId") == id ? 1 : 0;
      calls.push_back(params);
      if (fail.contains(id)) return std::unexpected(errors::New("quota exhausted for " + id));
      FmsgtJSON list = before == 0 ? FmsgtJSON(messages[id]) : FmsgtJSON::array();
      return FmsgtJSON{{"success", true}, {"data", {{"messages", list}}}};
    };
  }
};

FmsgtJSON fmsgtConv(const std::string& id) {
  return {{"conversationId", id}, {"sellerZelId", 500}, {"contactZelId", "900"}, {"contactName", "Buyer " + id}};
}

std::string fmsgtInput(const strutil::ScopedTempDir& dir, const std::vector<FmsgtJSON>& convs, FmsgtJSON meta = nullptr) {
  if (meta.is_null()) meta = FmsgtJSON::object();
  meta["startDate"] = "2026-03-25";
  meta["endDate"] = "2026-03-30";
  return chattest::WriteTestJSON(dir.str() + "/conversations_self.json", {{"meta", meta}, {"conversations", convs}});
}

FetchMessagesOptions fmsgtOptions(const strutil::ScopedTempDir& dir, const std::string& input) {
  FetchMessagesOptions o;
  o.InputFile = input;
  o.OutputDir = dir.str() + "/out";
  o.Now = fmsgtNow();
  return o;
}

TEST(FetchMessagesSlices, CoverTheWindowWithoutGaps) {
  const FmsgtTime day = fmsgtDay("2026-03-29");
  auto whole = splitTimeRangeMS(day, fmsgtDayEnd("2026-03-29"), 3);
  ASSERT_EQ(whole.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(whole[i].second - whole[i].first + 1, 28800000);
  EXPECT_EQ(whole[0].first, fmsgtMS(day));
  EXPECT_EQ(whole[1].first, whole[0].second + 1);
  EXPECT_EQ(whole[2].second, fmsgtMS(fmsgtDayEnd("2026-03-29")));

  const std::int64_t s = fmsgtMS(day);
  using Slices = std::vector<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_EQ(splitTimeRangeMS(day, day + std::chrono::milliseconds(9), 3),
            (Slices{{s, s + 3}, {s + 4, s + 6}, {s + 7, s + 9}}));
  EXPECT_EQ(splitTimeRangeMS(day, day + std::chrono::milliseconds(1), 3), (Slices{{s, s}, {s + 1, s + 1}}));
  EXPECT_TRUE(splitTimeRangeMS(day, day - std::chrono::milliseconds(1), 3).empty());
  EXPECT_TRUE(splitTimeRangeMS(day, day, 0).empty());
}

TEST(FetchMessagesConversation, BuildsEntriesInTimeOrderAndCheckpoints) {
  strutil::ScopedTempDir dir{"fmsgt"};
  const FmsgtTime start = fmsgtDay("2026-03-25");
  const FmsgtTime end = fmsgtDayEnd("2026-03-30");
  FmsgtFake fake;
  const std::int64_t t = fmsgtMS(fmsgtDay("2026-03-28")) + 3600000;
  fake.messages["c1"] = {
      {{"timestamp", t + 1000}, {"senderZelId", 900}, {"content", "later from buyer"}},
      {{"timestamp", t}, {"senderZelId", "500"}, {"content", "from seller"}},
      {{"timestamp", t}, {"content", "no sender"}},
      {{"timestamp", 0}, {"time", "2026-03-26 08:00:00"}, {"text", nullptr}, {"content", "kept text"}},
      {{"timestamp", 0}, {"from", "buyer"}},
      {{"timestamp", fmsgtMS(end) + 1}, {"content", "too late"}},
      {{"timestamp", fmsgtMS(start) - 1}, {"content", "too early"}},
  };
  auto got = fetchMessagesForConversation(fake.call(), fmsgtConv(" c1 "), start, end, dir.str());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(fake.calls.size(), 3u);
  EXPECT_EQ(fake.calls[0], (FmsgtJSON{{"conversationId", "c1"},
                                      {"domain", "ulvo"},
                                      {"endTime", fake.calls[0]["endTime"]},
                                      {"selfZelId", "500"},
                                      {"startTime", fmsgtMS(start)}}));
  EXPECT_EQ(fake.calls[2]["endTime"], fmsgtMS(end));
  const FmsgtJSON want = {
      {"conversationId", "c1"},
      {"messages",
       {{{"from", "unknown"}, {"text", "kept text"}, {"time", "2026-03-26 08:00:00"}},
        {{"from", "seller"}, {"text", "from seller"}, {"time", "2026-03-28 01:00:00"}},
        {{"from", "seller"}, {"text", "no sender"}, {"time", "2026-03-28 01:00:00"}},
        {{"from", "buyer"}, {"text", "later from buyer"}, {"time", "2026-03-28 01:00:01"}}}}};
  EXPECT_EQ(**got, want);

  // A rerun over the same past window is answered from the checkpoint.
  auto again = fetchMessagesForConversation(fake.call(), fmsgtConv("c1"), start, end, dir.str());
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(fake.calls.size(), 3u);
  EXPECT_EQ(**again, want);

  // No message in the window: nothing returned and nothing checkpointed.
  auto none = fetchMessagesForConversation(fake.call(), fmsgtConv("c-empty"), start, end, dir.str());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.str()), std::filesystem::directory_iterator()), 1);
}

TEST(FetchMessagesConversation, MissingIdentitiesFailBeforeAnyCall) {
  strutil::ScopedTempDir dir{"fmsgt"};
  FmsgtFake fake;
  FmsgtJSON noSeller = fmsgtConv("c1");
  noSeller.erase("sellerZelId");
  auto denied = fetchMessagesForConversation(fake.call(), noSeller, fmsgtDay("2026-03-25"), fmsgtDayEnd("2026-03-30"),
                                             dir.str());
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(chatErrorType(denied.error()), "permission_denied");
  auto noID = fetchMessagesForConversation(fake.call(), {{"conversationId", "  "}}, fmsgtDay("2026-03-25"),
                                           fmsgtDayEnd("2026-03-30"), dir.str());
  ASSERT_FALSE(noID.has_value());
  EXPECT_EQ(noID.error().Text(), "conversationId is empty");
  EXPECT_TRUE(fake.calls.empty());
}

TEST(FetchMessagesCheckpointName, WindowsCutAtNowAreNotReused) {
  const FmsgtJSON conv = fmsgtConv("c1");
  const FmsgtTime start = fmsgtDay("2026-03-25");
  // A past window fixed by its dates keeps one name across runs.
  EXPECT_EQ(messageCheckpointName(conv, start, fmsgtDayEnd("2026-03-30")),
            messageCheckpointName(fmsgtConv(" c1 "), start, fmsgtDayEnd("2026-03-30")));
  const std::string name = messageCheckpointName(conv, start, fmsgtDayEnd("2026-03-30"));
  EXPECT_EQ(name.size(), std::string("conv_.json").size() + 32);
  // A window ending at "now" moves on: a later run must fetch again.
  const FmsgtTime now1 = fmsgtNow();
  EXPECT_NE(messageCheckpointName(conv, start, now1),
            messageCheckpointName(conv, start, now1 + std::chrono::minutes(5)));
  FmsgtJSON otherSeller = conv;
  otherSeller["sellerZelId"] = "501";
  EXPECT_NE(name, messageCheckpointName(otherSeller, start, fmsgtDayEnd("2026-03-30")));
}

TEST(FetchMessagesRun, MixedOutcomesAreCountedAndWritten) {
  strutil::ScopedTempDir dir{"fmsgt"};
  FmsgtFake fake;
  const std::int64_t t = fmsgtMS(fmsgtDay("2026-03-27"));
  fake.messages["b"] = {{{"timestamp", t}, {"senderZelId", 900}, {"content", "hi"}},
                        {{"timestamp", t + 1}, {"senderZelId", 500}, {"content", "hello"}}};
  fake.messages["a"] = {{{"timestamp", t}, {"senderZelId", 900}, {"content", "x"}}};
  fake.fail = {"bad"};
  FmsgtJSON noContact = fmsgtConv("nocontact");
  noContact.erase("contactZelId");
  const std::string input =
      fmsgtInput(dir, {fmsgtConv("b"), fmsgtConv("bad"), fmsgtConv("silent"), fmsgtConv("a"), noContact, 7});
  FetchMessagesOptions o = fmsgtOptions(dir, input);
  o.MaxParallel = 0;
  auto result = fetchMessagesWithTool(fake.call(), ctx::Context(), o);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  const FmsgtJSON& r = *result;
  EXPECT_EQ(r["status"], "partial_success");
  EXPECT_EQ(r["error_reason"], "collection_partial");
  EXPECT_EQ(r["totalInputConversations"], 5);
  EXPECT_EQ(r["totalConversationsWithMessages"], 2);
  EXPECT_EQ(r["totalMessages"], 3);
  EXPECT_EQ(r["totalFailedConversations"], 2);
  EXPECT_EQ(r["totalPendingConversations"], 0);
  EXPECT_EQ(r["failureRatio"], 0.4);
  EXPECT_TRUE(r["resume_manifest"].is_null());
  EXPECT_FALSE(r.contains("next_part"));
  const std::string out = dir.str() + "/out/messages_self.json";
  EXPECT_EQ(r["output_file"], out);
  EXPECT_EQ(r["compact_file"], dir.str() + "/out/messages_self.compact.md");
  EXPECT_TRUE(std::filesystem::exists(dir.str() + "/out/messages_self.compact.md"));
  EXPECT_EQ(r["debug_file"], dir.str() + "/out/debug_messages_self.json");
  ASSERT_TRUE(r["failure_summary_file"].is_string());

  const FmsgtJSON doc = chattest::ReadTestJSON(out);
  EXPECT_EQ(doc["conversations"][0]["conversationId"], "a");
  EXPECT_EQ(doc["conversations"][1]["conversationId"], "b");
  EXPECT_EQ(doc["conversations"][1]["messages"][0]["from"], "buyer");
  EXPECT_EQ(doc["meta"]["scope"], "self");
  EXPECT_EQ(doc["meta"]["sourceConversationFile"], input);
  EXPECT_TRUE(doc["meta"]["resumeManifest"].is_null());
  EXPECT_FALSE(doc.contains("pending"));
  std::map<std::string, std::string> types;
  for (const FmsgtJSON& f : doc["failures"]) types[f["conversationId"]] = f["errorType"];
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"bad", "quota_or_limit"}, {"nocontact", "permission_denied"}}));
}

TEST(FetchMessagesRun, AllFailedEmptyAndCancelled) {
  strutil::ScopedTempDir dir{"fmsgt"};
  FmsgtFake fake;
  fake.fail = {"x", "y"};
  auto failed = fetchMessagesWithTool(fake.call(), ctx::Context(),
                                      fmsgtOptions(dir, fmsgtInput(dir, {fmsgtConv("x"), fmsgtConv("y")})));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ((*failed)["status"], "failed");
  EXPECT_EQ((*failed)["error_reason"], "collection_failed");
  EXPECT_TRUE(std::filesystem::exists(dir.str() + "/out/messages_self.json"));

  auto empty = fetchMessagesWithTool(fake.call(), ctx::Context(), fmsgtOptions(dir, fmsgtInput(dir, {})));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)["status"], "success");
  EXPECT_TRUE((*empty)["error_reason"].is_null());
  EXPECT_EQ((*empty)["failureRatio"], 0);
  EXPECT_EQ(chattest::ReadTestJSON(dir.str() + "/out/messages_self.json")["conversations"], FmsgtJSON::array());

  std::stop_source source;
  source.request_stop();
  strutil::ScopedTempDir other{"fmsgt"};
  auto cancelled = fetchMessagesWithTool(fake.call(), ctx::Context().WithStopToken(source.get_token()),
                                         fmsgtOptions(other, fmsgtInput(other, {fmsgtConv("x")})));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(errors::Is(cancelled.error(), errors::Condition::Canceled));
  EXPECT_FALSE(std::filesystem::exists(other.str() + "/out/messages_self.json"));
}

TEST(FetchMessagesRun, LargeInputsAreSplitUnlessAlreadyAPart) {
  strutil::ScopedTempDir dir{"fmsgt"};
  FmsgtFake fake;
  std::vector<FmsgtJSON> convs;
  for (int i = 0; i < 21; ++i) convs.push_back(fmsgtConv("c" + std::to_string(i)));
  auto split = fetchMessagesWithTool(fake.call(), ctx::Context(), fmsgtOptions(dir, fmsgtInput(dir, convs)));
  ASSERT_TRUE(split.has_value()) << split.error().Text();
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ((*split)["status"], "partial_success");
  EXPECT_EQ((*split)["totalParts"], 2);
  EXPECT_EQ((*split)["next_part"], 1);
  EXPECT_TRUE((*split)["resume_manifest"].is_string());
  EXPECT_TRUE((*split)["next_command"].is_string());

  // A part is fetched whatever its size.
  FetchMessagesOptions part =
      fmsgtOptions(dir, fmsgtInput(dir, convs, {{"part", 2}, {"totalParts", 3}}));
  part.ChunkSize = 0;
  auto fetched = fetchMessagesWithTool(fake.call(), ctx::Context(), part);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().Text();
  EXPECT_EQ((*fetched)["totalInputConversations"], 21);
  EXPECT_EQ(fake.calls.size(), 21u * 3u);
}

TEST(FetchMessagesRun, SpentBudgetLeavesPendingPartsToResume) {
  strutil::ScopedTempDir dir{"fmsgt"};
  FmsgtFake fake;
  std::vector<FmsgtJSON> convs;
  for (int i = 0; i < 5; ++i) convs.push_back(fmsgtConv("p" + std::to_string(i)));
  FetchMessagesOptions o = fmsgtOptions(dir, fmsgtInput(dir, convs));
  o.MaxRunSeconds = 1e-9;
  o.MaxParallel = 1;
  auto result = fetchMessagesWithTool(fake.call(), ctx::Context(), o);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ((*result)["status"], "partial_success");
  EXPECT_EQ((*result)["error_reason"], "pending_conversations");
  EXPECT_EQ((*result)["totalPendingConversations"], 5);
  EXPECT_EQ((*result)["next_part"], 1);
  ASSERT_TRUE((*result)["resume_manifest"].is_string());
  EXPECT_TRUE(std::filesystem::exists((*result)["resume_manifest"].get<std::string>()));
  const FmsgtJSON doc = chattest::ReadTestJSON((*result)["output_file"]);
  EXPECT_EQ(doc["meta"]["resumeManifest"], (*result)["resume_manifest"]);
  ASSERT_EQ(doc["pending"].size(), 5u);
  EXPECT_EQ(doc["pending"][4]["message"], "max run seconds reached before enqueue");
  EXPECT_EQ(doc["pending"][4]["reason"], "run_budget_exceeded");
}

TEST(FetchMessagesRun, InputErrors) {
  strutil::ScopedTempDir dir{"fmsgt"};
  FmsgtFake fake;
  const std::string noDates =
      chattest::WriteTestJSON(dir.str() + "/conversations_x.json", {{"conversations", {fmsgtConv("c")}}});
  auto missing = fetchMessagesWithTool(fake.call(), ctx::Context(), fmsgtOptions(dir, noDates));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "conversation file must include meta.startDate/meta.endDate");

  const std::string badScope = fmsgtInput(dir, {fmsgtConv("c")}, {{"scope", "../../etc"}});
  auto escaped = fetchMessagesWithTool(fake.call(), ctx::Context(), fmsgtOptions(dir, badScope));
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().Find()->Reason, "invalid_parameter_value");
  EXPECT_TRUE(fake.calls.empty());
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
