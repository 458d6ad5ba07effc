// Market detail and trend, seller competition and the deprecated buyer
// extraction.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "app/market/market_extract.hpp"

namespace sellbox::app::market {
namespace {


// Returns pointers into `items`, so nothing is copied, but the caller must keep `items` in a named
// variable while using them. Passing a temporary would leave them dangling.
std::vector<const MJ*> limitedItems(const MJ& items, int limit) {
  std::vector<const MJ*> out;
  for (const MJ& item : items) out.push_back(&item);
  applyLimit(out, limit);
  return out;
}

// Bounds are strict and tested from the top down, so a value on a limit falls into the lower
// class: 20 is "稳定增长", 0 is "持平" and -5 is "下滑". The figure is compared in percent-like units, so
// 0.2 counts as slow growth.
std::string growthJudgment(double yoy) {
  if (yoy > 20) return "高速增长";
  if (yoy > 5) return "稳定增长";
  if (yoy > 0) return "缓慢增长";
  if (yoy > -5) return "持平";
  return "下滑";
}

MJ limitedRows(std::vector<MJ> rows, int limit) {
  applyLimit(rows, limit);
  return rowsOrNull(std::move(rows));
}

// Copies the first elements and gives an empty array for anything that is not an array, so the
// caller's top list is an array in either case.
MJ firstFive(const MJ& rows) {
  MJ out = MJ::array();
  if (!rows.is_array()) return out;
  for (std::size_t i = 0; i < rows.size() && i < 5; ++i) out.push_back(rows[i]);
  return out;
}

}  // namespace

MJ extractDetail(const MJ& value, int limit) {
  // Named local that keeps the items alive for the pointers returned by limitedItems.
  const MJ items = itemsOrSelf(value);
  std::vector<MJ> rows;
  for (const MJ* raw : limitedItems(items, limit)) {
    const MJ& item = objectOf(*raw);
    MJ row = MJ::object();
    row["abCnt"] = numOf(item, {"abCnt", "ab_cnt", "buyerCount"});
    const double yoy = numOf(item, {"abCntYoy", "ab_cnt_yoy", "yoy"});
    row["abCntYoy"] = yoy;
    row["dAbRate"] = numOf(item, {"dAbRate", "d_ab_rate", "conversionRate"});
    row["supplyDemandRate"] = numOf(item, {"supplyDemandRate", "supply_demand_rate", "sdRate"});
    row["abCntCrank"] = textOf(item, {"abCntCrank", "ab_cnt_crank"});
    row["abCntYoyCrank"] = textOf(item, {"abCntYoyCrank", "ab_cnt_yoy_crank"});
    row["dAbRateCrank"] = textOf(item, {"dAbRateCrank", "d_ab_rate_crank"});
    row["sdRateCrank"] = textOf(item, {"sdRateCrank", "supply_demand_rate_crank"});
    row["growth_judgment"] = growthJudgment(yoy);
    // Name and id are added only when non-empty, so readers must expect rows without these keys.
    if (std::string name = textOf(item, {"cateName", "cateEnName", "name"}); !name.empty()) row["name"] = name;
    if (std::string id = textOf(item, {"cateId", "id"}); !id.empty()) row["categoryId"] = id;
    rows.push_back(std::move(row));
  }
  MJ out = MJ::object();
  out["kind"] = "market-detail";
  // Repeats the headline figures of the first row at the top level. This has to happen before the
  // rows are moved away below, and front() needs a non-empty list.
  if (!rows.empty()) {
    for (std::string_view key : {"abCnt", "abCntYoy", "dAbRate", "supplyDemandRate", "growth_judgment"}) {
      out[std::string(key)] = rows.front()[std::string(key)];
    }
  }
  out["rows"] = rowsOrNull(std::move(rows));
  return out;
}

// Keeps points in input order and applies no limit or sorting.
MJ extractTrend(const MJ& value) {
  std::vector<MJ> points;
  for (const MJ& raw : itemsOrSelf(value)) {
    const MJ& item = objectOf(raw);
    std::string period = textOf(item, {"period", "date", "time", "statDate", "ds"});
    // A point without a period cannot be placed on a time axis, so it is dropped.
    if (period.empty()) continue;
    MJ point = MJ::object();
    point["period"] = std::move(period);
    point["abCnt"] = numOf(item, {"abCnt", "ab_cnt", "buyerCount"});
    point["abCntYoy"] = numOf(item, {"abCntYoy", "ab_cnt_yoy", "yoy"});
    points.push_back(std::move(point));
  }
  MJ out = MJ::object();
  out["kind"] = "trend";
  out["points"] = rowsOrNull(std::move(points));
  return out;
}

// Combines two sources: the ratios are read from the top-level object, and the seller list from
// the items. The limit affects the seller list only.
MJ extractSeller(const MJ& value, int limit) {
  const MJ& top = objectOf(value);
  auto pct = [&](const MKeys& keys) { return formatPct(numOf(top, keys)); };
  // Kept as a number because the summary compares it with 0.5 later; the output holds only the
  // formatted text.
  const double star3 = numOf(top, {"star3CompCntRatio", "star3_comp_cnt_ratio"});
  MJ stars = MJ::object();
  stars["star0"] = pct({"star0CompCntRatio", "star0_comp_cnt_ratio"});
  stars["star1"] = pct({"star1CompCntRatio", "star1_comp_cnt_ratio"});
  stars["star2"] = pct({"star2CompCntRatio", "star2_comp_cnt_ratio"});
  stars["star3"] = formatPct(star3);

  // A tier's own key inside its block wins over the same key at the top.
  auto tiers = [&](std::string_view blockKey, std::string_view prefix, const std::vector<std::string_view>& names) {
    const MJ& block = objectAt(top, blockKey);
    MJ out = MJ::object();
    // The position links a tier name to its numbered key: for prefix "fb", index 1 is both
    // `from500ToLessThan1000` and `fb1CompCntRatio`. The names must therefore be passed from
    // lowest tier to highest.
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string camel = std::string(prefix) + std::to_string(i) + "CompCntRatio";
      const std::string snake = std::string(prefix) + std::to_string(i) + "_comp_cnt_ratio";
      MJ chosen = firstPresent(block, {names[i]});
      // Reached when the block gives no value. The top level is then searched for the tier name
      // first and the numbered spellings after it.
      if (chosen.is_null()) chosen = firstPresent(top, {names[i], camel, snake});
      out[std::string(names[i])] = formatPct(num(chosen));
    }
    return out;
  };

  MJ leaves = MJ::object();
  double leafSum = 0;
  for (int i = 1; i <= 4; ++i) {
    const std::string n = std::to_string(i);
    // Three accepted spellings per leaf, for example `leaf1`, `leafCate1` and `leaf_cate_1`. The
    // first one is also the output key.
    const std::string a = "leaf" + n, b = "leafCate" + n, c = "leaf_cate_" + n;
    const double v = numOf(top, {a, b, c});
    leaves[a] = v;
    leafSum += v;
  }
  // Rounded before the level is chosen, so the reported number and the level agree. Shares 0.25,
  // 0.1, 0.05 and 0.02 sum to 0.42, which is "medium".
  const double leafConcentration = roundTo(leafSum, 4);
  const double rts = numOf(top, {"rtsProdCntRatio", "rts_prod_cnt_ratio"});
  MJ kinds = MJ::object();
  kinds["rts"] = formatPct(rts);
  kinds["nonRts"] = pct({"nonRtsProdCntRatio", "non_rts_prod_cnt_ratio"});
  kinds["stdMc"] = pct({"stdMcProdCntRatio", "std_mc_prod_cnt_ratio"});
  kinds["norMc"] = pct({"norMcProdCntRatio", "nor_mc_prod_cnt_ratio"});

  std::vector<MJ> sellers;
  // Must outlive the loop, because limitedItems returns pointers into it.
  const MJ items = itemsOrSelf(value);
  for (const MJ* raw : limitedItems(items, limit)) {
    const MJ& item = objectOf(*raw);
    MJ row = MJ::object();
    row["name"] = textOf(item, {"compName", "comp_name", "name"});
    row["star"] = numOf(item, {"starLevel", "star_level"});
    row["fbCnt"] = numOf(item, {"fbCnt", "fb_cnt"});
    row["gmv"] = numOf(item, {"rcvdAmt", "rcvd_amt", "gmv"});
    if (std::string id = textOf(item, {"compId", "comp_id", "id"}); !id.empty()) row["id"] = id;
    sellers.push_back(std::move(row));
  }

  MJ summary = MJ::object();
  // Strict comparisons: exactly 0.6 is still "medium" and exactly 0.3 is "low".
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
  out["sellers"] = rowsOrNull(std::move(sellers));
  out["summary"] = std::move(summary);
  return out;
}

// The first item that matches decides, so a later one cannot change the answer. An item with
// `cateEnName` means "crowd", even if it also has a channel key; with no match at all, including
// an empty list, the result is "profile".
std::string detectBuyerType(const MJ& top) {
  for (const MJ& raw : itemsOrSelf(objectOf(top))) {
    const MJ& item = objectOf(raw);
    if (field(item, "cateEnName")) return "crowd";
    const std::string key = textOf(item, {"indxKey", "indx_key"});
    if (key == "PC" || key == "APP" || key == "WAP") return "channel";
  }
  return "profile";
}

// Totals come from the top-level object and segments from the items, so the quality ratio does not
// depend on the limit.
MJ extractBuyerProfile(const MJ& value, int limit) {
  const MJ& top = objectOf(value);
  const double total = numOf(top, {"totalBuyers", "total_buyers", "abCnt"});
  const double quality = numOf(top, {"qualityBuyers", "quality_buyers", "highQualityIndxValue", "high_quality_indx_value"});
  std::vector<MJ> rows;
  for (const MJ& raw : itemsOrSelf(value)) {
    const MJ& item = objectOf(raw);
    MJ row = MJ::object();
    row["name"] = textOf(item, {"indxName", "indx_name", "segmentName", "name"});
    row["value"] = numOf(item, {"indxVal", "indx_val", "value"});
    // Set only when positive, so a missing key stands for no positive quality value.
    if (const double q = numOf(item, {"highQualityIndxValue", "high_quality_indx_value"}); q > 0) row["qualityValue"] = q;
    rows.push_back(std::move(row));
  }
  MJ out = MJ::object();
  out["kind"] = "buyer-profile";
  out["total_buyers"] = total;
  out["quality_buyers"] = quality;
  // Avoids dividing by zero; 25 quality buyers out of 200 give 0.125.
  out["quality_ratio"] = total > 0 ? roundTo(quality / total, 4) : 0.0;
  out["segments"] = limitedRows(std::move(rows), limit);
  // Reads the limited list back, so it must follow the line above; a limit of 3 leaves at most
  // three top segments.
  out["top_segments"] = firstFive(out["segments"]);
  return out;
}

MJ extractBuyerChannel(const MJ& value, int limit) {
  std::vector<MJ> rows;
  double total = 0;
  for (const MJ& raw : itemsOrSelf(value)) {
    const MJ& item = objectOf(raw);
    MJ row = MJ::object();
    row["channel"] = textOf(item, {"indxKey", "indx_key"});
    const double v = numOf(item, {"indxVal", "indx_val", "value"});
    row["value"] = v;
    total += v;
    rows.push_back(std::move(row));
  }
  // Needs a second pass because the total is known only after all items are read. It runs before
  // the limit, so values 60, 30 and 10 with a limit of 2 keep shares 0.6 and 0.3 and do not add up
  // to 1.
  for (MJ& row : rows) row["share"] = total > 0 ? roundTo(row["value"].get<double>() / total, 4) : 0.0;
  applyLimit(rows, limit);
  std::string dominant;
  double best = 0;
  for (const MJ& row : rows) {
    // Only a strictly larger share replaces the current one, so the earlier channel wins a tie. If
    // no share is above zero, the name stays empty.
    if (const double share = row["share"].get<double>(); share > best) {
      best = share;
      dominant = row["channel"].get<std::string>();
    }
  }
  MJ out = MJ::object();
  out["kind"] = "buyer-channel";
  out["channels"] = rowsOrNull(std::move(rows));
  out["dominant_channel"] = dominant;
  return out;
}

MJ extractBuyerCrowd(const MJ& value, int limit) {
  std::vector<MJ> rows;
  for (const MJ& raw : itemsOrSelf(value)) {
    const MJ& item = objectOf(raw);
    MJ row = MJ::object();
    row["name"] = textOf(item, {"cateEnName", "cate_en_name", "name"});
    row["value"] = numOf(item, {"indxVal", "indx_val", "value", "abCnt"});
    // Stored only when non-empty, so where the key exists below it holds a string and the get
    // succeeds.
    if (std::string dim = textOf(item, {"dimension", "dim"}); !dim.empty()) row["dimension"] = dim;
    rows.push_back(std::move(row));
  }
  applyLimit(rows, limit);
  // The set removes duplicates and sorts the names. It is filled after the limit, so it lists only
  // dimensions found in the returned rows.
  std::set<std::string> dims;
  for (const MJ& row : rows) {
    if (const MJ* d = field(row, "dimension")) dims.insert(d->get<std::string>());
  }
  MJ out = MJ::object();
  out["kind"] = "buyer-crowd";
  out["crowds"] = rowsOrNull(std::move(rows));
  out["dimensions"] = textList({dims.begin(), dims.end()});
  out["top_crowds"] = firstFive(out["crowds"]);
  return out;
}

}  // namespace sellbox::app::market
