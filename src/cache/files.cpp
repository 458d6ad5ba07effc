#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cache/internal/files.hpp"
#include "pathutils/pathutils.hpp"

namespace sellbox::cache_internal {
namespace {

constexpr std::string_view kAsideSuffix = ".removing";

}  // namespace

std::expected<std::string, errors::Error> ReadFile(const std::string& path) { return pathutils::ReadFile(path); }

std::expected<void, errors::Error> RemoveFile(const std::string& path, bool missing_ok) {
  if (::unlink(path.c_str()) != 0) {
    if (missing_ok && errno == ENOENT) return {};
    return std::unexpected(errors::FromErrno("remove", path, errno));
  }
  return {};
}

std::expected<void, errors::Error> RemoveAll(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(errors::FromErrno("remove", path, errno));
  }
  // The tree is moved aside in one rename first: writers from then on build
  // a fresh tree under the name, and only a writer already inside can still
  // touch the old one, for the moment its publishing rename takes.
  const std::string asidePrefix = "." + base + ".";
  std::string victim = base;
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) bits = ::getpid();
  const std::string aside = fmt::format("{}{:016x}{}", asidePrefix, bits, kAsideSuffix);
  if (::renameat2(parentFd, base.c_str(), parentFd, aside.c_str(), RENAME_NOREPLACE) == 0) {
    victim = aside;
  } else if (errno == ENOENT) {
    ::close(parentFd);
    return {};
  }
  auto removed = pathutils::RemoveTreeAt(parentFd, victim);
  // Trees of removals that were killed midway.
  if (DIR* d = ::fdopendir(::dup(parentFd))) {
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n.starts_with(asidePrefix) && n.ends_with(kAsideSuffix) && n != aside) stale.emplace_back(n);
    }
    ::closedir(d);
    for (const auto& name : stale) (void)pathutils::RemoveTreeAt(parentFd, name);
  }
  ::close(parentFd);
  if (!removed) return std::unexpected(errors::Wrapf(fmt::format("remove {}", path), removed.error()));
  return {};
}

}  // namespace sellbox::cache_internal
