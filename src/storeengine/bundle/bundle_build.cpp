// Builds the part bundle of one ready collect manifest: its sync requests' verified pages read once and decoded,
// rows filtered to each dataset's window and de-duplicated by business keys, one coverage segment per dataset.
// The rows go to a directory of this build's own and bundle.json is written last, so a build that fails halfway
// leaves the published bundle and its rows as they were; a dataset the source proved empty still gets its entry.
#include "storeengine/bundle/bundle_build.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "storeengine/shared/ads_report_rows.hpp"
#include "storeengine/bundle/bundle_values.hpp"
#include "storeengine/catalog/capabilities.hpp"
#include "storeengine/shared/collect_manifest_verify.hpp"
#include "storeengine/shared/prepare_records.hpp"
#include "storeengine/shared/record_fields.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/bundle/row_normalisers.hpp"
#include "storeengine/collect/watermarks.hpp"
#include "output/files.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using SabuildValue = jsonstrict::Value;
using SabuildRows = std::vector<jsonstrict::Value>;

// Returns std::unexpected rather than a full result, so functions with different success types can
// all return it directly.
std::unexpected<errors::Error> sabuildFail(std::string message, std::string subreason) {
  return std::unexpected(invalidLocalStoreAnalyticsRequirement(std::move(message), std::move(subreason)));
}

// Source hash for a dataset that is added without payloads, so that the hash fields of its entry
// are still filled.
std::string sabuildEmptyHash() { return strutil::SHA256Hex(""); }

// What one build has gathered for one logical dataset.
struct SabuildCollected {
  // Rows of all sync requests in the order they were read, before window filtering and
  // de-duplication. The order matters because the last row with a given business key wins.
  SabuildRows Rows;
  // Its window bounds the rows, its dataset name finds the manifest entry, and its advisor
  // dimensions feed the buyer distribution check.
  LocalStoreAnalyticsSyncRequest Request;
  std::string SourceHash;
};

// Turns an inclusive last day into the exclusive end that a coverage segment stores: "2024-03-31"
// becomes "2024-04-01". A text that is not an ISO date fails with prepare_window_invalid.
std::expected<std::string, errors::Error> sabuildNextDay(const std::string& day) {
  auto parsed = strutil::ParseISODate(day);
  if (!parsed) return sabuildFail("effective fetch window is invalid", "prepare_window_invalid");
  return formatLocalStoreAnalyticsDate(addLocalStoreAnalyticsDays(*parsed, 1));
}

}  // namespace

// Walks SourcePaths, not SourceFiles, so the path list sets both the payload order and the order
// of the hash input. A listed path without metadata fails the whole read, while a SourceFiles
// entry that no path names is ignored.
std::expected<LocalStoreAnalyticsSyncRequestPayloads, errors::Error> readLocalStoreAnalyticsSyncRequestPayloads(
    const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsSyncRequest& request) {
  std::map<std::string, const LocalStoreAnalyticsFileReference*> byPath;
  // The pointers refer into request.SourceFiles, which outlives the map. If two entries share a
  // path, the later one is used.
  for (const auto& file : request.SourceFiles) byPath[file.Path] = &file;

  LocalStoreAnalyticsSyncRequestPayloads out;
  std::string hashInput;
  for (const auto& path : request.SourcePaths) {
    auto it = byPath.find(path);
    if (it == byPath.end()) {
      return sabuildFail("sync request source file metadata is missing", "prepare_source_metadata_missing");
    }
    // The bytes that were verified are the bytes decoded: the file is read
    // once, so it cannot change between the check and the parse.
    auto verified = readVerifiedLocalStoreAnalyticsFile(workspace, *it->second, "prepare source file");
    if (!verified) return std::unexpected(verified.error());
    auto decoded = jsonstrict::Decode(verified->Bytes);
    if (!decoded) {
      return std::unexpected(
          errors::New("parse source artifact " + strutil::Quote(it->second->Path) + ": " + decoded.error().message));
    }
    out.Payloads.push_back(std::move(*decoded));
    // Each file adds path, NUL, digest, NUL. The separators keep neighbouring parts from running
    // together: without them "ab" then "c" would hash like "a" then "bc". The digest is lowercased
    // so that its letter case in the manifest does not change the result.
    hashInput += verified->Path.Relative;
    hashInput.push_back('\0');
    hashInput += strutil::Lower(it->second->SHA256);
    hashInput.push_back('\0');
  }
  // The hash covers paths and digests in list order, so renaming or reordering the sources changes
  // it even when their bytes stay the same.
  out.SourceHash = strutil::SHA256Hex(hashInput);
  return out;
}

// Keeps the rows whose partition day lies in the window, with both ends included and the input
// order unchanged. For a window of 2024-05-01 to 2024-05-03, a row of 04-30 is dropped while rows
// of 05-01 and 05-03 stay.
std::expected<std::vector<jsonstrict::Value>, errors::Error> filterLocalStoreAnalyticsBundleRowsToWindow(
    const std::vector<jsonstrict::Value>& rows, const std::optional<std::string>& startDay, const std::string& endDay,
    const LocalStoreAnalyticsCatalogDataset& dataset) {
  // Snapshots and datasets without a partition field are returned whole, before any date is
  // parsed, so neither the window nor the rows are checked for them.
  if (dataset.PartitionField.empty() || dataset.ApplyMode == "replace_snapshot") return rows;
  // Without a start day the window is the single day endDay.
  const auto start = strutil::ParseISODate(startDay.value_or(endDay));
  if (!start) return sabuildFail("effective fetch window start is invalid", "prepare_window_invalid");
  const auto end = strutil::ParseISODate(endDay);
  if (!end) return sabuildFail("effective fetch window end is invalid", "prepare_window_invalid");

  SabuildRows kept;
  for (const auto& row : rows) {
    // Only a text can hold a day: numbers, booleans, objects and a missing
    // value never print as one.
    const SabuildValue* value = jsonstrict::Member(row, dataset.PartitionField);
    std::optional<std::chrono::year_month_day> day;
    if (value != nullptr && value->is_string()) {
      // Surrounding white space is ignored for the comparison only; the kept row still holds its
      // original text.
      day = strutil::ParseISODate(strutil::TrimView(value->get_ref<const std::string&>()));
    }
    // This comes before the range check, so one unreadable day fails the whole dataset instead of
    // silently losing a row.
    if (!day) {
      return sabuildFail("dataset " + strutil::Quote(dataset.ID) + " row has an invalid " + dataset.PartitionField,
                         "prepare_partition_invalid");
    }
    if (*day < *start || *day > *end) continue;
    kept.push_back(row);
  }
  return kept;
}

// Keeps one row per combination of business keys, the last one in input order, and returns them
// sorted by key text, so the output order does not depend on the order of distinct keys in the
// input. With an empty businessKeys list every row would get the same key and only the last would
// remain.
std::expected<std::vector<jsonstrict::Value>, errors::Error> uniqueLocalStoreAnalyticsBundleRows(
    const std::vector<jsonstrict::Value>& rows, const std::vector<std::string>& businessKeys) {
  // std::string orders by bytes, so the map's order is the key texts' order.
  std::map<std::string, const SabuildValue*> byKey;
  for (const auto& row : rows) {
    SabuildValue key = SabuildValue::array();
    for (const auto& name : businessKeys) {
      const SabuildValue* value = jsonstrict::Member(row, name);
      // A missing member counts as null, so a row lacking the key and a row holding an explicit
      // null are duplicates of each other.
      key.push_back(value == nullptr ? SabuildValue() : *value);
    }
    // Encoding the values as one JSON array keeps their types and borders apart: the number 1 and
    // the text "1" give different keys, as do ["a,b"] and ["a","b"].
    auto text = localStoreAnalyticsCompactJSON(key);
    if (!text) return std::unexpected(text.error());
    // Assignment rather than emplace is what lets a later row replace an earlier one. The stored
    // pointers stay valid because rows is not changed here.
    byKey[std::move(*text)] = &row;
  }
  SabuildRows out;
  out.reserve(byKey.size());
  for (const auto& [key, row] : byKey) out.push_back(*row);
  return out;
}

// True when each requested dimension has at least one row with state ready_empty and zero returned
// rows. With dimensions "age" and "city" and such a row only for "age", the result is false.
bool localStoreAnalyticsBuyerCoverageProvesEmpty(const std::vector<jsonstrict::Value>& rows,
                                                 const std::vector<std::string>& dimensions) {
  // No rows or no requested dimensions prove nothing. Without this test an empty dimension list
  // would pass the final loop and count as proof.
  if (rows.empty() || dimensions.empty()) return false;
  std::set<std::string, std::less<>> empty;
  for (const auto& row : rows) {
    if (localStoreAnalyticsBundleText(jsonstrict::Member(row, "source_state")) != "ready_empty") continue;
    if (localStoreAnalyticsBundleFloat(jsonstrict::Member(row, "returned_rows")) != 0) continue;
    empty.insert(localStoreAnalyticsBundleText(jsonstrict::Member(row, "dimension")));
  }
  for (const auto& dimension : dimensions) {
    if (!empty.contains(dimension)) return false;
  }
  return true;
}

// Checks the manifest first, so a rejected one creates no directory. It then gathers rows per
// logical dataset, adds the datasets proved empty, and for each one filters, de-duplicates, writes
// the rows and describes them in an entry. Next come bundle.json, Keep() and validation.json, in
// that order.
std::expected<LocalStoreAnalyticsPrepareResult, errors::Error> buildLocalStoreAnalyticsBundleFromManifestForNamespace(
    const LocalStoreAnalyticsWorkspace& workspace, const std::string& manifestAbsolutePath,
    const std::string& manifestRelativePath, const std::string& outputDir, const std::string& providerVersion,
    const std::string& bundleNamespace) {
  auto manifest = readLocalStoreAnalyticsManifest(manifestAbsolutePath);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto header = validateLocalStoreAnalyticsManifestHeader(workspace, *manifest); !header) {
    return std::unexpected(header.error());
  }
  // CompletedAt is required here because it is dereferenced further down for the fetch time of
  // every segment.
  if (manifest->Status != "ready" || !manifest->CompletedAt) {
    return sabuildFail("prepare requires a ready final manifest", "prepare_manifest_not_ready");
  }
  if (manifest->SyncMode != "full" && manifest->SyncMode != "incremental") {
    return sabuildFail("prepare manifest sync mode is invalid", "prepare_sync_mode_invalid");
  }
  if (auto identity = validateLocalStoreAnalyticsSourceIdentity(workspace, *manifest); !identity) {
    return std::unexpected(identity.error());
  }
  auto out = workspace.resolveRelative(outputDir, "--output-dir", PathPresence::Optional);
  if (!out) return std::unexpected(out.error());
  if (auto made = pathutils::MkdirAll(out->Absolute, 0700); !made) return std::unexpected(made.error());

  std::map<std::string, LocalStoreAnalyticsCatalogDataset, std::less<>> catalog;
  auto catalogDatasets = localStoreAnalyticsCatalog().Datasets;
  // The key is copied from dataset.ID before the dataset is moved, since the pair builds its first
  // member first. For a repeated id the first dataset stays.
  for (auto& dataset : catalogDatasets) catalog.emplace(dataset.ID, std::move(dataset));

  // Iteration over this map is ascending by id, which gives the bundle's datasets and the id lists
  // their required order. An unordered container would break that.
  std::map<std::string, SabuildCollected, std::less<>> collected;
  for (std::size_t i = 0; i < manifest->SyncRequests.size(); ++i) {
    auto request = localStoreAnalyticsSyncRequestFromJSON(manifest->SyncRequests[i], i);
    if (!request) return std::unexpected(request.error());
    auto payloads = readLocalStoreAnalyticsSyncRequestPayloads(workspace, *request);
    if (!payloads) return std::unexpected(payloads.error());
    auto normalized = normalizeLocalStoreAnalyticsBundleRows(payloads->Payloads, *request);
    if (!normalized) return std::unexpected(normalized.error());
    for (auto& [id, rows] : *normalized) {
      // Rejecting unknown ids here lets the later catalog.at(id) succeed for every collected
      // dataset.
      if (!catalog.contains(id)) {
        return sabuildFail("normalizer produced unknown dataset " + strutil::Quote(id), "prepare_catalog_missing");
      }
      // The slot is created even when the normaliser returned no rows for the id, so the dataset
      // is still processed below and counted when the status is decided.
      auto& slot = collected[id];
      for (auto& row : rows) slot.Rows.push_back(std::move(row));
      slot.Request = *request;
      slot.SourceHash = payloads->SourceHash;
    }
  }

  // A dataset the source proved empty still gets its (empty) entry, so the
  // host learns that the window was fetched.
  for (const auto& entry : manifest->Datasets) {
    // All these flags must agree before emptiness is accepted; a no_data stop reason on its own is
    // not enough.
    if (entry.Status != "ready" || entry.StopReason != "no_data" || !entry.Unchanged || !entry.TaskComplete ||
        !entry.SourceComplete) {
      continue;
    }
    for (const auto& [id, dataset] : catalog) {
      // Several logical datasets can come from one source dataset, so the loop goes through the
      // whole catalog instead of stopping at the first match.
      if (dataset.SourceDataset != entry.Dataset) continue;
      auto it = collected.find(id);
      // Rows already collected are never discarded. A slot without rows is replaced, together with
      // its request and source hash.
      if (it != collected.end() && !it->second.Rows.empty()) continue;
      SabuildCollected empty;
      empty.Request.Dataset = entry.Dataset;
      empty.Request.EffectiveFetchWindow = entry.EffectiveFetchWindow;
      empty.SourceHash = sabuildEmptyHash();
      collected.insert_or_assign(id, std::move(empty));
    }
  }
  if (collected.empty()) return sabuildFail("ready manifest produced no logical datasets", "prepare_no_datasets");

  // The rows go to a directory of this build's own and bundle.json is
  // written last: a build that fails halfway leaves the published bundle and
  // the rows it names as they were.
  auto runDir = LocalStoreAnalyticsBundleRunDir::Create(workspace, out->Relative, "bundle");
  if (!runDir) return std::unexpected(runDir.error());

  // Uses the manifest's completion time, not the current time, so building the same manifest again
  // gives the same fetchedAt.
  const std::string fetchedAt = formatLocalStoreAnalyticsInstant(*manifest->CompletedAt);
  const auto& capabilities = localStoreAnalyticsDatasetCapabilities();
  std::vector<LocalStoreAnalyticsBundleDataset> entries;
  std::int64_t totalRows = 0;
  for (const auto& [id, item] : collected) {
    const LocalStoreAnalyticsCatalogDataset& dataset = catalog.at(id);
    const LocalStoreAnalyticsSyncRequest& request = item.Request;
    const LocalStoreAnalyticsDatasetManifest* datasetManifest = nullptr;
    for (const auto& entry : manifest->Datasets) {
      if (entry.Dataset == request.Dataset) {
        datasetManifest = &entry;
        break;
      }
    }
    if (datasetManifest == nullptr) {
      return sabuildFail("prepare manifest is missing dataset " + strutil::Quote(request.Dataset),
                         "prepare_manifest_dataset_missing");
    }
    auto capability = capabilities.find(request.Dataset);
    // A dataset without a capability entry is treated as not tolerating partial data.
    const bool tolerate = capability != capabilities.end() && capability->second.ToleratePartial;
    // For a tolerant dataset a failed check is ignored here, and the covered end may be pulled
    // back to the watermark just below.
    if (auto end = validateLocalStoreAnalyticsObservedCoverageEnd(datasetManifest->DataShape,
                                                                  datasetManifest->WatermarkAfter,
                                                                  request.EffectiveFetchWindow.EndDate);
        !end && !tolerate) {
      return std::unexpected(end.error());
    }

    std::string endDay = request.EffectiveFetchWindow.EndDate;
    const std::string watermark =
        datasetManifest->WatermarkAfter ? strutil::Trim(datasetManifest->WatermarkAfter->Value) : std::string();
    // A partial time series only covers what it observed.
    if (tolerate && datasetManifest->DataShape == "time_series" && !watermark.empty() && watermark < endDay) {
      endDay = watermark;
    }
    const std::optional<std::string>& startDay = request.EffectiveFetchWindow.StartDate;
    // Filtering must come before de-duplication: otherwise a later row outside the window could
    // replace one inside it with the same business keys, and then be dropped itself.
    auto inWindow = filterLocalStoreAnalyticsBundleRowsToWindow(item.Rows, startDay, endDay, dataset);
    if (!inWindow) return std::unexpected(inWindow.error());
    auto rows = uniqueLocalStoreAnalyticsBundleRows(*inWindow, dataset.BusinessKeys);
    if (!rows) return std::unexpected(rows.error());

    // Only day-grain datasets have to produce rows here; for the other grains an empty rows file
    // is written.
    if (dataset.TimeGrain == "day" && rows->empty()) {
      bool provenEmpty = false;
      if (id == "buyer_distribution") {
        // Looks at the rows as collected, not the filtered ones, which are empty at this point.
        provenEmpty = localStoreAnalyticsBuyerCoverageProvesEmpty(item.Rows, request.AdvisorRegionDimensions);
      }
      if (!provenEmpty) {
        // The dataset gets no entry, which makes the final status "partial".
        if (tolerate) continue;
        return sabuildFail("dataset " + strutil::Quote(id) + " produced no rows inside its effective fetch window",
                           "prepare_window_rows_missing");
      }
    }

    const std::string rowsPath = localStoreAnalyticsBundleRowsPath(runDir->Relative(), id);
    auto rowsTarget = workspace.resolveRelative(rowsPath, "canonical rows", PathPresence::Optional);
    if (!rowsTarget) return std::unexpected(rowsTarget.error());
    auto written = writeLocalStoreAnalyticsCanonicalRowsWithLimits(rowsTarget->Absolute, id, *rows,
                                                                   kLocalStoreAnalyticsBundleMaxRows,
                                                                   kLocalStoreAnalyticsBundleMaxBytes);
    if (!written) return std::unexpected(written.error());

    std::string segmentStart = startDay.value_or(endDay);
    // A snapshot or point describes the state on the last day only. For a window of 2024-05-01 to
    // 2024-05-07 its segment starts on 05-07 and ends, exclusively, on 05-08.
    if (dataset.ApplyMode == "replace_snapshot" || dataset.TimeGrain == "point") segmentStart = endDay;
    auto endExclusive = sabuildNextDay(endDay);
    if (!endExclusive) return std::unexpected(endExclusive.error());

    LocalStoreAnalyticsBundleDataset entry;
    entry.ID = id;
    entry.View = dataset.View;
    entry.SchemaVersion = dataset.SchemaVersion;
    entry.ImporterVersion = std::string(kLocalStoreAnalyticsBundleImporterVersion);
    entry.Source = {{"type", "sellbox:" + request.Dataset}, {"schema", manifest->Schema}, {"hash", item.SourceHash}};
    entry.ApplyMode = dataset.ApplyMode;
    entry.BusinessKeys = dataset.BusinessKeys;
    entry.PartitionField = dataset.PartitionField;
    entry.Coverage = localStoreAnalyticsBundleCoverageForGrain(dataset.TimeGrain);
    LocalStoreAnalyticsBundleCoverageSegment segment;
    segment.Start = std::move(segmentStart);
    segment.EndExclusive = std::move(*endExclusive);
    segment.Complete = true;
    segment.FetchedAt = fetchedAt;
    segment.Watermark = watermark;
    segment.SourceRunID = manifest->RunID;
    segment.SourceHash = item.SourceHash;
    // Counted after filtering and de-duplication, so it matches the rows file just written.
    segment.RowCount = static_cast<std::int64_t>(rows->size());
    entry.Coverage.Segments.push_back(std::move(segment));
    entry.Columns = dataset.Columns;
    entry.RowsPath = rowsPath;
    totalRows += static_cast<std::int64_t>(rows->size());
    entries.push_back(std::move(entry));
  }

  std::vector<std::string> ids;
  // The ids must be copied before entries is moved into the bundle.
  for (const auto& entry : entries) ids.push_back(entry.ID);  // already ascending

  LocalStoreAnalyticsBundle bundle;
  bundle.Version = kLocalStoreAnalyticsBundleVersion;
  bundle.Namespace = bundleNamespace;
  bundle.ProviderVersion = providerVersion;
  const auto& window = manifest->RequestedWindow;
  bundle.Collection = SabuildValue::object();
  bundle.Collection["workflowVersion"] = manifest->Schema;
  bundle.Collection["activation"] = std::string(kLocalStoreAnalyticsBundleActivation);
  // This is the window the manifest asked for, not the possibly shortened coverage of a dataset.
  // Without a start date the end date fills both members.
  bundle.Collection["requestedWindow"] = {{"startDate", window.StartDate.value_or(window.EndDate)},
                                          {"endDate", window.EndDate}};
  bundle.Collection["requiredDatasets"] = localStoreAnalyticsTextList(ids);
  bundle.Datasets = std::move(entries);

  auto bundleTarget = workspace.resolveRelative(localStoreAnalyticsJoinRelative(out->Relative, "bundle.json"), "bundle output", PathPresence::Optional);
  if (!bundleTarget) return std::unexpected(bundleTarget.error());
  if (auto wrote = writeLocalStoreAnalyticsJSONAtomic(bundleTarget->Absolute, localStoreAnalyticsBundleJSON(bundle));
      !wrote) {
    return std::unexpected(wrote.error());
  }
  // Must follow the write of bundle.json, which now names files in this directory, and must
  // precede the remaining steps that can fail. If writing validation.json fails, the new bundle
  // stays published with its rows; without this call the destructor would remove them.
  runDir->Keep();

  LocalStoreAnalyticsBundleValidation validation;
  // Compares against bundle.Datasets because entries has been moved from. With five datasets
  // collected and one skipped, four remain and the status is "partial".
  validation.Status = bundle.Datasets.size() == collected.size() ? "ready" : "partial";
  validation.ManifestPath = manifestRelativePath;
  validation.BundlePath = bundleTarget->Relative;
  validation.Datasets = ids;
  validation.Rows = totalRows;
  auto validationPath = writeLocalStoreAnalyticsBundleValidation(workspace, out->Relative, "validation output", validation);
  if (!validationPath) return std::unexpected(validationPath.error());

  LocalStoreAnalyticsPrepareResult result;
  result.Status = validation.Status;
  result.BundlePath = bundleTarget->Relative;
  result.ManifestPath = manifestRelativePath;
  result.ValidationPath = *validationPath;
  result.Datasets = std::move(ids);
  result.Rows = totalRows;
  return result;
}

// Checks that an earlier result can still be used: its bundle must read and decode, and each rows
// path must exist. The rows files are not opened, so their content and row counts are not compared
// with the bundle.
std::expected<void, errors::Error> validateLocalStoreAnalyticsPreparePart(const LocalStoreAnalyticsWorkspace& workspace,
                                                                          const LocalStoreAnalyticsPrepareResult& part) {
  auto read = readLocalStoreAnalyticsPreparePartBundle(workspace, part.BundlePath);
  if (!read) return std::unexpected(read.error());
  for (const auto& dataset : read->Bundle.Datasets) {
    // Optional presence leaves a missing file to the stat call below, where it is reported as
    // stale.
    auto rows = workspace.resolveRelative(dataset.RowsPath, "prepare part rows", PathPresence::Optional);
    if (!rows) return std::unexpected(rows.error());
    struct stat info {};
    if (::stat(rows->Absolute.c_str(), &info) != 0) {
      // Saved at once, because building the messages below could change errno.
      const int err = errno;
      // ENOTDIR means that a parent in the path is no longer a directory, so the file is just as
      // absent as with ENOENT. Other failures, such as denied access, do not show that the part is
      // stale and are returned as system errors.
      if (err == ENOENT || err == ENOTDIR) {
        return sabuildFail("prepare part rows " + strutil::Quote(dataset.RowsPath) +
                               " are missing; stale prepare artifact will be ignored",
                           "prepare_part_stale");
      }
      return std::unexpected(errors::FromErrno("stat", rows->Absolute, err));
    }
  }
  return {};
}

}  // namespace sellbox::storeengine
