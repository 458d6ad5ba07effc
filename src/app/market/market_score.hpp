// The two scoring models of the market workflow: the four-part market
// opportunity score and the SVGF score of blue-ocean scenes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/market/market_values.hpp"

namespace sellbox::app::market {

// The decoded score inputs; an absent optional is an input not given.
struct ScoreInputs {
  std::optional<MJ> detail, trend, topn, seller, opportunity, buyerProfile, buyerChannel, crowd, amazon;
};

// Part scores, 0 for a part without any signal.
[[nodiscard]] int scoreDemand(const MJ* detail, const MJ* amazonItems, const MJ* opportunityItems);
[[nodiscard]] int scoreCompetition(const MJ* topnItems, const MJ* seller, const MJ* opportunityItems);
[[nodiscard]] int scoreGrowth(const MJ* trendItems, const MJ* opportunityItems);
[[nodiscard]] int scoreFit(const MJ* profileItems, const MJ* channelItems, const MJ* crowdItems);
[[nodiscard]] std::string buildReasoning(const std::vector<std::pair<std::string, int>>& scores);
// The result object of `score`.
[[nodiscard]] MJ computeScore(const ScoreInputs& inputs);

// The fit value as scoring uses it (1..5, NaN as 3).
[[nodiscard]] double holdFit(double fit);
struct BlueOceanGrowth {
  std::optional<int> g;
  std::string interpretation;
};
[[nodiscard]] BlueOceanGrowth blueOceanScoreGrowth(const MJ& scene, double needsIndex);
[[nodiscard]] std::optional<double> blueOceanQoQValue(const MJ& scene, std::string_view key);
[[nodiscard]] MJ scoreBlueOceanItems(const MJ& input);
struct BlueOceanScored {
  MJ rows;
  bool growthMissing = false;
};
[[nodiscard]] BlueOceanScored scoreBlueOceanRows(const MJ& scenes, double fit);

}  // namespace sellbox::app::market
