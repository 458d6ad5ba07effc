// The durable object store: one persisted merged document per logical key at
// objects/<kind>/<domain>/<account>/<leaf>.json below a durable root, with
// whole-file replacement under a per-key lock (in-process, then the key file
// lock across processes), a locked view for read-modify-write, listings, and
// a lifecycle that counts operations in flight so that Close waits for them.
//
// Thread safety: a store is shared by many threads for its whole life and
// closed once by its owner. Close must not be called by a thread that holds
// an operation, a lease or a key lock of the same store (it would wait for
// itself).
#pragma once

#include "objectstore/durable_root.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/logicalkey.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sellbox::objectcontract {
struct MessageObject;
struct ConversationObject;
}  // namespace sellbox::objectcontract

namespace sellbox::objectstore {

// "object store is closed"
[[nodiscard]] const errors::Error& ErrObjectStoreClosed();
// "object store logical-key lock lease is expired"
[[nodiscard]] const errors::Error& ErrObjectStoreLeaseExpired();

// --- lifecycle shared by the object store, control storage and lock manager ---

class RuntimeStorageLease;

// Always held by shared_ptr (leases keep it alive).
struct RuntimeStorageLifecycle : std::enable_shared_from_this<RuntimeStorageLifecycle> {
  std::mutex lifecycleMu;
  std::condition_variable lifecycleCond;
  std::int64_t activeOperations = 0;
  bool closing = false;
  bool closed = false;
  errors::Error closeErr;

  // ErrObjectStoreClosed once closing or closed; else one more in flight.
  [[nodiscard]] errors::Error beginOperation();
  // One fewer in flight; the last one wakes the waiters of Close.
  void endOperation();
  // beginOperation, then a lease whose release ends it once.
  [[nodiscard]] std::expected<std::shared_ptr<RuntimeStorageLease>, errors::Error> acquireLease();
};

// One operation held on a lifecycle; release ends it exactly once, whatever
// the number of calls (also on destruction, as a last resort).
class RuntimeStorageLease {
 public:
  explicit RuntimeStorageLease(std::shared_ptr<RuntimeStorageLifecycle> owner) : owner(std::move(owner)) {}
  RuntimeStorageLease(const RuntimeStorageLease&) = delete;
  RuntimeStorageLease& operator=(const RuntimeStorageLease&) = delete;
  ~RuntimeStorageLease() { release(); }
  void release();

 private:
  std::shared_ptr<RuntimeStorageLifecycle> owner;
  std::atomic<bool> once{false};
};

// --- in-process key locks, keyed by root identity and key text ---

struct ProcessKeyLock {
  std::mutex mu;
  std::condition_variable_any cond;
  bool token = true;      // the one-slot queue: true while the lock is free
  std::int64_t refs = 0;  // guarded by the registry lock
  std::string key;        // the lock name
};
using ProcessLock = std::shared_ptr<ProcessKeyLock>;

// The lock name: "<root identity>:<sha256 hex of the key text>".
[[nodiscard]] std::string processLockName(std::string_view rootIdentity, std::string_view keyText);
// Waits for the lock or the end of the context (then the context's error and
// nothing held). A null context gives "context canceled".
[[nodiscard]] std::expected<ProcessLock, errors::Error> acquireObjectStoreProcessLockContext(
    const ctx::Context* context, std::string_view rootIdentity, std::string_view keyText);
// Without waiting: the lock and true, or nothing and false.
[[nodiscard]] std::pair<ProcessLock, bool> tryAcquireObjectStoreProcessLock(
    std::string_view rootIdentity, std::string_view keyText);
// Gives the token back and drops the reference; nothing for a null lock.
void releaseObjectStoreProcessLock(const ProcessLock& lock);
// Drops one reference; the entry leaves the registry at zero.
void releaseObjectStoreProcessLockReference(const ProcessLock& lock);
// Whether the registry holds an entry for the key (held or awaited).
[[nodiscard]] bool processLockRegistered(std::string_view rootIdentity, std::string_view keyText);

// --- the store ---

struct LockLease {
  std::atomic<bool> active{false};
};

class DurableObjectStore;

// The view handed to a callback that runs under a key lock; it stops working
// when the callback returns.
class LockedDurableObjectStore {
 public:
  LockedDurableObjectStore(DurableObjectStore* store, objectcontract::LogicalKey key,
                           std::shared_ptr<LockLease> lease);

  [[nodiscard]] errors::Error ensureActive() const;
  // The canonical object bytes and the normalised observedThrough.
  [[nodiscard]] std::expected<std::pair<std::string, std::string>, errors::Error> readMerged() const;
  // Replaces the key's file with persisted merged bytes of this very key.
  [[nodiscard]] errors::Error writeMerged(std::string_view persisted) const;
  // Replaces the key's file with the persisted form of canonical object
  // bytes, which must be this key's (checked as a persisted decode checks
  // them). The store writes that form from the checked text itself, so it
  // is not decoded again to be checked.
  // `canonicalChecksum`, when given, is the checksum the caller took of
  // `objectBytes`: the file written is vouched for with it, so reading it
  // back unchanged later in this process needs no hash.
  [[nodiscard]] errors::Error writeMergedCanonical(std::string_view objectBytes, std::string_view observedThrough,
                                                   std::string_view canonicalChecksum = {}) const;
  [[nodiscard]] const objectcontract::LogicalKey& key() const { return key_; }

 private:
  DurableObjectStore* store;
  objectcontract::LogicalKey key_;
  std::shared_ptr<LockLease> lease;
};

using LogicalKeyCallback = std::function<errors::Error(const LockedDurableObjectStore& view)>;

class DurableObjectStore {
 public:
  DurableObjectStore(std::shared_ptr<RuntimeStorageLifecycle> lifecycle, std::shared_ptr<DurableObjectRoot> durable,
                     objectcontract::ResourceLimits limits, WriteHook writeHook);
  DurableObjectStore(const DurableObjectStore&) = delete;
  DurableObjectStore& operator=(const DurableObjectStore&) = delete;

  // Waits for every operation in flight, closes the root once; every caller
  // gets the same result.
  [[nodiscard]] errors::Error Close();

  // Object bytes and observedThrough; a missing object gives the system's
  // not-exist error.
  [[nodiscard]] std::expected<std::pair<std::string, std::string>, errors::Error> ReadMergedObject(
      const objectcontract::LogicalKey& key);
  // As ReadMergedObject, with what the read decoded: the object's scope,
  // window and records text, so a reader need not decode the bytes again.
  struct MergedRead {
    std::string Bytes;
    std::string ObservedThrough;
    objectcontract::ObjectScope Scope;
    objectcontract::ObjectWindow Window;
    // Where the records text stands in Bytes.
    std::size_t RecordsAt = 0;
    std::size_t RecordsSize = 0;
    // The records' conversation ids as the reuse rules read them, when the
    // read was answered from what this store decoded at its write.
    std::optional<std::set<std::string>> RecordIDs;
    // The file as read, and the checksum of Bytes when this process already
    // knows it for that very file (VouchedDigest).
    FileStamp Stamp;
    std::optional<std::string> Checksum;

    // The records text, viewed in Bytes: a copy of it held an object's
    // records twice while large objects were captured.
    [[nodiscard]] std::string_view Records() const {
      return std::string_view(Bytes).substr(RecordsAt, RecordsSize);
    }
  };
  [[nodiscard]] std::expected<MergedRead, errors::Error> ReadMergedObjectDecoded(
      const objectcontract::LogicalKey& key);
  [[nodiscard]] std::expected<std::string, errors::Error> ReadObject(const objectcontract::LogicalKey& key);
  // The object bytes as stored, without the checks of a decode, so at the
  // cost of one copy: only for a reader that holds them to a checksum taken
  // of checked bytes. Stored bytes of another layout are a contract error.
  [[nodiscard]] std::expected<std::string, errors::Error> ReadObjectUnchecked(const objectcontract::LogicalKey& key);
  // As ReadObjectUnchecked, and whether this process already knows those
  // bytes to have `checksum` (the file is one it vouched for with it).
  struct VouchedBytes {
    std::string Bytes;
    bool Vouched = false;
  };
  [[nodiscard]] std::expected<VouchedBytes, errors::Error> ReadObjectUncheckedVouched(
      const objectcontract::LogicalKey& key, std::string_view checksum);
  [[nodiscard]] std::expected<std::string, errors::Error> ReadObjectObservedThrough(
      const objectcontract::LogicalKey& key);
  // Replaces the key's object whole; the bytes are checked before any lock.
  [[nodiscard]] errors::Error WriteMergedObjectContext(const ctx::Context* context,
                                                       const objectcontract::LogicalKey& key,
                                                       std::string_view objectBytes, std::string_view observedThrough);
  [[nodiscard]] errors::Error WriteMergedObject(const objectcontract::LogicalKey& key, std::string_view objectBytes,
                                                std::string_view observedThrough);
  // Runs the callback under the key's lock; its error is the result.
  [[nodiscard]] errors::Error withLogicalKeyLockContext(const ctx::Context* context,
                                                        const objectcontract::LogicalKey& key,
                                                        const LogicalKeyCallback& callback);
  // A missing object counts as removed.
  [[nodiscard]] errors::Error RemoveObjectUnderLock(const ctx::Context* context,
                                                    const objectcontract::LogicalKey& key);
  [[nodiscard]] std::expected<std::chrono::system_clock::time_point, errors::Error> ObjectFileMtime(
      const objectcontract::LogicalKey& key);
  // Never fail: any error gives an empty list.
  [[nodiscard]] std::vector<objectcontract::LogicalKey> ListObjectKeys(std::string_view kind, std::string_view domain,
                                                                      std::string_view accountId);
  [[nodiscard]] std::vector<std::string> ListAccountIDs(std::string_view kind, std::string_view domain);

  [[nodiscard]] errors::Error beginOperation();
  void endOperation();

  // The unguarded read and write of one key (callers hold the key lock for writes).
  [[nodiscard]] std::expected<std::pair<std::string, std::string>, errors::Error> readMergedLocked(
      const objectcontract::LogicalKey& key);
  [[nodiscard]] errors::Error writeMergedLocked(const objectcontract::LogicalKey& key, std::string_view persisted);
  // As writeMergedLocked for bytes this store has just encoded for the key
  // (mergedObjectBytes): they are not decoded again.
  [[nodiscard]] errors::Error writeEncodedMergedLocked(const objectcontract::LogicalKey& key,
                                                       std::string_view persisted,
                                                       std::string_view canonicalChecksum = {});
  // The same for encoded bytes handed over as `head` then `tail`, too large
  // to be remembered decoded.
  [[nodiscard]] errors::Error writeEncodedMergedPartsLocked(const objectcontract::LogicalKey& key,
                                                            std::string_view head, std::string_view tail,
                                                            std::string_view canonicalChecksum);

  [[nodiscard]] const std::shared_ptr<RuntimeStorageLifecycle>& lifecycle() const { return runtimeStorageLifecycle; }
  [[nodiscard]] const std::shared_ptr<DurableObjectRoot>& root() const { return durable; }
  [[nodiscard]] const objectcontract::ResourceLimits& resourceLimits() const { return limits; }
  [[nodiscard]] const WriteHook& hook() const { return writeHook; }

 private:
  struct DecodedWrites;
  // Keeps what `persisted`, just written for `key`, decodes to; `decoded`
  // when the caller decoded it already.
  void rememberDecodedWrite(const objectcontract::LogicalKey& key, std::string_view persisted,
                            std::optional<MergedRead> decoded);

  std::shared_ptr<RuntimeStorageLifecycle> runtimeStorageLifecycle;
  std::shared_ptr<DurableObjectRoot> durable;
  objectcontract::ResourceLimits limits;
  WriteHook writeHook;
  // What the last write of each key decoded to, by the digest of its bytes:
  // the finalizer reads back every object a run has just written, and a
  // read of those same bytes need not check and decode them again.
  std::shared_ptr<DecodedWrites> decodedWrites;
};

// Opens a store on a root; `ensureLocks` creates the `locks` directory.
[[nodiscard]] std::expected<std::shared_ptr<DurableObjectStore>, errors::Error> newDurableObjectStore(
    std::string_view rootPath, objectcontract::ResourceLimits limits, WriteHook writeHook,
    const DurableObjectRootOpener& opener, bool ensureLocks);
// newDurableObjectStore with no hook, openDurableObjectRoot and `locks` ensured.
[[nodiscard]] std::expected<std::shared_ptr<DurableObjectStore>, errors::Error> NewDurableObjectStore(
    std::string_view rootPath, objectcontract::ResourceLimits limits);

// The persisted merged bytes of a key's object (checked to be exact
// canonical object bytes of this key) with its observedThrough; encoded for
// the key, so writeEncodedMergedLocked may store them.
[[nodiscard]] std::expected<std::string, errors::Error> mergedObjectBytes(const objectcontract::LogicalKey& key,
                                                                         std::string_view objectBytes,
                                                                         std::string_view observedThrough,
                                                                         const objectcontract::ResourceLimits& limits);
// Decodes persisted merged bytes by the key's kind: object bytes and observedThrough.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, errors::Error> decodeMergedForKind(
    std::string_view persisted, const objectcontract::LogicalKey& key, const objectcontract::ResourceLimits& limits);

}  // namespace sellbox::objectstore
