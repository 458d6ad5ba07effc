// Immutable collect snapshots: a collect result becomes a directory under
// `.competitor-analysis/runs` holding the data file, the report facts and
// fragments, the CSV exports, the workbook, a status file and a manifest of
// every file's size and SHA-256. It is built in staging, moved into `runs`
// in one rename and only then named by `current.json`; the loaders refuse a
// snapshot that differs in any byte from its manifest.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/shared/collect_result.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

inline constexpr const char* kArtifactDataFile = "veltrix_competitor_analysis_data.json";
inline constexpr const char* kArtifactReportFactsFile = "report_facts.json";
inline constexpr const char* kArtifactProductCSVFile = "veltrix_product_details.csv";
inline constexpr const char* kArtifactStoreCSVFile = "veltrix_store_benchmarks.csv";
inline constexpr const char* kArtifactExcelFile = "data.xlsx";
inline constexpr const char* kArtifactStatusFile = "artifacts_status.json";

struct ArtifactManifestPaths {
  std::string Data;
  std::string ReportFacts;  // empty when absent
  std::string ProductCSV;
  std::string StoreCSV;
  std::string Excel;  // empty when the workbook was not written
  std::string ArtifactsStatus;
  bool operator==(const ArtifactManifestPaths&) const = default;
};

struct ArtifactManifestFile {
  std::string Path;
  std::int64_t Size = 0;
  std::string SHA256;
  bool operator==(const ArtifactManifestFile&) const = default;
};

struct ArtifactManifest {
  std::int64_t SchemaVersion = 0;
  std::string Owner;
  std::string RunID;
  std::string InputFingerprint;
  std::string Snapshot;
  std::string CreatedAt;
  ArtifactManifestPaths Artifacts;
  std::vector<ArtifactManifestFile> Files;
  bool operator==(const ArtifactManifest&) const = default;
};

struct ArtifactStatuses {
  ArtifactStatus Excel;
  ArtifactStatus JSON;
  ArtifactStatus ProductCSV;
  ArtifactStatus StoreCSV;
};

struct ArtifactSnapshot {
  ArtifactManifest Manifest;
  std::string SnapshotPath;
  std::string DataPath;
  std::string ReportFactsPath;
  std::map<std::string, std::string> ReportFragments;
  std::vector<ReportFragmentDescriptor> ReportFragmentIndex;
  std::string ProductCSVPath;
  std::string StoreCSVPath;
  std::string ExcelPath;
  std::string ArtifactsStatusPath;
  ArtifactStatuses Statuses;
};

// What a snapshot needs of the report code: the report facts of a result
// that carries none (built without summaries), and the report fragments.
// Unset members mean: no fragments; a result without facts fails.
struct ArtifactReportHooks {
  std::function<std::expected<AnyValue, errors::Error>(const AnalysisResult&)> buildReportFacts;
  // The bytes of `report_facts.json` (the facts record in its own member
  // order); unset writes the facts value in the competitor JSON form.
  std::function<std::expected<std::string, errors::Error>(const AnyValue& facts)> encodeReportFacts;
  // Fragment id -> absolute path under the published snapshot directory.
  std::function<std::map<std::string, std::string>(const std::string& snapshotDir, const AnyValue& facts)>
      fragmentPaths;
  // Writes the fragments into `<stagingDir>/report_fragments`.
  std::function<std::expected<void, errors::Error>(const ctx::Context&, const std::string& stagingDir,
                                                   const AnalysisResult&)>
      writeFragments;
  // The fragment index, sorted by id.
  std::function<std::expected<std::vector<ReportFragmentDescriptor>, errors::Error>(
      const std::string& snapshotDir, const std::map<std::string, std::string>& fragments,
      const std::vector<ArtifactManifestFile>& files)>
      fragmentDescriptors;
};

// Test seam: called with a step name at each point of a publication
// ("staged", "sealed", "published", "current_written").
using ArtifactPublishProbe = std::function<void(std::string_view step)>;

// Publishes the result as the output directory's current snapshot.
[[nodiscard]] std::expected<CollectSummary, errors::Error> WriteArtifactsContext(
    const ctx::Context& context, const std::string& outputDir, AnalysisResult result,
    const ArtifactReportHooks& hooks = {}, const ArtifactPublishProbe& probe = {});
// When only the lock release failed after a successful publication: the
// filled summary, travelling with the error (errors::As finds it).
struct ArtifactReleaseFailure {
  CollectSummary Summary;
};

[[nodiscard]] std::string CurrentArtifactManifestPath(const std::string& outputDir);
[[nodiscard]] std::expected<ArtifactSnapshot, errors::Error> LoadCurrentArtifactSnapshotContext(
    const ctx::Context& context, const std::string& outputDir, const ArtifactReportHooks& hooks = {});
[[nodiscard]] std::expected<ArtifactSnapshot, errors::Error> LoadArtifactSnapshotAtContext(
    const ctx::Context& context, const std::string& outputDir, const std::string& snapshotDir,
    const ArtifactReportHooks& hooks = {});

// Internal steps, exposed for their tests.
[[nodiscard]] std::expected<void, errors::Error> ensureArtifactIdentity(AnalysisResult& result,
                                                                      const std::string& runToken);
[[nodiscard]] std::expected<std::vector<ArtifactManifestFile>, errors::Error> collectArtifactManifestFiles(
    const ctx::Context& context, const std::string& dir);
[[nodiscard]] errors::Error validateArtifactManifest(const ArtifactManifest& manifest);
[[nodiscard]] errors::Error validateRelativeArtifactPath(std::string_view path);
[[nodiscard]] errors::Error verifyArtifactSnapshotFiles(const ctx::Context& context, const std::string& dir,
                                                        const ArtifactManifest& manifest);
[[nodiscard]] std::expected<void, errors::Error> writeBenchmarkArtifactsContext(const ctx::Context& context,
                                                                              const std::string& stagingDir,
                                                                              const AnalysisResult& result);

// JSON forms (keys in the file's order).
[[nodiscard]] nlohmann::ordered_json artifactManifestJSON(const ArtifactManifest& manifest);
[[nodiscard]] std::expected<ArtifactManifest, errors::Error> decodeArtifactManifest(std::string_view bytes);

}  // namespace sellbox::competitoranalysis
