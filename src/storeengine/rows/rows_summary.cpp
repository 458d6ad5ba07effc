// Row normalisers of the store summary sources: store_overview day rows (main metrics plus _rival_avg and _rival_good
// columns, in catalog order) and the store_period_summary fact and coverage rows of the effective fetch window.
// Overview rows are folded by date, later non-null members filling the retained row, and every overview number is
// stored as a 64-bit float.
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "storedata/trim_advisor.hpp"
#include "jsonstrict/values.hpp"
#include "storeengine/shared/readers.hpp"
#include "storeengine/shared/recognisers.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/shared/row_finders.hpp"
#include "storeengine/bundle/row_normalisers.hpp"
#include "storeengine/sources/source_params.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using SasummaryValue = jsonstrict::Value;
using SasummaryKeys = std::vector<std::string_view>;

// Made on first use and never destroyed, so no start or exit pays for it.
const SasummaryKeys& sasummaryModules() {
  // Both normalisers hand this list to the advisor row finder. The views point at string literals,
  // which live as long as the program.
  static const auto* modules = new SasummaryKeys{"STORE_DATA_OVERVIEW", "STORE_CONVERSION_RATE_ANALYSIS"};
  return *modules;
}

// Either recogniser is enough, so a row holding just the conversion figures still becomes an
// overview row.
bool sasummaryOverviewRow(const SasummaryValue& row) {
  return localStoreAnalyticsStoreOverviewCandidate(row) || localStoreAnalyticsConversionCandidate(row);
}

// One known metric of either kind qualifies a row. The period normaliser uses this test twice:
// inside the row finder and again on the rows it returns.
bool sasummaryPeriodRow(const SasummaryValue& row) {
  return localStoreAnalyticsStoreOverviewMetricCount(row) >= 1 || localStoreAnalyticsConversionMetricCount(row) > 0;
}

// How a raw member becomes a column value. ReplySeconds has its own branch in the overview builder
// alone; sasummaryMetricValue treats anything but Rate as a plain number.
enum class SasummaryConversion { Number, Rate, ReplySeconds };

// One output column and the source members that may feed it. The order of `keys` is a priority:
// the first one present in the row is used, so moving a key changes which value wins.
struct SasummaryColumn {
  std::string name;
  // Views, not copies: the text behind them has to live as long as the static column tables.
  // Literals do, and built names are kept in `rivalKeys`.
  std::vector<std::string_view> keys;
  SasummaryConversion conversion = SasummaryConversion::Number;
};

// A store_overview metric: its main column and, when `rivalKey` is set, the
// `_rival_avg` and `_rival_good` columns read from rivalKey + "RivalAvg" and
// rivalKey + "RivalGood".
struct SasummaryOverviewMetric {
  std::string_view name;
  SasummaryKeys keys;
  // Empty means the metric has no rival columns, as for created_orders.
  std::string_view rivalKey;
  SasummaryConversion conversion = SasummaryConversion::Number;
};

// The store_overview columns after the text columns, in catalog order. The
// derived columns (exposures, orders, avg_reply_minutes) get their extra
// rules in sasummaryOverviewRowFrom.
const std::vector<SasummaryColumn>& sasummaryOverviewColumns() {
  // Built once, on the first call, by the lambda below; later calls return the same list.
  static const std::vector<SasummaryColumn> columns = [] {
    using C = SasummaryConversion;
    // The order of entries is the order in which the overview row gets its columns. `orders` has
    // no keys on purpose: its entry holds the place and brings the two rival columns from
    // sucOrdCnt, while the value itself is set after the column loop.
    const SasummaryOverviewMetric metrics[] = {
        {"visitors", {"uvCnt", "uvCntValue", "detailUv", "visitors"}, "uvCnt"},
        {"page_views", {"pvCnt", "pvCntValue", "shopPv"}, "pvCnt"},
        {"exposures", {"totalImpsCnt", "totalImpsCntValue", "impsCnt", "impsCntValue", "exposures"}, "totalImpsCnt"},
        {"total_clicks", {"totalClkCnt", "totalClkCntValue"}, "totalClkCnt"},
        {"search_exposures", {"seImpsCnt", "seImpsCntValue"}, "seImpsCnt"},
        {"search_clicks", {"seClkCnt", "seClkCntValue"}, "seClkCnt"},
        {"search_click_rate", {"seCtr", "seCtrValue"}, "seCtr", C::Rate},
        {"campaign_impressions", {"campImpsCnt", "campImpsCntValue"}, "campImpsCnt"},
        {"campaign_clicks", {"campClkCnt", "campClkCntValue"}, "campClkCnt"},
        {"p4p_impressions", {"p4pImpsCnt", "p4pImpsCntValue"}, "p4pImpsCnt"},
        {"p4p_clicks", {"p4pClkCnt", "p4pClkCntValue"}, "p4pClkCnt"},
        {"gyt_impressions", {"gytImpsCnt", "gytImpsCntValue"}, "gytImpsCnt"},
        {"gyt_clicks", {"gytClkCnt", "gytClkCntValue"}, "gytClkCnt"},
        {"inquiries", {"fbCnt", "fbCntValue", "inquiries"}, "fbCnt"},
        {"inquiry_buyers", {"fbUv", "fbUvValue"}, "fbUv"},
        {"qk_inquiry_buyers", {"fbQkUv", "fbQkUvValue", "wqxFbUv"}, "fbQkUv"},
        {"business_leads", {"abCnt", "abCntValue", "busCount"}, "abCnt"},
        {"orders", {}, "sucOrdCnt"},
        {"created_orders", {"crtOrdCnt", "crtOrdCntValue"}, ""},
        {"successful_orders", {"sucOrdCnt", "sucOrdCntValue", "orderCount", "orders"}, ""},
        {"successful_buyers", {"sucByrCnt", "sucByrCntValue"}, "sucByrCnt"},
        {"gmv_usd", {"sucOrdAmt", "sucOrdAmtValue", "gmvUsd", "gmv"}, "sucOrdAmt"},
        {"visitor_to_lead_rate", {"uvAbRate", "uvAbRateValue"}, "uvAbRate", C::Rate},
        {"visitor_to_order_rate", {"uvPayordRate", "uvPayordRateValue"}, "uvPayordRate", C::Rate},
        {"five_minute_reply_rate",
         {"fst5minReplyRate30d", "fiveMinReplyRate", "response5minRate"},
         "fst5minReplyRate30d",
         C::Rate},
        {"first_reply_rate", {"fstReplyRate30d"}, "fstReplyRate30d", C::Rate},
        {"avg_reply_minutes", {"avgReplyTime30d", "replyTime", "avgReplyHours"}, "avgReplyTime30d", C::ReplySeconds},
        {"created_product_count", {"crtProdCnt"}, ""},
        {"top_product_count", {"topProdCnt"}, "topProdCnt"},
        {"good_product_count", {"goodProdCnt"}, "goodProdCnt"},
        {"valid_product_count", {"validProdCnt"}, "validProdCnt"},
    };
    // The rival key texts must outlive the views the columns hold; a deque
    // never moves what it holds.
    static std::deque<std::string> rivalKeys;
    std::vector<SasummaryColumn> out;
    // Each metric yields one or three columns. For example visitors gives `visitors`, then
    // `visitors_rival_avg` read from uvCntRivalAvg and `visitors_rival_good` read from
    // uvCntRivalGood.
    for (const SasummaryOverviewMetric& m : metrics) {
      out.push_back({std::string(m.name), m.keys, m.conversion});
      if (m.rivalKey.empty()) continue;
      for (auto [column, suffix] : {std::pair<std::string_view, std::string_view>{"_rival_avg", "RivalAvg"},
                                    std::pair<std::string_view, std::string_view>{"_rival_good", "RivalGood"}}) {
        // The key text must be in the deque before the next line takes a view of it; a view of the
        // temporary string would dangle at once.
        rivalKeys.push_back(std::string(m.rivalKey) + std::string(suffix));
        // Rival columns take over the conversion of their metric, so the rivals of a rate are
        // scaled as rates too.
        out.push_back({std::string(m.name) + std::string(column), {rivalKeys.back()}, m.conversion});
      }
    }
    return out;
  }();
  return columns;
}

// The store_period_summary metric columns (8 to 37), in catalog order.
const std::vector<SasummaryColumn>& sasummaryPeriodColumns() {
  using C = SasummaryConversion;
  // Rival columns are written out here rather than derived, as some have several source names:
  // business_leads_rival_avg tries abCntRivalAvg, then busCountRivalAvg. Key order also differs
  // from the overview table: `orders` tries orderCount first and reaches crtOrdCnt only when
  // orderCount and both sucOrdCnt names are absent.
  static const std::vector<SasummaryColumn> columns = {
      {"visitors", {"uvCnt", "uvCntValue", "detailUv", "visitors"}},
      {"visitors_rival_avg", {"uvCntRivalAvg"}},
      {"visitors_rival_good", {"uvCntRivalGood"}},
      {"inquiries", {"fbCnt", "fbCntValue", "inquiries"}},
      {"inquiries_rival_avg", {"fbCntRivalAvg"}},
      {"inquiries_rival_good", {"fbCntRivalGood"}},
      {"inquiry_buyers", {"fbUv", "fbUvValue", "inquiryBuyers"}},
      {"inquiry_buyers_rival_avg", {"fbUvRivalAvg"}},
      {"inquiry_buyers_rival_good", {"fbUvRivalGood"}},
      {"qk_inquiry_buyers", {"fbQkUv", "fbQkUvValue", "wqxFbUv"}},
      {"qk_inquiry_buyers_rival_avg", {"fbQkUvRivalAvg"}},
      {"qk_inquiry_buyers_rival_good", {"fbQkUvRivalGood"}},
      {"business_leads", {"abCnt", "abCntValue", "busCount", "businessLeads"}},
      {"business_leads_rival_avg", {"abCntRivalAvg", "busCountRivalAvg"}},
      {"business_leads_rival_good", {"abCntRivalGood", "busCountRivalGood"}},
      {"orders", {"orderCount", "sucOrdCnt", "sucOrdCntValue", "crtOrdCnt", "crtOrdCntValue", "payOrdCnt", "orders"}},
      {"orders_rival_avg", {"orderCountRivalAvg", "sucOrdCntRivalAvg"}},
      {"orders_rival_good", {"orderCountRivalGood", "sucOrdCntRivalGood"}},
      {"gmv_usd", {"sucOrdAmt", "sucOrdAmtValue", "gmvUsd", "gmv"}},
      {"gmv_usd_rival_avg", {"sucOrdAmtRivalAvg"}},
      {"gmv_usd_rival_good", {"sucOrdAmtRivalGood"}},
      {"visitor_to_lead_rate", {"visitorToBusRate", "uvAbRate", "uvAbRateValue", "inquiryRate", "fbRate"}, C::Rate},
      {"visitor_to_lead_rate_rival_avg", {"visitorToBusRateRivalAvg", "uvAbRateRivalAvg"}, C::Rate},
      {"visitor_to_lead_rate_rival_good", {"visitorToBusRateRivalGood", "uvAbRateRivalGood"}, C::Rate},
      {"visitor_to_order_rate", {"uvPayordRate", "uvPayordRateValue", "paymentRate", "payOrderRate"}, C::Rate},
      {"visitor_to_order_rate_rival_avg",
       {"uvPayordRateRivalAvg", "paymentRateRivalAvg", "payOrderRateRivalAvg"},
       C::Rate},
      {"visitor_to_order_rate_rival_good",
       {"uvPayordRateRivalGood", "paymentRateRivalGood", "payOrderRateRivalGood"},
       C::Rate},
      {"lead_to_order_rate", {"busToOrdRate", "orderConversionRate"}, C::Rate},
      {"lead_to_order_rate_rival_avg", {"busToOrdRateRivalAvg", "orderConversionRateRivalAvg"}, C::Rate},
      {"lead_to_order_rate_rival_good", {"busToOrdRateRivalGood", "orderConversionRateRivalGood"}, C::Rate},
  };
  return columns;
}

// Overview numbers are always stored as 64-bit floats.
SasummaryValue sasummaryFloat(const SasummaryValue* value) {
  // The pointer may be null when no key was present, and the column is then null. Text is read as
  // well: "1,234" gives 1234.0.
  return localStoreAnalyticsOptionalNumber(localStoreAnalyticsBundleNumberValue(value));
}

// An absent column, a null one and one holding text all count as having no number.
bool sasummaryHasNumber(const SasummaryValue& row, std::string_view column) {
  const SasummaryValue* v = jsonstrict::Member(row, column);
  return v != nullptr && v->is_number();
}

// Lets a sum go ahead with one operand missing, which counts as 0.
double sasummaryNumberOr0(const SasummaryValue& row, std::string_view column) {
  const SasummaryValue* v = jsonstrict::Member(row, column);
  return v != nullptr && v->is_number() ? v->get<double>() : 0;
}

// A category text column: the first present of `keys` in the row, else of
// `nestedKeys` in its `category` record.
SasummaryValue sasummaryCategoryText(const SasummaryValue& source, const SasummaryKeys& keys,
                                     const SasummaryKeys& nestedKeys) {
  const SasummaryValue* found = localStoreAnalyticsFirstPresent(source, keys);
  // The nested record is consulted only when every top-level key is absent. A key that is present
  // but empty stops the search, and the column ends up null.
  if (found == nullptr) {
    // A `category` that is text or another non-object is passed over, leaving `found` null.
    if (const SasummaryValue* category = jsonstrict::Member(source, "category");
        category != nullptr && category->is_object()) {
      found = localStoreAnalyticsFirstPresent(*category, nestedKeys);
    }
  }
  return localStoreAnalyticsTextColumn(found);
}

// Builds one complete overview row: every column is written, with null where the source has no
// value. That keeps the set of columns the same for every row and lets the fold tell a missing
// value from a real one.
SasummaryValue sasummaryOverviewRowFrom(const SasummaryValue& source, const std::string& date) {
  SasummaryValue row = SasummaryValue::object();
  row["metric_date"] = date;
  row["source_statistics_type"] =
      localStoreAnalyticsTextColumn(localStoreAnalyticsFirstPresent(source, {"statisticsType", "statistics_type"}));
  row["category_id"] = sasummaryCategoryText(source, {"cateId", "categoryId", "category_id"}, {"cateId", "categoryId"});
  row["category_name_zh"] = sasummaryCategoryText(source, {"zhDisplay", "categoryNameZh"}, {"zhDisplay", "nameZh"});
  row["category_name_en"] = sasummaryCategoryText(source, {"enDisplay", "categoryNameEn"}, {"enDisplay", "nameEn"});
  for (const SasummaryColumn& column : sasummaryOverviewColumns()) {
    switch (column.conversion) {
      case SasummaryConversion::Number:
        row[column.name] = sasummaryFloat(localStoreAnalyticsFirstPresent(source, column.keys));
        break;
      case SasummaryConversion::Rate:
        // Rates are stored as fractions whichever way the source writes them: 35 gives 0.35,
        // "12.5%" gives 0.125 and 0.04 stays 0.04.
        row[column.name] = localStoreAnalyticsRateColumn(localStoreAnalyticsFirstPresent(source, column.keys));
        break;
      // The stored unit is seconds. The main column passes the whole row and its key list because
      // the factor depends on which key supplies the number: avgReplyHours 2 gives 7200,
      // avgReplyTime30d 1.5 gives 90, replyTime 45 stays 45. A rival value of 2 gives 120.
      case SasummaryConversion::ReplySeconds:
        // The main column searches its keys for a number; the rival ones
        // are minutes.
        row[column.name] =
            column.name == "avg_reply_minutes"
                ? localStoreAnalyticsOptionalNumber(localStoreAnalyticsBundleReplySeconds(&source, column.keys))
                : localStoreAnalyticsOptionalNumber(
                      localStoreAnalyticsBundleMultiply(localStoreAnalyticsFirstPresent(source, column.keys), 60));
        break;
    }
  }
  // Runs after the loop because it reads finished columns. A total from the source wins; otherwise
  // search 10 and campaign 5 give 15, and search 10 alone gives 10. With neither part the column
  // stays null instead of turning into 0.
  if (!row["exposures"].is_number() &&
      (sasummaryHasNumber(row, "search_exposures") || sasummaryHasNumber(row, "campaign_impressions"))) {
    row["exposures"] = sasummaryNumberOr0(row, "search_exposures") + sasummaryNumberOr0(row, "campaign_impressions");
  }
  // Successful orders win whenever they are a number, zero included; created orders serve only
  // when that column has none. Created 4 with successful 3 gives 3, created 4 alone gives 4, and
  // neither gives null. The value is copied, so the column it came from keeps its own.
  SasummaryValue orders =
      sasummaryHasNumber(row, "successful_orders") ? row["successful_orders"] : row["created_orders"];
  row["orders"] = std::move(orders);
  return row;
}

// Later non-null members replace what the retained row holds.
void sasummaryFillFrom(SasummaryValue& retained, const SasummaryValue& later) {
  // A null never erases a value, and a member the retained row lacks is added. With equal names
  // the later row wins, so the order of calls matters.
  for (auto it = later.begin(); it != later.end(); ++it) {
    if (!it.value().is_null()) retained[it.key()] = it.value();
  }
}

// A null result means the source has no usable value for this column; the caller then keeps what
// an earlier row gave.
SasummaryValue sasummaryMetricValue(const SasummaryValue& source, const SasummaryColumn& column) {
  const SasummaryValue* found = localStoreAnalyticsFirstPresent(source, column.keys);
  if (column.conversion == SasummaryConversion::Rate) return localStoreAnalyticsRateColumn(found);
  return localStoreAnalyticsBundleNumber(found);
}

}  // namespace

// Rows from all payloads meet in one map keyed by date, so records of one day are folded even
// across pages. Any unusable payload or undated row fails the whole call, and no partial result is
// returned.
LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsSummaryRows(const LocalStoreAnalyticsPayloads& payloads) {
  std::map<std::string, SasummaryValue> byDate;
  for (const SasummaryValue& payload : payloads) {
    LocalStoreAnalyticsRowList found = localStoreAnalyticsAdvisorRows(payload, sasummaryModules(), sasummaryOverviewRow);
    // A recognised page with no rows is fine and adds nothing; `ok` is false only when the finder
    // could not make out rows at all.
    if (!found.ok) {
      return std::unexpected(
          invalidLocalStoreAnalyticsRequirement("advisor rows are missing", "prepare_source_shape_invalid"));
    }
    for (const SasummaryValue& source : found.rows) {
      // The date is the fold key, so a row without a readable one has no place to go.
      std::optional<std::string> date = localStoreAnalyticsRecordDate(source);
      if (!date) {
        return std::unexpected(
            invalidLocalStoreAnalyticsRequirement("advisor row date is missing", "prepare_row_date_missing"));
      }
      // Exposures and orders are worked out here for each source row, before folding; the fold
      // copies them like any other column and does not derive them again.
      SasummaryValue row = sasummaryOverviewRowFrom(source, *date);
      // try_emplace leaves an existing entry alone, and `row` is passed as a copy, so it is still
      // whole for the fill on the next line.
      auto [slot, inserted] = byDate.try_emplace(*date, row);
      if (!inserted) sasummaryFillFrom(slot->second, row);
    }
  }
  std::vector<SasummaryValue> rows;
  rows.reserve(byDate.size());
  // The map iterates by key, and year-month-day text sorts as dates do, so the rows come out
  // oldest first.
  for (auto& [date, row] : byDate) rows.push_back(std::move(row));
  LocalStoreAnalyticsNormalizedRows out;
  // The table is present even with no rows, so callers can look it up without a check.
  out.emplace("store_overview", std::move(rows));
  return out;
}

// Validates the window, gathers qualifying rows, folds them to period level, then writes exactly
// two rows: the fact and its coverage record.
LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsPeriodSummaryRows(
    const LocalStoreAnalyticsPayloads& payloads, const LocalStoreAnalyticsSyncRequest& request) {
  const LocalStoreAnalyticsRequestedWindow& window = request.EffectiveFetchWindow;
  const std::string& end = window.EndDate;
  // Checked before anything is derived from it, since the exclusive end, the statistics type and
  // metric_date all rest on this date.
  if (!strutil::ParseISODate(end)) {
    return std::unexpected(
        invalidLocalStoreAnalyticsRequirement("period summary end date is invalid", "prepare_window_invalid"));
  }
  // An empty start counts as none, like an absent one.
  std::optional<std::string> start = window.StartDate;
  if (start && strutil::Blank(*start)) start.reset();
  // Without a start the period is the single end day: an end of 2025-06-30 gives a start of
  // 2025-06-30, an exclusive end of 2025-07-01 and the type "day".
  const std::string periodStart = start.value_or(end);
  const std::string endExclusive = localStoreAnalyticsInclusiveEndToExclusive(end);
  const std::string statisticsType = localStoreAnalyticsPeriodStatisticsType(start, end);

  std::vector<SasummaryValue> accepted;
  for (const SasummaryValue& payload : payloads) {
    LocalStoreAnalyticsRowList found = localStoreAnalyticsAdvisorRows(payload, sasummaryModules(), sasummaryPeriodRow);
    if (!found.ok) {
      return std::unexpected(invalidLocalStoreAnalyticsRequirement("advisor period summary rows are missing",
                                                                   "prepare_source_shape_invalid"));
    }
    for (SasummaryValue& row : found.rows) {
      // Drops rows without a metric that came along with qualifying ones, so they reach neither
      // the fold nor raw_json.
      if (sasummaryPeriodRow(row)) accepted.push_back(std::move(row));
    }
  }
  // Unlike the overview, having nothing to report is an error here. It covers an empty payload
  // list as well as pages whose rows were all dropped.
  if (accepted.empty()) {
    return std::unexpected(invalidLocalStoreAnalyticsRequirement("advisor period summary rows are missing",
                                                                 "prepare_source_shape_invalid"));
  }

  const std::vector<SasummaryColumn>& columns = sasummaryPeriodColumns();
  // One slot per column under the same index, starting as null, which stands for "no value seen".
  std::vector<SasummaryValue> metrics(columns.size());
  // Usually a single row, but undated rows come back unfolded. In that case each column takes the
  // last non-null value among them.
  for (const SasummaryValue& source : localStoreAnalyticsLegacyPeriodAdvisorRows(accepted)) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      SasummaryValue value = sasummaryMetricValue(source, columns[i]);
      if (!value.is_null()) metrics[i] = std::move(value);
    }
  }
  // Serialises the accepted rows, not the folded ones, so the fact keeps its source: three records
  // covering two days stay three entries.
  auto rawJSON = localStoreAnalyticsCompactJSON(SasummaryValue(accepted));
  if (!rawJSON) return std::unexpected(rawJSON.error());

  SasummaryValue fact = SasummaryValue::object();
  fact["period_start"] = periodStart;
  fact["period_end_exclusive"] = endExclusive;
  fact["statistics_type"] = statisticsType;
  fact["record_type"] = "fact";
  fact["metric_date"] = end;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Missing metrics are left out of the fact, where an overview row would hold null.
    if (!metrics[i].is_null()) fact[columns[i].name] = std::move(metrics[i]);
  }
  fact["raw_json"] = std::move(*rawJSON);

  SasummaryValue coverage = SasummaryValue::object();
  coverage["period_start"] = periodStart;
  coverage["period_end_exclusive"] = endExclusive;
  coverage["statistics_type"] = statisticsType;
  coverage["record_type"] = "coverage";
  coverage["source_state"] = "ready";
  // Stays 1 however many source rows were accepted, matching the one fact row.
  coverage["returned_rows"] = 1;
  coverage["metric_date"] = end;

  LocalStoreAnalyticsNormalizedRows out;
  out.emplace("store_period_summary", std::vector<SasummaryValue>{std::move(fact), std::move(coverage)});
  return out;
}

// Turns several day rows into one period row. A single row, or a list with any undated row, is
// returned unchanged, so callers must be ready for more than one row.
std::vector<SasummaryValue> localStoreAnalyticsLegacyPeriodAdvisorRows(const std::vector<SasummaryValue>& sourceRows) {
  if (sourceRows.size() < 2) return sourceRows;
  std::map<std::string, SasummaryValue> byDate;
  for (const SasummaryValue& source : sourceRows) {
    // Work on a clone, because the next steps write to it and the caller still needs its rows as
    // they were.
    SasummaryValue copy = jsonstrict::cloneJSONMap(source);
    std::optional<std::string> date = localStoreAnalyticsRecordDate(copy);
    // One undated row means the rows are not day rows: keep them as they are.
    if (!date) return sourceRows;
    // Puts the day under one name and in one form, whatever the source used: statsDate
    // "2025-06-02T00:00:00" gains statDate "2025-06-02".
    copy["statDate"] = *date;
    // Records of the same day are merged before aggregation; otherwise a day split over two
    // records would enter as two days and distort the averaged rates.
    if (auto slot = byDate.find(*date); slot != byDate.end()) {
      sasummaryFillFrom(slot->second, copy);
    } else {
      byDate.emplace(*date, std::move(copy));
    }
  }
  std::vector<SasummaryValue> days;
  days.reserve(byDate.size());
  for (auto& [date, day] : byDate) days.push_back(std::move(day));
  SasummaryValue period = storedata::aggregateAdvisorDaySlice(days);
  // The aggregate nests rival figures by metric. They are flattened to the names the period
  // columns read: `rival` holding uvCnt with RivalAvg 12 becomes uvCntRivalAvg 12.
  if (const SasummaryValue* rival = jsonstrict::Member(period, "rival"); rival != nullptr && rival->is_object()) {
    // Copied before the erase, since `rival` points into `period` and dangles once the member is
    // gone.
    SasummaryValue blocks = *rival;
    period.erase("rival");
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
      if (!it.value().is_object()) continue;
      for (std::string_view suffix : {"RivalAvg", "RivalGood"}) {
        if (const SasummaryValue* v = jsonstrict::Member(it.value(), suffix))
          period[it.key() + std::string(suffix)] = *v;
      }
    }
  }
  return {std::move(period)};
}

}  // namespace sellbox::storeengine
