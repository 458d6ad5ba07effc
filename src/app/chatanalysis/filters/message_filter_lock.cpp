#include "app/chatanalysis/filters/message_filter_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"

namespace sellbox::app::chatanalysis {

namespace {

std::string mflockEncodeLease(const ChatAnalysisMessageFilterLockLease& lease) {
  jsonstrict::Value record = jsonstrict::Value::object();
  record["schema"] = lease.Schema;
  record["ownerToken"] = lease.OwnerToken;
  record["pid"] = lease.PID;
  record["createdAt"] = lease.CreatedAt;
  return jsonstrict::Encode(record) + "\n";
}

}  // namespace

bool chatAnalysisProcessDefinitelyDead(std::int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool chatAnalysisAbandonedLeaseFile(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  static constexpr std::string_view kSuffix = ".json";
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return false;
  const std::string_view token = std::string_view(name).substr(0, name.size() - kSuffix.size());
  const auto first = token.find('-');
  const auto second = first == std::string_view::npos ? first : token.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view nanos = token.substr(0, first);
  const std::string_view pidText = token.substr(first + 1, second - first - 1);
  const std::string_view random = token.substr(second + 1);
  const auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const bool hex = random.size() == 32 && std::all_of(random.begin(), random.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!digits(nanos) || !digits(pidText) || !hex) return false;
  const std::int64_t pid = std::stoll(std::string(pidText));
  if (pid <= 0 || pid == static_cast<std::int64_t>(::getpid())) return false;

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (auto bytes = pathutils::ReadFile(path)) {
    if (auto decoded = jsonstrict::Decode(*bytes); decoded && decoded->is_object()) return false;
  }
  return chatAnalysisProcessDefinitelyDead(pid);
}

errors::Error chatAnalysisMessageFilterLockedError(std::string_view path) {
  return errors::NewValidation(
      std::string(path) + ": another message filter is already running for this filter ID",
      {errors::WithReason("message_filter_locked"), errors::WithSubreason("message_filter_lock_active"),
       errors::WithHint("Wait for the existing filter-messages command to finish, then retry the same conditions."),
       errors::WithRetryable(false)});
}

std::expected<ChatAnalysisMessageFilterLockLease, errors::Error> chatAnalysisCreateMessageFilterLockLease(
    std::string_view lockDir) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) {
      return std::unexpected(errors::Wrapf("generate message filter lock owner", errors::New("random source failed")));
    }
    std::string hex;
    for (unsigned char b : random) hex += fmt::format("{:02x}", b);
    const auto now = std::chrono::system_clock::now();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const std::string token = fmt::format("{}-{}-{}", nanos, static_cast<long long>(::getpid()), hex);
    const std::string path = pathutils::JoinPath(lockDir, token + ".json");

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int err = errno;
      if (err == EEXIST) continue;
      // A contender that released its lease removes the lock directory once
      // it is empty, possibly between our mkdir and this open.
      if (err == ENOENT && pathutils::MkdirAll(std::string(lockDir), 0700)) continue;
      return std::unexpected(errors::Wrapf("create message filter lock owner", errors::FromErrno("open", path, err)));
    }
    ChatAnalysisMessageFilterLockLease lease;
    lease.Schema = std::string(kChatMessageFilterLockSchema);
    lease.OwnerToken = token;
    lease.PID = static_cast<std::int64_t>(::getpid());
    lease.CreatedAt = strutil::FormatRFC3339(std::chrono::system_clock::now(), 0);
    lease.Path = path;
    const std::string bytes = mflockEncodeLease(lease);
    if (!pathutils::WriteAll(fd, bytes) || ::fsync(fd) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(errors::Wrapf("persist message filter lock owner", errors::FromErrno("write", path, err)));
    }
    if (::close(fd) != 0) {
      const int err = errno;
      ::unlink(path.c_str());
      return std::unexpected(errors::Wrapf("close message filter lock owner", errors::FromErrno("close", path, err)));
    }
    return lease;
  }
  return std::unexpected(errors::New("allocate unique message filter lock owner"));
}

ChatAnalysisMessageFilterLockLeaseRead chatAnalysisReadMessageFilterLockLease(std::string_view path) {
  ChatAnalysisMessageFilterLockLeaseRead out;
  out.lease.Path = std::string(path);
  auto bytes = pathutils::ReadFile(std::string(path));
  if (!bytes) return out;
  auto decoded = jsonstrict::Decode(*bytes);
  if (!decoded || !decoded->is_object()) return out;
  const jsonstrict::Value& doc = *decoded;
  // Present members must have the record's types; a mistyped file is no lease.
  const auto text = [&](std::string_view key, std::string& into) {
    const jsonstrict::Value* v = jsonstrict::Member(doc, key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    into = v->get<std::string>();
    return true;
  };
  if (!text("schema", out.lease.Schema) || !text("ownerToken", out.lease.OwnerToken) ||
      !text("createdAt", out.lease.CreatedAt)) {
    return out;
  }
  if (const jsonstrict::Value* pid = jsonstrict::Member(doc, "pid"); pid != nullptr && !pid->is_null()) {
    if (pid->is_number_integer()) {
      out.lease.PID = pid->get<std::int64_t>();
    } else {
      return out;
    }
  }
  out.valid = out.lease.Schema == kChatMessageFilterLockSchema && !out.lease.OwnerToken.empty() &&
              std::filesystem::path(path).filename().string() == out.lease.OwnerToken + ".json" && out.lease.PID > 0;
  return out;
}

std::expected<std::string, errors::Error> chatAnalysisFindCompetingMessageFilterLock(
    std::string_view lockDir, const ChatAnalysisMessageFilterLockLease& own) {
  const std::string dir(lockDir);
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) {
    return std::unexpected(
        errors::Wrapf("inspect message filter lock owners", errors::FromErrno("open", dir, errno)));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int readErr = errno;
  ::closedir(handle);
  if (readErr != 0) {
    return std::unexpected(
        errors::Wrapf("inspect message filter lock owners", errors::FromErrno("readdir", dir, readErr)));
  }
  std::sort(names.begin(), names.end());

  const std::string ownName = std::filesystem::path(own.Path).filename().string();
  const std::int64_t ownPID = static_cast<std::int64_t>(::getpid());
  for (const std::string& name : names) {
    if (name == ownName) continue;
    const std::string path = pathutils::JoinPath(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path;
    const ChatAnalysisMessageFilterLockLeaseRead read = chatAnalysisReadMessageFilterLockLease(path);
    if (!read.valid) {
      if (!chatAnalysisAbandonedLeaseFile(path)) return path;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(
            errors::Wrapf("remove dead message filter lock owner", errors::FromErrno("remove", path, errno)));
      }
      continue;
    }
    if (read.lease.PID == ownPID) return path;
    if (!chatAnalysisProcessDefinitelyDead(read.lease.PID)) return path;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(
          errors::Wrapf("remove dead message filter lock owner", errors::FromErrno("remove", path, errno)));
    }
  }
  return std::string();
}

std::expected<ChatAnalysisMessageFilterLockRelease, errors::Error> chatAnalysisAcquireMessageFilterLockWithHook(
    std::string_view filterDir, const std::function<void()>& hook) {
  const std::string lockDir = pathutils::JoinPath(filterDir, kChatMessageFilterLockDirName);
  struct stat st {};
  if (::lstat(lockDir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return std::unexpected(
          errors::Wrapf("inspect message filter lock directory", errors::FromErrno("lstat", lockDir, errno)));
    }
  } else if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return std::unexpected(chatAnalysisMessageFilterLockedError(lockDir));
  }
  if (auto made = pathutils::MkdirAll(lockDir, 0700); !made) {
    return std::unexpected(errors::Wrapf("create message filter lock directory", made.error()));
  }
  if (::lstat(lockDir.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return std::unexpected(chatAnalysisMessageFilterLockedError(lockDir));
  }
  (void)::chmod(lockDir.c_str(), 0700);

  auto lease = chatAnalysisCreateMessageFilterLockLease(lockDir);
  if (!lease) return std::unexpected(lease.error());

  auto released = std::make_shared<bool>(false);
  ChatAnalysisMessageFilterLockRelease release = [released, leasePath = lease->Path, lockDir] {
    if (*released) return;
    *released = true;
    (void)::unlink(leasePath.c_str());
    (void)::rmdir(lockDir.c_str());
  };
  if (hook) hook();
  auto competitor = chatAnalysisFindCompetingMessageFilterLock(lockDir, *lease);
  if (!competitor) {
    release();
    return std::unexpected(competitor.error());
  }
  if (!competitor->empty()) {
    release();
    return std::unexpected(chatAnalysisMessageFilterLockedError(*competitor));
  }
  return release;
}

}  // namespace sellbox::app::chatanalysis
