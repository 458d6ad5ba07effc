/*
 * Creates files without a name and moves bytes to and from them at explicit offsets. Open takes
 * its descriptor from scratchOpen, which leaves the reason for a failure in errno. WriteAt and
 * ReadAt use pwrite and pread, so the descriptor's own offset stays at 0 and whoever takes it
 * through Release can read from the start.
 */
#include "pathutils/scratch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace sellbox::pathutils {

namespace {

int scratchOpen(const std::string& where) {
  int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without unnamed files: a private name, removed at once.
  std::string pattern = where + "/.sellbox-scratch-XXXXXX";
  // mkostemp writes the chosen name into pattern, so unlink gets the real one. On failure errno
  // comes from this call, not from the first open.
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) (void)::unlink(pattern.c_str());
  return fd;
}

}  // namespace

std::expected<ScratchFile, errors::Error> ScratchFile::Open(const std::string& dir) {
  ScratchFile file;
  if (!dir.empty()) {
    file.fd_ = UniqueFd(scratchOpen(dir));
    // A directory named by the caller gets no fallback.
    if (!file.fd_.Valid()) return std::unexpected(errors::FromErrno("create scratch file in", dir, errno));
    return file;
  }
  // TMPDIR when it can take one (it may name a folder that is gone), else /tmp.
  const char* tmp = std::getenv("TMPDIR");
  const std::string first = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  file.fd_ = UniqueFd(scratchOpen(first));
  if (file.fd_.Valid()) return file;
  // Saved before the retry can overwrite errno, as the error reports the first directory.
  const int firstErrno = errno;
  if (first != "/tmp") file.fd_ = UniqueFd(scratchOpen("/tmp"));
  if (!file.fd_.Valid()) return std::unexpected(errors::FromErrno("create scratch file in", first, firstErrno));
  return file;
}

std::expected<void, errors::Error> ScratchFile::WriteAt(std::uint64_t at, std::string_view bytes) const {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::pwrite(fd_.Get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errors::FromErrno("write", "scratch file", errno));
    // pwrite may take only a part: with 4 of 10 bytes taken, the next round writes 6 at at + 4.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, errors::Error> ScratchFile::ReadAt(std::uint64_t at, char* out, std::size_t size) const {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pread(fd_.Get(), out + done, size - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errors::FromErrno("read", "scratch file", errno));
    // pread gives 0 at the end of the file; without this the loop would never finish.
    if (n == 0) return std::unexpected(errors::New("scratch file ends before the bytes written to it"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace sellbox::pathutils
