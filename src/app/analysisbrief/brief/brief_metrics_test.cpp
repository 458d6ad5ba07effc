/*
 * Checks the number readers, the formats and the metric table against exact strings. Small JSON
 * texts are decoded into values and passed by pointer, the way the functions receive them in use.
 * The format and change tests run lists of cases and attach the JSON input to a failure, while the
 * table test compares whole outputs, so a change to any label, separator or line break shows up
 * there.
 */
#include "app/analysisbrief/brief/brief_metrics.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace sellbox::app::analysisbrief {
namespace {

// The text must be valid JSON, since the decoded result is dereferenced straight away.
jsonstrict::Value abfmt1MetricsJSON(const std::string& text) { return *jsonstrict::Decode(text); }

TEST(Abfmt1BriefMetrics, FmtNumFormats) {
  struct Case {
    const char* json;
    bool percent;
    bool dollar;
    const char* want;
  };
  // The pairs sit on either side of each rule: 0.0345 is scaled and 3.45 is not, 1 is the first
  // unscaled percent, and 2000000000 is whole but too large for the plain digit form.
  const Case cases[] = {
      {"0.0345", true, false, "3.5%"},       {"3.45", true, false, "3.5%"},
      {"\"3.45%\"", true, false, "3.5%"},    {"1", true, false, "1.0%"},
      {"-0.05", true, false, "-5.0%"},       {"0.5", false, true, "$0.5000"},
      {"1234.5", false, true, "$1234.50"},   {"0", false, true, "$0.0000"},
      {"\"abc\"", false, true, "-"},         {"1234", false, false, "1234"},
      {"1234.5", false, false, "1234.50"},   {"2000000000", false, false, "2000000000.00"},
      {"true", false, false, "-"},           {"\"1,234\"", false, false, "1"},
      {"\" 12.5kg \"", false, false, "12.50"}, {"0.5", true, true, "$0.5000"},
      {"null", false, false, "-"},           {"[1]", false, false, "-"},
  };
  for (const Case& c : cases) {
    const jsonstrict::Value v = abfmt1MetricsJSON(c.json);
    EXPECT_EQ(briefFmtNum(&v, c.percent, c.dollar), c.want) << c.json;
  }
  EXPECT_EQ(briefFmtNum(nullptr, false, false), "-");
}

// Each input stops the scan at a different point: after a full exponent, after a plus sign, at a
// point or an "e" with no digit behind it, or before any digit.
TEST(Abfmt1BriefMetrics, ParseFloatPrefixes) {
  EXPECT_EQ(briefParseFloat("  -1.5e3xyz"), -1500.0);
  EXPECT_EQ(briefParseFloat("+7"), 7.0);
  EXPECT_EQ(briefParseFloat("12.abc"), 12.0);
  EXPECT_EQ(briefParseFloat("3e"), 3.0);
  EXPECT_EQ(briefParseFloat("abc"), std::nullopt);
  EXPECT_EQ(briefParseFloat("   "), std::nullopt);
  EXPECT_EQ(briefParseFloat("-"), std::nullopt);
}

TEST(Abfmt1BriefMetrics, ChangeArrowAndLamp) {
  struct Case {
    const char* json;
    const char* arrow;
    const char* lamp;
  };
  // Arrow and lamp are checked from the same parsed change. -10 and -10.01 share an arrow but not
  // a lamp, and 0.25 pins rounding of halves away from zero.
  const Case cases[] = {
      {"\"+12.345%\"", "↑12.3%", "🟢"}, {"-10", "↓10.0%", "🟡"},  {"-10.01", "↓10.0%", "🔴"},
      {"0.04", "↑0.0%", "🟢"},          {"0", "→0%", "🟡"},       {"null", "-", "⚪"},
      {"\"<nil>\"", "-", "⚪"},         {"\"  \"", "-", "⚪"},    {"0.25", "↑0.3%", "🟢"},
      {"-3.5", "↓3.5%", "🟡"},
  };
  for (const Case& c : cases) {
    const jsonstrict::Value v = abfmt1MetricsJSON(c.json);
    const auto change = briefParsePercentageNumber(&v);
    EXPECT_EQ(briefTrendArrow(change), c.arrow) << c.json;
    EXPECT_EQ(briefLamp(change), c.lamp) << c.json;
  }
  EXPECT_EQ(briefParsePercentageNumber(nullptr), std::nullopt);
}

// The input mixes usable and unusable members. The null pvCnt loses its row, abCnt true keeps one
// with dashes, and the rival value 5 for sucOrdAmt is not an object, so both of its rival cells
// are "-". The rows follow the fixed metric order, with seCtr ahead of uvCnt.
TEST(Abfmt1BriefMetrics, KPITableRowsRivalsAndNote) {
  const jsonstrict::Value advisor = abfmt1MetricsJSON(R"({
    "statDate": "2026-12-01",
    "uvCnt": 1234, "seCtr": 0.0345, "sucOrdAmt": 0.5, "pvCnt": null, "abCnt": true,
    "rival": {"uvCnt": {"RivalAvg": 1000, "RivalGood": 3000}, "seCtr": {"RivalAvg": 0.02}, "sucOrdAmt": 5},
    "cycleCrc": {"uvCnt": "+12.345%", "seCtr": -10.01}
  })");
  const std::string want =
      "\n📌 数据来源：数据罗盘-数据地图（自定义日期 2026-12-01）。人数类按日累计未去重，比率类为日均值。\n"
      "| 指标 | 数值 | 环比 | 同行均值 | 同行优秀 | 水位 |\n"
      "|------|------|------|---------|---------|------|\n"
      "| 搜索点击率 | 3.5% | ↓10.0% | 2.0% | - | 🔴 |\n"
      "| 店铺访问人数 | 1234 | ↑12.3% | 1000 | 3000 | 🟢 |\n"
      "| 商机人数 | - | - | - | - | ⚪ |\n"
      "| 安付订单金额 | $0.5000 | - | - | - | ⚪ |";
  EXPECT_EQ(briefBuildKPITable(&advisor), want);

  // With no statDate the output starts directly at the table header, without the leading newline,
  // and the text cycleCrc leaves the change empty.
  const jsonstrict::Value noNote = abfmt1MetricsJSON(R"({"fbUv": 3, "cycleCrc": "x"})");
  EXPECT_EQ(briefBuildKPITable(&noNote),
            "| 指标 | 数值 | 环比 | 同行均值 | 同行优秀 | 水位 |\n"
            "|------|------|------|---------|---------|------|\n"
            "| 询盘人数 | 3 | - | - | - | ⚪ |");

  // A date alone must not produce a note or an empty table.
  const jsonstrict::Value onlyDate = abfmt1MetricsJSON(R"({"statDate": "2026-12-01", "uvCnt": null})");
  EXPECT_EQ(briefBuildKPITable(&onlyDate), "");
  const jsonstrict::Value notObject = abfmt1MetricsJSON("[1]");
  EXPECT_EQ(briefBuildKPITable(&notObject), "");
  EXPECT_EQ(briefBuildKPITable(nullptr), "");
}

}  // namespace
}  // namespace sellbox::app::analysisbrief
