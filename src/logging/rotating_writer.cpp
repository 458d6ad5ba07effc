#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "logging/logging.hpp"

namespace sellbox::logging {

namespace {

std::string olderFile(const std::string& path, int n) { return path + "." + std::to_string(n); }

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

int openLog(const std::string& path, int extraFlags) {
  int fd = -1;
  do {
    // A link planted where the log goes is refused, never written through.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | extraFlags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Every writer of one log folder, in any process, takes this lock around its
// size check, rotation and write: otherwise two processes each see room for
// their record and the file ends past its bound, or one keeps appending to
// the file another has just moved aside. Best effort: a folder that cannot
// be locked leaves the writer to its own count.
class FolderLock {
 public:
  explicit FolderLock(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    do {
      fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// Whether `fd` is still the file at `path` (not moved aside by another
// writer's rotation).
bool stillAt(int fd, const std::string& path) {
  struct stat open {};
  struct stat named {};
  if (::fstat(fd, &open) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace

RotatingWriter::RotatingWriter(std::string path, pathutils::UniqueFd&& fd, std::int64_t size, std::int64_t limit)
    : fd_(fd.Release()), path_(std::move(path)), size_(size), limit_(limit) {}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::shared_ptr<RotatingWriter>, errors::Error> RotatingWriter::Open(std::string path,
                                                                                    std::int64_t limit) {
  const int fd = openLog(path, 0);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", path, errno));
  struct stat st {};
  const std::int64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  return std::make_shared<RotatingWriter>(std::move(path), pathutils::UniqueFd(fd), size, limit);
}

std::expected<std::size_t, errors::Error> RotatingWriter::Write(std::string_view record) {
  std::lock_guard<std::mutex> lock(mu_);
  const FolderLock folder(path_);
  if (fd_ >= 0 && !stillAt(fd_, path_)) {
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ >= 0) {
    // The file's own size, whatever other writers appended since.
    struct stat st {};
    if (::fstat(fd_, &st) == 0) size_ = static_cast<std::int64_t>(st.st_size);
  }
  if (fd_ < 0) {
    const int fd = openLog(path_, 0);
    if (fd < 0) return std::unexpected(errors::FromErrno("open", path_, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(errors::FromErrno("stat", path_, err));
    }
    fd_ = fd;
    size_ = static_cast<std::int64_t>(st.st_size);
  }
  if (size_ + static_cast<std::int64_t>(record.size()) > limit_) rotateLocked();
  if (fd_ < 0) {
    return std::unexpected(
        errors::WithCondition("write " + path_ + ": file already closed", errors::Condition::FileClosed));
  }
  std::size_t written = 0;
  while (written < record.size()) {
    const ssize_t n = ::write(fd_, record.data() + written, record.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      size_ += static_cast<std::int64_t>(written);
      return std::unexpected(errors::FromErrno("write", path_, err));
    }
    written += static_cast<std::size_t>(n);
  }
  size_ += static_cast<std::int64_t>(written);
  return written;
}

void RotatingWriter::rotateLocked() {
  ::close(fd_);
  fd_ = -1;

  const std::string first = olderFile(path_, 1);
  const std::string second = olderFile(path_, 2);
  // Shift ".1" only when there is one: after a failed rename of the live file
  // ".1" is already gone, and shifting again would delete the former ".1".
  if (exists(first)) {
    (void)std::remove(second.c_str());
    (void)::rename(first.c_str(), second.c_str());
  }
  if (::rename(path_.c_str(), first.c_str()) == 0) {
    const int fd = openLog(path_, 0);
    if (fd >= 0) {
      fd_ = fd;
      size_ = 0;
    }
    return;
  }
  // The live file could not be moved aside (another process may hold it):
  // keep its records, append to it, and rotate again at the next record.
  const int fd = openLog(path_, 0);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  size_ = static_cast<std::int64_t>(st.st_size);
}

std::expected<void, errors::Error> RotatingWriter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return std::unexpected(errors::FromErrno("close", path_, errno));
  return {};
}

}  // namespace sellbox::logging
