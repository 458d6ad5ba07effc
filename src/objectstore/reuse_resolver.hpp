// Reuse resolution: whether the store already holds an object that serves a
// request for one logical key. It reads the stored object without the key
// lock, decodes it strictly and compares its coverage with the coverage the
// request requires. A missing or damaged object is not an error: it gives
// "NeedsFullRefetch" so the caller fetches it again.
//
// Thread safety: stateless and read-only; any number of threads may resolve
// at once, also while the same key is being published.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "ctx/context.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/logicalkey.hpp"
#include "objectmodel/reuse.hpp"
#include "errors/error.hpp"

#include "objectstore/fwd.hpp"
namespace sellbox::objectstore {

// Called after each read with the step and the key; observes, never changes
// a result.
using ReuseResolverReadHook = std::function<void(std::string_view step, const objectcontract::LogicalKey& key)>;
inline constexpr std::string_view kReuseResolverReadStepAfterObject = "AfterObject";

class ReuseResolver {
 public:
  // A resolver without a store: every resolve fails with ErrObjectStoreClosed.
  ReuseResolver() = default;

  // "Hit" with a private copy of the stored bytes, their checksum and
  // observedThrough, or "NeedsFullRefetch" when nothing usable is stored.
  // Fails with ErrObjectStoreClosed, "resolver context is required" (no
  // context), the context's error once it has ended, the request's
  // validation errors, or a read error other than not-exist or contract.
  [[nodiscard]] std::expected<objectmodel::ReuseResult, errors::Error> ResolveContext(
      const ctx::Context* context, const objectmodel::ReuseRequest& request) const;
  [[nodiscard]] std::expected<objectmodel::ReuseResult, errors::Error> Resolve(
      const objectmodel::ReuseRequest& request) const;

  [[nodiscard]] const std::shared_ptr<DurableObjectStore>& store() const { return store_; }

 private:
  friend std::expected<ReuseResolver, errors::Error> NewReuseResolver(std::shared_ptr<DurableObjectStore> store,
                                                                     ReuseResolverReadHook hook);
  ReuseResolver(std::shared_ptr<DurableObjectStore> store, ReuseResolverReadHook hook)
      : store_(std::move(store)), readHook_(std::move(hook)) {}

  std::shared_ptr<DurableObjectStore> store_;
  ReuseResolverReadHook readHook_;
};

// ErrObjectStoreClosed when the store is absent or has no durable root.
[[nodiscard]] std::expected<ReuseResolver, errors::Error> NewReuseResolver(std::shared_ptr<DurableObjectStore> store,
                                                                         ReuseResolverReadHook hook = {});

// --- shared inside the package ---

struct PreparedReuseRequest {
  objectcontract::LogicalKey key;
  objectcontract::ObjectCoverage requiredCoverage;
  std::set<std::string> expectedIDs;
};

// Checks, in order: the limits, the key, that the required coverage names
// the key's identity, kind and scope, that its window is the exact window
// of the key, that expected ids are given for Message keys only, their
// count (MaxRecords) and that each is non-empty, trimmed and unique.
[[nodiscard]] std::expected<PreparedReuseRequest, errors::Error> prepareReuseRequest(
    const objectcontract::ResourceLimits& limits, const objectmodel::ReuseRequest& request);

struct ReusableObject {
  std::set<std::string> ConversationIDs;
  objectcontract::ObjectCoverage Coverage;
};

// Strict decoding of stored object bytes (exact canonical bytes, identity of
// the key) and the conversationId set of its records.
[[nodiscard]] std::expected<ReusableObject, errors::Error> decodeReusableObject(
    std::string_view objectBytes, const objectcontract::LogicalKey& key, const objectcontract::ResourceLimits& limits);

// The conversationId set of a records text; the decoding error is plain
// (it wraps no error kind).
[[nodiscard]] std::expected<std::set<std::string>, errors::Error> reuseRecordIDs(std::string_view records);

// A stored object that decoded cleanly.
struct ReuseSnapshot {
  std::string bytes;
  objectcontract::ObjectCoverage coverage;
  std::set<std::string> ids;
  std::string observedThrough;
};

// "Hit" when the snapshot's coverage equals or contains the required one;
// the expected ids take no part. A hit takes the snapshot's bytes over
// (they are hashed here, as read, unless their checksum is known already)
// instead of copying them.
[[nodiscard]] objectmodel::ReuseResult resolveStablePair(ReuseSnapshot& snapshot,
                                                         const PreparedReuseRequest& prepared,
                                                         std::optional<std::string> knownChecksum = std::nullopt);

// The error when it is neither not-exist nor a contract violation; an empty
// error otherwise.
[[nodiscard]] errors::Error reuseHardReadError(const errors::Error& readErr);

}  // namespace sellbox::objectstore
