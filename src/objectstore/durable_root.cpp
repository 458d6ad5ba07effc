// The durable root's operations: confined opens, path rules, atomic writes,
// removal, byte locks and the root's openers. Each resolves its path from a
// directory handle (the root's, or "/" for the root itself), never from the
// name, and follows no link (openat2 where the kernel has it, else name by name).
#include "objectstore/durable_root.hpp"

#include "ctx/run_each.hpp"
#include "pathutils/beneath.hpp"
#include "pathutils/dir_walk.hpp"
#include "pathutils/pathutils.hpp"
#include "objectcontract/errorkind.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace sellbox::objectstore {

namespace oc = objectcontract;

namespace {

// --- small text helpers -----------------------------------------------------

errors::Error unsafePath(std::string_view detail) { return oc::WrapErrorKind(ErrUnsafeDownloadRuntimePath(), detail); }

// The error number is an argument rather than read here, because a close or stat between the
// failing call and the report may overwrite errno. Call sites with such a step in between save it
// first.
errors::Error sysError(std::string_view op, std::string_view path, int err) { return errors::FromErrno(op, path, err); }

// Joins only the first `count` segments: {"a", "b", "c"} with count 2 gives "a/b", and count 0
// gives an empty string, which stands for the root. `count` must not exceed the number of
// segments.
std::string joinSegments(const std::vector<std::string>& segments, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += segments[i];
  }
  return out;
}

// --- confined opens -----------------------------------------------------------

std::atomic<int> openat2State{0};  // 0 unknown, 1 available, 2 unavailable

// Probes once with a harmless open of the working directory and caches the answer. Threads that
// race here each probe and store their own result; relaxed ordering is enough because the flag
// guards no other data.
bool haveOpenat2() {
  int state = openat2State.load(std::memory_order_relaxed);
  if (state != 0) return state == 1;
  // O_PATH asks for no read permission, so the probe tests the system call rather than access to
  // the directory. A failure such as EACCES still proves that the kernel knows the call.
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
  // Sandboxes that filter unknown system calls answer EPERM instead of ENOSYS.
  bool ok = fd >= 0 || (errno != ENOSYS && errno != EPERM);
  if (fd >= 0) ::close(static_cast<int>(fd));
  openat2State.store(ok ? 1 : 2, std::memory_order_relaxed);
  return ok;
}

// Opens `rel` below `dirfd` without following any link or leaving the
// directory; returns -1 with errno set on failure.
int openBeneath(int dirfd, std::string_view rel, int flags, mode_t mode) {
  // Added for both branches below, so no caller can get a handle that leaks across exec or that
  // came through a link in the last component.
  flags |= O_CLOEXEC | O_NOFOLLOW;
  std::string path(rel);
  if (haveOpenat2()) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    // The kernel rejects openat2 with EINVAL when a mode is given without a creating flag, so a
    // mode passed by the caller is dropped here unless O_CREAT is set.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    // EAGAIN means that a rename or mount elsewhere kept the kernel from proving that the walk
    // stayed beneath `dirfd`. It says nothing about the path itself, so the open is simply tried
    // again.
    do {
      fd = syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    // Any result but ENOSYS is final, including a refused link, so a refusal is never retried by
    // the slower walk. ENOSYS turns the cached state to unavailable and falls through to that
    // walk.
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    openat2State.store(2, std::memory_order_relaxed);
  }
  // One component at a time, each refusing links.
  int cur = dirfd;
  // The intermediate handle this function has to close. `dirfd` belongs to the caller, so it is
  // used as `cur` but never stored here.
  int owned = -1;
  std::size_t pos = 0;
  // For "a/b/c" the loop opens "a" and "b" as bare directory handles, then "c" with the caller's
  // flags. Each open starts from the handle before it, so renaming a directory already passed
  // cannot redirect the rest.
  while (true) {
    std::size_t slash = path.find('/', pos);
    std::string seg = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    // An empty piece comes from a leading, doubled or trailing slash. EXDEV is also what openat2
    // reports for a path that leaves its directory, so callers see the same error from either
    // branch.
    if (seg.empty() || seg == "." || seg == "..") {
      if (owned >= 0) ::close(owned);
      errno = EXDEV;
      return -1;
    }
    bool last = slash == std::string::npos;
    // O_DIRECTORY matters as much as O_NOFOLLOW for the inner components: O_PATH with O_NOFOLLOW
    // alone would succeed on a link and return a handle to the link itself.
    int next = last ? ::openat(cur, seg.c_str(), flags, mode)
                    : ::openat(cur, seg.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Closing the previous handle may change errno, and the caller reads the errno of the open.
    int saved = errno;
    if (owned >= 0) ::close(owned);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    if (last) return next;
    owned = cur = next;
    pos = slash + 1;
  }
}

// Opens the directory of the first `count` segments (the root for zero).
int openSegmentsDir(int rootfd, const std::vector<std::string>& segments, std::size_t count) {
  // A duplicate, so the caller can close its result in every case without closing the root's own
  // handle.
  if (count == 0) return ::fcntl(rootfd, F_DUPFD_CLOEXEC, 0);
  return openBeneath(rootfd, joinSegments(segments, count), O_RDONLY | O_DIRECTORY, 0);
}

// Rejects the names that would stay in place or climb. Separators are not looked for here; callers
// that need that check make it themselves.
bool segmentUsable(std::string_view seg) { return !seg.empty() && seg != "." && seg != ".."; }

// Creates the directories of `segments` below `rootfd` (0700), flushing each
// parent that gained an entry so a new tree survives a crash, or, given
// `unflushed`, handing those parents (path and handle) there to be flushed
// later. Returns the handle of the deepest one.
std::expected<pathutils::UniqueFd, errors::Error> makeDirs(
    int rootfd, const std::vector<std::string>& segments, std::size_t count,
    std::vector<std::pair<std::string, pathutils::UniqueFd>>* unflushed = nullptr) {
  // Starts from a duplicate because `cur` is replaced, and its old handle closed, at every level,
  // while `rootfd` stays with the caller.
  pathutils::UniqueFd cur(::fcntl(rootfd, F_DUPFD_CLOEXEC, 0));
  if (!cur.Valid()) return std::unexpected(sysError("open", ".", errno));
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& seg = segments[i];
    if (!segmentUsable(seg) || seg.find('/') != std::string::npos)
      return std::unexpected(unsafePath("invalid object store path segment " + QuoteText(seg)));
    std::string rel = joinSegments(segments, i + 1);
    // Opening comes before creating, so a level that already exists costs one open and no flush.
    int fd = ::openat(cur.Get(), seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST means that another thread or process made the directory since the open above. That
      // is no error: the open below picks it up, and no flush is owed by this call because it
      // added no entry.
      if (::mkdirat(cur.Get(), seg.c_str(), 0700) != 0) {
        if (errno != EEXIST) return std::unexpected(sysError("mkdir", rel, errno));
      } else if (unflushed != nullptr) {
        // The directory that gained the entry is `cur`, not the new one, so it is the parent that
        // must be flushed. It is duplicated because `cur` moves down a level before the deferred
        // flush takes place.
        pathutils::UniqueFd parent(::fcntl(cur.Get(), F_DUPFD_CLOEXEC, 0));
        if (!parent.Valid()) return std::unexpected(sysError("open", joinSegments(segments, i), errno));
        unflushed->emplace_back(joinSegments(segments, i), std::move(parent));
      } else if (::fsync(cur.Get()) != 0) {
        return std::unexpected(sysError("sync", joinSegments(segments, i), errno));
      }
      // Opened again under the same flags instead of assuming that the name still leads to the
      // directory just made: a link put in its place fails the open.
      fd = ::openat(cur.Get(), seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return std::unexpected(sysError("open", rel, errno));
    cur = pathutils::UniqueFd(fd);
  }
  return cur;
}

// Most of an unlink's cost (freeing the inode and its blocks) comes after
// the directory is released, so several threads empty one directory far
// faster than one; small directories are not worth a thread.
constexpr std::size_t kFilesPerRemover = 8;
constexpr std::size_t kMaxRemovers = 8;
// Directories flushed at once when the deferred flushes are made.
constexpr std::size_t kDeferredFlushThreads = 4;

// Unlinks the non-directory entries; the first failure in listing order is
// returned once every entry has been tried.
errors::Error unlinkFiles(int dirfd, const std::string& rel,
                          const std::vector<std::pair<std::string, bool>>& entries) {
  // Pointers into `entries`, which stays untouched until every helper has been joined.
  std::vector<const std::string*> files;
  for (const auto& [name, isDir] : entries) {
    if (!isDir) files.push_back(&name);
  }
  // One slot per file, so the threads record failures without a lock: no two stripes share an
  // index, and the slots are read only after the joins.
  std::vector<int> failures(files.size(), 0);
  // Stripe `first` takes every `step`-th file: with 3 removers, stripe 1 handles files 1, 4, 7 and
  // so on. A file that is already gone counts as removed.
  auto removeStripe = [&](std::size_t first, std::size_t step) {
    for (std::size_t i = first; i < files.size(); i += step) {
      if (::unlinkat(dirfd, files[i]->c_str(), 0) != 0 && errno != ENOENT) failures[i] = errno;
    }
  };
  // 7 files give 0, raised to 1; 20 files give 2; 100 files give 12, cut to 8. The count includes
  // the calling thread, which takes stripe 0 itself.
  const std::size_t removers =
      std::clamp<std::size_t>(files.size() / kFilesPerRemover, 1, kMaxRemovers);
  std::vector<std::thread> helpers;
  for (std::size_t r = 1; r < removers; ++r) {
    try {
      helpers.emplace_back(removeStripe, r, removers);
    } catch (const std::system_error&) {
      removeStripe(r, removers);  // no thread to spare: this stripe here
    }
  }
  removeStripe(0, removers);
  // Every helper must end before `failures` is read and before this function returns, since the
  // stripes refer to its locals.
  for (std::thread& helper : helpers) helper.join();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (failures[i] != 0) return sysError("remove", rel + "/" + *files[i], failures[i]);
  }
  return {};
}

// Removes everything inside the open directory `dirfd`.
errors::Error removeContents(int dirfd, const std::string& rel) {
  // The listing is collected in full before anything is unlinked, so the removals cannot disturb
  // the directory walk.
  std::vector<std::pair<std::string, bool>> entries;
  auto walked = pathutils::WalkDir(dirfd, [&](const pathutils::DirEntry& ent) {
    std::string name(ent.name);
    bool isDir = ent.type == DT_DIR;
    // Some file systems do not report entry types in the listing. The type is then taken from a
    // stat that follows no link; if that fails, the entry is treated as a file.
    if (ent.type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) isDir = S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::move(name), isDir);
  });
  // Only a failure to start the listing ends the call. If it breaks off later, the entries seen so
  // far are still removed, and whatever remains makes the caller's removal of this directory fail
  // as not empty.
  if (!walked && walked.error().stage == pathutils::DirWalkFault::Stage::Open)
    return sysError("open", rel, walked.error().err);
  if (auto err = unlinkFiles(dirfd, rel, entries)) return err;
  for (const auto& [name, isDir] : entries) {
    if (!isDir) continue;
    std::string childRel = rel + "/" + name;
    // Refuses links, so a directory swapped for one after the listing is reported as an error and
    // the link's target is not emptied. A directory that has vanished meanwhile is skipped.
    int child = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      if (errno == ENOENT) continue;
      return sysError("open", childRel, errno);
    }
    pathutils::UniqueFd guard(child);
    // Depth first, because the kernel removes only empty directories. One open handle and one
    // entry list stay alive per level of nesting.
    if (auto err = removeContents(child, childRel)) return err;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return sysError("remove", childRel, errno);
  }
  return {};
}

DurableFileInfo fileInfo(std::string name, const struct stat& st) {
  DurableFileInfo info;
  info.name = std::move(name);
  info.size = st.st_size;
  info.mode = st.st_mode;
  // Seconds and nanoseconds are added before the conversion, so the fraction survives as far as
  // the system clock's resolution allows.
  info.modTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.stamp = StampOf(st);
  return info;
}

// Formats device, upper and lower half of the inode number: device 2049 with inode 4294967301
// (2^32 + 5) gives "2049:1:5". The root's `ident` and computeWindowsFileIdentity both use it, so
// their strings can be compared.
std::string identityOf(const struct stat& st) {
  auto ino = static_cast<std::uint64_t>(st.st_ino);
  return fmt::format("{}:{}:{}", static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint32_t>(ino >> 32),
                     static_cast<std::uint32_t>(ino & 0xFFFFFFFFu));
}

// Works on the text alone: "a" gives ".", "/a" gives "/", "/a/b" gives "/a". Both "." and "/" give
// themselves, which is what ends the upward walk in ensureNoReparsePointEscape.
std::string parentOf(const std::string& cleaned) {
  auto slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

errors::Error canonicalRootError() {
  return unsafePath("object store root must be a canonical absolute non-filesystem-root path");
}

// A link on the way to a root: the store's own kind, with the refusal kept
// in the chain so callers can name the linked path as theirs.
errors::Error linkRefused(const std::string& at) {
  return errors::Typed(unsafePath("object store root path traverses a reparse point at " + at).Text(),
                       pathutils::BeneathRefusal{pathutils::BeneathRefusal::Kind::Link, at},
                       unsafePath("object store root path traverses a reparse point at " + at));
}

// Turns a refusal reported by the walk from "/" into the store's own link error, naming the path
// where it stopped. Other errors pass unchanged.
errors::Error openError(const errors::Error& err) {
  if (const pathutils::BeneathRefusal* why = pathutils::AsBeneathRefusal(err)) return linkRefused(why->path);
  return err;
}

// Opens the root directory one component at a time from "/", no link
// followed, so a link swapped in after the path was checked is refused
// rather than walked. Missing ancestors are made (0700) with `createParents`,
// a missing root itself with `createRoot`; a new root's entry is flushed in
// its parent.
std::expected<pathutils::UniqueFd, errors::Error> openRootDir(const std::string& path, bool createParents,
                                                              bool createRoot, const WriteHook& hook) {
  auto top = pathutils::Beneath::Open("/");
  if (!top) return std::unexpected(top.error());
  // For "/var/lib/store" the parent is "/var/lib" and the name "store"; the leading slash is
  // dropped below because the walk already starts at "/". The path must be canonical and not "/"
  // itself, or the name would be empty.
  const std::string parentPath = parentOf(path);
  const std::string name = path.substr(path.rfind('/') + 1);
  auto parent = top->OpenDir(parentPath.substr(1), createParents, 0700);
  if (!parent) return std::unexpected(openError(parent.error()));
  const int pfd = parent->Get();
  struct stat st {};
  if (::fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only a missing entry together with `createRoot` leads on to creation. The operation named in
    // the error tells an opener that may create from one that may not.
    if (errno != ENOENT || !createRoot) return std::unexpected(sysError(createRoot ? "inspect root" : "open", path, errno));
    if (hook) {
      if (auto err = hook(kPhaseBeforeRootCreate, ".")) return std::unexpected(err);
    }
    if (::mkdirat(pfd, name.c_str(), 0700) != 0) {
      // The entry was absent a moment ago, so someone else has just made it. It is refused rather
      // than adopted, since this call cannot tell who owns it or what it holds.
      if (errno == EEXIST) return std::unexpected(unsafePath("object store root appeared during secure creation"));
      return std::unexpected(sysError("mkdir", path, errno));
    }
    (void)::fsync(pfd);
  } else if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(unsafePath("object store root must be a real directory"));
  }
  const int fd = ::openat(pfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // The stat below overwrites errno, and the original error is still needed when the entry turns
    // out not to be a link.
    const int e = errno;
    // The open reports a link with a general error such as ENOTDIR, so the entry is looked at once
    // more to give the more telling link refusal.
    if (::fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(linkRefused(path));
    }
    return std::unexpected(sysError("open", path, e));
  }
  return pathutils::UniqueFd(fd);
}

// Guards no data: a condition variable needs some mutex to wait on. The wait releases it while
// sleeping, so sharing one among all sleepers does not queue them behind each other.
std::mutex waitMu;

// Sleeps up to `d`, returning early (true) when the context ends.
bool sleepOrDone(const ctx::Context& context, std::chrono::milliseconds d) {
  std::condition_variable_any cv;
  std::unique_lock lock(waitMu);
  std::stop_token token = context.StopToken();
  // The predicate is constantly false, so a spurious wakeup goes back to sleep and only the
  // timeout or a stop request ends the wait. The token is asked again because the wait then
  // returns the predicate's false in both cases.
  return cv.wait_for(lock, token, d, [] { return false; }) || token.stop_requested();
}

}  // namespace

// --- kinds and helpers --------------------------------------------------------

const errors::Error& ErrUnsafeDownloadRuntimePath() {
  // Built on first use and shared from then on. Initialisation of a function-local static is
  // thread-safe and does not depend on the order in which source files are initialised.
  static const errors::Error kind = oc::NewErrorKind("unsafe download runtime path");
  return kind;
}
const errors::Error& ErrDurableObjectStoreUnsupported() {
  static const errors::Error kind = oc::NewErrorKind("durable object store is unsupported on this platform");
  return kind;
}
// Given by the logical-key locks only in LockWait::Try mode; with LockWait::Block a held lock
// leads to another attempt instead.
const errors::Error& ErrDownloadRuntimeLockHeld() {
  static const errors::Error kind = oc::NewErrorKind("download runtime lock held");
  return kind;
}

// The context is not examined: the result is always the canceled error, so callers test
// ContextDone or sleepOrDone first.
errors::Error ContextError(const ctx::Context&) {
  return errors::WithCondition("context canceled", errors::Condition::Canceled);
}

bool ContextDone(const ctx::Context& context) { return context.StopToken().stop_requested(); }

std::string QuoteText(std::string_view text) { return strutil::QuotePrintable(text); }

std::string cleanSlashPath(std::string_view path) { return pathutils::CleanSlashPath(path); }

// Turning it on skips the openat2 probe and forces the walk by name. Turning it off returns to the
// unknown state, so the next open probes the kernel again.
void forceComponentWiseOpensForTesting(bool on) { openat2State.store(on ? 2 : 0, std::memory_order_relaxed); }

// --- path rules -----------------------------------------------------------------

bool isCanonicalAbsoluteRuntimePath(std::string_view path) {
  // A path is canonical when cleaning leaves it unchanged; anything else is refused instead of
  // being quietly rewritten. "/" is excluded because a root needs a parent and a name.
  if (path.empty() || path[0] != '/') return false;
  if (cleanSlashPath(path) != path) return false;
  return path != "/";
}

bool isFilesystemRoot(std::string_view path) { return cleanSlashPath(path) == "/"; }

// Compares the cleaned paths element by element and never looks at the file system, so links are
// not considered. With base "/a/b", "/a/b/c" and "/a/b" itself are within, while "/a/bc" is not,
// since "bc" differs from "b".
bool pathWithin(std::string_view base, std::string_view target) {
  std::string b = cleanSlashPath(base);
  std::string t = cleanSlashPath(target);
  if ((b[0] == '/') != (t[0] == '/')) return false;
  auto split = [](const std::string& p) {
    std::vector<std::string> out;
    // These have no elements, so as a base they match at once and leave only the check of the
    // target's first element.
    if (p == "." || p == "/") return out;
    std::size_t pos = p[0] == '/' ? 1 : 0;
    while (pos <= p.size()) {
      std::size_t slash = p.find('/', pos);
      out.push_back(p.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    return out;
  };
  std::vector<std::string> bp = split(b);
  std::vector<std::string> tp = split(t);
  // Counts the leading elements both paths share. The target is inside only if this uses up the
  // whole base.
  std::size_t common = 0;
  while (common < bp.size() && common < tp.size() && bp[common] == tp[common]) ++common;
  // Left-over base elements mean the relative path climbs out of base (or,
  // for a base that itself climbs, that no relative path exists).
  if (common < bp.size()) return false;
  // With base "." and target "../x" nothing is left over from the base, yet the target climbs out,
  // so a leading ".." in the rest must be refused separately.
  return common == tp.size() || tp[common] != "..";
}

namespace {

// `noun` carries its own trailing space, so "path " yields "path segment". Besides letters,
// digits, "-", "." and "_" nothing passes, though a name may begin with a dot.
errors::Error checkSegment(std::string_view seg, const char* noun) {
  if (seg.empty() || seg == "." || seg == "..") return unsafePath(fmt::format("empty or relative {}segment", noun));
  if (seg.find('/') != std::string_view::npos || seg.find('\\') != std::string_view::npos)
    return unsafePath(fmt::format("{}segment {} contains separator", noun, QuoteText(seg)));
  // Goes byte by byte, which is enough because every permitted character is ASCII. The first byte
  // of a longer UTF-8 sequence already fails, so `i` then stands at the start of that character
  // and the message can show it whole.
  for (std::size_t i = 0; i < seg.size();) {
    char ch = seg[i];
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '.' || ch == '_';
    if (!ok) {
      return unsafePath(fmt::format("{}segment {} contains unsupported character {}", noun, QuoteText(seg),
                                    strutil::QuoteRune(strutil::DecodeRune(seg, i).cp)));
    }
    ++i;
  }
  return {};
}

}  // namespace

// Checks the trimmed text, so " a " passes. A caller that goes on to use the original string must
// trim it or refuse surrounding space itself, as validateExistingDirectory does.
errors::Error validatePathSegment(std::string_view segment) {
  return checkSegment(strutil::TrimSpace(segment), "path ");
}

// Unlike validatePathSegment this does not trim, so surrounding space is refused as an unsupported
// character.
errors::Error validateObjectPathSegment(std::string_view segment) { return checkSegment(segment, "object path "); }

// Splits a key at its slashes and trims each piece: "a / b" gives {"a", "b"}. An empty piece fails
// the segment check, so "a//b" and "a/" are errors, as is a leading slash or any backslash.
std::expected<std::vector<std::string>, errors::Error> objectLogicalKeySegments(std::string_view key) {
  std::string_view trimmed = strutil::TrimSpace(key);
  if (trimmed.empty() || trimmed[0] == '/' || trimmed.find('\\') != std::string_view::npos)
    return std::unexpected(unsafePath("invalid object logical key"));
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t slash = trimmed.find('/', pos);
    std::string_view piece =
        strutil::TrimSpace(trimmed.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (auto err = validateObjectPathSegment(piece)) return std::unexpected(err);
    out.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

// Only trims, in the same order and number; it validates nothing and cannot fail, so the segments
// have to be checked elsewhere.
std::vector<std::string> mustSafeSegments(const std::vector<std::string>& segments) {
  std::vector<std::string> out;
  out.reserve(segments.size());
  for (const auto& s : segments) out.emplace_back(strutil::TrimSpace(s));
  return out;
}

// The gate that the path-taking file operations of the root pass through. It is stricter than the
// key rules about form, as nothing is trimmed or cleaned, but it does not limit the characters of
// a segment beyond separators.
std::expected<std::vector<std::string>, errors::Error> splitObjectStoreRelativePath(std::string_view relPath) {
  if (relPath.empty() || relPath[0] == '/' || cleanSlashPath(relPath) != relPath ||
      relPath.find('\\') != std::string_view::npos)
    return std::unexpected(unsafePath("non-canonical object store relative path " + QuoteText(relPath)));
  std::vector<std::string> segments = strutil::Split(relPath, "/");
  // Refuses a target directly in the root. Callers rely on this when they take the last segment as
  // the leaf and the rest as a parent that is never empty.
  if (segments.size() < 2) return std::unexpected(unsafePath("object store path must have a namespace and target"));
  for (const auto& seg : segments) {
    // Cleaning does not rule out a leading "..", so a path like "../x" gets this far and is
    // stopped here.
    if (!segmentUsable(seg) || seg.find('\\') != std::string::npos)
      return std::unexpected(unsafePath("invalid object store path segment " + QuoteText(seg)));
  }
  return segments;
}

// Checks the path itself and then each ancestor up to "/". Missing entries are passed over,
// because the lower part of the path may not have been created yet. The answer holds only for the
// moment of the check, so the later open must refuse links on its own.
errors::Error ensureNoReparsePointEscape(std::string_view absolutePath) {
  std::string cur = cleanSlashPath(absolutePath);
  while (true) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno != ENOENT) return sysError("lstat", cur, errno);
    } else if (S_ISLNK(st.st_mode)) {
      return linkRefused(cur);
    }
    std::string parent = parentOf(cur);
    if (parent == cur) return {};
    cur = parent;
  }
}

// Uses the device and inode from stat, in the same form as the root's stored identity. O_DIRECTORY
// makes the open fail for a path that is not a directory.
std::expected<std::string, errors::Error> computeWindowsFileIdentity(std::string_view absolutePath) {
  std::string path(absolutePath);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errors::Wrapf("open for identity " + QuoteText(path), sysError("open", path, errno)));
  pathutils::UniqueFd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(errors::Wrapf("get file info " + QuoteText(path), sysError("fstat", path, errno)));
  return identityOf(st);
}

// --- file information -------------------------------------------------------------

bool DurableFileInfo::IsDir() const { return S_ISDIR(mode); }
bool DurableFileInfo::IsRegular() const { return S_ISREG(mode); }

// --- byte-0 locks --------------------------------------------------------------

namespace {
// Set once the kernel refuses open-file-description locks with EINVAL, and never cleared. It
// covers the whole process because those locks and flock do not see each other, so two holders
// using different kinds would not exclude one another.
std::atomic<bool> noOfdLocks{false};

// The one file in `locks` whose bytes the logical keys lock (below).
constexpr const char* kKeyLockFile = "logical-keys.ranges";

int ofdLock(int fd, short type, LockWait wait, off_t start = 0) {
  // Zeroed in full because the kernel demands a zero l_pid for open-file-description commands and
  // otherwise answers EINVAL, which the callers would take for missing support.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  // A single byte is locked, so locks at different offsets of one file do not conflict. The byte
  // may lie past the end of the file, which can therefore stay empty.
  fl.l_len = 1;
  int rc;
  do {
    rc = ::fcntl(fd, wait == LockWait::Block ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// flock knows no ranges, so through this path a lock always covers the whole file.
int flockRetrying(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}
}  // namespace

// A lock held elsewhere is a normal result (FileLockTry::Held), not an error. The first EINVAL
// switches the process to flock and the same call goes on to try that.
std::expected<FileLockTry, errors::Error> tryLockFileByte0(int fd) {
  if (!noOfdLocks.load(std::memory_order_relaxed)) {
    if (ofdLock(fd, F_WRLCK, LockWait::Try) == 0) return FileLockTry::Acquired;
    if (errno == EAGAIN || errno == EACCES) return FileLockTry::Held;
    // Kernels without open-file-description locks: flock is per open file too.
    if (errno != EINVAL) return std::unexpected(sysError("lock", "", errno));
    noOfdLocks.store(true, std::memory_order_relaxed);
  }
  if (flockRetrying(fd, LOCK_EX | LOCK_NB) == 0) return FileLockTry::Acquired;
  if (errno == EWOULDBLOCK) return FileLockTry::Held;
  return std::unexpected(sysError("lock", "", errno));
}

// Waits in the kernel until the holder lets go. There is no context to end the wait, which is why
// the logical-key locks poll with LockWait::Try instead.
errors::Error lockFileByte0(int fd) {
  if (!noOfdLocks.load(std::memory_order_relaxed)) {
    if (ofdLock(fd, F_WRLCK, LockWait::Block) == 0) return {};
    if (errno != EINVAL) return sysError("lock", "", errno);
    noOfdLocks.store(true, std::memory_order_relaxed);
  }
  if (flockRetrying(fd, LOCK_EX) == 0) return {};
  return sysError("lock", "", errno);
}

// Must use the same kind of lock as the acquisition did. It has no fallback: EINVAL is reported
// like any other error here.
errors::Error unlockFileByte0(int fd) {
  if (!noOfdLocks.load(std::memory_order_relaxed)) {
    if (ofdLock(fd, F_UNLCK, LockWait::Try) == 0) return {};
    return sysError("unlock", "", errno);
  }
  if (flockRetrying(fd, LOCK_UN) == 0) return {};
  return sysError("unlock", "", errno);
}

// Drops the lock this object holds before taking over the other one. The self-assignment test
// keeps an object from releasing its own lock.
DurableObjectFileLock& DurableObjectFileLock::operator=(DurableObjectFileLock&& other) noexcept {
  if (this != &other) {
    (void)release();
    file = std::move(other.file);
    dir = std::move(other.dir);
    name = std::move(other.name);
    byte = other.byte;
  }
  return *this;
}

// A failed release is lost here; call release() directly to learn of it.
DurableObjectFileLock::~DurableObjectFileLock() { (void)release(); }

errors::Error DurableObjectFileLock::release() {
  // A valid file handle is the mark of a held lock, so a second release, or one on an empty
  // object, does nothing.
  if (!file.Valid()) return {};
  // The name must go while the lock is still held. Removed after unlocking, it could belong to the
  // next holder, and a third locker would then create a new file under it and hold the key at the
  // same time. Only per-key files carry `dir` and `name`; the shared range file is left in place.
  if (dir.Valid() && !name.empty()) (void)::unlinkat(dir.Get(), name.c_str(), 0);
  (void)dir.Close();
  errors::Error unlockErr;
  // Zero means a lock taken through the byte-0 functions. A key whose byte happens to be 0 also
  // goes the other way, which unlocks that same byte.
  if (byte != 0) {
    if (ofdLock(file.Get(), F_UNLCK, LockWait::Try, static_cast<off_t>(byte)) != 0) {
      unlockErr = sysError("unlock", "", errno);
    }
  } else {
    unlockErr = unlockFileByte0(file.Get());
  }
  errors::Error closeErr = file.Close();
  // The file is closed even when unlocking failed, and the unlock error is the one reported when
  // both fail.
  if (unlockErr) return errors::Wrapf("release logical-key file lock", unlockErr);
  return closeErr;
}

// --- the root -----------------------------------------------------------------------

DurableObjectRoot::DurableObjectRoot(pathutils::UniqueFd root, pathutils::UniqueFd locks, std::string ident,
                                     std::string rootPath)
    : root(std::move(root)), locks(std::move(locks)), ident(std::move(ident)), rootPath(std::move(rootPath)) {}

// Errors, including a failed flush of deferred directories, are dropped here; a caller that needs
// them must call close() first.
DurableObjectRoot::~DurableObjectRoot() { (void)close(); }

errors::Error DurableObjectRoot::close() {
  // Names of deferred writes are durable once their root is closed.
  errors::Error flushed = root.Valid() ? flushDeferredDirectories() : errors::Error{};
  // Both handles are closed even after a failed flush. The error returned is the first in the
  // order flush, locks, root.
  errors::Error first = locks.Close();
  errors::Error second = root.Close();
  if (flushed) return flushed;
  return first ? first : second;
}

errors::Error DurableObjectRoot::ensureLockDirectory() {
  // Only the call that makes the directory flushes the root for it. An existing one is accepted
  // without a flush.
  if (::mkdirat(root.Get(), "locks", 0700) != 0) {
    if (errno != EEXIST) return sysError("mkdir", "locks", errno);
  } else if (::fsync(root.Get()) != 0) {
    return sysError("sync", ".", errno);
  }
  // Keeps a handle that is already open, so a repeated call does not switch the root to another
  // directory while locks are being taken through it.
  if (!locks.Valid()) {
    int fd = ::openat(root.Get(), "locks", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return sysError("open", "locks", errno);
    locks = pathutils::UniqueFd(fd);
  }
  // Made with the directory, so that a first lock or a probe adds nothing;
  // its content never matters, so it is not flushed.
  int fd = ::openat(locks.Get(), kKeyLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", std::string("locks/") + kKeyLockFile, errno);
  ::close(fd);
  return {};
}

errors::Error DurableObjectRoot::ensureDirectory(std::string_view relPath, const WriteHook& hook,
                                                 DirectorySync sync) {
  std::string rel(relPath);
  // A hook that returns an error ends the operation at that point, which is before anything has
  // been created.
  if (hook) {
    if (auto err = hook(kPhaseBeforeDirectoryCreate, rel)) return err;
  }
  // This path does not go through splitObjectStoreRelativePath, so a single segment directly below
  // the root is allowed. makeDirs checks the segments one by one as it descends.
  const std::vector<std::string> segments = strutil::Split(rel, "/");
  const bool deferred = sync == DirectorySync::Deferred;
  std::vector<std::pair<std::string, pathutils::UniqueFd>> unflushed;
  auto dir = makeDirs(root.Get(), segments, segments.size(), deferred ? &unflushed : nullptr);
  if (!dir) return dir.error();
  if (deferred && !unflushed.empty()) {
    std::lock_guard<std::mutex> lock(pendingMu);
    for (auto& [name, fd] : unflushed) {
      // A directory already waiting keeps its first handle, as one flush covers every entry added
      // before it. The spare handle is closed with `unflushed`.
      if (!pendingDirs.contains(name)) pendingDirs.emplace(std::move(name), std::move(fd));
    }
  }
  // Runs for DirectorySync::Deferred too, when the new entries are not on disk yet.
  if (hook) {
    if (auto err = hook(kPhaseAfterDirectorySync, rel)) return err;
  }
  return {};
}

// Accepts one name directly below the root and creates nothing.
errors::Error DurableObjectRoot::validateExistingDirectory(std::string_view name) {
  // The segment check trims before it looks, so a name with surrounding space would pass it and
  // then be looked up untrimmed. Comparing the sizes refuses such a name first.
  if (name.empty() || strutil::TrimSpace(name).size() != name.size())
    return unsafePath("existing runtime directory name must be canonical");
  if (auto err = validatePathSegment(name)) return err;
  std::string n(name);
  struct stat st {};
  // Looks at the entry itself, so a link to a directory is reported as not being a directory.
  if (::fstatat(root.Get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysError("lstat", n, errno);
  if (!S_ISDIR(st.st_mode)) return unsafePath(QuoteText(n) + " is not a directory");
  return {};
}

// Collects the parts from readParts into one string. On an error the bytes gathered so far are
// discarded, so a caller never sees a shortened file.
std::expected<std::string, errors::Error> DurableObjectRoot::read(std::string_view relPath, std::int64_t limit,
                                                                  FileStamp* stamp) {
  std::string out;
  const std::size_t cap = limit < 0 ? 0 : static_cast<std::size_t>(limit) + 1;
  const auto reserve = [&](const FileStamp& opened) {
    // Reserves for the size found at opening, but never beyond the limit: with limit 100, a file
    // of 40 bytes reserves 41 and one of 5000 reserves 101. It is only a hint; a growing file is
    // still bounded by the read loop.
    if (opened.size >= 0) out.reserve(std::min<std::size_t>(cap, static_cast<std::size_t>(opened.size) + 1));
    return true;
  };
  if (errors::Error err = readParts(relPath, limit, stamp, reserve, [&](std::string_view part) { out += part; })) {
    return std::unexpected(std::move(err));
  }
  return out;
}

errors::Error DurableObjectRoot::readParts(std::string_view relPath, std::int64_t limit, FileStamp* stamp,
                                           const std::function<bool(const FileStamp&)>& wanted,
                                           const std::function<void(std::string_view)>& part) {
  // Cleared first, so that after any failure the caller holds an empty stamp and not one from an
  // earlier read.
  if (stamp) *stamp = FileStamp{};
  auto segments = splitObjectStoreRelativePath(relPath);
  if (!segments) return segments.error();
  // Non-blocking so that a FIFO planted in the tree cannot hang the reader;
  // it changes nothing for regular files.
  int fd = openBeneath(root.Get(), relPath, O_RDONLY | O_NONBLOCK, 0);
  if (fd < 0) return sysError("open", relPath, errno);
  pathutils::UniqueFd file(fd);
  // One byte more than allowed is asked for, to tell a file at the limit from one above it. With
  // limit 10, a file of 10 bytes ends at 10, while a longer one reaches 11 and is refused. A
  // negative limit reads nothing and always ends in the limit error.
  const std::size_t cap = limit < 0 ? 0 : static_cast<std::size_t>(limit) + 1;
  struct stat st {};
  const bool statted = ::fstat(fd, &st) == 0;
  // Lets the caller decline after seeing the stamp, for example because it has that content
  // already. Declining is a success without any part. The question is asked only for a regular
  // file whose stat succeeded.
  if (statted && S_ISREG(st.st_mode) && wanted && !wanted(StampOf(st))) {
    if (stamp) *stamp = StampOf(st);
    return {};
  }
  std::size_t got = 0;
  char buf[65536];
  while (got < cap) {
    std::size_t want = std::min(sizeof buf, cap - got);
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Wrapf("read object store file " + QuoteText(relPath), sysError("read", relPath, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // The part that crosses the limit is not delivered, but earlier parts have been, so a receiver
    // must be ready to drop them when the call fails.
    if (static_cast<std::int64_t>(got) > limit) break;
    part(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  if (static_cast<std::int64_t>(got) > limit)
    return oc::ContractError(fmt::format("persisted file {} exceeds {}-byte limit", QuoteText(relPath), limit));
  if (stamp) {
    struct stat after {};
    // The stamp is given only if the file looked the same before and after and its size equals the
    // bytes read. If it changed meanwhile, the read still succeeds but the stamp stays empty, so
    // the content cannot be mistaken for a known version.
    if (statted && ::fstat(fd, &after) == 0) {
      const FileStamp before = StampOf(st);
      if (before == StampOf(after) && before.size == static_cast<std::int64_t>(got)) *stamp = before;
    }
  }
  return {};
}

errors::Error DurableObjectRoot::writeAtomic(std::string_view relPath, std::string_view bytes,
                                             const WriteHook& hook, DirectorySync sync) {
  // The view in `bytes` needs to live only for this call, since `produce` is run before
  // writeAtomicFrom returns.
  return writeAtomicFrom(relPath, [bytes](const WritePart& write) { return write(bytes); }, hook, sync);
}

errors::Error DurableObjectRoot::writeAtomicFrom(std::string_view relPath,
                                                 const std::function<errors::Error(const WritePart&)>& produce,
                                                 const WriteHook& hook, DirectorySync sync) {
  auto split = splitObjectStoreRelativePath(relPath);
  if (!split) return split.error();
  const std::vector<std::string>& segments = *split;
  std::string target(relPath);
  std::size_t parentCount = segments.size() - 1;
  // The parent usually exists: one open, and only on a miss the creating walk.
  pathutils::UniqueFd dir(openSegmentsDir(root.Get(), segments, parentCount));
  if (!dir.Valid()) {
    // errno still belongs to the failed open. Anything but a missing directory, such as a refused
    // link, is final and must not lead to creating directories.
    if (errno != ENOENT) return sysError("open", joinSegments(segments, parentCount), errno);
    // Directories made on this way are flushed at once, whatever `sync` says about the file's own
    // entry.
    auto made = makeDirs(root.Get(), segments, parentCount);
    if (!made) return made.error();
    dir = std::move(*made);
  }
  // For a leaf "a.json" the temporary's name begins with ".a.json.tmp-". It sits in the target's
  // own directory, so the rename never crosses a file system.
  const std::string tmpPrefix = "." + segments.back() + ".tmp-";
  const std::string shown = joinSegments(segments, segments.size());
  // The flushes are ours: the file before its rename always, the directory
  // as `sync` says.
  auto file = pathutils::AtomicFile::CreateAt(dir.Get(), segments.back(),
                                              {.mode = 0600, .sync = false, .tempPrefix = tmpPrefix}, shown);
  if (!file) return file.error();
  // Kept apart from what `produce` returns, so a write that failed is reported even if the
  // producer ignored the error and returned success.
  errors::Error failedWrite;
  errors::Error produced = produce([&](std::string_view part) -> errors::Error {
    // Once a write has failed, every later call returns an error too, even if its own write
    // succeeds. A file with a gap in it can therefore never be committed.
    if (auto wrote = file->Write(part); !wrote) failedWrite = wrote.error();
    return failedWrite;
  });
  if (failedWrite) return errors::Wrapf("write temporary for " + QuoteText(target), failedWrite);
  if (produced) {
    file->Abort();
    return produced;
  }
  // The content has to reach the disk before the rename does. Otherwise a crash could leave the
  // final name on an empty or partial file. DirectorySync::Volatile gives up this guarantee.
  if (sync != DirectorySync::Volatile && ::fsync(file->Fd()) != 0) {
    // Abort may change errno, so the value is saved for the report.
    const int e = errno;
    file->Abort();
    return errors::Wrapf("sync temporary for " + QuoteText(target), sysError("fsync", shown, e));
  }
  if (auto flushed = file->Flush(); !flushed) {
    return errors::Wrapf("sync temporary for " + QuoteText(target), flushed.error());
  }
  // Names left behind by earlier deferred writes are made durable before this file appears. If the
  // file is found after a crash, the objects it may refer to are there as well.
  if (sync == DirectorySync::Ordered) {
    if (auto err = flushDeferredDirectories()) return err;  // the temporary goes with `file`
  }
  if (hook) {
    if (auto err = hook(kPhaseBeforeRename, target)) return err;
  }
  // From here on the new content is visible under its name. A failure in the flush or the hook
  // below is returned without undoing the rename.
  if (auto done = file->Commit(); !done) return done.error();
  const std::string parent = joinSegments(segments, parentCount);
  if (sync == DirectorySync::Deferred) {
    std::lock_guard<std::mutex> lock(pendingMu);
    // Hands the open handle over, so the later flush reaches the directory the rename took place
    // in even if its path has changed. If the directory is already pending, the handle is closed
    // on return.
    if (!pendingDirs.contains(parent)) pendingDirs.emplace(parent, std::move(dir));
  } else if (sync == DirectorySync::Volatile) {
    // Nothing to flush.
  } else if (auto err = syncDirectoryAfterRename(dir.Get(), parent.empty() ? "." : parent)) {
    // A reader after a crash must not find the old object although the
    // write was reported as done.
    return err;
  }
  if (hook) {
    if (auto err = hook(kPhaseAfterRename, target)) return err;
  }
  return {};
}

// Concurrent writes into one directory (the objects of one account) each
// need its flush after their own rename; one flush begun after several
// renames serves them all. A write takes a ticket once its rename is done
// and waits until a flush that began after the ticket was handed out has
// finished: a flush under way when the ticket came may predate the rename.
struct DurableObjectRoot::RenameFlushGroup {
  // Guards the fields below. It is released while a flush runs, so that other writers can take
  // their tickets meanwhile.
  std::mutex mu;
  std::condition_variable cond;
  std::uint64_t tickets = 0;  // renames that asked for a flush so far
  std::uint64_t flushed = 0;  // every ticket up to this one is flushed
  // True while one thread is flushing; the others wait, so a group has at most one flush running.
  bool flushing = false;
};

errors::Error DurableObjectRoot::syncDirectoryAfterRename(int dirFd, const std::string& shown) {
  struct stat st {};
  if (::fstat(dirFd, &st) != 0) return sysError("stat", shown, errno);
  std::shared_ptr<RenameFlushGroup> group;
  {
    std::lock_guard<std::mutex> lock(renameGroupsMu);
    // Keyed by device and inode, not by path, so separate handles on the same directory meet in
    // one group. The map's mutex is held only for this lookup, never during a flush.
    auto& slot = renameGroups[{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}];
    if (!slot) slot = std::make_shared<RenameFlushGroup>();
    group = slot;
  }
  std::unique_lock<std::mutex> lock(group->mu);
  // Suppose A takes ticket 1 and starts flushing, and B and C take 2 and 3 meanwhile. When A is
  // done `flushed` is 1, so B flushes with `covers` 3. C then finds its ticket covered and returns
  // without a flush of its own.
  const std::uint64_t ticket = ++group->tickets;
  while (group->flushed < ticket) {
    if (group->flushing) {
      group->cond.wait(lock);
      continue;
    }
    group->flushing = true;
    // Read before the mutex is released: tickets handed out once the flush is running may belong
    // to renames it missed, and must not be counted as flushed.
    const std::uint64_t covers = group->tickets;
    lock.unlock();
    auto synced = pathutils::SyncDirFd(dirFd, shown);
    lock.lock();
    group->flushing = false;
    if (synced) group->flushed = std::max(group->flushed, covers);
    // On failure the waiters flush again themselves.
    group->cond.notify_all();
    // Only the thread whose flush failed returns this error; `flushed` has not moved, so no waiter
    // takes the failure for success.
    if (!synced) return synced.error();
  }
  return {};
}

errors::Error DurableObjectRoot::flushDeferredDirectories() {
  // Held for the whole flush. Without it a second caller could find the pending map already
  // emptied and report success while the first was still writing. It is taken before `pendingMu`,
  // an order that must be kept.
  std::lock_guard<std::mutex> flushing(flushMu);
  std::map<std::string, pathutils::UniqueFd, std::less<>> dirs;
  {
    std::lock_guard<std::mutex> lock(pendingMu);
    if (pendingDirs.empty()) return {};
    // Takes all entries in one step, so writers can add new ones without waiting for the disk.
    // What they add from now on belongs to the next flush.
    dirs.swap(pendingDirs);
  }
  // Each directory's flush waits on the disk alone: they go side by side,
  // and the first failure in name order is the one reported.
  std::vector<std::map<std::string, pathutils::UniqueFd, std::less<>>::iterator> order;
  // The workers need access by index, which a map lacks. Map iterators remain valid while other
  // entries are erased, so the list can still be used for the erasing below.
  order.reserve(dirs.size());
  for (auto it = dirs.begin(); it != dirs.end(); ++it) order.push_back(it);
  // One slot per directory, each written by the one call for that index, so no lock is needed.
  std::vector<errors::Error> failed(order.size());
  ctx::RunEach(order.size(), kDeferredFlushThreads, 1, [&](std::size_t i) {
    const auto& [name, fd] = *order[i];
    if (auto synced = pathutils::SyncDirFd(fd.Get(), name.empty() ? "." : name); !synced) {
      failed[i] = synced.error();
    }
  });
  errors::Error first;
  for (std::size_t i = 0; i < order.size(); ++i) {
    // A directory whose flush failed stays in `dirs`, so that it is queued again below. The others
    // are erased, which closes their handles.
    if (failed[i]) {
      if (!first) first = failed[i];
      continue;
    }
    dirs.erase(order[i]);
  }
  if (!dirs.empty()) {
    std::lock_guard<std::mutex> lock(pendingMu);
    for (auto& [name, fd] : dirs) {
      // If a writer has queued the same directory meanwhile, that entry is kept and the old handle
      // dropped. Either handle serves for the next flush.
      if (!pendingDirs.contains(name)) pendingDirs.emplace(name, std::move(fd));
    }
  }
  return first;
}

std::size_t DurableObjectRoot::deferredDirectoryCount() const {
  std::lock_guard<std::mutex> lock(pendingMu);
  return pendingDirs.size();
}

// Removes a file, a link or an empty directory. A missing leaf or parent counts as success, so the
// call can be repeated after an interruption.
errors::Error DurableObjectRoot::remove(std::string_view relPath) {
  auto split = splitObjectStoreRelativePath(relPath);
  if (!split) return split.error();
  const auto& segments = *split;
  pathutils::UniqueFd dir(openSegmentsDir(root.Get(), segments, segments.size() - 1));
  if (!dir.Valid()) {
    if (errno == ENOENT) return {};
    return sysError("remove", relPath, errno);
  }
  const char* leaf = segments.back().c_str();
  if (::unlinkat(dir.Get(), leaf, 0) == 0) return {};
  int e = errno;
  // Linux answers EISDIR when a directory is unlinked as a file. The second attempt removes it
  // only if it is empty; otherwise that attempt's error is the one reported.
  if (e == EISDIR) {
    if (::unlinkat(dir.Get(), leaf, AT_REMOVEDIR) == 0) return {};
    e = errno;
  }
  if (e == ENOENT) return {};
  return sysError("remove", relPath, e);
}

// Describes the entry itself, so for a link the data is that of the link. Unlike remove, a missing
// entry is an error here.
std::expected<DurableFileInfo, errors::Error> DurableObjectRoot::statFile(std::string_view relPath) {
  auto split = splitObjectStoreRelativePath(relPath);
  if (!split) return std::unexpected(split.error());
  const auto& segments = *split;
  pathutils::UniqueFd dir(openSegmentsDir(root.Get(), segments, segments.size() - 1));
  if (!dir.Valid()) return std::unexpected(sysError("lstat", relPath, errno));
  struct stat st {};
  if (::fstatat(dir.Get(), segments.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(sysError("lstat", relPath, errno));
  return fileInfo(segments.back(), st);
}

// Takes a file or a whole tree and treats a missing one as removed. It is not atomic: an error can
// leave part of the tree behind, and a further call continues with what remains.
errors::Error DurableObjectRoot::removeSubtree(std::string_view relPath) {
  auto split = splitObjectStoreRelativePath(relPath);
  if (!split) return split.error();
  const auto& segments = *split;
  std::string rel(relPath);
  pathutils::UniqueFd dir(openSegmentsDir(root.Get(), segments, segments.size() - 1));
  if (!dir.Valid()) {
    if (errno == ENOENT) return {};
    return sysError("remove", rel, errno);
  }
  const char* leaf = segments.back().c_str();
  struct stat st {};
  if (::fstatat(dir.Get(), leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return sysError("lstat", rel, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    // The entry may have changed since the stat, so the open refuses a link again; only a real
    // directory is ever emptied.
    int child = ::openat(dir.Get(), leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      if (errno == ENOENT) return {};
      return sysError("open", rel, errno);
    }
    pathutils::UniqueFd guard(child);
    if (auto err = removeContents(child, rel)) return err;
    // Fails as not empty if something was added after the contents were removed.
    if (::unlinkat(dir.Get(), leaf, AT_REMOVEDIR) != 0 && errno != ENOENT) return sysError("remove", rel, errno);
    return {};
  }
  // Also the way for a link: the link goes and its target is left alone.
  if (::unlinkat(dir.Get(), leaf, 0) != 0 && errno != ENOENT) return sysError("remove", rel, errno);
  return {};
}

// Names come in the order in which the directory walk delivers them; they are not sorted here. If
// the listing breaks off, the error is returned and the names gathered so far are dropped.
std::expected<std::vector<std::string>, errors::Error> DurableObjectRoot::readDir(std::string_view relPath) {
  auto split = splitObjectStoreRelativePath(relPath);
  if (!split) return std::unexpected(split.error());
  const pathutils::UniqueFd dir(openBeneath(root.Get(), relPath, O_RDONLY | O_DIRECTORY, 0));
  if (!dir.Valid()) return std::unexpected(sysError("open", relPath, errno));
  std::vector<std::string> names;
  auto walked = pathutils::WalkDir(dir.Get(), [&](const pathutils::DirEntry& ent) { names.emplace_back(ent.name); });
  if (!walked) {
    const bool opening = walked.error().stage == pathutils::DirWalkFault::Stage::Open;
    return std::unexpected(sysError(opening ? "open" : "readdirent", relPath, walked.error().err));
  }
  return names;
}

// The caller's flags are used with close-on-exec and no-follow added. Missing parents are not
// created, and `mode` counts only when the flags include O_CREAT.
std::expected<pathutils::UniqueFd, errors::Error> DurableObjectRoot::openFile(std::string_view relPath, int flags,
                                                                             unsigned mode) {
  auto split = splitObjectStoreRelativePath(relPath);
  if (!split) return std::unexpected(split.error());
  int fd = openBeneath(root.Get(), relPath, flags, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(sysError("open", relPath, errno));
  return pathutils::UniqueFd(fd);
}

namespace {

// Every logical key locks one byte of a single shared file: a key file of
// its own cost a create and an unlink per lock, a good part of each object
// save, and left nothing behind only by removing it again. The byte is the
// key's SHA-256 read as a number below 2^62, so two keys share one only by
// a digest collision, which would make them wait for each other and no
// more.
off_t keyLockByte(std::string_view key) {
  const strutil::SHA256Digest digest = strutil::SHA256(key);
  std::uint64_t value = 0;
  // Takes the first eight digest bytes, the highest first. If they were seven zeros and a 9,
  // `value` would be 9 and the byte 9 >> 2 = 2.
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[static_cast<std::size_t>(i)];
  // Dropping two bits keeps the result positive as a signed 64-bit offset, with room for the end
  // of the one-byte range.
  return static_cast<off_t>(value >> 2);
}

// Whether `fd` is the file the name in `dir` leads to now: a lock taken on
// a file that was removed and made anew does not count.
bool stillNamed(int dir, const char* name, int fd) {
  // Device and inode together identify a file. If either stat fails, for instance because the name
  // is gone, the answer is no and the caller starts over.
  struct stat locked {};
  struct stat named {};
  return ::fstat(fd, &locked) == 0 && ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         locked.st_dev == named.st_dev && locked.st_ino == named.st_ino;
}

}  // namespace

// Polls with non-blocking attempts in both modes, so that LockWait::Block still notices when the
// context ends. The first loop locks a byte in the shared file; the second, with a file per key,
// is reached only when the kernel lacks open-file-description locks.
std::expected<DurableObjectFileLock, errors::Error> DurableObjectRoot::lockLogicalKeyContextMode(
    const ctx::Context* context, std::string_view key, LockWait wait) {
  if (!context) return std::unexpected(oc::ContractError("logical-key file-lock context is required"));
  if (ContextDone(*context)) return std::unexpected(ContextError(*context));
  const off_t byte = keyLockByte(key);
  while (!noOfdLocks.load(std::memory_order_relaxed)) {
    if (ContextDone(*context)) return std::unexpected(ContextError(*context));
    int fd;
    do {
      // Opened anew for every attempt, because the lock belongs to the open file. Two threads of
      // one process thus exclude each other, which they would not through a shared handle.
      fd = ::openat(locks.Get(), kKeyLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      return std::unexpected(
          errors::Wrapf("open logical-key lock", sysError("open", std::string("locks/") + kKeyLockFile, errno)));
    }
    pathutils::UniqueFd file(fd);
    if (ofdLock(fd, F_WRLCK, LockWait::Try, byte) == 0) {
      // The check has to follow the locking: done before it, the file could still be replaced
      // between the two steps.
      if (stillNamed(locks.Get(), kKeyLockFile, fd)) {
        DurableObjectFileLock held(std::move(file));
        // Tells release() which byte to unlock. The directory handle stays unset, so releasing
        // does not remove the file shared by all keys.
        held.byte = static_cast<std::int64_t>(byte);
        return held;
      }
      (void)ofdLock(fd, F_UNLCK, LockWait::Try, byte);
      continue;
    }
    // Saved before the close, which may change it; the decisions below depend on this value.
    const int e = errno;
    (void)file.Close();
    if (e == EINVAL) {
      // No open-file-description locks: a key file each, locked whole.
      noOfdLocks.store(true, std::memory_order_relaxed);
      break;
    }
    if (e != EAGAIN && e != EACCES) {
      return std::unexpected(errors::Wrapf("acquire logical-key file lock", sysError("lock", "", e)));
    }
    // Reached only when the lock is held by another. A replaced lock file leads to a new attempt
    // even in this mode, as it does not show that the key is taken.
    if (wait == LockWait::Try) return std::unexpected(ErrDownloadRuntimeLockHeld());
    if (sleepOrDone(*context, std::chrono::milliseconds(10))) return std::unexpected(ContextError(*context));
  }
  // The digest makes a file name of fixed form out of any key: 64 hex digits plus the suffix, with
  // no separator, however long the key is.
  std::string name = strutil::SHA256Hex(key) + ".lock";
  while (true) {
    if (ContextDone(*context)) return std::unexpected(ContextError(*context));
    int fd;
    do {
      fd = ::openat(locks.Get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errors::Wrapf("open logical-key lock", sysError("open", "locks/" + name, errno)));
    pathutils::UniqueFd file(fd);
    auto tried = tryLockFileByte0(fd);
    if (!tried) return std::unexpected(errors::Wrapf("acquire logical-key file lock", tried.error()));
    if (*tried == FileLockTry::Acquired) {
      // The holder before us may have removed the name on release, or
      // another locker made a new file under it: only a lock on the file
      // the name leads to now counts.
      if (stillNamed(locks.Get(), name.c_str(), fd)) {
        // The lock gets a directory handle of its own, so that it can still remove its file after
        // the root has closed its handles.
        int dirFd = ::fcntl(locks.Get(), F_DUPFD_CLOEXEC, 0);
        if (dirFd < 0) return DurableObjectFileLock(std::move(file));  // kept, never removed
        return DurableObjectFileLock(std::move(file), pathutils::UniqueFd(dirFd), name);
      }
      (void)unlockFileByte0(fd);
      (void)file.Close();
      continue;
    }
    (void)file.Close();
    // Another holder has this key's file. The handle was closed before waiting, so the next round
    // opens whatever file the name leads to by then.
    if (wait == LockWait::Try) return std::unexpected(ErrDownloadRuntimeLockHeld());
    if (sleepOrDone(*context, std::chrono::milliseconds(10))) return std::unexpected(ContextError(*context));
  }
}

std::expected<DurableObjectFileLock, errors::Error> DurableObjectRoot::lockLogicalKeyContext(
    const ctx::Context* context, std::string_view key) {
  // The wait still ends early with the canceled error once the context is stopped.
  return lockLogicalKeyContextMode(context, key, LockWait::Block);
}

std::expected<DurableObjectFileLock, errors::Error> DurableObjectRoot::lockLogicalKey(std::string_view key) {
  // Nothing ever stops this context, so the call waits for as long as the key is held.
  ctx::Context background;
  return lockLogicalKeyContextMode(&background, key, LockWait::Block);
}

// Returns at once with ErrDownloadRuntimeLockHeld when another holder has the key.
std::expected<DurableObjectFileLock, errors::Error> DurableObjectRoot::tryLockLogicalKey(std::string_view key) {
  ctx::Context background;
  return lockLogicalKeyContextMode(&background, key, LockWait::Try);
}

// --- openers ----------------------------------------------------------------------------

namespace {

// The root's locks directory and its identity. The identity comes from the
// open handle, so it names the very directory the handles are on even if the
// path was swapped meanwhile.
std::expected<std::pair<pathutils::UniqueFd, std::string>, errors::Error> openLocksAndIdentity(
    int rfd, const std::string& path) {
  // Opened relative to the root's handle and without following a link. The directory is not
  // created here, so a root without one is an error for an opener that creates nothing.
  int lfd = ::openat(rfd, "locks", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lfd < 0) return std::unexpected(sysError("open", path + "/locks", errno));
  pathutils::UniqueFd locksFd(lfd);
  struct stat st {};
  if (::fstat(rfd, &st) != 0)
    return std::unexpected(errors::Wrapf("get file info " + QuoteText(path), sysError("fstat", path, errno)));
  return std::pair{std::move(locksFd), identityOf(st)};
}

std::expected<std::shared_ptr<DurableObjectRoot>, errors::Error> openRoot(std::string_view rootPath,
                                                                          const WriteHook& hook,
                                                                          bool createParents) {
  // Checked before the path is taken apart, since openRootDir relies on there being a parent and a
  // name.
  if (!isCanonicalAbsoluteRuntimePath(rootPath)) return std::unexpected(canonicalRootError());
  std::string path(rootPath);
  auto opened = openRootDir(path, createParents, true, hook);
  if (!opened) return std::unexpected(opened.error());
  pathutils::UniqueFd rootFd = std::move(*opened);
  const int rfd = rootFd.Get();
  // An existing directory is fine; only a newly made one leads to a flush of the root. It must
  // exist before openLocksAndIdentity runs.
  if (::mkdirat(rfd, "locks", 0700) != 0) {
    if (errno != EEXIST) return std::unexpected(sysError("mkdir", path + "/locks", errno));
  } else {
    (void)::fsync(rfd);
  }
  auto locks = openLocksAndIdentity(rfd, path);
  if (!locks) return std::unexpected(locks.error());
  if (hook) {
    // An error from this hook makes the open fail, but the directories made so far stay, and a
    // later open finds and uses them.
    if (auto err = hook(kPhaseAfterRootSync, ".")) return std::unexpected(err);
  }
  return std::make_shared<DurableObjectRoot>(std::move(rootFd), std::move(locks->first), std::move(locks->second),
                                             path);
}

}  // namespace

std::expected<std::shared_ptr<DurableObjectRoot>, errors::Error> openDurableObjectRoot(
    std::string_view rootPath, const WriteHook& hook) {
  // Creates the root itself if it is missing, but not its ancestors, so a path with a missing
  // parent fails.
  return openRoot(rootPath, hook, false);
}

std::expected<std::shared_ptr<DurableObjectRoot>, errors::Error> openRuntimeStorageDurableObjectRoot(
    std::string_view rootPath, const WriteHook& hook) {
  // Must come before the link check, which cleans the path it is given and would thus examine a
  // different text than the one opened.
  if (!isCanonicalAbsoluteRuntimePath(rootPath)) return std::unexpected(canonicalRootError());
  std::string path(rootPath);
  // Refused before anything is created; the opens below refuse a link that
  // appears after this check.
  if (auto err = ensureNoReparsePointEscape(path)) return std::unexpected(err);
  return openRoot(path, hook, true);
}

// Creates nothing: a missing root or a missing locks directory is an error. The hook is accepted
// but not called, since none of the phases that have one takes place.
std::expected<std::shared_ptr<DurableObjectRoot>, errors::Error> openExistingRuntimeStorageDurableObjectRoot(
    std::string_view rootPath, const WriteHook&) {
  if (!isCanonicalAbsoluteRuntimePath(rootPath)) return std::unexpected(canonicalRootError());
  std::string path(rootPath);
  if (auto err = ensureNoReparsePointEscape(path)) return std::unexpected(err);
  // Both creation flags are off and the hook is empty, so this call can only open what is there.
  auto opened = openRootDir(path, false, false, {});
  if (!opened) return std::unexpected(opened.error());
  pathutils::UniqueFd rootFd = std::move(*opened);
  auto locks = openLocksAndIdentity(rootFd.Get(), path);
  if (!locks) return std::unexpected(locks.error());
  return std::make_shared<DurableObjectRoot>(std::move(rootFd), std::move(locks->first), std::move(locks->second),
                                             path);
}

}  // namespace sellbox::objectstore
