/*
 * Merges the part bundles of a prepare run into one final bundle under the output directory. Parts
 * are read in the order given and their entries grouped by dataset ID, and nothing is written
 * until each required dataset has turned up in some part. Each group is then cut down to unique
 * rows, takes its requested dates from the plan and gets one common source hash. The order of
 * writes matters: rows files, then the bundle.json that names them, then the manifest that carries
 * the bundle's hash, then the validation record. The first error ends the run and goes back to the
 * caller.
 */
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "storeengine/bundle/bundle_build.hpp"
#include "storeengine/shared/collect_manifest_verify.hpp"
#include "storeengine/plans/execution_plan.hpp"
#include "storeengine/shared/prepare_records.hpp"
#include "storeengine/shared/record_fields.hpp"
#include "storeengine/plans/requirement.hpp"
#include "output/files.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using SacombValue = jsonstrict::Value;

inline constexpr std::string_view kSacombManifestSchema = "local-store-analytics-prepare-manifest/v1";

// Returns a bare unexpected, which converts to an expected of another value type, so helpers with
// different results can share it. The subreason is the fixed code that tells one refusal from
// another; the tests match on it.
std::unexpected<errors::Error> sacombFail(std::string message, std::string subreason) {
  return std::unexpected(invalidLocalStoreAnalyticsRequirement(std::move(message), std::move(subreason)));
}

// One logical dataset gathered over all parts.
struct SacombAggregate {
  // The source hash, rows path, segments and requested dates are replaced during the combine; the
  // other fields reach the final bundle as that first part had them.
  LocalStoreAnalyticsBundleDataset Entry;  // from the first part that brought it
  // In part order, then file order, with duplicate keys still present.
  std::vector<SacombValue> Rows;
  // One per part entry, an empty string where the entry carries no hash.
  std::vector<std::string> Hashes;
};

// Turns an exclusive end into the last day it covers, e.g. 2024-03-08 into 2024-03-07. Plan
// windows are half-open while the requested dates in a bundle are inclusive, so an end must pass
// through here exactly once.
std::expected<std::string, errors::Error> sacombDayBefore(const std::string& day) {
  auto parsed = strutil::ParseISODate(day);
  if (!parsed) return sacombFail("planned requested window end is invalid", "prepare_plan_invalid");
  return formatLocalStoreAnalyticsDate(addLocalStoreAnalyticsDays(*parsed, -1));
}

// The rows file of a part, as a list of row objects. Numbers come back as
// the machine's own numbers (no exact literals), so the combined file
// writes them in their shortest form.
std::expected<std::vector<SacombValue>, errors::Error> sacombReadPartRows(const LocalStoreAnalyticsWorkspace& workspace,
                                                                          const std::string& rowsPath) {
  // Presence is optional here so that a missing file gets past path resolution and is reported by
  // the read below, under its own subreason.
  auto resolved = workspace.resolveRelative(rowsPath, "prepare part rows", PathPresence::Optional);
  if (!resolved) return std::unexpected(resolved.error());
  auto bytes = readLocalStoreAnalyticsWorkspaceFile(workspace, resolved->Absolute, "prepare part rows");
  if (!bytes) {
    // A missing file means the part is stale and gets a subreason of its own; other read errors
    // pass through unchanged.
    if (errors::Is(bytes.error(), errors::Condition::NotExist)) {
      return sacombFail("prepare part rows " + strutil::Quote(rowsPath) +
                            " are missing; stale prepare artifact will be ignored",
                        "prepare_part_stale");
    }
    return std::unexpected(bytes.error());
  }
  jsonstrict::DecodeOptions options;
  options.numbers = jsonstrict::NumberMode::Native;
  auto decoded = jsonstrict::Decode(*bytes, options);
  // An empty list is valid and yields no rows; text that does not decode and a top level that is
  // not a list are refused alike.
  if (!decoded || !decoded->is_array()) {
    return sacombFail("prepare part rows are invalid", "prepare_part_rows_invalid");
  }
  std::vector<SacombValue> rows;
  rows.reserve(decoded->size());
  for (auto& row : *decoded) {
    // One element that is not an object refuses the whole file, since the later steps look up
    // business keys in each row.
    if (!row.is_object()) return sacombFail("prepare part rows are invalid", "prepare_part_rows_invalid");
    rows.push_back(std::move(row));
  }
  return rows;
}

// Sorting makes the result independent of part order, which is why the list is taken by value.
// Repeated hashes count each time, and a single hash is still hashed again, so the result is never
// just a copy of a part's hash.
std::string sacombSourceHash(std::vector<std::string> hashes) {
  std::sort(hashes.begin(), hashes.end());
  std::string input;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    // The separator keeps the borders between hashes: without it "ab","c" and "a","bc" would give
    // the same input.
    if (i > 0) input.push_back('\0');
    input += hashes[i];
  }
  return strutil::SHA256Hex(input);
}

}  // namespace

// Spans the windows of the chosen datasets with the smallest start and the largest exclusive end,
// so gaps between windows fall inside the span. Windows 2024-03-01 to 2024-03-08 and 2024-02-23 to
// 2024-03-01 give 2024-02-23 to 2024-03-08. IDs that the plan does not hold are passed over as
// long as one other matches.
std::expected<LocalStoreAnalyticsRequestedBoundsResult, errors::Error> localStoreAnalyticsRequestedBounds(
    const std::vector<std::string>& datasetIDs, const LocalStoreAnalyticsDataPlan& plan) {
  const std::set<std::string, std::less<>> wanted(datasetIDs.begin(), datasetIDs.end());
  LocalStoreAnalyticsRequestedBoundsResult out;
  bool any = false;
  for (const auto& planned : plan.Datasets) {
    if (!wanted.contains(planned.Catalog.ID)) continue;
    auto bounds = localStoreAnalyticsHalfOpenWindowBounds(planned.RequestedWindows);
    if (!bounds) return std::unexpected(bounds.error());
    // ISO dates order correctly as text. The first match must be taken as it is, because the empty
    // initial start sorts before every date and would otherwise stay the minimum.
    if (!any || bounds->Start < out.Start) out.Start = bounds->Start;
    if (!any || bounds->EndExclusive > out.EndExclusive) out.EndExclusive = bounds->EndExclusive;
    any = true;
  }
  if (!any) {
    // No planned dataset: the bounds of no window, which the plan refuses.
    auto none = localStoreAnalyticsHalfOpenWindowBounds({});
    if (!none) return std::unexpected(none.error());
  }
  return out;
}

// The order of parts is part of the input: on equal business keys the later part wins, and the
// first part to bring a dataset supplies its descriptive fields. The order and repetition of
// requiredIDs do not matter, as they go through a set.
std::expected<LocalStoreAnalyticsPrepareResult, errors::Error> combineLocalStoreAnalyticsPrepareResults(
    const LocalStoreAnalyticsWorkspace& workspace, const std::vector<LocalStoreAnalyticsPrepareResult>& parts,
    const std::string& outputDir, const std::string& providerVersion, const std::vector<std::string>& requiredIDs,
    const LocalStoreAnalyticsDataPlan& plan) {
  const std::set<std::string, std::less<>> required(requiredIDs.begin(), requiredIDs.end());

  SacombValue inputs = SacombValue::array();
  std::map<std::string, SacombAggregate, std::less<>> aggregates;
  for (const auto& part : parts) {
    auto read = readLocalStoreAnalyticsPreparePartBundle(workspace, part.BundlePath);
    if (!read) return std::unexpected(read.error());
    // Every part read is listed, even one that brings no required dataset. The hash is taken over
    // the bytes the entries were parsed from, so it cannot belong to a later state of the file.
    inputs.push_back({{"path", part.BundlePath}, {"sha256", strutil::SHA256Hex(read->Bytes)}});
    for (const auto& entry : read->Bundle.Datasets) {
      // Skipped before its rows are opened, so a dataset nobody asked for cannot fail the combine
      // through a missing rows file.
      if (!required.contains(entry.ID)) continue;
      auto rows = sacombReadPartRows(workspace, entry.RowsPath);
      if (!rows) return std::unexpected(rows.error());
      auto it = aggregates.find(entry.ID);
      if (it == aggregates.end()) {
        it = aggregates.emplace(entry.ID, SacombAggregate{entry, {}, {}}).first;
        // The segments of this first entry are appended again below with those of the later ones;
        // without the clear they would appear twice.
        it->second.Entry.Coverage.Segments.clear();
      } else {
        const auto& first = it->second.Entry;
        // Rows can be merged by key only if the parts agree on what a row is. The order of the
        // business keys counts too: the same two keys swapped are a mismatch.
        if (entry.View != first.View || entry.SchemaVersion != first.SchemaVersion ||
            entry.ApplyMode != first.ApplyMode ||
            !localStoreAnalyticsJSONEqual(localStoreAnalyticsTextList(entry.BusinessKeys),
                                          localStoreAnalyticsTextList(first.BusinessKeys))) {
          return sacombFail("prepare part dataset contracts disagree", "prepare_part_contract_mismatch");
        }
      }
      auto& aggregate = it->second;
      for (auto& row : *rows) aggregate.Rows.push_back(std::move(row));
      for (const auto& segment : entry.Coverage.Segments) aggregate.Entry.Coverage.Segments.push_back(segment);
      // A missing hash still adds an empty string, so the number of entries keeps its influence on
      // the combined hash.
      auto hash = entry.Source.find("hash");
      aggregate.Hashes.push_back(hash == entry.Source.end() ? std::string() : hash->second);
    }
  }

  std::vector<std::string> ids(required.begin(), required.end());  // ascending
  std::vector<std::string> missing;
  for (const auto& id : ids) {
    if (!aggregates.contains(id)) missing.push_back(id);
  }
  // Reports all missing IDs at once, in ascending order, and before the output directory is
  // created.
  if (!missing.empty()) {
    return sacombFail("prepared bundles are missing datasets: " + strutil::Join(missing, ", "),
                      "prepare_output_incomplete");
  }

  auto out = workspace.resolveRelative(outputDir, "--output-dir", PathPresence::Optional);
  if (!out) return std::unexpected(out.error());
  if (auto made = pathutils::MkdirAll(out->Absolute, 0700); !made) return std::unexpected(made.error());

  auto bounds = localStoreAnalyticsRequestedBounds(ids, plan);
  if (!bounds) return std::unexpected(bounds.error());
  // As for each part: the combined rows go to a directory of this run's own,
  // named only by the bundle.json written after them.
  auto runDir = LocalStoreAnalyticsBundleRunDir::Create(workspace, out->Relative, "combined");
  if (!runDir) return std::unexpected(runDir.error());

  std::vector<LocalStoreAnalyticsBundleDataset> entries;
  std::int64_t totalRows = 0;
  for (const auto& id : ids) {
    // The check for missing datasets guarantees that the lookup succeeds. Only Entry is moved out;
    // Rows and Hashes are still needed below.
    auto& aggregate = aggregates.at(id);
    LocalStoreAnalyticsBundleDataset entry = std::move(aggregate.Entry);
    // Later parts come later in the list, so their rows win equal keys.
    auto rows = uniqueLocalStoreAnalyticsBundleRows(aggregate.Rows, entry.BusinessKeys);
    if (!rows) return std::unexpected(rows.error());
    auto& segments = entry.Coverage.Segments;
    // The sort is stable, so segments with the same start keep the order of their parts.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const auto& a, const auto& b) { return a.Start < b.Start; });

    const LocalStoreAnalyticsPlannedDataset* planned = nullptr;
    for (const auto& candidate : plan.Datasets) {
      if (candidate.Catalog.ID == id) {
        planned = &candidate;
        break;
      }
    }
    // The bounds computed above do not rule this out: they succeed as soon as one required dataset
    // is planned, so each one is looked up again by itself.
    if (planned == nullptr) {
      return sacombFail("prepared bundle dataset is absent from its frozen plan", "prepare_plan_dataset_invalid");
    }
    auto window = localStoreAnalyticsHalfOpenWindowBounds(planned->RequestedWindows);
    if (!window) return std::unexpected(window.error());
    auto lastDay = sacombDayBefore(window->EndExclusive);
    if (!lastDay) return std::unexpected(lastDay.error());
    // The requested dates come from this dataset's own windows in the plan, not from the rows
    // found or from the span of the whole bundle.
    entry.Coverage.RequestedStartDate = window->Start;
    entry.Coverage.RequestedEndDate = std::move(*lastDay);

    const std::string hash = sacombSourceHash(aggregate.Hashes);
    entry.Source["hash"] = hash;
    // Segments give up the hash of their part for the combined one, so they agree with the entry's
    // source hash; their row counts stay those of the part.
    for (auto& segment : segments) segment.SourceHash = hash;

    const std::string rowsPath = localStoreAnalyticsBundleRowsPath(runDir->Relative(), id);
    auto rowsTarget = workspace.resolveRelative(rowsPath, "combined canonical rows", PathPresence::Optional);
    if (!rowsTarget) return std::unexpected(rowsTarget.error());
    auto written = writeLocalStoreAnalyticsCanonicalRowsWithLimits(rowsTarget->Absolute, id, *rows,
                                                                   kLocalStoreAnalyticsBundleMaxRows,
                                                                   kLocalStoreAnalyticsBundleMaxBytes);
    if (!written) return std::unexpected(written.error());
    entry.RowsPath = rowsPath;
    // Counted after equal keys were merged, so the total can be lower than the sum of the
    // segments' row counts.
    totalRows += static_cast<std::int64_t>(rows->size());
    entries.push_back(std::move(entry));
  }

  auto lastPlannedDay = sacombDayBefore(bounds->EndExclusive);
  if (!lastPlannedDay) return std::unexpected(lastPlannedDay.error());
  LocalStoreAnalyticsBundle bundle;
  bundle.Version = kLocalStoreAnalyticsBundleVersion;
  bundle.Namespace = strutil::Trim(plan.Namespace);
  // A namespace of blanks is empty after the trim and takes the default as well. The namespaces of
  // the parts are not consulted.
  if (bundle.Namespace.empty()) bundle.Namespace = std::string(kLocalStoreAnalyticsDefaultBundleNamespace);
  bundle.ProviderVersion = providerVersion;
  bundle.Collection = SacombValue::object();
  bundle.Collection["workflowVersion"] = std::string(localStoreAnalyticsDataPlanSchema);
  bundle.Collection["activation"] = std::string(kLocalStoreAnalyticsBundleActivation);
  bundle.Collection["requestedWindow"] = {{"startDate", bounds->Start}, {"endDate", *lastPlannedDay}};
  bundle.Collection["requiredDatasets"] = localStoreAnalyticsTextList(ids);
  bundle.Datasets = std::move(entries);

  auto bundleTarget = workspace.resolveRelative(localStoreAnalyticsJoinRelative(out->Relative, "bundle.json"), "combined bundle", PathPresence::Optional);
  if (!bundleTarget) return std::unexpected(bundleTarget.error());
  // Written after the rows files, so a bundle.json on disk does not name rows still to come. The
  // returned reference supplies the size and hash for the manifest.
  auto bundleRef = writeLocalStoreAnalyticsJSONAtomic(bundleTarget->Absolute, localStoreAnalyticsBundleJSON(bundle));
  if (!bundleRef) return std::unexpected(bundleRef.error());
  // Must follow the bundle write: until then a failed run leaves its directory behind for removal,
  // while from here on bundle.json depends on the rows in it.
  runDir->Keep();

  auto manifestTarget =
      workspace.resolveRelative(localStoreAnalyticsJoinRelative(out->Relative, "manifest.json"), "prepare manifest", PathPresence::Optional);
  if (!manifestTarget) return std::unexpected(manifestTarget.error());
  SacombValue manifest = SacombValue::object();
  manifest["schema"] = std::string(kSacombManifestSchema);
  manifest["status"] = "ready";
  manifest["inputs"] = std::move(inputs);
  // Size and hash come from the write itself, which ties this manifest to that one state of the
  // bundle.
  manifest["bundle"] = {{"path", bundleTarget->Relative}, {"bytes", bundleRef->Bytes}, {"sha256", bundleRef->SHA256}};
  manifest["datasets"] = localStoreAnalyticsTextList(ids);
  manifest["rows"] = totalRows;
  if (auto wrote = writeLocalStoreAnalyticsJSONAtomic(manifestTarget->Absolute, manifest); !wrote) {
    return std::unexpected(wrote.error());
  }

  LocalStoreAnalyticsBundleValidation validation;
  validation.Status = "ready";
  validation.ManifestPath = manifestTarget->Relative;
  validation.BundlePath = bundleTarget->Relative;
  validation.Datasets = ids;
  validation.Rows = totalRows;
  auto validationPath = writeLocalStoreAnalyticsBundleValidation(workspace, out->Relative, "prepare validation", validation);
  if (!validationPath) return std::unexpected(validationPath.error());

  LocalStoreAnalyticsPrepareResult result;
  result.Status = "ready";
  result.BundlePath = bundleTarget->Relative;
  result.ManifestPath = manifestTarget->Relative;
  result.ValidationPath = *validationPath;
  // The last use of ids, hence the move; the manifest and the validation record were filled from
  // it before.
  result.Datasets = std::move(ids);
  result.Rows = totalRows;
  return result;
}

}  // namespace sellbox::storeengine
