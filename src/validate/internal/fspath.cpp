/*
 * Cleans, joins and splits paths purely as text, and asks the file system only in Getwd, RealPath
 * and Inspect. Clean is the base: Join, Dir and Abs pass their results through it, so they share
 * its form. Failed system calls come back as errors or as a Node, built from errno.
 */
#include "validate/internal/fspath.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace sellbox::validate_internal {

// Keeps a stack of components as views into path, which must stay valid until the result is built.
// A ".." pops the last real component.
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." kept in a relative path
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    const std::string_view part = path.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The first dotdots entries can't be popped. For "../a/../../b" the second ".." removes "a",
      // the third is kept, and the result is "../../b". In a rooted path the surplus is dropped,
      // so "/../a" gives "/a".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // "a/.." leaves no component, and an empty path would be ambiguous, so it becomes ".".
  return out.empty() ? "." : out;
}

bool IsAbs(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string Join(std::string_view dir, std::string_view name) {
  // Without this case the added slash would turn a relative name into an absolute one.
  if (dir.empty()) return Clean(name);
  if (name.empty()) return Clean(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the cut so that "/a" yields "/" and not ".".
  return Clean(path.substr(0, slash + 1));
}

std::string Ext(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    // Stopping at a slash keeps a dot in a directory name out: "a.b/c" has no extension. A name
    // such as ".profile" is returned whole.
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return {};
}

// Splits on slashes only; "." and ".." would come out as ordinary elements, hence the need for
// cleaned input.
std::vector<std::string> Components(std::string_view absClean) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < absClean.size()) {
    while (i < absClean.size() && absClean[i] == '/') ++i;
    std::size_t j = i;
    while (j < absClean.size() && absClean[j] != '/') ++j;
    if (j > i) out.emplace_back(absClean.substr(i, j - i));
    i = j;
  }
  return out;
}

std::expected<std::string, errors::Error> Getwd() {
  // With a null buffer getcwd allocates the result itself, so it has to be released with free.
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  if (!cwd) return std::unexpected(errors::FromErrno("getwd", "", errno));
  return std::string(cwd.get());
}

std::expected<std::string, errors::Error> Abs(std::string_view path) {
  // Absolute paths must skip Join, which would place them below the working directory.
  if (IsAbs(path)) return Clean(path);
  auto cwd = Getwd();
  if (!cwd) return std::unexpected(cwd.error());
  return Join(*cwd, path);
}

std::expected<std::string, errors::Error> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(errors::FromErrno("realpath", path, errno));
  return std::string(real.get());
}

Node Inspect(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    // Saved at once, before another call can change errno. A path that runs through a regular file
    // fails with ENOTDIR and so counts as Unreadable.
    const int e = errno;
    return {e == ENOENT ? NodeKind::Missing : NodeKind::Unreadable, e};
  }
  if (S_ISLNK(st.st_mode)) return {NodeKind::Link, 0};
  if (S_ISREG(st.st_mode)) return {NodeKind::Regular, 0};
  if (S_ISDIR(st.st_mode)) return {NodeKind::Directory, 0};
  // Sockets, pipes and devices end up here.
  return {NodeKind::Other, 0};
}

}  // namespace sellbox::validate_internal
