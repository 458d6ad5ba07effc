// Top-N products, supply, blue-ocean scenes, demand, market ranks and
// opportunity terms.
#include "app/market/market_extract.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <unordered_set>

#include "app/market/reasons.hpp"
#include "jsonstrict/values.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::market {
namespace {


// Rows sorted by a key, largest (or smallest) first, equal keys in input order.
void sortRowsBy(std::vector<MJ>& rows, std::string_view key, bool descending) {
  std::vector<std::pair<double, MJ>> keyed;
  keyed.reserve(rows.size());
  for (MJ& row : rows) {
    const double k = marketNum(marketField(row, key));
    keyed.emplace_back(k, std::move(row));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [descending](const auto& a, const auto& b) {
    return descending ? a.first > b.first : a.first < b.first;
  });
  rows.clear();
  for (auto& [k, row] : keyed) rows.push_back(std::move(row));
}

MJ toArray(std::vector<MJ> rows) {
  MJ list = MJ::array();
  for (MJ& row : rows) list.push_back(std::move(row));
  return list;
}

std::string textOr(std::string text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : text;
}

constexpr std::string_view kNoProductsHint =
    "The query returned no products. Treat this as no data; do not retry with a different file.";

MJ amazonRow(const MJ& item) {
  const MJ& attrs = marketObjectAt(item, "attributes");
  const std::string id = marketString(marketField(item, "id"));
  std::string code = "us";
  std::string asinPart = id;
  if (const std::size_t slash = id.find('/'); slash != std::string::npos) {
    code = id.substr(0, slash);
    asinPart = id.substr(slash + 1);
  }
  const std::string asin = jsonstrict::firstNonEmptyString({marketString(marketField(attrs, "parent_asin")), asinPart});
  const std::string url = std::string(marketAmazonProductPrefix(code)) + asin;
  const std::string title = textOr(marketString(marketField(attrs, "title")), "-");
  const std::string image = marketString(marketField(attrs, "image_url"));
  MJ row = MJ::object();
  row["title"] = title;
  row["asin"] = asin;
  row["productUrl"] = url;
  row["imageUrl"] = image;
  row["price"] = marketGet(attrs, "price");
  row["unitsSold"] = marketNum(marketField(attrs, "approximate_30_day_units_sold"));
  row["revenue"] = marketRound(marketNum(marketField(attrs, "approximate_30_day_revenue")), 2);
  row["rating"] = marketGet(attrs, "rating");
  row["reviews"] = marketGet(attrs, "reviews");
  row["brand"] = textOr(marketString(marketField(attrs, "brand")), "-");
  row["thumbnail"] = thumbnail(image);
  row["productLink"] = marketLink(marketCut(title, 60), url);
  return row;
}

MJ globalRow(const MJ& item) {
  const std::string title = textOr(jsonstrict::firstNonEmptyString({marketString(marketField(item, "title")),
                                                       marketString(marketField(item, "prod_name")),
                                                       marketString(marketField(item, "name"))}),
                                   "-");
  std::string url = marketString(marketField(item, "prod_url"));
  url = url.substr(0, url.find('?'));
  const std::string image = marketString(marketField(item, "prod_main_img"));
  MJ row = MJ::object();
  row["title"] = title;
  row["prodUrl"] = url;
  row["prodImg"] = image;
  row["price"] = marketGet(item, "price");
  row["salesCnt30d"] = marketNum(marketField(item, "sales_cnt_30d"));
  row["rating"] = marketGet(item, "rating_score");
  row["reviewCnt"] = marketGet(item, "review_cnt");
  row["positiveTag"] = marketString(marketField(item, "positive_tag"));
  row["negativeTag"] = marketString(marketField(item, "negative_tag"));
  row["ttRelateVideo"] = marketGet(item, "tt_relate_video");
  row["ttRelateAuthor"] = marketGet(item, "tt_relate_author");
  row["prodAttribute"] = marketString(marketField(item, "prod_attribute"));
  row["prodId"] = marketString(marketField(item, "prod_id"));
  row["source"] = marketString(marketField(item, "source"));
  row["thumbnail"] = thumbnail(image);
  row["productLink"] = marketLink(marketCut(title, 60), url);
  return row;
}

MJ veltrixRow(const MJ& item) {
  MJ row = MJ::object();
  for (std::string_view key : {"prodName", "detailUrl", "prodImage"}) row[std::string(key)] = marketGet(item, key);
  row["price"] = normalizePriceValue(marketGet(item, "price"));
  for (std::string_view key : {"minOrdQty", "rating", "commentCnt", "supplierCnName", "shopUrl"}) {
    row[std::string(key)] = marketGet(item, key);
  }
  row["abCntIdx"] = marketNum(marketField(item, "abCntIndex"));
  row["gmvIdx"] = marketNum(marketField(item, "recOrdAmtIndex"));
  row["uvIdx"] = marketNum(marketField(item, "uvDetailIndex"));
  row["orderIdx"] = marketNum(marketField(item, "prepayOrdCntIndex"));
  row["metricType"] = kMarketMetricType;
  row["thumbnail"] = thumbnail(marketString(marketField(item, "prodImage")));
  row["productLink"] =
      marketLink(marketCut(jsonstrict::firstNonEmptyString({marketString(marketField(item, "prodName")), "-"}), 50),
                 marketString(marketField(item, "detailUrl")));
  return row;
}

bool veltrixQueryShape(const MJ& value) {
  if (value.is_array()) return true;
  const MJ* data = marketField(value, "data");
  return data && data->is_array();
}

// Amazon demand source keys are read from `attributes` when it has keys.
const MJ& demandSource(const MJ& item) {
  const MJ* attrs = marketField(item, "attributes");
  if (attrs && attrs->is_object() && !attrs->empty()) return *attrs;
  return marketObjectOf(item);
}

std::string firstText(const MJ& object, const MKeys& keys) {
  std::vector<std::string> texts;
  for (std::string_view key : keys) texts.push_back(marketString(marketField(object, key)));
  return jsonstrict::firstNonEmptyString(texts);
}

}  // namespace

std::string_view marketAmazonProductPrefix(std::string_view code) {
  static const std::map<std::string_view, std::string_view, std::less<>> prefixes = {
      {"us", "https://www.amazon.com/dp/"},    {"uk", "https://www.amazon.co.uk/dp/"},
      {"de", "https://www.amazon.de/dp/"},     {"fr", "https://www.amazon.fr/dp/"},
      {"it", "https://www.amazon.it/dp/"},     {"es", "https://www.amazon.es/dp/"},
      {"jp", "https://www.amazon.co.jp/dp/"},  {"ca", "https://www.amazon.ca/dp/"},
      {"au", "https://www.amazon.com.au/dp/"}, {"in", "https://www.amazon.in/dp/"},
      {"mx", "https://www.amazon.com.mx/dp/"},
  };
  auto it = prefixes.find(code);
  return it == prefixes.end() ? prefixes.at("us") : it->second;
}

MarketProductRows extractProductRows(const MJ& items, int limit) {
  MarketProductRows out;
  // Rows are built for the kept items only; the collections cover all.
  std::vector<std::pair<double, const MJ*>> keyed;
  keyed.reserve(items.size());
  out.gmv.reserve(items.size());
  for (const MJ& raw : items) {
    const MJ& item = marketObjectOf(raw);
    if (std::string s = marketString(marketField(item, "supplierCnName")); !s.empty()) out.suppliers.insert(std::move(s));
    const MarketPriceRange range = parseMarketPriceRange(marketGet(item, "price"));
    if (range.low > 0) out.prices.push_back(range.low);
    if (range.high > 0) out.prices.push_back(range.high);
    const double gmv = marketNum(marketField(item, "recOrdAmtIndex"));
    out.gmv.push_back(gmv);
    keyed.emplace_back(gmv, &item);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  marketApplyLimit(keyed, limit);
  out.rows.reserve(keyed.size());
  for (const auto& [gmv, item] : keyed) out.rows.push_back(veltrixRow(*item));
  return out;
}

MarketBatchEntries marketBatchResultEntries(const MJ& value) {
  MarketBatchEntries out;
  const MJ* results = marketField(value, "results");
  if (!results || !results->is_array() || results->empty()) return out;
  for (const MJ& entry : *results) {
    const MJ* success = marketField(entry, "success");
    if (!entry.is_object() || marketString(marketField(entry, "name")).empty() || !success || !success->is_boolean()) {
      return {};
    }
    out.entries.push_back(&entry);
  }
  out.isBatch = true;
  return out;
}

bool marketHasAmazonQueryShape(const MJ& value) {
  if (veltrixQueryShape(value)) return true;
  const MJ unwrapped = marketUnwrapAmazonNestedEnvelope(value);
  const MJ* data = marketField(unwrapped, "data");
  return data && data->is_array();
}

errors::Error marketAmazonTopNEmptyError(const MJ& value, std::string_view path) {
  if (marketHasAmazonQueryShape(value)) {
    return errors::NewValidation(
        fmt::format("no Amazon product rows found in {}: the input is a valid query result but contains no products",
                    path),
        {errors::WithReason(reasons::kNoData), errors::WithHint(std::string(kNoProductsHint))});
  }
  return errors::NewValidation(
      fmt::format("unrecognized input shape in {}: expected a jungle-scout product-database-query result file "
                  "({{\"data\":{{\"result\":\"...\"}}}} or {{\"data\":[{{id,attributes}}...]}})",
                  path),
      {errors::WithReason(reasons::kInvalidInputFile),
       errors::WithHint("Pass the --output file of sellbox tool jungle-scout product-database-query.")});
}

errors::Error marketVeltrixTopNEmptyError(const MJ& value, std::string_view path) {
  if (veltrixQueryShape(value)) {
    return errors::NewValidation(
        fmt::format(
            "no Veltrix.com product rows found in {}: the input is a valid query result but contains no products",
            path),
        {errors::WithReason(reasons::kNoData), errors::WithHint(std::string(kNoProductsHint))});
  }
  return errors::NewValidation(
      fmt::format("unrecognized input shape in {}: expected a single query result file ({{\"data\":[...]}}) or a "
                  "sellbox batch call result file ({{\"results\":[{{name,success,output}}...]}})",
                  path),
      {errors::WithReason(reasons::kInvalidInputFile),
       errors::WithHint("Pass the --output file of a single data-compass-product-selection call, or the --output "
                        "file of sellbox batch call.")});
}

std::expected<MJ, errors::Error> marketExtractAmazonTopN(const MJ& value, int limit, std::string_view path) {
  const MJ& items = marketItemsFromKey(value, "data");
  std::vector<std::pair<double, const MJ*>> keyed;
  for (const MJ& item : items) {
    keyed.emplace_back(marketNum(marketField(marketObjectAt(item, "attributes"), "approximate_30_day_units_sold")),
                       &item);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  marketApplyLimit(keyed, limit);
  std::vector<MJ> rows;
  for (const auto& [k, item] : keyed) rows.push_back(amazonRow(marketObjectOf(*item)));
  if (rows.empty()) return std::unexpected(marketAmazonTopNEmptyError(value, path));
  return toArray(std::move(rows));
}

MJ marketExtractGlobalTopN(const MJ& value, int limit) {
  const MJ& items = marketGlobalItems(value);
  std::vector<std::pair<double, const MJ*>> keyed;
  for (const MJ& item : items) keyed.emplace_back(marketNum(marketField(item, "sales_cnt_30d")), &item);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  marketApplyLimit(keyed, limit);
  std::vector<MJ> rows;
  for (const auto& [k, item] : keyed) rows.push_back(globalRow(marketObjectOf(*item)));
  return toArray(std::move(rows));
}

std::expected<MJ, errors::Error> marketExtractVeltrixTopN(const MJ& value, int limit, std::string_view path) {
  if (marketBatchResultEntries(value).isBatch) return marketExtractVeltrixTopNBatch(value, limit);
  MarketProductRows rows = extractProductRows(marketItemsFromKey(value, "data"), limit);
  if (rows.rows.empty()) return std::unexpected(marketVeltrixTopNEmptyError(value, path));
  return toArray(std::move(rows.rows));
}

MJ marketExtractVeltrixTopNBatch(const MJ& value, int limit) {
  std::map<std::string, std::string> reasons;
  if (const MJ* failed = marketField(value, "failed"); failed && failed->is_array()) {
    for (const MJ& f : *failed) {
      if (!f.is_object()) continue;
      const std::string name = marketString(marketField(f, "name"));
      if (name.empty()) continue;
      reasons[name] = jsonstrict::firstNonEmptyString({marketString(marketField(f, "reason")), "batch step failed"});
    }
  }
  MJ queries = MJ::array();
  MJ failedOut = MJ::array();
  for (const MJ* entry : marketBatchResultEntries(value).entries) {
    const std::string name = marketString(marketField(*entry, "name"));
    if (marketField(*entry, "success")->get<bool>()) {
      const MJ output = marketGet(*entry, "output");
      MarketProductRows rows = extractProductRows(marketItemsFromKey(output, "data"), limit);
      MJ products = MJ::array();
      for (MJ& row : rows.rows) {
        row["query"] = name;
        products.push_back(std::move(row));
      }
      MJ q = MJ::object();
      q["name"] = name;
      q["success"] = true;
      q["products"] = std::move(products);
      queries.push_back(std::move(q));
    } else {
      MJ f = MJ::object();
      f["name"] = name;
      auto it = reasons.find(name);
      f["reason"] = it == reasons.end() ? std::string("batch step failed") : it->second;
      failedOut.push_back(std::move(f));
    }
  }
  MJ out = MJ::object();
  out["queries"] = std::move(queries);
  if (!failedOut.empty()) out["failed"] = std::move(failedOut);
  return out;
}

MJ marketExtractTopN(const MJ& value, int limit) {
  const MJ& items = marketGenericItems(value);
  MarketProductRows rows = extractProductRows(items, limit);
  MJ metrics = MJ::object();
  metrics["total_products"] = static_cast<std::int64_t>(items.size());
  metrics["supplier_count"] = static_cast<std::int64_t>(supplierCount(rows.rows));
  metrics["top5_gmv_concentration"] = concentration(rows.gmv, 5);
  MJ out = MJ::object();
  out["products"] = toArray(std::move(rows.rows));
  out["price_band"] = priceBand(rows.prices);
  out["metrics"] = std::move(metrics);
  return out;
}

MJ marketExtractSupply(const MJ& first, const MJ& second, int limit) {
  MJ distinct = MJ::array();
  std::unordered_set<std::string> seen;
  for (const MJ* source : {&second, &first}) {
    for (const MJ& item : marketItemsFromKey(*source, "data")) {
      std::string id = marketString(marketField(item, "prodId"));
      if (id.empty() || !seen.insert(std::move(id)).second) continue;
      distinct.push_back(item);
    }
  }
  MarketProductRows rows = extractProductRows(distinct, limit);
  double moqSum = 0;
  std::size_t moqCount = 0;
  for (const MJ& row : rows.rows) {
    const double moq = marketNum(marketField(row, "minOrdQty"));
    if (moq > 0) {
      moqSum += moq;
      ++moqCount;
    }
  }
  MJ metrics = MJ::object();
  metrics["supplier_count"] = static_cast<std::int64_t>(rows.suppliers.size());
  metrics["total_products"] = static_cast<std::int64_t>(distinct.size());
  metrics["price_spread"] = priceSpread(rows.prices);
  metrics["avg_moq"] = moqCount == 0 ? 0.0 : std::round(moqSum / static_cast<double>(moqCount));
  metrics["price_range"] = priceRangeString(rows.prices);
  MJ out = MJ::object();
  out["products"] = toArray(std::move(rows.rows));
  out["supply_metrics"] = std::move(metrics);
  return out;
}

MJ marketExtractBlueOceanOpportunity(const MJ& value, int limit) {
  static const std::array<std::string_view, 16> copied = {
      "sceneName",   "sceneNameCn",   "supplyNeedsRate",    "needsIndex",     "supplyIndex", "busProdRate",
      "top3HotKw",   "expImgUrl",     "supplyNeedsRateQoq", "needsIndexQoq",  "supplyIndexQoq",
      "busProdRateQoq", "cateLeafDesc", "cateLeafCnDesc",   "countryId",      "cateLv2Id"};
  static const std::array<std::string_view, 4> lists = {"supplyNeedsRateDayValue", "needsIndexDayValue",
                                                        "supplyIndexDayValue", "busProdRateDayValue"};
  const MJ& items = marketGenericItems(value);
  std::vector<MJ> rows;
  std::int64_t rising = 0;
  for (const MJ& raw : items) {
    const MJ& scene = marketObjectOf(raw);
    if (!(marketNum(marketField(scene, "busProdRate")) > 0 && marketNum(marketField(scene, "needsIndex")) > 0)) continue;
    MJ row = MJ::object();
    for (std::string_view key : copied) row[std::string(key)] = marketGet(scene, key);
    for (std::string_view key : lists) {
      const MJ* v = marketField(scene, key);
      row[std::string(key)] = v && v->is_array() ? *v : MJ();
    }
    if (marketNum(marketField(scene, "busProdRateQoq")) > 0) ++rising;
    rows.push_back(std::move(row));
  }
  const auto valid = static_cast<std::int64_t>(rows.size());
  sortRowsBy(rows, "supplyNeedsRate", true);
  marketApplyLimit(rows, limit);
  MJ summary = MJ::object();
  summary["total_scenes"] = static_cast<std::int64_t>(items.size());
  summary["valid_scenes"] = valid;
  summary["rising_scenes"] = rising;
  summary["top_count"] = static_cast<std::int64_t>(rows.size());
  MJ out = MJ::object();
  out["opportunities"] = toArray(std::move(rows));
  out["summary"] = std::move(summary);
  return out;
}

MJ marketExtractDemand(const MJ& value, std::string_view source, int limit) {
  const MJ& items = marketGenericItems(value);
  std::vector<MJ> rows;
  std::vector<double> units;
  std::vector<double> prices;
  for (const MJ& raw : items) {
    const MJ& src = demandSource(raw);
    const std::string title = textOr(firstText(src, {"title", "name", "prodName"}), "-");
    MJ row = MJ::object();
    row["title"] = marketCut(title, 60);
    row["price"] = normalizePriceValue(marketGet(src, "price"));
    row["units"] =
        marketFirstPresent(src, {"unitsSold", "sales", "monthlySales", "soldCount", "approximate_30_day_units_sold"});
    row["rating"] = marketFirstPresent(src, {"rating", "star"});
    row["reviews"] = marketFirstPresent(src, {"reviews", "commentCnt", "reviewCount"});
    std::string platform = marketString(marketField(src, "platform"));
    if (platform.empty() && source == "amazon") platform = "Amazon";
    row["platform"] = textOr(std::move(platform), "-");
    row["thumbnail"] = thumbnail(firstText(src, {"imageUrl", "image", "img", "prodImage"}));
    row["productLink"] =
        marketLink(marketCut(title, 50), firstText(src, {"productLink", "link", "url", "detailUrl"}));
    if (const double u = marketNum(row["units"]); u > 0) units.push_back(u);
    if (const double p = marketNum(row["price"]); p > 0) prices.push_back(p);
    rows.push_back(std::move(row));
  }
  marketApplyLimit(rows, limit);
  std::sort(units.begin(), units.end());
  MJ metrics = MJ::object();
  metrics["total"] = static_cast<std::int64_t>(items.size());
  metrics["price_range"] = priceRangeString(prices);
  metrics["median_units"] = units.empty() ? 0.0 : units[units.size() / 2];
  metrics["source"] = std::string(source);
  MJ out = MJ::object();
  out["products"] = toArray(std::move(rows));
  out["demand_metrics"] = std::move(metrics);
  return out;
}

MJ marketExtractMarket(const MJ& value, int limit) {
  const MJ& items = marketGenericItems(value);
  MJ out = MJ::object();
  if (items.empty()) {
    out["kind"] = "unknown";
    out["rows"] = MJ::array();
    out["summary"] = MJ::object({{"total", 0}});
    return out;
  }
  bool country = false;
  for (std::string_view key : {"countryId", "countryName", "countryCode", "country"}) {
    if (marketField(items.front(), key)) country = true;
  }
  std::vector<MJ> rows;
  std::vector<double> indices;
  std::vector<double> avgPrices;
  for (const MJ& raw : items) {
    const MJ& item = marketObjectOf(raw);
    const double ab = marketNum(marketFirstPresent(item, {"abCntIndex", "inquiryIndex", "abCnt"}));
    const double gmv = marketNum(marketFirstPresent(item, {"recOrdAmtIndex", "gmvIndex", "recOrdAmt"}));
    const double uv = marketNum(marketFirstPresent(item, {"uvDetailIndex", "uvIndex", "uvDetail"}));
    indices.push_back(ab);
    MJ row = MJ::object();
    if (country) {
      row["country"] = marketFirstPresent(item, {"countryName", "countryId", "country", "countryCode"});
      row["abCntIdx"] = ab;
      row["metricType"] = kMarketMetricType;
      row["gmvIdx"] = gmv;
      row["uvIdx"] = uv;
      row["demandShare"] = marketFirstPresent(item, {"demandShare", "share"});
      row["yoy"] = marketFirstPresent(item, {"yoy", "yearOnYear"});
      row["mom"] = marketFirstPresent(item, {"mom", "monthOnMonth"});
    } else {
      row["cateId"] = marketFirstPresent(item, {"cateId", "categoryId"});
      row["cateDesc"] = marketFirstPresent(item, {"cateDesc", "cateName", "categoryName"});
      row["abCntIdx"] = ab;
      row["metricType"] = kMarketMetricType;
      row["gmvIdx"] = gmv;
      row["uvIdx"] = uv;
      row["price"] = normalizePriceValue(marketFirstPresent(item, {"priceRange", "avgPrice", "price"}));
      row["supplierCnt"] = marketFirstPresent(item, {"supplierCnt", "supplierCount"});
      row["trend"] = marketFirstPresent(item, {"trend", "yoy", "mom"});
      if (const double avg = marketNum(marketField(item, "avgPrice")); avg > 0) avgPrices.push_back(avg);
    }
    rows.push_back(std::move(row));
  }
  sortRowsBy(rows, "abCntIdx", true);
  MJ summary = MJ::object();
  summary["total"] = static_cast<std::int64_t>(items.size());
  summary["top5_demand_concentration"] = concentration(indices, 5);
  if (!avgPrices.empty()) {
    double sum = 0;
    for (double p : avgPrices) sum += p;
    summary["avg_price"] = marketRound(sum / static_cast<double>(avgPrices.size()), 2);
    summary["price_range"] = priceRangeString(avgPrices);
  }
  marketApplyLimit(rows, limit);
  out["kind"] = country ? "country" : "category";
  out["rows"] = toArray(std::move(rows));
  out["summary"] = std::move(summary);
  return out;
}

MJ marketExtractOpportunity(const MJ& value, int limit) {
  const MJ& items = marketGenericItems(value);
  std::vector<MJ> rows;
  std::vector<double> ratios;
  for (const MJ& raw : items) {
    const MJ& item = marketObjectOf(raw);
    const double needs = marketNum(marketFirstPresent(item, {"needsIndex", "searchIndex", "demandIndex"}));
    const double supply = marketNum(marketFirstPresent(item, {"supplyIndex", "supplierIndex", "supplyDemandRate"}));
    double ratio = marketNum(marketFirstPresent(item, {"busProdRate", "supplyDemandRatio"}));
    if (ratio == 0 && needs > 0 && supply > 0) ratio = marketRound(supply / needs, 4);
    if (ratio > 0) ratios.push_back(ratio);
    MJ row = MJ::object();
    row["cateLeafDesc"] = jsonstrict::firstNonEmptyString(
        {marketString(marketFirstPresent(item, {"cateLeafDesc", "cateDesc", "categoryName"})), "-"});
    row["cateLeafCnDesc"] =
        jsonstrict::firstNonEmptyString({marketString(marketFirstPresent(item, {"cateLeafCnDesc", "cateCnDesc"})), "-"});
    row["needsIndex"] = needs;
    row["supplyIndex"] = supply;
    row["supplyDemandRatio"] = ratio;
    row["ratioQoq"] = marketFirstPresent(item, {"busProdRateQoq", "ratioQoq"});
    row["hotKeywords"] = marketTextList(marketKeywords(marketFirstPresent(item, {"hotKws", "hotKeywords", "keywords"})));
    row["imageUrl"] = marketString(marketFirstPresent(item, {"expImgUrl", "imageUrl", "image"}));
    rows.push_back(std::move(row));
  }
  sortRowsBy(rows, "supplyDemandRatio", false);
  marketApplyLimit(rows, limit);
  MJ top = MJ::array();
  for (std::size_t i = 0; i < rows.size() && i < 3; ++i) {
    top.push_back(MJ::object({{"name", rows[i]["cateLeafCnDesc"]},
                              {"ratio", rows[i]["supplyDemandRatio"]},
                              {"needs", rows[i]["needsIndex"]}}));
  }
  double sum = 0;
  for (double r : ratios) sum += r;
  MJ summary = MJ::object();
  summary["total"] = static_cast<std::int64_t>(items.size());
  summary["avg_supply_demand_ratio"] = ratios.empty() ? 0.0 : marketRound(sum / static_cast<double>(ratios.size()), 4);
  summary["top_blue_ocean"] = std::move(top);
  MJ out = MJ::object();
  out["opportunities"] = toArray(std::move(rows));
  out["summary"] = std::move(summary);
  return out;
}

}  // namespace sellbox::app::market
