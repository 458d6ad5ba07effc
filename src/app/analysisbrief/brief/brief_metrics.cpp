/*
 * Reads metric values of loose JSON types as optional doubles and renders them as display text,
 * trend arrows, lamps and finally a Markdown table. briefBuildKPITable drives the rest: for each
 * configured row it looks up one key in the advisor object, in its rival object and in its
 * cycleCrc object. Metric and rival values go through briefFmtNum, which relies on briefToFloat;
 * changes go through briefParsePercentageNumber, and the one result feeds both the arrow and the
 * lamp. Both readers end in briefParseFloat for text, and a value that yields no number travels on
 * as nullopt until it is printed as "-" or the white lamp.
 */
#include "app/analysisbrief/brief/brief_metrics.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/analysisbrief/brief/brief_format.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::analysisbrief {
namespace {

enum class AbmetricsFormat { Plain, Percent, Dollar };

struct AbmetricsRow {
  const char* key;
  const char* label;
  AbmetricsFormat format;
};

// The array order is the row order of the table, whatever the order of members in the input. Each
// key is used three times, for the store's own value, the rival entry and the period change, so
// the three objects must share key names.
constexpr AbmetricsRow kAbmetricsRows[] = {
    {"seImpsCnt", "搜索曝光量", AbmetricsFormat::Plain},
    {"seClkCnt", "搜索点击量", AbmetricsFormat::Plain},
    {"seCtr", "搜索点击率", AbmetricsFormat::Percent},
    {"uvCnt", "店铺访问人数", AbmetricsFormat::Plain},
    {"pvCnt", "店铺访问次数", AbmetricsFormat::Plain},
    {"abCnt", "商机人数", AbmetricsFormat::Plain},
    {"uvAbRate", "商机转化率", AbmetricsFormat::Percent},
    {"fbUv", "询盘人数", AbmetricsFormat::Plain},
    {"fbQkUv", "QK咨询人数", AbmetricsFormat::Plain},
    {"sucOrdCnt", "安付订单数", AbmetricsFormat::Plain},
    {"sucOrdAmt", "安付订单金额", AbmetricsFormat::Dollar},
    {"uvPayordRate", "支付转化率", AbmetricsFormat::Percent},
    {"totalImpsCnt", "全站曝光量", AbmetricsFormat::Plain},
    {"totalClkCnt", "全站点击量", AbmetricsFormat::Plain},
    {"crtOrdCnt", "创建订单量", AbmetricsFormat::Plain},
};

bool abmetricsDigit(char c) { return c >= '0' && c <= '9'; }

// A double of the whole text; out-of-range and malformed text give nullopt.
std::optional<double> abmetricsParseWhole(std::string_view text) {
  double out = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Requiring ptr to reach the end is what rejects trailing characters: "12x" stops after "12" and
  // gives nullopt, not 12.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

bool abmetricsNonNull(const jsonstrict::Value* v) { return v != nullptr && !v->is_null(); }

}  // namespace

// Scans for the longest numeric prefix first and converts only that slice, so the strict
// whole-text parser can serve loose text. " 12.5kg " is trimmed, the scan stops at "k" with i = 4,
// and "12.5" is converted.
std::optional<double> briefParseFloat(std::string_view text) {
  text = strutil::TrimSpace(text);
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t digitsStart = i;
  while (i < n && abmetricsDigit(text[i])) ++i;
  // At least one digit must come before any point, so "-", "abc" and ".5" all end here.
  if (i == digitsStart) return std::nullopt;
  // The point is taken only when a digit follows it; "12.abc" therefore stops at "12".
  if (i + 1 < n && text[i] == '.' && abmetricsDigit(text[i + 1])) {
    ++i;
    while (i < n && abmetricsDigit(text[i])) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    // The exponent is scanned with a separate index and committed only once a digit is found. For
    // "3e" or "3e+" i stays at 1, and the result is 3.
    std::size_t j = i + 1;
    if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < n && abmetricsDigit(text[j])) {
      while (j < n && abmetricsDigit(text[j])) ++j;
      i = j;
    }
  }
  std::string_view number = text.substr(0, i);
  // from_chars takes no leading plus.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  // The slice is well formed by now, so a nullopt from here means the number does not fit a
  // double, as with "1e999".
  return abmetricsParseWhole(number);
}

std::optional<double> briefToFloat(const jsonstrict::Value* value) {
  if (value == nullptr) return std::nullopt;
  const jsonstrict::Value& v = *value;
  if (v.is_string()) {
    std::string_view text = v.get_ref<const std::string&>();
    // The percent sign goes before the blanks, so "3.45 %" becomes "3.45 " and then "3.45". A lone
    // "%" becomes empty and gives nullopt.
    if (!text.empty() && text.back() == '%') text.remove_suffix(1);
    text = strutil::TrimSpace(text);
    if (text.empty()) return std::nullopt;
    return briefParseFloat(text);
  }
  // Unlike the text branch, a literal must be a number from end to end; no prefix is accepted.
  if (jsonstrict::IsNumberLiteral(v)) {
    std::string_view text = jsonstrict::NumberText(v);
    std::string owned(text);
    std::string_view s = owned;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    return abmetricsParseWhole(s);
  }
  if (v.is_number_integer()) {
    // is_number_integer is true for unsigned values as well. Reading those as int64 would turn
    // values above the signed maximum negative, so they are picked out first.
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    return static_cast<double>(v.get<std::int64_t>());
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // NaN would fail every comparison in briefFmtNum and print as a number; as nullopt it prints
    // as "-".
    if (std::isnan(d)) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

std::optional<double> briefToFloat(const jsonstrict::Value& value) { return briefToFloat(&value); }

std::optional<double> briefParsePercentageNumber(const jsonstrict::Value* value) {
  if (!abmetricsNonNull(value)) return std::nullopt;
  // The text form needs a named string because the views below point into it until the parse is
  // done.
  const std::string form = briefTextForm(*value);
  std::string_view text = strutil::TrimSpace(form);
  if (text.empty() || text == "<nil>") return std::nullopt;
  // The sign and percent are peeled off one at a time: "+12.345%" becomes "+12.345", then
  // "12.345". The checks for empty text matter because "%" alone leaves nothing to look at.
  if (text.back() == '%') text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return briefParseFloat(text);
}

// The dollar format wins when both flags are set: 0.5 with both gives "$0.5000".
std::string briefFmtNum(const jsonstrict::Value* value, bool percent, bool dollar) {
  const std::optional<double> parsed = briefToFloat(value);
  if (!parsed) return "-";
  const double x = *parsed;
  if (dollar) return x >= 1 ? fmt::format("${:.2f}", x) : fmt::format("${:.4f}", x);
  // Rates may arrive as fractions or as percents, and the magnitude decides which: 0.0345 and 3.45
  // both print as "3.5%". Exactly 1 is not scaled and prints as "1.0%".
  if (percent) return fmt::format("{:.1f}%", std::fabs(x) < 1 ? x * 100 : x);
  // The magnitude limit also keeps the cast to int64 within range. 1234 prints as "1234", while
  // 2000000000 falls through to "2000000000.00".
  if (x == std::trunc(x) && std::fabs(x) < 1000000000.0) return fmt::format("{}", static_cast<std::int64_t>(x));
  return fmt::format("{:.2f}", x);
}

std::string briefTrendArrow(std::optional<double> change) {
  if (!change) return "-";
  // Rounding by hand sends halves away from zero: 0.25 becomes 2.5, then 3, then 0.3. Formatting
  // 0.25 directly to one decimal would give 0.2.
  const double magnitude = std::round(std::fabs(*change) * 10) / 10;
  // The direction comes from the unrounded change, so 0.04 still shows "↑0.0%" and not "→0%".
  if (*change > 0) return fmt::format("↑{:.1f}%", magnitude);
  if (*change < 0) return fmt::format("↓{:.1f}%", magnitude);
  return "→0%";
}

// Works on the unrounded change too, so two rows with the same arrow text can differ in lamp: -10
// and -10.01 both show "↓10.0%", but the first is yellow and the second red.
std::string briefLamp(std::optional<double> change) {
  if (!change) return "⚪";
  if (*change > 0) return "🟢";
  if (*change < -10) return "🔴";
  return "🟡";
}

std::string briefBuildKPITable(const jsonstrict::Value* advisor) {
  if (advisor == nullptr || !advisor->is_object()) return {};
  const jsonstrict::Value* rival = jsonstrict::Member(*advisor, "rival");
  // A rival or cycleCrc of the wrong type is handled as if absent: the rows remain and the columns
  // it would fill show "-".
  if (rival != nullptr && !rival->is_object()) rival = nullptr;
  const jsonstrict::Value* cycle = jsonstrict::Member(*advisor, "cycleCrc");
  if (cycle != nullptr && !cycle->is_object()) cycle = nullptr;

  std::vector<std::string> lines;
  for (const AbmetricsRow& row : kAbmetricsRows) {
    const jsonstrict::Value* value = jsonstrict::Member(*advisor, row.key);
    // Only absent and null metrics drop their row. A value that is present but not numeric, such
    // as true, keeps the row and shows "-".
    if (!abmetricsNonNull(value)) continue;
    const bool percent = row.format == AbmetricsFormat::Percent;
    const bool dollar = row.format == AbmetricsFormat::Dollar;
    std::string avg = "-";
    std::string good = "-";
    if (rival != nullptr) {
      const jsonstrict::Value* entry = jsonstrict::Member(*rival, row.key);
      if (entry != nullptr && entry->is_object()) {
        // Rival figures use the row's own format, so a seCtr average of 0.02 reads "2.0%" beside
        // the store's percent.
        avg = briefFmtNum(jsonstrict::Member(*entry, "RivalAvg"), percent, dollar);
        good = briefFmtNum(jsonstrict::Member(*entry, "RivalGood"), percent, dollar);
      }
    }
    std::optional<double> change;
    if (cycle != nullptr) change = briefParsePercentageNumber(jsonstrict::Member(*cycle, row.key));
    lines.push_back(fmt::format("| {} | {} | {} | {} | {} | {} |", row.label, briefFmtNum(value, percent, dollar),
                                briefTrendArrow(change), avg, good, briefLamp(change)));
  }
  // This check comes before the note is built, so a statDate without metrics produces no output at
  // all.
  if (lines.empty()) return {};

  std::string out;
  const std::string statDate = briefText(jsonstrict::Member(*advisor, "statDate"));
  if (!statDate.empty()) {
    out += "\n📌 数据来源：数据罗盘-数据地图（自定义日期 " + statDate + "）。人数类按日累计未去重，比率类为日均值。\n";
  }
  out += "| 指标 | 数值 | 环比 | 同行均值 | 同行优秀 | 水位 |\n";
  out += "|------|------|------|---------|---------|------|";
  // The newline goes before each row, so the result ends without one and the caller decides what
  // follows.
  for (const std::string& line : lines) {
    out += '\n';
    out += line;
  }
  return out;
}

}  // namespace sellbox::app::analysisbrief
