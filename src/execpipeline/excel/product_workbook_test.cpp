// Tests of the product workbook: fields and their fallbacks, rendering of both sheets, halts, and round trips in
// which sheet-1 cells are edited by header and parsed back over the baseline. The fixture gives each test a fresh
// directory; the edited JSON bytes are pinned by testdata/product_edited_golden.json (SELLBOX_UPDATE_GOLDEN=1).
#include "execpipeline/excel/product_workbook.hpp"

#include "execpipeline/excel/workbook_step_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "xlsx/display_reader.hpp"
#include "xlsx/workbook.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The Decode result is dereferenced unchecked, so each literal passed here must be valid JSON.
Json parse(const char* text) { return *jsonstrict::Decode(text); }

// Keeps the column order, so a test can check a header's position as well as its presence.
std::vector<std::string> headers(const std::vector<ProductFields>& fields) {
  std::vector<std::string> out;
  for (const ExcelColumn& c : buildProductColumns(fields)) out.push_back(c.Name);
  return out;
}

// Adds reading a sheet back as display text to the step fixture; the tests compare cells in that
// form and feed them into edited workbooks.
class ProductWorkbook : public WorkbookStepTest {
 protected:
  // Uses EXPECT and not ASSERT because gtest's fatal macros return without a value and so do not
  // compile in a function that returns rows. The path and the sheet name must exist, since both
  // results are dereferenced right after the checks.
  std::vector<std::vector<std::string>> rows(const std::string& path, std::string_view sheet) {
    auto wb = xlsx::DisplayWorkbook::OpenFile(path);
    EXPECT_TRUE(wb.has_value());
    auto r = wb->Rows(sheet);
    EXPECT_TRUE(r.has_value());
    return *r;
  }

};

TEST(ProductFields, SourcesAndFallbacks) {
  // One product as JSON text and the check for it. The check is a function because each case looks
  // at different fields.
  struct Case {
    const char* name;
    const char* product;
    std::function<void(const ProductFields&)> check;
  };
  const Case cases[] = {
      {"title falls back to titleEn, category to catDesc",
       R"({"titleEn":"T","title":"x","catDesc":"C","basicInfo":{"productTitle":""}})",
       [](const ProductFields& f) {
         // The empty productTitle counts as absent, and titleEn comes before the top-level title:
         // the result is T although title holds x.
         EXPECT_EQ(f.Title, "T");
         EXPECT_EQ(f.Category, "C");
       }},
      {"basicInfo images without URLs hide the other sources",
       R"({"basicInfo":{"images":[{"x":1}]},"mainImgUrlList":{"imageList":[{"imgUrl":"m"}]}})",
       [](const ProductFields& f) { EXPECT_TRUE(f.Images.empty()); }},
      {"productImages skip values starting with __, basicInfo images are not filtered",
       R"({"productImages":{"images":[{"imageUrl":"__a","sourceImageUrl":"s1"},{"imageUrl":"u2"}]}})",
       [](const ProductFields& f) { EXPECT_THAT(f.Images, ElementsAre("s1", "u2")); }},
      {"basicInfo images keep a leading __",
       R"({"basicInfo":{"images":[{"newImageUrl":"__n"},{"originalImageUrl":"o"}]}})",
       [](const ProductFields& f) { EXPECT_THAT(f.Images, ElementsAre("__n", "o")); }},
      {"SKU label counts entries that are no object; prices in cell form",
       R"({"trade":{"sku":["x",{"skuCode":"A","unitPrice":12.0},{"unitPrice":12.5}]}})",
       [](const ProductFields& f) {
         // A failed ASSERT leaves only this lambda, so the indexing below is skipped while the
         // loop still runs the remaining cases.
         ASSERT_EQ(f.SKUs.size(), 2u);
         // The price 12.0 loses its empty fraction, while 12.5 below keeps its own.
         EXPECT_EQ(f.SKUs[0].Price, "12");
         // The label comes from the position in the source list and not in the result. The string
         // "x" takes place 1 and yields no SKU, A is at place 2, so the unnamed SKU at place 3
         // becomes SKU3 although it is the second one kept.
         EXPECT_EQ(f.SKUs[1].Code, "SKU3");
         EXPECT_EQ(f.SKUs[1].Price, "12.5");
       }},
      {"SKU from attributes and attribute DTOs",
       R"({"productSkuList":[{"skuAttributes":[{"attrName":"c","attrValue":"red"},{"imageUrl":"i2"}],
           "skuAttrDTOList":[{"attrName":"s","valueDTOList":[{"valueName":"L"},{"valueStandardName":"XL"}]}]}]})",
       [](const ProductFields& f) {
         ASSERT_EQ(f.SKUs.size(), 1u);
         // With no skuCode, the code comes from the value of the first attribute.
         EXPECT_EQ(f.SKUs[0].Code, "red");
         // Attributes come before the attribute DTOs. The values of one DTO are joined by a comma,
         // and valueStandardName stands in where valueName is absent: L and XL give "s: L, XL".
         EXPECT_EQ(f.SKUs[0].Spec, "c: red, s: L, XL");
         // The image is found in the second attribute entry, which has neither name nor value and
         // so adds nothing to the spec.
         EXPECT_EQ(f.SKUs[0].Image, "i2");
       }},
      {"attributes from DTOs, empty pairs skipped; booleans as text",
       R"({"attrDTOList":[{"attrStandardName":"n","values":[{"attrValue":true}]},{"attrName":""}]})",
       [](const ProductFields& f) {
         // The second DTO has an empty name and no values, so it yields no pair. The first has
         // only attrStandardName, which serves as the name.
         ASSERT_EQ(f.Attrs.size(), 1u);
         EXPECT_EQ(f.Attrs[0].K, "n");
         EXPECT_EQ(f.Attrs[0].V, "true");
       }},
      {"AI highlights win over the plain selling point",
       R"({"detail":{"productSellingPoint":"plain","agentEditAiDetailDTO":{"extend":[{"key":"highlights",
           "value":[{"componentList":[{"text":" a \n\n b"}]}]}]}}})",
       [](const ProductFields& f) { EXPECT_EQ(f.SellingPoints, "a\nb"); }},
      {"selling points from sellPoints; logistics joined with empties",
       R"({"sellPoints":[" p1 ","",2],"fulfillment":{"logisticsProperty":["a","",3]}})",
       [](const ProductFields& f) {
         // Selling points are trimmed and empty ones dropped, and the number 2 turns into text.
         // Logistics values below are joined as they stand, so the empty one still shows between
         // its commas.
         EXPECT_EQ(f.SellingPoints, "p1\n2");
         EXPECT_EQ(f.LogisticsProp, "a, , 3");
       }},
      {"detail images fall back to description, then plans",
       R"({"descriptionImages":{"plans":[{"sourceImageUrl":"p"},{"sourceImageUrl":""}]}})",
       [](const ProductFields& f) { EXPECT_THAT(f.DetailImgs, ElementsAre("p")); }},
      {"FAQs need a question or an answer",
       R"({"detail":{"faqs":[{"question":"q"},{"question":"","answer":""},"x"]}})",
       [](const ProductFields& f) { ASSERT_EQ(f.FAQs.size(), 1u); }},
  };
  for (const Case& c : cases) {
    // The checks sit in lambdas whose line numbers do not tell which input was running, so the
    // case name is attached to each failure.
    SCOPED_TRACE(c.name);
    c.check(extractProductFields(parse(c.product)));
  }
}

TEST(ProductFields, ColumnsSpanTheLongestLists) {
  // The lists differ in length on purpose, 3 images against 5, so taking the first product's
  // length or the sum of both would give the wrong number of columns.
  ProductFields a, b;
  a.Images = {"1", "2", "3"};
  b.Images = {"1", "2", "3", "4", "5"};
  // One SKU with all its fields empty is enough to bring in the SKU columns.
  b.SKUs.resize(1);
  const std::vector<std::string> h = headers({a, b});
  // Matching the start of the header counts just the main images: SKU1图片 holds the same word, but
  // not at the start.
  EXPECT_EQ(std::count_if(h.begin(), h.end(), [](const std::string& s) { return s.starts_with("图片"); }), 5);
  // With no products the fixed columns remain, and the price ladder and the lead time still have
  // one pair of columns each. Images, attributes, SKUs and FAQs have none.
  EXPECT_THAT(headers({}), ElementsAre("英文标题", "类目", "关键词", "阶梯价(最小起订量).1", "阶梯价(单件价格).1",
                                       "发货期(数量).1", "发货期(预计时间).1", "毛重", "长", "宽", "高", "物流属性",
                                       "运费模版", "商品卖点", "公司介绍"));
  // Three fixed columns and five image columns come first, so the SKU group starts at index 3 + 5
  // = 8 and fills 8 to 11.
  EXPECT_THAT(std::vector<std::string>(h.begin() + 8, h.begin() + 12), ElementsAre("SKU1编码", "SKU1规格", "SKU1图片", "SKU1单价"));
}

TEST(ProductFields, ProductListsAndTheirMessages) {
  // Pairs an input with the message expected for it; an empty message means the input was
  // accepted. The position in the message for a bad element counts from 1, so "x" at index 1 is
  // reported as product 2.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "商品数组为空"},
      {R"([{}, "x"])", "第 2 个商品不是 JSON 对象"},
      {"null", "JSON 顶层既非对象也非数组"},
      {"{", "输入 JSON 解析失败"},
      {R"({"product":{"a":1},"publish_result":{}})", ""},
  };
  for (const auto& [input, message] : cases) EXPECT_EQ(parseProductsTop(input).second, message) << input;
  // An object holding product and publish_result is a wrapper: the result is the inner product,
  // without either wrapper key.
  auto [products, message] = parseProductsTop(R"({"product":{"a":1},"publish_result":{}})");
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0].dump(), R"({"a":1})");
}

TEST_F(ProductWorkbook, RendersBothSheetsWithWidthsAndBaseline) {
  // Longer than the 60 characters that count towards a column's width, so the cap comes into play.
  const std::string title(100, 't');
  // The first product has a long title and characters that the baseline escapes. The second has no
  // basicInfo and an empty price ladder, so it covers the sparse case in the same workbook.
  const std::string in = write("p.json", R"([{"basicInfo":{"productTitle":")" + title +
                                             R"("},"note":"<a&b>"},{"title":"x","trade":{"ladderPrices":[]}}])");
  Json out = run(stepRenderProductExcel, Json{{"in", in}});
  EXPECT_EQ(out["productCount"], 2);
  // No out argument was given, so this pins the default name and place of the workbook.
  EXPECT_EQ(out["excelPath"], (dir_ / "Product.xlsx").string());
  auto bytes = *pathutils::ReadFile(out["excelPath"].get<std::string>());
  // Read with ReadWorkbook and not through rows, because the checks below need the sheet names and
  // the column widths.
  auto sheets = xlsx::ReadWorkbook(bytes);
  ASSERT_TRUE(sheets.has_value());
  ASSERT_EQ(sheets->size(), 2u);
  EXPECT_EQ((*sheets)[0].name, "商品信息");
  EXPECT_EQ((*sheets)[1].name, "基线JSON");
  // 100 characters count as 60, plus 4; "类目" is 2 + 4. The stored width
  // carries the font's padding.
  EXPECT_NEAR((*sheets)[0].columnWidths.at(0), 64, 1);
  EXPECT_NEAR((*sheets)[0].columnWidths.at(1), 6, 1);
  // The cap of 60 plus 4 would allow 64 at most, so the JSON column has to get its width by
  // another rule.
  EXPECT_NEAR((*sheets)[1].columnWidths.at(1), 120, 1);
  const auto baseline = rows(out["excelPath"], "基线JSON");
  // A header row plus one row for each of the two products.
  ASSERT_EQ(baseline.size(), 3u);
  EXPECT_THAT(baseline[1][1], HasSubstr("\"note\": \"\\u003ca\\u0026b\\u003e\""));
  // The first baseline column shows the title, here taken from the top-level title because this
  // product has no other.
  EXPECT_EQ(baseline[2][0], "x");
}

TEST_F(ProductWorkbook, CellLimitOnTheBaselineJSON) {
  // {"a":"..."} indented: 2 + 5 + 2 + n + 1 + 2 braces/newlines; pad the text
  // so the whole JSON is exactly the limit, then one more.
  const std::size_t overhead = productBaselineJSON(Json{{"a", ""}}).size();
  for (std::size_t extra : {0u, 1u}) {
    // Each pass has its own output name; otherwise the workbook of the first pass would still be
    // there when the second checks that none was written.
    const std::string out = (dir_ / ("o" + std::to_string(extra) + ".xlsx")).string();
    // Multi-byte characters: the limit counts characters, not bytes.
    std::string value;
    for (std::size_t i = 0; i < kExcelCellTextLimit - overhead + extra; ++i) value += "字";
    const std::string in = write("big.json", Json{{"a", value}}.dump());
    // Declared inside the loop so that an error from one pass cannot be taken for the result of
    // the next.
    std::optional<errors::Error> failure;
    run(stepRenderProductExcel, Json{{"in", in}, {"out", out}}, &failure);
    if (extra == 0) {
      // gtest evaluates the streamed text only when the expectation fails, that is when failure
      // holds a value, so the dereference is valid there.
      EXPECT_FALSE(failure.has_value()) << failure->Text();
      EXPECT_TRUE(fs::exists(out));
    } else {
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->Text(), "第 1 个商品的基线 JSON 长度超过 Excel 单元格上限");
      EXPECT_EQ(errors::ExitCode(*failure), 30);
      // A refused product must leave no workbook behind, not even a partial one.
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

TEST_F(ProductWorkbook, HaltsBeforeRendering) {
  // A missing argument is a halt: it comes back as a message in the step's JSON, with no error
  // passed out.
  EXPECT_EQ(run(stepRenderProductExcel, Json::object())["message"], "缺少 in 参数");
  // A missing product file is the caller's input, not a halt to retry.
  std::optional<errors::Error> missing;
  run(stepRenderProductExcel, Json{{"in", (dir_ / "none.json").string()}}, &missing);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(errors::ExitCode(*missing), 30);
  EXPECT_EQ(missing->Find()->Subreason, "input_file_unreadable");
  EXPECT_THAT(missing->Find()->Hint, ::testing::HasSubstr("fetch-material-result"));
  // The text null is valid JSON, so reading and decoding succeed. The halt comes from the shape
  // check, with the same message that parseProductsTop gives.
  EXPECT_EQ(run(stepRenderProductExcel, Json{{"in", write("n.json", "null")}})["message"], "JSON 顶层既非对象也非数组");
}

// Renders `product`, lets `edit` change sheet-1 cells (by header) and parses
// the result back.
class ProductRoundTrip : public ProductWorkbook {
 protected:
  // An edit with an empty value clears the cell, and an edit under a header that the sheet lacks
  // adds a column. The edited workbook replaces the rendered one at the same path. On a parse
  // failure the test is marked failed and a null Json is returned.
  Json roundTrip(const Json& product, const std::map<std::string, std::string>& edits, bool strip = false) {
    const std::string in = write("p.json", product.dump());
    const std::string xlsxPath = (dir_ / "Product.xlsx").string();
    run(stepRenderProductExcel, Json{{"in", in}});
    // Both sheets have to be read before the save below, which overwrites this file.
    auto info = rows(xlsxPath, "商品信息");
    auto base = rows(xlsxPath, "基线JSON");
    xlsx::Workbook wb;
    auto* s1 = *wb.addSheet("商品信息");
    std::vector<std::string> hdr = info[0];
    // Headers beyond the rendered ones are appended, such as 属性2名称 for a product with a single
    // attribute. The map is sorted, so they follow in key order and not in the order a test lists
    // them.
    for (const auto& [h, v] : edits) {
      if (std::find(hdr.begin(), hdr.end(), h) == hdr.end()) hdr.push_back(h);
    }
    for (std::size_t c = 0; c < hdr.size(); ++c) {
      s1->cells[{0, static_cast<std::uint16_t>(c)}].value = hdr[c];
      // A row can be shorter than the header row, and it has no cells at all under the appended
      // headers; both read as empty text.
      std::string v = c < info[1].size() ? info[1][c] : std::string();
      // Looked up after the rendered value, so an edit to "" wins and the next line then leaves
      // the cell out.
      if (auto it = edits.find(hdr[c]); it != edits.end()) v = it->second;
      if (!v.empty()) s1->cells[{1, static_cast<std::uint16_t>(c)}].value = v;
    }
    auto* s2 = *wb.addSheet("基线JSON");
    // The baseline goes to the second row and second column as it was rendered. Just one is
    // copied, so the helper serves single products.
    s2->cells[{1, 1}].value = base[1][1];
    // The result of save tests true when it carries an error, so false means the file was written.
    EXPECT_FALSE(wb.save(xlsxPath));
    auto parsed = parseProductExcelToJSON(xlsxPath, false, strip);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().msg);
    // A single product comes back as the object itself, so the tests index it by field; several
    // products come back as an array.
    return parsed ? *parsed->payload : Json();
  }
};

TEST_F(ProductRoundTrip, UnchangedSheetNormalisesTheProduct) {
  // Uses the fallback fields and the loose forms, such as a boolean attribute value and numbers
  // written as text, to show what a round trip settles even when no cell is edited.
  Json p = parse(R"({"categoryId":5,"catDesc":"c","titleEn":"T",
    "basicInfo":{"attr":[{"attrName":"n","attrValue":true,"attrValueId":7}]},
    "attrDTOList":[],
    "trade":{"sku":[{"skuCode":"A","unitPrice":"3.5","skuImage":"si"}],"ladderPrices":[{"minQuantity":"10","unitPrice":2}]},
    "fulfillment":{"pkgWeight":"1.2kg","logisticsProperty":["x"],"ladderPeriod":[{"quantity":1,"period":3,"ladderIndex":0}]}})");
  Json out = roundTrip(p, {});
  EXPECT_FALSE(out.contains("categoryId"));
  EXPECT_FALSE(out.contains("catDesc"));
  // The title cell was filled from titleEn, and parsing writes it to the regular field.
  EXPECT_EQ(out["basicInfo"]["productTitle"], "T");
  // The boolean comes back as the text the cell showed. That text equals the rendered one, so the
  // value id 7 checked next still applies and is kept.
  EXPECT_EQ(out["basicInfo"]["attr"][0]["attrValue"], "true");
  EXPECT_EQ(out["basicInfo"]["attr"][0]["attrValueId"], 7);
  EXPECT_EQ(out["trade"]["sku"][0]["unitPrice"], 3.5);
  // The SKU had a skuImage and no attributes; its image moves into the first skuAttributes entry.
  EXPECT_EQ(out["trade"]["sku"][0]["skuAttributes"][0]["imageUrl"], "si");
  EXPECT_EQ(out["trade"]["ladderPrices"][0]["minQuantity"], 10);
  // The index was absent in the product and is filled in from the step's position, starting at 0.
  EXPECT_EQ(out["trade"]["ladderPrices"][0]["ladderIndex"], 0);
  // The unit is dropped and the number in front of it kept: 1.2kg becomes 1.2.
  EXPECT_EQ(out["fulfillment"]["pkgWeight"], 1.2);
  EXPECT_EQ(out["fulfillment"]["ladderPeriod"].size(), 1u);
}

TEST_F(ProductRoundTrip, EditsLaidOverTheBaseline) {
  // The entries carry extra keys such as imageSetId, attrNameId and k, which have no column in the
  // sheet. They show which parts of a baseline entry survive an edit.
  Json p = parse(R"({"basicInfo":{"productTitle":"T","images":[{"newImageUrl":"a","imageSetId":"x"},{"newImageUrl":"b"},{"newImageUrl":"c"}],
    "attr":[{"attrName":"n","attrValue":"v","attrNameId":3,"attrValueId":4}]},
    "trade":{"ladderPrices":[{"minQuantity":1,"k":"first"},{"minQuantity":2},{"minQuantity":3}]},
    "fulfillment":{"ladderPeriod":[{"quantity":1},{"quantity":2}]},
    "detail":{"companyImage":[{"newImageUrl":"ci"}]}})");
  // Cleared cells, changed cells and new columns are mixed in one edit, so the checks below also
  // show that the groups do not disturb each other.
  Json out = roundTrip(p, {{"图片1", ""},
                           {"属性1值", ""},
                           {"属性2名称", "new"},
                           {"阶梯价(最小起订量).1", "100"},
                           {"阶梯价(单件价格).1", "2.5"},
                           {"阶梯价(最小起订量).2", ""},
                           {"阶梯价(最小起订量).3", ""},
                           {"发货期(数量).1", ""},
                           {"发货期(数量).2", ""},
                           {"发货数量", "1-100"},
                           {"发货天数", "7"},
                           {"物流属性", "a，b, c"},
                           {"公司图片1", "cj"},
                           {"FAQ1问题", " q "},
                           {"商品卖点", "(无)"}});
  const Json& images = out["basicInfo"]["images"];
  // Clearing the first of three images removes it, and the other two close the gap.
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0]["newImageUrl"], "b");
  // Extra keys belong to the place in the list and not to the URL: b is now first and takes the x
  // that stood beside a.
  EXPECT_EQ(images[0]["imageSetId"], "x");
  EXPECT_EQ(images[1]["imageIndex"], 1);
  const Json& attrs = out["basicInfo"]["attr"];
  // The first attribute stays although its value was cleared, because its name is still there; the
  // second is the new one.
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0]["attrValue"], "");
  // The old id described the old value, so a changed value resets it to -1. The name was not
  // edited and keeps its id 3.
  EXPECT_EQ(attrs[0]["attrValueId"], -1);
  EXPECT_EQ(attrs[0]["attrNameId"], 3);
  // An attribute without a baseline entry gets both ids as -1 and a null image. The dump also pins
  // the order of the keys.
  EXPECT_EQ(attrs[1].dump(), R"({"imageUrl":null,"attrNameId":-1,"attrName":"new","attrValueId":-1,"attrValue":""})");
  // Steps 2 and 3 had nothing but a minimum quantity, so clearing that drops them. Step 1 takes
  // the edited numbers and keeps k, a key that the sheet does not show.
  EXPECT_EQ(out["trade"]["ladderPrices"].dump(), R"([{"k":"first","minQuantity":100,"ladderIndex":0,"unitPrice":2.5}])");
  // With the numbered quantities cleared, the unnumbered pair of columns is used: the upper end of
  // 1-100 gives the quantity 100, with 7 days.
  EXPECT_EQ(out["fulfillment"]["ladderPeriod"].dump(), R"([{"quantity":100,"ladderIndex":0,"period":7}])");
  // Splits at the full-width comma as well as the plain one, and trims the space before c.
  EXPECT_EQ(out["fulfillment"]["logisticsProperty"], Json::array({"a", "b", "c"}));
  EXPECT_EQ(out["detail"]["companyImage"][0]["imageSetId"], "750");
  // The question is trimmed, the missing answer becomes empty text, and sortOrder counts from 1,
  // unlike the ladder index.
  EXPECT_EQ(out["detail"]["faqs"].dump(), R"([{"question":"q","answer":"","sortOrder":1}])");
  // The text (无) stands for no value, so it must not be stored as a selling point.
  EXPECT_FALSE(out["detail"].contains("productSellingPoint"));
}

TEST_F(ProductRoundTrip, StripFillsFromTheAIDetailAndRemovesIt) {
  // The selling point exists only inside the AI detail, so the two parses below must differ.
  Json p = parse(R"({"basicInfo":{"productTitle":"T"},"detail":{"isAiEdit":true,"agentEditAiDetailDTO":{"extend":[
    {"key":"highlights","value":[{"componentList":[{"text":"h1"}]}]}]}}})");
  Json kept = roundTrip(p, {});
  // The AI detail stays in this output, and its highlight is not copied to the plain field beside
  // it.
  EXPECT_FALSE(kept["detail"].contains("productSellingPoint"));
  // Renders and parses p again from the start, so nothing carries over from the first pass.
  Json out = roundTrip(p, {}, true);
  EXPECT_EQ(out["detail"]["productSellingPoint"], "h1");
  // Searches the whole text, so the key must be gone at every depth.
  EXPECT_THAT(out.dump(), ::testing::Not(HasSubstr("agentEditAiDetailDTO")));
  // The flag changes together with the removal; left true, it would point to a detail that is no
  // longer there.
  EXPECT_EQ(out["detail"]["isAiEdit"], false);
}

// The cells of a sheet become fields and numbers; a formula without a cached
// value has none to give, so the baseline keeps its own (its text would give
// a title "=A1&B1" and, read for a number, the 2 of "=B2*3"). A baseline cell
// holding such a formula is no baseline row.
TEST_F(ProductWorkbook, FormulasWithoutACachedValueLeaveTheBaseline) {
  const std::string path = writeWorkbookParts(
      "formulas.xlsx",
      {{"商品信息", "<row r=\"1\">" + textCell("A1", "英文标题") + textCell("B1", "毛重") + textCell("C1", "长") +
                        "</row><row r=\"2\">" + formulaCell("A2", "A1&amp;B1") + formulaCell("B2", "B2*3") +
                        textCell("C2", "5") + "</row>"},
       {"基线JSON", "<row r=\"2\">" + textCell("B2", R"({"basicInfo":{"productTitle":"T"},"fulfillment":{"pkgWeight":1.5}})") +
                        "</row><row r=\"3\">" + formulaCell("B3", "B2") + "</row>"}});
  auto parsed = parseProductExcelToJSON(path, false, false);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().msg;
  // If the formula in B3 counted as a baseline, there would be two baselines for one data row and
  // the parse would fail on the mismatch.
  EXPECT_EQ(parsed->count, 1u);
  const Json& product = *parsed->payload;
  EXPECT_EQ(product["basicInfo"]["productTitle"], "T");
  EXPECT_EQ(product["fulfillment"]["pkgWeight"], 1.5);
  // The ordinary cell in the same row is still read, and its text 5 becomes a number, so just the
  // formula cells are passed over.
  EXPECT_EQ(product["fulfillment"]["pkgLength"], 5);
}

TEST_F(ProductWorkbook, ParseErrorsAndPairing) {
  // Builds a workbook from plain text. Sheet 1 is given with its header row, while the baselines
  // start in the second row under a header that is added here.
  auto book = [&](const std::string& name, const std::vector<std::vector<std::string>>& sheet1,
                  const std::vector<std::string>& baselines) {
    xlsx::Workbook wb;
    auto* s1 = *wb.addSheet("商品信息");
    for (std::size_t r = 0; r < sheet1.size(); ++r) {
      for (std::size_t c = 0; c < sheet1[r].size(); ++c) {
        // Empty text writes no cell, so {""} and {} both make a blank row.
        if (!sheet1[r][c].empty()) s1->cells[{static_cast<std::uint32_t>(r), static_cast<std::uint16_t>(c)}].value = sheet1[r][c];
      }
    }
    auto* s2 = *wb.addSheet("基线JSON");
    s2->cells[{0, 1}].value = std::string("基线JSON");
    for (std::size_t r = 0; r < baselines.size(); ++r) {
      // An empty baseline leaves its row blank and the later ones keep their places. In c.xlsx the
      // text [1] therefore lands in the third row, which is the row number its message gives.
      if (!baselines[r].empty()) s2->cells[{static_cast<std::uint32_t>(r + 1), 1}].value = baselines[r];
    }
    const std::string path = (dir_ / name).string();
    EXPECT_FALSE(wb.save(path));
    return path;
  };
  // The blank header in the middle ends the columns that are read, so 关键词 behind it is ignored.
  const std::vector<std::string> hdr = {"英文标题", "", "关键词"};
  struct Case {
    std::string path;
    const char* code;
    const char* msg;
  };
  // Each workbook breaks one rule: no title column, no data row, a baseline that is no object, 3
  // rows against 2 baselines, a data row that is blank, and a row with a keyword but no title. The
  // last uses a header without the gap, since otherwise the keyword would not be read and the row
  // would count as blank.
  const Case cases[] = {
      {book("a.xlsx", {{"类目"}, {"x"}}, {"{}"}), "EXCEL_STRUCTURE_WARNING", "缺少必需列: 英文标题"},
      {book("b.xlsx", {hdr}, {"{}"}), "EXCEL_BAD_STRUCTURE", "Sheet 1 无数据行"},
      {book("c.xlsx", {hdr, {"t"}}, {"", "[1]"}), "EXCEL_BAD_STRUCTURE", "基线JSON 第 3 行解析失败"},
      {book("d.xlsx", {hdr, {"t"}, {"u"}, {"v"}}, {"{}", "{}"}), "EXCEL_BAD_STRUCTURE",
       "Sheet 1 有 3 行数据, Sheet 2 有 2 行基线 JSON, 数量不一致"},
      {book("e.xlsx", {hdr, {""}}, {"{}"}), "EXCEL_BAD_STRUCTURE", "Sheet 1 无数据行"},
      {book("f.xlsx", {{"英文标题", "关键词"}, {"", "k"}}, {"{}"}), "EXCEL_PARSE_MISSING_TITLE", "缺少必填字段: 标题"},
  };
  for (const Case& c : cases) {
    auto r = parseProductExcelToJSON(c.path, false, false);
    ASSERT_FALSE(r.has_value()) << c.msg;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().msg, c.msg);
  }
  // Fission: one baseline, three rows (a blank one between), three copies;
  // the column after the blank header is not read.
  auto fission = parseProductExcelToJSON(book("g.xlsx", {hdr, {"t1", "", "k"}, {}, {"t2"}, {"t3"}}, {R"({"id":1})"}), false, false);
  ASSERT_TRUE(fission.has_value());
  EXPECT_EQ(fission->count, 3u);
  // The copies share the baseline but take their titles from their own rows, in sheet order.
  EXPECT_EQ((*fission->payload)[2]["basicInfo"]["productTitle"], "t3");
  EXPECT_FALSE((*fission->payload)[0]["basicInfo"].contains("productKeywords"));
  auto noImage = parseProductExcelToJSON(book("h.xlsx", {hdr, {"t"}, {"u"}}, {"{}", "{}"}), true, false);
  ASSERT_FALSE(noImage.has_value());
  // Both rows lack an image once images are required, and the message names the first data row.
  EXPECT_EQ(noImage.error().msg, "第 1 行缺少商品图片");
}

TEST_F(ProductWorkbook, ParseStepWritesTheEditedJSON) {
  const std::string in = write("p.json", R"({"basicInfo":{"productTitle":"<T>"}})");
  run(stepRenderProductExcel, Json{{"in", in}});
  const std::string xlsxPath = (dir_ / "Product.xlsx").string();
  Json out = run(stepParseProductExcel, Json{{"in", xlsxPath}});
  EXPECT_EQ(out["productCount"], 1);
  // With no out argument the result gets this default name in the same directory as the workbook.
  const std::string jsonPath = (dir_ / "product_edited.json").string();
  EXPECT_EQ(out["jsonPath"], jsonPath);
  std::ifstream f(jsonPath);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text, "{\n  \"basicInfo\": {\n    \"productTitle\": \"\\u003cT\\u003e\"\n  },\n  \"detail\": {},\n  \"fulfillment\": {},\n  \"trade\": {}\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(jsonPath.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: owner read and write, everyone
  // else read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Compares the whole result, so a successful probe reports this one key and no product data.
  EXPECT_EQ(run(stepParseProductExcel, Json{{"in", xlsxPath}, {"probe", true}}), Json({{"isProductXlsx", true}}));
  // The input is the JSON file and not a workbook. Under probe that is an ordinary answer, while
  // the same call without it halts with a code and a next step.
  Json probe = run(stepParseProductExcel, Json{{"in", in}, {"probe", true}});
  EXPECT_EQ(probe["isProductXlsx"], false);
  Json bad = run(stepParseProductExcel, Json{{"in", in}});
  EXPECT_EQ(bad["details"]["code"], "EXCEL_PARSE_ERROR");
  EXPECT_EQ(bad["next_step"], "确认文件路径正确且为 .xlsx 格式。修正后重试 parse-product-excel");
}

// product_edited.json held byte for byte: three products (a rich one with
// AI detail, a bare one, one with lists the sheet shortens and lengthens)
// rendered, their rows edited, parsed without and with the strip of the AI
// detail. testdata/product_edited_golden.json holds both outputs, one after
// the other (SELLBOX_UPDATE_GOLDEN=1 rewrites it).
TEST_F(ProductWorkbook, EditedJSONBytes) {
  const char* products = R"([
  {"productId":100001,"categoryId":9,"catDesc":"c","titleEn":"fallback",
   "basicInfo":{"productTitle":"Bottle <1> & \"co\"","productKeywords":"a, b","categoryName":"Home > Kitchen",
     "images":[{"newImageUrl":"https://img.test/a.jpg","imageSetId":"750","imageIndex":0,"extra":{"z":1,"a":[1.0,12.50,-0,1e400]}},
               {"newImageUrl":"https://img.test/b.jpg"}],
     "attr":[{"attrName":"颜色","attrValue":"红","attrNameId":11,"attrValueId":21},
             {"attrName":"材质","attrValue":true,"attrNameId":12,"attrValueId":22},
             {"attrName":"颜色","attrValue":"蓝","attrNameId":13,"attrValueId":23},
             {"attrName":"","attrValue":"x"}]},
   "trade":{"sku":[{"skuCode":"S-1","unitPrice":12.5,"skuAttributes":[{"attrName":"颜色","attrValue":"红","imageUrl":"https://img.test/s1.jpg"}]},
                   {"unitPrice":"3","skuAttributes":[{"attrName":"颜色","attrValue":"蓝"}]},
                   {"skuCode":"S-3","unitPrice":18446744073709551615},
                   {"skuCode":"S-4","skuAttributes":[]}],
            "ladderPrices":[{"minQuantity":10,"unitPrice":3.5,"note":"\u2028x"},{"minQuantity":100,"unitPrice":3.1}]},
   "fulfillment":{"pkgWeight":1.2,"pkgLength":30,"pkgWidth":10,"pkgHeight":10,"logisticsProperty":["普货","带电"],
                  "shippingTemplateId":5566,"ladderPeriod":[{"quantity":100,"period":7,"ladderIndex":0}]},
   "detail":{"productSellingPoint":"保温\n不锈钢","companyDesc":"工厂","isAiEdit":true,
             "detailImage":[{"newImageUrl":"https://img.test/d1.jpg","imageSetId":"350"}],
             "faqs":[{"question":"q1?","answer":"a1","sortOrder":1}],
             "agentEditAiDetailDTO":{"extend":[
               {"key":"highlights","value":[{"componentList":[{"text":"AI 卖点 1\nAI 卖点 2"}]}]},
               {"key":"company_desc","value":[{"componentList":[{"text":"AI 公司"}]}]},
               {"key":"detailImage","value":[{"componentList":[{"componentType":"SingleImg","imageUrls":[{"src":"https://img.test/ai-d.jpg"}]}]}]},
               {"key":"faq","value":[{"componentList":[{"componentType":"FAQ","faqList":[{"question":"AI q","answers":"AI a"}]}]}]}]}}},
  {"basicInfo":{"productTitle":"Bare"}},
  {"productId":"300003","basicInfo":{"productTitle":"Third 😀","images":[{"newImageUrl":"u1"},{"newImageUrl":"u2"},{"newImageUrl":"u3"}]},
   "trade":{"sku":[{"skuCode":"T-1","unitPrice":1}],"ladderPrices":[{"minQuantity":1},{"minQuantity":2},{"minQuantity":3}]},
   "fulfillment":{"ladderPeriod":[{"quantity":1,"period":2},{"quantity":5,"period":9}],"pkgWeight":"1.5kg"},
   "detail":{"companyImage":[{"newImageUrl":"c1","imageSetId":""}],"faqs":[]}}
])";
  const std::string in = write("p.json", products);
  run(stepRenderProductExcel, Json{{"in", in}});
  const std::string xlsxPath = (dir_ / "Product.xlsx").string();
  auto info = rows(xlsxPath, "商品信息");
  auto base = rows(xlsxPath, "基线JSON");
  // A header and three products. The loops below index edits by row, so a fourth data row would
  // read past the end of that array.
  ASSERT_EQ(info.size(), 4u);
  ASSERT_EQ(base.size(), 4u);
  // One map for each product, in product order: the map at index 0 belongs to sheet row 1.
  const std::map<std::string, std::string> edits[] = {
      {{"英文标题", " Bottle v2 "}, {"图片1", ""}, {"图片3", "https://img.test/c.jpg"}, {"属性1值", "绿"},
       {"属性2值", "true"}, {"属性9名称", "产地"}, {"属性9值", "宁波"}, {"SKU1单价", "¥9.90"},
       {"SKU2编码", "蓝"}, {"SKU2图片", "https://img.test/s2.jpg"}, {"SKU4编码", "S-4"}, {"SKU4图片", "https://img.test/s4.jpg"},
       {"阶梯价(最小起订量).1", "20"}, {"阶梯价(单件价格).2", "2.75"}, {"发货数量", "1-200"}, {"发货天数", "10天"},
       {"毛重", "2.5kg"}, {"长", ""}, {"物流属性", "普货，带磁, 液体"}, {"运费模版", "778"},
       {"商品卖点", " 卖点一 \n\n卖点二 "}, {"详情图片2", "https://img.test/d2.jpg"}, {"公司介绍", "新工厂"},
       {"FAQ1回答", "a1 改"}, {"FAQ2问题", "q2?"}},
      {{"关键词", "bare, kw"}, {"公司图片1", "https://img.test/c1.jpg"}, {"FAQ1问题", "only q"}},
      {{"图片2", ""}, {"图片3", ""}, {"阶梯价(最小起订量).2", ""}, {"阶梯价(最小起订量).3", ""},
       {"发货期(预计时间).2", "12"}, {"宽", "7.5"}, {"商品卖点", "(无)"}, {"公司图片1", "c1"}},
  };
  xlsx::Workbook wb;
  auto* s1 = *wb.addSheet("商品信息");
  std::vector<std::string> hdr = info[0];
  // Headers from all three maps are collected before a cell is written, so each column has one
  // fixed place whichever product asked for it.
  for (const auto& rowEdits : edits) {
    for (const auto& [h, v] : rowEdits) {
      if (std::find(hdr.begin(), hdr.end(), h) == hdr.end()) hdr.push_back(h);
    }
  }
  for (std::size_t c = 0; c < hdr.size(); ++c) {
    s1->cells[{0, static_cast<std::uint16_t>(c)}].value = hdr[c];
    for (std::size_t r = 1; r < info.size(); ++r) {
      std::string v = c < info[r].size() ? info[r][c] : std::string();
      // Row 0 holds the headers, hence r - 1. A product without an edit for this header keeps its
      // rendered value.
      if (auto it = edits[r - 1].find(hdr[c]); it != edits[r - 1].end()) v = it->second;
      if (!v.empty()) s1->cells[{static_cast<std::uint32_t>(r), static_cast<std::uint16_t>(c)}].value = v;
    }
  }
  auto* s2 = *wb.addSheet("基线JSON");
  // The baselines go back unchanged, so differences in the output come from the edits on sheet 1.
  for (std::size_t r = 1; r < base.size(); ++r) s2->cells[{static_cast<std::uint32_t>(r), 1}].value = base[r][1];
  ASSERT_FALSE(wb.save(xlsxPath));

  std::string got;
  // The order matters: got holds the kept output first and the stripped one after it, as the
  // golden file does.
  for (const bool strip : {false, true}) {
    const std::string out = (dir_ / (strip ? "stripped.json" : "kept.json")).string();
    Json result = run(stepParseProductExcel, Json{{"in", xlsxPath}, {"out", out}, {"strip_agent_edit_ai_detail", strip}});
    ASSERT_EQ(result["productCount"], 3) << result.dump();
    std::ifstream f(out, std::ios::binary);
    got.append(std::istreambuf_iterator<char>(f), {});
  }
  // Without the variable, or with it empty, the path is relative to the working directory, which
  // then has to be the root of the source tree.
  const char* srcdir = std::getenv("SELLBOX_TEST_SRCDIR");
  const fs::path golden = fs::path(srcdir != nullptr && *srcdir != '\0' ? srcdir : "src/execpipeline") / "excel" /
                          "testdata" / "product_edited_golden.json";
  // The presence of the variable decides, whatever its value. The file is written before it is
  // read below, so an updating run compares the output with itself.
  if (std::getenv("SELLBOX_UPDATE_GOLDEN") != nullptr) {
    fs::create_directories(golden.parent_path());
    std::ofstream(golden, std::ios::binary) << got;
  }
  std::ifstream g(golden, std::ios::binary);
  // A golden file that cannot be opened stops the test here instead of comparing against empty
  // text.
  ASSERT_TRUE(g.good()) << golden;
  const std::string want((std::istreambuf_iterator<char>(g)), {});
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace sellbox::execpipeline
