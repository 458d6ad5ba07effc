// Succeeded checkpoints: one small write-once document per item of a sealed
// analysis plan, bound to the plan by its checksum, kept beside the plan at
// staging/<id>__analysis/checkpoints/<workItemId>.json. Workers commit them
// after an item succeeds; the analysis finaliser reads them back.
//
// Thread safety: an AnalysisPlanCheckpointBinding is read-only after it is
// made and may be shared by any number of tasks. Commits of one key are
// serialised by its key lock; reads take no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "jobruntime/analysis_plan.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/logicalkey.hpp"
#include "errors/error.hpp"
#include "jobruntime/store_names.hpp"

namespace sellbox::jobruntime {

// "succeeded checkpoint is already committed with different bytes"
[[nodiscard]] const errors::Error& ErrSucceededCheckpointAlreadyCommitted();

struct SucceededCheckpoint {
  std::int64_t SchemaVersion = 0;  // JSON "schemaVersion", must be 1
  std::string StagePlanChecksum;   // JSON "stagePlanChecksum", "sha256:" + 64 lower-case hex
  friend bool operator==(const SucceededCheckpoint&, const SucceededCheckpoint&) = default;
};

// The limits, schema 1 and a canonical checksum; failures wrap ErrInvalidObjectContract.
[[nodiscard]] std::expected<void, errors::Error> validateSucceededCheckpoint(const SucceededCheckpoint& checkpoint,
                                                                             const AnalysisPlanLimits& limits);

// "staging/<id>__analysis/checkpoints/<WorkItemID(key)>.json".
[[nodiscard]] std::expected<std::string, errors::Error> SucceededCheckpointRelativePath(
    std::string_view requestID, const objectcontract::LogicalKey& key);

// Canonical bytes, at most MaxCheckpointBytes.
[[nodiscard]] std::expected<std::string, errors::Error> MarshalCanonicalSucceededCheckpointWithLimits(
    const SucceededCheckpoint& checkpoint, const AnalysisPlanLimits& limits);
// Strict reading: size first, structure, exact members, strict decoding, check.
[[nodiscard]] std::expected<SucceededCheckpoint, errors::Error> DecodeSucceededCheckpointWithLimits(
    std::string_view data, const AnalysisPlanLimits& limits, const objectcontract::ResourceLimits& resourceLimits);
// As above, and the bytes must be exactly canonical.
[[nodiscard]] std::expected<SucceededCheckpoint, errors::Error> DecodePersistedSucceededCheckpointWithLimits(
    std::string_view data, const AnalysisPlanLimits& limits, const objectcontract::ResourceLimits& resourceLimits);

// The checkpoints of one sealed plan; obtained from
// AnalysisPlanStore::BindSucceededCheckpoints. Only the plan's own keys are
// admitted.
class AnalysisPlanCheckpointBinding {
 public:
  AnalysisPlanCheckpointBinding() = default;  // unbound: every operation gives ErrObjectStoreClosed

  // Writes the key's checkpoint once (idempotent for this plan); a stored
  // checkpoint with other bytes gives ErrSucceededCheckpointAlreadyCommitted.
  // Returns the checkpoint written or found.
  [[nodiscard]] std::expected<SucceededCheckpoint, errors::Error> CommitSucceeded(
      const objectcontract::LogicalKey& key) const;
  // The stored checkpoint; a missing one gives the system's not-exist error,
  // one of another plan ErrAnalysisPlanBindingMismatch.
  [[nodiscard]] std::expected<SucceededCheckpoint, errors::Error> ReadSucceeded(
      const objectcontract::LogicalKey& key) const;
  // ErrObjectStoreClosed when unbound or closed; ErrAnalysisPlanBindingMismatch
  // unless the key is one of the plan's keys in all four fields.
  [[nodiscard]] std::expected<void, errors::Error> validateKey(const objectcontract::LogicalKey& key) const;

  [[nodiscard]] const std::string& AnalysisRequestID() const;
  [[nodiscard]] const std::string& StagePlanChecksum() const;

  struct State {
    AnalysisPlanStore repository;
    std::string analysisRequestID;
    std::string stagePlanChecksum;
    std::map<std::string, objectcontract::LogicalKey, std::less<>> logicalKeys;
  };

 private:
  // Only the store binds, after checking the plan against the stored one.
  friend class AnalysisPlanStore;
  explicit AnalysisPlanCheckpointBinding(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace sellbox::jobruntime
