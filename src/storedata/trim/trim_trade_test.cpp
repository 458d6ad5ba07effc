/*
 * Checks the order functions on small built answers and compares whole sections where it can.
 * Paging runs through a scripted runner: a table case supplies a function from request parameters
 * to a page, and the test then looks at the outcome and at the parameters that were sent. The
 * period tests place orders close to Pacific midnight and a clock change, where a wrong offset
 * would move them to another day. The last test fixes what the compact form keeps and drops.
 */
#include "storedata/trim/trim_trade.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <nlohmann/json.hpp>

#include "errors/error.hpp"
#include "executor/result.hpp"
#include "executor/runner.hpp"
#include "executor/test_support.hpp"
#include "ir/model.hpp"
#include "ir/test_support.hpp"
#include "jsonstrict/test_support.hpp"

namespace sellbox::storedata {
namespace {

using AbtrimTradeTJSON = jsonstrict::Value;

using AbtrimTradePages = std::function<std::optional<AbtrimTradeTJSON>(const AbtrimTradeTJSON&)>;

// Answers each order-list call through `pages` (none, or nullopt, fails it).
// Scripted answers are written as the executor returns them, in the success
// envelope that it adds itself, so the runner hands back only their data.
executor::testing::ScriptedRunner::Answer abtrimTradeAnswer(AbtrimTradePages pages) {
  return [pages = std::move(pages)](const executor::Invocation& invocation, std::size_t) -> executor::RunResult {
    // An empty function gives no reply, so a case that expects no call can pass nullptr; a call
    // made anyway then fails and changes the reported reason.
    std::optional<AbtrimTradeTJSON> reply = pages ? pages(executor::testing::paramsOf(invocation)) : std::nullopt;
    // This text comes back at the end of the collector's reason in the "page failed" case.
    if (!reply) return executor::testing::failure(invocation, errors::New("upstream down"));
    return executor::testing::payloadReply(invocation, reply->contains("data") ? (*reply)["data"] : *reply,
                                           reply->dump());
  };
}

// Joins a catalog holding just the order-list tool with a runner that fails calls until a test
// sets its fallback. The executor from exec() points at the catalog member, so the fixture must
// outlive it. The runner is shared, which lets the test read the sent parameters afterwards.
struct AbtrimTradeFixture {
  ir::Catalog catalog =
      ir::testing::ulvoCatalog({ir::testing::objectTool("trade", "list-trade-list-mcp", "list_trade_list_mcp")});
  std::shared_ptr<executor::testing::ScriptedRunner> runner =
      std::make_shared<executor::testing::ScriptedRunner>(abtrimTradeAnswer(nullptr));
  AnalysisBriefExecutor exec() const {
    AnalysisBriefExecutor e;
    e.cat = &catalog;
    e.runner = runner;
    return e;
  }
};

// An order-list answer of `count` orders with ids from `first`.
AbtrimTradeTJSON abtrimTradePage(std::int64_t first, std::int64_t count, AbtrimTradeTJSON total,
                                 std::optional<std::int64_t> start = std::nullopt) {
  // Ids run on from first, so pages overlap exactly when their ranges do: a page from 15 repeats
  // id 15 of a first page holding 0 to 19. The total is a JSON value, so a case can give it as
  // text.
  AbtrimTradeTJSON list = AbtrimTradeTJSON::array();
  for (std::int64_t i = 0; i < count; ++i) list.push_back({{"id", first + i}});
  AbtrimTradeTJSON data = {{"tradeList", list}, {"totalCount", total}};
  // Left out by default, which also tests that an answer need not repeat its offset.
  if (start) data["start"] = *start;
  return {{"success", true}, {"data", data}};
}

TEST(AbtrimTradeTest, StatusTotals) {
  // Three outcomes at once: a total given as text is accepted, a failed call adds neither count
  // nor warning, and -1 adds a warning. The first answer has the success envelope and the third
  // does not, so both forms are read.
  AnalysisBriefCallResults results;
  results["orders_wait_buyer_payment"].value = jsonstrict::testing::MustDecode(R"({"success": true, "data": {"totalCount": "4"}})");
  results["orders_wait_seller_ship"].err = errors::New("down");
  results["orders_wait_confirm_receipt"].value = jsonstrict::testing::MustDecode(R"({"totalCount": -1})");
  auto out = trimAnalysisBriefTradeTodoResults(results);
  EXPECT_EQ(out.section, jsonstrict::testing::MustDecode(R"({"snapshot_complete": false, "count_source": "trade_status_total_count",
      "wait_buyer_payment_count": 4})"));
  // The failed call was warned about already; only the bad total adds one.
  EXPECT_EQ(out.warnings, std::vector<std::string>{"orders_wait_confirm_receipt: totalCount 缺失或无效"});

  // Assigning the whole entry also clears the error set above; setting only the value would leave
  // the call failed.
  results["orders_wait_seller_ship"] = {jsonstrict::testing::MustDecode(R"({"totalCount": 0})"), std::nullopt};
  results["orders_wait_confirm_receipt"].value = jsonstrict::testing::MustDecode(R"({"totalCount": 2.0})");
  auto all = trimAnalysisBriefTradeTodoResults(results);
  EXPECT_EQ(all.section["snapshot_complete"], true);
  // A count of 0 has to be present as a number, not left out like that of a failed call.
  EXPECT_EQ(all.section["wait_seller_ship_count"], 0);
  EXPECT_EQ(all.section["wait_confirm_receipt_count"], 2);
  EXPECT_TRUE(all.warnings.empty());
}

TEST(AbtrimTradeTest, SnapshotPaging) {
  // A case gives the first answer, the page limit and the replies, then the offsets, size, total
  // and reason expected. An empty reason stands for a complete snapshot, so completeness needs no
  // field of its own.
  struct Case {
    const char* name;
    AbtrimTradeTJSON first;
    int pageLimit;
    AbtrimTradePages pages;
    // Left empty where no call is due, and also in the page limit case, which checks the number of
    // calls instead.
    std::vector<std::int64_t> starts;  // offsets asked for
    std::int64_t gathered;
    // The total expected in the envelope. It is the one from the first answer, except in the "bad
    // total" case, where the single returned order makes it 1.
    std::int64_t total;
    const char* reason;  // "" when complete
  } cases[] = {
      {"empty and complete", abtrimTradePage(0, 0, 0), 50, nullptr, {}, 0, 0, ""},
      {"text total of 45", abtrimTradePage(0, 20, "45"), 50,
       [](const AbtrimTradeTJSON& p) {
         // Gives a full page at offset 20 and the last 5 orders at 40, so 20 + 20 + 5 reaches the
         // 45 that the first answer gave as text.
         std::int64_t s = p["start"].get<std::int64_t>();
         return abtrimTradePage(s, s == 20 ? 20 : 5, 45, s);
       },
       {20, 40}, 45, 45, ""},
      {"page limit", abtrimTradePage(0, 20, 2000), 50,
       [](const AbtrimTradeTJSON& p) { return abtrimTradePage(p["start"].get<std::int64_t>(), 20, 2000); }, {}, 1000,
       2000, "达到分页上限（已返回 1000/2000）"},
      {"start mismatch", abtrimTradePage(0, 20, 30), 50,
       [](const AbtrimTradeTJSON&) { return abtrimTradePage(20, 10, 30, 0); }, {20}, 20, 30, "分页起点不一致（期望 20）"},
      {"page failed", abtrimTradePage(0, 20, 30), 50,
       [](const AbtrimTradeTJSON&) { return std::optional<AbtrimTradeTJSON>(); }, {20}, 20, 30,
       "分页拉取失败（已返回 20/30）：upstream down"},
      {"total changed", abtrimTradePage(0, 20, 30), 50,
       [](const AbtrimTradeTJSON&) { return abtrimTradePage(20, 10, 31); }, {20}, 20, 30, "分页元数据不一致（已返回 20/30）"},
      {"past the total", abtrimTradePage(0, 20, 30), 50,
       [](const AbtrimTradeTJSON&) { return abtrimTradePage(20, 20, 30); }, {20}, 20, 30, "分页元数据不一致（已返回 20/30）"},
      {"short page", abtrimTradePage(0, 20, 50), 50,
       [](const AbtrimTradeTJSON&) { return abtrimTradePage(20, 5, 50); }, {20}, 25, 50, "分页提前结束（已返回 25/50）"},
      {"later duplicate", abtrimTradePage(0, 20, 30), 50,
       [](const AbtrimTradeTJSON&) { return abtrimTradePage(15, 10, 30); }, {20}, 20, 30, "订单状态快照分页包含重复订单"},
      {"no further page allowed", abtrimTradePage(0, 20, 30), 0, nullptr, {}, 20, 30, "达到分页上限（已返回 20/30）"},
      {"bad total", jsonstrict::testing::MustDecode(R"({"success": true, "data": {"tradeList": [{"id": 1}], "totalCount": "x"}})"), 50, nullptr, {}, 1,
       1, "totalCount 缺失或无效，订单状态仅为已返回样本"},
      {"longer than total", abtrimTradePage(0, 3, 2), 50, nullptr, {}, 3, 2,
       "tradeList 数量超过 totalCount，订单状态快照不完整"},
      {"invalid entry", jsonstrict::testing::MustDecode(R"({"success": true, "data": {"tradeList": [{"id": 1}, 7], "totalCount": 2}})"), 50, nullptr, {},
       2, 2, "订单状态快照包含无效记录"},
      {"first duplicate", jsonstrict::testing::MustDecode(R"({"success": true, "data": {"tradeList": [{"id": 1}, {"tradeId": "1"}], "totalCount": 2}})"),
       50, nullptr, {}, 2, 2, "订单状态快照包含重复订单"},
      {"keyless never duplicate", jsonstrict::testing::MustDecode(R"({"success": true, "data": {"tradeList": [{"x": 1}, {"x": 1}], "totalCount": 2}})"), 50,
       nullptr, {}, 2, 2, ""},
      {"empty first page", abtrimTradePage(0, 0, 5), 50, nullptr, {}, 0, 5, "tradeList 为空但 totalCount 大于 0"},
  };
  // A new fixture per case keeps the recorded parameters of one case out of the next.
  for (auto& c : cases) {
    AbtrimTradeFixture fx;
    fx.runner->fallback = abtrimTradeAnswer(c.pages);
    auto out = collectAnalysisBriefTradeSnapshot(c.first, c.pageLimit, fx.exec());
    const auto& data = out.envelope["data"];
    EXPECT_EQ(out.complete, std::string(c.reason).empty()) << c.name;
    EXPECT_EQ(out.reason, c.reason) << c.name;
    // Checked for incomplete results too, since the orders gathered before a stop must be
    // returned: the short page case keeps 20 + 5 = 25.
    EXPECT_EQ(data["tradeList"].size(), static_cast<std::size_t>(c.gathered)) << c.name;
    EXPECT_EQ(data["totalCount"], c.total) << c.name;
    // The envelope has to say the same as the outcome, because later trimmers see only the
    // envelope.
    EXPECT_EQ(data["snapshot_complete"], out.complete) << c.name;
    EXPECT_EQ(data.contains("snapshot_incomplete_reason"), !out.complete) << c.name;
    EXPECT_EQ(data["start"], 0);
    EXPECT_EQ(data["limit"], 20);
    const std::vector<AbtrimTradeTJSON> sent = fx.runner->params();
    // Without listed offsets this check is skipped. In cases with no page function an unexpected
    // call would still show, as a failed page in the reason.
    if (!c.starts.empty()) {
      ASSERT_EQ(sent.size(), c.starts.size()) << c.name;
      for (std::size_t i = 0; i < c.starts.size(); ++i) {
        EXPECT_EQ(sent[i], (AbtrimTradeTJSON{{"limit", 20}, {"start", c.starts[i]}})) << c.name;
      }
    }
    if (std::string(c.name) == "page limit") {
      // With the first answer's 20 orders, 49 pages of 20 give the 1000 gathered in this case.
      EXPECT_EQ(sent.size(), 49u);  // the first page counts against the limit
    }
  }
}

TEST(AbtrimTradeTest, ListCountsByStatus) {
  // The entries cover the order in which a status is chosen: the nested one beats orderStatus,
  // text is trimmed and put in lower case, and a null orderStatus falls through to the status
  // object itself. The empty order becomes "unknown", and the text entry has no status at all.
  auto section = trimAnalysisBriefTradeList(jsonstrict::testing::MustDecode(R"({"success": true, "data": {"totalCount": "6",
      "snapshot_incomplete_reason": " why ", "tradeList": [
        {"status": {"status": "UNPAY"}, "orderStatus": "delivered"},
        {"orderStatus": " Wait_Seller_Ship"},
        {"status": "delivered"},
        {},
        {"status": {"other": 1}, "orderStatus": null, "status2": 1},
        "junk"]}})"));
  // Stays text as in the answer, while the comparison for snapshot_complete reads it as 6.
  EXPECT_EQ(section["total_count"], "6");
  EXPECT_EQ(section["returned_count"], 6);
  EXPECT_EQ(section["count_source"], "trade_list_snapshot_local_count");
  EXPECT_EQ(section["wait_buyer_payment_count"], 1);
  EXPECT_EQ(section["wait_seller_ship_count"], 1);
  EXPECT_EQ(section["intention_processing_count"], 0);
  EXPECT_EQ(section["wait_confirm_receipt_count"], 0);
  EXPECT_EQ(section["snapshot_complete"], true);  // "6" is a valid total equal to the entries
  // Adds up to 5 and not 6, because "junk" counts as returned but not under a status.
  EXPECT_EQ(section["status_breakdown"], jsonstrict::testing::MustDecode(R"({"unpay": 1, "wait_seller_ship": 1, "delivered": 1,
      "unknown": 1, "{\"other\":1}": 1})"));
  EXPECT_EQ(section["snapshot_incomplete_reason"], "why");

  // With no totalCount, total_count falls back to the size of the list, here 0.
  auto flagged = trimAnalysisBriefTradeList(jsonstrict::testing::MustDecode(R"({"success": true, "data": {"tradeList": [], "snapshot_complete": false}})"));
  EXPECT_EQ(flagged["total_count"], 0);
  EXPECT_EQ(flagged["snapshot_complete"], false);
  EXPECT_FALSE(flagged.contains("snapshot_incomplete_reason"));
}

TEST(AbtrimTradeTest, PeriodCountsUsePacificDays) {
  // 07:30Z is 23:30 on February 28 in Pacific time. The second order has no zone and is expected
  // on February 28 as well; read as UTC it would be 02:00 on March 1, so such text must be taken
  // from a zone ahead of UTC. 20:00Z is noon on March 1.
  auto period = trimAnalysisBriefTradePeriod(jsonstrict::testing::MustDecode(R"({"success": true, "data": {"totalCount": 9,
      "tradeList": [{"createDate": "2025-03-01T07:30:00Z"}, {"createTime": "2025-03-01 10:00:00"},
                    {"gmtCreate": "2025-03-01T20:00:00Z"}, {"createDate": "bad"}, 3]}})"));
  // The created count 9 is the stated total and 5 the entries returned, the undated one and the
  // number 3 included. Only three have a day, so the daily counts add up to 3.
  EXPECT_EQ(period, jsonstrict::testing::MustDecode(R"({"period_created_count": 9, "period_returned_count": 5,
      "period_details_complete": false, "period_source_complete": true,
      "period_daily_counts": {"2025-02-28": 2, "2025-03-01": 1}})"));

  // The order has a readable date, but without a total neither the created count nor the daily
  // counts are given.
  auto noTotal = trimAnalysisBriefTradePeriod(jsonstrict::testing::MustDecode(R"({"tradeList": [{"createDate": "2025-03-01"}]})"));
  EXPECT_EQ(noTotal, jsonstrict::testing::MustDecode(R"({"period_returned_count": 1, "period_details_complete": false,
      "period_source_complete": false})"));
}

TEST(AbtrimTradeTest, SnapshotPeriodWindow) {
  // Two pairs of orders lie one second apart around the window's edges, so an edge that is off by
  // a second or by an hour changes the count. The clocks go forward on March 9, which moves
  // Pacific midnight from 08:00Z to 07:00Z.
  const auto envelope = analysisBriefTradeSnapshotEnvelope(
      {jsonstrict::testing::MustDecode(R"({"createDate": "2025-03-01T07:59:59Z"})"),   // Feb 28 Pacific: before the window
       jsonstrict::testing::MustDecode(R"({"createDate": "2025-03-01T08:00:00Z"})"),   // Mar 1 00:00 Pacific
       jsonstrict::testing::MustDecode(R"({"createDate": "2025-03-10T06:59:59Z"})"),   // Mar 9 23:59 PDT
       jsonstrict::testing::MustDecode(R"({"createDate": "2025-03-10T07:00:00Z"})")},  // Mar 10: after the last date
      4, {.complete = true});
  // The spaces around the first date are there to show that dates are trimmed before parsing.
  auto keys = trimBusinessDataTradePeriod(envelope, " 2025-03-01 ", "2025-03-09");
  EXPECT_EQ(keys, jsonstrict::testing::MustDecode(R"({"period_created_count": 2, "period_returned_count": 2,
      "period_details_complete": true, "period_source_complete": true,
      "period_daily_counts": {"2025-03-01": 1, "2025-03-09": 1}})"));

  // The envelope claims to be complete, yet the order dated "soon" lowers both flags, while the
  // other order is still counted.
  auto withBad = analysisBriefTradeSnapshotEnvelope(
      {jsonstrict::testing::MustDecode(R"({"createDate": "2025-03-02"})"), jsonstrict::testing::MustDecode(R"({"createDate": "soon"})")}, 2, {.complete = true});
  auto bad = trimBusinessDataTradePeriod(withBad, "2025-03-01", "2025-03-09");
  EXPECT_EQ(bad["period_created_count"], 1);
  EXPECT_EQ(bad["period_details_complete"], false);
  EXPECT_EQ(bad["period_source_complete"], false);

  // A reversed range and an unpadded date both give zero counts and no daily key, although the
  // envelope itself is complete.
  for (auto [first, last] : {std::pair{"2025-03-09", "2025-03-01"}, std::pair{"2025-3-1", "2025-03-09"}}) {
    auto invalid = trimBusinessDataTradePeriod(envelope, first, last);
    EXPECT_EQ(invalid, jsonstrict::testing::MustDecode(R"({"period_created_count": 0, "period_returned_count": 0,
        "period_details_complete": false, "period_source_complete": false})"))
        << first << " " << last;
  }
}

TEST(AbtrimTradeTest, CompactForDisk) {
  // Null is treated in two ways: snapshot_complete stays null in data, but the null sellerTodo is
  // dropped from its order. The nested status becomes plain text, while the plain "PAID" of the
  // second order is not carried over.
  const auto answer = jsonstrict::testing::MustDecode(R"({"success": true, "traceId": "t", "data": {"totalCount": 2, "start": 0,
      "limit": 20, "snapshot_complete": null, "tradeList": [
        {"id": 1, "status": {"status": "unpay", "x": 1}, "createDate": "d", "buyer": {"name": "b"}, "noise": 1,
         "payment": {"totalAmount": {"amount": "9.50", "currencyCode": "USD"}}, "subjectMatter": {"productNum": 3},
         "sellerTodo": null},
        {"id": 2, "status": "PAID"}, "junk"]}})");
  // Kept to show that compacting works on a copy and leaves the caller's answer as it was.
  const auto before = answer;
  EXPECT_EQ(compactAnalysisBriefTradeForDisk(answer), jsonstrict::testing::MustDecode(R"({"success": true, "traceId": "t",
      "data": {"totalCount": 2, "snapshot_complete": null, "tradeList": [
        {"id": 1, "status": "unpay", "createDate": "d", "totalAmount": "9.50", "currencyCode": "USD",
         "productNum": 3, "buyer": {"name": "b"}},
        {"id": 2}]}})"));
  EXPECT_EQ(answer, before);
  // A tradeList that is no list, data that is no object, and an answer that is a list: each stops
  // at a different check and comes back unchanged.
  for (const char* unchanged : {R"({"data": {"tradeList": {}}})", R"({"data": []})", R"([1])"}) {
    EXPECT_EQ(compactAnalysisBriefTradeForDisk(jsonstrict::testing::MustDecode(unchanged)), jsonstrict::testing::MustDecode(unchanged));
  }
}

}  // namespace
}  // namespace sellbox::storedata
