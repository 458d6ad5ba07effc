/*
 * Pins how decoded JSON values turn into spreadsheet cells and what the two output formats put on
 * disk. Cell rules are checked directly on the conversion, while the remaining tests go through
 * the row writer, whose format follows the extension of the path. Values are mostly decoded from
 * JSON text, so large numbers reach the code as a reply would deliver them. Each digest that is
 * compared is recomputed from the file read back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/analysisbrief/export/detail_export.hpp"
#include "app/analysisbrief/export/detail_output.hpp"
#include "app/analysisbrief/export/workbook.hpp"
#include "jsonstrict/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::app::analysisbrief {
namespace {

using jsonstrict::testing::MustDecode;

namespace abdwtfs = std::filesystem;

TEST(AbdetailDetailWritersTest, CellRules) {
  using C = xlsx::CellValue;
  // `want` fixes the kind of cell as well as its value: 7 is text under "id" but an integer under
  // "idea". Likewise -123456789012345 has 15 digits and stays an integer, while one digit more
  // turns it into text.
  struct Case {
    const char* column;
    const char* json;
    C want;
  } cases[] = {
      {"buyerId", "12345678901234567890", C{std::string("12345678901234567890")}},
      {"amount", "12345678901234567890", C{std::string("12345678901234567890")}},
      {"amount", "1234.5", C{1234.5}},
      {"amount", "12.50", C{12.5}},
      {"amount", "1.0e2", C{100.0}},
      {"amount", "-123456789012345", C{std::int64_t{-123456789012345}}},
      {"amount", "-1234567890123456", C{std::string("-1234567890123456")}},
      {"orderID", "1.5", C{std::string("1.5")}},
      {"order_ID", "42", C{std::string("42")}},
      {"id", "7", C{std::string("7")}},
      {"idea", "7", C{std::int64_t{7}}},
      {"amount", "1.5", C{1.5}},
      {"flag", "true", C{true}},
      {"name", R"("  x ")", C{std::string("  x ")}},
      {"missing", "null", C{std::string()}},
      {"nested", R"({"b":1,"a":"<"})", C{std::string(R"({"a":"\u003c","b":1})")}},
      {"list", "[1,2]", C{std::string("[1,2]")}},
      {"amount", "1e400", C{std::string("1e400")}},
  };
  for (const auto& c : cases) {
    auto cell = detailExcelCell(c.column, MustDecode(c.json));
    ASSERT_TRUE(cell.has_value()) << c.column << " " << c.json;
    EXPECT_EQ(*cell, c.want) << c.column << " " << c.json;
  }
  // One character past the limit of 32767.
  auto tooLong = detailExcelCell("t", jsonstrict::Value(std::string(32768, 'x')));
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().Text(), "value exceeds Excel cell limit; use .json output");
  // The limit counts characters, not bytes.
  EXPECT_TRUE(detailExcelCell("t", jsonstrict::Value([] {
                // Each character takes three bytes in UTF-8, so this text has 98301 bytes yet
                // exactly 32767 characters and still fits.
                std::string s;
                for (int i = 0; i < 32767; ++i) s += "中";
                return s;
              }()))
                  .has_value());
}

TEST(AbdetailDetailWritersTest, JSONDocumentIsSortedEscapedAndExact) {
  strutil::ScopedTempDir tmp{"abdetail-wr"};
  const auto path = (tmp.path() / "out.json").string();
  // The keys arrive as z, a, big and must leave sorted. The large number exceeds the signed 64-bit
  // range and would lose digits as a double, so it shows that numbers are written exactly.
  std::vector<jsonstrict::Value> rows = {MustDecode(R"({"z":1,"a":"<&>","big":12345678901234567890})")};
  auto digest = writeAnalysisBriefDetailRows(path, "product", rows, false);
  ASSERT_TRUE(digest.has_value()) << digest.error().Text();
  const std::string text = strutil::ReadTestFile(path);
  EXPECT_EQ(text,
            "{\n  \"rows\": [\n    {\n      \"a\": \"\\u003c\\u0026\\u003e\",\n      \"big\": 12345678901234567890,\n"
            "      \"z\": 1\n    }\n  ],\n  \"type\": \"product\"\n}");
  EXPECT_EQ(*digest, strutil::SHA256Hex(text));

  // No rows still gives a complete document with an empty array, not an error or a missing key.
  const auto empty = (tmp.path() / "empty.json").string();
  ASSERT_TRUE(writeAnalysisBriefDetailRows(empty, "visitor", {}, false).has_value());
  EXPECT_EQ(strutil::ReadTestFile(empty), "{\n  \"rows\": [],\n  \"type\": \"visitor\"\n}");
}

TEST(AbdetailDetailWritersTest, WorkbookRefusalsWriteNothing) {
  strutil::ScopedTempDir tmp{"abdetail-wr"};
  // The upper-case extension also shows that the workbook branch is chosen without regard to case.
  const auto path = (tmp.path() / "out.XLSX").string();
  struct Case {
    const char* rows;
    const char* error;
  } cases[] = {
      {R"([{"a":1},[1]])", "detail row 2 is not an object; use .json output"},
      {R"([{"":1}])", "detail row 1 contains an empty field name; use .json output"},
  };
  for (const auto& c : cases) {
    // In the first case row 1 is valid, so the refusal comes after a row has already been
    // converted. Row numbers in the messages start at 1.
    auto rows = MustDecode(c.rows).get<std::vector<jsonstrict::Value>>();
    auto r = writeAnalysisBriefDetailRows(path, "product", rows, false);
    ASSERT_FALSE(r.has_value()) << c.rows;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  std::vector<jsonstrict::Value> longRow = {jsonstrict::Value{{"note", std::string(32768, 'x')}}};
  auto r = writeAnalysisBriefDetailRows(path, "product", longRow, false);
  ASSERT_FALSE(r.has_value());
  // The row and field prefix comes from the workbook writer, the rest from the cell conversion.
  EXPECT_EQ(r.error().Text(), "detail row 1 field note: value exceeds Excel cell limit; use .json output");
  // Covers all the refusals above at once, as they share one path: no target and no temporary file
  // was left.
  EXPECT_TRUE(abdwtfs::is_empty(tmp.path()));
  // The same row is fine as JSON.
  EXPECT_TRUE(writeAnalysisBriefDetailRows((tmp.path() / "out.json").string(), "product", longRow, false).has_value());
}

TEST(AbdetailDetailWritersTest, WorkbookIsWrittenAndDigestMatchesTheFile) {
  strutil::ScopedTempDir tmp{"abdetail-wr"};
  const auto path = (tmp.path() / "p.xlsx").string();
  // An account export without rows must still produce a workbook, which relies on the placeholder
  // column.
  auto digest = writeAnalysisBriefDetailRows(path, "account", {}, false);
  ASSERT_TRUE(digest.has_value()) << digest.error().Text();
  const std::string bytes = strutil::ReadTestFile(path);
  // An xlsx file is a ZIP archive, and those begin with "PK".
  EXPECT_EQ(bytes.substr(0, 2), "PK");
  EXPECT_EQ(strutil::SHA256Hex(bytes), *digest);
  // The workbook is the only entry, so nothing temporary stayed beside it.
  EXPECT_EQ(std::distance(abdwtfs::directory_iterator(tmp.path()), abdwtfs::directory_iterator()), 1);
}

}  // namespace
}  // namespace sellbox::app::analysisbrief
