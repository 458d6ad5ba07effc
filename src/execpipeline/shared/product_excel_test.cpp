/*
 * These tests pin the number scan and the scalar text with tables of input and expected result,
 * and run the probe on real files. For the probe, workbookWith saves small workbooks into a
 * temporary directory, and each result is compared as a whole pair, reason text included.
 */
#include "execpipeline/shared/product_excel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "xlsx/workbook.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ProductExcelHelpers, FirstNumberOfACellText) {
  // "1,200" stops at the comma, and "1." and "- 4" cover a point and a dash that belong to no
  // number.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"约 1.5 kg", 1.5}, {"-3", -3.0},   {"1,200", 1.0},         {"第2行", 2.0},  {"2.9", 2.9},
      {"a-b-7", -7.0},    {"1.", 1.0},    {"abc", std::nullopt}, {"", std::nullopt}, {"- 4", 4.0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(extractFirstNumber(text), want) << text;
}

TEST(ProductExcelHelpers, ScalarTextOfDecodedValues) {
  // 7 is stored as an integer and 12.0 as a double, yet both must lose any fraction. 1e20 is whole
  // but too large for 64 bits, so it keeps its exponent form.
  const std::pair<Json, const char*> cases[] = {
      {nullptr, ""},
      {" x ", " x "},
      {7, "7"},
      {12.0, "12"},
      {-3.0, "-3"},
      {0.35, "0.35"},
      {5e-05, "5e-05"},
      {1234567.5, "1.2345675e+06"},
      {1e20, "1e+20"},
      {true, "true"},
      {jsonstrict::MakeNumberLiteral("123456789012345678901"), "123456789012345678901"},
      {jsonstrict::MakeNumberLiteral("12.50"), "12.5"},
      {jsonstrict::MakeNumberLiteral("2.0"), "2"},
      {jsonstrict::MakeNumberLiteral("1e400"), "1e400"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(jsonScalarText(value), want) << value.dump();
}

// Each pair is a sheet name and the text for its cell B2. Cell keys are zero-based row and column,
// so {0, 1} is the heading in B1 and {1, 1} is B2.
std::string workbookWith(const fs::path& dir, const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& sheets) {
  xlsx::Workbook wb;
  for (const auto& [sheetName, b2] : sheets) {
    auto s = wb.addSheet(sheetName);
    EXPECT_TRUE(s.has_value());
    (*s)->cells[{0, 1}] = {std::string("JSON"), {}};
    // An empty text writes no cell at all, which gives the probe a sheet with only its heading.
    if (!b2.empty()) (*s)->cells[{1, 1}] = {b2, {}};
  }
  const std::string path = (dir / name).string();
  EXPECT_FALSE(wb.save(path));
  return path;
}

TEST(ProductExcelHelpers, ProbeTellsRenderedWorkbooksFromOthers) {
  const strutil::ScopedTempDir tmp("probe_product_excel");
  const fs::path& dir = tmp.path();
  struct Case {
    std::vector<std::pair<std::string, std::string>> sheets;
    bool ok;
    const char* reason;
  };
  // The first case has blanks around its object, which the probe trims; "[1]" is valid JSON but
  // neither object nor null, so it is refused.
  const Case cases[] = {
      {{{"商品信息", ""}, {"基线JSON", R"( {"productId": 1} )"}}, true, ""},
      {{{"商品信息", ""}, {"基线JSON", "null"}}, true, ""},
      {{{"Sheet1", ""}, {"基线JSON", "{}"}}, false, "缺少 Sheet「商品信息」"},
      {{{"商品信息", ""}}, false, "缺少 Sheet「基线JSON」"},
      {{{"商品信息", ""}, {"基线JSON", "[1]"}}, false, "Sheet「基线JSON」无有效 JSON 数据"},
      {{{"商品信息", ""}, {"基线JSON", ""}}, false, "Sheet「基线JSON」无有效 JSON 数据"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = workbookWith(dir, "w" + std::to_string(n++) + ".xlsx", c.sheets);
    EXPECT_EQ(probeProductExcel(path), std::make_pair(c.ok, std::string(c.reason))) << path;
  }
  // Plain text under an .xlsx name fails at opening, before any sheet is looked for. Only the
  // prefix is checked, since the rest is the reader's own wording.
  std::ofstream(dir / "~$lock.xlsx") << "lock";
  auto [ok, reason] = probeProductExcel((dir / "~$lock.xlsx").string());
  EXPECT_FALSE(ok);
  EXPECT_THAT(reason, StartsWith("无法读取 Excel: "));
}

}  // namespace
}  // namespace sellbox::execpipeline
