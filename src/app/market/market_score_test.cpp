/*
 * Pins both market scoring models to fixed JSON inputs, so that a moved threshold or a changed
 * rounding shows up as a different whole number. The first group calls the part scores one at a
 * time, with a null pointer for an input not given, and then computeScore, where the parts meet in
 * a total, a label and a confidence. The second group feeds blue-ocean scenes through
 * scoreBlueOceanRows, first one part at a time, then as weighted totals. No state passes from one
 * test to another.
 */
#include "app/market/market_score.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "app/market/market_test_support.hpp"

namespace sellbox::app::market {
namespace {

// Returns a copy on purpose: genericItems answers with a reference into its argument, and here
// that argument is a temporary that dies with the return statement.
MJ items(std::string_view text) { return genericItems(mj(text)); }

TEST(MarketScoreTest, DemandFromDetailAmazonAndHeat) {
  // A zero abCnt does not silence the part: growth of 6 alone still gives 3, while both at 0 give
  // 0, the value for no signal.
  const std::vector<std::pair<std::string, int>> details = {
      {R"({"abCnt": 600000, "abCntYoy": 25})", 5},
      {R"({"abCnt": 50000, "abCntYoy": 3})", 3},
      {R"({"abCnt": 0, "abCntYoy": 6})", 3},
      {R"({"abCnt": 0, "abCntYoy": 0})", 0},
  };
  for (const auto& [text, want] : details) {
    const MJ detail = mj(text);
    EXPECT_EQ(scoreDemand(&detail, nullptr, nullptr), want) << text;
  }
  // The heat is averaged over every item: 3000 / 3 = 1000 adds 0.3 (2.3 -> 2).
  const MJ heat = items(R"([{"searchIndex": 3000}, {}, {}])");
  EXPECT_EQ(scoreDemand(nullptr, nullptr, &heat), 2);
  // Sales come under two keys, once as a number and once as text with a thousands comma; read
  // together they make 11000.
  const MJ amazon = items(R"([{"unitsSold": 6000}, {"sales": "5,000"}])");
  EXPECT_EQ(scoreDemand(nullptr, &amazon, nullptr), 3);
}

TEST(MarketScoreTest, CompetitionSignals) {
  const MJ two = items(R"([{"price": 1}, {"price": 9}])");
  // Three items but only two readable prices: the score stays 0, as for the plain pair above.
  const MJ twoPriced = items(R"([{"price": 1}, {"price": 9}, {"price": "x"}])");
  EXPECT_EQ(scoreCompetition(&two, nullptr, nullptr), 0);
  EXPECT_EQ(scoreCompetition(&twoPriced, nullptr, nullptr), 0);
  // Each price sits under a different key, and all three have to be found to get past the
  // two-price case.
  const MJ compressed = items(R"([{"price": 10}, {"moqPrice": 10}, {"minPrice": 2}])");
  EXPECT_EQ(scoreCompetition(&compressed, nullptr, nullptr), 4);
  const MJ seller = mj(R"({"rtsProdCntRatio": 0.5})");
  EXPECT_EQ(scoreCompetition(nullptr, &seller, nullptr), 3);  // 3 - 0.5 rounds up again
  const MJ half = items(R"([{"supplyDemandRate": 0.5}])");
  EXPECT_EQ(scoreCompetition(nullptr, nullptr, &half), 3);
  // Zero and negative rates are no signal, so the part scores 0 and not the low score a tight
  // market such as 0.2 gets.
  const MJ zeros = items(R"([{"supplyDemandRate": 0}, {"sdRate": -1}])");
  EXPECT_EQ(scoreCompetition(nullptr, nullptr, &zeros), 0);
  const MJ tight = items(R"([{"sdRate": 0.2}])");
  EXPECT_EQ(scoreCompetition(nullptr, nullptr, &tight), 2);
}

TEST(MarketScoreTest, GrowthFromTrendAndOpportunity) {
  // The periods are out of order on purpose. By period the values run 0, 0, 10, 30, a clear rise;
  // in input order they run 10, 0, 0, 30.
  const MJ trend = items(R"([{"period": "2024-03", "abCntYoy": 10}, {"period": "2024-01", "abCntYoy": 0},
                             {"period": "2024-02", "abCntYoy": 0}, {"period": "2024-04", "abCntYoy": 30}])");
  EXPECT_EQ(scoreGrowth(&trend, nullptr), 5);
  // One period has nothing to be compared with, so even a growth of 50 leaves the part at 0.
  const MJ single = items(R"([{"period": "2024-01", "abCntYoy": 50}])");
  EXPECT_EQ(scoreGrowth(&single, nullptr), 0);
  const MJ mixed = items(R"([{"growthRate": -40}, {"searchGrowthRate": 10}, {"seDemandRate": 0}])");
  EXPECT_EQ(scoreGrowth(nullptr, &mixed), 3);
}

TEST(MarketScoreTest, FitFromBuyerInputs) {
  const MJ profile = items(R"([{"indxVal": 6000}, {"value": 4000}])");
  EXPECT_EQ(scoreFit(&profile, nullptr, nullptr), 4);  // 3.5 rounds up
  // The high-quality share is 40 / 100 = 0.4, which earns the extra half point.
  const MJ quality = items(R"([{"indxVal": 100, "highQualityIndxValue": 40}])");
  EXPECT_EQ(scoreFit(&quality, nullptr, nullptr), 4);  // 3 + 0.5
  const MJ channels = items(R"([{"indxVal": 5}, {"indxVal": 0}, {"indx_val": 3}])");
  EXPECT_EQ(scoreFit(nullptr, &channels, nullptr), 3);
  const MJ crowd = items(R"([{"idxValue": 60000}])");
  EXPECT_EQ(scoreFit(nullptr, nullptr, &crowd), 4);
}

TEST(MarketScoreTest, VerdictScalesFromPresentParts) {
  const MJ none = computeScore({});
  EXPECT_EQ(mtext(none), R"({"confidence":"low","label":"❓ 信息不足","missing_dimensions":["demand","competition",)"
                         R"("growth","fit"],"reasoning":"数据不足，无法给出完整评估","scores":{},"total":0})");
  ScoreInputs three;
  three.detail = mj(R"({"abCnt": 200000, "abCntYoy": 6})");                 // demand 3.5 -> 4
  three.seller = mj(R"({"rtsProdCntRatio": 0.1})");                        // no step: competition 3
  three.opportunity = mj(R"([{"supplyDemandRate": 1.5, "growthRate": 40}])");  // competition 3.5 -> 4, growth 3.5 -> 4
  const MJ scored = computeScore(three);
  EXPECT_EQ(mtext(scored["scores"]), R"({"competition":4,"demand":4,"growth":4})");
  EXPECT_EQ(scored["total"], 12);
  EXPECT_EQ(scored["label"], "🟢 高潜力 — 建议优先进入（仅基于 3/4 个维度）");
  EXPECT_EQ(mtext(scored["missing_dimensions"]), R"(["fit"])");
  EXPECT_EQ(scored["confidence"], "medium");
  EXPECT_EQ(scored["reasoning"], "需求侧旺盛，竞争压力较小，增长趋势强劲");
  // The added fit part is worth 3, so the total goes from 12 to 15 while the label drops. Measured
  // against five points per present part, 12 of 15 is 0.80 but 15 of 20 is only 0.75.
  three.buyerProfile = mj(R"([{"indxVal": 10}])");
  const MJ all = computeScore(three);
  EXPECT_TRUE(all["missing_dimensions"].is_null());
  EXPECT_EQ(all["confidence"], "high");
  EXPECT_EQ(all["label"], "🟡 中等机会 — 选准细分进入");  // 15
}

TEST(BlueOceanScoreTest, FitIsHeld) {
  EXPECT_DOUBLE_EQ(holdFit(0), 1);
  EXPECT_DOUBLE_EQ(holdFit(9), 5);
  EXPECT_DOUBLE_EQ(holdFit(2.5), 2.5);
  // NaN needs a case of its own: its comparisons are all false, so an ordinary clamp to 1..5 would
  // let it through.
  EXPECT_DOUBLE_EQ(holdFit(std::nan("")), 3);
}

TEST(BlueOceanScoreTest, PartScoresAtTheirBounds) {
  // Scores a single scene with the fit fixed at 3, so that differences between cases come from the
  // scene's own fields.
  auto score = [](const std::string& scene) { return scoreBlueOceanRows(MJ::array({mj(scene)}), 3).rows[0]; };
  // The top step is exclusive, since 3 gives 4 and 3.01 gives 5; the steps at 2, 1 and 0.5 include
  // their bound.
  const std::vector<std::pair<double, int>> s = {{3.01, 5}, {3, 4}, {2, 4}, {1, 3}, {0.5, 2}, {0.49, 1}};
  for (const auto& [r, want] : s) {
    EXPECT_EQ(score(R"({"supplyNeedsRate": )" + std::to_string(r) + "}")["s"], want) << r;
  }
  EXPECT_EQ(score(R"({"needsIndex": 60, "busProdRate": 0.01})")["v"], 4);
  EXPECT_EQ(score(R"({"needsIndex": 6, "busProdRate": 0.0001})")["v"], 2);
  EXPECT_EQ(score(R"({"needsIndex": 60, "busProdRate": 0})")["v"], 1);
  // Order in each row: needsIndexQoq, busProdRateQoq, expected score. Both changes count: 0.5 with
  // 0.05 scores 4, below the 5 of 0.4 with 0.2.
  const std::vector<std::tuple<std::string, std::string, int>> g = {
      {"0.5", "0.05", 4}, {"0.05", "-0.2", 3}, {"-0.1", "-0.1", 1}, {"-0.1", "0", 2}, {"0.4", "0.2", 5}};
  for (const auto& [a, b, want] : g) {
    EXPECT_EQ(score(R"({"needsIndexQoq": )" + a + R"(, "busProdRateQoq": )" + b + "}")["g"], want) << a << " " << b;
  }
  // Changes as small as 1e-12 are treated as standing still. With no movement needsIndex picks the
  // wording: 15 reads as mature, 14 as emerging.
  const MJ mature = score(R"({"needsIndex": 15, "needsIndexQoq": 1e-12, "busProdRateQoq": -1e-12})");
  EXPECT_EQ(mature["g"], 2);
  EXPECT_EQ(mature["qoq_interpretation"], "mature_stable");
  EXPECT_EQ(score(R"({"needsIndex": 14, "needsIndexQoq": "0", "busProdRateQoq": 0})")["qoq_interpretation"],
            "emerging_insufficient");
  // Text that is a plain number counts, but a percent sign makes it unreadable here, unlike in
  // num, which strips it. One unreadable side leaves the growth score null.
  EXPECT_TRUE(score(R"({"needsIndexQoq": "12%", "busProdRateQoq": 0})")["g"].is_null());
  EXPECT_EQ(score(R"({"needsIndexQoq": "0.12", "busProdRateQoq": 0.12})")["g"], 4);
  EXPECT_TRUE(score(R"({"needsIndexQoq": null, "busProdRateQoq": 0})")["g"].is_null());
}

TEST(BlueOceanScoreTest, TotalsLabelsAndReweighting) {
  // The first scene has no growth fields, which is enough to set growthMissing for the whole
  // batch. Its stale total and label must be replaced, while the unrelated keep field survives.
  const MJ scenes = mj(R"([
      {"supplyNeedsRate": 4, "needsIndex": 60, "busProdRate": 0.02, "total": "old", "label": "old", "keep": 1},
      {"supplyNeedsRate": 0, "needsIndexQoq": -1, "busProdRateQoq": -1},
      {"supplyNeedsRate": 1, "needsIndex": 20, "busProdRate": 0.003, "needsIndexQoq": 0.05, "busProdRateQoq": 0}])");
  const BlueOceanScored scored = scoreBlueOceanRows(scenes, 3);
  EXPECT_TRUE(scored.growthMissing);
  const MJ& green = scored.rows[0];
  EXPECT_DOUBLE_EQ(green["total"].get<double>(), 4.73);
  EXPECT_EQ(green["label"], "🟢 高潜力蓝海");
  EXPECT_EQ(green["keep"], 1);
  // With the fit at 1 as well, each part of this scene is at its lowest, so the weighted total is
  // exactly 1.0.
  EXPECT_DOUBLE_EQ(scoreBlueOceanRows(scenes, 1).rows[1]["total"].get<double>(), 1.0);
  EXPECT_EQ(scored.rows[1]["label"], "🔴 竞争红海");
  EXPECT_DOUBLE_EQ(scored.rows[2]["total"].get<double>(), 3.0);
  EXPECT_EQ(scored.rows[2]["label"], "🟡 中等潜力");
  // The empty opportunities list gives an empty result although data holds an element.
  EXPECT_EQ(mtext(scoreBlueOceanItems(mj(R"({"opportunities": [], "data": [1]})"))), "[]");
  EXPECT_EQ(scoreBlueOceanItems(mj(R"([{"a": 1}])")).size(), 1u);
}

}  // namespace
}  // namespace sellbox::app::market
