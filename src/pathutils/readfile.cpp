#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"

namespace sellbox::pathutils {

std::expected<UniqueFd, errors::Error> OpenForRead(const std::string& path) {
  // Never waits for a writer: a named pipe or device planted where a file was
  // expected is refused, as a directory or an impossible name is, with the
  // bounded reader's named refusal; other failures stay plain for callers that
  // word their own.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.Get() < 0) {
    const int err = errno;
    if (err == ENAMETOOLONG || err == ENXIO) return std::unexpected(OpenInputFile(path).error());
    return std::unexpected(errors::FromErrno("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return std::unexpected(InputRefusalError("read",
                                             {.kind = InputRefusal::Kind::NotRegular, .path = path,
                                              .type = st.st_mode & S_IFMT},
                                             fmt::format("the path is {}, not a regular file",
                                                         FileKindName(st.st_mode)),
                                             errors::FromErrno("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL),
                                             {}));
  }
  if (const int fl = ::fcntl(fd.Get(), F_GETFL); fl >= 0) (void)::fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

std::expected<std::string, errors::Error> ReadFile(const std::string& path) {
  auto fd = OpenForRead(path);
  if (!fd) return std::unexpected(fd.error());
  return ReadDescriptor(std::move(*fd), path);
}

std::expected<std::string, errors::Error> ReadDescriptor(UniqueFd&& fd, const std::string& path) {
  // Taken at once, so the caller's handle is empty on every way out.
  const UniqueFd own(std::move(fd));
  struct stat st {};
  // Checked up front: not every platform fails read() on a directory.
  if (::fstat(own.Get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::unexpected(errors::FromErrno("read", path, EISDIR));
  }
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(own.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errors::FromErrno("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace sellbox::pathutils
