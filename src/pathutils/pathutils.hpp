// Paths of the current user, whole-file reads and atomic file replacement.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::pathutils {

// The current user's home directory: HOME when set and not empty, else the
// password database entry. Trailing slashes are removed ("/" stays "/").
// Fails with "user home directory is unknown" when neither gives one.
[[nodiscard]] std::expected<std::string, errors::Error> UserHomeDir();

// Fails when `dir` is the file-system root or the user's home directory
// itself, however it is reached (links, "..", extra slashes): a workspace
// there would spread a command's files over the whole disk or home. The plain
// error names `dir` and which of the two it is; callers wrap it in their own
// refusal. A directory that cannot be examined passes, so callers keep their
// own errors for missing paths.
[[nodiscard]] std::expected<void, errors::Error> RefuseBroadWorkspaceRoot(const std::string& dir);

// The whole content of a file. Failures name the step and the path
// ("open", "read"); a directory fails as a read with EISDIR.
[[nodiscard]] std::expected<std::string, errors::Error> ReadFile(const std::string& path);
// The rest of an open file, which is closed afterwards on every path; `path`
// only names it in errors.
[[nodiscard]] std::expected<std::string, errors::Error> ReadDescriptor(int fd, const std::string& path);

// Writes all of `data` to the descriptor, resuming after interrupted and
// short writes; false with errno set when a write fails.
[[nodiscard]] bool WriteAll(int fd, std::string_view data);

// dir + "/" + name (no slash doubled); name alone when dir is empty.
[[nodiscard]] std::string JoinPath(std::string_view dir, std::string_view name);

// Creates the directory and its missing parents with `mode`.
[[nodiscard]] std::expected<void, errors::Error> MkdirAll(const std::string& dir, mode_t mode);

// Writes through "<base>.<random>.tmp" in the target's directory: mode 0600,
// write, fsync, close, rename, fsync of the directory. On failure the
// temporary file is removed and the target is untouched, so readers and
// concurrent writers only ever see a whole file.
[[nodiscard]] std::expected<void, errors::Error> WriteFileAtomic(const std::string& path, std::string_view data);

// How a whole-file replacement treats mode, durability and links.
struct AtomicWriteOptions {
  mode_t mode = 0600;
  // Narrow `mode` by the umask, as open(2) does for a new file; otherwise the
  // mode is set exactly.
  bool applyUmask = false;
  // An existing target keeps its permission bits, as a rewrite in place would.
  bool keepExistingMode = false;
  // fsync the file before the rename and the directory after it.
  bool sync = true;
  // When the target is a symbolic link, replace the file it points to (the
  // link survives); otherwise the link itself is replaced.
  bool followLinks = false;
};

// Builds a file's new content beside it and renames it over the target on
// Commit, so an exit at any moment leaves either the old or the new file. An
// existing target that is not a regular file (a terminal, the null device, a
// pipe) cannot be replaced and is written directly instead. Destroying an
// uncommitted file removes the temporary and leaves the target untouched.
class AtomicFile {
 public:
  [[nodiscard]] static std::expected<AtomicFile, errors::Error> Create(const std::string& path,
                                                                       const AtomicWriteOptions& opts);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  [[nodiscard]] int Fd() const { return fd_; }
  // The file the rename replaces (links resolved when followed).
  [[nodiscard]] const std::string& Target() const { return target_; }
  // The temporary being written; empty when writing a device directly.
  [[nodiscard]] const std::string& TempPath() const { return tmp_; }
  [[nodiscard]] bool Direct() const { return direct_; }

  // Writes all of `data`, retrying short writes and interruptions.
  [[nodiscard]] std::expected<void, errors::Error> Write(std::string_view data);
  // Syncs (when asked), closes and renames over the target.
  [[nodiscard]] std::expected<void, errors::Error> Commit();
  // Closes and removes the temporary; the target keeps its old content.
  void Abort();

 private:
  AtomicFile() = default;
  int fd_ = -1;
  std::string target_;
  std::string tmp_;
  bool direct_ = false;
  bool sync_ = true;
};

// Create, Write and Commit in one call.
[[nodiscard]] std::expected<void, errors::Error> WriteFileAtomic(const std::string& path, std::string_view data,
                                                                 const AtomicWriteOptions& opts);

}  // namespace sellbox::pathutils
