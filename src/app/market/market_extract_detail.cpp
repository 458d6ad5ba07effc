// Market detail and trend, seller competition and the deprecated buyer
// extraction.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "app/market/market_extract.hpp"

namespace sellbox::app::market {
namespace {


std::vector<const MJ*> limitedItems(const MJ& items, int limit) {
  std::vector<const MJ*> out;
  for (const MJ& item : items) out.push_back(&item);
  marketApplyLimit(out, limit);
  return out;
}

std::string growthJudgment(double yoy) {
  if (yoy > 20) return "高速增长";
  if (yoy > 5) return "稳定增长";
  if (yoy > 0) return "缓慢增长";
  if (yoy > -5) return "持平";
  return "下滑";
}

MJ limitedRows(std::vector<MJ> rows, int limit) {
  marketApplyLimit(rows, limit);
  return marketRowsOrNull(std::move(rows));
}

MJ firstFive(const MJ& rows) {
  MJ out = MJ::array();
  if (!rows.is_array()) return out;
  for (std::size_t i = 0; i < rows.size() && i < 5; ++i) out.push_back(rows[i]);
  return out;
}

}  // namespace

MJ marketExtractDetail(const MJ& value, int limit) {
  const MJ items = marketItemsOrSelf(value);
  std::vector<MJ> rows;
  for (const MJ* raw : limitedItems(items, limit)) {
    const MJ& item = marketObjectOf(*raw);
    MJ row = MJ::object();
    row["abCnt"] = marketNumOf(item, {"abCnt", "ab_cnt", "buyerCount"});
    const double yoy = marketNumOf(item, {"abCntYoy", "ab_cnt_yoy", "yoy"});
    row["abCntYoy"] = yoy;
    row["dAbRate"] = marketNumOf(item, {"dAbRate", "d_ab_rate", "conversionRate"});
    row["supplyDemandRate"] = marketNumOf(item, {"supplyDemandRate", "supply_demand_rate", "sdRate"});
    row["abCntCrank"] = marketTextOf(item, {"abCntCrank", "ab_cnt_crank"});
    row["abCntYoyCrank"] = marketTextOf(item, {"abCntYoyCrank", "ab_cnt_yoy_crank"});
    row["dAbRateCrank"] = marketTextOf(item, {"dAbRateCrank", "d_ab_rate_crank"});
    row["sdRateCrank"] = marketTextOf(item, {"sdRateCrank", "supply_demand_rate_crank"});
    row["growth_judgment"] = growthJudgment(yoy);
    if (std::string name = marketTextOf(item, {"cateName", "cateEnName", "name"}); !name.empty()) row["name"] = name;
    if (std::string id = marketTextOf(item, {"cateId", "id"}); !id.empty()) row["categoryId"] = id;
    rows.push_back(std::move(row));
  }
  MJ out = MJ::object();
  out["kind"] = "market-detail";
  if (!rows.empty()) {
    for (std::string_view key : {"abCnt", "abCntYoy", "dAbRate", "supplyDemandRate", "growth_judgment"}) {
      out[std::string(key)] = rows.front()[std::string(key)];
    }
  }
  out["rows"] = marketRowsOrNull(std::move(rows));
  return out;
}

MJ marketExtractTrend(const MJ& value) {
  std::vector<MJ> points;
  for (const MJ& raw : marketItemsOrSelf(value)) {
    const MJ& item = marketObjectOf(raw);
    std::string period = marketTextOf(item, {"period", "date", "time", "statDate", "ds"});
    if (period.empty()) continue;
    MJ point = MJ::object();
    point["period"] = std::move(period);
    point["abCnt"] = marketNumOf(item, {"abCnt", "ab_cnt", "buyerCount"});
    point["abCntYoy"] = marketNumOf(item, {"abCntYoy", "ab_cnt_yoy", "yoy"});
    points.push_back(std::move(point));
  }
  MJ out = MJ::object();
  out["kind"] = "trend";
  out["points"] = marketRowsOrNull(std::move(points));
  return out;
}

MJ marketExtractSeller(const MJ& value, int limit) {
  const MJ& top = marketObjectOf(value);
  auto pct = [&](const MKeys& keys) { return formatPct(marketNumOf(top, keys)); };
  const double star3 = marketNumOf(top, {"star3CompCntRatio", "star3_comp_cnt_ratio"});
  MJ stars = MJ::object();
  stars["star0"] = pct({"star0CompCntRatio", "star0_comp_cnt_ratio"});
  stars["star1"] = pct({"star1CompCntRatio", "star1_comp_cnt_ratio"});
  stars["star2"] = pct({"star2CompCntRatio", "star2_comp_cnt_ratio"});
  stars["star3"] = formatPct(star3);

  // A tier's own key inside its block wins over the same key at the top.
  auto tiers = [&](std::string_view blockKey, std::string_view prefix, const std::vector<std::string_view>& names) {
    const MJ& block = marketObjectAt(top, blockKey);
    MJ out = MJ::object();
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string camel = std::string(prefix) + std::to_string(i) + "CompCntRatio";
      const std::string snake = std::string(prefix) + std::to_string(i) + "_comp_cnt_ratio";
      MJ chosen = marketFirstPresent(block, {names[i]});
      if (chosen.is_null()) chosen = marketFirstPresent(top, {names[i], camel, snake});
      out[std::string(names[i])] = formatPct(marketNum(chosen));
    }
    return out;
  };

  MJ leaves = MJ::object();
  double leafSum = 0;
  for (int i = 1; i <= 4; ++i) {
    const std::string n = std::to_string(i);
    const std::string a = "leaf" + n, b = "leafCate" + n, c = "leaf_cate_" + n;
    const double v = marketNumOf(top, {a, b, c});
    leaves[a] = v;
    leafSum += v;
  }
  const double leafConcentration = marketRound(leafSum, 4);
  const double rts = marketNumOf(top, {"rtsProdCntRatio", "rts_prod_cnt_ratio"});
  MJ kinds = MJ::object();
  kinds["rts"] = formatPct(rts);
  kinds["nonRts"] = pct({"nonRtsProdCntRatio", "non_rts_prod_cnt_ratio"});
  kinds["stdMc"] = pct({"stdMcProdCntRatio", "std_mc_prod_cnt_ratio"});
  kinds["norMc"] = pct({"norMcProdCntRatio", "nor_mc_prod_cnt_ratio"});

  std::vector<MJ> sellers;
  const MJ items = marketItemsOrSelf(value);
  for (const MJ* raw : limitedItems(items, limit)) {
    const MJ& item = marketObjectOf(*raw);
    MJ row = MJ::object();
    row["name"] = marketTextOf(item, {"compName", "comp_name", "name"});
    row["star"] = marketNumOf(item, {"starLevel", "star_level"});
    row["fbCnt"] = marketNumOf(item, {"fbCnt", "fb_cnt"});
    row["gmv"] = marketNumOf(item, {"rcvdAmt", "rcvd_amt", "gmv"});
    if (std::string id = marketTextOf(item, {"compId", "comp_id", "id"}); !id.empty()) row["id"] = id;
    sellers.push_back(std::move(row));
  }

  MJ summary = MJ::object();
  summary["category_concentration"] =
      leafConcentration > 0.6 ? "high" : leafConcentration > 0.3 ? "medium" : "low";
  summary["competition_pattern"] = star3 > 0.5 ? "concentrated" : "fragmented";
  summary["supply_chain_maturity"] = rts > 0.5 ? "high" : rts > 0.3 ? "medium" : "low";

  MJ out = MJ::object();
  out["kind"] = "seller";
  out["star_distribution"] = std::move(stars);
  out["inquiry_tiers"] =
      tiers("fbCompCntRatio", "fb", {"lessThan500", "from500ToLessThan1000", "from1000ToLessThan2000", "atLeast2000"});
  out["gmv_tiers"] = tiers("rcvdCompCntRatio", "rcvd",
                           {"lessThan500000Usd", "from500000ToLessThan1000000Usd", "from1000000ToLessThan2000000Usd",
                            "atLeast2000000Usd"});
  out["leaf_top4"] = std::move(leaves);
  out["leaf_concentration"] = leafConcentration;
  out["product_types"] = std::move(kinds);
  out["sellers"] = marketRowsOrNull(std::move(sellers));
  out["summary"] = std::move(summary);
  return out;
}

std::string detectBuyerType(const MJ& top) {
  for (const MJ& raw : marketItemsOrSelf(marketObjectOf(top))) {
    const MJ& item = marketObjectOf(raw);
    if (marketField(item, "cateEnName")) return "crowd";
    const std::string key = marketTextOf(item, {"indxKey", "indx_key"});
    if (key == "PC" || key == "APP" || key == "WAP") return "channel";
  }
  return "profile";
}

MJ marketExtractBuyerProfile(const MJ& value, int limit) {
  const MJ& top = marketObjectOf(value);
  const double total = marketNumOf(top, {"totalBuyers", "total_buyers", "abCnt"});
  const double quality = marketNumOf(top, {"qualityBuyers", "quality_buyers", "highQualityIndxValue", "high_quality_indx_value"});
  std::vector<MJ> rows;
  for (const MJ& raw : marketItemsOrSelf(value)) {
    const MJ& item = marketObjectOf(raw);
    MJ row = MJ::object();
    row["name"] = marketTextOf(item, {"indxName", "indx_name", "segmentName", "name"});
    row["value"] = marketNumOf(item, {"indxVal", "indx_val", "value"});
    if (const double q = marketNumOf(item, {"highQualityIndxValue", "high_quality_indx_value"}); q > 0) row["qualityValue"] = q;
    rows.push_back(std::move(row));
  }
  MJ out = MJ::object();
  out["kind"] = "buyer-profile";
  out["total_buyers"] = total;
  out["quality_buyers"] = quality;
  out["quality_ratio"] = total > 0 ? marketRound(quality / total, 4) : 0.0;
  out["segments"] = limitedRows(std::move(rows), limit);
  out["top_segments"] = firstFive(out["segments"]);
  return out;
}

MJ marketExtractBuyerChannel(const MJ& value, int limit) {
  std::vector<MJ> rows;
  double total = 0;
  for (const MJ& raw : marketItemsOrSelf(value)) {
    const MJ& item = marketObjectOf(raw);
    MJ row = MJ::object();
    row["channel"] = marketTextOf(item, {"indxKey", "indx_key"});
    const double v = marketNumOf(item, {"indxVal", "indx_val", "value"});
    row["value"] = v;
    total += v;
    rows.push_back(std::move(row));
  }
  for (MJ& row : rows) row["share"] = total > 0 ? marketRound(row["value"].get<double>() / total, 4) : 0.0;
  marketApplyLimit(rows, limit);
  std::string dominant;
  double best = 0;
  for (const MJ& row : rows) {
    if (const double share = row["share"].get<double>(); share > best) {
      best = share;
      dominant = row["channel"].get<std::string>();
    }
  }
  MJ out = MJ::object();
  out["kind"] = "buyer-channel";
  out["channels"] = marketRowsOrNull(std::move(rows));
  out["dominant_channel"] = dominant;
  return out;
}

MJ marketExtractBuyerCrowd(const MJ& value, int limit) {
  std::vector<MJ> rows;
  for (const MJ& raw : marketItemsOrSelf(value)) {
    const MJ& item = marketObjectOf(raw);
    MJ row = MJ::object();
    row["name"] = marketTextOf(item, {"cateEnName", "cate_en_name", "name"});
    row["value"] = marketNumOf(item, {"indxVal", "indx_val", "value", "abCnt"});
    if (std::string dim = marketTextOf(item, {"dimension", "dim"}); !dim.empty()) row["dimension"] = dim;
    rows.push_back(std::move(row));
  }
  marketApplyLimit(rows, limit);
  std::set<std::string> dims;
  for (const MJ& row : rows) {
    if (const MJ* d = marketField(row, "dimension")) dims.insert(d->get<std::string>());
  }
  MJ out = MJ::object();
  out["kind"] = "buyer-crowd";
  out["crowds"] = marketRowsOrNull(std::move(rows));
  out["dimensions"] = marketTextList({dims.begin(), dims.end()});
  out["top_crowds"] = firstFive(out["crowds"]);
  return out;
}

}  // namespace sellbox::app::market
