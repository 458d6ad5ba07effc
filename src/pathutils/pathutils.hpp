// Paths of the current user, whole-file reads and atomic file replacement.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ctx/fwd.hpp"
#include "errors/error.hpp"
#include "pathutils/unique_fd.hpp"

namespace sellbox::pathutils {

// The current user's home directory: HOME when set and not empty, else the
// password database entry. Trailing slashes are removed ("/" stays "/").
// Fails with "user home directory is unknown" when neither gives one.
[[nodiscard]] std::expected<std::string, errors::Error> UserHomeDir();

// The configuration folder (logins, caches, artifacts, write claims):
// $SELLBOX_CONFIG_DIR when set, its surrounding white space dropped (a blank
// value counts as unset), else the home directory's ".sellbox"; nullopt
// when neither gives one, each caller saying what it does then.
[[nodiscard]] std::optional<std::string> ConfigDir();

// `context` carrying `dir` as the configuration folder: the root resolves it
// once and what runs under the command reads that resolution, nullopt
// included, instead of reading the environment again.
[[nodiscard]] ctx::Context WithConfigDir(const ctx::Context& context, std::optional<std::string> dir);
// The folder `context` carries; a context that carries none (one no root
// made: a test, a worker's own start) resolves it as ConfigDir does.
[[nodiscard]] std::optional<std::string> ConfigDirOf(const ctx::Context& context);

// The per-user cache directory: $XDG_CACHE_HOME when it is absolute, else
// the home directory's ".cache".
[[nodiscard]] std::expected<std::string, errors::Error> UserCacheDir();

// Makes `dir` (and its missing parents, 0700) a directory only this user can
// enter, for caches and scratch: missing parts are created as MkdirAll does,
// then the directory itself must not be a link, must be owned by this user
// and loses every group and other permission bit (its owner's stay). A link, another owner or a
// non-directory fails with a message naming `dir`.
[[nodiscard]] std::expected<void, errors::Error> EnsurePrivateDir(const std::string& dir);

// The path of the running executable (links resolved); an error when it
// cannot be told.
[[nodiscard]] std::expected<std::string, errors::Error> RunningExecutable();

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
[[nodiscard]] std::expected<std::string, errors::Error> ReadDescriptor(UniqueFd&& fd, const std::string& path);

// Writes all of `data` to the descriptor, resuming after interrupted and
// short writes; false with errno set when a write fails. `fd` is borrowed.
[[nodiscard]] bool WriteAll(int fd, std::string_view data);

// dir + "/" + name (no slash doubled); name alone when dir is empty.
[[nodiscard]] std::string JoinPath(std::string_view dir, std::string_view name);

// `name` when nothing of that name exists in `dir`, else the first free
// "<stem>_<k><ext>" for k = 1, 2, ... (the extension from the last dot).
[[nodiscard]] std::string UniqueFilename(const std::string& dir, std::string_view name);

// The text after the last "/" or "\\" (a name as written on either system),
// all of `path` when it has neither; "" when it ends in one.
[[nodiscard]] std::string_view BaseName(std::string_view path);

// Names in a slash-separated path, as written (no cleaning): the text after
// the last "/" (all of `path` without one), and the text before it ("."
// without one, "/" when it is the first character).
[[nodiscard]] std::string_view SlashBase(std::string_view path);
[[nodiscard]] std::string SlashDir(std::string_view path);
// The shortest lexically equal slash-separated path: repeated and trailing
// "/" dropped, "." elements removed, ".." resolved against the element
// before it (kept at the front of a relative path, dropped at the root);
// "." when nothing is left.
[[nodiscard]] std::string CleanSlashPath(std::string_view path);
// The last element of a slash-separated path, trailing slashes ignored: "."
// for an empty path, "/" for the root.
[[nodiscard]] std::string LastElement(std::string_view path);

// Creates the directory and its missing parents with `mode`. What exists
// already is followed as it is; each directory made is entered without
// following links, so a link planted in its place meanwhile fails the call
// (ELOOP or ENOTDIR) instead of steering the rest of the path elsewhere.
[[nodiscard]] std::expected<void, errors::Error> MkdirAll(const std::string& dir, mode_t mode);

// Writes through "<base>.<random>.tmp" in the target's directory: mode 0600,
// write, fsync, close, rename, fsync of the directory. On failure the
// temporary file is removed and the target is untouched, so readers and
// concurrent writers only ever see a whole file. The writer holds an flock
// on its temporary until the rename, so a temporary nobody holds was left by
// a writer that died (see RemoveAbandonedWriterFiles).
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
  // With `sync`, also the directory after the rename. A caller committing
  // several files into one directory turns it off for all but the last,
  // whose directory flush makes every rename before it durable as well.
  bool syncDir = true;
  // With `sync`, the file's own bytes before the rename. Off for a file made
  // from another one, whose torn copy after a crash is only made again: the
  // directory flush still makes this rename, and those before it, durable.
  bool syncData = true;
  // When the target is a symbolic link, replace the file it points to (the
  // link survives); otherwise the link itself is replaced.
  bool followLinks = false;
  // Leading part of the temporary's name ("<prefix>.<random>.tmp"); the
  // target's own name followed by a dot when empty.
  std::string tempPrefix = {};
  // Fail with EEXIST instead of replacing a target that exists at commit
  // time (the temporary is removed then).
  bool noReplace = false;
  // The temporary is "<tempPrefix><decimal digits>" with no ".tmp" ending,
  // for writers whose leftovers are looked for by that form.
  bool tempDecimal = false;
  // Commit succeeds once the rename is done even when the directory cannot
  // be flushed afterwards: the target already holds the new content, and a
  // caller retrying a reported failure would only write it again.
  bool dirSyncBestEffort = false;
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
  // The same relative to an open directory: `name` is one entry of it (no
  // slash), the temporary is created there and renamed over `name` there, so
  // no link above the directory is ever walked again. `shown` names the
  // target in errors. A link at `name` is replaced, never followed (the
  // option to follow is ignored); the directory descriptor is duplicated.
  [[nodiscard]] static std::expected<AtomicFile, errors::Error> CreateAt(int dirFd, const std::string& name,
                                                                         const AtomicWriteOptions& opts,
                                                                         const std::string& shown = {});
  // For a writer that needs a path of its own (a workbook library): an empty
  // temporary beside `path`, ending in the target's extension so the writer
  // accepts it, that the writer fills through TempPath(). Flush sets the mode
  // on whatever file the writer left there and syncs it; Commit renames it
  // over the target; an uncommitted file is removed. Only a regular (or
  // missing) target can be replaced this way.
  // Writes straight into `fd` (a duplicate of it, closed at Flush): for a
  // path that names one of this process's own streams (OwnStreamDescriptor),
  // which has no directory entry to replace. `shown` names it in errors.
  [[nodiscard]] static std::expected<AtomicFile, errors::Error> OnDescriptor(int fd, const std::string& shown);
  [[nodiscard]] static std::expected<AtomicFile, errors::Error> CreateForWriter(const std::string& path,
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

  // Writes all of `data`, retrying short writes and interruptions. Into a
  // checked command output (GuardCheckedOutput) the bytes go with the
  // secrets the process holds masked, each call's bytes on their own.
  [[nodiscard]] std::expected<void, errors::Error> Write(std::string_view data);
  // Syncs (when asked) and closes the temporary, for callers with a step
  // between the bytes being durable and the rename; Commit does it otherwise.
  [[nodiscard]] std::expected<void, errors::Error> Flush();
  // Syncs (when asked), closes and renames over the target.
  [[nodiscard]] std::expected<void, errors::Error> Commit();
  // Closes and removes the temporary; the target keeps its old content.
  void Abort();

 private:
  AtomicFile() = default;
  [[nodiscard]] static std::expected<AtomicFile, errors::Error> createIn(int dirFd, std::string target,
                                                                         const std::string& name,
                                                                         const AtomicWriteOptions& opts,
                                                                         bool forWriter = false);
  [[nodiscard]] std::expected<void, errors::Error> flushWriterFile();
  void releaseTempLock();
  int fd_ = -1;
  int dirFd_ = -1;        // the target's directory, owned
  std::string target_;    // shown in errors
  std::string name_;      // the target's entry in dirFd_
  std::string tmp_;       // shown in errors
  std::string tmpName_;   // the temporary's entry in dirFd_
  bool direct_ = false;
  bool sync_ = true;
  bool noReplace_ = false;
  bool dirSyncBestEffort_ = false;
  bool syncDir_ = true;
  bool syncData_ = true;
  bool flushed_ = false;
  bool forWriter_ = false;              // filled through TempPath(), not Fd()
  bool maskSecrets_ = false;            // a checked command output (GuardCheckedOutput)
  int lockFd_ = -1;                     // keeps the temporary's flock from Flush to Commit
  std::optional<mode_t> writerMode_;    // set on the writer's file at Flush
};

// Create, Write and Commit in one call.
[[nodiscard]] std::expected<void, errors::Error> WriteFileAtomic(const std::string& path, std::string_view data,
                                                                 const AtomicWriteOptions& opts);
// The same relative to an open directory (see AtomicFile::CreateAt).
[[nodiscard]] std::expected<void, errors::Error> WriteFileAtomicAt(int dirFd, const std::string& name,
                                                                   std::string_view data,
                                                                   const AtomicWriteOptions& opts = {},
                                                                   const std::string& shown = {});

// Puts a finished temporary file (written, flushed and closed by a writer
// that needs a path of its own, such as a workbook library) in place of
// `target` (in the same directory, or moved from a staging directory of the
// same file system), then flushes the target's directory. Without
// `replace` an existing target fails with EEXIST. The temporary is removed
// on failure.
[[nodiscard]] std::expected<void, errors::Error> PublishFile(const std::string& temp, const std::string& target,
                                                             bool replace = true);

// fsync of an open directory, borrowed; file systems that cannot sync a
// directory pass.
[[nodiscard]] std::expected<void, errors::Error> SyncDirFd(int dirFd, const std::string& shown);
// fsync of the directory at `dir`.
[[nodiscard]] std::expected<void, errors::Error> SyncDir(const std::string& dir);

// The descriptor `path` names when it is one of this process's own open
// streams: /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N (N open);
// such a path is written through that descriptor, never resolved or
// replaced. nullopt for every other path.
[[nodiscard]] std::optional<int> OwnStreamDescriptor(std::string_view path);

// Removes the temporaries "<prefix><16 hex>.tmp" in `dir` that no live
// writer holds (judged by a non-blocking flock, as below): what writers that
// name their temporaries by a fixed prefix left when they were killed.
// Returns the number removed; failures are skipped.
std::size_t RemoveAbandonedPrefixedTemporaries(const std::string& dir, std::string_view prefix);

// Removes in `dir` what writers of the entries chosen by `isTarget` (given
// an entry's name) left behind when they were killed: atomic-write
// temporaries "<target>.<16 hex>.tmp", "<target>.tmp-<16 hex>.tmp" and
// "<target>.tmp-<decimal>" (each also behind a leading dot, the writer's
// hidden form) and FileLock files "<target>.lock"
// that no live process holds (each judged by a non-blocking flock, and
// removed only while that flock is held and the name still is that file).
// Callers pick names that only their own writers use. Returns the number of
// entries removed; failures are skipped.
std::size_t RemoveAbandonedWriterFiles(const std::string& dir,
                                       const std::function<bool(std::string_view target)>& isTarget);
// The same for the one target `path`.
std::size_t RemoveAbandonedWriterFiles(const std::string& path);
// The same for every target in `root` and every directory below it (links
// not followed): what writers killed anywhere in a tree of their own left.
std::size_t RemoveAbandonedWriterFilesBelow(const std::string& root);

// --- directory swaps ---
//
// A directory that readers take as one unit (a snapshot, a generation) is
// built aside under a fresh name in its parent, then published with
// PublishDirectory: an existing one is exchanged with the new one in a single
// rename, so the name never goes missing for a reader, and the old tree
// (now under the staging name) is removed afterwards.

// Creates an empty staging directory "<.name>.<random>.tmp" in `parentFd`
// (exclusively, mode 0700) and returns its entry name.
[[nodiscard]] std::expected<std::string, errors::Error> MakeStagingDirAt(int parentFd, const std::string& name,
                                                                         const std::string& shown = {});
// Flushes `staged`, puts it in place of `name` (exchange when `name`
// exists, else an exclusive rename), flushes the parent and removes the old
// tree. `name` must be a directory or missing; a link there is refused.
[[nodiscard]] std::expected<void, errors::Error> PublishDirectoryAt(int parentFd, const std::string& staged,
                                                                    const std::string& name,
                                                                    const std::string& shown = {});
// Path forms: `staged` and `target` must share their parent directory.
[[nodiscard]] std::expected<std::string, errors::Error> MakeStagingDir(const std::string& target);
[[nodiscard]] std::expected<void, errors::Error> PublishDirectory(const std::string& staged,
                                                                  const std::string& target);
// Moves a finished directory built under another parent of the same file
// system to `target`, which must not exist yet (a unique name, such as a run
// id), then flushes both parents. On failure `staged` stays where it was.
[[nodiscard]] std::expected<void, errors::Error> MoveDirectoryInto(const std::string& staged,
                                                                   const std::string& target);
// Removes `name` in `dirFd` (borrowed) and everything below it without
// following links; a missing entry is no failure. A directory that a writer
// fills again while it is being emptied is emptied again, a bounded number of
// times.
[[nodiscard]] std::expected<void, errors::Error> RemoveTreeAt(int dirFd, const std::string& name);
// Removes the tree at `path` (a missing one is no failure) after moving it
// aside in one rename, so writers that start meanwhile build a fresh tree
// under the name instead of meeting the removal; trees that an earlier,
// killed removal left aside are removed too.
[[nodiscard]] std::expected<void, errors::Error> RemoveTreeAside(const std::string& path);

// An exclusive lock held on a lock file (flock, so it is per open file and
// released by the kernel when the process dies). Releasing removes the file,
// so no lock file outlives its holder; a waiter that locked a file removed
// meanwhile opens the new one and tries again.
class FileLock {
 public:
  // Blocks until the lock is held; the file is created 0600, and a link at
  // `path` is refused.
  [[nodiscard]] static std::expected<FileLock, errors::Error> Acquire(const std::string& path);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  void Release();

 private:
  FileLock() = default;
  int fd_ = -1;
  std::string path_;
};

}  // namespace sellbox::pathutils
