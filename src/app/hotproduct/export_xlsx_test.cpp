/*
 * Tests the export without writing a file: hpString is checked on single values, columnsFor by
 * table size, and buildHotProductXLSXConfig on small reports parsed from text. One case also
 * passes a sheet through pruneEmptyColumns to show which columns survive when most cells are "-".
 */
#include "app/hotproduct/export_xlsx.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sellbox::app::hotproduct {
namespace {

using J = nlohmann::ordered_json;

std::vector<std::string> headersOf(const xlsx::SheetConfig& s) {
  std::vector<std::string> out;
  for (const auto& h : s.Headers) out.push_back(h.get<std::string>());
  return out;
}

TEST(HotProductExport, CellTextLookup) {
  const J obj = J::parse(R"({"name":"","title":" ","price":12.5,"gmv":1500000.0,"tiny":0.00001,"flag":true,
                              "none":null,"metrics":{"a":1}})");
  // The empty "name" is skipped, but the single space in "title" counts as text and is returned
  // untrimmed.
  EXPECT_EQ(hpString(obj, {"name", "title"}), " ");
  EXPECT_EQ(hpString(obj, {"none", "price"}), "12.5");
  EXPECT_EQ(hpString(obj, {"gmv"}), "1.5e+06");
  EXPECT_EQ(hpString(obj, {"tiny"}), "1e-05");
  EXPECT_EQ(hpString(obj, {"flag"}), "true");
  EXPECT_EQ(hpString(obj, {"metrics"}), R"({"a":1})");
  EXPECT_EQ(hpString(obj, {"missing", "name"}), "-");
  // The match is case-sensitive, so "Amazon" gets the ten fallback columns and "amazon" its own
  // nine.
  EXPECT_EQ(columnsFor("Amazon").size(), 10u);  // veltrix table
  EXPECT_EQ(columnsFor("").size(), 10u);
  EXPECT_EQ(columnsFor("amazon").size(), 9u);
  EXPECT_EQ(columnsFor("websearch").size(), 6u);
}

TEST(HotProductExport, SheetsKeepOnlyRowsAndNumberEntries) {
  // The report mixes good entries with a string, a number, an empty list and a text in place of a
  // list, and three of the six sheets remain.
  const J report = J::parse(R"({"platform":"amazon","hot_products":[{"title":"Lamp","sales_30d":120},"skip",
      {"name":"Fan","monthly_sales":5}],"top5_deep_dive":[],"buyer_demand":[{"type":"价格","detail":"低"}],
      "competition_landscape":"none","suppliers":[7,{"company":"S"}]})");
  const auto sheets = buildHotProductXLSXConfig(report);
  ASSERT_EQ(sheets.size(), 3u);
  EXPECT_EQ(sheets[0].Name, "热品排行");
  EXPECT_EQ(sheets[1].Name, "买家需求");
  EXPECT_EQ(sheets[2].Name, "供应商");
  EXPECT_TRUE(sheets[0].FreezePanes && sheets[0].WrapText);
  ASSERT_EQ(sheets[0].Rows.size(), 2u);
  EXPECT_EQ(sheets[0].Rows[0][0], 1);
  EXPECT_TRUE(sheets[0].Rows[1][0].is_number_integer());
  // The text "skip" in between takes number 2 although it yields no row.
  EXPECT_EQ(sheets[0].Rows[1][0], 3);
  // Amazon's sales column prefers monthly_sales, so the first row shows that sales_30d is accepted
  // as a later choice.
  EXPECT_EQ(sheets[0].Rows[0][4], "120");
  EXPECT_EQ(sheets[1].Rows[0], (std::vector<xlsx::Cell>{"价格", "低"}));
  EXPECT_EQ(sheets[2].Rows[0][0], 2);
  EXPECT_EQ(headersOf(sheets[1]), (std::vector<std::string>{"维度", "分析内容"}));

  auto pruned = buildHotProductXLSXConfig(J::parse(R"({"platform":"amazon","hot_products":[{"title":"T","sales_30d":120}]})"));
  xlsx::pruneEmptyColumns(pruned[0]);
  EXPECT_EQ(headersOf(pruned[0]), (std::vector<std::string>{"#", "商品名", "月销量"}));
  EXPECT_TRUE(buildHotProductXLSXConfig(J::parse(R"({"hot_products":[],"suppliers":["x"]})")).empty());
  // A null report gives no sheets and does not throw.
  EXPECT_TRUE(buildHotProductXLSXConfig(J()).empty());
}

}  // namespace
}  // namespace sellbox::app::hotproduct
