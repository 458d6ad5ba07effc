// The durable object store: the operation lifecycle Close waits on, the process-wide registry of in-process key
// locks, merged-document reads and whole-file writes per logical key, listings, and the locked view.
// A key is locked in this process first, then by its key file lock across processes; a read of what this store
// just wrote is answered from a bounded cache of its decode, only while the file still holds those very bytes.
#include "objectstore/durable_store.hpp"

#include "objectcontract/errorkind.hpp"
#include "objectcontract/objects.hpp"
#include "objectstore/reuse_resolver.hpp"
#include "strutil/sha256.hpp"

#include <fmt/format.h>

#include <unordered_map>

namespace sellbox::objectstore {

namespace oc = objectcontract;

// Built on the first call and shared by every later one. Besides a closed store it also answers
// for one that is still closing or that has no root or lifecycle.
const errors::Error& ErrObjectStoreClosed() {
  static const errors::Error kind = oc::NewErrorKind("object store is closed");
  return kind;
}

// Returned when a locked view is used after the callback it was made for has ended.
const errors::Error& ErrObjectStoreLeaseExpired() {
  static const errors::Error kind = oc::NewErrorKind("object store logical-key lock lease is expired");
  return kind;
}

// --- lifecycle ------------------------------------------------------------------

errors::Error RuntimeStorageLifecycle::beginOperation() {
  std::lock_guard lock(lifecycleMu);
  // Refusing while `closing` is set means the count can only fall once Close is waiting; otherwise
  // a steady flow of new operations could keep Close waiting for ever. Each success must be paired
  // with exactly one endOperation.
  if (closed || closing) return ErrObjectStoreClosed();
  ++activeOperations;
  return {};
}

void RuntimeStorageLifecycle::endOperation() {
  std::lock_guard lock(lifecycleMu);
  --activeOperations;
  // All waiters are woken because two kinds share this condition: the Close that waits for the
  // count to reach zero and later Close calls that wait for `closed`. Waking just one could pick
  // the wrong kind.
  if (activeOperations == 0) lifecycleCond.notify_all();
}

// A lease is a counted operation that outlives this call, so Close waits until it is released.
// shared_from_this requires the lifecycle itself to be owned by a shared_ptr, as
// newDurableObjectStore arranges.
std::expected<std::shared_ptr<RuntimeStorageLease>, errors::Error> RuntimeStorageLifecycle::acquireLease() {
  if (auto err = beginOperation()) return std::unexpected(err);
  return std::make_shared<RuntimeStorageLease>(shared_from_this());
}

void RuntimeStorageLease::release() {
  // The exchange lets just the first release lower the count, even if two threads release the same
  // lease at once. A second decrement would let Close go ahead while another operation is still
  // running.
  if (owner && !once.exchange(true)) owner->endOperation();
}

// --- in-process key locks ---------------------------------------------------------

namespace {

// Two mutexes split the state: `mu` here guards the map and each entry's `refs`, while an entry's
// own mutex guards its `token`. An entry stays in the map as long as someone holds the lock or
// waits for it.
struct DstoreRegistry {
  std::mutex mu;
  std::unordered_map<std::string, ProcessLock> locks;
};

DstoreRegistry& dstoreRegistry() {
  // Built on first use, so no start-up order matters; never destroyed, so
  // threads still running at exit find it intact.
  static auto* registry = new DstoreRegistry();
  return *registry;
}

// Takes a reference, not the lock. Lookup and count happen under the same mutex as the erase in
// releaseObjectStoreProcessLockReference, so an entry cannot vanish between them and leave two
// callers with different locks for one name.
ProcessLock dstoreReference(const std::string& name) {
  DstoreRegistry& reg = dstoreRegistry();
  std::lock_guard lock(reg.mu);
  ProcessLock& entry = reg.locks[name];
  // The map's operator[] inserts a null pointer for a name it has not seen, and that slot is
  // filled here before anyone else can look at it.
  if (!entry) {
    entry = std::make_shared<ProcessKeyLock>();
    entry->key = name;
  }
  ++entry->refs;
  return entry;
}

// Hands the lock back by restoring its single token and waking one waiter, since only one could
// take it. The notify comes after the mutex is released, so the woken thread does not block on it
// straight away.
void dstorePutToken(const ProcessLock& lock) {
  {
    std::lock_guard guard(lock->mu);
    lock->token = true;
  }
  lock->cond.notify_one();
}

errors::Error dstoreCanceled() { return errors::WithCondition("context canceled", errors::Condition::Canceled); }

}  // namespace

// The digest part is always 64 hex characters without a colon, so the last colon splits the name
// unambiguously whatever the root identity holds. An identity of 10 characters gives a name of 10
// + 1 + 64 = 75, however long the key is.
std::string processLockName(std::string_view rootIdentity, std::string_view keyText) {
  std::string name(rootIdentity);
  name += ':';
  name += strutil::SHA256Hex(keyText);
  return name;
}

// Waits for the token until the context is stopped. On success the caller owns both the token and
// one reference and must give them back together through releaseObjectStoreProcessLock; on every
// failure both have already been returned.
std::expected<ProcessLock, errors::Error> acquireObjectStoreProcessLockContext(
    const ctx::Context* context, std::string_view rootIdentity, std::string_view keyText) {
  if (!context) return std::unexpected(dstoreCanceled());
  // Checked before a reference is taken, so there is nothing to undo on this path.
  if (ContextDone(*context)) return std::unexpected(ContextError(*context));
  ProcessLock lock = dstoreReference(processLockName(rootIdentity, keyText));
  std::stop_token token = context->StopToken();
  bool taken;
  {
    std::unique_lock guard(lock->mu);
    // The wait returns the predicate's value, not the reason it ended: if the token is free at the
    // moment of a stop, this still yields true. That is why the context is checked once more after
    // the token is taken.
    taken = lock->cond.wait(guard, token, [&] { return lock->token; });
    // Cleared under the same guard that saw it set, so two woken waiters cannot both take it.
    if (taken) lock->token = false;
  }
  // Only the reference is dropped here. Putting the token back as well would admit a second holder
  // while the first still has the lock.
  if (!taken) {
    releaseObjectStoreProcessLockReference(lock);
    return std::unexpected(ContextError(*context));
  }
  // Giving the token back here also wakes the next waiter, so a wake-up spent on a canceled caller
  // is not lost.
  if (ContextDone(*context)) {
    // Taken too late: the caller no longer wants it.
    releaseObjectStoreProcessLock(lock);
    return std::unexpected(ContextError(*context));
  }
  return lock;
}

// Never waits for a holder to finish: it looks at the token once. A failed try must still drop its
// reference, or the entry would stay registered with nobody using it.
std::pair<ProcessLock, bool> tryAcquireObjectStoreProcessLock(std::string_view rootIdentity,
                                                                         std::string_view keyText) {
  ProcessLock lock = dstoreReference(processLockName(rootIdentity, keyText));
  {
    std::lock_guard guard(lock->mu);
    if (lock->token) {
      lock->token = false;
      return {lock, true};
    }
  }
  releaseObjectStoreProcessLockReference(lock);
  return {nullptr, false};
}

void releaseObjectStoreProcessLock(const ProcessLock& lock) {
  if (!lock) return;
  // With one holder and one waiter `refs` is 2: this sets the token and wakes the waiter, then the
  // next line lowers `refs` to 1 and the entry stays. When that waiter releases in turn, `refs`
  // reaches 0 and the entry is erased.
  dstorePutToken(lock);
  releaseObjectStoreProcessLockReference(lock);
}

// Drops a reference without touching the token, for callers that never got the lock. Those that
// did must use releaseObjectStoreProcessLock, or the waiters would find no token.
void releaseObjectStoreProcessLockReference(const ProcessLock& lock) {
  if (!lock) return;
  DstoreRegistry& reg = dstoreRegistry();
  std::lock_guard guard(reg.mu);
  if (--lock->refs == 0) {
    auto it = reg.locks.find(lock->key);
    // The pointer comparison makes sure that only this very lock is erased, not another one
    // registered under the same name.
    if (it != reg.locks.end() && it->second == lock) reg.locks.erase(it);
  }
}

// True while anyone holds or waits for the key's lock, so it does not tell the two apart. The
// answer may be out of date as soon as the registry mutex is released.
bool processLockRegistered(std::string_view rootIdentity, std::string_view keyText) {
  DstoreRegistry& reg = dstoreRegistry();
  std::lock_guard guard(reg.mu);
  return reg.locks.count(processLockName(rootIdentity, keyText)) != 0;
}

// --- persisted bytes ------------------------------------------------------------------

namespace {
errors::Error dstoreUnsupportedKind(const oc::LogicalKey& key) {
  return oc::ContractError("unsupported Object kind " + QuoteText(key.ObjectKind()));
}
}  // namespace

// Encodes without touching the disk, so WriteMergedObjectContext can call it before it takes any
// lock. Kinds other than message and conversation are refused first.
std::expected<std::string, errors::Error> mergedObjectBytes(const oc::LogicalKey& key, std::string_view objectBytes,
                                                            std::string_view observedThrough,
                                                            const oc::ResourceLimits& limits) {
  if (key.ObjectKind() != oc::ObjectKindMessage && key.ObjectKind() != oc::ObjectKindConversation) {
    return std::unexpected(dstoreUnsupportedKind(key));
  }
  return oc::MarshalPersistedFromCanonicalObject(objectBytes, key, observedThrough, limits);
}

namespace {

// Moves the strings out of `parts`, which must not be read afterwards. `RecordIDs`, `Stamp` and
// `Checksum` are not set here: rememberDecodedWrite fills the first and ReadMergedObjectDecoded
// the other two.
DurableObjectStore::MergedRead dstoreMergedRead(oc::PersistedMergedObjectParts* parts) {
  DurableObjectStore::MergedRead read;
  read.Bytes = std::move(parts->ObjectBytes);
  read.ObservedThrough = std::move(parts->ObservedThrough);
  read.Scope = std::move(parts->Scope);
  read.Window = std::move(parts->Window);
  read.RecordsAt = parts->RecordsAt;
  read.RecordsSize = parts->RecordsSize;
  return read;
}

std::expected<DurableObjectStore::MergedRead, errors::Error> dstoreDecodeMerged(std::string_view persisted,
                                                                               const oc::LogicalKey& key,
                                                                               const oc::ResourceLimits& limits) {
  if (key.ObjectKind() != oc::ObjectKindMessage && key.ObjectKind() != oc::ObjectKindConversation) {
    return std::unexpected(dstoreUnsupportedKind(key));
  }
  auto parts = oc::DecodePersistedMergedObjectParts(persisted, key, limits);
  if (!parts) return std::unexpected(parts.error());
  return dstoreMergedRead(&*parts);
}

// The same for bytes read to be decoded: canonical ones become the read's
// object bytes in place.
std::expected<DurableObjectStore::MergedRead, errors::Error> dstoreDecodeMergedOwned(std::string persisted,
                                                                                    const oc::LogicalKey& key,
                                                                                    const oc::ResourceLimits& limits) {
  if (key.ObjectKind() != oc::ObjectKindMessage && key.ObjectKind() != oc::ObjectKindConversation) {
    return std::unexpected(dstoreUnsupportedKind(key));
  }
  auto parts = oc::DecodePersistedMergedObjectParts(std::move(persisted), key, limits);
  if (!parts) return std::unexpected(parts.error());
  return dstoreMergedRead(&*parts);
}


}  // namespace

// The pair holds the object's bytes first and its observed-through value second; ReadObject and
// ReadObjectObservedThrough each pick one of them.
std::expected<std::pair<std::string, std::string>, errors::Error> decodeMergedForKind(
    std::string_view persisted, const oc::LogicalKey& key, const oc::ResourceLimits& limits) {
  if (key.ObjectKind() != oc::ObjectKindMessage && key.ObjectKind() != oc::ObjectKindConversation) {
    return std::unexpected(dstoreUnsupportedKind(key));
  }
  // Only the bytes are wanted: the records are checked in place, not copied.
  return oc::DecodePersistedMergedObjectBytes(persisted, key, limits);
}

// --- construction ------------------------------------------------------------------------

// Bounded so that a large download holds no second copy of its objects:
// past the bound, or for a large object, reads decode as they would anyway.
constexpr std::size_t kDstoreDecodedWritesMaxBytes = std::size_t{4} << 20;
// This is 262144 bytes, a sixteenth of the total above. Remembering and reading both test the
// stored size against it, so a reader does not hash a file too large to have been remembered.
constexpr std::size_t kDstoreDecodedWriteMaxBytes = std::size_t{256} << 10;

// Keyed by the logical key's text. `mu` guards the map and the total together, and the total
// `bytes` must stay equal to the sum over the entries, since it alone decides whether another one
// fits.
struct DurableObjectStore::DecodedWrites {
  struct Entry {
    // Digest of the whole stored file, not of the object inside it. An entry is used only when the
    // file just read has the same digest, so a write by another process makes it miss rather than
    // mislead.
    strutil::SHA256Digest digest{};
    MergedRead read;
    std::size_t bytes = 0;
  };
  std::mutex mu;
  std::unordered_map<std::string, Entry> byKey;
  std::size_t bytes = 0;

  static std::size_t sizeOf(const MergedRead& read) {
    // An estimate from string lengths, without the map's own overhead. Each record id also counts
    // its string object: where that takes 32 bytes, two ids of 10 characters add 84.
    std::size_t n = read.Bytes.size() + read.ObservedThrough.size() + read.Scope.Domain.size() +
                    read.Scope.AccountID.size() + read.Window.Start.size() + read.Window.EndExclusive.size();
    if (read.RecordIDs) {
      for (const std::string& id : *read.RecordIDs) n += id.size() + sizeof(std::string);
    }
    return n;
  }
};

DurableObjectStore::DurableObjectStore(std::shared_ptr<RuntimeStorageLifecycle> lifecycle,
                                       std::shared_ptr<DurableObjectRoot> durable, oc::ResourceLimits limits,
                                       WriteHook writeHook)
    : runtimeStorageLifecycle(std::move(lifecycle)),
      durable(std::move(durable)),
      limits(limits),
      writeHook(std::move(writeHook)),
      decodedWrites(std::make_shared<DecodedWrites>()) {}

// Called after a successful write, and returns nothing because failing to remember costs only a
// later decode. An early return may leave an older entry for the key in place; its digest then no
// longer matches the new file, so readers pass it over.
void DurableObjectStore::rememberDecodedWrite(const oc::LogicalKey& key, std::string_view persisted,
                                              std::optional<MergedRead> decoded) {
  if (!decodedWrites || persisted.size() > kDstoreDecodedWriteMaxBytes) return;
  if (!decoded) {
    auto read = dstoreDecodeMerged(persisted, key, limits);
    if (!read) return;  // not ours to judge here; a reader decodes and fails
    decoded = std::move(*read);
  }
  // The ids are worked out once here and kept with the entry, so a read answered from it already
  // carries them. If they cannot be had, the entry is stored without them.
  if (auto ids = reuseRecordIDs(decoded->Records())) decoded->RecordIDs = std::move(*ids);
  DecodedWrites::Entry entry{strutil::SHA256(persisted), std::move(*decoded), 0};
  // Measured on `entry.read`, because `decoded` has just been moved from. Decoding, hashing and
  // measuring all come before the mutex is taken, so readers of other keys are not held up.
  entry.bytes = DecodedWrites::sizeOf(entry.read) + key.String().size();
  DecodedWrites& memo = *decodedWrites;
  std::lock_guard<std::mutex> held(memo.mu);
  auto it = memo.byKey.find(key.String());
  // The old entry goes before the room check so that it is not counted against its own
  // replacement. With a total of 4,194,000, an old entry of 200,000 and a new one of 150,000, the
  // sum is 4,144,000 and fits under 4,194,304; counting both would give 4,344,000 and refuse it.
  if (it != memo.byKey.end()) {
    memo.bytes -= it->second.bytes;
    memo.byKey.erase(it);
  }
  // Nothing is evicted to make room: once the memo is full, further keys are simply decoded on
  // each read.
  if (memo.bytes + entry.bytes > kDstoreDecodedWritesMaxBytes) return;
  memo.bytes += entry.bytes;
  memo.byKey.emplace(key.String(), std::move(entry));
}

// Everything that can be checked without the disk is checked before the opener runs. The opener
// and `ensureLocks` are parameters, so a caller can supply another kind of root or leave the lock
// directory alone.
std::expected<std::shared_ptr<DurableObjectStore>, errors::Error> newDurableObjectStore(
    std::string_view rootPath, oc::ResourceLimits limits, WriteHook writeHook,
    const DurableObjectRootOpener& opener, bool ensureLocks) {
  if (!isCanonicalAbsoluteRuntimePath(rootPath))
    return std::unexpected(oc::WrapErrorKind(ErrUnsafeDownloadRuntimePath(),
                                             "object store root must be a canonical absolute non-filesystem-root path"));
  if (!opener) return std::unexpected(oc::ContractError("durable object root opener is required"));
  // All-zero limits mean "use the defaults", so they are replaced before Validate sees them.
  if (limits.IsZero()) limits = oc::DefaultResourceLimits();
  if (auto valid = limits.Validate(); !valid) return std::unexpected(valid.error());
  auto root = opener(rootPath, writeHook);
  if (!root) return std::unexpected(root.error());
  if (ensureLocks) {
    // The opened root is closed again on this path, as no store will exist to do it. The error
    // from that close is dropped so that the caller sees the one that caused it.
    if (auto err = (*root)->ensureLockDirectory()) {
      (void)(*root)->close();
      return std::unexpected(err);
    }
  }
  return std::make_shared<DurableObjectStore>(std::make_shared<RuntimeStorageLifecycle>(), std::move(*root), limits,
                                              std::move(writeHook));
}

std::expected<std::shared_ptr<DurableObjectStore>, errors::Error> NewDurableObjectStore(std::string_view rootPath,
                                                                                       oc::ResourceLimits limits) {
  return newDurableObjectStore(
      rootPath, limits, {},
      [](std::string_view path, const WriteHook& hook) { return openDurableObjectRoot(path, hook); }, true);
}

// --- lifecycle of the store -------------------------------------------------------------------

errors::Error DurableObjectStore::beginOperation() {
  // An error converts to true, so callers write `if (beginOperation())` for the refused case.
  // After a success they must create a DstoreOperation or call endOperation themselves.
  if (!durable || !runtimeStorageLifecycle) return ErrObjectStoreClosed();
  return runtimeStorageLifecycle->beginOperation();
}

void DurableObjectStore::endOperation() {
  if (runtimeStorageLifecycle) runtimeStorageLifecycle->endOperation();
}

// The first caller does the closing; callers that arrive meanwhile or later get the same stored
// result and the root is not closed twice.
errors::Error DurableObjectStore::Close() {
  if (!runtimeStorageLifecycle) return {};
  RuntimeStorageLifecycle& life = *runtimeStorageLifecycle;
  std::unique_lock lock(life.lifecycleMu);
  if (!durable) {
    life.closed = true;
    return {};
  }
  if (life.closed) return life.closeErr;
  if (life.closing) {
    life.lifecycleCond.wait(lock, [&] { return life.closed; });
    return life.closeErr;
  }
  life.closing = true;
  // The wait gives up the mutex, which endOperation needs to lower the count. Calling Close from
  // inside an operation, such as a logical-key callback, would therefore wait for itself without
  // end.
  life.lifecycleCond.wait(lock, [&] { return life.activeOperations <= 0; });
  // Runs with the mutex still held, so `closeErr` is in place before anyone can see `closed` set.
  life.closeErr = durable->close();
  life.closed = true;
  life.closing = false;
  life.lifecycleCond.notify_all();
  return life.closeErr;
}

namespace {
// Ends the operation begun by its creator on every way out.
class DstoreOperation {
 public:
  // Create it only after beginOperation has succeeded, or the destructor would lower the count for
  // an operation that was never counted. Copying is deleted for the same reason.
  explicit DstoreOperation(DurableObjectStore& store) : store_(store) {}
  DstoreOperation(const DstoreOperation&) = delete;
  DstoreOperation& operator=(const DstoreOperation&) = delete;
  ~DstoreOperation() { store_.endOperation(); }

 private:
  DurableObjectStore& store_;
};

// The stored bytes of `key`'s object, at most `limit` of them.
std::expected<std::string, errors::Error> dstoreReadObjectFile(DurableObjectRoot& root, const oc::LogicalKey& key,
                                                               std::int64_t limit, FileStamp* stamp = nullptr) {
  auto path = oc::ObjectRelativePath(key);
  if (!path) return std::unexpected(path.error());
  return root.read(*path, limit, stamp);
}
}  // namespace

// --- reading and writing one key ---------------------------------------------------------------

std::expected<std::pair<std::string, std::string>, errors::Error> DurableObjectStore::readMergedLocked(
    const oc::LogicalKey& key) {
  // Takes no lock itself, whatever its name says: the locked view calls it under the key's lock,
  // while ReadMergedObject calls it with only the operation counted.
  auto bytes = dstoreReadObjectFile(*durable, key, limits.MaxObjectBytes);
  if (!bytes) return std::unexpected(bytes.error());
  return decodeMergedForKind(*bytes, key, limits);
}

errors::Error DurableObjectStore::writeMergedLocked(const oc::LogicalKey& key, std::string_view persisted) {
  if (!durable) return ErrObjectStoreClosed();
  auto path = oc::ObjectRelativePath(key);
  if (!path) return path.error();
  // The caller's bytes are not copied: they are its own and unchanged while
  // this runs, so what is checked is what is written.
  auto decoded = dstoreDecodeMerged(persisted, key, limits);
  // The decode doubles as the check: bytes that do not decode for this key are refused before the
  // disk is touched. The result is then handed to the memo, so they are not decoded twice.
  if (!decoded) return decoded.error();
  if (errors::Error err = durable->writeAtomic(*path, persisted, writeHook, DirectorySync::Own)) return err;
  rememberDecodedWrite(key, persisted, std::move(*decoded));
  return {};
}

// Bytes this store encoded itself for `key`, so already checked.
errors::Error DurableObjectStore::writeEncodedMergedLocked(const oc::LogicalKey& key, std::string_view persisted,
                                                          std::string_view canonicalChecksum) {
  // The whole document goes in as the head with an empty tail, so it is written in a single part.
  if (errors::Error err = writeEncodedMergedPartsLocked(key, persisted, {}, canonicalChecksum)) return err;
  // Decoded now, in the writer's time, for the read that follows it.
  rememberDecodedWrite(key, persisted, std::nullopt);
  return {};
}

// The file becomes `head` followed directly by `tail`, and the caller answers for the two forming
// a valid document, as nothing is decoded here. An empty `canonicalChecksum` means that no digest
// is recorded for the new file.
errors::Error DurableObjectStore::writeEncodedMergedPartsLocked(const oc::LogicalKey& key, std::string_view head,
                                                               std::string_view tail,
                                                               std::string_view canonicalChecksum) {
  if (!durable) return ErrObjectStoreClosed();
  auto path = oc::ObjectRelativePath(key);
  if (!path) return path.error();
  // Durable on return, so a checkpoint written after it may name it.
  const auto produce = [&](const DurableObjectRoot::WritePart& write) -> errors::Error {
    if (errors::Error err = write(head)) return err;
    return tail.empty() ? errors::Error() : write(tail);
  };
  if (errors::Error err = durable->writeAtomicFrom(*path, produce, writeHook, DirectorySync::Own)) return err;
  // Still under the key's lock: the file stat'ed is the one just renamed in.
  if (!canonicalChecksum.empty()) {
    // A failed stat is ignored because the write itself has succeeded; later reads just find no
    // digest for the file's stamp.
    if (auto info = durable->statFile(*path)) {
      VouchDigest(info->stamp, kVouchCanonicalObject, std::string(canonicalChecksum));
    }
  }
  return {};
}

std::expected<std::pair<std::string, std::string>, errors::Error> DurableObjectStore::ReadMergedObject(
    const oc::LogicalKey& key) {
  if (!durable || beginOperation()) return std::unexpected(ErrObjectStoreClosed());
  DstoreOperation op(*this);
  return readMergedLocked(key);
}

std::expected<DurableObjectStore::MergedRead, errors::Error> DurableObjectStore::ReadMergedObjectDecoded(
    const oc::LogicalKey& key) {
  // The null check comes first and short-circuits. Any refusal by beginOperation is reported as a
  // closed store.
  if (!durable || beginOperation()) return std::unexpected(ErrObjectStoreClosed());
  DstoreOperation op(*this);
  FileStamp stamp;
  auto bytes = dstoreReadObjectFile(*durable, key, limits.MaxObjectBytes, &stamp);
  if (!bytes) return std::unexpected(bytes.error());
  const auto known = [&](MergedRead read) {
    // Stamp and checksum describe the file as read just now, so they are set on remembered and
    // freshly decoded results alike and not taken from the memo.
    read.Stamp = stamp;
    read.Checksum = VouchedDigest(stamp, kVouchCanonicalObject);
    return read;
  };
  // Bytes this store wrote and decoded: the same bytes, digest for digest,
  // decode the same way.
  if (decodedWrites && bytes->size() <= kDstoreDecodedWriteMaxBytes) {
    // Hashed before the memo's mutex is taken, so the lock covers only the lookup and the copy of
    // the entry.
    const strutil::SHA256Digest digest = strutil::SHA256(*bytes);
    DecodedWrites& memo = *decodedWrites;
    std::lock_guard<std::mutex> held(memo.mu);
    auto it = memo.byKey.find(key.String());
    // The entry is copied, not moved out, so it can serve the next reader too.
    if (it != memo.byKey.end() && it->second.digest == digest) return known(it->second.read);
  }
  auto decoded = dstoreDecodeMergedOwned(std::move(*bytes), key, limits);
  if (!decoded) return decoded;
  return known(std::move(*decoded));
}

std::expected<std::string, errors::Error> DurableObjectStore::ReadObject(const oc::LogicalKey& key) {
  auto merged = ReadMergedObject(key);
  if (!merged) return std::unexpected(merged.error());
  return std::move(merged->first);
}

std::expected<std::string, errors::Error> DurableObjectStore::ReadObjectUnchecked(const oc::LogicalKey& key) {
  // With an empty checksum the vouched flag is always false, and only the bytes are used.
  auto read = ReadObjectUncheckedVouched(key, {});
  if (!read) return std::unexpected(read.error());
  return std::move(read->Bytes);
}

std::expected<DurableObjectStore::VouchedBytes, errors::Error> DurableObjectStore::ReadObjectUncheckedVouched(
    const oc::LogicalKey& key, std::string_view checksum) {
  if (!durable || beginOperation()) return std::unexpected(ErrObjectStoreClosed());
  DstoreOperation op(*this);
  FileStamp stamp;
  auto bytes = dstoreReadObjectFile(*durable, key, limits.MaxObjectBytes, &stamp);
  if (!bytes) return std::unexpected(bytes.error());
  // Cuts the stored document down to the object in place, without decoding it. Only the outer form
  // is tested, so a caller that needs checked content should use ReadMergedObject.
  if (!oc::CutPersistedToCanonicalObjectUnchecked(*bytes)) {
    return std::unexpected(oc::ContractError("stored Object " + key.String() + " is not a persisted merged document"));
  }
  const auto vouched = VouchedDigest(stamp, kVouchCanonicalObject);
  // The flag is true only if a digest is on record for this stamp, the caller passed a checksum
  // and the two are equal. A false flag does not mean that the bytes differ, only that nothing
  // vouches for them.
  return VouchedBytes{std::move(*bytes), vouched && !checksum.empty() && *vouched == checksum};
}

std::expected<std::string, errors::Error> DurableObjectStore::ReadObjectObservedThrough(const oc::LogicalKey& key) {
  auto merged = ReadMergedObject(key);
  if (!merged) return std::unexpected(merged.error());
  return std::move(merged->second);
}

errors::Error DurableObjectStore::WriteMergedObjectContext(const ctx::Context* context, const oc::LogicalKey& key,
                                                           std::string_view objectBytes,
                                                           std::string_view observedThrough) {
  if (!durable) return ErrObjectStoreClosed();
  // Built and checked before the lock, so the lock covers only the write.
  auto persisted = mergedObjectBytes(key, objectBytes, observedThrough, limits);
  if (!persisted) return persisted.error();
  return withLogicalKeyLockContext(context, key, [&](const LockedDurableObjectStore& view) -> errors::Error {
    // No checksum is passed on below, so this write records no digest for the new file.
    if (auto err = view.ensureActive()) return err;
    return writeEncodedMergedLocked(key, *persisted);
  });
}

errors::Error DurableObjectStore::WriteMergedObject(const oc::LogicalKey& key, std::string_view objectBytes,
                                                    std::string_view observedThrough) {
  // A context nobody else can cancel, so the call waits for the locks as long as it takes. It must
  // live until the write returns, since only its address is passed on.
  ctx::Context background;
  return WriteMergedObjectContext(&background, key, objectBytes, observedThrough);
}

// Takes the operation count, the process lock and the file lock in that order and gives them up in
// reverse, so Close cannot close the root while a key is locked. The lock is not re-entrant: a
// callback that asks for the same key again waits until its context is done.
errors::Error DurableObjectStore::withLogicalKeyLockContext(const ctx::Context* context, const oc::LogicalKey& key,
                                                            const LogicalKeyCallback& callback) {
  if (!durable) return ErrObjectStoreClosed();
  if (!context) return oc::ContractError("logical-key context is required");
  if (ContextDone(*context)) return ContextError(*context);
  if (auto valid = oc::ValidateLogicalKeyValue(key); !valid) return valid.error();
  if (!callback) return oc::ContractError("logical-key callback is required");
  if (auto err = beginOperation()) return err;
  DstoreOperation op(*this);

  // The root's identity is part of the name, so stores in this process whose roots share an
  // identity exclude each other, while equal keys under different roots do not.
  auto processLock = acquireObjectStoreProcessLockContext(context, durable->identity(), key.String());
  if (!processLock) return processLock.error();
  struct ProcessLockGuard {
    ProcessLock lock;
    ~ProcessLockGuard() { releaseObjectStoreProcessLock(lock); }
  } processGuard{*processLock};

  auto fileLock = durable->lockLogicalKeyContext(context, key.String());
  if (!fileLock) return fileLock.error();

  // The lease is shared with the view and any copies of it. It is switched off before the file
  // lock is released, so a view kept past its callback gets ErrObjectStoreLeaseExpired instead of
  // working without the lock.
  auto lease = std::make_shared<LockLease>();
  lease->active.store(true);
  errors::Error result;
  // Waiting for the locks may have taken long, so the context is checked again. The error goes
  // into `result` rather than being returned, so that the file lock is released the usual way.
  if (ContextDone(*context)) {
    result = ContextError(*context);
  } else {
    LockedDurableObjectStore view(this, key, lease);
    try {
      result = callback(view);
    } catch (...) {
      // The same order as on the normal path. A release error is dropped here because the
      // exception is already on its way to the caller.
      lease->active.store(false);
      (void)fileLock->release();
      throw;
    }
  }
  lease->active.store(false);
  errors::Error releaseErr = fileLock->release();
  // The callback's own error wins. A release error is reported only when the callback succeeded,
  // so an error from here can follow a write that did take place.
  if (releaseErr && !result) result = releaseErr;
  return result;
}

// Takes the same locks as the writers, so the file is not removed in the middle of another
// holder's read and rewrite.
errors::Error DurableObjectStore::RemoveObjectUnderLock(const ctx::Context* context, const oc::LogicalKey& key) {
  if (!durable) return ErrObjectStoreClosed();
  return withLogicalKeyLockContext(context, key, [&](const LockedDurableObjectStore& view) -> errors::Error {
    if (auto err = view.ensureActive()) return err;
    auto path = oc::ObjectRelativePath(key);
    if (!path) return path.error();
    return durable->remove(*path);
  });
}

std::expected<std::chrono::system_clock::time_point, errors::Error> DurableObjectStore::ObjectFileMtime(
    const oc::LogicalKey& key) {
  // Only the operation is counted and no key lock is taken, so a writer may replace the file
  // before the caller uses the time.
  if (auto err = beginOperation()) return std::unexpected(err);
  DstoreOperation op(*this);
  auto path = oc::ObjectRelativePath(key);
  if (!path) return std::unexpected(path.error());
  auto info = durable->statFile(*path);
  if (!info) return std::unexpected(info.error());
  return info->modTime;
}

std::vector<std::string> DurableObjectStore::ListAccountIDs(std::string_view kind, std::string_view domain) {
  // An empty list stands for a closed store and an unreadable directory as well as for no
  // accounts.
  if (beginOperation()) return {};
  DstoreOperation op(*this);
  auto names = durable->readDir(cleanSlashPath(fmt::format("objects/{}/{}", kind, domain)));
  if (!names) return {};
  return std::move(*names);
}

std::vector<oc::LogicalKey> DurableObjectStore::ListObjectKeys(std::string_view kind, std::string_view domain,
                                                               std::string_view accountId) {
  if (beginOperation()) return {};
  DstoreOperation op(*this);
  auto names = durable->readDir(cleanSlashPath(fmt::format("objects/{}/{}/{}", kind, domain, accountId)));
  if (!names) return {};
  std::vector<oc::LogicalKey> keys;
  constexpr std::string_view kSuffix = ".json";
  for (const std::string& name : *names) {
    // The length is tested first because the subtraction is unsigned: for a name of 1 character, 1
    // - 5 would wrap and compare would throw.
    if (name.size() < kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
      continue;
    // Rebuilds the key's text from the directory and the file name: `ab12.json` has 9 characters,
    // the first 4 are kept, and the text ends in `/ab12`. Names that do not parse as a key are
    // left out of the result.
    std::string text =
        fmt::format("{}/{}/{}/{}", kind, domain, accountId, std::string_view(name).substr(0, name.size() - kSuffix.size()));
    if (auto key = oc::ParseLogicalKey(text)) keys.push_back(std::move(*key));
  }
  return keys;
}

// --- the locked view --------------------------------------------------------------------------------

LockedDurableObjectStore::LockedDurableObjectStore(DurableObjectStore* store, oc::LogicalKey key,
                                                   std::shared_ptr<LockLease> lease)
    : store(store), key_(std::move(key)), lease(std::move(lease)) {}

errors::Error LockedDurableObjectStore::ensureActive() const {
  if (!store || !lease || !lease->active.load()) return ErrObjectStoreLeaseExpired();
  return {};
}

std::expected<std::pair<std::string, std::string>, errors::Error> LockedDurableObjectStore::readMerged() const {
  if (auto err = ensureActive()) return std::unexpected(err);
  return store->readMergedLocked(key_);
}

// For a document the caller has already put together: writeMergedLocked decodes it in full before
// storing it, a step writeMergedCanonical does without because it encodes the document itself.
errors::Error LockedDurableObjectStore::writeMerged(std::string_view persisted) const {
  if (auto err = ensureActive()) return err;
  return store->writeMergedLocked(key_, persisted);
}

errors::Error LockedDurableObjectStore::writeMergedCanonical(std::string_view objectBytes,
                                                             std::string_view observedThrough,
                                                             std::string_view canonicalChecksum) const {
  if (auto err = ensureActive()) return err;
  // An object of exactly 262144 bytes still takes the whole-document path. Unsupported kinds go
  // there too whatever their size, so that mergedObjectBytes reports them.
  if (objectBytes.size() > kDstoreDecodedWriteMaxBytes &&
      (key_.ObjectKind() == oc::ObjectKindMessage || key_.ObjectKind() == oc::ObjectKindConversation)) {
    // Too large to be remembered decoded: stored as the object's own text
    // and the tail after it, so it is not copied to be stored.
    constexpr std::string_view kClose = "\n}\n";
    auto tail = oc::MarshalPersistedTailFromCanonicalObject(objectBytes, key_, observedThrough, store->resourceLimits());
    if (!tail) return tail.error();
    // Relies on `objectBytes` ending in the three bytes of `kClose`; they are left off so that the
    // tail can continue the object. For 300,000 bytes the head is the first 299,997. The size test
    // above rules out a wrap in the subtraction.
    return store->writeEncodedMergedPartsLocked(key_, objectBytes.substr(0, objectBytes.size() - kClose.size()),
                                                *tail, canonicalChecksum);
  }
  auto persisted = mergedObjectBytes(key_, objectBytes, observedThrough, store->resourceLimits());
  if (!persisted) return persisted.error();
  // An object just under the limit can still pass it once encoded; it is then stored as usual but
  // not remembered.
  return store->writeEncodedMergedLocked(key_, *persisted, canonicalChecksum);
}

}  // namespace sellbox::objectstore
