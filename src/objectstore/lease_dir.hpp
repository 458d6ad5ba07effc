// Lease directories: one lease file per contender, in a directory that all
// contenders for one thing share, each naming its owner process. A
// contender writes its own lease, then scans the others; what blocks it and
// what may be taken over is decided here, by the same owner test as the lock
// manager (pid and start time), so every lease user judges alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "objectstore/lock.hpp"

namespace sellbox::objectstore {

// A damaged lease file older than this was left by a contender that died
// while writing it: a live one writes its lease as it creates the file.
inline constexpr std::chrono::seconds kLeaseDamagedAbandonAge{30};

enum class LeaseOwner { Alive, Gone, Unknown };

// The owner of a lease created at `createdAt` by process `pid` of this host:
// gone when no such process exists or the process now holding the pid
// started clearly after the lease was created (an earlier process had it).
[[nodiscard]] LeaseOwner JudgeLeaseOwner(std::int64_t pid, const LockInstant& createdAt,
                                         const ProcessLivenessFunc& liveness = {});

// Where a lease stands among contenders: when its owner read the clock
// after its file existed, then its owner token. Contenders that both found
// the other agree that the earlier one goes first: a lease created after
// another's scan was ranked after that scan, so it can never overtake a
// contender that saw no one.
struct LeaseRank {
  LockInstant At{};
  std::string Token;
  auto operator<=>(const LeaseRank&) const = default;
};

// What a lease file tells of its owner.
struct LeaseRecord {
  std::int64_t PID = 0;
  std::optional<LockInstant> CreatedAt;  // the file's modification time when absent
  std::optional<LeaseRank> Rank;         // unranked leases always block
};

enum class LeaseBlock {
  None,     // nothing blocks
  Held,     // a lease whose owner is alive or cannot be judged
  Damaged,  // an entry that is no lease and cannot be proven abandoned
};

struct LeaseScan {
  LeaseBlock block = LeaseBlock::None;
  std::string path;  // the blocking entry
};

struct LeaseScanOptions {
  // The scanner's own lease file, skipped.
  std::string ownName;
  // Subdirectories are passed over; otherwise they block as damaged.
  bool skipDirectories = false;
  // The owner a file's bytes name; nullopt when they are no lease of this
  // directory.
  std::function<std::optional<LeaseRecord>(std::string_view name, std::string_view bytes)> decode;
  // The owner pid that a lease file's name carries, when names carry one.
  std::function<std::optional<std::int64_t>(std::string_view name)> namePID;
  ProcessLivenessFunc liveness;  // ProcessLiveness when unset
  LockNowFunc now;               // the system clock when unset
  // The scanner's own rank. When set, a live lease ranked after it is passed
  // over (its owner yields to this one), so of contenders whose leases are
  // all on disk exactly one, the first ranked, finds nothing in its way; an
  // entry of a live owner that is not a whole lease yet is read again for up
  // to `settleWait` before it blocks, so a lease still being written is
  // ranked rather than taken for a block by both sides.
  std::optional<LeaseRank> ownRank;
  std::chrono::milliseconds settleWait{0};
};

// The bytes of the lease file `name` in `dirFd`, read without following a
// link; nullopt when it is no regular file or larger than any lease.
[[nodiscard]] std::optional<std::string> ReadLeaseFileAt(int dirFd, const std::string& name);

// Scans the lease directory open at `dirFd` (`shown` names it in paths and
// errors), entries in name order. Removed on the way: leases whose owner is
// gone, and regular files that are no lease but whose name's owner is gone
// or that are older than kLeaseDamagedAbandonAge. Passed over: live leases
// ranked after `ownRank`. The first other entry is returned; links and
// other non-regular entries are never removed.
[[nodiscard]] std::expected<LeaseScan, errors::Error> ScanLeaseDir(int dirFd, const std::string& shown,
                                                                   const LeaseScanOptions& options);

}  // namespace sellbox::objectstore
