#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pathutils/pathutils.hpp"

namespace sellbox::pathutils {

std::expected<std::string, errors::Error> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", path, errno));
  return ReadDescriptor(fd, path);
}

std::expected<std::string, errors::Error> ReadDescriptor(int fd, const std::string& path) {
  struct stat st {};
  // Checked up front: not every platform fails read() on a directory.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(errors::FromErrno("read", path, EISDIR));
  }
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return std::unexpected(errors::FromErrno("read", path, saved));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace sellbox::pathutils
