/*
 * Checks the realtime section, the order snapshot readers and the ads summary against exact text.
 * Two helpers decode a JSON text and call one builder each, so most cases are just an input and
 * the expected output, with the input printed on failure. The snapshot readers are also called
 * directly, to check fields that the section text does not show. The cases lean on fallbacks,
 * wrong types and missing members, where one changed check would alter the text.
 */
#include "app/analysisbrief/brief/brief_sections_a.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace sellbox::app::analysisbrief {
namespace {

// The input's objects by key; a missing key passes nullptr.
std::string abfmt1Dashboard(const std::string& text) {
  // The decoded document must stay alive through the call, because the four arguments are pointers
  // into it.
  const jsonstrict::Value in = *jsonstrict::Decode(text);
  return briefBuildRealtimeDashboard(jsonstrict::Member(in, "orders"), jsonstrict::Member(in, "logistics"),
                                     jsonstrict::Member(in, "im"), jsonstrict::Member(in, "ads"));
}

TEST(Abfmt1BriefRealtime, DashboardFacts) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {R"({"orders": {"count_source": "trade_status_total_count", "snapshot_complete": true,
           "wait_buyer_payment_count": 2, "wait_seller_ship_count": "3", "wait_confirm_receipt_count": 0,
           "period_created_count": 9}})",
       "## 实时业务\n- 周期创建订单 9笔 | 订单待办快照 5笔(待付款2/待发货3/待确认收货0)"},
      {R"({"orders": {"count_source": "trade_status_total_count", "snapshot_complete": true,
           "wait_buyer_payment_count": 0, "wait_seller_ship_count": 0, "wait_confirm_receipt_count": 0}})",
       "## 实时业务\n- 订单待办快照 0笔"},
      // Not a complete snapshot: the legacy form is used.
      {R"({"orders": {"count_source": "trade_status_total_count", "snapshot_complete": false,
           "wait_buyer_payment_count": 1, "wait_seller_ship_count": 1, "wait_confirm_receipt_count": 1,
           "total_count": 7}})",
       "## 实时业务\n- 订单状态快照 7笔"},
      {R"({"orders": {"count_source": "trade_status_total_count", "snapshot_complete": true,
           "wait_buyer_payment_count": 1.5, "wait_seller_ship_count": 1, "wait_confirm_receipt_count": 1,
           "status_breakdown": {"unpay": 0, "wait_seller_ship": 4}}})",
       "## 实时业务\n- 订单状态快照 笔(待付款0/待发货4)"},
      {R"({"orders": {"count_source": "trade_status_total_count", "snapshot_complete": true,
           "wait_buyer_payment_count": -1, "wait_seller_ship_count": 1, "wait_confirm_receipt_count": 1,
           "status_breakdown": {"unpay": null, "wait_buyer_payment": 2, "undeliver": 0.6}}})",
       "## 实时业务\n- 订单状态快照 笔(待付款2/待发货0)"},
      {R"({"orders": {"total_count": 3, "status_breakdown": {"unpay": 0.6, "undeliver": 0.6}}})",
       "## 实时业务\n- 订单状态快照 3笔"},
      {R"({"orders": {"count_source": "x"}})", ""},
      {R"({"logistics": {}})", "## 实时业务\n- 物流 单(在途0/异常0)"},
      {R"({"logistics": {"total": 5, "in_transit": 3, "abnormal": "1"}, "im": {"total": 12, "unread": 2}})",
       "## 实时业务\n- 物流 5单(在途3/异常1)\n- IM消息 总12条, 未读2条"},
      {R"({"im": null, "ads": {"available": false}})",
       "## 实时业务\n- 广告数据不可用（ADS_UNAVAILABLE），禁止生成广告诊断和广告追问项"},
      {R"({"ads": {"available": false, "code": "X", "data_rows_available": false}})",
       "## 实时业务\n- 广告数据不可用（X），禁止生成广告诊断和广告追问项"},
      {R"({"ads": {"available": "false", "data_rows_available": false}})",
       "## 实时业务\n- 广告报表元信息已返回，但未取得可分析指标明细，禁止基于表结构生成广告诊断"},
      {R"({"ads": {"available": true, "data_rows_available": true, "total_rows": 14}})",
       "## 实时业务\n- 广告 14行指标明细就绪"},
      {R"({"ads": {"available": true, "data_rows_available": true}})", ""},
      {R"({"ads": {"total_rows": ""}, "orders": "x"})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(abfmt1Dashboard(c.input), c.want) << c.input;
}

TEST(Abfmt1BriefRealtime, SnapshotReaders) {
  const jsonstrict::Value orders = *jsonstrict::Decode(R"({"count_source": "trade_status_total_count",
      "snapshot_complete": true, "wait_buyer_payment_count": 2, "wait_seller_ship_count": 3,
      "wait_confirm_receipt_count": 4, "total_count": null})");
  const BriefOrderTodo todo = briefOrderTodoSnapshot(&orders);
  EXPECT_TRUE(todo.ok);
  EXPECT_EQ(todo.total, 9);
  EXPECT_EQ(todo.waitConfirmReceipt, 4);
  const BriefLegacyOrders legacy = briefLegacyOrderSnapshot(&orders);
  EXPECT_FALSE(legacy.ok);
  EXPECT_EQ(legacy.breakdown, nullptr);
  EXPECT_FALSE(briefOrderTodoSnapshot(nullptr).ok);
}

std::string abfmt1Ads(const std::string& text) {
  const jsonstrict::Value ads = *jsonstrict::Decode(text);
  return briefBuildAdsSummary(&ads);
}

// The fixed text in front of the rows, kept apart so that the row test spells out only its cells.
// It must match the builder's text character for character.
constexpr const char* kAbfmt1AdsHead =
    "## 广告指标摘要\n"
    "来源：ulvo.ads.list（HATEOAS report → report_sql）｜ 说明：本摘要已由 fetch-all-data --brief "
    "压缩生成，禁止再读取 full_results.json 补广告字段。\n\n"
    "| 日期 | 花费 | 曝光量 | 点击量 | 点击率 | 全站商机量 | 全站商机成本 | 询盘量 | QK咨询量 | 订单量 |\n"
    "|------|------|--------|--------|--------|------------|--------------|--------|----------|--------|";

TEST(Abfmt1BriefAds, NoticesAndEmptyCases) {
  struct Case {
    const char* input;
    const char* want;
  };
  // The first case sets both flags to false and expects the unavailable notice, which fixes the
  // order of the checks. An empty code takes the default code. In the last case neither entry
  // qualifies: the first has its count only under the lower-case name, which does not qualify an
  // entry, and the second holds just null and empty text.
  const Case cases[] = {
      {R"({"available": false, "code": "ADS_REPORT_SQL_UNAVAILABLE", "data_rows_available": false})",
       "## 广告指标摘要\n广告数据不可用（ADS_REPORT_SQL_UNAVAILABLE），本次简报不生成广告投放概览和广告追问。"},
      {R"({"available": false, "code": ""})",
       "## 广告指标摘要\n广告数据不可用（ADS_UNAVAILABLE），本次简报不生成广告投放概览和广告追问。"},
      {R"({"data_rows_available": false})",
       "## 广告指标摘要\n广告报表元信息已返回，但未取得可分析的指标明细行；不要读取 full_results.json "
       "补广告数据，也不要基于 tableMeta/schema 生成广告诊断。"},
      {R"({"data_rows_available": false, "message": "只有表结构"})",
       "## 广告指标摘要\n只有表结构；不要读取 full_results.json 补广告数据，也不要基于 tableMeta/schema 生成广告诊断。"},
      {R"({"sample_rows": []})", ""},
      {R"({"sample_rows": {"日期": "x"}})", ""},
      {R"({"sample_rows": [{"计划名称": "a", "qk咨询量": 3}, {"日期": null, "花费": ""}]})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(abfmt1Ads(c.input), c.want) << c.input;
  EXPECT_EQ(briefBuildAdsSummary(nullptr), "");
}

// Seven entries go in and five rows come out. The text entry is skipped without using a place, so
// d1, d3, the undated row, the rate-only row and d6 fill the limit and d7 is dropped.
TEST(Abfmt1BriefAds, SampleRowsAtMostFive) {
  jsonstrict::Value ads = *jsonstrict::Decode(R"({"available": true, "sample_rows": [
      {"日期": "d1", "花费": 1.5, "曝光量": 1500000, "qk咨询量": 3},
      "not a row",
      {"日期": "d3", "曝光量": 0},
      {"花费": 0.25, "QK咨询量": 2, "qk咨询量": 9},
      {"全站商机转化率": 0.1},
      {"日期": "d6"},
      {"日期": "d7"}]})");
  // A double as a JSON reader that keeps no integers would hold it.
  ads["sample_rows"][2]["曝光量"] = 1.5e6;
  const std::string got = briefBuildAdsSummary(&ads);
  // The same column prints in two ways: the decoded integer as 1500000 and the assigned double as
  // 1.5e+06. The third row takes 2 from the exact name over 9 from the lower-case one, while the
  // first row has only the lower-case name and shows 3. The fourth row is all dashes, because its
  // single value belongs to a column that qualifies an entry but is not printed.
  const std::string want = std::string(kAbfmt1AdsHead) +
                           "\n| d1 | 1.5 | 1500000 | - | - | - | - | - | 3 | - |"
                           "\n| d3 | - | 1.5e+06 | - | - | - | - | - | - | - |"
                           "\n| - | 0.25 | - | - | - | - | - | - | 2 | - |"
                           "\n| - | - | - | - | - | - | - | - | - | - |"
                           "\n| d6 | - | - | - | - | - | - | - | - | - |";
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace sellbox::app::analysisbrief
