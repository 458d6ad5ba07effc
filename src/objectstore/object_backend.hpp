// The object backend: what the object store facade forwards to. The default
// backend combines the reuse resolver, the latest-object publisher and the
// finalize snapshotter over one durable object store.
//
// Thread safety: backends hold no mutable state; any number of threads may
// share one. A backend lives as long as its store: once the store closes,
// every operation fails with ErrObjectStoreClosed.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ctx/context.hpp"
#include "objectstore/finalize_capture.hpp"
#include "objectcontract/logicalkey.hpp"
#include "objectmodel/finalize_capture.hpp"
#include "objectmodel/publish.hpp"
#include "objectmodel/reuse.hpp"
#include "objectstore/fwd.hpp"
#include "objectstore/publisher.hpp"
#include "objectstore/reuse_resolver.hpp"
#include "errors/error.hpp"

namespace sellbox::objectstore {

class ObjectBackend {
 public:
  virtual ~ObjectBackend() = default;

  [[nodiscard]] virtual std::expected<objectmodel::FinalizeCaptureResult, errors::Error> Capture(
      const ctx::Context* context, const std::vector<objectmodel::ReuseRequest>& requests) const = 0;
  [[nodiscard]] virtual std::expected<objectmodel::LatestObjectPublishResult, errors::Error> Publish(
      const ctx::Context* context, const objectmodel::LatestObjectCandidate& candidate) const = 0;
  // The object bytes of the key (without its observedThrough).
  [[nodiscard]] virtual std::expected<std::string, errors::Error> Read(const ctx::Context* context,
                                                                       const objectcontract::LogicalKey& key) const = 0;
  [[nodiscard]] virtual std::expected<objectmodel::ReuseResult, errors::Error> Resolve(
      const ctx::Context* context, const objectmodel::ReuseRequest& request) const = 0;
};

// Offered in addition by backends that support authoritative pair recovery:
// a publish decided again for a candidate proven to cover exactly
// `expected`. Answers with one of the publish dispositions.
class AuthoritativeRecoveryBackend {
 public:
  virtual ~AuthoritativeRecoveryBackend() = default;

  [[nodiscard]] virtual std::expected<objectmodel::LatestObjectPublishResult, errors::Error> Recover(
      const ctx::Context* context, const objectmodel::LatestObjectCandidate& candidate,
      const objectcontract::ObjectCoverage& expected) const = 0;
};

class DefaultObjectBackend final : public ObjectBackend, public AuthoritativeRecoveryBackend {
 public:
  // An empty backend: every operation fails with ErrObjectStoreClosed.
  DefaultObjectBackend() = default;

  // Each operation first fails with ErrObjectStoreClosed when a part is
  // missing or the store is closing or closed, with "%w: object backend
  // context is required" (ErrInvalidObjectContract) without a context, and
  // with the context's error once it has ended; then forwards. Resolve and
  // Read test the context again after success.
  [[nodiscard]] std::expected<objectmodel::FinalizeCaptureResult, errors::Error> Capture(
      const ctx::Context* context, const std::vector<objectmodel::ReuseRequest>& requests) const override;
  [[nodiscard]] std::expected<objectmodel::LatestObjectPublishResult, errors::Error> Publish(
      const ctx::Context* context, const objectmodel::LatestObjectCandidate& candidate) const override;
  [[nodiscard]] std::expected<std::string, errors::Error> Read(const ctx::Context* context,
                                                               const objectcontract::LogicalKey& key) const override;
  [[nodiscard]] std::expected<objectmodel::ReuseResult, errors::Error> Resolve(
      const ctx::Context* context, const objectmodel::ReuseRequest& request) const override;
  [[nodiscard]] std::expected<objectmodel::LatestObjectPublishResult, errors::Error> Recover(
      const ctx::Context* context, const objectmodel::LatestObjectCandidate& candidate,
      const objectcontract::ObjectCoverage& expected) const override;

 private:
  friend std::expected<std::shared_ptr<DefaultObjectBackend>, errors::Error> NewDefaultObjectBackend(
      std::shared_ptr<DurableObjectStore> store, ReuseResolverReadHook reuseHook,
      objectmodel::FinalizeCaptureLimits limits, FinalizeCaptureReadHook finalizeHook);

  [[nodiscard]] errors::Error validateContext(const ctx::Context* context) const;

  std::shared_ptr<DurableObjectStore> store;
  std::optional<ReuseResolver> resolver;
  std::optional<LatestObjectPublisher> publisher;
  std::optional<FinalizeSnapshotter> snapshotter;
};

// A backend whose parts all work over `store`: ErrObjectStoreClosed when the
// store is absent, has no durable root or is closing; else the first error
// of making the resolver, the publisher and the snapshotter (zero limits
// mean the defaults). The pipeline passes no hooks and zero limits.
[[nodiscard]] std::expected<std::shared_ptr<DefaultObjectBackend>, errors::Error> NewDefaultObjectBackend(
    std::shared_ptr<DurableObjectStore> store, ReuseResolverReadHook reuseHook = {},
    objectmodel::FinalizeCaptureLimits limits = {}, FinalizeCaptureReadHook finalizeHook = {});

}  // namespace sellbox::objectstore
