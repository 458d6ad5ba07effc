// The brief's traffic structure and service capability sections in Markdown: channel sums with their comparison
// trends, country rankings with a long tail and reconciled totals, and service metrics by account. Source values
// are read loosely, as texts or numbers; anything that is not a finite decimal adds nothing, so a "-", "N/A" or
// NaN never poisons a total or breaks an order.
#include "app/analysisbrief/brief/brief_sections_b.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "app/analysisbrief/brief/brief_format.hpp"
#include "app/analysisbrief/brief/brief_metrics.hpp"
#include "storedata/values.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::analysisbrief {
namespace {

using Abfmt2JSON = jsonstrict::Value;

// Text form of a loose value, where absent or null is the empty text.
std::string abfmt2Text(const Abfmt2JSON* value) { return briefText(value); }

// A whole-text decimal number (optional sign, digits, fraction, exponent).
// Spelled-out infinities and NaN are no counts, and neither is a value past
// the double range: they would poison every total they enter.
std::optional<double> abfmt2ParseDecimal(std::string_view text) {
  // The sign is taken off by hand because from_chars accepts a leading minus but no plus; this way
  // "+5" and "-5" both parse.
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // Requiring a digit or a dot here turns away "inf" and "nan", which from_chars would accept, as
  // well as a second sign such as "+-5".
  if (body.empty() || !((body.front() >= '0' && body.front() <= '9') || body.front() == '.')) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // The whole text must be consumed, so "12abc" and "1,234" give nothing rather than 12 and 1. A
  // value such as "1e999" comes back as an out-of-range error and is dropped too.
  if (ec != std::errc() || ptr != body.data() + body.size() || !std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

// A number shown as a whole number: truncated toward zero (NaN as 0, the
// int64 range as the limit).
std::int64_t abfmt2Whole(double v) {
  // NaN has to be caught first: it fails both range comparisons below and would reach the integer
  // cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // A double cannot hold 2^63-1, so this literal rounds up to 2^63. That is why the test below is
  // >= and not >: 2^63 itself no longer fits in an int64.
  constexpr double lim = 9223372036854775807.0;
  if (v >= lim) return std::numeric_limits<std::int64_t>::max();
  if (v <= -lim) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(v));
}

// NaN (a "nan" text read loosely) sorts last instead of breaking the order.
double abfmt2SortKey(double v) { return std::isnan(v) ? -std::numeric_limits<double>::infinity() : v; }

// Expects a value already scaled to percent: 12.34 gives "12.3%". Callers holding a ratio multiply
// by 100 first.
std::string abfmt2Pct(double v) { return fmt::format("{:.1f}%", v); }

// A key holding null counts as absent, while an empty list counts as present. The sections rely on
// this to tell "interface unavailable" from "no data".
bool abfmt2Present(const Abfmt2JSON& object, std::string_view key) {
  const auto* v = jsonstrict::Member(object, key);
  return v != nullptr && !v->is_null();
}

// The object elements of a list member; anything else is an empty list.
std::vector<const Abfmt2JSON*> abfmt2Objects(const Abfmt2JSON* list) {
  // The pointers borrow from the JSON list and own nothing, so the document must stay alive and
  // unchanged while they are in use.
  std::vector<const Abfmt2JSON*> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& element : *list) {
    if (element.is_object()) out.push_back(&element);
  }
  return out;
}

struct Abfmt2ChannelSum {
  double detailUv = 0;
  double qkUv = 0;
  double fbUv = 0;
};

// Channel sums keyed by type, in first-seen order.
struct Abfmt2ChannelTable {
  // The index stores positions in rows, so rows may only be appended to; sorting or erasing here
  // would make the index point at the wrong channel.
  std::vector<std::pair<std::string, Abfmt2ChannelSum>> rows;
  std::map<std::string, std::size_t, std::less<>> index;
};

// Folds repeated objects of one channel type into a single row in one pass. The same routine
// serves the current and the previous period, so both are grouped by identical rules.
Abfmt2ChannelTable abfmt2SumChannels(const std::vector<const Abfmt2JSON*>& list) {
  Abfmt2ChannelTable table;
  for (const auto* object : list) {
    if (object == nullptr || !object->is_object()) continue;
    std::string type = abfmt2Text(jsonstrict::Member(*object, "channelType"));
    if (type.empty()) continue;
    // The candidate position is the current row count, and it is kept only for a new type. For
    // types A, B, A the positions are 0, 1 and then 0 again, so the third object adds to the first
    // row.
    auto [it, inserted] = table.index.try_emplace(type, table.rows.size());
    if (inserted) table.rows.emplace_back(type, Abfmt2ChannelSum{});
    // This reference is taken after the possible emplace_back, since growing the vector can move
    // its elements.
    auto& sum = table.rows[it->second].second;
    sum.detailUv += storedata::toFloat(jsonstrict::Member(*object, "detailUv"));
    sum.qkUv += storedata::toFloat(jsonstrict::Member(*object, "qkUv"));
    sum.fbUv += storedata::toFloat(jsonstrict::Member(*object, "fbUv"));
  }
  return table;
}

// One country merged from the three separate region lists; a count stays 0 when the country is
// missing from that list.
struct Abfmt2Country {
  std::string countryName;
  double impsCnt = 0;
  double uv = 0;
  double busCnt = 0;
};

// Turns the raw counts into a display row with shares of the given totals. 30 out of 120 gives
// "25.0%", and a total of 0 gives "0.0%" instead of a division by zero.
BriefCountryOutRow abfmt2CountryOut(const Abfmt2Country& c, double totalImps, double totalUV, double totalBus) {
  const auto share = [](double part, double total) { return abfmt2Pct(total > 0 ? part / total * 100 : 0); };
  return BriefCountryOutRow{c.countryName, c.impsCnt, share(c.impsCnt, totalImps), c.uv, share(c.uv, totalUV),
                            c.busCnt,      share(c.busCnt, totalBus)};
}

// This bucket counts towards the region totals but is not a country: it is never ranked, and on
// its own it does not justify a table.
constexpr std::string_view abfmt2Others = "其他";
// Shared by the code that appends the totals row and the code that prints it in bold, so the two
// must keep using the same text.
constexpr std::string_view abfmt2TotalRow = "合计";

// --- traffic structure ------------------------------------------------------

void abfmt2ChannelBlock(const Abfmt2JSON& result, std::vector<std::string>& lines) {
  // A missing or null member reports the interface as unavailable. An empty list, a value that is
  // not a list, or a list whose channels are all dropped ends at the "no data" text at the bottom.
  const auto* channel = jsonstrict::Member(result, "channel");
  if (channel == nullptr || channel->is_null()) {
    lines.emplace_back("### 渠道流量分布\n渠道数据接口不可用");
    return;
  }
  if (channel->is_array() && !channel->empty()) {
    const auto* previous = jsonstrict::Member(result, "channel_prev");
    // Only the presence of the previous period matters, not its content. An empty previous list
    // still enables comparison, and channels with visitors then show as new.
    const bool comparison = previous != nullptr && !previous->is_null();
    const auto agg = briefAggregateChannels(abfmt2Objects(channel), abfmt2Objects(previous), comparison);
    // Rows can be empty although the list is not, because the aggregation drops channels with
    // neither visitors nor business.
    if (!agg.rows.empty()) {
      lines.emplace_back("### 渠道流量分布\n");
      lines.emplace_back("| 渠道 | 访客数(UV) | 环比 | QK咨询人数 | 询盘人数 | 商机数 | 商机转化率 |");
      lines.emplace_back("|------|-----------|------|-----------|---------|--------|-----------|");
      for (const auto& row : agg.rows) {
        const std::string trend = row.cycleCrc.empty() ? "-" : row.cycleCrc;
        // The rate is a ratio, so 0.05 prints as "5.0%". A rate of 0 prints as "-", which covers
        // channels without visitors as well as those without business.
        const std::string rate = row.uvAbRate > 0 ? abfmt2Pct(row.uvAbRate * 100) : "-";
        if (row.channelType == abfmt2TotalRow) {
          lines.push_back(fmt::format("| **{}** | **{}** | **{}** | **{}** | **{}** | **{}** | **{}** |",
                                      row.channelType, abfmt2Whole(row.detailUv), trend, abfmt2Whole(row.qkUv),
                                      abfmt2Whole(row.fbUv), abfmt2Whole(row.busCnt), rate));
        } else {
          lines.push_back(fmt::format("| {} | {} | {} | {} | {} | {} | {} |", row.channelType,
                                      abfmt2Whole(row.detailUv), trend, abfmt2Whole(row.qkUv),
                                      abfmt2Whole(row.fbUv), abfmt2Whole(row.busCnt), rate));
        }
      }
      // The leading newline adds to the one from the final join and leaves a blank line, which
      // ends the Markdown table before this sentence.
      lines.push_back(fmt::format("\n渠道合计：访客{}，商机{}", abfmt2Whole(agg.totals.totalUV),
                                  abfmt2Whole(agg.totals.totalBus)));
      return;
    }
  }
  lines.emplace_back("### 渠道流量分布\n暂无渠道分布数据");
}

void abfmt2CountryBlock(const Abfmt2JSON& result, std::vector<std::string>& lines) {
  const auto* impsList = jsonstrict::Member(result, "region_imps");
  const auto* uvList = jsonstrict::Member(result, "region_uv");
  const auto* busList = jsonstrict::Member(result, "region_bus");
  // These flags record whether each dimension was delivered at all. A delivered but empty list
  // prints zeros in its columns, while an absent one prints "-" and is named in the missing-data
  // note.
  const bool hasImps = abfmt2Present(result, "region_imps");
  const bool hasUV = abfmt2Present(result, "region_uv");
  const bool hasBus = abfmt2Present(result, "region_bus");
  const auto imps = abfmt2Objects(impsList);
  const auto uv = abfmt2Objects(uvList);
  const auto bus = abfmt2Objects(busList);

  // Looks for at least one real country name before any table is started; blank names and the
  // catch-all bucket do not count.
  bool anyCountry = false;
  for (const auto* list : {&imps, &uv, &bus}) {
    for (const auto* object : *list) {
      const std::string name = abfmt2Text(jsonstrict::Member(*object, "countryName"));
      const auto trimmed = strutil::TrimView(name);
      if (!trimmed.empty() && trimmed != abfmt2Others) anyCountry = true;
    }
  }
  if (!anyCountry) {
    lines.emplace_back(hasImps || hasUV || hasBus ? "\n### 买家地域分布 Top10\n暂无买家地域数据"
                                                  : "\n### 买家地域分布 Top10\n买家地域数据接口不可用");
    return;
  }

  const auto* advisor = jsonstrict::Member(result, "advisor");
  // An advisor that is not an object is passed as nullptr, which leaves the expected values unset
  // and so suppresses the reconciliation line further down.
  const auto agg = briefAggregateRegion(imps, uv, bus, advisor != nullptr && advisor->is_object() ? advisor : nullptr);
  lines.emplace_back("\n### 买家地域分布 Top10\n");
  std::vector<std::string> missing;
  if (!hasImps) missing.emplace_back("搜索曝光");
  if (!hasUV) missing.emplace_back("进店访客");
  if (!hasBus) missing.emplace_back("商机");
  if (!missing.empty()) {
    lines.push_back("数据缺失提示：" + strutil::Join(missing, "、") + "维度接口不可用，对应列以 - 展示。");
  }
  lines.emplace_back("| 国家/地区 | 曝光人数 | 曝光占比 | 进店人数(UV) | UV占比 | 商机人数 | 商机占比 |");
  lines.emplace_back("|----------|---------|---------|-------------|--------|---------|---------|");
  // Each call fills two table columns, count and share, with the separator between them. The row
  // format therefore has four placeholders for seven columns: the name plus three pairs.
  const auto cells = [](bool present, double count, const std::string& rate) {
    return present ? fmt::format("{} | {}", abfmt2Whole(count), rate) : std::string("- | -");
  };
  for (const auto& row : agg.rows) {
    lines.push_back(fmt::format("| {} | {} | {} | {} |", row.countryName, cells(hasImps, row.impsCnt, row.impsRate),
                                cells(hasUV, row.uv, row.uvRate), cells(hasBus, row.busCnt, row.busRate)));
  }
  const auto& totals = agg.totals;
  if (!totals.longTailBusiness.empty()) {
    std::vector<std::string> entries;
    for (const auto& row : totals.longTailBusiness) {
      entries.push_back(fmt::format("{}（商机{}）", row.countryName, abfmt2Whole(row.busCnt)));
    }
    lines.push_back("\nTop10 外有商机国家：" + strutil::Join(entries, "、"));
  }
  // The checks are collected and written last, while the visitor warning below goes straight into
  // the output, so the warning appears above the reconciliation line.
  std::vector<std::string> checks;
  if (hasImps && totals.expectedImps) {
    // These figures are rounded to whole numbers for display, but the verdict comes from the
    // unrounded comparison made in briefAggregateRegion.
    checks.push_back(fmt::format("搜索曝光 {:.0f} / 店铺汇总 {:.0f}（{}）", totals.totalImps, *totals.expectedImps,
                                 totals.impsMatched.value_or(false) ? "一致" : "存在差异"));
  }
  if (hasUV && totals.expectedUV) {
    checks.push_back(fmt::format("进店访客 {:.0f} / 店铺汇总 {:.0f}（差异 {:.1f}%）", totals.totalUV,
                                 *totals.expectedUV, totals.uvDiffRate.value_or(0)));
    if (!totals.uvMatched.value_or(false)) {
      lines.emplace_back("\n口径提示：地域进店访客与店铺汇总差异超过 10%，请按不同数据口径解读。");
    }
  }
  if (!checks.empty()) lines.push_back("\n对账校验：" + strutil::Join(checks, "；"));
  lines.emplace_back(
      "\n口径说明：曝光人数=搜索曝光买家（comp_imps_cnt）；进店人数=店铺访客（shop_uv）；商机人数=全站商机（total_bus_cnt）");
}

// --- service capability -----------------------------------------------------

struct Abfmt2ServiceMetric {
  std::string_view key;
  std::string_view label;
  // Selects percent formatting; metrics with false here are treated as hours by
  // abfmt2MetricsBlock.
  bool percentage;
  // Makes a rise read as worse and a fall as better in the trend column.
  bool lowerIsBetter;
  // When false, both peer columns stay "-" without the peer data being looked up.
  bool rivalColumns;
};

// The order here is the row order in the report. Each key is used three times: for the advisor's
// own value, for its change under cycleCrc and for its peer figures under rival.
constexpr Abfmt2ServiceMetric abfmt2ServiceMetrics[] = {
    {"avgReplyTime30d", "平均回复时长", false, true, true},
    {"fst5minReplyRate30d", "极速回复率(5min)", true, false, false},
    {"fstReplyRate30d", "首次回复率", true, false, true},
};

// Returns the member only when it is itself an object. Null goes in and comes out quietly, so
// nested lookups can be chained without checks between them.
const Abfmt2JSON* abfmt2ObjectMember(const Abfmt2JSON* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto* v = jsonstrict::Member(*object, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

// Unlike abfmt2ObjectMember, this hands back a member of any type, including a JSON null, and
// leaves its interpretation to the formatter.
const Abfmt2JSON* abfmt2Lookup(const Abfmt2JSON* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  return jsonstrict::Member(*object, key);
}

// Only a missing or null advisor takes the early exit. An advisor of another non-object type still
// gets the table, with "-" as value and peer figures because each lookup yields null.
void abfmt2MetricsBlock(const Abfmt2JSON& result, std::vector<std::string>& lines) {
  const auto* advisor = jsonstrict::Member(result, "advisor");
  if (advisor == nullptr || advisor->is_null()) {
    lines.emplace_back("### 沟通服务核心指标\n数据罗盘店铺汇总接口不可用");
    return;
  }
  lines.emplace_back("### 沟通服务核心指标\n");
  lines.emplace_back("| 指标 | 数值 | 环比 | 同行均值 | 同行优秀 |");
  lines.emplace_back("|------|------|------|---------|---------|");
  const auto* cycle = abfmt2ObjectMember(advisor, "cycleCrc");
  const auto* rival = abfmt2ObjectMember(advisor, "rival");
  for (const auto& m : abfmt2ServiceMetrics) {
    const bool hours = !m.percentage;
    std::string avg = "-";
    std::string good = "-";
    // Peer figures sit two levels down, at rival, then the metric key, then RivalAvg and
    // RivalGood. If a level is missing, the "-" defaults stand.
    if (const auto* r = m.rivalColumns ? abfmt2ObjectMember(rival, m.key) : nullptr) {
      avg = briefServiceValue(jsonstrict::Member(*r, "RivalAvg"), m.percentage, hours);
      good = briefServiceValue(jsonstrict::Member(*r, "RivalGood"), m.percentage, hours);
    }
    lines.push_back(fmt::format("| {} | {} | {} | {} | {} |", m.label,
                                briefServiceValue(abfmt2Lookup(advisor, m.key), m.percentage, hours),
                                briefServiceTrend(abfmt2Lookup(cycle, m.key), m.lowerIsBetter), avg, good));
  }
}

void abfmt2AccountBlock(const Abfmt2JSON& result, std::vector<std::string>& lines) {
  const auto* summary = jsonstrict::Member(result, "account_summary");
  if (summary == nullptr || summary->is_null()) {
    lines.emplace_back("\n### 分账号服务表现\n分账号服务数据接口不可用");
    return;
  }
  std::vector<const Abfmt2JSON*> elements;
  // A summary that is not a list leaves the elements empty and ends in the "no data" text, not in
  // "unavailable".
  if (summary->is_array()) {
    for (const auto& element : *summary) elements.push_back(&element);
  }
  const auto prepared = briefPrepareAccountServiceRows(elements);
  // Idle accounts alone are enough for a table: it then has the header and just the collapsed row
  // at the end.
  if (prepared.rows.empty() && prepared.idleCount == 0) {
    lines.emplace_back("\n### 分账号服务表现\n暂无分账号服务数据");
    return;
  }
  lines.emplace_back("\n### 分账号服务表现\n");
  lines.emplace_back("| 账号 | 回复率 | 平均回复时长 | 极速回复率 | 接待买家数 | 诊断 |");
  lines.emplace_back("|------|--------|-------------|------------|------------|------|");
  for (const auto& row : prepared.rows) {
    lines.push_back(fmt::format("| {} | {} | {} | {} | {} | {} |", row.name, row.replyRate, row.avgTime, row.fst5min,
                                row.uvFbZqk, row.diagnosis));
  }
  // Accounts without activity are folded into one line that gives only their number, so they do
  // not fill the table with empty rows.
  if (prepared.idleCount > 0) {
    lines.push_back(fmt::format("| 其余子账号（本周无接待） | - | - | - | 0 | 共{}个账号 |", prepared.idleCount));
  }
}

}  // namespace

// --- aggregation --------------------------------------------------------------

std::string briefComparisonTrend(bool enabled, double current, double previous) {
  if (!enabled) return "-";
  // Only a non-zero base can be divided by. Going from 100 to 120 gives "↑20.0%", from 100 to 80
  // gives "↓20.0%", and from 50 to 0 gives "↓100.0%".
  if (previous != 0) {
    const double change = (current - previous) / previous * 100;
    if (change > 0) return fmt::format("↑{:.1f}%", change);
    // The arrow already carries the direction, so the minus sign is removed.
    if (change < 0) return fmt::format("↓{:.1f}%", std::fabs(change));
    return "→0%";
  }
  // With a base of 0 no percentage exists: any positive value is reported as new, and 0 against 0
  // as "-".
  return current > 0 ? "新增" : "-";
}

BriefChannelAggregate briefAggregateChannels(const std::vector<const jsonstrict::Value*>& current,
                                             const std::vector<const jsonstrict::Value*>& previous,
                                             bool comparisonAvailable) {
  const auto now = abfmt2SumChannels(current);
  const auto before = abfmt2SumChannels(previous);
  double previousUV = 0;
  // Sums every earlier channel, including those that have since vanished, so the trend in the
  // totals row compares whole periods.
  for (const auto& [type, sum] : before.rows) previousUV += sum.detailUv;

  BriefChannelAggregate out;
  auto& totals = out.totals;
  for (const auto& [type, sum] : now.rows) {
    const double business = sum.qkUv + sum.fbUv;
    // A channel with business but no visitors is kept; its rate is set to 0 below, as there is
    // nothing to divide by.
    if (sum.detailUv == 0 && business == 0) continue;
    const double rate = sum.detailUv > 0 ? business / sum.detailUv : 0;
    // A channel found in the earlier period is compared with its old visitor count. One that is
    // not found is compared with 0, which gives "新增" if a comparison period exists and "-" if not.
    const auto prev = before.index.find(type);
    const std::string trend = prev != before.index.end()
                                  ? briefComparisonTrend(true, sum.detailUv, before.rows[prev->second].second.detailUv)
                                  : briefComparisonTrend(comparisonAvailable, sum.detailUv, 0);
    out.rows.push_back(BriefChannelOutRow{type, sum.detailUv, sum.qkUv, sum.fbUv, business, rate, trend});
    totals.totalUV += sum.detailUv;
    totals.totalQK += sum.qkUv;
    totals.totalFB += sum.fbUv;
  }
  // The stable sort keeps channels with equal visitor counts in first-seen order.
  std::stable_sort(out.rows.begin(), out.rows.end(),
                   [](const BriefChannelOutRow& a, const BriefChannelOutRow& b) {
                     // Raw NaN values would violate the strict ordering that the sort requires;
                     // the key turns them all into negative infinity, so they tie at the end.
                     return abfmt2SortKey(a.detailUv) > abfmt2SortKey(b.detailUv);
                   });
  totals.totalBus = totals.totalQK + totals.totalFB;
  // The overall rate is taken from the sums, not averaged over the channels. With 10 business from
  // 100 visitors and 6 from 300 it is 16 / 400 = 0.04, not the mean of 0.10 and 0.02.
  totals.totalRate = totals.totalUV > 0 ? totals.totalBus / totals.totalUV : 0;
  totals.totalCycleCrc = briefComparisonTrend(comparisonAvailable, totals.totalUV, previousUV);
  if (!out.rows.empty()) {
    // Appended after the sort on purpose: as the sum of the channels it would otherwise usually
    // rise to the top. An empty result gets no totals row.
    out.rows.push_back(BriefChannelOutRow{std::string(abfmt2TotalRow), totals.totalUV, totals.totalQK, totals.totalFB,
                                          totals.totalBus, totals.totalRate, totals.totalCycleCrc});
  }
  return out;
}

BriefRegionAggregate briefAggregateRegion(const std::vector<const jsonstrict::Value*>& imps,
                                          const std::vector<const jsonstrict::Value*>& uv,
                                          const std::vector<const jsonstrict::Value*>& bus,
                                          const jsonstrict::Value* storeSummary) {
  std::vector<Abfmt2Country> countries;
  std::map<std::string, std::size_t, std::less<>> index;
  // Merges one list into the shared country records; the member pointer says which count to fill.
  // A country needs to appear in only one of the three lists to get a record.
  const auto pass = [&](const std::vector<const jsonstrict::Value*>& list, double Abfmt2Country::*field) {
    for (const auto* object : list) {
      if (object == nullptr || !object->is_object()) continue;
      std::string name = abfmt2Text(jsonstrict::Member(*object, "countryName"));
      if (name.empty()) continue;
      auto [it, inserted] = index.try_emplace(name, countries.size());
      // The record is created before the value is read, so a country whose value is "-" or
      // unreadable still takes part in the ranking with 0.
      if (inserted) countries.push_back(Abfmt2Country{name});
      const std::string text = abfmt2Text(jsonstrict::Member(*object, "countryUv"));
      if (text.empty() || text == "-") continue;
      if (const auto v = abfmt2ParseDecimal(text)) countries[it->second].*field += *v;
    }
  };
  pass(imps, &Abfmt2Country::impsCnt);
  pass(uv, &Abfmt2Country::uv);
  pass(bus, &Abfmt2Country::busCnt);

  BriefRegionAggregate out;
  auto& totals = out.totals;
  std::vector<Abfmt2Country> ranked;
  for (const auto& c : countries) {
    // Totals take in every country as well as the catch-all bucket, so the shares of the ten shown
    // rows need not add up to 100%.
    totals.totalImps += c.impsCnt;
    totals.totalUV += c.uv;
    totals.totalBus += c.busCnt;
    if (c.countryName != abfmt2Others) ranked.push_back(c);
  }
  // Visitors decide first, then exposure, then business, then the name. Names are unique thanks to
  // the index, so no two entries tie and the result does not depend on input order, even with an
  // unstable sort.
  std::sort(ranked.begin(), ranked.end(), [](const Abfmt2Country& a, const Abfmt2Country& b) {
    if (a.uv != b.uv) return a.uv > b.uv;
    if (a.impsCnt != b.impsCnt) return a.impsCnt > b.impsCnt;
    if (a.busCnt != b.busCnt) return a.busCnt > b.busCnt;
    return a.countryName < b.countryName;
  });
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    if (i < 10) {
      out.rows.push_back(abfmt2CountryOut(ranked[i], totals.totalImps, totals.totalUV, totals.totalBus));
    } else if (ranked[i].busCnt > 0) {
      totals.longTailBusiness.push_back(abfmt2CountryOut(ranked[i], totals.totalImps, totals.totalUV, totals.totalBus));
    }
  }

  if (storeSummary != nullptr && storeSummary->is_object()) {
    const auto* seImps = jsonstrict::Member(*storeSummary, "seImpsCnt");
    // Without a target the optional fields stay empty, and the caller then prints no check for
    // that dimension.
    if (seImps != nullptr && !seImps->is_null()) {
      totals.expectedImps = storedata::toFloat(seImps);
      // The small tolerance absorbs floating-point rounding from adding up many values.
      totals.impsMatched = std::fabs(totals.totalImps - *totals.expectedImps) < 0.001;
    }
    const auto* uvCnt = jsonstrict::Member(*storeSummary, "uvCnt");
    if (uvCnt != nullptr && !uvCnt->is_null()) {
      const double expected = storedata::toFloat(uvCnt);
      double diff = 0;
      // A total of 1080 against 1000 expected differs by 8% and matches; 1150 differs by 15% and
      // does not. If nothing was expected, any visitors count as a 100% difference and none as 0%.
      if (expected > 0) {
        diff = std::fabs(totals.totalUV - expected) / expected * 100;
      } else {
        diff = totals.totalUV > 0 ? 100 : 0;
      }
      totals.expectedUV = expected;
      totals.uvDiffRate = diff;
      totals.uvMatched = diff <= 10;  // NaN never matches
    }
  }
  return out;
}

// --- sections -------------------------------------------------------------------

std::string briefBuildTrafficStructure(const jsonstrict::Value& result) {
  if (!result.is_object()) return "";
  // One present member is enough for the section. Both blocks then run, and each writes its own
  // notice for whatever is missing.
  if (!abfmt2Present(result, "channel") && !abfmt2Present(result, "region_imps") &&
      !abfmt2Present(result, "region_uv") && !abfmt2Present(result, "region_bus")) {
    return "";
  }
  // The blocks append to this shared list in reading order. Entries may hold newlines of their
  // own, and a leading one becomes a blank line once joined.
  std::vector<std::string> lines{"## 流量结构分析"};
  abfmt2ChannelBlock(result, lines);
  abfmt2CountryBlock(result, lines);
  return strutil::Join(lines, "\n");
}

std::string briefBuildServiceCapability(const jsonstrict::Value& result) {
  if (!result.is_object()) return "";
  // Either source alone produces the section; the block for the other one then reports its
  // interface as unavailable.
  if (!abfmt2Present(result, "advisor") && !abfmt2Present(result, "account_summary")) return "";
  std::vector<std::string> lines{"## 服务能力评估"};
  abfmt2MetricsBlock(result, lines);
  abfmt2AccountBlock(result, lines);
  return strutil::Join(lines, "\n");
}

std::string briefServiceValue(const jsonstrict::Value* value, bool percentage, bool hours) {
  if (value == nullptr || value->is_null() || strutil::TrimView(abfmt2Text(value)).empty()) return "-";
  // The percentage flag wins over the hours flag if both are set.
  if (percentage) return briefFmtNum(value, true, false);
  if (hours) {
    std::string text = briefFmtNum(value, false, false);
    // The unit is added only to a real number, so a "-" from the formatter does not turn into
    // "-h".
    return text == "-" ? text : text + "h";
  }
  return abfmt2Text(value);
}

std::string briefServiceTrend(const jsonstrict::Value* change, bool lowerIsBetter) {
  const std::optional<double> n = briefParsePercentageNumber(change);
  if (!n) return "-";
  std::string text = briefTrendArrow(n);
  if (lowerIsBetter) {
    // For a metric such as reply time, a change of +5 is marked as worse and -5 as better. An
    // exact 0 gets the arrow text alone.
    if (*n > 0) text += "（恶化）";
    if (*n < 0) text += "（改善）";
  }
  return text;
}

std::string briefAccountCell(const jsonstrict::Value* value) {
  // The trimmed view points into a temporary string, so it is copied into an owned string within
  // the same statement.
  const std::string text(strutil::TrimView(abfmt2Text(value)));
  return text.empty() || text == "<nil>" ? "-" : text;
}

double briefLooseFloat(const jsonstrict::Value* value) {
  // The text is kept in a named variable because the view below refers to it until parsing is
  // done.
  const std::string owned = abfmt2Text(value);
  std::string_view text = strutil::TrimView(owned);
  // The percent sign is simply removed, without scaling: "85%" reads as 85, not 0.85. The last
  // trim lets "1.5 h" read as 1.5.
  if (!text.empty() && text.back() == '%') text.remove_suffix(1);
  if (!text.empty() && text.back() == 'h') text.remove_suffix(1);
  return abfmt2ParseDecimal(strutil::TrimView(text)).value_or(0);
}

BriefAccountServiceRows briefPrepareAccountServiceRows(const std::vector<const jsonstrict::Value*>& accounts) {
  // Keeps the display texts next to the parsed numbers: the texts go out unchanged, while the
  // numbers drive order, idle detection and diagnosis.
  struct Row {
    BriefAccountServiceRow shown;
    double uv = 0;
    double reply = 0;
    bool isAll = false;
    bool isEmpty = false;
  };
  std::vector<Row> rows;
  double allUV = 0;
  double singleUV = 0;
  for (const auto* object : accounts) {
    if (object == nullptr || !object->is_object()) continue;
    Row row;
    row.shown.name = std::string(strutil::TrimView(abfmt2Text(jsonstrict::Member(*object, "fullName"))));
    if (row.shown.name.empty()) continue;
    const auto* replyAvg = jsonstrict::Member(*object, "replyAvgTime");
    // The older of the two lookups to win is replyAvgTime; avgReplyTime is consulted only if that
    // is absent or null, not if it is merely blank.
    const auto* avgSource = replyAvg != nullptr && !replyAvg->is_null() ? replyAvg
                                                                         : jsonstrict::Member(*object, "avgReplyTime");
    const auto* fst5min = jsonstrict::Member(*object, "fst5minReplyRate30d");
    const auto* received = jsonstrict::Member(*object, "uvFbZqk");
    const auto* replyRate = jsonstrict::Member(*object, "replyRate");
    row.shown.replyRate = briefAccountCell(replyRate);
    row.shown.avgTime = briefAccountCell(avgSource);
    row.shown.fst5min = briefAccountCell(fst5min);
    row.shown.uvFbZqk = briefAccountCell(received);
    row.uv = briefLooseFloat(received);
    row.reply = briefLooseFloat(replyRate);
    // The all-accounts row is recognised by its name. It is kept out of singleUV, since adding it
    // to the single accounts would count their buyers twice.
    row.isAll = row.shown.name == "全部账号" || row.shown.name == "全部";
    if (row.isAll) {
      allUV = row.uv;
    } else {
      singleUV += row.uv;
    }
    // Unreadable cells parse as 0, so an account showing only "-" counts as idle. The all-accounts
    // row is never idle, even with zeros throughout.
    row.isEmpty = !row.isAll && row.uv == 0 && row.reply == 0 && briefLooseFloat(avgSource) == 0 &&
                  briefLooseFloat(fst5min) == 0;
    rows.push_back(std::move(row));
  }
  // Shares are measured against the all-accounts figure where it is positive, and otherwise
  // against the sum of the single accounts.
  const double denominator = allUV > 0 ? allUV : singleUV;
  // The all-accounts row leads, the rest follow by buyers received, and ties keep their input
  // order. The comparison is sound because briefLooseFloat never returns NaN.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.isAll != b.isAll) return a.isAll;
    return a.uv > b.uv;
  });
  BriefAccountServiceRows out;
  for (auto& row : rows) {
    if (row.isEmpty) {
      ++out.idleCount;
      continue;
    }
    std::vector<std::string> notes;
    if (row.uv > 0 && row.reply == 0) notes.emplace_back("有接待零回复");
    // More than half is required: 60 of 100 buyers earns the main-account note, exactly 50 does
    // not. The all-accounts row is left out because it would trivially qualify.
    if (!row.isAll && denominator > 0 && row.uv / denominator > 0.5) notes.emplace_back("主力账号");
    row.shown.diagnosis = notes.empty() ? "-" : strutil::Join(notes, "、");
    // The display part is moved out last, after the diagnosis has been filled in; the local row is
    // not used again.
    out.rows.push_back(std::move(row.shown));
  }
  return out;
}

}  // namespace sellbox::app::analysisbrief
