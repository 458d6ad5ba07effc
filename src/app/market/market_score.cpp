// The market score: demand, competition, growth and fit each scored 1 to 5 from the inputs that carry signals (0
// when none does), with the reasoning text, plus the blue-ocean scene scoring. An input that holds the service's
// refusal is no data: it scores nothing and is named with the service's words, never read as an empty source.
#include "app/market/market_score.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/market/buyer_data.hpp"
#include "strutil/numparse.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::market {
namespace {


// A part with at least one signal: b rounded to a whole number, halves up, within 1..5.
int partScore(double b, bool signal) {
  // 0 is kept apart from the range 1 to 5, so that a part without data can't be mistaken for a
  // poor one. computeScore and buildReasoning both test for it.
  if (!signal) return 0;
  return std::clamp(static_cast<int>(b + 0.5), 1, 5);
}

// An empty list gives 0, which avoids dividing by zero but looks the same as a true average of 0.
double mean(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

bool hasItems(const MJ* items) { return items && items->is_array() && !items->empty(); }

// What a signal past its bars adds to a part: 0.5 above `high`, 0.3 above `low`.
double tierBonus(double value, double high, double low) {
  // Both bars are strict: a value equal to `high` earns 0.3, and one equal to `low` earns nothing.
  if (value > high) return 0.5;
  if (value > low) return 0.3;
  return 0;
}


// Scores of 4 and 5 take the first wording, 3 the second, and lower ones the third. For
// competition a high score means little pressure, so its wording runs the other way. An unknown
// part gives an empty string.
std::string phrase(const std::string& part, int score) {
  struct Phrases {
    const char* high;
    const char* mid;
    const char* low;
  };
  static const std::vector<std::pair<std::string, Phrases>> table = {
      {"demand", {"需求侧旺盛", "需求侧中等", "需求侧偏弱"}},
      {"competition", {"竞争压力较小", "竞争中等", "竞争激烈"}},
      {"growth", {"增长趋势强劲", "趋势温和", "增长放缓"}},
      {"fit", {"市场匹配度高", "市场匹配度中等", "匹配度待验证"}},
  };
  for (const auto& [name, p] : table) {
    if (name == part) return score >= 4 ? p.high : score == 3 ? p.mid : p.low;
  }
  return {};
}

}  // namespace

// Starts at 2 and adds to it. With abCnt 150000 the base is 3, a growth of 12 makes it 3.5 and
// 2000 units sold make it 4, so the part scores 4.
int scoreDemand(const MJ* detail, const MJ* amazonItems, const MJ* opportunityItems) {
  double b = 2;
  bool signal = false;
  if (detail) {
    const double a = numOf(*detail, {"abCnt", "ab_cnt"});
    const double y = numOf(*detail, {"abCntYoy", "ab_cnt_yoy"});
    // The size sets the base by assignment, so it has to come before the additions below, which it
    // would otherwise wipe out.
    if (a > 0) {
      signal = true;
      b = a > 500000 ? 3.5 : a > 100000 ? 3 : a > 10000 ? 2.5 : 2;
    }
    // Growth counts as a signal even without a size. Growth of 5 or less, negative values
    // included, neither signals nor lowers the score.
    if (y > 20) {
      signal = true;
      b += 1;
    } else if (y > 5) {
      signal = true;
      b += 0.5;
    }
  }
  if (amazonItems) {
    // The bars apply to the units of all items together, not to a single product.
    double u = 0;
    for (const MJ& item : *amazonItems) {
      u += numOf(item, {"unitsSold", "units_sold", "sales", "approximate_30_day_units_sold"});
    }
    if (u > 0) {
      signal = true;
      if (u > 10000) {
        b += 1;
      } else if (u > 1000) {
        b += 0.5;
      }
    }
  }
  if (hasItems(opportunityItems)) {
    std::vector<double> heat;
    // Each item enters the average, so those whose heat reads as 0 pull it down.
    for (const MJ& item : *opportunityItems) heat.push_back(numOf(item, {"searchIndex", "searchHeat", "seDemandIndex"}));
    const double h = mean(heat);
    if (h > 0) {
      signal = true;
      b += tierBonus(h, 1000, 100);
    }
  }
  return partScore(b, signal);
}

// A higher score means an easier market. Prices of 2, 10 and 12 average 8, and 2 / 8 = 0.25 gives
// a base of 4; the seller share and the supply-demand rates then shift it.
int scoreCompetition(const MJ* topnItems, const MJ* seller, const MJ* opportunityItems) {
  double b = 3;
  bool signal = false;
  if (topnItems && topnItems->size() >= 3) {
    std::vector<double> prices;
    for (const MJ& item : *topnItems) {
      if (const double p = numOf(item, {"moqPrice", "price", "minPrice"}); p > 0) prices.push_back(p);
    }
    // The item count was checked above, but items without a positive price were skipped, so the
    // number of prices needs its own check. Since they are all above 0, the mean is a valid
    // divisor.
    if (prices.size() >= 3) {
      signal = true;
      const double r = *std::min_element(prices.begin(), prices.end()) / mean(prices);
      // The further the cheapest price lies below the average, the higher the base. Closely packed
      // prices, with a ratio of 0.5 or more, start at 2.5.
      b = r < 0.3 ? 4 : r < 0.5 ? 3.5 : 2.5;
    }
  }
  if (seller) {
    const double t = numOf(*seller, {"rtsProdCntRatio", "rts_prod_cnt_ratio"});
    // A share up to 0.3 still counts as a signal, though it leaves the base unchanged.
    if (t > 0) {
      signal = true;
      if (t > 0.5) {
        b -= 1;
      } else if (t > 0.3) {
        b -= 0.5;
      }
    }
  }
  if (opportunityItems) {
    std::vector<double> rates;
    for (const MJ& item : *opportunityItems) {
      if (const double v = numOf(item, {"supplyDemandRate", "sdRate"}); v > 0) rates.push_back(v);
    }
    if (!rates.empty()) {
      signal = true;
      const double m = mean(rates);
      // An average from 0.5 to 1 leaves the base alone. The largest sum, 4 + 1.5 = 5.5, is brought
      // back to 5 by partScore.
      if (m > 2) {
        b += 1.5;
      } else if (m > 1) {
        b += 0.5;
      } else if (m < 0.5) {
        b -= 1;
      }
    }
  }
  return partScore(b, signal);
}

// The trend sets the level from its latest points and adjusts it by the change between halves.
// Growth of 2, 4, 8 and 12 has a recent mean of 8, so 4; the halves average 3 and 10, which adds
// 0.5, and 4.5 rounds to 5.
int scoreGrowth(const MJ* trendItems, const MJ* opportunityItems) {
  double b = 3;
  bool signal = false;
  if (trendItems && trendItems->size() >= 2) {
    std::vector<std::pair<std::string, double>> points;
    for (const MJ& item : *trendItems) {
      points.emplace_back(anyString(firstPresent(item, {"period", "statDate", "date"})),
                          numOf(item, {"abCntYoy", "ab_cnt_yoy"}));
    }
    // Periods are compared as text, which is date order when they share one fixed-width form, as
    // in 2024-02 before 2024-10. Equal periods keep their input order.
    std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t n = points.size();
    std::vector<double> recent;
    // Takes the last three points, or both when there are two.
    for (std::size_t i = n >= 3 ? n - 3 : 0; i < n; ++i) recent.push_back(points[i].second);
    // Two points are enough for a signal, even when all growth values are 0; the base is then 3.
    signal = true;
    const double m = mean(recent);
    b = m > 20 ? 4.5 : m > 5 ? 4 : m > 0 ? 3.3 : m < -5 ? 2 : 3;
    // With an odd count the middle point falls in the later half: five points split into two and
    // three. As n is at least 2, neither half is empty.
    const std::size_t k = n / 2;
    std::vector<double> early, late;
    for (std::size_t i = 0; i < n; ++i) (i < k ? early : late).push_back(points[i].second);
    const double d = mean(late) - mean(early);
    if (d > 5) {
      b += 0.5;
    } else if (d < -5) {
      b -= 0.5;
    }
  }
  if (opportunityItems) {
    std::vector<double> rates;
    for (const MJ& item : *opportunityItems) {
      // Negative rates are kept here, unlike the positive-only filters in the other parts. They
      // lower the average and count as a signal, but tierBonus takes nothing off.
      if (const double v = numOf(item, {"searchGrowthRate", "growthRate", "seDemandRate"}); v != 0) rates.push_back(v);
    }
    if (!rates.empty()) {
      signal = true;
      const double m = mean(rates);
      b += tierBonus(m, 30, 10);
    }
  }
  return partScore(b, signal);
}

// The profile sets the base and the other two inputs add to it, so it has to run first. A sum of
// 12000 with 3000 of high quality gives 4 + 0.3, a crowd sum of 60000 adds 0.5, and 4.8 rounds to
// 5.
int scoreFit(const MJ* profileItems, const MJ* channelItems, const MJ* crowdItems) {
  double b = 3;
  bool signal = false;
  if (profileItems) {
    double s = 0, q = 0;
    for (const MJ& item : *profileItems) {
      s += numOf(item, {"indxVal", "indx_val", "value"});
      q += numOf(item, {"highQualityIndxValue", "high_quality_indx_value"});
    }
    if (s > 0) {
      signal = true;
      b = s > 10000 ? 4 : s > 1000 ? 3.5 : 3;
      if (q > 0) {
        // Judges the high-quality part as a share of the sum; s is above 0 in this branch, so the
        // division is defined.
        b += tierBonus(q / s, 0.3, 0.1);
      }
    }
  }
  if (crowdItems) {
    double c = 0;
    for (const MJ& item : *crowdItems) c += numOf(item, {"idxValue", "indxVal", "indx_val"});
    if (c > 0) {
      signal = true;
      b += tierBonus(c, 50000, 5000);
    }
  }
  if (channelItems) {
    int k = 0;
    // Counts the channels with a positive value. How large the values are plays no role, just
    // whether at least three are active.
    for (const MJ& item : *channelItems) k += numOf(item, {"indxVal", "indx_val"}) > 0 ? 1 : 0;
    if (k > 0) {
      signal = true;
      if (k >= 3) b += 0.3;
    }
  }
  return partScore(b, signal);
}

// Parts that scored 0 are left out, and the rest keep the order in which computeScore lists them.
// If nothing was scored, a fixed sentence says that the data is insufficient.
std::string buildReasoning(const std::vector<std::pair<std::string, int>>& scores) {
  std::vector<std::string> parts;
  for (const auto& [name, score] : scores) {
    if (score > 0) parts.push_back(phrase(name, score));
  }
  if (parts.empty()) return "数据不足，无法给出完整评估";
  return strutil::Join(parts, "，");
}

MJ computeScore(const ScoreInputs& given) {
  // An input that holds the service's refusal is no data: it scores nothing
  // and is named with the service's words, never read as an empty source.
  ScoreInputs in = given;
  MJ refused = MJ::array();
  // Pairs each input's public name with a pointer to its slot in the local copy, so that clearing
  // a slot leaves the caller's inputs untouched.
  for (auto [name, slot] : {std::pair<const char*, std::optional<MJ>*>{"detail", &in.detail}, {"trend", &in.trend},
                            {"topn", &in.topn}, {"seller", &in.seller}, {"opportunity", &in.opportunity},
                            {"buyer-profile", &in.buyerProfile}, {"buyer-channel", &in.buyerChannel},
                            {"crowd", &in.crowd}, {"amazon", &in.amazon}}) {
    if (!*slot) continue;
    const BuyerStatus status = buyerValidateStatus(**slot);
    if (status.ok) continue;
    refused.push_back(MJ{{"input", name}, {"error", buyerRefusalWords(status)}});
    // An emptied slot becomes a null pointer further down, which the scoring functions treat as an
    // input that wasn't given.
    slot->reset();
  }
  auto items = [](const std::optional<MJ>& v) -> std::optional<MJ> {
    if (!v) return std::nullopt;
    return genericItems(*v);
  };
  auto object = [](const std::optional<MJ>& v) -> std::optional<MJ> {
    if (!v) return std::nullopt;
    return objectOf(*v);
  };
  // Returns a pointer into the optional it is given. The converted inputs are therefore held in
  // named locals, which outlive the scoring calls; a pointer into a temporary would dangle.
  auto ptr = [](const std::optional<MJ>& v) { return v ? &*v : nullptr; };
  const auto detail = object(in.detail), seller = object(in.seller);
  const auto trend = items(in.trend), topn = items(in.topn), opportunity = items(in.opportunity),
             profile = items(in.buyerProfile), channel = items(in.buyerChannel), crowd = items(in.crowd),
             amazon = items(in.amazon);
  const std::vector<std::pair<std::string, int>> scores = {
      {"demand", scoreDemand(ptr(detail), ptr(amazon), ptr(opportunity))},
      {"competition", scoreCompetition(ptr(topn), ptr(seller), ptr(opportunity))},
      {"growth", scoreGrowth(ptr(trend), ptr(opportunity))},
      {"fit", scoreFit(ptr(profile), ptr(channel), ptr(crowd))},
  };
  MJ scored = MJ::object();
  MJ missing = MJ::array();
  int total = 0, n = 0;
  for (const auto& [name, score] : scores) {
    if (score > 0) {
      scored[name] = score;
      total += score;
      ++n;
    } else {
      missing.push_back(name);
    }
  }
  std::string label = "❓ 信息不足";
  if (n > 0) {
    // A partial total is scaled up to four parts so that the same bars apply: 10 from three parts
    // becomes 13.33 and reaches the middle label, which the bare 10 would miss.
    const double h = n == 4 ? total : static_cast<double>(total) * 4 / n;
    label = h >= 16   ? "🟢 高潜力 — 建议优先进入"
            : h >= 12 ? "🟡 中等机会 — 选准细分进入"
            : h >= 8  ? "🟠 谨慎 — 需差异化或等待时机"
                      : "🔴 暂不建议 — 红海/需求不足";
    // A verdict from part of the dimensions says so where it is read.
    if (n < 4) label += fmt::format("（仅基于 {}/4 个维度）", n);
  }
  // Read before `missing` is moved into the result, because the confidence below still needs the
  // count.
  const std::size_t absent = missing.size();
  MJ out = MJ::object();
  out["scores"] = std::move(scored);
  // This is the plain sum, not the scaled value behind the label, so totals from different numbers
  // of parts can't be compared directly.
  out["total"] = total;
  out["label"] = label;
  // Null, not an empty array, when all four parts were scored.
  out["missing_dimensions"] = absent == 0 ? MJ() : std::move(missing);
  out["confidence"] = absent == 0 ? "high" : absent <= 2 ? "medium" : "low";
  out["reasoning"] = buildReasoning(scores);
  if (!refused.empty()) {
    // The names are copied out for the reasoning text before `refused` is moved into the result.
    std::vector<std::string> names;
    for (const MJ& r : refused) names.push_back(r["input"].get<std::string>());
    out["reasoning"] = fmt::format("{}；{} 的数据被服务拒绝，未计入评分", out["reasoning"].get<std::string>(),
                                   strutil::Join(names, "、"));
    out["refused_inputs"] = std::move(refused);
  }
  return out;
}

// NaN needs its own test, since clamp compares false on both sides and would hand it back. It
// becomes 3, the middle of the range; other values are held within 1 to 5.
double holdFit(double fit) {
  if (std::isnan(fit)) return 3;
  return std::clamp(fit, 1.0, 5.0);
}

// Returns nothing for an absent, null or blank value, so that unknown growth stays distinct from a
// growth of 0, which does get a score.
std::optional<double> blueOceanQoQValue(const MJ& scene, std::string_view key) {
  const MJ* v = field(scene, key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) {
    const std::string text(strutil::TrimSpace(v->get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
    return strutil::ParseFloat64(text);
  }
  return num(*v);
}

// Both changes have to be known, otherwise no score is set and the caller spreads its weight. A
// needs change of 0.2 with a rate change of 0.05 gives 4; 0.5 with -0.1 fails both joint tests and
// gives 3.
BlueOceanGrowth blueOceanScoreGrowth(const MJ& scene, double needsIndex) {
  std::optional<double> a = blueOceanQoQValue(scene, "needsIndexQoq");
  std::optional<double> b = blueOceanQoQValue(scene, "busProdRateQoq");
  if (!a || !b) return {};
  // Values within 1e-9 of zero count as exactly 0, so that rounding noise isn't taken for a rise
  // or a fall.
  const double x = std::abs(*a) < 1e-9 ? 0 : *a;
  const double y = std::abs(*b) < 1e-9 ? 0 : *b;
  // No movement on either side scores 2, and the size of the need tells the two readings apart: 15
  // or more is a settled market, less is one with too little demand so far.
  if (x == 0 && y == 0) return {2, needsIndex >= 15 ? "mature_stable" : "emerging_insufficient"};
  if (x > 0.3 && y > 0.1) return {5, ""};
  if (x > 0.1 && y > 0) return {4, ""};
  if (x > 0 || y > 0) return {3, ""};
  if (x < 0 && y < 0) return {1, ""};
  // Reached when one value falls and the other is 0, which ranks above both falling.
  return {2, ""};
}

// Accepts an object with an "opportunities" array, a bare array, or another wrapper that
// genericItems can open, tried in that order.
MJ scoreBlueOceanItems(const MJ& input) {
  if (const MJ* list = field(input, "opportunities"); list && list->is_array()) return *list;
  if (input.is_array()) return input;
  return genericItems(input);
}

// Rates each scene on supply, value and growth and weights them with the caller's fit, which is
// used as given; holdFit brings a raw value into range. Scores of 4, 3, 5 and fit 3 give 1.2 +
// 1.05 + 1.25 + 0.3 = 3.8.
BlueOceanScored scoreBlueOceanRows(const MJ& scenes, double fit) {
  BlueOceanScored out;
  out.rows = MJ::array();
  for (const MJ& raw : scenes) {
    const MJ& scene = objectOf(raw);
    const double r = num(field(scene, "supplyNeedsRate"));
    // A rate of exactly 3 gives 4, as the top step needs more than 3, while the lower steps
    // include their bound.
    const int s = r > 3 ? 5 : r >= 2 ? 4 : r >= 1 ? 3 : r >= 0.5 ? 2 : 1;
    const double rawNeeds = num(field(scene, "needsIndex"));
    const double n = std::abs(rawNeeds) < 1e-9 ? 0 : rawNeeds;
    double p = num(field(scene, "busProdRate"));
    if (std::abs(p) < 1e-9) p = 0;
    // Both figures have to clear a step. With n at 60 and p at 0.003 the size would earn 5, but
    // the rate holds the result at 3.
    const int v = n > 50 && p > 0.01 ? 5 : n > 30 && p > 0.005 ? 4 : n > 15 && p > 0.002 ? 3 : n > 5 && p > 0 ? 2 : 1;
    const BlueOceanGrowth growth = blueOceanScoreGrowth(scene, rawNeeds);
    double total = 0;
    if (growth.g) {
      total = 0.30 * s + 0.35 * v + 0.25 * *growth.g + 0.10 * fit;
    } else {
      // One scene without growth sets the flag for the whole result.
      out.growthMissing = true;
      // The remaining weights add up to 0.75, so dividing by it restores the 1 to 5 scale: 4, 3
      // and fit 3 give 2.55 / 0.75 = 3.4.
      total = (0.30 * s + 0.35 * v + 0.10 * fit) / 0.75;
    }
    // Rounded before the label is chosen, so the shown figure and the label agree: 3.996 becomes 4
    // and gets the top label.
    total = roundTo(total, 2);
    // Starts from a copy of the scene, so its own fields are kept, except those with the same
    // names as the results written below.
    MJ row = scene;
    row["s"] = s;
    row["v"] = v;
    row["g"] = growth.g ? MJ(*growth.g) : MJ();
    row["f"] = fit;
    row["total"] = total;
    row["label"] = total >= 4 ? "🟢 高潜力蓝海" : total >= 3 ? "🟡 中等潜力" : "🔴 竞争红海";
    row["qoq_interpretation"] = growth.interpretation.empty() ? MJ() : MJ(growth.interpretation);
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace sellbox::app::market
