// Pins the traffic and service sections of the brief: channel aggregation and trends, country ranking, shares,
// ties and long tail, the reconciliation of region totals, service values, trends and account rows, and each
// section's exact Markdown. Inputs are inline JSON with values as texts, numbers, "-", "N/A" and thousands
// separators, as the sources give them.
#include "app/analysisbrief/brief/brief_sections_b.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jsonstrict/test_support.hpp"

namespace sellbox::app::analysisbrief {
namespace {

using jsonstrict::testing::MustDecode;

using Abfmt2TJSON = jsonstrict::Value;

// Collects pointers into the caller's list rather than copies, so the decoded value has to outlive
// the vector and whatever reads through it. That is why the tests hold each decoded document in a
// named local instead of passing a temporary. Anything but an array yields an empty vector.
std::vector<const Abfmt2TJSON*> abfmt2Elems(const Abfmt2TJSON& list) {
  std::vector<const Abfmt2TJSON*> out;
  if (list.is_array()) {
    for (const auto& e : list) out.push_back(&e);
  }
  return out;
}

// Flattens the aggregate into one line per row, so a single string comparison pins row order, row
// count, the closing total row and the fields together. The rate is fixed to four decimals to keep
// the expected text stable: 9 business contacts over 130 visitors reads 0.0692.
std::string abfmt2ChannelRows(const BriefChannelAggregate& agg) {
  std::string out;
  for (const auto& r : agg.rows) {
    out += fmt::format("{}|{}|{}|{}|{}|{:.4f}|{}\n", r.channelType, r.detailUv, r.qkUv, r.fbUv, r.busCnt, r.uvAbRate,
                       r.cycleCrc);
  }
  return out;
}

// Same idea for countries. The three shares are printed as they come because they already carry
// their percent sign, while counts print in shortest form, so 10 stays "10" and 1.5 stays "1.5".
std::string abfmt2CountryRows(const std::vector<BriefCountryOutRow>& rows) {
  std::string out;
  for (const auto& r : rows) {
    out += fmt::format("{}|{}|{}|{}|{}|{}|{}\n", r.countryName, r.impsCnt, r.impsRate, r.uv, r.uvRate, r.busCnt,
                       r.busRate);
  }
  return out;
}

// The change is measured against the previous value and rounded to one decimal: 1 after 3 is -2/3,
// hence "↓66.7%". A previous value of zero leaves nothing to divide by, so a positive current
// value reads "新增" and zero or less reads "-". With comparison switched off the result is "-"
// whatever the numbers are.
TEST(Abfmt2ChannelTest, ComparisonTrend) {
  struct Case {
    bool enabled;
    double current, previous;
    const char* want;
  } cases[] = {
      {false, 120, 100, "-"},   {true, 120, 100, "↑20.0%"}, {true, 100, 100, "→0%"}, {true, 80, 100, "↓20.0%"},
      {true, 120, 0, "新增"},   {true, 0, 0, "-"},          {true, -5, 0, "-"},      {true, 1, 3, "↓66.7%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(briefComparisonTrend(c.enabled, c.current, c.previous), c.want) << c.current << " vs " << c.previous;
  }
}

// In the first case 搜索 adds up to 100+20=120 visitors and 4+2=6 business contacts, a rate of 0.05.
// The total trend compares 130 with 150: the vanished channel 旧 gets no row of its own, yet its 50
// visitors count in the previous total, giving -20/150 or "↓13.3%". Rows run from most visitors to
// fewest, with 合计 last.
TEST(Abfmt2ChannelTest, AggregateRowsAndTotals) {
  struct Case {
    const char* current;
    const char* previous;
    bool comparison;
    const char* rows;
    double totalUV, totalBus;
    const char* totalCrc;
  } cases[] = {
      // Days of one channel add up; a visitor-less channel with business stays;
      // an all-zero one and a blank type are dropped; new channels are "新增".
      {R"([{"channelType":"搜索","detailUv":100,"qkUv":3,"fbUv":2},{"channelType":"搜索","detailUv":"20","qkUv":"1"},
          {"channelType":"直接","detailUv":0,"qkUv":3,"fbUv":0},{"channelType":"空","detailUv":0,"qkUv":0,"fbUv":"x"},
          {"channelType":"","detailUv":50},{"detailUv":50},{"channelType":"新","detailUv":10}])",
       R"([{"channelType":"搜索","detailUv":100},{"channelType":"旧","detailUv":50}])", true,
       "搜索|120|4|2|6|0.0500|↑20.0%\n新|10|0|0|0|0.0000|新增\n直接|0|3|0|3|0.0000|-\n合计|130|7|2|9|0.0692|↓13.3%\n",
       130, 9, "↓13.3%"},
      // No comparison: every trend is "-".
      {R"([{"channelType":"A","detailUv":5,"fbUv":1}])", "[]", false, "A|5|0|1|1|0.2000|-\n合计|5|0|1|1|0.2000|-\n", 5,
       1, "-"},
      // Equal previous and current.
      {R"([{"channelType":"A","detailUv":100}])", R"([{"channelType":"A","detailUv":100}])", true,
       "A|100|0|0|0|0.0000|→0%\n合计|100|0|0|0|0.0000|→0%\n", 100, 0, "→0%"},
      // Everything dropped: no rows, zero totals, trend of the totals only.
      {R"([{"channelType":"A","detailUv":0}])", R"([{"channelType":"A","detailUv":100}])", true, "", 0, 0, "↓100.0%"},
  };
  for (const auto& c : cases) {
    // Both documents stay alive through the checks below, since the aggregation receives only
    // pointers into them.
    const auto cur = MustDecode(c.current);
    const auto prev = MustDecode(c.previous);
    const auto agg = briefAggregateChannels(abfmt2Elems(cur), abfmt2Elems(prev), c.comparison);
    EXPECT_EQ(abfmt2ChannelRows(agg), c.rows) << c.current;
    // Totals are checked apart from the rows because they are filled even when no row survives, as
    // in the last case.
    EXPECT_EQ(agg.totals.totalUV, c.totalUV) << c.current;
    EXPECT_EQ(agg.totals.totalBus, c.totalBus) << c.current;
    EXPECT_EQ(agg.totals.totalCycleCrc, c.totalCrc) << c.current;
  }
}

// The inputs are sized for easy shares: visitors 12+11+...+1 make 78, and 22 more from 其他 bring
// the total to 100; impressions are 12 times 10, so each country has 10/120 or 8.3%.
TEST(Abfmt2RegionTest, RankingSharesAndLongTail) {
  // Twelve ranked countries plus "其他"; values as texts, numbers, "-",
  // "N/A" and a thousands separator (the last three add nothing).
  Abfmt2TJSON uv = Abfmt2TJSON::array();
  Abfmt2TJSON imps = Abfmt2TJSON::array();
  Abfmt2TJSON bus = Abfmt2TJSON::array();
  for (int i = 1; i <= 12; ++i) {
    const std::string name = fmt::format("c{:02}", i);
    // Visitors go in as text and impressions below as numbers, so both forms pass through the same
    // reader. The values fall from 12 to 1, which fixes the ranking as c01 to c12.
    uv.push_back({{"countryName", name}, {"countryUv", fmt::format("{}", 13 - i)}});
    imps.push_back({{"countryName", name}, {"countryUv", 10}});
  }
  // With 22 visitors this entry would lead the table if it were ranked. It has to raise the total
  // used for the shares without taking one of the ten places.
  uv.push_back({{"countryName", "其他"}, {"countryUv", 22}});
  uv.push_back({{"countryName", "c12"}, {"countryUv", "-"}});
  uv.push_back({{"countryName", "c12"}, {"countryUv", "1,234"}});
  uv.push_back({{"countryName", "c12"}, {"countryUv", "N/A"}});
  // c11 ranks just below the tenth place, so its business can show up only in the long tail.
  bus.push_back({{"countryName", "c11"}, {"countryUv", "2"}});
  bus.push_back({{"countryName", "c01"}, {"countryUv", 1.5}});
  // A blank country name is dropped altogether: its 9 is missing from the business total, which
  // stays at 2+1.5+1=4.5.
  bus.push_back({{"countryName", ""}, {"countryUv", 9}});
  // Present only in the business list: ranked with zero impressions and UV.
  bus.push_back({{"countryName", "z-only"}, {"countryUv", 1}});

  const auto agg = briefAggregateRegion(abfmt2Elems(imps), abfmt2Elems(uv), abfmt2Elems(bus), nullptr);
  EXPECT_EQ(abfmt2CountryRows(agg.rows),
            "c01|10|8.3%|12|12.0%|1.5|33.3%\n"
            "c02|10|8.3%|11|11.0%|0|0.0%\n"
            "c03|10|8.3%|10|10.0%|0|0.0%\n"
            "c04|10|8.3%|9|9.0%|0|0.0%\n"
            "c05|10|8.3%|8|8.0%|0|0.0%\n"
            "c06|10|8.3%|7|7.0%|0|0.0%\n"
            "c07|10|8.3%|6|6.0%|0|0.0%\n"
            "c08|10|8.3%|5|5.0%|0|0.0%\n"
            "c09|10|8.3%|4|4.0%|0|0.0%\n"
            "c10|10|8.3%|3|3.0%|0|0.0%\n");
  // Countries outside the ten rows are kept here only if they have business, so c12 is left out.
  // Shares still use the full business total: 2/4.5 is 44.4% and 1/4.5 is 22.2%.
  EXPECT_EQ(abfmt2CountryRows(agg.totals.longTailBusiness),
            "c11|10|8.3%|2|2.0%|2|44.4%\n"
            "z-only|0|0.0%|0|0.0%|1|22.2%\n");
  // Exact comparison of the totals works because sums of small whole numbers and halves have no
  // rounding error in a double.
  EXPECT_EQ(agg.totals.totalImps, 120);
  EXPECT_EQ(agg.totals.totalUV, 100);
  EXPECT_EQ(agg.totals.totalBus, 4.5);
  // Without a store summary there is nothing to reconcile against, so the expected figures must be
  // absent rather than zero.
  EXPECT_FALSE(agg.totals.expectedImps.has_value());
  EXPECT_FALSE(agg.totals.expectedUV.has_value());
}

// e leads with 2 visitors while the others tie at 1. Then d wins with 6 impressions, and a and b
// tie at 5 and fall back to the name, although the input lists b first. c comes last: its business
// contact does not lift it past countries with impressions, because impressions are compared
// earlier.
TEST(Abfmt2RegionTest, TiesGoByImpressionsBusinessThenName) {
  const auto imps = MustDecode(R"([{"countryName":"b","countryUv":5},{"countryName":"a","countryUv":5},
      {"countryName":"d","countryUv":6}])");
  const auto uv = MustDecode(R"([{"countryName":"a","countryUv":1},{"countryName":"b","countryUv":1},
      {"countryName":"c","countryUv":1},{"countryName":"d","countryUv":1},{"countryName":"e","countryUv":2}])");
  const auto bus = MustDecode(R"([{"countryName":"c","countryUv":1}])");
  const auto agg = briefAggregateRegion(abfmt2Elems(imps), abfmt2Elems(uv), abfmt2Elems(bus), nullptr);
  std::string order;
  for (const auto& r : agg.rows) order += r.countryName;
  EXPECT_EQ(order, "edabc");
}

// Visitors may differ from the store summary by up to about a tenth: 1090 against 1000 is 9.0% and
// matches, 1101 is 10.1% and does not. Impressions have no such margin, so 2001 against 2000
// fails. An expected zero counts as 100% off unless the actual value is zero too, and a null
// summary field is treated like a missing one.
TEST(Abfmt2RegionTest, Reconciliation) {
  struct Case {
    const char* summary;
    double uv, imps;
    const char* want;  // expectedImps/impsMatched/expectedUV/uvDiffRate/uvMatched, "none" when absent
  } cases[] = {
      {R"({"uvCnt":1000})", 1090, 0, "none/none/1000/9.0/true"},
      {R"({"uvCnt":"1000"})", 1101, 0, "none/none/1000/10.1/false"},
      {R"({"uvCnt":0})", 5, 0, "none/none/0/100.0/false"},
      {R"({"uvCnt":0})", 0, 0, "none/none/0/0.0/true"},
      {R"({"seImpsCnt":2000,"uvCnt":null})", 0, 2000, "2000/true/none/none/none"},
      {R"({"seImpsCnt":"2000"})", 0, 2001, "2000/false/none/none/none"},
      {R"({})", 3, 3, "none/none/none/none/none"},
  };
  // One generic lambda renders optionals of different types. The format string arrives as an
  // argument, so it needs fmt::runtime to get past the compile-time check. Booleans print as true
  // or false, which keeps "absent" distinct from "not matched".
  const auto opt = [](const auto& o, const char* f) { return o ? fmt::format(fmt::runtime(f), *o) : "none"; };
  for (const auto& c : cases) {
    const auto summary = MustDecode(c.summary);
    // The outer braces hold the array's elements and the inner ones the key-value pairs of a
    // single object, so each dimension has one country and its value is also the total.
    const Abfmt2TJSON uv = Abfmt2TJSON::array({{{"countryName", "x"}, {"countryUv", c.uv}}});
    const Abfmt2TJSON imps = Abfmt2TJSON::array({{{"countryName", "x"}, {"countryUv", c.imps}}});
    const auto t = briefAggregateRegion(abfmt2Elems(imps), abfmt2Elems(uv), {}, &summary).totals;
    EXPECT_EQ(fmt::format("{}/{}/{}/{}/{}", opt(t.expectedImps, "{}"), opt(t.impsMatched, "{}"),
                          opt(t.expectedUV, "{}"), opt(t.uvDiffRate, "{:.1f}"), opt(t.uvMatched, "{}")),
              c.want)
        << c.summary << " uv " << c.uv;
  }
}

// Ends with a line break so that expected rows can be appended directly.
constexpr const char* abfmt2CountryHeader =
    "| 国家/地区 | 曝光人数 | 曝光占比 | 进店人数(UV) | UV占比 | 商机人数 | 商机占比 |\n"
    "|----------|---------|---------|-------------|--------|---------|---------|\n";
// Starts with two line breaks because the text before it, a table row or the reconciliation line,
// ends without one.
constexpr const char* abfmt2Caliber =
    "\n\n口径说明：曝光人数=搜索曝光买家（comp_imps_cnt）；进店人数=店铺访客（shop_uv）；商机人数=全站商机（total_bus_cnt）";

// An absent or null source reads "接口不可用", while one that is there but yields no rows reads "暂无";
// with neither channel nor region data the section is empty, even with an advisor. Channel totals
// are 120+5+0=125 visitors against 100 before, so "↑25.0%", and 9/125 is 7.2%. In the
// visitors-only case 1500 against 1000 is 50% off and triggers the warning; 100 against 95 is 5.3%
// and only shows in the check line.
TEST(Abfmt2TrafficTest, SectionMarkdown) {
  struct Case {
    const char* input;
    // Owned text rather than a literal pointer, since several expectations are joined from the
    // shared header and caliber pieces at run time.
    std::string want;
  } cases[] = {
      {R"({"channel":null,"region_uv":null,"advisor":{"uvCnt":1}})", ""},
      {R"({"channel":[]})",
       "## 流量结构分析\n### 渠道流量分布\n暂无渠道分布数据\n\n### 买家地域分布 Top10\n买家地域数据接口不可用"},
      {R"({"channel":{"a":1},"region_bus":[{"countryName":"其他","countryUv":3},{"countryName":"  ","countryUv":1},"x"]})",
       "## 流量结构分析\n### 渠道流量分布\n暂无渠道分布数据\n\n### 买家地域分布 Top10\n暂无买家地域数据"},
      // Channel table: the source's own "合计" is bold too; a zero rate shows "-".
      {R"({"channel":[{"channelType":"搜索","detailUv":100,"qkUv":3,"fbUv":2},{"channelType":"搜索","detailUv":20,"qkUv":1},
          {"channelType":"直接访问","detailUv":0,"qkUv":3},{"channelType":"合计","detailUv":5},"junk"],
          "channel_prev":[{"channelType":"搜索","detailUv":100}]})",
       "## 流量结构分析\n### 渠道流量分布\n\n"
       "| 渠道 | 访客数(UV) | 环比 | QK咨询人数 | 询盘人数 | 商机数 | 商机转化率 |\n"
       "|------|-----------|------|-----------|---------|--------|-----------|\n"
       "| 搜索 | 120 | ↑20.0% | 4 | 2 | 6 | 5.0% |\n"
       "| **合计** | **5** | **新增** | **0** | **0** | **0** | **-** |\n"
       "| 直接访问 | 0 | - | 3 | 0 | 3 | - |\n"
       "| **合计** | **125** | **↑25.0%** | **7** | **2** | **9** | **7.2%** |\n"
       "\n渠道合计：访客125，商机9\n"
       "\n### 买家地域分布 Top10\n买家地域数据接口不可用"},
      // Only visitors: missing dimensions named, their cells "-", the caliber
      // warning before the visitor check.
      {R"({"region_uv":[{"countryName":"美国","countryUv":"1200"},{"countryName":"其他","countryUv":300},
          {"countryName":"法国","countryUv":"-"},{"countryName":"德国","countryUv":"1,234"}],
          "region_imps":null,"advisor":{"uvCnt":1000,"seImpsCnt":5}})",
       std::string("## 流量结构分析\n### 渠道流量分布\n渠道数据接口不可用\n\n### 买家地域分布 Top10\n\n"
                   "数据缺失提示：搜索曝光、商机维度接口不可用，对应列以 - 展示。\n") +
           abfmt2CountryHeader +
           "| 美国 | - | - | 1200 | 80.0% | - | - |\n"
           "| 德国 | - | - | 0 | 0.0% | - | - |\n"
           "| 法国 | - | - | 0 | 0.0% | - | - |\n"
           "\n口径提示：地域进店访客与店铺汇总差异超过 10%，请按不同数据口径解读。\n"
           "\n对账校验：进店访客 1500 / 店铺汇总 1000（差异 50.0%）" +
           abfmt2Caliber},
      // All three dimensions with matching totals; a non-object advisor gives
      // no check in the next case.
      {R"({"region_imps":[{"countryName":"美国","countryUv":80},{"countryName":"其他","countryUv":20}],
          "region_uv":[{"countryName":"美国","countryUv":"90"},{"countryName":"其他","countryUv":10}],
          "region_bus":[{"countryName":"美国","countryUv":3},{"countryName":"日本","countryUv":1}],
          "advisor":{"seImpsCnt":"100","uvCnt":95}})",
       std::string("## 流量结构分析\n### 渠道流量分布\n渠道数据接口不可用\n\n### 买家地域分布 Top10\n\n") +
           abfmt2CountryHeader +
           "| 美国 | 80 | 80.0% | 90 | 90.0% | 3 | 75.0% |\n"
           "| 日本 | 0 | 0.0% | 0 | 0.0% | 1 | 25.0% |\n"
           "\n对账校验：搜索曝光 100 / 店铺汇总 100（一致）；进店访客 100 / 店铺汇总 95（差异 5.3%）" +
           abfmt2Caliber},
      {R"({"region_imps":[{"countryName":"美国","countryUv":80}],"region_uv":[],"region_bus":[],"advisor":"x"})",
       std::string("## 流量结构分析\n### 渠道流量分布\n渠道数据接口不可用\n\n### 买家地域分布 Top10\n\n") +
           abfmt2CountryHeader + "| 美国 | 80 | 100.0% | 0 | 0.0% | 0 | 0.0% |" + abfmt2Caliber},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(briefBuildTrafficStructure(MustDecode(c.input)), c.want) << c.input;
  }
}

// The long tail follows the ranking, not the size of the business: c11 has 2 visitors and z none,
// so c11 comes first although z has 4 business contacts to its 2. c12 has zero business and is not
// named.
TEST(Abfmt2TrafficTest, LongTailLine) {
  Abfmt2TJSON uv = Abfmt2TJSON::array();
  Abfmt2TJSON bus = Abfmt2TJSON::array();
  for (int i = 1; i <= 12; ++i) uv.push_back({{"countryName", fmt::format("c{:02}", i)}, {"countryUv", 13 - i}});
  bus.push_back({{"countryName", "c11"}, {"countryUv", 2}});
  bus.push_back({{"countryName", "c12"}, {"countryUv", 0}});
  bus.push_back({{"countryName", "z"}, {"countryUv", 4}});
  // Impressions are left out on purpose to the table's view: their cells show "-", while business
  // is present and shows 0 for countries it does not list.
  const Abfmt2TJSON input = {{"region_uv", uv}, {"region_bus", bus}};
  const std::string md = briefBuildTrafficStructure(input);
  // The searched text runs from the tenth row to the start of the caliber note, which pins that
  // row as the last one and the blank lines around the long-tail line. Its share is 3 of 78
  // visitors, or 3.8%.
  EXPECT_NE(md.find("| c10 | - | - | 3 | 3.8% | 0 | 0.0% |\n\nTop10 外有商机国家：c11（商机2）、z（商机4）\n\n口径说明"),
            std::string::npos)
      << md;
  EXPECT_EQ(md.find("| c11 |"), std::string::npos);
}

// Percentages accept a fraction or a value already in percent, so 0.85 and 85 both give "85.0%".
// Hours drop their decimals only when whole. Text that is no number becomes "-" when a unit is
// asked for, but passes through unchanged when neither flag is set.
TEST(Abfmt2ServiceTest, ValueAndTrend) {
  struct ValueCase {
    const char* value;
    bool percentage, hours;
    const char* want;
  } values[] = {
      {"0.85", true, false, "85.0%"}, {"85", true, false, "85.0%"}, {"\"92%\"", true, false, "92.0%"},
      {"2", false, true, "2h"},       {"2.5", false, true, "2.50h"}, {"\"abc\"", false, true, "-"},
      {"null", false, true, "-"},     {"\"  \"", true, false, "-"},  {"\"x\"", false, false, "x"},
  };
  for (const auto& c : values) {
    const auto v = MustDecode(c.value);
    EXPECT_EQ(briefServiceValue(&v, c.percentage, c.hours), c.want) << c.value;
  }
  // A null pointer stands for a member the source does not have and reads the same as JSON null.
  EXPECT_EQ(briefServiceValue(nullptr, true, false), "-");

  // The flag says that a lower value is better, as for reply times: a rise is then marked 恶化 and a
  // fall 改善. Without the flag no verdict is added, and a change of zero gets none in either case.
  // The arrow carries the direction, so the number is shown without its sign.
  struct TrendCase {
    const char* change;
    bool lower;
    const char* want;
  } trends[] = {
      {"12.5", true, "↑12.5%（恶化）"}, {"-3", true, "↓3.0%（改善）"}, {"\"+3%\"", false, "↑3.0%"},
      {"-3", false, "↓3.0%"},           {"0", true, "→0%"},            {"null", true, "-"},
      {"\"abc\"", true, "-"},
  };
  for (const auto& c : trends) {
    const auto v = MustDecode(c.change);
    EXPECT_EQ(briefServiceTrend(&v, c.lower), c.want) << c.change;
  }
  EXPECT_EQ(briefServiceTrend(nullptr, true), "-");
}

// Runs the display reader and the number reader over the same value, because a cell may show text
// that counts as zero. "1,234" stays visible but adds 0, and "nan" is kept as text while its
// number is 0, so no NaN can reach a sum or a sort. Unit suffixes are stripped for the number even
// when stacked, as in "2h%".
TEST(Abfmt2ServiceTest, LooseReaders) {
  struct Case {
    const char* value;
    const char* cell;
    double number;
  } cases[] = {
      {"\" 95% \"", "95%", 95}, {"\"1.5h\"", "1.5h", 1.5}, {"\"2h%\"", "2h%", 2}, {"\"1,234\"", "1,234", 0},
      {"\"<nil>\"", "-", 0},    {"null", "-", 0},          {"0.25", "0.25", 0.25}, {"\"nan\"", "nan", 0},
  };
  for (const auto& c : cases) {
    const auto v = MustDecode(c.value);
    EXPECT_EQ(briefAccountCell(&v), c.cell) << c.value;
    EXPECT_EQ(briefLooseFloat(&v), c.number) << c.value;
  }
}

// All-accounts rows come first, then accounts by buyers received, highest first. A main account
// needs more than half of the denominator: 60 of 100 qualifies, 50 of 50+5+45+0 does not. In the
// last case s holds 40 of 100; measured against the earlier total of 1 it would have been flagged.
// Average time comes from replyAvgTime, and from avgReplyTime when that is null or missing.
TEST(Abfmt2ServiceTest, AccountRows) {
  struct Case {
    const char* accounts;
    const char* rows;  // name|replyRate|avgTime|fst5min|uvFbZqk|diagnosis per line
    // Accounts without any activity, which are left out of the rows. An account with no buyers but
    // a reply rate or time, like w, is not idle.
    std::size_t idle;
  } cases[] = {
      {R"([{"fullName":"a","replyRate":0.9,"uvFbZqk":30},{"fullName":"全部账号","replyRate":"95%","uvFbZqk":100},
          {"fullName":"b","replyRate":0.8,"uvFbZqk":60,"fst5minReplyRate30d":0.5},{"fullName":"c","replyRate":1,"uvFbZqk":10}])",
       "全部账号|95%|-|-|100|-\nb|0.8|-|0.5|60|主力账号\na|0.9|-|-|30|-\nc|1|-|-|10|-\n", 0},
      // Without a total row the accounts' sum is the denominator; exactly half
      // is no main account; equal receptions keep input order.
      {R"([{"fullName":"x","replyRate":1,"uvFbZqk":50},{"fullName":"y","replyRate":"0%","uvFbZqk":"5"},
          {"fullName":"z","replyRate":1,"uvFbZqk":45},{"fullName":"w","replyRate":1,"uvFbZqk":0,"avgReplyTime":2}])",
       "x|1|-|-|50|-\nz|1|-|-|45|-\ny|0%|-|-|5|有接待零回复\nw|1|2|-|0|-\n", 0},
      {R"([{"fullName":"m","replyRate":0,"uvFbZqk":60},{"fullName":"n","replyRate":1,"uvFbZqk":40}])",
       "m|0|-|-|60|有接待零回复、主力账号\nn|1|-|-|40|-\n", 0},
      // Idle accounts are only counted; blank names and non-objects vanish.
      {R"([{"fullName":"i1"},{"fullName":"i2","replyRate":"0","uvFbZqk":0,"avgReplyTime":"0h","fst5minReplyRate30d":""},
          {"fullName":" ","uvFbZqk":9},{"fullName":"i3","replyRate":null},7])",
       "", 3},
      {R"([{"fullName":"  p  ","replyAvgTime":null,"avgReplyTime":1.5,"replyRate":1,"uvFbZqk":2},
          {"fullName":"q","replyAvgTime":"3h","avgReplyTime":1.5,"replyRate":1,"uvFbZqk":2}])",
       "p|1|1.5|-|2|-\nq|1|3h|-|2|-\n", 0},
      // A later all-accounts row replaces an earlier one as the denominator.
      {R"([{"fullName":"全部","replyRate":1,"uvFbZqk":1},{"fullName":"全部账号","replyRate":1,"uvFbZqk":100},
          {"fullName":"s","replyRate":1,"uvFbZqk":40}])",
       "全部账号|1|-|-|100|-\n全部|1|-|-|1|-\ns|1|-|-|40|-\n", 0},
  };
  for (const auto& c : cases) {
    const auto list = MustDecode(c.accounts);
    const auto got = briefPrepareAccountServiceRows(abfmt2Elems(list));
    // Joined into one string so that an extra, missing or reordered row shows in a single
    // comparison.
    std::string rows;
    for (const auto& r : got.rows) {
      rows += fmt::format("{}|{}|{}|{}|{}|{}\n", r.name, r.replyRate, r.avgTime, r.fst5min, r.uvFbZqk, r.diagnosis);
    }
    EXPECT_EQ(rows, c.rows) << c.accounts;
    EXPECT_EQ(got.idleCount, c.idle) << c.accounts;
  }
}

// A non-null advisor of the wrong type still gets the metrics table, filled with "-"; only an
// absent or null one reads as unavailable. Rival values take the unit of their row, so 3 becomes
// "3h" and 0.8 "80.0%". In the last case one active account holds 5 of 5 buyers, so it is both a
// zero replier and the main account, and the idle one is folded into the closing count row.
TEST(Abfmt2ServiceTest, SectionMarkdown) {
  const std::string metricsHead =
      "## 服务能力评估\n### 沟通服务核心指标\n\n| 指标 | 数值 | 环比 | 同行均值 | 同行优秀 |\n"
      "|------|------|------|---------|---------|\n";
  // Opens with line breaks because the metrics part before it ends without one, whether that is a
  // table row or the unavailable notice.
  const std::string accountsHead =
      "\n\n### 分账号服务表现\n\n| 账号 | 回复率 | 平均回复时长 | 极速回复率 | 接待买家数 | 诊断 |\n"
      "|------|--------|-------------|------------|------------|------|\n";
  struct Case {
    const char* input;
    std::string want;
  } cases[] = {
      {R"({"advisor":null,"account_summary":null})", ""},
      // The 5-minute rate never shows rival values.
      {R"({"advisor":{"avgReplyTime30d":2.5,"fst5minReplyRate30d":0.85,"fstReplyRate30d":"92%",
          "cycleCrc":{"avgReplyTime30d":12.5,"fst5minReplyRate30d":"-3","fstReplyRate30d":"+3%"},
          "rival":{"avgReplyTime30d":{"RivalAvg":3,"RivalGood":1.2},"fst5minReplyRate30d":{"RivalAvg":0.5,"RivalGood":0.9},
                   "fstReplyRate30d":{"RivalAvg":0.8}}}})",
       metricsHead +
           "| 平均回复时长 | 2.50h | ↑12.5%（恶化） | 3h | 1.20h |\n"
           "| 极速回复率(5min) | 85.0% | ↓3.0% | - | - |\n"
           "| 首次回复率 | 92.0% | ↑3.0% | 80.0% | - |\n"
           "\n### 分账号服务表现\n分账号服务数据接口不可用"},
      {R"({"advisor":"x","account_summary":[{"fullName":"a"},{"fullName":"b","uvFbZqk":"0"}]})",
       metricsHead +
           "| 平均回复时长 | - | - | - | - |\n| 极速回复率(5min) | - | - | - | - |\n| 首次回复率 | - | - | - | - |" +
           accountsHead + "| 其余子账号（本周无接待） | - | - | - | 0 | 共2个账号 |"},
      {R"({"account_summary":[]})",
       "## 服务能力评估\n### 沟通服务核心指标\n数据罗盘店铺汇总接口不可用\n\n### 分账号服务表现\n暂无分账号服务数据"},
      {R"({"account_summary":{"fullName":"a","uvFbZqk":3}})",
       "## 服务能力评估\n### 沟通服务核心指标\n数据罗盘店铺汇总接口不可用\n\n### 分账号服务表现\n暂无分账号服务数据"},
      {R"({"account_summary":[{"fullName":"a","replyRate":"0","uvFbZqk":5},{"fullName":"idle"}]})",
       std::string("## 服务能力评估\n### 沟通服务核心指标\n数据罗盘店铺汇总接口不可用") + accountsHead +
           "| a | 0 | - | - | 5 | 有接待零回复、主力账号 |\n| 其余子账号（本周无接待） | - | - | - | 0 | 共1个账号 |"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(briefBuildServiceCapability(MustDecode(c.input)), c.want) << c.input;
  }
}

}  // namespace
}  // namespace sellbox::app::analysisbrief
