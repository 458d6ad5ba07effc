// Whole runs over a real store with a scripted remote side holding a few
// conversations and messages.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "objectmodel/runtime_error.hpp"
#include "chatdownload/run.hpp"
#include "chatdownload/stage_execution.hpp"
#include "chatdownload/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::chatdownload {
namespace {

namespace dlsc_fs = std::filesystem;
using DlscValue = jsonstrict::Value;

std::int64_t dlscMs(std::string_view rfc3339) { return strutil::ParseRFC3339(rfc3339).value().UnixSeconds * 1000; }

std::string dlscRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Three days (the end date is inclusive), account 1001, messages included.
Request dlscRequest() { return downloadtest::RunRequest("req-dlsc", {"1001"}, "2024-05-01", "2024-05-03", true); }

// An empty store folder `name` in a temporary folder of the test's own.
struct DlscStore {
  explicit DlscStore(std::string_view name) : path(root.child(name)) { dlsc_fs::create_directories(path); }
  strutil::ScopedTempDir root{"sellbox-dlsc"};
  std::string path;
};

RunOptions dlscOptions(const std::string& store) {
  RunOptions o;
  o.StorageRoot = store;
  o.Now = Instant(std::chrono::seconds(strutil::ParseRFC3339("2024-05-04T12:00:00+08:00").value().UnixSeconds));
  return o;
}

struct DlscMessage {
  std::string conversation;
  std::string id;
  std::int64_t sentMs;
  std::string content;
};

// A remote side with three conversations over the two days; answers each
// message window with the messages sent inside it. `dayFailures` makes every
// message call of the day starting at its key fail with its error.
class DlscScriptedClient final : public SourceClient {
 public:
  DlscScriptedClient() {
    const std::int64_t d1 = dlscMs("2024-05-01T00:00:00+08:00");
    const std::int64_t d2 = dlscMs("2024-05-02T00:00:00+08:00");
    const std::int64_t h = 3'600'000;
    messages_ = {
        {"conv-b", "m3", d1 + 9 * h, "second day one"},
        {"conv-a", "m1", d1 + 2 * h, "hello"},
        {"conv-a", "m2", d1 + 2 * h + 60'000, "price for 200 units?"},
        {"conv-c", "m5", d2 + 20 * h, "thanks"},
        {"conv-a", "m4", d2 + 1 * h, "sample shipped"},
    };
    conversations_ = {
        {{"conversationId", "conv-c"}, {"conversationModifyTime", d2 + 20 * h}, {"contactName", "Carol"}},
        {{"conversationId", "conv-a"}, {"conversationModifyTime", d2 + 1 * h}, {"contactName", "Ann"}},
        {{"conversationId", "conv-b"}, {"conversationModifyTime", d1 + 9 * h}, {"contactName", "Bo"}},
    };
  }

  SourceResult ListConversations(const ctx::Context*, const DlscValue& params) const override {
    ++calls;
    if (conversationFailure) return std::unexpected(*conversationFailure);
    if (repeatCursor) {
      return DlscValue{{"conversations", DlscValue(conversations_)}, {"hasMore", true},
                       {"nextTimeStamp", params["limitTimeStamp"]}};
    }
    return DlscValue{{"conversations", DlscValue(conversations_)}, {"hasMore", false}};
  }

  SourceResult ListActiveConversationMessages(const ctx::Context*, const DlscValue& params) const override {
    ++calls;
    const std::int64_t start = params["activeStartTime"].get<std::int64_t>();
    const std::int64_t end = params["activeEndTime"].get<std::int64_t>();
    for (const auto& [dayMs, failure] : dayFailures) {
      if (start >= dayMs && start < dayMs + 86'400'000) return std::unexpected(failure);
    }
    DlscValue out = DlscValue::array();
    for (const char* conv : {"conv-c", "conv-a", "conv-b"}) {
      DlscValue list = DlscValue::array();
      for (const auto& m : messages_) {
        if (m.conversation != conv || m.sentMs < start || m.sentMs >= end) continue;
        list.push_back(DlscValue{{"messageId", m.id}, {"timestamp", m.sentMs}, {"senderZelId", "2002"},
                                 {"content", m.content}});
      }
      if (!list.empty()) out.push_back(DlscValue{{"conversationId", conv}, {"messages", std::move(list)}});
    }
    return DlscValue{{"conversations", std::move(out)}};
  }

  std::map<std::int64_t, errors::Error> dayFailures;
  std::optional<errors::Error> conversationFailure;
  bool repeatCursor = false;  // promises more pages but hands back the same cursor
  mutable std::atomic<int> calls{0};

 private:
  std::vector<DlscMessage> messages_;
  std::vector<DlscValue> conversations_;
};

// Sets the message worker concurrency for one scope.
class DlscConcurrency {
 public:
  explicit DlscConcurrency(const char* value) {
    if (const char* old = ::getenv(kMsgWorkItemConcurrencyEnv.data())) saved_ = old;
    ::setenv(kMsgWorkItemConcurrencyEnv.data(), value, 1);
  }
  ~DlscConcurrency() {
    if (saved_) {
      ::setenv(kMsgWorkItemConcurrencyEnv.data(), saved_->c_str(), 1);
    } else {
      ::unsetenv(kMsgWorkItemConcurrencyEnv.data());
    }
  }

 private:
  std::optional<std::string> saved_;
};

// The same request into two stores, one worker against eight, gives the same
// Ready bytes; a rerun of a published request asks the source nothing.
TEST(DlscRunScenarios, ReadyFilesAreByteIdenticalAcrossStoresAndRerunsAreFree) {
  strutil::ScopedTempDir root{"sellbox-dlsc"};
  ctx::Context background;
  std::string conversations[2];
  std::string messages[2];
  std::string manifests[2];
  const char* concurrency[2] = {"1", "8"};
  for (int i = 0; i < 2; ++i) {
    const std::string store = root.child(i == 0 ? "one" : "two");
    dlsc_fs::create_directories(store);
    auto client = std::make_shared<DlscScriptedClient>();
    std::optional<RunResult> got;
    {
      DlscConcurrency workers(concurrency[i]);
      auto run = chatdownload::Run(&background, client, dlscRequest(), dlscOptions(store));
      ASSERT_TRUE(run.has_value()) << run.error().Text();
      got = std::move(*run);
    }
    EXPECT_EQ(got->Result.Status, "ready");
    EXPECT_FALSE(got->Ready.Partial);
    EXPECT_TRUE(got->Ready.Warnings.empty());
    conversations[i] = dlscRead(store + "/" + got->Ready.ConversationsReadyRef);
    messages[i] = dlscRead(store + "/" + got->Ready.MessagesReadyRef);
    manifests[i] = dlscRead(store + "/" + got->Result.ReadyManifestRef);

    const int callsAfterFirst = client->calls.load();
    EXPECT_GT(callsAfterFirst, 0);
    auto again = chatdownload::Run(&background, client, dlscRequest(), dlscOptions(store));
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(client->calls.load(), callsAfterFirst);
    EXPECT_EQ(again->Result, got->Result);
    EXPECT_EQ(again->Ready, got->Ready);
  }
  // Every conversation and message of the window made it into the files.
  for (const char* want : {"conv-a", "conv-b", "conv-c"}) EXPECT_NE(conversations[0].find(want), std::string::npos);
  for (const char* want : {"m1", "m2", "m3", "m4", "m5"}) EXPECT_NE(messages[0].find(want), std::string::npos);
  EXPECT_EQ(conversations[0], conversations[1]);
  EXPECT_EQ(messages[0], messages[1]);
  EXPECT_EQ(manifests[0], manifests[1]);
}

// The scripted remote side behind a call that takes a while, counting the
// message calls under way at once.
class DlscSlowClient final : public SourceClient {
 public:
  SourceResult ListConversations(const ctx::Context* context, const DlscValue& params) const override {
    return inner.ListConversations(context, params);
  }
  SourceResult ListActiveConversationMessages(const ctx::Context* context, const DlscValue& params) const override {
    const int now = ++inFlight;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --inFlight;
    ++messageCalls;
    return inner.ListActiveConversationMessages(context, params);
  }

  DlscScriptedClient inner;
  mutable std::atomic<int> inFlight{0};
  mutable std::atomic<int> most{0};
  mutable std::atomic<int> messageCalls{0};
};

// A stage's first calls go out while its plan is written, and further ones
// as those end, yet they count against its concurrency like every other
// call, and each day is asked once, whether the early calls cover the stage
// or the worker takes over part way.
TEST(DlscRunScenarios, EarlyCallsKeepTheConcurrencyAndAskEachDayOnce) {
  strutil::ScopedTempDir root{"sellbox-dlsc"};
  ctx::Context background;
  struct Case {
    const char* workers;
    const char* startDate;
    int days;
  };
  for (const Case& c : {Case{"1", "2024-05-01", 3}, Case{"2", "2024-05-01", 3}, Case{"2", "2024-04-22", 12},
                        Case{"3", "2024-04-22", 12}}) {
    SCOPED_TRACE(std::string(c.workers) + " " + c.startDate);
    const std::string store = root.child(std::string("slow-") + c.workers + "-" + c.startDate);
    dlsc_fs::create_directories(store);
    auto client = std::make_shared<DlscSlowClient>();
    DlscConcurrency concurrency(c.workers);
    Request request = dlscRequest();
    request.TimeRange.StartDate = c.startDate;
    auto run = chatdownload::Run(&background, client, request, dlscOptions(store));
    ASSERT_TRUE(run.has_value()) << run.error().Text();
    EXPECT_EQ(run->Result.Status, "ready");
    EXPECT_EQ(client->messageCalls.load(), c.days);
    EXPECT_EQ(client->inner.calls.load(), c.days + 1);  // one conversation page, one call a day
    EXPECT_LE(client->most.load(), std::atoi(c.workers));
  }
}

// A byte budget smaller than any day's object lets one call hold it at a
// time, early calls and the worker's alike, and every day is still asked
// once; a budget that fits them all keeps the concurrency.
TEST(DlscRunScenarios, TheByteBudgetBoundsTheDaysInFlight) {
  strutil::ScopedTempDir root{"sellbox-dlsc"};
  ctx::Context background;
  struct Case {
    std::size_t budget;
    int most;
  };
  for (const Case& c : {Case{1, 1}, Case{std::size_t{64} << 20, 3}}) {
    SCOPED_TRACE(c.budget);
    const std::string store = root.child("budget-" + std::to_string(c.budget));
    dlsc_fs::create_directories(store);
    auto client = std::make_shared<DlscSlowClient>();
    DlscConcurrency concurrency("3");
    Request request = dlscRequest();
    request.TimeRange.StartDate = "2024-04-22";
    RunOptions options = dlscOptions(store);
    options.FetchBudgetBytes = c.budget;
    auto run = chatdownload::Run(&background, client, request, options);
    ASSERT_TRUE(run.has_value()) << run.error().Text();
    EXPECT_EQ(run->Result.Status, "ready");
    EXPECT_EQ(client->messageCalls.load(), 12);
    EXPECT_EQ(client->most.load(), c.most);
  }
}

// A request over days the store already holds, among new ones, calls only
// the new days, the early calls passing over the held ones.
TEST(DlscRunScenarios, EarlyCallsPassOverDaysTheStoreHolds) {
  const DlscStore dir("held");
  const std::string& store = dir.path;
  ctx::Context background;
  DlscConcurrency concurrency("2");
  auto first = std::make_shared<DlscSlowClient>();
  auto held = chatdownload::Run(&background, first, dlscRequest(), dlscOptions(store));
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  ASSERT_EQ(first->messageCalls.load(), 3);

  auto second = std::make_shared<DlscSlowClient>();
  Request wider = dlscRequest();
  wider.AnalysisRequestID = "req-dlsc-wider";
  wider.TimeRange.StartDate = "2024-04-22";
  auto run = chatdownload::Run(&background, second, wider, dlscOptions(store));
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_EQ(run->Result.Status, "ready");
  EXPECT_EQ(second->messageCalls.load(), 9);
  EXPECT_LE(second->most.load(), 2);
}

// The scripted remote side whose conversation page for one account (every
// account when empty) fails the first `failures` times it is asked,
// counting the message calls.
class DlscFlakyConversationsClient final : public SourceClient {
 public:
  SourceResult ListConversations(const ctx::Context* context, const DlscValue& params) const override {
    if ((failingAccount.empty() || params["selfZelId"] == failingAccount) && failed < failures) {
      ++failed;
      return std::unexpected(objectmodel::RuntimeErrorValue({"source_unavailable", "try later", false}));
    }
    auto page = inner.ListConversations(context, params);
    if (page) ++answered;
    return page;
  }
  SourceResult ListActiveConversationMessages(const ctx::Context* context, const DlscValue& params) const override {
    int none = -1;
    answeredAtFirstMessage.compare_exchange_strong(none, answered.load());
    ++messageCalls;
    return inner.ListActiveConversationMessages(context, params);
  }

  DlscScriptedClient inner;
  std::string failingAccount = "1002";
  int failures = 0;
  mutable std::atomic<int> failed{0};
  mutable std::atomic<int> messageCalls{0};
  mutable std::atomic<int> answered{0};
  mutable std::atomic<int> answeredAtFirstMessage{-1};
};

// The message stage's first calls may begin while the conversation stage
// closes, but only once every conversation item is done: a conversation
// stage that needs its retry, or fails, has no message calls made ahead,
// so each day of each account is asked once, or never.
TEST(DlscRunScenarios, MessageCallsBeginAheadOnlyAfterEveryConversationIsDone) {
  struct Case {
    const char* name;
    int failures;
    const char* failingAccount;
    const char* status;  // empty: the run fails
    int messageCalls;
  };
  for (const Case& c : {Case{"no failure", 0, "1002", "ready", 6}, Case{"one account retried", 1, "1002", "ready", 6},
                        Case{"one account never answers", 100, "1002", "partial_ready", 6},
                        Case{"no account answers", 100, "", "", 0}}) {
    SCOPED_TRACE(c.name);
    const DlscStore dir("s");
    const std::string& store = dir.path;
    auto client = std::make_shared<DlscFlakyConversationsClient>();
    client->failures = c.failures;
    client->failingAccount = c.failingAccount;
    Request request = dlscRequest();
    request.Scope.AccountIDs = {"1001", "1002"};
    ctx::Context background;
    auto got = chatdownload::Run(&background, client, request, dlscOptions(store));
    EXPECT_EQ(client->messageCalls.load(), c.messageCalls);
    // The message calls readied ahead wait for the last conversation answer.
    if (c.messageCalls > 0) {
      EXPECT_EQ(client->answeredAtFirstMessage.load(), client->answered.load());
    }
    if (std::string_view(c.status).empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Result.Status, c.status);
  }
}

// A request sealed by an earlier run that ended partial is run again for
// what it lacks only: the conversations it holds are not asked for again,
// neither by early calls nor by the stage, and only the failed day is.
TEST(DlscRunScenarios, ARerunOfASealedRequestAsksOnlyForWhatIsLeft) {
  const DlscStore dir("rerun");
  const std::string& store = dir.path;
  ctx::Context background;
  auto first = std::make_shared<DlscScriptedClient>();
  first->dayFailures.emplace(dlscMs("2024-05-02T00:00:00+08:00"),
                             objectmodel::RuntimeErrorValue({"source_rate_limited", "slow down", true}));
  auto partial = chatdownload::Run(&background, first, dlscRequest(), dlscOptions(store));
  ASSERT_TRUE(partial.has_value()) << partial.error().Text();
  ASSERT_EQ(partial->Result.Status, "partial_ready");

  auto second = std::make_shared<DlscSlowClient>();
  auto rerun = chatdownload::Run(&background, second, dlscRequest(), dlscOptions(store));
  ASSERT_TRUE(rerun.has_value()) << rerun.error().Text();
  EXPECT_EQ(rerun->Result.Status, "ready");
  EXPECT_EQ(second->messageCalls.load(), 1);
  EXPECT_EQ(second->inner.calls.load(), 1);  // the failed day's message call, no conversation page
}

// Conversation paging cut short leaves a dataset that is ready but may lack
// conversations: the run's result and the dataset's provenance say so.
TEST(DlscRunScenarios, TruncatedConversationPagingIsAWarning) {
  const DlscStore dir("s");
  const std::string& store = dir.path;
  auto client = std::make_shared<DlscScriptedClient>();
  client->repeatCursor = true;
  ctx::Context background;
  auto got = chatdownload::Run(&background, client, dlscRequest(), dlscOptions(store));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Result.Status, "ready");
  EXPECT_FALSE(got->Ready.Partial);
  const std::string want = "conversation/ulvo/1001/20240501_2024050412 may be incomplete: conversation paging stopped "
                           "after 1 page with hasMore=true because the source repeated a page cursor";
  EXPECT_EQ(got->Ready.Warnings, std::vector<std::string>{want});
  const std::string provenance = dlscRead(store + "/ready/req-dlsc/provenance_ready.json");
  EXPECT_NE(provenance.find(want), std::string::npos) << provenance;
}

// A retry cannot cure a refused login: a message stage whose every day
// failed is accepted with all days skipped when the failures were transient,
// but any authentication failure, even of one day among days that were
// downloaded, fails the run with that code; a conversation stage that got
// nothing fails the run at once.
TEST(DlscRunScenarios, AuthenticationFailureFailsTheRun) {
  const std::int64_t d1 = dlscMs("2024-05-01T00:00:00+08:00");
  const std::int64_t d2 = dlscMs("2024-05-02T00:00:00+08:00");
  const std::int64_t d3 = dlscMs("2024-05-03T00:00:00+08:00");
  const errors::Error limited =
      objectmodel::RuntimeErrorValue({"source_rate_limited", "slow down", true});
  const errors::Error refused = errors::NewAuth("gateway refused the session");
  const errors::Error http401 = errors::New("remote call failed: HTTP 401 unauthorized");
  struct Case {
    const char* name;
    std::optional<errors::Error> conversations;
    std::map<std::int64_t, errors::Error> days;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"every day rate limited", std::nullopt, {{d1, limited}, {d2, limited}, {d3, limited}}, false},
      {"every day refused", std::nullopt, {{d1, refused}, {d2, refused}, {d3, refused}}, true},
      {"one of three days 401", std::nullopt, {{d1, limited}, {d2, http401}, {d3, limited}}, true},
      {"one day refused, the others downloaded", std::nullopt, {{d2, refused}}, true},
      {"conversations refused", refused, {}, true},
  };
  for (const auto& c : cases) {
    const DlscStore dir("s");
    const std::string& store = dir.path;
    auto client = std::make_shared<DlscScriptedClient>();
    client->conversationFailure = c.conversations;
    client->dayFailures = c.days;
    ctx::Context background;
    auto got = chatdownload::Run(&background, client, dlscRequest(), dlscOptions(store));
    if (!c.fails) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->Result.Status, "partial_ready") << c.name;
      EXPECT_EQ(got->Ready.Warnings,
                (std::vector<std::string>{
                    "message_shard message/ulvo/1001/20240501 failed after retry (partial_ready)",
                    "message_shard message/ulvo/1001/20240502 failed after retry (partial_ready)",
                    "message_shard message/ulvo/1001/20240503 failed after retry (partial_ready)"}))
          << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name << ": ran to " << got->Result.Status;
    EXPECT_FALSE(dlsc_fs::exists(store + "/ready/req-dlsc")) << c.name;
    const std::string job = store + "/runs/req-dlsc__" + (c.conversations ? "conversation_snapshot" : "message_shard");
    const std::string record = dlscRead(job + "/job_record.json");
    EXPECT_NE(record.find("\"status\": \"failed\""), std::string::npos) << c.name << ": " << record;
    // The message stage names every day's failure code in its manifest; the
    // conversation stage fails before it has one.
    const std::string evidence = c.conversations ? record : dlscRead(job + "/stage_manifest.json");
    EXPECT_NE(evidence.find("source_auth_failed"), std::string::npos) << c.name << ": " << evidence;
    const auto* runtimeError = objectmodel::FindRuntimeError(got.error());
    ASSERT_NE(runtimeError, nullptr) << c.name << ": " << got.error().Text();
    EXPECT_EQ(runtimeError->Code, "source_auth_failed") << c.name << ": " << got.error().Text();
    // The refusal's own text stays out of the stored record.
    EXPECT_EQ(record.find("gateway refused"), std::string::npos) << c.name << ": " << record;
  }
}

}  // namespace
}  // namespace sellbox::chatdownload
