/*
 * Exercises the workbook model through its public calls: naming of cells, the rules for sheet
 * names, and a round trip in which bytes() writes through libxlsxwriter and ReadWorkbook parses
 * the result. The round trip needs that library to be loadable; the naming and refusal tests do
 * not. An errors::Error is true when it holds a failure, so EXPECT_FALSE on a rename means that it
 * succeeded.
 */
#include "xlsx/workbook.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace sellbox::xlsx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(XlsxWorkbookTest, NamesCellsAndColumns) {
  EXPECT_EQ(ColumnLetter(1), "A");
  EXPECT_EQ(ColumnLetter(26), "Z");
  EXPECT_EQ(ColumnLetter(27), "AA");
  EXPECT_EQ(ColumnLetter(16384), "XFD");
  EXPECT_EQ(CellName(3, 7), "C7");
}

TEST(XlsxWorkbookTest, ListsAndRenamesSheets) {
  Workbook wb = Workbook::WithDefaultSheet();
  EXPECT_THAT(wb.sheetNames(), ElementsAre("Sheet1"));
  EXPECT_FALSE(wb.renameSheet("Sheet1", "摘要"));
  ASSERT_TRUE(wb.addSheet("行动建议"));
  EXPECT_THAT(wb.sheetNames(), ElementsAre("摘要", "行动建议"));
  EXPECT_FALSE(wb.renameSheet("摘要", "摘要"));  // its own name
  EXPECT_THAT(wb.renameSheet("摘要", "行动建议").Text(), HasSubstr("duplicate worksheet name"));
  EXPECT_THAT(wb.renameSheet("absent", "x").Text(), HasSubstr("no such worksheet"));
  EXPECT_THAT(wb.renameSheet("摘要", "a/b").Text(), HasSubstr("invalid worksheet name"));
  // The three refused renames left both names as they were.
  EXPECT_THAT(wb.sheetNames(), ElementsAre("摘要", "行动建议"));
}

TEST(XlsxWorkbookTest, BytesReadBackWithNamesCellsAndWidths) {
  Workbook wb = Workbook::WithDefaultSheet();
  ASSERT_FALSE(wb.renameSheet("Sheet1", "标杆店铺清单"));
  Sheet* s = wb.sheet("标杆店铺清单");
  s->cells[{0, 0}] = {std::string("店铺名称"), {}};
  s->cells[{0, 1}] = {std::string("综合评分"), {}};
  // Text that looks like a formula must come back as the same text, so it has to be written as a
  // string and not evaluated.
  s->cells[{1, 0}] = {std::string("=SUM(A1)"), {}};
  s->cells[{1, 1}] = {72.5, {}};
  s->columnWidths[0] = 12;
  s->columnWidths[1] = 50;
  auto second = wb.addSheet("行动建议");
  ASSERT_TRUE(second);
  (*second)->cells[{0, 0}] = {std::int64_t{3}, {}};

  const std::string dir = ::testing::TempDir();
  auto bytes = wb.bytes(dir);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  auto read = ReadWorkbook(*bytes);
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].name, "标杆店铺清单");
  // The reader returns every cell as text, so the number 72.5 is compared as "72.5".
  EXPECT_THAT((*read)[0].rows, ElementsAre(ElementsAre("店铺名称", "综合评分"), ElementsAre("=SUM(A1)", "72.5")));
  // The file stores a width with the font's padding added (12 as 12.71).
  EXPECT_NEAR((*read)[0].columnWidths.at(0), 12, 1);
  EXPECT_NEAR((*read)[0].columnWidths.at(1), 50, 1);
  EXPECT_EQ((*read)[1].name, "行动建议");
  EXPECT_THAT((*read)[1].rows, ElementsAre(ElementsAre("3")));
  // The scratch file is gone again.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Holds for either route of bytes(): in memory nothing is created here, and the fallback
    // unlinks its file.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".workbook-")) << entry.path();
  }
}

TEST(XlsxWorkbookTest, ReaderRefusesWhatIsNoWorkbook) {
  EXPECT_FALSE(ReadWorkbook("not a zip"));
  EXPECT_FALSE(ReadWorkbook(""));
}

}  // namespace
}  // namespace sellbox::xlsx
