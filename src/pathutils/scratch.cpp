#include "pathutils/scratch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace sellbox::pathutils {

std::expected<ScratchFile, errors::Error> ScratchFile::Open(const std::string& dir) {
  std::string where = dir;
  if (where.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    where = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  ScratchFile file;
  file.fd_ = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (file.fd_ < 0) {
    // A file system without unnamed files: a private name, removed at once.
    std::string pattern = where + "/.sellbox-scratch-XXXXXX";
    file.fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (file.fd_ < 0) return std::unexpected(errors::FromErrno("create scratch file in", where, errno));
    (void)::unlink(pattern.c_str());
  }
  return file;
}

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ScratchFile::~ScratchFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, errors::Error> ScratchFile::WriteAt(std::uint64_t at, std::string_view bytes) const {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errors::FromErrno("write", "scratch file", errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, errors::Error> ScratchFile::ReadAt(std::uint64_t at, char* out, std::size_t size) const {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errors::FromErrno("read", "scratch file", errno));
    if (n == 0) return std::unexpected(errors::New("scratch file ends before the bytes written to it"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace sellbox::pathutils
