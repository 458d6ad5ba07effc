// Tests of the remote source: conversation paging backwards through the window, page size, cursors, exhausted
// paging, reused snapshots, refused replies and items, limits, and active-message slices, merging and dedup keys.
// RstClient is a scripted remote side that answers by call and records every call's parameters; one day in March
// 2026 (CST) is the window, and environment variables are set for one scope where a test needs them.
#include "chatdownload/source/remote_source.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "objectstore/durable_root.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectmodel/runtime_error.hpp"
#include "chatdownload/source/source_errors.hpp"
#include "chatdownload/test_support.hpp"
#include "strutil/concurrency_gauge.hpp"

namespace sellbox::chatdownload {
namespace {

namespace rst_dr = jobruntime;
namespace rst_oc = objectcontract;
namespace rst_om = objectmodel;
using RstValue = jsonstrict::Value;

using downloadtest::DayItem;
using downloadtest::kDayConvKey;
using downloadtest::kDayEnd;
using downloadtest::kDayMsgKey;
using downloadtest::kDayStart;
constexpr std::int64_t kRstStartMs = 1'772'294'400'000;
constexpr std::int64_t kRstEndMs = 1'772'380'800'000;
constexpr std::int64_t kRstHourMs = 3'600'000;

RstValue rstRow(std::string_view id, std::int64_t modifiedMs, std::string_view name = "") {
  RstValue row{{"conversationId", std::string(id)}, {"conversationModifyTime", modifiedMs}};
  if (!name.empty()) row["contactName"] = std::string(name);
  return row;
}

RstValue rstPage(std::vector<RstValue> rows, bool hasMore, std::optional<std::int64_t> next = std::nullopt) {
  RstValue page{{"conversations", RstValue(std::move(rows))}, {"hasMore", hasMore}};
  if (next) page["nextTimeStamp"] = *next;
  return page;
}

// Scripted remote side; records every call's parameters.
class RstClient final : public SourceClient {
 public:
  std::function<SourceResult(std::size_t call, const RstValue& params)> conversations;
  std::function<SourceResult(const ctx::Context* context, const RstValue& params)> active;

  SourceResult ListConversations(const ctx::Context*, const RstValue& params) const override {
    std::size_t call = 0;
    {
      std::lock_guard lock(mu_);
      call = conversationCalls_.size();
      conversationCalls_.push_back(params);
    }
    return conversations(call, params);
  }
  SourceResult ListActiveConversationMessages(const ctx::Context* context, const RstValue& params) const override {
    {
      std::lock_guard lock(mu_);
      activeCalls_.push_back(params);
    }
    return active(context, params);
  }
  std::vector<RstValue> conversationCalls() const {
    std::lock_guard lock(mu_);
    return conversationCalls_;
  }
  std::vector<RstValue> activeCalls() const {
    std::lock_guard lock(mu_);
    auto calls = activeCalls_;
    std::sort(calls.begin(), calls.end(), [](const RstValue& a, const RstValue& b) {
      return a["activeStartTime"].get<std::int64_t>() < b["activeStartTime"].get<std::int64_t>();
    });
    return calls;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<RstValue> conversationCalls_;
  mutable std::vector<RstValue> activeCalls_;
};

struct RstObserved {
  std::mutex mu;
  std::vector<std::pair<std::string, AcquisitionOrigin>> seen;
  AcquisitionObserver observer() {
    return [this](const rst_dr::AnalysisPlanItem& item, AcquisitionOrigin origin) {
      std::lock_guard lock(mu);
      seen.emplace_back(item.LogicalKey.String(), origin);
    };
  }
};

std::shared_ptr<Source> rstSource(std::shared_ptr<RstClient> client, int pages = 0, ChatResourceLimits limits = {},
                                  ConversationSnapshotReuser reuser = {}, AcquisitionObserver observer = {},
                                  SourceWarningObserver warnings = {}) {
  auto source = NewSource(std::move(client), pages, limits, std::move(reuser), std::move(observer), std::move(warnings));
  if (!source) throw std::runtime_error(source.error().Text());
  return *source;
}

RstValue rstRecords(const rst_om::LatestObjectCandidate& candidate) {
  auto doc = jsonstrict::Decode(candidate.Object);
  if (!doc || !doc->contains("records")) throw std::runtime_error("no records in " + candidate.Object);
  return (*doc)["records"];
}

template <class T>
std::string rstErr(const std::expected<T, errors::Error>& result) {
  return result ? std::string("<ok>") : result.error().Text();
}

// Sets an environment variable for one scope.
class RstEnv {
 public:
  RstEnv(std::string_view name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~RstEnv() { ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
};

TEST(RemoteSourceConversation, PagesBackwardsKeepsWindowRowsAndStopsOnOlderPage) {
  RstEnv pageCount(kConversationPageCountEnv, nullptr);
  auto client = std::make_shared<RstClient>();
  const std::int64_t cursor2 = kRstEndMs - kRstHourMs;
  const std::int64_t cursor3 = kRstEndMs - 2 * kRstHourMs;
  client->conversations = [&](std::size_t call, const RstValue&) -> SourceResult {
    switch (call) {
      case 0:  // the row at the window end belongs to the next window; the one at the start is in
        return rstPage({rstRow("c2", kRstStartMs + kRstHourMs, "first"), rstRow("at-end", kRstEndMs),
                        rstRow("c1", kRstStartMs)},
                       true, cursor2);
      case 1:  // a repeated id keeps the first row; one older row does not end paging
        return rstPage({rstRow("c2", kRstStartMs + 2 * kRstHourMs, "second"), rstRow("old", kRstStartMs - 1)}, true,
                       cursor3);
      default:  // every row older than the start: done, although hasMore says otherwise
        return rstPage({rstRow("old2", kRstStartMs - 5)}, true, cursor3 - 1);
    }
  };
  RstObserved observed;
  auto source = rstSource(client, 0, {}, {}, observed.observer());
  const ctx::Context context;
  testing::internal::CaptureStderr();
  auto candidate = source->FetchConversation(&context, DayItem(kDayConvKey));
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(candidate) << rstErr(candidate);
  EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;

  const auto calls = client->conversationCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (RstValue{{"count", 100}, {"domain", "ulvo"}, {"selfZelId", "1001"},
                                {"limitTimeStamp", 1'772'380'800'001}}));
  EXPECT_EQ(calls[1]["limitTimeStamp"], cursor2);
  EXPECT_EQ(calls[2]["limitTimeStamp"], cursor3);

  const RstValue records = rstRecords(*candidate);
  ASSERT_EQ(records.size(), 2u) << records.dump();
  EXPECT_EQ(records[0]["conversationId"], "c1");
  EXPECT_EQ(records[1]["conversationId"], "c2");
  EXPECT_EQ(records[1]["contactName"], "first");
  EXPECT_EQ(candidate->LogicalKey.String(), kDayConvKey);
  ASSERT_EQ(observed.seen.size(), 1u);
  EXPECT_EQ(observed.seen[0].second, AcquisitionOrigin::Downloaded);
}

TEST(RemoteSourceConversation, PageSizeComesFromEnvironment) {
  auto client = std::make_shared<RstClient>();
  client->conversations = [](std::size_t, const RstValue&) -> SourceResult { return rstPage({}, false); };
  auto source = rstSource(client);
  const ctx::Context context;
  for (const auto& [value, want] : std::vector<std::pair<const char*, std::int64_t>>{
           {" 7 ", 7}, {"0", 100}, {"-4", 100}, {"abc", 100}, {"", 100}}) {
    RstEnv pageCount(kConversationPageCountEnv, value);
    ASSERT_TRUE(source->FetchConversation(&context, DayItem(kDayConvKey)));
    EXPECT_EQ(client->conversationCalls().back()["count"], want) << value;
  }
}

TEST(RemoteSourceConversation, CursorAndHasMoreReading) {
  const std::set<std::int64_t> seen{100, 50};
  const std::vector<std::pair<RstValue, std::optional<std::int64_t>>> cursors = {
      {{{"nextTimeStamp", 60}}, 60},
      {{{"nextTimeStamp", "60"}}, 60},
      {{{"next_timestamp", 60}}, 60},
      {{{"nextTimeStamp", nullptr}, {"next_timestamp", 60}}, std::nullopt},
      {{{"nextTimeStamp", 100}}, std::nullopt},
      {{{"nextTimeStamp", 150}}, std::nullopt},
      {{{"nextTimeStamp", 50}}, std::nullopt},
      {{{"nextTimeStamp", 0}}, std::nullopt},
      {{{"nextTimeStamp", "abc"}}, std::nullopt},
      {RstValue::object(), std::nullopt},
  };
  for (const auto& [object, want] : cursors) {
    EXPECT_EQ(chatAnalysisNextConversationCursor(object, 100, seen), want) << object.dump();
  }
  const std::vector<std::pair<RstValue, bool>> more = {
      {{{"hasMore", true}}, true},        {{{"hasMore", "TRUE"}}, true},
      {{{"has_more", true}}, true},       {{{"hasMore", nullptr}, {"has_more", true}}, false},
      {{{"hasMore", 1}}, false},          {{{"hasMore", "yes"}}, false},
      {RstValue::object(), false},
  };
  for (const auto& [object, want] : more) EXPECT_EQ(chatAnalysisConversationHasMore(object), want) << object.dump();
}

// Paging cut short while the source still promises more succeeds with what
// it has; the log line counts the pages actually fetched, and the item gets
// a warning for the run's result that says why.
TEST(RemoteSourceConversation, ExhaustedPagingWarnsAndStillSucceeds) {
  using Reply = std::function<SourceResult(std::size_t call, const RstValue& params)>;
  const auto row = [](std::size_t call) {
    return rstRow("c" + std::to_string(call), kRstStartMs + static_cast<std::int64_t>(call));
  };
  struct Case {
    const char* name;
    int cap;
    Reply reply;
    std::size_t calls;
    std::string log;
    std::string warning;
  };
  const std::string key(kDayConvKey);
  const std::vector<Case> cases{
      {"every page promises more: the cap ends paging", 0,
       [&](std::size_t call, const RstValue& params) -> SourceResult {
         return rstPage({row(call)}, true, params["limitTimeStamp"].get<std::int64_t>() - 1);
       },
       75, "exhausted (75 pages)",
       key + " may be incomplete: conversation paging stopped at the page cap (75 pages) with hasMore=true"},
      {"the cursor does not move", 3,
       [&](std::size_t call, const RstValue& params) -> SourceResult {
         return rstPage({row(call)}, true, params["limitTimeStamp"].get<std::int64_t>());
       },
       1, "exhausted (1 pages)",
       key + " may be incomplete: conversation paging stopped after 1 page with hasMore=true because the source "
             "repeated a page cursor"},
      {"the cursor returns to an earlier page", 0,
       [&](std::size_t call, const RstValue& params) -> SourceResult {
         const std::int64_t cursor = params["limitTimeStamp"].get<std::int64_t>();
         return rstPage({row(call)}, true, call == 0 ? cursor - 10 : cursor + 10);
       },
       2, "exhausted (2 pages)",
       key + " may be incomplete: conversation paging stopped after 2 pages with hasMore=true because the source "
             "repeated a page cursor"},
      {"no next cursor", 0, [&](std::size_t call, const RstValue&) -> SourceResult { return rstPage({row(call)}, true); },
       1, "exhausted (1 pages)",
       key + " may be incomplete: conversation paging stopped after 1 page with hasMore=true because the source "
             "gave no usable next page cursor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ctx::Context context;
    auto client = std::make_shared<RstClient>();
    client->conversations = c.reply;
    std::vector<std::pair<std::string, std::string>> warnings;
    auto source = rstSource(client, c.cap, {}, {}, {}, [&](const rst_dr::AnalysisPlanItem& item, std::string text) {
      warnings.emplace_back(item.LogicalKey.String(), std::move(text));
    });
    testing::internal::CaptureStderr();
    auto got = source->FetchConversation(&context, DayItem(kDayConvKey));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got) << rstErr(got);
    EXPECT_EQ(client->conversationCalls().size(), c.calls);
    EXPECT_EQ(rstRecords(*got).size(), c.calls);
    EXPECT_NE(log.find("[WARN] Conversation pagination " + c.log +
                       " with hasMore=true for account 1001; result may be incomplete"),
              std::string::npos)
        << log;
    EXPECT_EQ(warnings, (std::vector<std::pair<std::string, std::string>>{{key, c.warning}}));
  }

  // Paging that ends because the source has no more is no warning.
  const ctx::Context context;
  auto done = std::make_shared<RstClient>();
  done->conversations = [&](std::size_t call, const RstValue&) -> SourceResult { return rstPage({row(call)}, false); };
  int warned = 0;
  auto source = rstSource(done, 0, {}, {}, {}, [&](const rst_dr::AnalysisPlanItem&, std::string) { ++warned; });
  testing::internal::CaptureStderr();
  ASSERT_TRUE(source->FetchConversation(&context, DayItem(kDayConvKey)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(warned, 0);
}

TEST(RemoteSourceConversation, ReusedSnapshotMakesNoRemoteCall) {
  auto client = std::make_shared<RstClient>();
  client->conversations = [](std::size_t, const RstValue&) -> SourceResult { return rstPage({}, false); };
  const auto item = DayItem(kDayConvKey);
  rst_om::LatestObjectCandidate stored{item.LogicalKey, "stored", {}};
  ChatInstant askedStart{};
  ConversationSnapshotReuser reuser = [&](const rst_oc::ObjectScope& scope, ChatInstant start, ChatInstant,
                                          const rst_dr::AnalysisPlanItem&) {
    EXPECT_EQ(scope.AccountID, "1001");
    askedStart = start;
    return std::pair{stored, true};
  };
  RstObserved observed;
  auto source = rstSource(client, 0, {}, reuser, observed.observer());
  const ctx::Context context;
  auto candidate = source->FetchConversation(&context, item);
  ASSERT_TRUE(candidate) << rstErr(candidate);
  EXPECT_EQ(candidate->Object, "stored");
  EXPECT_EQ(std::chrono::floor<std::chrono::milliseconds>(askedStart).time_since_epoch().count(), kRstStartMs);
  EXPECT_TRUE(client->conversationCalls().empty());
  ASSERT_EQ(observed.seen.size(), 1u);
  EXPECT_EQ(observed.seen[0].second, AcquisitionOrigin::Reused);
}

TEST(RemoteSourceConversation, RefusesBadRepliesAndLimits) {
  const ctx::Context context;
  const errors::Error transport = errors::New("dial tcp: connection refused");
  ChatResourceLimits two{};
  two.Store.MaxRecords = 2;
  const std::string src = "invalid Source contract";
  struct Case {
    std::string name;
    std::vector<SourceResult> pages;
    ChatResourceLimits limits;
    std::string want;  // exact text, or the runtime error code
    bool bareSourceContract = false;
  } cases[] = {
      {"list reply", {RstValue::array()}, {}, src + ": Conversation source payload must be a business object"},
      {"empty object", {RstValue::object()}, {}, src + ": Conversation source payload must be a business object"},
      {"no record list", {RstValue{{"hasMore", false}}}, {}, src, true},
      {"null record list", {RstValue{{"items", nullptr}, {"list", RstValue::array()}}}, {}, src, true},
      {"row not an object", {RstValue{{"list", {1}}}}, {}, src, true},
      {"row without time", {rstPage({RstValue{{"conversationId", "c"}}}, false)}, {},
       src + ": Conversation source record has no parseable activity time"},
      {"bad chat link", {rstPage({[] { auto r = rstRow("c", kRstStartMs); r["chatLink"] = "ftp://x/y"; return r; }()}, false)},
       {}, src + ": Conversation chatLink is invalid"},
      // Rows without ids: refused by size before any row is read.
      {"page above limit", {rstPage({RstValue{{"x", 1}}, RstValue{{"x", 2}}, RstValue{{"x", 3}}}, false)}, two,
       "source_resource_limit_exceeded"},
      {"kept above limit",
       {rstPage({rstRow("a", kRstStartMs), rstRow("b", kRstStartMs)}, true, kRstEndMs - 1),
        rstPage({rstRow("a", kRstStartMs), rstRow("c", kRstStartMs)}, false)},
       two, "source_resource_limit_exceeded"},
      {"transport", {std::unexpected(transport)}, {}, "dial tcp: connection refused"},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<RstClient>();
    client->conversations = [&c](std::size_t call, const RstValue&) { return c.pages.at(call); };
    auto result = rstSource(client, 0, c.limits)->FetchConversation(&context, DayItem(kDayConvKey));
    ASSERT_FALSE(result) << c.name;
    if (const auto* runtime = rst_om::FindRuntimeError(result.error())) {
      EXPECT_EQ(runtime->Code, c.want) << c.name;
      EXPECT_FALSE(runtime->Retryable) << c.name;
    } else {
      EXPECT_EQ(result.error().Text(), c.want) << c.name;
    }
    if (c.bareSourceContract) {
      EXPECT_TRUE(result.error().SameValue(ErrInvalidSourceContract())) << c.name;
    }
  }
}

TEST(RemoteSourceConversation, RefusesBadItemsAndCallers) {
  const std::string p = "invalid object contract: ";
  auto client = std::make_shared<RstClient>();
  auto source = rstSource(client);
  const ctx::Context context;
  auto withDependency = DayItem(kDayConvKey);
  withDependency.ExpectedConversationIDsFromLogicalKey = DayItem(kDayMsgKey).LogicalKey;
  auto badWindow = DayItem(kDayConvKey);
  badWindow.Window.Start = "2026-02-28T00:00:00+08:00";  // no longer the key's start day

  EXPECT_EQ(rstErr(source->FetchConversation(&context, DayItem(kDayMsgKey))),
            p + "FetchConversation requires an exact Conversation AnalysisPlan item");
  EXPECT_EQ(rstErr(source->FetchConversation(&context, badWindow)),
            p + "FetchConversation requires an exact Conversation AnalysisPlan item");
  EXPECT_EQ(rstErr(source->FetchConversation(&context, withDependency)),
            p + "Conversation item cannot declare a dependency");
  EXPECT_EQ(rstErr(source->FetchConversation(nullptr, DayItem(kDayConvKey))), p + "context is required");
  EXPECT_EQ(rstErr(NewSource(nullptr, 0, {}, {}, {})), p + "source client is required");
  EXPECT_TRUE(client->conversationCalls().empty());

  EXPECT_EQ(rstErr(chatAnalysisWindowTimes("2026-03-02T00:00:00+08:00", "2026-03-01T00:00:00+08:00")),
            p + "parse object window endExclusive");
  EXPECT_EQ(rstErr(chatAnalysisWindowTimes("yesterday", "2026-03-01T00:00:00+08:00")).rfind(
                p + "parse object window start: ", 0),
            0u);
  EXPECT_TRUE(chatAnalysisWindowTimes("2026-03-01T00:00:00.5Z", "2026-03-01T00:00:01Z"));
}

TEST(RemoteSourceLimits, ConfiguredLimitsOnlyLowerDefaults) {
  auto client = std::make_shared<RstClient>();
  const ChatResourceLimits defaults = chatResourceLimits();
  ChatResourceLimits configured{};
  configured.Store.MaxRecords = 5;
  configured.MaxChatLinkURLBytes = defaults.MaxChatLinkURLBytes + 1;
  configured.Store.MaxObjectBytes = 1;
  const ChatResourceLimits effective = rstSource(client, 0, configured)->effectiveResourceLimits();
  EXPECT_EQ(effective.Store.MaxRecords, 5);
  EXPECT_EQ(effective.MaxChatLinkURLBytes, defaults.MaxChatLinkURLBytes);
  EXPECT_EQ(effective.Store.MaxObjectBytes, defaults.Store.MaxObjectBytes);
  EXPECT_EQ(effective.MaxMessagesTotal, defaults.MaxMessagesTotal);
  EXPECT_EQ(rstSource(client, 200)->maxConversationPages(), 75);
  EXPECT_EQ(rstSource(client, 10)->maxConversationPages(), 10);
}

// An active-message reply of one conversation.
RstValue rstActive(std::string_view id, std::vector<RstValue> messages, std::string_view token = "") {
  RstValue conversation{{"conversationId", std::string(id)}, {"messages", RstValue(std::move(messages))}};
  if (!token.empty()) conversation["chatToken"] = std::string(token);
  return conversation;
}

RstValue rstMsg(std::optional<std::string> id, std::int64_t sentMs, std::string_view content) {
  RstValue message{{"timestamp", sentMs}, {"senderZelId", "2002"}, {"content", std::string(content)}};
  if (id) message["messageId"] = *id;
  return message;
}

TEST(RemoteSourceActive, SlicesFollowEnvironment) {
  auto client = std::make_shared<RstClient>();
  client->active = [](const ctx::Context*, const RstValue&) -> SourceResult {
    return RstValue{{"conversations", RstValue::array()}};
  };
  auto source = rstSource(client);
  const ctx::Context context;
  const std::vector<std::pair<const char*, std::vector<std::int64_t>>> cases = {
      {"5", {5, 5, 5, 5, 4}}, {" 12 ", {12, 12}}, {nullptr, {24}}, {"0", {24}},
      {"-3", {24}},           {"abc", {24}},      {"2562048", {24}}, {"48", {24}},
  };
  std::size_t before = 0;
  for (const auto& [value, hours] : cases) {
    RstEnv slice(kActiveMsgSliceHoursEnv, value);
    auto candidate = source->FetchActiveMessages(&context, DayItem(kDayMsgKey));
    ASSERT_TRUE(candidate) << rstErr(candidate);
    // Each round adds one call per slice.
    const auto calls = client->activeCalls();
    ASSERT_EQ(calls.size(), before + hours.size()) << (value ? value : "unset");
    before = calls.size();
  }
  // Look at the 5-hour round in detail on a fresh client.
  auto fresh = std::make_shared<RstClient>();
  fresh->active = client->active;
  RstEnv slice(kActiveMsgSliceHoursEnv, "5");
  ASSERT_TRUE(rstSource(fresh)->FetchActiveMessages(&context, DayItem(kDayMsgKey)));
  const auto calls = fresh->activeCalls();
  ASSERT_EQ(calls.size(), 5u);
  std::int64_t expectStart = kRstStartMs;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::int64_t end = std::min(expectStart + 5 * kRstHourMs, kRstEndMs);
    EXPECT_EQ(calls[i], (RstValue{{"selfZelId", 1001},
                                  {"domain", "ulvo"},
                                  {"activeStartTime", expectStart},
                                  {"activeEndTime", end},
                                  {"msgStartTime", expectStart},
                                  {"msgEndTime", end}}));
    expectStart = end;
  }
}

TEST(RemoteSourceActive, MergesSlicesAndRemovesDuplicates) {
  RstEnv slice(kActiveMsgSliceHoursEnv, "12");
  const std::int64_t t1 = kRstStartMs + kRstHourMs;
  const std::int64_t t2 = kRstStartMs + 13 * kRstHourMs;
  auto client = std::make_shared<RstClient>();
  client->active = [&](const ctx::Context*, const RstValue& params) -> SourceResult {
    if (params["activeStartTime"] == kRstStartMs) {
      // A tool content envelope around the business JSON.
      const RstValue inner{{"conversations",
                            {rstActive("c2", {rstMsg("m1", t1, "hi")}), rstActive("c1", {rstMsg(std::nullopt, t1, "same")})}}};
      return RstValue{{"content", {RstValue{{"type", "text"}, {"text", ""}}, RstValue{{"type", "text"}, {"text", inner.dump()}}}}};
    }
    return RstValue{{"success", true},
                    {"data", {{"conversations",
                               {rstActive("c2", {rstMsg("m2", t2, "later"), rstMsg("m1", t1, "hi")}, "tok"),
                                rstActive("c1", {rstMsg(std::nullopt, t1, "same")}), rstActive("", {rstMsg("x", t2, "x")})}}}}};
  };
  RstObserved observed;
  auto source = rstSource(client, 0, {}, {}, observed.observer());
  const ctx::Context context;
  auto candidate = source->FetchActiveMessages(&context, DayItem(kDayMsgKey));
  ASSERT_TRUE(candidate) << rstErr(candidate);
  const RstValue records = rstRecords(*candidate);
  ASSERT_EQ(records.size(), 2u) << records.dump();
  EXPECT_EQ(records[0]["conversationId"], "c1");
  EXPECT_EQ(records[0]["messages"].size(), 1u);
  EXPECT_FALSE(records[0].contains("chatToken"));
  EXPECT_EQ(records[1]["conversationId"], "c2");
  ASSERT_EQ(records[1]["messages"].size(), 2u);
  EXPECT_EQ(records[1]["messages"][0]["messageId"], "m1");
  EXPECT_EQ(records[1]["messages"][1]["messageId"], "m2");
  EXPECT_EQ(records[1]["chatToken"], "tok");
  ASSERT_EQ(observed.seen.size(), 1u);
  EXPECT_EQ(observed.seen[0].second, AcquisitionOrigin::Downloaded);
}

TEST(RemoteSourceActive, ReportsTheRealFailureOverCancellations) {
  RstEnv slice(kActiveMsgSliceHoursEnv, "12");
  const errors::Error transport = errors::New("dial tcp: connection refused");
  auto client = std::make_shared<RstClient>();
  client->active = [&](const ctx::Context* context, const RstValue& params) -> SourceResult {
    if (params["activeStartTime"] == kRstStartMs) return std::unexpected(transport);
    return std::unexpected(rst_dr::ContextError(*context));
  };
  const ctx::Context context;
  auto result = rstSource(client)->FetchActiveMessages(&context, DayItem(kDayMsgKey));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().SameValue(transport)) << result.error().Text();
}

TEST(RemoteSourceActive, BoundsParallelSliceCalls) {
  RstEnv slice(kActiveMsgSliceHoursEnv, "1");
  const int bound = static_cast<int>(kMaxActiveMsgSliceParallelism);
  strutil::ConcurrencyGauge gauge(bound);
  auto client = std::make_shared<RstClient>();
  client->active = [&](const ctx::Context*, const RstValue&) -> SourceResult {
    gauge.enter();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a surplus worker would join meanwhile
    gauge.leave();
    return RstValue{{"conversations", RstValue::array()}};
  };
  const ctx::Context context;
  ASSERT_TRUE(rstSource(client)->FetchActiveMessages(&context, DayItem(kDayMsgKey)));
  EXPECT_EQ(client->activeCalls().size(), 24u);
  EXPECT_EQ(gauge.peak(), bound);
}

TEST(RemoteSourceActive, RefusesBadItemsAndReplies) {
  RstEnv slice(kActiveMsgSliceHoursEnv, nullptr);
  const std::string obj = "invalid object contract: ";
  const std::string src = "invalid Source contract: ";
  const ctx::Context context;
  struct Case {
    std::string name;
    RstValue reply;
    std::string want;  // prefix of the error text; "<ok>" for success
  } cases[] = {
      {"backend failure", RstValue{{"success", false}, {"errorMsg", "rate exceeded"}},
       src + "active msg backend error: rate exceeded"},
      {"backend failure without text", RstValue{{"success", false}, {"errorMsg", 5}}, src + "active msg backend error: "},
      {"reply not an object", RstValue::array(), src + "active conversation msg response must be an object"},
      {"inner text not JSON", RstValue{{"content", {RstValue{{"text", "not json"}}}}},
       src + "active msg inner text is not JSON: "},
      {"envelope without text", RstValue{{"content", {RstValue{{"text", ""}}, RstValue{{"type", "image"}}}}}, "<ok>"},
      {"success as text", RstValue{{"success", "false"}, {"conversations", RstValue::array()}}, "<ok>"},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<RstClient>();
    client->active = [&c](const ctx::Context*, const RstValue&) -> SourceResult { return c.reply; };
    auto result = rstSource(client)->FetchActiveMessages(&context, DayItem(kDayMsgKey));
    EXPECT_EQ(rstErr(result).rfind(c.want, 0), 0u) << c.name << ": " << rstErr(result);
    if (result) {
      EXPECT_TRUE(rstRecords(*result).empty()) << c.name;
    }
  }

  auto client = std::make_shared<RstClient>();
  auto source = rstSource(client);
  auto letters = DayItem(kDayMsgKey);
  letters.LogicalKey = *rst_oc::ParseLogicalKey("message/ulvo/10a1/20260301");
  auto withDependency = DayItem(kDayMsgKey);
  withDependency.ExpectedConversationIDsFromLogicalKey = DayItem(kDayConvKey).LogicalKey;
  EXPECT_EQ(rstErr(source->FetchActiveMessages(&context, letters)).rfind(obj + "accountID must be numeric: ", 0), 0u);
  EXPECT_EQ(rstErr(source->FetchActiveMessages(&context, DayItem(kDayConvKey))), obj + "expected Message item");
  EXPECT_EQ(rstErr(source->FetchActiveMessages(&context, withDependency)),
            obj + "active Message item cannot declare a Conversation dependency");
  EXPECT_TRUE(client->activeCalls().empty());
}

TEST(RemoteSourceActive, DedupKeys) {
  const std::vector<std::pair<RstValue, std::string>> cases = {
      {{{"messageId", "m1"}, {"sentAt", "t"}}, "messageId:m1"},
      {{{"messageId", ""}, {"msgId", 7}}, "msgId:7"},
      {{{"id", nullptr}, {"sentAt", "t"}, {"senderZelId", "s"}, {"content", "c"}}, "t|s|c"},
      {{{"sentAt", "t"}}, "t|<nil>|<nil>"},
  };
  for (const auto& [message, want] : cases) EXPECT_EQ(activeMessageDedupKey(message), want) << message.dump();
}

}  // namespace
}  // namespace sellbox::chatdownload
