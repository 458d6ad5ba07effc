// The lock of one filters directory that filter-messages holds while it
// writes: a `.message-filter.lock` directory with one lease file per
// contender. No waiting: a contender that sees a lease that may be live
// backs off at once with the locked error.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::app::chatanalysis {

inline constexpr std::string_view kChatMessageFilterLockDirName = ".message-filter.lock";
inline constexpr std::string_view kChatMessageFilterLockSchema = "chat_analysis_message_filter_lock_v2";

// One lease file's record; Path is kept in memory only.
struct ChatAnalysisMessageFilterLockLease {
  std::string Schema;
  std::string OwnerToken;
  std::int64_t PID = 0;
  std::string CreatedAt;
  std::string Path;
};

// Releases the own lease, then the lock directory when that is empty. Both
// results are ignored; calls after the first do nothing.
using ChatAnalysisMessageFilterLockRelease = std::function<void()>;

// True only when pid > 0 and kill(pid, 0) reports ESRCH. Any other answer
// (alive, permission denied, zombie) counts as alive.
[[nodiscard]] bool chatAnalysisProcessDefinitelyDead(std::int64_t pid);

// Whether `path`, an entry of a lock directory that did not read back as a
// lease, is what a contender leaves when it dies between creating its lease
// file and writing it: a regular file whose content is no JSON object (empty,
// cut short or unreadable) and whose name is an owner token
// ("<nanoseconds>-<pid>-<32 hex>.json") of a definitely dead process other
// than this one. Such a file guards nothing and may be removed; a stray file
// of any other kind still blocks.
[[nodiscard]] bool chatAnalysisAbandonedLeaseFile(const std::string& path);

// Takes the lock of `filterDir` (creating it and its parents). The hook, when
// given, runs after the own lease exists and before the competitor scan.
// Fails with chatAnalysisMessageFilterLockedError when another lease may be
// live or the lock directory is a link or not a directory; other failures
// are plain errors. On failure no lease of this call remains.
[[nodiscard]] std::expected<ChatAnalysisMessageFilterLockRelease, errors::Error>
chatAnalysisAcquireMessageFilterLockWithHook(std::string_view filterDir, const std::function<void()>& hook);

// Creates the own lease file exclusively (0600, synced) in `lockDir`.
[[nodiscard]] std::expected<ChatAnalysisMessageFilterLockLease, errors::Error>
chatAnalysisCreateMessageFilterLockLease(std::string_view lockDir);

// The path of the first competing entry in name order, "" when none. Leases
// of definitely dead owners are removed on the way.
[[nodiscard]] std::expected<std::string, errors::Error> chatAnalysisFindCompetingMessageFilterLock(
    std::string_view lockDir, const ChatAnalysisMessageFilterLockLease& own);

struct ChatAnalysisMessageFilterLockLeaseRead {
  ChatAnalysisMessageFilterLockLease lease;
  bool valid = false;
};
// A lease file read back; valid only with the right schema, a non-empty
// owner token that names the file, and pid > 0.
[[nodiscard]] ChatAnalysisMessageFilterLockLeaseRead chatAnalysisReadMessageFilterLockLease(std::string_view path);

// "<path>: another message filter is already running for this filter ID",
// reason message_filter_locked.
[[nodiscard]] errors::Error chatAnalysisMessageFilterLockedError(std::string_view path);

}  // namespace sellbox::app::chatanalysis
