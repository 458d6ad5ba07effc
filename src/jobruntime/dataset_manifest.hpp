// The dataset manifest of a ready dataset: the root document of
// ready/<analysisRequestId>/ that binds the dataset to its sealed analysis
// plan (by plan checksum), to the exact bytes of every captured object (one
// checksum per logical key) and to every artifact beside it (one checksum
// per relative path). The checksum of the manifest's exact canonical bytes
// is the ready token.
//
// All functions are pure, write nothing and may be called from any thread.
// Every error raised here wraps ErrInvalidObjectContract(); errors of the
// operations this builds on are passed on unchanged where noted.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "jobruntime/analysis_plan.hpp"
#include "objectmodel/finalize_capture.hpp"
#include "errors/error.hpp"
#include "jobruntime/store_names.hpp"
#include "pathutils/unique_fd.hpp"

namespace sellbox::jobruntime {

// --- limits ---

inline constexpr std::int64_t kDatasetManifestMaxPlanBytes = 16777216;
inline constexpr std::int64_t kDatasetManifestMaxCapturedObjects = 10000;
inline constexpr std::int64_t kDatasetManifestMaxArtifacts = 10000;
inline constexpr std::int64_t kDatasetManifestMaxObjectBytes = 67108864;
inline constexpr std::int64_t kDatasetManifestMaxArtifactBytes = 67108864;
inline constexpr std::int64_t kDatasetManifestMaxBuildInputBytes = 1073741824;
inline constexpr std::int64_t kDatasetManifestMaxBytes = 8388608;
inline constexpr std::int64_t kDatasetManifestMaxEntries = 10000;
inline constexpr std::size_t kDatasetManifestMaxRequestIDBytes = 128;
inline constexpr std::size_t kDatasetManifestMaxArtifactPathBytes = 1024;
inline constexpr std::size_t kDatasetManifestMaxArtifactSegmentBytes = 255;

// The manifest's own file name in the ready directory.
inline constexpr std::string_view kDatasetManifestFileName = "dataset_manifest.json";

// --- records ---

// JSON keys in order: schemaVersion, analysisRequestId, stagePlanChecksum,
// objectChecksums, artifacts.
struct DatasetManifest {
  std::int64_t SchemaVersion = 0;  // always 1
  std::string AnalysisRequestID;
  std::string StagePlanChecksum;
  std::map<std::string, std::string> ObjectChecksums;  // logical key text -> object checksum
  std::map<std::string, std::string> Artifacts;        // relative path -> artifact checksum

  friend bool operator==(const DatasetManifest&, const DatasetManifest&) = default;
};

// One artifact to publish: its path below ready/<analysisRequestId>/ and its
// exact file content.
// An artifact's bytes kept in an unnamed scratch file instead of memory,
// with their size and checksum as they were written. The file goes with the
// last owner; nothing of it outlives the process.
class DatasetManifestArtifactFile {
 public:
  // Takes `fd`, a file open for reading that holds the bytes from offset 0.
  DatasetManifestArtifactFile(pathutils::UniqueFd&& fd, std::int64_t size, std::string checksum);
  ~DatasetManifestArtifactFile();
  DatasetManifestArtifactFile(const DatasetManifestArtifactFile&) = delete;
  DatasetManifestArtifactFile& operator=(const DatasetManifestArtifactFile&) = delete;

  [[nodiscard]] std::int64_t size() const { return size_; }
  [[nodiscard]] const std::string& checksum() const { return checksum_; }
  // Hands the bytes to `chunk` in order, a block at a time; the first error
  // (a read's or `chunk`'s) ends it.
  [[nodiscard]] errors::Error readEach(const std::function<errors::Error(std::string_view)>& chunk) const;

 private:
  int fd_;
  std::int64_t size_;
  std::string checksum_;
};

struct DatasetManifestArtifact {
  std::string RelativePath;
  std::string CanonicalBytes;
  // Set, with CanonicalBytes empty, for an artifact written ahead into a
  // scratch file.
  std::shared_ptr<const DatasetManifestArtifactFile> File = nullptr;

  [[nodiscard]] std::int64_t size() const {
    return File ? File->size() : static_cast<std::int64_t>(CanonicalBytes.size());
  }

  friend bool operator==(const DatasetManifestArtifact&, const DatasetManifestArtifact&) = default;
};

// What the builder returns; all members are private copies.
struct BuiltDatasetManifest {
  DatasetManifest Manifest;
  std::string CanonicalBytes;
  // ChecksumBytes(CanonicalBytes): the ready token.
  std::string ManifestChecksum;
};

// --- operations ---

// Preflights the sizes, verifies the sealed plan against its own bytes, the
// capture against the plan (skipping the plan items in `skippedKeys`, given
// as logical-key texts), checksums the artifacts and marshals the manifest.
// A null capture counts as an empty one. The first failure is returned and
// nothing is partially built.
[[nodiscard]] std::expected<BuiltDatasetManifest, errors::Error> BuildDatasetManifest(
    const SealedAnalysisPlan& sealed, const objectmodel::FinalizeCapture* capture,
    const std::vector<DatasetManifestArtifact>& artifacts, const std::set<std::string>& skippedKeys);

// validateDatasetManifest, then canonical JSON; more than 8 MiB fails.
[[nodiscard]] std::expected<std::string, errors::Error> MarshalCanonicalDatasetManifest(
    const DatasetManifest& manifest);

// Strict reading: size, structure, exactly the five keys, strict decoding,
// and the bytes must be exactly the manifest's canonical form.
[[nodiscard]] std::expected<DatasetManifest, errors::Error> DecodePersistedDatasetManifest(std::string_view data);

// --- shared with the ready publisher and readers ---

[[nodiscard]] std::expected<void, errors::Error> validateDatasetManifest(const DatasetManifest& manifest);
// 1..128 bytes, no surrounding white space, a valid path segment.
[[nodiscard]] std::expected<void, errors::Error> validateDatasetManifestAnalysisRequestID(std::string_view id);
// A relative, clean, "/"-separated path of safe segments that is not the
// manifest itself and names no Windows-reserved device.
[[nodiscard]] std::expected<void, errors::Error> validateDatasetManifestArtifactPath(std::string_view path);
// CON, PRN, AUX, NUL, COM1..COM9, LPT1..LPT9 (the part before the first
// ".", any letter case).
[[nodiscard]] bool isWindowsReservedDatasetManifestSegment(std::string_view segment);
// Path rules, case-insensitive collisions (earlier path named first), then
// path -> ChecksumBytes of the bytes.
[[nodiscard]] std::expected<std::map<std::string, std::string>, errors::Error> checksumDatasetManifestArtifacts(
    const std::vector<DatasetManifestArtifact>& artifacts);
// Decodes the sealed plan's bytes with the manifest's plan limits and checks
// that value, checksum and request id agree with them; the decoded plan.
[[nodiscard]] std::expected<AnalysisPlan, errors::Error> validateSealedStagePlanForDatasetManifest(
    const SealedAnalysisPlan& sealed);

}  // namespace sellbox::jobruntime
