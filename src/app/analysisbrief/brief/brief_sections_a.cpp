/*
 * Builds two Markdown sections from loosely typed JSON objects: a short list of realtime facts and
 * a table of sample ad rows. Both builders first reduce their arguments with absecaObject, so
 * missing, null and wrongly typed inputs follow one path. For orders, the dashboard tries
 * briefOrderTodoSnapshot and turns to briefLegacyOrderSnapshot only when that is not ok. For ads,
 * both builders test "available" before "data_rows_available", and a false flag replaces the
 * figures with a notice. A section with nothing to say is returned as an empty string, without its
 * heading.
 */
#include "app/analysisbrief/brief/brief_sections_a.hpp"

#include <fmt/format.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <span>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/analysisbrief/brief/brief_format.hpp"
#include "storedata/values.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::analysisbrief {
namespace {

// Folds null, missing and non-object values into nullptr, so callers need a single check before
// reading members.
const jsonstrict::Value* absecaObject(const jsonstrict::Value* v) {
  return v != nullptr && v->is_object() ? v : nullptr;
}

bool absecaSet(const jsonstrict::Value* v) { return v != nullptr && !v->is_null(); }

// A loose count cut toward zero; values past the 64-bit range saturate.
std::int64_t absecaCount(const jsonstrict::Value* v) {
  const double d = std::trunc(storedata::toFloat(v));
  // NaN needs its own test: both range comparisons below are false for it, and it would reach the
  // integer cast, which is undefined for NaN.
  if (std::isnan(d)) return 0;
  // 9.2e18 lies a little below 2^63 (about 9.223e18), so every value that passes both limits can
  // be cast without overflow.
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// The first of the keys with a non-null value, read as a count.
std::int64_t absecaFirstCount(const jsonstrict::Value* object, std::string_view a, std::string_view b) {
  if (object == nullptr) return 0;
  const jsonstrict::Value* v = jsonstrict::Member(*object, a);
  // Only an absent or null first key leads to the second. A zero counts as set, so {"unpay": 0,
  // "wait_buyer_payment": 2} gives 0.
  if (!absecaSet(v)) v = jsonstrict::Member(*object, b);
  return absecaSet(v) ? absecaCount(v) : 0;
}

// A false boolean; any other value (a text "false" included) counts as true.
bool absecaIsFalse(const jsonstrict::Value& object, std::string_view key) {
  const jsonstrict::Value* v = jsonstrict::Member(object, key);
  return v != nullptr && v->is_boolean() && !v->get<bool>();
}

// The cells of each ad row, in print order. It has to stay in step with the header text written
// out in briefBuildAdsSummary, or the values land under the wrong headings.
constexpr std::string_view kAbsecaAdsColumns[] = {"日期", "花费", "曝光量", "点击量", "点击率",
                                                  "全站商机量", "全站商机成本", "询盘量", "QK咨询量", "订单量"};
// The columns that qualify an entry for the table. It has two more than the printed list, 全站商机转化率
// and L1+全站商机量, so an entry with only one of those still takes a row, made up of "-" cells.
constexpr std::string_view kAbsecaAdsDataColumns[] = {
    "日期", "花费", "曝光量", "点击量", "点击率", "全站商机量", "全站商机成本", "全站商机转化率", "询盘量", "QK咨询量",
    "订单量", "L1+全站商机量"};

constexpr std::size_t kAbsecaAdsMaxRows = 5;

bool absecaHasAnyColumn(const jsonstrict::Value& entry, std::span<const std::string_view> columns) {
  return std::ranges::any_of(columns, [&](std::string_view c) { return storedata::hasAnyValue(entry, {c}); });
}

}  // namespace

// All or nothing: each failed condition returns the default result, with ok false and zero counts,
// so a caller can't pick up a partial snapshot.
BriefOrderTodo briefOrderTodoSnapshot(const jsonstrict::Value* orders) {
  BriefOrderTodo out;
  orders = absecaObject(orders);
  if (orders == nullptr) return out;
  if (briefText(jsonstrict::Member(*orders, "count_source")) != "trade_status_total_count") return out;
  const jsonstrict::Value* complete = jsonstrict::Member(*orders, "snapshot_complete");
  // Only the JSON boolean true passes; a text "true" or the number 1 is refused.
  if (complete == nullptr || !complete->is_boolean() || !complete->get<bool>()) return out;
  std::int64_t counts[3] = {0, 0, 0};
  const char* keys[3] = {"wait_buyer_payment_count", "wait_seller_ship_count", "wait_confirm_receipt_count"};
  for (int i = 0; i < 3; ++i) {
    const jsonstrict::Value* v = jsonstrict::Member(*orders, keys[i]);
    // A missing count rejects the snapshot and is not read as zero, since that would understate
    // the total.
    if (!absecaSet(v)) return out;
    const std::optional<std::int64_t> n = storedata::analysisBriefInt(v);
    if (!n || *n < 0) return out;
    // Counts are held in a local array until all three have passed, which keeps the result
    // untouched if a later one fails.
    counts[i] = *n;
  }
  out.ok = true;
  out.waitBuyerPayment = counts[0];
  out.waitSellerShip = counts[1];
  out.waitConfirmReceipt = counts[2];
  out.total = counts[0] + counts[1] + counts[2];
  return out;
}

BriefLegacyOrders briefLegacyOrderSnapshot(const jsonstrict::Value* orders) {
  BriefLegacyOrders out;
  orders = absecaObject(orders);
  if (orders == nullptr) return out;
  const jsonstrict::Value* total = jsonstrict::Member(*orders, "total_count");
  out.breakdown = absecaObject(jsonstrict::Member(*orders, "status_breakdown"));
  out.totalText = briefText(total);
  out.ok = absecaSet(total) || out.breakdown != nullptr;
  return out;
}

std::string briefBuildRealtimeDashboard(const jsonstrict::Value* orders, const jsonstrict::Value* logistics,
                                        const jsonstrict::Value* im, const jsonstrict::Value* ads) {
  orders = absecaObject(orders);
  logistics = absecaObject(logistics);
  im = absecaObject(im);
  ads = absecaObject(ads);

  // Orders and logistics share the first bullet, messages and ads the second. Collecting facts
  // before joining them means a separator appears only between facts that exist.
  std::vector<std::string> first;
  if (orders != nullptr) {
    const jsonstrict::Value* created = jsonstrict::Member(*orders, "period_created_count");
    if (absecaSet(created)) first.push_back("周期创建订单 " + briefTextForm(*created) + "笔");
    // The stricter snapshot is preferred and the two are never both shown. If snapshot_complete is
    // false and total_count is 7, the text is "订单状态快照 7笔".
    const BriefOrderTodo todo = briefOrderTodoSnapshot(orders);
    if (todo.ok) {
      std::string fact = fmt::format("订单待办快照 {}笔", todo.total);
      if (todo.total > 0) {
        fact += fmt::format("(待付款{}/待发货{}/待确认收货{})", todo.waitBuyerPayment, todo.waitSellerShip,
                            todo.waitConfirmReceipt);
      }
      first.push_back(std::move(fact));
    } else if (const BriefLegacyOrders legacy = briefLegacyOrderSnapshot(orders); legacy.ok) {
      // A null breakdown is fine here, as absecaFirstCount gives 0 for it. Each count may be
      // stored under one of two key names, and the first name wins when set.
      const std::int64_t unpaid = absecaFirstCount(legacy.breakdown, "unpay", "wait_buyer_payment");
      const std::int64_t toShip = absecaFirstCount(legacy.breakdown, "undeliver", "wait_seller_ship");
      std::string fact = "订单状态快照 " + legacy.totalText + "笔";
      // The test uses the truncated counts: with 0.6 and 0.6 both become 0 and the brackets are
      // left out.
      if (unpaid > 0 || toShip > 0) fact += fmt::format("(待付款{}/待发货{})", unpaid, toShip);
      first.push_back(std::move(fact));
    }
  }
  if (logistics != nullptr) {
    // Any logistics object adds this fact, even an empty one, whose total is blank and whose
    // counts are 0.
    first.push_back(fmt::format("物流 {}单(在途{}/异常{})", briefText(jsonstrict::Member(*logistics, "total")),
                                absecaCount(jsonstrict::Member(*logistics, "in_transit")),
                                absecaCount(jsonstrict::Member(*logistics, "abnormal"))));
  }

  std::vector<std::string> second;
  if (im != nullptr) {
    second.push_back(fmt::format("IM消息 总{}条, 未读{}条", absecaCount(jsonstrict::Member(*im, "total")),
                                 absecaCount(jsonstrict::Member(*im, "unread"))));
  }
  if (ads != nullptr) {
    // Tested first, so when both flags are false the unavailable notice is the one shown.
    if (absecaIsFalse(*ads, "available")) {
      std::string code = briefText(jsonstrict::Member(*ads, "code"));
      if (code.empty()) code = "ADS_UNAVAILABLE";
      second.push_back("广告数据不可用（" + code + "），禁止生成广告诊断和广告追问项");
    } else if (absecaIsFalse(*ads, "data_rows_available")) {
      second.push_back("广告报表元信息已返回，但未取得可分析指标明细，禁止基于表结构生成广告诊断");
    } else {
      const std::string rows = briefText(jsonstrict::Member(*ads, "total_rows"));
      // A missing row count adds no fact, which lets an ads object without notices leave the whole
      // section empty.
      if (!rows.empty() && rows != "<nil>") second.push_back("广告 " + rows + "行指标明细就绪");
    }
  }

  std::vector<std::string> lines;
  if (!first.empty()) lines.push_back("- " + strutil::Join(first, " | "));
  if (!second.empty()) lines.push_back("- " + strutil::Join(second, " | "));
  if (lines.empty()) return {};
  return "## 实时业务\n" + strutil::Join(lines, "\n");
}

std::string briefAdsCell(const jsonstrict::Value& row, std::string_view column) {
  const jsonstrict::Value* v = jsonstrict::Member(row, column);
  // The lower-case name is tried when the exact one is absent or null. For "QK咨询量" that is
  // "qk咨询量"; if both are set, the exact name wins.
  if (!absecaSet(v)) v = jsonstrict::Member(row, strutil::Lower(column));
  if (!absecaSet(v)) return "-";
  return briefTextForm(*v);
}

// Tries its outcomes in order: unavailable notice, metadata-only notice, table. The notices return
// early, so sample rows supplied next to a false flag are ignored.
std::string briefBuildAdsSummary(const jsonstrict::Value* ads) {
  ads = absecaObject(ads);
  if (ads == nullptr) return {};
  if (absecaIsFalse(*ads, "available")) {
    std::string code = briefText(jsonstrict::Member(*ads, "code"));
    if (code.empty()) code = "ADS_UNAVAILABLE";
    return "## 广告指标摘要\n广告数据不可用（" + code + "），本次简报不生成广告投放概览和广告追问。";
  }
  if (absecaIsFalse(*ads, "data_rows_available")) {
    std::string message = briefText(jsonstrict::Member(*ads, "message"));
    if (message.empty()) message = "广告报表元信息已返回，但未取得可分析的指标明细行";
    return "## 广告指标摘要\n" + message + "；不要读取 full_results.json 补广告数据，也不要基于 tableMeta/schema 生成广告诊断。";
  }
  const jsonstrict::Value* samples = jsonstrict::Member(*ads, "sample_rows");
  if (samples == nullptr || !samples->is_array() || samples->empty()) return {};

  std::vector<std::string> rows;
  for (const jsonstrict::Value& entry : *samples) {
    // The limit counts accepted rows, not entries read, so skipped entries don't use up a place.
    if (rows.size() >= kAbsecaAdsMaxRows) break;
    if (!entry.is_object() || !absecaHasAnyColumn(entry, kAbsecaAdsDataColumns)) continue;
    std::string line = "|";
    for (std::string_view column : kAbsecaAdsColumns) line += " " + briefAdsCell(entry, column) + " |";
    rows.push_back(std::move(line));
  }
  if (rows.empty()) return {};
  // The ten headings follow the order of kAbsecaAdsColumns. The head ends without a newline
  // because each row brings its own in front.
  std::string out =
      "## 广告指标摘要\n"
      "来源：ulvo.ads.list（HATEOAS report → report_sql）｜ 说明：本摘要已由 fetch-all-data --brief "
      "压缩生成，禁止再读取 full_results.json 补广告字段。\n"
      "\n"
      "| 日期 | 花费 | 曝光量 | 点击量 | 点击率 | 全站商机量 | 全站商机成本 | 询盘量 | QK咨询量 | 订单量 |\n"
      "|------|------|--------|--------|--------|------------|--------------|--------|----------|--------|";
  for (const std::string& line : rows) out += "\n" + line;
  return out;
}

}  // namespace sellbox::app::analysisbrief
