/*
 * Pins the exact text the Wexo Markdown formatters and the recommendation reasons produce, mostly
 * by feeding small JSON records through parse and comparing cells, rows or whole tables. The cell
 * tests fix rounding, truncation and flag wording, and the table tests then show those cells
 * combined with row numbering, links and fallbacks. Whole-string comparisons make spacing and
 * column order part of the contract, while the find checks tie down single rows.
 */
#include "app/wexo/markdown.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/wexo/recommend.hpp"
#include "app/wexo/test_support.hpp"

namespace sellbox::app::wexo {
namespace {

using testsupport::parse;

TEST(WexoMarkdown, CellFormatters) {
  EXPECT_EQ(findWexoEscapeCell(" a|b\nc "), "a｜b c");
  // The limit counts characters, not bytes, and includes the two dots: 13 characters with a limit
  // of 12 keep 10 plus "..", while exactly 12 pass unchanged.
  EXPECT_EQ(findWexoTruncate("一二三四五六七八九十甲乙丙", 12), "一二三四五六七八九十..");
  EXPECT_EQ(findWexoTruncate("一二三四五六七八九十甲乙", 12), "一二三四五六七八九十甲乙");

  // Halves round to the even neighbour: 15000 is 1.5 and gives 2万, 25000 is 2.5 and also gives 2万.
  // The unit is chosen from the raw value before rounding, so 99999999 becomes 10000万 rather than
  // 1.0亿.
  const std::vector<std::pair<std::int64_t, std::string>> counts = {
      {9999, "9999"},         {10000, "1万"},         {12500, "1万"},       {15000, "2万"},
      {25000, "2万"},         {99999999, "10000万"},  {100000000, "1.0亿"}, {250000000, "2.5亿"},
      {-5, "-5"}};
  for (const auto& [n, want] : counts) EXPECT_EQ(findWexoFormatNumber(n), want) << n;

  // The digits are cut, not rounded: the double nearest to 0.29 lies slightly below it, so two
  // decimals give 0.28.
  EXPECT_EQ(findWexoFormatYxIndex(parse(R"({"yx_index":0.29})")), "0.28");
  EXPECT_EQ(findWexoFormatYxIndex(parse(R"({"yx_index":4.5})")), "4.50");
  EXPECT_EQ(findWexoFormatYxIndex(parse(R"({"yx_index":"abc"})")), "-");
  EXPECT_EQ(findWexoFormatQuantity(parse(R"({"quantity_begin":2,"unit":"件"})")), "2件");
  EXPECT_EQ(findWexoFormatQuantity(parse(R"({"quantity_begin":2,"unit":""})")), "2");
  // A fractional quantity held as text is refused with a dash, whereas the JSON number 2.5 on the
  // next line is cut to 2.
  EXPECT_EQ(findWexoFormatQuantity(parse(R"({"quantity_begin":"2.5","unit":"件"})")), "-");
  EXPECT_EQ(findWexoFormatQuantity(parse(R"({"quantity_begin":2.5,"unit":null})")), "2");
}

TEST(WexoMarkdown, DimensionCells) {
  // A flag of "N" leaves no entry, and core_decision_attr is dropped even when "Y". Rates arrive
  // in two scales: 0.35 is a fraction and becomes 35%, 98 is already a percentage. An unknown key
  // such as odd_tag keeps its raw name.
  EXPECT_EQ(findWexoRenderDimCell(parse(R"({"is_post_fee_good":"y","is_old_price_60":"N","core_decision_attr":"Y",
      "repeated_rate":0.35,"lgt_3m_24h_avg":98,"shop_year_count":"5.8","odd_tag":"x"})")),
            "运费优秀 ✓、店铺回头率：35%、24小时支揽率：98.0%、开店年数：5年、odd_tag：x");
  // The invoice value is itself JSON inside a string, from which kp_type is shown; text that does
  // not parse, as in the next case, falls back to a general wording.
  EXPECT_EQ(findWexoRenderDimCell(parse(R"({"invoice_content":"{\"kp_type\":\"增值税专用发票\"}"})")),
            "支持开票：增值税专用发票");
  EXPECT_EQ(findWexoRenderDimCell(parse(R"({"invoice_content":"普票"})")), "支持开票：可开票");
  EXPECT_EQ(findWexoRenderDimCell(parse(R"({"a":"N","b":"","c":null})")), "-");
  // Both reputation groups are merged and the old one wins a shared key, so customer_scale stays 大
  // while repeated_rate still comes from the merchant group. A rate of exactly 1 counts as a
  // fraction and gives 100%.
  EXPECT_EQ(findWexoDimCellReputation(parse(R"({"old_reputation_tags":{"customer_scale":"大"},
      "merchant_reputation_tags":{"customer_scale":"小","repeated_rate":1}})")),
            "客户规模：大、店铺回头率：100%");
}

TEST(WexoMarkdown, ResultsTableRows) {
  // The second record has neither title nor link and is dropped, so the third one is numbered 2.
  // It has a link but no title, and therefore gets the placeholder name.
  std::vector<Value> records = {
      parse(R"({"title":"A|B\nC","image_url":" https://i/a.jpg ","price":"9.9","detail_url":"https://d/1?spm=x",
                "quality_tags":{},"price_tags":{},"service_tags":{"is_has_inventory":"Y"},"recommend_reason":"热销"})"),
      parse(R"({"title":"","detail_url":""})"),
      parse(R"({"detail_url":"https://d/2","price":null,"service_tags":{"is_late_ship_compensate":"Y"}})"),
  };
  // The crowd type only fills the gap: row 1 keeps its own recommend_reason, row 2 has one
  // generated for distribution. The query string of the first link is cut off.
  std::string md = findWexoFormatProductsTable(records, "H", {"distribution"});
  EXPECT_EQ(md,
            "H\n\n"
            "| 序号 | 商品图 | 商品名称 | 价格 | 品质 | 价格标 | 服务 | 商家商誉 | 推荐理由 | 链接 |\n"
            "|:-:|:----:|:-----|------:|:------|:------|:------|:------|:------|:----:|\n"
            "| 1 | ![img](https://i/a.jpg) | A｜B C | ￥9.9 | - | - | 库存稳定 ✓ | - | 热销 | [详情](https://d/1) |\n"
            "| 2 | - | 未知商品 | - | - | - | 支持晚发必赔 ✓ | - | 适合分销：支持晚发必赔 | [详情](https://d/2) |");
  // When no record survives the filter, the heading and the table header vanish too.
  EXPECT_EQ(findWexoFormatProductsTable({records[1]}, "H", {}), "未找到匹配商品");
}

// Remote titles and addresses end up in Markdown an agent renders: markup
// stays text and only http(s) addresses become links or images.
TEST(WexoMarkdown, HostileTitlesAndAddressesStayInert) {
  const char* bad[] = {"javascript:alert(1)", "JAVASCRIPT:alert(1)", "data:image/png;base64,AAAA", "file:///etc/passwd",
                       "//evil.example/x"};
  for (const char* url : bad) {
    Value r = parse(R"({"title":"t","price":1})");
    r["image_url"] = url;
    r["detail_url"] = url;
    const std::string table = findWexoFormatProductsTable({r}, "H", {});
    EXPECT_EQ(table.find(url), std::string::npos) << table;
    // The image cell falls back to a dash while the title beside it is still rendered.
    EXPECT_NE(table.find("| 1 | - | t |"), std::string::npos) << table;
    EXPECT_NE(table.rfind("| - |"), std::string::npos) << table;
    const std::string card = findWexoFormatCompareTable({r}, "");
    EXPECT_EQ(card.find(url), std::string::npos) << card;
  }
  Value r = parse(R"J({"title":"<img src=x onerror=alert(1)> [x](javascript:alert(1)) `c`",
                      "image_url":"https://i.example/a b).jpg","detail_url":"https://d.example/1"})J");
  const std::string table = findWexoFormatProductsTable({r}, "H", {});
  EXPECT_NE(table.find(R"J(\<img src=x onerror=alert(1)\> \[x\](javascript:alert(1)) \`c\`)J"), std::string::npos)
      << table;
  // A space or a closing parenthesis would end a Markdown link target early, so both must appear
  // percent-encoded.
  EXPECT_NE(table.find("![img](https://i.example/a%20b%29.jpg)"), std::string::npos) << table;
  EXPECT_NE(table.find("[详情](https://d.example/1)"), std::string::npos) << table;
}

TEST(WexoMarkdown, CompareCardAndTable) {
  Value a = parse(R"({"title":"A","price":10,"sold_count":25000,"stock_amount":"15","supplier":"一二三四五六七八九十甲乙丙",
      "service_infos":[{"type":"","value":"包邮"}],"_compare_label":"销量最高 且 价格最低 且 综合最优"})");
  std::string card = findWexoFormatCompareTable({a}, "");
  // One record gives a two-column card with its label as the headline; several records, as below,
  // move the labels into the column headers.
  EXPECT_EQ(card.substr(0, card.find("\n| 商品")),
            "**🏆 销量最高 且 价格最低 且 综合最优**\n\n| 维度 | 详情 |\n|:-----|:-----|");
  EXPECT_NE(card.find("| 销量 | 2万 |"), std::string::npos);
  EXPECT_NE(card.find("| 库存 | 有货 |"), std::string::npos);
  EXPECT_NE(card.find("| 服务 | 包邮 |"), std::string::npos);
  EXPECT_NE(card.find("| 供应商 | 一二三四五六七八九十.. |"), std::string::npos);

  Value b = parse(R"({"title":"B","stock_amount":0})");
  // Only the first record carries a label, so the others get the plain 推荐. A stock of 0 and a
  // missing stock both read 缺货.
  std::string table = findWexoFormatCompareTable({a, b, parse(R"({"title":"C"})")}, "H");
  EXPECT_EQ(table.substr(0, table.find("\n| 商品")),
            "H\n\n| 维度 | 推荐 1 (销量最高 且 价格最低 且 综合最优) | 推荐 2 (推荐) | 推荐 3 (推荐) |\n"
            "|:-----|:------|:------|:------|");
  EXPECT_NE(table.find("| 库存 | 有货 | 缺货 | 缺货 |"), std::string::npos);
  EXPECT_EQ(findWexoFormatCompareTable({}, "H"), "未找到可比价的同款商品");
}

TEST(WexoReasons, CrowdAndGenericReasons) {
  auto reason = [](std::string_view record, std::vector<std::string> crowds, std::string_view lang = "zh") {
    return findWexoGenerateRecommendReason(parse(record), crowds, lang);
  };
  // A 24-hour rate of 0.5 adds no reason, so only the stock flag is named.
  EXPECT_EQ(reason(R"({"service_tags":{"is_has_inventory":"Y","lgt_3m_24h_avg":0.5}})", {"distribution"}),
            "适合分销：库存稳定");
  EXPECT_EQ(reason(R"({"quality_tags":{"is_yxpzbf":"Y"}})", {"distribution"}), "");
  EXPECT_EQ(reason(R"({"quality_tags":{"is_official_inspect":"Y"}})", {"moon", "cross_border"}), "适合跨境：官方验货");
  // Without crowds the generic reasons stop at three, which leaves out the stock flag although it
  // is set.
  EXPECT_EQ(reason(R"({"quality_tags":{"is_yxpzbf":"Y","is_official_inspect":"Y"},
                      "service_tags":{"is_late_ship_compensate":"Y","is_has_inventory":"Y"}})", {}),
            "品质不符包赔、官方验货、支持晚发必赔");
  EXPECT_EQ(reason(R"({"service_tags":{"invoice_content":"N"}})", {"instant_retail"}), "适合即时零售：支持开票");
  EXPECT_EQ(reason(R"({"service_tags":{"is_has_inventory":"Y","is_post_fee_good":"Y"}})", {"distribution"}, "en"),
            "Good for distribution: stable stock, great shipping fee");
  // The language is compared as written: "EN" is not "en" and yields Chinese.
  EXPECT_EQ(reason(R"({"service_tags":{"is_has_inventory":"Y"}})", {}, "EN"), "库存稳定");
  EXPECT_EQ(reason(R"({"service_tags":{"is_has_inventory":" "}})", {}), "");
}

}  // namespace
}  // namespace sellbox::app::wexo
