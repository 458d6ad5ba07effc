// Finalize capture: one consistent snapshot of every stored object a sealed
// plan names, each with its size and checksum; the bytes stay in the store
// and are read again by their users. It reads each key once without key
// locks, checks the object against the required coverage, and
// answers "Captured", "NeedsFullRefetch" (the keys to download again) or
// "RetryCapture" (the store changed while capturing). Memory is bounded by
// the limits: a capture that would go over them fails instead of growing.
//
// Thread safety: stateless between calls and read-only; a snapshotter may be
// used by several threads at once.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "ctx/context.hpp"
#include "objectcontract/logicalkey.hpp"
#include "objectmodel/finalize_capture.hpp"
#include "objectmodel/reuse.hpp"
#include "objectstore/fwd.hpp"
#include "objectstore/reuse_resolver.hpp"
#include "errors/error.hpp"

namespace sellbox::objectstore {

// Called after each key has been read, whatever the read gave; observes,
// never changes a result.
using FinalizeCaptureReadHook = std::function<void(std::string_view phase, const objectcontract::LogicalKey& key)>;
inline constexpr std::string_view kFinalizeCaptureReadPhaseObjectCompleted = "ObjectCompleted";

class FinalizeSnapshotter {
 public:
  // A snapshotter without a store: every capture fails with ErrObjectStoreClosed.
  FinalizeSnapshotter() = default;

  // Items and refetch keys come in ascending raw key order; an item keeps
  // its object's size and checksum, and the capture's reader reads its bytes
  // again from the store. Fails with ErrObjectStoreClosed, "Finalize capture
  // context is required", the context's error (also when it ends while
  // reading or classifying), the request checks (none, too many, metadata
  // over budget, invalid or duplicate), the first hard read error in key
  // order, or "Finalize capture exceeds MaxTotalBytes %d".
  [[nodiscard]] std::expected<objectmodel::FinalizeCaptureResult, errors::Error> CaptureContext(
      const ctx::Context* context, const std::vector<objectmodel::ReuseRequest>& requests) const;
  [[nodiscard]] std::expected<objectmodel::FinalizeCaptureResult, errors::Error> Capture(
      const std::vector<objectmodel::ReuseRequest>& requests) const;

  [[nodiscard]] const objectmodel::FinalizeCaptureLimits& limits() const { return limits_; }

 private:
  friend std::expected<FinalizeSnapshotter, errors::Error> NewFinalizeSnapshotter(
      std::shared_ptr<DurableObjectStore> store, const ReuseResolver* resolver,
      objectmodel::FinalizeCaptureLimits limits, FinalizeCaptureReadHook hook);

  std::shared_ptr<DurableObjectStore> store_;
  ReuseResolver resolver_;
  objectmodel::FinalizeCaptureLimits limits_;
  FinalizeCaptureReadHook readHook_;
};

// ErrObjectStoreClosed when the store or the resolver (or the resolver's
// store) is absent or has no durable root; "FinalizeSnapshotter store and
// ReuseResolver store must match" when they differ. Limits with both fields
// zero mean DefaultFinalizeCaptureLimits; others must pass Validate.
[[nodiscard]] std::expected<FinalizeSnapshotter, errors::Error> NewFinalizeSnapshotter(
    std::shared_ptr<DurableObjectStore> store, const ReuseResolver* resolver,
    objectmodel::FinalizeCaptureLimits limits, FinalizeCaptureReadHook hook = {});

}  // namespace sellbox::objectstore
