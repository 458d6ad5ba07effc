#include "app/market/fetch_buyer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "app/market/market_score.hpp"
#include "app/market/market_test_support.hpp"
#include "ctx/context.hpp"
#include "agentfriendly/business_error.hpp"
#include "errors/rate_limit.hpp"
#include "executor/api_mode.hpp"
#include "executor/invocation.hpp"
#include "transport/client.hpp"
#include "executor/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::market {
namespace {

namespace fs = std::filesystem;

ir::Tool fbTool(std::string name) {
  ir::Tool tool;
  tool.Group = "product";
  tool.CLIName = std::move(name);
  tool.RPCName = tool.CLIName;
  return tool;
}

ir::Catalog fbCatalog(bool withInfer = true, bool withCrowd = true) {
  ir::Product product;
  product.ID = "product-selection-server";
  product.Command = "ulvo";
  for (const char* name : {"data-compass-industry-buyer-profile", "data-compass-industry-buyer-channel"}) {
    product.Tools.push_back(fbTool(name));
  }
  if (withCrowd) product.Tools.push_back(fbTool("data-compass-industry-crowd-insight"));
  if (withInfer) product.Tools.push_back(fbTool("data-compass-category-infer"));
  ir::Catalog catalog;
  catalog.Products.push_back(std::move(product));
  return catalog;
}

using FbReply = std::function<std::optional<std::string>(const std::string& tool, const MJ& params)>;

// Answers per tool (its CLI name) from a script: a function of the
// parameters giving the raw reply text, or none for a failed call.
executor::testing::ScriptedRunner::Answer fbAnswer(FbReply reply) {
  return [reply = std::move(reply)](const executor::Invocation& inv, std::size_t) -> executor::RunResult {
    std::optional<std::string> text = reply(inv.Tool.CLIName, executor::testing::paramsOf(inv));
    if (!text) return executor::testing::failure(inv, errors::New("gateway down"));
    return executor::testing::rawReply(inv, *text);
  };
}

std::vector<std::string> fbToolsCalled(const executor::testing::ScriptedRunner& runner) {
  std::vector<std::string> out;
  for (const executor::Invocation& inv : runner.calls()) out.push_back(inv.Tool.CLIName);
  return out;
}

constexpr const char* kEmpty = R"({"success": true, "data": []})";
constexpr const char* kProfileRows = R"({"success": true, "data": [{"indxName": "US", "indxVal": 12.50}]})";

FetchBuyerOptions fbOptions(std::string cate = "123") {
  FetchBuyerOptions o;
  o.CateID = std::move(cate);
  o.Retries = 0;
  return o;
}

std::vector<std::string> warningsOf(const MJ& result) {
  std::vector<std::string> out;
  for (const MJ& w : result["warnings"]) out.push_back(w.get<std::string>().substr(0, w.get<std::string>().find(':')));
  return out;
}

TEST(MarketBuyerCallTest, RetriesThenWarns) {
  executor::testing::ScriptedRunner runner;
  int n = 0;
  runner.fallback = fbAnswer([&](const std::string&, const MJ&) -> std::optional<std::string> {
    ++n;
    if (n == 1) return "  <!DOCTYPE html>";
    if (n == 2) return "{} word";
    return R"({"success": false, "errorMsg": "quota"})";
  });
  const ir::Catalog catalog = fbCatalog();
  auto tool = resolveMarketBuyerTool(catalog, &runner, "ulvo.product.data-compass-industry-buyer-profile");
  ASSERT_TRUE(tool);
  auto outcome = buyerCall(ctx::Context(), runner, MJ::object(), 2, *tool);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(outcome->value);
  ASSERT_EQ(outcome->warnings.size(), 1u);
  EXPECT_EQ(outcome->warnings[0], "ulvo product data-compass-industry-buyer-profile: 服务拒绝，未再重试（api_error: quota）");
  EXPECT_EQ(outcome->refused, "quota");
  // A refusal at the first attempt is not asked again.
  auto refused = buyerCall(ctx::Context(), runner, MJ::object(), 2, *tool);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(refused->refused, "quota");
  runner.fallback = fbAnswer([&](const std::string&, const MJ&) -> std::optional<std::string> {
    ++n;
    return "<html>";
  });
  auto transient = buyerCall(ctx::Context(), runner, MJ::object(), 2, *tool);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(transient->refused, "");
  EXPECT_EQ(transient->warnings[0], "ulvo product data-compass-industry-buyer-profile: 重试 2 次仍失败（html_or_empty_response）");

  auto none = buyerCall(ctx::Context(), runner, MJ::object(), -1, *tool);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(none->warnings[0], "ulvo product data-compass-industry-buyer-profile: 重试 -1 次仍失败（）");

  runner.fallback = fbAnswer([](const std::string&, const MJ&) -> std::optional<std::string> { return std::nullopt; });
  auto down = buyerCall(ctx::Context(), runner, MJ::object(), 0, *tool);
  EXPECT_NE(down->warnings[0].find("（gateway down）"), std::string::npos);
  // A gateway reply wraps the tool's JSON in its data content block.
  runner.fallback = fbAnswer([](const std::string&, const MJ&) -> std::optional<std::string> {
    return R"({"success": true, "data": {"content": [{"type": "text", "text": "{\"list\": [{\"a\": 1}]}"}]}})";
  });
  auto wrapped = buyerCall(ctx::Context(), runner, MJ::object(), 0, *tool);
  ASSERT_TRUE(wrapped->value);
  EXPECT_EQ(mtext(*wrapped->value), R"({"list":[{"a":1}]})");

  auto missing = resolveMarketBuyerTool(fbCatalog(true, false), nullptr, "ulvo.product.data-compass-industry-crowd-insight");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Find()->Reason, "source_contract_unavailable");
}

TEST(MarketFetchBuyerTest, LeafDataNeedsNoFallback) {
  executor::testing::ScriptedRunner runner;
  runner.fallback = fbAnswer([](const std::string& tool, const MJ& p) -> std::optional<std::string> {
    if (tool == "data-compass-industry-buyer-profile") return p["indexName"] == "buyers_identity" ? kProfileRows : kEmpty;
    return kEmpty;
  });
  FetchBuyerOptions o = fbOptions("00123");
  o.ND = "7d";
  o.Parent = "456";
  auto result = fetchBuyerRun(ctx::Context(), runner, o, fbCatalog());
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(fbToolsCalled(runner),
            (std::vector<std::string>{"data-compass-industry-buyer-profile", "data-compass-industry-buyer-profile",
                                      "data-compass-industry-buyer-channel", "data-compass-industry-crowd-insight"}));
  std::vector<MJ> sent = runner.params();
  EXPECT_EQ(sent[0]["cateId"], "123");
  EXPECT_EQ(sent[0]["nd"], "7d");
  EXPECT_EQ(sent[3]["industryId"], "00123");
  EXPECT_EQ(sent[3]["nd"], "30d");
  EXPECT_EQ((*result)["profile"]["indexName"], "buyers_identity");
  EXPECT_EQ((*result)["source_granularity"], "self");
  EXPECT_EQ((*result)["is_empty"], false);
  EXPECT_EQ((*result)["partial"], false);
  EXPECT_EQ(mtext((*result)["warnings"]), "[]");
  EXPECT_EQ((*result)["channel"]["semanticType"], "CHANNEL_PREF");
  EXPECT_EQ(mtext((*result)["crowd"]["crowds"]), "[]");
}

TEST(MarketFetchBuyerTest, FallbackOrders) {
  const ir::Catalog catalog = fbCatalog();
  {  // nothing anywhere, no name: no inference call
    executor::testing::ScriptedRunner runner;
    runner.fallback = fbAnswer([](const std::string&, const MJ&) -> std::optional<std::string> { return kEmpty; });
    FetchBuyerOptions o = fbOptions();
    o.ND = "90d";
    auto result = fetchBuyerRun(ctx::Context(), runner, o, catalog);
    ASSERT_TRUE(result);
    EXPECT_EQ(warningsOf(*result), (std::vector<std::string>{"nd_downgraded", "parent_skip", "no_parent_found"}));
    EXPECT_NE((*result)["warnings"][0].get<std::string>().find("nd=\"90d\""), std::string::npos);
    EXPECT_EQ((*result)["nd_used"], "30d");
    EXPECT_EQ((*result)["is_empty"], true);
    EXPECT_EQ(runner.callCount(), 5u);
  }
  {  // explicit parent with data
    executor::testing::ScriptedRunner runner;
    runner.fallback = fbAnswer([](const std::string& tool, const MJ& p) -> std::optional<std::string> {
      if (tool == "data-compass-industry-crowd-insight" && p["industryId"] == "456") {
        return R"({"data": [{"age": [{"idxKey": "a", "idxValue": 3}]}]})";
      }
      return kEmpty;
    });
    FetchBuyerOptions o = fbOptions();
    o.Parent = "456";
    auto result = fetchBuyerRun(ctx::Context(), runner, o, catalog);
    ASSERT_TRUE(result);
    EXPECT_EQ(warningsOf(*result), (std::vector<std::string>{"parent_fallback", "source_is_parent"}));
    EXPECT_EQ((*result)["source_cate_id"], "456");
    EXPECT_EQ((*result)["partial"], true);
    EXPECT_EQ((*result)["is_empty"], false);
  }
  {  // inferred parent, empty too; a failing call's warning sits between
    executor::testing::ScriptedRunner runner;
    runner.fallback = fbAnswer([](const std::string& tool, const MJ& p) -> std::optional<std::string> {
      if (tool == "data-compass-category-infer") {
        return R"({"data": [{"cateId": 123, "cateLevel": 1}, {"cateId": "9", "cateLevel": "x"},
                            {"cateId": 8, "cateLevel": 3}, {"cateId": 0, "cateLevel": 1}, {"cateId": 77, "cateLevel": "2"}]})";
      }
      if (tool == "data-compass-industry-buyer-channel" && p["cateId"] == "77") return std::nullopt;
      return kEmpty;
    });
    FetchBuyerOptions o = fbOptions();
    o.CateName = "Lamps";
    auto result = fetchBuyerRun(ctx::Context(), runner, o, catalog);
    ASSERT_TRUE(result);
    EXPECT_EQ(warningsOf(*result),
              (std::vector<std::string>{"parent_level_invalid", "parent_fallback",
                                        "ulvo product data-compass-industry-buyer-channel", "parent_also_empty"}));
    EXPECT_NE((*result)["warnings"][0].get<std::string>().find("候选 9 的 cateLevel=\"x\""), std::string::npos);
    EXPECT_NE((*result)["warnings"][1].get<std::string>().find("回退父类目 77 重查"), std::string::npos);
    EXPECT_EQ((*result)["source_cate_id"], "123");
    EXPECT_EQ((*result)["is_empty"], true);
  }
  {  // no inference tool: its resolution message is a warning
    executor::testing::ScriptedRunner runner;
    runner.fallback = fbAnswer([](const std::string&, const MJ&) -> std::optional<std::string> { return kEmpty; });
    FetchBuyerOptions o = fbOptions();
    o.CateName = "Lamps";
    auto result = fetchBuyerRun(ctx::Context(), runner, o, fbCatalog(false));
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["warnings"][0],
              "buyer data source command ulvo.product.data-compass-category-infer is unavailable in the catalog");
  }
}

// The refusal {"success":false,"errorMsg":words} in each form the runner
// hands it over: its failure for the tool's text, for the tool result, for
// an isError result, and for the gateway's envelope.
enum class RefusalForm { ToolText, ToolResult, IsError, Envelope };

executor::RunResult refusedAs(RefusalForm form, const executor::Invocation& inv, const std::string& words) {
  const MJ answer = {{"success", false}, {"errorMsg", words}};
  transport::ToolCallResult result;
  switch (form) {
    case RefusalForm::ToolText:
      result.Content.push_back({"text", mtext(answer)});
      return executor::testing::failure(inv, executor::DetectMCPBusinessError(&result, inv));
    case RefusalForm::IsError:
      result.IsError = true;
      result.Content.push_back({"text", words});
      return executor::testing::failure(inv, executor::DetectMCPBusinessError(&result, inv));
    case RefusalForm::ToolResult:
      return executor::testing::failure(inv, agentfriendly::DetectBusinessError(answer, inv.Product, inv.Tool));
    case RefusalForm::Envelope:
      return executor::testing::failure(
          inv, errors::NewAPI("MCP call failed because the Tarvo Desktop gateway reported an error",
                              {errors::WithReason("gateway_error"), errors::WithOperation("tools/call"),
                               errors::WithSafeUpstreamMessage(words)}));
  }
  return executor::testing::failure(inv, errors::New("unreached"));
}

// A source the service refused is asked once and stays a refusal through
// the dump and the score: never the empty success of a source without
// buyers.
TEST(MarketFetchBuyerTest, ARefusedSourceIsKeptAsARefusal) {
  for (RefusalForm form : {RefusalForm::ToolText, RefusalForm::ToolResult, RefusalForm::IsError, RefusalForm::Envelope}) {
    SCOPED_TRACE(static_cast<int>(form));
    strutil::ScopedTempDir dir;
    executor::testing::ScriptedRunner runner;
    runner.fallback = [form](const executor::Invocation& inv, std::size_t) -> executor::RunResult {
      if (inv.Tool.CLIName == "data-compass-industry-crowd-insight") return refusedAs(form, inv, "额度不足");
      return executor::testing::rawReply(
          inv, inv.Tool.CLIName == "data-compass-industry-buyer-profile" ? kProfileRows : kEmpty);
    };
    FetchBuyerOptions o = fbOptions();
    o.Retries = 2;
    o.DumpDir = (dir.path() / "dump").string();
    auto result = fetchBuyerRun(ctx::Context(), runner, o, fbCatalog());
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(fbToolsCalled(runner),
              (std::vector<std::string>{"data-compass-industry-buyer-profile", "data-compass-industry-buyer-channel",
                                        "data-compass-industry-crowd-insight"}));
    EXPECT_EQ((*result)["partial"], true);
    EXPECT_EQ(mtext((*result)["refused_sources"]), R"([{"error":"额度不足","source":"crowd"}])");
    EXPECT_EQ(warningsOf(*result),
              (std::vector<std::string>{"ulvo product data-compass-industry-crowd-insight", "source_refused"}));
    EXPECT_EQ((*result)["warnings"][0], "ulvo product data-compass-industry-crowd-insight: 服务拒绝，未再重试（api_error: 额度不足）");
    const std::string crowdDump = strutil::ReadTestFile(dir.path() / "dump" / "crowd-insight.json");
    EXPECT_EQ(crowdDump, "{\"data\":[],\"errorMsg\":\"额度不足\",\"success\":false}\n");
    EXPECT_EQ(strutil::ReadTestFile(dir.path() / "dump" / "buyer-channel.json"), "{\"data\":[],\"success\":true}\n");

    ScoreInputs in;
    in.crowd = mj(crowdDump);
    in.buyerChannel = mj(strutil::ReadTestFile(dir.path() / "dump" / "buyer-channel.json"));
    const MJ scored = computeScore(in);
    EXPECT_EQ(mtext(scored["refused_inputs"]), R"([{"error":"额度不足","input":"crowd"}])");
    EXPECT_NE(scored["reasoning"].get<std::string>().find("crowd 的数据被服务拒绝"), std::string::npos);
    in.crowd.reset();
    EXPECT_FALSE(computeScore(in).contains("refused_inputs"));
  }
}

// A rate limit is asked once and keeps the delay the service named.
TEST(MarketFetchBuyerTest, ALimitKeepsItsDelay) {
  executor::testing::ScriptedRunner runner;
  runner.fallback = [](const executor::Invocation& inv, std::size_t) -> executor::RunResult {
    if (inv.Tool.CLIName == "data-compass-industry-buyer-channel") {
      return executor::testing::failure(inv, errors::NewRateLimited("请求过于频繁", 3000));
    }
    return executor::testing::rawReply(inv, kProfileRows);
  };
  FetchBuyerOptions o = fbOptions();
  o.Retries = 2;
  auto result = fetchBuyerRun(ctx::Context(), runner, o, fbCatalog());
  ASSERT_TRUE(result) << result.error().Text();
  const std::vector<std::string> called = fbToolsCalled(runner);
  EXPECT_EQ(std::count(called.begin(), called.end(), "data-compass-industry-buyer-channel"), 1);
  EXPECT_EQ(mtext((*result)["refused_sources"]),
            R"([{"error":"请求过于频繁","rate_limited":true,"retry_after_ms":3000,"source":"channel"}])");
}

TEST(MarketFetchBuyerTest, CancellationStopsTheFetch) {
  executor::testing::ScriptedRunner runner;
  std::stop_source stop;
  runner.fallback = fbAnswer([&](const std::string&, const MJ&) -> std::optional<std::string> {
    stop.request_stop();
    return std::nullopt;
  });
  auto result = fetchBuyerRun(ctx::Context().WithStopToken(stop.get_token()), runner, fbOptions(), fbCatalog());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Find()->Reason, "request_canceled");
  EXPECT_EQ(result.error().Find()->ExitCode, 10);
  EXPECT_EQ(runner.callCount(), 1u);
}

TEST(MarketBuyerDumpTest, WritesAllThreeOrNone) {
  strutil::ScopedTempDir dir;
  const fs::path root = dir.path() / "dump" / "deep";
  const MJ profile = mj(R"([{"indxVal": 12.50, "n": "<&>"}])");
  const MJ crowd = mj(R"([{"age": [{"idxValue": 1}]}])");
  ASSERT_TRUE(buyerDumpRaw(root.string(), profile, MJ::array(), crowd));
  EXPECT_EQ(strutil::ReadTestFile(root / "buyer-profile.json"), "{\"data\":[{\"indxVal\":12.50,\"n\":\"<&>\"}],\"success\":true}\n");
  EXPECT_EQ(strutil::ReadTestFile(root / "buyer-channel.json"), "{\"data\":[],\"success\":true}\n");
  EXPECT_EQ(strutil::ReadTestFile(root / "crowd-insight.json"), "{\"data\":[{\"idxType\":\"age\",\"idxValue\":1}],\"success\":true}\n");
  EXPECT_EQ(fs::status(root / "buyer-profile.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // A link at the second name: nothing of the three changes.
  fs::remove(root / "buyer-channel.json");
  fs::create_symlink(dir.path() / "elsewhere.json", root / "buyer-channel.json");
  auto failed = buyerDumpRaw(root.string(), MJ::array(), MJ::array(), MJ::array());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("is a symlink"), std::string::npos);
  EXPECT_EQ(strutil::ReadTestFile(root / "buyer-profile.json"), "{\"data\":[{\"indxVal\":12.50,\"n\":\"<&>\"}],\"success\":true}\n");
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.json"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root)) ++entries;
  EXPECT_EQ(entries, 3u);  // no temporary left behind
}

}  // namespace
}  // namespace sellbox::app::market
