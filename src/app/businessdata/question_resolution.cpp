// Resolves a seller's business question to a workflow (focused query or full report) and a query profile by
// keyword rules, with the limitations it states and, for a report, its explicit period or day count. The rules
// are tried in a fixed order and the first match routes the question; an advertising question is answered as
// temporarily unsupported and ends there.
#include "app/businessdata/question_resolution.hpp"

#include <array>
#include <charconv>
#include <functional>
#include <initializer_list>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <re2/re2.h>

#include "app/businessdata/patterns.hpp"
#include "storeengine/plans/requirement.hpp"
#include "biztime/zone.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::businessdata {
namespace {

namespace bqrc = std::chrono;
using BqrWords = std::span<const std::string_view>;

// --- keyword lists ------------------------------------------------------------

constexpr std::string_view bqrMorningBriefWords[] = {"晨会", "前7日均值", "前 7 日均值", "三色预警"};
constexpr std::string_view bqrWeekWords[] = {"第29周", "第30周"};
constexpr std::string_view bqrTwoPeriodWords[] = {"两个周期", "两周"};
constexpr std::string_view bqrTrafficOrLeadWords[] = {"流量", "商机", "询盘"};
// Matching is case-sensitive, so lists that contain Latin letters carry each accepted spelling,
// here SKU and sku. A mixed form such as "Sku" does not match.
constexpr std::string_view bqrProductWords[] = {"商品", "产品", "爆品", "优品", "普通品", "SKU", "sku"};
constexpr std::string_view bqrRegionWords[] = {"国家", "地域", "地区", "洲"};
constexpr std::string_view bqrAdvertisingWords[] = {"广告", "广域推", "速推宝", "P4P", "p4p"};
// 运营 and 定位 stand both here and in bqrOverallWords. In the rule that asks for a product word, a
// store word and an overall word, one of them therefore meets the last two conditions: "产品运营" is
// enough for the multi-domain report.
constexpr std::string_view bqrStoreWords[] = {"店铺", "经营", "运营", "GMV", "订单", "转化", "定位", "诊断"};
constexpr std::string_view bqrMonthWords[] = {"各个月份", "各月", "逐月"};
constexpr std::string_view bqrMonthlyTotalWords[] = {"GMV", "汇总", "月份", "月度"};
constexpr std::string_view bqrOverallWords[] = {"运营", "定位", "下滑原因", "整体", "综合"};
constexpr std::string_view bqrDailyReplyWords[] = {"每日数据", "回复表现"};
constexpr std::string_view bqrLastMonthWords[] = {"较上月", "上月"};
constexpr std::string_view bqrFlowOrChannelWords[] = {"流量", "渠道"};
constexpr std::string_view bqrLeadWords[] = {"商机", "询盘"};
constexpr std::string_view bqrReportWords[] = {"日报", "周报", "月报", "晚报", "月度数据", "月度经营", "经营状况", "店铺诊断", "诊断店铺"};
// Plain 流量 is left out, so "店铺流量" matches no channel word and goes to the default full report,
// while "搜索流量" gives the traffic_channels query.
constexpr std::string_view bqrChannelWords[] = {"渠道", "流量来源", "搜索流量", "推荐流量", "场景流量"};

// Plain substring search over UTF-8 bytes, with no word boundaries: a short entry such as 洲 also
// matches inside 欧洲. An empty list gives false.
bool bqrHasAny(std::string_view q, BqrWords words) {
  for (std::string_view w : words) {
    if (q.find(w) != std::string_view::npos) return true;
  }
  return false;
}
// Lets callers write a braced list in place. The span looks into the list's temporary array, which
// lives until the call is over, so the words must not be kept beyond it.
bool bqrHasAny(std::string_view q, std::initializer_list<std::string_view> words) {
  return bqrHasAny(q, BqrWords(words.begin(), words.size()));
}

// --- texts --------------------------------------------------------------------

constexpr std::string_view bqrAdvertisingLimitation =
    "新版 LocalData/SQLite 经营分析暂不采集 ad_performance 和 ad_region_performance；报告不调用广告接口、不生成广告效果或广告地域结论。";
// The whole answer to a question that is routed to an advertising profile.
// bqrAdvertisingLimitation above is for the other case, a full report that merely mentions
// advertising and still runs.
constexpr std::string_view bqrAdvertisingFinalResponse =
    "新版 LocalData/SQLite 经营分析暂不采集广告效果和广告地域数据（ad_performance、ad_region_performance）。本次不调用广告接口，也不使用其他数据推测广告结论；你可以先分析店铺、流量、商品、订单、买家地域、物流或回复数据。";
// Begins the instruction of each supported resolution. The parts that may follow start with a
// space, so they can be appended as they are.
constexpr std::string_view bqrInstructionHead =
    "只允许启动该 workflow/profile 一次；禁止拆成多个 profile、并行 plan、改写日期重试或回退旧链路。";
constexpr std::string_view bqrInstructionLimits =
    " 仍需交付契约内可验证的数据和报告；unsupported_requirements 必须作为报告限制原样保留，不得用相似字段、估算或 Agent 推理补齐。";

// --- routes -------------------------------------------------------------------

struct BqrRoute {
  // The fields view string literals, so routes can be constexpr and copied freely.
  // resolveBusinessDataQuery turns them into owned strings.
  std::string_view workflow;
  std::string_view profile;
  std::string_view reason;
};

constexpr BqrRoute bqrMorningBrief{kWorkflowFocusedQuery, "morning_brief", "morning_brief_atomic_preset"};
constexpr BqrRoute bqrTrafficComparison{kWorkflowFocusedQuery, "store_traffic_comparison",
                                        "two_window_store_traffic"};
constexpr BqrRoute bqrMonthlyExport{kWorkflowFocusedQuery, "store_monthly_export",
                                    "monthly_store_overview_export"};
// Picking this route or bqrAdPeriod ends the resolution: resolveBusinessDataQuery recognises the
// profile name and answers with its own reason code, so the workflow and reason given here do not
// reach the result.
constexpr BqrRoute bqrAdRegion{kWorkflowFocusedQuery, "ad_region_performance",
                               "whole_site_promotion_region_report"};
// Three routes lead to the same workflow and profile and differ only in the reason, which tells
// the reader of the result which kind of rule chose the report.
constexpr BqrRoute bqrParityMultiDomain{kWorkflowFullReport, "legacy_parity_report",
                                        "fetch_all_data_parity_report_multi_domain"};
constexpr BqrRoute bqrParity{kWorkflowFullReport, "legacy_parity_report", "fetch_all_data_parity_report"};
constexpr BqrRoute bqrBuyerDistribution{kWorkflowFocusedQuery, "buyer_distribution", "buyer_distribution"};
constexpr BqrRoute bqrAdPeriod{kWorkflowFocusedQuery, "ad_performance", "ad_period_aggregate"};
constexpr BqrRoute bqrProductSnapshot{kWorkflowFocusedQuery, "product_performance", "product_snapshot"};
constexpr BqrRoute bqrTrafficChannels{kWorkflowFocusedQuery, "traffic_channels", "traffic_channels"};
constexpr BqrRoute bqrParityDefault{kWorkflowFullReport, "legacy_parity_report",
                                    "fetch_all_data_parity_report_default"};

// Order decides here, because a question often meets several rules. Narrow combinations come
// first, then report words, then single topics. "各国家的商品广告" has a region, a product and an
// advertising word and becomes bqrAdRegion, since that pair is tested before region with product.
// Moving a rule can reroute questions that match more than one.
BqrRoute bqrProfileRoute(std::string_view q) {
  const bool product = bqrHasAny(q, bqrProductWords);
  const bool region = bqrHasAny(q, bqrRegionWords);
  const bool advertising = bqrHasAny(q, bqrAdvertisingWords);
  if (bqrHasAny(q, bqrMorningBriefWords)) return bqrMorningBrief;
  if (bqrHasAny(q, bqrWeekWords)) return bqrTrafficComparison;
  // Two periods alone are not enough. "近两周商品趋势" has no traffic or lead word, falls through to the
  // product snapshot and gets the trend limitation from bqrLimitRules.
  if (bqrHasAny(q, bqrTwoPeriodWords) && bqrHasAny(q, bqrTrafficOrLeadWords)) return bqrTrafficComparison;
  if (bqrHasAny(q, bqrMonthWords)) return bqrMonthlyExport;
  // The pattern is the one the explicit period resolver uses, but a month range alone does not
  // select the export; a total word must come with it. Otherwise the later rules decide, and a
  // full report then reads the range as its period.
  if (re2::RE2::PartialMatch(q, monthRangePattern()) && bqrHasAny(q, bqrMonthlyTotalWords)) {
    return bqrMonthlyExport;
  }
  if (region && advertising) return bqrAdRegion;
  if (region && product) return bqrParityMultiDomain;
  if (product && bqrHasAny(q, bqrStoreWords) && bqrHasAny(q, bqrOverallWords)) return bqrParityMultiDomain;
  if (bqrHasAny(q, bqrDailyReplyWords) && q.find("店铺") != std::string_view::npos) return bqrParity;
  if (bqrHasAny(q, bqrLastMonthWords) && bqrHasAny(q, bqrFlowOrChannelWords) && bqrHasAny(q, bqrLeadWords)) {
    return bqrParity;
  }
  // Must stay ahead of the single-topic rules below. "商品周报" is thus a full report and not a
  // product snapshot, and "广告日报" is a report with the advertising limitation and not the terminal
  // refusal.
  if (bqrHasAny(q, bqrReportWords)) return bqrParity;
  if (region) return bqrBuyerDistribution;
  if (advertising) return bqrAdPeriod;
  if (product) return bqrProductSnapshot;
  if (bqrHasAny(q, bqrChannelWords)) return bqrTrafficChannels;
  // No question is left without a route: whatever matches nothing above becomes a full report.
  return bqrParityDefault;
}

// --- unsupported requirements -------------------------------------------------

struct BqrLimitRule {
  // A std::function, so that capturing lambdas from the helpers and plain lambdas can sit in one
  // list.
  std::function<bool(std::string_view)> holds;
  std::string_view text;
};

// Unlike the routes, these rules are independent: the caller tests them all and collects each text
// that holds, in list order. The list is built once, on the first call, and the returned reference
// stays valid for the rest of the program.
const std::vector<BqrLimitRule>& bqrLimitRules() {
  // Builds a condition that needs a product word as well as one of the given words, so "趋势" in a
  // question about the store alone does not bring up the product snapshot limitation.
  auto productAnd = [](BqrWords words) {
    return [words](std::string_view q) { return bqrHasAny(q, bqrProductWords) && bqrHasAny(q, words); };
  };
  auto anyOf = [](BqrWords words) { return [words](std::string_view q) { return bqrHasAny(q, words); }; };
  // The lists are statics: the lambdas copy only views of their arrays.
  static constexpr std::string_view trend[] = {"近两周", "两周", "跨期", "趋势", "波动"};
  static constexpr std::string_view demotion[] = {"降权", "更新时间", "零效果", "下架", "标题", "关键词"};
  // These are literal substrings, not patterns: the plus sign in "询盘+QK" has to appear in the
  // question.
  static constexpr std::string_view showcase[] = {"橱窗品", "询盘+QK", "除访客数", "Top40", "TOP40", "top40"};
  static constexpr std::string_view share[] = {"曝光占比", "销售占比"};
  static constexpr std::string_view strategy[] = {"最适合打爆品", "爆品策略", "产品类别"};
  static constexpr std::string_view rts[] = {"RTS", "rts", "商机品"};
  static constexpr std::string_view positioning[] = {"店铺做个定位", "店铺定位"};
  static constexpr std::string_view firstOrder[] = {"L3",     "l3",       "首次成交", "第一次成交",
                                          "未下单客户", "意向订单", "GMV目标", "GMV 目标"};
  static constexpr std::string_view orderSource[] = {"订单来源"};
  static constexpr std::string_view regionInquiry[] = {"询盘人数", "QK", "qk"};
  static constexpr std::string_view check[] = {"检测", "诊断"};
  static constexpr std::string_view top40Products[] = {"Top40产品", "TOP40产品", "top40产品"};
  static constexpr std::string_view ppt[] = {"PPT", "ppt"};
  static const std::vector<BqrLimitRule> rules = {
      {productAnd(trend),
       "product_performance 是单次商品快照，fetch-all-data 核心底表也不提供商品跨期序列，不能据此判断近两周商品/爆品趋势或下滑幅度。"},
      {productAnd(demotion),
       "当前只读经营底表不提供商品降权、更新时间或零效果时长；不执行下架及标题/关键词优化写操作，但仍交付可验证的商品效果、商品分层和候选分析。"},
      {productAnd(showcase),
       "商品快照可提供橱窗标识、访客、询盘和 QK 人数，但它是单日快照；不能把该结果声称为上一周完整商品趋势或稳定版 Top40 历史榜单。"},
      {productAnd(share), "当前商品快照不支持按产品名称锁定历史月份并计算店铺曝光占比、营销花费占比或销售占比。"},
      {productAnd(strategy),
       "商品快照可展示商品分层和实际效果，但‘最适合打爆品’属于基于这些事实的策略建议，不是上游直接返回的确定性指标。"},
      {productAnd(rts),
       "当前商品底表没有可验证的 RTS/商机品类型、利润或复购字段；相关策略只能基于店铺经营与商品效果事实给出条件式建议。"},
      {anyOf(positioning),
       "本地自店经营底表不包含市场规模、竞争格局或外部买家需求；报告只完成基于自店产品、流量、转化和地域事实的经营定位，外部市场结论明确留空。"},
      {anyOf(firstOrder), "fetch-all-data 核心底表不提供 L3+ 询盘、首单、未下单客户、意向订单金额或 GMV 目标完成率口径。"},
      {anyOf(orderSource),
       "数据概览底表提供订单量与 GMV，但不提供订单来源归因维度；不能用流量渠道或买家国家近似替代订单来源。"},
      {[](std::string_view q) {
         // "各国家询盘人数" meets this condition and is routed to buyer_distribution, so its reason code
         // ends as buyer_distribution_with_explicit_limitations. An advertising word in the
         // question switches the limitation off.
         return bqrHasAny(q, bqrRegionWords) && !bqrHasAny(q, bqrAdvertisingWords) && bqrHasAny(q, regionInquiry);
       },
       "buyer_distribution 地域底表仅有曝光、店铺访客、商机三个独立维度，不提供国家/地域询盘人数或 QK 人数。"},
      {[](std::string_view q) {
         // All three parts are needed. Questions routed to an advertising profile return before
         // the limits are tested, so this text appears only when another rule won the route, as in
         // "广告计划诊断日报", which 日报 makes a full report.
         return bqrHasAny(q, bqrAdvertisingWords) && bqrHasAny(q, check) && q.find("计划") != std::string_view::npos;
       },
       "本地 ad_performance 仅保存精确周期汇总事实，不包含广告计划配置、计划状态或诊断明细。"},
      {[](std::string_view q) { return bqrHasAny(q, bqrAdvertisingWords) && bqrHasAny(q, top40Products); },
       "fetch-all-data 核心报告不包含 Top40 商品明细，不能与广告日报拼成声称完整的单日经营报表。"},
      {anyOf(ppt),
       "当前确定性报告渲染交付 Markdown、HTML、Excel；PPT 不是本地经营数据 CLI 的确定性交付格式，但不因此阻断经营数据报告。"},
  };
  return rules;
}

// Drops empty texts and repeats, keeping the first occurrence.
std::vector<std::string> bqrDistinct(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    if (t.empty()) continue;
    bool seen = false;
    // A linear scan keeps the order of the texts and is cheap enough, as the input is at most one
    // text per rule plus the advertising one.
    for (const std::string& o : out) seen = seen || o == t;
    if (!seen) out.push_back(t);
  }
  return out;
}

// --- dates --------------------------------------------------------------------

errors::Error bqrInvalid(std::string message, std::string subreason) {
  return storeengine::invalidLocalStoreAnalyticsRequirement(std::move(message), std::move(subreason));
}

// Gives every period error the same subreason, so callers can tell a bad date from an empty
// question, which has query_question_invalid.
errors::Error bqrPeriodInvalid(std::string_view message) { return bqrInvalid(std::string(message), "query_period_invalid"); }

// A captured date part: its value when it is a whole number of at least 1,
// else 0 (missing).
int bqrPart(std::string_view group) {
  // from_chars does not skip blanks, so spaces caught by the pattern must go first.
  group = strutil::TrimSpace(group);
  int v = 0;
  const auto [end, ec] = std::from_chars(group.data(), group.data() + group.size(), v);
  // Requires the whole group to be consumed: "07" gives 7, while "12a", "-3", an empty group and a
  // number too large for int all give 0. Callers rely on 0 being out of range for a year, month or
  // day.
  if (group.empty() || ec != std::errc{} || end != group.data() + group.size() || v < 1) return 0;
  return v;
}

// Used for years, which may be left out. A year written as 0 counts as missing too and takes the
// fallback.
int bqrPartOr(std::string_view group, int fallback) {
  const int v = bqrPart(group);
  return v > 0 ? v : fallback;
}

// A real calendar date with year at least 1; 30 February is no date.
bool bqrValidDate(int y, int m, int d) {
  // The range test comes before the chrono types are built, because month and day store small
  // unsigned values and a large number could wrap into a valid one. ok() then settles month
  // lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > 31) return false;
  return bqrc::year_month_day{bqrc::year{y}, bqrc::month{static_cast<unsigned>(m)}, bqrc::day{static_cast<unsigned>(d)}}.ok();
}

// Zero padding gives a fixed width, as in 2024-03-05, so for four-digit years the text order is
// also the date order.
std::string bqrFormat(const bqrc::year_month_day& d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// The month must already be checked to lie in 1 to 12; nothing is validated here.
bqrc::year_month_day bqrFirstOfMonth(int y, int m) {
  return bqrc::year_month_day{bqrc::year{y}, bqrc::month{static_cast<unsigned>(m)}, bqrc::day{1}};
}

// Adding to a year_month carries into the year, so 2024-12-01 gives 2025-01-01. The day of the
// argument is ignored and the result is a first of the month.
bqrc::year_month_day bqrNextMonth(const bqrc::year_month_day& first) {
  const bqrc::year_month ym = bqrc::year_month{first.year(), first.month()} + bqrc::months{1};
  return bqrc::year_month_day{ym.year(), ym.month(), bqrc::day{1}};
}

// The calendar date of now in Asia/Shanghai; in UTC, the clock's own zone,
// when the zone cannot be loaded.
bqrc::year_month_day bqrToday(std::chrono::system_clock::time_point now) {
  const std::int64_t utc = bqrc::duration_cast<bqrc::seconds>(now.time_since_epoch()).count();
  std::int64_t offset = 0;
  if (auto zone = biztime::LoadZone("Asia/Shanghai")) offset = zone->OffsetAt(utc);
  // Shifting by the offset before cutting to whole days gives the local date. 16:30 UTC on 31
  // January plus 28800 seconds is 00:30 on 1 February, so the day, the month and possibly the year
  // differ from UTC.
  return bqrc::year_month_day{bqrc::floor<bqrc::days>(bqrc::sys_seconds{bqrc::seconds{utc + offset}})};
}

// The first `n` captures of the first match, or false when no match.
template <std::size_t N>
bool bqrCaptures(std::string_view q, const re2::RE2& re, std::array<std::string, N>& out) {
  // The pointers refer to args, and args refers to out, so all three must stay in place until the
  // match returns. RE2 reports no match when N exceeds the number of groups in the pattern, so N
  // has to follow the pattern. An optional group that took no part leaves an empty string, which
  // the callers test for.
  std::array<re2::RE2::Arg, N> args;
  std::array<const re2::RE2::Arg*, N> ptrs{};
  for (std::size_t i = 0; i < N; ++i) {
    args[i] = re2::RE2::Arg(&out[i]);
    ptrs[i] = &args[i];
  }
  return re2::RE2::PartialMatchN(q, re, ptrs.data(), static_cast<int>(N));
}

constexpr std::string_view bqrDateRangeInvalid = "explicit report date range is invalid";

// Takes an inclusive last day and returns an exclusive end: 2024-03-01 to 2024-03-31 becomes
// 2024-03-01 and 2024-04-01. Parts that were missing arrive as 0 and fail the date check.
std::expected<ReportPeriod, errors::Error> bqrDayPeriod(int sy, int sm, int sd, int ey, int em, int ed) {
  if (!bqrValidDate(sy, sm, sd) || !bqrValidDate(ey, em, ed)) return std::unexpected(bqrPeriodInvalid(bqrDateRangeInvalid));
  const bqrc::year_month_day start{bqrc::year{sy}, bqrc::month{static_cast<unsigned>(sm)}, bqrc::day{static_cast<unsigned>(sd)}};
  const bqrc::year_month_day end{bqrc::year{ey}, bqrc::month{static_cast<unsigned>(em)}, bqrc::day{static_cast<unsigned>(ed)}};
  // Equal dates are accepted and make a period of one day; only an end before the start is
  // refused.
  if (bqrc::sys_days{end} < bqrc::sys_days{start}) return std::unexpected(bqrPeriodInvalid(bqrDateRangeInvalid));
  return ReportPeriod{bqrFormat(start), bqrFormat(bqrc::year_month_day{bqrc::sys_days{end} + bqrc::days{1}})};
}

}  // namespace

// --- report kind and days -----------------------------------------------------

std::string resolveBusinessDataReportKind(std::string_view question) {
  // The order settles mixed questions: a text with both 月度 and 日报 is daily. Questions without any
  // of these words are "analysis".
  const std::string_view q = strutil::TrimSpace(question);
  if (bqrHasAny(q, {"日报", "晨报", "晚报"})) return "daily";
  if (bqrHasAny(q, {"月报", "月度"})) return "monthly";
  if (bqrHasAny(q, {"周报", "上周", "每周"})) return "weekly";
  return "analysis";
}

// The word lists are wider than those of the report kind, so the two can differ: "昨天" alone gives
// 1 day but the kind "analysis". As above, the shortest span is tested first.
int resolveBusinessDataReportDays(std::string_view question) {
  const std::string_view q = strutil::TrimSpace(question);
  if (bqrHasAny(q, {"日报", "晨报", "晚报", "昨日", "昨天", "今日", "今天"})) return 1;
  if (bqrHasAny(q, {"月报", "上月", "月度", "一个月", "30天", "30 天"})) return 30;
  // Covers weekly questions as well as those that name no span at all.
  return 7;
}

// --- explicit period ----------------------------------------------------------

std::expected<ReportPeriod, errors::Error> resolveBusinessDataExplicitReportPeriod(
    std::string_view question, std::chrono::system_clock::time_point now) {
  const std::string_view q = strutil::TrimSpace(question);
  const bqrc::year_month_day today = bqrToday(now);
  // The year for dates written without one, taken from the Shanghai date, so around New Year it
  // can already be the next year while UTC is still in the old one.
  const int currentYear = static_cast<int>(today.year());

  // Tested before the written dates, so it wins when a question has both. In January 2025 the
  // period is 2024-12-01 to 2025-01-01, because the year_month subtraction borrows from the year.
  if (bqrHasAny(q, {"上个月", "上月"})) {
    const bqrc::year_month_day thisMonth{today.year(), today.month(), bqrc::day{1}};
    const bqrc::year_month prev = bqrc::year_month{today.year(), today.month()} - bqrc::months{1};
    return ReportPeriod{bqrFormat(bqrc::year_month_day{prev.year(), prev.month(), bqrc::day{1}}), bqrFormat(thisMonth)};
  }

  // Groups 0 to 2 are the start year, month and day, 3 to 5 those of the end. A missing end year
  // takes the start year. There is no step into the next year as with month ranges: 20 December to
  // 5 January without years is refused by bqrDayPeriod.
  if (std::array<std::string, 6> g; bqrCaptures(q, monthDayRangePattern(), g)) {
    const int sy = bqrPartOr(g[0], currentYear);
    const int ey = bqrPartOr(g[3], sy);
    return bqrDayPeriod(sy, bqrPart(g[1]), bqrPart(g[2]), ey, bqrPart(g[4]), bqrPart(g[5]));
  }

  if (std::array<std::string, 10> g; bqrCaptures(q, numericDateRangePattern(), g)) {
    // Group 1 is the separator after the year and is empty when the year is left out; then only
    // the one between month and day counts. RE2 has no backreferences, so the agreement is checked
    // in code: 2024-03-01 to 2024/03/05 fails on the last comparison, 2024/03-01 on the first.
    const bool startAgrees = g[1].empty() || g[1] == g[3];
    const bool endAgrees = g[6].empty() || g[6] == g[8];
    if (!startAgrees || !endAgrees || g[3] != g[8]) {
      return std::unexpected(bqrPeriodInvalid("explicit report date range must use one consistent separator"));
    }
    const int sy = bqrPartOr(g[0], currentYear);
    const int ey = bqrPartOr(g[5], sy);
    return bqrDayPeriod(sy, bqrPart(g[2]), bqrPart(g[4]), ey, bqrPart(g[7]), bqrPart(g[9]));
  }

  if (std::array<std::string, 4> g; bqrCaptures(q, monthRangePattern(), g)) {
    constexpr std::string_view invalid = "explicit report month range is invalid";
    const int sy = bqrPartOr(g[0], currentYear);
    const int ey = bqrPartOr(g[2], sy);
    const int sm = bqrPart(g[1]);
    const int em = bqrPart(g[3]);
    // Has to precede bqrFirstOfMonth, which trusts its month. A part that could not be read is 0
    // and is caught here too.
    if (sm < 1 || sm > 12 || em < 1 || em > 12) return std::unexpected(bqrPeriodInvalid(invalid));
    const bqrc::year_month_day start = bqrFirstOfMonth(sy, sm);
    bqrc::year_month_day end = bqrFirstOfMonth(ey, em);
    // "12月至2月" without a second year runs into the next year.
    if (bqrc::sys_days{end} < bqrc::sys_days{start} && g[2].empty()) end = bqrFirstOfMonth(ey + 1, em);
    // Still reversed at this point means that the second year was written out and lies before the
    // start, which is an error and not a range to roll over.
    if (bqrc::sys_days{end} < bqrc::sys_days{start}) return std::unexpected(bqrPeriodInvalid(invalid));
    // end is the first day of the last month, so the next month's first day closes the range. With
    // 2025 as the current year, "12月至2月" gives 2025-12-01 to 2026-03-01.
    return ReportPeriod{bqrFormat(start), bqrFormat(bqrNextMonth(end))};
  }

  // Both this form and the year with month below come after the ranges, so that a range is read in
  // full before a single year or month is tried.
  if (std::array<std::string, 1> g; bqrCaptures(q, wholeYearPattern(), g)) {
    const int y = bqrPart(g[0]);
    if (y < 1) return std::unexpected(bqrPeriodInvalid("explicit report year is invalid"));
    return ReportPeriod{bqrFormat(bqrFirstOfMonth(y, 1)), bqrFormat(bqrFirstOfMonth(y + 1, 1))};
  }

  if (std::array<std::string, 2> g; bqrCaptures(q, yearMonthPattern(), g)) {
    // No fallback to the current year here: a year that reads as 0 is an error.
    const int y = bqrPart(g[0]);
    const int m = bqrPart(g[1]);
    if (y < 1 || m < 1 || m > 12) return std::unexpected(bqrPeriodInvalid("explicit report month is invalid"));
    const bqrc::year_month_day start = bqrFirstOfMonth(y, m);
    return ReportPeriod{bqrFormat(start), bqrFormat(bqrNextMonth(start))};
  }

  // An empty period means that no explicit dates were found. It is not an error; the caller then
  // uses a day count.
  return ReportPeriod{};
}

// --- instruction and resolution -----------------------------------------------

std::string resolutionInstruction(const QueryResolution& r) {
  std::string out(bqrInstructionHead);
  if (r.Workflow == kWorkflowFullReport) {
    // Period and day count exclude each other in the text. A period takes precedence, and the day
    // count is named only when both bounds are empty.
    if (!r.PeriodStart.empty() || !r.PeriodEndExclusive.empty()) {
      out += fmt::format(" plan-report 必须原样使用 period_start={}、period_end_exclusive={}，并传入完整原始 question。",
                         r.PeriodStart, r.PeriodEndExclusive);
    } else {
      out += fmt::format(" plan-report 必须原样使用 report_days={}，并传入完整原始 question。", r.ReportDays);
    }
  }
  if (!r.UnsupportedRequirements.empty()) out += bqrInstructionLimits;
  return out;
}

std::expected<QueryResolution, errors::Error> resolveBusinessDataQuery(
    std::string_view question, std::chrono::system_clock::time_point now) {
  const std::string_view q = strutil::TrimSpace(question);
  // The question is already trimmed, so one made up only of blanks is refused as well.
  if (q.empty()) return std::unexpected(bqrInvalid("query question is required", "query_question_invalid"));

  const BqrRoute route = bqrProfileRoute(q);
  QueryResolution r;
  // Tests the chosen profile, not the advertising words, so a report that also mentions
  // advertising goes on. The early return skips the limits, the period and the instruction.
  if (route.profile == "ad_performance" || route.profile == "ad_region_performance") {
    r.Status = "unsupported";
    r.ReasonCode = "advertising_performance_temporarily_disabled";
    r.FinalResponse = std::string(bqrAdvertisingFinalResponse);
    r.Terminal = true;
    return r;
  }

  std::vector<std::string> limits;
  for (const BqrLimitRule& rule : bqrLimitRules()) {
    if (rule.holds(q)) limits.emplace_back(rule.text);
  }
  const bool fullReport = route.workflow == kWorkflowFullReport;
  // Added after the rules, so it stands last among the limitations. A focused query does not get
  // it.
  if (fullReport && bqrHasAny(q, bqrAdvertisingWords)) limits.emplace_back(bqrAdvertisingLimitation);
  limits = bqrDistinct(limits);

  r.Status = "supported";
  r.Workflow = std::string(route.workflow);
  r.Profile = std::string(route.profile);
  r.ReasonCode = std::string(route.reason);
  if (fullReport) {
    // Only full reports parse dates. An invalid range fails the whole resolution instead of
    // falling back to a day count, while a focused query with the same text is not checked and
    // carries neither period nor days.
    auto period = resolveBusinessDataExplicitReportPeriod(q, now);
    if (!period) return std::unexpected(period.error());
    if (period->Empty()) {
      r.ReportDays = resolveBusinessDataReportDays(q);
    } else {
      r.PeriodStart = period->Start;
      r.PeriodEndExclusive = period->EndExclusive;
    }
  }
  // Must run before the next line moves the list away, as the test on limits would no longer be
  // reliable afterwards.
  if (!limits.empty()) r.ReasonCode += "_with_explicit_limitations";
  r.UnsupportedRequirements = std::move(limits);
  // Comes after the other fields because the text is built from the workflow, the period or day
  // count, and the unsupported requirements already stored in r.
  r.Instruction = resolutionInstruction(r);
  r.Terminal = false;
  return r;
}

// Supplies the system clock; the overload with now lets a caller fix the date that 上月 and dates
// without a year depend on.
std::expected<QueryResolution, errors::Error> resolveBusinessDataQuery(std::string_view question) {
  return resolveBusinessDataQuery(question, std::chrono::system_clock::now());
}

// Empty strings, an empty list and a day count of 0 are left out, so a missing key means that the
// value does not apply. Schema, status, reason_code and terminal are written in every case.
jsonstrict::Value queryResolutionJSON(const QueryResolution& r) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["schema"] = r.Schema;
  out["status"] = r.Status;
  if (!r.Workflow.empty()) out["workflow"] = r.Workflow;
  if (!r.Profile.empty()) out["profile"] = r.Profile;
  if (r.ReportDays != 0) out["report_days"] = r.ReportDays;
  if (!r.PeriodStart.empty()) out["period_start"] = r.PeriodStart;
  if (!r.PeriodEndExclusive.empty()) out["period_end_exclusive"] = r.PeriodEndExclusive;
  out["reason_code"] = r.ReasonCode;
  if (!r.UnsupportedRequirements.empty()) out["unsupported_requirements"] = r.UnsupportedRequirements;
  if (!r.Instruction.empty()) out["instruction"] = r.Instruction;
  if (!r.FinalResponse.empty()) out["final_response"] = r.FinalResponse;
  out["terminal"] = r.Terminal;
  return out;
}

}  // namespace sellbox::app::businessdata
