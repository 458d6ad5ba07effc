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
  // The number is read into a pair first, so the comparator does not look the key up in JSON again
  // on every comparison.
  std::vector<std::pair<double, MJ>> keyed;
  keyed.reserve(rows.size());
  for (MJ& row : rows) {
    // The key must be read before the next line moves the row away.
    const double k = num(field(row, key));
    keyed.emplace_back(k, std::move(row));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [descending](const auto& a, const auto& b) {
    return descending ? a.first > b.first : a.first < b.first;
  });
  // The old elements are moved-from shells by now, so they are dropped before the sorted rows are
  // moved back in.
  rows.clear();
  for (auto& [k, row] : keyed) rows.push_back(std::move(row));
}

// Starting from an explicit empty array makes an empty vector come out as [] rather than null.
MJ toArray(std::vector<MJ> rows) {
  MJ list = MJ::array();
  for (MJ& row : rows) list.push_back(std::move(row));
  return list;
}

// The fallback replaces only an empty string; text made of blanks is kept as it is.
std::string textOr(std::string text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : text;
}

// Shared by both top-N empty errors, and attached only when the input had a valid query shape.
constexpr std::string_view kNoProductsHint =
    "The query returned no products. Treat this as no data; do not retry with a different file.";

// Flattens one item whose data sits under `attributes`, while the marketplace and a fallback ASIN
// come from the item's own `id`. For example, id "uk/B01" gives code "uk" and ASIN part "B01"; an
// id without a slash keeps the "us" default and is used whole as the ASIN part.
MJ amazonRow(const MJ& item) {
  const MJ& attrs = objectAt(item, "attributes");
  const std::string id = anyString(field(item, "id"));
  std::string code = "us";
  std::string asinPart = id;
  if (const std::size_t slash = id.find('/'); slash != std::string::npos) {
    code = id.substr(0, slash);
    asinPart = id.substr(slash + 1);
  }
  // A parent ASIN wins over the one in the id, so the link and the `asin` field may name the
  // parent listing rather than the variant in the id.
  const std::string asin = jsonstrict::firstNonEmptyString({anyString(field(attrs, "parent_asin")), asinPart});
  const std::string url = std::string(amazonProductPrefix(code)) + asin;
  const std::string title = textOr(anyString(field(attrs, "title")), "-");
  const std::string image = anyString(field(attrs, "image_url"));
  MJ row = MJ::object();
  row["title"] = title;
  row["asin"] = asin;
  row["productUrl"] = url;
  row["imageUrl"] = image;
  row["price"] = valueAt(attrs, "price");
  row["unitsSold"] = num(field(attrs, "approximate_30_day_units_sold"));
  row["revenue"] = roundTo(num(field(attrs, "approximate_30_day_revenue")), 2);
  row["rating"] = valueAt(attrs, "rating");
  row["reviews"] = valueAt(attrs, "reviews");
  row["brand"] = textOr(anyString(field(attrs, "brand")), "-");
  row["thumbnail"] = thumbnail(image);
  // Only the link text is shortened; `title` above keeps the full text.
  row["productLink"] = link(cut(title, 60), url);
  return row;
}

// Unlike amazonRow, this reads its fields straight from the item. The title takes the first
// non-empty of three keys, and "-" when all three are empty.
MJ globalRow(const MJ& item) {
  const std::string title = textOr(jsonstrict::firstNonEmptyString({anyString(field(item, "title")),
                                                       anyString(field(item, "prod_name")),
                                                       anyString(field(item, "name"))}),
                                   "-");
  std::string url = anyString(field(item, "prod_url"));
  // Drops the query string, so "/item/1?src=a" becomes "/item/1". Without a '?', find returns npos
  // and substr keeps the whole text.
  url = url.substr(0, url.find('?'));
  const std::string image = anyString(field(item, "prod_main_img"));
  MJ row = MJ::object();
  row["title"] = title;
  row["prodUrl"] = url;
  row["prodImg"] = image;
  row["price"] = valueAt(item, "price");
  row["salesCnt30d"] = num(field(item, "sales_cnt_30d"));
  row["rating"] = valueAt(item, "rating_score");
  row["reviewCnt"] = valueAt(item, "review_cnt");
  row["positiveTag"] = anyString(field(item, "positive_tag"));
  row["negativeTag"] = anyString(field(item, "negative_tag"));
  row["ttRelateVideo"] = valueAt(item, "tt_relate_video");
  row["ttRelateAuthor"] = valueAt(item, "tt_relate_author");
  row["prodAttribute"] = anyString(field(item, "prod_attribute"));
  row["prodId"] = anyString(field(item, "prod_id"));
  row["source"] = anyString(field(item, "source"));
  row["thumbnail"] = thumbnail(image);
  row["productLink"] = link(cut(title, 60), url);
  return row;
}

// Builds the compact row that the generic, supply and Veltrix top-N results share. Later steps
// read these rows again by key, such as `minOrdQty` in extractSupply, so renaming an output key
// here also changes those metrics.
MJ veltrixRow(const MJ& item) {
  MJ row = MJ::object();
  for (std::string_view key : {"prodName", "detailUrl", "prodImage"}) row[std::string(key)] = valueAt(item, key);
  row["price"] = normalizePriceValue(valueAt(item, "price"));
  for (std::string_view key : {"minOrdQty", "rating", "commentCnt", "supplierCnName", "shopUrl"}) {
    row[std::string(key)] = valueAt(item, key);
  }
  // The four index fields get shorter output names and go through num, while the fields copied
  // above keep their source names and values.
  row["abCntIdx"] = num(field(item, "abCntIndex"));
  row["gmvIdx"] = num(field(item, "recOrdAmtIndex"));
  row["uvIdx"] = num(field(item, "uvDetailIndex"));
  row["orderIdx"] = num(field(item, "prepayOrdCntIndex"));
  row["metricType"] = kMetricType;
  row["thumbnail"] = thumbnail(anyString(field(item, "prodImage")));
  // The "-" in the list gives the link a visible label when the product has no name.
  row["productLink"] =
      link(cut(jsonstrict::firstNonEmptyString({anyString(field(item, "prodName")), "-"}), 50),
                 anyString(field(item, "detailUrl")));
  return row;
}

// Accepts a bare array or an object whose `data` is an array. Empty arrays count too, which is
// what lets the error builders tell "valid but no products" from "wrong file".
bool veltrixQueryShape(const MJ& value) {
  if (value.is_array()) return true;
  const MJ* data = field(value, "data");
  return data && data->is_array();
}

// Amazon demand source keys are read from `attributes` when it has keys.
const MJ& demandSource(const MJ& item) {
  // An empty `attributes` object is passed over, so the item's own fields are used instead. The
  // result is a reference, not a copy, so the item must outlive it.
  const MJ* attrs = field(item, "attributes");
  if (attrs && attrs->is_object() && !attrs->empty()) return *attrs;
  return objectOf(item);
}

// Key order is priority order. An empty text does not stop the search: with title "" and name
// "Lamp" the result is "Lamp".
std::string firstText(const MJ& object, const MKeys& keys) {
  std::vector<std::string> texts;
  for (std::string_view key : keys) texts.push_back(anyString(field(object, key)));
  return jsonstrict::firstNonEmptyString(texts);
}

}  // namespace

// The returned view refers to a string literal, so it stays valid for the whole run. Codes are
// matched exactly, including case: "UK" is not found and gets the "us" prefix.
std::string_view amazonProductPrefix(std::string_view code) {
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

// Makes one pass to collect suppliers, prices and sort keys, then sorts, limits and builds rows.
// The sort works on pointers into `items`, so `items` must stay alive and unchanged until the
// function returns; the finished rows hold their own values.
ProductRows extractProductRows(const MJ& items, int limit) {
  ProductRows out;
  // Rows are built for the kept items only; the collections cover all.
  std::vector<std::pair<double, const MJ*>> keyed;
  keyed.reserve(items.size());
  out.gmv.reserve(items.size());
  for (const MJ& raw : items) {
    const MJ& item = objectOf(raw);
    if (std::string s = anyString(field(item, "supplierCnName")); !s.empty()) out.suppliers.insert(std::move(s));
    // Both ends of a price range are recorded as separate values when positive, so a product
    // priced 2 to 5 adds 2 and 5 to `prices`. That list can therefore be longer than the item
    // list.
    const PriceRange range = parseMarketPriceRange(valueAt(item, "price"));
    if (range.low > 0) out.prices.push_back(range.low);
    if (range.high > 0) out.prices.push_back(range.high);
    const double gmv = num(field(item, "recOrdAmtIndex"));
    // Zero values are kept here, unlike prices, so `gmv` has one entry per item, in input order.
    out.gmv.push_back(gmv);
    keyed.emplace_back(gmv, &item);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  // A limit of zero or less keeps everything, since applyLimit acts only on positive limits.
  applyLimit(keyed, limit);
  out.rows.reserve(keyed.size());
  for (const auto& [gmv, item] : keyed) out.rows.push_back(veltrixRow(*item));
  return out;
}

// Recognises a batch result and returns pointers to its entries, which stay valid only as long as
// `value` does. A missing, non-array or empty `results` is not a batch.
BatchEntries batchResultEntries(const MJ& value) {
  BatchEntries out;
  const MJ* results = field(value, "results");
  if (!results || !results->is_array() || results->empty()) return out;
  for (const MJ& entry : *results) {
    const MJ* success = field(entry, "success");
    // One malformed entry rejects the whole value, and the entries gathered so far are discarded.
    // Callers can thus rely on a non-empty name and a boolean `success` in what they get; `output`
    // is not checked.
    if (!entry.is_object() || anyString(field(entry, "name")).empty() || !success || !success->is_boolean()) {
      return {};
    }
    out.entries.push_back(&entry);
  }
  out.isBatch = true;
  return out;
}

// Tries the plain shapes first and unwraps the nested envelope only when they do not match.
bool hasAmazonQueryShape(const MJ& value) {
  if (veltrixQueryShape(value)) return true;
  // Kept in a named local because `data` below points into it.
  const MJ unwrapped = unwrapAmazonNestedEnvelope(value);
  const MJ* data = field(unwrapped, "data");
  return data && data->is_array();
}

// Chooses between two validation errors: a recognised shape means there was no data, anything else
// means the wrong file was passed. The reason code differs accordingly, so callers can tell the
// cases apart without parsing the message.
errors::Error amazonTopNEmptyError(const MJ& value, std::string_view path) {
  if (hasAmazonQueryShape(value)) {
    return errors::NewValidation(
        fmt::format("no Amazon product rows found in {}: the input is a valid query result but contains no products",
                    path),
        {errors::WithReason(reasons::kNoData), errors::WithHint(std::string(kNoProductsHint))});
  }
  // Doubled braces are fmt escapes that print a single brace; a lone one would be taken as a
  // placeholder.
  return errors::NewValidation(
      fmt::format("unrecognized input shape in {}: expected a jungle-scout product-database-query result file "
                  "({{\"data\":{{\"result\":\"...\"}}}} or {{\"data\":[{{id,attributes}}...]}})",
                  path),
      {errors::WithReason(reasons::kInvalidInputFile),
       errors::WithHint("Pass the --output file of sellbox tool jungle-scout product-database-query.")});
}

// Follows the same split as the Amazon version. Only the single-query shape is tested, because
// extractVeltrixTopN has already sent batch files elsewhere before it can get here.
errors::Error veltrixTopNEmptyError(const MJ& value, std::string_view path) {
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

// Ranks by 30-day units sold, which is read from `attributes`, and converts only the items that
// survive the limit.
std::expected<MJ, errors::Error> extractAmazonTopN(const MJ& value, int limit, std::string_view path) {
  const MJ& items = itemsFromKey(value, "data");
  std::vector<std::pair<double, const MJ*>> keyed;
  for (const MJ& item : items) {
    keyed.emplace_back(num(field(objectAt(item, "attributes"), "approximate_30_day_units_sold")),
                       &item);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  applyLimit(keyed, limit);
  std::vector<MJ> rows;
  for (const auto& [k, item] : keyed) rows.push_back(amazonRow(objectOf(*item)));
  // A positive limit keeps at least one item of a non-empty list, so no rows here means the input
  // had no items, not that the limit removed them.
  if (rows.empty()) return std::unexpected(amazonTopNEmptyError(value, path));
  return toArray(std::move(rows));
}

// Ranks by `sales_cnt_30d`. No items simply gives an empty array, with no error as in the other
// two top-N extractors.
MJ extractGlobalTopN(const MJ& value, int limit) {
  const MJ& items = globalItems(value);
  std::vector<std::pair<double, const MJ*>> keyed;
  for (const MJ& item : items) keyed.emplace_back(num(field(item, "sales_cnt_30d")), &item);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  applyLimit(keyed, limit);
  std::vector<MJ> rows;
  for (const auto& [k, item] : keyed) rows.push_back(globalRow(objectOf(*item)));
  return toArray(std::move(rows));
}

std::expected<MJ, errors::Error> extractVeltrixTopN(const MJ& value, int limit, std::string_view path) {
  // The batch check comes first because a batch file keeps its products inside the entries, not
  // under `data`. This path reports no empty error, even when none of its queries has products.
  if (batchResultEntries(value).isBatch) return extractVeltrixTopNBatch(value, limit);
  ProductRows rows = extractProductRows(itemsFromKey(value, "data"), limit);
  if (rows.rows.empty()) return std::unexpected(veltrixTopNEmptyError(value, path));
  return toArray(std::move(rows.rows));
}

// Turns each successful entry into a query with its own product list and each unsuccessful one
// into a name with a reason. The limit applies per query: three queries with a limit of 5 can
// return 15 products.
MJ extractVeltrixTopNBatch(const MJ& value, int limit) {
  std::map<std::string, std::string> reasons;
  if (const MJ* failed = field(value, "failed"); failed && failed->is_array()) {
    for (const MJ& f : *failed) {
      if (!f.is_object()) continue;
      const std::string name = anyString(field(f, "name"));
      if (name.empty()) continue;
      // When a name is listed twice under `failed`, the later reason replaces the earlier one.
      reasons[name] = jsonstrict::firstNonEmptyString({anyString(field(f, "reason")), "batch step failed"});
    }
  }
  MJ queries = MJ::array();
  MJ failedOut = MJ::array();
  for (const MJ* entry : batchResultEntries(value).entries) {
    const std::string name = anyString(field(*entry, "name"));
    // The direct get is possible because batchResultEntries only returns entries whose `success`
    // is a boolean.
    if (field(*entry, "success")->get<bool>()) {
      // A local copy that outlives the extractProductRows call below, which works with pointers
      // into it.
      const MJ output = valueAt(*entry, "output");
      ProductRows rows = extractProductRows(itemsFromKey(output, "data"), limit);
      MJ products = MJ::array();
      for (MJ& row : rows.rows) {
        // Tags the product with its query, so its origin stays known if the lists are merged
        // later.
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
      // The entry's own name is the only link to the `failed` list; a failure without a match
      // there gets the generic text.
      f["reason"] = it == reasons.end() ? std::string("batch step failed") : it->second;
      failedOut.push_back(std::move(f));
    }
  }
  MJ out = MJ::object();
  out["queries"] = std::move(queries);
  // The key is left out entirely when nothing failed, while `queries` is present even when empty.
  if (!failedOut.empty()) out["failed"] = std::move(failedOut);
  return out;
}

MJ extractTopN(const MJ& value, int limit) {
  const MJ& items = genericItems(value);
  ProductRows rows = extractProductRows(items, limit);
  MJ metrics = MJ::object();
  // Counts the input items, so it can exceed the number of products returned under a limit.
  metrics["total_products"] = static_cast<std::int64_t>(items.size());
  // Worked out from the kept rows, so this figure depends on the limit, whereas the concentration
  // below covers all items. It has to run before the rows are moved into `products`.
  metrics["supplier_count"] = static_cast<std::int64_t>(supplierCount(rows.rows));
  metrics["top5_gmv_concentration"] = concentration(rows.gmv, 5);
  MJ out = MJ::object();
  out["products"] = toArray(std::move(rows.rows));
  out["price_band"] = priceBand(rows.prices);
  out["metrics"] = std::move(metrics);
  return out;
}

// Merges two replies into one list of distinct products and then treats it like a single query
// result.
MJ extractSupply(const MJ& first, const MJ& second, int limit) {
  MJ distinct = MJ::array();
  std::unordered_set<std::string> seen;
  // `second` is walked first, so when both replies carry the same `prodId` its version is the one
  // kept.
  for (const MJ* source : {&second, &first}) {
    for (const MJ& item : itemsFromKey(*source, "data")) {
      std::string id = anyString(field(item, "prodId"));
      // Items without an id are dropped, as they cannot be matched. The empty test must stay on
      // the left, because the insert moves the id away.
      if (id.empty() || !seen.insert(std::move(id)).second) continue;
      distinct.push_back(item);
    }
  }
  ProductRows rows = extractProductRows(distinct, limit);
  double moqSum = 0;
  std::size_t moqCount = 0;
  for (const MJ& row : rows.rows) {
    const double moq = num(field(row, "minOrdQty"));
    // Rows without a positive minimum order are left out of both sum and count. Quantities 10, 0
    // and 25 average 35 / 2 = 17.5, which rounds to 18.
    if (moq > 0) {
      moqSum += moq;
      ++moqCount;
    }
  }
  MJ metrics = MJ::object();
  // Taken from the set filled over all distinct products, so the limit does not affect it, while
  // `avg_moq` below covers only the kept rows.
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

MJ extractBlueOceanOpportunity(const MJ& value, int limit) {
  // The size must match the list. With fewer names than 16 the rest would be empty views, and
  // every row would gain a field with an empty key.
  static const std::array<std::string_view, 16> copied = {
      "sceneName",   "sceneNameCn",   "supplyNeedsRate",    "needsIndex",     "supplyIndex", "busProdRate",
      "top3HotKw",   "expImgUrl",     "supplyNeedsRateQoq", "needsIndexQoq",  "supplyIndexQoq",
      "busProdRateQoq", "cateLeafDesc", "cateLeafCnDesc",   "countryId",      "cateLv2Id"};
  static const std::array<std::string_view, 4> lists = {"supplyNeedsRateDayValue", "needsIndexDayValue",
                                                        "supplyIndexDayValue", "busProdRateDayValue"};
  const MJ& items = genericItems(value);
  std::vector<MJ> rows;
  std::int64_t rising = 0;
  for (const MJ& raw : items) {
    const MJ& scene = objectOf(raw);
    // A scene needs both values above zero to count as valid. Written as a negated "both positive"
    // test, it also drops NaN.
    if (!(num(field(scene, "busProdRate")) > 0 && num(field(scene, "needsIndex")) > 0)) continue;
    MJ row = MJ::object();
    for (std::string_view key : copied) row[std::string(key)] = valueAt(scene, key);
    for (std::string_view key : lists) {
      const MJ* v = field(scene, key);
      // Anything other than an array becomes null, so the key is present in the row and holds
      // either a list or null.
      row[std::string(key)] = v && v->is_array() ? *v : MJ();
    }
    if (num(field(scene, "busProdRateQoq")) > 0) ++rising;
    rows.push_back(std::move(row));
  }
  // Taken before the limit. With 10 scenes, 7 of them valid, and a limit of 3, the summary says
  // total 10, valid 7 and top 3.
  const auto valid = static_cast<std::int64_t>(rows.size());
  sortRowsBy(rows, "supplyNeedsRate", true);
  applyLimit(rows, limit);
  MJ summary = MJ::object();
  summary["total_scenes"] = static_cast<std::int64_t>(items.size());
  summary["valid_scenes"] = valid;
  summary["rising_scenes"] = rising;
  // Must be read before the rows are moved into `opportunities`.
  summary["top_count"] = static_cast<std::int64_t>(rows.size());
  MJ out = MJ::object();
  out["opportunities"] = toArray(std::move(rows));
  out["summary"] = std::move(summary);
  return out;
}

// Normalises products from different sources into one row layout. Rows stay in input order, so the
// limit keeps the first ones and not the best sellers.
MJ extractDemand(const MJ& value, std::string_view source, int limit) {
  const MJ& items = genericItems(value);
  std::vector<MJ> rows;
  std::vector<double> units;
  std::vector<double> prices;
  for (const MJ& raw : items) {
    const MJ& src = demandSource(raw);
    const std::string title = textOr(firstText(src, {"title", "name", "prodName"}), "-");
    MJ row = MJ::object();
    row["title"] = cut(title, 60);
    row["price"] = normalizePriceValue(valueAt(src, "price"));
    // The value is stored as found in the source; num is applied only further down, for the
    // metrics.
    row["units"] =
        firstPresent(src, {"unitsSold", "sales", "monthlySales", "soldCount", "approximate_30_day_units_sold"});
    row["rating"] = firstPresent(src, {"rating", "star"});
    row["reviews"] = firstPresent(src, {"reviews", "commentCnt", "reviewCount"});
    std::string platform = anyString(field(src, "platform"));
    // The platform is filled in for the Amazon source only; other rows without one show "-".
    if (platform.empty() && source == "amazon") platform = "Amazon";
    row["platform"] = textOr(std::move(platform), "-");
    row["thumbnail"] = thumbnail(firstText(src, {"imageUrl", "image", "img", "prodImage"}));
    row["productLink"] =
        link(cut(title, 50), firstText(src, {"productLink", "link", "url", "detailUrl"}));
    // Units and prices are gathered for every item before the limit, so the metrics describe the
    // whole input. Zero and unreadable-as-positive numbers are skipped.
    if (const double u = num(row["units"]); u > 0) units.push_back(u);
    if (const double p = num(row["price"]); p > 0) prices.push_back(p);
    rows.push_back(std::move(row));
  }
  applyLimit(rows, limit);
  std::sort(units.begin(), units.end());
  MJ metrics = MJ::object();
  metrics["total"] = static_cast<std::int64_t>(items.size());
  metrics["price_range"] = priceRangeString(prices);
  // Needs the sort above. With an even count this takes the upper of the two middle values: 10,
  // 20, 30, 40 gives index 2, which is 30.
  metrics["median_units"] = units.empty() ? 0.0 : units[units.size() / 2];
  metrics["source"] = std::string(source);
  MJ out = MJ::object();
  out["products"] = toArray(std::move(rows));
  out["demand_metrics"] = std::move(metrics);
  return out;
}

MJ extractMarket(const MJ& value, int limit) {
  const MJ& items = genericItems(value);
  MJ out = MJ::object();
  // Returns early with a complete but empty result, because front() below must not be called on an
  // empty array.
  if (items.empty()) {
    out["kind"] = "unknown";
    out["rows"] = MJ::array();
    out["summary"] = MJ::object({{"total", 0}});
    return out;
  }
  bool country = false;
  // The first item alone decides the layout for all rows, so a mixed list is reported entirely as
  // countries or entirely as categories.
  for (std::string_view key : {"countryId", "countryName", "countryCode", "country"}) {
    if (field(items.front(), key)) country = true;
  }
  std::vector<MJ> rows;
  std::vector<double> indices;
  std::vector<double> avgPrices;
  for (const MJ& raw : items) {
    const MJ& item = objectOf(raw);
    // The key lists cover several spellings of the same figure, in order of preference.
    const double ab = num(firstPresent(item, {"abCntIndex", "inquiryIndex", "abCnt"}));
    const double gmv = num(firstPresent(item, {"recOrdAmtIndex", "gmvIndex", "recOrdAmt"}));
    const double uv = num(firstPresent(item, {"uvDetailIndex", "uvIndex", "uvDetail"}));
    indices.push_back(ab);
    MJ row = MJ::object();
    if (country) {
      row["country"] = firstPresent(item, {"countryName", "countryId", "country", "countryCode"});
      row["abCntIdx"] = ab;
      row["metricType"] = kMetricType;
      row["gmvIdx"] = gmv;
      row["uvIdx"] = uv;
      row["demandShare"] = firstPresent(item, {"demandShare", "share"});
      row["yoy"] = firstPresent(item, {"yoy", "yearOnYear"});
      row["mom"] = firstPresent(item, {"mom", "monthOnMonth"});
    } else {
      row["cateId"] = firstPresent(item, {"cateId", "categoryId"});
      row["cateDesc"] = firstPresent(item, {"cateDesc", "cateName", "categoryName"});
      row["abCntIdx"] = ab;
      row["metricType"] = kMetricType;
      row["gmvIdx"] = gmv;
      row["uvIdx"] = uv;
      row["price"] = normalizePriceValue(firstPresent(item, {"priceRange", "avgPrice", "price"}));
      row["supplierCnt"] = firstPresent(item, {"supplierCnt", "supplierCount"});
      row["trend"] = firstPresent(item, {"trend", "yoy", "mom"});
      // Filled only in the category layout, so a country result has no `avg_price` or
      // `price_range` in its summary.
      if (const double avg = num(field(item, "avgPrice")); avg > 0) avgPrices.push_back(avg);
    }
    rows.push_back(std::move(row));
  }
  sortRowsBy(rows, "abCntIdx", true);
  MJ summary = MJ::object();
  summary["total"] = static_cast<std::int64_t>(items.size());
  // Uses the demand index of all items, so the limit applied further down does not change it.
  summary["top5_demand_concentration"] = concentration(indices, 5);
  // Guards the division, and leaves both price keys out when no item has a positive average price.
  if (!avgPrices.empty()) {
    double sum = 0;
    for (double p : avgPrices) sum += p;
    summary["avg_price"] = roundTo(sum / static_cast<double>(avgPrices.size()), 2);
    summary["price_range"] = priceRangeString(avgPrices);
  }
  applyLimit(rows, limit);
  out["kind"] = country ? "country" : "category";
  out["rows"] = toArray(std::move(rows));
  out["summary"] = std::move(summary);
  return out;
}

MJ extractOpportunity(const MJ& value, int limit) {
  const MJ& items = genericItems(value);
  std::vector<MJ> rows;
  std::vector<double> ratios;
  for (const MJ& raw : items) {
    const MJ& item = objectOf(raw);
    const double needs = num(firstPresent(item, {"needsIndex", "searchIndex", "demandIndex"}));
    const double supply = num(firstPresent(item, {"supplyIndex", "supplierIndex", "supplyDemandRate"}));
    double ratio = num(firstPresent(item, {"busProdRate", "supplyDemandRatio"}));
    // Derives the ratio only when the source gave none and both sides are positive, which also
    // avoids dividing by zero. Supply 30 and needs 120 give 0.25.
    if (ratio == 0 && needs > 0 && supply > 0) ratio = roundTo(supply / needs, 4);
    // Only positive ratios enter the average, although the row itself is kept either way.
    if (ratio > 0) ratios.push_back(ratio);
    MJ row = MJ::object();
    row["cateLeafDesc"] = jsonstrict::firstNonEmptyString(
        {anyString(firstPresent(item, {"cateLeafDesc", "cateDesc", "categoryName"})), "-"});
    row["cateLeafCnDesc"] =
        jsonstrict::firstNonEmptyString({anyString(firstPresent(item, {"cateLeafCnDesc", "cateCnDesc"})), "-"});
    row["needsIndex"] = needs;
    row["supplyIndex"] = supply;
    row["supplyDemandRatio"] = ratio;
    row["ratioQoq"] = firstPresent(item, {"busProdRateQoq", "ratioQoq"});
    row["hotKeywords"] = textList(keywords(firstPresent(item, {"hotKws", "hotKeywords", "keywords"})));
    row["imageUrl"] = anyString(firstPresent(item, {"expImgUrl", "imageUrl", "image"}));
    rows.push_back(std::move(row));
  }
  sortRowsBy(rows, "supplyDemandRatio", false);
  applyLimit(rows, limit);
  MJ top = MJ::array();
  // Takes up to three names from the limited rows, so a limit of 2 yields two entries. It must run
  // before the rows are moved into `opportunities`.
  for (std::size_t i = 0; i < rows.size() && i < 3; ++i) {
    top.push_back(MJ::object({{"name", rows[i]["cateLeafCnDesc"]},
                              {"ratio", rows[i]["supplyDemandRatio"]},
                              {"needs", rows[i]["needsIndex"]}}));
  }
  double sum = 0;
  for (double r : ratios) sum += r;
  MJ summary = MJ::object();
  summary["total"] = static_cast<std::int64_t>(items.size());
  // Averages over all items with a positive ratio, not just the kept rows, and reports 0 when
  // there are none.
  summary["avg_supply_demand_ratio"] = ratios.empty() ? 0.0 : roundTo(sum / static_cast<double>(ratios.size()), 4);
  summary["top_blue_ocean"] = std::move(top);
  MJ out = MJ::object();
  out["opportunities"] = toArray(std::move(rows));
  out["summary"] = std::move(summary);
  return out;
}

}  // namespace sellbox::app::market
