// The download store's control layer: opening a root as `RuntimeStorage`, path builders for staging, runs,
// ready and objects, ref resolution, control JSON, atomic file writes, removals and asynchronous directories.
// Every durable operation first takes an operation lease and then checks the path stays within the root; plain
// storage runs the same file operations under a lexical and link-resolving containment check instead.
#include "objectstore/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>

#include "objectstore/durable_store.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectstore/storage_internal.hpp"
#include "objectstore/storage_paths.hpp"
#include "fmt/format.h"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::objectstore {
namespace {

namespace si = storage_internal;
using objectcontract::WrapErrorKind;

// Relative to the storage root. The async listings and removals pass it to the durable root
// directly, without building an absolute path first.
constexpr std::string_view kStorageAsyncDir = "runs/.async";
// An entry that sits beside the launch directories of a request and is not itself a launch id;
// `ListAsyncLaunchIDs` drops it.
constexpr std::string_view kStorageCurrentLaunch = "current-launch";

// Gives path refusals one kind, so callers can match on `ErrUnsafeDownloadRuntimePath` whatever
// the detail says.
errors::Error storageUnsafe(std::string_view detail) { return WrapErrorKind(ErrUnsafeDownloadRuntimePath(), detail); }

std::unexpected<errors::Error> storageFail(errors::Error err) { return std::unexpected(std::move(err)); }

// Bridges two styles: the durable root returns an error value that is empty on success, while the
// public methods return `expected`.
std::expected<void, errors::Error> storageResult(const errors::Error& err) {
  if (err) return std::unexpected(err);
  return {};
}


// Matches "C:" and "c:/x", a letter followed at once by a colon. "ab:c" does not match, as its
// colon is at index 2.
bool storageLooksLikeWindowsVolumeRef(std::string_view ref) {
  return ref.size() >= 2 && ((ref[0] >= 'a' && ref[0] <= 'z') || (ref[0] >= 'A' && ref[0] <= 'Z')) && ref[1] == ':';
}

// Temporary beside the target, flushed, renamed over it; the temporary name
// never outlives the call.
std::expected<void, errors::Error> storagePackageWriteFileAtomic(const std::string& path, std::string_view bytes,
                                                                 mode_t mode) {
  // The mask keeps the permission, setuid, setgid and sticky bits and drops file type bits, so a
  // mode copied from `st_mode` can be passed in.
  if (auto wrote = pathutils::WriteFileAtomic(path, bytes, {.mode = mode & 07777}); !wrote) return storageFail(wrote.error());
  return {};
}

}  // namespace

// --- error kinds --------------------------------------------------------------

const errors::Error& ErrInvalidDownloadRuntimePlan() {
  // Built on first use and kept until the program ends, so the returned reference stays valid and
  // concurrent first calls are handled by the language. The two kinds below work the same way.
  static const errors::Error kind = objectcontract::NewErrorKind("invalid download runtime plan");
  return kind;
}

const errors::Error& ErrInvalidDownloadRuntimeObject() {
  static const errors::Error kind = objectcontract::NewErrorKind("invalid download runtime object");
  return kind;
}

const errors::Error& ErrChecksumMismatch() {
  static const errors::Error kind = objectcontract::NewErrorKind("checksum mismatch");
  return kind;
}

// --- package functions ----------------------------------------------------------

std::expected<std::string, errors::Error> MarshalPersistedJSON(const nlohmann::ordered_json& value) {
  // The member order is part of the bytes on disk. Changing it would change the checksum of a file
  // whose values stayed the same.
  auto bytes = objectcontract::MarshalCanonicalJSON(value, objectcontract::CanonicalMemberOrder::Stored);
  if (!bytes) return storageFail(errors::Wrapf("marshal runtime JSON", bytes.error()));
  return std::move(*bytes);
}

// The "sha256:" prefix belongs to the value being compared. `RefHasChecksum` adds the same prefix
// to its streamed digest, so the two must change together.
std::string ChecksumBytes(std::string_view bytes) { return "sha256:" + strutil::SHA256Hex(bytes); }

// Cannot fail: a blank root is kept as an empty string, and `validateRoot` refuses it when a path
// is first built or used. `durable_` stays null, which selects the plain branch in the methods
// below.
Storage NewStorage(std::string_view root) {
  Storage storage;
  const std::string trimmed = std::string(strutil::TrimSpace(root));
  storage.root_ = trimmed.empty() ? std::string() : si::cleanPath(trimmed);
  return storage;
}

// A non-null binding is what switches the methods below to the durable branch. The binding is
// shared, so copies of the storage keep using the same root and lifecycle.
Storage newDurableStorage(std::string root, std::shared_ptr<const lock_internal::DurableBinding> binding) {
  Storage storage;
  storage.root_ = si::cleanPath(std::string(strutil::TrimSpace(root)));
  storage.durable_ = std::move(binding);
  return storage;
}

namespace {

// Both public openers end here. `existing` decides three things together: which root opener is
// used, the last argument given to the object store, and whether the layout directories are
// checked or made.
std::expected<RuntimeStorage, errors::Error> storageOpen(std::string_view root,
                                                         const objectcontract::ResourceLimits& limits,
                                                         const WriteHook& hook, bool existing) {
  if (!isCanonicalAbsoluteRuntimePath(root)) {
    return storageFail(storageUnsafe("runtime storage root must be a canonical absolute non-filesystem-root path"));
  }
  DurableObjectRootOpener opener = existing ? DurableObjectRootOpener(openExistingRuntimeStorageDurableObjectRoot)
                                            : DurableObjectRootOpener(openRuntimeStorageDurableObjectRoot);
  auto store = newDurableObjectStore(root, limits, hook, opener, !existing);
  if (!store) return storageFail(store.error());
  // Root and lifecycle are taken from the object store, so control operations and object
  // operations draw their leases from one lifecycle. The hook is shared for the control writes.
  auto binding = std::make_shared<lock_internal::DurableBinding>();
  binding->root = (*store)->root();
  binding->lifecycle = (*store)->lifecycle();
  binding->hook = hook;
  RuntimeStorage runtime{newDurableStorage(std::string(root), binding), *store};
  if (existing) {
    for (std::string_view name : runtimeStorageLayoutDirectoryNames) {
      // The object store is already open at this point, so a failed check closes it before
      // returning. A close error is dropped in favour of the error that caused it.
      if (errors::Error err = binding->root->validateExistingDirectory(name)) {
        (void)(*store)->Close();
        return storageFail(errors::Wrapf(fmt::format("validate existing runtime dir {}", name), err));
      }
    }
    return runtime;
  }
  // Runs as an ordinary leased operation, so the binding has to be complete before this call.
  if (auto laid = runtime.Control.EnsureLayout(); !laid) {
    (void)(*store)->Close();
    return storageFail(laid.error());
  }
  return runtime;
}

}  // namespace

std::expected<RuntimeStorage, errors::Error> OpenRuntimeStorage(std::string_view root,
                                                                const objectcontract::ResourceLimits& limits,
                                                                const WriteHook& hook) {
  return storageOpen(root, limits, hook, false);
}

std::expected<RuntimeStorage, errors::Error> OpenExistingRuntimeStorage(std::string_view root,
                                                                        const objectcontract::ResourceLimits& limits,
                                                                        const WriteHook& hook) {
  return storageOpen(root, limits, hook, true);
}

// A default-constructed `RuntimeStorage` has no object store, and closing it succeeds.
std::expected<void, errors::Error> RuntimeStorage::Close() const {
  if (!Objects) return {};
  return storageResult(Objects->Close());
}

// --- internal steps -------------------------------------------------------------

struct Storage::Lease {
  // Null for plain storage, which has no lifecycle to hold open.
  std::shared_ptr<RuntimeStorageLease> lease;  // ends the operation when dropped
};

// Plain storage gets an empty lease instead of an error, so shared steps such as `joinRoot` can
// ask for one without testing `durable_`. A binding without a lifecycle counts as a closed store.
std::expected<Storage::Lease, errors::Error> Storage::acquireDurableLease() const {
  if (!durable_) return Lease{};
  if (!durable_->lifecycle) return storageFail(ErrObjectStoreClosed());
  auto lease = durable_->lifecycle->acquireLease();
  if (!lease) return storageFail(lease.error());
  return Lease{std::move(*lease)};
}

// One durable operation on a path: the lease that keeps the store open for
// it, and the path relative to the durable root.
struct Storage::DurablePath {
  // Callers keep the whole struct in scope until the root call returns. Taking `rel` out and
  // dropping the rest would end the operation before the file work starts.
  Lease lease;
  std::string rel;
};

// The lease comes before the path check, so a closed store is reported as such even when the path
// is bad too.
std::expected<Storage::DurablePath, errors::Error> Storage::leaseDurablePath(std::string_view path) const {
  auto lease = acquireDurableLease();
  if (!lease) return storageFail(lease.error());
  auto rel = durableRelativePath(path);
  if (!rel) return storageFail(rel.error());
  return DurablePath{std::move(*lease), std::move(*rel)};
}

// Returns the absolute form of the root. A filesystem root is refused because absolute paths lie
// below it, which would leave the containment checks nothing to reject.
std::expected<std::string, errors::Error> Storage::validateRoot() const {
  if (strutil::TrimSpace(root_).empty() || root_ == ".") return storageFail(storageUnsafe("storage root is required"));
  auto abs = si::absPath(root_);
  if (!abs) return storageFail(abs.error());
  if (isFilesystemRoot(*abs)) return storageFail(storageUnsafe("storage root cannot be filesystem root"));
  return abs;
}

// Turns an absolute path into one below the root: with root "/data/store",
// "/data/store/runs/r1/a.json" gives "runs/r1/a.json". The root itself gives "." and is refused,
// and so is "/data/other", which would need "..". A path that cleaning would alter, such as
// "/data/store//runs", is refused, not repaired.
std::expected<std::string, errors::Error> Storage::durableRelativePath(std::string_view path) const {
  if (auto root = validateRoot(); !root) return storageFail(root.error());
  if (path.empty() || si::cleanPath(path) != path || !si::isAbsPath(path)) {
    return storageFail(storageUnsafe("runtime path must be canonical and absolute"));
  }
  const auto rel = si::relPath(root_, path);
  if (!rel || *rel == "." || si::startsWithDotDot(*rel)) {
    return storageFail(storageUnsafe(fmt::format("{} is outside {}", path, root_)));
  }
  std::size_t start = 0;
  // The `<=` lets an empty last segment reach the validator too. For "runs/r1" the segments start
  // at 0 and 5, and the next start, 8, is past the size of 7.
  while (start <= rel->size()) {
    std::size_t end = rel->find('/', start);
    if (end == std::string::npos) end = rel->size();
    if (errors::Error err = validatePathSegment(std::string_view(*rel).substr(start, end - start))) {
      return storageFail(err);
    }
    start = end + 1;
  }
  return *rel;
}

// Judges a path twice: by its text against the absolute root, then by where its links lead against
// the resolved root. A path that does not exist yet is judged by its nearest existing ancestor, so
// this can run before a file or directory is made.
std::expected<void, errors::Error> Storage::ensureWithinRoot(const std::string& path) const {
  auto absRoot = validateRoot();
  if (!absRoot) return storageFail(absRoot.error());
  // The root may itself be reached through a link. Comparing a resolved target with the unresolved
  // root would then reject paths that are inside. A root that does not exist yet keeps its
  // absolute form.
  std::string realRoot = *absRoot;
  if (auto resolved = si::evalSymlinks(*absRoot)) {
    realRoot = *resolved;
  } else if (!errors::Is(resolved.error(), errors::Condition::NotExist)) {
    return storageFail(resolved.error());
  }
  auto absTarget = si::absPath(path);
  if (!absTarget) return storageFail(absTarget.error());
  if (!pathWithin(*absRoot, *absTarget)) return storageFail(storageUnsafe(fmt::format("{} is outside {}", path, root_)));

  auto resolvesOutside = [&]() { return storageFail(storageUnsafe(fmt::format("{} resolves outside {}", path, root_))); };
  auto resolved = si::evalSymlinks(*absTarget);
  if (resolved) {
    if (!pathWithin(realRoot, *resolved)) return resolvesOutside();
    return {};
  }
  if (!errors::Is(resolved.error(), errors::Condition::NotExist)) return storageFail(resolved.error());

  // The path does not exist yet: judge its nearest existing ancestor, which
  // is where a link could redirect the file about to be made.
  std::string ancestor = si::dirPath(*absTarget);
  struct stat st {};
  // Climbs until something exists. With "runs" present and "r1" missing, "runs/r1/a.json" tries
  // "runs/r1" and stops at "runs". ENOTDIR climbs as well, since a file in the middle of the path
  // hides what is below it. `lstat` is used so that a link counts as found even when its target is
  // gone.
  while (true) {
    if (::lstat(ancestor.c_str(), &st) == 0) break;
    if (errno != ENOENT && errno != ENOTDIR) return storageFail(errors::FromErrno("lstat", ancestor, errno));
    const std::string parent = si::dirPath(ancestor);
    // The parent of the top directory is itself, so without this test the loop would not end.
    if (parent == ancestor) return {};
    ancestor = parent;
  }
  // An ancestor above the root means the root has not been made yet, so nothing inside it can
  // redirect the path. An ancestor that is neither directory nor link cannot lead elsewhere.
  if (!pathWithin(*absRoot, ancestor) || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) return {};
  auto resolvedAncestor = si::evalSymlinks(ancestor);
  // A link whose target is missing was found by `lstat` but cannot be resolved, so the path is
  // refused here.
  if (!resolvedAncestor) return storageFail(resolvedAncestor.error());
  if (!pathWithin(realRoot, *resolvedAncestor)) return resolvesOutside();
  return {};
}

// Expects segments that have passed `validatePathSegment`: `cleanPath` would fold a ".." into the
// path instead of reporting it. The lease ends on return, so it shows that the store is open now
// and does not protect the path; the operation that uses the path takes its own.
std::expected<std::string, errors::Error> Storage::joinValidatedSegments(
    const std::vector<std::string>& segments) const {
  auto lease = acquireDurableLease();
  if (!lease) return storageFail(lease.error());
  if (auto root = validateRoot(); !root) return storageFail(root.error());
  std::string joined = root_;
  for (const std::string& segment : segments) joined += "/" + segment;
  joined = si::cleanPath(joined);
  // Durable storage skips the link check here, because its file operations go through the durable
  // root with a relative path.
  if (!durable_) {
    if (auto within = ensureWithinRoot(joined); !within) return storageFail(within.error());
  }
  return joined;
}

// Validates the segments one by one before joining. The inner call takes a second lease while this
// one is held, so the lifecycle has to allow nested leases.
std::expected<std::string, errors::Error> Storage::joinRoot(const std::vector<std::string>& segments) const {
  auto lease = acquireDurableLease();
  if (!lease) return storageFail(lease.error());
  if (auto root = validateRoot(); !root) return storageFail(root.error());
  for (const std::string& segment : segments) {
    if (errors::Error err = validatePathSegment(segment)) return storageFail(err);
  }
  return joinValidatedSegments(segments);
}

// Trims the id and the segments before they are validated, so " r1 " under "runs" names the same
// path as "r1". `ResolveRef` is stricter and refuses padding.
std::expected<std::string, errors::Error> Storage::prefixedPath(std::string_view top, std::string_view id,
                                                                const std::vector<std::string>& segments) const {
  std::vector<std::string> all;
  all.reserve(segments.size() + 2);
  all.emplace_back(top);
  all.push_back(std::string(strutil::TrimSpace(id)));
  for (const std::string& segment : segments) all.push_back(std::string(strutil::TrimSpace(segment)));
  return joinRoot(all);
}

std::expected<std::string, errors::Error> Storage::readFile(const std::string& path, std::int64_t limit,
                                                            FileStamp* stamp) const {
  // Cleared before anything can fail, so a stamp left by an earlier read cannot be taken for this
  // file's. The plain branch leaves it cleared.
  if (stamp) *stamp = FileStamp{};
  if (durable_) {
    auto op = leaseDurablePath(path);
    if (!op) return storageFail(op.error());
    return durable_->root->read(op->rel, limit, stamp);
  }
  if (auto within = ensureWithinRoot(path); !within) return storageFail(within.error());
  pathutils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return storageFail(errors::FromErrno("open", path, errno));
  std::string out;
  char buf[65536];
  // Reading one byte past the limit tells a full file from an oversized one without reading the
  // rest. With a limit of 10, a 10-byte file ends at 10 and passes, while a 500-byte file stops at
  // 11 and is refused.
  const auto cap = static_cast<std::size_t>(limit) + 1;
  while (out.size() < cap) {
    const ssize_t n = ::read(fd.Get(), buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0) {
      // A signal interrupted the read before data arrived, so the same read is tried again.
      if (errno == EINTR) continue;
      return storageFail(errors::Wrapf(fmt::format("read runtime file {}", path), errors::FromErrno("read", path, errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (static_cast<std::int64_t>(out.size()) > limit) {
    return storageFail(errors::New(fmt::format("runtime file {} exceeds {}-byte safety limit", path, limit)));
  }
  return out;
}

// Both JSON readers come through here, so size, nesting depth, token count and duplicate keys are
// checked before a decoder sees the text. A decoder that silently kept one of two equal keys would
// hide the conflict.
std::expected<std::string, errors::Error> Storage::readControlJSON(const std::string& path) const {
  auto data = readFile(path, kControlJSONMaxBytes);
  if (!data) return data;
  if (auto checked = objectcontract::RejectDuplicateJSONKeys(*data, kControlJSONMaxDepth, kControlJSONMaxTokens);
      !checked) {
    return storageFail(errors::Wrapf(fmt::format("decode runtime JSON {}", path), checked.error()));
  }
  return data;
}

// Calls the public `WriteFileAtomic` for durable storage, and that one calls back here for plain
// storage. The opposite tests on `durable_` keep the pair from looping, so they must stay
// opposite.
std::expected<void, errors::Error> Storage::writeFileAtomic(const std::string& path, std::string_view bytes,
                                                            mode_t mode) const {
  if (durable_) return WriteFileAtomic(path, bytes, mode);
  if (auto within = ensureWithinRoot(path); !within) return within;
  const std::string parent = si::dirPath(path);
  if (auto made = pathutils::MkdirAll(parent, 0700); !made) {
    return storageFail(errors::Wrapf(fmt::format("create runtime file dir {}", parent), made.error()));
  }
  // Again: the directories just made may not have been what we judged.
  if (auto within = ensureWithinRoot(path); !within) return within;
  return storagePackageWriteFileAtomic(path, bytes, mode);
}

// `missingIsEmpty` turns an absent directory into an empty list; other read errors are still
// reported.
std::expected<std::vector<std::string>, errors::Error> Storage::listAsyncDirectory(const std::string& relDir,
                                                                                   bool missingIsEmpty) const {
  if (!durable_) return storageFail(storageUnsafe("async directory listing requires RuntimeStorage"));
  auto lease = acquireDurableLease();
  if (!lease) return storageFail(lease.error());
  if (!durable_->root) return storageFail(ErrObjectStoreClosed());
  auto names = durable_->root->readDir(relDir);
  if (!names) {
    if (missingIsEmpty && errors::Is(names.error(), errors::Condition::NotExist)) return std::vector<std::string>{};
    return storageFail(names.error());
  }
  for (const std::string& name : *names) {
    // The names come from disk and may be passed back as ids for path building. One bad name fails
    // the whole listing instead of being skipped.
    if (errors::Error err = validatePathSegment(name)) {
      return storageFail(errors::Wrapf(fmt::format("list async directory {}", relDir), err));
    }
  }
  // Gives callers a stable order that does not depend on how the directory was read.
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

// --- operations -------------------------------------------------------------------

std::expected<void, errors::Error> Storage::EnsureLayout() const {
  auto root = validateRoot();
  if (!root) return storageFail(root.error());
  if (durable_) {
    auto lease = acquireDurableLease();
    if (!lease) return storageFail(lease.error());
    if (!durable_->root) return storageFail(ErrObjectStoreClosed());
    // Each directory is a new name in the root: the root is flushed once
    // for all of them, before the layout is reported as made.
    for (std::string_view name : runtimeStorageLayoutDirectoryNames) {
      if (errors::Error err = durable_->root->ensureDirectory(name, durable_->hook, DirectorySync::Deferred)) {
        return storageFail(errors::Wrapf(fmt::format("create runtime dir {}", name), err));
      }
    }
    if (errors::Error err = durable_->root->flushDeferredDirectories()) {
      return storageFail(errors::Wrapf("flush runtime storage root", err));
    }
    return {};
  }
  for (std::string_view name : runtimeStorageLayoutDirectoryNames) {
    const std::string dir = si::joinPaths(root_, name);
    if (auto made = pathutils::MkdirAll(dir, 0700); !made) {
      return storageFail(errors::Wrapf(fmt::format("create runtime dir {}", dir), made.error()));
    }
  }
  return {};
}

std::expected<void, errors::Error> Storage::EnsureDir(const std::string& path) const {
  if (durable_) {
    auto op = leaseDurablePath(path);
    if (!op) return storageFail(op.error());
    // A new directory is named durably with the first ordered write made
    // into or after it (every file a run publishes is one), not on its own.
    return storageResult(durable_->root->ensureDirectory(op->rel, durable_->hook, DirectorySync::Deferred));
  }
  if (auto within = ensureWithinRoot(path); !within) return within;
  if (auto made = pathutils::MkdirAll(path, 0700); !made) {
    return storageFail(errors::Wrapf(fmt::format("create runtime dir {}", path), made.error()));
  }
  // Checked again now that the directory exists: the first check may have judged an ancestor, this
  // one resolves the directory itself.
  return ensureWithinRoot(path);
}

// Builds a path and creates nothing on disk; `EnsureDir` or a write does that. The same holds for
// the run, ready and object paths below.
std::expected<std::string, errors::Error> Storage::StagingDir(std::string_view job) const {
  return prefixedPath("staging", job, {});
}

std::expected<std::string, errors::Error> Storage::StagingFilePath(std::string_view job,
                                                                   const std::vector<std::string>& segments) const {
  return prefixedPath("staging", job, segments);
}

std::expected<std::string, errors::Error> Storage::RunDir(std::string_view id) const {
  return prefixedPath("runs", id, {});
}

std::expected<std::string, errors::Error> Storage::RunFilePath(std::string_view id,
                                                               const std::vector<std::string>& segments) const {
  return prefixedPath("runs", id, segments);
}

std::expected<std::string, errors::Error> Storage::ReadyDir(std::string_view id) const {
  return prefixedPath("ready", id, {});
}

std::expected<std::string, errors::Error> Storage::ObjectFilePath(std::string_view leading,
                                                                  std::string_view key) const {
  if (errors::Error err = validatePathSegment(leading)) return storageFail(err);
  auto keySegments = objectLogicalKeySegments(key);
  if (!keySegments) return storageFail(keySegments.error());
  std::vector<std::string> segments{"objects", std::string(strutil::TrimSpace(leading))};
  segments.insert(segments.end(), keySegments->begin(), keySegments->end());
  segments.back() += ".json";
  // Goes past `joinRoot`, since `leading` was validated above and the key was split by its own
  // parser. A key split into "message", "qk", "a1" and "20240501" ends in "a1/20240501.json", as
  // the suffix goes on the last segment.
  return joinValidatedSegments(segments);
}

// Accepts one spelling per path, so refs can be compared as text. "runs/r1" passes; "/runs",
// "runs//r1", "runs/./r1", "C:/x" and a ref with a backslash or outer spaces are refused.
std::expected<std::string, errors::Error> Storage::ResolveRef(std::string_view ref) const {
  if (auto root = validateRoot(); !root) return storageFail(root.error());
  if (ref.empty() || strutil::TrimSpace(ref).size() != ref.size() || si::isAbsPath(ref) ||
      ref.find('\\') != std::string_view::npos || storageLooksLikeWindowsVolumeRef(ref)) {
    return storageFail(storageUnsafe("runtime ref must be canonical and relative"));
  }
  std::vector<std::string> segments;
  std::size_t start = 0;
  // A trailing slash has to be seen: for "runs/" the second start is 5, equal to the size, which
  // yields an empty segment and a refusal.
  while (start <= ref.size()) {
    std::size_t end = ref.find('/', start);
    if (end == std::string_view::npos) end = ref.size();
    const std::string_view segment = ref.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == ".." || strutil::TrimSpace(segment).size() != segment.size()) {
      return storageFail(storageUnsafe(fmt::format("runtime ref {} is not canonical", QuoteText(ref))));
    }
    segments.emplace_back(segment);
    start = end + 1;
  }
  for (const std::string& segment : segments) {
    if (errors::Error err = validatePathSegment(segment)) return storageFail(err);
  }
  return joinValidatedSegments(segments);
}

std::expected<std::string, errors::Error> Storage::ReadRef(std::string_view ref, std::int64_t limit,
                                                           FileStamp* stamp) const {
  // Refused before the path is resolved, so a zero or negative limit does not reach `readFile`
  // from here.
  if (limit < 1) return storageFail(storageUnsafe("runtime read limit must be positive"));
  auto path = ResolveRef(ref);
  if (!path) return path;
  return readFile(*path, limit, stamp);
}

// Compares a file with a checksum, using a digest vouched for its stamp where that already
// matches. A vouched digest that differs does not settle the answer: the contents are then hashed.
// Plain storage loads the file whole, durable storage hashes it in parts.
std::expected<bool, errors::Error> Storage::RefHasChecksum(std::string_view ref, std::int64_t limit,
                                                          std::string_view vouchedAs,
                                                          std::string_view checksum) const {
  if (!durable_) {
    FileStamp stamp;
    auto bytes = ReadRef(ref, limit, &stamp);
    if (!bytes) return std::unexpected(bytes.error());
    return VouchedDigest(stamp, vouchedAs) == checksum || ChecksumBytes(*bytes) == checksum;
  }
  if (limit < 1) return storageFail(storageUnsafe("runtime read limit must be positive"));
  auto path = ResolveRef(ref);
  if (!path) return std::unexpected(path.error());
  auto op = leaseDurablePath(*path);
  if (!op) return storageFail(op.error());
  bool vouched = false;
  strutil::SHA256Hasher hasher;
  // Receives the stamp of the opened file and returns whether the contents are still needed. A
  // matching vouched digest answers false, so there is nothing left to hash.
  const auto wanted = [&](const FileStamp& opened) {
    vouched = VouchedDigest(opened, vouchedAs) == checksum;
    return !vouched;
  };
  if (errors::Error err = durable_->root->readParts(op->rel, limit, nullptr, wanted,
                                                     [&](std::string_view part) { hasher.Update(part); })) {
    return std::unexpected(std::move(err));
  }
  // `vouched` has to be tested first: when the contents were not asked for, the hasher holds no
  // digest of this file.
  return vouched || "sha256:" + hasher.FinalHex() == checksum;
}

// The view passed to `decode` points into a buffer local to this call, so the callback must copy
// what it wants to keep. Its error is returned with the path added.
std::expected<void, errors::Error> Storage::ReadJSONDecoded(
    const std::string& path, const std::function<std::expected<void, errors::Error>(std::string_view)>& decode) const {
  auto data = readControlJSON(path);
  if (!data) return storageFail(data.error());
  if (auto decoded = decode(*data); !decoded) {
    return storageFail(errors::Wrapf(fmt::format("decode runtime JSON {}", path), decoded.error()));
  }
  return {};
}

// `target` is assigned after decoding succeeds, so a failure leaves its earlier value in place.
std::expected<void, errors::Error> Storage::ReadJSON(const std::string& path, nlohmann::ordered_json& target) const {
  auto data = readControlJSON(path);
  if (!data) return storageFail(data.error());
  auto decoded = objectcontract::DecodeStrictJSON(*data);
  if (!decoded) return storageFail(errors::Wrapf(fmt::format("decode runtime JSON {}", path), decoded.error()));
  target = std::move(*decoded);
  return {};
}

// The value is marshalled before the file is touched, so a value that cannot be written leaves the
// old file alone. `sync` takes effect for durable storage; the plain branch has no use for it.
std::expected<void, errors::Error> Storage::WriteJSON(const std::string& path, const nlohmann::ordered_json& value,
                                                      DirectorySync sync) const {
  auto bytes = MarshalPersistedJSON(value);
  if (!bytes) return storageFail(bytes.error());
  if (durable_) return WriteFileAtomic(path, *bytes, 0600, sync);
  return writeFileAtomic(path, *bytes, 0600);
}

std::expected<void, errors::Error> Storage::WriteFileAtomic(const std::string& path, std::string_view bytes,
                                                            mode_t mode, DirectorySync sync) const {
  if (!durable_) return writeFileAtomic(path, std::string(bytes), mode);
  auto lease = acquireDurableLease();
  if (!lease) return storageFail(lease.error());
  // `writeAtomic` is given no mode, so a caller asking for another one is told instead of being
  // ignored. Only the nine permission bits are compared: 0100600 passes, 0640 does not.
  if ((mode & 0777) != 0600) return storageFail(storageUnsafe("durable runtime files must use mode 0600"));
  auto rel = durableRelativePath(path);
  if (!rel) return storageFail(rel.error());
  // The write works from its own copy, so a later change to the caller's buffer during the call
  // does not reach the file.
  const std::string copy(bytes);
  return storageResult(durable_->root->writeAtomic(*rel, copy, durable_->hook, sync));
}

// In the plain branch a missing file is an error, unlike in `RemoveStagingSubtree`.
std::expected<void, errors::Error> Storage::RemoveFile(const std::string& path) const {
  if (durable_) {
    auto op = leaseDurablePath(path);
    if (!op) return storageFail(op.error());
    return storageResult(durable_->root->remove(op->rel));
  }
  if (auto within = ensureWithinRoot(path); !within) return within;
  if (::remove(path.c_str()) != 0) return storageFail(errors::FromErrno("remove", path, errno));
  return {};
}

// The path is built from the job and the segment, so a caller cannot pass an arbitrary path to a
// recursive removal.
std::expected<void, errors::Error> Storage::RemoveStagingSubtree(std::string_view job,
                                                                 std::string_view segment) const {
  auto path = StagingFilePath(job, {std::string(segment)});
  if (!path) return storageFail(path.error());
  if (durable_) {
    auto op = leaseDurablePath(*path);
    if (!op) return storageFail(op.error());
    return storageResult(durable_->root->removeSubtree(op->rel));
  }
  std::error_code ec;
  std::filesystem::remove_all(*path, ec);
  // A tree that is already gone counts as removed, so a plain cleanup can be repeated.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return storageFail(errors::FromErrno("unlinkat", *path, ec.value()));
  }
  return {};
}

// Uses the control JSON size limit although nothing is parsed. A larger file gives an error, not
// the digest of its first part.
std::expected<std::string, errors::Error> Storage::ChecksumFile(const std::string& path) const {
  auto data = readFile(path, kControlJSONMaxBytes);
  if (!data) return storageFail(data.error());
  return ChecksumBytes(*data);
}

std::expected<pathutils::UniqueFd, errors::Error> Storage::OpenAppendFile(const std::string& path) const {
  if (!durable_) return storageFail(storageUnsafe("OpenAppendFile requires RuntimeStorage"));
  // The lease covers the opening only; the open file outlives it.
  auto lease = acquireDurableLease();
  if (!lease) return storageFail(lease.error());
  if (!durable_->root || durable_->root->rootFd() < 0) {
    return storageFail(storageUnsafe("durable object root is not initialized"));
  }
  auto rel = durableRelativePath(path);
  if (!rel) return storageFail(rel.error());
  auto segments = splitObjectStoreRelativePath(*rel);
  if (!segments) return storageFail(segments.error());
  std::string parent;
  // Makes the parents from the top down and leaves out the last segment, which is the file:
  // "runs/r1/log" makes "runs", then "runs/r1". Writing `i + 1 < size` avoids the unsigned wrap
  // that `size - 1` would give for an empty list.
  for (std::size_t i = 0; i + 1 < segments->size(); ++i) {
    parent += (i == 0 ? "" : "/") + (*segments)[i];
    if (errors::Error err = durable_->root->ensureDirectory(parent)) {
      return storageFail(storageUnsafe(fmt::format("create append parent {}: {}", parent, err.Text())));
    }
  }
  // Existing content is kept and writes go to the end of the file. The 0600 mode applies when this
  // call creates it.
  auto fd = durable_->root->openFile(*rel, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!fd) return storageFail(storageUnsafe(fmt::format("open append {}: {}", *rel, fd.error().Text())));
  return std::move(*fd);
}

// A store without an async directory has no requests, so the answer is an empty list.
std::expected<std::vector<std::string>, errors::Error> Storage::ListAsyncRequestIDs() const {
  return listAsyncDirectory(std::string(kStorageAsyncDir), true);
}

// Here a missing directory is an error, which lets a caller tell an unknown request from one
// without launches.
std::expected<std::vector<std::string>, errors::Error> Storage::ListAsyncLaunchIDs(std::string_view request) const {
  if (errors::Error err = validatePathSegment(request)) return storageFail(err);
  auto names = listAsyncDirectory(std::string(kStorageAsyncDir) + "/" + std::string(request), false);
  if (!names) return names;
  std::erase(*names, std::string(kStorageCurrentLaunch));
  return names;
}

// The request is joined into a relative path as plain text and skips `durableRelativePath`, so
// validating it as one segment is what keeps the removal below the async directory.
std::expected<void, errors::Error> Storage::RemoveAsyncRequestSubtree(std::string_view request) const {
  if (errors::Error err = validatePathSegment(request)) return storageFail(err);
  if (!durable_) return storageFail(storageUnsafe("async subtree removal requires RuntimeStorage"));
  auto lease = acquireDurableLease();
  if (!lease) return storageFail(lease.error());
  if (!durable_->root) return storageFail(ErrObjectStoreClosed());
  return storageResult(durable_->root->removeSubtree(std::string(kStorageAsyncDir) + "/" + std::string(request)));
}

// Both ids are validated for the same reason: "r1" and "l2" remove "runs/.async/r1/l2" and leave
// the other launches of "r1" in place.
std::expected<void, errors::Error> Storage::RemoveAsyncLaunchSubtree(std::string_view request,
                                                                     std::string_view launch) const {
  if (errors::Error err = validatePathSegment(request)) return storageFail(err);
  if (errors::Error err = validatePathSegment(launch)) return storageFail(err);
  if (!durable_) return storageFail(storageUnsafe("async launch removal requires RuntimeStorage"));
  auto lease = acquireDurableLease();
  if (!lease) return storageFail(lease.error());
  if (!durable_->root) return storageFail(ErrObjectStoreClosed());
  return storageResult(durable_->root->removeSubtree(std::string(kStorageAsyncDir) + "/" + std::string(request) +
                                                     "/" + std::string(launch)));
}

// Durable storage hands its binding on, so the locks share the store's root and lifecycle. A plain
// storage without a root gets a default manager, as there is no folder to put "locks" in.
LockManager Storage::Locks() const {
  if (durable_) return newDurableLockManager(si::joinPaths(root_, "locks"), durable_);
  if (root_.empty()) return LockManager();
  return NewLockManager(si::joinPaths(root_, "locks"));
}

}  // namespace sellbox::objectstore
