/*
 * Scans a directory of lease files for the first one, in name order, that stands in the caller's
 * way, and clears abandoned ones as it goes. ScanLeaseDir gets each record through ReadLeaseFileAt
 * and the caller's decode, then lets JudgeLeaseOwner decide whether the owner is gone. It returns
 * at the first blocking file, so files later in the order are neither judged nor removed. File
 * access goes through the directory descriptor; the shown path serves results and error texts.
 */
#include "objectstore/lease_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "pathutils/beneath.hpp"
#include "pathutils/dir_walk.hpp"
#include "pathutils/pathutils.hpp"

namespace sellbox::objectstore {
namespace {

// A lease is one short line; anything larger is no lease.
constexpr std::size_t kLeaseReadLimit = 1u << 20;

LockInstant leaseFileTime(const struct stat& st) {
  return LockInstant{std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec}};
}

}  // namespace

std::optional<std::string> ReadLeaseFileAt(int dirFd, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOFOLLOW refuses a
  // symbolic link. The type check then uses the open descriptor, so it concerns the very file that
  // is read.
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  pathutils::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so a file of exactly 1048576 bytes passes and memory goes at most
    // one buffer past the limit.
    if (out.size() > kLeaseReadLimit) return std::nullopt;
  }
  return out;
}

std::expected<LeaseScan, errors::Error> ScanLeaseDir(int dirFd, const std::string& shown,
                                                     const LeaseScanOptions& options) {
  std::vector<std::string> names;
  auto walked = pathutils::WalkDir(dirFd, [&](const pathutils::DirEntry& entry) { names.emplace_back(entry.name); });
  if (!walked) {
    const bool opening = walked.error().stage == pathutils::DirWalkFault::Stage::Open;
    return std::unexpected(errors::FromErrno(opening ? "open" : "readdir", shown, walked.error().err));
  }
  // The names are gathered before any file is removed, and sorting makes the reported blocker
  // independent of directory order.
  std::sort(names.begin(), names.end());

  const LockInstant now =
      options.now ? options.now() : std::chrono::time_point_cast<std::chrono::nanoseconds>(LockClock::now());
  for (const std::string& name : names) {
    if (name == options.ownName) continue;
    const std::string path = pathutils::JoinPath(shown, name);
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // released meanwhile
      return LeaseScan{LeaseBlock::Damaged, path};
    }
    if (S_ISDIR(st.st_mode) && options.skipDirectories) continue;
    if (!S_ISREG(st.st_mode)) return LeaseScan{LeaseBlock::Damaged, path};

    const LockInstant written = leaseFileTime(st);
    const auto readRecord = [&]() -> std::optional<LeaseRecord> {
      if (const std::optional<std::string> bytes = ReadLeaseFileAt(dirFd, name); bytes && options.decode) {
        return options.decode(name, *bytes);
      }
      return std::nullopt;
    };
    std::optional<LeaseRecord> record = readRecord();
    if (!record && options.ownRank && options.settleWait.count() > 0) {
      // A contender writes its lease right after creating the file: give it
      // that moment, unless the name's owner is already known gone.
      const std::optional<std::int64_t> pid = options.namePID ? options.namePID(name) : std::nullopt;
      if (!pid || JudgeLeaseOwner(*pid, written, options.liveness) != LeaseOwner::Gone) {
        const auto until = std::chrono::steady_clock::now() + options.settleWait;
        bool vanished = false;
        // The record is read again about every 2 ms. If it is still absent when the time is up,
        // the file is judged below by its name and age.
        while (!record && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          struct stat again {};
          if (::fstatat(dirFd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            vanished = true;
            break;
          }
          record = readRecord();
        }
        if (vanished) continue;  // it stood back meanwhile
      }
    }
    bool abandoned = false;
    LeaseBlock block = LeaseBlock::Held;
    if (record) {
      abandoned = JudgeLeaseOwner(record->PID, record->CreatedAt.value_or(written), options.liveness) ==
                  LeaseOwner::Gone;
      // A larger rank gives way: with an own rank of 3, a lease of rank 5 is passed over, while
      // rank 3, rank 2 or no rank blocks.
      if (!abandoned && options.ownRank && record->Rank && *record->Rank > *options.ownRank) continue;
    } else {
      // No lease: the name's owner, judged by when the file was written,
      // decides; without one, only its age proves it abandoned.
      const std::optional<std::int64_t> pid = options.namePID ? options.namePID(name) : std::nullopt;
      const LeaseOwner owner = pid ? JudgeLeaseOwner(*pid, written, options.liveness) : LeaseOwner::Unknown;
      if (owner == LeaseOwner::Gone) {
        abandoned = true;
      } else if (owner == LeaseOwner::Unknown) {
        // A write time in the future gives a negative age, so such a file blocks as Damaged and is
        // kept.
        abandoned = now - written > kLeaseDamagedAbandonAge;
        block = LeaseBlock::Damaged;
      }
    }
    if (!abandoned) return LeaseScan{block, path};
    // ENOENT counts as success, because the file being gone is the result wanted.
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(errors::FromErrno("remove", path, errno));
    }
  }
  return LeaseScan{};
}

}  // namespace sellbox::objectstore
