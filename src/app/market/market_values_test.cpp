/*
 * Checks the value helpers on small JSON texts, most of them decoded by mj so that numbers keep
 * their spelling as in a file read. Results that are JSON are compared through mtext, whose sorted
 * keys make the comparison independent of member order. The early tests cover reading single
 * values, peeling envelopes and finding lists, and the later ones the figures built on those. The
 * last test goes through real files in a temporary directory and also checks the error
 * classification.
 */
#include "app/market/market_values.hpp"

#include <gtest/gtest.h>


#include "app/market/market_test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::market {
namespace {

TEST(MarketValuesTest, NumberOfAValue) {
  // The text "-7" reads as 0 because num cuts at the first hyphen, and "0x10" because hexadecimal
  // is refused. The list sums 1 and 2, and its bare "x" adds nothing.
  const std::vector<std::pair<std::string, double>> cases = {
      {R"("$1,299.50")", 1299.5}, {R"("12-15")", 12},        {R"("3~5")", 3},   {R"("18%")", 18},
      {R"("-7")", 0},             {"true", 0},               {"null", 0},       {R"({"tagValue": "4"})", 4},
      {R"([{"tagValue": 1}, {"tagValue": 2}, "x"])", 3},     {"12.50", 12.5},   {R"(" 2e3 ")", 2000},
      {R"("abc")", 0},            {R"("0x10")", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_DOUBLE_EQ(num(mj(text)), want) << text;
}

TEST(MarketValuesTest, TextFormOfAValue) {
  EXPECT_EQ(anyString(mj("null")), "");
  EXPECT_EQ(anyString(mj(R"("  a b  ")")), "a b");
  EXPECT_EQ(anyString(mj("12")), "12");
  EXPECT_EQ(anyString(mj("12.50")), "12.50");
  // A true double has no source text to fall back on, so it is printed in exponent form, unlike
  // the literal 12.50 above.
  EXPECT_EQ(anyString(MJ(2500000.0)), "2.5e+06");
  EXPECT_EQ(anyString(mj(R"([1, "a", null])")), "[1 a <nil>]");
  EXPECT_EQ(anyString(mj(R"({"b": 1, "a": [true]})")), "map[a:[true] b:1]");
}

TEST(MarketValuesTest, UnwrapsEnvelopesAndToolReplies) {
  // A saved success envelope inside a tool reply whose text holds JSON.
  const MJ reply = mj(R"({"content": [{"type": "text",
      "text": "{\"success\": true, \"data\": {\"success\": true, \"data\": {\"rows\": [1]}}}"}]})");
  // Three layers go: the tool reply and two success envelopes. The 1 prints as 1.0 because it came
  // through the nested text, whose numbers become doubles.
  EXPECT_EQ(mtext(unwrapMarketInput(reply)), R"({"rows":[1.0]})");
  // Numbers of a nested text payload are doubles; those of the file keep their text.
  EXPECT_TRUE(unwrapMarketInput(reply)["rows"][0].is_number_float());
  EXPECT_EQ(mtext(unwrapMarketInput(mj(R"({"success": true, "data": [12.50]})"))), "[12.50]");

  // A failed answer is kept whole, its data no data.
  for (const char* unchanged : {R"({"success": false, "data": [], "errorMsg": "x"})", R"({"success": "yes", "data": {"a": 1}})", R"({"success": true, "data": null})",
                                R"({"content": [{"text": "not json"}]})", R"({"content": ["text"]})", "{}",
                                R"({"content": [{"text": "{} {}"}]})"}) {
    // Both sides are decoded and encoded the same way, so only a change made by the unwrapping can
    // tell them apart.
    EXPECT_EQ(mtext(unwrapMarketInput(mj(unchanged))), mtext(mj(unchanged))) << unchanged;
  }
}

TEST(MarketValuesTest, AmazonNestedResult) {
  const MJ nested = mj(R"({"data": {"result": "{\"success\": true, \"data\": [{\"id\": \"us/B1\"}]}"}})");
  // Two steps: the text under data.result is decoded, then the success envelope found in it is
  // peeled.
  EXPECT_EQ(mtext(unwrapAmazonNestedEnvelope(nested)), R"([{"id":"us/B1"}])");
  const MJ top = mj(R"({"result": "[{\"id\": 1}]"})");
  EXPECT_EQ(mtext(unwrapAmazonNestedEnvelope(top)), R"([{"id":1}])");
  // In order: an empty list, a blank text, text after the value, a scalar, and a result that is
  // not text.
  for (const char* unchanged : {R"({"result": "[]"})", R"({"result": "  "})", R"({"result": "[1] x"})",
                                R"({"result": "7"})", R"({"data": {"result": 5}})"}) {
    EXPECT_EQ(mtext(unwrapAmazonNestedEnvelope(mj(unchanged))), mtext(mj(unchanged))) << unchanged;
  }
}

TEST(MarketValuesTest, ItemLists) {
  // An empty list under an earlier key still wins over a filled one under a later key.
  EXPECT_EQ(genericItems(mj(R"({"data": [], "list": [1]})")).size(), 0u);
  EXPECT_EQ(mtext(genericItems(mj(R"({"data": {"rankList": [2]}, "list": [1]})"))), "[2]");
  EXPECT_EQ(mtext(genericItems(mj(R"({"data": {"x": 1}, "products": [3]})"))), "[3]");
  EXPECT_EQ(mtext(globalItems(mj(R"({"payload": {"result": [4]}, "data": [5]})"))), "[4]");
  // An empty payload is ignored and the search goes on with the generic keys.
  EXPECT_EQ(mtext(globalItems(mj(R"({"payload": {}, "data": [5]})"))), "[5]");
  EXPECT_EQ(mtext(itemsOrSelf(mj(R"({"abCnt": 1})"))), R"([{"abCnt":1}])");
  EXPECT_EQ(itemsOrSelf(mj("{}")).size(), 0u);
}

TEST(MarketValuesTest, PriceAndLinkHelpers) {
  EXPECT_EQ(thumbnail("  "), "-");
  EXPECT_EQ(thumbnail("u"), "![img](u)");
  // A blank url returns the label before the label is examined, which is why the next case gives
  // "" and not "-".
  EXPECT_EQ(link("-", " "), "-");
  EXPECT_EQ(link("", ""), "");
  EXPECT_EQ(link("-", "u"), "-");
  EXPECT_EQ(link("t", "u"), "[t](u)");
  EXPECT_EQ(mtext(normalizePriceValue(mj("12"))), "12");
  EXPECT_EQ(mtext(normalizePriceValue(mj(R"("1.2~3.5")"))), R"("1.2-3.5")");
  const std::vector<std::tuple<std::string, double, double>> ranges = {
      {R"("")", 0, 0}, {R"("5")", 5, 5}, {R"("12.5~20")", 12.5, 20}, {R"("12.5-20")", 12.5, 20},
      {R"("2~3-4")", 2, 3}, {R"("~5")", 0, 5}};
  for (const auto& [text, low, high] : ranges) {
    const PriceRange r = parseMarketPriceRange(mj(text));
    EXPECT_DOUBLE_EQ(r.low, low) << text;
    EXPECT_DOUBLE_EQ(r.high, high) << text;
  }
}

TEST(MarketValuesTest, BandsSpreadsAndShares) {
  EXPECT_DOUBLE_EQ(concentration({1, 2, 3, 4, 5, 6}, 5), 0.95);
  EXPECT_DOUBLE_EQ(concentration({1, 2, 3}, 0), 1);
  EXPECT_DOUBLE_EQ(concentration({1, 2, 3}, 9), 1);
  EXPECT_DOUBLE_EQ(concentration({0, 0}, 5), 0);
  EXPECT_DOUBLE_EQ(concentration({}, 5), 0);
  // The empty band holds integer zeros and prints 0, while a filled band holds doubles and prints
  // 3.0. The average below is 21.5 / 3, rounded to 7.17.
  EXPECT_EQ(mtext(priceBand({})), R"({"avg":0,"max":0,"min":0,"range":"-"})");
  EXPECT_EQ(mtext(priceBand({3, 12.5, 6})), R"({"avg":7.17,"max":12.5,"min":3.0,"range":"3.0-12.5"})");
  EXPECT_DOUBLE_EQ(priceSpread({10}), 0);
  EXPECT_DOUBLE_EQ(priceSpread({10, 20}), 0.67);
  EXPECT_EQ(supplierCount({mj(R"({"supplierCnName": "A"})"), mj(R"({"supplierCnName": " A "})"),
                           mj(R"({"supplierCnName": "a"})"), mj("{}")}),
            2u);
  EXPECT_DOUBLE_EQ(roundTo(2.675, 2), 2.68);
  // -0.125 * 100 is exactly -12.5, and a half goes away from zero to -13, not up to -12.
  EXPECT_DOUBLE_EQ(roundTo(-0.125, 2), -0.13);
  // Each of these characters takes three bytes in UTF-8, so a cut by bytes would leave only one.
  EXPECT_EQ(cut("日本語テキスト", 3), "日本語");
}

TEST(MarketValuesTest, KeywordsAndPercentages) {
  EXPECT_EQ(keywords(mj(R"(["a","b","c","d","e","f","g"])")).size(), 5u);
  // A null in a list stays as an empty keyword, while the blank pieces of the split text below
  // vanish.
  EXPECT_EQ(keywords(mj("[null]")), std::vector<std::string>{""});
  EXPECT_EQ(keywords(mj(R"([{"keyword": " k "}])")), std::vector<std::string>{"k"});
  EXPECT_EQ(keywords(mj(R"("a| |b||c ")")), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(keywords(mj("5")).empty());
  // Covers both sides of the switch at 1: exactly 1 is a fraction and prints 100.0%, while 1.0001
  // is already a percentage and prints 1.0%.
  const std::vector<std::pair<double, std::string>> pcts = {{0, "0.0%"},     {1, "100.0%"}, {0.256, "25.6%"},
                                                            {25.6, "25.6%"}, {1.5, "1.5%"}, {-0.2, "-0.2%"},
                                                            {1.0001, "1.0%"}};
  for (const auto& [x, want] : pcts) EXPECT_EQ(formatPct(x), want) << x;
}

TEST(MarketValuesTest, ReadsOneValueFromAFile) {
  // Removes its files when it goes out of scope, so it has to outlive the reads below.
  strutil::ScopedTempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    strutil::WriteTestFile(dir.path() / name, text);
    return (dir.path() / name).string();
  };
  auto two = readMarketJSON(write("two.json", "{} {}"));
  // Stops the test when a value came back, since the lines after it use the error, which exists
  // only on failure.
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().Text().find("extra data after JSON value"), std::string::npos) << two.error().Text();
  EXPECT_EQ(two.error().Find()->Reason, "invalid_input_file");
  auto missing = readMarketJSON((dir.path() / "none.json").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Find()->Subreason, "input_file_unreadable");
  // A UTF-8 byte order mark before the JSON and a newline after it must not disturb the read. The
  // 1.10 keeps its final zero because file numbers stay as written.
  auto bom = readMarketJSON(write("bom.json", "\xEF\xBB\xBF{\"success\": true, \"data\": {\"a\": 1.10}}\n"));
  ASSERT_TRUE(bom) << bom.error().Text();
  EXPECT_EQ(mtext(*bom), R"({"a":1.10})");
}

}  // namespace
}  // namespace sellbox::app::market
