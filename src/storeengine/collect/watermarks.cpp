// How far a dataset's collected data really reaches: the observed watermark read from its stored raw pages (never
// from the request), the dates a page offers for import, and the check that a time series reaches its window's end.
// Everything only reads and all dates are "YYYY-MM-DD" texts; a snapshot is complete when each of its pages is and
// is dated by its metricDate alone.
#include "storeengine/collect/watermarks.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "storeengine/reasons.hpp"
#include "storeengine/shared/ads_report_rows.hpp"
#include "storeengine/catalog/capabilities.hpp"
#include "storeengine/shared/collect_manifest_verify.hpp"
#include "storeengine/collect/finalisation.hpp"
#include "storeengine/shared/readers.hpp"
#include "storeengine/shared/recognisers.hpp"
#include "storeengine/plans/requirement.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using Fail = std::unexpected<errors::Error>;
using jsonstrict::Value;

// The subject is the dataset id in some calls and the file's adapter name in others, so only the
// subreason reliably tells which check failed.
errors::Error wmShape(std::string_view subject, std::string_view subreason) {
  return invalidLocalStoreAnalyticsSourceShapeWithHint(subject, subreason, "");
}

// Advice is attached only when the caller passes some, so an error without actions carries no
// empty action list.
errors::Error wmCompleteness(std::string message, std::string subreason, std::vector<std::string> actions = {}) {
  errors::Options options{errors::WithReason(reasons::kSourceCompletenessInvalid), errors::WithSubreason(std::move(subreason))};
  if (!actions.empty()) options.push_back(errors::WithActions(std::move(actions)));
  return errors::NewValidation(std::move(message), options);
}

errors::Error wmMissing(std::string_view dataset) {
  return wmCompleteness("dataset \"" + std::string(dataset) + "\" artifacts did not contain an observed watermark",
                        "observed_watermark_missing");
}

// A dataset without a capability entry counts as strict, because the found flag is tested before
// the capability is read.
bool wmTolerant(std::string_view dataset) {
  auto [capability, found] = localStoreAnalyticsCapability(dataset);
  return found && capability.ToleratePartial;
}

// Sorting has to come first, since std::unique drops only equal neighbours: 03, 02, 03 becomes 02,
// 03, 03 and then 02, 03.
void wmSortUnique(std::vector<std::string>& dates) {
  std::sort(dates.begin(), dates.end());
  dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
}

// Resolving and reading errors go back unchanged, while a decode error is wrapped with the path as
// the manifest gives it, so the bad source can be found.
std::expected<Value, errors::Error> wmReadSourcePath(const LocalStoreAnalyticsWorkspace& workspace,
                                                     const std::string& path) {
  auto resolved = workspace.resolveRelative(path, "observed watermark source", PathPresence::Required);
  if (!resolved) return Fail(resolved.error());
  auto bytes = readLocalStoreAnalyticsWorkspaceFile(workspace, resolved->Absolute, "observed watermark source");
  if (!bytes) return Fail(bytes.error());
  auto decoded = jsonstrict::Decode(*bytes);
  if (!decoded) {
    return Fail(errors::New("parse observed watermark source \"" + path + "\": " + decoded.error().message));
  }
  return std::move(*decoded);
}

// Keeps the newest date per dimensionType and returns the newest of those. Strict datasets need a
// date for each of three fixed dimensions; tolerant ones take whatever arrived and may succeed
// with an empty text, which a caller must read as "no watermark" and not as a date.
std::expected<std::string, errors::Error> wmBuyerRegion(const LocalStoreAnalyticsWorkspace& workspace,
                                                        const LocalStoreAnalyticsDatasetManifest& dataset) {
  const bool tolerant = wmTolerant(dataset.Dataset);
  std::map<std::string, std::string, std::less<>> latest;
  for (const auto& file : dataset.Files) {
    // A file that is not importable neither adds a date nor causes a failure, and its payload is
    // not read.
    if (!file.Importable) continue;
    const std::string dimension = strutil::Trim(localStoreAnalyticsIDString(jsonstrict::Member(file.Lineage, "dimensionType")));
    auto payload = readLocalStoreAnalyticsArtifactPayload(workspace, file);
    if (!payload) return Fail(payload.error());
    auto scan = localStoreAnalyticsScanBuyerRegionDates(*payload, dimension);
    // A recognised, valid page without dates of its own borrows the end date from its lineage. If
    // the lineage has none either, the list stays empty and the page fails below, even for a
    // tolerant dataset.
    if (scan.found && scan.valid && scan.dates.empty()) {
      if (std::string end = localStoreAnalyticsRegionLineageEndDate(file.Lineage); !end.empty()) {
        scan.dates.push_back(std::move(end));
      }
    }
    if (scan.found && scan.valid && !scan.dates.empty()) {
      // The map creates an empty text for a new dimension, and that sorts before any date, so the
      // first date wins without a special case. Taking back() counts on the scan listing its
      // latest date last.
      std::string& last = latest[dimension];
      last = std::max(last, scan.dates.back());
      continue;
    }
    // Tolerance covers only a page in which the scan found nothing. One that was found but is
    // invalid or undated is still an error.
    if (tolerant && !scan.found) continue;
    return Fail(wmShape(file.AdapterName, "buyer_region_rows_incomplete"));
  }
  std::string observed;
  if (tolerant) {
    for (const auto& [dimension, date] : latest) observed = std::max(observed, date);
    return observed;
  }
  // Each dimension must have a date before the maximum counts. With 2024-05-03 for comp_imps_cnt
  // and shop_uv but nothing for total_bus_cnt the call fails; once that has 2024-05-02, the result
  // is 2024-05-03.
  for (std::string_view dimension : {"comp_imps_cnt", "shop_uv", "total_bus_cnt"}) {
    auto it = latest.find(dimension);
    if (it == latest.end() || it->second.empty()) {
      return Fail(wmShape("buyer_distribution", "dimension_watermark_missing"));
    }
    observed = std::max(observed, it->second);
  }
  return observed;
}

// Serves two datasets that differ only in the row check and its subreason. Each importable file
// must pass that check before its dates are pooled, and the latest pooled date is the result.
std::expected<std::string, errors::Error> wmFlowOrProduct(const LocalStoreAnalyticsWorkspace& workspace,
                                                          const LocalStoreAnalyticsDatasetManifest& dataset) {
  const bool tolerant = wmTolerant(dataset.Dataset);
  const bool toProducts = dataset.Dataset == "traffic_to_products";
  std::vector<std::string> dates;
  for (const auto& file : dataset.Files) {
    if (!file.Importable) continue;
    auto payload = readLocalStoreAnalyticsArtifactPayload(workspace, file);
    if (!payload) return Fail(payload.error());
    bool holds = false;
    if (toProducts) {
      holds = localStoreAnalyticsHasToProductRows(*payload);
    } else {
      const Value* params = jsonstrict::Member(file.Lineage, "params");
      // Missing params are replaced by an empty object, so the row check always gets a value to
      // compare the payload with.
      holds = localStoreAnalyticsHasFlowProfileRows(*payload, params != nullptr ? *params : Value::object());
    }
    if (!holds) {
      // The row check runs first, so a tolerant dataset skips a page only when it has no usable
      // rows and is also recognised as an empty dimension. Any other page without rows fails the
      // whole dataset.
      if (tolerant && localStoreAnalyticsBuyerRegionEmptyDimensionPayload(*payload)) continue;
      return Fail(wmShape(file.AdapterName, toProducts ? "to_product_rows_incomplete" : "flow_profile_rows_incomplete"));
    }
    // A page that passed the row check may still yield no date. It then adds nothing, and the call
    // reports a missing watermark only if no page gave one.
    auto found = localStoreAnalyticsGenericImportDates(*payload, localStoreAnalyticsRegionLineageEndDate(file.Lineage));
    dates.insert(dates.end(), found.begin(), found.end());
  }
  // This must precede max_element, which returns the end iterator for an empty list and could not
  // be dereferenced. A tolerant dataset gets an empty text instead of an error.
  if (dates.empty()) {
    if (tolerant) return std::string{};
    return Fail(wmMissing(dataset.Dataset));
  }
  return *std::max_element(dates.begin(), dates.end());
}

// One undated row fails the whole list, so a gap cannot hide behind dated neighbours. Order and
// duplicates are kept, and no rows give an empty list, which the caller has to refuse itself.
std::expected<std::vector<std::string>, errors::Error> wmRecordDates(std::string_view dataset,
                                                                     const std::vector<Value>& rows) {
  std::vector<std::string> dates;
  for (const auto& row : rows) {
    auto date = localStoreAnalyticsRecordDate(row);
    if (!date) return Fail(wmShape(dataset, "import_row_date_missing"));
    dates.push_back(std::move(*date));
  }
  return dates;
}

}  // namespace

// Tries endDate, metricDate and date on the lineage itself, then the same keys inside params, and
// returns the first that reads as a date. Unusable values are passed over, and an empty text means
// none was usable.
std::string localStoreAnalyticsRegionLineageEndDate(const Value& lineage) {
  std::vector<const Value*> candidates;
  for (std::string_view key : {"endDate", "metricDate", "date"}) candidates.push_back(jsonstrict::Member(lineage, key));
  if (const Value* params = jsonstrict::Member(lineage, "params"); params != nullptr && params->is_object()) {
    for (std::string_view key : {"endDate", "metricDate", "date"}) candidates.push_back(jsonstrict::Member(*params, key));
  }
  for (const Value* candidate : candidates) {
    std::string text = strutil::Trim(localStoreAnalyticsIDString(candidate));
    // Cutting to ten characters lets a timestamp serve as a date: "2024-05-03 23:59:59" becomes
    // "2024-05-03". Shorter texts are left alone and fail the date check.
    if (text.size() > 10) text.resize(10);
    if (localStoreAnalyticsIsDate(text)) return text;
  }
  return {};
}

// The first path that exists decides, even if its value yields no rows; later paths are not tried
// as a fallback.
LocalStoreAnalyticsRowList localStoreAnalyticsTradeRows(const Value& payload) {
  for (std::string_view path : {"data.tradeList", "tradeList", "data.trades", "trades"}) {
    if (const Value* found = localStoreAnalyticsPathValue(payload, path); found != nullptr) {
      return localStoreAnalyticsTopLevelRows(*found);
    }
  }
  return {};
}

// Rows without a readable date are skipped here, whereas wmRecordDates fails on them. The result
// is ascending and free of duplicates, and may be empty.
std::vector<std::string> localStoreAnalyticsGenericImportDates(const Value& payload, std::string_view lineageEndDate) {
  std::vector<std::string> dates;
  for (const auto& row : localStoreAnalyticsGenericDatedLeafRows(payload, lineageEndDate)) {
    if (auto date = localStoreAnalyticsRecordDate(row)) dates.push_back(std::move(*date));
  }
  wmSortUnique(dates);
  return dates;
}

// Each named dataset has its own shape check, which runs before its dates are trusted. On success
// the list is ascending and never empty, though a date may appear more than once.
std::expected<std::vector<std::string>, errors::Error> localStoreAnalyticsValidatedImportDates(std::string_view dataset,
                                                                                               const Value& payload) {
  std::vector<std::string> dates;
  if (dataset == "store_overview") {
    auto rows = localStoreAnalyticsAdvisorRows(payload, {"STORE_DATA_OVERVIEW"}, localStoreAnalyticsStoreOverviewCandidate);
    if (!rows.ok || !localStoreAnalyticsHasStoreOverviewRow(payload)) {
      return Fail(wmShape(dataset, "store_overview_metrics_incomplete"));
    }
    auto found = wmRecordDates(dataset, rows.rows);
    if (!found) return Fail(found.error());
    dates = std::move(*found);
  } else if (dataset == "visitor_detail") {
    auto rows = localStoreAnalyticsVisitorRows(payload);
    if (rows.empty()) return Fail(wmShape(dataset, "visitor_detail_rows_incomplete"));
    auto found = wmRecordDates(dataset, rows);
    if (!found) return Fail(found.error());
    dates = std::move(*found);
  } else if (dataset == "traffic_channel") {
    if (!localStoreAnalyticsHasTrafficRows(payload)) return Fail(wmShape(dataset, "traffic_rows_incomplete"));
    auto found = wmRecordDates(dataset, localStoreAnalyticsTrafficDatedRows(payload).rows);
    if (!found) return Fail(found.error());
    dates = std::move(*found);
  } else if (dataset == "traffic_flow") {
    if (!localStoreAnalyticsHasFlowRows(payload)) return Fail(wmShape(dataset, "flow_rows_incomplete"));
    // No lineage end date is available at this point, so an empty one is passed and the dates have
    // to come from the payload.
    dates = localStoreAnalyticsGenericImportDates(payload, "");
  } else if (dataset == "account_performance") {
    if (!localStoreAnalyticsHasAccountSummaryRows(payload)) {
      return Fail(wmShape(dataset, "account_summary_rows_incomplete"));
    }
    dates = localStoreAnalyticsGenericImportDates(payload, "");
  } else if (dataset == "product_performance") {
    if (!localStoreAnalyticsAdvisorProductRowsComplete(payload)) return Fail(wmShape(dataset, "product_rows_incomplete"));
    // The date comes from the payload's top level, not from its product rows. A payload that is
    // not an object gives none and ends in the missing watermark error below.
    if (payload.is_object()) {
      if (auto date = localStoreAnalyticsRecordDate(payload)) dates.push_back(std::move(*date));
    }
  } else if (dataset == "ad_performance" || dataset == "ad_region_performance") {
    const bool recognised = localStoreAnalyticsHasAdsRows(payload) ||
                            (dataset == "ad_region_performance" && localStoreAnalyticsAdsRegionReportRecognized(payload));
    if (!recognised) return Fail(wmShape(dataset, "ads_rows_incomplete"));
    // An answer wrapped as {"success": true, "data": ...} is opened to its data. Without a boolean
    // true or a data member, the payload itself is searched for rows.
    const Value* answer = &payload;
    if (payload.is_object()) {
      const Value* success = jsonstrict::Member(payload, "success");
      const Value* data = jsonstrict::Member(payload, "data");
      if (success != nullptr && success->is_boolean() && success->get<bool>() && data != nullptr) answer = data;
    }
    for (const auto& row : localStoreAnalyticsAdsDataRows(*answer)) {
      if (!row.is_object()) return Fail(wmShape(dataset, "ads_rows_incomplete"));
      auto date = localStoreAnalyticsAdsMetricDate(row);
      if (!date) return Fail(wmShape(dataset, "ads_row_date_missing"));
      dates.push_back(std::move(*date));
    }
  } else {
    dates = localStoreAnalyticsObservedDates(payload);
  }
  // Shared end for the branches that gathered nothing, such as an ads report that was recognised
  // but holds no rows.
  if (dates.empty()) return Fail(wmShape(dataset, "validated_observed_watermark_missing"));
  std::sort(dates.begin(), dates.end());
  return dates;
}

// Picks the way to date a dataset by its id: from the window's end, from its files, from the
// diagnostic check, from the summary, or by reading each source path. The special cases return
// early, so the loop sees only what is left.
std::expected<std::string, errors::Error> observedLocalStoreAnalyticsDatasetWatermark(
    const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsDatasetManifest& dataset,
    const LocalStoreAnalyticsArtifactSummary* summary) {
  const std::string& id = dataset.Dataset;
  const std::string& end = dataset.EffectiveFetchWindow.EndDate;
  // These two are dated by the end of the effective fetch window, without opening a source; a
  // blank end is refused.
  if (id == "trade_orders" || id == "communication_summary") {
    if (strutil::Trim(end).empty()) return Fail(wmShape(id, "snapshot_date_missing"));
    return end;
  }
  if (id == "buyer_distribution") return wmBuyerRegion(workspace, dataset);
  if (id == "traffic_flow_profile" || id == "traffic_to_products") return wmFlowOrProduct(workspace, dataset);
  if (id == "service_diagnostics") {
    auto dates = validateLocalStoreAnalyticsDiagnosticSourceCoverage(workspace, dataset);
    if (!dates) return Fail(dates.error());
    // Relies on the coverage check returning at least one date, with the latest last.
    return dates->back();
  }
  // The shortcut needs a summary marked as a snapshot and exactly one source path. Otherwise
  // product_performance goes through the loop below, where its pages are opened and checked.
  if (id == "product_performance" && summary != nullptr && summary->ProductSnapshot &&
      dataset.SourcePaths.size() == 1) {
    // The snapshot is complete when each of its pages is (its other members
    // hold no rows), and it is dated by its metricDate alone.
    if (!summary->ProductRowsComplete) return Fail(wmShape(id, "product_rows_incomplete"));
    // Wrapping the date in a one-member object puts it through the same date reading as a page's
    // own metricDate.
    auto date = localStoreAnalyticsRecordDate(Value{{"metricDate", summary->MetricDate}});
    if (!date) return Fail(wmShape(id, "validated_observed_watermark_missing"));
    return std::move(*date);
  }
  std::vector<std::string> gathered;
  for (const auto& path : dataset.SourcePaths) {
    auto payload = wmReadSourcePath(workspace, path);
    if (!payload) return Fail(payload.error());
    // These pages are checked for their metrics but add no dates; after all have passed, the
    // window's end becomes the watermark.
    if (id == "store_period_summary") {
      if (!localStoreAnalyticsHasPeriodSummaryMetrics(*payload)) {
        return Fail(wmShape("shop_summary_period", "shop_summary_period_shape_invalid"));
      }
      continue;
    }
    auto dates = localStoreAnalyticsValidatedImportDates(id, *payload);
    if (!dates) return Fail(dates.error());
    gathered.insert(gathered.end(), dates->begin(), dates->end());
  }
  if (id == "store_period_summary") {
    if (strutil::Trim(end).empty()) return Fail(wmMissing(id));
    return end;
  }
  // Each page that passes the loop adds at least one date, so an empty list here means the dataset
  // had no source paths.
  if (gathered.empty()) return Fail(wmMissing(id));
  return *std::max_element(gathered.begin(), gathered.end());
}

// Compares the watermark with the window's end for time series only; any other data shape passes,
// even without a watermark. The watermark is checked first, so its error is the one reported when
// both dates are bad.
std::expected<void, errors::Error> validateLocalStoreAnalyticsObservedCoverageEnd(
    std::string_view dataShape, const std::optional<LocalStoreAnalyticsWatermark>& watermark,
    std::string_view windowEnd) {
  if (dataShape != "time_series") return {};
  // An absent watermark and a blank one are treated alike, which also catches the empty text that
  // a tolerant dataset may return.
  const std::string value = watermark ? strutil::Trim(watermark->Value) : std::string{};
  if (value.empty()) {
    return Fail(wmCompleteness("time-series dataset did not expose an observed coverage watermark",
                               "observed_watermark_missing"));
  }
  if (!localStoreAnalyticsIsDate(value)) {
    return Fail(wmCompleteness("time-series dataset returned an invalid observed coverage watermark",
                               "observed_watermark_invalid"));
  }
  const std::string end = strutil::Trim(windowEnd);
  if (!localStoreAnalyticsIsDate(end)) {
    return Fail(invalidLocalStoreAnalyticsRequirement("effective fetch window end is invalid", "prepare_window_invalid"));
  }
  // Text order equals date order only for the fixed YYYY-MM-DD form, so both values are checked
  // before this line. With the end at 2024-05-03, a watermark of 2024-05-02 fails, while
  // 2024-05-03 or later passes.
  if (value < end) {
    return Fail(wmCompleteness(
        "time-series source is complete only through " + value + ", before requested end " + end,
        "observed_watermark_before_window_end",
        {"Stop this request and report the observed complete date. Do not alter the frozen plan or silently shorten "
         "the user's window; retry the same request after the upstream delay."}));
  }
  return {};
}

}  // namespace sellbox::storeengine
