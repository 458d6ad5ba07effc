/*
 * Lets one process at a time run a given message filter, using lease files in a lock directory
 * under the filter directory. A contender first writes its own lease and only then scans for
 * others, so of two overlapping contenders at least one sees the other. A lease's file name
 * repeats its owner token, which ties name and content together and gives a pid even without the
 * content. Acquiring yields a callable that removes the lease and, once empty, the directory; a
 * contender that finds a competitor withdraws its own lease before it reports the lock as taken.
 */
#include "app/chatanalysis/filters/message_filter_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/fields_passfail.hpp"
#include "jsonstrict/json.hpp"
#include "objectstore/lease_dir.hpp"
#include "pathutils/beneath.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/random.hpp"

namespace sellbox::app::chatanalysis {

namespace mflockf = jsonstrict::fields;

// The lease as one compact line; its path is where it lies, not what it
// says. The pid is read after the texts, as readers always checked it.
static const auto& FieldsOf(std::type_identity<MessageFilterLockLease>) {
  using R = MessageFilterLockLease;
  static const auto table = mflockf::Record<R>(
      "message filter lease", mflockf::Bytes::Frozen, mflockf::Member("schema", &R::Schema),
      mflockf::Member("ownerToken", &R::OwnerToken),
      mflockf::MemberWith<mflockf::ReadLast<mflockf::ValueCodec<std::int64_t>>>("pid", &R::PID),
      mflockf::Member("createdAt", &R::CreatedAt));
  return table;
}

namespace {

// Present members must have the lease's types (null is absent); a mistyped
// file is no lease, and keeps what read before the fault.
using MflockLeaseReading = mflockf::PassFail<mflockf::Rules{.order = mflockf::Order::Levels}>;

std::string mflockEncodeLease(const MessageFilterLockLease& lease) {
  return jsonstrict::Encode(mflockf::Encode(lease)) + "\n";
}

// The lock directory itself, never a link in its place: every entry below it
// is then created, read and removed relative to this descriptor, so a
// directory swapped for a link after the check cannot redirect any of it.
std::expected<pathutils::UniqueFd, int> mflockOpenDir(const std::string& lockDir) {
  const int fd = ::open(lockDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return pathutils::UniqueFd(fd);
}

// Path is filled in whatever happens, so an invalid result still says which file was meant. Absent
// bytes, broken JSON and a root that is no object all return with valid left unset.
MessageFilterLockLeaseRead mflockDecodeLease(std::string_view path, const std::optional<std::string>& bytes) {
  MessageFilterLockLeaseRead out;
  out.lease.Path = std::string(path);
  if (!bytes) return out;
  auto decoded = jsonstrict::Decode(*bytes);
  if (!decoded || !decoded->is_object()) return out;
  if (!mflockf::DecodeOver<MflockLeaseReading>(*decoded, out.lease)) return out;
  // The token must match the file name, so a lease copied or renamed to another name does not
  // count as one.
  out.valid = out.lease.Schema == kChatMessageFilterLockSchema && !out.lease.OwnerToken.empty() &&
              std::filesystem::path(path).filename().string() == out.lease.OwnerToken + ".json" && out.lease.PID > 0;
  return out;
}

}  // namespace

// Reads the pid from a name of the form nanos-pid-random.json without opening the file. For a name
// starting 1700000000000000000-4242- and ending in 32 lowercase hex digits and .json, the result
// is 4242. Any other shape gives nullopt.
std::optional<std::int64_t> leaseTokenNamePID(std::string_view name) {
  static constexpr std::string_view kSuffix = ".json";
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view token = std::string_view(name).substr(0, name.size() - kSuffix.size());
  const auto first = token.find('-');
  // When there is no first dash, npos is carried over, so the single test below covers names with
  // no dash and with one. A third dash lands in the random part and fails the hex test.
  const auto second = first == std::string_view::npos ? first : token.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view nanos = token.substr(0, first);
  const std::string_view pidText = token.substr(first + 1, second - first - 1);
  const std::string_view random = token.substr(second + 1);
  const auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const bool hex = random.size() == 32 && std::all_of(random.begin(), random.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!digits(nanos) || !digits(pidText) || !hex) return std::nullopt;
  // Nineteen digits can pass the 64-bit range: such a name is no token.
  std::int64_t pid = 0;
  const auto [end, ec] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
  if (ec != std::errc() || end != pidText.data() + pidText.size()) return std::nullopt;
  return pid;
}

// A time that does not parse leaves CreatedAt unset and the pid still usable.
objectstore::LeaseRecord leaseRecord(std::int64_t pid, std::string_view createdAt) {
  objectstore::LeaseRecord record;
  record.PID = pid;
  if (auto at = strutil::ParseRFC3339Time(createdAt)) {
    record.CreatedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(*at);
  }
  return record;
}

// The rank pairs the time with the token, so leases created at the same time can still be told
// apart. Without a readable time there is no rank.
objectstore::LeaseRecord rankedLeaseRecord(std::int64_t pid, std::string_view createdAt,
                                                       std::string_view ownerToken) {
  objectstore::LeaseRecord record = leaseRecord(pid, createdAt);
  if (record.CreatedAt) record.Rank = objectstore::LeaseRank{*record.CreatedAt, std::string(ownerToken)};
  return record;
}

namespace {

// Only a name that already exists leads to another attempt, with a fresh token; any other failure
// ends the call. The name must keep the shape that leaseTokenNamePID parses.
std::expected<MessageFilterLockLease, errors::Error> mflockCreateLeaseAt(int dirFd,
                                                                                  std::string_view lockDir) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto random = strutil::RandomHex(16);
    if (!random) {
      return std::unexpected(errors::Wrapf("generate message filter lock owner", errors::New("random source failed")));
    }
    const std::string hex = std::move(*random);
    const auto now = std::chrono::system_clock::now();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const std::string token = fmt::format("{}-{}-{}", nanos, static_cast<long long>(::getpid()), hex);
    const std::string name = token + ".json";
    const std::string path = pathutils::JoinPath(lockDir, name);

    // O_EXCL makes creation fail if the name is taken, so an existing lease is never overwritten.
    const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int err = errno;
      if (err == EEXIST) continue;
      return std::unexpected(errors::Wrapf("create message filter lock owner", errors::FromErrno("open", path, err)));
    }
    MessageFilterLockLease lease;
    lease.Schema = std::string(kChatMessageFilterLockSchema);
    lease.OwnerToken = token;
    lease.PID = static_cast<std::int64_t>(::getpid());
    // Read once the file exists: it ranks the lease among contenders.
    lease.CreatedAt = strutil::FormatRFC3339(std::chrono::system_clock::now(), 0);
    lease.Path = path;
    const std::string bytes = mflockEncodeLease(lease);
    if (!pathutils::WriteAll(fd, bytes) || ::fsync(fd) != 0) {
      // errno is saved first because close and unlinkat may change it. The file is then removed so
      // that a half-written lease does not stay behind.
      const int err = errno;
      ::close(fd);
      ::unlinkat(dirFd, name.c_str(), 0);
      return std::unexpected(errors::Wrapf("persist message filter lock owner", errors::FromErrno("write", path, err)));
    }
    // The descriptor is not closed a second time after a failure, since its number may already be
    // in use again; only the file is removed.
    if (::close(fd) != 0) {
      const int err = errno;
      ::unlinkat(dirFd, name.c_str(), 0);
      return std::unexpected(errors::Wrapf("close message filter lock owner", errors::FromErrno("close", path, err)));
    }
    return lease;
  }
  return std::unexpected(errors::New("allocate unique message filter lock owner"));
}

// Returns the path of a competing lease, or an empty string when the scan finds none.
std::expected<std::string, errors::Error> mflockFindCompetingAt(int dirFd, std::string_view lockDir,
                                                              const MessageFilterLockLease& own) {
  objectstore::LeaseScanOptions options;
  options.ownName = std::filesystem::path(own.Path).filename().string();
  options.decode = [&](std::string_view name, std::string_view bytes) -> std::optional<objectstore::LeaseRecord> {
    const MessageFilterLockLeaseRead read =
        mflockDecodeLease(pathutils::JoinPath(lockDir, name), std::string(bytes));
    // A file that is no valid lease yields no record, and leaseTokenNamePID is handed over below
    // so that its name can still give a pid.
    if (!read.valid) return std::nullopt;
    return rankedLeaseRecord(read.lease.PID, read.lease.CreatedAt, read.lease.OwnerToken);
  };
  options.namePID = leaseTokenNamePID;
  // The own rank is built from the stored createdAt text by the same function as the others, so
  // both sides of a comparison have the same precision.
  options.ownRank = rankedLeaseRecord(own.PID, own.CreatedAt, own.OwnerToken).Rank;
  options.settleWait = std::chrono::milliseconds(1000);
  auto scan = objectstore::ScanLeaseDir(dirFd, std::string(lockDir), options);
  if (!scan) return std::unexpected(errors::Wrapf("inspect message filter lock owners", scan.error()));
  return scan->path;
}

std::expected<pathutils::UniqueFd, errors::Error> mflockOpenDirOrFail(std::string_view lockDir, const char* what) {
  auto fd = mflockOpenDir(std::string(lockDir));
  if (!fd) {
    return std::unexpected(errors::Wrapf(what, errors::FromErrno("open", std::string(lockDir), fd.error())));
  }
  return std::move(*fd);
}

}  // namespace

// True only when the system reports that no such process exists. A process that may not be
// signalled fails with EPERM and counts as alive. Zero and negative pids are turned away because
// kill would address process groups, and larger ones because the cast would name another process.
bool processDefinitelyDead(std::int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

errors::Error messageFilterLockedError(std::string_view path) {
  return errors::NewValidation(
      std::string(path) + ": another message filter is already running for this filter ID",
      {errors::WithReason("message_filter_locked"), errors::WithSubreason("message_filter_lock_active"),
       errors::WithHint("Wait for the existing filter-messages command to finish, then retry the same conditions."),
       errors::WithRetryable(false)});
}

// The directory must already exist. The descriptor closes on return, but the lease file stays
// until someone removes it.
std::expected<MessageFilterLockLease, errors::Error> createMessageFilterLockLease(
    std::string_view lockDir) {
  auto dir = mflockOpenDirOrFail(lockDir, "create message filter lock owner");
  if (!dir) return std::unexpected(dir.error());
  return mflockCreateLeaseAt(dir->Get(), lockDir);
}

// A directory that cannot be opened gives an invalid lease instead of an error. A bare file name
// is looked up in the current directory.
MessageFilterLockLeaseRead readMessageFilterLockLease(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  auto dir = mflockOpenDir(p.parent_path().empty() ? std::string(".") : p.parent_path().string());
  if (!dir) return mflockDecodeLease(path, std::nullopt);
  return mflockDecodeLease(path, objectstore::ReadLeaseFileAt(dir->Get(), p.filename().string()));
}

std::expected<std::string, errors::Error> findCompetingMessageFilterLock(
    std::string_view lockDir, const MessageFilterLockLease& own) {
  auto dir = mflockOpenDirOrFail(lockDir, "inspect message filter lock owners");
  if (!dir) return std::unexpected(dir.error());
  return mflockFindCompetingAt(dir->Get(), lockDir, own);
}

// On success the caller must invoke the returned callable; merely dropping it leaves the lease
// file on disk. The hook, if given, runs after the own lease exists and before the scan.
std::expected<MessageFilterLockRelease, errors::Error> acquireMessageFilterLockWithHook(
    std::string_view filterDir, const std::function<void()>& hook) {
  const std::string lockDir = pathutils::JoinPath(filterDir, kChatMessageFilterLockDirName);
  struct stat st {};
  // lstat looks at the entry itself, so a link is noticed even if it leads to a directory. ENOENT
  // is the normal first run.
  if (::lstat(lockDir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return std::unexpected(
          errors::Wrapf("inspect message filter lock directory", errors::FromErrno("lstat", lockDir, errno)));
    }
  } else if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return std::unexpected(messageFilterLockedError(lockDir));
  }
  std::shared_ptr<pathutils::UniqueFd> dirFd;
  std::optional<MessageFilterLockLease> lease;
  // A contender that released its lease removes the lock directory once it
  // is empty, possibly between our mkdir and our lease: make it again.
  for (int attempt = 0; attempt < 8 && !dirFd; ++attempt) {
    if (auto made = pathutils::MkdirAll(lockDir, 0700); !made) {
      return std::unexpected(errors::Wrapf("create message filter lock directory", made.error()));
    }
    auto opened = mflockOpenDir(lockDir);
    if (opened) {
      auto held = std::make_shared<pathutils::UniqueFd>(std::move(*opened));
      (void)::fchmod(held->Get(), 0700);
      auto made = mflockCreateLeaseAt(held->Get(), lockDir);
      if (made) {
        dirFd = std::move(held);
        lease = std::move(*made);
        continue;
      }
      struct stat held_st {};
      // A link count of zero means the directory was removed after it was opened, so a new one is
      // made. With any other count the lease failure is genuine and is returned.
      if (::fstat(held->Get(), &held_st) == 0 && held_st.st_nlink == 0) continue;  // removed under us
      return std::unexpected(made.error());
    } else if (opened.error() == ELOOP || opened.error() == ENOTDIR) {
      return std::unexpected(messageFilterLockedError(lockDir));
    } else if (opened.error() != ENOENT) {
      // ENOENT is left out of this branch: the directory vanished between mkdir and open, and the
      // loop tries again.
      return std::unexpected(errors::Wrapf("open message filter lock directory",
                                           errors::FromErrno("open", lockDir, opened.error())));
    }
  }
  if (!dirFd) return std::unexpected(errors::New("create message filter lock directory: it keeps disappearing"));

  // The flag is shared by all copies of the callable, so the lease is removed once however many
  // copies are called. The captured dirFd keeps the directory open until the last copy is gone.
  auto released = std::make_shared<bool>(false);
  const std::string leaseName = std::filesystem::path(lease->Path).filename().string();
  MessageFilterLockRelease release = [released, dirFd, leaseName, lockDir] {
    if (*released) return;
    *released = true;
    (void)::unlinkat(dirFd->Get(), leaseName.c_str(), 0);
    // rmdir never follows a link put in the directory's place, and fails
    // while another contender's lease is still in it.
    (void)::rmdir(lockDir.c_str());
  };
  if (hook) hook();
  auto competitor = mflockFindCompetingAt(dirFd->Get(), lockDir, *lease);
  if (!competitor) {
    release();
    return std::unexpected(competitor.error());
  }
  if (!competitor->empty()) {
    // The own lease goes first, otherwise this refused attempt could itself block the next
    // contender.
    release();
    return std::unexpected(messageFilterLockedError(*competitor));
  }
  return release;
}

}  // namespace sellbox::app::chatanalysis
