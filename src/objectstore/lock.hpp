// Named, cross-process, exclusive locks.
//
// A durable manager (from `Storage::Locks` of a store opened as
// `RuntimeStorage`) holds an in-process key lock plus an operating-system
// file lock on a key file, and records the holder in locks/<name>.lock; the
// file lock ends with its holder's process, so such a lock never goes stale.
// A plain manager (`NewLockManager`, or `Locks` of a plain `Storage`) creates
// <dir>/<name>.lock by a hard link under a per-name guard file lock; a lock
// whose holder is gone is broken only by the rules of `LockOptions`.
// `Acquire` never waits for a held lock: it fails with
// `ErrDownloadRuntimeLockHeld`, and callers that want to wait retry.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::objectstore {

// "download runtime lock held": someone else holds the named lock. Compared
// by identity through any wrapping (`objectcontract::HasErrorKind`); defined
// with the durable root, whose non-waiting key lock returns it bare.
[[nodiscard]] const errors::Error& ErrDownloadRuntimeLockHeld();

inline constexpr std::string_view kLockSchemaVersion = "download_runtime_lock_v1";

using LockClock = std::chrono::system_clock;
using LockInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

struct LockOptions {
  // Recorded as the holder; blank gives "pid:<process id>".
  std::string Owner;
  // Plain locks only: a lock older than this is broken (0 = never), unless
  // RecoverOrphaned is set, which takes precedence.
  std::chrono::nanoseconds StaleAfter{0};
  // Plain locks only: break an unreadable lock file older than 30 seconds,
  // or a readable one whose holder is a dead process on this host (a pid
  // now used by a process younger than the lock counts as dead); a holder
  // whose liveness cannot be told is broken once StaleAfter has passed.
  bool RecoverOrphaned = false;
};

// The content of a lock file, member order as written.
struct LockMetadata {
  std::string SchemaVersion;
  std::string LockID;
  std::string DownloadJobID;
  std::string Owner;
  std::string Hostname;  // left out when empty
  std::int64_t PID = 0;
  LockInstant CreatedAt{};
};

// The metadata as its file holds it: canonical JSON, two-space indentation,
// final line feed, createdAt in UTC RFC 3339 with the fraction digits needed.
[[nodiscard]] std::expected<std::string, errors::Error> MarshalLockMetadata(const LockMetadata& metadata);
// Lenient decoding: unknown members are ignored; a document that is not an
// object of the right member types is an error (the file counts as unreadable).
// `createdAtSet` tells whether a non-zero createdAt was present.
[[nodiscard]] std::expected<LockMetadata, errors::Error> DecodeLockMetadata(std::string_view bytes,
                                                                            bool* createdAtSet = nullptr);
// The metadata of the lock file at `path` (read with the lock file's own
// size bound); nullopt when it is missing or does not decode.
[[nodiscard]] std::optional<LockMetadata> ReadLockMetadata(const std::string& path);

struct ProcessLivenessAnswer {
  ProcessLivenessAnswer() = default;
  ProcessLivenessAnswer(bool isAlive, bool isKnown, std::optional<LockInstant> started = std::nullopt)
      : alive(isAlive), known(isKnown), startedAt(started) {}

  bool alive = false;
  bool known = false;
  // When the live process started, where the system tells: a lock created
  // before its holder pid's process began belongs to an earlier process
  // that held the same pid.
  std::optional<LockInstant> startedAt;
};

using LockNowFunc = std::function<LockInstant()>;
using ProcessLivenessFunc = std::function<ProcessLivenessAnswer(std::int64_t pid)>;

// The local liveness test: a pid below 1 → unknown; no such process →
// (not alive, known); exists (even when we may not signal it) → (alive,
// known) with its start time when readable; any other failure → unknown. A
// zombie (exited, unreaped) is not alive.
[[nodiscard]] ProcessLivenessAnswer ProcessLiveness(std::int64_t pid);

namespace lock_internal {
struct HandleState;
struct DurableBinding;
}  // namespace lock_internal

// One held lock. Copies share the hold; `Release` of any copy releases it.
// An unset (default) handle has no path and releases to success.
class LockHandle {
 public:
  LockHandle() = default;

  [[nodiscard]] std::string Path() const;
  [[nodiscard]] std::string LockID() const;
  // Plain: removes the lock file under the guard if it still carries this
  // handle's id (a lock broken and retaken by someone else is left alone);
  // a second call does nothing. Durable: runs once (removes the metadata if
  // it is still ours, releases the file lock, the in-process lock and the
  // lease); every call returns the first call's result.
  [[nodiscard]] std::expected<void, errors::Error> Release() const;

  // Runs just before the lock file is removed by Release (tests only).
  void SetBeforeReleaseRemove(std::function<void()> action) const;

 private:
  friend class LockManager;
  std::shared_ptr<lock_internal::HandleState> state_;
};

// Immutable after construction; share it freely between tasks.
class LockManager {
 public:
  // A plain manager without directory: every Acquire fails with
  // "lock dir is required".
  LockManager();

  [[nodiscard]] LockManager WithNowFunc(LockNowFunc now) const;
  [[nodiscard]] LockManager WithProcessLivenessFunc(ProcessLivenessFunc liveness) const;
  // Plain managers: runs once a new lock file's temporary is written, just
  // before it takes the lock's name (tests only).
  [[nodiscard]] LockManager WithBeforeLockCommit(std::function<void()> action) const;

  // Takes the lock `name` (one path segment, used as given) or fails at once
  // with ErrDownloadRuntimeLockHeld ("download runtime lock held: <name>").
  // A durable manager of a closing store fails with ErrObjectStoreClosed. A
  // failed attempt leaves no lock file, file lock or lease behind.
  [[nodiscard]] std::expected<LockHandle, errors::Error> Acquire(std::string_view name,
                                                                 const LockOptions& options) const;

  // Whether someone, this process or another, holds the lock `name` right
  // now. Nothing is recorded; the lock is free again once this returns, so
  // the answer is a hint that a later Acquire settles. Durable managers
  // only: a plain one fails.
  [[nodiscard]] std::expected<bool, errors::Error> Held(std::string_view name) const;

  // The lock directory ("" for a manager without one). A manager handed
  // back by value (Storage::Locks()) gives a copy: a reference into it
  // would outlive it.
  [[nodiscard]] const std::string& Dir() const& { return dir_; }
  [[nodiscard]] std::string Dir() const&& { return dir_; }

 private:
  friend LockManager NewLockManager(std::string_view dir);
  friend LockManager newDurableLockManager(std::string dir, std::shared_ptr<const lock_internal::DurableBinding> binding);

  [[nodiscard]] std::expected<LockHandle, errors::Error> acquirePlain(const std::string& name,
                                                                      const LockOptions& options) const;
  [[nodiscard]] std::expected<LockHandle, errors::Error> acquireDurable(const std::string& name,
                                                                        const LockOptions& options) const;

  std::string dir_;
  LockNowFunc now_;
  ProcessLivenessFunc processLiveness_;
  std::function<void()> beforeLockCommit_;
  std::shared_ptr<const lock_internal::DurableBinding> durable_;
};

// A plain manager on `dir` (trimmed and cleaned) with the system clock and
// the local liveness test.
[[nodiscard]] LockManager NewLockManager(std::string_view dir);

// A plain manager on a directory a user or a command named, relative or
// absolute: a relative one (".", "./", "out") is taken against the current
// directory, so the working directory itself can hold locks.
[[nodiscard]] LockManager NewLockManagerAt(std::string_view dir);

// A durable manager on an opened store: `dir` is the store's root joined
// with "locks"; the binding carries the root, lifecycle and write hook.
[[nodiscard]] LockManager newDurableLockManager(std::string dir,
                                                std::shared_ptr<const lock_internal::DurableBinding> binding);

}  // namespace sellbox::objectstore
