// Pins the fetch-all-data collection: no main account skips the advisor and conversation calls, a full run places
// every section, empty answers mean no data only when proved, trade totals run beside the other workers, and the
// final status rules and the full results file. AbfetchFixture runs the collection over a catalog of every tool it
// calls, read-only with an open schema; the scripted runner answers by dotted tool path, {} for any path unscripted.
#include "storedata/collect/collector.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <iostream>
#include <sstream>

#include "errors/error.hpp"
#include "executor/invocation.hpp"
#include "executor/result.hpp"
#include "executor/runner.hpp"
#include "executor/test_support.hpp"
#include "ir/model.hpp"
#include "ir/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::storedata {
namespace {

using AbfetchJSON = jsonstrict::Value;

// As the runner decodes replies (non-negative integers unsigned).
AbfetchJSON abfetchParse(std::string_view text) { return *jsonstrict::Decode(text); }

// Answers every call with `payload`, encoded as the raw body too. The
// collection's runner answers by dotted tool path ("ulvo.member.list"); a
// path without an answer gets {} (the executor wraps every answer in its
// envelope).
executor::testing::ScriptedRunner::Answer abfetchAnswer(AbfetchJSON payload) {
  // The text is encoded before the payload is moved into the answer; with the two steps swapped,
  // the raw body would be built from a moved-from value.
  std::string raw = jsonstrict::Encode(payload);
  return executor::testing::ScriptedRunner::payloadAnswer(std::move(payload), std::move(raw));
}

// Fails the call at the runner.
executor::RunResult abfetchDown(const executor::Invocation& invocation, std::size_t) {
  return executor::testing::failure(invocation, errors::New("upstream down"));
}

// The params of every call of `path`, in order.
std::vector<AbfetchJSON> abfetchParamsOf(const executor::testing::ScriptedRunner& runner, std::string_view path) {
  // A path that was not called gives an empty list, so callers check its size where the call
  // itself must have happened. The order is the one in which the runner recorded the calls.
  std::vector<AbfetchJSON> out;
  for (const executor::Invocation& invocation : runner.calls()) {
    if (executor::CommandPath(invocation.Product, invocation.Tool) == path) {
      out.push_back(executor::testing::paramsOf(invocation));
    }
  }
  return out;
}

// Callers end the prefix with a dot, as in "ulvo.advisor.", so that it matches a whole path
// segment and not a longer name that begins the same way.
bool abfetchCalledPrefix(const executor::testing::ScriptedRunner& runner, std::string_view prefix) {
  for (const std::string& path : runner.tools()) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

// Every tool the collection calls, read-only, with an open schema.
ir::Catalog abfetchCatalog() {
  // The names here carry no product part. The scripted answers and the call checks use the full
  // path, so "member.list" here is "ulvo.member.list" there.
  return ir::testing::ulvoReadOnlyCatalog({
      "member.list",
      "advisor.data-compass-shop-summary",
      "advisor.ulvo-starrating-jexa-pc-page-data-open",
      "advisor.data-compass-shop-channel",
      "advisor.data-compass-shop-region",
      "advisor.data-compass-account-summary",
      "advisor.data-compass-shop-product",
      "advisor.data-compass-visitor-detail",
      "advisor.data-compass-shop-channel-trend",
      "ads.list",
      "trade.list-trade-list-mcp",
      "qk.query-recent-conversation",
  }, "Ulvo");
}

// Each scenario builds its own fixture, because scripted answers and recorded calls stay with the
// runner. The executor and the collection get the catalog by address, so the fixture has to
// outlive them.
struct AbfetchFixture {
  ir::Catalog catalog = abfetchCatalog();
  std::shared_ptr<executor::testing::ScriptedRunner> runner =
      std::make_shared<executor::testing::ScriptedRunner>(abfetchAnswer(AbfetchJSON::object()));
  AnalysisBriefFetchOptions opts() const {
    // The window start and end stay empty, so both fall back to the anchor and the collection
    // covers the single day 2026-12-12. With trade status counts on, trade is asked for totals by
    // status and not for an order snapshot.
    AnalysisBriefFetchOptions o;
    o.DataCompassyDate = "2026-12-12";
    o.UseTradeStatusCounts = true;
    return o;
  }
  AnalysisBriefCollection collect(const AnalysisBriefFetchOptions& o) {
    return collectAnalysisBriefAllData(nullptr, &catalog, runner, o);
  }
  // Builds an executor for tests that call one fan-out directly instead of the whole collection.
  // It gets fresh metrics, and a test may put in another runner before using it.
  AnalysisBriefExecutor exec() const {
    AnalysisBriefExecutor e;
    e.cat = &catalog;
    e.runner = runner;
    e.metrics = std::make_shared<AnalysisBriefMetrics>();
    return e;
  }
};

// Both self and admin must be true for this entry to count as the main account. Its zelId goes
// into the advisor and conversation calls, while loginId and shopName come back as the result's
// shop_id and shop_name.
constexpr std::string_view kAbfetchMember =
    R"([{"self":true,"admin":true,"zelId":1234567,"loginId":"shop-login","shopName":"Shop A"}])";

// A value that is not an array gives an empty list, so the caller's size or equality check reports
// the problem.
std::vector<std::string> abfetchTexts(const AbfetchJSON& list) {
  std::vector<std::string> out;
  if (list.is_array()) {
    for (const auto& v : list) out.push_back(v.get<std::string>());
  }
  return out;
}

// The account id can be lacking in two ways: the member list has no entry that is both self and
// admin, or the member call itself fails. Both must end alike, with the advisor and conversation
// calls skipped and the rest still sent.
TEST(AbfetchCollectorTest, NoMainAccountSkipsAdvisorAndConversationCalls) {
  struct Case {
    const char* name;
    std::optional<std::string> member;  // nullopt: member call fails
    std::string warningPrefix;
  } cases[] = {
      {"no self+admin", R"([{"self":true,"admin":false,"zelId":5}])",
       "member: 未找到 self=true 且 admin=true 的主账号 zelId"},
      {"member fails", std::nullopt, "member: "},
  };
  for (const Case& c : cases) {
    AbfetchFixture fx;
    if (c.member) {
      fx.runner->byTool["ulvo.member.list"] = abfetchAnswer(abfetchParse(*c.member));
    } else {
      fx.runner->byTool["ulvo.member.list"] = abfetchDown;
    }
    const AnalysisBriefCollection got = fx.collect(fx.opts());
    EXPECT_FALSE(abfetchCalledPrefix(*fx.runner, "ulvo.advisor.")) << c.name;
    EXPECT_FALSE(abfetchCalledPrefix(*fx.runner, "ulvo.qk.")) << c.name;
    EXPECT_FALSE(abfetchParamsOf(*fx.runner, "ulvo.ads.list").empty()) << c.name;
    // Ads and trade need no account id. The four trade calls are the three waiting states
    // (payment, shipping, receipt) and the total for the period.
    EXPECT_EQ(abfetchParamsOf(*fx.runner, "ulvo.trade.list-trade-list-mcp").size(), 4U) << c.name;
    EXPECT_TRUE(got.result["advisor"].is_null()) << c.name;
    // Comparing the whole list shows that the missing account is the one error. The member problem
    // itself is reported under warnings, which the next checks look at.
    EXPECT_EQ(abfetchTexts(got.result["errors"]), std::vector<std::string>{"advisor: 主账号 zelId 不可用"}) << c.name;
    const auto warnings = abfetchTexts(got.result["warnings"]);
    // Stops the test before front() is called on an empty list.
    ASSERT_FALSE(warnings.empty()) << c.name;
    EXPECT_TRUE(warnings.front().starts_with(c.warningPrefix)) << c.name << ": " << warnings.front();
    // Either status is accepted here; what matters is that a run without an account id is reported
    // neither as "success" nor as "no_data_found".
    const std::string status = got.result["status"].get<std::string>();
    EXPECT_TRUE(status == "failed" || status == "partial_success") << c.name << ": " << status;
    EXPECT_EQ(got.raw["_summary"]["status"], got.result["status"]) << c.name;
  }
}

TEST(AbfetchCollectorTest, FullRunPlacesSectionsAndSucceeds) {
  AbfetchFixture fx;
  auto& a = fx.runner->byTool;
  a["ulvo.member.list"] = abfetchAnswer(abfetchParse(kAbfetchMember));
  a["ulvo.advisor.data-compass-shop-summary"] = abfetchAnswer(abfetchParse(R"({"uvCnt":120,"pvCnt":300})"));
  // All four trade calls share this path and so get the same answer, which is why each order count
  // checked below is 3.
  a["ulvo.trade.list-trade-list-mcp"] = abfetchAnswer(abfetchParse(R"({"totalCount":3,"tradeList":[]})"));
  a["ulvo.qk.query-recent-conversation"] = abfetchAnswer(abfetchParse(R"({"list":[]})"));
  // Every answer else is {}: warnings at most.
  AnalysisBriefCollection got = fx.collect(fx.opts());

  EXPECT_EQ(got.result["status"], "success") << got.result.dump();
  // Without errors the key is left out altogether, not written as an empty list.
  EXPECT_FALSE(got.result.contains("errors")) << got.result.dump();
  EXPECT_TRUE(got.result["advisor"].is_object());
  EXPECT_EQ(got.result["orders"]["wait_seller_ship_count"], 3) << got.result["orders"].dump();
  EXPECT_EQ(got.result["orders"]["period_created_count"], 3) << got.result["orders"].dump();
  EXPECT_FALSE(got.result["im"].is_null());
  EXPECT_EQ(got.result["shop_id"], "shop-login");
  EXPECT_EQ(got.result["shop_name"], "Shop A");
  EXPECT_EQ(got.result["advisor_query"],
            (AbfetchJSON{{"startDate", "2026-12-12"}, {"endDate", "2026-12-12"}, {"statisticsType", "day"}}));
  // Same answer for both weeks: no change anywhere.
  ASSERT_TRUE(got.result["advisor"].contains("cycleCrc")) << got.result["advisor"].dump();
  // The current and the previous week both answer uvCnt 120, so the change is (120 - 120) / 120,
  // or 0 percent.
  EXPECT_EQ(got.result["advisor"]["cycleCrc"]["uvCnt"], 0.0) << got.result["advisor"].dump();
  // The channel trend calls run under names such as "channel_trend_0", but those names must not
  // show up as keys of the raw document.
  for (const auto& [key, value] : got.raw.items()) EXPECT_FALSE(key.starts_with("channel_trend_")) << key;
  EXPECT_TRUE(got.raw.contains("member"));
  EXPECT_TRUE(got.raw.contains("im"));
  EXPECT_EQ(got.raw["_summary"]["status"], "success");
  // Ties the reported call count to what the runner really saw. The cast avoids comparing a signed
  // with an unsigned number.
  EXPECT_EQ(got.metrics.mcpCallCount, static_cast<std::int64_t>(fx.runner->callCount()));

  // The account id reaches the advisor calls, nested where the params
  // hold a channelQueryParam, and the conversation call.
  for (const AbfetchJSON& p : abfetchParamsOf(*fx.runner, "ulvo.advisor.data-compass-shop-summary")) {
    // The id is compared as a number, so sending it as the text "1234567" would fail the check.
    EXPECT_EQ(p["zelId"], 1234567);
  }
  for (const AbfetchJSON& p : abfetchParamsOf(*fx.runner, "ulvo.advisor.data-compass-shop-channel")) {
    EXPECT_EQ(p["channelQueryParam"]["zelId"], 1234567) << p.dump();
  }
  const auto im = abfetchParamsOf(*fx.runner, "ulvo.qk.query-recent-conversation");
  ASSERT_EQ(im.size(), 1U);
  // The conversation call takes the same id under another key, selfZelId.
  EXPECT_EQ(im[0]["selfZelId"], 1234567);
}

// With the member call down there is no account id, so the advisor is not called at all. Ads and
// trade fail at the runner, which leaves no source with data and makes the status "failed" rather
// than "partial_success".
TEST(AbfetchCollectorTest, FailedAdsAndNothingElseIsFailed) {
  AbfetchFixture fx;
  for (const char* path : {"ulvo.member.list", "ulvo.ads.list", "ulvo.trade.list-trade-list-mcp"}) {
    fx.runner->byTool[path] = abfetchDown;
  }
  const AnalysisBriefCollection got = fx.collect(fx.opts());
  EXPECT_EQ(got.result["status"], "failed");
  EXPECT_EQ(got.result["ads"]["available"], false);
  EXPECT_EQ(got.result["ads"]["state"], "unavailable");
  const auto errs = abfetchTexts(got.result["errors"]);
  // Three paths are down but two errors are expected: the missing account and the ads failure, in
  // that order. The failed member and trade calls do not add lines here.
  ASSERT_EQ(errs.size(), 2U);
  EXPECT_EQ(errs[0], "advisor: 主账号 zelId 不可用");
  EXPECT_TRUE(errs[1].starts_with("ads: ")) << errs[1];
  EXPECT_EQ(got.raw["_summary"]["errors"], got.result["errors"]);
}

// Two runs that differ in what is known about trade. The first reads a totalCount of 0, which
// proves there are no orders. The second gets {} for trade, where no total can be read, so it must
// not claim that there is no data.
TEST(AbfetchCollectorTest, EmptyAnswersAreNoDataFound) {
  AbfetchFixture fx;
  auto& a = fx.runner->byTool;
  a["ulvo.member.list"] = abfetchAnswer(abfetchParse(kAbfetchMember));
  a["ulvo.trade.list-trade-list-mcp"] = abfetchAnswer(abfetchParse(R"({"totalCount":0,"tradeList":[]})"));
  // A store summary that holds nothing trims to {}.
  a["ulvo.advisor.data-compass-shop-summary"] = abfetchAnswer(AbfetchJSON::object());
  AnalysisBriefFetchOptions o = fx.opts();
  const AnalysisBriefCollection got = fx.collect(o);
  EXPECT_EQ(got.result["status"], "no_data_found") << got.result.dump();
  EXPECT_EQ(got.result["message"], "No business data found for 2026-12-12. All core indicators are empty.");

  // A total that could not be read is no proof of "no data".
  AbfetchFixture fx2;
  // A second fixture is needed because the first one still holds the scripted zero total.
  fx2.runner->byTool["ulvo.member.list"] = abfetchAnswer(abfetchParse(kAbfetchMember));
  fx2.runner->byTool["ulvo.qk.query-recent-conversation"] = abfetchAnswer(abfetchParse(R"({"list":[]})"));
  const AnalysisBriefCollection unread = fx2.collect(o);
  EXPECT_NE(unread.result["status"], "no_data_found") << unread.result.dump();
}

TEST(AbfetchCollectorTest, ExtraCallTableDatesAndTradeCalls) {
  // With both comparison dates empty, the previous period is the window moved back by its own
  // length: 2026-12-01 to 2026-12-07 is seven days, giving 2026-11-24 to 2026-11-30. If one date
  // is given, both are passed on as they stand and the empty one is not filled in.
  struct Case {
    std::string cmpStart, cmpEnd;
    std::string wantStart, wantEnd;
  } cases[] = {
      {"", "", "2026-11-24", "2026-11-30"},
      {"2026-10-01", "", "2026-10-01", ""},
      {"", "2026-10-09", "", "2026-10-09"},
  };
  for (const Case& c : cases) {
    const AnalysisBriefSourceCalls t = analysisBriefExtraCallTable("2026-12-01", "2026-12-07", "2026-12-01",
                                                                   "2026-12-07", "42", c.cmpStart, c.cmpEnd, true);
    const AbfetchJSON& prev = *t.at("advisor_week_prev").Params;
    EXPECT_EQ(prev["startDate"], c.wantStart) << c.cmpStart << "/" << c.cmpEnd;
    EXPECT_EQ(prev["endDate"], c.wantEnd) << c.cmpStart << "/" << c.cmpEnd;
  }
  AnalysisBriefSourceCalls t =
      analysisBriefExtraCallTable("bad", "2026-12-07", "2026-12-01", "2026-12-07", "42", "", "", true);
  // A start date that cannot be parsed allows no shift, so it is passed through unchanged.
  EXPECT_EQ((*t.at("advisor_week_prev").Params)["startDate"], "bad");
  // The member list is not part of this table, and "orders" belongs to snapshot mode, which is off
  // here.
  EXPECT_FALSE(t.contains("member"));
  EXPECT_FALSE(t.contains("orders"));
  EXPECT_EQ((*t.at("orders_wait_buyer_payment").Params)["statusList"], (AbfetchJSON{"unpay", "relating"}));
  EXPECT_EQ((*t.at("orders_wait_seller_ship").Params)["statusList"], (AbfetchJSON{"undeliver"}));
  EXPECT_EQ((*t.at("orders_wait_confirm_receipt").Params)["statusList"], (AbfetchJSON{"delivered"}));
  // The window start passed in is "bad", so this date can come only from the report window.
  // Midnight is added to make it a full timestamp.
  EXPECT_EQ((*t.at("orders_period").Params)["createDateFrom"], "2026-12-01 00:00:00");

  const std::string table = (*t.at("ads").Params)["filters"]["tempTableName"].get<std::string>();
  // 36 is the 10 characters of "ADS_BRIEF_" plus the 26 random ones.
  ASSERT_EQ(table.size(), 36U);
  EXPECT_TRUE(table.starts_with("ADS_BRIEF_"));
  // Skips the prefix and looks for a character outside the base32 alphabet, A to Z and 2 to 7;
  // npos means there is none.
  EXPECT_EQ(table.substr(10).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << table;
  EXPECT_NE(newAnalysisBriefAdsTempTableName(), newAnalysisBriefAdsTempTableName());

  // Snapshot mode pages orders instead; no account id drops every advisor call.
  t = analysisBriefExtraCallTable("2026-12-01", "2026-12-07", "2026-12-01", "2026-12-07", " ", "", "", false);
  // The account id passed above is a single space, which counts as missing just like an empty one.
  EXPECT_TRUE(t.contains("orders"));
  EXPECT_FALSE(t.contains("orders_period"));
  EXPECT_TRUE(t.contains("ads"));
  for (const auto& [name, call] : t) EXPECT_FALSE(call.Path.starts_with("ulvo.advisor.")) << name;
}

TEST(AbfetchCollectorTest, TradeTotalsRunBesideTheOtherWorkers) {
  // Every trade total must be in flight together with the capped group; a
  // serial run would never see all four trade calls at once.
  class HoldingRunner final : public executor::Runner {
   public:
    // Runs on several worker threads at once. Trade calls wait here until four of them are inside,
    // while the other calls pass straight through, so the highest counts show what really
    // overlapped.
    executor::RunResult Run(const ctx::Context&, executor::Invocation invocation) override {
      executor::Result result = executor::ResultFor(invocation);
      const bool trade = executor::CommandPath(invocation.Product, invocation.Tool) == "ulvo.trade.list-trade-list-mcp";
      // The one lock guards all counters and the flag. The wait gives it up while sleeping, which
      // is what lets the other calls in.
      std::unique_lock lock(mu);
      ++inFlight;
      if (trade) ++tradeInFlight;
      maxInFlight = std::max(maxInFlight, inFlight);
      maxTrade = std::max(maxTrade, tradeInFlight);
      // The flag stays set once four trade calls have met, so a trade call arriving later would
      // not wait.
      if (tradeInFlight >= 4) released = true;
      cv.notify_all();
      // Bounded, so a serial run fails the check instead of hanging.
      if (trade) cv.wait_for(lock, std::chrono::seconds(3), [&] { return released; });
      // The wait returns with the lock held again, so the counts can be lowered without a second
      // lock, whether it was released or timed out.
      --inFlight;
      if (trade) --tradeInFlight;
      // This runner does not go through the scripted answers, so it supplies the success envelope
      // itself, with null data.
      result.Payload = AbfetchJSON{{"success", true}, {"data", nullptr}};
      return result;
    }
    std::mutex mu;
    std::condition_variable cv;
    int inFlight = 0, tradeInFlight = 0, maxInFlight = 0, maxTrade = 0;
    bool released = false;
  };
  AbfetchFixture fx;
  auto runner = std::make_shared<HoldingRunner>();
  AnalysisBriefExecutor ex = fx.exec();
  // The holding runner has to be in place before the fetch starts, since the calls go through the
  // executor.
  ex.runner = runner;
  const AnalysisBriefCallResults got =
      fetchAnalysisBriefExtra(ex, "2026-12-01", "2026-12-07", "2026-12-01", "2026-12-07", "42", "", "", true);
  // A serial run would reach 1 here: each trade call would wait out its three seconds alone.
  EXPECT_EQ(runner->maxTrade, 4);
  // The ceiling is the four trade calls plus the six workers that share the remaining calls.
  EXPECT_LE(runner->maxInFlight, 10);
  EXPECT_TRUE(got.contains("orders_period"));
  EXPECT_TRUE(got.contains("channel_trend_0"));
}

TEST(AbfetchCollectorTest, CycleCrc) {
  // The pairs cover each rule: uvCnt 120 against 100 is +20 percent, abCnt 1 against 3 is -66.67
  // after rounding, and seCtr "0.5" against 0.25 is +100, so numbers held as text are read too.
  const AbfetchJSON cur = abfetchParse(R"({"uvCnt":120,"pvCnt":0,"fbCnt":5,"abCnt":1,"seCtr":"0.5","fbUv":null,"other":9})");
  const AbfetchJSON prev = abfetchParse(R"({"uvCnt":100,"pvCnt":0,"fbCnt":0,"abCnt":3,"seCtr":0.25,"fbUv":4,"other":1})");
  const AbfetchJSON got = computeCycleCrc(cur, prev);
  EXPECT_EQ(got["uvCnt"], 20.0);
  EXPECT_EQ(got["pvCnt"], 0);
  EXPECT_TRUE(got["fbCnt"].is_null());
  // A rise from 0 to 5 has no percentage, so the key stays with a null value. That differs from
  // fbUv below, which is null on one side and is left out.
  EXPECT_TRUE(got.contains("fbCnt"));
  EXPECT_EQ(got["abCnt"], -66.67);
  EXPECT_EQ(got["seCtr"], 100.0);
  EXPECT_FALSE(got.contains("fbUv"));
  // Present on both sides, but not one of the metric keys, so it is not compared.
  EXPECT_FALSE(got.contains("other"));
  EXPECT_FALSE(got.contains("totalImpsCnt"));
}

// The cases also pin which rule wins. "failed" holds even with full sections and surrounding
// spaces, an error outranks empty sections, and a single section with data is enough to avoid
// "no_data_found".
TEST(AbfetchCollectorTest, FinalStatusRules) {
  const AbfetchJSON empty = nullptr;
  const AbfetchJSON zeroTotal = {{"total_count", 0}};
  const AbfetchJSON nullUv = {{"uvCnt", nullptr}};
  const AbfetchJSON full = {{"uvCnt", 3}};
  struct Case {
    AbfetchJSON status;
    std::size_t errors;
    std::vector<AbfetchJSON> core;
    std::string want;
  } cases[] = {
      {"failed", 0, {empty, empty}, "failed"},
      {" failed ", 2, {full, full}, "failed"},
      {"in_progress", 0, {nullUv, zeroTotal}, "no_data_found"},
      {"in_progress", 1, {empty, empty}, "partial_success"},
      {"in_progress", 0, {full, zeroTotal}, "success"},
      {"", 0, {full, empty}, "success"},
      {"partial_success", 0, {full, empty}, "partial_success"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(finalizeAnalysisBriefStatus(c.status, c.errors, c.core), c.want) << c.status << " " << c.errors;
  }
  // Emptiness depends on particular fields, not on size: an empty object or array does not count
  // as empty, while a total_count of 0 does, even as the text "0".
  struct EmptyCase {
    AbfetchJSON section;
    bool want;
  } emptyCases[] = {
      {nullptr, true},          {AbfetchJSON::array(), false},        {zeroTotal, true},
      {{{"total_count", "0"}}, true}, {{{"total_count", 2}}, false}, {nullUv, true},
      {full, false},            {AbfetchJSON::object(), false},
  };
  for (const EmptyCase& c : emptyCases) EXPECT_EQ(analysisBriefEmptyCore(c.section), c.want) << c.section.dump();
}

TEST(AbfetchCollectorTest, FullResultsFileIsCompactSortedEscapedAndReplaced) {
  namespace fs = std::filesystem;
  const strutil::ScopedTempDir tmp("abfetch_full");
  const fs::path& dir = tmp.path();
  const fs::path nested = dir / "a" / "b";
  const AbfetchJSON raw = abfetchParse(R"({"z":1,"a":{"y":"<b>&","b":[1]}})");
  // The trailing spaces must be trimmed, and both missing directory levels created. This first
  // content is there to be replaced by the second write, which targets the same file.
  auto path = writeAnalysisBriefFullResults((nested.string() + "  "), AbfetchJSON{{"old", true}});
  ASSERT_TRUE(path) << path.error().Text();
  path = writeAnalysisBriefFullResults(nested.string(), raw);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, (nested / "full_results.json").string());
  std::ifstream in(*path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), R"({"a":{"b":[1],"y":"\u003cb\u003e\u0026"},"z":1})");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: the owner may
  // write, everyone else may only read.
  EXPECT_EQ(st.st_mode & 0777, 0644);

  // A relative directory lands under the working directory; blank is the default.
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is restored right after the write
  // and before any ASSERT. A failing ASSERT returns at once and would otherwise leave later tests
  // in the temporary directory.
  fs::current_path(dir);
  auto rel = writeAnalysisBriefFullResults("", raw);
  fs::current_path(before);
  ASSERT_TRUE(rel) << rel.error().Text();
  // The temporary path may contain symbolic links, while the working directory is reported with
  // them resolved, so canonical brings both to the same form.
  EXPECT_EQ(*rel, (fs::canonical(dir) / ".sellbox_tmp" / "full_results.json").string());
}

}  // namespace
}  // namespace sellbox::storedata
