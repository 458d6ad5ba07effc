// The object store facade the planner, worker and finalisers share: checks common to all callers, then a forward to
// the ObjectBackend, with every byte handed back as a private copy. A Conversation dependency is read twice and kept
// only when both reads agree; CommitObject binds the exact canonical bytes the worker checksummed and decides, under
// the store's key lock, which stored object the item finally refers to.
#include "jobruntime/object_store.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "objectstore/durable_root.hpp"
#include "objectstore/durable_store.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/objects.hpp"
#include "objectstore/publisher.hpp"
#include "objectstore/reuse_resolver.hpp"
#include "jobruntime/runtime_contracts.hpp"
#include "errors/try.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::jobruntime {

namespace {

namespace oc = objectcontract;
namespace om = objectmodel;

// Winner resolution after a conflict reads without the key lock and may see
// later publishes; it gives up after this many unstable reads.
constexpr int kObjStoreWinnerResolveAttempts = 3;

// "<kind>: <detail>: <second>", with both `kind` and `second` reachable.
// "<kind>: <detail>: <cause>".
errors::Error objStoreWrapTwo(const errors::Error& kind, std::string_view detail, const errors::Error& second) {
  // Both errors must stay findable because commitFailureCode looks for the specific kind. An
  // identity mismatch wrapped under the invalid-object kind, for example, still gives the identity
  // code.
  return WrapKindWithCause(kind, std::string(detail) + ": ", second);
}

// An error made here carries no commit-specific kind, so commitFailureCode gives it the general
// commit-failed code. Use objStoreWrapTwo where a caller needs a more precise one.
std::unexpected<errors::Error> objStoreInvalidObject(std::string_view detail) {
  return std::unexpected(oc::WrapErrorKind(ErrInvalidDownloadRuntimeObject(), detail));
}

std::unexpected<errors::Error> objStoreInvalidPlan(std::string_view detail) {
  return std::unexpected(oc::WrapErrorKind(ErrInvalidDownloadRuntimePlan(), detail));
}

// Success is an empty Error, which tests false, so callers write it as the condition of an if. The
// null check must come before ContextDone, which takes the dereferenced context.
errors::Error objStoreValidateOperationContext(const ctx::Context* context, std::string_view operation) {
  if (context == nullptr) return oc::ContractError(fmt::format("{} context is required", operation));
  // A finished context returns its own error unwrapped, so callers can still recognise a cancelled
  // operation.
  if (ContextDone(*context)) return ContextError(*context);
  return {};
}

objectmodel::RuntimeInstant objStoreSystemNow() {
  // The clock's own tick may be coarser than a nanosecond, so the value is cast to the resolution
  // that RuntimeInstant uses.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

bool objStoreIsCommittedDisposition(std::string_view disposition) {
  // These three outcomes settle the publish, but CommitObject still requires CandidateSatisfied. A
  // conflict is not among them, since its winner has to be resolved separately.
  return disposition == om::LatestObjectCommitted || disposition == om::LatestObjectIndexOnly ||
         disposition == om::LatestObjectKeptCurrent;
}

}  // namespace

// Raised when a Message candidate holds a Conversation that the request did not project. The
// static is built on first use and lives until exit, so the returned reference stays valid.
const errors::Error& ErrCommitConversationSetMismatch() {
  static const errors::Error kind = oc::NewErrorKind("commit conversation set mismatch");
  return kind;
}

// Raised in two places: before the publish, when the candidate's coverage is not exactly the
// requested one, and after it, when the winner does not satisfy the candidate.
const errors::Error& ErrCommitCoverageMismatch() {
  static const errors::Error kind = oc::NewErrorKind("commit coverage mismatch");
  return kind;
}

// Covers bytes that cannot be canonicalised or decoded, and also readable bytes that are not in
// canonical form.
const errors::Error& ErrCommitCanonicalizeFailed() {
  static const errors::Error kind = oc::NewErrorKind("commit canonicalize failed");
  return kind;
}

// The first matching kind wins, so the order matters when an error carries several. Anything
// without a listed kind, such as an unsupported publish disposition, becomes the general
// commit-failed code.
std::string_view commitFailureCode(const errors::Error& err) {
  if (oc::HasErrorKind(err, ErrCommitConversationSetMismatch())) return kCodeObjectConversationSetMismatch;
  if (oc::HasErrorKind(err, ErrCommitCoverageMismatch())) return kCodeObjectCoverageMismatch;
  if (oc::HasErrorKind(err, ErrCommitIdentityMismatch())) return kCodeObjectIdentityMismatch;
  if (oc::HasErrorKind(err, ErrCommitCanonicalizeFailed())) return kCodeObjectCanonicalizeFailed;
  if (oc::HasErrorKind(err, ErrChecksumMismatch())) return kCodeObjectChecksumMismatch;
  return kCodeObjectCommitFailed;
}

bool isNilObjectBackend(const std::shared_ptr<ObjectBackend>& backend) { return backend == nullptr; }

// A null backend is accepted here. It shows up later, when objectBackend returns the store-closed
// error for each operation.
ObjectStore NewObjectStoreWithBackend(std::string_view root, std::shared_ptr<ObjectBackend> backend) {
  ObjectStore store;
  store.storage = NewStorage(root);
  store.now = objStoreSystemNow;
  store.backend = std::move(backend);
  return store;
}

ObjectStore ObjectStore::WithBackend(std::shared_ptr<ObjectBackend> replacement) const {
  // Works on a copy, so the store it is called on keeps its backend. Passing null gives a copy
  // that behaves as closed.
  ObjectStore copy = *this;
  copy.backend = std::move(replacement);
  return copy;
}

ObjectStore ObjectStore::WithNowFunc(ObjectStoreNowFunc clock) const {
  ObjectStore copy = *this;
  // An empty function is ignored and the copy keeps the clock it had, so this call cannot remove a
  // clock.
  if (clock) copy.now = std::move(clock);
  return copy;
}

std::string ObjectStore::Root() const { return storage.Root(); }

// Creates no directories: it only refuses an empty root, using the unsafe-path kind.
std::expected<void, errors::Error> ObjectStore::EnsureLayout() const {
  if (storage.Root().empty()) {
    return std::unexpected(oc::WrapErrorKind(ErrUnsafeDownloadRuntimePath(), "object store root is required"));
  }
  return {};
}

std::expected<std::shared_ptr<ObjectBackend>, errors::Error> ObjectStore::objectBackend() const {
  if (isNilObjectBackend(backend)) return std::unexpected(ErrObjectStoreClosed());
  // Returning the shared pointer by value gives the caller its own share, so the backend lives at
  // least until the running operation ends.
  return backend;
}

// --- forwarding operations ---
// Records are taken and returned by value, so what the backend sees and what
// the caller gets back are private copies: no byte buffer is shared across
// the facade.

std::expected<om::ReuseResult, errors::Error> ObjectStore::ResolveContext(const ctx::Context* context,
                                                                          const om::ReuseRequest& request) const {
  // The backend is checked before the context, so a store without one reports that it is closed
  // even if the context is null or finished. The other forwarding operations keep the same order.
  SELLBOX_ASSIGN_OR_RETURN(std::shared_ptr<ObjectBackend> target, objectBackend());
  if (errors::Error err = objStoreValidateOperationContext(context, "resolve")) return std::unexpected(err);
  const om::ReuseRequest copy = request;
  return target->Resolve(context, copy);
}

std::expected<om::LatestObjectPublishResult, errors::Error> ObjectStore::PublishContext(
    const ctx::Context* context, const om::LatestObjectCandidate& candidate) const {
  SELLBOX_ASSIGN_OR_RETURN(std::shared_ptr<ObjectBackend> target, objectBackend());
  if (errors::Error err = objStoreValidateOperationContext(context, "publish")) return std::unexpected(err);
  return target->Publish(context, candidate);
}

std::expected<std::string, errors::Error> ObjectStore::ReadContext(const ctx::Context* context,
                                                                   const oc::LogicalKey& key) const {
  SELLBOX_ASSIGN_OR_RETURN(std::shared_ptr<ObjectBackend> target, objectBackend());
  if (errors::Error err = objStoreValidateOperationContext(context, "read")) return std::unexpected(err);
  return target->Read(context, key);
}

std::expected<om::FinalizeCaptureResult, errors::Error> ObjectStore::CaptureContext(
    const ctx::Context* context, const std::vector<om::ReuseRequest>& requests) const {
  SELLBOX_ASSIGN_OR_RETURN(std::shared_ptr<ObjectBackend> target, objectBackend());
  if (errors::Error err = objStoreValidateOperationContext(context, "capture")) return std::unexpected(err);
  const std::vector<om::ReuseRequest> copy = requests;
  return target->Capture(context, copy);
}

std::expected<om::ReuseResult, errors::Error> ObjectStore::Resolve(const om::ReuseRequest& request) const {
  // The overloads without a context run under a fresh local one, so the caller has no means to
  // cancel them. The context lives on the stack for the length of the call.
  const ctx::Context background;
  return ResolveContext(&background, request);
}

std::expected<om::LatestObjectPublishResult, errors::Error> ObjectStore::Publish(
    const om::LatestObjectCandidate& candidate) const {
  const ctx::Context background;
  return PublishContext(&background, candidate);
}

std::expected<std::string, errors::Error> ObjectStore::Read(const oc::LogicalKey& key) const {
  const ctx::Context background;
  return ReadContext(&background, key);
}

std::expected<om::FinalizeCaptureResult, errors::Error> ObjectStore::Capture(
    const std::vector<om::ReuseRequest>& requests) const {
  const ctx::Context background;
  return CaptureContext(&background, requests);
}

// --- verified Conversation read ---

std::expected<om::VerifiedConversationSnapshot, errors::Error> ObjectStore::ReadVerifiedConversationSnapshotContext(
    const ctx::Context* context, const oc::LogicalKey& key) const {
  // Checked before any read, so a key of another kind costs no access to the backend.
  if (key.ObjectKind() != oc::ObjectKindConversation) {
    return std::unexpected(oc::ContractError("verified dependency must be a Conversation logicalKey"));
  }
  om::ReuseRequest request;
  {
    // Only the first read's coverage is kept: its bytes and records go
    // before the second read.
    SELLBOX_ASSIGN_OR_RETURN(std::string bytes, ReadContext(context, key));
    // Decoding checks the bytes against the key and the resource limits, and supplies the scope
    // and window that the second read must then cover.
    SELLBOX_ASSIGN_OR_RETURN(oc::PersistedObjectView decoded,
                             oc::CheckPersistedObjectWithLimits(bytes, key, oc::DefaultResourceLimits()));
    // The second, independent read must agree with the first one's
    // coverage, so an object replaced between the two is never taken as
    // verified.
    request = om::ReuseRequest{
        key, oc::ObjectCoverage{key, std::string(oc::ObjectKindConversation), decoded.Scope, decoded.Window}, {}};
  }
  // The resolve goes through the backend again and has to meet the coverage seen in the first
  // read. The request names no expected conversation ids.
  SELLBOX_ASSIGN_OR_RETURN(om::ReuseResult resolved, ResolveContext(context, request));
  // Only a hit is accepted. A retry-read result is an error here, in contrast to
  // resolveCommitWinner, which tries again.
  if (resolved.Disposition != om::ReuseHit) {
    return std::unexpected(oc::ContractError(fmt::format(
        "Conversation dependency {} is not a stable verified pair ({})", key.String(), resolved.Disposition)));
  }
  // The bytes returned are those of the second read, so the object and its observed-through value
  // come from the same resolve result.
  return om::VerifiedConversationSnapshot{std::move(resolved.CanonicalObject), std::move(resolved.ObservedThrough)};
}

// --- reuse-request binding checks ---

std::expected<void, errors::Error> validatePlannerReuseRequest(const om::ReuseRequest& a, const om::ReuseRequest& b) {
  // Only the first request is barred from carrying conversation ids. The second may have them,
  // which validatePreparedReuseRequestForWorkItem relies on.
  if (a.ExpectedConversationIDs) {
    return objStoreInvalidPlan("Planner input must not supply dynamic Conversation dependency data");
  }
  bool bound = a.LogicalKey == b.LogicalKey;
  if (bound) {
    // Coverage is compared only once the keys agree, with b passed first. Equal coverage passes
    // for any kind; for Message keys the CurrentCoversCandidate result passes too, so a prepared
    // request may ask for more than the item's minimum.
    const oc::CoverageComparison comparison = oc::CompareObjectCoverage(b.RequiredCoverage, a.RequiredCoverage);
    bound =
        comparison == oc::CoverageComparison::Equal || (a.LogicalKey.ObjectKind() == oc::ObjectKindMessage &&
                                                        comparison == oc::CoverageComparison::CurrentCoversCandidate);
  }
  if (!bound) return objStoreInvalidPlan("reuse request differs from WorkItem identity or minimum coverage");
  return {};
}

std::expected<void, errors::Error> validatePreparedReuseRequestForWorkItem(const oc::LogicalKey& workItemKey,
                                                                           const om::WorkItem& /*item*/,
                                                                           const oc::ObjectCoverage& workItemCoverage,
                                                                           const om::ReuseRequest& prepared) {
  // The item's own request goes first and has no ids, so the id rule holds for it, while the
  // prepared request may bring the ids a Message item needs.
  const om::ReuseRequest own{workItemKey, workItemCoverage, {}};
  auto bound = validatePlannerReuseRequest(own, prepared);
  // Only the text of the inner error is carried over. That loses nothing the caller can test, as
  // both errors are invalid-plan errors.
  if (!bound) return objStoreInvalidPlan("prepared reuse request binding: " + bound.error().Text());
  return {};
}

std::expected<void, errors::Error> validateCandidateForWorkItem(const om::WorkItem& item,
                                                                const om::LatestObjectCandidate& candidate) {
  const oc::LogicalKey& key = candidate.LogicalKey;
  SELLBOX_TRY(oc::ValidateLogicalKeyValue(key));
  // A work item stores its key without the object kind, so the kind and the rest of the key are
  // compared in two separate steps.
  if (item.ObjectType != key.ObjectKind()) {
    return std::unexpected(objStoreWrapTwo(ErrInvalidDownloadRuntimeObject(),
                                           "candidate object type differs from work item",
                                           ErrCommitIdentityMismatch()));
  }
  SELLBOX_ASSIGN_OR_RETURN(std::string withoutKind, logicalKeyWithoutObjectKind(key));
  if (withoutKind != item.LogicalKey) {
    return std::unexpected(objStoreWrapTwo(ErrInvalidDownloadRuntimeObject(),
                                           "candidate logicalKey differs from work item", ErrCommitIdentityMismatch()));
  }
  // The publisher would accept and canonicalise loose bytes, but the commit
  // binds the exact bytes the worker checksummed, so they must be canonical.
  auto canonical = canonicalizeLatestObjectCandidate(candidate.Object, key, oc::DefaultResourceLimits());
  if (!canonical) {
    return std::unexpected(
        objStoreWrapTwo(ErrCommitCanonicalizeFailed(), "candidate canonicalize failed", canonical.error()));
  }
  // Canonicalisation succeeded, but the result must also equal the input. An object with the same
  // content in a looser spelling is refused, because its checksum would belong to other bytes than
  // the canonical ones.
  if (!canonical->SameAs(candidate.Object)) {
    return std::unexpected(objStoreWrapTwo(ErrInvalidDownloadRuntimeObject(), "candidate bytes are not canonical",
                                           ErrCommitCanonicalizeFailed()));
  }
  return {};
}

std::expected<void, errors::Error> validateCandidateForReuseRequest(const om::LatestObjectCandidate& candidate,
                                                                    const om::ReuseRequest& request) {
  const oc::ResourceLimits limits = oc::DefaultResourceLimits();
  // The request is prepared first, so a malformed one is reported before the candidate is looked
  // at. The result also holds the set of expected ids used further down.
  SELLBOX_ASSIGN_OR_RETURN(PreparedReuseRequest prepared, prepareReuseRequest(limits, request));
  if (candidate.LogicalKey != request.LogicalKey) {
    return std::unexpected(objStoreWrapTwo(ErrInvalidDownloadRuntimeObject(),
                                           "candidate logicalKey differs from commit request",
                                           ErrCommitIdentityMismatch()));
  }
  auto decoded = decodeReusableObject(candidate.Object, candidate.LogicalKey, limits);
  if (!decoded) {
    return std::unexpected(objStoreWrapTwo(ErrCommitCanonicalizeFailed(), "candidate decode failed", decoded.error()));
  }
  // The match must be exact, which is stricter than the binding of request to item: a candidate
  // covering more than the request is refused just like one covering less.
  if (oc::CompareObjectCoverage(decoded->Coverage, request.RequiredCoverage) != oc::CoverageComparison::Equal) {
    return std::unexpected(objStoreWrapTwo(ErrInvalidDownloadRuntimeObject(),
                                           "candidate coverage differs from commit request",
                                           ErrCommitCoverageMismatch()));
  }
  // A request with expected ids projects the conversations of the Message
  // stage's dependency; a shard holding any other one is not this item's.
  if (candidate.LogicalKey.ObjectKind() == oc::ObjectKindMessage && request.ExpectedConversationIDs) {
    // Only extra conversations are an error. With c1 and c2 expected, a candidate holding c1 alone
    // passes this loop, while one holding c1 and c3 fails at c3.
    for (const std::string& id : decoded->ConversationIDs) {
      if (prepared.expectedIDs.count(id) == 0) {
        return std::unexpected(
            objStoreWrapTwo(ErrInvalidDownloadRuntimeObject(),
                            "Message candidate contains a non-projected Conversation " + QuoteText(id),
                            ErrCommitConversationSetMismatch()));
      }
    }
  }
  return {};
}

// --- object commit ---

std::expected<om::PublishedObjectRef, errors::Error> ObjectStore::CommitObject(
    const ctx::Context* context, const om::WorkItemObjectCommit& commit) const {
  SELLBOX_ASSIGN_OR_RETURN(std::shared_ptr<ObjectBackend> target, objectBackend());
  if (errors::Error err = objStoreValidateOperationContext(context, "commit")) return std::unexpected(err);
  if (!commit.LatestObjectCandidate) return objStoreInvalidObject("commit candidate is required");
  const om::LatestObjectCandidate& candidate = *commit.LatestObjectCandidate;

  // The item checks include a full canonicalisation. A caller that sets the flag vouches for
  // having done them; the checksum and request checks below still run.
  if (!commit.CandidateCheckedForItem) SELLBOX_TRY(validateCandidateForWorkItem(commit.WorkItem, candidate));
  // A caller that checked the candidate itself may name its bytes by their
  // checksum alone: a copy of every object only to compare it costs a whole
  // object per commit in flight.
  const bool byChecksum = commit.CandidateCheckedForItem && commit.CanonicalObject.empty();
  if (CandidateChecksum(candidate) != commit.Checksum || (!byChecksum && candidate.Object != commit.CanonicalObject)) {
    return std::unexpected(oc::WrapErrorKind(ErrChecksumMismatch(), "commit candidate bytes or checksum differ"));
  }
  SELLBOX_ASSIGN_OR_RETURN(WorkItemCoverage item, workItemCoverage(commit.WorkItem));

  // A copy, because it may be replaced by the item's own request while the commit itself is const.
  om::ReuseRequest effective = commit.ReuseRequest;
  // A Conversation item may leave its request to the item itself; a Message
  // item must bring one, since only it knows the projected conversations.
  if (effective.LogicalKey == oc::LogicalKey{} && item.Key.ObjectKind() != oc::ObjectKindMessage) {
    effective = om::ReuseRequest{item.Key, item.Coverage, {}};
  }
  // A Message item that brought no request still has the default key here and fails this check.
  // The same request then judges the candidate, the recovery and the conflict winner.
  SELLBOX_TRY(validatePreparedReuseRequestForWorkItem(item.Key, commit.WorkItem, item.Coverage, effective));
  SELLBOX_TRY(validateCandidateForReuseRequest(candidate, effective));

  SELLBOX_ASSIGN_OR_RETURN(om::LatestObjectPublishResult published, PublishContext(context, candidate));
  // Recovery overwrites the publish result, and the branches below treat it like a first publish.
  // It runs at most once: if it asks for a refetch again, the last branch refuses it.
  if (published.Disposition == om::LatestObjectNeedsAuthoritativeRefetch) {
    SELLBOX_ASSIGN_OR_RETURN(published, recoverObjectPair(context, effective, candidate));
  }

  std::string winner;
  if (objStoreIsCommittedDisposition(published.Disposition)) {
    // A settled publish may have kept an object other than the candidate, so it counts only if the
    // candidate's coverage is satisfied.
    if (!published.CandidateSatisfied) {
      return std::unexpected(objStoreWrapTwo(ErrInvalidDownloadRuntimeObject(),
                                             "winner does not satisfy candidate coverage",
                                             ErrCommitCoverageMismatch()));
    }
    winner = std::string(strutil::TrimSpace(published.Checksum));
  } else if (published.Disposition == om::LatestObjectConflict) {
    // After a conflict the publish result is not used for the checksum. The store is read again,
    // and whatever now satisfies the request becomes the item's object.
    SELLBOX_ASSIGN_OR_RETURN(winner, resolveCommitWinner(context, effective));
  } else {
    return objStoreInvalidObject(
        fmt::format("publish disposition {} is not committed", QuoteText(published.Disposition)));
  }
  // This guards the settled branch, where the checksum is taken from the publish result after
  // trimming. resolveCommitWinner already refuses an empty one itself.
  if (winner.empty()) {
    return std::unexpected(oc::WrapErrorKind(ErrChecksumMismatch(), "publisher returned an empty winner checksum"));
  }

  SELLBOX_ASSIGN_OR_RETURN(std::string path, oc::ObjectRelativePath(candidate.LogicalKey));
  SELLBOX_ASSIGN_OR_RETURN(std::string keyText, logicalKeyWithoutObjectKind(candidate.LogicalKey));
  if (!now) return objStoreInvalidObject("object store clock is required");
  // The reference carries the winner's checksum, which need not be commit.Checksum when another
  // writer's object was kept. The path depends on the key alone.
  return om::PublishedObjectRef{candidate.LogicalKey.ObjectKind(), std::move(keyText), std::move(path),
                                std::move(winner), now()};
}

std::expected<om::LatestObjectPublishResult, errors::Error> ObjectStore::recoverObjectPair(
    const ctx::Context* context, const om::ReuseRequest& request, const om::LatestObjectCandidate& candidate) const {
  // The coverage comes from the request and the bytes from the candidate, so both must name the
  // same object before the two are passed on together.
  if (request.LogicalKey != candidate.LogicalKey) {
    return objStoreInvalidObject("recovery coverage logicalKey differs from candidate");
  }
  SELLBOX_ASSIGN_OR_RETURN(std::shared_ptr<ObjectBackend> target, objectBackend());
  // Recovery is an optional interface. The cast yields null for a backend that does not implement
  // it, and the commit then fails with an error instead of going on without recovery.
  const auto* recovery = dynamic_cast<const AuthoritativeRecoveryBackend*>(target.get());
  if (recovery == nullptr) return objStoreInvalidObject("backend does not support authoritative pair recovery");
  const om::LatestObjectCandidate copy = candidate;
  return recovery->Recover(context, copy, request.RequiredCoverage);
}

std::expected<std::string, errors::Error> ObjectStore::resolveCommitWinner(const ctx::Context* context,
                                                                           const om::ReuseRequest& request) const {
  for (int attempt = 1; attempt <= kObjStoreWinnerResolveAttempts; ++attempt) {
    // An error from the resolve ends the loop at once. Only the retry-read disposition uses up
    // another attempt.
    SELLBOX_ASSIGN_OR_RETURN(om::ReuseResult resolved, ResolveContext(context, request));
    if (resolved.Disposition == om::ReuseHit) {
      std::string checksum(strutil::TrimSpace(resolved.Checksum));
      // The reported checksum is compared with one computed from the returned bytes, so the commit
      // never refers to a checksum its object does not have.
      if (checksum.empty() || checksum != ChecksumBytes(resolved.CanonicalObject)) {
        return std::unexpected(oc::WrapErrorKind(ErrChecksumMismatch(), "resolved winner checksum is invalid"));
      }
      return checksum;
    }
    if (resolved.Disposition == om::ReuseRetryRead) continue;
    // The winner exists but does not meet the request. Reading again would not help this item, so
    // it fails without using the remaining attempts.
    if (resolved.Disposition == om::ReuseNeedsFullRefetch) {
      return objStoreInvalidObject("concurrent winner does not satisfy the WorkItem request");
    }
    return objStoreInvalidObject(
        fmt::format("unsupported post-conflict reuse disposition {}", QuoteText(resolved.Disposition)));
  }
  // Reached only when all three attempts ended in a retry-read; every other outcome has already
  // returned.
  return objStoreInvalidObject(
      fmt::format("winner remained unstable after {} resolve attempts", kObjStoreWinnerResolveAttempts));
}

}  // namespace sellbox::jobruntime
