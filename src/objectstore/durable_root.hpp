// The durable root of a download store: directory handles on the store root
// and its `locks` subdirectory, confined file operations below them, atomic
// whole-file writes, bounded reads, per-key cross-process file locks, and the
// path rules every part of the store applies.
//
// Every operation names its target by a store-relative path ("a/b/c") and is
// resolved below the root handle without following any symbolic link, so no
// operation can leave the store. Files are created 0600, directories 0700.
// Thread safety: any number of threads may use one root at once; `close` is
// called by its owner only once no operation is in flight.
#pragma once

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "objectstore/vouched.hpp"
#include "pathutils/unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sellbox::objectstore {

// --- error kinds (process-wide sentinels; test with objectcontract::HasErrorKind) ---

// "unsafe download runtime path"
[[nodiscard]] const errors::Error& ErrUnsafeDownloadRuntimePath();
// "durable object store is unsupported on this platform"
[[nodiscard]] const errors::Error& ErrDurableObjectStoreUnsupported();
// "download runtime lock held"; a busy non-waiting key lock returns it bare.
[[nodiscard]] const errors::Error& ErrDownloadRuntimeLockHeld();

// The error of a context that has ended ("context canceled").
[[nodiscard]] errors::Error ContextError(const ctx::Context& context);
// Whether the context has ended.
[[nodiscard]] bool ContextDone(const ctx::Context& context);
// The text in double quotes with escapes (the "%q" form of messages).
[[nodiscard]] std::string QuoteText(std::string_view text);

// --- write hook ---

using WritePhase = std::string;
inline constexpr std::string_view kPhaseBeforeRootCreate = "before_root_create";
inline constexpr std::string_view kPhaseAfterRootSync = "after_root_sync";
inline constexpr std::string_view kPhaseBeforeDirectoryCreate = "before_directory_create";
inline constexpr std::string_view kPhaseAfterDirectorySync = "after_directory_sync";
inline constexpr std::string_view kPhaseBeforeRename = "before_rename";
inline constexpr std::string_view kPhaseAfterRename = "after_rename";

// Optional; an error from it aborts the operation at that point and is
// returned unchanged. Arguments: the phase and the store-relative path.
using WriteHook = std::function<errors::Error(std::string_view phase, std::string_view path)>;

// --- file handles and information ---

// Information about one entry itself (a final link is not followed).
struct DurableFileInfo {
  std::string name;
  std::int64_t size = 0;
  std::uint32_t mode = 0;  // st_mode: type and permission bits
  std::chrono::system_clock::time_point modTime;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  FileStamp stamp;  // valid for a regular file

  [[nodiscard]] bool IsDir() const;
  [[nodiscard]] bool IsRegular() const;
};

// --- exclusive advisory locks on byte 0 of an open file ---
// Ownership is per open file description: a second open of the same file in
// the same process conflicts.

enum class FileLockTry { Acquired, Held };
// Whether taking a lock that someone else holds waits for it or gives up.
enum class LockWait { Try, Block };
// Non-blocking; Held when someone else holds it, an error for other failures.
[[nodiscard]] std::expected<FileLockTry, errors::Error> tryLockFileByte0(int fd);
// Blocks until acquired (or a system error).
[[nodiscard]] errors::Error lockFileByte0(int fd);
[[nodiscard]] errors::Error unlockFileByte0(int fd);

// One held key lock file. A released (or default) lock has no file. The
// destructor releases a lock still held, as a last resort; holders release
// explicitly on every way out so that they see the release error.
class DurableObjectFileLock {
 public:
  DurableObjectFileLock() = default;
  explicit DurableObjectFileLock(pathutils::UniqueFd file) : file(std::move(file)) {}
  // A lock whose file `name` in the directory `dir` is removed on release,
  // while still held: lockers check after locking that the name still leads
  // to the file they locked, so nobody ever holds a removed one as the lock.
  DurableObjectFileLock(pathutils::UniqueFd file, pathutils::UniqueFd dir, std::string name)
      : file(std::move(file)), dir(std::move(dir)), name(std::move(name)) {}
  DurableObjectFileLock(DurableObjectFileLock&&) noexcept = default;
  DurableObjectFileLock& operator=(DurableObjectFileLock&& other) noexcept;
  DurableObjectFileLock(const DurableObjectFileLock&) = delete;
  DurableObjectFileLock& operator=(const DurableObjectFileLock&) = delete;
  ~DurableObjectFileLock();

  // Removes its file (when it knows it), unlocks and closes; nothing for a
  // released lock. An unlock failure gives
  // "release logical-key file lock: ..." (the file is closed all the same),
  // otherwise the close error.
  [[nodiscard]] errors::Error release();
  [[nodiscard]] bool held() const { return file.Valid(); }

  pathutils::UniqueFd file;
  pathutils::UniqueFd dir;
  std::string name;
  // The byte held of the shared key-lock file; 0 for a file of its own.
  std::int64_t byte = 0;
};

// --- the root ---

// How far a whole-file write is durable when it returns. The file itself is
// always flushed before its rename, so no crash leaves a torn file; what
// differs is when the directory holding the new name is flushed.
enum class DirectorySync {
  // Every directory left pending by earlier deferred writes is flushed
  // before the rename, then the file's own directory: once it returns, it
  // and everything written before it survive a crash.
  Ordered,
  // The directory joins the pending set and is flushed, once however many
  // writes went into it, by the next ordered write or explicit flush. A
  // crash before then may lose the new name, never its bytes: for records
  // that a rerun can write again and that nothing durable names yet.
  Deferred,
  // The own directory is flushed, the pending set is left alone: for
  // writes that no deferred write depends on (content stored by key).
  Own,
  // Nothing is flushed and the pending set is left alone: for files that
  // describe a live holder only (lock metadata), which a crash voids anyway.
  // Other processes still see the whole file or none (the rename is atomic);
  // after a power loss it may be missing or empty.
  Volatile,
};

class DurableObjectRoot {
 public:
  DurableObjectRoot(pathutils::UniqueFd root, pathutils::UniqueFd locks, std::string ident, std::string rootPath);
  DurableObjectRoot(const DurableObjectRoot&) = delete;
  DurableObjectRoot& operator=(const DurableObjectRoot&) = delete;
  ~DurableObjectRoot();

  // Closes `locks`, then `root`; the first error wins; a second call does nothing.
  [[nodiscard]] errors::Error close();
  [[nodiscard]] const std::string& identity() const { return ident; }
  [[nodiscard]] const std::string& path() const { return rootPath; }
  [[nodiscard]] int rootFd() const { return root.Get(); }
  [[nodiscard]] int locksFd() const { return locks.Get(); }

  // Creates `locks` below the root (existing is fine) and opens its handle.
  [[nodiscard]] errors::Error ensureLockDirectory();
  // Creates the directory and all missing parents below the root (0700);
  // hooks "before_directory_create" and "after_directory_sync". Each parent
  // that gained an entry is flushed at once (Ordered, Own) or joins the
  // pending set (Deferred), so the new names are durable by the next
  // ordered write, explicit flush or close, as any deferred name is.
  [[nodiscard]] errors::Error ensureDirectory(std::string_view relPath, const WriteHook& hook = {},
                                              DirectorySync sync = DirectorySync::Ordered);
  // Checks that a top-level entry is a real directory (not a link).
  [[nodiscard]] errors::Error validateExistingDirectory(std::string_view name);
  // The whole file, at most `limit` bytes; a missing file gives the
  // system's not-exist error; a longer one
  // "invalid object contract: persisted file %q exceeds %d-byte limit".
  // With `stamp`, the file's identity as it stood through the whole read
  // (left invalid when it changed meanwhile).
  [[nodiscard]] std::expected<std::string, errors::Error> read(std::string_view relPath, std::int64_t limit,
                                                               FileStamp* stamp = nullptr);
  // As read, handing the bytes to `part` as they come rather than keeping
  // them. `wanted`, when given, sees a regular file's stamp before any byte
  // is read; false reads none (and `stamp` is the file's as opened).
  [[nodiscard]] errors::Error readParts(std::string_view relPath, std::int64_t limit, FileStamp* stamp,
                                        const std::function<bool(const FileStamp&)>& wanted,
                                        const std::function<void(std::string_view)>& part);
  // Replaces the whole file atomically and durably (temporary beside it,
  // flushed, renamed over the target, directory flushed as `sync` says). A
  // failure before the rename leaves the old file and no temporary file.
  [[nodiscard]] errors::Error writeAtomic(std::string_view relPath, std::string_view bytes,
                                          const WriteHook& hook = {},
                                          DirectorySync sync = DirectorySync::Ordered);
  // The same, the bytes handed over in parts: `produce` calls its argument
  // with each part in order, and its error, or the first write's, fails it.
  using WritePart = std::function<errors::Error(std::string_view)>;
  [[nodiscard]] errors::Error writeAtomicFrom(std::string_view relPath,
                                              const std::function<errors::Error(const WritePart&)>& produce,
                                              const WriteHook& hook = {},
                                              DirectorySync sync = DirectorySync::Ordered);
  // Flushes every directory that deferred writes left pending, each once.
  // Callers that rename on their own call it before a rename that must not
  // outlive the deferred names in a crash. A failed directory stays pending.
  [[nodiscard]] errors::Error flushDeferredDirectories();
  // Directories waiting for a flush (tests and benchmarks).
  [[nodiscard]] std::size_t deferredDirectoryCount() const;
  // Removes one file or empty directory; a missing one is success.
  [[nodiscard]] errors::Error remove(std::string_view relPath);
  [[nodiscard]] std::expected<DurableFileInfo, errors::Error> statFile(std::string_view relPath);
  // Removes the entry and everything below it; a missing one is success.
  [[nodiscard]] errors::Error removeSubtree(std::string_view relPath);
  // Names in the directory (no "." or ".."), in the system's order; a
  // missing directory gives the plain not-exist error.
  [[nodiscard]] std::expected<std::vector<std::string>, errors::Error> readDir(std::string_view relPath);
  // Opens (flags as for open(2); O_NOFOLLOW and O_CLOEXEC are added) a file
  // below the root; with O_CREAT the parent directories must exist. Used for
  // append files and other handles callers keep open.
  [[nodiscard]] std::expected<pathutils::UniqueFd, errors::Error> openFile(std::string_view relPath, int flags,
                                                                           unsigned mode = 0600);

  // Per-key cross-process lock on locks/<sha256 hex of key>.lock. Waiting
  // polls every 10 ms and ends at once with the context's error; a busy key
  // without waiting gives ErrDownloadRuntimeLockHeld bare. A null context
  // gives "invalid object contract: logical-key file-lock context is required".
  [[nodiscard]] std::expected<DurableObjectFileLock, errors::Error> lockLogicalKeyContextMode(
      const ctx::Context* context, std::string_view key, LockWait wait);
  [[nodiscard]] std::expected<DurableObjectFileLock, errors::Error> lockLogicalKeyContext(
      const ctx::Context* context, std::string_view key);
  [[nodiscard]] std::expected<DurableObjectFileLock, errors::Error> lockLogicalKey(std::string_view key);
  [[nodiscard]] std::expected<DurableObjectFileLock, errors::Error> tryLockLogicalKey(std::string_view key);

 private:
  pathutils::UniqueFd root;
  pathutils::UniqueFd locks;
  std::string ident;
  std::string rootPath;
  // The flush of a directory after a rename into it, shared with every
  // other rename into the same directory that waits for one at the time.
  struct RenameFlushGroup;
  [[nodiscard]] errors::Error syncDirectoryAfterRename(int dirFd, const std::string& shown);

  // Held for a whole flush, so an ordered write never passes a flush that
  // another thread has begun but not finished.
  std::mutex flushMu;
  // By directory identity (device and inode), not name.
  std::mutex renameGroupsMu;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<RenameFlushGroup>> renameGroups;
  mutable std::mutex pendingMu;
  std::map<std::string, pathutils::UniqueFd, std::less<>> pendingDirs;  // by store-relative path
};

using DurableObjectRootOpener =
    std::function<std::expected<std::shared_ptr<DurableObjectRoot>, errors::Error>(std::string_view rootPath,
                                                                                  const WriteHook& hook)>;

// The creating opener: checks the path, refuses links on the way, creates
// missing parents and the root itself, then `locks`.
[[nodiscard]] std::expected<std::shared_ptr<DurableObjectRoot>, errors::Error> openRuntimeStorageDurableObjectRoot(
    std::string_view rootPath, const WriteHook& hook = {});
// The non-creating opener; the hook is ignored and nothing is created.
[[nodiscard]] std::expected<std::shared_ptr<DurableObjectRoot>, errors::Error>
openExistingRuntimeStorageDurableObjectRoot(std::string_view rootPath, const WriteHook& hook = {});
// Opens (creating the root directory itself, not its parents) a root.
[[nodiscard]] std::expected<std::shared_ptr<DurableObjectRoot>, errors::Error> openDurableObjectRoot(
    std::string_view rootPath, const WriteHook& hook = {});

// The directory's identity "device:inode-high:inode-low"; equal for every
// open of one directory, different between directories.
[[nodiscard]] std::expected<std::string, errors::Error> computeWindowsFileIdentity(std::string_view absolutePath);
// Refuses a path whose existing components (itself included) are links.
[[nodiscard]] errors::Error ensureNoReparsePointEscape(std::string_view absolutePath);

// --- path rules ---

[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> splitObjectStoreRelativePath(
    std::string_view relPath);
[[nodiscard]] bool isCanonicalAbsoluteRuntimePath(std::string_view path);
[[nodiscard]] bool isFilesystemRoot(std::string_view path);
[[nodiscard]] bool pathWithin(std::string_view base, std::string_view target);
[[nodiscard]] errors::Error validatePathSegment(std::string_view segment);
[[nodiscard]] errors::Error validateObjectPathSegment(std::string_view segment);
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> objectLogicalKeySegments(std::string_view key);
[[nodiscard]] std::vector<std::string> mustSafeSegments(const std::vector<std::string>& segments);

// Lexical cleaning of a "/"-separated path (shortest equivalent form).
[[nodiscard]] std::string cleanSlashPath(std::string_view path);

// Tests only: use the component-wise confined opens of kernels without
// openat2 (true) or detect again (false).
void forceComponentWiseOpensForTesting(bool on);

}  // namespace sellbox::objectstore
