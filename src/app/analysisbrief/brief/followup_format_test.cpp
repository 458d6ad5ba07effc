#include "app/analysisbrief/brief/followup_format.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "jsonstrict/test_support.hpp"

namespace sellbox::app::analysisbrief {
namespace {

using jsonstrict::testing::MustDecode;
using jsonstrict::testing::SortedText;

using Abfmt4FupJSON = jsonstrict::Value;

TEST(Abfmt4FollowupFormatTest, GenericCleanupDropsNoiseAtEveryDepthWithoutTouchingInput) {
  const Abfmt4FupJSON input = MustDecode(
      R"({"pageSize":20,"uvDayList":[1],"keep":{"visitorId":"v","cateLeafId":3,"x":[{"prodImage":"p","y":1},2]},)"
      R"("rows":[{"limit":1,"fbDayList":{},"name":"n"}],"DayListing":1})");
  const std::string before = jsonstrict::Encode(input);
  EXPECT_EQ(SortedText(followupGenericCleanup(input)),
            SortedText(MustDecode(R"({"keep":{"x":[{"y":1},2]},"rows":[{"name":"n"}],"DayListing":1})")));
  EXPECT_EQ(jsonstrict::Encode(input), before);
  EXPECT_EQ(jsonstrict::Encode(followupGenericCleanup(MustDecode("[1,\"a\",null]"))), "[1,\"a\",null]");
}

TEST(Abfmt4FollowupFormatTest, JsonTypesCompactToExactValues) {
  std::string rows25;
  std::string first10;
  std::string rows10;
  for (int i = 0; i < 25; ++i) {
    const std::string sep = i == 0 ? "" : ",";
    rows25 += sep + R"({"n":)" + std::to_string(i) + R"(,"买家ID":"b","引流商品ID":1,"产生商机的商品ID":2})";
    if (i < 10) {
      first10 += sep + R"({"n":)" + std::to_string(i) + "}";
      rows10 += sep + R"({"n":)" + std::to_string(i) + R"(,"买家ID":"b"})";
    }
  }
  const std::string name61(61, 'a');
  std::string wide62;
  for (int i = 0; i < 31; ++i) wide62 += "é";
  std::string wide60;
  for (int i = 0; i < 30; ++i) wide60 += "é";
  struct Case {
    const char* type;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"weekly",
       R"({"STORE_CONVERSION_RATE_ANALYSIS":{"a":[1,2,3,4,5,6,7,8,9,10],"b":[1,2,3,4,5,6,7],"cvrPureValue":3,"x":"k"},)"
       R"("CATEGORY_EXPANSION_SUGGESTION":[{"name":"c","cateLv1Id":1,"uvDayList":[1]},5],)"
       R"("HOT_PRODUCT_RECOMMEND":[{"title":"h","statDate":"d","sceneId":1,"hotProductList":[{"id":1,"statDate":3},7]}],)"
       R"("BRAND_AD_OPPORTUNITY_RENEWAL_WORD":{"words":[{"w":"x","currency":"USD","baseLocalPrice":1}],"totalPureValue":9},)"
       R"("BRAND_AD_OPPORTUNITY_NEW_OPPORTUNITY":[{"currency":"USD","k":{"baseLocalPrice":2}}],)"
       R"("OTHER":{"keepPureValue":1,"statDate":"s"}})",
       R"({"STORE_CONVERSION_RATE_ANALYSIS":{"a":[4,5,6,7,8,9,10],"b":[1,2,3,4,5,6,7],"x":"k"},)"
       R"("CATEGORY_EXPANSION_SUGGESTION":[{"name":"c"},5],)"
       R"("HOT_PRODUCT_RECOMMEND":[{"title":"h","hotProductList":[{"id":1},7]}],)"
       R"("BRAND_AD_OPPORTUNITY_RENEWAL_WORD":{"words":[{"w":"x"}]},)"
       R"("BRAND_AD_OPPORTUNITY_NEW_OPPORTUNITY":[{"k":{}}],"OTHER":{"statDate":"s"}})"},
      {"flow",
       R"({"statDate":"d","compCnName":"c","total":3,"returnValue":[{"prodName":")" + name61 +
           R"(","prodId":1,"uv":2},{"prodName":12345,"prodImage":"i"},{"prodName":")" + wide62 + R"("},"x"]})",
       R"({"total":3,"returnValue":[{"prodName":")" + name61.substr(0, 60) + R"(","uv":2},{"prodName":12345},)" +
           R"({"prodName":")" + wide60 + R"("}]})"},
      {"advisor", R"({"returnValue":[{"uv":1,"uvRate":0.5,"statDate":"d"},3],"pageSize":10,"uv":4})",
       R"({"returnValue":[{"statDate":"d"},3],"uv":4})"},
      {"ads", R"({"table_meta":{"data":[)" + rows25 + R"(],"cols":2}})",
       R"({"table_meta":{"data":[)" + first10 + R"(],"cols":2,"_truncated":true,"_total_rows":25}})"},
      {"ads", R"({"table_meta":{"data":[)" + rows10 + "]}}", R"({"table_meta":{"data":[)" + first10 + "]}}"},
      {"ads", R"({"table_meta":{"data":"x"}})", R"({"table_meta":{"data":"x"}})"},
      {"weekly", R"([1,{"limit":1,"aPureValue":2}])", R"([1,{"aPureValue":2}])"},
      {"flow", "5", "5"},
      {"advisor", R"("text")", R"("text")"},
      {"ads", "[1,2.50]", "[1,2.50]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.input.substr(0, 60));
    EXPECT_EQ(SortedText(formatFollowup(MustDecode(c.input), c.type)), SortedText(MustDecode(c.want)));
  }
}

TEST(Abfmt4FollowupFormatTest, SingleTradeRecords) {
  std::string company14;
  for (int i = 0; i < 14; ++i) company14 += "Ａ";  // three bytes each: the 40-byte cut keeps 13
  std::string company13;
  for (int i = 0; i < 13; ++i) company13 += "Ａ";
  struct Case {
    std::string order;
    std::string want;
  };
  const Case cases[] = {
      {R"({"status":{"status":"paid","x":1},"createDate":"2024-05-01 10:20:30",)"
       R"("buyer":{"companyName":")" + company14 + R"(","country":"US"},)"
       R"("payment":{"totalAmount":{"amount":2.50,"currency":{"currencyCode":"USD"}},"receivedAmount":{"amount":1e6}},)"
       R"("businessType":"ta","origin":7,"tags":["A","B"],"id":99,)"
       R"("subjectMatter":{"details":[{"name":"Bolt","quantity":2,"unitPrice":0.10},"skip",{"name":"Nut"},)"
       R"({"name":"Washer","quantity":1},{"name":"Gear","quantity":5}]}})",
       R"({"status":"paid","createDate":"2024-05-01","buyerCompany":")" + company13 + R"(","buyerCountry":"US",)"
       R"("totalAmount":2.50,"currency":"USD","receivedAmount":1e6,"businessType":"ta","origin":"7",)"
       R"("tags":["A","B"],"products":[{"name":"Bolt","qty":2,"unitPrice":0.10},{"name":"Nut","qty":null,"unitPrice":null}]})"},
      {R"({"status":"new","subjectMatter":5,"buyer":"x"})",
       R"({"status":"new","createDate":"","buyerCompany":"","buyerCountry":"","totalAmount":null,"currency":"",)"
       R"("receivedAmount":null,"businessType":"","origin":"","tags":null,"products":[]})"},
      {R"({"status":{"code":1},"payment":{"totalAmount":{"amount":3,"currency":"USD"}},"origin":null})",
       R"({"status":"","createDate":"","buyerCompany":"","buyerCountry":"","totalAmount":3,"currency":"",)"
       R"("receivedAmount":null,"businessType":"","origin":"","tags":null,"products":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order.substr(0, 60));
    EXPECT_EQ(SortedText(followupCompactSingleTrade(MustDecode(c.order))), SortedText(MustDecode(c.want)));
  }
  // The trade list keeps other keys and drops elements that are no orders.
  const Abfmt4FupJSON list = followupCompactTrade(MustDecode(R"({"totalCount":2,"tradeList":[{"status":"a"},3]})"));
  EXPECT_EQ(list["totalCount"], 2);
  ASSERT_EQ(list["tradeList"].size(), 1u);
  EXPECT_EQ(list["tradeList"][0]["status"], "a");
}

TEST(Abfmt4FollowupFormatTest, KeepListsApplyAfterNoiseRemoval) {
  const Abfmt4FupJSON visitors = followupCompactVisitor(followupGenericCleanup(
      MustDecode(R"({"recordCount":1,"returnValue":[{"visitorId":"v1","visitPv":3,"email":"x@y"},"junk"]})")));
  EXPECT_EQ(SortedText(visitors), R"({"recordCount":1,"returnValue":[{"visitPv":3}]})");
  const Abfmt4FupJSON products = followupCompactProduct(
      MustDecode(R"({"returnValue":[{"id":1,"subject":"s","ownerName":"o","abCnt30d":2}]})"));
  EXPECT_EQ(SortedText(products), R"({"returnValue":[{"abCnt30d":2,"id":1,"subject":"s"}]})");
  const Abfmt4FupJSON logistics =
      followupCompactLogistics(MustDecode(R"({"dataList":[{"orderNumber":"L","weight":3}],"total":1})"));
  EXPECT_EQ(SortedText(logistics), R"({"dataList":[{"orderNumber":"L"}],"total":1})");
  const Abfmt4FupJSON accounts =
      followupCompactAccount(MustDecode(R"({"returnValue":[{"fullName":"Ann","loginId":"a"}],"returnCode":0})"));
  EXPECT_EQ(SortedText(accounts), R"({"returnCode":0,"returnValue":[{"fullName":"Ann"}]})");
  EXPECT_EQ(jsonstrict::Encode(followupCompactProduct(MustDecode("[1]"))), "[1]");
  EXPECT_EQ(jsonstrict::Encode(followupCompactProduct(MustDecode(R"({"returnValue":"x"})"))), R"({"returnValue":"x"})");
}

TEST(Abfmt4FollowupFormatTest, TextFormsAndByteCuts) {
  EXPECT_EQ(followupTextForm(nullptr), "");
  EXPECT_EQ(followupTextForm(MustDecode("null")), "");
  EXPECT_EQ(followupTextForm(MustDecode("2.50")), "2.50");
  EXPECT_EQ(followupTextForm(MustDecode("1e6")), "1e6");
  EXPECT_EQ(followupTextForm(MustDecode("12345678901234567890123")), "12345678901234567890123");
  EXPECT_EQ(followupTextForm(MustDecode("false")), "false");
  EXPECT_EQ(followupTextForm(MustDecode(R"({"b":[1,null],"a":"x"})")), "map[a:x b:[1 <nil>]]");
  struct Cut {
    const char* text;
    std::size_t limit;
    const char* want;
  };
  const Cut cuts[] = {{"abc", 2, "ab"}, {"abc", 3, "abc"}, {"aé", 2, "a"}, {"aé", 3, "aé"},
                      {"中文", 4, "中"}, {"中文", 2, ""},  {"", 0, ""}};
  for (const Cut& c : cuts) EXPECT_EQ(followupCutBytes(c.text, c.limit), c.want) << c.text << " " << c.limit;
}

}  // namespace
}  // namespace sellbox::app::analysisbrief
