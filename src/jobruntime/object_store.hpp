// The object store facade of the download runtime. The planner, the worker
// and the finalisers see only this, through the small interfaces of
// objectmodel; it forwards every operation to an ObjectBackend after the
// checks all callers share, hands out private copies of all bytes, reads a
// Conversation dependency twice to verify it, and commits a work item's
// freshly fetched object, deciding which stored object the item finally
// refers to.
//
// Thread safety: an ObjectStore never changes after construction; any number
// of threads may share one. The commit holds no lock of its own: its publish
// is decided under the key lock of the store, across threads and processes.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.hpp"
#include "objectstore/object_backend.hpp"
#include "objectcontract/logicalkey.hpp"
#include "objectmodel/interfaces.hpp"
#include "objectmodel/work_item.hpp"
#include "objectstore/storage.hpp"
#include "errors/error.hpp"
#include "jobruntime/store_names.hpp"

namespace sellbox::jobruntime {

// Kinds of commit failures, each mapped to its own persisted code.
// "commit conversation set mismatch"
[[nodiscard]] const errors::Error& ErrCommitConversationSetMismatch();
// "commit coverage mismatch"
[[nodiscard]] const errors::Error& ErrCommitCoverageMismatch();
// "commit canonicalize failed"
[[nodiscard]] const errors::Error& ErrCommitCanonicalizeFailed();

// The persisted code of a failed commit: the first of conversation set,
// coverage, identity, canonicalize and checksum kinds that the error wraps,
// else "object_commit_failed". Callers leave context errors out.
[[nodiscard]] std::string_view commitFailureCode(const errors::Error& err);

using ObjectStoreNowFunc = std::function<objectmodel::RuntimeInstant()>;

class ObjectStore final : public objectmodel::ObjectResolver,
                          public objectmodel::ObjectCapturer,
                          public objectmodel::PlannerObjectStore,
                          public objectmodel::WorkItemObjectCommitter {
 public:
  // An absent store: no root, and every operation fails with ErrObjectStoreClosed.
  ObjectStore() = default;

  // A store with the same storage and clock over `backend`.
  [[nodiscard]] ObjectStore WithBackend(std::shared_ptr<ObjectBackend> backend) const;
  // A copy whose clock is `now`; an empty function keeps the current clock.
  [[nodiscard]] ObjectStore WithNowFunc(ObjectStoreNowFunc now) const;

  // The storage's root path; "" when there is none.
  [[nodiscard]] std::string Root() const;
  // Creates nothing: fails with "%w: object store root is required"
  // (ErrUnsafeDownloadRuntimePath) when there is no storage root.
  [[nodiscard]] std::expected<void, errors::Error> EnsureLayout() const;

  // Each context operation fails with ErrObjectStoreClosed without a
  // backend, with "%w: <op> context is required" (ErrInvalidObjectContract)
  // without a context, with the context's error once it has ended, and
  // otherwise with the backend's errors unchanged.
  [[nodiscard]] std::expected<objectmodel::ReuseResult, errors::Error> ResolveContext(
      const ctx::Context* context, const objectmodel::ReuseRequest& request) const override;
  [[nodiscard]] std::expected<objectmodel::LatestObjectPublishResult, errors::Error> PublishContext(
      const ctx::Context* context, const objectmodel::LatestObjectCandidate& candidate) const;
  [[nodiscard]] std::expected<std::string, errors::Error> ReadContext(const ctx::Context* context,
                                                                      const objectcontract::LogicalKey& key) const;
  [[nodiscard]] std::expected<objectmodel::FinalizeCaptureResult, errors::Error> CaptureContext(
      const ctx::Context* context, const std::vector<objectmodel::ReuseRequest>& requests) const override;

  // The same with a context that never ends.
  [[nodiscard]] std::expected<objectmodel::ReuseResult, errors::Error> Resolve(
      const objectmodel::ReuseRequest& request) const;
  [[nodiscard]] std::expected<objectmodel::LatestObjectPublishResult, errors::Error> Publish(
      const objectmodel::LatestObjectCandidate& candidate) const;
  [[nodiscard]] std::expected<std::string, errors::Error> Read(const objectcontract::LogicalKey& key) const;
  [[nodiscard]] std::expected<objectmodel::FinalizeCaptureResult, errors::Error> Capture(
      const std::vector<objectmodel::ReuseRequest>& requests) const;

  // A Conversation object read, decoded, and confirmed by a second resolve
  // that must give "Hit". A key of another kind fails before any read with
  // "%w: verified dependency must be a Conversation logicalKey"; any other
  // disposition with "%w: Conversation dependency %s is not a stable
  // verified pair (%s)" (both ErrInvalidObjectContract).
  [[nodiscard]] std::expected<objectmodel::VerifiedConversationSnapshot, errors::Error>
  ReadVerifiedConversationSnapshotContext(const ctx::Context* context,
                                          const objectcontract::LogicalKey& key) const override;

  // Checks the candidate against its work item, the commit's bytes and
  // checksum and the item's reuse request; publishes it (nothing is written
  // before); recovers an incomparable pair; resolves the winner of a
  // conflict. The reference names the object that won, which after
  // "KeptCurrent" or a conflict may be another than the candidate. Failures
  // wrap the kinds that commitFailureCode maps.
  [[nodiscard]] std::expected<objectmodel::PublishedObjectRef, errors::Error> CommitObject(
      const ctx::Context* context, const objectmodel::WorkItemObjectCommit& commit) const override;

 private:
  friend ObjectStore NewObjectStoreWithBackend(std::string_view root, std::shared_ptr<ObjectBackend> backend);

  [[nodiscard]] std::expected<std::shared_ptr<ObjectBackend>, errors::Error> objectBackend() const;
  [[nodiscard]] std::expected<objectmodel::LatestObjectPublishResult, errors::Error> recoverObjectPair(
      const ctx::Context* context, const objectmodel::ReuseRequest& request,
      const objectmodel::LatestObjectCandidate& candidate) const;
  [[nodiscard]] std::expected<std::string, errors::Error> resolveCommitWinner(
      const ctx::Context* context, const objectmodel::ReuseRequest& request) const;

  Storage storage;
  ObjectStoreNowFunc now;
  std::shared_ptr<ObjectBackend> backend;
};

// A facade on plain storage of `root` with the system clock; checks nothing.
[[nodiscard]] ObjectStore NewObjectStoreWithBackend(std::string_view root, std::shared_ptr<ObjectBackend> backend);

// Whether the backend refers to nothing.
[[nodiscard]] bool isNilObjectBackend(const std::shared_ptr<ObjectBackend>& backend);

// --- reuse-request binding checks shared with the planner and the worker ---

// A (the planner's input) must bring no expected ids and name B's key with a
// coverage B's required coverage equals (or, for Message keys, covers).
// Failures wrap ErrInvalidDownloadRuntimePlan.
[[nodiscard]] std::expected<void, errors::Error> validatePlannerReuseRequest(const objectmodel::ReuseRequest& a,
                                                                             const objectmodel::ReuseRequest& b);

// validatePlannerReuseRequest of {the item's key, its exact coverage} and the
// prepared request; a failure reads "%w: prepared reuse request binding: %v"
// (ErrInvalidDownloadRuntimePlan).
[[nodiscard]] std::expected<void, errors::Error> validatePreparedReuseRequestForWorkItem(
    const objectcontract::LogicalKey& workItemKey, const objectmodel::WorkItem& item,
    const objectcontract::ObjectCoverage& workItemCoverage, const objectmodel::ReuseRequest& prepared);

// The candidate's key must be valid, of the item's kind and the item's key
// (ErrCommitIdentityMismatch), and its bytes canonical
// (ErrCommitCanonicalizeFailed).
[[nodiscard]] std::expected<void, errors::Error> validateCandidateForWorkItem(
    const objectmodel::WorkItem& item, const objectmodel::LatestObjectCandidate& candidate);

// The candidate must name the request's key (ErrCommitIdentityMismatch),
// decode (ErrCommitCanonicalizeFailed), cover exactly the required coverage
// (ErrCommitCoverageMismatch) and, for a Message request with expected ids,
// hold only those conversations (ErrCommitConversationSetMismatch).
[[nodiscard]] std::expected<void, errors::Error> validateCandidateForReuseRequest(
    const objectmodel::LatestObjectCandidate& candidate, const objectmodel::ReuseRequest& request);

}  // namespace sellbox::jobruntime
