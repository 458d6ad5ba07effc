// The export rows: which wrapper key gives them, and how each column is found
// among its aliases.
#include "app/productresearch/exports.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace sellbox::app::productresearch {
namespace {

JSJSON parse(std::string_view text) { return *jsonstrict::Decode(text); }

TEST(Exports, RowsAndTheirColumns) {
  // The first wrapper key holding an array decides, even when empty.
  EXPECT_TRUE(normalizeJSONRows(parse(R"({"products":[],"items":[{}]})"), {"products", "items"}).empty());
  const JSJSON rec = normalizeRecommendationRow(parse(R"({"ASIN":"B0Z","brand":"nan","Brand":"Real","Price":" 9 "})"));
  EXPECT_EQ(rec["brand"], "");
  EXPECT_EQ(rec["price"], "9");
  EXPECT_EQ(rec["prodUrl"], "https://www.amazon.com/dp/B0Z");

  const auto supply = normalizeJungleScoutSupplyRows(
      parse(R"([{"direction":"Premium Blender","products":[{"title":"t","price":"$0.52 - $1.20"},3]},{"title":"flat"}])"));
  ASSERT_EQ(supply.size(), 2u);
  const JSJSON row = normalizeSupplyRow(supply[0]);
  EXPECT_EQ(row["price_min"], "0.52");
  EXPECT_EQ(row["price_max"], "1.20");
  EXPECT_EQ(row["reference_id"], "Premium Blender");
  EXPECT_EQ(splitVeltrixPrice("1,200.00"), (std::pair<std::string, std::string>{"1", "200.00"}));
  EXPECT_EQ(splitVeltrixPrice("5"), (std::pair<std::string, std::string>{"5", "5"}));
  EXPECT_EQ(normalizeSupplyRow(parse(R"({"min_price":3,"price":"4-6"})"))["price_min"], "4");
}

}  // namespace
}  // namespace sellbox::app::productresearch
