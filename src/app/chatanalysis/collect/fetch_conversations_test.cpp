// Tests of the conversation collection: merged account ids, the paging cursor, item checks, error classes,
// per-account checkpoints, and whole runs (partial failure, every account failing, the flushed output swap).
// FconvtFake answers the recent-conversation tool from a list of pages per account and records each call; the
// clock is fixed at 2026-03-31 12:00 CST and the account fixture fetches 25-30 March into a fresh directory.
#include "app/chatanalysis/collect/fetch_conversations.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "app/chatanalysis/collect/chat_error_type.hpp"
#include "app/chatanalysis/shared/conversation_filter_support.hpp"
#include "app/chatanalysis/shared/test_support.hpp"
#include "biztime/dates.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "errors/error.hpp"
#include "errors/rate_limit.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

using FconvtJSON = jsonstrict::Value;
using FconvtTime = std::chrono::system_clock::time_point;

// 2026-03-31 12:00:00 CST.
FconvtTime fconvtNow() { return chatInstantFromUnixMillis(1774929600000); }
// Turns a CST calendar date and an H:M:S text into Unix milliseconds, so cases can name times the
// way the business zone reads them. The date must parse, because the optional is dereferenced
// straight away. A part that sscanf can't read stays 0, so "08:00" would give 08:00:00.
std::int64_t fconvtMS(const char* date, const char* hms) {
  const FconvtTime midnight = *chatParseCSTDate(date);
  int h = 0, m = 0, s = 0;
  std::sscanf(hms, "%d:%d:%d", &h, &m, &s);
  return chatUnixMillis(midnight + std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s));
}


// Answers every call from a per-account list of pages; records the calls.
struct FconvtFake {
  // The nth call for an account gets the nth entry. The cursor in the request plays no part in the
  // choice, so tests check cursors through the recorded calls instead.
  std::map<std::string, std::vector<FconvtJSON>> pages;  // by selfZelId
  // Consulted before pages, so an account entered here fails on each call even if it also has
  // pages.
  std::map<std::string, errors::Error> fail;
  // Serves both as the record the tests check and as the counter that picks the next page, so
  // clearing it mid-test would restart the paging.
  std::vector<FconvtJSON> calls;
  // Held for the whole answer, because counting earlier calls and choosing a page must be one step
  // when accounts are fetched concurrently.
  std::mutex mu;

  // The returned closure keeps a pointer to this fake, so the fake must outlive the ToolCall and
  // whatever thread still uses it.
  ToolCall call() {
    return [this](std::string_view path, const FconvtJSON& params) -> std::expected<FconvtJSON, errors::Error> {
      std::lock_guard lock(mu);
      EXPECT_EQ(path, "ulvo.qk.query-recent-conversation");
      // Recorded ahead of the failure check, so a refused call counts in calls.size() too.
      calls.push_back(params);
      const std::string account = params.at("selfZelId").get<std::string>();
      if (auto it = fail.find(account); it != fail.end()) return std::unexpected(it->second);
      // An account with no entry gets an empty list here, which makes it answer successfully with
      // no conversations. The clean runs below rely on that for accounts "8" and "9".
      auto& list = pages[account];
      // The current call is already in calls, so the first call for an account counts 1 and takes
      // list[0]. With two pages, a third call counts 3 and falls through to the empty reply, which
      // has no hasMore.
      std::size_t seen = 0;
      for (const FconvtJSON& c : calls) seen += c.at("selfZelId") == account ? 1 : 0;
      if (seen > list.size()) return FconvtJSON{{"success", true}, {"data", {{"conversations", FconvtJSON::array()}}}};
      return FconvtJSON{{"success", true}, {"data", list[seen - 1]}};
    };
  }
};

// The smallest item that the collection keeps: an ID, a time and a name. Callers add further
// fields to the returned object.
FconvtJSON fconvtItem(const std::string& id, std::int64_t ms) {
  return {{"conversationId", id}, {"latestMessageTimestamp", ms}, {"contactName", "Buyer " + id}};
}

// Options for a whole run over 25-30 March, with paging and parallelism left at the struct's
// defaults. The directory is held by path alone, so the caller's ScopedTempDir must stay alive
// during the run.
FetchConversationsOptions fconvtOptions(const strutil::ScopedTempDir& dir, std::vector<std::string> accounts) {
  FetchConversationsOptions o;
  o.AccountIDs = std::move(accounts);
  o.StartDate = "2026-03-25";
  o.EndDate = "2026-03-30";
  o.OutputDir = dir.str();
  // Pins the clock, since the run checks the dates against a rolling 30-day window. With the real
  // clock these fixed dates would drop out of it.
  o.Now = fconvtNow();
  o.GenerateSidecars = true;
  return o;
}

// Flag values and positional arguments end up in one list in that order, whether they are
// separated by commas or given one by one. Blanks are trimmed and empty pieces dropped: "3, 4,,"
// gives 3 and 4, and " , " gives nothing rather than an error.
TEST(FetchConversationsAccounts, MergeAndParseGiveOneList) {
  struct Case {
    std::vector<std::string> flags, args, want;
  };
  for (const Case& c : std::vector<Case>{{{"1,2"}, {}, {"1", "2"}},
                                         {{"1", "2"}, {}, {"1", "2"}},
                                         {{"1"}, {" 2 "}, {"1", "2"}},
                                         {{}, {"3, 4,,"}, {"3", "4"}},
                                         {{" , "}, {}, {}}}) {
    auto merged = mergeAccountIDArgs(c.flags, c.args);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(parseAccounts(*merged), c.want);
  }
  // A positional argument that is not an account ID is refused at the merge, before parsing. The
  // reason and exit code are pinned along with the text because callers can branch on them.
  auto bad = mergeAccountIDArgs({"1"}, {"abc"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unexpected positional argument for fetch-conversations");
  EXPECT_EQ(bad.error().Find()->Reason, "invalid_parameter_value");
  EXPECT_EQ(errors::ExitCode(bad.error()), 30);
}

// The current cursor is 1000 and the window begins at 500. A next cursor must be a positive time,
// as number or numeric text, that lies further back, stays inside the window and was not used
// before. Anything else ends the paging, which keeps a repeating reply from looping.
TEST(FetchConversationsCursor, MovesOnlyBackInsideTheWindow) {
  // 900 lies between 500 and 1000, so its refusal below can come from this set alone. 1000 would
  // be refused anyway for not moving back.
  const std::set<std::int64_t> used{1000, 900};
  struct Case {
    FconvtJSON next;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{800, true},
                                         {"700", true},
                                         {1000, false},
                                         {1200, false},
                                         {900, false},
                                         {400, false},
                                         {0, false},
                                         {-5, false},
                                         {"soon", false},
                                         {nullptr, false}}) {
    std::int64_t next = 0;
    // The verdict is what is compared here. The value written to next is covered by the paging
    // test, which reads the limitTimeStamp of the second call.
    EXPECT_EQ(nextConversationCursor(FconvtJSON{{"nextTimeStamp", c.next}}, 1000, 500, used, next), c.ok)
        << c.next.dump();
  }
}

// A text field may be null or a string, and a number is an error that names the field. An empty
// timestamp means null or blank text under latestMessageTimestamp itself; an empty
// conversationModifyTime does not count.
TEST(FetchConversationsItems, StringFieldsAndEmptyTimestamps) {
  EXPECT_EQ(validateConversationStringFields({{"contactName", 5}}).Text(),
            "conversation field contactName must be a string or null");
  // An Error converts to true when it holds one, so EXPECT_FALSE here means the fields were
  // accepted.
  EXPECT_FALSE(validateConversationStringFields({{"contactName", nullptr}, {"stage", "x"}}));
  EXPECT_TRUE(hasExplicitEmptyLatestMessageTimestamp({{"latestMessageTimestamp", nullptr}}));
  EXPECT_TRUE(hasExplicitEmptyLatestMessageTimestamp({{"latestMessageTimestamp", "  "}}));
  EXPECT_FALSE(hasExplicitEmptyLatestMessageTimestamp({{"conversationModifyTime", ""}}));
}

// The contract error is recognised by what it is, even through a wrap, while other errors are
// sorted by their reason or by words in their text. No error at all gives an empty class.
TEST(FetchConversationsErrorType, ClassesByIdentityThenText) {
  EXPECT_EQ(chatErrorType({}), "");
  EXPECT_EQ(chatErrorType(errors::Wrap("x: invalid Source contract", chatErrInvalidSourceContract())),
            "source_contract_invalid");
  // A text that merely looks like the contract error is not one.
  EXPECT_EQ(chatErrorType(errors::New("invalid Source contract")), "sellbox_error");
  struct Case {
    const char* text;
    const char* want;
  };
  // Matching ignores case, and the order of the checks matters: "rate limit; timeout" fits two
  // classes and must come out as quota_or_limit. Text that fits none falls back to sellbox_error.
  for (const Case& c : std::vector<Case>{{"Permission Denied by server", "permission_denied"},
                                         {"users do not belong to the same company", "permission_denied"},
                                         {"daily QUOTA exceeded", "quota_or_limit"},
                                         {"rate limit; timeout", "quota_or_limit"},
                                         {"context deadline exceeded", "timeout"},
                                         {"bad checkpoint", "invalid_checkpoint"},
                                         {"boom", "sellbox_error"}}) {
    EXPECT_EQ(chatErrorType(errors::New(c.text)), c.want) << c.text;
  }
  // The service's refusal or limit in its own words, wrapped by a step: the
  // service's answer, not this program's fault.
  for (const char* reason : {"mcp_upstream_rejected", "gateway_error", "business_error"}) {
    // The message speaks of a used-up quota, yet the class must be service_refused, so the reason
    // code decides here and not the wording.
    const errors::Error refused = errors::NewAPI("额度不足", {errors::WithReason(reason)});
    EXPECT_EQ(chatErrorType(errors::Wrap("fetch account 2002", refused)), "service_refused") << reason;
  }
  // A rate-limit error keeps its own class through the wrap, although its text has none of the
  // English words matched above.
  EXPECT_EQ(chatErrorType(errors::Wrap("fetch account 2002", errors::NewRateLimited("请求过于频繁", 2000))),
            "quota_or_limit");
}

// A checkpoint may be reused only if its version, account and both window bounds fit and it holds
// a conversation list. The cases below change one of these at a time.
TEST(FetchConversationsCheckpoint, TimeFormatAndMatch) {
  const FconvtTime end = chatInstantFromUnixMillis(fconvtMS("2026-03-30", "23:59:59") + 999);
  const FconvtTime start = chatInstantFromUnixMillis(fconvtMS("2026-03-25", "00:00:00"));
  // The fraction is written without trailing zeros and left out when it is zero: 999 ms gives
  // .999, midnight gives none, and 120 ns gives .00000012. The match compares against this text,
  // so a change of format would make stored checkpoints stale.
  EXPECT_EQ(checkpointTime(end), "2026-03-30T23:59:59.999+08:00");
  EXPECT_EQ(checkpointTime(start), "2026-03-25T00:00:00+08:00");
  EXPECT_EQ(checkpointTime(start + std::chrono::nanoseconds(120)), "2026-03-25T00:00:00.00000012+08:00");

  // The account is a number and the version a text on purpose: the match has to accept either JSON
  // type for both.
  const FconvtJSON good = {
      {"meta",
       {{"account", 42}, {"checkpointVersion", "3"}, {"windowStart", checkpointTime(start)},
        {"windowEnd", checkpointTime(end)}}},
      {"conversations", FconvtJSON::array()}};
  EXPECT_TRUE(conversationCheckpointMatches(good, " 42 ", start, end));
  // The list may also sit one level down, under "object".
  FconvtJSON nested = good;
  nested.erase("conversations");
  nested["object"] = {{"conversations", FconvtJSON::array()}};
  EXPECT_TRUE(conversationCheckpointMatches(nested, "42", start, end));
  FconvtJSON v2 = good;
  v2["meta"]["checkpointVersion"] = 2;
  EXPECT_FALSE(conversationCheckpointMatches(v2, "42", start, end));
  EXPECT_FALSE(conversationCheckpointMatches(good, "43", start, end));
  // One millisecond of difference in the window end is enough to refuse the checkpoint.
  EXPECT_FALSE(conversationCheckpointMatches(good, "42", start, end - std::chrono::milliseconds(1)));
  FconvtJSON noList = good;
  noList.erase("conversations");
  EXPECT_FALSE(conversationCheckpointMatches(noList, "42", start, end));
}

// One account's fetch over 25-30 March 2026 (CST) into a fresh directory.
class FetchConversationsAccount : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so checkpoints written by one test can't
  // answer another.
  strutil::ScopedTempDir dir{"fconvt"};
  const FconvtTime start = chatInstantFromUnixMillis(fconvtMS("2026-03-25", "00:00:00"));
  // The window includes its last millisecond, 23:59:59.999, the same bound that a plain end date
  // stands for.
  const FconvtTime end = chatInstantFromUnixMillis(fconvtMS("2026-03-30", "23:59:59") + 999);
  FconvtFake fake;
};

// Covers one account from raw pages to records, then the checkpoint: the first fetch makes two
// calls, the same window none, and a shifted window one more.
TEST_F(FetchConversationsAccount, BuildsRecordsPagesBackAndReusesTheCheckpoint) {
  const std::int64_t inWindow = fconvtMS("2026-03-29", "10:00:00");
  FconvtJSON full = fconvtItem("c1", inWindow);
  // A count sent as text must become the number 3, and a count above zero marks the record unread
  // although the item has no hasUnread.
  full["unreadCount"] = "3";
  // A null contactCountry must not hide the value in country.
  full["contactCountry"] = nullptr;
  full["country"] = "US";
  full["tags"] = {"vip"};
  full["selfZelId"] = "drop-me";
  // The spaces around the ID must be trimmed, and one second less than c1 puts this item second in
  // the result.
  FconvtJSON flagged = fconvtItem(" c2 ", inWindow - 1000);
  flagged["hasUnread"] = "TRUE";
  // An item that names its own seller keeps it, turned from a number into text. Items without one
  // get the account that was asked.
  flagged["sellerZelId"] = 777;
  // Six entries of which two survive. "newer" lies after the window, one item has no ID, "blank"
  // has an explicitly empty time, and 7 is not an object. These four are skipped without failing
  // the account.
  fake.pages["100"] = {
      {{"conversations",
        {full, flagged, fconvtItem("newer", fconvtMS("2026-03-31", "01:00:00")), {{"contactName", "no id"}},
         {{"conversationId", "blank"}, {"latestMessageTimestamp", nullptr}}, 7}},
       {"hasMore", "true"},
       {"nextTimeStamp", inWindow - 5000}},
      // Wholly older than the window: ends the scan although hasMore is set.
      {{"list", {fconvtItem("old", fconvtMS("2026-03-20", "10:00:00"))}},
       {"hasMore", true},
       {"nextTimeStamp", inWindow - 9000}},
  };
  auto records = fetchConversationsForAccount(fake.call(), "100", start, end, 75, dir.str(), fconvtNow());
  ASSERT_TRUE(records.has_value()) << records.error().Text();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ(fake.calls.size(), 2u);
  // The first cursor is one millisecond past the inclusive end of the window: 23:59:59.999 plus 1
  // ms is midnight of 31 March.
  EXPECT_EQ(fake.calls[0], (FconvtJSON{{"count", 20},
                                       {"domain", "ulvo"},
                                       {"limitTimeStamp", chatUnixMillis(end) + 1},
                                       {"selfZelId", "100"}}));
  // The second cursor is the nextTimeStamp of the first page, not the time of that page's oldest
  // item.
  EXPECT_EQ(fake.calls[1]["limitTimeStamp"], inWindow - 5000);

  const FconvtJSON& a = (*records)[0];
  EXPECT_EQ(a["conversationId"], "c1");
  EXPECT_EQ(a["unreadMessageCount"], 3);
  EXPECT_EQ(a["hasUnread"], true);
  EXPECT_EQ(a["sellerZelId"], "100");
  EXPECT_EQ(a["country"], "US");
  EXPECT_EQ(a["tags"], FconvtJSON({"vip"}));
  EXPECT_EQ(a["contactZelId"], "");
  EXPECT_EQ(a["lastActiveTime"], "2026-03-29 10:00:00");
  EXPECT_EQ(a["latestMessageTimestamp"], inWindow);
  // A read flag that the item lacks is left out of the record, whereas a missing contactZelId
  // becomes an empty string.
  EXPECT_FALSE(a.contains("latestMessageIsRead"));
  EXPECT_FALSE(a.contains("selfZelId"));
  const FconvtJSON& b = (*records)[1];
  EXPECT_EQ(b["conversationId"], "c2");
  EXPECT_EQ(b["hasUnread"], true);
  // The flag alone marks this record unread. The count is not raised to match it and stays 0.
  EXPECT_EQ(b["unreadMessageCount"], 0);
  EXPECT_EQ(b["sellerZelId"], "777");
  EXPECT_TRUE(b["tags"].is_null());

  const FconvtJSON checkpoint = chattest::ReadTestJSON(dir.str() + "/account_100.json");
  EXPECT_EQ(checkpoint["meta"]["checkpointVersion"], 3);
  // Counts the records kept, not the seven entries that the two pages held.
  EXPECT_EQ(checkpoint["meta"]["totalConversations"], 2);
  EXPECT_EQ(checkpoint["meta"]["windowEnd"], "2026-03-30T23:59:59.999+08:00");

  // Same window: answered from the checkpoint without a call.
  auto again = fetchConversationsForAccount(fake.call(), "100", start, end, 75, dir.str(), fconvtNow());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(fake.calls.size(), 2u);
  EXPECT_EQ(again->size(), 2u);
  // Another window: the checkpoint is stale and the account is fetched again.
  auto other = fetchConversationsForAccount(fake.call(), "100", start + std::chrono::hours(1), end, 75, dir.str(),
                                            fconvtNow());
  ASSERT_TRUE(other.has_value());
  // The fake has run out of pages for account 100, so this fetch ends after a single empty reply:
  // two earlier calls plus one.
  EXPECT_EQ(fake.calls.size(), 3u);
}

// The limit of two pages stops the scan although the second page announces more, so "never" is not
// asked for. The first page yields no record and has no dated item, which must not be taken for
// the end of the window.
TEST_F(FetchConversationsAccount, PageLimitAndUndatedPagesKeepPaging) {
  const std::int64_t t = fconvtMS("2026-03-28", "00:00:00");
  // Pages without dated items go on through hasMore and nextTimeStamp.
  fake.pages["5"] = {
      {{"items", {{{"contactName", "x"}}}}, {"hasMore", true}, {"nextTimeStamp", t}},
      {{"items", {fconvtItem("k", t - 10)}}, {"hasMore", true}, {"nextTimeStamp", t - 100}},
      {{"items", {fconvtItem("never", t - 200)}}, {"hasMore", false}},
  };
  auto records = fetchConversationsForAccount(fake.call(), "5", start, end, 2, dir.str(), fconvtNow());
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(fake.calls.size(), 2u);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0]["conversationId"], "k");
}

// Unlike items that are merely incomplete, an item that breaks the contract fails the account as a
// whole. Account 1 has an unreadable time, account 2 a number where text is due.
TEST_F(FetchConversationsAccount, BadItemsFailTheWholeAccount) {
  fake.pages["1"] = {{{"conversations", {{{"conversationId", "c\"9"}, {"latestMessageTimestamp", "tomorrow"}}}}}};
  fake.pages["2"] = {{{"conversations", {{{"conversationId", "c"}, {"contactName", 5}}}}}};
  auto badTime = fetchConversationsForAccount(fake.call(), "1", start, end, 75, dir.str(), fconvtNow());
  ASSERT_FALSE(badTime.has_value());
  // The ID is quoted and its own quote mark escaped, so the message stays unambiguous whatever the
  // ID contains.
  EXPECT_EQ(badTime.error().Text(),
            "conversation \"c\\\"9\": invalid Source contract: latestMessageTimestamp must be a positive timestamp or "
            "supported time string");
  EXPECT_EQ(chatErrorType(badTime.error()), "source_contract_invalid");
  // A failed fetch leaves no checkpoint behind, so a rerun asks the service again instead of
  // reusing a broken result.
  EXPECT_FALSE(std::filesystem::exists(dir.str() + "/account_1.json"));
  auto badField = fetchConversationsForAccount(fake.call(), "2", start, end, 75, dir.str(), fconvtNow());
  ASSERT_FALSE(badField.has_value());
  EXPECT_EQ(badField.error().Text(), "conversation field contactName must be a string or null");

  auto blank = fetchConversationsForAccount(fake.call(), " ", start, end, 75, dir.str(), fconvtNow());
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Find()->Reason, "missing_required_parameter");
}

// Three accounts, of which one fails: the run still succeeds as a call and writes what it has,
// along with the failure files.
TEST(FetchConversationsRun, PartialFailureWritesFileDebugAndSummary) {
  strutil::ScopedTempDir dir{"fconvt"};
  FconvtFake fake;
  fake.pages["1"] = {{{"conversations", {fconvtItem("a-old", fconvtMS("2026-03-26", "08:00:00"))}}}};
  fake.pages["2"] = {{{"conversations",
                       {fconvtItem("b-new", fconvtMS("2026-03-30", "08:00:00")),
                        {{"conversationId", "b-undated"}, {"lastActiveTime", "2026-03-27 09:00"}}}}}};
  fake.fail["3"] = errors::New("upstream timeout");
  // The repeated ID is fetched once.
  auto result = fetchConversationsWithTool(fake.call(), fconvtOptions(dir, {"1,2", "3", "1"}));
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  // Four IDs are given and one repeats, and no page sets hasMore, so there is one call per
  // distinct account, the failing one included.
  EXPECT_EQ(fake.calls.size(), 3u);
  EXPECT_EQ((*result)["status"], "partial_success");
  EXPECT_EQ((*result)["error_reason"], "collection_partial");
  // One failed account of three, rounded to four decimals.
  EXPECT_EQ((*result)["failureRatio"], 0.3333);
  EXPECT_EQ((*result)["totalAccounts"], 3);
  EXPECT_EQ((*result)["totalFailedAccounts"], 1);
  EXPECT_EQ((*result)["totalConversations"], 3);
  // More than one account gives the scope "all" in the file names. A single account gives "self",
  // as the next test shows.
  const std::string out = dir.str() + "/conversations_all.json";
  EXPECT_EQ((*result)["output_file"], out);
  EXPECT_EQ((*result)["compact_file"], dir.str() + "/conversations_all.compact.md");
  EXPECT_TRUE(std::filesystem::exists(dir.str() + "/conversations_all.compact.md"));
  EXPECT_EQ((*result)["debug_file"], dir.str() + "/debug_conversations_all.json");
  ASSERT_TRUE((*result)["failure_summary_file"].is_string());
  EXPECT_TRUE(std::filesystem::exists((*result)["failure_summary_file"].get<std::string>()));

  const FconvtJSON doc = chattest::ReadTestJSON(out);
  EXPECT_EQ(doc["meta"]["accounts"], FconvtJSON({"1", "2", "3"}));
  EXPECT_EQ(doc["meta"]["scope"], "all");
  EXPECT_EQ(doc["meta"]["startDate"], "2026-03-25");
  EXPECT_EQ(doc["meta"]["endDate"], "2026-03-30");
  std::vector<std::string> order;
  for (const FconvtJSON& c : doc["conversations"]) order.push_back(c["conversationId"]);
  // Newest first across accounts: 30, 27 and 26 March. b-undated has no timestamp and takes its
  // place from its lastActiveTime text.
  EXPECT_EQ(order, (std::vector<std::string>{"b-new", "b-undated", "a-old"}));
  ASSERT_EQ(doc["failures"].size(), 1u);
  // Compares the whole object, so an extra key in a failure entry would break this as well.
  EXPECT_EQ(doc["failures"][0], (FconvtJSON{{"account", "3"}, {"errorMsg", "upstream timeout"}, {"errorType", "timeout"}}));
  const FconvtJSON debug = chattest::ReadTestJSON(dir.str() + "/debug_conversations_all.json");
  EXPECT_EQ(debug["meta"]["script"], "fetch-conversations");
}

// Even with nothing collected the caller gets a result with status "failed" and a written file, so
// the failures can be reported in full.
TEST(FetchConversationsRun, EveryAccountFailingIsAFailedResultNotAnError) {
  strutil::ScopedTempDir dir{"fconvt"};
  FconvtFake fake;
  fake.fail["9"] = errors::New("permission denied");
  auto result = fetchConversationsWithTool(fake.call(), fconvtOptions(dir, {"9"}));
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ((*result)["status"], "failed");
  EXPECT_EQ((*result)["error_reason"], "collection_failed");
  EXPECT_EQ((*result)["failureRatio"], 1.0);
  const FconvtJSON doc = chattest::ReadTestJSON(dir.str() + "/conversations_self.json");
  EXPECT_EQ(doc["conversations"], FconvtJSON::array());
  EXPECT_EQ(doc["meta"]["scope"], "self");
  EXPECT_EQ(doc["failures"][0]["errorType"], "permission_denied");

  // A later clean run keeps both keys.
  FconvtFake ok;
  // The fake knows no account 8 and answers with an empty list, which counts as success. It is
  // again a single account in the same directory, so it replaces the file of the failed run.
  auto clean = fetchConversationsWithTool(ok.call(), fconvtOptions(dir, {"8"}));
  ASSERT_TRUE(clean.has_value());
  EXPECT_EQ((*clean)["status"], "success");
  // error_reason is present but null on success, so readers can rely on the key. The failures key
  // of the document, in contrast, is dropped.
  EXPECT_TRUE((*clean).contains("error_reason") && (*clean)["error_reason"].is_null());
  EXPECT_FALSE(chattest::ReadTestJSON(dir.str() + "/conversations_self.json").contains("failures"));
}

// A first run with a failure fills both files. The second run has different content, so old and
// new can be told apart at the moment of the callback and after it.
TEST(FetchConversationsRun, OutputsAreReplacedOnlyAfterTheWaitForTheFlush) {
  strutil::ScopedTempDir dir{"fconvt"};
  FconvtFake failing;
  failing.fail["9"] = errors::New("permission denied");
  ASSERT_TRUE(fetchConversationsWithTool(failing.call(), fconvtOptions(dir, {"9"})).has_value());
  const std::string output = dir.str() + "/conversations_self.json";
  const std::string compact = dir.str() + "/conversations_self.compact.md";
  const std::string oldOutput = strutil::ReadTestFile(output);
  const std::string oldCompact = strutil::ReadTestFile(compact);

  // While the new output is being flushed, both files still hold the last
  // run's content and nothing else sits beside them but temporaries.
  int waits = 0;
  FconvtFake ok;
  // The callback is the last argument of the run and is invoked while the new content still sits
  // in temporaries.
  auto result = fetchConversationsWithTool(ok.call(), fconvtOptions(dir, {"9"}), [&] {
    ++waits;
    EXPECT_EQ(strutil::ReadTestFile(output), oldOutput);
    EXPECT_EQ(strutil::ReadTestFile(compact), oldCompact);
  });
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  // Without this count the checks inside the callback could pass by never running.
  EXPECT_EQ(waits, 1);
  EXPECT_NE(strutil::ReadTestFile(output), oldOutput);
  EXPECT_NE(strutil::ReadTestFile(compact), oldCompact);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }
}

// Bad accounts or dates must end the run before the service is asked and before a file appears.
TEST(FetchConversationsRun, InputErrorsStopBeforeAnyCall) {
  strutil::ScopedTempDir dir{"fconvt"};
  FconvtFake fake;
  struct Case {
    std::vector<std::string> accounts;
    const char* start;
    const char* end;
    const char* reason;
    const char* text;
  };
  // The two path-like IDs are refused because an account ID becomes part of a checkpoint file
  // name. 20 February lies 39 days before the fixed clock, outside the 30-day window. A null text
  // means that just the reason is compared.
  for (const Case& c : std::vector<Case>{
           {{" "}, "2026-03-25", "2026-03-30", "missing_required_parameter",
            "--account-ids is required; read CURRENT_SELF_ZELID and otherMembers from the resolve-id identity file"},
           {{"../x"}, "2026-03-25", "2026-03-30", "invalid_parameter_value", nullptr},
           {{".."}, "2026-03-25", "2026-03-30", "invalid_parameter_value", nullptr},
           {{"1"}, "2026-02-20", "2026-02-28", "invalid_parameter_value",
            "IM only supports a rolling recent 30-day window"},
           {{"1"}, "2026-03-25", "", "missing_required_parameter", "--start-date and --end-date are required"},
       }) {
    FetchConversationsOptions o = fconvtOptions(dir, c.accounts);
    o.StartDate = c.start;
    o.EndDate = c.end;
    auto result = fetchConversationsWithTool(fake.call(), o);
    ASSERT_FALSE(result.has_value()) << c.accounts[0];
    ASSERT_NE(result.error().Find(), nullptr);
    EXPECT_EQ(result.error().Find()->Reason, c.reason);
    if (c.text) {
      EXPECT_EQ(result.error().Text(), c.text);
    }
  }
  // One fake serves all the cases, so a single check after the loop covers them together.
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.str() + "/x.json"));
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
