/*
 * Runs the workbook builder and the combined exporter against real files in a temporary directory
 * and compares sheets, warnings and JSON results literally. The first test feeds one report
 * through buildJungleScoutXlsxSheets, then a CSV-only report and a null one. The second rewrites
 * the same raw-data file between calls to exportJungleScoutAll, so its steps depend on their
 * order. Paths are built from the temporary directory's name because the expected messages contain
 * them.
 */
#include "app/productresearch/jungle_scout_xlsx.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "jsonstrict/lenient.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::productresearch {
namespace {

// The decode result is dereferenced unchecked, so pass only text that decodes.
JSJSON bookParse(std::string_view text) { return *jsonstrict::DecodeLenient(text); }

// The pointer refers into built.sheets, so built must outlive it; an unknown name gives null.
const xlsx::SheetConfig* bookSheet(const JSSheets& built, std::string_view name) {
  for (const auto& s : built.sheets) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

TEST(JungleScoutWorkbook, SheetsFromReportDataAndCSV) {
  strutil::ScopedTempDir dir("js-book");
  const std::string base = dir.str() + "/round-1";
  // The literal is split after the BOM because a hex escape takes every hex digit that follows,
  // and the "a" of "asin" is one.
  strutil::WriteTestFile(base + "/data/final_recommendations.csv",
                         "\xEF\xBB\xBF" "asin,title,price,sales_cnt_30d\nB0A,One,12.5,\nB0B,Two,$12.99,7\n");
  strutil::WriteTestFile(base + "/reports/bad.csv", "a,b\n1\n");
  const JSJSON report = bookParse(R"({
      "csv_paths": {"recommendations": "round-1/data/final_recommendations.csv", "supply": "reports/bad.csv"},
      "b2b_supply": [{"title":"T","price_min":10,"price_max":20},{"price_min":10},{}],
      "score_model": "SVGF",
      "opportunities": [{"name":"o","d_or_s":1}],
      "opportunity_detail": [{"name":"d","supply_data":1500000}],
      "analysis_summary": [1, "x"],
      "data": {"similar_products": [{"title":"s","service_infos":[{"value":"Free shipping"}],
                                     "selling_points":[{"value":" "}]}]}})");
  std::ostringstream err;
  const JSSheets built = buildJungleScoutXlsxSheets(&report, base, &err);
  std::vector<std::string> names;
  for (const auto& s : built.sheets) names.push_back(s.Name);
  // Sheet order is part of the contract. An analysis_summary holding only a number and a string
  // adds no sheet and no warning.
  EXPECT_EQ(names, (std::vector<std::string>{"产品推荐", "B2B供应", "机会评分", "机会详情", "商品清单"}));
  EXPECT_TRUE(built.warnings.empty());  // the supply CSV is not read when b2b_supply has rows

  const auto* recs = bookSheet(built, "产品推荐");
  // ASSERT stops the test here on a wrong count, before the rows are indexed.
  ASSERT_EQ(recs->Rows.size(), 2u);
  EXPECT_EQ(recs->Rows[0][1], "B0A");  // the BOM is gone from the header
  EXPECT_EQ(recs->Rows[0][3], "12.5");
  EXPECT_EQ(recs->Rows[0][4], "-");
  EXPECT_EQ(recs->Rows[1][3], "$12.99");

  const auto* supply = bookSheet(built, "B2B供应");
  EXPECT_EQ(supply->Rows[0][1], "Veltrix.com");
  // Both bounds give a range, price_min alone gives just that number, and a row with neither gives
  // a dash.
  EXPECT_EQ(supply->Rows[0][2], "10-20");
  EXPECT_EQ(supply->Rows[1][2], "10");
  EXPECT_EQ(supply->Rows[2][2], "-");
  EXPECT_EQ(bookSheet(built, "机会评分")->Headers[1], "D/S");  // the model name is matched exactly
  // 1500000 reads as %g would print it: its exponent, 6, reaches the default precision of 6, which
  // selects scientific form.
  EXPECT_EQ(bookSheet(built, "机会详情")->Rows[0][1], "1.5e+06");
  EXPECT_EQ(bookSheet(built, "商品清单")->Rows[0][5], "Free shipping");

  // Without b2b_supply rows the supply CSV is read: a ragged one is a warning.
  const JSJSON onlyCSV = bookParse(R"({"csv_paths": {"supply": "reports/bad.csv", "recommendations": "none.csv"}})");
  std::ostringstream err2;
  const JSSheets warned = buildJungleScoutXlsxSheets(&onlyCSV, base, &err2);
  EXPECT_TRUE(warned.sheets.empty());
  ASSERT_EQ(warned.warnings.size(), 2u);
  // The recommendations warning comes first although the report lists supply first.
  EXPECT_EQ(warned.warnings[0], "csv not found: " + base + "/none.csv");
  EXPECT_TRUE(warned.warnings[1].starts_with("csv read failed: " + base + "/reports/bad.csv: ")) << warned.warnings[1];
  EXPECT_NE(err2.str().find("warning: CSV file not found " + base + "/none.csv, skipping\n"), std::string::npos);
  EXPECT_TRUE(buildJungleScoutXlsxSheets(nullptr, base, nullptr).sheets.empty());
}

TEST(JungleScoutWorkbook, ExportAllOutcomes) {
  strutil::ScopedTempDir dir("js-all");
  const std::string base = dir.str() + "/r";
  strutil::WriteTestFile(base + "/data/xlsx_raw_data.json", R"({"unknown": 1})");
  JSJSON out = exportJungleScoutAll(nullptr, base, "reports/missing.md", "dd");
  EXPECT_EQ(out["status"], "error");
  // A failed workbook does not stop the HTML step: both errors are collected, xlsx first.
  EXPECT_EQ(out["errors"], JSJSON::array({"xlsx: no recognizable data sections in xlsx_raw_data.json",
                                          "html: input file not found: " + base +
                                              "/reports/missing.md (note: --input is resolved relative to --base-dir)"}));

  strutil::WriteTestFile(base + "/data/xlsx_raw_data.json", R"({"indicator_framework": [{"name": "n", "value": 1}]})");
  strutil::WriteTestFile(base + "/reports/final_report", "");
  out = exportJungleScoutAll(nullptr, base, "reports/final_report", "dd");
  EXPECT_EQ(out["status"], "success");  // an empty report renders nothing and says nothing
  // The input name has no extension, so .xlsx is simply appended to it.
  EXPECT_EQ(out["xlsx"], base + "/reports/final_report.xlsx");
  EXPECT_TRUE(out["html"].is_null());

  // Well-formed JSON whose top level is an array is still reported as a parsing error.
  strutil::WriteTestFile(base + "/data/xlsx_raw_data.json", "[1]");
  out = exportJungleScoutAll(nullptr, base, base + "/reports/final_report", "dd");
  EXPECT_TRUE(out["errors"][0].get<std::string>().starts_with("xlsx: parsing JSON: ")) << out.dump();

  EXPECT_EQ(ddResolveCSVPath("round-1", "/abs/x.csv"), "/abs/x.csv");
  // A relative path is joined as it stands, even where it repeats the base's name.
  EXPECT_EQ(ddResolveCSVPath("round-1", "round-1/data/x.csv"), "round-1/round-1/data/x.csv");
}

}  // namespace
}  // namespace sellbox::app::productresearch
