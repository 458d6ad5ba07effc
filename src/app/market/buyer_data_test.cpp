/*
 * Feeds small JSON texts through the buyer-data functions and compares the values or the printed
 * JSON. The cases go from single values up to whole blocks and then to reply handling, so a fault
 * in a coercion tends to show in the first test as well as in the block tests that build on it.
 * Objects compared as text depend on the key order that mtext prints. The tests share no state and
 * can run in any order.
 */
#include "app/market/buyer_data.hpp"

#include <gtest/gtest.h>

#include "app/market/market_test_support.hpp"

namespace sellbox::app::market {
namespace {

// Quotes in the raw strings matter: "0" in quotes is JSON text and bare 0 is a number, and the two
// differ in truthiness.
TEST(BuyerDataTest, Coercions) {
  const std::vector<std::pair<std::string, double>> nums = {
      {R"("12.5%")", 12.5}, {R"("$1,234")", 1234}, {R"("N/A")", 0}, {R"("")", 0}, {R"({"tagValue": "3"})", 3},
      {R"([{"tagValue": 1}, {"tagValue": "2"}, "x"])", 3}, {"true", 1}, {"12.50", 12.5}};
  for (const auto& [text, want] : nums) EXPECT_DOUBLE_EQ(buyerToNum(mj(text)), want) << text;

  const std::vector<std::pair<std::string, bool>> truthy = {
      {"7", true},       {"0", false},       {"0.0", false},  {R"("0")", true}, {R"("false")", true},
      {R"(" ")", true},  {R"("")", false},   {"[]", false},   {"{}", false},    {"null", false},
      {"[0]", true},     {"false", false}};
  for (const auto& [text, want] : truthy) EXPECT_EQ(buyerTruthy(mj(text)), want) << text;

  // The same figure reads differently by type: the numbers 2.9 and 2.90 are cut to 2, while the
  // text "2.9" gives no value.
  EXPECT_EQ(buyerToInt(mj(R"(" 2 ")")), 2);
  EXPECT_EQ(buyerToInt(MJ(2.9)), 2);
  EXPECT_EQ(buyerToInt(jsonstrict::MakeNumberLiteral("2.90")), 2);
  EXPECT_EQ(buyerToInt(mj(R"("2.9")")), std::nullopt);
  EXPECT_EQ(buyerToInt(mj("true")), 1);
  EXPECT_EQ(buyerToInt(mj("null")), std::nullopt);

  // Each input times 100 lands on a half, so these fix the rule of half to even: 1234.5 goes down
  // to 1234 and 267.5 up to 268.
  EXPECT_DOUBLE_EQ(buyerRound2(12.345), 12.34);
  EXPECT_DOUBLE_EQ(buyerRound2(2.675), 2.68);
  EXPECT_DOUBLE_EQ(buyerRound2(0.125), 0.12);
}

TEST(BuyerDataTest, ProfileAndChannelBlocks) {
  // The item without a name has the highest index and must lead as "-". The items a and c tie at
  // 1, so their order shows that the sort is stable.
  const MJ profile = buyerExtractProfile(mj(R"([{"indxName": "a", "indxVal": 1}, {"indxVal": 5, "extraInfo": {"k": 1}},
                                                {"indxName": "c", "indxVal": 1}, "skip"])"));
  ASSERT_EQ(profile["segments"].size(), 3u);
  EXPECT_EQ(profile["segments"][0]["indicator"], "-");
  EXPECT_EQ(mtext(profile["summary"]["top_segments"]), R"(["-","a","c"])");
  EXPECT_TRUE(profile["segments"][1]["momChange"].is_null());

  // The numeric 1 and the text "3" sum to 4, which gives shares of 25 and 75. No item has a
  // quality index, so that sum is 0 and its share must still be 0.
  const MJ channel = buyerExtractChannel(mj(R"([{"indxName": "APP", "indxVal": 1}, {"indxKey": "PC", "indxVal": "3"}])"));
  EXPECT_EQ(channel["channels"][0]["channel"], "PC");
  EXPECT_DOUBLE_EQ(channel["channels"][0]["prefPct"].get<double>(), 75);
  EXPECT_DOUBLE_EQ(channel["channels"][1]["prefPct"].get<double>(), 25);
  EXPECT_DOUBLE_EQ(channel["channels"][1]["highQualityPrefPct"].get<double>(), 0);
  EXPECT_EQ(mtext(channel["summary"]), R"({"channel_count":2,"dominant_channel":"PC"})");
  // A single channel at 0 would divide 0 by 0 without the substitute divisor.
  const MJ zero = buyerExtractChannel(mj(R"([{"indxKey": "X", "indxVal": 0}])"));
  EXPECT_DOUBLE_EQ(zero["channels"][0]["prefPct"].get<double>(), 0);
  EXPECT_EQ(mtext(buyerExtractChannel(mj("[]"))["summary"]), R"({"channel_count":0,"dominant_channel":"-"})");
}

TEST(BuyerDataTest, CrowdFlattensGroupedItems) {
  // The first item groups its rows, with gender written ahead of age; the second is a row itself
  // and uses the other spelling of the value field. The plain text inside age and the note key
  // must both vanish, leaving three rows.
  const MJ items = mj(R"([{"gender": [{"idxKey": "f", "idxValue": 9}], "age": [{"idxKey": "18-24", "idxValue": 5,
                            "cateCnName": "青年"}, "skip"], "note": "x"},
                          {"idxType": "region", "indxVal": 2}])");
  const MJ flat = buyerFlattenCrowdItems(items);
  ASSERT_EQ(flat.size(), 3u);
  EXPECT_EQ(flat[0]["idxType"], "age");
  EXPECT_EQ(flat[1]["idxType"], "gender");
  const MJ crowd = buyerExtractCrowd(items);
  EXPECT_EQ(crowd["crowds"][0]["dimension"], "gender");
  EXPECT_EQ(crowd["crowds"][0]["cateCnName"], "-");
  EXPECT_DOUBLE_EQ(crowd["crowds"][2]["indexValue"].get<double>(), 2);
  EXPECT_EQ(mtext(crowd["summary"]["dimensions"]), R"(["age","gender","region"])");
  // The gender row has no Chinese name, so the list falls back to its key f; the next entry shows
  // the name when there is one.
  EXPECT_EQ(mtext(crowd["summary"]["top_crowds"][0]), R"({"indexValue":9.0,"name":"f"})");
  EXPECT_EQ(crowd["summary"]["top_crowds"][1]["name"], "青年");
  EXPECT_EQ(mtext(buyerExtractCrowd(mj(R"([{"x": 1}])"))), R"({"crowds":[],"summary":{"dimensions":[],"top_crowds":[]},"type":"crowd"})");
}

TEST(BuyerDataTest, ReplyStatus) {
  // Pairs a reply with its expected reason, where an empty reason stands for an accepted reply.
  // The loop below derives the expected ok flag from that.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"success": "FALSE", "msg": " "})", "api_error: API returned success=false"},
      {R"({"success": false, "errorMsg": "quota"})", "api_error: quota"},
      {R"({"status": "Failed"})", "api_error: status=Failed"},
      {R"({"status": "ok", "invokeStatus": "ERROR"})", "api_error: invokeStatus=ERROR"},
      {R"({"code": 500})", ""},
      {R"({"code": 500, "message": "boom"})", "api_error: code=500, boom"},
      {R"({"code": "success", "message": "m"})", "api_error: code=success, m"},
      {R"({"code": "SUCCESS", "message": "m"})", ""},
      {R"([1])", ""},
      {R"({})", ""}};
  for (const auto& [text, reason] : cases) {
    const BuyerStatus status = buyerValidateStatus(mj(text));
    EXPECT_EQ(status.ok, reason.empty()) << text;
    EXPECT_EQ(status.reason, reason) << text;
  }
}

TEST(BuyerDataTest, ItemsOfAReply) {
  // One case per way through the search: a bare list, the deepest nesting, a text under data that
  // is skipped, a data object without a list, and a value with no items.
  EXPECT_EQ(mtext(buyerUnwrapItems(mj("[1]"))), "[1]");
  EXPECT_EQ(mtext(buyerUnwrapItems(mj(R"({"data": {"model": {"artifact": {"rankList": [2]}}}})"))), "[2]");
  EXPECT_EQ(mtext(buyerUnwrapItems(mj(R"({"data": "text", "list": [3]})"))), "[3]");
  EXPECT_EQ(mtext(buyerUnwrapItems(mj(R"({"data": {"x": 1}, "records": [4]})"))), "[4]");
  EXPECT_EQ(buyerUnwrapItems(mj("5")).size(), 0u);
  // Zero and false keep their items; the item with only empty fields and the bare 7 go.
  const MJ reply = mj(R"({"data": [{"a": null, "b": "", "c": [], "d": {}}, {"a": 0}, 7, {"b": false}]})");
  EXPECT_EQ(mtext(buyerNonemptyItems(&reply)), R"([{"a":0},{"b":false}])");
  EXPECT_EQ(buyerNonemptyItems(nullptr).size(), 0u);
  EXPECT_TRUE(buyerIsHTMLOrEmpty("  <!DOCTYPE html><html>"));
  EXPECT_TRUE(buyerIsHTMLOrEmpty(" \n"));
  EXPECT_FALSE(buyerIsHTMLOrEmpty("{}"));
}

TEST(BuyerDataTest, CategoryIDs) {
  // Text passed to buyerNormalizeID loses its zeros, while the same kind of text inside JSON keeps
  // them in buyerIDString. The twenty-digit id does not fit 64 bits and must come back unchanged.
  EXPECT_EQ(buyerNormalizeID("00123"), "123");
  EXPECT_EQ(buyerNormalizeID("+7"), "7");
  EXPECT_EQ(buyerNormalizeID("99999999999999999999"), "99999999999999999999");
  EXPECT_EQ(buyerIDString(mj("123")), "123");
  EXPECT_EQ(buyerIDString(mj(R"("0123")")), "0123");
  EXPECT_EQ(buyerIDString(mj("1.5")), "1.5");
}

}  // namespace
}  // namespace sellbox::app::market
