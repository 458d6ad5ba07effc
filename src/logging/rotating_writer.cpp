#include <fcntl.h>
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

}  // namespace

RotatingWriter::RotatingWriter(std::string path, int fd, std::int64_t size, std::int64_t limit)
    : fd_(fd), path_(std::move(path)), size_(size), limit_(limit) {}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::shared_ptr<RotatingWriter>, errors::Error> RotatingWriter::Open(std::string path,
                                                                                    std::int64_t limit) {
  const int fd = openLog(path, 0);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", path, errno));
  struct stat st {};
  const std::int64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  return std::make_shared<RotatingWriter>(std::move(path), fd, size, limit);
}

std::expected<std::size_t, errors::Error> RotatingWriter::Write(std::string_view record) {
  std::lock_guard<std::mutex> lock(mu_);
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
    const int fd = openLog(path_, O_TRUNC);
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
