// Ready datasets: the published result of one analysis request, the
// directory ready/<analysisRequestId>/ holding dataset_manifest.json and the
// artifacts it declares. ReadyPublisher publishes durably and idempotently;
// the readers load a dataset back by manifest ref and ready token and verify
// every byte against the manifest.
//
// A publication builds the whole new dataset (artifacts, then the manifest)
// in a scratch directory and switches it in with one atomic directory
// exchange, so the committed manifest always agrees with the files beside
// it and an earlier dataset stays readable under its own token until the
// switch. The previous generation is removed only after the switch.
//
// Thread safety: a ReadyPublisher may be shared by threads; publications of
// one request are serialised across threads and processes by the ready
// lock "ready-dataset:<analysisRequestId>". Readers take no lock and report
// an error when they meet a publication in progress.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.hpp"
#include "jobruntime/analysis_plan.hpp"
#include "jobruntime/dataset_manifest.hpp"
#include "objectmodel/runtime_error.hpp"
#include "errors/error.hpp"
#include "jobruntime/store_names.hpp"

namespace sellbox::jobruntime {

// --- error kinds (test with objectcontract::HasErrorKind) ---

// "Ready dataset is already committed with different canonical manifest bytes"
[[nodiscard]] const errors::Error& ErrReadyDatasetAlreadyCommitted();
// "Ready dataset is inconsistent with its committed manifest"
[[nodiscard]] const errors::Error& ErrReadyDatasetInconsistent();
// "committed Ready manifest is damaged": the manifest file is there but is
// not a readable, valid manifest of its request (truncated, edited, not a
// file). Readers add it beside the original failure, whose text they keep.
[[nodiscard]] const errors::Error& ErrReadyManifestDamaged();

inline constexpr std::int64_t kReadyManifestReadLimit = 8388608;
inline constexpr std::int64_t kReadyArtifactReadLimit = 67108864;
inline constexpr std::int64_t kReadyPublishMaxTotalBytes = 1073741824;
inline constexpr std::string_view kReadyLockKeyPrefix = "ready-dataset:";
inline constexpr std::string_view kDownloadResultSchemaVersion = "download_result_v1";

// --- publishing ---

struct ReadyPublishResult {
  std::string ManifestRelativePath;  // ready/<analysisRequestId>/dataset_manifest.json
  std::string ManifestChecksum;      // the ready token
  friend bool operator==(const ReadyPublishResult&, const ReadyPublishResult&) = default;
};

class ReadyCommitter {
 public:
  virtual ~ReadyCommitter() = default;
  [[nodiscard]] virtual std::expected<ReadyPublishResult, errors::Error> PublishContext(
      const ctx::Context* context, const BuiltDatasetManifest& built,
      const std::vector<DatasetManifestArtifact>& artifacts) const = 0;
};

class ReadyPublisher final : public ReadyCommitter {
 public:
  // Without a store: every publication fails with ErrObjectStoreClosed.
  ReadyPublisher() = default;

  // Checks the built manifest and the artifacts against each other before
  // any lock, then under the ready lock: re-publishing the byte-identical
  // committed manifest verifies the committed artifacts and writes nothing;
  // a different committed manifest is replaced only by a monotonic upgrade
  // (same request and plan, strictly more objects, earlier entries kept),
  // else ErrReadyDatasetAlreadyCommitted itself. An existing manifest that
  // cannot be read or decoded blocks the publication.
  [[nodiscard]] std::expected<ReadyPublishResult, errors::Error> PublishContext(
      const ctx::Context* context, const BuiltDatasetManifest& built,
      const std::vector<DatasetManifestArtifact>& artifacts) const override;
  [[nodiscard]] std::expected<ReadyPublishResult, errors::Error> Publish(
      const BuiltDatasetManifest& built, const std::vector<DatasetManifestArtifact>& artifacts) const;

 private:
  friend std::expected<ReadyPublisher, errors::Error> NewReadyPublisher(std::shared_ptr<DurableObjectStore> store);
  std::shared_ptr<DurableObjectStore> store_;
};

// ErrObjectStoreClosed when the store is absent or has no durable root.
[[nodiscard]] std::expected<ReadyPublisher, errors::Error> NewReadyPublisher(std::shared_ptr<DurableObjectStore> store);

// --- reading ---

// A loaded and verified dataset.
struct ReadySnapshot {
  DatasetManifest Manifest;
  std::string ReadyToken;                           // ChecksumBytes of the exact manifest bytes read
  std::map<std::string, std::string> ArtifactRefs;  // relative path -> ready/<id>/<path>
  friend bool operator==(const ReadySnapshot&, const ReadySnapshot&) = default;
};

// The outcome record of a download request. A "ready" or "partial_ready"
// result carries a manifest ref and a token; any other status neither.
struct DownloadResult {
  std::string SchemaVersion;  // "download_result_v1"
  std::string Status;         // a RuntimeStatus
  std::string AnalysisRequestID;
  std::string RunID;
  std::string ReadyManifestRef;
  std::string ReadyToken;
  std::string RuntimeMode;  // a RuntimeMode
  std::optional<objectmodel::RuntimeError> Error;
  friend bool operator==(const DownloadResult&, const DownloadResult&) = default;
};

// "ready/<id>/dataset_manifest.json", after the request id is validated.
[[nodiscard]] std::expected<std::string, errors::Error> ReadyManifestRef(std::string_view analysisRequestID);
// Succeeds only for exactly the canonical ref of a valid request id.
[[nodiscard]] std::expected<void, errors::Error> ValidateReadyManifestRef(std::string_view ref);

// Reads and strictly decodes the manifest at `ref` (a missing one still
// tests as not-exist, wrapped in "read Ready manifest: "), then reads every
// declared artifact and checks its checksum; a mismatch wraps both
// ErrInvalidObjectContract and ErrReadyDatasetInconsistent.
[[nodiscard]] std::expected<ReadySnapshot, errors::Error> LoadReady(const Storage* storage, std::string_view ref);
// The bytes of one declared artifact, read again and re-verified.
[[nodiscard]] std::expected<std::string, errors::Error> ReadReadyArtifact(const Storage* storage,
                                                                          const ReadySnapshot& snapshot,
                                                                          std::string_view relativePath);
// The committed dataset bound to `sealed`; nullopt (and no error) when no
// manifest is committed at `ref`.
[[nodiscard]] std::expected<std::optional<ReadySnapshot>, errors::Error> FindCommittedReady(
    const Storage* storage, std::string_view ref, const SealedAnalysisPlan& sealed);
// Succeeds only when `ref` and `token` name exactly this snapshot.
[[nodiscard]] std::expected<void, errors::Error> ValidateReadyAccess(const ReadySnapshot& snapshot,
                                                                     std::string_view ref, std::string_view token);
// For a ready or partial_ready result, the verified snapshot it names; for
// any other status an empty snapshot, provided it names no ref or token.
[[nodiscard]] std::expected<ReadySnapshot, errors::Error> LoadReadyResult(const Storage* storage,
                                                                          const DownloadResult& result);

}  // namespace sellbox::jobruntime
