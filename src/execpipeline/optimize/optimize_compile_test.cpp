/*
 * These cases run optimizeCompileResult on small hand-written JSON inputs and compare its error
 * and warning lists, group parameters and preview with exact texts. A case supplies a task result,
 * the selected items and an edit context, usually kContext, so an expected `before` can be traced
 * back to that constant. Cases that need other current values change a copy of it, which keeps the
 * cases independent of each other. Parameters and previews are compared as encoded text with
 * sorted keys, while messages are compared in the order they were recorded.
 */
#include "execpipeline/optimize/optimize_compile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"
#include "jsonstrict/test_support.hpp"

namespace sellbox::execpipeline {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Json = nlohmann::ordered_json;

using jsonstrict::testing::MustDecode;

// Sorted keys make the text independent of the order in which members were inserted. Numbers keep
// their written form, so an id given as 123.0 is expected back as 123.0 and not as 123.
std::string enc(const Json& v) {
  jsonstrict::EncodeOptions o;
  o.sort_keys = true;
  return jsonstrict::Encode(v, o);
}

// The parameters of one group, or "" when the group is not in the output.
std::string params(const OptimizeCompileOutput& out, std::string_view group) {
  for (const auto& [g, p] : out.EditParams) {
    if (g == group) return enc(*p);
  }
  return "";
}

// The shapes here are what the cases lean on. Attribute 123 is found by its id, while -1 marks a
// custom attribute that is found by name. The images come as `imageUrl`, bare text and `url`, and
// read as i0, i1 and i2 at positions 0 to 2. SKU 501 is reachable by its id or by the pair 10/20.
const Json kContext = MustDecode(R"({"basicInfo":{"productTitle":"Old title",
  "attr":[{"attrNameId":123,"attrName":"Color","attrValue":"red"},{"attrNameId":-1,"attrName":"Style","attrValue":"a"}],
  "images":[{"imageUrl":"i0"},"i1",{"url":"i2"}]},
  "trade":{"sku":[{"skuId":501,"skuAttributes":[{"attrNameId":10,"attrValueId":20,"attrName":"Colour","attrValue":"Blue","imageUrl":"img-b"}]}]},
  "detail":{"productSellingPoint":"old points"}})");

// The groups may sit in a JSON text under `data` with a further `result` inside, or directly under
// `model`. A wrapper without a known group and a result that is no object give different messages.
TEST(OptimizeCompile, UnwrapsTheGroupsOrRefuses) {
  struct Case {
    std::string result;
    std::vector<std::string> errors;
  } cases[] = {
      {R"({"data":"{\"result\":{\"detail\":{\"productSellingPoint\":\"new\"}}}"})", {}},
      {R"({"model":{"detail":{"productSellingPoint":"new"}}})", {}},
      {R"({"data":{"nothing":1},"model":"not json"})", {"result 中未找到 basicInfo/trade/detail 任一分组"}},
      {R"([1])", {"result 必须是 JSON 对象"}},
  };
  for (const Case& c : cases) {
    const OptimizeCompileOutput out = optimizeCompileResult(MustDecode(c.result), Json::array(), kContext, "42");
    EXPECT_EQ(out.Errors, c.errors) << c.result;
    EXPECT_EQ(out.Valid, c.errors.empty()) << c.result;
    if (c.errors.empty()) {
      // The product id goes in as the text "42" and comes out as the number 42.
      EXPECT_EQ(params(out, "detail"), R"({"productId":42,"productSellingPoint":"new"})");
    }
    EXPECT_EQ(out.ItemOutcomes.has_value(), c.errors.empty()) << c.result;
  }
  // Both inputs are checked before giving up, so one call reports both faults, the result's first.
  const OptimizeCompileOutput both = optimizeCompileResult(MustDecode("1"), Json::array(), MustDecode("[]"), "42");
  EXPECT_THAT(both.Errors, ElementsAre("result 必须是 JSON 对象", "编辑上下文 必须是 JSON 对象"));
}

// Three ways to end with nothing to write: a group that is null, a title equal to the current one,
// and fields or groups outside the write-back range. They leave the output valid, and the closing
// warning is the last in the list.
TEST(OptimizeCompile, NothingToWriteIsValidWithAWarning) {
  for (const char* result : {R"({"basicInfo":null})", R"({"basicInfo":{"productTitle":"Old title"}})",
                             R"({"detail":{"productSellingPoint":"old points","other":1},"extra":{}})"}) {
    const OptimizeCompileOutput out = optimizeCompileResult(MustDecode(result), Json::array(), kContext, "42");
    EXPECT_TRUE(out.Valid) << result;
    EXPECT_THAT(out.EditParams, IsEmpty()) << result;
    EXPECT_TRUE(out.Preview->empty()) << result;
    EXPECT_EQ(out.Warnings.back(), "result 中无可回写的编辑字段") << result;
  }
  const OptimizeCompileOutput out =
      optimizeCompileResult(MustDecode(R"({"detail":{"productSellingPoint":"old points","other":1},"extra":{}})"),
                            Json::array(), kContext, "42");
  // Warnings inside a group come before those about unknown top-level groups, whatever is skipped
  // or ignored.
  EXPECT_THAT(
      out.Warnings,
      ElementsAre("detail.productSellingPoint 与当前值一致，已跳过", "detail.other 不在优化回写范围，已忽略",
                  "result.extra 不在回写白名单（basicInfo/trade/detail），已忽略", "result 中无可回写的编辑字段"));
  // A null group is tolerated above, but one of another type is an error.
  EXPECT_THAT(optimizeCompileResult(MustDecode(R"({"trade":[1]})"), Json::array(), kContext, "42").Errors,
              ElementsAre("result.trade 必须是 JSON 对象"));
}

// Without an operationType, the operation follows from the match. The text "123" finds id 123 and
// becomes EDIT, the custom name Material is unknown and becomes ADD, and the custom name Style
// exists and becomes EDIT. An explicit REPLACE is kept, and 123.0 matches the same attribute as
// 123.
TEST(OptimizeCompile, TitleAndAttributes) {
  const Json result = MustDecode(R"({"basicInfo":{"productTitle":"New <title> & more","attr":[
      {"attrNameId":"123","attrValue":"green"},
      {"attrNameId":-1,"attrName":"Material","attrValue":"steel"},
      {"attrNameId":-1,"attrName":"Style","attrValue":"b"},
      {"operationType":"DELETE","attrName":"Color"},
      {"operationType":"REPLACE","attrNameId":123.0,"attrValue":"blue"},
      7],"keywords":"x"}})");
  const OptimizeCompileOutput out = optimizeCompileResult(result, Json::array(), kContext, "1601796199222");
  // Positions in messages count from 0, so the bare 7 is entry 5. The DELETE at position 3 is
  // dropped with a warning and adds no error.
  EXPECT_THAT(out.Errors, ElementsAre("basicInfo.attr 第 5 项不是对象，无法编译"));
  EXPECT_FALSE(out.Valid);

  Json fixed = result;
  // Removing the 7 leaves the DELETE in place, which shows that a forbidden operation alone does
  // not make the output invalid.
  fixed["basicInfo"]["attr"].erase(5);
  const OptimizeCompileOutput ok = optimizeCompileResult(fixed, Json::array(), kContext, "1601796199222");
  ASSERT_TRUE(ok.Valid);
  // Ids are written back just as the result gave them, "123" as text and 123.0 with its fraction,
  // and the title's angle brackets and ampersand are not escaped.
  EXPECT_EQ(params(ok, "basicInfo"),
            R"({"attr":[{"attrNameId":"123","attrValue":"green","operationType":"EDIT"},)"
            R"({"attrName":"Material","attrNameId":-1,"attrValue":"steel","operationType":"ADD"},)"
            R"({"attrName":"Style","attrNameId":-1,"attrValue":"b","operationType":"EDIT"},)"
            R"({"attrNameId":123.0,"attrValue":"blue","operationType":"REPLACE"}],)"
            R"("productId":1601796199222,"productTitle":"New <title> & more"})");
  // The preview fills in attrName Color from the context for entries that carry just an id, though
  // the parameters above do not gain it. An added attribute has a null `before`.
  EXPECT_EQ(
      enc(*ok.Preview),
      R"([{"after":"New <title> & more","before":"Old title","editType":"basicInfo","field":"productTitle","operation":"REPLACE"},)"
      R"({"after":"green","attrName":"Color","before":"red","editType":"basicInfo","field":"attr","operation":"EDIT"},)"
      R"({"after":"steel","attrName":"Material","before":null,"editType":"basicInfo","field":"attr","operation":"ADD"},)"
      R"({"after":"b","attrName":"Style","before":"a","editType":"basicInfo","field":"attr","operation":"EDIT"},)"
      R"({"after":"blue","attrName":"Color","before":"red","editType":"basicInfo","field":"attr","operation":"REPLACE"}])");
  ASSERT_EQ(ok.Warnings.size(), 2u);
  EXPECT_THAT(ok.Warnings[0],
              HasSubstr("basicInfo.attr 第 3 项携带不允许的 operationType=DELETE（契约仅接受 "
                        "ADD/EDIT/REPLACE，永不执行 DELETE），已丢弃: map[attrName:Color operationType:DELETE]"));
  EXPECT_EQ(ok.Warnings[1], "basicInfo.keywords 不在优化回写范围，已忽略");
}

// The authorisation is checked before the type. With fields naming just the title, an `attr` that
// is not even a list is dropped with a warning, and the output stays valid.
TEST(OptimizeCompile, AttributeWritesNeedTheirAuthorisation) {
  const Json titleOnly =
      MustDecode(R"([{"itemType":"text","optimizeCommand":"optimizeTitleAndAttr","fields":["title"]}])");
  const OptimizeCompileOutput out =
      optimizeCompileResult(MustDecode(R"({"basicInfo":{"attr":"not a list"}})"), titleOnly, kContext, "42");
  EXPECT_TRUE(out.Valid);
  EXPECT_EQ(out.Warnings.front(), "basicInfo.attr 已丢弃：本次仅授权标题优化（fields 不含 attr），不回写属性改动");
  // One item that names attr (or has no field list) allows them.
  const Json both = MustDecode(R"([{"itemType":"text","optimizeCommand":"optimizeTitleAndAttr","fields":["title"]},
                          {"itemType":"text","optimizeCommand":"optimizeTitleAndAttr"}])");
  // The second item has no `fields`, which opens attributes, so the same value now reaches the
  // type check and fails there.
  EXPECT_THAT(optimizeCompileResult(MustDecode(R"({"basicInfo":{"attr":"not a list"}})"), both, kContext, "42").Errors,
              ElementsAre("basicInfo.attr 必须是数组，收到: string"));
}

// The context holds one custom attribute, Style, and two more are pushed. Nine new ones would make
// 12 against the limit of 10, so the last two custom additions, n8 and n9, are dropped. The entry
// with id 77 stands after them but is no custom attribute, so it is neither counted nor dropped.
TEST(OptimizeCompile, CustomAttributesBeyondTheLimitAreDroppedFromTheTail) {
  Json context = kContext;
  // This reference points into `context`, so later pushes change what the next compile call sees.
  // Adding a member to `basicInfo` could invalidate it, since ordered_json keeps members in a
  // vector.
  Json& attrs = context["basicInfo"]["attr"];
  attrs.push_back(MustDecode(R"({"attrNameId":-1,"attrName":"c2"})"));
  attrs.push_back(MustDecode(R"({"attrNameId":-1,"attrName":"c3"})"));  // 3 custom now
  Json added = Json::array();
  for (int i = 1; i <= 9; ++i) added.push_back(Json{{"attrName", "n" + std::to_string(i)}, {"attrValue", "v"}});
  added.push_back(MustDecode(R"({"attrNameId":77,"attrName":"platform","attrValue":"p"})"));
  const OptimizeCompileOutput out =
      optimizeCompileResult(Json{{"basicInfo", {{"attr", added}}}}, Json::array(), context, "42");
  ASSERT_TRUE(out.Valid);
  EXPECT_EQ(out.Warnings.front(), "自定义属性将超出平台上限 10（已有 3 + 新增 9），已从尾部丢弃 2 条新增属性：n8、n9");
  // Seven custom additions and the platform attribute remain, and the preview must agree with the
  // parameters.
  EXPECT_EQ(out.EditParams.front().second->at("attr").size(), 8u);
  EXPECT_EQ(out.Preview->size(), 8u);

  // This brings the context to 12 custom attributes, already beyond the limit before anything is
  // added.
  for (int i = 4; i <= 12; ++i) attrs.push_back(Json{{"attrNameId", -1}, {"attrName", "c" + std::to_string(i)}});
  const OptimizeCompileOutput full = optimizeCompileResult(
      MustDecode(R"({"basicInfo":{"attr":[{"attrNameId":123,"attrValue":"x"}]}})"), Json::array(), context, "42");
  // With no addition to drop, the warning still appears with a count of 0, and the edit of
  // attribute 123 goes through.
  EXPECT_EQ(full.Warnings.front(), "自定义属性将超出平台上限 10（已有 12 + 新增 0），已从尾部丢弃 0 条新增属性：");
  EXPECT_EQ(full.EditParams.size(), 1u);
}

// An entry's place comes from its originalImageUrl or imageIndex, or else from the selected items'
// imageIndexes, used up in order. Here "u-queue" takes 2 and replaces i2, and "u-bad" takes 7,
// which is out of range and an error. An explicit index 5 beyond the three images becomes ADD
// instead.
TEST(OptimizeCompile, MainImagesFindTheirPlace) {
  const Json reorder = MustDecode(R"([{"itemType":"image","optimizeCommand":"removeWatermark","imageIndexes":[2,7]}])");
  const OptimizeCompileOutput out = optimizeCompileResult(
      MustDecode(R"({"basicInfo":{"images":[{"newImageUrl":"u1","imageIndex":1},{"newImageUrl":"u5","imageIndex":5},
             "u-queue",{"imageUrl":"u-bad"},{"operationType":"ADD","newImageUrl":" "},
             {"operationType":"DELETE","originalImageUrl":"i0"},{"originalImageUrl":"i0","newImageUrl":"u0"},
             {"operationType":"EDIT","newImageUrl":"ue","imageIndex":0}]}})"),
      reorder, kContext, "42");
  EXPECT_THAT(out.Errors,
              ElementsAre("basicInfo.images 第 3 项对位下标 7 超出当前主图范围，无法确定 originalImageUrl"));
  // A blank new URL on an ADD and a DELETE are dropped with warnings, so neither appears among the
  // errors.
  EXPECT_THAT(out.Warnings, ElementsAre(HasSubstr("basicInfo.images 第 4 项 ADD 缺少 newImageUrl，按本次无产出丢弃: "),
                                        HasSubstr("basicInfo.images 第 5 项携带不允许的 operationType=DELETE")));
  // The preview still lists the five entries that compiled, although the error makes the output
  // invalid.
  EXPECT_EQ(enc(*out.Preview),
            R"([{"after":"u1","before":"i1","editType":"basicInfo","field":"images","operation":"REPLACE"},)"
            R"({"after":"u5","before":null,"editType":"basicInfo","field":"images","operation":"ADD"},)"
            R"({"after":"u-queue","before":"i2","editType":"basicInfo","field":"images","operation":"REPLACE"},)"
            R"({"after":"u0","before":"i0","editType":"basicInfo","field":"images","operation":"REPLACE"},)"
            R"({"after":"ue","before":"i0","editType":"basicInfo","field":"images","operation":"EDIT"}])");

  // Without a place: appended after the filled images, warned unless an
  // expansion was asked for.
  const Json result = MustDecode(R"({"basicInfo":{"images":["a","b"]}})");
  Json context = kContext;
  // The blank slot is not counted. Two images are filled, so the additions get the indexes 2 and
  // 3.
  context["basicInfo"]["images"] = MustDecode(R"(["i0","","i2"])");
  const OptimizeCompileOutput plain = optimizeCompileResult(result, Json::array(), context, "42");
  ASSERT_TRUE(plain.Valid);
  EXPECT_EQ(params(plain, "basicInfo"), R"({"images":[{"imageIndex":2,"newImageUrl":"a","operationType":"ADD"},)"
                                        R"({"imageIndex":3,"newImageUrl":"b","operationType":"ADD"}],"productId":42})");
  EXPECT_THAT(plain.Warnings, ElementsAre("basicInfo.images 第 0 项无对位依据且未提交扩图，按 ADD 追加处理",
                                          "basicInfo.images 第 1 项无对位依据且未提交扩图，按 ADD 追加处理"));
  const OptimizeCompileOutput expand = optimizeCompileResult(
      result, MustDecode(R"([{"itemType":"image","optimizeCommand":"expandImageNum"}])"), context, "42");
  // Asking for an expansion changes the warnings but not the parameters.
  EXPECT_EQ(params(expand, "basicInfo"), params(plain, "basicInfo"));
  EXPECT_THAT(expand.Warnings, IsEmpty());

  // An EDIT that cannot be placed makes the whole output invalid.
  const OptimizeCompileOutput edit = optimizeCompileResult(
      MustDecode(
          R"({"basicInfo":{"productTitle":"T","images":[{"operationType":"EDIT","newImageUrl":"u","imageIndex":1}]}})"),
      Json::array(), context, "42");
  // Index 1 is the blank slot, so there is no current URL to fill in for the EDIT. The valid title
  // change beside it does not rescue the output.
  EXPECT_FALSE(edit.Valid);
  EXPECT_THAT(
      edit.Errors,
      ElementsAre(HasSubstr("basicInfo.images 第 0 项 EDIT 缺少 originalImageUrl 且无法按 imageIndex 对位补齐")));
}

TEST(OptimizeCompile, SkuEntriesResolveTheirSkuAndCompareValues) {
  const Json items = MustDecode(R"([{"itemType":"sku_text","pairs":[{"pid":11,"vid":21,"skuId":900}]}])");
  const OptimizeCompileOutput out = optimizeCompileResult(MustDecode(R"({"trade":{"sku":[
          {"pid":11,"vid":21,"attrValue":"from pair"},
          {"pid":10.0,"vid":"20","attrValue":"Blue","imageUrl":"img-new"},
          {"skuId":501,"skuAttributes":[{"attrValueId":20,"text":"Navy"}]},
          {"pid":1,"vid":2,"attrValue":"lost"},
          {"skuId":501,"url":"img-b"},
          {"skuId":501,"other":"x"}],"price":1}})"),
                                                          items, kContext, "42");
  EXPECT_THAT(out.Errors,
              ElementsAre(HasSubstr("trade.sku 第 3 项无法解析真实 skuId（无 skuId 且 pid/vid 在编辑上下文中未匹配到 "
                                    "SKU）: map[attrValue:lost pid:1 vid:2]"),
                          "trade.sku 第 5 项缺少新值字段（文本/图片 URL 均未识别）: map[other:x skuId:501]"));
  // The first warning comes from "Blue" in the second entry, the next from "img-b" in the fifth.
  // Equal values are left out of the preview.
  EXPECT_THAT(out.Warnings,
              ElementsAre("trade.sku(skuId=501) 文本与当前值一致，未计入改动",
                          "trade.sku(skuId=501) 图片与当前值一致，未计入改动", "trade.price 不在优化回写范围，已忽略"));
  // SKU 900 is not in the context, so its `before` is null. In the third entry the pid 10 is
  // filled in from the context, as the result gave just the value id.
  EXPECT_EQ(
      enc(*out.Preview),
      R"([{"after":"from pair","before":null,"editType":"trade","field":"sku","operation":"EDIT","pid":11,"skuId":900,"valueKind":"text","vid":21},)"
      R"({"after":"img-new","before":"img-b","editType":"trade","field":"sku","operation":"EDIT","pid":10.0,"skuId":501,"valueKind":"image","vid":"20"},)"
      R"({"after":"Navy","before":"Blue","editType":"trade","field":"sku","operation":"EDIT","pid":10,"skuId":501,"valueKind":"text","vid":20}])");

  Json valid = MustDecode(
      R"({"trade":{"sku":[{"pid":11,"vid":21,"attrValue":"from pair"},{"pid":10.0,"vid":"20","attrValue":"Blue","imageUrl":"img-new"}]}})");
  const OptimizeCompileOutput ok = optimizeCompileResult(valid, items, kContext, "42");
  ASSERT_TRUE(ok.Valid);
  // The unchanged text "Blue" is still sent beside the new image, with attrName taken from the
  // context, although the preview does not count it as a change.
  EXPECT_EQ(
      params(ok, "trade"),
      R"({"productId":42,"sku":[{"operationType":"EDIT","skuAttributes":[{"attrNameId":11,"attrValue":"from pair","attrValueId":21}],"skuId":900},)"
      R"({"operationType":"EDIT","skuAttributes":[{"attrName":"Colour","attrNameId":10.0,"attrValue":"Blue","attrValueId":"20","imageUrl":"img-new"}],"skuId":501}]})");
}

}  // namespace
}  // namespace sellbox::execpipeline
