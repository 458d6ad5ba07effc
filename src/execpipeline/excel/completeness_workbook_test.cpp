/*
 * Tests both directions of the completeness workbook. One step renders an item with its missing
 * fields marked and padded with empty entries, and the other reads a filled-in workbook and writes
 * its values back into the item. The helpers for column lookup, number reading and row application
 * are first checked on in-memory data, and the steps then run against files in the fixture's
 * directory. A column's header name is the link between the two directions, so a header changed in
 * the column builder shows up here as a failed lookup. The refusal tests also check that the file
 * a step would have written is absent or unchanged.
 */
#include "execpipeline/excel/completeness_workbook.hpp"

#include "execpipeline/excel/workbook_step_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "errors/test_support.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "execpipeline/shared/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "xlsx/display_reader.hpp"
#include "xlsx/workbook.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Adds two file helpers to the shared step fixture, which supplies `dir_`, `write` and `run`.
class Completeness : public WorkbookStepTest {
 protected:
  // An unreadable file reads as empty text, so a comparison on it fails as an ordinary expectation
  // instead of dereferencing an empty result.
  std::string read(const std::string& path) { return pathutils::ReadFile(path).value_or(""); }

  // A one-sheet workbook of a header row and a value row.
  std::string sheet(const std::vector<std::pair<std::string, std::string>>& cells, const std::string& name = "done.xlsx") {
    xlsx::Workbook wb;
    // The refusal for a workbook that is not a completeness table quotes this sheet name, so
    // renaming it breaks the expected message in ParseCompletedStep.
    auto* s = *wb.addSheet("Anything");
    for (std::size_t c = 0; c < cells.size(); ++c) {
      s->cells[{0, static_cast<std::uint16_t>(c)}].value = cells[c].first;
      // An empty value leaves the cell out of row 1 altogether; a blank such as " " is still
      // stored, which the no-data case relies on.
      if (!cells[c].second.empty()) s->cells[{1, static_cast<std::uint16_t>(c)}].value = cells[c].second;
    }
    const std::string path = (dir_ / name).string();
    EXPECT_FALSE(wb.save(path));
    return path;
  }

};

TEST(CompletenessColumns, PrefixesIndexesAndMarks) {
  EXPECT_EQ(completenessColumnPrefix("trade.sku[0].unitPrice"), "SKU");
  EXPECT_EQ(completenessColumnPrefix("fulfillment.pkgWidth"), "宽");
  EXPECT_EQ(completenessColumnPrefix("basicInfo.productId"), "");
  // The first bracket holding a number wins: `sku[2]` gives 2 although `skuAttributes[0]` follows,
  // and `a[x][7]` passes over `[x]` and gives 7.
  EXPECT_EQ(missingPathIndex("trade.sku[2].skuAttributes[0].imageUrl"), 2u);
  EXPECT_EQ(missingPathIndex("a[x][7]"), 7u);
  EXPECT_EQ(missingPathIndex("basicInfo.images"), std::nullopt);

  ProductFields f;
  // Starting from two SKUs, index 4 needs five entries and ladder index 1 needs two. A list path
  // without an index asks for one entry, and the product id belongs to no list, so it grows
  // nothing.
  f.SKUs.resize(2);
  growFieldsForMissing(f, {"trade.sku[4].unitPrice", "trade.ladderPrices[1].unitPrice", "basicInfo.images",
                           "basicInfo.productId"});
  EXPECT_EQ(f.SKUs.size(), 5u);
  EXPECT_EQ(f.Ladders.size(), 2u);
  EXPECT_EQ(f.Images.size(), 1u);
  const std::vector<ExcelColumn> cols = buildProductColumns({f});
  // Turns the returned column positions into header names, in the order they were returned, so the
  // expectations do not depend on absolute positions.
  auto names = [&](const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (std::size_t c : findCompletenessHighlights(cols, paths)) out.push_back(cols[c].Name);
    return out;
  };
  // Path indexes count from 0 and headers from 1, so `sku[4]` is SKU5. A missing price marks all
  // four columns of that SKU, and naming the path twice marks them once.
  EXPECT_THAT(names({"trade.sku[4].unitPrice", "trade.sku[4].unitPrice"}),
              ElementsAre("SKU5编码", "SKU5规格", "SKU5图片", "SKU5单价"));
  EXPECT_THAT(names({"trade.ladderPrices[1].unitPrice"}), ElementsAre("阶梯价(最小起订量).2", "阶梯价(单件价格).2"));
  // Without an index the first image is marked; on a field with a single column, the index `[3]`
  // has no effect.
  EXPECT_THAT(names({"basicInfo.images", "fulfillment.pkgWeight[3]"}), ElementsAre("图片1", "毛重"));
  EXPECT_THAT(names({"basicInfo.productId"}), ElementsAre());
}

TEST_F(Completeness, RendersMarkedColumnsInRed) {
  // The item has two SKUs while the missing path names the fifth, so the render has to pad the
  // list before it can mark anything.
  const std::string item = write("item.json", R"({"basicInfo":{"productTitle":"T"},"trade":{"sku":[{"skuCode":"A"},{"skuCode":"B"}]},
    "fulfillment":{"pkgWeight":2}})");
  const std::string out = (dir_ / "c.xlsx").string();
  Json r = run(stepRenderCompletenessExcel,
               Json{{"product", item}, {"out", out}, {"missing_fields", " trade.sku[4].unitPrice, ,fulfillment.pkgWeight,x.y"}});
  EXPECT_EQ(r["status"], "done");
  // Entries are trimmed and blank ones dropped. `x.y` has no column but is still reported back.
  EXPECT_EQ(r["missingFields"], Json::array({"trade.sku[4].unitPrice", "fulfillment.pkgWeight", "x.y"}));
  // Four SKU5 columns plus 毛重 make five; `x.y` adds none.
  EXPECT_EQ(r["highlightedCols"], 5);
  auto wb = xlsx::DisplayWorkbook::OpenFile(out);
  ASSERT_TRUE(wb.has_value());
  EXPECT_THAT(wb->SheetNames(), ElementsAre("商品信息"));
  auto rows = *wb->Rows("商品信息");
  std::map<std::string, std::string> cells;
  // A value row may be read back shorter than the header row, so a position past its end counts as
  // an empty cell.
  for (std::size_t c = 0; c < rows[0].size(); ++c) cells[rows[0][c]] = c < rows[1].size() ? rows[1][c] : "";
  EXPECT_EQ(cells["SKU5单价"], "【待补充】");
  EXPECT_EQ(cells["SKU2编码"], "B");
  // This price is empty too, but it was not listed as missing, so it gets no placeholder.
  EXPECT_EQ(cells["SKU1单价"], "");
  EXPECT_EQ(cells["毛重"], "2");  // marked, but holds a value
  auto parsed = xlsx::ReadWorkbook(read(out));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_NEAR((*parsed)[0].columnWidths.at(0), 8, 1);  // "英文标题": 4 characters + 4
}

TEST_F(Completeness, RenderHalts) {
  const std::string item = write("item.json", "{}");
  const std::string out = (dir_ / "c.xlsx").string();
  struct Case {
    Json params;
    std::string message;
  };
  // A call without `out`, a list of nothing but blanks, an item that is valid JSON but an array,
  // and an index one past the limit. Each is reported through the message of the step's output.
  const Case cases[] = {
      {Json{{"product", item}}, "缺少必填参数"},
      {Json{{"product", item}, {"out", out}, {"missing_fields", " , "}}, "未指定缺失字段"},
      {Json{{"product", write("a.json", "[1]")}, {"out", out}, {"missing_fields", "a"}}, "商品 item JSON 不是合法 JSON"},
      {Json{{"product", item}, {"out", out}, {"missing_fields", "trade.sku[16384].unitPrice"}},
       "缺失字段 trade.sku[16384].unitPrice 的下标超出上限 16383"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(stepRenderCompletenessExcel, c.params)["message"], c.message);
  // All the refusals come before the output is written, so no file may exist at this point; the
  // successful render below creates it.
  EXPECT_FALSE(fs::exists(out));
  // The largest index still renders.
  Json r = run(stepRenderCompletenessExcel, Json{{"product", item}, {"out", out}, {"missing_fields", "basicInfo.images[16383]"}});
  EXPECT_EQ(r["highlightedCols"], 1);
  std::optional<errors::Error> failure;
  // The directory `no` does not exist, so the save itself fails. That surfaces as an error with a
  // stage prefix, not as a message in the output.
  run(stepRenderCompletenessExcel,
      Json{{"product", item}, {"out", (dir_ / "no" / "c.xlsx").string()}, {"missing_fields", "a"}}, &failure);
  ASSERT_TRUE(failure.has_value());
  EXPECT_THAT(failure->Text(), ::testing::StartsWith("write completeness excel: "));
  // An item file still absent after the short wait is the caller's missing input.
  std::optional<errors::Error> absent;
  const std::string none = (dir_ / "none.json").string();
  EXPECT_EQ(run(stepRenderCompletenessExcel, Json{{"product", none}, {"out", out}, {"missing_fields", "a"}}, &absent),
            nullptr);
  ASSERT_TRUE(absent.has_value());
  EXPECT_THAT(*absent, errors::HasReason("missing_required_file"));
  EXPECT_EQ(absent->Find()->Message, "商品 item JSON 不存在: " + none);
}

// Whole numbers stay integers and the rest become doubles. Reading stops at a comma, so "1,200"
// gives 1, and twenty nines exceed a 64-bit integer and come back as 1e20.
TEST(CompletedNumbers, FirstNumberOfACell) {
  const std::pair<const char*, std::optional<CompletedNumber>> cases[] = {
      {"约 1.5kg", CompletedNumber(1.5)},
      {"-3", CompletedNumber(std::int64_t{-3})},
      {"1,200", CompletedNumber(std::int64_t{1})},
      {"99999999999999999999", CompletedNumber(1e20)},
      {"abc", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(completedNum(text), want) << text;
}

TEST(CompletedRows, RulesWriteBackIntoTheItem) {
  Json item = *jsonstrict::Decode(R"({"basicInfo":{"images":["a","b"]},"trade":{"sku":[{"skuCode":"A"}]},"fulfillment":{"pkgWeight":1.50}})");
  // Mixes usable cells with ones that must be passed over: a spec text, a weight without a number,
  // an image numbered 0 and a header with a leading space.
  const CompletedRow row = {
      {"英文标题", "T"},      {"图片1", "u1"},       {"SKU3单价", "12.0"},   {"SKU2规格", "x"},
      {"毛重", "N/A"},        {"长", "约2.5公斤"},    {"物流属性", "a, ,b,"}, {"SKU3图片", "si"},
      {"FAQ1问题", "q"},      {"图片0", "zero"},      {" 英文标题", "nope"},
  };
  std::vector<std::string> applied = applyCompletedRowToProduct(item, row);
  // The names do not come back in the order the row lists them: SKU3图片 is last but two above, yet
  // is reported before 长.
  EXPECT_THAT(applied, ElementsAre("英文标题", "图片1", "SKU3单价", "SKU3图片", "长", "物流属性", "FAQ1问题"));
  jsonstrict::EncodeOptions opts;
  opts.sort_keys = true;
  // Writing to SKU3 pads the list with an SKU2 that has only an empty `skuAttributes`. The refused
  // weight keeps its spelling 1.50, while "12.0" is written as 12. A question without an answer
  // gets an empty one.
  EXPECT_EQ(jsonstrict::Encode(item, opts),
            R"({"basicInfo":{"images":[{"newImageUrl":"u1"},"b"],"productTitle":"T"},)"
            R"("detail":{"faqs":[{"answer":"","question":"q"}]},)"
            R"("fulfillment":{"logisticsProperty":["a","b"],"pkgLength":2.5,"pkgWeight":1.50},)"
            R"("trade":{"sku":[{"skuCode":"A"},{"skuAttributes":[]},{"skuAttributes":[{"imageUrl":"si"}],"unitPrice":12}]}})");
  Json lone = Json::object();
  // A cell of separators alone still counts as applied, and it sets the property to null instead
  // of an empty list.
  EXPECT_THAT(applyCompletedRowToProduct(lone, {{"物流属性", ","}}), ElementsAre("物流属性"));
  EXPECT_TRUE(lone["fulfillment"]["logisticsProperty"].is_null());
}

TEST_F(Completeness, ParseCompletedStep) {
  const std::string base = write("item.json", R"({"basicInfo":{"productTitle":"<T>"},"trade":{"sku":[{"skuCode":"A"}]}})");
  // The price carries blanks that must be trimmed, and the weight still holds the placeholder,
  // which counts as not filled in.
  const std::string done = sheet({{"英文标题", "<T>"}, {"SKU3单价", " 9.5 "}, {"毛重", "【待补充】"}});
  Json r = run(stepParseCompletedExcel, Json{{"in", done}, {"base", base}});
  // No output path is given, so the result replaces the base item in place.
  EXPECT_EQ(r["outPath"], base);
  EXPECT_EQ(r["appliedFields"], Json::array({"英文标题", "SKU3单价"}));
  // The rewritten file has `<` and `>` escaped, gains empty `detail` and `fulfillment` objects,
  // and holds a padding SKU2 between the original SKU and the priced third one.
  EXPECT_EQ(read(base),
            R"({"basicInfo":{"productTitle":"\u003cT\u003e"},"detail":{},"fulfillment":{},)"
            R"("trade":{"sku":[{"skuCode":"A"},{"skuAttributes":[]},{"skuAttributes":[],"unitPrice":9.5}]}})");
  struct Case {
    Json params;
    const char* message;
  };
  // Header numbers count from 1, so 图片16385 is the first one past the limit of 16384, the
  // counterpart of path index 16383 on the render side.
  const Case cases[] = {
      {Json{{"in", done}}, "缺少必填参数"},
      {Json{{"in", done}, {"base", write("bad.json", "null")}}, "原始 item JSON 不是合法 JSON"},
      {Json{{"in", sheet({{"英文标题", "【待补充】"}, {"毛重", "【待补充】"}, {"长", " "}}, "empty.xlsx")}, {"base", base}},
       "补全 Excel 中无有效数据"},
      {Json{{"in", sheet({{"英文标题", "T"}, {"图片16385", "u"}}, "huge.xlsx")}, {"base", base}},
       "补全 Excel 表头 图片16385 的序号超出上限 16384"},
      // Another workbook, or one whose values all fail their columns: nothing is written.
      {Json{{"in", sheet({{"Name", "Widget"}, {"Price", "9"}}, "other.xlsx")}, {"base", base}},
       "补全 Excel 不是补全表: 首个工作表「Anything」缺少必需列: 英文标题"},
      {Json{{"in", sheet({{"英文标题", "【待补充】"}, {"毛重", "N/A"}}, "unusable.xlsx")}, {"base", base}},
       "补全 Excel 中没有可回填的值"},
  };
  // Taken after the successful run above, which already rewrote the base, so each refusal is
  // compared with that state and not with the original item.
  const std::string before = read(base);
  for (const Case& c : cases) {
    Json out = run(stepParseCompletedExcel, c.params);
    EXPECT_EQ(out["message"], c.message);
    EXPECT_EQ(out["status"], "pending_fix") << c.message;
    EXPECT_EQ(read(base), before) << c.message;
  }
}

// A formula without a cached value has no value to write back: its own text
// would give a title "=A1" and, read for a number, the 2 of "=B2*3".
TEST_F(Completeness, FormulasWithoutACachedValueAreNotApplied) {
  const std::string base = write("item.json", R"({"basicInfo":{"productTitle":"T"},"trade":{"sku":[{"skuCode":"A"}]}})");
  const std::string done = writeWorkbookParts(
      "formulas.xlsx",
      {{"Sheet1", "<row r=\"1\">" + textCell("A1", "英文标题") + textCell("B1", "SKU1单价") + textCell("C1", "毛重") +
                      "</row><row r=\"2\">" + formulaCell("A2", "A1") + formulaCell("B2", "B2*3") +
                      textCell("C2", "2.5") + "</row>"}});
  Json r = run(stepParseCompletedExcel, Json{{"in", done}, {"base", base}});
  // The plain 2.5 is the one usable cell. Title and SKU price keep their state in the base
  // although their columns are present.
  EXPECT_EQ(r["appliedFields"], Json::array({"毛重"}));
  EXPECT_EQ(read(base), R"({"basicInfo":{"productTitle":"T"},"detail":{},"fulfillment":{"pkgWeight":2.5},)"
                        R"("trade":{"sku":[{"skuCode":"A"}]}})");
}

// Neither a missing file nor a file that is no workbook ends in a halt that
// asks for a retry: both are the caller's input, named.
TEST_F(WorkbookStepTest, ParseCompletedExcelRefusesMissingAndUnreadableInputs) {
  // The wait between attempts to find a file is a replaceable function. It returns at once here,
  // so absent files cost no real time, and the guard puts the original back when the test ends.
  testsupport::RestoreOnExit<SleepFunc> saved{sleepWithContext()};
  sleepWithContext() = [](const ctx::Context&, std::chrono::milliseconds) -> std::expected<void, errors::Error> { return {}; };
  const std::string base = write("base.json", R"({"basicInfo":{}})");
  const std::string none = (dir_ / "none.xlsx").string();
  struct Case {
    Json params;
    const char* reason;
    std::string message;
  } cases[] = {
      {Json{{"in", base}, {"base", (dir_ / "gone.json").string()}}, "missing_required_file",
       "原始 item JSON 尚未就绪: " + (dir_ / "gone.json").string()},
      {Json{{"in", none}, {"base", base}}, "missing_required_file", "补全 Excel 无法读取: " + none},
      {Json{{"in", base}, {"base", base}}, "invalid_input_file", "补全 Excel 无法读取: " + base},
  };
  // The last case passes the base JSON itself as the workbook: the file exists but is no xlsx,
  // which gives another reason than an absent file.
  for (const Case& c : cases) {
    std::optional<errors::Error> failure;
    EXPECT_EQ(run(stepParseCompletedExcel, c.params, &failure), nullptr);
    ASSERT_TRUE(failure.has_value()) << c.message;
    EXPECT_THAT(*failure, errors::HasReason(c.reason)) << c.message;
    // Matches the start alone, so the message may go on with details after the path.
    EXPECT_THAT(failure->Find()->Message, testing::StartsWith(c.message));
  }
}

}  // namespace
}  // namespace sellbox::execpipeline
