/*
 * Runs the repair and validation functions on small JSON documents and compares the issue codes,
 * the message texts, the fix notes and the repaired JSON with exact expectations. Many cases start
 * from goodItem, which raises no issue, and change one part, so that whatever comes back stems
 * from that change. Since the functions edit their argument in place, each case builds a fresh
 * value and inspects it after the call. The table-driven tests print the input of a failing case.
 */
#include "execpipeline/publish/item_validation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// Keeps order and duplicates, so comparing the result also checks the sequence in which the issues
// arose.
Strings codes(const std::vector<Json>& issues) {
  Strings out;
  for (const Json& i : issues) out.push_back(i["code"].get<std::string>());
  return out;
}

// An item that passes every check, to be spoiled by one change.
Json goodItem() {
  // The fulfillment and detail blocks are left out on purpose: a validated copy gains them and no
  // longer equals goodItem(), which shows whether an item was touched.
  return Json::parse(R"({"basicInfo":{"productTitle":"Cup","images":["https://x/1.jpg"]},
    "trade":{"sku":[{"skuAttributes":[{"v":1}],"unitPrice":5}]}})");
}

// Covers the three depths at which the check reports: missing content, blocks of the wrong type,
// and single SKUs.
TEST(ItemValidation, BlocksTitleImagesAndSKUs) {
  Json empty = Json::object();
  ProductItemCheck got = validateAndFixProductItem(empty, false);
  EXPECT_EQ(codes(got.Issues), (Strings{"JSON_VAL_MISSING_TITLE", "JSON_VAL_MISSING_IMAGE", "JSON_VAL_EMPTY_SKU"}));
  EXPECT_TRUE(got.FixNotes.empty());
  // The four blocks were added to the empty object without any fix note.
  EXPECT_EQ(empty, Json::parse(R"({"basicInfo":{},"trade":{},"fulfillment":{},"detail":{}})"));

  // A null basicInfo counts as present and is reported, not replaced. The fulfillment value 1
  // raises nothing, and no title or image issue appears because the check ends at the bad blocks.
  Json noBlocks = Json::parse(R"({"basicInfo":null,"trade":[],"fulfillment":1})");
  got = validateAndFixProductItem(noBlocks, false);
  EXPECT_EQ(codes(got.Issues), (Strings{"JSON_VAL_MISSING_BLOCK", "JSON_VAL_MISSING_BLOCK"}));
  EXPECT_EQ(got.Issues[1]["error"], "trade 不是对象");
  EXPECT_EQ(noBlocks["fulfillment"], 1);

  Json skus = goodItem();
  // The text "null", even with blanks around it, counts as an empty title.
  skus["basicInfo"]["productTitle"] = " null ";
  // Each SKU fails in a different way, and the messages number them from 1. The second has no
  // price at all, which is not an issue.
  skus["trade"]["sku"] = Json::parse(R"([7, {"skuAttributes":[]}, {"unitPrice":"12元","skuAttributes":[1]}])");
  got = validateAndFixProductItem(skus, false);
  EXPECT_EQ(codes(got.Issues), (Strings{"JSON_VAL_MISSING_TITLE", "JSON_VAL_SKU_BAD_TYPE", "JSON_VAL_SKU_NO_ATTR",
                                        "JSON_VAL_SKU_BAD_PRICE"}));
  EXPECT_EQ(got.Issues[1]["error"], "SKU1 不是对象");
  EXPECT_EQ(got.Issues[2]["error"], "SKU2 缺少 skuAttributes");
  EXPECT_EQ(got.Issues[3]["error"], "SKU3 的 unitPrice 不是合法数字: \"12元\"");
  // A price that cannot be read is reported but left as it was.
  EXPECT_EQ(skus["trade"]["sku"][2]["unitPrice"], "12元");
}

// Each row gives the SKU as it arrives, the unitPrice it must end with and the exact notes in
// order.
TEST(ItemValidation, PriceAliasesAndNumericText) {
  struct Case {
    const char* sku;
    Json unitPrice;
    Strings notes;
  };
  // In the second row sku_price is handled before skuPriceDTO although it comes later in the JSON,
  // so 3 is kept and the nested "9.9" is discarded. In the third the null alias is dropped and "
  // 12.50 " is trimmed and parsed to 12.5.
  const Case cases[] = {
      {R"({"price":12})", 12, {"sku[0].price → unitPrice"}},
      {R"({"skuPriceDTO":{"fixedPrice":null,"unitPrice":"9.9"},"sku_price":3})", 3,
       {"sku[0].sku_price → unitPrice", "sku[0] 删除非法价格字段 skuPriceDTO"}},
      {R"({"unitPrice":" 12.50 ","price":null})", 12.5,
       {"sku[0] 删除非法价格字段 price", "sku[0].unitPrice 字符串转数字"}},
      {R"({"skuPrice":{"price":"7"}})", 7.0, {"sku[0].skuPrice → unitPrice", "sku[0].unitPrice 字符串转数字"}},
      {R"({"unitPrice":4,"unit_price":1})", 4, {"sku[0] 删除非法价格字段 unit_price"}},
  };
  for (const Case& c : cases) {
    Json item = goodItem();
    Json sku = Json::parse(c.sku);
    // Without this member each case would also raise the missing skuAttributes issue and the check
    // for no issues would fail.
    sku["skuAttributes"] = Json::array({1});
    item["trade"]["sku"] = Json::array({sku});
    ProductItemCheck got = validateAndFixProductItem(item, false);
    EXPECT_TRUE(got.Issues.empty()) << c.sku;
    EXPECT_EQ(got.FixNotes, c.notes) << c.sku;
    const Json& fixed = item["trade"]["sku"][0];
    // JSON numbers compare by value here, so an integer 7 and a double 7.0 would both match; the
    // notes show whether a conversion took place.
    EXPECT_EQ(fixed["unitPrice"], c.unitPrice) << c.sku;
    // All aliases must be gone, including those whose value was not used.
    for (const char* alias : {"price", "skuPrice", "sku_price", "unit_price", "skuPriceDTO"}) {
      EXPECT_FALSE(fixed.contains(alias)) << c.sku << " " << alias;
    }
  }
}

// Pairs each trade block with its repaired form, to show when quantities are raised and when moq
// is removed.
TEST(ItemValidation, LadderQuantitiesAgainstMOQ) {
  struct Case {
    const char* trade;
    const char* wantTrade;
    Strings notes;
  };
  // In the first row 5 is aligned to 10, 8 is raised to 10 + 1 and 20 already lies above 11. An
  // unreadable moq such as "abc" changes no quantity but is still removed. In the fourth row
  // neither of the first two steps sets a floor, so 2 is measured against 2.5 and becomes 3.5.
  const Case cases[] = {
      {R"({"moq":10,"ladderPrices":[{"minQuantity":5},{"minQuantity":8},{"minQuantity":20}]})",
       R"({"ladderPrices":[{"minQuantity":10.0},{"minQuantity":11.0},{"minQuantity":20}]})",
       {"ladderPrices[0].minQuantity 5 → 10 (对齐 moq)", "ladderPrices[1].minQuantity 8 → 11 (必须大于前一档)",
        "存在 ladderPrices, 删除互斥字段 moq"}},
      {R"({"moq":"abc","ladderPrices":[{"minQuantity":5},{"minQuantity":1}]})",
       R"({"ladderPrices":[{"minQuantity":5},{"minQuantity":1}]})", {"存在 ladderPrices, 删除互斥字段 moq"}},
      {R"({"ladderPrices":[{"minQuantity":5},{"minQuantity":1}]})",
       R"({"ladderPrices":[{"minQuantity":5},{"minQuantity":1}]})", {}},
      {R"({"moq":" 2.5 ","ladderPrices":[3,{"minQuantity":"x"},{"minQuantity":2}]})",
       R"({"ladderPrices":[3,{"minQuantity":"x"},{"minQuantity":3.5}]})",
       {"ladderPrices[2].minQuantity 2 → 3.5 (必须大于前一档)", "存在 ladderPrices, 删除互斥字段 moq"}},
      {R"({"moq":10,"ladderPrices":[]})", R"({"moq":10,"ladderPrices":[]})", {}},
  };
  for (const Case& c : cases) {
    Json item = goodItem();
    Json trade = Json::parse(c.trade);
    // The row replaces the whole trade block, so the valid SKU is carried over to keep the SKU
    // checks quiet.
    trade["sku"] = item["trade"]["sku"];
    item["trade"] = trade;
    ProductItemCheck got = validateAndFixProductItem(item, false);
    EXPECT_EQ(got.FixNotes, c.notes) << c.trade;
    Json want = Json::parse(c.wantTrade);
    want["sku"] = goodItem()["trade"]["sku"];
    // Removed on both sides so that the comparison covers only moq and the ladder.
    item["trade"].erase("sku");
    want.erase("sku");
    EXPECT_EQ(item["trade"], want) << c.trade;
  }
}

TEST(ItemValidation, AttributeTextRules) {
  // Sixty characters lie between the two value limits: too long for an attribute with a real id
  // (50) but allowed for a custom one (70).
  const std::string sixty(60, 'a');
  struct Case {
    Json attr;
    Strings codes;
    const char* error;  // of the first issue, when given
    const char* hint;
  };
  // The row with id 1234 has a name of 61 characters and still gives one issue, for the value,
  // because names are checked only for custom attributes. The id "0" counts as custom, so its name
  // of 41 characters exceeds the limit of 40. The last row passes only because µ and ⩾ are
  // replaced before the check.
  const Case cases[] = {
      {{{"attrNameId", 1}, {"attrName", "w"}, {"attrValue", "≧5kg"}}, {}, nullptr, nullptr},
      {{{"attrNameId", "12"}, {"attrName", "w"}, {"attrValue", "10，20"}},
       {"JSON_VAL_ATTR_FORBIDDEN_CHAR"},
       "basicInfo.attr[0].attrValue(属性值)含不允许的字符 '，'(U+FF0C): \"10，20\"",
       "将 '，'(U+FF0C) 替换为 \",\"; 仅允许 ASCII 字符、货币符号(€ 等 U+20A0–U+20CF)与 ㎡≤≥‰±℃℉°μΩé²³。修正 "
       "basicInfo.attr[0].attrValue 后重试"},
      {{{"attrNameId", 3}, {"attrValue", "５"}}, {"JSON_VAL_ATTR_FORBIDDEN_CHAR"}, nullptr, "请改写为允许的字符; "},
      {{{"attrValue", "a\u00a0b"}}, {"JSON_VAL_ATTR_FORBIDDEN_CHAR"},
       "basicInfo.attr[0].attrValue(自定义属性值)含不允许的字符 '\\u00a0'(U+00A0): \"a\\u00a0b\"",
       "将 '\\u00a0'(U+00A0) 替换为 \" \"; "},
      {{{"attrNameId", 1234}, {"attrName", std::string(60, 'n') + "中"}, {"attrValue", sixty}},
       {"JSON_VAL_ATTR_TOO_LONG"},
       nullptr,
       "将 basicInfo.attr[0].attrValue 缩短到 50 个字符以内(当前 60)后重试"},
      {{{"attrValue", sixty}, {"attrName", std::string(40, 'n')}}, {}, nullptr, nullptr},
      {{{"attrNameId", "0"}, {"attrName", std::string(41, 'n')}, {"attrValue", 5}}, {"JSON_VAL_ATTR_TOO_LONG"},
       "basicInfo.attr[0].attrName(自定义属性名)长度 41 超过上限 40: \"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\"",
       nullptr},
      {{{"attrName", "€5 ±1 ㎡"}, {"attrValue", "µm ⩾ 3"}}, {}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Json basicInfo = {{"attr", Json::array({c.attr})}};
    ProductItemCheck got = validateProductAttrs(basicInfo);
    EXPECT_EQ(codes(got.Issues), c.codes) << c.attr.dump();
    if (c.error != nullptr) {
      EXPECT_EQ(got.Issues.at(0)["error"], c.error);
    }
    if (c.hint != nullptr) {
      // Only the start is compared, so a row may give just the specific advice and leave out the
      // general text that follows it.
      EXPECT_TRUE(got.Issues.at(0)["hint"].get<std::string>().starts_with(c.hint)) << got.Issues[0]["hint"];
    }
  }

  // The first element is no object and gives an issue, yet the second is still repaired, and its
  // notes carry its own index 1.
  Json glyph = {{"attr", Json::parse(R"([3, {"attrNameId":1,"attrName":"µ","attrValue":"≧5kg"}])")}};
  ProductItemCheck got = validateProductAttrs(glyph);
  EXPECT_EQ(codes(got.Issues), (Strings{"JSON_VAL_ATTR_BAD_TYPE"}));
  EXPECT_EQ(got.FixNotes, (Strings{"attr[1].attrName 字形变体归一化 'µ'(U+00B5)→'μ'",
                                   "attr[1].attrValue 字形变体归一化 '≧'(U+2267)→'≥'"}));
  EXPECT_EQ(glyph["attr"][1]["attrValue"], "≥5kg");

  // A numeric value is normalised as its text and stored back as a string only when it changed.
  Json number = {{"attr", Json::parse(R"([{"attrValue":5.0}])")}};
  // The number 5.0 has no glyph to replace, so it must not be turned into a string.
  EXPECT_TRUE(validateProductAttrs(number).FixNotes.empty());
  EXPECT_TRUE(number["attr"][0]["attrValue"].is_number());
}

TEST(ItemValidation, CustomAttributeIDs) {
  // Only " 7 ", 5 and "+9" are positive integer ids. 5.0 is custom because it is written with a
  // point, even though its value is whole.
  auto decoded = jsonstrict::Decode(R"([null, "", " 7 ", "x", "0", 5.0, 5, 0, -3, 2.5, -0.5, true, {}, "+9"])");
  ASSERT_TRUE(decoded.has_value());
  std::vector<bool> got;
  for (const Json& id : *decoded) got.push_back(isCustomProductAttr(&id));
  EXPECT_EQ(got, (std::vector<bool>{true, true, false, true, true, true, false, true, true, true, true, true, true,
                                    false}));
  EXPECT_TRUE(isCustomProductAttr(nullptr));
}

// Follows one AI block through the back-fill and the strip, then calls the back-fill alone with a
// keep set.
TEST(ItemValidation, StripBackfillsTheAIDetailBlock) {
  Json item = goodItem();
  item["detail"] = Json::parse(R"({
    "isAiEdit": true,
    "detailImage": [{"imageIndex": 9, "imageSetId": "111", "extra": "kept"}, {"imageIndex": 8}, {"imageIndex": 7}],
    "agentEditAiDetailDTO": {"extend": [
      {"key": "highlights", "value": [{"componentList": [{"componentType": "Text", "text": ""},
                                                          {"componentType": "Text", "text": "Strong cup"}]}]},
      {"key": "detailImage", "value": [{"componentList": [
          {"componentType": "SingleImg", "imageUrls": [{"src": "https://a/1.jpg"}, {"src": ""}]},
          {"componentType": "Text", "imageUrls": [{"src": "https://skip"}]},
          {"componentType": "SingleImg", "imageUrls": [{"src": "https://a/2.jpg"}]}]}]},
      {"key": "highlights", "value": [{"componentList": [{"text": "later entry ignored"}]}]},
      {"key": "faq", "value": [{"componentList": [{"componentType": "FAQ", "faqList": [
          {"question": "Q1", "answers": "", "answer": "A1"}, {"question": "", "answer": 5}, {"question": "Q2",
           "answers": "A2"}]}]}]}
    ]}})");
  // The flag next to the nested block must turn false, while the outer one has no block beside it
  // and must stay true. The block is removed whatever its type, here a plain number.
  item["fulfillment"] = Json::parse(R"({"nested": [{"agentEditAiDetailDTO": 1, "isAiEdit": true}], "isAiEdit": true})");
  ProductItemCheck got = validateAndFixProductItem(item, true);
  EXPECT_TRUE(got.Issues.empty());
  const Json& detail = item["detail"];
  EXPECT_FALSE(detail.contains("agentEditAiDetailDTO"));
  EXPECT_EQ(detail["isAiEdit"], false);
  // The first component has an empty text and is skipped; the second "highlights" entry is not
  // read at all.
  EXPECT_EQ(detail["productSellingPoint"], "Strong cup");
  // Two URLs replace three old entries. The first keeps its set "111" and the extra member, the
  // second gets the default "350". Members of an ordered_json compare in order, so the expected
  // text lists them as they arise, with newImageUrl added after the old ones.
  EXPECT_EQ(detail["detailImage"], Json::parse(R"([
      {"imageIndex": 0, "imageSetId": "111", "extra": "kept", "newImageUrl": "https://a/1.jpg"},
      {"imageIndex": 1, "newImageUrl": "https://a/2.jpg", "imageSetId": "350"}])"));
  // The middle pair has an empty question and a numeric answer, which counts as empty, so it is
  // dropped and Q2 gets sortOrder 2.
  EXPECT_EQ(detail["faqs"], Json::parse(R"([{"question":"Q1","answer":"A1","sortOrder":1},
                                             {"question":"Q2","answer":"A2","sortOrder":2}])"));
  // The block has no entries for these fields, so they are not created.
  EXPECT_FALSE(detail.contains("companyImage"));
  EXPECT_FALSE(detail.contains("companyDesc"));
  EXPECT_EQ(item["fulfillment"], Json::parse(R"({"nested": [{"isAiEdit": false}], "isAiEdit": true})"));

  // Fields named to keep are left alone; without the block nothing happens.
  Json keepDetail = Json::parse(R"({"productSellingPoint":"mine","agentEditAiDetailDTO":{"extend":[
      {"key":"highlights","value":[{"componentList":[{"text":"theirs"}]}]},
      {"key":"company_desc","value":[{"componentList":[{"text":"About us"}]}]}]}})");
  // Only the field named here is protected; companyDesc is still filled from the same block.
  const std::set<std::string, std::less<>> keep{"productSellingPoint"};
  backfillFromAIDetailExcept(keepDetail, &keep);
  EXPECT_EQ(keepDetail["productSellingPoint"], "mine");
  EXPECT_EQ(keepDetail["companyDesc"], "About us");
  Json plain = Json::parse(R"({"productSellingPoint":"x"})");
  backfillFromAIDetailExcept(plain, nullptr);
  EXPECT_EQ(plain, Json::parse(R"({"productSellingPoint":"x"})"));
}

// Covers a rejected list, documents of the wrong type, an empty list and a list in which only the
// second item needs work.
TEST(ItemValidation, PrepareWholeDocuments) {
  Json list = Json::array({goodItem(), 7});
  PreparedProductItems bad = PrepareProductPublishItems(list, false);
  EXPECT_TRUE(bad.Items.empty());
  EXPECT_TRUE(bad.FixNotes.empty());
  ASSERT_EQ(bad.Issues.size(), 1u);
  EXPECT_EQ(bad.Issues[0], Json::parse(R"({"code":"JSON_VAL_ITEM_BAD_TYPE",
      "error":"product item is not a JSON object","item":2})"));
  // Even a valid item would have gained its missing blocks, so equality proves that nothing was
  // repaired before the bad element was found.
  EXPECT_EQ(list[0], goodItem());

  for (Json top : {Json(nullptr), Json("x")}) {
    PreparedProductItems got = PrepareProductPublishItems(top, false);
    EXPECT_EQ(got.Issues, std::vector<Json>{Json::parse(R"({"code":"JSON_VAL_TOP_BAD_TYPE",
        "error":"product JSON must be an object or array"})")});
  }
  // An empty list is a valid document with nothing to do, not an issue.
  Json none = Json::array();
  PreparedProductItems empty = PrepareProductPublishItems(none, false);
  EXPECT_TRUE(empty.Items.empty() && empty.Issues.empty() && empty.FixNotes.empty());

  Json second = goodItem();
  second["trade"]["sku"][0] = Json::parse(R"({"skuAttributes":[1],"price":"3"})");
  second["basicInfo"].erase("images");
  Json two = Json::array({goodItem(), second});
  PreparedProductItems got = PrepareProductPublishItems(two, false);
  ASSERT_EQ(got.Items.size(), 2u);
  // The returned pointers refer to the elements of the caller's list, not to copies.
  EXPECT_EQ(got.Items[1], &two[1]);
  // Both notes come from the second item; sku[0] is the index within that item, and the item
  // number appears only in the issue.
  EXPECT_EQ(got.FixNotes, (Strings{"sku[0].price → unitPrice", "sku[0].unitPrice 字符串转数字"}));
  ASSERT_EQ(got.Issues.size(), 1u);
  EXPECT_EQ(got.Issues[0]["code"], "JSON_VAL_MISSING_IMAGE");
  EXPECT_EQ(got.Issues[0]["item"], 2);
  EXPECT_EQ(two[1]["trade"]["sku"][0]["unitPrice"], 3.0);
}

}  // namespace
}  // namespace sellbox::execpipeline
