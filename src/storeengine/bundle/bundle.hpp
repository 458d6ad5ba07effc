// The LocalDataBundle v2 that the agent host imports: the descriptor
// `bundle.json` with one entry per dataset, the canonical rows files under
// `canonical/`, and the `validation.json` report beside them. Also the one
// writer of rows files with its hard per-dataset limits, and the reader of
// a bundle that prepare and the export read back.
//
// Every file is written through the canonical JSON writer, so keys come
// out in ascending byte order whatever order the JSON forms here build.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "storeengine/atomic_files.hpp"
#include "storeengine/catalog/catalog_annotations.hpp"
#include "storeengine/fwd.hpp"
#include "storeengine/workspace.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

inline constexpr std::int64_t kLocalStoreAnalyticsBundleVersion = 2;
inline constexpr std::string_view kLocalStoreAnalyticsDefaultBundleNamespace = "veltrix_store";
inline constexpr std::string_view kLocalStoreAnalyticsBundleImporterVersion = "sellbox-local-store-analytics/v1";
inline constexpr std::string_view kLocalStoreAnalyticsValidationSchema = "local-store-analytics-validation/v1";
inline constexpr std::string_view kLocalStoreAnalyticsBundleActivation = "patch";

// The host's import limits per dataset; every writer of a bundle passes
// these. The byte count is the exact file content.
inline constexpr std::int64_t kLocalStoreAnalyticsBundleMaxRows = 100'000;
inline constexpr std::int64_t kLocalStoreAnalyticsBundleMaxBytes = 67'108'864;

struct LocalStoreAnalyticsBundleCoverageSegment {
  std::string Start{};          // "start", YYYY-MM-DD
  std::string EndExclusive{};   // "endExclusive", the day after the last covered day
  bool Complete = true;       // "complete"
  std::string FetchedAt{};      // "fetchedAt", RFC 3339 UTC
  std::string Watermark{};      // "watermark", left out when empty
  std::string SourceRunID{};    // "sourceRunId", left out when empty
  std::string SourceHash{};     // "sourceHash", 64 lowercase hex digits
  std::int64_t RowCount = 0;  // "rowCount"

  friend bool operator==(const LocalStoreAnalyticsBundleCoverageSegment&,
                         const LocalStoreAnalyticsBundleCoverageSegment&) = default;
};

struct LocalStoreAnalyticsBundleCoverage {
  std::string Kind{};                // "kind": "time_series" or "records"
  std::string TimeGrain{};           // "timeGrain": "day" or "records"
  std::string RequestedStartDate{};  // "requestedStartDate", left out when empty
  std::string RequestedEndDate{};    // "requestedEndDate" (inclusive), left out when empty
  std::vector<LocalStoreAnalyticsBundleCoverageSegment> Segments{};  // "segments"

  friend bool operator==(const LocalStoreAnalyticsBundleCoverage&, const LocalStoreAnalyticsBundleCoverage&) = default;
};

struct LocalStoreAnalyticsBundleDataset {
  std::string ID{};               // "id"
  std::string View{};             // "view"
  std::string SchemaVersion{};    // "schemaVersion"
  std::string ImporterVersion{};  // "importerVersion"
  // "source": type ("sellbox:" + source dataset), schema, hash.
  std::map<std::string, std::string> Source{};
  std::string ApplyMode{};                                  // "applyMode"
  std::vector<std::string> BusinessKeys{};                  // "businessKeys"
  std::string PartitionField{};                             // "partitionField", left out when empty
  LocalStoreAnalyticsBundleCoverage Coverage{};             // "coverage"
  std::vector<LocalStoreAnalyticsCatalogColumn> Columns{};  // "columns"
  std::string RowsPath{};                                   // "rowsPath", workspace-relative, forward slashes

  friend bool operator==(const LocalStoreAnalyticsBundleDataset&, const LocalStoreAnalyticsBundleDataset&) = default;
};

// The content of bundle.json.
struct LocalStoreAnalyticsBundle {
  std::int64_t Version = kLocalStoreAnalyticsBundleVersion;    // "version"
  std::string Namespace{};                                       // "namespace"
  std::string ProviderVersion{};                                 // "providerVersion"
  jsonstrict::Value Collection = jsonstrict::Value::object();  // "collection", an open object
  std::vector<LocalStoreAnalyticsBundleDataset> Datasets{};      // "datasets", ascending by id

  friend bool operator==(const LocalStoreAnalyticsBundle&, const LocalStoreAnalyticsBundle&) = default;
};

// The content of validation.json.
struct LocalStoreAnalyticsBundleValidation {
  std::string Schema{kLocalStoreAnalyticsValidationSchema};  // "schema"
  std::string Status{};                                        // "status": "ready" or "partial"
  std::string ManifestPath{};                                  // "manifest_path"
  std::string BundlePath{};                                    // "bundle_path"
  std::vector<std::string> Datasets{};                         // "datasets", ascending
  std::int64_t Rows = 0;                                     // "rows"

  friend bool operator==(const LocalStoreAnalyticsBundleValidation&,
                         const LocalStoreAnalyticsBundleValidation&) = default;
};

// JSON forms, keys in the records' order, optional keys left out when empty.
[[nodiscard]] jsonstrict::Value localStoreAnalyticsBundleCoverageSegmentJSON(
    const LocalStoreAnalyticsBundleCoverageSegment& segment);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsBundleCoverageJSON(
    const LocalStoreAnalyticsBundleCoverage& coverage);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsBundleDatasetJSON(const LocalStoreAnalyticsBundleDataset& dataset);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsBundleJSON(const LocalStoreAnalyticsBundle& bundle);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsBundleValidationJSON(
    const LocalStoreAnalyticsBundleValidation& validation);

// `dir` and `name` joined with "/" (a trailing slash of `dir` dropped;
// `name` alone when `dir` is empty).
[[nodiscard]] std::string localStoreAnalyticsJoinRelative(std::string_view dir, std::string_view name);

// Writes validation.json into the workspace-relative bundle directory
// `dir` (`label` names the output in errors); returns its workspace-relative
// path.
[[nodiscard]] std::expected<std::string, errors::Error> writeLocalStoreAnalyticsBundleValidation(
    const LocalStoreAnalyticsWorkspace& workspace, std::string_view dir, std::string_view label,
    const LocalStoreAnalyticsBundleValidation& validation);

// Readers of the same forms: a member of the wrong type fails with a plain
// error naming it ("field <key>: expected <kind>"); absent or null members
// keep their zero value and keys outside the record are ignored, so a
// bundle written by a later writer still reads. The version is not checked.
[[nodiscard]] std::expected<LocalStoreAnalyticsBundleCoverageSegment, errors::Error>
localStoreAnalyticsBundleCoverageSegmentFromJSON(const jsonstrict::Value& value);
[[nodiscard]] std::expected<LocalStoreAnalyticsBundleCoverage, errors::Error> localStoreAnalyticsBundleCoverageFromJSON(
    const jsonstrict::Value& value);
[[nodiscard]] std::expected<LocalStoreAnalyticsBundleDataset, errors::Error> localStoreAnalyticsBundleDatasetFromJSON(
    const jsonstrict::Value& value);
[[nodiscard]] std::expected<LocalStoreAnalyticsBundle, errors::Error> localStoreAnalyticsBundleFromJSON(
    const jsonstrict::Value& value);

// Kind and grain for a catalog time grain: "day" is a time series by day;
// "period", "point", "records" (and anything else) are records. No
// requested dates, no segments.
[[nodiscard]] LocalStoreAnalyticsBundleCoverage localStoreAnalyticsBundleCoverageForGrain(std::string_view timeGrain);

// "<outputDir>/canonical/<datasetID>.rows.json" (outputDir workspace-relative).
[[nodiscard]] std::string localStoreAnalyticsBundleRowsPath(std::string_view outputDir, std::string_view datasetID);

// A directory of its own for the files that one bundle build writes and its
// bundle.json names: "<outputDir>/runs/<label>-<8 hex>", created new, so no
// other build ever writes into it. bundle.json, written last with one
// rename, then never names the files of another build, whichever build
// fails halfway. Until Keep() the directory is removed with this object
// (a failed build leaves nothing); Keep() then removes the run directories
// of earlier builds, which the published bundle.json no longer names.
class LocalStoreAnalyticsBundleRunDir {
 public:
  [[nodiscard]] static std::expected<LocalStoreAnalyticsBundleRunDir, errors::Error> Create(
      const LocalStoreAnalyticsWorkspace& workspace, std::string_view outputDir, std::string_view label);
  LocalStoreAnalyticsBundleRunDir(LocalStoreAnalyticsBundleRunDir&& other) noexcept;
  LocalStoreAnalyticsBundleRunDir& operator=(LocalStoreAnalyticsBundleRunDir&&) = delete;
  LocalStoreAnalyticsBundleRunDir(const LocalStoreAnalyticsBundleRunDir&) = delete;
  LocalStoreAnalyticsBundleRunDir& operator=(const LocalStoreAnalyticsBundleRunDir&) = delete;
  ~LocalStoreAnalyticsBundleRunDir();

  [[nodiscard]] const std::string& Relative() const { return relative_; }
  void Keep();

 private:
  LocalStoreAnalyticsBundleRunDir() = default;
  std::string absolute_;
  std::string relative_;
  std::string runsAbsolute_;
  bool keep_ = false;
};

// Writes the rows (a JSON array of row objects) to `path`, an absolute path
// already resolved inside the workspace. More than maxRows rows fail before
// anything is encoded; an encoding longer than maxBytes fails before
// anything is written (resource_limit_exceeded, subreasons
// local_data_bundle_max_rows / local_data_bundle_max_bytes). Encoding and
// write errors pass through unchanged. The reference's Path is left empty
// for the caller, which knows the workspace-relative form.
[[nodiscard]] std::expected<LocalStoreAnalyticsFileReference, errors::Error>
writeLocalStoreAnalyticsCanonicalRowsWithLimits(const std::string& path, std::string_view datasetID,
                                                const std::vector<jsonstrict::Value>& rows, std::int64_t maxRows,
                                                std::int64_t maxBytes);

// A bundle.json as read back: where it is, its exact bytes and its content.
struct LocalStoreAnalyticsPreparePartBundle {
  std::string AbsolutePath{};
  std::string RelativePath{};
  std::string Bytes{};
  LocalStoreAnalyticsBundle Bundle{};
};

// Resolves `path` under the workspace (label "prepare part bundle") and
// reads it through a descriptor whose real path is checked. A missing file
// is `prepare_part_stale`; content that does not decode as a bundle, or a
// version other than 2, is `prepare_part_invalid`; path and other read
// errors pass through.
[[nodiscard]] std::expected<LocalStoreAnalyticsPreparePartBundle, errors::Error>
readLocalStoreAnalyticsPreparePartBundle(const LocalStoreAnalyticsWorkspace& workspace, std::string_view path);

}  // namespace sellbox::storeengine
