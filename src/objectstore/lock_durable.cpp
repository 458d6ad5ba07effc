// The durable lock protocol: lifecycle lease, in-process key lock, key file
// lock, then the metadata file; released in reverse.
#include <mutex>

#include "objectstore/durable_root.hpp"
#include "objectstore/durable_store.hpp"
#include "objectstore/lock.hpp"
#include "objectstore/lock_internal.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectstore/storage_internal.hpp"

namespace sellbox::objectstore {
namespace {

// Acquire and Held must build the same key from a name, or a probe would look at a different lock:
// "job" gives "runtime-job-lock:job" in both.
constexpr std::string_view kDurableLockKeyPrefix = "runtime-job-lock:";
constexpr std::int64_t kDurableLockReadLimit = 4194304;

// An unset error tests as false, so one failure passes through unchanged and two are joined; with
// neither set the result is unset too.
errors::Error durableLockJoin(const errors::Error& first, const errors::Error& second) {
  if (!first) return second;
  if (!second) return first;
  return errors::Join({first, second});
}

}  // namespace

namespace lock_internal {

// What one successful acquire holds, shared by the copies of its handle through HandleState. It
// cannot be copied, because its locks and lease must be given back once.
struct DurableHold {
  std::shared_ptr<DurableObjectRoot> root;
  std::shared_ptr<RuntimeStorageLease> lease;
  ProcessLock processLock;
  DurableObjectFileLock fileLock;
  std::string relativePath;

  // Guards the two fields below: a copy released at the same moment waits here, then reads the
  // stored result.
  std::mutex releaseMu;
  bool released = false;
  errors::Error releaseErr;

  DurableHold() = default;
  DurableHold(const DurableHold&) = delete;
  DurableHold& operator=(const DurableHold&) = delete;

  // Gives back what is held, in reverse order of taking.
  [[nodiscard]] errors::Error giveBack() {
    // A failed file unlock is remembered but does not stop the rest, so the name and the lease are
    // still freed. A failed acquire calls this before both locks are set, so these calls must
    // accept default members.
    errors::Error err = fileLock.release();
    releaseObjectStoreProcessLock(processLock);
    processLock.reset();
    if (lease) lease->release();
    lease.reset();
    return err;
  }

  // A handle dropped without Release must still free the in-process lock
  // and the lease, or the name stays taken and Close never returns.
  ~DurableHold() {
    if (!released) (void)giveBack();
  }
};

std::expected<void, errors::Error> releaseDurable(HandleState& state) {
  DurableHold& hold = *state.durable;
  std::lock_guard lock(hold.releaseMu);
  if (!hold.released) {
    errors::Error first;
    auto bytes = hold.root->read(hold.relativePath, kDurableLockReadLimit);
    if (!bytes) {
      // A metadata file that is already gone is no failure. Another read error is reported, yet
      // the hold is still given back below.
      if (!errors::Is(bytes.error(), errors::Condition::NotExist)) first = bytes.error();
    } else {
      auto meta = DecodeLockMetadata(*bytes);
      // A file that does not decode, or carries another id, is left where it is.
      if (meta && meta->LockID == state.lockID) {
        state.runBeforeReleaseRemove();
        first = hold.root->remove(hold.relativePath);
      }
    }
    // The arguments matter in time: the metadata was removed while the locks were still held.
    // Unlocking first would let a new holder write its file in between.
    hold.releaseErr = durableLockJoin(first, hold.giveBack());
    hold.released = true;
  }
  if (hold.releaseErr) return std::unexpected(hold.releaseErr);
  return {};
}

}  // namespace lock_internal

LockManager newDurableLockManager(std::string dir, std::shared_ptr<const lock_internal::DurableBinding> binding) {
  LockManager manager;
  // Everything else stays as the default constructor left it, including now_, which acquireDurable
  // calls.
  manager.dir_ = std::move(dir);
  manager.durable_ = std::move(binding);
  return manager;
}

std::expected<LockHandle, errors::Error> LockManager::acquireDurable(const std::string& name,
                                                                     const LockOptions& options) const {
  if (!durable_->lifecycle || !durable_->root) return std::unexpected(ErrObjectStoreClosed());
  // The lease comes before the locks, since closing the store waits for leases to end.
  auto lease = durable_->lifecycle->acquireLease();
  if (!lease) return std::unexpected(lease.error());

  auto hold = std::make_shared<lock_internal::DurableHold>();
  hold->root = durable_->root;
  hold->lease = std::move(*lease);
  // From here on, a failure gives back what was taken when `hold` is dropped.
  auto fail = [&](errors::Error err) -> std::expected<LockHandle, errors::Error> {
    (void)hold->giveBack();
    // Keeps the destructor from giving back a second time.
    hold->released = true;
    return std::unexpected(std::move(err));
  };
  const errors::Error held = objectcontract::WrapErrorKind(ErrDownloadRuntimeLockHeld(), name);

  const std::string key = std::string(kDurableLockKeyPrefix) + name;
  // Keyed by the root's identity, so two opens of one store in this process exclude each other
  // here, before the file lock is tried.
  auto [processLock, taken] = tryAcquireObjectStoreProcessLock(durable_->root->identity(), key);
  if (!taken) return fail(held);
  hold->processLock = std::move(processLock);

  auto fileLock = durable_->root->tryLockLogicalKey(key);
  if (!fileLock) {
    // The root's refusal does not carry the lock name, so the prepared error that does is returned
    // instead.
    if (objectcontract::HasErrorKind(fileLock.error(), ErrDownloadRuntimeLockHeld())) return fail(held);
    return fail(fileLock.error());
  }
  hold->fileLock = std::move(*fileLock);

  auto lockID = lock_internal::newLockID();
  if (!lockID) return fail(errors::Wrapf("generate lock id", lockID.error()));
  auto bytes = MarshalLockMetadata(lock_internal::newLockMetadata(name, options, now_(), *lockID));
  if (!bytes) return fail(bytes.error());
  hold->relativePath = "locks/" + name + ".lock";
  // A metadata file left by an earlier holder is simply replaced. The file
  // locks exclude other holders; the metadata only names this live one, so
  // it is not flushed: after a crash there is no holder to name.
  if (errors::Error err = durable_->root->writeAtomic(hold->relativePath, *bytes, durable_->hook,
                                                      DirectorySync::Volatile)) {
    return fail(err);
  }

  LockHandle handle;
  handle.state_ = std::make_shared<lock_internal::HandleState>();
  // Must name the same file as relativePath, which is taken against the root instead.
  handle.state_->path = dir_ + "/" + name + ".lock";
  handle.state_->lockID = *lockID;
  // This empties `hold`, which `fail` uses by reference, so `fail` must not be called from here
  // on.
  handle.state_->durable = std::move(hold);
  return handle;
}

std::expected<bool, errors::Error> LockManager::Held(std::string_view name) const {
  if (errors::Error err = validatePathSegment(name)) return std::unexpected(err);
  if (!durable_) return std::unexpected(errors::New("a lock probe needs a durable lock manager"));
  if (!durable_->lifecycle || !durable_->root) return std::unexpected(ErrObjectStoreClosed());
  auto lease = durable_->lifecycle->acquireLease();
  if (!lease) return std::unexpected(lease.error());
  // Ends the lease on each of the returns below, including the early one.
  struct LeaseEnd {
    std::shared_ptr<RuntimeStorageLease> lease;
    ~LeaseEnd() { lease->release(); }
  } leaseEnd{std::move(*lease)};

  const std::string key = std::string(kDurableLockKeyPrefix) + std::string(name);
  auto [processLock, taken] = tryAcquireObjectStoreProcessLock(durable_->root->identity(), key);
  // A hold by this same manager counts as well.
  if (!taken) return true;
  auto fileLock = durable_->root->tryLockLogicalKey(key);
  std::expected<bool, errors::Error> out = false;
  if (!fileLock) {
    if (objectcontract::HasErrorKind(fileLock.error(), ErrDownloadRuntimeLockHeld())) {
      out = true;
    } else {
      out = std::unexpected(fileLock.error());
    }
  } else if (errors::Error err = fileLock->release()) {
    // A probe that cannot let go of the file lock reports the failure instead of "free".
    out = std::unexpected(err);
  }
  releaseObjectStoreProcessLock(processLock);
  return out;
}

}  // namespace sellbox::objectstore
