// Tests of prepare-reply-context: the plan that shares each distinct source call, the bounded parallel tasks
// and their single retry, eligibility, the fixed request file, and the two files the finished run writes.
// PrctFilterDir builds a filter root sessions/Ab12Cd34 in a temporary directory; PrctFakeGateway stands in for
// the calls, answering by source name and counting each task's attempts, so tests script a failure per attempt.
#include "app/chatanalysis/reply/prepare_reply_context_cmd.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/chatanalysis/reply/reply_contract.hpp"
#include "errors/error.hpp"
#include "errors/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/test_support.hpp"
#include "strutil/concurrency_gauge.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using errors::ReasonOf;
using jsonstrict::testing::MustDecode;

namespace prctfs = std::filesystem;
using PrctJSON = jsonstrict::Value;

// A filter root sessions/Ab12Cd34 with its runtime and reply directories.
struct PrctFilterDir {
  strutil::ScopedTempDir tempDir_{"prct"};
  prctfs::path root;
  prctfs::path filter;
  PrctFilterDir() {
    root = tempDir_.path();
    filter = root / "sessions" / "Ab12Cd34";
    prctfs::create_directories(filter / ".runtime" / "chat-analysis");
    prctfs::create_directories(filter / "seller_reply");
  }
  std::string requestPath() const { return (filter / ".runtime" / "chat-analysis" / "prepare_reply_context.json").string(); }
  std::string writeRequest(std::string_view text) const {
    strutil::WriteTestFile(requestPath(), text);
    return requestPath();
  }
};

std::string prctRequest(const std::vector<std::string>& items) {
  std::string text = R"({"schemaVersion":"chat-analysis-reply-context-request/v1","items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? "," : "") + items[i];
  return text + "]}";
}

PrctJSON prctSelection(std::initializer_list<std::tuple<const char*, const char*, const char*>> rows) {
  PrctJSON list = PrctJSON::array();
  for (const auto& [id, buyer, country] : rows) {
    PrctJSON c{{"conversationId", id}, {"sellerZelId", "500"}};
    if (buyer != nullptr) c["contactZelId"] = buyer;
    if (country != nullptr) c["country"] = country;
    list.push_back(std::move(c));
  }
  return PrctJSON{{"conversations", std::move(list)}};
}

// The stand-in call: answers by source name, counts every call per task and
// records one metrics step per answered call.
struct PrctFakeGateway {
  std::mutex mu;
  std::map<std::string, int> calls;  // source + params -> count
  std::function<std::expected<PrctJSON, errors::Error>(const ReplyContextTask&, int attempt)> answer;

  ReplyContextCall call() {
    return [this](const ReplyContextTask& task, WorkflowMetrics& metrics) {
      int attempt = 0;
      {
        std::lock_guard lock(mu);
        attempt = ++calls[task.Source + jsonstrict::Encode(task.Params)];
      }
      auto out = answer(task, attempt);
      if (out) metrics.record({task.Path, "p", "t", 10, 5, 3});
      return out;
    };
  }
};

TEST(PrepareReplyContextPlan, SharesEachDistinctCallAndKeepsFirstUseOrder) {
  const std::vector<ReplyContextRequestItem> request = {
      {"c1", "", ""}, {"c2", "", ""}, {"c3", "P1", "q"}, {"c4", "P1", "q"}};
  const PrctJSON selection =
      prctSelection({{"c1", "11", nullptr}, {"c2", " 11 ", ""}, {"c3", "22", nullptr}, {"c4", "11", " DE "}});
  auto plan = planReplyContextTasks(request, selection, "preview");
  ASSERT_TRUE(plan) << plan.error().Text();

  struct Want {
    const char* source;
    const char* path;
    const char* params;
    std::vector<std::size_t> indexes;
  };
  const std::vector<Want> want = {
      {"sellerBasic", "ulvo.qk.get-seller-basic", "{}", {}},
      {"buyerBasic", "ulvo.qk.get-buyer-basic", R"({"contactZelId":11})", {0, 1}},
      {"chatLink", "ulvo.qk.get-communication-chat-token", R"({"targetZelId":11,"scene":"chat"})", {0, 1, 3}},
      {"buyerBasic", "ulvo.qk.get-buyer-basic", R"({"contactZelId":22,"prod_id":"P1"})", {2}},
      {"product", "ulvo.qk.get-product", R"({"prod_id":"P1","buyer_country_code":"US"})", {2}},
      {"knowledge", "ulvo.qk.list-seller-knowledge", R"({"query":"q","prod_id":"P1"})", {2, 3}},
      {"chatLink", "ulvo.qk.get-communication-chat-token", R"({"targetZelId":22,"scene":"chat"})", {2}},
      {"buyerBasic", "ulvo.qk.get-buyer-basic", R"({"contactZelId":11,"prod_id":"P1"})", {3}},
      {"product", "ulvo.qk.get-product", R"({"prod_id":"P1","buyer_country_code":"DE"})", {3}},
  };
  ASSERT_EQ(plan->tasks.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(plan->tasks[i].Source, want[i].source);
    EXPECT_EQ(plan->tasks[i].Path, want[i].path);
    EXPECT_EQ(jsonstrict::Encode(plan->tasks[i].Params), want[i].params);
    EXPECT_EQ(plan->tasks[i].Indexes, want[i].indexes);
  }

  ASSERT_EQ(plan->items.size(), 4u);
  const auto& items = plan->items;
  EXPECT_EQ(items[1].contactZelId, "11");
  EXPECT_TRUE(items[0].buyerCountryCode.empty() && items[0].buyerCountrySource.empty());
  EXPECT_FALSE(items[0].countrySensitiveClaimsAllowed);
  EXPECT_EQ(items[2].buyerCountryCode + "/" + items[2].buyerCountrySource, "US/default");
  EXPECT_FALSE(items[2].countrySensitiveClaimsAllowed);
  EXPECT_EQ(items[3].buyerCountryCode + "/" + items[3].buyerCountrySource, "DE/selection");
  EXPECT_TRUE(items[3].countrySensitiveClaimsAllowed);

  auto direct = planReplyContextTasks(request, selection, "direct_send");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->tasks.size(), want.size() - 2);
  for (const auto& task : direct->tasks) EXPECT_NE(task.Source, "chatLink");
}

TEST(PrepareReplyContextPlan, RefusesMissingOrNonPositiveBuyerIDs) {
  struct Case {
    const char* buyer;  // null: no contactZelId at all
    const char* reason;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {nullptr, "missing_required_parameter", "contactZelId in selection conversation is required"},
           {"  ", "missing_required_parameter", "contactZelId in selection conversation is required"},
           {"0", "invalid_zel_id", "contactZelId in selection conversation must be a positive integer"},
           {"-5", "invalid_zel_id", "contactZelId in selection conversation must be a positive integer"},
           {"12a", "invalid_zel_id", "contactZelId in selection conversation must be a positive integer"},
       }) {
    SCOPED_TRACE(c.buyer ? c.buyer : "(none)");
    auto plan = planReplyContextTasks({{"c1", "", ""}}, prctSelection({{"c1", c.buyer, nullptr}}),
                                                  "direct_send");
    ASSERT_FALSE(plan);
    EXPECT_EQ(ReasonOf(plan.error()), c.reason);
    EXPECT_NE(plan.error().Text().find(c.message), std::string::npos) << plan.error().Text();
  }
  // A conversation the selection does not hold has no buyer either.
  EXPECT_FALSE(planReplyContextTasks({{"gone", "", ""}}, prctSelection({{"c1", "1", nullptr}}), "preview"));

  auto padded = planReplyContextTasks({{"c1", "", ""}}, prctSelection({{"c1", "007", nullptr}}), "preview");
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->items[0].contactZelId, "007");
  EXPECT_EQ(jsonstrict::Encode(padded->tasks[1].Params), R"({"contactZelId":7})");
}

TEST(PrepareReplyContextTasks, RunsAtMostEightAtOnceAndKeepsTaskOrder) {
  std::vector<ReplyContextTask> tasks;
  for (int i = 0; i < 30; ++i) tasks.push_back({{static_cast<std::size_t>(i)}, "buyerBasic", "p", PrctJSON{{"i", i}}});
  strutil::ConcurrencyGauge gauge(8);
  PrctFakeGateway gw;
  gw.answer = [&](const ReplyContextTask& task, int) -> std::expected<PrctJSON, errors::Error> {
    gauge.enter();
    std::this_thread::sleep_for(std::chrono::milliseconds(15));  // a surplus worker would join meanwhile
    gauge.leave();
    return PrctJSON{{"echo", task.Params["i"]}};
  };
  const auto results = runReplyContextTasks(gw.call(), tasks);
  ASSERT_EQ(results.size(), tasks.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].Source.status, "completed");
    EXPECT_EQ(results[i].Source.data->at("echo").get<int>(), static_cast<int>(i));
    EXPECT_EQ(results[i].Task.Indexes, tasks[i].Indexes);
    EXPECT_EQ(results[i].Metrics.mcpCallCount, 1);
  }
  EXPECT_EQ(gauge.peak(), 8);
  EXPECT_TRUE(runReplyContextTasks(gw.call(), {}).empty());
}

TEST(PrepareReplyContextTasks, TurnsAnswersIntoSourceRecords) {
  const std::string big(kChatReplyContextSourceMaxBytes, 'x');  // encodes with its quotes: two bytes over
  const std::string fits(kChatReplyContextSourceMaxBytes - 2, 'x');
  struct Case {
    const char* name;
    std::string source;
    std::expected<PrctJSON, errors::Error> answer;
    std::string status;
    std::string data;  // compact JSON, "" for none
    std::string error;
  };
  const std::vector<Case> cases = {
      {"error text kept", "product", std::unexpected(errors::New("gateway down")), "failed", "", "gateway down"},
      {"null answer has no data", "sellerBasic", PrctJSON(), "completed", "", ""},
      {"answer kept whole", "knowledge", PrctJSON{{"answer", "<b>"}}, "completed", R"({"answer":"<b>"})", ""},
      {"too large", "buyerBasic", PrctJSON(big), "failed", "", "source result exceeds the prepared-context limit"},
      {"just fits", "buyerBasic", PrctJSON(fits), "completed", "\"" + fits + "\"", ""},
      {"link found deep", "chatLink", MustDecode(R"({"success":true,"data":{"x":[{"chatLink":"https://l/1"}]}})"),
       "completed", R"({"chatLink":"https://l/1"})", ""},
      {"link empty", "chatLink", MustDecode(R"({"data":{"chatLink":""}})"), "failed", "", "chatLink is missing"},
      {"link absent", "chatLink", MustDecode(R"({"data":{"chatToken":"t"}})"), "failed", "", "chatLink is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrctFakeGateway gw;
    gw.answer = [&](const ReplyContextTask&, int) { return c.answer; };
    const auto results = runReplyContextTasks(gw.call(), {{{0}, c.source, "p", PrctJSON::object()}});
    ASSERT_EQ(results.size(), 1u);
    const auto& source = results[0].Source;
    EXPECT_EQ(source.status, c.status);
    EXPECT_EQ(source.data ? jsonstrict::Encode(*source.data) : "", c.data);
    EXPECT_EQ(source.error, c.error);
  }
}

TEST(PrepareReplyContextTasks, RetriesEveryFailedTaskOnceAndAddsItsMetrics) {
  const std::vector<ReplyContextTask> tasks = {
      {{}, "sellerBasic", "s", PrctJSON::object()},
      {{0}, "buyerBasic", "b", PrctJSON{{"n", 1}}},
      {{0}, "product", "p", PrctJSON{{"n", 2}}},
      {{0}, "chatLink", "c", PrctJSON{{"n", 3}}},
  };
  PrctFakeGateway gw;
  // The product fails once, the chat link always lacks its link, the buyer
  // call fails both times.
  gw.answer = [](const ReplyContextTask& task, int attempt) -> std::expected<PrctJSON, errors::Error> {
    if (task.Source == "product" && attempt == 1) return std::unexpected(errors::New("busy"));
    if (task.Source == "buyerBasic") return std::unexpected(errors::New("down " + std::to_string(attempt)));
    return PrctJSON{{"ok", true}};
  };
  auto first = runReplyContextTasks(gw.call(), tasks);
  auto retried = retryFailedReplyContextTasks(gw.call(), first);
  EXPECT_EQ(retried.retried, 3);
  EXPECT_EQ(retried.retriedChatLinks, 1);
  ASSERT_EQ(retried.results.size(), 4u);
  EXPECT_EQ(retried.results[0].Source.status, "completed");
  EXPECT_EQ(retried.results[1].Source.error, "down 2");
  EXPECT_EQ(retried.results[2].Source.status, "completed");
  EXPECT_EQ(retried.results[3].Source.error, "chatLink is missing");
  EXPECT_EQ(retried.results[3].Task.Source, "chatLink");
  for (const auto& [key, count] : gw.calls) EXPECT_EQ(count, key.starts_with("sellerBasic") ? 1 : 2) << key;
  // Old counters and steps first, then the retry's.
  EXPECT_EQ(retried.results[3].Metrics.mcpCallCount, 2);
  EXPECT_EQ(retried.results[3].Metrics.mcpRawResponseBytes, 20);
  EXPECT_EQ(retried.results[3].Metrics.steps.size(), 2u);
  EXPECT_EQ(retried.results[2].Metrics.mcpCallCount, 1);
  EXPECT_EQ(retried.results[1].Metrics.mcpCallCount, 0);

  // Nothing failed: unchanged, nothing counted.
  auto clean = retryFailedReplyContextTasks(gw.call(), {retried.results[0]});
  EXPECT_EQ(clean.retried + clean.retriedChatLinks, 0);
  EXPECT_EQ(gw.calls.size(), 4u);
}

TEST(PrepareReplyContextEligibility, RequiresTheSellerAndEveryRequestedSource) {
  const ReplyContextSource ok{"completed", std::nullopt, ""};
  const ReplyContextSource bad{"failed", std::nullopt, "x"};
  using Sources = std::map<std::string, ReplyContextSource>;
  struct Case {
    const char* name;
    ReplyContextSource seller;
    std::string prodId, query;
    Sources sources;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"buyer only", ok, "", "", {{"buyerBasic", ok}}, true},
      {"failed chat link does not count", ok, "", "", {{"buyerBasic", ok}, {"chatLink", bad}}, true},
      {"seller failed", bad, "", "", {{"buyerBasic", ok}}, false},
      {"buyer failed", ok, "", "", {{"buyerBasic", bad}}, false},
      {"product failed", ok, "P", "", {{"buyerBasic", ok}, {"product", bad}}, false},
      {"product missing", ok, "P", "", {{"buyerBasic", ok}}, false},
      {"knowledge failed", ok, "", "q", {{"buyerBasic", ok}, {"knowledge", bad}}, false},
      {"all there", ok, "P", "q", {{"buyerBasic", ok}, {"product", ok}, {"knowledge", ok}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PreparedReplyContextItem> items(2);
    for (auto& item : items) {
      item.prodId = c.prodId;
      item.knowledgeQuery = c.query;
      item.sources = c.sources;
    }
    items[1].sources["buyerBasic"] = ok;
    items[1].sources["product"] = ok;
    items[1].sources["knowledge"] = ok;
    const auto e = replyContextEligibility(c.seller, items);
    const bool sellerOK = c.seller.status == "completed";
    EXPECT_EQ(e.allComplete, c.complete && sellerOK);
    EXPECT_EQ(e.eligibleCount, 2);
    EXPECT_EQ(e.failureCount, (c.complete ? 0 : 1) + (sellerOK ? 0 : 1));
    EXPECT_TRUE(items[0].directSendEligible && items[1].directSendEligible);
  }
  std::vector<PreparedReplyContextItem> none;
  EXPECT_TRUE(replyContextEligibility(ok, none).allComplete);
  EXPECT_FALSE(replyContextEligibility(bad, none).allComplete);
}

TEST(PrepareReplyContextRequest, AcceptsAPermutationTrimmedAndAtTheBounds) {
  PrctFilterDir dir;
  const std::string prod(128, 'p');
  std::string query;
  for (int i = 0; i < 2000; ++i) query += "\xe4\xbd\xa0";  // 2000 three-byte characters
  dir.writeRequest(prctRequest({R"({"conversationId":" c2 ","prodId":")" + prod + R"( ","knowledgeQuery":")" + query +
                                    R"("})",
                                R"({"conversationId":"c1","prodId":null})"}));
  auto request =
      loadReplyContextRequest(" " + dir.requestPath() + " ", dir.filter.string(), {"c1", "c2"});
  ASSERT_TRUE(request) << request.error().Text();
  ASSERT_EQ(request->items.size(), 2u);
  EXPECT_EQ(request->items[0].conversationId, "c2");
  EXPECT_EQ(request->items[0].prodId, prod);
  EXPECT_EQ(request->items[0].knowledgeQuery, query);
  EXPECT_EQ(request->items[1].conversationId, "c1");
  EXPECT_TRUE(request->items[1].prodId.empty());
}

TEST(PrepareReplyContextRequest, RefusesBadRequestsWithTheirContractError) {
  const std::string longProd(129, 'p');
  const std::string longQuery(2001, 'q');
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{", "prepare_reply_context.json schema is invalid"},
      {prctRequest({R"({"conversationId":"c1"})"}) + " {}", "prepare_reply_context.json schema is invalid"},
      {R"({"schemaVersion":"v2","items":[]})",
       R"(prepare_reply_context.json schema is invalid: schemaVersion must be "chat-analysis-reply-context-request/v1", found "v2")"},
      {R"({"schemaVersion":"chat-analysis-reply-context-request/v1","items":[],"extra":1})",
       R"(prepare_reply_context.json schema is invalid: unknown field "extra" (expected only schemaVersion, items))"},
      {R"({"schemaVersion":"chat-analysis-reply-context-request/v1","items":{}})",
       "prepare_reply_context.json schema is invalid: items must be a list, found object"},
      {prctRequest({R"({"conversationId":"c1","note":"x"})"}),
       R"(prepare_reply_context.json schema is invalid: items[0]: unknown field "note")"},
      {prctRequest({R"({"conversationId":7})"}),
       "prepare_reply_context.json schema is invalid: items[0].conversationId must be a string, found number"},
      {prctRequest({R"({"conversationId":"  "})"}),
       "prepare_reply_context.json contains an invalid item: items[0].conversationId must be a rendered"},
      {prctRequest({R"({"conversationId":"c1","prodId":")" + longProd + "\"}"}),
       "prepare_reply_context.json contains an invalid item: items[0].prodId must be at most 128 bytes, found 129"},
      {prctRequest({R"({"conversationId":"c1","knowledgeQuery":")" + longQuery + "\"}"}),
       "prepare_reply_context.json contains an invalid item: items[0].knowledgeQuery must be at most 2000 characters"},
      {prctRequest({R"({"conversationId":"c1"})", R"({"conversationId":" c1"})"}),
       R"(prepare_reply_context.json contains a duplicate conversationId: items[1].conversationId "c1")"},
      {prctRequest({R"({"conversationId":"c1"})"}),
       "prepare_reply_context.json must contain exactly every rendered conversation"},
      {prctRequest({R"({"conversationId":"c1"})", R"({"conversationId":"c2"})", R"({"conversationId":"c3"})"}),
       "prepare_reply_context.json must contain exactly every rendered conversation"},
      {prctRequest({R"({"conversationId":"c1"})", R"({"conversationId":"c9"})"}),
       R"(prepare_reply_context.json must contain exactly every rendered conversation: items lack ["c2"] and name ["c9"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    PrctFilterDir dir;
    dir.writeRequest(c.text);
    auto request = loadReplyContextRequest(dir.requestPath(), dir.filter.string(), {"c1", "c2"});
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().Text().find(c.message) != std::string::npos, true) << request.error().Text();
    EXPECT_EQ(ReasonOf(request.error()), "invalid_content");
  }
}

TEST(PrepareReplyContextRequest, AcceptsOnlyTheFixedRegularFile) {
  PrctFilterDir dir;
  const std::string fixed = dir.writeRequest(prctRequest({R"({"conversationId":"c1"})"}));
  const std::string other = (dir.filter / ".runtime" / "other.json").string();
  std::ofstream(other) << "{}";
  struct Case {
    std::string path;
    std::string message;
  };
  // The refusal names the one path it takes, and says so of a relative one.
  const std::string pathError = "--request-file must be the absolute path " + fixed;
  const std::vector<Case> cases = {
      {"", pathError},
      {other, pathError},
      {"prepare_reply_context.json", "got \"prepare_reply_context.json\", a relative path"},
      {(dir.filter / "seller_reply" / "prepare_reply_context.json").string(), pathError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto request = loadReplyContextRequest(c.path, dir.filter.string(), {"c1"});
    ASSERT_FALSE(request);
    EXPECT_NE(request.error().Text().find(c.message), std::string::npos) << request.error().Text();
  }
  // A path that cleans to the fixed one is the fixed one.
  EXPECT_TRUE(loadReplyContextRequest(
      (dir.filter / ".runtime" / "x" / ".." / "chat-analysis" / "prepare_reply_context.json").string(),
      dir.filter.string(), {"c1"}));

  std::ofstream(fixed, std::ios::binary | std::ios::trunc) << std::string(kChatReplyContextRequestMaxBytes + 1, ' ');
  auto big = loadReplyContextRequest(fixed, dir.filter.string(), {"c1"});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Text().find("prepare_reply_context.json must be a regular file no larger than 1 MiB"),
            std::string::npos);
  prctfs::remove(fixed);
  prctfs::create_directory(fixed);
  EXPECT_FALSE(loadReplyContextRequest(fixed, dir.filter.string(), {"c1"}));
}

// The run after the calls, over a hand-built plan: both files, the counts
// of the result, and the seller's failure reaching every target.
TEST(PrepareReplyContextFinish, WritesBothFilesAndCountsRetries) {
  PrctFilterDir dir;
  const std::string messagePath = (dir.filter / "seller_reply" / "reply_messages.md").string();
  std::ofstream(messagePath) << "marker\n";
  PreparedReplyContextRun run;
  run.deliveryMode = "preview";
  run.inputs.messagePath = messagePath;
  run.inputs.filterRoot = dir.filter.string();
  run.inputs.messageBytes = "marker\n";
  run.inputs.marker = {"chat-analysis-reply-messages/v1", "Ab12Cd34", "500", {"c1", "c2"}};
  auto plan = planReplyContextTasks({{"c1", "P1", ""}, {"c2", "", "how?"}},
                                                prctSelection({{"c1", "11", "FR"}, {"c2", "11", nullptr}}), "preview");
  ASSERT_TRUE(plan) << plan.error().Text();
  run.plan = *plan;
  // seller, buyer(11,P1), product, chat link, buyer(11), knowledge
  ASSERT_EQ(run.plan.tasks.size(), 6u);

  PrctFakeGateway gw;
  gw.answer = [](const ReplyContextTask& task, int) -> std::expected<PrctJSON, errors::Error> {
    if (task.Source == "sellerBasic") return std::unexpected(errors::New("seller service down"));
    if (task.Source == "chatLink") return PrctJSON{{"data", {{"chatLink", "https://chat/11"}}}};
    return PrctJSON{{"source", task.Source}};
  };
  auto outcome = finishReplyContext(run, gw.call(), "2026-03-31T12:00:00+08:00");
  ASSERT_TRUE(outcome) << outcome.error().Text();
  const PrctJSON& p = outcome->payload;
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "deliveryMode", "model_context_file", "model_context_artifact",
                                            "message_file", "itemCount", "eligibleCount", "failureCount",
                                            "sendEligible", "retryTaskCount", "chatLinkCallCount",
                                            "reply_draft_file"}));
  EXPECT_EQ(p["status"], "partial_success");
  EXPECT_EQ(p["deliveryMode"], "preview");
  EXPECT_EQ(p["message_file"], messagePath);
  EXPECT_EQ(std::make_tuple(p["itemCount"].get<int>(), p["eligibleCount"].get<int>(), p["failureCount"].get<int>()),
            std::make_tuple(2, 2, 2));
  EXPECT_EQ(p["sendEligible"], true);
  EXPECT_EQ(p["retryTaskCount"], 1);
  EXPECT_EQ(p["chatLinkCallCount"], 1);
  EXPECT_EQ(outcome->metrics.mcpCallCount, 5);  // the seller call never answered

  const std::string markdownPath = (dir.filter / "seller_reply" / "reply_context.md").string();
  EXPECT_EQ(p["model_context_file"], markdownPath);
  EXPECT_EQ(p["reply_draft_file"], (dir.filter / ".runtime" / "chat-analysis" / "reply_draft.json").string());
  std::ifstream md(markdownPath, std::ios::binary);
  const std::string markdown((std::istreambuf_iterator<char>(md)), {});
  EXPECT_EQ(p["model_context_artifact"]["bytes"].get<std::int64_t>(), static_cast<std::int64_t>(markdown.size()));
  EXPECT_EQ(p["model_context_artifact"]["sha256"], replyArtifactSHA256(markdown));

  const std::string contextPath = (dir.filter / ".runtime" / "chat-analysis" / "reply_context.json").string();
  auto loaded = loadPreparedReplyContext(contextPath);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  const PreparedReplyContext& ctx = loaded->context;
  EXPECT_EQ(ctx.status, "partial_success");
  EXPECT_EQ(ctx.generatedAt, "2026-03-31T12:00:00+08:00");
  EXPECT_EQ(ctx.sellerBasic.status + ": " + ctx.sellerBasic.error, "failed: seller service down");
  ASSERT_EQ(ctx.items.size(), 2u);
  EXPECT_EQ(ctx.items[0].buyerCountrySource, "selection");
  EXPECT_EQ(ctx.items[0].sources.at("product").status, "completed");
  EXPECT_EQ(jsonstrict::Encode(*ctx.items[1].sources.at("chatLink").data), R"({"chatLink":"https://chat/11"})");
  EXPECT_EQ(ctx.items[1].sources.count("product"), 0u);
  EXPECT_TRUE(ctx.modelContextArtifact.has_value());
  EXPECT_EQ(prctfs::status(contextPath).permissions() & prctfs::perms::all, prctfs::perms::owner_read | prctfs::perms::owner_write);
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
