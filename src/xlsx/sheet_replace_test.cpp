#include "xlsx/sheet_replace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "docs/package/zip.hpp"

namespace sellbox::xlsx {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A report-like workbook: a filtered sheet on either side of the sheet to
// replace, so its defined names sit before and after it.
std::string reportWorkbook() {
  Workbook wb;
  for (const char* name : {"摘要", "入选店铺清单", "明细"}) {
    Sheet* s = *wb.addSheet(name);
    s->cells[{0, 0}] = {std::string(name) + "-old", {}};
    s->cells[{1, 0}] = {std::int64_t{1}, {}};
    s->autoFilter = Sheet::Filter{0, 1, 0, 0};
  }
  auto bytes = wb.bytes(::testing::TempDir());
  EXPECT_TRUE(bytes) << bytes.error().Text();
  return bytes.value_or("");
}

Sheet selectionSheet(const std::string& reason) {
  Sheet s;
  s.name = "入选店铺清单";
  s.cells[{0, 0}] = {std::string("序号"), {}};
  s.cells[{0, 1}] = {std::string("入选原因"), {}};
  s.cells[{1, 0}] = {std::int64_t{1}, {}};
  s.cells[{1, 1}] = {reason, {}};
  s.columnWidths[0] = 8;
  s.columnWidths[1] = 72;
  return s;
}

std::string part(const std::string& bytes, std::string_view name) {
  auto zip = docs::ZipArchive::Open(bytes);
  if (!zip) return "";
  return docs::readZipEntry(*zip, name).value_or("");
}

TEST(SheetReplaceTest, ReplacesTheSheetAtTheEndAndKeepsTheOthers) {
  const std::string original = reportWorkbook();
  auto once = ReplaceSheet(original, selectionSheet("a < b & \"c\"\x01"));
  ASSERT_TRUE(once) << once.error().Text();
  auto twice = ReplaceSheet(*once, selectionSheet("第二次"));
  ASSERT_TRUE(twice) << twice.error().Text();

  auto read = ReadWorkbook(*twice);
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0].name, "摘要");
  EXPECT_EQ((*read)[1].name, "明细");
  EXPECT_EQ((*read)[2].name, "入选店铺清单");
  EXPECT_THAT((*read)[0].rows, ElementsAre(ElementsAre("摘要-old"), ElementsAre("1")));
  EXPECT_THAT((*read)[1].rows, ElementsAre(ElementsAre("明细-old"), ElementsAre("1")));
  EXPECT_THAT((*read)[2].rows, ElementsAre(ElementsAre("序号", "入选原因"), ElementsAre("1", "第二次")));
  // Widths are stored as the workbook writer stores them.
  EXPECT_DOUBLE_EQ((*read)[2].columnWidths.at(0), 8.7109375);
  EXPECT_DOUBLE_EQ((*read)[2].columnWidths.at(1), 72.7109375);

  // The first replacement escaped what XML cannot hold, and it reads back as written.
  auto first = ReadWorkbook(*once);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[2].rows.at(1).at(1), "a < b & \"c\"\x01");

  // The filter of the last sheet moved down with it; the replaced sheet's
  // own filter went with its part.
  const std::string book = part(*twice, "xl/workbook.xml");
  EXPECT_THAT(book, HasSubstr("localSheetId=\"0\""));
  EXPECT_THAT(book, HasSubstr("localSheetId=\"1\""));
  EXPECT_THAT(book, Not(HasSubstr("localSheetId=\"2\"")));
  const std::string types = part(*twice, "[Content_Types].xml");
  auto zip = docs::ZipArchive::Open(*twice);
  ASSERT_TRUE(zip);
  int sheetParts = 0;
  for (const auto& name : zip->Names()) {
    if (name.starts_with("xl/worksheets/sheet")) {
      ++sheetParts;
      EXPECT_THAT(types, HasSubstr("/" + name));
    }
  }
  EXPECT_EQ(sheetParts, 3);
}

TEST(SheetReplaceTest, AppendsWhenAbsentAndRefusesWhatItCannotEdit) {
  Workbook wb = Workbook::WithDefaultSheet();
  auto bytes = wb.bytes(::testing::TempDir());
  ASSERT_TRUE(bytes);
  auto added = ReplaceSheet(*bytes, selectionSheet("r"));
  ASSERT_TRUE(added) << added.error().Text();
  auto read = ReadWorkbook(*added);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].name, "Sheet1");
  EXPECT_EQ((*read)[1].name, "入选店铺清单");

  EXPECT_THAT(ReplaceSheet("not a zip", selectionSheet("r")).error().Text(), HasSubstr("not a readable XLSX package"));
  Sheet bad = selectionSheet("r");
  bad.name = "a/b";
  EXPECT_THAT(ReplaceSheet(*bytes, bad).error().Text(), HasSubstr("invalid worksheet name"));
}

// Where the office suite is installed, it must open the edited workbook.
TEST(SheetReplaceTest, TheOfficeSuiteOpensTheEditedWorkbook) {
  const char* soffice = nullptr;
  for (const char* p : {"/usr/bin/soffice", "/usr/lib/libreoffice/program/soffice"}) {
    if (::access(p, X_OK) == 0) soffice = p;
  }
  if (soffice == nullptr) GTEST_SKIP() << "soffice is not installed (libreoffice-calc-nogui)";
  const fs::path dir = fs::path(::testing::TempDir()) / ("sheet-replace-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto edited = ReplaceSheet(reportWorkbook(), selectionSheet("r"));
  ASSERT_TRUE(edited);
  std::ofstream(dir / "book.xlsx", std::ios::binary) << *edited;
  // UTF-8 text, every sheet to its own file.
  const std::string filter = "'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1'";
  const std::string cmd = std::string(soffice) + " --headless -env:UserInstallation=file://" +
                          (dir / "profile").string() + " --convert-to " + filter + " --outdir " + dir.string() + " " +
                          (dir / "book.xlsx").string() + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  // One file per sheet: the kept sheets and the new one all open.
  const auto csv = [&](const std::string& sheet) {
    std::ifstream in(dir / ("book-" + sheet + ".csv"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_THAT(csv("摘要"), HasSubstr("摘要-old"));
  EXPECT_THAT(csv("明细"), HasSubstr("明细-old"));
  EXPECT_THAT(csv("入选店铺清单"), HasSubstr("入选原因"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sellbox::xlsx
