/*
 * Turns ad report pages into rows for two datasets, one by campaign and one by region. Both entry
 * points work out the request window, flatten the pages into source rows, check each row's period,
 * build a fact row from it and close with one coverage row that tells how many facts there were.
 * The coverage row is always last and is written for an empty report too. The first bad row ends
 * the run with an error and no rows are returned. Metric tables map source keys to columns, so
 * both reports share the same conversion code.
 */
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "storedata/values.hpp"
#include "storeengine/shared/ads_report_rows.hpp"
#include "storeengine/shared/readers.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/bundle/row_normalisers.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using SaadsValue = jsonstrict::Value;
using SaadsKeys = std::vector<std::string_view>;

// Fills the key column of a coverage row, campaign_type or region, where a fact row holds its own
// value.
constexpr std::string_view saadsCoverageKey = "__coverage__";

// Rate columns go through the rate converter, which stores fractions; Number columns keep the size
// they came with.
enum class SaadsConversion { Number, Rate };

// One output column and the source keys it may come from. Both are views that do not own their
// text, so they must point to text that outlives the table, as the literals below do.
struct SaadsMetric {
  std::string_view column;
  // In order of preference: the first key with a present value decides, even if that value does
  // not convert.
  SaadsKeys keys;
  SaadsConversion conversion = SaadsConversion::Number;
};

// The request window: the start is start_date, else end_date; the end is
// the day after end_date ("" when end_date is no date).
struct SaadsWindow {
  // Tells a start the request gave from one copied from its end date. The campaign report checks
  // periods only when this is true; the region report does not look at it.
  bool hasStart = false;
  std::string start;
  std::string endExclusive;
};

// For a start of 2024-05-01 and an end of 2024-05-07 this gives 2024-05-01 and 2024-05-08. Without
// the start it gives 2024-05-07 and 2024-05-08, a window of one day, with hasStart false.
SaadsWindow saadsWindow(const LocalStoreAnalyticsSyncRequest& request) {
  const auto& window = request.EffectiveFetchWindow;
  SaadsWindow out;
  // A start made only of blanks is treated like an absent one.
  if (window.StartDate && !strutil::Blank(*window.StartDate)) {
    out.hasStart = true;
    out.start = strutil::Trim(*window.StartDate);
  } else {
    out.start = strutil::Trim(window.EndDate);
  }
  out.endExclusive = localStoreAnalyticsInclusiveEndToExclusive(window.EndDate);
  return out;
}

// The report rows of every page in order; non-object rows are skipped.
std::vector<SaadsValue> saadsReportRows(const LocalStoreAnalyticsPayloads& payloads) {
  std::vector<SaadsValue> out;
  for (const SaadsValue& payload : payloads) {
    for (SaadsValue& row : localStoreAnalyticsAdsDataRows(storedata::analysisBriefUnwrap(payload))) {
      // Filtering here keeps stray elements out of the date checks and out of returned_rows.
      if (row.is_object()) out.push_back(std::move(row));
    }
  }
  return out;
}

// Callers take an empty result to mean that the row has no usable value under these keys.
std::string saadsText(const SaadsValue& row, const SaadsKeys& keys) {
  return localStoreAnalyticsBundleText(localStoreAnalyticsFirstPresent(row, keys));
}

// Writes each listed column whether or not a key was found, so fact rows of one report all have
// the same columns.
void saadsPutMetrics(SaadsValue& out, const SaadsValue& row, const std::vector<SaadsMetric>& metrics) {
  for (const SaadsMetric& metric : metrics) {
    const SaadsValue* found = localStoreAnalyticsFirstPresent(row, metric.keys);
    out[std::string(metric.column)] = metric.conversion == SaadsConversion::Rate
                                          ? localStoreAnalyticsRateColumn(found)
                                          : localStoreAnalyticsBundleNumber(found);
  }
}

// Expects the number of facts alone, so it must be called before the coverage row is added.
std::string saadsSourceState(std::size_t factRows) { return factRows > 0 ? "ready" : "ready_empty"; }

errors::Error saadsFail(std::string message, std::string subreason) {
  return invalidLocalStoreAnalyticsRequirement(std::move(message), std::move(subreason));
}

// --- campaign report -------------------------------------------------------

constexpr std::string_view saadsCampaignScope = "company_whole_site";

// Stands apart from the other metrics so that the currency can be written directly after the
// amount it belongs to.
const std::vector<SaadsMetric>& saadsCampaignMetricsBeforeCurrency() {
  static const std::vector<SaadsMetric> metrics = {{"spend_amount", {"花费", "spend", "cost", "consume"}}};
  return metrics;
}

// Built once on first use; the returned reference stays valid until the program ends.
const std::vector<SaadsMetric>& saadsCampaignMetricsAfterCurrency() {
  using C = SaadsConversion;
  static const std::vector<SaadsMetric> metrics = {
      {"impressions", {"曝光量", "impressions", "impressionCount"}},
      {"clicks", {"点击量", "clicks", "clickCount"}},
      {"click_through_rate", {"点击率", "clickThroughRate", "ctr"}, C::Rate},
      {"business_leads", {"全站商机量", "businessLeads", "leads"}},
      {"cost_per_lead_amount", {"全站商机成本", "costPerLead", "cpl"}},
      {"lead_conversion_rate", {"全站商机转化率", "leadConversionRate"}, C::Rate},
      {"inquiries", {"询盘量", "inquiries"}},
      {"qk_inquiries", {"QK咨询量", "qkInquiries"}},
      {"orders", {"订单量", "orders"}},
      {"l1_plus_leads", {"L1+全站商机量", "l1PlusLeads"}},
  };
  return metrics;
}

// Expects a period that the caller has already checked against the window.
SaadsValue saadsCampaignFact(const SaadsValue& row, const LocalStoreAnalyticsAdsPeriodValue& period) {
  SaadsValue out = SaadsValue::object();
  out["period_start"] = period.start;
  out["period_end_exclusive"] = period.endExclusive;
  out["record_type"] = "fact";
  // The source's own date text stays beside the parsed bounds.
  out["source_date_label"] = period.text;
  out["source_granularity"] = "all";
  std::string campaign = saadsText(row, {"campaignType", "campaign_type", "推广类型", "计划类型"});
  // A report without a campaign split describes the whole site, so the scope name serves as
  // campaign type and the column is never empty.
  out["campaign_type"] = campaign.empty() ? std::string(saadsCampaignScope) : campaign;
  saadsPutMetrics(out, row, saadsCampaignMetricsBeforeCurrency());
  // An amount without a currency stays without one; no currency is assumed.
  out["currency"] =
      localStoreAnalyticsTextColumn(localStoreAnalyticsFirstPresent(row, {"币种", "currency", "currencyCode"}));
  saadsPutMetrics(out, row, saadsCampaignMetricsAfterCurrency());
  out["attribution_scope"] = saadsCampaignScope;
  return out;
}

// --- region report -----------------------------------------------------------

constexpr std::string_view saadsRegionScope = "region_whole_site";

// Shorter impression and click keys than the campaign report's.
const std::vector<SaadsMetric>& saadsRegionMetrics() {
  using C = SaadsConversion;
  static const std::vector<SaadsMetric> metrics = {
      {"impressions", {"曝光量", "impressions"}},
      {"clicks", {"点击量", "clicks"}},
      {"click_through_rate", {"点击率", "clickThroughRate", "ctr"}, C::Rate},
      {"business_leads", {"全站商机量", "businessLeads", "leads"}},
      {"lead_conversion_rate", {"全站商机转化率", "leadConversionRate"}, C::Rate},
      {"inquiries", {"询盘量", "inquiries"}},
      {"qk_inquiries", {"QK咨询量", "qkInquiries"}},
      {"orders", {"订单量", "orders"}},
      {"l1_plus_clicks", {"L1+点击量", "l1PlusClicks"}},
      {"l1_plus_click_share", {"L1+买家点击占比", "l1PlusClickShare"}, C::Rate},
      {"l1_plus_leads", {"L1+全站商机量", "l1PlusLeads"}},
  };
  return metrics;
}

// The region is passed in, not read again, so the stored text is the one the caller checked for
// duplicates.
SaadsValue saadsRegionFact(const SaadsValue& row, const LocalStoreAnalyticsAdsPeriodValue& period,
                           const std::string& region) {
  SaadsValue out = SaadsValue::object();
  out["period_start"] = period.start;
  out["period_end_exclusive"] = period.endExclusive;
  out["record_type"] = "fact";
  out["source_date_label"] = period.text;
  out["attribution_scope"] = saadsRegionScope;
  out["region"] = region;
  saadsPutMetrics(out, row, saadsRegionMetrics());
  return out;
}

}  // namespace

// The looser of the two entry points: repeated campaign types are kept, and a missing window can
// be filled from the first row.
LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsAdsRowsForRequest(
    const LocalStoreAnalyticsPayloads& payloads, const LocalStoreAnalyticsSyncRequest& request) {
  const SaadsWindow window = saadsWindow(request);
  std::vector<SaadsValue> rows;
  for (const SaadsValue& source : saadsReportRows(payloads)) {
    auto period = localStoreAnalyticsAdsPeriod(source);
    // A missing date fails the run even when the window would accept any period.
    if (!period) return std::unexpected(saadsFail("ads row date is missing", "prepare_row_date_missing"));
    // Without a start date the window is only an end; any report period fits.
    if (window.hasStart && (period->start != window.start || period->endExclusive != window.endExclusive)) {
      return std::unexpected(
          saadsFail("ads row period does not match the frozen request window", "prepare_ads_period_mismatch"));
    }
    rows.push_back(saadsCampaignFact(source, *period));
  }
  // Copies, because the coverage period may be completed from the rows while the window stays as
  // requested.
  std::string start = window.start;
  std::string end = window.endExclusive;
  if (!rows.empty()) {
    // With neither start nor end in the request, a first row of 2024-04-01 ~ 2024-04-03 gives a
    // coverage from 2024-04-01 to 2024-04-04.
    if (start.empty()) start = localStoreAnalyticsBundleText(rows.front()["period_start"]);
    if (end.empty()) end = localStoreAnalyticsBundleText(rows.front()["period_end_exclusive"]);
  }
  // Reached, for example, when the request has no dates and the report has no rows to take them
  // from.
  if (start.empty() || end.empty()) {
    return std::unexpected(saadsFail("ads coverage period is missing", "prepare_ads_period_missing"));
  }
  SaadsValue coverage = SaadsValue::object();
  coverage["period_start"] = start;
  coverage["period_end_exclusive"] = end;
  coverage["record_type"] = "coverage";
  // This and the count below must be read before the coverage row joins the same vector, or it
  // would count itself.
  coverage["source_state"] = saadsSourceState(rows.size());
  coverage["returned_rows"] = static_cast<std::int64_t>(rows.size());
  coverage["source_granularity"] = "all";
  coverage["campaign_type"] = saadsCoverageKey;
  coverage["attribution_scope"] = saadsCampaignScope;
  rows.push_back(std::move(coverage));
  LocalStoreAnalyticsNormalizedRows out;
  out.emplace("ad_performance", std::move(rows));
  return out;
}

// Stricter than the campaign report: it needs a full window up front, one period for all rows, and
// a region that is present and unique.
LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsAdRegionRowsForRequest(
    const LocalStoreAnalyticsPayloads& payloads, const LocalStoreAnalyticsSyncRequest& request) {
  const SaadsWindow window = saadsWindow(request);
  // Checked before any row is read, as the coverage row here takes its period from the window
  // alone.
  if (window.start.empty() || window.endExclusive.empty()) {
    return std::unexpected(saadsFail("ads region coverage period is missing", "prepare_ads_region_period_missing"));
  }
  std::vector<SaadsValue> rows;
  // Lives across all pages, so a region repeated on a later page is found too. Letter case counts:
  // US and us are two regions.
  std::set<std::string> seen;
  for (const SaadsValue& source : saadsReportRows(payloads)) {
    auto period = localStoreAnalyticsAdsPeriod(source);
    if (!period) {
      return std::unexpected(saadsFail("ads region row date is missing", "prepare_ads_region_row_date_missing"));
    }
    // A region report covers exactly the requested window, start date or not.
    if (period->start != window.start || period->endExclusive != window.endExclusive) {
      return std::unexpected(saadsFail("ads region row period does not match the frozen request window",
                                       "prepare_ads_region_period_mismatch"));
    }
    // The first key with a present value decides; if its text turns out blank, the later keys are
    // not tried and the row is refused.
    std::string region = saadsText(source, {"国家/地域", "国家", "地域", "region", "country"});
    if (region.empty()) {
      return std::unexpected(saadsFail("ads region row is missing country/region", "prepare_ads_region_key_missing"));
    }
    // The insert both tests and records the region; second is false if it was there already.
    if (!seen.insert(region).second) {
      return std::unexpected(
          saadsFail("ads region source returned duplicate country/region rows", "prepare_ads_region_duplicate"));
    }
    rows.push_back(saadsRegionFact(source, *period, region));
  }
  SaadsValue coverage = SaadsValue::object();
  coverage["period_start"] = window.start;
  coverage["period_end_exclusive"] = window.endExclusive;
  coverage["record_type"] = "coverage";
  // Still the plain number of facts, as the coverage row is pushed a few lines further down.
  coverage["source_state"] = saadsSourceState(rows.size());
  coverage["returned_rows"] = static_cast<std::int64_t>(rows.size());
  coverage["attribution_scope"] = saadsRegionScope;
  coverage["region"] = saadsCoverageKey;
  rows.push_back(std::move(coverage));
  LocalStoreAnalyticsNormalizedRows out;
  out.emplace("ad_region_performance", std::move(rows));
  return out;
}

}  // namespace sellbox::storeengine
