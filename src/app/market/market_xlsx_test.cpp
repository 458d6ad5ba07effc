/*
 * Checks the two sheet builders on small inline reports and the report reader on files written to
 * a temporary directory. The cases centre on fallbacks: which alias wins, what becomes "-", which
 * sheets are left out and which error a bad input gets. Cells are compared as JSON text, so a
 * quoted value means a string cell and a bare one a number.
 */
#include "app/market/market_xlsx.hpp"

#include <gtest/gtest.h>

#include "app/market/market_test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::market {
namespace {

std::vector<std::string> headersOf(const xlsx::SheetConfig& sheet) {
  std::vector<std::string> out;
  for (const auto& h : sheet.Headers) out.push_back(h.get<std::string>());
  return out;
}

TEST(MarketXlsxTest, MarketSheetsPickTheirCells) {
  // The blank "name" makes the first row fall back to "indicator". The empty country list and the
  // buyer_profile that is a string both lose their sheet, which leaves two.
  const MJ report = mj(R"({
      "market_overview": [{"name": " ", "indicator": "CTR", "value": 12.50, "rank": "$12.50"},
                          {"metric": "m", "value": "   "}],
      "top_products": [{"title": "t", "price": 3}, 7],
      "country_demand": [],
      "buyer_profile": "not a list"})");
  const std::vector<xlsx::SheetConfig> sheets = buildXlsxSheets(report);
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(sheets[0].Name, "行业大盘");
  EXPECT_TRUE(sheets[0].FreezePanes);
  EXPECT_EQ(mtext(sheets[0].Rows[0][0]), R"("CTR")");
  EXPECT_EQ(mtext(sheets[0].Rows[0][1]), "12.50");
  EXPECT_EQ(mtext(sheets[0].Rows[0][2]), R"("$12.50")");
  EXPECT_EQ(mtext(sheets[0].Rows[1][1]), R"("-")");
  EXPECT_EQ(sheets[1].Name, "商品排行");
  // The element 7 is no object, so every key lookup fails, yet it keeps its row and its position
  // 2.
  EXPECT_EQ(mtext(sheets[1].Rows[1]), R"([2,"-","-","-","-","-"])");
  EXPECT_TRUE(buildXlsxSheets(mj(R"({"top_products": []})")).empty());
}

TEST(MarketXlsxTest, BlueOceanHeadersFollowTheModel) {
  const std::string svgf = "S（供需缺口）";
  const std::string dcgf = "D（需求强度）";
  // Covers a name that needs trimming and lowercasing, a blank one, a missing one and the default
  // spelled out.
  for (const auto& [text, third] : std::vector<std::pair<std::string, std::string>>{
           {R"({"score_model": " SVGF "})", svgf}, {R"({"score_model": ""})", dcgf}, {R"({})", dcgf},
           {R"({"score_model": "dcgf"})", dcgf}}) {
    const auto sheets = blueOceanBuildXlsxSheets(mj(text));
    ASSERT_EQ(sheets.size(), 4u);
    EXPECT_EQ(headersOf(sheets[0])[2], third) << text;
  }
  // "s" is no known key, so the third cell comes from supplyNeedsRate, and the null "g" turns into
  // "-".
  const auto sheets = blueOceanBuildXlsxSheets(mj(R"({"score_model": "svgf", "opportunities": [
      {"sceneNameCn": "灯", "s": 5, "supplyNeedsRate": 3.2, "busProdRate": 0.02, "g": null, "f": 3, "total": 4.73,
       "label": "🟢 高潜力蓝海"}],
      "recommended_products": [{"name": "p", "price": 9.5}], "listing_strategy": [{"direction": "d"}]})"));
  EXPECT_EQ(mtext(sheets[0].Rows[0]), R"([1,"灯",3.2,0.02,"-",3,4.73,"🟢 高潜力蓝海"])");
  // Price is a text column in this sheet, hence the quotes.
  EXPECT_EQ(mtext(sheets[2].Rows[0][3]), R"("9.5")");
  EXPECT_EQ(headersOf(sheets[3])[0], "方向");
  EXPECT_EQ(sheets[3].Rows[0].size(), 6u);
}

TEST(MarketXlsxTest, ReadingTheReport) {
  strutil::ScopedTempDir dir;
  const auto path = [&](const char* name, const char* text) {
    strutil::WriteTestFile(dir.path() / name, text);
    return (dir.path() / name).string();
  };
  // Words after the first JSON value don't make the read fail.
  ASSERT_TRUE(readReportJSON(path("trail.json", R"({"a": 1} trailing words)")));
  auto list = readReportJSON(path("list.json", "[]"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "input JSON must be an object");
  auto bad = readReportJSON(path("bad.json", "{"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Find()->Reason, "invalid_json_structure");
  auto missing = readReportJSON((dir.path() / "none.json").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Find()->Subreason, "input_file_unreadable");
  EXPECT_EQ(missing.error().Find()->Hint,
            "the report JSON is produced by the market analysis workflow; run the data fetch phases first");
}

}  // namespace
}  // namespace sellbox::app::market
