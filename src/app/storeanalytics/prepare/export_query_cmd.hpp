// `workflow local-store-analytics export-query-results`: the datasets of a
// LocalDataBundle v2 as the analysis brief's query-result files, one JSON
// file per dataset bound to the bundle by checksums, and a receipt listing
// them. Reads nothing remote; writes only its own output files.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::storeanalytics {

inline constexpr std::string_view kLocalStoreAnalyticsQueryResultsSchema = "analysis-brief-local-query-results/v1";
inline constexpr std::string_view kLocalStoreAnalyticsQueryResultsExporter =
    "sellbox-local-store-analytics-export-query-results/v1";
inline constexpr std::string_view kLocalStoreAnalyticsQueryResultsProducer =
    "sellbox workflow local-store-analytics export-query-results";
inline constexpr std::string_view kLocalStoreAnalyticsAnalysisBriefProfile = "analysis-brief";

struct LocalStoreAnalyticsExportQueryResultsOptions {
  std::string BundlePath{};
  std::string WorkspaceRoot{};
  std::string OutputDir{};
  std::string Profile{};
  std::vector<std::string> Datasets{};
};

struct LocalStoreAnalyticsExportedHashes {
  std::string FileSHA256{};    // "file_sha256": the written query-result file
  std::string RowsSHA256{};    // "rows_sha256": the rows file read
  std::string SourceHash{};    // "source_hash": as the bundle stores it
  std::string BundleSHA256{};  // "bundle_sha256"

  friend bool operator==(const LocalStoreAnalyticsExportedHashes&, const LocalStoreAnalyticsExportedHashes&) = default;
};

struct LocalStoreAnalyticsExportQueryResultsReceipt {
  std::string Status{};  // "success", or "partial" with warnings
  std::string Schema{kLocalStoreAnalyticsQueryResultsSchema};
  std::string Exporter{kLocalStoreAnalyticsQueryResultsExporter};
  std::string BundlePath{};             // workspace-relative
  std::string OutputDir{};              // workspace-relative
  std::string Profile{};                // trimmed
  std::vector<std::string> Datasets{};  // exported ids, ascending
  std::map<std::string, std::string> Files{};
  std::map<std::string, std::int64_t> Rows{};
  std::map<std::string, LocalStoreAnalyticsExportedHashes> Hashes{};
  std::vector<std::string> Warnings{};  // left out of the JSON form when empty

  friend bool operator==(const LocalStoreAnalyticsExportQueryResultsReceipt&,
                         const LocalStoreAnalyticsExportQueryResultsReceipt&) = default;
};

[[nodiscard]] jsonstrict::Value localStoreAnalyticsExportQueryResultsReceiptJSON(
    const LocalStoreAnalyticsExportQueryResultsReceipt& receipt);

// The export. Files are staged in a private directory inside the output
// directory and moved into place only once every dataset has passed its
// checks, so a refusal leaves the output directory as it was.
[[nodiscard]] std::expected<LocalStoreAnalyticsExportQueryResultsReceipt, errors::Error>
exportLocalStoreAnalyticsQueryResults(const std::string& bundlePath, const std::string& workspaceRoot,
                                      const std::string& outputDir, const std::string& profile,
                                      const std::vector<std::string>& datasets);

// The ids to export, ascending: the given values split at commas, trimmed
// and de-duplicated, else the profile's set; each must be a catalog id
// (letter case counts). The profile, trimmed, must be empty or
// "analysis-brief".
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> localStoreAnalyticsExportDatasetIDs(
    std::string_view profile, const std::vector<std::string>& datasets);

// A rows file as a list of row objects (null: none); decimals are read as
// doubles and so written back in their shortest form.
[[nodiscard]] std::expected<std::vector<jsonstrict::Value>, errors::Error> decodeLocalStoreAnalyticsCanonicalRows(
    std::string_view datasetID, std::string_view bytes);

[[nodiscard]] std::unique_ptr<cobracmd::Command> newLocalStoreAnalyticsExportQueryResultsCommand();

}  // namespace sellbox::app::storeanalytics
