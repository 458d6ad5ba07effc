/*
 * Checks the sheet writer, the formatter and the atomic save by building small workbooks and
 * reading back cells, styles and files. The tests go through the public functions, so layouts and
 * cell conversion are seen only by their effect on a sheet. Each test adds its sheets first,
 * because the writer looks a sheet up by name and does not create it. Cell and style positions
 * count from 0, with the header in row 0.
 */
#include "app/analysisbrief/export/workbook.hpp"
#include "strutil/scoped_temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace sellbox::app::analysisbrief {
namespace {

namespace abwbfs = std::filesystem;

// ColumnLetter counts from 1, unlike the cell positions in the other tests. The cases sit on the
// edges where a letter is added: 26 is Z and 27 is AA, and 26 + 26 * 26 = 702 is ZZ, so 703 is
// AAA. XFD is the last column Excel allows.
TEST(AbdetailWorkbookTest, ColumnLetters) {
  struct Case {
    std::size_t col;
    const char* want;
  } cases[] = {{1, "A"}, {12, "L"}, {26, "Z"}, {27, "AA"}, {52, "AZ"}, {53, "BA"}, {702, "ZZ"}, {703, "AAA"},
               {16384, "XFD"}};
  for (const auto& c : cases) EXPECT_EQ(xlsx::ColumnLetter(c.col), c.want) << c.col;
}

TEST(AbdetailWorkbookTest, SheetWriterFillsCellsLinksPaneAndCommonFormat) {
  xlsx::Workbook wb;
  ASSERT_TRUE(wb.addSheet("全部订单").has_value());
  // A second sheet with the same name is refused, which keeps lookup by name unambiguous.
  EXPECT_FALSE(wb.addSheet("全部订单").has_value());
  std::vector<SheetRow> rows(2);
  rows[0]["a"] = std::string("https://x.test/p");
  rows[0]["b"] = std::int64_t{7};
  rows[0]["c"] = std::string("");
  rows[1]["a"] = std::string("see https://x.test");
  rows[1]["c"] = 1.5;
  ASSERT_FALSE(writeAnalysisBriefTradeSheet(wb, "全部订单", {"a", "b", "c"}, rows));
  const xlsx::Sheet& s = *wb.sheet("全部订单");
  EXPECT_EQ(std::get<std::string>(s.cell(0, 2)->value), "c");
  EXPECT_EQ(s.cell(1, 0)->url, "https://x.test/p");
  // The address is inside the text but not at its start, so the cell stays plain text.
  EXPECT_EQ(s.cell(2, 0)->url, "");
  EXPECT_EQ(std::get<std::int64_t>(s.cell(1, 1)->value), 7);
  EXPECT_EQ(s.cell(1, 2), nullptr);  // empty text stays blank
  EXPECT_EQ(s.cell(2, 1), nullptr);  // missing key stays blank
  ASSERT_TRUE(s.freeze.has_value());
  EXPECT_EQ(s.freeze->first, 1u);
  EXPECT_EQ(s.freeze->second, 0u);
  ASSERT_TRUE(s.autoFilter.has_value());
  // Two data rows plus the header make three rows, so the last index is 2.
  EXPECT_EQ(s.autoFilter->lastRow, 2u);
  EXPECT_EQ(s.autoFilter->lastCol, 2u);
  const xlsx::CellStyle header = s.styleAt(0, 1);
  EXPECT_EQ(header.bold, true);
  EXPECT_EQ(header.fillColor, 0x1F4E78u);
  EXPECT_EQ(header.fontColor, 0xFFFFFFu);
  EXPECT_EQ(header.wrap, true);
  EXPECT_EQ(s.rowHeights.at(0), 30);
  EXPECT_EQ(s.styleAt(2, 2).top, true);
  // This sheet name has no layout, so it gets no widths, and no number format either.
  EXPECT_TRUE(s.columnWidths.empty());
  EXPECT_FALSE(s.styleAt(1, 0).numFormat.has_value());
}

TEST(AbdetailWorkbookTest, TradeSheetLayoutsApplyOnlyWithData) {
  xlsx::Workbook wb;
  ASSERT_TRUE(wb.addSheet("成交商品汇总").has_value());
  ASSERT_TRUE(wb.addSheet("订单商品明细").has_value());
  ASSERT_TRUE(wb.addSheet("数据口径与缺失说明").has_value());
  std::vector<std::string> cols(12, "x");
  // The names have to differ, because the writer looks up each row value by column name.
  for (std::size_t i = 0; i < cols.size(); ++i) cols[i] = "c" + std::to_string(i);
  ASSERT_FALSE(writeAnalysisBriefTradeSheet(wb, "成交商品汇总", cols, std::vector<SheetRow>(3)));
  const xlsx::Sheet& sum = *wb.sheet("成交商品汇总");
  EXPECT_EQ(sum.columnWidths.at(0), 17);
  EXPECT_EQ(sum.columnWidths.at(11), 48);
  EXPECT_EQ(sum.styleAt(1, 0).numFormat, 49);
  // Index 7 is column H, the first letter of "HI" in the layout, and index 9 below is column J.
  EXPECT_EQ(sum.styleAt(3, 7).numFormat, 3);
  EXPECT_EQ(sum.styleAt(3, 9).numFormat, 4);
  // Cell (2, 3) lies in both the body range and the link range for "DE". It must show underline
  // and colour together with the top alignment, which proves that overlapping ranges combine.
  EXPECT_EQ(sum.styleAt(2, 3).underline, true);
  EXPECT_EQ(sum.styleAt(2, 3).fontColor, 0x0563C1u);
  EXPECT_EQ(sum.styleAt(2, 3).top, true);
  EXPECT_FALSE(sum.styleAt(0, 0).numFormat.has_value());  // header keeps its own style

  // Header only: widths, but no body alignment or number formats.
  ASSERT_FALSE(writeAnalysisBriefTradeSheet(wb, "订单商品明细", {"order_id"}, std::vector<SheetRow>{}));
  const xlsx::Sheet& items = *wb.sheet("订单商品明细");
  // All 22 widths of the layout are set although the sheet was written with a single column.
  EXPECT_EQ(items.columnWidths.size(), 22u);
  // The one style range is the header's.
  EXPECT_EQ(items.styles.size(), 1u);
  EXPECT_EQ(items.autoFilter->lastRow, 0u);

  std::vector<jsonstrict::Value> notes = {jsonstrict::Value{{"item", "a"}, {"value", 1}, {"description", nullptr}}};
  ASSERT_FALSE(writeAnalysisBriefTradeSheet(wb, "数据口径与缺失说明", {"item", "value", "description"}, notes));
  const xlsx::Sheet& n = *wb.sheet("数据口径与缺失说明");
  // Column 2 is the last of the three columns covered by the wrapped body.
  EXPECT_EQ(n.styleAt(1, 2).wrap, true);
  EXPECT_EQ(n.columnWidths.at(2), 96);
  // A JSON null leaves no cell at all, not a cell with empty text.
  EXPECT_EQ(n.cell(1, 2), nullptr);
  EXPECT_EQ(std::get<std::int64_t>(n.cell(1, 1)->value), 1);

  strutil::ScopedTempDir tmp{"abdetail-wb"};
  const auto path = (tmp.path() / "book.xlsx").string();
  ASSERT_FALSE(wb.save(path));
  std::ifstream in(path, std::ios::binary);
  char magic[2] = {};
  in.read(magic, 2);
  // An .xlsx file is a ZIP archive, and those begin with the letters PK.
  EXPECT_EQ(std::string(magic, 2), "PK");
}

TEST(AbdetailWorkbookTest, AtomicSavePublishesAndRefusesAnExistingFile) {
  strutil::ScopedTempDir tmp{"abdetail-wb"};
  xlsx::Workbook wb;
  ASSERT_TRUE(wb.addSheet("全部订单").has_value());
  // The type is spelled out because a bare {} would fit both overloads of the writer.
  ASSERT_FALSE(writeAnalysisBriefTradeSheet(wb, "全部订单", {"order_id"}, std::vector<SheetRow>{}));
  const auto target = (tmp.path() / "t.xlsx").string();
  auto digest = saveAnalysisBriefWorkbookAtomic(wb, target, ".analysis-brief-trade-", false);
  ASSERT_TRUE(digest.has_value()) << digest.error().Text();
  // SHA-256 gives 32 bytes, written as 64 hex digits.
  EXPECT_EQ(digest->size(), 64u);
  auto again = saveAnalysisBriefWorkbookAtomic(wb, target, ".analysis-brief-trade-", false);
  ASSERT_FALSE(again.has_value());
  // The target now exists and overwrite is false, so the second save must fail with this reason.
  // The same call with overwrite set to true then succeeds.
  EXPECT_EQ(again.error().Find()->Reason, "output_would_overwrite_input");
  EXPECT_TRUE(saveAnalysisBriefWorkbookAtomic(wb, target, ".analysis-brief-trade-", true).has_value());
  // After two successful saves and one refused save only t.xlsx may remain. The iterator lists dot
  // files too, so a leftover temporary file would raise the count.
  EXPECT_EQ(std::distance(abwbfs::directory_iterator(tmp.path()), abwbfs::directory_iterator()), 1);
}

}  // namespace
}  // namespace sellbox::app::analysisbrief
