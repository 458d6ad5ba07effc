/*
 * Checks how a question becomes a resolution, from routing and period reading to the printed
 * document. Most tests are tables: each row goes through one resolver call, and the result is
 * compared field by field with literal values. The clock is passed in wherever a period is read,
 * so relative words such as 上个月 give fixed dates. The tests share no mutable state and can run in
 * any order. Chinese texts are compared exactly or by their beginning and end, so rewording one in
 * the resolver means changing it here too.
 */
#include "app/businessdata/question_resolution.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "errors/test_support.hpp"

namespace sellbox::app::businessdata {
namespace {

namespace bzrc = std::chrono;

// 2026-06-15 12:00 in Asia/Shanghai.
bzrc::system_clock::time_point bizResolveNoon() { return bzrc::sys_days{bzrc::year{2026} / 6 / 15} + bzrc::hours{4}; }

// Opening part of the instruction of a supported resolution. A focused query gets this text alone,
// while a full report appends its days or period and then any note on limitations.
constexpr std::string_view bizResolveHead =
    "只允许启动该 workflow/profile 一次；禁止拆成多个 profile、并行 plan、改写日期重试或回退旧链路。";

// One question with the fields it must resolve to. In these rows a named period and reportDays
// exclude each other: with dates the days are 0, and a focused query has neither.
struct BizResolveRouteCase {
  std::string question;
  std::string workflow;
  std::string profile;
  std::string reason;
  int reportDays;
  std::string start;
  std::string end;
};

// Many questions match several rules, so the rows fix which rule wins. 晨会看第29周各国家的流量 holds a week,
// a country and a traffic word, yet resolves to morning_brief. 国家和产品表现 spans two domains and
// becomes a seven-day full report. In 上个月的店铺日报 the named month outranks the daily word, which
// gives May 2026 and 0 days.
TEST(BizResolveRoutes, QuestionsTakeTheFirstRuleThatHolds) {
  const std::vector<BizResolveRouteCase> cases = {
      {"上个月的店铺日报", "full_report", "legacy_parity_report", "fetch_all_data_parity_report", 0, "2026-05-01",
       "2026-06-01"},
      {"店铺周报", "full_report", "legacy_parity_report", "fetch_all_data_parity_report", 7, "", ""},
      {"店铺日报", "full_report", "legacy_parity_report", "fetch_all_data_parity_report", 1, "", ""},
      {"月度经营", "full_report", "legacy_parity_report", "fetch_all_data_parity_report", 30, "", ""},
      {"晨会看第29周各国家的流量", "focused_query", "morning_brief", "morning_brief_atomic_preset", 0, "", ""},
      {"第30周的访客", "focused_query", "store_traffic_comparison", "two_window_store_traffic", 0, "", ""},
      {"对比两个周期的询盘", "focused_query", "store_traffic_comparison", "two_window_store_traffic", 0, "", ""},
      {"逐月看访客", "focused_query", "store_monthly_export", "monthly_store_overview_export", 0, "", ""},
      {"1月至3月GMV", "focused_query", "store_monthly_export", "monthly_store_overview_export", 0, "", ""},
      {"各国家的买家分布", "focused_query", "buyer_distribution", "buyer_distribution", 0, "", ""},
      {"国家和产品表现", "full_report", "legacy_parity_report", "fetch_all_data_parity_report_multi_domain", 7, "",
       ""},
      {"商品和店铺经营的整体情况", "full_report", "legacy_parity_report",
       "fetch_all_data_parity_report_multi_domain", 7, "", ""},
      {"店铺的回复表现", "full_report", "legacy_parity_report", "fetch_all_data_parity_report", 7, "", ""},
      {"较上月渠道的商机变化", "full_report", "legacy_parity_report", "fetch_all_data_parity_report", 0,
       "2026-05-01", "2026-06-01"},
      {"爆品表现", "focused_query", "product_performance", "product_snapshot", 0, "", ""},
      {"推荐流量怎么样", "focused_query", "traffic_channels", "traffic_channels", 0, "", ""},
      {"  最近怎么样  ", "full_report", "legacy_parity_report", "fetch_all_data_parity_report_default", 7, "", ""},
  };
  for (const auto& c : cases) {
    // All rows share the same assertion lines, so the trace is what tells which question failed.
    SCOPED_TRACE(c.question);
    auto r = resolveBusinessDataQuery(c.question, bizResolveNoon());
    // Reading a field through r without a value would be undefined, so this check must stop the
    // test. It also ends the loop, leaving the later rows unchecked, while the EXPECT lines let a
    // row report all its mismatches.
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Status, "supported");
    EXPECT_EQ(r->Workflow, c.workflow);
    EXPECT_EQ(r->Profile, c.profile);
    EXPECT_EQ(r->ReasonCode, c.reason);
    EXPECT_EQ(r->ReportDays, c.reportDays);
    EXPECT_EQ(r->PeriodStart, c.start);
    EXPECT_EQ(r->PeriodEndExclusive, c.end);
    // A row that triggered a limitation would also get a different reason code, so these questions
    // must stay clear of the limitation rules.
    EXPECT_TRUE(r->UnsupportedRequirements.empty());
    EXPECT_FALSE(r->Terminal);
    EXPECT_TRUE(r->FinalResponse.empty());
  }
}

// The boundary is a successful result with status unsupported, not an error. It outranks the
// region rule, as 按国家看广告点击 also names countries but gets no workflow or profile.
TEST(BizResolveRoutes, AdvertisingQuestionsGetTheTerminalBoundary) {
  for (const std::string q : {"广告花费怎么样", "按国家看广告点击", "p4p 效果"}) {
    SCOPED_TRACE(q);
    auto r = resolveBusinessDataQuery(q, bizResolveNoon());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Status, "unsupported");
    EXPECT_EQ(r->ReasonCode, "advertising_performance_temporarily_disabled");
    EXPECT_TRUE(r->Terminal);
    EXPECT_TRUE(r->Workflow.empty());
    EXPECT_TRUE(r->Profile.empty());
    EXPECT_TRUE(r->Instruction.empty());
    // Only the two ends of the text are pinned; the middle may change without breaking this test.
    EXPECT_TRUE(r->FinalResponse.starts_with("新版 LocalData/SQLite 经营分析暂不采集广告效果和广告地域数据"));
    EXPECT_TRUE(r->FinalResponse.ends_with("买家地域、物流或回复数据。"));
    // Only the boundary's own keys are printed.
    const auto doc = queryResolutionJSON(*r);
    // The expected list is not alphabetical, so this comparison also requires the document to keep
    // its keys in insertion order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "status", "reason_code", "final_response", "terminal"}));
  }
}

// Messages and subreasons are both matched exactly. Every period row also carries words such as
// 店铺日报, 月报 or 经营状况 that lead to a full report, because the period is read only there.
TEST(BizResolveErrors, BlankQuestionAndBadFullReportPeriods) {
  struct Case {
    std::string question;
    std::string message;
    std::string subreason;
  };
  // The ideographic space U+3000 counts as blank just like a space or tab. A range is refused when
  // it mixes separators, names a day that does not exist or runs backwards. 2024年12月至2024年2月 is
  // backwards because both years are written out; without years the end may roll into the next
  // year.
  const std::vector<Case> cases = {
      {"", "query question is required", "query_question_invalid"},
      {"   \t ", "query question is required", "query_question_invalid"},
      {"\u3000 \u3000", "query question is required", "query_question_invalid"},
      {"2024/3/1-2024.3.31 店铺日报", "explicit report date range must use one consistent separator",
       "query_period_invalid"},
      {"2024/3/1-3.31 店铺日报", "explicit report date range must use one consistent separator",
       "query_period_invalid"},
      {"2月30日至3月2日 店铺日报", "explicit report date range is invalid", "query_period_invalid"},
      {"3月5日至3月1日 店铺日报", "explicit report date range is invalid", "query_period_invalid"},
      {"2024年12月至2024年2月的月报", "explicit report month range is invalid", "query_period_invalid"},
      {"13月至2月的月报", "explicit report month range is invalid", "query_period_invalid"},
      {"0000年全年经营状况", "explicit report year is invalid", "query_period_invalid"},
      {"2024年13月经营状况", "explicit report month is invalid", "query_period_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    auto r = resolveBusinessDataQuery(c.question, bizResolveNoon());
    // error() may only be called on a result without a value, so a row that unexpectedly succeeds
    // must stop here.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.message);
    EXPECT_EQ(errors::SubreasonOf(r.error()), c.subreason);
  }
  // A focused question never reads a period, so a bad one is no error there.
  auto focused = resolveBusinessDataQuery("2月30日至3月2日 商品表现", bizResolveNoon());
  // The same range fails in the table above, where 店铺日报 turns the question into a full report.
  ASSERT_TRUE(focused.has_value());
  EXPECT_EQ(focused->Profile, "product_performance");
}

// The end is the day after the last one named, or the first day of the month or year after it. So
// 2024年2月28日-2024年2月29日 ends at 2024-03-01, the leap day included.
TEST(BizResolvePeriod, ExplicitPeriodsAreHalfOpen) {
  struct Case {
    std::string question;
    std::string start;
    std::string end;
  };
  // A missing year comes from the clock, here 2026, or from the start of the range: 2024.1.30-2.2
  // ends at 2024-02-03. For 12月至2月 the end month is smaller than the start month, so it falls in
  // the next year and gives 2026-12-01 to 2027-03-01.
  const std::vector<Case> cases = {
      {"3月1日至3月31日店铺日报", "2026-03-01", "2026-04-01"},
      {"2025年12月30日到2026年1月2日", "2025-12-30", "2026-01-03"},
      {"2024年2月28日-2024年2月29日", "2024-02-28", "2024-03-01"},
      {"2024.1.30-2.2 店铺日报", "2024-01-30", "2024-02-03"},
      {"3/1 ~ 3/7", "2026-03-01", "2026-03-08"},
      {"12月至2月的月报", "2026-12-01", "2027-03-01"},
      {"2024年3月至5月", "2024-03-01", "2024-06-01"},
      {"2023年全年经营状况", "2023-01-01", "2024-01-01"},
      {"2024年12月经营状况", "2024-12-01", "2025-01-01"},
      {"上月的流量", "2026-05-01", "2026-06-01"},
      {"最近经营状况", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    auto p = resolveBusinessDataExplicitReportPeriod(c.question, bizResolveNoon());
    // A question without a period is no failure: 最近经营状况 must return a value with both dates empty.
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(p->Start, c.start);
    EXPECT_EQ(p->EndExclusive, c.end);
  }
}

TEST(BizResolvePeriod, LastMonthFollowsTheShanghaiCalendar) {
  // 2026-05-31 17:00 UTC is already 1 June in Shanghai.
  const auto lateMay = bzrc::sys_days{bzrc::year{2026} / 5 / 31} + bzrc::hours{17};
  // Taking the UTC date would leave the clock in May and make last month April.
  auto p = resolveBusinessDataExplicitReportPeriod("上个月", lateMay);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, (ReportPeriod{"2026-05-01", "2026-06-01"}));
  // Across a year end.
  auto jan = resolveBusinessDataExplicitReportPeriod("上月", bzrc::sys_days{bzrc::year{2026} / 1 / 10});
  // From January the month before lies in the previous year, so both the month and the year of the
  // start change.
  ASSERT_TRUE(jan.has_value());
  EXPECT_EQ(*jan, (ReportPeriod{"2025-12-01", "2026-01-01"}));
}

TEST(BizResolveLimitations, RulesCollectInTableOrder) {
  // Product trend (rule 1), a PPT (rule 13); the weekly report routes to the
  // full report.
  auto r = resolveBusinessDataQuery("店铺周报：商品趋势，做成PPT", bizResolveNoon());
  ASSERT_TRUE(r.has_value());
  // The size is asserted first because indexing past the end of the vector is undefined.
  ASSERT_EQ(r->UnsupportedRequirements.size(), 2U);
  EXPECT_TRUE(r->UnsupportedRequirements[0].starts_with("product_performance 是单次商品快照"));
  EXPECT_TRUE(r->UnsupportedRequirements[1].starts_with("当前确定性报告渲染交付 Markdown、HTML、Excel"));
  // Limitations leave the workflow unchanged but add a suffix to the route's reason code, so
  // callers can tell the two cases apart.
  EXPECT_EQ(r->ReasonCode, "fetch_all_data_parity_report_with_explicit_limitations");

  // Product-related terms without a product word add nothing.
  auto plain = resolveBusinessDataQuery("店铺周报 下架 Top40 标题 曝光占比 RTS", bizResolveNoon());
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->UnsupportedRequirements.empty());
  EXPECT_EQ(plain->ReasonCode, "fetch_all_data_parity_report");

  // Region inquiry counts are refused only without an advertising word.
  auto region = resolveBusinessDataQuery("各国家的询盘人数", bizResolveNoon());
  ASSERT_TRUE(region.has_value());
  ASSERT_EQ(region->UnsupportedRequirements.size(), 1U);
  EXPECT_TRUE(region->UnsupportedRequirements[0].starts_with("buyer_distribution 地域底表"));
  EXPECT_EQ(region->ReasonCode, "buyer_distribution_with_explicit_limitations");
}

// An advertising word does not always end in the terminal boundary. Here 店铺周报 makes it a full
// report, which stays supported and lists advertising as one limitation.
TEST(BizResolveLimitations, AdvertisingWordInAFullReport) {
  auto r = resolveBusinessDataQuery("店铺周报，顺便看速推宝", bizResolveNoon());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, "supported");
  EXPECT_EQ(r->ReasonCode, "fetch_all_data_parity_report_with_explicit_limitations");
  EXPECT_EQ(r->UnsupportedRequirements,
            (std::vector<std::string>{"新版 LocalData/SQLite 经营分析暂不采集 ad_performance 和 "
                                      "ad_region_performance；报告不调用广告接口、不生成广告效果或广告地域结论。"}));
  // The whole text is compared, so the order of its parts counts: the shared head, the days
  // sentence, then the limitation sentence.
  EXPECT_EQ(r->Instruction,
            std::string(bizResolveHead) +
                " plan-report 必须原样使用 report_days=7，并传入完整原始 question。"
                " 仍需交付契约内可验证的数据和报告；unsupported_requirements 必须作为报告限制原样保留，不得用相似字段、"
                "估算或 Agent 推理补齐。");
}

TEST(BizResolveInstruction, NamesThePeriodOrTheDays) {
  auto period = resolveBusinessDataQuery("2023年全年经营状况", bizResolveNoon());
  ASSERT_TRUE(period.has_value());
  EXPECT_EQ(period->Instruction,
            std::string(bizResolveHead) +
                " plan-report 必须原样使用 period_start=2023-01-01、period_end_exclusive=2024-01-01，并传入完整原始 "
                "question。");
  auto focused = resolveBusinessDataQuery("爆品表现", bizResolveNoon());
  ASSERT_TRUE(focused.has_value());
  // A focused query has no period and no report days, so nothing follows the head.
  EXPECT_EQ(focused->Instruction, bizResolveHead);
}

// The period makes report_days 0, and a zero is left out like an empty text. terminal is printed
// even when false.
TEST(BizResolveJSON, KeysInSchemaOrderAndEmptyOnesLeftOut) {
  auto r = resolveBusinessDataQuery("上个月的店铺日报 PPT", bizResolveNoon());
  ASSERT_TRUE(r.has_value());
  const auto doc = queryResolutionJSON(*r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "status", "workflow", "profile", "period_start",
                                            "period_end_exclusive", "reason_code", "unsupported_requirements",
                                            "instruction", "terminal"}));
  EXPECT_EQ(doc["schema"], "business-data-query-resolution/v1");
  EXPECT_EQ(doc["terminal"], false);

  auto days = resolveBusinessDataQuery("店铺周报", bizResolveNoon());
  ASSERT_TRUE(days.has_value());
  const auto daysDoc = queryResolutionJSON(*days);
  EXPECT_EQ(daysDoc["report_days"], 7);
  EXPECT_FALSE(daysDoc.contains("period_start"));
  EXPECT_FALSE(daysDoc.contains("unsupported_requirements"));
}

// Kind and days are decided separately: 昨天的访客 is an analysis of 1 day. Daily wins when 日报 and 月报
// both occur, and a question without any time word falls back to analysis and 7 days.
TEST(BizResolveReportKind, KindAndDaysWords) {
  struct Case {
    std::string question;
    std::string kind;
    int days;
  };
  const std::vector<Case> cases = {
      {"店铺晨报", "daily", 1},   {"月度数据", "monthly", 30},  {"上周表现", "weekly", 7},
      {"每周复盘", "weekly", 7},  {"昨天的访客", "analysis", 1}, {"近 30 天", "analysis", 30},
      {"日报和月报", "daily", 1}, {"店铺诊断", "analysis", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(resolveBusinessDataReportKind(c.question), c.kind);
    EXPECT_EQ(resolveBusinessDataReportDays(c.question), c.days);
  }
}

}  // namespace
}  // namespace sellbox::app::businessdata
