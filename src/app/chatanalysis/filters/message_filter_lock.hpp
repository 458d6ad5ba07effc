// The lock of one filters directory that filter-messages holds while it
// writes: a `.message-filter.lock` directory with one lease file per
// contender. No waiting: a contender that sees a lease that may be live
// backs off at once with the locked error.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "objectstore/lease_dir.hpp"

namespace sellbox::app::chatanalysis {

inline constexpr std::string_view kChatMessageFilterLockDirName = ".message-filter.lock";
inline constexpr std::string_view kChatMessageFilterLockSchema = "chat_analysis_message_filter_lock_v2";

// One lease file's record; Path is kept in memory only.
struct MessageFilterLockLease {
  std::string Schema;
  std::string OwnerToken;
  std::int64_t PID = 0;
  std::string CreatedAt;
  std::string Path;
};

// Releases the own lease, then the lock directory when that is empty. Both
// results are ignored; calls after the first do nothing.
using MessageFilterLockRelease = std::function<void()>;

// True only when pid > 0 and kill(pid, 0) reports ESRCH. Any other answer
// (alive, permission denied, zombie) counts as alive.
[[nodiscard]] bool processDefinitelyDead(std::int64_t pid);

// The owner pid that a lease file's name carries when the name has the owner
// token's exact shape ("<nanoseconds>-<pid>-<32 hex>.json"): the leases of
// the message filter and of send receipts are named so.
[[nodiscard]] std::optional<std::int64_t> leaseTokenNamePID(std::string_view name);

// A lease's owner for the shared lease scan; createdAt is RFC 3339 text
// (unreadable text leaves the file's time to stand for it).
[[nodiscard]] objectstore::LeaseRecord leaseRecord(std::int64_t pid, std::string_view createdAt);
// The same, ranked by createdAt (read once the lease's file existed) and
// the owner token: of contenders whose leases are all on disk before any
// scans, the first ranked goes on and the others stand back. Unranked when
// createdAt is unreadable.
[[nodiscard]] objectstore::LeaseRecord rankedLeaseRecord(std::int64_t pid, std::string_view createdAt,
                                                                     std::string_view ownerToken);

// Takes the lock of `filterDir` (creating it and its parents). The hook, when
// given, runs after the own lease exists and before the competitor scan.
// Fails with messageFilterLockedError when another lease may be
// live or the lock directory is a link or not a directory; other failures
// are plain errors. On failure no lease of this call remains.
[[nodiscard]] std::expected<MessageFilterLockRelease, errors::Error>
acquireMessageFilterLockWithHook(std::string_view filterDir, const std::function<void()>& hook);

// Creates the own lease file exclusively (0600, synced) in `lockDir`.
[[nodiscard]] std::expected<MessageFilterLockLease, errors::Error>
createMessageFilterLockLease(std::string_view lockDir);

// The path of the first competing entry in name order, "" when none. Leases
// of gone owners, and damaged ones proven abandoned, are removed on the way.
[[nodiscard]] std::expected<std::string, errors::Error> findCompetingMessageFilterLock(
    std::string_view lockDir, const MessageFilterLockLease& own);

struct MessageFilterLockLeaseRead {
  MessageFilterLockLease lease;
  bool valid = false;
};
// A lease file read back; valid only with the right schema, a non-empty
// owner token that names the file, and pid > 0.
[[nodiscard]] MessageFilterLockLeaseRead readMessageFilterLockLease(std::string_view path);

// "<path>: another message filter is already running for this filter ID",
// reason message_filter_locked.
[[nodiscard]] errors::Error messageFilterLockedError(std::string_view path);

}  // namespace sellbox::app::chatanalysis
