/*
 * Builds the default backend over one durable store and puts the same gate in front of its
 * operations. The factory holds a store lifecycle operation open while it makes the resolver, the
 * publisher and the snapshotter, then hands the store and the parts to the backend. Each public
 * operation runs validateContext before it touches a part, so a closed store or an ended context
 * is reported before any work starts. Read goes straight to the store, and Recover calls the
 * publisher twice, once to make a proof and once to publish under it.
 */
#include "objectstore/object_backend.hpp"

#include <mutex>
#include <utility>

#include "objectstore/durable_root.hpp"
#include "objectstore/durable_store.hpp"
#include "objectcontract/errorkind.hpp"

namespace sellbox::objectstore {

namespace {

namespace oc = objectcontract;
namespace om = objectmodel;

// Ends the lifecycle operation begun while the backend's parts are made.
class ObjBackendOperation {
 public:
  explicit ObjBackendOperation(DurableObjectStore* store) : store_(store) {}
  // A copy would call endOperation a second time for a single beginOperation, so the guard cannot
  // be copied.
  ObjBackendOperation(const ObjBackendOperation&) = delete;
  ObjBackendOperation& operator=(const ObjBackendOperation&) = delete;
  ~ObjBackendOperation() { store_->endOperation(); }

 private:
  // Borrowed. The store is kept alive by the factory's parameter until it moves into the backend
  // that is returned, so it outlasts this guard on success and on failure.
  DurableObjectStore* store_;
};

// A store without a lifecycle counts as closing. The flags are read together under lifecycleMu,
// but the answer holds only for that moment: closing may begin as soon as the lock is released.
bool objBackendLifecycleClosing(const DurableObjectStore& store) {
  const std::shared_ptr<RuntimeStorageLifecycle>& lifecycle = store.lifecycle();
  if (!lifecycle) return true;
  std::lock_guard<std::mutex> guard(lifecycle->lifecycleMu);
  return lifecycle->closing || lifecycle->closed;
}

}  // namespace

std::expected<std::shared_ptr<DefaultObjectBackend>, errors::Error> NewDefaultObjectBackend(
    std::shared_ptr<DurableObjectStore> store, ReuseResolverReadHook reuseHook, om::FinalizeCaptureLimits limits,
    FinalizeCaptureReadHook finalizeHook) {
  if (!store || !store->root()) return std::unexpected(ErrObjectStoreClosed());
  // This must come before the guard is made, because endOperation is owed only for a begin that
  // succeeded.
  if (errors::Error err = store->beginOperation()) return std::unexpected(err);
  ObjBackendOperation operation(store.get());

  auto resolver = NewReuseResolver(store, std::move(reuseHook));
  if (!resolver) return std::unexpected(resolver.error());
  auto publisher = NewLatestObjectPublisher(store);
  if (!publisher) return std::unexpected(publisher.error());
  auto snapshotter = NewFinalizeSnapshotter(store, &*resolver, limits, std::move(finalizeHook));
  if (!snapshotter) return std::unexpected(snapshotter.error());

  auto backend = std::make_shared<DefaultObjectBackend>();
  // Moved only now, since each factory above needed its own share of the store.
  backend->store = std::move(store);
  backend->resolver = std::move(*resolver);
  backend->publisher = std::move(*publisher);
  backend->snapshotter = std::move(*snapshotter);
  return backend;
}

errors::Error DefaultObjectBackend::validateContext(const ctx::Context* context) const {
  // The parts are tested first because the next check dereferences the store. The order also
  // decides the answer: a closed store with a null context reports the closed store.
  if (!store || !store->root() || !resolver || !publisher || !snapshotter) return ErrObjectStoreClosed();
  if (objBackendLifecycleClosing(*store)) return ErrObjectStoreClosed();
  if (context == nullptr) return oc::ContractError("object backend context is required");
  if (ContextDone(*context)) return ContextError(*context);
  return {};
}

std::expected<om::FinalizeCaptureResult, errors::Error> DefaultObjectBackend::Capture(
    const ctx::Context* context, const std::vector<om::ReuseRequest>& requests) const {
  if (errors::Error err = validateContext(context)) return std::unexpected(err);
  return snapshotter->CaptureContext(context, requests);
}

std::expected<om::LatestObjectPublishResult, errors::Error> DefaultObjectBackend::Publish(
    const ctx::Context* context, const om::LatestObjectCandidate& candidate) const {
  if (errors::Error err = validateContext(context)) return std::unexpected(err);
  // The context is not tested again after this call, so a publish that went through is not turned
  // into a cancellation here.
  return publisher->PublishContext(context, candidate);
}

std::expected<om::LatestObjectPublishResult, errors::Error> DefaultObjectBackend::Recover(
    const ctx::Context* context, const om::LatestObjectCandidate& candidate, const oc::ObjectCoverage& expected) const {
  if (errors::Error err = validateContext(context)) return std::unexpected(err);
  // Making the proof takes no context, so the context is tested again before the publisher goes
  // for the key lock.
  auto proof = publisher->NewAuthoritativeRecoveryProof(candidate, expected);
  if (!proof) return std::unexpected(proof.error());
  if (ContextDone(*context)) return std::unexpected(ContextError(*context));
  return publisher->RecoverContext(context, candidate, *proof);
}

std::expected<std::string, errors::Error> DefaultObjectBackend::Read(const ctx::Context* context,
                                                                     const oc::LogicalKey& key) const {
  if (errors::Error err = validateContext(context)) return std::unexpected(err);
  auto merged = store->ReadMergedObject(key);
  if (!merged) return std::unexpected(merged.error());
  // A caller that gave up while the read ran must not act on its result.
  if (ContextDone(*context)) return std::unexpected(ContextError(*context));
  return std::move(merged->first);
}

std::expected<om::ReuseResult, errors::Error> DefaultObjectBackend::Resolve(const ctx::Context* context,
                                                                            const om::ReuseRequest& request) const {
  if (errors::Error err = validateContext(context)) return std::unexpected(err);
  auto result = resolver->ResolveContext(context, request);
  if (!result) return std::unexpected(result.error());
  if (ContextDone(*context)) return std::unexpected(ContextError(*context));
  return result;
}

}  // namespace sellbox::objectstore
