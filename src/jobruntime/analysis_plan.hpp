// The sealed analysis plan of a download request: the fixed list of objects
// (logical keys with their exact windows) the request needs, written once in
// canonical bytes at a path derived from the request id, and the store that
// seals and reads it. Later steps bind to the plan through its checksum.
//
// Thread safety: the free functions are pure. An AnalysisPlanStore is a
// cheap handle over a shared durable store; any number of threads may use
// copies of it at once. SealedAnalysisPlan values are immutable.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/logicalkey.hpp"
#include "errors/error.hpp"
#include "jobruntime/store_names.hpp"

namespace sellbox::jobruntime {

class AnalysisPlanCheckpointBinding;  // succeeded_checkpoint.hpp

// --- error kinds (test with objectcontract::HasErrorKind) ---

// "analysis plan is already sealed with different bytes"
[[nodiscard]] const errors::Error& ErrAnalysisPlanAlreadySealed();
// "analysis plan is not sealed"
[[nodiscard]] const errors::Error& ErrAnalysisPlanNotSealed();
// "analysis plan binding mismatch"
[[nodiscard]] const errors::Error& ErrAnalysisPlanBindingMismatch();

// --- limits ---

inline constexpr std::int64_t kDefaultMaxPlanBytes = 4194304;
inline constexpr std::int64_t kDefaultMaxPlanItems = 3600;
inline constexpr std::int64_t kDefaultMaxCheckpointBytes = 4096;

struct AnalysisPlanLimits {
  std::int64_t MaxPlanBytes = 0;        // 256..16777216
  std::int64_t MaxItems = 0;            // 1..10000
  std::int64_t MaxCheckpointBytes = 0;  // 128..65536

  // Each field in order within its range; failures wrap ErrInvalidObjectContract.
  [[nodiscard]] std::expected<void, errors::Error> Validate() const;
  [[nodiscard]] bool IsZero() const { return MaxPlanBytes == 0 && MaxItems == 0 && MaxCheckpointBytes == 0; }
  friend bool operator==(const AnalysisPlanLimits&, const AnalysisPlanLimits&) = default;
};

// {4194304, 3600, 4096}.
[[nodiscard]] AnalysisPlanLimits DefaultAnalysisPlanLimits();

// What a plan store document passes before it is parsed: both sets of limits
// are valid, and `data` (a `label` document) is at most `maxBytes` long and
// repeats no key.
[[nodiscard]] std::expected<void, errors::Error> CheckPlanStoreDocument(
    std::string_view data, std::int64_t maxBytes, std::string_view label, const AnalysisPlanLimits& limits,
    const objectcontract::ResourceLimits& resourceLimits);

// --- the plan ---

struct AnalysisPlanItem {
  objectcontract::LogicalKey LogicalKey;
  objectcontract::ObjectWindow Window;
  // Only on Message items: the same-account Conversation item whose records
  // fix the conversation ids the Message object is expected to hold.
  std::optional<objectcontract::LogicalKey> ExpectedConversationIDsFromLogicalKey;

  // The item's key, the key's kind and scope, and the item's window.
  [[nodiscard]] objectcontract::ObjectCoverage RequiredCoverage() const;
  friend bool operator==(const AnalysisPlanItem&, const AnalysisPlanItem&) = default;
};

struct AnalysisPlan {
  std::int64_t SchemaVersion = 0;  // must be 1
  std::string AnalysisRequestID;
  std::vector<AnalysisPlanItem> Items;
  friend bool operator==(const AnalysisPlan&, const AnalysisPlan&) = default;
};

// A deep copy (values own all their data; kept for callers that copy at hand-over).
[[nodiscard]] AnalysisPlan cloneAnalysisPlan(const AnalysisPlan& plan);

// The checked plan with items sorted by raw logical key. Failures wrap
// ErrInvalidObjectContract (identifier failures ErrUnsafeDownloadRuntimePath;
// logical-key failures come unchanged).
[[nodiscard]] std::expected<AnalysisPlan, errors::Error> normalizeAnalysisPlan(const AnalysisPlan& plan,
                                                                               const AnalysisPlanLimits& limits);

// The canonical file bytes of the normalised plan; at most MaxPlanBytes.
[[nodiscard]] std::expected<std::string, errors::Error> MarshalCanonicalAnalysisPlanWithLimits(
    const AnalysisPlan& plan, const AnalysisPlanLimits& limits);
[[nodiscard]] std::expected<std::string, errors::Error> MarshalCanonicalAnalysisPlan(const AnalysisPlan& plan);

// Strict reading of a plan document (size, structure, exact members, strict
// decoding, item count before items), then normalisation.
[[nodiscard]] std::expected<AnalysisPlan, errors::Error> DecodeAnalysisPlanWithLimits(
    std::string_view data, const AnalysisPlanLimits& limits, const objectcontract::ResourceLimits& resourceLimits);
// As above, and the bytes must be exactly the canonical bytes of the result.
[[nodiscard]] std::expected<AnalysisPlan, errors::Error> DecodePersistedAnalysisPlanWithLimits(
    std::string_view data, const AnalysisPlanLimits& limits, const objectcontract::ResourceLimits& resourceLimits);
// With the default plan and resource limits.
[[nodiscard]] std::expected<AnalysisPlan, errors::Error> DecodePersistedAnalysisPlan(std::string_view data);

// "object__" + lower-case hex SHA-256 of the key's raw text; a forged key is refused.
[[nodiscard]] std::expected<std::string, errors::Error> WorkItemID(const objectcontract::LogicalKey& key);
// requestID + "__analysis".
[[nodiscard]] std::string AnalysisDownloadJobID(std::string_view requestID);
// "staging/<id>__analysis/plan/stage_plan.json".
[[nodiscard]] std::expected<std::string, errors::Error> AnalysisPlanRelativePath(std::string_view requestID);

// Non-empty, at most maxLength bytes, untrimmed-equal, not "." or "..", and
// only ASCII letters, digits, "-", "." and "_". Failures wrap
// ErrUnsafeDownloadRuntimePath and name `label`.
[[nodiscard]] std::expected<void, errors::Error> validateAnalysisPlanIdentifier(std::string_view label,
                                                                                std::string_view value,
                                                                                std::size_t maxLength);
// A relative, clean, backslash-free path of at least two safe segments.
[[nodiscard]] std::expected<void, errors::Error> validatedAnalysisPlanRelativePath(std::string_view path);

// --- the sealed plan ---

class SealedAnalysisPlan {
 public:
  SealedAnalysisPlan() = default;

  [[nodiscard]] AnalysisPlan Plan() const { return cloneAnalysisPlan(plan_); }
  [[nodiscard]] std::string CanonicalBytes() const { return bytes_; }
  // "sha256:" + 64 lower-case hex digits of CanonicalBytes().
  [[nodiscard]] const std::string& Checksum() const { return checksum_; }
  [[nodiscard]] const std::string& AnalysisRequestID() const { return plan_.AnalysisRequestID; }

 private:
  friend SealedAnalysisPlan sealedAnalysisPlan(AnalysisPlan plan, std::string bytes);
  AnalysisPlan plan_;
  std::string bytes_;
  std::string checksum_;
};

// Pairs a normalised plan with its exact bytes and their checksum. No
// check is made: Seal and Read are the ways to a plan that is really stored.
[[nodiscard]] SealedAnalysisPlan sealedAnalysisPlan(AnalysisPlan plan, std::string bytes);

// --- the store ---

class AnalysisPlanStore {
 public:
  AnalysisPlanStore() = default;  // closed: every operation gives ErrObjectStoreClosed

  // Seals the plan once under the key lock "analysis-plan:" + request id:
  // writes the canonical bytes when no plan is stored, succeeds without
  // writing when the stored bytes are identical, else
  // ErrAnalysisPlanAlreadySealed. Never changes a stored plan.
  [[nodiscard]] std::expected<SealedAnalysisPlan, errors::Error> Seal(const AnalysisPlan& plan) const;
  // The stored plan; a plan never sealed gives the system's not-exist error,
  // one stored under another request's path ErrAnalysisPlanBindingMismatch.
  [[nodiscard]] std::expected<SealedAnalysisPlan, errors::Error> Read(std::string_view requestID) const;

  // The binding of the succeeded checkpoints to this stored plan
  // (defined with the checkpoints).
  [[nodiscard]] std::expected<AnalysisPlanCheckpointBinding, errors::Error> BindSucceededCheckpoints(
      const SealedAnalysisPlan& sealed) const;

  // Runs `callback` under one lifecycle operation, the in-process key lock
  // and the key file lock of `lockName` (both waited for without limit);
  // the callback's error, else a release error.
  [[nodiscard]] errors::Error withImmutablePathLock(std::string_view lockName,
                                                    const std::function<errors::Error()>& callback) const;

  [[nodiscard]] const AnalysisPlanLimits& limits() const { return limits_; }
  [[nodiscard]] const std::shared_ptr<DurableObjectStore>& objects() const { return objects_; }
  // ErrObjectStoreClosed unless the durable store and its root are there.
  [[nodiscard]] errors::Error ensureOpen() const;

 private:
  friend std::expected<AnalysisPlanStore, errors::Error> NewAnalysisPlanStore(
      std::shared_ptr<DurableObjectStore> objects, AnalysisPlanLimits limits);
  std::shared_ptr<DurableObjectStore> objects_;
  AnalysisPlanLimits limits_;
};

// All-zero limits mean the defaults; an absent store (or one without its
// root) gives ErrObjectStoreClosed; then the limits are validated.
[[nodiscard]] std::expected<AnalysisPlanStore, errors::Error> NewAnalysisPlanStore(
    std::shared_ptr<DurableObjectStore> objects, AnalysisPlanLimits limits);

}  // namespace sellbox::jobruntime
