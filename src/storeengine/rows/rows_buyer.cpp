/*
 * Turns fetched pages of buyer counts by region into one keyed list of rows: facts per date,
 * dimension and region, plus a coverage row per page that records how much came back and for which
 * dates. Page i is read under the i-th requested dimension, first as a dated page and, if that
 * reading is not ok, by a recursive walk through its JSON. Facts and coverage build their keys
 * with the same hash, and a final merge folds rows whose keys match. A page with no rows must
 * state its success explicitly, or the call returns an error instead of rows.
 */
#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "jsonstrict/values.hpp"
#include "storeengine/shared/readers.hpp"
#include "storeengine/shared/recognisers.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/shared/row_finders.hpp"
#include "storeengine/bundle/row_normalisers.hpp"
#include "output/files.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using SabuyerValue = jsonstrict::Value;

// Depth-first search that appends matches to out in walk order. An object that passes as a row
// ends its branch, so rows nested inside it are not collected.
void sabuyerWalk(const SabuyerValue& value, std::string_view dimension, std::string_view defaultDate,
                 std::vector<SabuyerValue>& out) {
  if (value.is_array()) {
    for (const SabuyerValue& item : value) sabuyerWalk(item, dimension, defaultDate, out);
    return;
  }
  if (value.is_string()) {
    std::string_view text = strutil::TrimView(value.get_ref<const std::string&>());
    // Only text that opens like a JSON object or list is decoded; other strings end here.
    if (!text.starts_with('{') && !text.starts_with('[')) return;
    // Rows inside JSON text carry ordinary doubles, as every row finder reads them.
    jsonstrict::DecodeOptions options;
    options.numbers = jsonstrict::NumberMode::Native;
    auto decoded = jsonstrict::Decode(text, options);
    // Text that fails to decode adds nothing, and the walk goes on with its siblings.
    if (decoded) sabuyerWalk(*decoded, dimension, defaultDate, out);
    return;
  }
  if (!value.is_object()) return;
  if (localStoreAnalyticsBuyerRegionRowValid(value, dimension)) {
    SabuyerValue row = jsonstrict::cloneJSONMap(value);
    // The default date is written to the copy, and only when the row has no date of its own.
    if (!localStoreAnalyticsRecordDate(row) && !defaultDate.empty()) row["statDate"] = std::string(defaultDate);
    out.push_back(std::move(row));
    return;
  }
  // Date-named members pass no date down: undated rows take the default.
  for (const std::string& name : jsonstrict::SortedKeys(value)) {
    sabuyerWalk(value.at(name), dimension, defaultDate, out);
  }
}

std::string sabuyerDayAfter(std::string_view date) { return localStoreAnalyticsInclusiveEndToExclusive(date); }

struct SabuyerWindow {
  std::string start;         // start_date, else end_date
  std::string endExclusive;  // the day after end_date, "" when no date
};

SabuyerWindow sabuyerWindow(const LocalStoreAnalyticsSyncRequest& request) {
  const auto& window = request.EffectiveFetchWindow;
  SabuyerWindow out;
  // A missing or blank start falls back on the end, so an end of 2024-05-07 alone gives a window
  // from 2024-05-07 up to, not including, 2024-05-08.
  out.start = window.StartDate && !strutil::Blank(*window.StartDate) ? strutil::Trim(*window.StartDate)
                                                                     : strutil::Trim(window.EndDate);
  out.endExclusive = localStoreAnalyticsInclusiveEndToExclusive(window.EndDate);
  return out;
}

SabuyerValue sabuyerFact(const SabuyerValue& source, const SabuyerWindow& window, const std::string& date,
                         const std::string& dimension, const std::string& region, double value) {
  SabuyerValue row = SabuyerValue::object();
  // The key holds the row's own date, not the window, so one region on two days of the same window
  // stays two rows.
  row["row_key"] = localStoreAnalyticsBuyerRowKey({"fact", date, dimension, region});
  row["record_type"] = "fact";
  row["metric_date"] = date;
  // Each blank end of the window is filled separately from the row's date, which without a window
  // gives a period of one day.
  row["period_start"] = strutil::Blank(window.start) ? date : window.start;
  row["period_end_exclusive"] = strutil::Blank(window.endExclusive) ? sabuyerDayAfter(date) : window.endExclusive;
  row["dimension"] = dimension;
  row["region"] = region;
  row["buyer_count"] = localStoreAnalyticsOptionalNumber(value);
  row["value_rate"] = localStoreAnalyticsRateColumn(
      localStoreAnalyticsFirstPresent(source, {"countryUvRate", "valueRate", "metricRate", "ratio", "rate"}));
  row["rank_no"] =
      localStoreAnalyticsBundleNumber(localStoreAnalyticsFirstPresent(source, {"rank", "rankNo", "ranking"}));
  return row;
}

SabuyerValue sabuyerCoverage(const SabuyerWindow& window, const std::set<std::string>& dates,
                             const std::string& dimension, std::size_t returned) {
  std::string start = window.start;
  std::string end = window.endExclusive;
  SabuyerValue observedStart = nullptr;
  SabuyerValue observedEnd = nullptr;
  // The set sorts dates as text, which for year-month-day is calendar order, so its two ends are
  // the first and last dates seen.
  if (!dates.empty()) {
    observedStart = *dates.begin();
    observedEnd = sabuyerDayAfter(*dates.rbegin());
    if (strutil::Blank(start)) start = *dates.begin();
    if (strutil::Blank(end)) end = sabuyerDayAfter(*dates.rbegin());
  }
  SabuyerValue row = SabuyerValue::object();
  // Start and end enter the key after the fallbacks above, so pages without a window but with
  // different dates keep separate coverage rows.
  row["row_key"] = localStoreAnalyticsBuyerRowKey({"coverage", start, end, dimension});
  row["record_type"] = "coverage";
  row["metric_date"] = start;
  row["period_start"] = start;
  row["period_end_exclusive"] = end;
  row["dimension"] = dimension;
  row["source_state"] = returned > 0 ? "ready" : "ready_empty";
  row["returned_rows"] = static_cast<std::int64_t>(returned);
  row["observed_start"] = std::move(observedStart);
  row["observed_end_exclusive"] = std::move(observedEnd);
  return row;
}

// Only a boolean true counts; the text "true" or a missing member does not.
bool sabuyerExplicitSuccess(const SabuyerValue& page) {
  const SabuyerValue* success = jsonstrict::Member(page, "success");
  return success != nullptr && success->is_boolean() && success->get<bool>();
}

}  // namespace

// The NUL between parts keeps {"ab", "c"} and {"a", "bc"} from hashing alike. Changing the
// separator, the part order or the cut changes the keys.
std::string localStoreAnalyticsBuyerRowKey(const std::vector<std::string>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined.push_back('\0');
    joined += parts[i];
  }
  // The first 16 bytes of the digest.
  return strutil::SHA256Hex(joined).substr(0, 32);
}

std::vector<SabuyerValue> localStoreAnalyticsBuyerRegionRows(const SabuyerValue& page, std::string_view dimension,
                                                             std::string_view defaultDate) {
  std::vector<SabuyerValue> out;
  sabuyerWalk(page, dimension, defaultDate, out);
  return out;
}

LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsBuyerRows(const LocalStoreAnalyticsPayloads& payloads,
                                                                    const LocalStoreAnalyticsSyncRequest& request) {
  const SabuyerWindow window = sabuyerWindow(request);
  const std::string defaultDate = strutil::Trim(request.EffectiveFetchWindow.EndDate);
  std::vector<SabuyerValue> rows;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const SabuyerValue& page = payloads[i];
    // Pages beyond the dimension list get an empty dimension and so yield coverage but no facts.
    const std::string dimension =
        i < request.AdvisorRegionDimensions.size() ? request.AdvisorRegionDimensions[i] : std::string();
    LocalStoreAnalyticsRowList dated = localStoreAnalyticsTrafficDatedRows(page);
    // The walk runs only when the dated reading is not ok; a dated page that is ok but empty stays
    // empty.
    std::vector<SabuyerValue> found =
        dated.ok ? std::move(dated.rows) : localStoreAnalyticsBuyerRegionRows(page, dimension, defaultDate);
    if (found.empty() && !sabuyerExplicitSuccess(page)) {
      return std::unexpected(invalidLocalStoreAnalyticsRequirement(
          fmt::format("buyer distribution dimension {} returned no rows without an explicit successful source "
                      "envelope",
                      strutil::Quote(dimension)),
          "prepare_buyer_dimension_unavailable"));
    }
    std::set<std::string> dates;
    for (const SabuyerValue& source : found) {
      std::optional<std::string> date = localStoreAnalyticsRecordDate(source);
      // Dates are noted before unusable rows are skipped, so those rows still widen the observed
      // span.
      if (date) dates.insert(*date);
      const std::string region = localStoreAnalyticsBuyerRegionName(source);
      const std::optional<double> value = localStoreAnalyticsBuyerRegionValue(source, dimension);
      // Rows without a region, a value, a dimension or a date only count.
      if (region.empty() || !value || dimension.empty() || !date) continue;
      rows.push_back(sabuyerFact(source, window, *date, dimension, region, *value));
    }
    // Counts the rows found, not the facts kept, so a page can be ready without a single fact.
    rows.push_back(sabuyerCoverage(window, dates, dimension, found.size()));
  }
  auto merged = mergeLocalStoreAnalyticsRowsByBusinessKeys(rows, {"row_key"});
  if (!merged) return std::unexpected(std::move(merged.error()));
  LocalStoreAnalyticsNormalizedRows out;
  out.emplace("buyer_distribution", std::move(*merged));
  return out;
}

}  // namespace sellbox::storeengine
