/*
 * Pins down what validateProductEditParams reports for each kind of edit, down to the wording and
 * order of its messages. Most tests are tables: a row gives a parameter object and the lists it
 * must yield, and a loop compares them whole, so an extra, missing or reordered message fails the
 * row. Parameters usually start as JSON text that goes through decode and run; rows that need
 * computed text or a context build the values directly. Corrected objects are compared as encoded
 * text, which makes key order and the written form of numbers part of the expectation. The tests
 * share no state and can run in any order.
 */
#include "app/productedit/edit_validator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sellbox::app::productedit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Exact mode keeps a number's own text, which the rows with 10.50 and 1.50 rely on. Text that does
// not parse is recorded as a failure and the test goes on with a null value, because a fatal
// ASSERT cannot be used in a function that returns a value.
Json decode(std::string_view text) {
  jsonstrict::DecodeOptions options;
  options.numbers = jsonstrict::NumberMode::Exact;
  auto v = jsonstrict::Decode(text, options);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

// The default context is an empty object, so rules that look for facts about the product find none
// unless a test passes them.
ValidationResult run(std::string_view type, std::string_view params, std::string_view context = "{}") {
  return validateProductEditParams(type, decode(params), decode(context));
}

std::string encoded(const Json& v) { return jsonstrict::Encode(v); }

// The smallest valid call. With no fixes FixedData stays unset, and the encoded result then has no
// fixedData key at all, while the three empty lists are still written.
TEST(ProductEditValidate, SubmitDraftWithOnlyAProductIdIsValidWithoutFixedData) {
  const ValidationResult r = run("submitDraft", R"({"productId":1})");
  EXPECT_TRUE(r.Valid);
  EXPECT_THAT(r.Errors, IsEmpty());
  EXPECT_FALSE(r.FixedData.has_value());
  EXPECT_EQ(encoded(resultJSON(r)), R"({"valid":true,"errors":[],"warnings":[],"fixes":[]})");
}

// The id must be a number with a whole, positive value: the string "123" is refused although it
// holds digits, and 10.0 passes although it is written with a decimal point. An id problem does
// not stop the later rules, so its message simply comes first in the list.
TEST(ProductEditValidate, ProductIDAndUnknownKeysAreCheckedBeforeTheTypeRules) {
  struct Case {
    std::string params;
    std::vector<std::string> errors;
  } cases[] = {
      {R"({"productId":"123"})", {"productId 必须为正整数，当前值: 123"}},
      {R"({"productId":0})", {"productId 必须为正整数，当前值: 0"}},
      {R"({"productId":1.5})", {"productId 必须为正整数，当前值: 1.5"}},
      {R"({"productId":10.0})", {}},
      // The type's rules still run without an id.
      {R"({"productTitle":5})", {"productId 必填", "productTitle 必须为字符串，当前类型: number"}},
  };
  for (const Case& c : cases) {
    const ValidationResult r = run("basicInfo", c.params);
    EXPECT_EQ(r.Errors, c.errors) << c.params;
    // Valid must agree with the error list in both directions.
    EXPECT_EQ(r.Valid, c.errors.empty()) << c.params;
  }
  // Unknown keys share one message and are listed in sorted order, not input order: zeta is given
  // first but alpha is printed first.
  EXPECT_THAT(run("trade", R"({"productId":1,"zeta":1,"alpha":2})").Errors,
              ElementsAre("trade 包含不支持的字段: [alpha zeta]，允许的字段: [batchNum inventory ladderPrices moq "
                          "priceUnit productId saleType sku]"));
}

TEST(ProductEditValidate, NumberFixesRoundOrRefuse) {
  struct Case {
    std::string params;
    std::vector<std::string> errors;
    std::vector<std::string> fixes;
    std::string fixedData;  // "" when none
  } cases[] = {
      {R"({"productId":1,"samplePrice":12.3456})",
       {},
       {"samplePrice: 12.3456 → 12.35（四舍五入到2位小数）"},
       R"({"productId":1,"samplePrice":12.35})"},
      {R"({"productId":1,"samplePrice":12.5})", {}, {}, ""},
      // Too large to scale: nothing to round, never an infinite "fix".
      {R"({"productId":1,"samplePrice":1e308})", {}, {}, ""},
      {R"({"productId":1,"samplePrice":-1})", {"samplePrice 必须为非负数，当前值: -1"}, {}, ""},
      {R"({"productId":1,"maxSampleQuantity":0.4})", {"maxSampleQuantity 必须为正整数，当前值: 0.4"}, {}, ""},
      {R"({"productId":1,"maxSampleQuantity":0.5})",
       {},
       {"maxSampleQuantity: 0.5 → 1（四舍五入为整数）"},
       R"({"productId":1,"maxSampleQuantity":1})"},
      {R"({"productId":1,"maxSampleQuantity":10.50})",
       {},
       {"maxSampleQuantity: 10.5 → 11（四舍五入为整数）"},
       R"({"productId":1,"maxSampleQuantity":11})"},
      {R"({"productId":1,"maxSampleQuantity":"3"})", {"maxSampleQuantity 必须为数字，当前值: 3"}, {}, ""},
      {R"({"productId":1,"maxSampleQuantity":null})", {"maxSampleQuantity 必须为数字，当前值: <nil>"}, {}, ""},
      // Doubles far from 1 print in exponent form.
      {R"({"productId":1,"samplePrice":1234567.891})",
       {},
       {"samplePrice: 1.234567891e+06 → 1.23456789e+06（四舍五入到2位小数）"},
       R"({"productId":1,"samplePrice":1234567.89})"},
  };
  for (const Case& c : cases) {
    const ValidationResult r = run("sample", c.params);
    EXPECT_EQ(r.Errors, c.errors) << c.params;
    EXPECT_EQ(r.Fixes, c.fixes) << c.params;
    // FixedData is tested before it is read, and an absent one is mapped to the empty text that
    // marks such rows in the table.
    EXPECT_EQ(r.FixedData ? encoded(*r.FixedData) : std::string(), c.fixedData) << c.params;
  }
  // The non-negative form: -0.4 rounds to 0, untouched values keep their text.
  const ValidationResult r =
      run("trade",
          R"({"productId":1,"inventory":-0.4,"sku":[{"operationType":"EDIT","skuId":7,"stock":3,"unitPrice":1.50}]})");
  EXPECT_THAT(r.Errors, IsEmpty());
  EXPECT_THAT(r.Fixes, ElementsAre("inventory: -0.4 → 0（四舍五入为整数）"));
  // A fix to one field must leave its neighbours alone: inventory is rewritten, yet unitPrice is
  // still printed as 1.50 and not as 1.5.
  EXPECT_EQ(encoded(*r.FixedData),
            R"({"productId":1,"inventory":0,"sku":[{"operationType":"EDIT","skuId":7,"stock":3,"unitPrice":1.50}]})");
}

// One bad entry does not hide the next. A numeric operationType counts as missing, an empty
// attrName counts as not given, and entry 1 gets two messages because its unknown propertyId is no
// substitute for attrNameId. The plain string at the end yields no message here, unlike the sku
// entry 7 in TypeRules, which must be an object.
TEST(ProductEditValidate, EntryOperationsAndKeys) {
  const ValidationResult r = run("basicInfo", R"({"productId":1,"attr":[
      {"operationType":1,"attrName":"Color"},
      {"operationType":"EDIT","propertyId":5,"value":"red"},
      {"operationType":"REPLACE","attrName":""},
      "skipped"]})");
  EXPECT_THAT(
      r.Errors,
      ElementsAre("attr[0] operationType 必填",
                  "attr[1] 含无效字段 [propertyId value]，请修正: propertyId→attrNameId, value→attrValue",
                  "attr[1] 缺少 attrNameId 和 attrName，至少提供一个用于匹配", "attr[2] operationType 无效: REPLACE",
                  "attr[2] 缺少 attrNameId 和 attrName，至少提供一个用于匹配"));
}

// Deleting all tiers gives a warning, not an error. In the mixed price row the EDIT entry's 99
// stays out of the comparison, so the tiers compared are 10 and 12, and the message numbers them 0
// and 1 although the second sits at array index 2. Prices may not rise from tier to tier and
// periods may not fall. An ADD that lacks its quantity still takes part in the period comparison.
// Plain numbers in place of entries bring no finding.
TEST(ProductEditValidate, Ladders) {
  struct Case {
    std::string type;
    std::string params;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
  } cases[] = {
      {"trade",
       R"({"productId":1,"ladderPrices":[{"operationType":"DELETE","ladderIndex":0},{"operationType":"DELETE","ladderIndex":1}]})",
       {},
       {"阶梯价将全部删除。商品价格为必填字段，全部删除后缺失价格会影响商品发布，请确认是否需要重新设置价格"}},
      {"trade", R"({"productId":1,"ladderPrices":[10,12]})", {}, {}},
      {"trade",
       R"({"productId":1,"ladderPrices":[{"operationType":"ADD","minQuantity":1,"unitPrice":10},{"operationType":"EDIT","unitPrice":99},{"operationType":"ADD","minQuantity":5,"unitPrice":12}]})",
       {"ladderPrices[1] EDIT 操作需提供 ladderIndex", "阶梯价不递减: 第0档 10 < 第1档 12，数量越大价格应越低"},
       {}},
      {"fulfillment",
       R"({"productId":1,"ladderPeriod":[{"operationType":"ADD","quantity":1,"period":9},{"operationType":"ADD","period":3}]})",
       {"ladderPeriod[1] ADD 操作需提供 quantity", "交期不递增: 第0档 9天 > 第1档 3天，数量越大交期应越长"},
       {}},
      {"fulfillment",
       R"({"productId":1,"ladderPeriod":[{"operationType":"DELETE","ladderIndex":0}]})",
       {},
       {"交期将全部删除。商品交期为必填字段，全部删除后缺失交期会影响商品发布"}},
  };
  for (const Case& c : cases) {
    const ValidationResult r = run(c.type, c.params);
    EXPECT_EQ(r.Errors, c.errors) << c.params;
    EXPECT_EQ(r.Warnings, c.warnings) << c.params;
  }
}

// Words are compared without regard to case. In the row with "box," the comma keeps that word
// apart from the other three, which stays at the limit of 3; without the comma the count is 4 and
// fails. Four times "for" is not reported, and "!" is not among the special characters found.
TEST(ProductEditValidate, MarketingTexts) {
  struct Case {
    std::string title;
    std::vector<std::string> errors;
  } cases[] = {
      // A forbidden word counts inside another word; "Top" is no weak word.
      {"Top laptop stand", {"标题包含敏感词: top"}},
      {"For kitchen: steel rack", {"标题首词为介词: for"}},
      {"Box box BOX box, rack", {}},
      {"box box BOX box rack for for for for", {"标题中单词 'box' 重复 4 次（上限 3 次）"}},
      {"Rack @ home? [new]!", {"标题包含特殊符号: @?[]"}},
      {std::string(129, 'a'), {"标题长度 129 超过 128 字符上限"}},
  };
  for (const Case& c : cases) {
    const Json params = Json{{"productId", 1}, {"productTitle", c.title}};
    EXPECT_EQ(validateProductEditParams("basicInfo", params, Json::object()).Errors, c.errors) << c.title;
  }
}

// Rows worth knowing: 5 existing images plus 2 added make 7, over the limit of 6, and without
// imageCount that total is not reported. A dimension whose context value is false counts as
// missing. A template id of 2.5 is refused, not rounded as a sample quantity would be. Turning
// private products off forbids buyerIds even when the list is empty. A list with two wrong
// elements gives the same message twice.
TEST(ProductEditValidate, TypeRules) {
  // 120 characters lie within the 100 to 400 a selling point needs, so rows built from this line
  // fail just for the reason they test, such as too few points or a leading "for".
  const std::string line(120, 'x');
  struct Case {
    std::string type;
    Json params;
    Json context;
    std::vector<std::string> errors;
  } cases[] = {
      {"basicInfo",
       {{"productId", 1},
        {"images",
         decode(
             R"([{"operationType":"ADD","newImageUrl":"u1","imageIndex":5},{"operationType":"ADD","newImageUrl":"u2","imageIndex":6}])")}},
       {{"imageCount", 5}},
       {"图片操作后共 7 张，超过最多 6 张限制"}},
      {"basicInfo",
       {{"productId", 1},
        {"images", decode(R"([{"operationType":"ADD","newImageUrl":"u1","imageIndex":5},{"operationType":"ADD"}])")}},
       Json::object(),
       {"images[1] ADD 操作需提供 newImageUrl", "images[1] ADD 操作需提供 imageIndex"}},
      {"fulfillment",
       {{"productId", 1}, {"pkgWeight", 1.5}},
       {{"pkgLength", "yes"}, {"pkgWidth", "yes"}, {"pkgHeight", "yes"}},
       {}},
      {"fulfillment",
       {{"productId", 1}, {"pkgWeight", 1.5}},
       {{"pkgLength", "yes"}, {"pkgWidth", false}, {"pkgHeight", "yes"}},
       {"修改重量时需同时提供尺寸（长/宽/高），当前缺少尺寸信息，请补充完整"}},
      {"fulfillment",
       {{"productId", 1}, {"pkgLength", 2}},
       Json::object(),
       {"修改尺寸时需同时提供重量，当前缺少重量信息，请补充完整"}},
      {"fulfillment",
       {{"productId", 1}, {"shippingTemplateId", 2.5}, {"logisticsProperty", decode(R"(["a",1,2])")}},
       Json::object(),
       {"shippingTemplateId 必须为正整数，当前值: 2.5", "logisticsProperty 中的元素必须为字符串",
        "logisticsProperty 中的元素必须为字符串"}},
      {"specialService",
       {{"productId", 1}, {"afterSaleEnabled", true}, {"afterSaleTemplateId", "12a"}},
       Json::object(),
       {"afterSaleTemplateId 必须为正整数，当前值: 12a"}},
      {"specialService",
       {{"productId", 1}, {"showroomEnabled", true}, {"privateProductEnabled", false}, {"buyerIds", Json::array()}},
       Json::object(),
       {"showroomEnabled=true 时必须提供 showroomTemplateId", "privateProductEnabled=false 时禁止传入 buyerIds"}},
      {"detail",
       {{"productId", 1}, {"productSellingPoint", "short one\n\n" + line}},
       Json::object(),
       {"卖点需 3-5 条，当前 2 条", "卖点第1条长度 9，需 100-400 字符"}},
      {"detail",
       {{"productId", 1}, {"productSellingPoint", line + "\n" + line + "\n for the kitchen: " + line}},
       Json::object(),
       {"卖点第3条首词为介词: for"}},
      {"trade",
       decode(
           R"({"productId":1,"saleType":"batch","sku":[{"operationType":"ADD","skuId":3,"skuAttributes":[{"text":"x"}]},{"operationType":"DELETE"},7]})"),
       Json::object(),
       {"saleType=batch 时 batchNum 必填且必须 ≥ 1", "sku[0] ADD 操作禁止传入 skuId",
        "sku[0].skuAttributes[0] 含无效字段 [text]，请修正: text→attrValue",
        "sku[0].skuAttributes[0] 缺少 attrNameId 和 attrName，至少提供一个", "sku[1] DELETE 操作需提供 skuId",
        "sku[2] 必须为对象"}},
      {"query",
       {{"productId", 1}, {"queryType", "draft"}, {"componentList", decode(R"(["attr","nope",3])")}},
       Json::object(),
       {"queryType 无效或缺失，需为 draftFirst", "componentList 包含不支持的组件: nope",
        "componentList 包含不支持的组件: 3"}},
      {"customization",
       decode(R"({"productId":1,"lightCustomizations":[{"customizationItemId":1,"customizationValueId":-2}]})"),
       Json::object(),
       {"lightCustomizations[0] operationType 必填",
        "lightCustomizations[0] 轻定制不支持自定义值，customizationValueId 不能为负数，需从 dataSource 的 "
        "valueDataSource 中选择"}},
      {"certificate",
       decode(R"({"productId":1,"certificates":[{"operationType":"EDIT","id":""},{"operationType":"ADD","id":4}]})"),
       Json::object(),
       {"certificates[0] operationType 无效: EDIT", "certificates[0] 缺少 id 字段"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validateProductEditParams(c.type, c.params, c.context).Errors, c.errors) << encoded(c.params);
  }
}

// Corrections that do more than round. Both results stay valid, since a fix is not an error:
// batchNum is dropped when saleType is normal, and a template id given as the digits "123" becomes
// the number 123. That leniency belongs to the template id; the same string as productId is an
// error, and so is "12a" here.
TEST(ProductEditValidate, FixesThatRewriteOrRemoveKeys) {
  const ValidationResult normal = run("trade", R"({"productId":1,"saleType":"normal","batchNum":3})");
  EXPECT_TRUE(normal.Valid);
  EXPECT_THAT(normal.Fixes, ElementsAre("saleType=normal 时不需要 batchNum，已移除"));
  EXPECT_EQ(encoded(*normal.FixedData), R"({"productId":1,"saleType":"normal"})");

  const ValidationResult service =
      run("specialService", R"({"productId":1,"afterSaleEnabled":true,"afterSaleTemplateId":"123"})");
  EXPECT_TRUE(service.Valid);
  EXPECT_THAT(service.Fixes, ElementsAre("afterSaleTemplateId: \"123\" → 123（dataSource 返回字符串，已转为数字）"));
  EXPECT_EQ(encoded(*service.FixedData), R"({"productId":1,"afterSaleEnabled":true,"afterSaleTemplateId":123})");
}

}  // namespace
}  // namespace sellbox::app::productedit
