/*
 * Turns pages of product listings into two datasets: product_performance with one row per product,
 * and product_health_layers with one row per stage. Each listing is counted towards its stage, if
 * it has one, then given an identity, converted column by column through a static table, and
 * merged into the row already held under the same product key. Both tallies live in ordered maps
 * that span all pages, so output is sorted by key. Page order still matters for values, because
 * later listings overwrite earlier ones.
 */
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "storeengine/shared/ads_report_rows.hpp"
#include "storeengine/shared/recognisers.hpp"
#include "storeengine/bundle/row_normalisers.hpp"
#include "compat/lexical.hpp"
#include "output/files.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::storeengine {
namespace {

using SaproductValue = jsonstrict::Value;
using SaproductKeys = std::vector<std::string_view>;

// The column table and the stage tally share these three lists, so a row's product_stage, visitors
// and 30-day leads come from the same source keys as the layer figures. Order is preference: the
// first present key wins, so prodLevel3 beats stageCode.
constexpr std::string_view saproductStageKeys[] = {"prodLevel3", "prodLevel", "productLevel", "stageCode", "stage"};
constexpr std::string_view saproductVisitorKeys[] = {"uvCnt", "sumProdVisitorCnt", "visitors"};
constexpr std::string_view saproductLeads30dKeys[] = {"abCnt30d", "businessLeads30d"};

SaproductKeys saproductKeysOf(std::span<const std::string_view> keys) { return {keys.begin(), keys.end()}; }

// Text, Number and Rate columns read the source through their key list; the other kinds are filled
// from the identity, the metric date or the whole row, and their key list stays empty.
enum class SaproductKind { Key, Id, IdentifierKind, Name, Text, MetricDate, Number, Rate, RawJSON };

struct SaproductColumn {
  std::string_view name;
  SaproductKind kind;
  SaproductKeys keys;
};

// The product_performance columns in catalog order.
const std::vector<SaproductColumn>& saproductColumns() {
  using K = SaproductKind;
  // Built once on first use and shared by all rows. The tests compare these names with the
  // catalog's column list, so a column added or renamed here must change there too.
  static const std::vector<SaproductColumn> columns = {
      {"product_key", K::Key, {}},
      {"product_id", K::Id, {}},
      {"identifier_kind", K::IdentifierKind, {}},
      {"product_name", K::Name, {}},
      {"category", K::Text, {"category", "categoryName", "productCategory", "type"}},
      {"product_stage", K::Text, saproductKeysOf(saproductStageKeys)},
      {"image_url", K::Text, {"imageUrl", "image_url", "mainImage", "mainImageUrl", "picUrl", "pictureUrl"}},
      {"keywords", K::Text, {"keywords", "keyword", "searchKeywords", "rankKeywords"}},
      {"selling_points", K::Text, {"sellingPoints", "selling_points", "salePoints", "productSellingPoints"}},
      {"metric_date", K::MetricDate, {}},
      {"impressions", K::Number, {"seImpsCnt", "sumProdShowNum", "totalImpsCnt", "impressions"}},
      {"clicks", K::Number, {"seClkCnt", "sumProdClickNum", "clicks"}},
      {"click_through_rate", K::Rate, {"sumProdClickRate", "clickThroughRate", "click_rate"}},
      {"visitors", K::Number, saproductKeysOf(saproductVisitorKeys)},
      {"inquiries", K::Number, {"fbCnt", "sumProdFbNum", "inquiries"}},
      {"inquiry_conversion_rate", K::Rate, {"sumProdFbRate", "inquiryConversionRate", "inquiry_rate"}},
      {"inquiry_buyers", K::Number, {"mcFbUv", "inquiryBuyers"}},
      {"qk_inquiry_visitors", K::Number, {"wqxFbUv", "qkInquiryVisitors"}},
      {"business_leads", K::Number, {"abCnt", "businessLeads"}},
      {"business_leads_30d", K::Number, saproductKeysOf(saproductLeads30dKeys)},
      {"impression_change_rate", K::Rate, {"sumProdShowNumCoc", "impressionChangeRate"}},
      {"click_change_rate", K::Rate, {"sumProdClickNumCoc", "clickChangeRate"}},
      {"visitor_change_rate", K::Rate, {"sumProdVisitorCntCoc", "visitorChangeRate"}},
      {"orders", K::Number, {"sucOrdCnt", "crtOrdCnt", "crtOrd", "orders"}},
      {"gmv_usd", K::Number, {"sucOrdAmt", "rtsOnlineAmt", "gmvUsd", "gmv"}},
      {"source_add_cart_count", K::Number, {"addCartCnt"}},
      {"ad_impressions", K::Number, {"adImpsCnt", "adImpressions"}},
      {"ad_clicks", K::Number, {"adClkCnt", "adClicks"}},
      {"p4p_impressions", K::Number, {"p4pImpsCnt", "p4pImpressions"}},
      {"p4p_clicks", K::Number, {"p4pClkCnt", "p4pClicks"}},
      {"p4p_spend_amount", K::Number, {"p4pCost", "p4pSpend", "p4pSpendUsd"}},
      {"p4p_leads", K::Number, {"p4pAbCnt", "p4pLeads"}},
      {"gyt_impressions", K::Number, {"gytImpsCnt", "gytImpressions"}},
      {"gyt_clicks", K::Number, {"gytClkCnt", "gytClicks"}},
      {"gyt_spend_amount", K::Number, {"gytCost", "gytSpend", "gytSpendUsd"}},
      {"gyt_leads", K::Number, {"gytAbCnt", "gytLeads"}},
      {"ad_currency", K::Text, {"adCurrency", "currency", "currencyCode"}},
      {"is_p4p_product", K::Text, {"isP4pProd", "isP4pProduct"}},
      {"is_wending", K::Text, {"isWending"}},
      {"is_showcase", K::Text, {"isShowcase"}},
      {"health_score", K::Number, {"healthScore", "productHealthScore", "health"}},
      {"raw_json", K::RawJSON, {}},
  };
  return columns;
}

struct SaproductIdentity {
  std::string key;
  std::string id;
  std::string name;
  // True when key is the source id; false when key was hashed from the name, in which case id is
  // empty.
  bool byId = false;
};

std::string saproductText(const SaproductValue& row, std::span<const std::string_view> keys) {
  return localStoreAnalyticsBundleText(localStoreAnalyticsFirstPresent(row, keys));
}
std::string saproductText(const SaproductValue& row, std::initializer_list<std::string_view> keys) {
  return localStoreAnalyticsBundleText(localStoreAnalyticsFirstPresent(row, keys));
}

SaproductValue saproductNullable(std::string text) {
  if (text.empty()) return nullptr;
  return text;
}

// An id takes precedence over a name. A listing with only a name gets a title key and does not
// join the row of a product listed by id, even when both carry the same name. Without either there
// is no identity, and the caller makes no product row.
std::optional<SaproductIdentity> saproductIdentity(const SaproductValue& row) {
  SaproductIdentity identity;
  identity.name = saproductText(row, {"productName", "product_name", "prodName", "subject", "name"});
  // A null id is passed over, but an empty one counts as present and ends the search: with
  // productId "" and productCode "P9" the id stays empty and the name decides.
  identity.id = saproductText(row, {"productId", "product_id", "prodId", "productCode", "id"});
  if (!identity.id.empty()) {
    identity.key = identity.id;
    identity.byId = true;
    return identity;
  }
  if (identity.name.empty()) return std::nullopt;
  // Names that differ only in letter case name the same product.
  identity.key = "title-" + strutil::SHA256Hex(compat::unicodeLower(identity.name)).substr(0, 16);
  return identity;
}

SaproductValue saproductRow(const SaproductValue& source, const SaproductIdentity& identity,
                            std::string_view metricDate) {
  using K = SaproductKind;
  SaproductValue row = SaproductValue::object();
  for (const SaproductColumn& column : saproductColumns()) {
    // Only the first present key is read, even when it converts to nothing.
    const SaproductValue* first = localStoreAnalyticsFirstPresent(source, column.keys);
    SaproductValue value;
    switch (column.kind) {
      case K::Key: value = identity.key; break;
      case K::Id: value = saproductNullable(identity.id); break;
      case K::IdentifierKind: value = identity.byId ? "product_id" : "title_fallback"; break;
      case K::Name: value = saproductNullable(identity.name); break;
      // The caller's date is used, and a date inside the listing such as statDate is ignored.
      case K::MetricDate: value = std::string(metricDate); break;
      case K::Text: value = localStoreAnalyticsTextColumn(first); break;
      // Unreadable text such as "n/a" gives null, while "1,234" gives 1234 and {"value":"$99.5"}
      // gives 99.5.
      case K::Number: value = localStoreAnalyticsBundleNumber(first); break;
      // Rates end up as fractions: 35 and "12.5%" become 0.35 and 0.125, and -0.5 stays as it is.
      case K::Rate: value = localStoreAnalyticsRateColumn(first); break;
      case K::RawJSON: {
        auto encoded = localStoreAnalyticsCompactJSON(source);
        // A failed encoding leaves an empty text, which a merge skips, so the raw_json of an
        // earlier listing survives.
        value = encoded ? std::move(*encoded) : std::string();
        break;
      }
    }
    row[std::string(column.name)] = std::move(value);
  }
  return row;
}

// Later listings fill and overwrite; a null or empty text never erases.
void saproductMergeInto(SaproductValue& retained, const SaproductValue& row) {
  for (auto it = row.begin(); it != row.end(); ++it) {
    const SaproductValue& value = it.value();
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) continue;
    // raw_json is replaced like the other columns, so after a merge it shows the last encoded
    // listing alone while the rest of the row may mix several.
    retained[it.key()] = value;
  }
}

struct SaproductStageTally {
  // At least 1 once an entry exists, because the count goes up right after the entry is created;
  // the averages divide by it.
  std::int64_t rows = 0;
  double visitors = 0;
  double leads30d = 0;
};

}  // namespace

LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsProductRows(const LocalStoreAnalyticsPayloads& payloads,
                                                                      std::string_view metricDate) {
  std::map<std::string, SaproductStageTally> stages;
  std::map<std::string, SaproductValue> products;
  for (const SaproductValue& page : payloads) {
    // The finder may reach one row through several containers (a list that
    // is both a named value and a fixed path); such a repeat is one listing.
    std::set<std::string> seen;
    for (const SaproductValue& source : localStoreAnalyticsAdvisorProductRows(page)) {
      auto encoded = localStoreAnalyticsCompactJSON(source);
      // Equal listings are recognised by their compact encoding; one that cannot be encoded is not
      // compared and is processed each time it appears. The set is per page, so the same listing
      // on two pages counts twice.
      if (encoded && !seen.insert(*encoded).second) continue;

      // Counted before the identity check: a row without one still counts.
      const std::string stage = saproductText(source, saproductStageKeys);
      if (!stage.empty()) {
        SaproductStageTally& tally = stages[stage];
        tally.rows += 1;
        // A missing or unreadable figure adds 0 yet the row still counts, which lowers the
        // average: leads of 4, none and "n/a" give 4 / 3.
        tally.visitors +=
            localStoreAnalyticsBundleFloat(localStoreAnalyticsFirstPresent(source, saproductVisitorKeys));
        tally.leads30d +=
            localStoreAnalyticsBundleFloat(localStoreAnalyticsFirstPresent(source, saproductLeads30dKeys));
      }

      const std::optional<SaproductIdentity> identity = saproductIdentity(source);
      if (!identity) continue;
      SaproductValue row = saproductRow(source, *identity, metricDate);
      auto [slot, inserted] = products.try_emplace(identity->key, row);
      if (!inserted) saproductMergeInto(slot->second, row);
    }
  }

  LocalStoreAnalyticsNormalizedRows out;
  // Created whether or not there are products, so the dataset is there even when empty; the layers
  // dataset is added only if some listing had a stage.
  std::vector<SaproductValue>& performance = out["product_performance"];
  performance.reserve(products.size());
  for (auto& [key, row] : products) performance.push_back(std::move(row));

  if (!stages.empty()) {
    // Only listings with a stage enter the total, so the ratios add up to 1: three L3 and one L1
    // give 0.75 and 0.25.
    std::int64_t total = 0;
    for (const auto& [stage, tally] : stages) total += tally.rows;
    std::vector<SaproductValue> layers;
    layers.reserve(stages.size());
    for (const auto& [stage, tally] : stages) {
      const double count = static_cast<double>(tally.rows);
      SaproductValue layer = SaproductValue::object();
      layer["metric_date"] = std::string(metricDate);
      layer["stage_code"] = stage;
      layer["product_count"] = tally.rows;
      layer["product_count_ratio"] = total > 0 ? count / static_cast<double>(total) : 0.0;
      layer["avg_visitors_snapshot"] = tally.visitors / count;
      layer["avg_business_leads_30d"] = tally.leads30d / count;
      layers.push_back(std::move(layer));
    }
    // Stages are already distinct map keys and share one date, so this call matters for its check:
    // an empty metric date fails here and the whole result becomes an error. Without stages the
    // same empty date passes through.
    auto merged = mergeLocalStoreAnalyticsRowsByBusinessKeys(layers, {"metric_date", "stage_code"});
    if (!merged) return std::unexpected(merged.error());
    out["product_health_layers"] = std::move(*merged);
  }
  return out;
}

}  // namespace sellbox::storeengine
