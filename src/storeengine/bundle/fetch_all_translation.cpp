/*
 * Turns one combined result, a JSON object with a named section per source, into canonical rows
 * grouped by dataset id. The dates and the shape of the result are checked first; then each
 * section that is present goes to its normaliser, and the rows gather in one shared map. The order
 * of the sections matters, because rows of the same dataset are appended in that order and reduced
 * by business key only at the end. The first error ends the translation, so a caller gets either
 * the whole map or no rows.
 */
#include "storeengine/bundle/fetch_all_translation.hpp"

#include <map>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "storeengine/bundle/bundle_build.hpp"
#include "storeengine/catalog/catalog.hpp"
#include "storeengine/sources/raw_pages.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/bundle/row_normalisers.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using SafetchValue = jsonstrict::Value;

// A section counts only when its member exists and is not null.
const SafetchValue* safetchSection(const SafetchValue& result, std::string_view name) {
  const SafetchValue* value = jsonstrict::Member(result, name);
  // Folding null into nullptr leaves callers a single test. An empty object is still a section and
  // does reach its normaliser.
  return value == nullptr || value->is_null() ? nullptr : value;
}

// The request a normaliser reads: only the dataset and the window are set.
LocalStoreAnalyticsSyncRequest safetchRequest(std::string_view dataset, std::string_view start, std::string_view end) {
  // The views are copied into strings, so the request does not depend on the lifetime of the
  // caller's text.
  LocalStoreAnalyticsSyncRequest request;
  request.Dataset = std::string(dataset);
  request.EffectiveFetchWindow.StartDate = std::string(start);
  request.EffectiveFetchWindow.EndDate = std::string(end);
  return request;
}

// Appends every dataset's rows after the rows already collected for it, so
// that a later section wins over an earlier one on the same business key.
std::expected<void, errors::Error> safetchAppend(LocalStoreAnalyticsNormalizedRows& into,
                                                 LocalStoreAnalyticsRowsResult produced) {
  // Checked before the map is touched, so a failed normaliser adds nothing to it.
  if (!produced) return std::unexpected(std::move(produced.error()));
  for (auto& [dataset, rows] : *produced) {
    // Creates the entry even when the dataset came back without rows, so its id still appears in
    // the result and still has to pass the catalog lookup.
    std::vector<SafetchValue>& target = into[dataset];
    target.insert(target.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  return {};
}

// Reads the same section twice. The first normaliser works from the payload alone, while the
// second also gets the window through its request, so the caller must pass the dates that belong
// to this section. If the first fails, the second is not run.
std::expected<void, errors::Error> safetchAdvisor(LocalStoreAnalyticsNormalizedRows& into, const SafetchValue& section,
                                                  std::string_view start, std::string_view end) {
  const LocalStoreAnalyticsPayloads payloads{section};
  if (auto appended = safetchAppend(into, normalizeLocalStoreAnalyticsSummaryRows(payloads)); !appended) {
    return appended;
  }
  return safetchAppend(into, normalizeLocalStoreAnalyticsPeriodSummaryRows(
                                 payloads, safetchRequest("store_period_summary", start, end)));
}

// Ties a section of the result to the dimension name that the buyer normaliser is given for it.
struct SafetchRegion {
  std::string_view section;
  std::string_view dimension;
};

}  // namespace

std::expected<LocalStoreAnalyticsNormalizedRows, errors::Error> translateLocalStoreAnalyticsFetchAllDataWithComparison(
    const jsonstrict::Value& result, std::string_view currentStart, std::string_view currentEnd,
    std::string_view comparisonStart, std::string_view comparisonEnd) {
  // All four dates are required, even when the result holds no comparison section. They are
  // checked in this order, so with several bad dates the message names the first one, while the
  // reason is the same for each.
  const std::pair<std::string_view, std::string_view> dates[] = {
      {currentStart, "fetch-all-data current start is invalid"},
      {currentEnd, "fetch-all-data current end is invalid"},
      {comparisonStart, "fetch-all-data comparison start is invalid"},
      {comparisonEnd, "fetch-all-data comparison end is invalid"},
  };
  for (const auto& [text, message] : dates) {
    if (!strutil::ParseISODate(text)) {
      return std::unexpected(invalidLocalStoreAnalyticsRequirement(std::string(message), "translation_window_invalid"));
    }
  }
  // Anything but an object would silently translate to nothing.
  if (!result.is_object()) {
    return std::unexpected(invalidLocalStoreAnalyticsRequirement("fetch-all-data result must be a JSON object",
                                                                 "translation_input_invalid"));
  }

  LocalStoreAnalyticsNormalizedRows rows;
  const SafetchValue* current = safetchSection(result, "advisor");
  // Only a fallback: when "advisor" is present, "advisor_week_cur" is ignored, so the current
  // window is not translated twice.
  if (current == nullptr) current = safetchSection(result, "advisor_week_cur");
  if (current != nullptr) {
    if (auto done = safetchAdvisor(rows, *current, currentStart, currentEnd); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  // Uses the comparison window, not the current one; otherwise its period summary would carry the
  // dates of the current period.
  if (const SafetchValue* previous = safetchSection(result, "advisor_week_prev")) {
    if (auto done = safetchAdvisor(rows, *previous, comparisonStart, comparisonEnd); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  if (const SafetchValue* account = safetchSection(result, "account_summary")) {
    if (auto done = safetchAppend(rows, normalizeLocalStoreAnalyticsAccountRowsForRequest(
                                            {*account}, safetchRequest("account_performance", currentStart, currentEnd)));
        !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  if (const SafetchValue* ads = safetchSection(result, "ads_report_sql")) {
    if (auto done = safetchAppend(rows, normalizeLocalStoreAnalyticsAdsRowsForRequest(
                                            {*ads}, safetchRequest("ad_performance", currentStart, currentEnd)));
        !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  // These rows are normalised without a request, so neither window is passed in. Either section
  // may be missing without affecting the other.
  for (std::string_view name : {"channel_cur", "channel_prev"}) {
    if (const SafetchValue* channel = safetchSection(result, name)) {
      if (auto done = safetchAppend(rows, normalizeLocalStoreAnalyticsTrafficRows({*channel})); !done) {
        return std::unexpected(std::move(done.error()));
      }
    }
  }
  // The n-th dimension names the n-th response.
  static constexpr SafetchRegion regions[] = {
      {"region_imps", "comp_imps_cnt"}, {"region_uv", "shop_uv"}, {"region_bus", "total_bus_cnt"}};
  // The region sections are collected first and normalised in one call, since the normaliser
  // matches pages to dimensions by position.
  LocalStoreAnalyticsPayloads regionPages;
  LocalStoreAnalyticsSyncRequest regionRequest = safetchRequest("buyer_distribution", currentStart, currentEnd);
  for (const SafetchRegion& region : regions) {
    if (const SafetchValue* page = safetchSection(result, region.section)) {
      // Page and dimension must be added together. If "region_uv" is missing, the pages are those
      // of "region_imps" and "region_bus" and the dimensions are comp_imps_cnt and total_bus_cnt,
      // still in step; a fixed dimension list would label the second page shop_uv.
      regionPages.push_back(*page);
      regionRequest.AdvisorRegionDimensions.emplace_back(region.dimension);
    }
  }
  if (!regionPages.empty()) {
    if (auto done = safetchAppend(rows, normalizeLocalStoreAnalyticsBuyerRows(regionPages, regionRequest)); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  if (const SafetchValue* orders = safetchSection(result, "orders")) {
    if (auto done = safetchAppend(rows, normalizeLocalStoreAnalyticsTradeRows({*orders})); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  // The conversation list is a snapshot taken at the end of the window.
  if (const SafetchValue* im = safetchSection(result, "im")) {
    if (auto done = safetchAppend(rows, normalizeLocalStoreAnalyticsCommunicationSummaryRows(
                                            {*im}, safetchRequest("communication_summary", currentEnd, currentEnd)));
        !done) {
      return std::unexpected(std::move(done.error()));
    }
  }

  // Must stay a named local that outlives the loop below, because the map holds pointers to its
  // datasets.
  const LocalStoreAnalyticsDatasetCatalog catalog = localStoreAnalyticsCatalog();
  std::map<std::string, const LocalStoreAnalyticsCatalogDataset*, std::less<>> byID;
  for (const auto& dataset : catalog.Datasets) byID.emplace(dataset.ID, &dataset);
  for (auto& [id, datasetRows] : rows) {
    const auto found = byID.find(id);
    // An id without a catalog entry has no business keys to reduce by, so it is an error and the
    // rows are not passed on unreduced.
    if (found == byID.end()) {
      return std::unexpected(invalidLocalStoreAnalyticsRequirement(
          "fetch-all-data translator produced unknown dataset " + strutil::Quote(id), "translation_catalog_missing"));
    }
    // Runs only after all sections are in, so that rows from the current and the comparison
    // sections meet under the same keys. The reduced list replaces the old one in place, which
    // leaves the map's iteration valid.
    auto unique = uniqueLocalStoreAnalyticsBundleRows(datasetRows, found->second->BusinessKeys);
    if (!unique) return std::unexpected(std::move(unique.error()));
    datasetRows = std::move(*unique);
  }
  return rows;
}

}  // namespace sellbox::storeengine
