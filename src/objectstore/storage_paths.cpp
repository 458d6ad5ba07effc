/*
 * Does path arithmetic on "/"-separated text for the storage and its locks. Two functions ask the
 * system: absPath for the working directory and evalSymlinks for the links on disk. The others
 * compare and join text, so a result of theirs says nothing about where a link leads.
 */
#include "objectstore/storage_paths.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "pathutils/pathutils.hpp"

namespace sellbox::objectstore::storage_internal {

std::string cleanPath(std::string_view path) { return pathutils::CleanSlashPath(path); }

bool isAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::expected<std::string, errors::Error> absPath(std::string_view path) {
  if (isAbsPath(path)) return cleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::unexpected(errors::FromErrno("getwd", "", errno));
  return cleanPath(std::string(buf) + "/" + std::string(path));
}

namespace {
// Expects cleaned text. "." and "/" have no named element and give an empty list; "/a/b" and "a/b"
// both give a, b, which is why relPath compares absoluteness beforehand.
std::vector<std::string_view> storagePathElements(std::string_view cleaned) {
  std::vector<std::string_view> out;
  if (cleaned == "." || cleaned == "/") return out;
  std::size_t i = cleaned.front() == '/' ? 1 : 0;
  while (i <= cleaned.size()) {
    std::size_t j = cleaned.find('/', i);
    if (j == std::string_view::npos) j = cleaned.size();
    out.push_back(cleaned.substr(i, j - i));
    i = j + 1;
  }
  return out;
}
}  // namespace

std::optional<std::string> relPath(std::string_view basepath, std::string_view targpath) {
  const std::string base = cleanPath(basepath);
  const std::string targ = cleanPath(targpath);
  if (targ == base) return std::string(".");
  if (isAbsPath(base) != isAbsPath(targ)) return std::nullopt;
  const auto b = storagePathElements(base);
  const auto t = storagePathElements(targ);
  // From /s/runs to /s/ready/x the shared part is s: one ".." climbs out of runs, then ready/x
  // follows, giving "../ready/x".
  std::size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::string rel;
  for (std::size_t k = common; k < b.size(); ++k) {
    // Climbing out of a ".." element of the base cannot be expressed.
    if (b[k] == "..") return std::nullopt;
    if (!rel.empty()) rel += '/';
    rel += "..";
  }
  for (std::size_t k = common; k < t.size(); ++k) {
    if (!rel.empty()) rel += '/';
    rel += t[k];
  }
  return rel.empty() ? std::string(".") : rel;
}

std::string joinPaths(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(std::string(a) + "/" + std::string(b));
}

std::string dirPath(std::string_view path) {
  // Cutting after the last slash keeps the root: "/x" gives "/", "a/b" gives "a". A trailing slash
  // counts, so "a/b/" gives "a/b".
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

// The slash in the prefix matters: a file named "..x" lies inside and must not match.
bool startsWithDotDot(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

std::expected<std::string, errors::Error> evalSymlinks(const std::string& path) {
  // With a null buffer realpath allocates the result, hence the free below. It fails if a part of
  // the path does not exist.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(errors::FromErrno("lstat", path, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace sellbox::objectstore::storage_internal
