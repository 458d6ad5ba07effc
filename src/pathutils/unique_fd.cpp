#include "pathutils/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace sellbox::pathutils {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Error UniqueFd::Close() {
  if (fd_ < 0) return {};
  int fd = Release();
  // The descriptor is gone after close even when it reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) return errors::FromErrno("close", "", errno);
  return {};
}

}  // namespace sellbox::pathutils
