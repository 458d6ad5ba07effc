// Builds the local-store-analytics import bundle from a fetch-all run: each parity table's rows, filtered to its
// requirement's coverage window, with the hash of the legacy source sections it came from, then bundle.json and
// validation.json. A run's rows go to a directory of its own, so one failing halfway leaves the published bundle
// as it was; an empty table proves nothing about its window and is left out, reported missing.
#include "app/businessdata/report/parity_bundle.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/businessdata/files.hpp"
#include "app/businessdata/group_cmd.hpp"
#include "app/businessdata/report/report_plan.hpp"
#include "storeengine/atomic_files.hpp"
#include "storeengine/bundle/bundle.hpp"
#include "storeengine/bundle/bundle_build.hpp"
#include "storeengine/catalog/catalog.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/workspace.hpp"
#include "output/files.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::businessdata {

namespace {

namespace engine = storeengine;
using BdpbValue = jsonstrict::Value;
using BdpbRows = std::vector<jsonstrict::Value>;

// Returns std::unexpected instead of a full std::expected, so one helper serves functions whose
// success types differ: a date, a segment or a whole bundle outcome.
std::unexpected<errors::Error> bdpbFail(std::string message, std::string subreason) {
  return std::unexpected(invalidBusinessDataParameter(std::move(message), std::move(subreason)));
}

// The partition value as text: strings trimmed, numbers as written, anything
// else in its compact JSON form (which never reads as a date).
std::string bdpbPartitionText(const BdpbValue& row, const std::string& field) {
  // A missing field and a JSON null both give empty text. bdpbPartitionDate then rejects it as an
  // invalid date, so such a row fails the build instead of being dropped silently.
  const BdpbValue* value = jsonstrict::Member(row, field);
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return strutil::Trim(value->get_ref<const std::string&>());
  if (jsonstrict::IsNumber(*value)) return jsonstrict::NumberText(*value);
  return strutil::Trim(jsonstrict::Encode(*value));
}

// Returns the trimmed text, not a parsed date. Callers compare these strings directly, which works
// because YYYY-MM-DD sorts as text in calendar order.
std::expected<std::string, errors::Error> bdpbPartitionDate(const BdpbValue& row,
                                                            const engine::LocalStoreAnalyticsCatalogDataset& dataset) {
  std::string text = bdpbPartitionText(row, dataset.PartitionField);
  if (!strutil::ParseISODate(text)) {
    return bdpbFail(fmt::format("dataset {} row has invalid {}", strutil::Quote(dataset.ID), dataset.PartitionField),
                    "translation_partition_invalid");
  }
  return text;
}

// Moves a date by whole days, in either direction: "2024-03-01" with -1 gives "2024-02-29". Text
// that is no date gives nullopt, and each caller decides whether that is an error.
std::optional<std::string> bdpbShiftDay(std::string_view date, std::int64_t days) {
  const auto parsed = strutil::ParseISODate(date);
  if (!parsed) return std::nullopt;
  return engine::formatLocalStoreAnalyticsDate(engine::addLocalStoreAnalyticsDays(*parsed, days));
}

// The inclusive end for display: one day before, or the text itself when it
// is no date.
std::string bdpbInclusiveEnd(const std::string& endExclusive) {
  // Windows here are half-open, but the bundle reports an inclusive end: an exclusive end of
  // "2024-04-01" is shown as "2024-03-31".
  return bdpbShiftDay(endExclusive, -1).value_or(endExclusive);
}

BdpbValue bdpbTextList(const std::vector<std::string>& values) {
  BdpbValue out = BdpbValue::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

}  // namespace

const std::map<std::string, std::vector<std::string>, std::less<>>& fetchAllLegacySections() {
  // Tables may share sections: both store tables list the same two, so their source hashes are
  // equal within a run. The function-local static is initialised once, and the returned reference
  // stays valid for the program's life.
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"store_overview", {"advisor", "advisor_week_prev"}},
      {"store_period_summary", {"advisor", "advisor_week_prev"}},
      {"account_performance", {"account_summary"}},
      {"ad_performance", {"ads", "ads_report_sql"}},
      {"traffic_channels", {"channel_cur", "channel_prev"}},
      {"buyer_distribution", {"region_imps", "region_uv", "region_bus"}},
      {"trade_orders", {"orders"}},
      {"trade_order_items", {"orders"}},
      {"communication_summary", {"member", "im"}},
  };
  return table;
}

const std::vector<std::string>& fetchAllRunSections() {
  // Wider than the union of the table lists above: advisor_week_cur feeds no table there, so a
  // change in that section alone alters the run id but no table's source hash. Adding or removing
  // a name changes the run id for any answer that contains that section.
  static const std::vector<std::string> sections = {
      "advisor",     "orders",       "member",     "ads",       "advisor_week_cur", "advisor_week_prev",
      "channel_cur", "channel_prev", "region_imps", "region_uv", "region_bus",       "account_summary",
      "ads_report_sql", "im"};
  return sections;
}

std::expected<std::string, errors::Error> hashBusinessDataFetchAllSources(const jsonstrict::Value& sourceResults,
                                                                          const std::vector<std::string>& sections) {
  BdpbValue selected = BdpbValue::object();
  for (const auto& name : sections) {
    // An absent section is skipped instead of being stored as null, so a section missing from the
    // answer and one present with a null value give different hashes.
    if (const BdpbValue* value = jsonstrict::Member(sourceResults, name)) selected[name] = *value;
  }
  auto text = engine::localStoreAnalyticsCompactJSON(selected);
  if (!text) return std::unexpected(text.error());
  return strutil::SHA256Hex(*text);
}

std::expected<std::vector<jsonstrict::Value>, errors::Error> filterLocalStoreAnalyticsBundleRowsToCoverage(
    const std::vector<jsonstrict::Value>& rows, const engine::LocalStoreAnalyticsCoverageRequirement& requirement,
    const engine::LocalStoreAnalyticsCatalogDataset& dataset) {
  // These tables return before any date is read, so a bad partition value in a replace_snapshot
  // table is not caught here but later, in fetchAllCoverageSegment.
  if (dataset.PartitionField.empty() || dataset.ApplyMode == "replace_snapshot") return rows;
  BdpbRows kept;
  for (const auto& row : rows) {
    auto date = bdpbPartitionDate(row, dataset);
    if (!date) return std::unexpected(date.error());
    // The start day is kept and the end day dropped. For a window from 2024-03-01 to 2024-03-08, a
    // row of 03-01 stays, 03-07 stays and 03-08 goes.
    if (*date < requirement.Start || *date >= requirement.EndExclusive) continue;
    kept.push_back(row);
  }
  return kept;
}

std::expected<FetchAllSegmentBounds, errors::Error> fetchAllCoverageSegment(
    const engine::LocalStoreAnalyticsCoverageRequirement& requirement, const std::vector<jsonstrict::Value>& rows,
    const engine::LocalStoreAnalyticsCatalogDataset& dataset) {
  FetchAllSegmentBounds bounds;
  bounds.Start = requirement.Start;
  bounds.EndExclusive = requirement.EndExclusive;
  // A point table with another apply mode has already been filtered to the window, so its rows
  // cannot widen the bounds in this build. The widening matters for replace_snapshot tables, whose
  // rows arrive unfiltered.
  const bool snapshot =
      (dataset.TimeGrain == "point" || dataset.ApplyMode == "replace_snapshot") && !dataset.PartitionField.empty();
  if (snapshot && !rows.empty()) {
    std::string latest;
    for (const auto& row : rows) {
      auto date = bdpbPartitionDate(row, dataset);
      if (!date) return std::unexpected(date.error());
      // A date that parsed always has a next day.
      const std::string next = bdpbShiftDay(*date, 1).value_or(*date);
      // Bounds can grow but never shrink below the requested window. With a request of 2024-03-01
      // to 2024-03-02 and rows of 02-27 and 03-05, the segment becomes 02-27 to 03-06 and the
      // watermark 03-05.
      bounds.Start = std::min(bounds.Start, *date);
      bounds.EndExclusive = std::max(bounds.EndExclusive, next);
      latest = std::max(latest, *date);
    }
    // Only the newest row counts: older rows are accepted as long as one lies on or after the
    // requested start. Without this check an outdated snapshot would be recorded as covering the
    // requested point.
    if (latest < requirement.Start) {
      return bdpbFail(fmt::format("dataset {} returned snapshot {} older than requested point {}",
                                  strutil::Quote(dataset.ID), latest, requirement.Start),
                      "report_snapshot_stale");
    }
  }
  // Derived after the widening, so it follows the final end and not the requested one. It also
  // catches an end that is no date, which nothing earlier in this function parses.
  auto watermark = bdpbShiftDay(bounds.EndExclusive, -1);
  if (!watermark) return bdpbFail("report bundle coverage end is invalid", "report_plan_window_invalid");
  bounds.Watermark = std::move(*watermark);
  return bounds;
}

std::expected<FetchAllBundleOutcome, errors::Error> buildBusinessDataFetchAllBundle(
    const engine::LocalStoreAnalyticsWorkspace& workspace, const jsonstrict::Value& sourceResults,
    const engine::LocalStoreAnalyticsNormalizedRows& canonicalRows, std::string_view bundleDir,
    std::string_view providerVersion, std::chrono::system_clock::time_point runTime,
    const engine::LocalStoreAnalyticsDataPlan& internalPlan) {
  // 1. The plan must be bound to the business namespace.
  if (strutil::Trim(internalPlan.Namespace) != kNamespace) {
    return bdpbFail("fetch-all-data bundle plan namespace mismatch", "report_plan_namespace_mismatch");
  }

  // 2. The bundle directory.
  auto out = workspace.resolveRelative(bundleDir, "--output-dir", storeengine::PathPresence::Optional);
  if (!out) return std::unexpected(out.error());
  // The directory is made before the plan's tables are checked, so a plan rejected below can still
  // leave an empty directory behind.
  if (auto made = makeBusinessDataPrivateDirs(out->Absolute); !made) return std::unexpected(made.error());

  // 3. Every parity table must be planned.
  const std::vector<std::string> required = legacyReportCanonicalDatasets();
  std::map<std::string, const engine::LocalStoreAnalyticsPlannedDataset*, std::less<>> planned;
  // Keyed by dataset id; emplace keeps the first entry when an id repeats. The pointers refer into
  // internalPlan, which the caller keeps alive for the whole call.
  for (const auto& dataset : internalPlan.Datasets) planned.emplace(dataset.Catalog.ID, &dataset);
  // Counts distinct ids, since duplicates collapse in the map. Enough ids can still be the wrong
  // ones, so the loop below checks each by name; after it, planned.at cannot throw for a required
  // table.
  if (planned.size() < required.size()) {
    return bdpbFail(fmt::format("prepare-report requires all {} fetch-all-data parity tables", required.size()),
                    "report_plan_dataset_mismatch");
  }
  for (const auto& id : required) {
    if (!planned.contains(id)) {
      return bdpbFail(fmt::format("prepare-report plan is missing {}", id), "report_plan_dataset_mismatch");
    }
  }

  // 4. The run time, in UTC.
  if (runTime == std::chrono::system_clock::time_point{}) runTime = std::chrono::system_clock::now();
  const std::string fetchedAt = strutil::FormatRFC3339(runTime, 0);

  // 5. The run identity.
  auto runHash = hashBusinessDataFetchAllSources(sourceResults, fetchAllRunSections());
  if (!runHash) return std::unexpected(runHash.error());
  // The id is the prefix plus the first 16 hex digits of the hash, so it depends on the answer's
  // content and not on the time: the same sections give the same id.
  const std::string runID = std::string(kFetchAllRunIDPrefix) + runHash->substr(0, 16);
  // The rows of this run go to a directory of its own: a run that fails
  // halfway leaves the published bundle.json and the rows it names as they
  // were.
  auto runDir = engine::LocalStoreAnalyticsBundleRunDir::Create(workspace, out->Relative, runID);
  if (!runDir) return std::unexpected(runDir.error());

  // 6. The tables, in sorted order.
  std::vector<std::string> sortedRequired = required;
  std::sort(sortedRequired.begin(), sortedRequired.end());
  const auto& sections = fetchAllLegacySections();
  std::vector<std::string> missing;
  std::vector<engine::LocalStoreAnalyticsBundleDataset> entries;
  std::vector<std::string> written;
  std::int64_t totalRows = 0;
  for (const auto& id : sortedRequired) {
    auto produced = canonicalRows.find(id);
    if (produced == canonicalRows.end()) {
      missing.push_back(id);
      continue;
    }
    const engine::LocalStoreAnalyticsPlannedDataset& plannedDataset = *planned.at(id);
    const engine::LocalStoreAnalyticsCatalogDataset& catalog = plannedDataset.Catalog;
    const engine::LocalStoreAnalyticsCoverageRequirement& requirement = plannedDataset.CoverageRequirement;

    // Duplicates are settled on the business keys before the window is applied, so the row count
    // and the segment both describe unique rows. An error from either step ends the whole build,
    // not just this table.
    auto unique = engine::uniqueLocalStoreAnalyticsBundleRows(produced->second, catalog.BusinessKeys);
    if (!unique) return std::unexpected(unique.error());
    auto rows = filterLocalStoreAnalyticsBundleRowsToCoverage(*unique, requirement, catalog);
    if (!rows) return std::unexpected(rows.error());
    // A complete segment makes the host count the window as covered; no rows
    // prove nothing about it, so an empty table is reported with the missing
    // ones and left out of the bundle, and whatever the host holds stays.
    if (rows->empty()) {
      missing.push_back(id);
      continue;
    }

    // The path is built from the run directory, not from bundleDir, and the same string is stored
    // in the entry's RowsPath. The two must agree, or the bundle would name a file that was not
    // written.
    const std::string rowsPath = engine::localStoreAnalyticsBundleRowsPath(runDir->Relative(), id);
    auto rowsTarget = workspace.resolveRelative(rowsPath, "canonical rows", storeengine::PathPresence::Optional);
    if (!rowsTarget) return std::unexpected(rowsTarget.error());
    auto wroteRows = engine::writeLocalStoreAnalyticsCanonicalRowsWithLimits(
        rowsTarget->Absolute, id, *rows, engine::kLocalStoreAnalyticsBundleMaxRows,
        engine::kLocalStoreAnalyticsBundleMaxBytes);
    if (!wroteRows) return std::unexpected(wroteRows.error());

    // A table without an entry in the section map keeps an empty list. Its hash is then that of an
    // empty object and its source type ends at the prefix.
    std::vector<std::string> tableSections;
    if (auto it = sections.find(id); it != sections.end()) tableSections = it->second;
    auto sourceHash = hashBusinessDataFetchAllSources(sourceResults, tableSections);
    if (!sourceHash) return std::unexpected(sourceHash.error());

    // Uses the filtered rows, so the bounds match what was written. This runs after the rows file
    // is on disk; a stale snapshot therefore fails with files already in the run directory, which
    // is not yet kept.
    auto bounds = fetchAllCoverageSegment(requirement, *rows, catalog);
    if (!bounds) return std::unexpected(bounds.error());

    engine::LocalStoreAnalyticsBundleDataset entry;
    entry.ID = id;
    entry.View = catalog.View;
    entry.SchemaVersion = catalog.SchemaVersion;
    entry.ImporterVersion = std::string(kFetchAllImporterVersion);
    entry.Source = {{"schema", std::string(kFetchAllWorkflowVersion)},
                    {"type", std::string(kFetchAllSourceTypePrefix) + strutil::Join(tableSections, "+")},
                    {"hash", *sourceHash}};
    entry.ApplyMode = catalog.ApplyMode;
    entry.BusinessKeys = catalog.BusinessKeys;
    entry.PartitionField = catalog.PartitionField;
    // The grain "day" is published as a time series and any other grain, "point" included, as
    // records.
    const bool daily = catalog.TimeGrain == "day";
    entry.Coverage.Kind = daily ? "time_series" : "records";
    entry.Coverage.TimeGrain = daily ? "day" : "records";
    // The requested dates come from the plan and the segment's from the rows, so for a widened
    // snapshot the segment may reach beyond the requested range.
    entry.Coverage.RequestedStartDate = requirement.Start;
    entry.Coverage.RequestedEndDate = bdpbInclusiveEnd(requirement.EndExclusive);
    engine::LocalStoreAnalyticsBundleCoverageSegment segment;
    segment.Start = bounds->Start;
    segment.EndExclusive = bounds->EndExclusive;
    segment.Watermark = bounds->Watermark;
    // Claimed only for tables with at least one row, since empty ones left the loop earlier.
    segment.Complete = true;
    segment.FetchedAt = fetchedAt;
    segment.SourceRunID = runID;
    segment.SourceHash = *sourceHash;
    segment.RowCount = static_cast<std::int64_t>(rows->size());
    entry.Coverage.Segments.push_back(std::move(segment));
    entry.Columns = catalog.Columns;
    entry.RowsPath = rowsPath;
    totalRows += static_cast<std::int64_t>(rows->size());
    written.push_back(id);
    entries.push_back(std::move(entry));
  }

  // 7. Nothing to import is a failure, not an empty bundle.
  if (entries.empty()) {
    return bdpbFail("fetch-all-data returned no translatable report datasets", "report_translation_empty");
  }

  // 8. The requested window over the whole plan.
  std::optional<std::string> windowStart;
  std::optional<std::string> windowEnd;
  for (const auto& dataset : internalPlan.Datasets) {
    const auto& requirement = dataset.CoverageRequirement;
    // Takes the earliest start and latest end over every planned dataset, including any outside
    // the required set or missing from this run. Tables asking for 03-01 to 03-08 and 02-01 to
    // 03-02 give a window of 02-01 to 03-08, shown as ending on 03-07.
    if (!windowStart || requirement.Start < *windowStart) windowStart = requirement.Start;
    if (!windowEnd || requirement.EndExclusive > *windowEnd) windowEnd = requirement.EndExclusive;
  }
  const std::optional<std::string> windowEndInclusive = windowEnd ? bdpbShiftDay(*windowEnd, -1) : std::nullopt;
  if (!windowEndInclusive) return bdpbFail("prepare-report requested window is invalid", "report_plan_window_invalid");

  // 9. bundle.json.
  engine::LocalStoreAnalyticsBundle bundle;
  bundle.Version = engine::kLocalStoreAnalyticsBundleVersion;
  bundle.Namespace = std::string(kNamespace);
  bundle.ProviderVersion = std::string(providerVersion);
  bundle.Collection = BdpbValue::object();
  bundle.Collection["workflowVersion"] = std::string(kFetchAllWorkflowVersion);
  bundle.Collection["activation"] = std::string(engine::kLocalStoreAnalyticsBundleActivation);
  bundle.Collection["requestedWindow"] = {{"startDate", windowStart.value_or("")}, {"endDate", *windowEndInclusive}};
  // Lists the tables written, not all that were asked for, so the bundle does not demand a table
  // it has no rows for. The missing ones appear in validation.json.
  bundle.Collection["requiredDatasets"] = bdpbTextList(written);
  bundle.Collection["sourceRunId"] = runID;
  bundle.Datasets = std::move(entries);
  auto bundleTarget =
      workspace.resolveRelative(engine::localStoreAnalyticsJoinRelative(out->Relative, "bundle.json"), "bundle output",
                                storeengine::PathPresence::Optional);
  if (!bundleTarget) return std::unexpected(bundleTarget.error());
  // Written after all rows files, because it names them: a reader that finds this file must also
  // find the rows it points to.
  if (auto wrote = engine::writeLocalStoreAnalyticsJSONAtomic(bundleTarget->Absolute,
                                                              engine::localStoreAnalyticsBundleJSON(bundle));
      !wrote) {
    return std::unexpected(wrote.error());
  }
  // Comes after the bundle write and before validation.json. From here the published bundle refers
  // to this directory, so a later failure must not discard it.
  runDir->Keep();

  // 10. validation.json.
  const std::string status = missing.empty() ? "ready" : "partial";
  BdpbValue validation = BdpbValue::object();
  validation["schema"] = std::string(kFetchAllValidationSchema);
  validation["status"] = status;
  validation["bundle_path"] = bundleTarget->Relative;
  validation["datasets"] = bdpbTextList(required);
  // A count, whereas datasets and missing_datasets are lists of ids. The count and the length of
  // the missing list add up to the number of required tables.
  validation["translated_datasets"] = static_cast<std::int64_t>(written.size());
  validation["missing_datasets"] = bdpbTextList(missing);
  validation["rows"] = totalRows;
  validation["source_run_id"] = runID;
  auto validationTarget = workspace.resolveRelative(
      engine::localStoreAnalyticsJoinRelative(out->Relative, "validation.json"), "validation output", storeengine::PathPresence::Optional);
  if (!validationTarget) return std::unexpected(validationTarget.error());
  if (auto wrote = engine::writeLocalStoreAnalyticsJSONAtomic(validationTarget->Absolute, validation); !wrote) {
    return std::unexpected(wrote.error());
  }

  // 11. The outcome.
  FetchAllBundleOutcome outcome;
  // The lists are moved out only now, after validation.json has used them. Reading missing or
  // written below their moves would see unspecified contents.
  outcome.MissingDatasets = std::move(missing);
  outcome.Result.Status = status;
  outcome.Result.BundlePath = bundleTarget->Relative;
  outcome.Result.ValidationPath = validationTarget->Relative;
  outcome.Result.Datasets = std::move(written);
  outcome.Result.Rows = totalRows;
  return outcome;
}

}  // namespace sellbox::app::businessdata
