#include "app/analysisbrief/brief/followup_markdown.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/analysisbrief/brief/followup_format.hpp"
#include "jsonstrict/test_support.hpp"

namespace sellbox::app::analysisbrief {
namespace {

using jsonstrict::testing::MustDecode;

using Abfmt4MdJSON = jsonstrict::Value;

std::string abfmt4MdSeparator(int columns) {
  std::string line = "|";
  for (int i = 0; i < columns; ++i) line += " --- |";
  return line;
}

const std::string kAbfmt4ProductHeader =
    "| 商品名称 | 等级 | 曝光 | 点击 | 点击率 | 访客 | 商机 | 商机率 | 曝光环比 | 点击环比 | 访客环比 | ZQK商机 | "
    "创建订单 | RTS金额 | 加购 | P4P | 冠屏 | 橱窗 | 30天询盘 |";

TEST(Abfmt4FollowupMarkdownTest, TablesPerTypeExactly) {
  struct Case {
    const char* type;
    std::string compacted;
    std::string want;
  };
  const std::string s45(45, 's');
  const std::string l45(45, 'L');
  const Case cases[] = {
      {"product", R"({"returnValue":[],"recordCount":120})",
       "## 商品效果数据 (共120条)\n\n" + kAbfmt4ProductHeader + "\n" + abfmt4MdSeparator(19)},
      {"product", R"({"returnValue":[{"subject":")" + s45 + R"(","prodLevel3":")" + l45 +
                      R"(","sumProdClickRate":0.0520,"sumProdShowNum":"","crtOrd":null,"isP4pProd":true},7]})",
       "## 商品效果数据 (共2条)\n\n" + kAbfmt4ProductHeader + "\n" + abfmt4MdSeparator(19) + "\n| " + s45.substr(0, 40) +
           " | " + l45 + " | - | - | 0.0520 | - | - | - | - | - | - | - | - | - | - | true | - | - | - |"},
      {"logistics",
       R"({"dataList":[{"orderNumber":"L1","headOrderNumber":null,"orderStatus":20,"orderStatusDesc":"",)"
       R"("destinationCountryName":"US","solutionName":"Sea"},"skip"],"total":"9"})",
       "## 物流列表 (共2单)\n\n| 物流单号 | 头程单号 | 状态码 | 状态 | 目的国 | 方案 |\n" + abfmt4MdSeparator(6) +
           "\n| L1 | - | 20 | - | US | Sea |"},
      {"visitor", "[1,2]",
       "## 访客明细 (共0条)\n\n| 国家 | PV | 停留(秒) | 搜索词 | 等级 | 时间 | MC商机 | ZQK商机 | 下单 | 加购 |\n" +
           abfmt4MdSeparator(10)},
      {"account", R"({"returnValue":[{"fullName":"Ann","replyRate":"98%","rcvdAmt":1200}],"recordCount":3.0})",
       "## 员工数据 (共1人)\n\n| 姓名 | 总品数 | 新品 | 曝光 | 点击 | 商机PV | ZQK商机 | 回复率 | 回复时间 | 5分钟率 | "
       "预付单 | 收款额 | 转化率 |\n" +
           abfmt4MdSeparator(13) + "\n| Ann | - | - | - | - | - | - | 98% | - | - | - | 1200 | - |"},
  };
  const auto& renderers = followupMarkdownRenderers();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.compacted.substr(0, 50));
    auto it = renderers.find(c.type);
    ASSERT_NE(it, renderers.end());
    EXPECT_EQ(it->second(MustDecode(c.compacted)), c.want);
  }
  std::vector<std::string> types;
  for (const auto& [type, renderer] : renderers) types.push_back(type);
  EXPECT_EQ(types, (std::vector<std::string>{"account", "logistics", "product", "trade", "visitor"}));
}

TEST(Abfmt4FollowupMarkdownTest, TradeAnswerThroughFormatFollowup) {
  const std::string n35(35, 'n');
  const Abfmt4MdJSON answer = MustDecode(
      R"({"totalCount":3,"pageSize":20,"tradeList":[)"
      R"({"status":"paid","createDate":"2024-05-01 10:20:30","buyer":{"companyName":"Acme","country":"DE"},)"
      R"("payment":{"totalAmount":{"amount":12.50,"currency":{"currencyCode":"USD"}},"receivedAmount":{"amount":0}},)"
      R"("businessType":"ta","origin":"web","tags":["A",null,"B"],"subjectMatter":{"details":[)"
      R"({"name":"Bolt","quantity":2},{"name":"Nut","quantity":10},{"name":"Washer"},{"name":"Gear","quantity":1}]}},)"
      R"({"status":"new","tags":[],"subjectMatter":{"details":[{"name":")" +
      n35 + R"(","quantity":1}]}},"x"]})");
  const Abfmt4MdJSON out = formatFollowup(answer, "trade");
  ASSERT_TRUE(out.is_string());
  EXPECT_EQ(out.get<std::string>(),
            "## 订单列表 (共3笔)\n\n| 状态 | 日期 | 买家公司 | 国家 | 金额 | 币种 | 已收款 | 类型 | 来源 | 标签 | 商品 |\n" +
                abfmt4MdSeparator(11) +
                "\n| paid | 2024-05-01 | Acme | DE | 12.50 | USD | 0 | ta | web | A,,B | Bolt×2; Nut×10; Washer |"
                "\n| new | - | - | - | - | - | - | - | - | - | " +
                n35.substr(0, 30) + "×1 |");
}

TEST(Abfmt4FollowupMarkdownTest, CountOrLenAndCells) {
  struct Count {
    const char* record;
    std::int64_t want;
  };
  const Count counts[] = {
      {R"({"n":120})", 120}, {R"({})", 5},          {R"({"n":null})", 5},  {R"({"n":3.0})", 5},
      {R"({"n":"7"})", 5},   {R"({"n":true})", 5},  {R"({"n":[1]})", 5},   {R"({"n":-4})", -4},
      {R"({"n":1e2})", 5},   {R"({"n":123456789012345678901234})", 5},
  };
  for (const Count& c : counts) {
    const Abfmt4MdJSON record = MustDecode(c.record);
    EXPECT_EQ(followupCountOrLen(&record, "n", 5), c.want) << c.record;
  }
  EXPECT_EQ(followupCountOrLen(nullptr, "n", 5), 5);
  Abfmt4MdJSON inMemory = Abfmt4MdJSON::object();
  inMemory["n"] = 42;
  EXPECT_EQ(followupCountOrLen(&inMemory, "n", 5), 42);

  EXPECT_EQ(followupFmtVal(nullptr), "-");
  const Abfmt4MdJSON cells = MustDecode(R"({"a":null,"b":"","c":0.0520,"d":"x|y","e":0})");
  EXPECT_EQ(followupFmtVal(&cells["a"]), "-");
  EXPECT_EQ(followupFmtVal(&cells["b"]), "-");
  EXPECT_EQ(followupFmtVal(&cells["c"]), "0.0520");
  EXPECT_EQ(followupFmtVal(&cells["d"]), "x|y");
  EXPECT_EQ(followupFmtVal(&cells["e"]), "0");

  const auto rows = followupBuildRows(MustDecode(R"([{"k":"v"},3,{"k":null}])"), {{"k", "K"}},
                                      [](std::string_view key, std::string cell) { return std::string(key) + cell; });
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"kv"}, {"k-"}}));
  EXPECT_EQ(followupMDTable({"A", "B"}, {{"1", "2"}}), "| A | B |\n| --- | --- |\n| 1 | 2 |");
}

}  // namespace
}  // namespace sellbox::app::analysisbrief
