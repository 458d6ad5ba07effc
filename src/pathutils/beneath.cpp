/*
 * Opens, creates and checks files below a root by walking the path one component at a time, each
 * opened relative to the descriptor of the one before. Beneath holds the root descriptor; its
 * methods split the relative path, walk to the parent directory and then act on the last name. The
 * free functions decide whether a path lies below a root at all, and some fall back to opening it
 * by name when it does not. The list of checked outputs is shared by the whole process and guarded
 * by a mutex.
 */
#include "pathutils/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <optional>
#include <cerrno>
#include <vector>

namespace sellbox::pathutils {
namespace {

// The error carries both the BeneathRefusal, which AsBeneathRefusal finds, and an errno error made
// from err, so callers can test for either.
errors::Error refusal(BeneathRefusal::Kind kind, const std::string& path, int err) {
  std::string text;
  switch (kind) {
    case BeneathRefusal::Kind::Link: text = "refuse symbolic link " + path; break;
    case BeneathRefusal::Kind::Traversal: text = "refuse \"..\" in " + path; break;
    case BeneathRefusal::Kind::Absolute: text = "refuse absolute path " + path; break;
    case BeneathRefusal::Kind::Empty: text = "refuse empty path below " + path; break;
  }
  return errors::Typed(std::move(text), BeneathRefusal{kind, path}, errors::FromErrno("open", path, err));
}

// The components of a relative path; "." and empty ones dropped.
std::expected<std::vector<std::string>, errors::Error> components(const std::string& root, std::string_view rel) {
  // This must come before the split, which drops empty components: "/etc" would otherwise turn
  // into "etc" below the root.
  if (!rel.empty() && rel.front() == '/') return std::unexpected(refusal(BeneathRefusal::Kind::Absolute, std::string(rel), EINVAL));
  std::vector<std::string> out;
  std::size_t pos = 0;
  // The bound includes rel.size(), so an empty path and a trailing slash take one last round with
  // an empty part. "a//b/" gives "a" and "b".
  while (pos <= rel.size()) {
    std::size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string_view part = rel.substr(pos, slash - pos);
    // Refused even where the result would stay below the root, as in "a/../b". Folding it away as
    // text would be wrong if "a" were a link.
    if (part == "..") return std::unexpected(refusal(BeneathRefusal::Kind::Traversal, JoinPath(root, rel), EINVAL));
    if (!part.empty() && part != ".") out.emplace_back(part);
    pos = slash + 1;
  }
  return out;
}

// Turns a failed no-follow open of `name` in `dirFd` into a link refusal
// when a link is what stopped it.
errors::Error openFailure(int dirFd, const std::string& name, const std::string& shown, int err) {
  // These codes can mean a link, but ENOTDIR also comes from a plain file in the place of a
  // directory, so the entry itself is looked at. The open has already failed by now; this second
  // look only chooses which error is reported.
  if (err == ELOOP || err == ENOTDIR || err == EMLINK) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return refusal(BeneathRefusal::Kind::Link, shown, ELOOP);
    }
  }
  return errors::FromErrno("open", shown, err);
}

}  // namespace

std::expected<Beneath, errors::Error> Beneath::Open(const std::string& root) {
  // Later accesses start from this descriptor, so renaming or replacing the root's path afterwards
  // does not redirect them. The stored root_ text serves for messages and for Relative.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", root, errno));
  Beneath b;
  b.root_ = root;
  b.fd_ = UniqueFd(fd);
  return b;
}

namespace {

// Walks `parts` below `start`, each directory opened without following.
std::expected<UniqueFd, errors::Error> walkDirs(int start, const std::string& root, const std::vector<std::string>& parts,
                                               std::size_t count, bool create, mode_t mode, std::string& shown) {
  // Works on a duplicate, so the caller's descriptor stays open while cur moves down. With a count
  // of zero the duplicate itself is the result, which is how "." gives a descriptor of the root.
  UniqueFd cur(::fcntl(start, F_DUPFD_CLOEXEC, 0));
  if (cur.Get() < 0) return std::unexpected(errors::FromErrno("open", root, errno));
  // Follows the walk for error messages, and on success holds the path of the last directory so
  // that callers can append the file name.
  shown = root;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& part = parts[i];
    shown = JoinPath(shown, part);
    int next = ::openat(cur.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST is no failure: another process may have made the entry since the open above. The
      // second open decides, and it refuses a link that appeared there. The mode is subject to the
      // umask.
      if (::mkdirat(cur.Get(), part.c_str(), mode) != 0 && errno != EEXIST) {
        return std::unexpected(errors::FromErrno("mkdir", shown, errno));
      }
      next = ::openat(cur.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return std::unexpected(openFailure(cur.Get(), part, shown, errno));
    cur = UniqueFd(next);
  }
  return cur;
}

}  // namespace

std::expected<UniqueFd, errors::Error> Beneath::OpenDir(std::string_view rel, bool create, mode_t mode) const {
  auto parts = components(root_, rel);
  if (!parts) return std::unexpected(parts.error());
  std::string shown;
  return walkDirs(fd_.Get(), root_, *parts, parts->size(), create, mode, shown);
}

std::expected<UniqueFd, errors::Error> Beneath::OpenFile(std::string_view rel, int flags, mode_t mode) const {
  auto parts = components(root_, rel);
  if (!parts) return std::unexpected(parts.error());
  // The root itself is no file. Without this check, size() - 1 would wrap around and back() would
  // read from an empty vector.
  if (parts->empty()) return std::unexpected(refusal(BeneathRefusal::Kind::Empty, root_, EINVAL));
  std::string shown;
  // Missing parents are made only when the flags include O_CREAT, and with 0700; the mode argument
  // applies to the file alone.
  auto dir = walkDirs(fd_.Get(), root_, *parts, parts->size() - 1, (flags & O_CREAT) != 0, 0700, shown);
  if (!dir) return std::unexpected(dir.error());
  const std::string& name = parts->back();
  shown = JoinPath(shown, name);
  // O_NOFOLLOW covers only the last component of a path, which is why the parents were walked one
  // by one and a bare name is opened here.
  const int fd = ::openat(dir->Get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(openFailure(dir->Get(), name, shown, errno));
  return UniqueFd(fd);
}

std::expected<std::string, errors::Error> Beneath::ReadFile(std::string_view rel) const {
  auto fd = OpenFile(rel, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return ReadDescriptor(std::move(*fd), JoinPath(root_, rel));
}

std::expected<AtomicFile, errors::Error> Beneath::CreateAtomic(std::string_view rel, const AtomicWriteOptions& opts,
                                                               bool createParents, mode_t dirMode) const {
  auto parts = components(root_, rel);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return std::unexpected(refusal(BeneathRefusal::Kind::Empty, root_, EINVAL));
  std::string shown;
  auto dir = walkDirs(fd_.Get(), root_, *parts, parts->size() - 1, createParents, dirMode, shown);
  if (!dir) return std::unexpected(dir.error());
  const std::string& name = parts->back();
  shown = JoinPath(shown, name);
  struct stat st {};
  // A name that does not exist yet makes fstatat fail, and the code goes on to create it; only an
  // entry that is a link stops here.
  if (::fstatat(dir->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(refusal(BeneathRefusal::Kind::Link, shown, ELOOP));
  }
  return AtomicFile::CreateAt(dir->Get(), name, opts, shown);
}

std::expected<void, errors::Error> Beneath::WriteFileAtomic(std::string_view rel, std::string_view data,
                                                            const AtomicWriteOptions& opts, bool createParents,
                                                            mode_t dirMode) const {
  auto file = CreateAtomic(rel, opts, createParents, dirMode);
  if (!file) return std::unexpected(file.error());
  // A failed write returns before Commit, so incomplete data is never committed under the final
  // name.
  if (auto w = file->Write(data); !w) return w;
  return file->Commit();
}

std::expected<void, errors::Error> Beneath::CheckNoLinks(std::string_view rel) const {
  // The answer holds for this moment only and no descriptor is handed back. A later write does its
  // own walk without following links.
  auto parts = components(root_, rel);
  if (!parts) return std::unexpected(parts.error());
  UniqueFd cur(::fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0));
  if (cur.Get() < 0) return std::unexpected(errors::FromErrno("open", root_, errno));
  std::string shown = root_;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const std::string& part = (*parts)[i];
    shown = JoinPath(shown, part);
    struct stat st {};
    if (::fstatat(cur.Get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Nothing can exist below a missing component, so the walk ends with success.
      if (errno == ENOENT) return {};
      return std::unexpected(errors::FromErrno("stat", shown, errno));
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(refusal(BeneathRefusal::Kind::Link, shown, ELOOP));
    // Ends at the last component, or early at anything that is not a directory. With a plain file
    // "a/f", the path "a/f/x" passes here, and the later open reports the error.
    if (i + 1 == parts->size() || !S_ISDIR(st.st_mode)) return {};
    // The entry was a directory a moment ago; O_NOFOLLOW refuses it if it has been swapped for a
    // link since.
    const int next = ::openat(cur.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(openFailure(cur.Get(), part, shown, errno));
    cur = UniqueFd(next);
  }
  return {};
}

std::expected<std::string, errors::Error> Beneath::Relative(const std::string& abs) const {
  std::string root = root_;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The root itself gives an empty path, which OpenDir accepts as the root and the file methods
  // refuse as Empty.
  if (abs == root) return std::string();
  // The slash at the end keeps "/work" from matching "/workshop/x"; "/" already has one. With root
  // "/work/", the path "/work/a/b" gives "a/b". The comparison is on text alone, so a ".." in abs
  // is passed on and refused when the result is split.
  const std::string prefix = root == "/" ? root : root + "/";
  if (!abs.starts_with(prefix)) return std::unexpected(refusal(BeneathRefusal::Kind::Absolute, abs, EXDEV));
  return abs.substr(prefix.size());
}

std::expected<void, errors::Error> WriteFileBeneath(const std::string& root, const std::string& abs,
                                                    std::string_view data, const AtomicWriteOptions& opts) {
  auto b = Beneath::Open(root);
  if (!b) return std::unexpected(b.error());
  auto rel = b->Relative(abs);
  if (!rel) return std::unexpected(rel.error());
  // Uses the default options for directories: missing parents are made with 0700.
  return b->WriteFileAtomic(*rel, data, opts);
}

std::expected<std::string, errors::Error> ReadFileBeneath(const std::string& root, const std::string& abs) {
  auto b = Beneath::Open(root);
  if (!b) return std::unexpected(b.error());
  auto rel = b->Relative(abs);
  if (!rel) return std::unexpected(rel.error());
  return b->ReadFile(*rel);
}

std::expected<void, errors::Error> CheckNoLinksBeneath(const std::string& root, const std::string& abs) {
  // The root must exist and open, although missing components below it pass the check.
  auto b = Beneath::Open(root);
  if (!b) return std::unexpected(b.error());
  auto rel = b->Relative(abs);
  if (!rel) return std::unexpected(rel.error());
  return b->CheckNoLinks(*rel);
}

namespace {
struct Guarded {
  std::string path, root;
};
std::mutex guardedMu;
// Built on first use. The reference is handed out without locking, so callers must hold guardedMu
// for as long as they use it.
std::vector<Guarded>& guardedOutputs() {
  static std::vector<Guarded> paths;
  return paths;
}
}  // namespace

void GuardCheckedOutput(const std::string& abs, const std::string& root) {
  // Empty and relative paths are ignored without an error, since lookups compare absolute text.
  if (abs.empty() || abs.front() != '/') return;
  const std::lock_guard lock(guardedMu);
  guardedOutputs().push_back({CleanSlashPath(abs), root.empty() ? std::string() : CleanSlashPath(root)});
}

std::optional<std::string> GuardedOutputRoot(const std::string& abs) {
  const std::lock_guard lock(guardedMu);
  // The first entry added wins, so where checked outputs are nested, the root of the earlier one
  // is returned. Stored paths are cleaned but abs is compared as it stands, so it should be passed
  // in cleaned form.
  for (const Guarded& g : guardedOutputs()) {
    const std::string& p = g.path;
    // The character after the prefix must be a slash: "/out" covers "/out/a" but not "/output".
    // The path "/" ends in its own slash and covers every absolute path.
    if (abs == p || (abs.size() > p.size() && abs.starts_with(p) && (p == "/" || abs[p.size()] == '/'))) return g.root;
  }
  return std::nullopt;
}

std::expected<std::optional<UniqueFd>, errors::Error> OpenDirBelowWorkingDir(const std::string& dirIn, bool create,
                                                                            mode_t dirMode) {
  return OpenDirBelow({}, dirIn, create, dirMode);
}

std::expected<std::optional<UniqueFd>, errors::Error> OpenDirBelow(const std::string& rootIn, const std::string& dirIn,
                                                                  bool create, mode_t dirMode) {
  std::string dir = dirIn.empty() ? std::string(".") : dirIn;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  char buf[PATH_MAX];
  const char* cwd = ::getcwd(buf, sizeof buf);
  // Without a working directory nothing can be placed below it, so the result is empty and not an
  // error. This holds even when a root was given.
  if (cwd == nullptr) return std::optional<UniqueFd>();
  // A relative directory is meant from the working directory, not from the given root. With
  // working directory "/w" and root "/w/out", "out/x" becomes "/w/out/x" and then "x" below the
  // root.
  if (dir.front() != '/' && !rootIn.empty()) dir = JoinPath(cwd, dir);
  const std::string root = rootIn.empty() ? std::string(cwd) : rootIn;
  std::string rel;
  if (dir.front() != '/') {
    rel = dir;
  } else if (dir == root) {
    rel = ".";
  } else if (dir.size() > root.size() && dir.starts_with(root) && (root == "/" || dir[root.size()] == '/')) {
    // Skips the root and the slash after it; for "/" the two are the same character, so only one
    // is skipped.
    rel = dir.substr(root == "/" ? 1 : root.size() + 1);
  } else {
    return std::optional<UniqueFd>();
  }
  // A ".." may climb out of the working directory: that path is opened as
  // named, like any other outside it.
  auto parts = components(root, rel);
  if (!parts) return std::optional<UniqueFd>();
  auto b = Beneath::Open(root);
  if (!b) return std::unexpected(b.error());
  auto fd = b->OpenDir(rel, create, dirMode);
  if (!fd) return std::unexpected(fd.error());
  return std::optional<UniqueFd>(std::move(*fd));
}

std::expected<std::optional<UniqueFd>, errors::Error> OpenConfigFolder(const std::string& configDir,
                                                                    std::string_view name, bool create, mode_t mode) {
  if (create) {
    // Only the creating form touches the configuration folder; a mere lookup leaves the disk as it
    // is.
    if (auto made = MkdirAll(configDir, 0700); !made) return std::unexpected(made.error());
  }
  const int root = ::open(configDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    // A missing configuration folder means the wanted folder is missing too. Other failures, such
    // as denied access, stay errors.
    if (errno == ENOENT && !create) return std::optional<UniqueFd>();
    return std::unexpected(errors::FromErrno("open", configDir, errno));
  }
  // Takes ownership only after the open succeeded, and closes the folder on each return below; the
  // plain root number stays valid until then.
  const UniqueFd rootFd(root);
  const std::string part(name);
  const std::string shown = JoinPath(configDir, part);
  // The name must be a single component, because O_NOFOLLOW would not stop a link in an earlier
  // part of a longer one.
  int fd = ::openat(root, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (!create) return std::optional<UniqueFd>();
    // As in walkDirs, losing a race to create the folder is fine, since the open that follows
    // checks what is there.
    if (::mkdirat(root, part.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(errors::FromErrno("mkdir", shown, errno));
    }
    fd = ::openat(root, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(openFailure(root, part, shown, errno));
  return std::optional<UniqueFd>(UniqueFd(fd));
}

std::expected<ParentDir, errors::Error> OpenParentForWrite(const std::string& abs, mode_t dirMode) {
  const std::string dir = SlashDir(abs);
  std::string name(SlashBase(abs));
  // A relative path, or one without a usable last name, is rejected with EINVAL before any
  // directory is made.
  if (name.empty() || name == "." || name == ".." || abs.empty() || abs.front() != '/') {
    return std::unexpected(errors::FromErrno("open", abs, EINVAL));
  }
  auto below = OpenDirBelowWorkingDir(dir, /*create=*/true, dirMode);
  // A refused link ends here as an error. Falling through to the open by name below would follow
  // the very link that was refused; only an empty result, for a directory elsewhere, gets that
  // far.
  if (!below) return std::unexpected(below.error());
  if (*below) return ParentDir{std::move(**below), std::move(name)};
  if (auto made = MkdirAll(dir, dirMode); !made) return std::unexpected(made.error());
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", dir, errno));
  return ParentDir{UniqueFd(fd), std::move(name)};
}

const BeneathRefusal* AsBeneathRefusal(const errors::Error& err) { return errors::As<BeneathRefusal>(err); }

}  // namespace sellbox::pathutils
