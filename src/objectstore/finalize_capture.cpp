#include "objectstore/finalize_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "objectstore/durable_store.hpp"
#include "objectcontract/errorkind.hpp"

namespace sellbox::objectstore {

namespace {

namespace oc = objectcontract;
namespace om = objectmodel;

// Objects a capture reads at once. Each reader holds up to three copies of
// its object while it decodes it (a whole range's conversations make one
// large object); two cover the decoding at little more time than four, at
// half the memory.
constexpr std::size_t kFcapParallelReaders = 2;

// Charged up front per request and per expected id, beside their texts.
constexpr std::int64_t kFcapRequestOverheadBytes = 2048;
constexpr std::int64_t kFcapExpectedIDOverheadBytes = 128;

struct FcapBudget {
  std::int64_t max = 0;
  std::int64_t total = 0;

  [[nodiscard]] bool healthy() const { return total >= 0 && total <= max; }
  [[nodiscard]] bool add(std::int64_t n) {
    if (!healthy() || n < 0 || max - total < n) return false;
    total += n;
    return true;
  }
  // An object is charged twice: its bytes as read here and as its users read
  // them again from the capture.
  [[nodiscard]] bool addScaled(std::int64_t n) {
    if (!healthy() || n < 0 || n > (max - total) / 2) return false;
    total += 2 * n;
    return true;
  }
};

struct FcapEntry {
  om::ReuseRequest request;
  PreparedReuseRequest prepared;
  errors::Error objectErr;
  // What the capture keeps of an object that answered its request when it
  // was read: its size, checksum and what was decoded from its bytes, which
  // are dropped at once. Unset when the read failed, its records named no
  // usable conversation set, or the object did not cover the request.
  std::optional<om::FinalizeCapturedObject> hit;
  std::optional<om::FinalizeCapturedProof> proof;
};

errors::Error fcapStoreCheck(const std::shared_ptr<DurableObjectStore>& store) {
  if (!store || !store->root()) return ErrObjectStoreClosed();
  return {};
}

std::int64_t fcapLen(std::string_view text) { return static_cast<std::int64_t>(text.size()); }

std::expected<std::vector<FcapEntry>, errors::Error> fcapPrepareEntries(
    const std::vector<om::ReuseRequest>& requests, const oc::ResourceLimits& storeLimits,
    const om::FinalizeCaptureLimits& limits, FcapBudget& budget) {
  if (requests.empty()) {
    return std::unexpected(oc::ContractError("Finalize capture requires at least one fixed logicalKey"));
  }
  if (requests.size() > static_cast<std::size_t>(limits.MaxObjects)) {
    return std::unexpected(oc::ContractError(fmt::format("Finalize capture exceeds MaxObjects {}", limits.MaxObjects)));
  }
  // Metadata is charged before any request is validated, so a huge request
  // list is refused before it is copied.
  const auto overBudget = [&] {
    return std::unexpected(
        oc::ContractError(fmt::format("Finalize request metadata exceeds MaxTotalBytes {}", limits.MaxTotalBytes)));
  };
  for (const om::ReuseRequest& request : requests) {
    static const std::vector<std::string> kFcapNoIDs;
    const std::vector<std::string>& expectedIDs =
        request.ExpectedConversationIDs ? *request.ExpectedConversationIDs : kFcapNoIDs;
    if (static_cast<std::int64_t>(expectedIDs.size()) > storeLimits.MaxRecords) {
      return std::unexpected(oc::ContractError(
          fmt::format("ExpectedConversationIDs exceeds {}-item safety limit", storeLimits.MaxRecords)));
    }
    if (!budget.add(kFcapRequestOverheadBytes)) return overBudget();
    const oc::ObjectCoverage& required = request.RequiredCoverage;
    for (std::string_view text : {std::string_view(request.LogicalKey.String()), std::string_view(required.Scope.Domain),
                                  std::string_view(required.Scope.AccountID), std::string_view(required.Window.Start),
                                  std::string_view(required.Window.EndExclusive)}) {
      if (!budget.add(fcapLen(text))) return overBudget();
    }
    for (const std::string& id : expectedIDs) {
      if (!budget.add(kFcapExpectedIDOverheadBytes) || !budget.add(fcapLen(id))) return overBudget();
    }
  }
  std::vector<FcapEntry> entries;
  entries.reserve(requests.size());
  std::set<std::string> seen;
  for (const om::ReuseRequest& request : requests) {
    FcapEntry entry;
    entry.request = request;
    auto prepared = prepareReuseRequest(storeLimits, entry.request);
    if (!prepared) return std::unexpected(prepared.error());
    if (!seen.insert(prepared->key.String()).second) {
      return std::unexpected(oc::ContractError("duplicate Finalize logicalKey " + QuoteText(prepared->key.String())));
    }
    entry.prepared = std::move(*prepared);
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const FcapEntry& a, const FcapEntry& b) {
    return a.prepared.key.String() < b.prepared.key.String();
  });
  return entries;
}

}  // namespace

std::expected<FinalizeSnapshotter, errors::Error> NewFinalizeSnapshotter(std::shared_ptr<DurableObjectStore> store,
                                                                         const ReuseResolver* resolver,
                                                                         om::FinalizeCaptureLimits limits,
                                                                         FinalizeCaptureReadHook hook) {
  if (errors::Error err = fcapStoreCheck(store)) return std::unexpected(err);
  if (resolver == nullptr) return std::unexpected(ErrObjectStoreClosed());
  if (errors::Error err = fcapStoreCheck(resolver->store())) return std::unexpected(err);
  if (resolver->store() != store) {
    return std::unexpected(oc::ContractError("FinalizeSnapshotter store and ReuseResolver store must match"));
  }
  if (limits.MaxObjects == 0 && limits.MaxTotalBytes == 0) limits = om::DefaultFinalizeCaptureLimits();
  if (auto valid = limits.Validate(); !valid) return std::unexpected(valid.error());
  FinalizeSnapshotter snapshotter;
  snapshotter.store_ = std::move(store);
  snapshotter.resolver_ = *resolver;
  snapshotter.limits_ = limits;
  snapshotter.readHook_ = std::move(hook);
  return snapshotter;
}

std::expected<om::FinalizeCaptureResult, errors::Error> FinalizeSnapshotter::CaptureContext(
    const ctx::Context* context, const std::vector<om::ReuseRequest>& requests) const {
  if (errors::Error err = fcapStoreCheck(store_)) return std::unexpected(err);
  if (errors::Error err = fcapStoreCheck(resolver_.store())) return std::unexpected(err);
  if (context == nullptr) return std::unexpected(oc::ContractError("Finalize capture context is required"));
  if (ContextDone(*context)) return std::unexpected(ContextError(*context));

  const oc::ResourceLimits storeLimits = store_->resourceLimits();
  FcapBudget budget{limits_.MaxTotalBytes, 0};
  auto prepared = fcapPrepareEntries(requests, storeLimits, limits_, budget);
  if (!prepared) return std::unexpected(prepared.error());
  std::vector<FcapEntry>& entries = *prepared;

  // Read every key once. Whether the whole capture fits the budget does not
  // depend on the order the objects are charged in, so the reads, each of
  // which checks and decodes its object whole, run side by side; with a
  // read hook they run one at a time in key order, as the hook observes.
  bool exceeded = false;
  std::mutex budgetMu;
  auto readEntry = [&](FcapEntry& entry) {
    auto read = store_->ReadMergedObjectDecoded(entry.prepared.key);
    if (!read) {
      entry.objectErr = read.error();
      return;
    }
    {
      std::lock_guard<std::mutex> charged(budgetMu);
      if (!budget.addScaled(fcapLen(read->Bytes))) {
        exceeded = true;
        return;
      }
    }
    // The read checked the stored document whole and gave its canonical
    // object bytes: their coverage and ids come from the same decode. The
    // object is judged here, so that only one object per reader is held.
    auto ids = read->RecordIDs ? std::expected<std::set<std::string>, errors::Error>(std::move(*read->RecordIDs))
                               : reuseRecordIDs(read->Records());
    if (!ids) return;
    const oc::LogicalKey& key = entry.prepared.key;
    ReuseSnapshot snapshot{std::move(read->Bytes),
                           {key, key.ObjectKind(), std::move(read->Scope), std::move(read->Window)},
                           std::move(*ids),
                           std::move(read->ObservedThrough)};
    // A file this process wrote or hashed already and finds unchanged is
    // not hashed again; one hashed here is vouched for, for its readers.
    const bool known = read->Checksum.has_value();
    om::ReuseResult hit = resolveStablePair(snapshot, entry.prepared, std::move(read->Checksum));
    if (hit.Disposition != om::ReuseHit) return;
    if (!known) VouchDigest(read->Stamp, kVouchCanonicalObject, hit.Checksum);
    entry.hit = om::FinalizeCapturedObject{entry.request.LogicalKey,
                                           static_cast<std::int64_t>(hit.CanonicalObject.size()),
                                           std::move(hit.Checksum), std::move(hit.ObservedThrough)};
    entry.proof = om::FinalizeCapturedProof{std::move(snapshot.coverage), std::move(snapshot.ids)};
  };
  // A Conversation object spans the whole request, the largest object of the
  // capture: those are read first, alone, so that no Message object is held
  // beside one (which of them a second reader held at that moment made the
  // peak vary from run to run).
  std::size_t alone = 0;
  while (alone < entries.size() && entries[alone].prepared.key.ObjectKind() == oc::ObjectKindConversation) ++alone;
  const std::size_t readers = readHook_ ? 1 : std::min(entries.size() - alone, kFcapParallelReaders);
  for (std::size_t i = 0; i < entries.size() && (readers <= 1 || i < alone); ++i) {
    FcapEntry& entry = entries[i];
    if (ContextDone(*context)) return std::unexpected(ContextError(*context));
    readEntry(entry);
    if (readHook_) readHook_(kFinalizeCaptureReadPhaseObjectCompleted, entry.prepared.key);
  }
  if (readers > 1) {
    std::atomic<std::size_t> next{alone};
    auto drain = [&] {
      for (std::size_t i = next++; i < entries.size() && !ContextDone(*context); i = next++) readEntry(entries[i]);
    };
    std::vector<std::thread> threads;
    try {
      for (std::size_t t = 1; t < readers; ++t) threads.emplace_back(drain);
    } catch (const std::system_error&) {
      // Fewer helpers only means slower: this thread reads the rest.
    }
    drain();
    for (std::thread& thread : threads) thread.join();
    if (ContextDone(*context)) return std::unexpected(ContextError(*context));
  }
  for (const FcapEntry& entry : entries) {
    if (errors::Error hard = reuseHardReadError(entry.objectErr)) return std::unexpected(hard);
  }
  if (exceeded) {
    return std::unexpected(
        oc::ContractError(fmt::format("Finalize capture exceeds MaxTotalBytes {}", limits_.MaxTotalBytes)));
  }

  // Classify. An entry that is not captured at once is resolved afresh: if
  // that now finds a usable object, the store moved on during the capture and
  // mixing moments must not happen.
  om::FinalizeCapture capture;
  std::vector<oc::LogicalKey> refetch;
  for (FcapEntry& entry : entries) {
    if (ContextDone(*context)) return std::unexpected(ContextError(*context));
    if (!entry.objectErr && entry.hit) {
      const std::string& key = entry.request.LogicalKey.String();
      capture.ObjectChecksums[key] = entry.hit->Checksum;
      capture.Decoded[key] = std::move(*entry.proof);
      capture.Items.push_back(std::move(*entry.hit));
      continue;
    }
    auto fresh = resolver_.ResolveContext(context, entry.request);
    if (!fresh) return std::unexpected(fresh.error());
    if (fresh->Disposition == om::ReuseHit || fresh->Disposition == om::ReuseRetryRead) {
      return om::FinalizeCaptureResult{std::string(om::FinalizeRetryCapture), std::nullopt, {}};
    }
    if (fresh->Disposition != om::ReuseNeedsFullRefetch) {
      return std::unexpected(oc::ContractError("unknown ReuseResolver disposition " + QuoteText(fresh->Disposition)));
    }
    refetch.push_back(entry.request.LogicalKey);
  }
  if (!refetch.empty()) {
    return om::FinalizeCaptureResult{std::string(om::FinalizeNeedsFullRefetch), std::nullopt, std::move(refetch)};
  }
  // Read again without a decode: each user holds the bytes to the checksum
  // taken here of checked bytes.
  capture.Reader = [store = store_](const oc::LogicalKey& key) { return store->ReadObjectUnchecked(key); };
  capture.VouchedReader = [store = store_](const oc::LogicalKey& key,
                                           std::string_view checksum) -> std::expected<om::FinalizeReadBytes, errors::Error> {
    auto read = store->ReadObjectUncheckedVouched(key, checksum);
    if (!read) return std::unexpected(read.error());
    return om::FinalizeReadBytes{std::move(read->Bytes), read->Vouched};
  };
  return om::FinalizeCaptureResult{std::string(om::FinalizeCaptured), std::move(capture), {}};
}

std::expected<om::FinalizeCaptureResult, errors::Error> FinalizeSnapshotter::Capture(
    const std::vector<om::ReuseRequest>& requests) const {
  const ctx::Context background;
  return CaptureContext(&background, requests);
}

}  // namespace sellbox::objectstore
