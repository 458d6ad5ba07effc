#include "app/wexo/postprocess.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/wexo/settings.hpp"
#include "app/wexo/test_support.hpp"

namespace sellbox::app::wexo {
namespace {

using testsupport::parse;

std::vector<std::string> keysOf(const Value& map) {
  std::vector<std::string> out;
  for (const auto& [k, _] : map.items()) out.push_back(k);
  return out;
}

TEST(WexoValues, ParsingKeepsOrderNumbersAndTheLaterDuplicate) {
  Value v = parse(R"({"a":1,"b":12.50,"a":3})");
  EXPECT_EQ(keysOf(v), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(findWexoMarshalJSON(v), R"({"a":3,"b":12.50})");
  EXPECT_EQ(findWexoPyStr(v["b"]), "12.5");
  EXPECT_EQ(findWexoMarshalJSON(parse(R"(["<a&b>"])")), R"(["\u003ca\u0026b\u003e"])");

  struct Bad {
    std::string text, want;
  };
  for (const Bad& c : std::vector<Bad>{{"{} x", "extra data after JSON value"},
                                       {"[1] [2]", "extra data after JSON value"},
                                       {"", "unexpected end of JSON input"}}) {
    auto got = findWexoParseJSON(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.want) << c.text;
  }
}

TEST(WexoValues, TextFormsAndReaders) {
  EXPECT_EQ(findWexoFloatRepr(1000000.0), "1e+06");
  EXPECT_EQ(findWexoFloatRepr(100000.0), "100000.0");
  EXPECT_EQ(findWexoFloatRepr(12.0), "12.0");
  EXPECT_EQ(findWexoFloatRepr(1.5e-7), "1.5e-07");
  EXPECT_EQ(findWexoFloatRepr(1234567.0), "1.234567e+06");
  EXPECT_EQ(findWexoFloatRepr(-0.0), "-0.0");
  EXPECT_EQ(findWexoPyStr(Value()), "None");
  EXPECT_EQ(findWexoPyStr(Value(true)), "True");
  EXPECT_EQ(findWexoPyStr(parse("1e3")), "1000.0");
  EXPECT_EQ(findWexoPyStr(parse("12")), "12");

  // Id texts.
  EXPECT_EQ(findWexoIDStr(parse("1.0")), "1");
  EXPECT_EQ(findWexoIDStr(parse("1.5")), "1.5");
  EXPECT_EQ(findWexoIDStr(parse("12")), "12");
  EXPECT_EQ(findWexoIDStr(Value(1000000.0)), "1000000");
  EXPECT_EQ(findWexoIDStr(Value(0.0000001)), "0.0000001");
  EXPECT_EQ(findWexoIDStr(parse("1.2e6")), "1200000");

  // Truthiness of number texts and containers.
  EXPECT_FALSE(findWexoTruthy(parse("0.0")));
  EXPECT_TRUE(findWexoTruthy(parse("0.5")));
  EXPECT_FALSE(findWexoTruthy(Value::object()));
  EXPECT_TRUE(findWexoTruthy(Value("0")));

  EXPECT_EQ(findWexoIntOf(Value(" 42 ")), (std::pair<std::int64_t, bool>{42, true}));
  EXPECT_FALSE(findWexoIntOf(Value("2.5")).second);
  EXPECT_EQ(findWexoIntOf(parse("2.5")).first, 2);
  EXPECT_EQ(findWexoFloatOf(Value(" 0.35")).first, 0.35);
  EXPECT_FALSE(findWexoFloatOf(Value("abc")).second);

  for (const char* yes : {R"("y")", R"(" true ")", "true", "1"}) EXPECT_TRUE(findWexoYFlag(parse(yes))) << yes;
  for (const char* no : {R"("N")", "null", "0", "1.0"}) EXPECT_FALSE(findWexoYFlag(parse(no))) << no;

  EXPECT_EQ(findWexoParseItems(parse(R"([{"value":"包邮"},"{\"value\":\"退货\"}","bad{",{"value":""},3])")),
            (std::vector<std::string>{"包邮", "退货"}));
}

TEST(WexoEnvelopes, UnwrapFailuresAndNesting) {
  struct Case {
    std::string name, payload, error;
  };
  const std::vector<Case> failures = {
      {"error object without message", R"({"error":{"code":1}})", "MCP 工具调用失败"},
      {"error string", R"({"error":"boom"})", "boom"},
      {"isError with empty content", R"({"result":{"isError":true,"content":[]}})", "MCP 工具调用失败"},
      {"isError with text", R"({"isError":true,"content":[{"type":"text","text":"未授权"}]})", "未授权"},
  };
  for (const Case& c : failures) {
    auto got = findWexoNormalizeProducts(parse(c.payload));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
  }

  // Plain text content: nothing, no error.
  auto plain = findWexoNormalizeProducts(parse(R"({"result":{"content":[{"type":"text","text":"hello"}]}})"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->products.empty());
}

TEST(WexoEnvelopes, ProductListDepthAndItemKinds) {
  auto count = [](std::string_view payload) {
    auto items = findWexoExtractProductItems(parse(payload));
    EXPECT_TRUE(items.has_value()) << payload;
    return items ? items->size() : 0;
  };
  EXPECT_EQ(count(R"({"data":{"data":{"items":[{"a":1}]}}})"), 1u);
  EXPECT_EQ(count(R"({"data":{"data":{"data":{"items":[{"a":1}]}}}})"), 0u);
  EXPECT_EQ(count(R"({"data":{"result":{"items":[{"a":1}]}}})"), 0u);
  EXPECT_EQ(count(R"({"products":"[{\"a\":1},{\"b\":2}]"})"), 2u);
  auto mixed = findWexoExtractProductItems(parse(R"([{"a":1},"x",3,{"b":2}])"));
  ASSERT_TRUE(mixed.has_value());
  ASSERT_EQ(mixed->size(), 2u);
  EXPECT_TRUE((*mixed)[1].contains("b"));
}

TEST(WexoRecords, ToolResultBecomesOneRecord) {
  Value inner = parse(R"({"data":{"items":[{"offerId":123,"subject":"保温杯"}]}})");
  Value envelope = Value::object();
  envelope["result"]["content"] = Value::array({Value{{"type", "text"}, {"text", findWexoMarshalJSON(inner)}}});
  auto got = findWexoNormalizeProducts(envelope);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->products.size(), 1u);
  const Value& r = got->products[0];
  EXPECT_EQ(r.size(), 27u);
  EXPECT_EQ(keysOf(r).front(), "product_id");
  EXPECT_EQ(keysOf(r).back(), "raw");
  EXPECT_EQ(r["product_id"], "123");
  EXPECT_EQ(r["title"], "保温杯");
  EXPECT_EQ(r["detail_url"], findWexoOfferURL("123"));
  EXPECT_TRUE(r["price"].is_null());
  EXPECT_EQ(r["promotion_tags"], Value::array());
  EXPECT_EQ(r["service_infos"], Value::array());
  EXPECT_EQ(r["merchant_reputation_tags"], Value::object());
  EXPECT_EQ(findWexoMarshalJSON(r["raw"]), R"({"offerId":123,"subject":"保温杯"})");
}

TEST(WexoRecords, FieldFallbacksTagsAndDimensionKeys) {
  Value r = findWexoNormalizeProduct(parse(R"({
    "title":"t","price":null,"currentPrice":"9.90","soldOut":120,"unit":null,
    "serviceInfos":["包邮",{"type":"svc","value":"七天"},{"type":"x","value":""},0,{"type":null,"value":"v"}],
    "priceTags":"{\"isPostFeeGood\":\"Y\"}",
    "serviceTags":{"isHasInventory":"Y","custom":1,"is_has_inventory":"N"}})"));
  EXPECT_EQ(r["price"], "9.90");
  EXPECT_EQ(r["sold_count"], 120);
  EXPECT_EQ(r["unit"], "");
  EXPECT_EQ(findWexoMarshalJSON(r["service_infos"]),
            R"([{"type":"","value":"包邮"},{"type":"svc","value":"七天"},{"type":"None","value":"v"}])");
  EXPECT_EQ(r["price_tags"], "{\"isPostFeeGood\":\"Y\"}");  // JSON text stays a string
  EXPECT_EQ(findWexoMarshalJSON(r["service_tags"]), R"({"is_has_inventory":"N","custom":1})");
}

TEST(WexoCrowdFilter, WhitelistFirstThenTopUpToThree) {
  auto filtered = [](std::vector<std::string> crowds, std::string_view dim, std::string_view map) {
    Value record = Value::object();
    record[std::string(dim)] = parse(map);
    findWexoFilterItemDimensionTags(record, crowds);
    return keysOf(record[std::string(dim)]);
  };
  EXPECT_EQ(filtered({"cross_border"}, "quality_tags",
                     R"({"rfd_quality_rate":1,"is_official_inspect":"Y","cert_name":"c","no_ip_complaint":"Y","is_yxpzbf":"Y"})"),
            (std::vector<std::string>{"is_official_inspect", "rfd_quality_rate", "cert_name"}));
  EXPECT_EQ(filtered({"distribution", "instant_retail"}, "service_tags",
                     R"({"is_late_ship_compensate":"Y","invoice_content":"x","is_has_inventory":"Y","lgt_3m_24h_avg":0.9})"),
            (std::vector<std::string>{"lgt_3m_24h_avg", "is_has_inventory", "invoice_content", "is_late_ship_compensate"}));
  EXPECT_EQ(filtered({"distribution"}, "new_reputation_tags",
                     R"({"pay_ord_byr_30d":1,"poling_dates":1,"pay_ord_byr_7d":1,"puhuo_uv_7d":1,"chat_uv_7d":1,"cart_uv_7d":1,"favor_uv_7d":1})"),
            (std::vector<std::string>{"favor_uv_7d", "cart_uv_7d", "chat_uv_7d"}));
  EXPECT_EQ(filtered({"distribution"}, "price_tags", R"({"zzz":1,"is_post_fee_good":null})"),
            (std::vector<std::string>{"is_post_fee_good", "zzz"}));
  // Unknown crowds change nothing.
  EXPECT_EQ(filtered({"moon"}, "quality_tags", R"({"a":1,"b":2,"c":3,"d":4})"),
            (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(WexoCompare, WinnersLabelsAndLimits) {
  auto product = [](std::string id, Value sold, Value price, Value yx) {
    Value p = Value::object();
    p["product_id"] = id;
    p["title"] = "t" + id;
    p["detail_url"] = "";
    p["price"] = std::move(price);
    p["sold_count"] = std::move(sold);
    p["yx_index"] = std::move(yx);
    return p;
  };
  std::vector<Value> products = {product("a", 5, "12.5", 4.1), product("b", 50, 9, 3.0),
                                 product("c", 1, "n/a", 4.9)};
  auto winners = findWexoSelectCompareProducts(products, -1);
  ASSERT_EQ(winners.size(), 2u);
  EXPECT_EQ(winners[0]["product_id"], "b");
  EXPECT_EQ(winners[0]["_compare_label"], "销量最高 且 价格最低");
  EXPECT_EQ(winners[1]["_compare_label"], "综合最优");
  EXPECT_FALSE(products[1].contains("_compare_label"));
  EXPECT_EQ(findWexoSelectCompareProducts(products, 1).size(), 1u);
  EXPECT_TRUE(findWexoSelectCompareProducts(products, 0).empty());

  auto single = findWexoSelectCompareProducts({product("x", 0, nullptr, nullptr)}, 3);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0]["_compare_label"], "销量最高 且 综合最优");
  Value untitled = Value::object();
  untitled["title"] = "";
  EXPECT_TRUE(findWexoSelectCompareProducts({untitled}, 3).empty());
}

}  // namespace
}  // namespace sellbox::app::wexo
